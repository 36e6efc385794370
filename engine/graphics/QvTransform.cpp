// The transform state and the camera. Every matrix is kept in double precision (the value that
// counts) and as a float copy; the derived matrices and the frustum are rebuilt only when asked
// for after a change.
#include "engine/graphics/QvTransform.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "engine/core/QvLog.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"

namespace {
// Keeps one global set of transforms. A setter flushes the batched vertices, stores its matrix in
// both precisions, clears the validity flags and sends the changed part to the constant buffers.
// ScreenToWorld, WorldToScreen and BoxOutsideView rebuild the products, the billboard and the
// frustum when they find those flags clear. The sent flags let Ensure3DTransforms skip what the
// buffers already hold, while mode2D decides what the projection bytes contain. Setters and
// queries go through EnsureReady first, because the zero-initialised state holds no usable
// matrices.
struct TransformState {
    Matrix4D world, view, projection, viewport, drawAreaViewport, drawAreaViewportInverse;
    Matrix4 worldF, viewF, projectionF, viewportF, drawAreaViewportInverseF;
    Matrix4D worldView, viewProjViewport, worldToScreen, screenToWorld, billboard;
    Matrix4 worldToScreenF, billboardF;
    Vector3D corners[8];
    PlaneD frustum[6];
    int drawArea[4];
    int drawAreaEmpty;
    int drawScreenWidth, drawScreenHeight;
    // derivedValid covers the products, the billboard and the planes. inverseValid only says that
    // an inversion was tried and inverseOk how it ended, so a singular matrix is not inverted
    // again on each query.
    int derivedValid, inverseValid, inverseOk;
    // A sent flag means the buffer holds the current matrix. all3DSent is the shortcut over the
    // three and must be cleared whenever one of them is.
    int worldSent, viewSent, projectionSent, mode2D, all3DSent;
    ProjectionSettings projectionSettings;
    CameraState camera;
    int ready;
};
TransformState g_Transform;

void Identity(Matrix4D& m) { MatrixIdentityD(&m); }

void EnsureReady() {
    TransformState& t = g_Transform;
    if (t.ready) return;
    for (Matrix4D* m : {&t.world, &t.view, &t.projection, &t.viewport, &t.drawAreaViewport, &t.drawAreaViewportInverse})
        Identity(*m);
    for (Matrix4* m : {&t.worldF, &t.viewF, &t.projectionF, &t.viewportF, &t.drawAreaViewportInverseF}) MatrixIdentity(m);
    // In field order: perspective, near 10, far 10000, aspect scale 1, a field of view of about 60
    // degrees in radians, and an orthographic height of 480.
    t.projectionSettings = ProjectionSettings{0, 10.0, 10000.0, 1.0, 1.0471975803375244, 480.0};
    t.camera.dotAspect = 1.0;
    t.drawScreenWidth = 640;
    t.drawScreenHeight = 480;
    t.ready = 1;
}

// False as soon as one element is NaN or infinite.
bool Finite(const Matrix4D& m) {
    for (const auto& row : m.m)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

// The left matrix is applied to a point first, so world x view takes a point from the world into
// the camera's space.
Matrix4D Product(const Matrix4D& a, const Matrix4D& b) {
    Matrix4D out;
    MatrixMultiplyD(&out, a, b);
    return out;
}

// Both flags fall together, since the inverse is made from worldToScreen, itself a derived matrix.
void Invalidate() {
    g_Transform.derivedValid = 0;
    g_Transform.inverseValid = 0;
}

// ---- what reaches the constant buffers ----
void SendWorld() {
    Affine34 affine;
    Affine34FromMatrix(&affine, g_Transform.worldF);
    // The view starts at byte 128 and the world at 176, 48 bytes apart: three rows of four floats.
    // Moving one offset would make the two overlap or leave the shaders reading the wrong rows.
    D3D11_SetBaseAffine(176, affine);
    g_Transform.worldSent = 1;
}

void SendView() {
    Affine34 affine;
    Affine34FromMatrix(&affine, g_Transform.viewF);
    D3D11_SetBaseAffine(128, affine);
    // The lights get their own copy of the view, so it has to be passed on with each change of the
    // view.
    D3D11_SetLightViewMatrix(g_Transform.viewF);
    g_Transform.viewSent = 1;
}

// Bytes 64-127: projection x viewport x inverse draw-area viewport in 3D, the inverse alone in 2D.
void SendProjection() {
    TransformState& t = g_Transform;
    Matrix4D value = t.mode2D ? t.drawAreaViewportInverse
                              : Product(Product(t.projection, t.viewport), t.drawAreaViewportInverse);
    Matrix4 valueF;
    MatrixDoubleToFloat(&valueF, value);
    D3D11_SetBaseMatrix(64, valueF);
    // In 2D the flag stays clear, because these bytes then lack the 3D product and
    // Ensure3DTransforms must send it later.
    if (!t.mode2D) t.projectionSent = 1;
}

void StoreView(const Matrix4D& view) {
    // Vertices already batched belong to the old view, so they are drawn before it is replaced.
    FlushStandardVertices(-1);
    g_Transform.view = view;
    MatrixDoubleToFloat(&g_Transform.viewF, view);
    Invalidate();
    SendView();
}

void UpdateDerived() {
    TransformState& t = g_Transform;
    if (t.derivedValid) return;
    t.worldView = Product(t.world, t.view);
    t.viewProjViewport = Product(Product(t.view, t.projection), t.viewport);
    t.worldToScreen = Product(t.world, t.viewProjViewport);
    MatrixDoubleToFloat(&t.worldToScreenF, t.worldToScreen);
    // The rotation part of the view is transposed, which undoes a pure rotation, so geometry built
    // with this matrix turns to face the camera. The translation stays zero.
    Identity(t.billboard);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t.billboard.m[r][c] = t.view.m[c][r];
    MatrixDoubleToFloat(&t.billboardF, t.billboard);
    t.inverseValid = 0;
    // Has to be set before the corner loop below: ScreenToWorld calls UpdateDerived while this
    // flag is clear, and the two would call each other without end. Clearing inverseValid just
    // above makes the first of those calls invert the new matrix.
    t.derivedValid = 1;
    // All-zero planes give every point a distance of 0, which is not negative, so with an empty
    // draw area BoxOutsideView reports nothing as outside.
    std::memset(t.corners, 0, sizeof t.corners);
    std::memset(t.frustum, 0, sizeof t.frustum);
    if (t.drawAreaEmpty) return;
    const double x1 = t.drawArea[0], y1 = t.drawArea[1], x2 = t.drawArea[2], y2 = t.drawArea[3];
    const double xs[4] = {x1, x2, x1, x2}, ys[4] = {y1, y1, y2, y2};
    // Depth 0 gives the near corners at indices 0 to 3 and depth 1 the far ones at 4 to 7. Three
    // corners fix a plane, so the eighth is not needed below.
    for (int depth = 0; depth < 2; ++depth)
        for (int i = 0; i < 4; ++i) t.corners[depth * 4 + i] = ScreenToWorld(xs[i], ys[i], depth);
    // NTL NTR NBL NBR, then the far four in the same order.
    const Vector3D &ntl = t.corners[0], &ntr = t.corners[1], &nbl = t.corners[2], &nbr = t.corners[3];
    const Vector3D &ftl = t.corners[4], &ftr = t.corners[5], &fbl = t.corners[6];
    // The normal is (a - through) x (b - c). BoxOutsideView takes a negative distance as outside,
    // so the order of a and b decides which side counts as inside; swapping them flips the plane.
    auto plane = [](PlaneD* out, const Vector3D& through, const Vector3D& a, const Vector3D& b, const Vector3D& c) {
        Vector3D u, v, normal;
        Vec3SubD(&u, a, through);
        Vec3SubD(&v, b, c);
        Vec3CrossD(&normal, u, v);
        PlaneFromPointNormalD(out, through, normal);
    };
    // (FTL - NTL) x (NBL - NTL) and the like: the second vector is b - c with c the point itself.
    plane(&t.frustum[0], ntl, ftl, nbl, ntl);
    // The six planes come in the order left, right, bottom, top, near, far; the index is also the
    // plane's bit in BoxOutsideView.
    plane(&t.frustum[1], ntr, nbr, ftr, ntr);
    plane(&t.frustum[2], nbl, fbl, nbr, nbl);
    plane(&t.frustum[3], ntl, ntr, ftl, ntl);
    plane(&t.frustum[4], ntl, nbl, ntr, ntl);
    plane(&t.frustum[5], ftl, ftr, fbl, ftl);
}
}  // namespace

// ============================================================================================
// camera
// ============================================================================================
int PlaceCamera(const Vector3& position, float vertical, float horizontal, float twist) {
    EnsureReady();
    // One NaN or infinity would spread through the whole view matrix, so the input is refused
    // before anything is stored.
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z) ||
        !std::isfinite(vertical) || !std::isfinite(horizontal) || !std::isfinite(twist)) {
        LogText(u"PlaceCamera: 位置か角度が有限の値ではないため、ビュー行列を変更しません\n");
        return -1;
    }
    const double sv = std::sin(static_cast<double>(vertical)), cv = std::cos(static_cast<double>(vertical));
    const double sh = std::sin(static_cast<double>(horizontal)), ch = std::cos(static_cast<double>(horizontal));
    const double st = std::sin(static_cast<double>(twist)), ct = std::cos(static_cast<double>(twist));
    const Vector3D p{position.x, position.y, position.z};
    // Zero angles give the direction (0, 0, 1) and the up vector (0, 1, 0). With vertical at a
    // quarter turn, sv is 1 and cv 0: the direction becomes (0, -1, 0), straight down, and up
    // becomes (0, 0, 1).
    const Vector3D d{cv * sh, -sv, cv * ch};
    const Vector3D up{sv * sh * ct - ch * st, cv * ct, sv * ch * ct + sh * st};
    const Vector3D target{p.x + d.x, p.y + d.y, p.z + d.z};
    Matrix4D view;
    MatrixLookAtD(&view, p, target, up);
    StoreView(view);
    CameraState& camera = g_Transform.camera;
    camera.position = p;
    camera.target = target;
    camera.up = up;
    camera.vertical = vertical;
    camera.horizontal = horizontal;
    camera.twist = twist;
    return 0;
}

