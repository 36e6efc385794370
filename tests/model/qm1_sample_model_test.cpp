// The viewer's 3dtest.qm1 as the build makes it: readable, textured, about 300 units across,
// and oriented as the viewer expects (front toward the camera at z = -600, joystick on top).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "Qm1TestUtil.h"

using namespace qm1test;

namespace {

struct Bounds {
    Vector3 min{1e30f, 1e30f, 1e30f}, max{-1e30f, -1e30f, -1e30f};
    void Add(const Vector3& p) {
        min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
        max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
    }
};

TEST(Qm1SampleModel, ControllerIsBuiltBesideTheViewer) {
    std::string folder = qvtest::BuiltProgram("app");
    std::ifstream in(folder + "/3dtest.qm1", std::ios::binary);
    ASSERT_TRUE(in) << "build the qv_sample_model target";
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ModelPtr m = ReadFile(file);
    ASSERT_TRUE(m);

    // Bounds of each named part (the converter keeps OBJ objects as frames with their meshes).
    std::map<std::string, Bounds> parts;
    Bounds all;
    for (int i = 0; i < m->meshCount; ++i) {
        const Qm1Mesh& mesh = m->meshes[i];
        const Qm1Frame& frame = m->frames[mesh.frame];
        for (int v = 0; v < mesh.vertexCount; ++v) {
            const Vector3& p = *Qm1Position(frame, Qm1Vertex(mesh, v)->positionIndex);
            parts[frame.name.narrow].Add(p);
            all.Add(p);
        }
    }
    EXPECT_GE(all.max.x - all.min.x, 280.0f);
    EXPECT_LE(all.max.x - all.min.x, 400.0f);
    for (const char* part : {"Body", "FrontLabel", "JoystickCap", "ButtonA", "ButtonE", "AxisX", "AxisY", "AxisZ"})
        ASSERT_TRUE(parts.count(part)) << part;
    // The front label faces the camera (-z); the Z arrow points into the screen (+z).
    EXPECT_LT(parts["FrontLabel"].max.z, parts["Body"].min.z + 1.0f);
    EXPECT_GT(parts["AxisZ"].max.z, 100.0f);
    EXPECT_GT(parts["AxisX"].max.x, 200.0f);
    EXPECT_GT(parts["AxisY"].max.y, 100.0f);
    // The joystick stands on the top, left of centre; the buttons are on the right.
    EXPECT_GT(parts["JoystickCap"].min.y, parts["Body"].max.y);
    EXPECT_LT(parts["JoystickCap"].max.x, 0.0f);
    EXPECT_GT(parts["ButtonA"].min.x, 0.0f);

    // Textured: the front material has its texture file next to the model.
    bool textured = false;
    for (int i = 0; i < m->materialCount; ++i)
        if (m->materials[i].layerCount[0] > 0) {
            const Qm1Texture& t = m->textures[m->materials[i].layers[0][0].texture];
            EXPECT_TRUE(std::filesystem::exists(folder + "/" + t.colorPath.narrow)) << t.colorPath.narrow;
            textured = true;
        }
    EXPECT_TRUE(textured);
}

}  // namespace
