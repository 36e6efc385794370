// The built-in shader families on representative keys: a quad drawn over a small target with
// the shader of a key, compared with what the family's table says it computes.
#include <cmath>

#include "GraphicsTestSupport.h"
#include "engine/graphics/QvTransform.h"

namespace {
using qvgfx::Channel;
using qvgfx::Rgba;
using qvgfx::VertexColour;

// Twelve four-byte fields with no padding: six floats of position and normal (24 bytes), two
// packed colours (8) and two texture coordinate pairs (16) make the 48 bytes asserted below. The
// struct goes to the draw call as raw memory, so moving or resizing a field shifts what the input
// layout reads for each one after it.
struct Vertex3DLit {
    float x, y, z, nx, ny, nz;
    uint32_t diffuse, specular;
    float u, v, u1, v1;
};
static_assert(sizeof(Vertex3DLit) == 48, "layout 5 stride");

// Gives each test a 4 x 4 target that is already selected for drawing and filled with blue. A test
// sets its shader and textures, draws one quad over the whole target and then judges a single
// pixel through Centre.
class ShaderFamilies : public qvgfx::RunningBackend {
protected:
    void SetUp() override {
        m_target = MakeTexture(4, 4);
        m_targetView = TargetOf(m_target);
        UseTarget(m_target, m_targetView, 4, 4);
        Fill(m_targetView, 0, 0, 1, 1);   // blue: what a discarded pixel keeps
    }
    // A texture of one colour in slot `stage`.
    void BindTexture(int stage, uint32_t rgba) {
        // The 16 entries are the 4 x 4 texels of the texture made on the next line, so the count
        // has to follow its size. With one colour throughout, the sampled value does not depend on
        // texture coordinates or filtering.
        std::vector<uint32_t> pixels(16, rgba);
        D3D11_SetTexture(stage, ViewOf(MakeTexture(4, 4, &pixels)));
    }
    void DrawQuad2D(uint32_t colour) {
        // Two triangles that share the diagonal from (4, 0) to (0, 4) and cover the 4 x 4 target,
        // with positions given in target pixels. All corners carry the same colour, so
        // interpolation leaves it unchanged.
        const Vertex2DTex quad[6] = {{0, 0, 0, 1, colour, 0, 0}, {4, 0, 0, 1, colour, 1, 0}, {0, 4, 0, 1, colour, 0, 1},
                                     {4, 0, 0, 1, colour, 1, 0}, {4, 4, 0, 1, colour, 1, 1}, {0, 4, 0, 1, colour, 0, 1}};
        ASSERT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX2D_TEX, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, quad, 6, 1), 0);
    }
    // Index 2 * 4 + 1 = 9 is column 1 of row 2. Its centre, (1.5, 2.5), lies on the diagonal
    // shared by the two triangles; the rasteriser's fill rule gives such a pixel to just one of
    // them, so it is shaded once.
    uint32_t Centre() { return Read(m_target)[2 * 4 + 1]; }

    ID3D11Texture2D* m_target = nullptr;
    ID3D11RenderTargetView* m_targetView = nullptr;
};

// Expected values are in 0-255 steps and may be fractions, such as 127.5 or 100 * 128 / 255 =
// 50.2. The tolerance of 1.5 steps absorbs the rounding to 8 bits.
void ExpectColour(uint32_t pixel, const double expected[4]) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(Channel(pixel, c), expected[c], 1.5) << "channel " << c;
}