int PlaceCameraLookAt(const Vector3D& position, const Vector3D& target, const Vector3D& up) {
    EnsureReady();
    Vector3D d, side, trueUp;
    Vec3SubD(&d, target, position);
    // Two cross products rebuild the up vector at right angles to the view direction, so the
    // caller's up only needs to point roughly upwards. For d (0, 0, 1) and up (0, 1, 0), side is
    // (-1, 0, 0) and trueUp is (0, 1, 0) again.
    Vec3CrossD(&side, d, up);
    Vec3CrossD(&trueUp, side, d);
    const double dLength = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // This length is the distance squared times the length of up times the sine of the angle
    // between them, which is why the limit below is scaled by dLength squared. The tests are
    // written as !(x > y) so that NaN fails them too.
    const double upLength = std::sqrt(trueUp.x * trueUp.x + trueUp.y * trueUp.y + trueUp.z * trueUp.z);
    // Degenerate cameras would fill the view with non-finite values.
    if (!(dLength > 1e-12) || !(upLength > 1e-12 * dLength * dLength) || !std::isfinite(upLength)) {
        LogText(u"PlaceCameraLookAt: 注視点が位置と同じか、上方向が視線と平行なため、ビュー行列を変更しません\n");
        return -1;
    }
    Vec3NormalizeD(&trueUp, trueUp);
    Matrix4D view;
    MatrixLookAtD(&view, position, target, trueUp);
    // Last check before the stored view is touched; a failure here returns without a log line.
    if (!Finite(view)) return -1;
    StoreView(view);
    CameraState& camera = g_Transform.camera;
    camera.position = position;
    camera.target = target;
    camera.up = trueUp;
    // The angles for later queries: direction = (cv sh, -sv, cv ch).
    camera.vertical = static_cast<float>(std::asin(std::fmax(-1.0, std::fmin(1.0, -d.y / dLength))));
    // Measured from +z towards +x: a direction of (1, 0, 0) gives a quarter turn, the same sense
    // as in PlaceCamera.
    camera.horizontal = static_cast<float>(std::atan2(d.x, d.z));
    // The twist is not worked out from the up vector; any tilt is found in camera.up alone.
    camera.twist = 0.0f;
    return 0;
}

