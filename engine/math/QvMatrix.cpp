// Matrix builders, products, inverse, precision conversions, and the view, projection and
// viewport builders with their default aspect source.
#include "engine/math/QvMath.h"

#include <cmath>

namespace {

// The screen size whose height/width the projection builders use when given a negative aspect.
// Graphics keeps it in step with the main screen.
struct MathState {
  // The width and height are kept apart as integers so GetDefaultAspectSize can return them
  // exactly; the ratio is only formed in ResolveAspect.
  int defaultAspectWidth = 640;
  int defaultAspectHeight = 480;
};

// Below this |determinant| a matrix counts as singular, in both precisions.
constexpr double SINGULAR_DETERMINANT = 1e-7;
// Projection volumes thinner than this are refused.
constexpr double MIN_PROJECTION_DEPTH = 0.0001;
// Keeps the cos/sin division in MatrixPerspectiveD bounded: a fov of 0 or 2π has a half-angle sine
// of practically zero.
constexpr double MIN_HALF_FOV_SINE = 0.0001;
// Same ratio as the initial 640 × 480 size, 480 / 640, used when either stored dimension is 0.
constexpr double ASPECT_WHEN_SIZE_UNKNOWN = 0.75;

template <typename T>
void FillIdentity(T (&m)[4][4]) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) m[row][column] = row == column ? T(1) : T(0);
  }
}

// The projection and viewport builders clear with this and then set only their non-zero elements.
// It has to run after their failure checks, which promise an untouched output.
template <typename T>
void FillZero(T (&m)[4][4]) {
  for (auto& row : m) {
    for (T& element : row) element = T(0);
  }
}

template <typename T>
void MultiplyInto(T (&out)[4][4], const T (&a)[4][4], const T (&b)[4][4]) {
  // Summed into a local first so that out may be a or b.
  T product[4][4];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      product[row][column] = a[row][0] * b[0][column] + a[row][1] * b[1][column] +
                             a[row][2] * b[2][column] + a[row][3] * b[3][column];
    }
  }
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) out[row][column] = product[row][column];
  }
}

