// Private to the model system: the base and model records, and the calls between the model
// front end and its Direct3D 11 half.
#pragma once
#include <cstdint>

#include "engine/core/QvHandle.h"
#include "engine/model/QvModel.h"
#include "engine/model/QvQm1.h"

struct ID3D11Buffer;
struct ID3D11ShaderResourceView;

// ============================================================================================
// the base
// ============================================================================================
// Load-time data of a base frame.
struct BaseFrame {
    Affine34 local;
    int localKind;                  // 0 identity, 1 translation only, 2 general
    int scaleNotOne;
    Affine34 initialWorld;
    Affine34 initialWorldInverse;
    Vector3 boxMin, boxMax;         // in the frame's own space
    int hasBox;
};

struct BaseMesh {
    int maySemiTransparentByData;
};

// Where a triangle list lives in the base's buffers.
struct BaseListPlace {
    int format;                     // MODEL_FORMAT_*
    int pair;                       // buffer pair within the base's pairs
    int baseVertex;
    int startIndex;
    int outlineStart;               // its outline indices follow its own
};

// The vertex formats: rigid, 4-bone and 8-bone, each without and with tangent data.
enum ModelVertexFormat : int {
    MODEL_FORMAT_RIGID, MODEL_FORMAT_SKIN4, MODEL_FORMAT_SKIN8,
    MODEL_FORMAT_RIGID_TANGENT, MODEL_FORMAT_SKIN4_TANGENT, MODEL_FORMAT_SKIN8_TANGENT, MODEL_FORMAT_COUNT
};
constexpr int kModelFormatTangentOffset = MODEL_FORMAT_RIGID_TANGENT;
// The vertex formats' strides: position, normal, two colours, two float4 coordinates, the
// tangent and binormal of the tangent formats, then the bone indices (bytes, x3) and weights of
// the skinned formats.
constexpr int kModelVertexStride[MODEL_FORMAT_COUNT] = {64, 84, 120, 88, 108, 128};
constexpr int kModelTangentBytes = 24;
constexpr int kModelPairMaxVertices = 0x5FFFF;
constexpr int kModelPairMaxIndices = 0xBFFFF;
constexpr int kModelBonePalette = 54;

struct ModelBufferPair {
    ID3D11Buffer* vertices;
    ID3D11Buffer* indices;
    int format;
};

struct ModelBase {
    HandleInfo info;
    int referenceCount;
    int modelCount;
    Qm1Model* file;                 // every record of the file
    char16_t* name;                 // file name without its extension
    char16_t* fullPath;
    char16_t* textureFolder;        // the file's folder with "/" appended
    BaseFrame* frames;
    BaseMesh* meshes;
    int* textureGraphs;             // per texture: its graph handle, -1 when it draws white
    int* textureAlpha;              // per texture: 1 when its image has alpha
    Vector3 boxMin, boxMax;
    int boxesComputed;
    // back-end data
    BaseListPlace* places;
    ModelBufferPair* pairs;
    int pairCount;
    int buffersReady;
    // Per triangle list: its vertices as uploaded, kept for free-bone lists (skinned from it at
    // every draw) and the lists of meshes that shapes deform (each model deforms its own copy).
    uint8_t** cpuCopies;
    int* shapeMeshOwner;            // per shape mesh: its shape
    uint8_t* meshShaped;            // per mesh: 1 when a shape moves some of its vertices
};

// ============================================================================================
// loading
// ============================================================================================
// What a load runs with, copied from the engine-wide model settings when LoadModelFile is
// called, so that a load on a loading thread keeps the values of the moment of the call.
struct ModelLoadOptions {
    int recalculateNormals;         // normals recomputed from the faces on load
    float smoothingAngle;           // radians
    int ignoreScale;                // frame scales read as 1 and scale keys dropped
    int optimiseVertices;
    int physicsMode;                // 1: no physics (the physics records are skipped)
    int loadFlags;
    int packDraw;
    int packSize;                   // 54 when the setting is 0
};
// The engine-wide settings the next load copies (defaults from the model system's start).
ModelLoadOptions* GetModelLoadSettings();