int SetCameraScreenCentre(double x, double y) {
    EnsureReady();
    TransformState& t = g_Transform;
    t.camera.centreX = x;
    t.camera.centreY = y;
    Matrix4D viewport;
    // Width and height are both scaled by dotAspect. At its default of 1.0, a 640 x 480 screen
    // gives a 640 x 480 viewport centred on (x, y).
    MatrixViewportD(&viewport, x, y, t.drawScreenWidth * t.camera.dotAspect, t.drawScreenHeight * t.camera.dotAspect);
    return SetViewportTransformD(viewport);
}

// ============================================================================================
// matrix setters
// ============================================================================================
int SetWorldTransformD(const Matrix4D& matrix) {
    EnsureReady();
    FlushStandardVertices(-1);
    g_Transform.world = matrix;
    MatrixDoubleToFloat(&g_Transform.worldF, matrix);
    Invalidate();
    SendWorld();
    return 0;
}
// Widens the matrix and hands it on, so the double version remains the one that counts and the
// float copy is made from it.
int SetWorldTransform(const Matrix4& matrix) {
    Matrix4D m;
    MatrixFloatToDouble(&m, matrix);
    return SetWorldTransformD(m);
}
int SetViewTransformD(const Matrix4D& matrix) {
    EnsureReady();
    StoreView(matrix);
    return 0;
}
int SetViewTransform(const Matrix4& matrix) {
    Matrix4D m;
    MatrixFloatToDouble(&m, matrix);
    return SetViewTransformD(m);
}
int SetViewportTransformD(const Matrix4D& matrix) {
    EnsureReady();
    FlushStandardVertices(-1);
    g_Transform.viewport = matrix;
    MatrixDoubleToFloat(&g_Transform.viewportF, matrix);
    Invalidate();
    // The viewport has no bytes of its own in the constant buffer; it reaches the shaders inside
    // the projection product.
    SendProjection();
    return 0;
}
int SetProjectionTransformD(const Matrix4D& matrix) {
    EnsureReady();
    // Kind 2 keeps RecomputeProjection from building a matrix over this one; it then only applies
    // the stored matrix again.
    g_Transform.projectionSettings.kind = 2;
    FlushStandardVertices(-1);
    g_Transform.projection = matrix;
    MatrixDoubleToFloat(&g_Transform.projectionF, matrix);
    Invalidate();
    // Setting a projection leaves 2D mode. The flag must drop before SendProjection, which would
    // otherwise send the 2D matrix.
    g_Transform.mode2D = 0;
    SendProjection();
    return 0;
}