// Adjugate over determinant, worked in double for both precisions so that the singularity
// threshold means the same thing for a float matrix. Writes nothing when singular.
template <typename T>
int InvertByCofactors(T (&out)[4][4], const T (&in)[4][4]) {
  // All reading is done from this copy, which also lets out be the same matrix as in.
  double m[4][4];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) m[row][column] = in[row][column];
  }
  // The 2x2 minors of rows 0-1 (s) and rows 2-3 (c); every 3x3 cofactor is a sum of three
  // products of one element with one of these.
  const double s0 = m[0][0] * m[1][1] - m[1][0] * m[0][1];
  const double s1 = m[0][0] * m[1][2] - m[1][0] * m[0][2];
  const double s2 = m[0][0] * m[1][3] - m[1][0] * m[0][3];
  const double s3 = m[0][1] * m[1][2] - m[1][1] * m[0][2];
  const double s4 = m[0][1] * m[1][3] - m[1][1] * m[0][3];
  const double s5 = m[0][2] * m[1][3] - m[1][2] * m[0][3];
  // s and c share their numbering by column pair: 0 is columns 0-1, 1 is 0-2, 2 is 0-3, 3 is 1-2,
  // 4 is 1-3 and 5 is 2-3.
  const double c5 = m[2][2] * m[3][3] - m[3][2] * m[2][3];
  const double c4 = m[2][1] * m[3][3] - m[3][1] * m[2][3];
  const double c3 = m[2][1] * m[3][2] - m[3][1] * m[2][2];
  const double c2 = m[2][0] * m[3][3] - m[3][0] * m[2][3];
  const double c1 = m[2][0] * m[3][2] - m[3][0] * m[2][2];
  const double c0 = m[2][0] * m[3][1] - m[3][0] * m[2][1];

  // Laplace expansion along rows 0-1: each s minor pairs with the c minor of the two remaining
  // columns, so the indices add up to 5. For diag(2, 4, 5, 1), s0 = 8 and c5 = 5 are the only
  // contributing pair and the determinant is 40.
  const double determinant = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  // The limit is absolute, so small scales count as singular too: a uniform scale of 0.004 has
  // determinant 6.4e-8 and is refused.
  if (determinant > -SINGULAR_DETERMINANT && determinant < SINGULAR_DETERMINANT) return -1;
  const double scale = 1.0 / determinant;

  double inverse[4][4];
  // Element [i][j] is the signed cofactor of m[j][i], the transposition being built in. Columns 0
  // and 1 therefore use the c minors and columns 2 and 3 the s minors. With diag(2, 4, 5, 1) this
  // first element is 4 · 5 / 40 = 0.5.
  inverse[0][0] = (m[1][1] * c5 - m[1][2] * c4 + m[1][3] * c3) * scale;
  inverse[0][1] = (-m[0][1] * c5 + m[0][2] * c4 - m[0][3] * c3) * scale;
  inverse[0][2] = (m[3][1] * s5 - m[3][2] * s4 + m[3][3] * s3) * scale;
  inverse[0][3] = (-m[2][1] * s5 + m[2][2] * s4 - m[2][3] * s3) * scale;
  inverse[1][0] = (-m[1][0] * c5 + m[1][2] * c2 - m[1][3] * c1) * scale;
  inverse[1][1] = (m[0][0] * c5 - m[0][2] * c2 + m[0][3] * c1) * scale;
  inverse[1][2] = (-m[3][0] * s5 + m[3][2] * s2 - m[3][3] * s1) * scale;
  inverse[1][3] = (m[2][0] * s5 - m[2][2] * s2 + m[2][3] * s1) * scale;
  inverse[2][0] = (m[1][0] * c4 - m[1][1] * c2 + m[1][3] * c0) * scale;
  inverse[2][1] = (-m[0][0] * c4 + m[0][1] * c2 - m[0][3] * c0) * scale;
  inverse[2][2] = (m[3][0] * s4 - m[3][1] * s2 + m[3][3] * s0) * scale;
  inverse[2][3] = (-m[2][0] * s4 + m[2][1] * s2 - m[2][3] * s0) * scale;
  inverse[3][0] = (-m[1][0] * c3 + m[1][1] * c1 - m[1][2] * c0) * scale;
  inverse[3][1] = (m[0][0] * c3 - m[0][1] * c1 + m[0][2] * c0) * scale;
  inverse[3][2] = (-m[3][0] * s3 + m[3][1] * s1 - m[3][2] * s0) * scale;
  inverse[3][3] = (m[2][0] * s3 - m[2][1] * s1 + m[2][2] * s0) * scale;

  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) out[row][column] = static_cast<T>(inverse[row][column]);
  }
  return 0;
}

// Shared by the whole program. A new size affects projections built afterwards; matrices already
// built keep their old aspect.
MathState g_MathState;

// A negative aspect asks for the default source's height/width.
double ResolveAspect(double aspect) {
  // Zero counts as a given aspect and is passed through; it makes the x scale of both projections
  // 0.
  if (aspect >= 0.0) return aspect;
  if (g_MathState.defaultAspectWidth == 0 || g_MathState.defaultAspectHeight == 0) {
    return ASPECT_WHEN_SIZE_UNKNOWN;
  }
  // The cast comes before the division because 480 / 640 in integers would be 0 rather than 0.75.
  return static_cast<double>(g_MathState.defaultAspectHeight) / g_MathState.defaultAspectWidth;
}

}  // namespace

// A namespace-scope const would normally be private to its source file; the extern declaration in
// the header gives this one external linkage. Its initialiser is constant, so other files' static
// initialisers can already use it.
const Matrix4 MATRIX_IDENTITY = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// ---------------------------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------------------------

int MatrixIdentity(Matrix4* out) {
  FillIdentity(out->m);
  return 0;
}

int MatrixIdentityD(Matrix4D* out) {
  FillIdentity(out->m);
  return 0;
}

