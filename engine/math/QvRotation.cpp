// Rotation matrices: single-axis and combined builders, their decomposition back into angles,
// and the conversions to and from quaternions.
#include "engine/math/QvMath.h"

#include <cmath>
#include <numbers>

namespace {

// Sine and cosine of one angle, taken in double precision.
struct SineCosine {
  double s, c;
};

SineCosine SinCos(float angle) {
  const double radians = angle;
  return {std::sin(radians), std::cos(radians)};
}

// Writes the rotation's 3x3 part and the identity's row 3 and column 3.
void WriteRotation(Matrix4* out, double m00, double m01, double m02, double m10, double m11,
                   double m12, double m20, double m21, double m22) {
  *out = {{{static_cast<float>(m00), static_cast<float>(m01), static_cast<float>(m02), 0.0f},
           {static_cast<float>(m10), static_cast<float>(m11), static_cast<float>(m12), 0.0f},
           {static_cast<float>(m20), static_cast<float>(m21), static_cast<float>(m22), 0.0f},
           {0.0f, 0.0f, 0.0f, 1.0f}}};
}

// ---------------------------------------------------------------------------------------------
// Decomposition layouts
// ---------------------------------------------------------------------------------------------
//
// Every order reads the same way: the middle angle's sine is one element (the pivot, with a
// sign); each outer angle is the atan2 of a sine-like and a cosine-like element, both scaled by
// the cosine of the middle angle. The middle angle is then atan2(pivot, cos middle), where the
// cosine is recovered from the second outer angle's two elements. At gimbal lock only the sum
// (or difference) of the outer angles is defined: one is set to 0 and the other read from two
// elements that carry the remaining turn.

enum Axis { AXIS_X = 0, AXIS_Y = 1, AXIS_Z = 2 };

struct SignedElement {
  int row, column;
  int sign;
};

struct EulerLayout {
  Axis middle;
  SignedElement pivot;  // = sin(middle angle)
  Axis firstOuter;
  SignedElement firstSine, firstCosine;
  Axis secondOuter;  // the outer angle the middle cosine is recovered from
  SignedElement secondSine, secondCosine;
  Axis lockedZero;  // at gimbal lock: the outer angle set to 0 ...
  Axis lockedTurn;  // ... and the one that takes the remaining turn
  SignedElement lockedSine, lockedCosine;
};

constexpr EulerLayout EULER_XYZ = {AXIS_Y, {0, 2, -1},
                                   AXIS_X, {1, 2, +1}, {2, 2, +1},
                                   AXIS_Z, {0, 1, +1}, {0, 0, +1},
                                   AXIS_X, AXIS_Z, {1, 0, -1}, {1, 1, +1}};
constexpr EulerLayout EULER_XZY = {AXIS_Z, {0, 1, +1},
                                   AXIS_Y, {0, 2, -1}, {0, 0, +1},
                                   AXIS_X, {2, 1, -1}, {1, 1, +1},
                                   AXIS_X, AXIS_Y, {2, 0, +1}, {2, 2, +1}};
constexpr EulerLayout EULER_YXZ = {AXIS_X, {1, 2, +1},
                                   AXIS_Z, {1, 0, -1}, {1, 1, +1},
                                   AXIS_Y, {0, 2, -1}, {2, 2, +1},
                                   AXIS_Y, AXIS_Z, {0, 1, +1}, {0, 0, +1}};
constexpr EulerLayout EULER_YZX = {AXIS_Z, {1, 0, -1},
                                   AXIS_X, {1, 2, +1}, {1, 1, +1},
                                   AXIS_Y, {2, 0, +1}, {0, 0, +1},
                                   AXIS_Y, AXIS_X, {2, 1, -1}, {2, 2, +1}};
constexpr EulerLayout EULER_ZXY = {AXIS_X, {2, 1, -1},
                                   AXIS_Y, {2, 0, +1}, {2, 2, +1},
                                   AXIS_Z, {0, 1, +1}, {1, 1, +1},
                                   AXIS_Z, AXIS_Y, {0, 2, -1}, {0, 0, +1}};
constexpr EulerLayout EULER_ZYX = {AXIS_Y, {2, 0, +1},
                                   AXIS_X, {2, 1, -1}, {2, 2, +1},
                                   AXIS_Z, {1, 0, -1}, {0, 0, +1},
                                   AXIS_Z, AXIS_X, {1, 2, +1}, {1, 1, +1}};

// The middle angle at gimbal lock, as the float it is stored as (1.5707964).
constexpr float HALF_PI = static_cast<float>(std::numbers::pi / 2);
// Pivots this close to ±1 are treated as gimbal lock.
constexpr double LOCK_LOW = 0.99999;
constexpr double LOCK_HIGH = 1.000001;
// Below this |cos| of the second outer angle the middle cosine is taken through its sine.
constexpr double MIN_OUTER_COSINE = 1e-6;

double Read(const Matrix4& m, SignedElement element) {
  return element.sign * static_cast<double>(m.m[element.row][element.column]);
}

int DecomposeEuler(const EulerLayout& layout, const Matrix4& m, float* angleX, float* angleY,
                   float* angleZ) {
  float angles[3];
  const double pivot = Read(m, layout.pivot);
  const double pivotMagnitude = std::fabs(pivot);
  int result;
  if (pivotMagnitude > LOCK_LOW && pivotMagnitude < LOCK_HIGH) {
    angles[layout.lockedZero] = 0.0f;
    angles[layout.middle] = pivot > 0.5 ? HALF_PI : -HALF_PI;
    angles[layout.lockedTurn] = static_cast<float>(
        std::atan2(Read(m, layout.lockedSine), Read(m, layout.lockedCosine)));
    result = -1;
  } else {
    const double first = std::atan2(Read(m, layout.firstSine), Read(m, layout.firstCosine));
    const double secondSine = Read(m, layout.secondSine);
    const double secondCosine = Read(m, layout.secondCosine);
    const double second = std::atan2(secondSine, secondCosine);
    const double cosSecond = std::cos(second);
    const double middleCosine = std::fabs(cosSecond) < MIN_OUTER_COSINE
                                    ? secondSine / std::sin(second)
                                    : secondCosine / cosSecond;
    angles[layout.firstOuter] = static_cast<float>(first);
    angles[layout.secondOuter] = static_cast<float>(second);
    angles[layout.middle] = static_cast<float>(std::atan2(pivot, middleCosine));
    result = 0;
  }
  if (angleX != nullptr) *angleX = angles[AXIS_X];
  if (angleY != nullptr) *angleY = angles[AXIS_Y];
  if (angleZ != nullptr) *angleZ = angles[AXIS_Z];
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single-axis rotations
// ---------------------------------------------------------------------------------------------

int MatrixRotationX(Matrix4* out, float angle) {
  const auto [s, c] = SinCos(angle);
  WriteRotation(out, 1, 0, 0, 0, c, s, 0, -s, c);
  return 0;
}

int MatrixRotationY(Matrix4* out, float angle) {
  const auto [s, c] = SinCos(angle);
  WriteRotation(out, c, 0, -s, 0, 1, 0, s, 0, c);
  return 0;
}

int MatrixRotationZ(Matrix4* out, float angle) {
  const auto [s, c] = SinCos(angle);
  WriteRotation(out, c, s, 0, -s, c, 0, 0, 0, 1);
  return 0;
}

Matrix4 MakeRotationX(float angle) {
  Matrix4 result;
  MatrixRotationX(&result, angle);
  return result;
}

Matrix4 MakeRotationY(float angle) {
  Matrix4 result;
  MatrixRotationY(&result, angle);
  return result;
}

Matrix4 MakeRotationZ(float angle) {
  Matrix4 result;
  MatrixRotationZ(&result, angle);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Combined rotations, written out (no product at run time)
// ---------------------------------------------------------------------------------------------

int MatrixRotationXYZ(Matrix4* out, float angleX, float angleY, float angleZ) {
  const auto [sx, cx] = SinCos(angleX);
  const auto [sy, cy] = SinCos(angleY);
  const auto [sz, cz] = SinCos(angleZ);
  WriteRotation(out,
                cz * cy, sz * cy, -sy,
                sy * sx * cz - sz * cx, sy * sx * sz + cz * cx, cy * sx,
                sy * cx * cz + sz * sx, sy * cx * sz - cz * sx, cy * cx);
  return 0;
}

int MatrixRotationXZY(Matrix4* out, float angleX, float angleY, float angleZ) {
  const auto [sx, cx] = SinCos(angleX);
  const auto [sy, cy] = SinCos(angleY);
  const auto [sz, cz] = SinCos(angleZ);
  WriteRotation(out,
                cy * cz, sz, -cz * sy,
                sx * sy - cx * cy * sz, cx * cz, cx * sy * sz + cy * sx,
                cx * sy + cy * sx * sz, -cz * sx, cx * cy - sx * sy * sz);
  return 0;
}

int MatrixRotationYXZ(Matrix4* out, float angleX, float angleY, float angleZ) {
  const auto [sx, cx] = SinCos(angleX);
  const auto [sy, cy] = SinCos(angleY);
  const auto [sz, cz] = SinCos(angleZ);
  WriteRotation(out,
                cy * cz - sx * sy * sz, cy * sz + cz * sx * sy, -cx * sy,
                -cx * sz, cx * cz, sx,
                cy * sx * sz + cz * sy, sy * sz - cy * cz * sx, cx * cy);
  return 0;
}

int MatrixRotationYZX(Matrix4* out, float angleX, float angleY, float angleZ) {
  const auto [sx, cx] = SinCos(angleX);
  const auto [sy, cy] = SinCos(angleY);
  const auto [sz, cz] = SinCos(angleZ);
  WriteRotation(out,
                cy * cz, cx * cy * sz + sx * sy, cy * sx * sz - cx * sy,
                -sz, cx * cz, cz * sx,
                cz * sy, cx * sy * sz - cy * sx, cx * cy + sx * sy * sz);
  return 0;
}

int MatrixRotationZXY(Matrix4* out, float angleX, float angleY, float angleZ) {
  const auto [sx, cx] = SinCos(angleX);
  const auto [sy, cy] = SinCos(angleY);
  const auto [sz, cz] = SinCos(angleZ);
  WriteRotation(out,
                cy * cz + sx * sy * sz, cx * sz, cy * sx * sz - cz * sy,
                cz * sx * sy - cy * sz, cx * cz, cy * cz * sx + sy * sz,
                cx * sy, -sx, cx * cy);
  return 0;
}

int MatrixRotationZYX(Matrix4* out, float angleX, float angleY, float angleZ) {
  const auto [sx, cx] = SinCos(angleX);
  const auto [sy, cy] = SinCos(angleY);
  const auto [sz, cz] = SinCos(angleZ);
  WriteRotation(out,
                cy * cz, cx * sz + cz * sx * sy, sx * sz - cx * cz * sy,
                -cy * sz, cx * cz - sx * sy * sz, cx * sy * sz + cz * sx,
                sy, -cy * sx, cx * cy);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Decomposition into angles
// ---------------------------------------------------------------------------------------------

int MatrixToEulerXYZ(const Matrix4& m, float* angleX, float* angleY, float* angleZ) {
  return DecomposeEuler(EULER_XYZ, m, angleX, angleY, angleZ);
}

int MatrixToEulerXZY(const Matrix4& m, float* angleX, float* angleY, float* angleZ) {
  return DecomposeEuler(EULER_XZY, m, angleX, angleY, angleZ);
}

int MatrixToEulerYXZ(const Matrix4& m, float* angleX, float* angleY, float* angleZ) {
  return DecomposeEuler(EULER_YXZ, m, angleX, angleY, angleZ);
}

int MatrixToEulerYZX(const Matrix4& m, float* angleX, float* angleY, float* angleZ) {
  return DecomposeEuler(EULER_YZX, m, angleX, angleY, angleZ);
}

int MatrixToEulerZXY(const Matrix4& m, float* angleX, float* angleY, float* angleZ) {
  return DecomposeEuler(EULER_ZXY, m, angleX, angleY, angleZ);
}

int MatrixToEulerZYX(const Matrix4& m, float* angleX, float* angleY, float* angleZ) {
  return DecomposeEuler(EULER_ZYX, m, angleX, angleY, angleZ);
}

// ---------------------------------------------------------------------------------------------
// Quaternions
// ---------------------------------------------------------------------------------------------

int QuaternionToMatrix(Matrix4* out, const Quaternion& q, const Vector3& translation) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  *out = {{{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y), 0},
           {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x), 0},
           {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y), 0},
           {translation.x, translation.y, translation.z, 1}}};
  return 0;
}