int SetPerspectiveProjection(double fov, double nearZ, double farZ) {
    EnsureReady();
    ProjectionSettings& p = g_Transform.projectionSettings;
    // Also ends an orthographic or directly set projection. The aspect scale and the orthographic
    // height are kept.
    p.kind = 0;
    p.fov = fov;
    p.nearZ = nearZ;
    p.farZ = farZ;
    return RecomputeProjection();
}

int SetProjectionAspectScale(double scale) {
    EnsureReady();
    g_Transform.projectionSettings.aspectScale = scale;
    return RecomputeProjection();
}

int RecomputeProjection() {
    EnsureReady();
    TransformState& t = g_Transform;
    const ProjectionSettings& p = t.projectionSettings;
    // Height over width, not the reverse: 480 / 640 x 1.0 is 0.75. ResetTransformsForTarget keeps
    // the width at 1 or more, so the division holds.
    double aspect = static_cast<double>(t.drawScreenHeight) / static_cast<double>(t.drawScreenWidth) * p.aspectScale;
    // Starting from the current matrix covers kind 2, where neither builder runs.
    Matrix4D projection = t.projection;
    if (p.kind == 0) MatrixPerspectiveD(&projection, p.fov, p.nearZ, p.farZ, aspect);
    else if (p.kind == 1) MatrixOrthoD(&projection, p.orthoHeight, p.nearZ, p.farZ, aspect);
    // A rejected input leaves the previous matrix, which is applied again.
    FlushStandardVertices(-1);
    t.projection = projection;
    MatrixDoubleToFloat(&t.projectionF, projection);
    Invalidate();
    t.mode2D = 0;
    SendProjection();
    return 0;
}

