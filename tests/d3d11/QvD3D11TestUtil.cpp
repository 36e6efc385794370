/*
 * Supplies the shader programs and the fixture that the device tests draw with. The programs are
 * plain functions over batches of vertices or pixels, kept in tables that a family function
 * indexes by the key in a shader blob. SetUp registers the families and creates the device; the
 * helpers then create objects, hand their references to Keep and mostly bind them on the context
 * at once. Draw turns pixel coordinates into clip space, and Read and Pixel bring results back.
 * TearDown releases everything and expects the device's count to reach zero.
 */
#include "QvD3D11TestUtil.h"

#include <cstring>

#include "platform/d3d11/QvReferenceShaders.h"

namespace {
// Arrays are indexed by element, component, then vertex, with elements in the order of kInputs.
// Colour lands in varyings 0 to 3 and the texture coordinate in 4 and 5, the slots the pixel
// programs read.
void TestVertexMain(const QvShaderEnv&, QvVertexBatch& b) {
    for (int k = 0; k < QV_VERTEX_BATCH; ++k) {
        for (int c = 0; c < 4; ++c) b.position[c][k] = b.in[0][c][k];
        for (int c = 0; c < 4; ++c) b.out[c][k] = b.in[1][c][k];
        b.out[4][k] = b.in[2][0][k];
        b.out[5][k] = b.in[2][1][k];
    }
}

// Pixels come in quads of four, so 3 quads fill lanes 0 to 11. The discard, two-target and
// dual-source programs call this first to fill output 0.
void PixelColour(const QvShaderEnv&, QvPixelBatch& b) {
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < b.quadCount * 4; ++i) b.out[0][c][i] = b.in[c][i];
}
void PixelTexture(const QvShaderEnv& env, QvPixelBatch& b) {
    QvSampleQuads(env, 0, 0, b.quadCount, b.in[4], b.in[5], nullptr, 0.0f, b.out[0][0], b.out[0][1], b.out[0][2],
                  b.out[0][3]);
}
void PixelDiscard(const QvShaderEnv& env, QvPixelBatch& b) {
    PixelColour(env, b);
    // Each lane has one bit in the mask, and the 64-bit one keeps the shift defined for lanes
    // above 31. An alpha of exactly 0.5 is kept.
    for (int i = 0; i < b.quadCount * 4; ++i)
        if (b.in[3][i] < 0.5f) b.discardMask |= 1ull << i;
}
// The inversion covers alpha too, so an opaque colour gives alpha 0 in the second target.
void PixelTwoTargets(const QvShaderEnv& env, QvPixelBatch& b) {
    PixelColour(env, b);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < b.quadCount * 4; ++i) b.out[1][c][i] = 1.0f - b.in[c][i];
}
void PixelDualSource(const QvShaderEnv& env, QvPixelBatch& b) {
    PixelColour(env, b);
    const float second[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < b.quadCount * 4; ++i) b.out[1][c][i] = second[c];
}

// Samples with the colour's red, green and blue as a direction (cube) or volume coordinate.
void PixelVolume(const QvShaderEnv& env, QvPixelBatch& b) {
    QvSampleQuads(env, 0, 0, b.quadCount, b.in[0], b.in[1], b.in[2], 0.0f, b.out[0][0], b.out[0][1], b.out[0][2],
                  b.out[0][3]);
}

