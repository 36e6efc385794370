// The model drawing tests' shared parts: small models built with the writer, the running
// engine as a fixture, and reading pictures back from the back screen.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/model/QvModel.h"
#include "engine/model/QvModelLocal.h"
#include "engine/window/QvWindow.h"
#include "tools/qm1conv/QvQm1Writer.h"

namespace modeldraw {

// ============================================================================================
// model building
// ============================================================================================
// Appends an axis-aligned box of half size `h` around `c` to a rigid frame and its mesh.
inline void AddBox(qm1w::Frame& frame, qm1w::Mesh& mesh, Vector3 c, float h) {
    static const float kFaces[6][3] = {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
    if (mesh.lists.empty()) mesh.lists.push_back({});
    qm1w::TriangleList& list = mesh.lists[0];
    for (const auto& n : kFaces) {
        // Two axes across the face, ordered so the front is clockwise seen from outside.
        Vector3 normal{n[0], n[1], n[2]};
        Vector3 u = std::fabs(n[1]) > 0 ? Vector3{1, 0, 0} : Vector3{0, 1, 0};
        Vector3 v{normal.y * u.z - normal.z * u.y, normal.z * u.x - normal.x * u.z, normal.x * u.y - normal.y * u.x};
        const int first = static_cast<int>(list.vertexRefs.size());
        const int normalIndex = static_cast<int>(frame.normals.size());
        frame.normals.push_back(normal);
        for (int k = 0; k < 4; ++k) {
            float su = (k == 1 || k == 2) ? 1.0f : -1.0f, sv = (k >= 2) ? 1.0f : -1.0f;
            Vector3 p{c.x + h * (normal.x + su * u.x + sv * v.x), c.y + h * (normal.y + su * u.y + sv * v.y),
                      c.z + h * (normal.z + su * u.z + sv * v.z)};
            const int position = static_cast<int>(frame.positions.size());
            frame.positions.push_back(p);
            mesh.vertices.push_back({position, normalIndex, 0xFFFFFFFF, 0, {}});
            list.vertexRefs.push_back(static_cast<int>(mesh.vertices.size()) - 1);
        }
        for (int i : {0, 1, 2, 0, 2, 3}) list.indices.push_back(static_cast<uint16_t>(first + i));
    }
}

inline qm1w::Material Coloured(const char* name, Qm1Color colour) {
    qm1w::Material material;
    material.name = name;
    material.diffuse = colour;
    material.emissive = {colour.r * 0.5f, colour.g * 0.5f, colour.b * 0.5f, 1};
    material.blendMode = 1;
    return material;
}

// A grey body with a red marker at the front (-z, toward the camera) and a green one on top.
constexpr Vector3 kFrontMarker{0, 0, -120}, kTopMarker{0, 120, 0};
inline qm1w::Model MarkedModel() {
    qm1w::Model m;
    qm1w::Frame frame;
    frame.name = "body";
    m.materials = {Coloured("grey", {0.4f, 0.4f, 0.4f, 1}), Coloured("red", {1, 0, 0, 1}),
                   Coloured("green", {0, 1, 0, 1})};
    qm1w::Mesh body, front, top;
    AddBox(frame, body, {0, 0, 0}, 60);
    AddBox(frame, front, kFrontMarker, 25);
    AddBox(frame, top, kTopMarker, 25);
    body.material = 0;
    front.material = 1;
    top.material = 2;
    m.meshes = {body, front, top};
    m.frames = {frame};
    return m;
}

// The marked model with a white body textured by `file`.
inline qm1w::Model TexturedModel(const char* file) {
    qm1w::Model m = MarkedModel();
    m.materials[0] = Coloured("white", {1, 1, 1, 1});
    m.materials[0].texture = 0;
    m.textures = {{"wood", file, "", 1, 1, 1}};
    m.meshes[0].uvSets = 1;
    for (auto& vertex : m.meshes[0].vertices) vertex.uv = {0.5f, 0.5f};
    return m;
}

inline std::string WriteModel(const qm1w::Model& model, const std::string& name) {
    std::string error;
    EXPECT_TRUE(qm1w::WriteQm1(model, name, &error)) << error;
    return name;
}

// ============================================================================================
// the running engine and pictures
// ============================================================================================
struct Rgb {
    int r, g, b;
};

class ModelSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
        SelectDrawTarget(SCREEN_BACK);
    }
    static void TearDownTestSuite() { ShutdownEngine(); }
    void TearDown() override {
        for (int handle : m_models) DeleteModel(handle);
    }

