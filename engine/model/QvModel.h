// Models: shared bases loaded from files, placed instances behind "Model" handles, their frame
// matrices and their drawing. Every function runs on the main thread; a load may run on a
// loading thread (see LoadModelFile).
#pragma once
#include "engine/math/QvMath.h"

// ============================================================================================
// system
// ============================================================================================
// Registers the "ModelBase" and "Model" handle types. Returns 0, or -1 when already started or
// a type cannot be set up.
int InitializeModelSystem();
// Deletes every model, then every base, frees the shared draw buffers and the back-end's model
// objects and unregisters both types. Returns 0; safe when never started.
int TerminateModelSystem();
// Deletes every model and base and the back-end's model objects, keeping the handle types (the
// graphics system ends or restarts). Returns 0.
int ReleaseAllModels();
// 1 while the model system runs.
int IsModelSystemRunning();

// ============================================================================================
// loading and deletion
// ============================================================================================
// Loads a model file (narrow engine string / UTF-16) and makes one model of it. Returns the model
// handle, or -1 (logged, nothing left behind) when the file cannot be read, no reader accepts it
// or building fails; a null or empty path gives -1. With the engine's asynchronous-load setting
// on, the load is queued to the loading threads and the handle returned at once, still loading:
// until the load ends every call but DeleteModel refuses it with -1 (IsHandleAsyncLoading and
// WaitHandleAsyncLoad tell and wait), and a load that fails deletes the handle. The path and
// the load settings are taken at the call.
int LoadModelFile(const char* path);
int LoadModelFileW(const char16_t* path);
// Another model of the same base as `model`. Returns its handle, or -1 for a bad handle.
int DuplicateModel(int model);
// Deletes a model (its base goes when no model uses it any more); a model still loading is
// deleted once its load is cancelled or has ended. Returns 0, or -1 for a bad handle.
int DeleteModel(int model);

// ============================================================================================
// placement
// ============================================================================================
// Each returns 0, or -1 when the model system is not started or the handle is invalid. A value
// equal to the stored one changes nothing. Non-finite components are refused with -1.
int SetModelPosition(int model, const Vector3& position);
// Only the upper-left 3x3 of `rotation` is used.
int SetModelRotationMatrix(int model, const Matrix4& rotation);
// Scales the model along its own axes before it is turned and placed (1, 1, 1 by default).
// Returns 0, or -1 for a bad handle or a scale that is not finite.
int SetModelScale(int model, const Vector3& scale);
// The model's bounding box in its own axes, as loaded (before scale, rotation and position).
// Returns 0, or -1 for a bad handle or a model without vertices.
int GetModelBounds(int model, Vector3* low, Vector3* high);
int SetModelRotationXYZ(int model, const Vector3& angles);
// The stored position (0 for a bad handle, with -1 returned).
int GetModelPosition(int model, Vector3* position);
// World matrix of frame `frame` after refreshing what changed. Returns 0, or -1 for a bad
// handle or frame index.
int GetModelFrameWorldMatrix(int model, int frame, Matrix4* out);
// Number of frames, meshes and the base handle; -1 for a bad handle.
int GetModelFrameCount(int model);
int GetModelMeshCount(int model);
int GetModelBaseHandle(int model);
// The colour file of the model's `nth` texture (from 0) that could not be read and draws with
// the white stand-in; null when fewer textures than that were replaced, or for a bad handle.
const char16_t* GetModelReplacedTexturePath(int model, int nth);
// 1 when the matrices are valid (nothing changed since the last refresh), 0 when a refresh is
// due, -1 for a bad handle.
int IsModelMatrixValid(int model);

// ============================================================================================
// drawing
// ============================================================================================
// Draws the whole model. Returns 0 when drawn or invisible; -1 when the model system is not
// started or the handle is invalid.
int DrawModel(int model);
// Visibility of the whole model (1 drawn, 0 skipped). Returns 0 or -1.
int SetModelVisible(int model, int visible);
// Opacity of one mesh (0-1; values outside are clamped). Returns 0 or -1.
int SetModelMeshOpacity(int model, int mesh, float opacity);

// Visibility, opacity and colour scales of frames and meshes. A frame's values multiply into
// every frame below it and into their meshes; the model's opacity into all of them. Each
// returns 0, or -1 for a bad handle or index, a non-finite value or a bad colour kind; opacity
// is clamped to 0-1, colour scales are kept as given. A value equal to the stored one changes
// nothing.
enum ModelColourKind : int { MODEL_COLOUR_DIFFUSE, MODEL_COLOUR_SPECULAR, MODEL_COLOUR_EMISSIVE, MODEL_COLOUR_AMBIENT };
int SetModelOpacity(int model, float opacity);
int SetModelFrameVisible(int model, int frame, int visible);
int SetModelFrameOpacity(int model, int frame, float opacity);
int SetModelFrameColourScale(int model, int frame, int kind, float r, float g, float b, float a);
int SetModelMeshVisible(int model, int mesh, int visible);
int SetModelMeshColourScale(int model, int mesh, int kind, float r, float g, float b, float a);
// Rate of a shape (0 leaves its vertices where the file has them, 1 moves them by the shape's
// whole offsets; other values scale the offsets). Returns 0, or -1 for a bad handle or shape
// index or a non-finite rate.
int SetModelShapeRate(int model, int shape, float rate);
// 1 when the mesh draws as semi-transparent, 0 when opaque, -1 for a bad handle or index.
int IsMeshSemiTransparent(int model, int mesh);

// What the last DrawModel did, for tests and statistics: frames culled, meshes drawn in
// collection order (their indices), draw calls made.
struct ModelDrawReport {
    int culledFrames;
    int drawnMeshCount;
    int drawnMeshes[64];
    int drawCalls;
    int outlineDrawCalls;           // of them, toon outline passes
};
const ModelDrawReport* GetLastModelDrawReport();
