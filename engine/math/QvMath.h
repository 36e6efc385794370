// Vectors, quaternions, matrices and planes shared by the camera, the graphics front end and
// the model system.
//
// Conventions every caller relies on:
//   - row vectors multiplied on the left: a point v is transformed as v' = v·M;
//   - A·B applies A first, then B (a child's world matrix is local·parent);
//   - the translation of an affine matrix is row 3 (m[3][0..2]); its column 3 is (0, 0, 0, 1);
//   - left-handed: +x right, +y up, +z into the screen;
//   - angles in radians; a positive rotation about X turns +Y toward +Z, about Y turns +Z toward
//     +X, about Z turns +X toward +Y.
// Functions that fill an output return 0, or -1 with the output left untouched unless stated
// otherwise. Nothing here allocates, and output pointers must be valid unless a contract says
// null is accepted.
#pragma once

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------

struct Vector3 {
  float x, y, z;
};

struct Vector3D {
  double x, y, z;
};

// w last.
struct Quaternion {
  float x, y, z, w;
};

// m[row][column], stored row by row.
struct Matrix4 {
  float m[4][4];
};

struct Matrix4D {
  double m[4][4];
};

// Compact affine matrix: row i holds column i of the equivalent Matrix4, so m[i][3] is the
// translation along axis i; the Matrix4's column 3 (0, 0, 0, 1) is implied. This is also the
// layout the vertex shaders receive (three float4 registers per matrix).
struct Affine34 {
  float m[3][4];
};

// Points p on the plane satisfy a·x + b·y + c·z + d = 0.
struct PlaneD {
  double a, b, c, d;
};

static_assert(sizeof(Vector3) == 12 && sizeof(Quaternion) == 16, "packed vector layouts");
static_assert(sizeof(Matrix4) == 64 && sizeof(Matrix4D) == 128 && sizeof(Affine34) == 48,
              "matrices are copied into constant buffers byte for byte");

// The identity, for callers that need a constant matrix to point at.
extern const Matrix4 MATRIX_IDENTITY;

// ---------------------------------------------------------------------------------------------
// Matrix builders (each returns 0 unless a failure is listed)
// ---------------------------------------------------------------------------------------------

// Identity. Returns 0.
int MatrixIdentity(Matrix4* out);
int MatrixIdentityD(Matrix4D* out);
// Identity with row 3 = (x, y, z, 1). Returns 0.
int MatrixTranslation(Matrix4* out, float x, float y, float z);
// diag(sx, sy, sz, 1). Returns 0.
int MatrixScaling(Matrix4* out, float sx, float sy, float sz);

// Single-axis rotations; sine and cosine are taken in double precision. Return 0.
int MatrixRotationX(Matrix4* out, float angle);
int MatrixRotationY(Matrix4* out, float angle);
int MatrixRotationZ(Matrix4* out, float angle);

// Combined rotations. The angles are always given as x, y, z; the name gives the order in which
// the single-axis rotations apply (MatrixRotationXYZ = X·Y·Z). Return 0.
int MatrixRotationXYZ(Matrix4* out, float angleX, float angleY, float angleZ);
int MatrixRotationXZY(Matrix4* out, float angleX, float angleY, float angleZ);
int MatrixRotationYXZ(Matrix4* out, float angleX, float angleY, float angleZ);
int MatrixRotationYZX(Matrix4* out, float angleX, float angleY, float angleZ);
int MatrixRotationZXY(Matrix4* out, float angleX, float angleY, float angleZ);
int MatrixRotationZYX(Matrix4* out, float angleX, float angleY, float angleZ);

// ---------------------------------------------------------------------------------------------
// Products, transpose, inverse, conversions
// ---------------------------------------------------------------------------------------------

// out = a·b, all sixteen sums. Returns 0; a null out is ignored. out may be a or b.
int MatrixMultiply(Matrix4* out, const Matrix4& a, const Matrix4& b);
int MatrixMultiplyD(Matrix4D* out, const Matrix4D& a, const Matrix4D& b);
// Transpose. Returns 0; out may be m.
int MatrixTranspose(Matrix4* out, const Matrix4& m);
// Full 4x4 inverse by cofactors. Returns -1 without writing when |determinant| < 1e-7.
// out may be m.
int MatrixInverse(Matrix4* out, const Matrix4& m);
int MatrixInverseD(Matrix4D* out, const Matrix4D& m);
// Element-wise precision conversion. Return 0.
int MatrixFloatToDouble(Matrix4D* out, const Matrix4& m);
int MatrixDoubleToFloat(Matrix4* out, const Matrix4D& m);

// By value.
Matrix4 MakeRotationX(float angle);
Matrix4 MakeRotationY(float angle);
Matrix4 MakeRotationZ(float angle);
Matrix4 MakeScaling(const Vector3& scale);
// The inverse of m, or the identity when m is singular.
Matrix4 MakeInverse(const Matrix4& m);
// a·b.
Matrix4 MakeProduct(const Matrix4& a, const Matrix4& b);

// ---------------------------------------------------------------------------------------------
// Euler decomposition: the inverse of the combined builder of the same order
// ---------------------------------------------------------------------------------------------

// Writes the angles x, y, z (each pointer may be null) that rebuild m's rotation in the given
// order. Returns 0, or -1 at gimbal lock (middle angle ±π/2; one outer angle is then 0 and the
// other carries the whole remaining turn); the outputs are written in both cases.
int MatrixToEulerXYZ(const Matrix4& m, float* angleX, float* angleY, float* angleZ);
int MatrixToEulerXZY(const Matrix4& m, float* angleX, float* angleY, float* angleZ);
int MatrixToEulerYXZ(const Matrix4& m, float* angleX, float* angleY, float* angleZ);
int MatrixToEulerYZX(const Matrix4& m, float* angleX, float* angleY, float* angleZ);
int MatrixToEulerZXY(const Matrix4& m, float* angleX, float* angleY, float* angleZ);
int MatrixToEulerZYX(const Matrix4& m, float* angleX, float* angleY, float* angleZ);