    int Load(const qm1w::Model& model, const std::string& name) {
        WriteModel(model, name);
        int handle = LoadModelFile(name.c_str());
        if (handle < 0) {
            qvtest::LogCapture capture;   // the log of a second try says why
            LoadModelFile((m_folder + "/" + name).c_str());
            ADD_FAILURE() << name << ": " << capture.Text();
        }
        if (handle >= 0) m_models.push_back(handle);
        return handle;
    }

    // Clears, places the viewer's camera and draws the models; the target is read back.
    std::vector<uint32_t> DrawAndRead(std::initializer_list<int> models) {
        ClearDrawTarget(nullptr);
        PlaceCamera(Vector3{0, 0, -600}, 0, 0, 0);
        for (int model : models) EXPECT_EQ(DrawModel(model), 0);
        ID3D11Texture2D* target = g_D3D11.cache.targetTextures[0];
        EXPECT_NE(target, nullptr);
        D3D11_TEXTURE2D_DESC desc{};
        target->GetDesc(&desc);
        m_width = static_cast<int>(desc.Width);
        m_height = static_cast<int>(desc.Height);
        m_bgra = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM;
        std::vector<uint32_t> pixels(desc.Width * desc.Height);
        EXPECT_EQ(QvD3D11ReadSubresource(target, 0, pixels.data(), pixels.size() * 4, 0), S_OK);
        return pixels;
    }
    Rgb At(const std::vector<uint32_t>& pixels, double x, double y) const {
        int ix = static_cast<int>(x), iy = static_cast<int>(y);
        if (ix < 0 || iy < 0 || ix >= m_width || iy >= m_height) return {-1, -1, -1};
        uint32_t p = pixels[static_cast<size_t>(iy) * m_width + ix];
        int a = p & 0xFF, b = (p >> 8) & 0xFF, c = (p >> 16) & 0xFF;
        return m_bgra ? Rgb{c, b, a} : Rgb{a, b, c};
    }
    int CountNonBackground(const std::vector<uint32_t>& pixels) const {
        int n = 0;
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x) {
                Rgb c = At(pixels, x, y);
                n += (c.r | c.g | c.b) != 0;
            }
        return n;
    }

    void SetUp() override {
        char cwd[4096];
        m_folder = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }

    std::vector<int> m_models;
    std::string m_folder;
    int m_width = 0, m_height = 0;
    bool m_bgra = false;
};


// A w x h 24-bit BMP whose pixel (x, y), y counted from the top, is colourAt(x, y) as 0xRRGGBB.
inline void WriteBmpPattern(const std::string& path, int w, int h, const std::function<uint32_t(int, int)>& colourAt) {
    const int rowBytes = (w * 3 + 3) & ~3;
    std::vector<uint8_t> file(54 + static_cast<size_t>(rowBytes) * h, 0);
    auto put32 = [&](int at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<uint32_t>(file.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    file[26] = 1;
    file[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = colourAt(x, h - 1 - y);   // rows are stored bottom-up
            uint8_t* p = &file[54 + static_cast<size_t>(y) * rowBytes + 3 * x];
            p[0] = c & 0xFF;
            p[1] = (c >> 8) & 0xFF;
            p[2] = (c >> 16) & 0xFF;
        }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
}

// A 4 x 4 BMP of one colour.
inline void WriteBmp(const std::string& path, uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t c = (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
    WriteBmpPattern(path, 4, 4, [c](int, int) { return c; });
}

}  // namespace modeldraw
