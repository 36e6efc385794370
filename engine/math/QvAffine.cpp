// The compact affine form used for frame, model and bone matrices. Row i of an Affine34 is
// column i of the Matrix4 it stands for, so its last element is the translation along axis i
// and the Matrix4's column 3 (0, 0, 0, 1) never needs to be stored or multiplied.
#include "engine/math/QvMath.h"

#include <cstring>

namespace {

// Four floats handled as one SIMD register by GCC and Clang; the arithmetic is element-wise
// and a scalar operand is applied to every element.
typedef float Float4 __attribute__((vector_size(16)));
typedef int Int4 __attribute__((vector_size(16)));

inline Float4 LoadRow(const float (&row)[4]) {
  Float4 value;
  std::memcpy(&value, row, sizeof value);
  return value;
}

inline void StoreRow(float (&row)[4], Float4 value) {
  std::memcpy(row, &value, sizeof value);
}

}  // namespace

int Affine34FromMatrix(Affine34* out, const Matrix4& m) {
  for (int i = 0; i < 3; ++i) {
    for (int row = 0; row < 4; ++row) out->m[i][row] = m.m[row][i];
  }
  return 0;
}

int MatrixFromAffine34(Matrix4* out, const Affine34& a) {
  for (int row = 0; row < 4; ++row) {
    for (int i = 0; i < 3; ++i) out->m[row][i] = a.m[i][row];
    out->m[row][3] = row == 3 ? 1.0f : 0.0f;
  }
  return 0;
}

int Affine34Multiply(Affine34* out, const Affine34& a, const Affine34& b) {
  // Column i of a·b is b's column i applied to a's rows; in this layout that makes out's row i
  // a combination of a's rows weighted by b's row i, plus b's translation: 36 multiplications,
  // as three four-wide multiply-adds per row. The translation term (0, 0, 0, t) is b's row
  // masked, not multiplied. a's rows are held in registers for the whole product, which is
  // why out must not be a or b.
  const Float4 a0 = LoadRow(a.m[0]), a1 = LoadRow(a.m[1]), a2 = LoadRow(a.m[2]);
  const Int4 translationLane = {0, 0, 0, -1};
  for (int i = 0; i < 3; ++i) {
    const Float4 weights = LoadRow(b.m[i]);
    const Float4 translation = reinterpret_cast<Float4>(reinterpret_cast<Int4>(weights) & translationLane);
    StoreRow(out->m[i], weights[0] * a0 + weights[1] * a1 + weights[2] * a2 + translation);
  }
  return 0;
}

int Affine34PreTranslate(Affine34* out, const Affine34& a, const Affine34& b) {
  const float tx = a.m[0][3], ty = a.m[1][3], tz = a.m[2][3];
  for (int i = 0; i < 3; ++i) {
    const float translation = tx * b.m[i][0] + ty * b.m[i][1] + tz * b.m[i][2] + b.m[i][3];
    out->m[i][0] = b.m[i][0];
    out->m[i][1] = b.m[i][1];
    out->m[i][2] = b.m[i][2];
    out->m[i][3] = translation;
  }
  return 0;
}

int Affine34AddScaled(Affine34* target, const Affine34& m, float s) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) target->m[i][j] += s * m.m[i][j];
  }
  return 0;
}

int Affine34TransformDirection(Vector3* out, const Vector3& v, const Affine34& m) {
  *out = {m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z,
          m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z,
          m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z};
  return 0;
}

int Affine34TransformPoint(Vector3* out, const Vector3& v, const Affine34& m) {
  Vector3 direction;
  Affine34TransformDirection(&direction, v, m);
  *out = {direction.x + m.m[0][3], direction.y + m.m[1][3], direction.z + m.m[2][3]};
  return 0;
}