int MatrixTranslation(Matrix4* out, float x, float y, float z) {
  FillIdentity(out->m);
  out->m[3][0] = x;
  out->m[3][1] = y;
  out->m[3][2] = z;
  return 0;
}

int MatrixScaling(Matrix4* out, float sx, float sy, float sz) {
  FillIdentity(out->m);
  out->m[0][0] = sx;
  out->m[1][1] = sy;
  out->m[2][2] = sz;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Products, transpose, inverse, conversions
// ---------------------------------------------------------------------------------------------

int MatrixMultiply(Matrix4* out, const Matrix4& a, const Matrix4& b) {
  if (out == nullptr) return 0;
  MultiplyInto(out->m, a.m, b.m);
  return 0;
}

int MatrixMultiplyD(Matrix4D* out, const Matrix4D& a, const Matrix4D& b) {
  if (out == nullptr) return 0;
  MultiplyInto(out->m, a.m, b.m);
  return 0;
}

int MatrixTranspose(Matrix4* out, const Matrix4& m) {
  // Without the copy, a call with out == &m would overwrite m[0][1] before it had been read for
  // element [1][0].
  const Matrix4 source = m;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) out->m[row][column] = source.m[column][row];
  }
  return 0;
}

int MatrixInverse(Matrix4* out, const Matrix4& m) {
  return InvertByCofactors(out->m, m.m);
}

int MatrixInverseD(Matrix4D* out, const Matrix4D& m) {
  return InvertByCofactors(out->m, m.m);
}

int MatrixFloatToDouble(Matrix4D* out, const Matrix4& m) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) out->m[row][column] = m.m[row][column];
  }
  return 0;
}

int MatrixDoubleToFloat(Matrix4* out, const Matrix4D& m) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      out->m[row][column] = static_cast<float>(m.m[row][column]);
    }
  }
  return 0;
}

Matrix4 MakeScaling(const Vector3& scale) {
  Matrix4 result;
  MatrixScaling(&result, scale.x, scale.y, scale.z);
  return result;
}

Matrix4 MakeInverse(const Matrix4& m) {
  // Preset because MatrixInverse writes nothing for a singular matrix; the identity then survives
  // and the status can be ignored.
  Matrix4 result = MATRIX_IDENTITY;
  MatrixInverse(&result, m);
  return result;
}

Matrix4 MakeProduct(const Matrix4& a, const Matrix4& b) {
  Matrix4 result;
  MatrixMultiply(&result, a, b);
  return result;
}

// ---------------------------------------------------------------------------------------------
// View, projection, viewport, plane
// ---------------------------------------------------------------------------------------------

int MatrixLookAtD(Matrix4D* out, const Vector3D& eye, const Vector3D& target, const Vector3D& up) {
  Vector3D direction;
  Vec3SubD(&direction, target, eye);
  Vector3D axisX, axisY, axisZ;
  Vec3NormalizeD(&axisZ, direction);
  // up × direction gives +x: (0, 1, 0) × (0, 0, 1) = (1, 0, 0). Swapping the operands would mirror
  // the view. up need be neither unit length nor perpendicular to the direction, since axisY is
  // rebuilt below from the other two axes.
  Vec3CrossD(&axisX, up, direction);
  Vec3NormalizeD(&axisX, axisX);
  Vec3CrossD(&axisY, direction, axisX);
  Vec3NormalizeD(&axisY, axisY);

  // The axes go into columns, so that a row vector times the matrix yields its dot product with
  // each axis.
  const Vector3D* axes[3] = {&axisX, &axisY, &axisZ};
  for (int column = 0; column < 3; ++column) {
    const Vector3D& axis = *axes[column];
    out->m[0][column] = axis.x;
    out->m[1][column] = axis.y;
    out->m[2][column] = axis.z;
    // Moves the eye to the origin. With eye (0, 0, -5) looking along +z, element [3][2] is 5, so
    // the world origin lands 5 units ahead.
    out->m[3][column] = -(axis.x * eye.x + axis.y * eye.y + axis.z * eye.z);
  }
  out->m[0][3] = 0.0;
  out->m[1][3] = 0.0;
  out->m[2][3] = 0.0;
  out->m[3][3] = 1.0;
  return 0;
}

