// Products, inverse, view and projection builders, planes and vector helpers.
#include <cmath>

#include "math_test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Products and inverse
// ---------------------------------------------------------------------------------------------

TEST(MatrixMultiply, AppliesTheLeftMatrixFirst) {
  Matrix4 translate, rotate, both;
  MatrixTranslation(&translate, 1, 0, 0);
  MatrixRotationZ(&rotate, HALF_PI_F);
  // Vectors are rows, so v·(translate·rotate) meets the translation first. With the factors
  // swapped the origin would stay put under the rotation and end at (1, 0, 0) instead of (0, 1,
  // 0).
  MatrixMultiply(&both, translate, rotate);
  // Moved to (1, 0, 0) first, then turned onto +y.
  Vector3 moved;
  Vec3TransformPoint(&moved, {0, 0, 0}, both);
  EXPECT_TRUE(VectorsNear({0, 1, 0}, moved, 1e-6));
  EXPECT_TRUE(MatricesNear(both, MakeProduct(translate, rotate), 0));
}

TEST(MatrixMultiply, ComputesTheFourthColumnAndAllowsAliasing) {
  SeededRandom random;
  const Matrix4 a = random.General(), b = random.General();
  Matrix4 expected;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The reference sums in double and rounds once on narrowing, so its own error stays far
      // below the tolerances used here.
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += double(a.m[i][k]) * b.m[k][j];
      expected.m[i][j] = static_cast<float>(sum);
    }
  }
  Matrix4 product;
  EXPECT_EQ(0, MatrixMultiply(&product, a, b));
  EXPECT_TRUE(MatricesNear(expected, product, 1e-5));

  // Both operands are tried as the output because they would fail differently. Writing an element
  // too early spoils the rest of the same row when the left matrix is aliased, and all later rows
  // when the right one is.
  Matrix4 inPlace = a;
  MatrixMultiply(&inPlace, inPlace, b);
  EXPECT_TRUE(MatricesNear(expected, inPlace, 1e-5));
  inPlace = b;
  MatrixMultiply(&inPlace, a, inPlace);
  EXPECT_TRUE(MatricesNear(expected, inPlace, 1e-5));

  // A null output counts as success here, not as an error.
  EXPECT_EQ(0, MatrixMultiply(nullptr, a, b));

  Matrix4D ad, bd, productD;
  MatrixFloatToDouble(&ad, a);
  MatrixFloatToDouble(&bd, b);
  EXPECT_EQ(0, MatrixMultiplyD(&productD, ad, bd));
  // The double product is narrowed just like the reference, so it can be held to a tighter
  // tolerance than the float one.
  Matrix4 narrowed;
  MatrixDoubleToFloat(&narrowed, productD);
  EXPECT_TRUE(MatricesNear(expected, narrowed, 1e-6));
}

TEST(MatrixTranspose, SwapsRowsAndColumnsInPlace) {
  SeededRandom random;
  const Matrix4 m = random.General();
  Matrix4 t = m;
  // The comparison needs the untouched m: a plain element-by-element copy within one matrix would
  // overwrite one triangle before it had been read.
  MatrixTranspose(&t, t);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m.m[i][j], t.m[j][i]);
  }
}

TEST(MatrixInverse, InvertsGeneralMatricesInBothPrecisions) {
  SeededRandom random;
  for (int i = 0; i < 100; ++i) {
    // General matrices too: no shortcut may assume column 3 is (0, 0, 0, 1).
    const Matrix4 m = i % 2 == 0 ? random.Affine() : random.General();
    Matrix4 inverse;
    // This has to stop the test on failure, since a refused inverse leaves the output unwritten
    // and the product below would read indeterminate values.
    ASSERT_EQ(0, MatrixInverse(&inverse, m));
    Matrix4 product;
    MatrixMultiply(&product, m, inverse);
    EXPECT_TRUE(MatricesNear(MATRIX_IDENTITY, product, 2e-4));

    Matrix4D md, inverseD, productD, identityD;
    MatrixFloatToDouble(&md, m);
    ASSERT_EQ(0, MatrixInverseD(&inverseD, md));
    // The float check multiplies m·inverse and this one inverse·m, so the inverse is tried from
    // both sides.
    MatrixMultiplyD(&productD, inverseD, md);
    MatrixIdentityD(&identityD);
    EXPECT_TRUE(MatricesNear(identityD, productD, 1e-9));
  }
  // In place.
  Matrix4 m;
  // Powers of two have exact float reciprocals, which is why the in-place result can be compared
  // with tolerance 0.
  MatrixScaling(&m, 2, 4, 8);
  MatrixInverse(&m, m);
  Matrix4 expected;
  MatrixScaling(&expected, 0.5f, 0.25f, 0.125f);
  EXPECT_TRUE(MatricesNear(expected, m, 0));
}