// ---------------------------------------------------------------------------------------------
// View, projection and viewport builders (double precision)
// ---------------------------------------------------------------------------------------------

// Left-handed view matrix looking from eye at target. Returns 0. An up vector parallel to the
// view direction, or eye == target, is not checked and yields non-finite elements.
int MatrixLookAtD(Matrix4D* out, const Vector3D& eye, const Vector3D& target, const Vector3D& up);
// Left-handed perspective projection; fov is the vertical field of view, aspect is height over
// width (it scales x) and a negative aspect takes the default aspect source. Returns -1 without
// writing when |far − near| < 0.0001 or |sin(fov/2)| < 0.0001.
int MatrixPerspectiveD(Matrix4D* out, double fov, double nearZ, double farZ, double aspect);
// Left-handed orthographic projection; size is the height of the view volume, aspect as above.
// Returns -1 without writing when |near − far| < 0.0001 or size is 0.
int MatrixOrthoD(Matrix4D* out, double size, double nearZ, double farZ, double aspect);
// Maps clip space onto a screen rectangle of the given size centred on (centreX, centreY);
// screen y grows downward. Returns 0.
int MatrixViewportD(Matrix4D* out, double centreX, double centreY, double width, double height);

// The normalised plane through point with the given normal; a normal whose squared length is
// below 1e-9 gives all four coefficients −1.
void PlaneFromPointNormalD(PlaneD* out, const Vector3D& point, const Vector3D& normal);

// Stores the screen size whose height/width is the default aspect of the projection builders
// (640 × 480 until set). Returns 0.
int SetDefaultAspectSize(int width, int height);
// Reads the stored default aspect size. Returns 0; either pointer may be null.
int GetDefaultAspectSize(int* width, int* height);

// ---------------------------------------------------------------------------------------------
// Vectors (out may alias an input everywhere)
// ---------------------------------------------------------------------------------------------

// Component-wise a + b and a − b. Return 0.
int Vec3Add(Vector3* out, const Vector3& a, const Vector3& b);
int Vec3AddD(Vector3D* out, const Vector3D& a, const Vector3D& b);
int Vec3Sub(Vector3* out, const Vector3& a, const Vector3& b);
int Vec3SubD(Vector3D* out, const Vector3D& a, const Vector3D& b);
// a·b.
float Vec3Dot(const Vector3& a, const Vector3& b);
// a × b. Return 0.
int Vec3Cross(Vector3* out, const Vector3& a, const Vector3& b);
int Vec3CrossD(Vector3D* out, const Vector3D& a, const Vector3D& b);
// v/|v| without any check (a zero vector gives non-finite components). Return 0.
int Vec3Normalize(Vector3* out, const Vector3& v);
int Vec3NormalizeD(Vector3D* out, const Vector3D& v);
// v/|v|, or (−1, −1, −1) when the squared length is below 1e-7.
Vector3 Vec3NormalizeChecked(const Vector3& v);
// |v|, or 0 when the squared length is below 1e-7.
float Vec3Length(const Vector3& v);
// v·M for a point (row 3 added, no division by w). Returns 0.
int Vec3TransformPoint(Vector3* out, const Vector3& v, const Matrix4& m);
// v·M for a direction (row 3 ignored). Returns 0.
int Vec3TransformDirection(Vector3* out, const Vector3& v, const Matrix4& m);
// The full four-component product (xyz, w)·M. Returns 0.
int Vec4TransformD(Vector3D* outXyz, double* outW, const Vector3D& xyz, double w,
                   const Matrix4D& m);

// ---------------------------------------------------------------------------------------------
// Quaternions
// ---------------------------------------------------------------------------------------------

// The rotation of q (used as given, not normalised) with row 3 = (translation, 1). Returns 0.
int QuaternionToMatrix(Matrix4* out, const Quaternion& q, const Vector3& translation);
// The quaternion of the pure rotation in m's 3x3 part. Returns 0.
int QuaternionFromMatrix(Quaternion* out, const Matrix4& m);

// ---------------------------------------------------------------------------------------------
// Affine34: the compact form of the model system's hot paths
// ---------------------------------------------------------------------------------------------

// Layout conversions; MatrixFromAffine34 writes column 3 as (0, 0, 0, 1) and
// Affine34FromMatrix drops m's column 3. Return 0.
int Affine34FromMatrix(Affine34* out, const Matrix4& m);
int MatrixFromAffine34(Matrix4* out, const Affine34& a);
// out = a·b (a applied first), 36 multiplications. out must be a third object. Returns 0.
int Affine34Multiply(Affine34* out, const Affine34& a, const Affine34& b);
// out = T·b where T is the pure translation of a (a's 3x3 part is ignored). Returns 0; out may
// be a or b.
int Affine34PreTranslate(Affine34* out, const Affine34& a, const Affine34& b);
// target += s·m over all twelve elements. Returns 0.
int Affine34AddScaled(Affine34* target, const Affine34& m, float s);
// out_i = dot(row i of m, (v, 1)) and dot(row i of m, (v, 0)). Return 0; out may be v.
int Affine34TransformPoint(Vector3* out, const Vector3& v, const Affine34& m);
int Affine34TransformDirection(Vector3* out, const Vector3& v, const Affine34& m);