// ============================================================================================
// the model
// ============================================================================================
// The colours a draw-state scale applies to.
constexpr int kModelColourKinds = 4;   // MODEL_COLOUR_DIFFUSE .. MODEL_COLOUR_AMBIENT

// Visibility, opacity and colour scales: a frame's or mesh's own, and the effective ones (own x
// parent's, down the frame tree; a mesh takes its frame's).
struct ModelDrawState {
    int visible;
    float opacity;
    float scale[kModelColourKinds][4];
};

struct ModelFrame {
    Affine34 world;
    int worldMayScale;
    int parent;                     // model frame index, -1 for top-level frames
    ModelDrawState own, effective;
    int stateRefreshed;             // recomputed in the current propagation pass
};

struct ModelMesh {
    ModelDrawState own, effective;
    int blendModeOverride, blendParamOverride;   // -1: the material's
    int semiTransparentKnown, semiTransparent;
};

struct ModelRecord {
    HandleInfo info;
    int handle;
    int baseHandle;
    ModelBase* base;
    // transform
    double position[3];
    int rotationMode;               // 0 Euler angles, 2 matrix
    float rotation[12];             // mode 0: angles x, y, z; mode 2: an Affine34
    float scale[3];
    Affine34 modelMatrix;
    int modelMayScale;
    int matricesValid;
    int matrixRefreshCount;         // complete refreshes so far (tests)
    // draw settings
    int visible;
    int depthTest, depthWrite, depthFunc, depthBias, fillMode, maxAnisotropy, multipliedAlpha;
    float opacity;                  // of the whole model, above every top-level frame
    // per-instance arrays, one block
    void* block;
    uint32_t* matrixChange;         // matrixChangeWords words
    int matrixChangeWords;
    uint32_t* drawChange;           // drawChangeWords words: a bit per frame and per mesh
    int drawChangeWords;
    int drawStateChanged;           // some draw-change bit is set
    ModelFrame* frames;
    ModelMesh* meshes;
    Affine34* skinMatrices;
    // shapes: a rate per shape (0 leaves the base positions), and the back-end's per-model
    // copies and vertex buffers of the lists of deformed meshes
    float* shapeRates;
    int shapesChanged;
    uint8_t** shapedVertices;       // per triangle list, null unless its mesh is deformed
    ID3D11Buffer** shapedBuffers;
};

// ============================================================================================
// between the front end and the back-end
// ============================================================================================
extern ModelDrawReport g_ModelDrawReport;

ModelRecord* GetModelRecord(int handle);
// Recomputes the model matrix and the changed frames' world and skinning matrices.
void RefreshModelMatrices(ModelRecord* model);
// Carries changed visibility, opacity and colour scales down the frame tree to the meshes.
void RefreshModelDrawState(ModelRecord* model);
// The world-space outline width that draws at least `dotWidth` pixels wide (1.125 when below
// 1e-7) at a frame placed at `framePosition`, measured along the camera's x axis.
float ModelOutlineWidth(const Vector3& framePosition, float width, float dotWidth);

// Builds the base's vertex and index buffers; 0, or -1 after releasing what was made.
int SetupModelVertexBuffers(ModelBase* base);
void ReleaseModelVertexBuffers(ModelBase* base);
// Draw state for a model, one mesh (all of its lists when list < 0), and the end of the draw.
void BeginModelDraw(ModelRecord* model);
void DrawModelMesh(ModelRecord* model, int mesh, int list);
void EndModelDraw(ModelRecord* model);
// Releases the shaders, layouts and white texture the back-end made for models.
void TerminateModelBackend();
// Rewrites a model's own vertex buffers of the meshes its shapes deform when rates changed.
void ApplyModelShapes(ModelRecord* model);
// Releases a model's own back-end data (its shaped vertex copies and buffers).
void ReleaseModelBackendData(ModelRecord* model);
// The view of a model texture's graph (null when it has none, or the graph is gone), and
// whether it has alpha.
ID3D11ShaderResourceView* ModelTextureView(const ModelBase* base, int texture);
int ModelTextureHasAlpha(const ModelBase* base, int texture);
// Frees the shared draw list.
void FreeModelDrawLists();