// This order fixes the first index of b.in in TestVertexMain, so the two must change together.
const QvShaderInput kInputs[] = {{"POSITION", 0}, {"COLOR", 0}, {"TEXCOORD", 0}};
const QvShaderProgram kVertex = {QV_STAGE_VERTEX, "t.vs", kInputs, 3, TestVertexMain, 6, nullptr, 0, 0, nullptr};
// The colour and texture programs declare what they compute, so eligible draws take the
// device's rectangle path.
const QvPixelRecipe kColourRecipe{0, 0, 0, 0, -1};
const QvPixelRecipe kTextureRecipe{-1, 1, 4, 1, -1};
// The key of a "t.ps" blob is an index into this table, so reordering entries changes what
// UseProgram selects. The number after each function is how many outputs it writes; the next is 1
// for the discarding program alone.
const QvShaderProgram kPixel[] = {
    {QV_STAGE_PIXEL, "t.ps/colour", nullptr, 0, nullptr, 6, PixelColour, 1, 0, nullptr, &kColourRecipe},
    {QV_STAGE_PIXEL, "t.ps/texture", nullptr, 0, nullptr, 6, PixelTexture, 1, 0, nullptr, &kTextureRecipe},
    {QV_STAGE_PIXEL, "t.ps/discard", nullptr, 0, nullptr, 6, PixelDiscard, 1, 1, nullptr},
    {QV_STAGE_PIXEL, "t.ps/mrt", nullptr, 0, nullptr, 6, PixelTwoTargets, 2, 0, nullptr},
    {QV_STAGE_PIXEL, "t.ps/dual", nullptr, 0, nullptr, 6, PixelDualSource, 2, 0, nullptr},
    {QV_STAGE_PIXEL, "t.ps/volume", nullptr, 0, nullptr, 6, PixelVolume, 1, 0, nullptr},
};
// Emits the triangle and a copy moved right by half the clip space.
int GeometryTwice(const QvShaderEnv&, const float* in, int stride, float* out) {
    for (int copy = 0; copy < 2; ++copy)
        for (int k = 0; k < 3; ++k) {
            // Vertices of the second copy follow the first three: with a stride of 10 floats, copy
            // 1 and vertex 2 start at float 50.
            float* o = out + (copy * 3 + k) * stride;
            for (int c = 0; c < stride; ++c) o[c] = in[k * stride + c];
            // Component 3 is w, so adding it raises x/w by exactly 1 after the perspective divide,
            // whatever w is. Copy 0 adds nothing.
            o[0] += copy * 1.0f * o[3];
        }
    return 6;
}
const QvShaderProgram kGeometry = {QV_STAGE_GEOMETRY, "t.gs", nullptr, 0, nullptr, 6, nullptr, 0, 0, GeometryTwice};
const QvShaderProgram* GeometryVariant(uint32_t key) { return key == 0 ? &kGeometry : nullptr; }

const QvShaderProgram* VertexVariant(uint32_t key) { return key == 0 ? &kVertex : nullptr; }
// The bound must equal the number of entries in kPixel. A larger key yields null, which makes
// shader creation fail.
const QvShaderProgram* PixelVariant(uint32_t key) { return key < 6 ? &kPixel[key] : nullptr; }
}  // namespace

// Runs before every fixture test; registering the same function again under its name is accepted,
// so the repeats do no harm.
void RegisterTestShaders() {
    QvRegisterShaderFamily("t.vs", VertexVariant);
    QvRegisterShaderFamily("t.ps", PixelVariant);
    QvRegisterShaderFamily("t.gs", GeometryVariant);
    QvRegisterReferenceShaders();
}

// Tests also pass unregistered families and keys here and expect the refusal later, from shader
// creation.
QvShaderBlob TestBlob(const char* family, uint32_t key) {
    QvShaderBlob blob;
    QvMakeShaderBlob(&blob, family, key);
    return blob;
}

void D3D11Test::SetUp() {
    RegisterTestShaders();
    D3D_FEATURE_LEVEL level;
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                &level, &context),
              S_OK);
}

// Also runs when SetUp fails part way, hence the null checks on the context and device.
void D3D11Test::TearDown() {
    // Drops the context's references to bound objects, so that the releases below can be the last
    // ones.
    if (context) context->ClearState();
    // Newest first, so views go before the textures they were made from.
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) (*it)->Release();
    m_objects.clear();
    if (context) context->Release();
    if (device) {
        // Release returns the remaining count; anything above zero means a test left a reference
        // behind.
        EXPECT_EQ(device->Release(), 0u);
    }
}