TEST_F(ShaderFamilies, FixedFunctionFamiliesFollowTheirTable) {
    struct Case {
        const char* what;
        int textured;
        // In textured rows alphaTest holds the comparison itself: it is part of the shader key,
        // and with testFunc left at 0 it is also what the device-side test receives.
        int shaderClass, kind, alphaTest;   // untextured: alphaTest 0/1 selects the key
        int testFunc, testReference;        // the device-side alpha test (comparison, 0-255)
        uint32_t vertex;                    // r, g, b, a
        uint32_t texel, blendTexel;
        // Only the first entry is looked at to recognise a discard, so a row can write {-1} and
        // leave the other three at zero.
        double expected[4];                 // -1: the pixel is discarded (background stays)
    };
    const uint32_t white = Rgba(255, 255, 255, 255);
    // The expected values are worked out by hand. Multiply moves each channel from white towards
    // the colour by its alpha: 255 + (100 - 255) * 128 / 255 = 177.2. Full value divides by the
    // largest channel, so (100, 50, 25) is scaled by 2.55 to (255, 127.5, 63.75). Inverted
    // premultiplied turns blue 55 into 200 and scales it by 51 / 255, giving 40.
    const Case cases[] = {
        {"untextured plain", 0, 0, 0, 0, 0, 0, Rgba(200, 100, 50, 255), 0, 0, {200, 100, 50, 255}},
        {"untextured inverted", 0, 2, 0, 0, 0, 0, Rgba(200, 100, 50, 255), 0, 0, {55, 155, 205, 255}},
        {"untextured multiply keeps transparent parts", 0, 1, 0, 0, 0, 0, Rgba(100, 200, 0, 128), 0, 0,
         {255 + (100 - 255) * 128 / 255.0, 255 + (200 - 255) * 128 / 255.0, 255 - 128, 128}},
        {"untextured alpha test fails", 0, 0, 0, 1, D3D11_COMPARISON_GREATER, 128, Rgba(10, 20, 30, 100), 0, 0, {-1}},
        {"untextured alpha test passes", 0, 0, 0, 1, D3D11_COMPARISON_GREATER, 128, Rgba(10, 20, 30, 200), 0, 0,
         {10, 20, 30, 200}},
        {"modulate", 1, 0, TEXKIND_MODULATE, 0, 0, 0, Rgba(255, 128, 255, 255), Rgba(200, 100, 50, 128), 0,
         {200, 100 * 128 / 255.0, 50, 128}},
        {"opaque texture ignores its alpha", 1, 0, TEXKIND_OPAQUE, 0, 0, 0, white, Rgba(200, 100, 50, 128), 0,
         {200, 100, 50, 255}},
        {"premultiplied", 1, 4, TEXKIND_MODULATE, 0, 0, 0, white, Rgba(200, 100, 50, 128), 0,
         {200 * 128 / 255.0, 100 * 128 / 255.0, 50 * 128 / 255.0, 128}},
        {"full value", 1, 3, TEXKIND_MODULATE, 0, 0, 0, white, Rgba(100, 50, 25, 255), 0, {255, 127.5, 63.75, 255}},
        {"full value of grey is white", 1, 6, TEXKIND_MODULATE, 0, 0, 0, white, Rgba(90, 90, 90, 255), 0,
         {255, 255, 255, 255}},
        {"inverted premultiplied", 1, 5, TEXKIND_MODULATE, 0, 0, 0, white, Rgba(255, 0, 55, 51), 0,
         {0, 51, 200 * 51 / 255.0, 51}},
        {"alpha test less fails", 1, 0, TEXKIND_MODULATE, D3D11_COMPARISON_LESS, 0, 100, white,
         Rgba(1, 2, 3, 128), 0, {-1}},
        {"alpha test less passes", 1, 0, TEXKIND_MODULATE, D3D11_COMPARISON_LESS, 0, 100, white,
         Rgba(1, 2, 3, 64), 0, {1, 2, 3, 64}},
        {"alpha test never", 1, 2, TEXKIND_OPAQUE, D3D11_COMPARISON_NEVER, 0, 0, white, white, 0, {-1}},
        {"blend texture multiplies", 1, 0, TEXKIND_BLEND_MULTIPLY, 0, 0, 0, white, Rgba(200, 100, 50, 255),
         Rgba(128, 255, 0, 255), {200 * 128 / 255.0, 100, 0, 255}},
        {"dissolve below the ratio shows", 1, 0, TEXKIND_BLEND_DISSOLVE, 0, 0, 0, white, Rgba(9, 8, 7, 255),
         Rgba(51, 0, 0, 255), {9, 8, 7, 255}},
        {"dissolve above the ratio hides", 1, 0, TEXKIND_BLEND_DISSOLVE, 0, 0, 0, white, Rgba(9, 8, 7, 255),
         Rgba(204, 0, 0, 255), {9, 8, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The target is refilled for each row because a discarded pixel keeps what was there;
        // without this, a discard would show the previous row's colour instead of blue.
        Fill(m_targetView, 0, 0, 1, 1);
        int index = c.textured ? TexturedPixelShaderIndex(c.shaderClass, c.kind, c.alphaTest)
                               : UntexturedPixelShaderIndex(c.shaderClass, c.alphaTest);
        ASSERT_GE(index, 0);
        D3D11_SetPixelShader(c.textured ? GetTexturedPixelShader(index) : GetUntexturedPixelShader(index));
        // An explicit testFunc wins over the key's alphaTest. Untextured rows that test alpha must
        // therefore give one: their alphaTest is just the flag 1, which as a comparison would mean
        // D3D11_COMPARISON_NEVER. Example: GREATER with reference 128 drops alpha 100 and passes
        // alpha 200.
        D3D11_SetAlphaTest(c.testFunc ? c.testFunc : (c.alphaTest ? c.alphaTest : 0), c.testReference);
        if (c.textured) BindTexture(0, c.texel);
        if (c.blendTexel) BindTexture(1, c.blendTexel);
        // The dissolve rows depend on the 0.5 written here: a blend texel with red 51 is 0.2 and
        // shows the image, one with red 204 is 0.8 and hides it by bringing alpha to 0. The floats
        // are written through a plain pointer, so the buffer is marked dirty before the draw.
        float* blendGraph = CommonFloats(CB_PSBase, kPSBaseBlendGraph);
        blendGraph[0] = 0.5f;
        blendGraph[1] = 1.0f / 255.0f;
        MarkCommonDirty(CB_PSBase);
        DrawQuad2D(VertexColour(Channel(c.vertex, 0), Channel(c.vertex, 1), Channel(c.vertex, 2), Channel(c.vertex, 3)));
        uint32_t pixel = Centre();
        // Discards are compared exactly, with no tolerance, because the blue background consists
        // of channel values 0 and 1, which 8 bits hold without rounding.
        if (c.expected[0] < 0) {
            EXPECT_EQ(pixel, Rgba(0, 0, 255, 255));
        } else {
            ExpectColour(pixel, c.expected);
        }
        // Both slots are emptied so that a later row without a texture or blend texture does not
        // draw with the ones bound here.
        D3D11_SetTexture(0, nullptr);
        D3D11_SetTexture(1, nullptr);
    }
}

TEST_F(ShaderFamilies, IndexTablesCoverTheGroups) {
    // Seven classes times two alpha-test states give 14 untextured shaders, so the largest key
    // maps to 13. Seven classes, four kinds and eight alpha tests give 224 textured ones, the last
    // being 223. The three refused keys each go one past a single limit: class 7, kind 4 and alpha
    // test 8.
    EXPECT_EQ(UntexturedPixelShaderIndex(6, 1), 13);
    EXPECT_EQ(TexturedPixelShaderIndex(6, 3, 7), 223);
    EXPECT_EQ(UntexturedPixelShaderIndex(7, 0), -1);
    EXPECT_EQ(TexturedPixelShaderIndex(0, 4, 0), -1);
    EXPECT_EQ(TexturedPixelShaderIndex(0, 0, 8), -1);
    for (int i = 0; i < 14; ++i) EXPECT_NE(GetUntexturedPixelShader(i), nullptr);
    for (int i = 0; i < 224; ++i) EXPECT_NE(GetTexturedPixelShader(i), nullptr);
    for (int v = 0; v < 5; ++v) {
        EXPECT_NE(GetMaskPixelShader(0, v), nullptr);
        EXPECT_NE(GetMaskPixelShader(1, v), nullptr);
    }
    EXPECT_EQ(GetMaskPixelShader(0, 5), nullptr);
}

TEST_F(ShaderFamilies, MaskShadersScaleAlphaByTheMaskChannel) {
    struct Case {
        int inverted, variant;
        double alpha;
    };
    // image alpha 255, mask (r 51, g 102, b 153, a 204)
    const Case cases[] = {{0, 0, 51}, {0, 2, 102}, {0, 4, 204}, {1, 0, 204}, {1, 3, 102}};
    // The image is opaque, so the resulting alpha is the mask value itself. Variants 0, 2 and 4
    // pick red 51, green 102 and alpha 204; the inverted shaders give 255 - 51 = 204 for variant 0
    // and 255 - 153 = 102 for variant 3. The image's own colour must come through unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inverted << "/" << c.variant);
        Fill(m_targetView, 0, 0, 1, 1);
        D3D11_SetPixelShader(GetMaskPixelShader(c.inverted, c.variant));
        BindTexture(0, Rgba(10, 20, 30, 255));
        BindTexture(1, Rgba(51, 102, 153, 204));
        DrawQuad2D(VertexColour(255, 255, 255, 255));
        const double expected[4] = {10, 20, 30, c.alpha};
        ExpectColour(Centre(), expected);
    }
}

TEST_F(ShaderFamilies, ThreeDimensionalShadersApplyFogAndLighting) {
    D3D11_SetPixelShader(GetUntexturedPixelShader(0));
    // The world, view and projection matrices are identities: positions are clip coordinates.
    Matrix4D identity;
    MatrixIdentityD(&identity);
    SetWorldTransformD(identity);
    SetViewTransformD(identity);
    SetProjectionTransformD(identity);
    Ensure3DTransforms(0);
    const float fogColour[4] = {0, 0, 1, 1};
    D3D11_SetFogColour(fogColour);
    D3D11_SetFogMode(3);
    D3D11_SetFogStartEnd(0.0f, 1.0f);
    D3D11_SetFogEnable(1);
    uint32_t red = VertexColour(200, 0, 0, 255);
    const Vertex3D quad[6] = {{-1, 1, 0.5f, red}, {1, 1, 0.5f, red}, {-1, -1, 0.5f, red},
                              {1, 1, 0.5f, red},  {1, -1, 0.5f, red}, {-1, -1, 0.5f, red}};
    ASSERT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX3D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, quad, 6, 1), 0);
    // Fog runs from 0 to 1 and the quad lies at depth 0.5, so the result is half vertex colour and
    // half fog colour: red 200 * 0.5 = 100 and blue 255 * 0.5 = 127.5.
    const double fogged[4] = {100, 0, 127.5, 255};
    ExpectColour(Centre(), fogged);
    // Fog has to be off before the lighting cases, whose expected colours contain no share of
    // blue.
    D3D11_SetFogEnable(0);

    // Starts from the cached light so that the fields not set below keep their current values.
    D3D11Light light = g_D3D11.cache.lights[0];
    light.kind = 3;
    light.direction[0] = 0;
    light.direction[1] = 0;
    light.direction[2] = 1;   // shining into the screen
    D3D11_SetLight(0, light);
    D3D11_SetLightEnable(0, 1);
    D3D11_SetLighting(1);
    struct Case {
        float normalZ;
        double expected[4];
    };
    // The light travels along +z. A normal of -1 points back at it and receives the full red of
    // 200; a normal of +1 points away and receives nothing, which also shows that no ambient share
    // is added.
    const Case cases[] = {{-1.0f, {200, 0, 0, 255}}, {1.0f, {0, 0, 0, 255}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.normalZ);
        Vertex3DLit lit[6];
        const float corners[6][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, 1}, {1, -1}, {-1, -1}};
        for (int i = 0; i < 6; ++i)
            lit[i] = Vertex3DLit{corners[i][0], corners[i][1], 0.5f, 0, 0, c.normalZ, red, 0, 0, 0, 0, 0};
        ASSERT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX3D_LIT, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, lit, 6, 1), 0);
        ExpectColour(Centre(), c.expected);
    }
}

}  // namespace
