// A textured, lit, depth-tested scene compared with a stored reference picture.
// QV_UPDATE_REFERENCE=1 rewrites the reference (after checking the new picture by eye).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QvD3D11TestUtil.h"
#include "QvTestSupport.h"
#include "platform/d3d11/QvReferenceShaders.h"

namespace {

// The field order is mirrored by the input layout in Render: 12 bytes of position, 12 of normal, 8
// of texture coordinate, 32 in all. A change here needs the same change to the offsets 0, 12 and
// 24 there.
struct MeshVertex { float p[3], n[3], t[2]; };

// A torus around the z axis, placed by a rotation about x and a translation.
void AddTorus(std::vector<MeshVertex>& v, std::vector<uint16_t>& idx, float angle, float dx, float dz) {
    // Each torus adds 25 x 13 = 325 vertices and 24 x 12 x 6 = 1728 indices.
    const int U = 24, Vs = 12;
    const float R = 0.6f, r = 0.25f, PI2 = 6.2831853f;
    // Indices start after whatever the caller's vector already holds, so the second torus begins
    // at 325. Everything must stay within 16 bits.
    uint16_t base = (uint16_t)v.size();
    float ca = std::cos(angle), sa = std::sin(angle);
    // Both loops run one step past the last segment. The seam vertices repeat a position but carry
    // different texture coordinates (u ends at 2, not back at 0), otherwise the last strip would
    // squeeze the whole texture in backwards.
    for (int i = 0; i <= U; ++i)
        for (int j = 0; j <= Vs; ++j) {
            float u = PI2 * i / U, w = PI2 * j / Vs;
            float n[3] = {std::cos(w) * std::cos(u), std::cos(w) * std::sin(u), std::sin(w)};
            float p[3] = {(R + r * std::cos(w)) * std::cos(u), (R + r * std::cos(w)) * std::sin(u), r * std::sin(w)};
            MeshVertex m{};
            m.p[0] = p[0] + dx;
            m.p[1] = p[1] * ca - p[2] * sa;
            m.p[2] = p[1] * sa + p[2] * ca + dz;
            // Normals get the rotation but not the translation, so they keep unit length.
            m.n[0] = n[0];
            m.n[1] = n[1] * ca - n[2] * sa;
            m.n[2] = n[1] * sa + n[2] * ca;
            m.t[0] = 2.0f * i / U;
            m.t[1] = 1.0f * j / Vs;
            v.push_back(m);
        }
    for (int i = 0; i < U; ++i)
        for (int j = 0; j < Vs; ++j) {
            // b is the vertex one ring further on, with the same j. For i = 0, j = 0 of the first
            // torus the triangles are 0, 13, 1 and 1, 13, 14. Both wind the same way, with (b - a)
            // x (a+1 - a) pointing outwards; reversing the order would make back-face culling
            // remove the other side.
            uint16_t a = (uint16_t)(base + i * (Vs + 1) + j), b = (uint16_t)(a + Vs + 1);
            idx.insert(idx.end(), {a, b, (uint16_t)(a + 1), (uint16_t)(a + 1), b, (uint16_t)(b + 1)});
        }
}

std::string ReferencePath() { return qvtest::SourceFile("tests/d3d11/picture_reference.ppm"); }

class PictureTest : public D3D11Test {
protected:
    static constexpr UINT W = 96, H = 72;
    // Returns W * H * 3 bytes, or an empty vector when a resource cannot be created. That failure
    // is recorded with ADD_FAILURE because GoogleTest's ASSERT macros cannot be used in a function
    // that returns a value.
    std::vector<uint8_t> Render();
};

// Two interlocking lit, textured tori with depth test and back-face culling; RGB bytes.
std::vector<uint8_t> PictureTest::Render() {
    ID3D11Texture2D* target = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &target);
    ID3D11DepthStencilView* dsv = MakeDepth(W, H, DXGI_FORMAT_D24_UNORM_S8_UINT);
    const float clear[4] = {0.1f, 0.1f, 0.15f, 1};
    context->ClearRenderTargetView(rtv, clear);
    Bind(rtv, W, H, dsv);
    SetDepth(TRUE, D3D11_COMPARISON_LESS);
    SetRasterizer(D3D11_CULL_BACK);
    // Two interlocking tori.
    std::vector<MeshVertex> vertices;
    std::vector<uint16_t> indices;
    AddTorus(vertices, indices, 0.5f, -0.35f, 0.0f);
    AddTorus(vertices, indices, 2.0f, 0.35f, 0.0f);
    D3D11_BUFFER_DESC vbd{(UINT)(vertices.size() * sizeof(MeshVertex)), D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA vinit{vertices.data(), 0, 0};
    ID3D11Buffer* vb = nullptr;
    if (device->CreateBuffer(&vbd, &vinit, &vb) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    D3D11_BUFFER_DESC ibd{(UINT)(indices.size() * 2), D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA iinit{indices.data(), 0, 0};
    ID3D11Buffer* ib = nullptr;
    if (device->CreateBuffer(&ibd, &iinit, &ib) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    UINT stride = sizeof(MeshVertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 0);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    Keep(vb);
    Keep(ib);
    // A checker texture with a generated mip chain, sampled trilinearly.
    std::vector<uint32_t> checker(32 * 32);
    // Cells are 4 texels wide, 8 by 8 of them. The bytes sit in memory as R, G, B, A on a
    // little-endian machine, so 0xff30c0f0 is red 240, green 192, blue 48.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) checker[y * 32 + x] = (((x / 4) + (y / 4)) & 1) ? 0xff30c0f0u : 0xffa03020u;
    // Zero mip levels asks for the full chain, 32 down to 1. GenerateMips requires both bind flags
    // as well as the misc flag.
    D3D11_TEXTURE2D_DESC td{32, 32, 0, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_GENERATE_MIPS};
    ID3D11Texture2D* texture = nullptr;
    if (device->CreateTexture2D(&td, nullptr, &texture) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    Keep(texture);
    // Only level 0 is uploaded, with a row pitch of 32 x 4 = 128 bytes. This has to come before
    // GenerateMips, which derives the smaller levels from it.
    context->UpdateSubresource(texture, 0, nullptr, checker.data(), 128, 0);
    ID3D11ShaderResourceView* srv = nullptr;
    if (device->CreateShaderResourceView(texture, nullptr, &srv) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    Keep(srv);
    context->GenerateMips(srv);
    context->PSSetShaderResources(0, 1, &srv);
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_WRAP);
    // Reference shaders and their constants: a perspective camera at z = -3 looking along +z.
    QvShaderBlob vsBlob, psBlob;
    QvMakeShaderBlob(&vsBlob, "qv.ref.lit.vs", 0);
    QvMakeShaderBlob(&psBlob, "qv.ref.lit.ps", 1);
    ID3D11VertexShader* vs = nullptr;
    ID3D11PixelShader* ps = nullptr;
    if (device->CreateVertexShader(&vsBlob, sizeof vsBlob, nullptr, &vs) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    if (device->CreatePixelShader(&psBlob, sizeof psBlob, nullptr, &ps) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ID3D11InputLayout* layout = nullptr;
    // The layout is checked against the vertex shader's input signature, hence the vertex blob
    // again.
    if (device->CreateInputLayout(elements, 3, &vsBlob, sizeof vsBlob, &layout) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    context->VSSetShader(Keep(vs), nullptr, 0);
    context->PSSetShader(Keep(ps), nullptr, 0);
    context->IASetInputLayout(Keep(layout));
    QvReferenceLitConstants k{};
    const float zn = 0.5f, zf = 10.0f, f = 1.0f / std::tan(0.5f), aspect = (float)W / H, camera = 2.2f;
    // Row vectors: clip = (x, y, z + camera, 1) x projection (depth mapped to [0, 1]).
    float m[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, zf / (zf - zn), 1, 0, 0, 0, 0};
    // With the eye at z = -2.2, w is z + 2.2. A point at z = -1.7 is 0.5 away and gets depth 0;
    // one at z = 7.8 is 10 away and gets 10 / 10 = 1.
    m[14] = camera * zf / (zf - zn) - zn * zf / (zf - zn);
    m[15] = camera;
    std::copy(m, m + 16, k.worldViewProj);
    // AddTorus has already rotated the normals, so no further transform is wanted. Three rows of
    // four floats.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::copy(identity, identity + 12, k.normalMatrix);
    const float light[4] = {0.3f, 0.5f, -0.81f, 0};
    std::copy(light, light + 4, k.lightDirection);
    for (int i = 0; i < 3; ++i) {
        k.lightColour[i] = 0.85f;
        k.ambient[i] = 0.2f;
    }
    for (float& c : k.material) c = 1.0f;
    D3D11_BUFFER_DESC cbd{sizeof k, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA cinit{&k, 0, 0};
    ID3D11Buffer* cb = nullptr;
    if (device->CreateBuffer(&cbd, &cinit, &cb) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    context->VSSetConstantBuffers(0, 1, &cb);
    Keep(cb);
    context->DrawIndexed((UINT)indices.size(), 0, 0);

    std::vector<uint8_t> image = Read(target);
    std::vector<uint8_t> rgb(W * H * 3);
    // Drops alpha, since a P6 picture stores three bytes per pixel.
    for (UINT i = 0; i < W * H; ++i)
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = image[i * 4 + c];
    return rgb;
}

TEST_F(PictureTest, LitTexturedDepthTestedMeshMatchesReference) {
    std::vector<uint8_t> rgb = Render();
    ASSERT_EQ(rgb.size(), (size_t)W * H * 3);
    // Any value counts, even 0. The test then carries on and compares against the file it has just
    // written.
    if (std::getenv("QV_UPDATE_REFERENCE")) {
        FILE* out = std::fopen(ReferencePath().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fprintf(out, "P6\n%u %u\n255\n", W, H);
        std::fwrite(rgb.data(), 1, rgb.size(), out);
        std::fclose(out);
    }
    FILE* in = std::fopen(ReferencePath().c_str(), "rb");
    ASSERT_NE(in, nullptr) << ReferencePath();
    unsigned w = 0, h = 0, max = 0;
    ASSERT_EQ(std::fscanf(in, "P6 %u %u %u", &w, &h, &max), 3);
    // Consumes the single newline after the maximum value. Trailing whitespace in the fscanf
    // format would instead skip every leading pixel byte that looks like whitespace, such as 32.
    std::fgetc(in);
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    std::vector<uint8_t> reference(W * H * 3);
    ASSERT_EQ(std::fread(reference.data(), 1, reference.size(), in), reference.size());
    std::fclose(in);
    // Within 3 levels per channel, except at most 0.5 % of pixels (edge rounding).
    int off = 0, maxDiff = 0;
    for (UINT i = 0; i < W * H; ++i) {
        int d = 0;
        // A pixel's difference is that of its worst channel. The bytes promote to int, so 10 - 13
        // gives 3, not a wrapped value.
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(rgb[i * 3 + c] - reference[i * 3 + c]));
        maxDiff = std::max(maxDiff, d);
        off += d > 3;
    }
    // 96 x 72 / 200 allows 34 pixels.
    EXPECT_LE(off, (int)(W * H) / 200) << "largest difference " << maxDiff;
    // The scene is not empty: most of the middle is covered.
    EXPECT_NE(rgb[(H / 2 * W + W / 2) * 3], 26);
}

// The device's other ways of drawing the same picture: its SSE2 code, and shading every passing
// quad as it comes instead of each pixel once for its last primitive; every one gives the bytes
// of the default.
TEST_F(PictureTest, BaselineSimdAndImmediateShadingDrawTheSamePicture) {
    std::vector<uint8_t> wide = Render();
    struct Variant {
        const char* name;
        bool baselineSimd, deferShading;
    };
    // Together with the default (false, true) these cover all four combinations of the two
    // switches.
    const Variant variants[] = {{"SSE2", true, true}, {"immediate shading", false, false}, {"SSE2, immediate shading", true, false}};
    for (const Variant& v : variants) {
        QvD3D11UseBaselineSimd(v.baselineSimd);
        QvD3D11DeferShading(v.deferShading);
        std::vector<uint8_t> other = Render();
        // Put back before the assertions, because a failing ASSERT_EQ returns at once and would
        // leave the variant switched on for later tests.
        QvD3D11UseBaselineSimd(false);
        QvD3D11DeferShading(true);
        ASSERT_EQ(wide.size(), other.size()) << v.name;
        size_t differing = 0;
        for (size_t i = 0; i < wide.size(); ++i) differing += wide[i] != other[i];
        // No tolerance here, unlike the reference comparison. Counting first gives one message per
        // variant instead of one per byte.
        EXPECT_EQ(differing, 0u) << v.name;
    }
}

}  // namespace