// Only one initial-data record is passed, so data suits a texture with a single level. The pitch
// is in bytes: 8 for a row of two RGBA8 texels. Passing 0 for mips asks for the full chain.
ID3D11Texture2D* D3D11Test::MakeTexture(UINT width, UINT height, DXGI_FORMAT format, UINT bind, UINT mips,
                                        const void* data, UINT pitch) {
    D3D11_TEXTURE2D_DESC desc{width, height, mips, 1, format, {1, 0}, D3D11_USAGE_DEFAULT, bind, 0, 0};
    D3D11_SUBRESOURCE_DATA init{data, pitch, 0};
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&desc, data ? &init : nullptr, &texture), S_OK);
    return Keep(texture);
}

// The texture handed out is borrowed: the fixture holds its reference, and callers must not
// release it.
ID3D11RenderTargetView* D3D11Test::MakeTarget(UINT width, UINT height, DXGI_FORMAT format, ID3D11Texture2D** texture) {
    ID3D11Texture2D* t = MakeTexture(width, height, format, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    if (texture) *texture = t;
    ID3D11RenderTargetView* view = nullptr;
    EXPECT_EQ(device->CreateRenderTargetView(t, nullptr, &view), S_OK);
    const float black[4] = {0, 0, 0, 0};
    if (view) context->ClearRenderTargetView(view, black);
    return Keep(view);
}

ID3D11DepthStencilView* D3D11Test::MakeDepth(UINT width, UINT height, DXGI_FORMAT format) {
    ID3D11Texture2D* t = MakeTexture(width, height, format, D3D11_BIND_DEPTH_STENCIL);
    ID3D11DepthStencilView* view = nullptr;
    EXPECT_EQ(device->CreateDepthStencilView(t, nullptr, &view), S_OK);
    if (view) context->ClearDepthStencilView(view, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
    return Keep(view);
}

// Also resets culling and depth state, so a test that wants its own must call SetRasterizer or
// SetDepth after this. A null target binds no colour output, leaving only the depth view.
void D3D11Test::Bind(ID3D11RenderTargetView* target, UINT width, UINT height, ID3D11DepthStencilView* depth) {
    context->OMSetRenderTargets(target ? 1 : 0, &target, depth);
    D3D11_VIEWPORT vp{0, 0, (float)width, (float)height, 0, 1};
    context->RSSetViewports(1, &vp);
    SetRasterizer(D3D11_CULL_NONE);
    SetDepth(FALSE, D3D11_COMPARISON_ALWAYS, FALSE);
}

void D3D11Test::UseProgram(uint32_t pixelKey) {
    QvShaderBlob vsBlob = TestBlob("t.vs", 0), psBlob = TestBlob("t.ps", pixelKey);
    ID3D11VertexShader* vs = nullptr;
    ID3D11PixelShader* ps = nullptr;
    ASSERT_EQ(device->CreateVertexShader(&vsBlob, sizeof vsBlob, nullptr, &vs), S_OK);
    ASSERT_EQ(device->CreatePixelShader(&psBlob, sizeof psBlob, nullptr, &ps), S_OK);
    // The offsets follow TestVertex: 16 bytes of position, 16 of colour, then 8 of texture
    // coordinate, 40 in all.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 32, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ID3D11InputLayout* layout = nullptr;
    ASSERT_EQ(device->CreateInputLayout(elements, 3, &vsBlob, sizeof vsBlob, &layout), S_OK);
    context->VSSetShader(Keep(vs), nullptr, 0);
    context->PSSetShader(Keep(ps), nullptr, 0);
    context->IASetInputLayout(Keep(layout));
}

void D3D11Test::SetBlend(const D3D11_RENDER_TARGET_BLEND_DESC& rt) {
    D3D11_BLEND_DESC desc{};
    // Independent blending stays off in the zeroed description, so this entry governs all the
    // targets.
    desc.RenderTarget[0] = rt;
    ID3D11BlendState* state = nullptr;
    ASSERT_EQ(device->CreateBlendState(&desc, &state), S_OK);
    const float factor[4] = {0.3f, 0.6f, 0.9f, 0.2f};
    context->OMSetBlendState(Keep(state), factor, 0xffffffffu);
}

void D3D11Test::SetDepth(BOOL enable, D3D11_COMPARISON_FUNC func, BOOL write) {
    D3D11_DEPTH_STENCIL_DESC desc{};
    desc.DepthEnable = enable;
    desc.DepthWriteMask = write ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
    desc.DepthFunc = func;
    ID3D11DepthStencilState* state = nullptr;
    ASSERT_EQ(device->CreateDepthStencilState(&desc, &state), S_OK);
    context->OMSetDepthStencilState(Keep(state), 0);
}

void D3D11Test::SetRasterizer(D3D11_CULL_MODE cull, BOOL depthClip, INT bias, float slope) {
    // Clockwise triangles count as front faces, a bias clamp of 0 means no clamp, and scissoring
    // is off.
    D3D11_RASTERIZER_DESC desc{D3D11_FILL_SOLID, cull, FALSE, bias, 0.0f, slope, depthClip, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* state = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&desc, &state), S_OK);
    context->RSSetState(Keep(state));
}

void D3D11Test::SetSampler(D3D11_FILTER filter, D3D11_TEXTURE_ADDRESS_MODE address, float bias, float minLod, float maxLod) {
    D3D11_SAMPLER_DESC desc{filter, address, address, address, bias, 16, D3D11_COMPARISON_NEVER,
                            {0.25f, 0.5f, 0.75f, 1.0f}, minLod, maxLod};
    ID3D11SamplerState* state = nullptr;
    ASSERT_EQ(device->CreateSamplerState(&desc, &state), S_OK);
    context->PSSetSamplers(0, 1, &state);
    Keep(state);
}

void D3D11Test::Draw(const std::vector<TestVertex>& vertices, D3D11_PRIMITIVE_TOPOLOGY topology, UINT width, UINT height,
                     const std::vector<uint16_t>* indices) {
    std::vector<TestVertex> clip = vertices;
    for (TestVertex& v : clip) {
        // For a target 8 wide, x = 4 becomes 0 and x = 8 becomes 1. Pixel y grows downwards and
        // clip y upwards, so y = 0 becomes 1. No scaling by w is done, so w must be 1.
        v.pos[0] = v.pos[0] / (float)width * 2.0f - 1.0f;
        v.pos[1] = 1.0f - v.pos[1] / (float)height * 2.0f;
    }
    D3D11_BUFFER_DESC desc{(UINT)(clip.size() * sizeof(TestVertex)), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init{clip.data(), 0, 0};
    ID3D11Buffer* buffer = nullptr;
    ASSERT_EQ(device->CreateBuffer(&desc, &init, &buffer), S_OK);
    UINT stride = sizeof(TestVertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
    context->IASetPrimitiveTopology(topology);
    Keep(buffer);
    if (indices) {
        D3D11_BUFFER_DESC idesc{(UINT)(indices->size() * 2), D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA iinit{indices->data(), 0, 0};
        ID3D11Buffer* ib = nullptr;
        ASSERT_EQ(device->CreateBuffer(&idesc, &iinit, &ib), S_OK);
        context->IASetIndexBuffer(Keep(ib), DXGI_FORMAT_R16_UINT, 0);
        context->DrawIndexed((UINT)indices->size(), 0, 0);
    } else {
        context->Draw((UINT)clip.size(), 0);
    }
}

std::vector<uint8_t> D3D11Test::Read(ID3D11Resource* resource, UINT subresource) {
    // The result keeps its 4 MiB size whatever the subresource holds, so callers comparing whole
    // pictures must trim it first.
    std::vector<uint8_t> out(1 << 22);
    EXPECT_EQ(QvD3D11ReadSubresource(resource, subresource, out.data(), out.size(), 0), S_OK);
    return out;
}

uint32_t D3D11Test::Pixel(ID3D11Texture2D* texture, UINT x, UINT y) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    std::vector<uint8_t> data = Read(texture);
    uint32_t v;
    // Assumes four bytes a texel and tightly packed rows: in a texture 8 wide, (3, 3) starts at
    // byte (3 * 8 + 3) * 4 = 108.
    std::memcpy(&v, data.data() + ((size_t)y * desc.Width + x) * 4, 4);
    return v;
}
