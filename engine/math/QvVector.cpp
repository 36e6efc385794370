// Three- and four-component vector operations. Every result is computed into locals before it
// is stored, so an output may alias an input.
#include "engine/math/QvMath.h"

#include <cmath>

namespace {

// Vectors shorter than this (squared) have no usable direction or length.
constexpr float MIN_SQUARED_LENGTH = 1e-7f;

// One body serves the float and the double vector, since only the members x, y and z are used. The
// braces are evaluated in full before the assignment, which is what lets out alias a or b.
template <typename V>
void AddInto(V* out, const V& a, const V& b) {
  *out = {a.x + b.x, a.y + b.y, a.z + b.z};
}

template <typename V>
void SubtractInto(V* out, const V& a, const V& b) {
  *out = {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Right-handed component formula: a = (1, 0, 0) and b = (0, 1, 0) give (0, 0, 1), and swapping the
// operands negates the result.
template <typename V>
void CrossInto(V* out, const V& a, const V& b) {
  *out = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Has no length check: a zero vector divides 0 by 0 and stores NaN, so callers need a non-zero v.
// Vec3NormalizeChecked is the variant that tests first.
template <typename V>
void NormalizeInto(V* out, const V& v) {
  const auto length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  *out = {v.x / length, v.y / length, v.z / length};
}

float SquaredLength(const Vector3& v) {
  return v.x * v.x + v.y * v.y + v.z * v.z;
}

}  // namespace

int Vec3Add(Vector3* out, const Vector3& a, const Vector3& b) {
  AddInto(out, a, b);
  return 0;
}

int Vec3AddD(Vector3D* out, const Vector3D& a, const Vector3D& b) {
  AddInto(out, a, b);
  return 0;
}

int Vec3Sub(Vector3* out, const Vector3& a, const Vector3& b) {
  SubtractInto(out, a, b);
  return 0;
}

int Vec3SubD(Vector3D* out, const Vector3D& a, const Vector3D& b) {
  SubtractInto(out, a, b);
  return 0;
}

float Vec3Dot(const Vector3& a, const Vector3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

int Vec3Cross(Vector3* out, const Vector3& a, const Vector3& b) {
  CrossInto(out, a, b);
  return 0;
}

int Vec3CrossD(Vector3D* out, const Vector3D& a, const Vector3D& b) {
  CrossInto(out, a, b);
  return 0;
}

int Vec3Normalize(Vector3* out, const Vector3& v) {
  NormalizeInto(out, v);
  return 0;
}

int Vec3NormalizeD(Vector3D* out, const Vector3D& v) {
  NormalizeInto(out, v);
  return 0;
}

// Returns (-1, -1, -1), which is not a unit vector, as the marker for input that is too short. For
// example, (0.0001, 0, 0) has the squared length 1e-8, below the 1e-7 limit.
Vector3 Vec3NormalizeChecked(const Vector3& v) {
  const float squaredLength = SquaredLength(v);
  if (squaredLength < MIN_SQUARED_LENGTH) return {-1.0f, -1.0f, -1.0f};
  const float length = std::sqrt(squaredLength);
  return {v.x / length, v.y / length, v.z / length};
}

// Uses the same limit as Vec3NormalizeChecked, so lengths under about 0.000316 come back as
// exactly 0.
float Vec3Length(const Vector3& v) {
  const float squaredLength = SquaredLength(v);
  if (squaredLength < MIN_SQUARED_LENGTH) return 0.0f;
  return std::sqrt(squaredLength);
}

// Treats v as a row vector times the upper 3x3 part. Row 3, the translation, is left out, so
// moving the matrix does not change a direction.
int Vec3TransformDirection(Vector3* out, const Vector3& v, const Matrix4& m) {
  const auto& e = m.m;
  *out = {v.x * e[0][0] + v.y * e[1][0] + v.z * e[2][0],
          v.x * e[0][1] + v.y * e[1][1] + v.z * e[2][1],
          v.x * e[0][2] + v.y * e[1][2] + v.z * e[2][2]};
  return 0;
}

int Vec3TransformPoint(Vector3* out, const Vector3& v, const Matrix4& m) {
  // The local keeps v intact until the sum is stored, so out may be v itself. Column 3 is ignored
  // and nothing is divided by w.
  Vector3 direction;
  Vec3TransformDirection(&direction, v, m);
  *out = {direction.x + m.m[3][0], direction.y + m.m[3][1], direction.z + m.m[3][2]};
  return 0;
}

int Vec4TransformD(Vector3D* outXyz, double* outW, const Vector3D& xyz, double w,
                   const Matrix4D& m) {
  const auto& e = m.m;
  // All four sums are finished before either output is written, because outXyz may be the same
  // object as xyz. The w result is handed back undivided.
  double result[4];
  for (int column = 0; column < 4; ++column) {
    result[column] = xyz.x * e[0][column] + xyz.y * e[1][column] + xyz.z * e[2][column] +
                     w * e[3][column];
  }
  *outXyz = {result[0], result[1], result[2]};
  *outW = result[3];
  return 0;
}