int QuaternionFromMatrix(Quaternion* out, const Matrix4& matrix) {
  const auto& m = matrix.m;
  const float t = m[0][0] + m[1][1] + m[2][2] + 1.0f;
  Quaternion q;
  if (t >= 1.0f) {
    // w is the largest component (at least 1/2): divide by it.
    const float k = 0.5f / std::sqrt(t);
    q.w = 0.25f / k;
    q.x = (m[1][2] - m[2][1]) * k;
    q.y = (m[2][0] - m[0][2]) * k;
    q.z = (m[0][1] - m[1][0]) * k;
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    // Otherwise divide by the component of the largest diagonal element.
    const float r = std::sqrt(m[0][0] - m[1][1] - m[2][2] + 1.0f);
    const float k = 0.5f / r;
    q.x = r * 0.5f;
    q.y = (m[1][0] + m[0][1]) * k;
    q.z = (m[2][0] + m[0][2]) * k;
    q.w = (m[1][2] - m[2][1]) * k;
  } else if (m[1][1] >= m[2][2]) {
    const float r = std::sqrt(m[1][1] - m[2][2] - m[0][0] + 1.0f);
    const float k = 0.5f / r;
    q.y = r * 0.5f;
    q.x = (m[1][0] + m[0][1]) * k;
    q.z = (m[2][1] + m[1][2]) * k;
    q.w = (m[2][0] - m[0][2]) * k;
  } else {
    const float r = std::sqrt(m[2][2] - m[0][0] - m[1][1] + 1.0f);
    const float k = 0.5f / r;
    q.z = r * 0.5f;
    q.x = (m[2][0] + m[0][2]) * k;
    q.y = (m[2][1] + m[1][2]) * k;
    q.w = (m[0][1] - m[1][0]) * k;
  }
  *out = q;
  return 0;
}
