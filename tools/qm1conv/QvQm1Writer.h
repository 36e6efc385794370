// Writes QM1 model files from a plain description of a model. Used by qm1conv (which fills the
// description from Assimp), by the tests (which build small models and damage them) and by the
// benchmarks. Tool code: the standard library is used freely here.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/math/QvMath.h"
#include "engine/model/QvQm1.h"

namespace qm1w {

struct BoneWeight {
    int bone;       // position in the frame's usedBones
    float weight;
};

struct Frame {
    std::string name;           // UTF-8
    int parent = -1;            // frames are stored parent first: parent < own index
    Vector3 translation{0, 0, 0};
    Vector3 scale{1, 1, 1};
    Vector3 rotation{0, 0, 0};  // radians, applied in rotationOrder
    int rotationOrder = 0;
    Quaternion quaternion{0, 0, 0, 1};
    std::vector<Vector3> positions;
    std::vector<std::vector<BoneWeight>> weights;   // per position; empty for a rigid frame
    std::vector<Vector3> normals;
    // Optional tangent and binormal per normal (both as many as the normals, or both empty).
    std::vector<Vector3> tangents, binormals;
    std::vector<int> usedBones;                     // skin-bone indices
    int light = -1;
};

struct Layer {
    int texture = -1;
    int blendMode = 0;
};

struct Material {
    std::string name;
    Qm1Color diffuse{1, 1, 1, 1}, ambient{0, 0, 0, 1}, specular{0, 0, 0, 1}, emissive{0, 0, 0, 1};
    float power = 0;
    int texture = -1;           // diffuse layer
    int blendMode = 0;
    int blendParam = 255;
    // Further layers: diffuse layers after `texture` (which must then be set), the second
    // group and the normal maps; at most 8 in each group.
    std::vector<Layer> moreDiffuse, secondGroup, normalMaps;
    int alphaTest = 0, alphaFunc = 0, alphaRef = 0;
    // Toon data, written only when hasToonData is set.
    bool hasToonData = false;
    int type = 0;
    int toonTexture[2] = {-1, -1};
    int toonMode[2] = {2, 1};
    float outlineWidth = 0;
    Qm1Color outlineColor{0, 0, 0, 1};
    float outlineDotWidth = 0;
    int sphereTexture = -1;     // written with its mode when >= 0
    int sphereMode = 2;
};

struct Texture {
    std::string name;
    std::string colorPath;      // relative to the model file's folder
    std::string alphaPath;
    int addressU = 1, addressV = 1, filter = 1;
    float uvScaleU = 1, uvScaleV = 1;   // written (with its flag) when either differs from 1
    int heightMap = 0;          // the colour image is a height map for a normal map
    float heightScale = 1;
    int flags = 0;              // QM1_TEXTURE_FLIP, QM1_TEXTURE_OPAQUE_BMP
};

struct Vertex {
    int position;
    int normal;
    uint32_t diffuse = 0xFFFFFFFF;
    uint32_t specular = 0;
    std::vector<float> uv;      // uvSets × 2
    bool noOutline = false;     // with Mesh::outlineBits: the vertex keeps out of the outline
};

struct TriangleList {
    int kind = QM1_LIST_RIGID;
    std::vector<uint16_t> bones;        // kinds 1 and 2: positions in the frame's usedBones
    int maxBones = 0;                   // kind 3
    std::vector<int> vertexRefs;        // mesh vertices
    std::vector<uint16_t> indices;      // into vertexRefs
};

struct Mesh {
    int frame = 0;
    int material = -1;
    int uvSets = 0;
    bool useVertexDiffuse = false;
    bool outlineBits = false;   // store the per-vertex outline bits (toon outlines)
    std::vector<Vertex> vertices;
    std::vector<TriangleList> lists;
};

struct Light {
    std::string name;
    int frame = -1;
    int type = 1;
    Qm1Color diffuse{1, 1, 1, 1}, specular{1, 1, 1, 1}, ambient{0, 0, 0, 1};
    float params[7] = {};
};

struct SkinBone {
    int frame = 0;
    Affine34 offset{};
};

struct KeySet {
    int kind = QM1_KEYS_VECTOR3;
    int target = 0;
    std::vector<float> times;
    std::vector<float> values;  // times.size() × components
};

struct Animation {
    int frame = 0;
    std::vector<KeySet> keySets;
};

struct AnimationSet {
    std::string name;
    int kept[2] = {0, 0};
    std::vector<Animation> animations;
};

// A shape: offsets that move some vertices of some meshes by the shape's rate.
struct ShapeVertex {
    int meshVertex;
    Vector3 position;   // offsets added at rate 1
    Vector3 normal;
};
struct ShapeMesh {
    int mesh = 0;
    std::vector<ShapeVertex> vertices;
};
struct Shape {
    std::string name;
    int frame = 0;
    std::vector<ShapeMesh> meshes;
};

struct Model {
    std::vector<Frame> frames;
    std::vector<Material> materials;
    std::vector<Texture> textures;
    std::vector<Mesh> meshes;           // stored grouped by frame, in frame order
    std::vector<Light> lights;
    std::vector<SkinBone> skinBones;    // stored grouped by frame, in frame order
    std::vector<AnimationSet> animationSets;
    std::vector<Shape> shapes;          // stored grouped by frame, in frame order
    bool shiftJisNames = false;
};

// Frame-sorted copies and every cross-reference checked; returns the image (the magic's four
// bytes included, zero) or an empty vector with *error set.
std::vector<uint8_t> BuildImage(const Model& model, std::string* error);
// Wraps an image into a QM1 file: the magic and the compressed stream.
std::vector<uint8_t> PackImage(const std::vector<uint8_t>& image);
// BuildImage + PackImage + write; false with *error set.
bool WriteQm1(const Model& model, const std::string& path, std::string* error);

}  // namespace qm1w

// The compressed-stream step of the writer: encodes bytes into one stream of the archive's LZ
// format (as the reader's Qm1DecodeStream takes it); a large one is written in pieces and
// followed by their index, for decoding in parallel.
std::vector<uint8_t> Qm1EncodeStream(const uint8_t* data, size_t size);