TEST(MatrixInverse, RefusesANearlySingularMatrixWithoutWriting) {
  Matrix4 rotation;
  MatrixRotationXYZ(&rotation, 0.4f, -1.1f, 2.0f);
  struct Case {
    const char* name;
    Matrix4 matrix;
    int expected;
  };
  // A rotation has determinant 1, so the scale factors alone set the value: 1e-3 · 1e-3 · 5e-2 =
  // 5e-8 is refused, 1e-3 · 1e-3 · 0.2 = 2e-7 is accepted. The negative row shows that the
  // magnitude is what counts; zero is not the only refused value.
  const Case cases[] = {
      {"diagonal, determinant 5e-8", MakeScaling({5e-8f, 1, 1}), -1},
      {"scaled rotation, determinant 5e-8", MakeProduct(MakeScaling({1e-3f, 1e-3f, 5e-2f}), rotation),
       -1},
      {"determinant -5e-8", MakeScaling({-5e-8f, 1, 1}), -1},
      {"all zero", Filled(0), -1},
      // Just above the threshold the inverse is still computed.
      {"determinant 2e-7", MakeProduct(MakeScaling({1e-3f, 1e-3f, 0.2f}), rotation), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 42 is a sentinel that makes a partial write visible when the inverse is refused.
    Matrix4 out = Filled(42);
    EXPECT_EQ(c.expected, MatrixInverse(&out, c.matrix));
    // The by-value form has no status to return, so a refusal shows up as the identity matrix.
    const Matrix4 fromMake = MakeInverse(c.matrix);
    Matrix4D outD = FilledD(42), matrixD;
    MatrixFloatToDouble(&matrixD, c.matrix);
    EXPECT_EQ(c.expected, MatrixInverseD(&outD, matrixD));
    if (c.expected == -1) {
      EXPECT_TRUE(MatricesNear(Filled(42), out, 0));
      EXPECT_TRUE(MatricesNear(FilledD(42), outD, 0));
      EXPECT_TRUE(MatricesNear(MATRIX_IDENTITY, fromMake, 0));
    } else {
      EXPECT_TRUE(MatricesNear(MATRIX_IDENTITY, MakeProduct(c.matrix, fromMake), 1e-4));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// View, projection, viewport
// ---------------------------------------------------------------------------------------------

// Restores the module's default aspect source after each test.
class ProjectionTest : public ::testing::Test {
 protected:
  // The default aspect source is shared by the whole module. Without saving and restoring it, a
  // size set in one test would change every later projection built with a negative aspect.
  void SetUp() override { GetDefaultAspectSize(&savedWidth_, &savedHeight_); }
  void TearDown() override { SetDefaultAspectSize(savedWidth_, savedHeight_); }

 private:
  int savedWidth_ = 0, savedHeight_ = 0;
};

// (point, 1)·M, divided by w.
Vector3D Project(const Matrix4D& m, const Vector3D& point) {
  Vector3D xyz;
  // For an affine matrix w is 1 and the division changes nothing. Under the perspective matrix w
  // is the view depth, so a point with z = 0 must not be passed with one.
  double w;
  Vec4TransformD(&xyz, &w, point, 1.0, m);
  return {xyz.x / w, xyz.y / w, xyz.z / w};
}

TEST_F(ProjectionTest, DefaultAspectIsHeightOverWidthOfTheSource) {
  int width = 0, height = 0;
  // The built-in size has to be read before the loop below replaces it.
  GetDefaultAspectSize(&width, &height);
  EXPECT_EQ(640, width);
  EXPECT_EQ(480, height);

  struct Case {
    int sourceWidth, sourceHeight;
    double aspectArgument;
    double expectedAspect;
  };
  // Any negative aspect argument asks for the default, height / width, as in 720 / 1280 = 0.5625.
  // A source with a zero in either dimension falls back to 0.75.
  const Case cases[] = {
      {640, 480, -1, 0.75},  {0, 0, -1, 0.75},  {1280, 0, -1, 0.75},  {0, 720, -1, 0.75},
      {1280, 720, -1, 0.5625}, {1280, 720, -0.01, 0.5625},
      // A given aspect, zero included, is used as it is.
      {1280, 720, 2.0, 2.0}, {1280, 720, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sourceWidth << " x " << c.sourceHeight << ", aspect "
                                      << c.aspectArgument);
    SetDefaultAspectSize(c.sourceWidth, c.sourceHeight);
    Matrix4D perspective, ortho;
    ASSERT_EQ(0, MatrixPerspectiveD(&perspective, 1.0, 1.0, 100.0, c.aspectArgument));
    ASSERT_EQ(0, MatrixOrthoD(&ortho, 10.0, 1.0, 100.0, c.aspectArgument));
    // The aspect scales x only.
    EXPECT_NEAR(c.expectedAspect, perspective.m[0][0] / perspective.m[1][1], 1e-12);
    // Dividing m00 by m11 cancels the field of view or the size, so the same expectation serves
    // both builders.
    EXPECT_NEAR(c.expectedAspect, ortho.m[0][0] / ortho.m[1][1], 1e-12);
  }
}

TEST_F(ProjectionTest, PerspectiveMapsNearAndFarToDepthZeroAndOne) {
  Matrix4D m;
  // With w equal to the view depth, these planes fix depth as (1.01·z - 1.01) / z. It is 0 at z =
  // 1 and 1 at z = 101, but already 0.505 at z = 2, so depth is not linear in distance.
  ASSERT_EQ(0, MatrixPerspectiveD(&m, std::numbers::pi / 2, 1.0, 101.0, 1.0));
  EXPECT_DOUBLE_EQ(1.0, m.m[1][1]);  // cot(π/4)
  // These two elements make w the view-space z, on which the division in Project depends.
  EXPECT_DOUBLE_EQ(1.0, m.m[2][3]);
  EXPECT_DOUBLE_EQ(0.0, m.m[3][3]);
  EXPECT_NEAR(0.0, Project(m, {0, 0, 1}).z, 1e-12);
  EXPECT_NEAR(1.0, Project(m, {0, 0, 101}).z, 1e-12);
  // A 90-degree field of view: the top edge at distance 10 is y = 10.
  EXPECT_NEAR(1.0, Project(m, {0, 10, 10}).y, 1e-12);
  EXPECT_NEAR(-1.0, Project(m, {-10, 0, 10}).x, 1e-12);
}

TEST_F(ProjectionTest, OrthoMapsTheVolumeOntoTheUnitCube) {
  Matrix4D m;
  ASSERT_EQ(0, MatrixOrthoD(&m, 480.0, 10.0, 1000.0, 0.75));
  // The size argument is the height of the volume and the aspect gives its width, 480 / 0.75 =
  // 640. So x = -320 and y = 240 are the left and top edges, and z = 10 is the near plane.
  const Vector3D corner = Project(m, {-320, 240, 10});
  EXPECT_NEAR(-1.0, corner.x, 1e-12);
  EXPECT_NEAR(1.0, corner.y, 1e-12);
  EXPECT_NEAR(0.0, corner.z, 1e-12);
  EXPECT_NEAR(1.0, Project(m, {0, 0, 1000}).z, 1e-12);
}

TEST_F(ProjectionTest, DegenerateVolumesAreRefusedWithoutWriting) {
  struct Case {
    const char* name;
    bool ortho;
    // The first value is an angle in radians for a perspective row and the height of the volume
    // for an ortho row.
    double fovOrSize, nearZ, farZ;
  };
  // Thickness is judged by the absolute difference, since the reversed pair 5.00005 and 5 is
  // refused too. At a full turn half the angle is π, whose sine in double is about 1.2e-16 rather
  // than 0, so a comparison with exact zero would miss it.
  const Case cases[] = {
      {"perspective near == far", false, 1.0, 5.0, 5.0},
      {"perspective far - near below 0.0001", false, 1.0, 5.0, 5.00005},
      {"perspective reversed and too thin", false, 1.0, 5.00005, 5.0},
      {"perspective zero field of view", false, 0.0, 1.0, 100.0},
      {"perspective full turn field of view", false, 2 * std::numbers::pi, 1.0, 100.0},
      {"ortho near == far", true, 10.0, 5.0, 5.0},
      {"ortho zero size", true, 0.0, 1.0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix4D out = FilledD(42);
    const int result = c.ortho ? MatrixOrthoD(&out, c.fovOrSize, c.nearZ, c.farZ, -1)
                               : MatrixPerspectiveD(&out, c.fovOrSize, c.nearZ, c.farZ, -1);
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(MatricesNear(FilledD(42), out, 0));
  }
}

TEST(MatrixLookAtD, MovesTheEyeToTheOriginLookingAlongZ) {
  struct Case {
    Vector3D eye, target, up;
  };
  // The rows look along +z, along +x, and along a slanted direction with an up vector that is
  // neither unit length nor perpendicular to the view.
  const Case cases[] = {
      {{0, 0, -600}, {0, 0, 0}, {0, 1, 0}},
      {{1, 2, 3}, {11, 2, 3}, {0, 1, 0}},
      {{-4, 7, 2}, {3, -1, 5}, {0.2, 1, -0.3}},
  };
  for (const Case& c : cases) {
    Matrix4D view;
    ASSERT_EQ(0, MatrixLookAtD(&view, c.eye, c.target, c.up));
    const Vector3D eye = Project(view, c.eye);
    EXPECT_NEAR(0.0, std::hypot(eye.x, eye.y, eye.z), 1e-9);
    Vector3D toTarget;
    Vec3SubD(&toTarget, c.target, c.eye);
    const Vector3D target = Project(view, c.target);
    EXPECT_NEAR(0.0, target.x, 1e-9);
    EXPECT_NEAR(0.0, target.y, 1e-9);
    // A view matrix must not scale, so the target lands on the z axis at its true distance, 10 in
    // the second row.
    EXPECT_NEAR(std::hypot(toTarget.x, toTarget.y, toTarget.z), target.z, 1e-9);
    // Up stays up, and +x is to the right of the view direction (left-handed: up × forward).
    Vector3D upPoint, right;
    Vec3AddD(&upPoint, c.eye, c.up);
    EXPECT_GT(Project(view, upPoint).y, 0.0);
    // The cross product is perpendicular to up and to the view direction, hence parallel to the
    // view's x axis. In the first row (0, 1, 0) × (0, 0, 600) = (600, 0, 0).
    Vec3CrossD(&right, c.up, toTarget);
    Vec3AddD(&right, c.eye, right);
    const Vector3D rightInView = Project(view, right);
    EXPECT_GT(rightInView.x, 0.0);
    EXPECT_NEAR(0.0, rightInView.y, 1e-9);
    // Column 3 of (0, 0, 0, 1) keeps w at 1, so the divisions made by Project above had no effect.
    EXPECT_DOUBLE_EQ(1.0, view.m[3][3]);
    for (int r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(0.0, view.m[r][3]);
  }
}

TEST(MatrixViewportD, MapsClipCornersToScreenPixelsWithYDown) {
  Matrix4D m;
  // The arguments are the centre and then the size: x becomes 320 + 320·x and y becomes 240 -
  // 240·y, while z passes through unchanged.
  ASSERT_EQ(0, MatrixViewportD(&m, 320, 240, 640, 480));
  const Vector3D topLeft = Project(m, {-1, 1, 0.5});
  const Vector3D bottomRight = Project(m, {1, -1, 0.5});
  EXPECT_DOUBLE_EQ(0.0, topLeft.x);
  EXPECT_DOUBLE_EQ(0.0, topLeft.y);
  EXPECT_DOUBLE_EQ(0.5, topLeft.z);
  EXPECT_DOUBLE_EQ(640.0, bottomRight.x);
  EXPECT_DOUBLE_EQ(480.0, bottomRight.y);
}

TEST(PlaneFromPointNormalD, NormalisesOrMarksATinyNormal) {
  struct Case {
    Vector3D point, normal;
    PlaneD expected;
  };
  // The last coefficient is -(n·p) with the normalised n. In the second row (3, 4, 0) / 5 = (0.6,
  // 0.8, 0) and d = -(0.6 + 0.8) = -1.4. The marker of four -1 values cannot be mistaken for a
  // plane, because its normal is not of unit length.
  const Case cases[] = {
      {{1, 2, 3}, {0, 0, 2}, {0, 0, 1, -3}},
      {{1, 1, 0}, {3, 4, 0}, {0.6, 0.8, 0, -1.4}},
      {{1, 2, 3}, {4e-5, 0, 0}, {1, 0, 0, -1}},       // squared length 1.6e-9: still a normal
      {{1, 2, 3}, {3e-5, 0, 0}, {-1, -1, -1, -1}},    // 9e-10: below 1e-9
      {{1, 2, 3}, {0, 0, 0}, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    PlaneD plane;
    PlaneFromPointNormalD(&plane, c.point, c.normal);
    EXPECT_NEAR(c.expected.a, plane.a, 1e-12);
    EXPECT_NEAR(c.expected.b, plane.b, 1e-12);
    EXPECT_NEAR(c.expected.c, plane.c, 1e-12);
    EXPECT_NEAR(c.expected.d, plane.d, 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// Vectors
// ---------------------------------------------------------------------------------------------

TEST(Vec3Checked, NormaliseAndLengthGiveUpBelowTheThreshold) {
  struct Case {
    Vector3 v;
    Vector3 normalised;
    float length;
  };
  // The limit applies to the squared length and lies between 9e-8 and 1.6e-7 in these rows. The
  // failure value (-1, -1, -1) has length √3, so no real unit vector equals it; the last row has a
  // legitimate single -1.
  const Case cases[] = {
      {{0, 0, 0}, {-1, -1, -1}, 0},
      {{1e-4f, 0, 0}, {-1, -1, -1}, 0},        // squared length 1e-8
      {{0, -3e-4f, 0}, {-1, -1, -1}, 0},       // 9e-8
      {{0, 0, 4e-4f}, {0, 0, 1}, 4e-4f},       // 1.6e-7
      {{3, 4, 0}, {0.6f, 0.8f, 0}, 5},
      {{-2, 0, 0}, {-1, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v.x << ", " << c.v.y << ", " << c.v.z);
    EXPECT_TRUE(VectorsNear(c.normalised, Vec3NormalizeChecked(c.v), 1e-6));
    // Below the limit the length is exactly 0, not the small true value: 3e-4 would fail this
    // tolerance.
    EXPECT_NEAR(c.length, Vec3Length(c.v), 1e-9);
  }
}

TEST(Vec3Cross, IsLeftHandedOrderAndAllowsAliasing) {
  Vector3 z;
  Vec3Cross(&z, {1, 0, 0}, {0, 1, 0});
  EXPECT_TRUE(VectorsNear({0, 0, 1}, z, 0));
  Vector3 a = {1, 2, 3};
  // If x were stored before y is computed, y would come out as 3·4 - (-3)·6 = 30 instead of 3·4 -
  // 1·6 = 6.
  Vec3Cross(&a, a, {4, 5, 6});
  EXPECT_TRUE(VectorsNear({-3, 6, -3}, a, 0));
  Vector3D b = {4, 5, 6};
  Vec3CrossD(&b, {1, 2, 3}, b);
  EXPECT_EQ(-3.0, b.x);
  EXPECT_EQ(6.0, b.y);
  EXPECT_EQ(-3.0, b.z);
  EXPECT_FLOAT_EQ(32.0f, Vec3Dot({1, 2, 3}, {4, 5, 6}));
}

TEST(Vec3Transform, PointsTakeTheTranslationDirectionsDoNot) {
  // Column 3 deliberately not (0, 0, 0, 1): there is no division by w.
  Matrix4 m;
  MatrixRotationZ(&m, HALF_PI_F);
  m.m[3][0] = 10;
  m.m[3][1] = 20;
  m.m[3][2] = 30;
  m.m[0][3] = 5;
  m.m[3][3] = 2;
  Vector3 point = {1, 0, 0}, direction = {1, 0, 0};
  // The rotation takes (1, 0, 0) to (0, 1, 0) and row 3 adds (10, 20, 30). Dividing by w = 7 would
  // turn the expected y of 21 into 3.
  Vec3TransformPoint(&point, point, m);
  Vec3TransformDirection(&direction, direction, m);
  EXPECT_TRUE(VectorsNear({10, 21, 30}, point, 1e-6));
  EXPECT_TRUE(VectorsNear({0, 1, 0}, direction, 1e-6));

  Matrix4D md;
  MatrixFloatToDouble(&md, m);
  Vector3D xyz;
  double w;
  // The four-component form hands back w separately and leaves xyz undivided, so the caller
  // decides whether to divide.
  Vec4TransformD(&xyz, &w, {1, 0, 0}, 1.0, md);
  EXPECT_NEAR(10.0, xyz.x, 1e-6);
  EXPECT_NEAR(21.0, xyz.y, 1e-6);
  EXPECT_NEAR(30.0, xyz.z, 1e-6);
  EXPECT_DOUBLE_EQ(7.0, w);  // 1·5 + 1·2
}

}  // namespace
