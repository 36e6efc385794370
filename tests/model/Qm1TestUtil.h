// Helpers of the QM1 suites: reading images and files into models that free themselves, and
// raw access to the fields of a decoded image for building damaged files.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/QvLog.h"
#include "engine/model/QvQm1.h"
#include "engine/model/QvQm1Format.h"
#include "engine/model/QvQm1Local.h"
#include "tools/qm1conv/QvQm1Writer.h"
#include "QvTestSupport.h"

namespace qm1test {

struct ModelDeleter {
    void operator()(Qm1Model* m) const { FreeQm1Model(m); }
};
using ModelPtr = std::unique_ptr<Qm1Model, ModelDeleter>;

inline ModelPtr ReadImage(const std::vector<uint8_t>& image, int flags = 0) {
    Qm1ReadOptions options{flags, nullptr, nullptr};
    Qm1Model* model = nullptr;
    if (ReadQm1DecodedImage(image.data(), image.size(), &options, &model) != 0) return nullptr;
    return ModelPtr(model);
}

inline ModelPtr ReadFile(const std::vector<uint8_t>& file, int flags = 0) {
    Qm1ReadOptions options{flags, nullptr, nullptr};
    Qm1Model* model = nullptr;
    if (ReadQm1Image(file.data(), file.size(), &options, &model) != 0) return nullptr;
    return ModelPtr(model);
}

inline std::vector<uint8_t> Build(const qm1w::Model& model) {
    std::string error;
    std::vector<uint8_t> image = qm1w::BuildImage(model, &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

// Field access on a decoded image.
inline int32_t Get32(const std::vector<uint8_t>& image, int64_t at) {
    int32_t v;
    std::memcpy(&v, image.data() + at, 4);
    return v;
}
inline void Set32(std::vector<uint8_t>& image, int64_t at, int32_t v) { std::memcpy(image.data() + at, &v, 4); }
inline void Set16(std::vector<uint8_t>& image, int64_t at, uint16_t v) { std::memcpy(image.data() + at, &v, 2); }
// Appends bytes at a 4-byte boundary and returns their offset.
inline int32_t AppendBlock(std::vector<uint8_t>& image, const std::vector<uint8_t>& bytes) {
    while (image.size() % 4) image.push_back(0);
    int32_t at = static_cast<int32_t>(image.size());
    image.insert(image.end(), bytes.begin(), bytes.end());
    return at;
}
template <typename T>
void Put(std::vector<uint8_t>& out, T v) {
    size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

// Reads an image inside a fresh log; returns whether it was read and the log's text.
inline bool ReadLogged(const std::vector<uint8_t>& image, std::string* log, int flags = 0) {
    qvtest::LogCapture capture;
    OpenLogFile();
    ModelPtr model = ReadImage(image, flags);
    CloseLogFile();
    *log = capture.Text();
    return model != nullptr;
}

// A small model: a root frame with one child holding a textured, skinned quad, a light, one
// animation set. Every record kind the writer knows is present.
inline qm1w::Model SmallModel() {
    qm1w::Model m;
    qm1w::Frame root;
    root.name = "root";
    qm1w::Frame body;
    body.name = "body";
    body.parent = 0;
    body.translation = {1, 2, 3};
    body.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    body.normals = {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}};
    body.usedBones = {0, 1};
    body.weights = {{{0, 1.0f}}, {{0, 0.5f}, {1, 0.5f}}, {{1, 1.0f}}, {{0, 0.25f}, {1, 0.75f}}};
    body.light = 0;
    m.frames = {root, body};
    m.skinBones = {{0, {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}}, {1, {{{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}}}}};
    qm1w::Material material;
    material.name = "skin";
    material.texture = 0;
    m.materials = {material};
    m.textures = {{"face.png", "face.png", "", 1, 1, 1}};
    qm1w::Mesh mesh;
    mesh.frame = 1;
    mesh.material = 0;
    mesh.uvSets = 1;
    for (int i = 0; i < 4; ++i) mesh.vertices.push_back({i, i, 0xFFFFFFFF, 0, {static_cast<float>(i & 1), static_cast<float>(i >> 1)}});
    qm1w::TriangleList list;
    list.kind = QM1_LIST_4BONE;
    list.bones = {1, 0};
    list.vertexRefs = {0, 1, 2, 3};
    list.indices = {0, 1, 2, 0, 2, 3};
    mesh.lists = {list};
    m.meshes = {mesh};
    qm1w::Light light;
    light.name = "lamp";
    light.frame = 1;
    m.lights = {light};
    qm1w::AnimationSet set;
    set.name = "wave";
    qm1w::Animation animation;
    animation.frame = 1;
    animation.keySets.push_back({QM1_KEYS_VECTOR3, 0, {0, 10}, {0, 0, 0, 1, 2, 3}});
    animation.keySets.push_back({QM1_KEYS_VECTOR3, 6, {0, 10}, {1, 1, 1, 2, 2, 2}});
    set.animations = {animation};
    m.animationSets = {set};
    return m;
}

}  // namespace qm1test
