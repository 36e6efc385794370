// The 3D transform state: world, view, projection and viewport matrices, the camera that makes
// the view, the projection settings, the matrices derived from them, and what reaches the
// shaders' constant buffers.
#pragma once
#include "engine/math/QvMath.h"

struct ProjectionSettings {
    int kind;              // 0 perspective, 1 orthographic, 2 matrix set directly
    double nearZ, farZ;
    double aspectScale;    // 1.0
    double fov;            // radians
    double orthoHeight;
};

struct CameraState {
    Vector3D position, target, up;
    double centreX, centreY;
    double dotAspect;      // 1.0
    float vertical, horizontal, twist;
};

// Camera by position and angles (vertical: positive looks down; horizontal: positive turns to
// +x; twist: positive turns the up vector to -x). Returns 0, or -1 (view kept, logged) for
// non-finite input.
int PlaceCamera(const Vector3& position, float vertical, float horizontal, float twist);
// Camera by position, target and up. Returns 0, or -1 when the target equals the position or
// the up vector is parallel to the view direction: the previous view is kept and it is logged.
int PlaceCameraLookAt(const Vector3D& position, const Vector3D& target, const Vector3D& up);
// The draw-screen point the view direction maps to. Returns 0.
int SetCameraScreenCentre(double x, double y);
// Setters of the four matrices; each flushes the batch first. Return 0 (-1 for a null matrix).
int SetWorldTransform(const Matrix4& matrix);
int SetWorldTransformD(const Matrix4D& matrix);
int SetViewTransform(const Matrix4& matrix);
int SetViewTransformD(const Matrix4D& matrix);
int SetViewportTransformD(const Matrix4D& matrix);
int SetProjectionTransformD(const Matrix4D& matrix);
// Perspective projection settings (field of view in radians) and the aspect scale; both
// recompute the projection. Return 0.
int SetPerspectiveProjection(double fov, double nearZ, double farZ);
int SetProjectionAspectScale(double scale);
// Rebuilds the projection from the settings; a rejected input keeps the previous matrix.
int RecomputeProjection();
// World point of a draw-screen point (z 0 near, 1 far); (-1, -1, -1) when the world-to-screen
// matrix cannot be inverted.
Vector3D ScreenToWorld(double x, double y, double z);
// Draw-screen point (pixels, depth 0 to 1) of a world point.
Vector3D WorldToScreen(double x, double y, double z);
// 1 when the box of eight corners is certainly outside the view volume, else 0.
int BoxOutsideView(const Vector3 corners[8]);
// Switches the constant buffers to 2D drawing, or makes sure the 3D transforms were sent.
int Use2DTransform();
int Ensure3DTransforms(int skipWorld);

// Current state, for the draw screen and tests.
const Matrix4D* GetViewTransformD();
const Matrix4D* GetProjectionTransformD();
const Matrix4D* GetWorldTransformD();
const ProjectionSettings* GetProjectionSettings();
const CameraState* GetCameraState();

// ---- used by the draw screen ----
// The screen-fitting default of a draw target of w x h pixels.
void ResetTransformsForTarget(int width, int height);
// The draw area's viewport changed (x1, y1, x2, y2, non-empty).
void SetDrawAreaTransform(int x1, int y1, int x2, int y2);
// Forgets every flag of what was sent (a new device starts empty).
void InvalidateSentTransforms();
