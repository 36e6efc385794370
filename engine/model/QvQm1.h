// QM1 model files read into model data: every record of the file image as an array element,
// references turned into array indices (-1 for none), names kept wide and narrow, and the
// vertex data decoded into pooled areas ready to be uploaded. The model base and the drawing
// build on this record; the reader checks every offset, count, size and index of the file
// against its decoded image before it uses it, so a file that reads is safe to use.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/QvMemory.h"
#include "engine/math/QvMath.h"
#include "engine/model/QvQm1Format.h"

// ============================================================================================
// records
// ============================================================================================
// A name in both string forms; both point at "" when the file gives none.
struct Qm1Name {
    const char16_t* wide;
    const char* narrow;
};

struct Qm1Color {
    float r, g, b, a;
};

// A frame's precomputed change bits: its own bit (word, mask) and the words of its subtree.
struct Qm1ChangeDescriptor {
    int firstWord;
    const uint32_t* fillWords;      // wordCount words, inside the model's copy of its block
    uint32_t mask;
    int wordCount;
};

// One (bone, weight) pair of a frame position; bone is a position in the frame's used-bone list.
struct Qm1BoneWeight {
    int bone;
    float weight;
};

// A frame normal in memory: the normal, and the tangent and binormal when the frame has them.
struct Qm1Normal {
    Vector3 normal;
    Vector3 tangent;
    Vector3 binormal;
};

constexpr int QM1_FRAME_RUNTIME_TANGENTS = 0x10;
constexpr int QM1_FRAME_RUNTIME_RECOMPUTED_NORMALS = 0x20;

struct Qm1Frame {
    Qm1Name name;
    int index;
    Qm1ChangeDescriptor drawChange;
    Qm1ChangeDescriptor matrixChange;
    int kept48[2];
    int parent, firstChild, lastChild, prevSibling, nextSibling;   // frame indices or -1
    Vector3 translation, scale, rotation;
    int rotationOrder;              // 0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX; others: none
    Quaternion quaternion;
    int flags;                      // QM1_FRAME_* of the file
    int noBoundsTest;
    int kept140[2];
    int meshCount, firstMesh;       // consecutive meshes
    int boneCount, firstBone;       // skin bones whose bone is this frame (consecutive)
    int usedBoneCount;
    const int* usedBones;           // skin-bone indices used by this frame's skinned meshes
    int light;
    int geometryFlags;              // QM1_GEOM_* of the file
    int maxBoneWeights;
    int kept180[2];
    int positionCount;
    int normalCount;
    // Positions: positionStride bytes each, a Vector3 then maxBoneWeights Qm1BoneWeight pairs
    // (the stride is 12 when the file stores no weights); unused pairs stay zero.
    uint8_t* positions;
    int positionStride;
    Qm1Normal* normals;
    int runtimeFlags;               // QM1_FRAME_RUNTIME_*
    Vector3 preRotation, postRotation;
    int shapeCount, firstShape;
};

// A mesh vertex in memory: meshVertexSize bytes, these fields then uvSets × uvComponents floats.
struct Qm1MeshVertex {
    int positionIndex;
    int normalIndex;
    uint32_t diffuse;
    uint32_t specular;
    float outline;
    // uvSets × uvComponents floats follow.
};
constexpr int QM1_MESH_VERTEX_FIXED_SIZE = 20;

// One triangle of a mesh, rebuilt from its triangle lists.
struct Qm1Face {
    uint16_t listKind;
    uint16_t listNumber;            // position of the list among its mesh's lists
    int vertex[3];                  // mesh-vertex indices
};

struct Qm1Mesh {
    int index;
    int frame;
    int material;
    int drawWord;
    uint32_t drawMask;
    int drawWordCount;
    int useVertexDiffuse, useVertexSpecular;
    int hasTranslucentVertex, shapeDeformed;
    int listCount, firstList;       // consecutive triangle lists
    int visible, cullMode;
    int uvSets, uvComponents;
    int vertexFlags;
    int vertexCount;
    int fileFaceCount;
    uint8_t* vertices;              // vertexCount × vertexSize bytes of Qm1MeshVertex
    int vertexSize;
    Qm1Face* faces;
    int faceCount;                  // triangles of its lists
};

struct Qm1TextureLayer {
    int texture;
    int blendMode;
};

