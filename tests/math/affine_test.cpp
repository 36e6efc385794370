// The compact affine form must stay interchangeable with the Matrix4 it stands for.
#include "math_test_support.h"

namespace {

// Checks the affine routines by doing the same work twice, once on Matrix4 and once on Affine34,
// and comparing the results as Matrix4 values. ToAffine and FromAffine carry values between the
// two forms, so the layout and round-trip tests underpin the others: a conversion error would show
// up in them too. Inputs come from SeededRandom, whose affine matrices lose nothing in the compact
// form.
Affine34 ToAffine(const Matrix4& m) {
  Affine34 result;
  Affine34FromMatrix(&result, m);
  return result;
}

Matrix4 FromAffine(const Affine34& a) {
  // Prefilled with 42 so that an element the conversion fails to write stands out in the
  // comparison.
  Matrix4 result = Filled(42);
  MatrixFromAffine34(&result, a);
  return result;
}

TEST(Affine34, LayoutHoldsColumnsAsRowsWithTheTranslationLast) {
  Matrix4 m;
  MatrixTranslation(&m, 1, 2, 3);
  m.m[0][1] = 7;  // row 0, column 1 of the Matrix4 ...
  const Affine34 a = ToAffine(m);
  EXPECT_EQ(7.0f, a.m[1][0]);  // ... is row 1, element 0 of the affine form
  // The translation sits in row 3 of the Matrix4 and ends up as element 3 of each affine row; 1, 2
  // and 3 differ so that swapped axes are noticed.
  EXPECT_EQ(1.0f, a.m[0][3]);
  EXPECT_EQ(2.0f, a.m[1][3]);
  EXPECT_EQ(3.0f, a.m[2][3]);
}

TEST(Affine34, RoundTripReproducesAffineMatrices) {
  SeededRandom random;
  for (int i = 0; i < 50; ++i) {
    const Matrix4 m = random.Affine();
    // Tolerance 0 demands exact equality, since converting only moves floats and does no
    // arithmetic.
    EXPECT_TRUE(MatricesNear(m, FromAffine(ToAffine(m)), 0));
  }
  // Column 3 is dropped on the way in and rewritten as (0, 0, 0, 1) on the way out.
  Matrix4 projective = MATRIX_IDENTITY;
  projective.m[2][3] = 1;
  projective.m[3][3] = 0;
  EXPECT_TRUE(MatricesNear(MATRIX_IDENTITY, FromAffine(ToAffine(projective)), 0));
}

TEST(Affine34, MultiplyAgreesWithMatrixMultiply) {
  SeededRandom random;
  for (int i = 0; i < 200; ++i) {
    const Matrix4 a = random.Affine(), b = random.Affine();
    Matrix4 expected;
    MatrixMultiply(&expected, a, b);
    Affine34 product;
    EXPECT_EQ(0, Affine34Multiply(&product, ToAffine(a), ToAffine(b)));
    // Translations reach 50 and scales 2, so sums near 100 are normal; floats there are about
    // 7.6e-6 apart, which 1e-4 covers with room for several roundings.
    EXPECT_TRUE(MatricesNear(expected, FromAffine(product), 1e-4));
  }
}

TEST(Affine34, PreTranslateUsesOnlyTheTranslationOfTheFirstMatrix) {
  SeededRandom random;
  for (int i = 0; i < 50; ++i) {
    const Matrix4 a = random.Affine(), b = random.Affine();
    Matrix4 translationOfA;
    // Built from row 3 of a alone, so any rotation or scale of a leaking into the result makes the
    // comparison fail.
    MatrixTranslation(&translationOfA, a.m[3][0], a.m[3][1], a.m[3][2]);
    Matrix4 expected;
    MatrixMultiply(&expected, translationOfA, b);

    Affine34 out;
    EXPECT_EQ(0, Affine34PreTranslate(&out, ToAffine(a), ToAffine(b)));
    EXPECT_TRUE(MatricesNear(expected, FromAffine(out), 1e-4));
    // The output may be either input.
    Affine34 inPlace = ToAffine(a);
    // Writing an output element before its old value has been read would corrupt this call or the
    // next one.
    Affine34PreTranslate(&inPlace, inPlace, ToAffine(b));
    EXPECT_TRUE(MatricesNear(expected, FromAffine(inPlace), 1e-4));
    // Reloaded because the previous call overwrote it.
    inPlace = ToAffine(b);
    Affine34PreTranslate(&inPlace, ToAffine(a), inPlace);
    EXPECT_TRUE(MatricesNear(expected, FromAffine(inPlace), 1e-4));
  }
}

TEST(Affine34, WeightedSumOfOneMatrixGivesItBack) {
  SeededRandom random;
  const Affine34 m = ToAffine(random.Affine());
  // Must start at zero, as each call adds to what is there. The weights total 1: an element of 8
  // becomes 2, then 2 + 6 = 8.
  Affine34 sum = {};
  Affine34AddScaled(&sum, m, 0.25f);
  Affine34AddScaled(&sum, m, 0.75f);
  EXPECT_TRUE(MatricesNear(FromAffine(m), FromAffine(sum), 1e-5));
}

TEST(Affine34, TransformsAgreeWithTheMatrix4Forms) {
  SeededRandom random;
  for (int i = 0; i < 50; ++i) {
    const Matrix4 m = random.Affine();
    const Affine34 a = ToAffine(m);
    const Vector3 v = random.Vector(-10, 10);
    Vector3 expectedPoint, expectedDirection;
    Vec3TransformPoint(&expectedPoint, v, m);
    Vec3TransformDirection(&expectedDirection, v, m);
    // Separate copies, because each transform below overwrites its own input, which also tests
    // output and input being the same vector.
    Vector3 point = v, direction = v;
    Affine34TransformPoint(&point, point, a);
    Affine34TransformDirection(&direction, direction, a);
    EXPECT_TRUE(VectorsNear(expectedPoint, point, 1e-4));
    EXPECT_TRUE(VectorsNear(expectedDirection, direction, 1e-4));
  }
}

}  // namespace
