// Shared helpers for the math tests: seeded random values and element-wise comparisons.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "engine/math/QvMath.h"

// Supplies the math tests with repeatable random inputs, prefilled matrices and comparisons that
// explain their failures. SeededRandom draws all its values from one engine, so the order of calls
// decides which values a test gets, and adding a draw shifts the later ones. The comparison
// helpers return an AssertionResult, so they belong inside EXPECT_TRUE, which prints the mismatch
// they describe.
constexpr float PI_F = static_cast<float>(std::numbers::pi);
constexpr float HALF_PI_F = static_cast<float>(std::numbers::pi / 2);

// Seeded so that a failure repeats.
class SeededRandom {
 public:
  // With the default seed, two generators produce the same sequence, so tests that draw in the
  // same way see the same matrices.
  explicit SeededRandom(unsigned seed = 20240611u) : engine_(seed) {}
  float Uniform(float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(engine_);
  }
  Vector3 Vector(float low, float high) {
    // Braces evaluate left to right, so x, y and z take their draws in that order.
    return {Uniform(low, high), Uniform(low, high), Uniform(low, high)};
  }
  // Rotation, non-uniform scale and translation: column 3 stays (0, 0, 0, 1).
  Matrix4 Affine() {
    Matrix4 rotation, scaling, both;
    MatrixRotationZXY(&rotation, Uniform(-3, 3), Uniform(-3, 3), Uniform(-3, 3));
    // Factors stay at 0.5 or above, so the scaling determinant is at least 0.125 and the matrix is
    // never singular.
    MatrixScaling(&scaling, Uniform(0.5f, 2), Uniform(0.5f, 2), Uniform(0.5f, 2));
    MatrixMultiply(&both, scaling, rotation);
    const Vector3 t = Vector(-50, 50);
    // Written after the product, so the translation is neither scaled nor rotated and stays within
    // 50 on each axis.
    both.m[3][0] = t.x;
    both.m[3][1] = t.y;
    both.m[3][2] = t.z;
    return both;
  }
  // Every element free, column 3 included.
  Matrix4 General() {
    Matrix4 result;
    for (auto& row : result.m) {
      for (float& element : row) element = Uniform(-2, 2);
    }
    return result;
  }

 private:
  std::mt19937 engine_;
};

// Takes any type with a 4 by 4 member m, float or double. It stops at the first mismatch in row
// order, so later ones go unreported.
template <typename M>
::testing::AssertionResult MatricesNear(const M& expected, const M& actual, double tolerance) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      const double difference = std::fabs(double(expected.m[row][column]) - actual.m[row][column]);
      // Negated so that NaN fails: a comparison with NaN is false, and a plain "greater than" test
      // would let it pass. Equality counts as near, which makes tolerance 0 usable.
      if (!(difference <= tolerance)) {
        return ::testing::AssertionFailure()
               << "element [" << row << "][" << column << "]: expected " << expected.m[row][column]
               << ", got " << actual.m[row][column];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult VectorsNear(const Vector3& expected, const Vector3& actual,
                                              double tolerance) {
  // NaN in a component makes its comparison false and so ends in the failure below.
  if (std::fabs(expected.x - actual.x) <= tolerance &&
      std::fabs(expected.y - actual.y) <= tolerance &&
      std::fabs(expected.z - actual.z) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected (" << expected.x << ", " << expected.y << ", "
                                       << expected.z << "), got (" << actual.x << ", " << actual.y
                                       << ", " << actual.z << ")";
}

// Gives an output matrix a known value beforehand, so elements a function leaves untouched can be
// recognised.
inline Matrix4 Filled(float value) {
  Matrix4 result;
  for (auto& row : result.m) {
    for (float& element : row) element = value;
  }
  return result;
}

// Keeps the fill value in double, so 0.1 is not first rounded to float.
inline Matrix4D FilledD(double value) {
  Matrix4D result;
  for (auto& row : result.m) {
    for (double& element : row) element = value;
  }
  return result;
}