struct Qm1Material {
    Qm1Name name;
    int index;
    Qm1Color diffuse, ambient, specular, emissive;
    float power;
    int layerCount[3];              // diffuse, second group, normal maps
    Qm1TextureLayer layers[3][8];
    int alphaTest, alphaFunc, alphaRef;
    int blendMode, blendParam;
    // Toon data (defaults when the file has no extension).
    int type;
    int toonTexture[2];
    int toonMode[2];
    float outlineWidth;
    Qm1Color outlineColor;
    float outlineDotWidth;
    int sphereTexture, sphereMode;
};

struct Qm1Texture {
    Qm1Name name;
    Qm1Name colorPath;              // relative to the model's folder; wide is null when none
    Qm1Name alphaPath;
    int isHeightMap;
    float heightScale;
    int addressU, addressV, filter;
    int flags;
    float uvScaleU, uvScaleV;
};

struct Qm1Light {
    Qm1Name name;
    int index;
    int frame;
    int type;
    Qm1Color diffuse, specular, ambient;
    float params[7];
};

struct Qm1SkinBone {
    int index;
    int frame;
    Affine34 offsetMatrix;
    int translationOnly;
    int userCount;
    int firstUser;                  // into the bone-user table
};

struct Qm1BoneUser {
    int frame;
    int slot;
};

// Triangle-list vertices in memory, by kind. The bone indices are positions in the list's
// bone table. The free-bone kind keeps the position and normal, then maxBones Qm1BoneWeight
// pairs (bone = position in the frame's used-bone list).
struct Qm1RigidVertex {
    Vector3 position;
    Vector3 normal;
    float pad[2];
};
struct Qm1Skin4Vertex {
    Vector3 position;
    Vector3 normal;
    uint8_t bone[4];
    float weight[4];
    float pad;
};
struct Qm1Skin8Vertex {
    Vector3 position;
    Vector3 normal;
    uint8_t bone[8];
    float weight[8];
};
static_assert(sizeof(Qm1RigidVertex) == 32 && sizeof(Qm1Skin4Vertex) == 48 && sizeof(Qm1Skin8Vertex) == 64,
              "triangle-list vertex strides");

struct Qm1TriangleList {
    int index;
    int mesh;
    int kind;                       // QM1_LIST_*
    int flags;
    int vertexCount;
    int indexCount;
    int boneCount;                  // kinds 1 and 2: the list's bone table
    const uint16_t* bones;          // positions in the owning frame's used-bone list
    int maxBones;                   // kind 3
    const int* vertexRefs;          // mesh-vertex index of each list vertex
    const uint16_t* indices;        // indexCount indices into the list's vertices
    const uint16_t* outlineIndices; // triangles whose vertices all have an outline value
    int outlineIndexCount;
    void* vertices;                 // vertexCount × vertexStride, 16-byte aligned
    int vertexStride;
};

struct Qm1KeySet {
    int keyKind;
    int targetKind;
    int flags;
    int targetIndex;                // shape number for target kind 18, else 0
    int keyCount;
    float startTime, timeStep;      // used when times is null
    const float* times;             // keyCount times, or null for evenly spaced keys
    int components;                 // values per key
    const float* values;            // keyCount × components
};

struct Qm1Animation {
    int index;
    int set;
    int frame;
    int kept[3];
    int keySet;
};

struct Qm1AnimationSet {
    Qm1Name name;
    int index;
    int kept[2];
    int firstAnimation;
    int flag0, flag1, flag2;
};

struct Qm1ShapeVertex {
    int meshVertex;
    Vector3 position;
    Vector3 normal;
};

struct Qm1Shape {
    Qm1Name name;
    int index;
    int frame;
    int kept;
    int firstShapeMesh;
};

struct Qm1ShapeMesh {
    int index;
    int mesh;
    int vertexCount;
    Qm1ShapeVertex* vertices;
};

struct Qm1RigidBody {
    Qm1Name name;
    int index;
    int frame;
    float floatsA[6];
    int32_t ints[5];
    float floatsB[8];
};

struct Qm1Joint {
    Qm1Name name;
    int index;
    int bodies[2];
    Vector3 vectors[8];
};

// ============================================================================================
// the model
// ============================================================================================
struct Qm1Model {
    int kept08, keptA4, keptA8;
    int sortByMaterial;
    int stringEncoding;             // QM1_STRINGS_*
    int headerTotals[14];           // the file's own size totals (0x7c..0xb4), kept as given

