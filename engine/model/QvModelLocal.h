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

enum ModelVertexFormat : int {
    MODEL_FORMAT_RIGID, MODEL_FORMAT_SKIN4, MODEL_FORMAT_SKIN8, MODEL_FORMAT_COUNT
};
// The vertex formats' strides: position, normal, two colours, two float4 coordinates, then the
// bone indices (bytes, x3) and weights of the skinned formats.
constexpr int kModelVertexStride[MODEL_FORMAT_COUNT] = {64, 84, 120};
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
};

// ============================================================================================
// the model
// ============================================================================================
struct ModelFrame {
    Affine34 world;
    int worldMayScale;
    int parent;                     // model frame index, -1 for top-level frames
};

struct ModelMesh {
    float opacity;
    float colourScale[4];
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
    // per-instance arrays, one block
    void* block;
    uint32_t* matrixChange;         // matrixChangeWords words
    int matrixChangeWords;
    ModelFrame* frames;
    ModelMesh* meshes;
    Affine34* skinMatrices;
};

// ============================================================================================
// between the front end and the back-end
// ============================================================================================
extern ModelDrawReport g_ModelDrawReport;

ModelRecord* GetModelRecord(int handle);
// Recomputes the model matrix and the changed frames' world and skinning matrices.
void RefreshModelMatrices(ModelRecord* model);

// Builds the base's vertex and index buffers; 0, or -1 after releasing what was made.
int SetupModelVertexBuffers(ModelBase* base);
void ReleaseModelVertexBuffers(ModelBase* base);
// Draw state for a model, one mesh (all of its lists when list < 0), and the end of the draw.
void BeginModelDraw(ModelRecord* model);
void DrawModelMesh(ModelRecord* model, int mesh, int list);
void EndModelDraw(ModelRecord* model);
// Releases the shaders, layouts and white texture the back-end made for models.
void TerminateModelBackend();
// The view of a model texture's graph (null when it has none, or the graph is gone), and
// whether it has alpha.
ID3D11ShaderResourceView* ModelTextureView(const ModelBase* base, int texture);
int ModelTextureHasAlpha(const ModelBase* base, int texture);
// Frees the shared draw list.
void FreeModelDrawLists();