// ============================================================================================
// screen and world
// ============================================================================================
Vector3D ScreenToWorld(double x, double y, double z) {
    EnsureReady();
    TransformState& t = g_Transform;
    if (!t.derivedValid) UpdateDerived();
    if (!t.inverseValid) {
        // Inverted only when a query needs it, and the outcome is remembered even if it failed.
        t.inverseOk = MatrixInverseD(&t.screenToWorld, t.worldToScreen) == 0;
        t.inverseValid = 1;
    }
    if (!t.inverseOk) return Vector3D{-1, -1, -1};
    Vector3D out;
    double w = 1.0;
    Vec4TransformD(&out, &w, Vector3D{x, y, z}, 1.0, t.screenToWorld);
    // A zero w has no finite point to divide down to, so the answer is the same (-1, -1, -1) as
    // for a matrix without an inverse.
    if (w == 0.0) return Vector3D{-1, -1, -1};
    return Vector3D{out.x / w, out.y / w, out.z / w};
}

Vector3D WorldToScreen(double x, double y, double z) {
    EnsureReady();
    if (!g_Transform.derivedValid) UpdateDerived();
    Vector3D out;
    double w = 1.0;
    Vec4TransformD(&out, &w, Vector3D{x, y, z}, 1.0, g_Transform.worldToScreen);
    // Unlike ScreenToWorld, a point without a finite projection comes back as (0, 0, 0).
    if (w == 0.0) return Vector3D{0, 0, 0};
    return Vector3D{out.x / w, out.y / w, out.z / w};
}

int BoxOutsideView(const Vector3 corners[8]) {
    EnsureReady();
    if (!corners) return 0;
    if (!g_Transform.derivedValid) UpdateDerived();
    // One bit for each of the six planes, narrowed by every corner's mask. If all eight corners
    // lie behind plane 0, bit 0 survives and the box is outside. If half have mask 1 and half mask
    // 2, nothing survives and the result is 0, although the box may still miss the view: the test
    // errs towards drawing.
    unsigned common = 0x3Fu;
    for (int i = 0; i < 8; ++i) {
        unsigned mask = 0;
        for (int p = 0; p < 6; ++p) {
            const PlaneD& plane = g_Transform.frustum[p];
            if (plane.a * corners[i].x + plane.b * corners[i].y + plane.c * corners[i].z + plane.d < 0) mask |= 1u << p;
        }
        // A corner behind no plane is inside the view, which settles the answer at once.
        if (mask == 0) return 0;
        common &= mask;
    }
    return common != 0 ? 1 : 0;
}

// ============================================================================================
// 2D and 3D
// ============================================================================================
int Use2DTransform() {
    EnsureReady();
    TransformState& t = g_Transform;
    if (t.mode2D) return 0;
    FlushStandardVertices(-1);
    t.mode2D = 1;
    // The 2D matrix overwrites the 3D one in the same bytes, so both flags are cleared; otherwise
    // Ensure3DTransforms would return early and 3D drawing would use the 2D matrix.
    t.all3DSent = 0;
    t.projectionSent = 0;
    SendProjection();
    return 0;
}

int Ensure3DTransforms(int skipWorld) {
    EnsureReady();
    TransformState& t = g_Transform;
    if (t.all3DSent) return 0;
    if (!skipWorld && !t.worldSent) SendWorld();
    if (!t.viewSent) SendView();
    if (!t.projectionSent || t.mode2D) {
        t.mode2D = 0;
        SendProjection();
    }
    // With skipWorld the world may still be unsent. The shortcut then stays off, so a later call
    // without skipWorld sends it.
    t.all3DSent = t.worldSent;
    return 0;
}

