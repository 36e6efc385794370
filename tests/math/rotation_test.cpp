// Rotation builders, their decompositions back into angles, and quaternion conversions.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "math_test_support.h"

namespace {

using SingleBuilder = int (*)(Matrix4*, float);
using CombinedBuilder = int (*)(Matrix4*, float, float, float);
using Decomposer = int (*)(const Matrix4&, float*, float*, float*);

// ---------------------------------------------------------------------------------------------
// Single-axis rotations
// ---------------------------------------------------------------------------------------------

Matrix4 ByValue(Matrix4 (*make)(float), float angle) {
  return make(angle);
}

Matrix4 ByOutput(SingleBuilder build, float angle) {
  Matrix4 result;
  EXPECT_EQ(0, build(&result, angle));
  return result;
}

TEST(SingleAxisRotation, QuarterTurnTurnsTheUnitVectorsTheLeftHandedWay) {
  struct Case {
    const char* name;
    Matrix4 matrix;
    Vector3 from, to;
  };
  const Case cases[] = {
      {"MatrixRotationZ", ByOutput(MatrixRotationZ, HALF_PI_F), {1, 0, 0}, {0, 1, 0}},
      {"MatrixRotationX", ByOutput(MatrixRotationX, HALF_PI_F), {0, 1, 0}, {0, 0, 1}},
      {"MatrixRotationY", ByOutput(MatrixRotationY, HALF_PI_F), {0, 0, 1}, {1, 0, 0}},
      {"MakeRotationZ", ByValue(MakeRotationZ, HALF_PI_F), {1, 0, 0}, {0, 1, 0}},
      {"MakeRotationX", ByValue(MakeRotationX, HALF_PI_F), {0, 1, 0}, {0, 0, 1}},
      {"MakeRotationY", ByValue(MakeRotationY, HALF_PI_F), {0, 0, 1}, {1, 0, 0}},
      // The third axis is left alone and the turn is reversed by a negative angle.
      {"MatrixRotationZ keeps z", ByOutput(MatrixRotationZ, HALF_PI_F), {0, 0, 1}, {0, 0, 1}},
      {"MatrixRotationX negative", ByOutput(MatrixRotationX, -HALF_PI_F), {0, 1, 0}, {0, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vector3 turned;
    Vec3TransformPoint(&turned, c.from, c.matrix);
    EXPECT_TRUE(VectorsNear(c.to, turned, 1e-6));
    // A pure rotation: row 3 and column 3 are the identity's.
    EXPECT_EQ(1.0f, c.matrix.m[3][3]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(0.0f, c.matrix.m[3][i]);
      EXPECT_EQ(0.0f, c.matrix.m[i][3]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Combined rotations and their decompositions
// ---------------------------------------------------------------------------------------------

struct RotationOrder {
  const char* name;
  CombinedBuilder build;
  Decomposer decompose;
  int middleAxis;      // 0 x, 1 y, 2 z: the angle read from the pivot
  int lockedZeroAxis;  // the outer angle set to 0 at gimbal lock
  int pivotRow, pivotColumn;
  float pivotSign;  // the pivot element is pivotSign·sin(middle angle)
};

const RotationOrder ORDERS[] = {
    {"XYZ", MatrixRotationXYZ, MatrixToEulerXYZ, 1, 0, 0, 2, -1},
    {"XZY", MatrixRotationXZY, MatrixToEulerXZY, 2, 0, 0, 1, +1},
    {"YXZ", MatrixRotationYXZ, MatrixToEulerYXZ, 0, 1, 1, 2, +1},
    {"YZX", MatrixRotationYZX, MatrixToEulerYZX, 2, 1, 1, 0, -1},
    {"ZXY", MatrixRotationZXY, MatrixToEulerZXY, 0, 2, 2, 1, -1},
    {"ZYX", MatrixRotationZYX, MatrixToEulerZYX, 1, 2, 2, 0, +1},
};

Matrix4 Build(const RotationOrder& order, const float (&angles)[3]) {
  Matrix4 result;
  EXPECT_EQ(0, order.build(&result, angles[0], angles[1], angles[2]));
  return result;
}

// The product of the single-axis matrices in the order the name gives.
Matrix4 ProductInOrder(const char* order, const float (&angles)[3]) {
  Matrix4 result = MATRIX_IDENTITY;
  for (const char* axis = order; *axis != '\0'; ++axis) {
    Matrix4 single;
    switch (*axis) {
      case 'X': MatrixRotationX(&single, angles[0]); break;
      case 'Y': MatrixRotationY(&single, angles[1]); break;
      default: MatrixRotationZ(&single, angles[2]); break;
    }
    MatrixMultiply(&result, result, single);
  }
  return result;
}

// Difference of two angles folded into [-π, π], so that π and -π count as equal.
double AngleDifference(double a, double b) {
  return std::remainder(a - b, 2 * std::numbers::pi);
}

TEST(CombinedRotation, EqualsTheProductOfItsSingleAxisRotations) {
  SeededRandom random;
  for (const RotationOrder& order : ORDERS) {
    SCOPED_TRACE(order.name);
    for (int i = 0; i < 200; ++i) {
      const float angles[3] = {random.Uniform(-7, 7), random.Uniform(-7, 7), random.Uniform(-7, 7)};
      EXPECT_TRUE(MatricesNear(ProductInOrder(order.name, angles), Build(order, angles), 2e-6))
          << "angles " << angles[0] << ", " << angles[1] << ", " << angles[2];
    }
  }
}

TEST(EulerDecomposition, ReturnsTheAnglesTheMatrixWasBuiltFrom) {
  // A grid with the awkward values (0, ±π/2, π for the outer angles, where one atan2 argument
  // vanishes) followed by a seeded sweep over the whole allowed range.
  std::vector<std::array<float, 3>> outerAndMiddle;
  const float specialOuter[] = {0.0f, HALF_PI_F, -HALF_PI_F, PI_F, 0.3f, -2.5f};
  const float specialMiddle[] = {0.0f, 0.7f, -1.2f, 1.5f};
  for (float first : specialOuter) {
    for (float second : specialOuter) {
      for (float middle : specialMiddle) outerAndMiddle.push_back({first, middle, second});
    }
  }
  SeededRandom random;
  for (int i = 0; i < 500; ++i) {
    outerAndMiddle.push_back(
        {random.Uniform(-PI_F, PI_F), random.Uniform(-1.5f, 1.5f), random.Uniform(-PI_F, PI_F)});
  }

  for (const RotationOrder& order : ORDERS) {
    SCOPED_TRACE(order.name);
    for (const auto& sample : outerAndMiddle) {
      // Place the middle value on the order's middle axis, the outer values on the other two.
      float angles[3];
      int nextOuter = 0;
      for (int axis = 0; axis < 3; ++axis) {
        angles[axis] = axis == order.middleAxis ? sample[1] : sample[nextOuter++ == 0 ? 0 : 2];
      }
      const Matrix4 built = Build(order, angles);
      float decomposed[3] = {99, 99, 99};
      ASSERT_EQ(0, order.decompose(built, &decomposed[0], &decomposed[1], &decomposed[2]))
          << "angles " << angles[0] << ", " << angles[1] << ", " << angles[2];
      for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(0.0, AngleDifference(angles[axis], decomposed[axis]), 3e-5)
            << "axis " << axis << " of " << angles[0] << ", " << angles[1] << ", " << angles[2];
      }
    }
  }
}

TEST(EulerDecomposition, GimbalLockZeroesOneOuterAngleAndKeepsTheRotation) {
  struct Pivot {
    float value;
    int expectedResult;
  };
  // 0.999995 lies inside the lock band (0.99999, 1.000001); 0.99998 lies just outside it.
  const Pivot pivots[] = {{0.999995f, -1}, {-0.999995f, -1}, {1.0f, -1}, {-1.0f, -1},
                          {0.99998f, 0}, {-0.99998f, 0}};
  SeededRandom random;
  for (const RotationOrder& order : ORDERS) {
    for (const Pivot& pivot : pivots) {
      SCOPED_TRACE(std::string(order.name) + " pivot " + std::to_string(pivot.value));
      float angles[3] = {random.Uniform(-3, 3), random.Uniform(-3, 3), random.Uniform(-3, 3)};
      // The middle angle that puts the wanted value into the pivot element.
      angles[order.middleAxis] = std::asin(order.pivotSign * pivot.value);
      const Matrix4 built = Build(order, angles);
      ASSERT_NEAR(pivot.value, built.m[order.pivotRow][order.pivotColumn], 1e-6);

      float decomposed[3];
      EXPECT_EQ(pivot.expectedResult,
                order.decompose(built, &decomposed[0], &decomposed[1], &decomposed[2]));
      if (pivot.expectedResult == -1) {
        EXPECT_EQ(0.0f, decomposed[order.lockedZeroAxis]);
        EXPECT_EQ(angles[order.middleAxis] > 0 ? 1.5707964f : -1.5707964f,
                  decomposed[order.middleAxis]);
      }
      // Either way the angles rebuild the rotation, up to the lock band's own slack.
      const float rebuiltAngles[3] = {decomposed[0], decomposed[1], decomposed[2]};
      EXPECT_TRUE(MatricesNear(built, Build(order, rebuiltAngles), 1e-2));
    }
  }
}

TEST(EulerDecomposition, NullOutputsAreSkipped) {
  for (const RotationOrder& order : ORDERS) {
    SCOPED_TRACE(order.name);
    const float angles[3] = {0.1f, 0.2f, 0.3f};
    const Matrix4 built = Build(order, angles);
    float only = 0;
    float* outputs[3] = {nullptr, nullptr, nullptr};
    outputs[order.middleAxis] = &only;
    EXPECT_EQ(0, order.decompose(built, outputs[0], outputs[1], outputs[2]));
    EXPECT_NEAR(angles[order.middleAxis], only, 1e-6);
    EXPECT_EQ(0, order.decompose(built, nullptr, nullptr, nullptr));
  }
}

// ---------------------------------------------------------------------------------------------
// Quaternions
// ---------------------------------------------------------------------------------------------

Quaternion AxisAngle(Vector3 axis, float angle) {
  const Vector3 unit = Vec3NormalizeChecked(axis);
  const float s = std::sin(angle / 2);
  return {unit.x * s, unit.y * s, unit.z * s, std::cos(angle / 2)};
}

Matrix4 ToMatrix(const Quaternion& q) {
  Matrix4 result;
  EXPECT_EQ(0, QuaternionToMatrix(&result, q, {0, 0, 0}));
  return result;
}

TEST(QuaternionToMatrix, MatchesTheEngineConventions) {
  Matrix4 withTranslation;
  EXPECT_EQ(0, QuaternionToMatrix(&withTranslation, {0, 0, 0, 1}, {1, 2, 3}));
  Matrix4 expected;
  MatrixTranslation(&expected, 1, 2, 3);
  EXPECT_TRUE(MatricesNear(expected, withTranslation, 0));

  // A quarter turn about z: row 0 = (0, 1, 0, 0), row 1 = (-1, 0, 0, 0).
  const Matrix4 quarterZ = ToMatrix({0, 0, 0.7071068f, 0.7071068f});
  EXPECT_TRUE(MatricesNear(MakeRotationZ(HALF_PI_F), quarterZ, 1e-6));

  // Rotations about each axis agree with the single-axis builders (same sense of turn).
  SeededRandom random;
  for (int i = 0; i < 20; ++i) {
    const float angle = random.Uniform(-3, 3);
    EXPECT_TRUE(MatricesNear(MakeRotationX(angle), ToMatrix(AxisAngle({1, 0, 0}, angle)), 1e-6));
    EXPECT_TRUE(MatricesNear(MakeRotationY(angle), ToMatrix(AxisAngle({0, 1, 0}, angle)), 1e-6));
    EXPECT_TRUE(MatricesNear(MakeRotationZ(angle), ToMatrix(AxisAngle({0, 0, 1}, angle)), 1e-6));
  }

  // Used as given: a quaternion of length 2 is not normalised first.
  const Matrix4 unnormalised = ToMatrix({0, 0, 0, 2});
  EXPECT_TRUE(MatricesNear(MATRIX_IDENTITY, unnormalised, 0));
}

TEST(QuaternionFromMatrix, EachBranchRecoversTheRotation) {
  struct Case {
    const char* name;
    Matrix4 matrix;
    Quaternion expected;  // up to sign
  };
  const float h = std::sqrt(0.5f);
  const Case cases[] = {
      // Trace not negative: divide by w.
      {"identity", MATRIX_IDENTITY, {0, 0, 0, 1}},
      {"quarter turn about x", MakeRotationX(HALF_PI_F), {h, 0, 0, h}},
      // Half turns: w is 0, each diagonal element in turn is the largest.
      {"half turn about x", MakeRotationX(PI_F), {1, 0, 0, 0}},
      {"half turn about y (trace -1)", MakeRotationY(PI_F), {0, 1, 0, 0}},
      {"half turn about z", MakeRotationZ(PI_F), {0, 0, 1, 0}},
      // m11 == m22 > m00: the tie goes to y, which must still give the right answer.
      {"half turn about (0, 1, 1)", ToMatrix({0, h, h, 0}), {0, h, h, 0}},
      // Negative trace with w not 0, so that every branch's w formula counts.
      {"170 degrees about mostly x", ToMatrix(AxisAngle({3, 1, -0.5f}, 2.967f)),
       AxisAngle({3, 1, -0.5f}, 2.967f)},
      {"170 degrees about mostly y", ToMatrix(AxisAngle({-0.4f, 3, 1}, 2.967f)),
       AxisAngle({-0.4f, 3, 1}, 2.967f)},
      {"170 degrees about mostly z", ToMatrix(AxisAngle({0.7f, -0.2f, -3}, 2.967f)),
       AxisAngle({0.7f, -0.2f, -3}, 2.967f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quaternion q;
    ASSERT_EQ(0, QuaternionFromMatrix(&q, c.matrix));
    const float dot = q.x * c.expected.x + q.y * c.expected.y + q.z * c.expected.z +
                      q.w * c.expected.w;
    const float sign = dot < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(c.expected.x, sign * q.x, 1e-5);
    EXPECT_NEAR(c.expected.y, sign * q.y, 1e-5);
    EXPECT_NEAR(c.expected.z, sign * q.z, 1e-5);
    EXPECT_NEAR(c.expected.w, sign * q.w, 1e-5);
  }
}

TEST(QuaternionFromMatrix, RoundTripsRandomRotations) {
  SeededRandom random;
  for (int i = 0; i < 500; ++i) {
    Matrix4 rotation;
    MatrixRotationYXZ(&rotation, random.Uniform(-PI_F, PI_F), random.Uniform(-PI_F, PI_F),
                      random.Uniform(-PI_F, PI_F));
    Quaternion q;
    QuaternionFromMatrix(&q, rotation);
    EXPECT_NEAR(1.0, q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1e-5);
    EXPECT_TRUE(MatricesNear(rotation, ToMatrix(q), 2e-5));
  }
}

}  // namespace
