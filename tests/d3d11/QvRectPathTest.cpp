// The rectangle fast path against the general pixel path: the same scenes drawn both ways must
// give the same bytes, whether the fast path takes the draw or hands it back.
#include <cstring>
#include <random>

#include "QvD3D11TestUtil.h"

namespace {
// A target row is 70 pixels, 17 groups of four and two left over, so the width is no multiple of a
// SIMD step. The 16-texel texture matches the 16-pixel rectangles in Scene at one texel to a
// pixel.
constexpr UINT kW = 70, kH = 50, kTex = 16;

// The arguments follow the field order of the D3D11 struct, which is filled by position. Mask bits
// are red 1, green 2, blue 4 and alpha 8, so the mask 9 used below writes red and alpha, and 7
// leaves the target's alpha alone.
D3D11_RENDER_TARGET_BLEND_DESC Blend(BOOL on, D3D11_BLEND src, D3D11_BLEND dst, D3D11_BLEND_OP op, D3D11_BLEND srcA,
                                     D3D11_BLEND dstA, D3D11_BLEND_OP opA, UINT8 mask = D3D11_COLOR_WRITE_ENABLE_ALL) {
    return D3D11_RENDER_TARGET_BLEND_DESC{on, src, dst, op, srcA, dstA, opA, mask};
}
// D3D11 does not accept the colour factors (SC, DC, IDC) in the alpha equation, so cases that use
// one for colour pair it with an alpha factor such as SA or IDA there.
constexpr auto ZERO = D3D11_BLEND_ZERO, ONE = D3D11_BLEND_ONE, SA = D3D11_BLEND_SRC_ALPHA,
               ISA = D3D11_BLEND_INV_SRC_ALPHA, SC = D3D11_BLEND_SRC_COLOR, IDC = D3D11_BLEND_INV_DEST_COLOR,
               IDA = D3D11_BLEND_INV_DEST_ALPHA, DC = D3D11_BLEND_DEST_COLOR, DA = D3D11_BLEND_DEST_ALPHA,
               BF = D3D11_BLEND_BLEND_FACTOR, SAS = D3D11_BLEND_SRC_ALPHA_SAT;
// SUB is source minus target and RSUB target minus source, each clamped at 0 on a UNORM target.
// MIN and MAX ignore the blend factors.
constexpr auto ADD = D3D11_BLEND_OP_ADD, SUB = D3D11_BLEND_OP_SUBTRACT, RSUB = D3D11_BLEND_OP_REV_SUBTRACT,
               MIN = D3D11_BLEND_OP_MIN, MAX = D3D11_BLEND_OP_MAX;

struct RectCase {
    const char* name;
    D3D11_RENDER_TARGET_BLEND_DESC blend;
    uint32_t pixelKey;                // 0 colour, 1 texture
    DXGI_FORMAT target, texture;
    D3D11_FILTER filter;
    float colour[4];
    // With 0.25 the left edge at 5 moves to 5.25, and the centre of pixel 5 (5.5) samples at texel
    // position 0.25: still texel 0 for point sampling, but a mix of neighbours for linear. With
    // 0.5 the position is exactly 0, a texel edge, where rounding would pick the texel.
    float shift;                      // sub-pixel shift of every rectangle
    bool fast;                        // the fast path is expected to take the draws
};

// Blend is not constexpr, so these two may be filled at start-up, in order of definition. They
// must stay above kCases, which copies them.
const D3D11_RENDER_TARGET_BLEND_DESC kOpaque = Blend(FALSE, ONE, ZERO, ADD, ONE, ZERO, ADD);
const D3D11_RENDER_TARGET_BLEND_DESC kAlpha = Blend(TRUE, SA, ISA, ADD, SA, ISA, ADD);
constexpr DXGI_FORMAT RGBA = DXGI_FORMAT_R8G8B8A8_UNORM, BGRA = DXGI_FORMAT_B8G8R8A8_UNORM;
constexpr D3D11_FILTER POINT = D3D11_FILTER_MIN_MAG_MIP_POINT, LINEAR = D3D11_FILTER_MIN_MAG_MIP_LINEAR;

const RectCase kCases[] = {
    {"opaque copy", kOpaque, 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"alpha, linear", kAlpha, 1, RGBA, RGBA, LINEAR, {1, 1, 1, 1}, 0, true},
    {"alpha, BGRA texture on RGBA target", kAlpha, 1, RGBA, BGRA, POINT, {1, 1, 1, 1}, 0, true},
    {"alpha, BGRA on BGRA", kAlpha, 1, BGRA, BGRA, LINEAR, {1, 1, 1, 1}, 0, true},
    {"add", Blend(TRUE, SA, ONE, ADD, SA, ONE, ADD), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"subtract from target", Blend(TRUE, SA, ONE, RSUB, SA, ONE, RSUB), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"subtract target", Blend(TRUE, ONE, ONE, SUB, ONE, ONE, SUB), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"multiply", Blend(TRUE, ZERO, SC, ADD, ZERO, SA, ADD), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"invert", Blend(TRUE, IDC, ZERO, ADD, IDA, ZERO, ADD), 1, BGRA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"premultiplied", Blend(TRUE, ONE, ISA, ADD, ONE, ISA, ADD), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"destination factors", Blend(TRUE, DA, DC, ADD, IDA, ONE, ADD), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"min and max", Blend(TRUE, ONE, ONE, MIN, ONE, ONE, MAX), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"write mask red and alpha", Blend(FALSE, ONE, ZERO, ADD, ONE, ZERO, ADD, 9), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"alpha with write mask", Blend(TRUE, SA, ISA, ADD, SA, ISA, ADD, 7), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, true},
    {"colour, alpha blended", kAlpha, 0, RGBA, RGBA, POINT, {51 / 255.0f, 1, 128 / 255.0f, 200 / 255.0f}, 0, true},
    {"colour, BGRA target", kAlpha, 0, BGRA, RGBA, POINT, {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1}, 0, true},
    {"colour, edges on pixel centres", kAlpha, 0, RGBA, RGBA, POINT, {1, 0, 1, 130 / 255.0f}, 0.5f, true},
    {"point sampling off texel centres", kAlpha, 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0.25f, true},
    // Declined: the general path draws these.
    {"linear sampling off texel centres", kAlpha, 1, RGBA, RGBA, LINEAR, {1, 1, 1, 1}, 0.25f, false},
    {"point sampling on texel edges", kAlpha, 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0.5f, false},
    {"colour between 8-bit steps", kAlpha, 0, RGBA, RGBA, POINT, {0.5f, 0.5f, 0.5f, 0.5f}, 0, false},
    {"blend factor between 8-bit steps", Blend(TRUE, BF, ZERO, ADD, ONE, ZERO, ADD), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, false},
    {"saturated source alpha", Blend(TRUE, SAS, ISA, ADD, ONE, ZERO, ADD), 1, RGBA, RGBA, POINT, {1, 1, 1, 1}, 0, false},
};

class RectPathTest : public D3D11Test, public ::testing::WithParamInterface<RectCase> {
protected:
    // Draws the scene of a case on a noisy background and returns the target's bytes.
    std::vector<uint8_t> Scene(const RectCase& c, bool general) {
        // The generator is seeded anew on each call, so every scene of a case gets the same
        // background and texels. Without that, two calls could not be compared byte for byte.
        ID3D11Texture2D* target = nullptr;
        ID3D11RenderTargetView* view = MakeTarget(kW, kH, c.target, &target);
        std::mt19937 random(7);
        std::vector<uint8_t> background(kW * kH * 4);
        for (uint8_t& b : background) b = (uint8_t)random();
        context->UpdateSubresource(target, 0, nullptr, background.data(), kW * 4, 0);
        // Texels with every alpha, including wholly transparent and wholly opaque groups of four.
        std::vector<uint8_t> texels(kTex * kTex * 4);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = (uint8_t)random();
        for (UINT y = 0; y < kTex; ++y)
            for (UINT x = 0; x < kTex; ++x) {
                // Alpha is byte 3 of a texel in both RGBA and BGRA, so the same code serves either
                // texture format. Rows 0 to 3 become transparent, rows 4 to 7 opaque, and the rest
                // keep random alpha.
                uint8_t& a = texels[(y * kTex + x) * 4 + 3];
                if (y < 4) a = 0;
                else if (y < 8) a = 255;
            }
        ID3D11Texture2D* texture = MakeTexture(kTex, kTex, c.texture, D3D11_BIND_SHADER_RESOURCE, 1, texels.data(), kTex * 4);
        ID3D11ShaderResourceView* srv = nullptr;
        EXPECT_EQ(device->CreateShaderResourceView(texture, nullptr, &srv), S_OK);
        context->PSSetShaderResources(0, 1, &srv);
        Keep(srv);
        Bind(view, kW, kH);
        UseProgram(c.pixelKey);
        SetBlend(c.blend);
        SetSampler(c.filter, D3D11_TEXTURE_ADDRESS_CLAMP);
        // Overlapping rectangles, some hanging over every edge of the target, widths that leave one to three pixels after groups of four, and parts
        // of the texture.
        struct Quad {
            float x, y, w, h, u0, v0, u1, v1;
        };
        // Each rectangle covers as many texels as pixels: the one 7 wide runs from u 2/16 to 9/16,
        // which is 7 texels. Unshifted, pixel centres therefore fall on texel centres and linear
        // filtering gives the plain texel. Keep this ratio when adding one, or the expected fast
        // flags may no longer hold.
        const Quad quads[] = {
            {5, 4, 16, 16, 0, 0, 1, 1},      {12, 10, 16, 16, 0, 0, 1, 1},   {-6, -5, 16, 16, 0, 0, 1, 1},
            {60, 40, 16, 16, 0, 0, 1, 1},    {30, 20, 16, 16, 0, 0, 1, 1}, {40, 3, 7, 5, 2 / 16.f, 3 / 16.f, 9 / 16.f, 8 / 16.f},
            {50, 12, 13, 9, 3 / 16.f, 6 / 16.f, 1, 15 / 16.f}, {2, 30, 3, 2, 0, 0, 3 / 16.f, 2 / 16.f},
        };
        std::vector<TestVertex> vertices;
        for (const Quad& q : quads) {
            // Only the position moves; the texture coordinates stay, and that is what takes the
            // samples off the texel centres.
            float x0 = q.x + c.shift, y0 = q.y + c.shift, x1 = x0 + q.w, y1 = y0 + q.h;
            auto at = [&](float x, float y, float u, float v) {
                return V(x, y, 0.5f, c.colour[0], c.colour[1], c.colour[2], c.colour[3], u, v);
            };
            TestVertex a = at(x0, y0, q.u0, q.v0), b = at(x1, y0, q.u1, q.v0), d = at(x0, y1, q.u0, q.v1),
                       e = at(x1, y1, q.u1, q.v1);
            // Both triangles share the diagonal b to d and wind the same way, so together they
            // cover the rectangle once.
            vertices.insert(vertices.end(), {a, b, d, d, b, e});
        }
        QvD3D11ForceGeneralPath(general);
        // The counter runs on across draws, so only its growth means anything. All eight
        // rectangles go out in one Draw, hence a growth of 1 and not 8.
        uint64_t before = QvD3D11RectDrawCount();
        Draw(vertices, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, kW, kH);
        std::vector<uint8_t> pixels = Read(target);   // waits for the draw
        if (!general) {
            EXPECT_EQ(QvD3D11RectDrawCount() - before, c.fast ? 1u : 0u) << "taken by the fast path";
        }
        // The switch outlives this call, so it is put back for later draws. EXPECT records a
        // failure and carries on, so a wrong count above does not skip this line.
        QvD3D11ForceGeneralPath(false);
        // Fixing the length lets the caller index two results with one counter without running
        // past either.
        pixels.resize(kW * kH * 4);
        return pixels;
    }
};

TEST_P(RectPathTest, SameBytesAsTheGeneralPath) {
    const RectCase& c = GetParam();
    // The reference is drawn once, with the default SIMD setting, and both variants are held
    // against it.
    std::vector<uint8_t> general = Scene(c, true);
    for (bool baseline : {false, true}) {   // the AVX2 and the SSE2 code
        QvD3D11UseBaselineSimd(baseline);
        std::vector<uint8_t> fast = Scene(c, false);
        QvD3D11UseBaselineSimd(false);
        int differences = 0;
        // Stopping at five differing bytes keeps a wholly wrong picture from flooding the log.
        for (size_t i = 0; i < fast.size() && differences < 5; ++i)
            if (fast[i] != general[i]) {
                ++differences;
                // Byte 1130 is pixel index 282, which is column 2 of row 4, channel 2. Channels
                // count in memory order, so channel 0 is blue on a BGRA target.
                ADD_FAILURE() << (baseline ? "SSE2" : "AVX2") << ": pixel (" << (i / 4) % kW << ", " << (i / 4) / kW
                              << ") channel " << i % 4 << ": " << (int)fast[i] << " instead of " << (int)general[i];
            }
    }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique, so
// two case names must not differ in punctuation alone. The cast matters because isalnum is
// undefined for negative values.
INSTANTIATE_TEST_SUITE_P(Cases, RectPathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RectCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return name;
                         });

// Draws the fast path must leave alone, drawn with it enabled, still match the general path:
// a rectangle split along crossing diagonals, rotated quads, culled triangles, depth.
class RectDeclineTest : public D3D11Test {};

TEST_F(RectDeclineTest, NonRectangularPairsAndCullingGoTheGeneralWay) {
    struct Shape {
        const char* name;
        std::vector<TestVertex> vertices;
        D3D11_CULL_MODE cull;
    };
    // These colours are whole 8-bit steps (51, 102, 153, 204), so the shape, not the colour, has
    // to be the reason for declining.
    auto at = [](float x, float y) { return V(x, y, 0.5f, 0.2f, 0.4f, 0.6f, 0.8f, 0, 0); };
    // In the first shape the top quarter of the square is covered twice and the bottom quarter not
    // at all. With alpha blending, filling it as one rectangle would visibly differ.
    const Shape shapes[] = {
        // The two triangles leave out neighbouring corners: they overlap in one half.
        {"overlapping halves", {at(4, 4), at(20, 4), at(4, 20), at(4, 4), at(20, 4), at(20, 20)}, D3D11_CULL_NONE},
        {"rotated quad", {at(10, 2), at(20, 10), at(2, 10), at(2, 10), at(20, 10), at(12, 20)}, D3D11_CULL_NONE},
        // One triangle of the pair faces away and is culled.
        {"half culled", {at(4, 4), at(20, 4), at(4, 20), at(4, 20), at(20, 20), at(20, 4)}, D3D11_CULL_BACK},
        {"odd triangle count", {at(4, 4), at(20, 4), at(4, 20)}, D3D11_CULL_NONE},
    };
    for (const Shape& s : shapes) {
        std::vector<uint8_t> pictures[2];
        // Index 0 is drawn with the fast path allowed and index 1 with the general path forced;
        // the counter must stand still in both.
        for (int general = 0; general < 2; ++general) {
            ID3D11Texture2D* target = nullptr;
            ID3D11RenderTargetView* view = MakeTarget(24, 24, RGBA, &target);
            Bind(view, 24, 24);
            SetRasterizer(s.cull);
            UseProgram(0);
            SetBlend(kAlpha);
            QvD3D11ForceGeneralPath(general != 0);
            uint64_t before = QvD3D11RectDrawCount();
            Draw(s.vertices, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 24, 24);
            // Read comes before the counter check because it waits for the draw; checked earlier,
            // the count could miss a draw still under way.
            pictures[general] = Read(target);
            QvD3D11ForceGeneralPath(false);
            EXPECT_EQ(QvD3D11RectDrawCount(), before) << s.name;
            pictures[general].resize(24 * 24 * 4);
        }
        EXPECT_EQ(pictures[0], pictures[1]) << s.name;
    }
}
}  // namespace