int MatrixPerspectiveD(Matrix4D* out, double fov, double nearZ, double farZ, double aspect) {
  aspect = ResolveAspect(aspect);
  const double halfSine = std::sin(fov * 0.5);
  const double halfCosine = std::cos(fov * 0.5);
  if (std::fabs(farZ - nearZ) < MIN_PROJECTION_DEPTH || std::fabs(halfSine) < MIN_HALF_FOV_SINE) {
    return -1;
  }
  const double cotangent = halfCosine / halfSine;
  FillZero(out->m);
  // Aspect is height over width, so x shrinks on a wide screen: a 90° fov at 0.75 gives scales
  // 0.75 and 1.
  out->m[0][0] = cotangent * aspect;
  out->m[1][1] = cotangent;
  // Together with [3][2] this maps depth to 0 at nearZ and 1 at farZ after the division by w. For
  // 1 and 101 the elements are 1.01 and -1.01: z = 101 gives 101, divided by w = 101.
  out->m[2][2] = farZ / (farZ - nearZ);
  // Copies view-space z into w, which makes the later division shrink distant points.
  out->m[2][3] = 1.0;
  out->m[3][2] = -nearZ * farZ / (farZ - nearZ);
  return 0;
}

int MatrixOrthoD(Matrix4D* out, double size, double nearZ, double farZ, double aspect) {
  aspect = ResolveAspect(aspect);
  // A zero-height volume would fill the matrix with infinities.
  if (std::fabs(nearZ - farZ) < MIN_PROJECTION_DEPTH || size == 0.0) return -1;
  FillZero(out->m);
  // size / aspect is the width of the volume: 480 at 0.75 is 640, so x = 320 maps to 1.
  out->m[0][0] = 2.0 / (size / aspect);
  out->m[1][1] = 2.0 / size;
  // With [3][2], depth runs linearly from 0 at nearZ to 1 at farZ; w stays 1, so there is no
  // perspective.
  out->m[2][2] = 1.0 / (farZ - nearZ);
  out->m[3][2] = nearZ / (nearZ - farZ);
  out->m[3][3] = 1.0;
  return 0;
}

int MatrixViewportD(Matrix4D* out, double centreX, double centreY, double width, double height) {
  FillZero(out->m);
  out->m[0][0] = width * 0.5;
  // The negative factor turns y downward. For 640 × 480 centred on (320, 240), clip (-1, 1) lands
  // on (0, 0) and (1, -1) on (640, 480).
  out->m[1][1] = height * -0.5;
  out->m[2][2] = 1.0;
  out->m[3][3] = 1.0;
  out->m[3][0] = centreX;
  out->m[3][1] = centreY;
  return 0;
}

void PlaneFromPointNormalD(PlaneD* out, const Vector3D& point, const Vector3D& normal) {
  const double squaredLength = normal.x * normal.x + normal.y * normal.y + normal.z * normal.z;
  // Checked before dividing by the length; the limit corresponds to a normal about 3.2e-5 long.
  if (squaredLength < 1e-9) {
    *out = {-1.0, -1.0, -1.0, -1.0};
    return;
  }
  const double length = std::sqrt(squaredLength);
  out->a = normal.x / length;
  out->b = normal.y / length;
  out->c = normal.z / length;
  // Uses the normalised coefficients, so the plane equation gives a signed distance. Point (0, 5,
  // 0) with normal (0, 2, 0) gives b = 1 and d = -5.
  out->d = -(out->a * point.x + out->b * point.y + out->c * point.z);
}

int SetDefaultAspectSize(int width, int height) {
  // Stored as given; a zero is accepted here and handled when ResolveAspect reads it.
  g_MathState.defaultAspectWidth = width;
  g_MathState.defaultAspectHeight = height;
  return 0;
}

int GetDefaultAspectSize(int* width, int* height) {
  if (width != nullptr) *width = g_MathState.defaultAspectWidth;
  if (height != nullptr) *height = g_MathState.defaultAspectHeight;
  return 0;
}