    int frameCount;
    Qm1Frame* frames;
    int topFrameCount, firstTopFrame, lastTopFrame;
    int changeWordsA, changeWordsB; // blocks copied whole
    uint32_t* changeBlockA;
    uint32_t* changeBlockB;
    int drawChangeWords;            // words a model's change-bit arrays need
    int matrixChangeWords;

    int boneRefCount;
    int* boneRefs;                  // skin-bone indices
    int materialCount;
    Qm1Material* materials;
    int textureCount;
    Qm1Texture* textures;
    int meshCount;
    Qm1Mesh* meshes;
    int lightCount;
    Qm1Light* lights;
    int skinBoneCount;
    Qm1SkinBone* skinBones;
    int boneUserCount;
    Qm1BoneUser* boneUsers;
    int listCount;
    Qm1TriangleList* lists;
    int listVertexCount[QM1_LIST_KINDS];    // per kind, for the vertex buffers

    int keySetCount;
    Qm1KeySet* keySets;
    int animationCount;
    Qm1Animation* animations;
    int animationSetCount;
    Qm1AnimationSet* animationSets;
    int* animationTable;            // [set × frameCount + frame] = animation index or -1

    int shapeCount;
    Qm1Shape* shapes;
    int shapeMeshCount;
    Qm1ShapeMesh* shapeMeshes;
    int shapeKept[5];
    int shapeTotalVertices;

    int hasPhysics;
    int physicsKept;
    int rigidBodyCount;
    Qm1RigidBody* rigidBodies;
    int jointCount;
    Qm1Joint* joints;

    MemAreaList areas;              // every array above lives here
};

// ============================================================================================
// reading
// ============================================================================================
constexpr int QM1_READ_IGNORE_SCALE = 0x1;      // scale-target key sets get zero keys
constexpr int QM1_READ_NO_PHYSICS = 0x2;
constexpr int QM1_READ_RECOMPUTE_NORMALS = 0x4;

// Called once per texture record with the model's folder; returns 0, or -1 to abort the read.
using Qm1TextureLoader = int (*)(void* user, const Qm1Texture* texture, int textureIndex);

struct Qm1ReadOptions {
    int flags;                      // QM1_READ_*
    Qm1TextureLoader loadTexture;   // may be null
    void* loaderUser;
};

// 1 when the bytes start with the QM1 magic, else 0 (null or fewer than 4 bytes give 0).
int IsQm1File(const void* file, size_t size);
// Reads a QM1 file's bytes into a new model. Returns 0 with *out set; -1 with *out null when the
// file is not QM1 (no message: the next reader may try), when memory runs out, or when any
// offset, count, index or string of the file does not check out against its decoded image
// (logged, naming what was wrong). Never reads outside `file` or the image. options may be null.
int ReadQm1Image(const void* file, size_t size, const Qm1ReadOptions* options, Qm1Model** out);
// Releases a model and every area it owns; null is ignored. Returns 0.
int FreeQm1Model(Qm1Model* model);

// Byte-size of a decoded QM1 image (the magic's place included), or -1 when the file is not QM1
// or its stream's header does not fit the file. Used for throughput figures.
int64_t Qm1ImageSize(const void* file, size_t size);

// A position of a frame, and its bone-weight pairs (maxBoneWeights of them, or none).
inline const Vector3* Qm1Position(const Qm1Frame& frame, int i) {
    return reinterpret_cast<const Vector3*>(frame.positions + static_cast<size_t>(i) * frame.positionStride);
}
inline const Qm1BoneWeight* Qm1PositionWeights(const Qm1Frame& frame, int i) {
    return reinterpret_cast<const Qm1BoneWeight*>(frame.positions + static_cast<size_t>(i) * frame.positionStride + 12);
}
inline const Qm1MeshVertex* Qm1Vertex(const Qm1Mesh& mesh, int i) {
    return reinterpret_cast<const Qm1MeshVertex*>(mesh.vertices + static_cast<size_t>(i) * mesh.vertexSize);
}
// The texture coordinates of a mesh vertex: uvSets × uvComponents floats.
inline const float* Qm1VertexUv(const Qm1Mesh& mesh, int i) {
    return reinterpret_cast<const float*>(mesh.vertices + static_cast<size_t>(i) * mesh.vertexSize +
                                          QM1_MESH_VERTEX_FIXED_SIZE);
}