// These getters hand out pointers into the live state: the address stays the same, but the
// contents change with the next setter.
const Matrix4D* GetViewTransformD() { return &g_Transform.view; }
const Matrix4D* GetProjectionTransformD() { return &g_Transform.projection; }
const Matrix4D* GetWorldTransformD() { return &g_Transform.world; }
const ProjectionSettings* GetProjectionSettings() { return &g_Transform.projectionSettings; }
const CameraState* GetCameraState() { return &g_Transform.camera; }

// ============================================================================================
// the draw screen's side
// ============================================================================================
void ResetTransformsForTarget(int width, int height) {
    EnsureReady();
    TransformState& t = g_Transform;
    // At least 1, because the aspect divides by the width.
    t.drawScreenWidth = width > 0 ? width : 1;
    t.drawScreenHeight = height > 0 ? height : 1;
    const float w = static_cast<float>(t.drawScreenWidth), h = static_cast<float>(t.drawScreenHeight);
    // The divisor is the tangent of 30 degrees, half the field of view, so at distance d the view
    // is exactly as high as the screen and one unit at z = 0 covers one pixel. For 480 lines: 240
    // / 0.57735026 is about 415.7, near about 41.6 and far about 20415.7.
    const float d = static_cast<float>(t.drawScreenHeight / 2) / 0.57735026f;
    t.projectionSettings.aspectScale = 1.0;
    RecomputeProjection();
    Matrix4D identity;
    Identity(identity);
    SetWorldTransformD(identity);
    SetCameraScreenCentre(w * 0.5f, h * 0.5f);
    // The target lies one unit in front of the camera, so the view looks straight along +z at the
    // middle of the screen.
    PlaceCameraLookAt(Vector3D{w * 0.5f, h * 0.5f, -d}, Vector3D{w * 0.5f, h * 0.5f, 1.0f - d}, Vector3D{0, 1, 0});
    t.projectionSettings.kind = 0;
    t.projectionSettings.fov = 1.0471975803375244;
    t.projectionSettings.nearZ = d * 0.1f;
    t.projectionSettings.farZ = d + 20000.0f;
    // The earlier call still worked with the previous kind, field of view and depth range; this
    // one applies the settings just stored.
    RecomputeProjection();
}

void SetDrawAreaTransform(int x1, int y1, int x2, int y2) {
    EnsureReady();
    TransformState& t = g_Transform;
    t.drawArea[0] = x1;
    t.drawArea[1] = y1;
    t.drawArea[2] = x2;
    t.drawArea[3] = y2;
    t.drawAreaEmpty = x1 >= x2 || y1 >= y2;
    Invalidate();
    // An empty area has no viewport that can be inverted. The last usable matrices stay in place
    // and nothing is sent.
    if (t.drawAreaEmpty) return;
    // Given as centre and size: the area 0, 0 to 640, 480 becomes centre (320, 240), size 640 x
    // 480.
    MatrixViewportD(&t.drawAreaViewport, (x1 + x2) * 0.5, (y1 + y2) * 0.5, x2 - x1, y2 - y1);
    MatrixInverseD(&t.drawAreaViewportInverse, t.drawAreaViewport);
    MatrixDoubleToFloat(&t.drawAreaViewportInverseF, t.drawAreaViewportInverse);
    D3D11_SetBaseMatrix(0, t.drawAreaViewportInverseF);
    // The inverse is a factor of the projection bytes in 3D and all of them in 2D, so they are
    // sent again in either mode.
    SendProjection();
}

void InvalidateSentTransforms() {
    EnsureReady();
    TransformState& t = g_Transform;
    // Clearing the shortcut with the other three makes the next Ensure3DTransforms go through them
    // one by one.
    t.worldSent = t.viewSent = t.projectionSent = t.all3DSent = 0;
}
