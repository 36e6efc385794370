// Texture sampling and formats: addressing, filtering, mip selection, cube and volume
// textures, every format written and read back.
#include <cmath>
#include <cstring>

#include "QvD3D11TestUtil.h"

namespace {

// Checks what a pixel shader reads from textures: address modes, filters, mip choice, cube faces,
// volume slices, colour formats and compressed blocks. Most tests take one path: build a texture,
// choose the sampler with SetSampler, call Sample to draw the texture over a float target, and
// compare the returned pixels with numbers worked out by hand. Sample leaves the sampler alone, so
// SetSampler has to come first. The cube and volume test draws by itself with another program,
// because its coordinates have three components.
class SamplingTest : public D3D11Test {
protected:
    // Draws the texture over a W x H float target with u from u0 to u1 (left to right) and v from
    // v0 to v1 (top to bottom) and returns the RGBA floats.
    std::vector<float> Sample(ID3D11Texture2D* texture, UINT W, UINT H, float u0, float u1, float v0, float v1,
                              const D3D11_SHADER_RESOURCE_VIEW_DESC* viewDesc = nullptr) {
        ID3D11Texture2D* target = nullptr;
        // A 32-bit float target keeps the sampled values unrounded, so small tolerances measure
        // the sampler and not the precision of the target.
        ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R32G32B32A32_FLOAT, &target);
        ID3D11ShaderResourceView* srv = nullptr;
        // ASSERT_EQ would not compile here, since it returns without a value from a function that
        // returns a vector. A null viewDesc gives a view of the whole texture.
        EXPECT_EQ(device->CreateShaderResourceView(texture, viewDesc, &srv), S_OK);
        Bind(rtv, W, H);
        context->PSSetShaderResources(0, 1, &srv);
        Keep(srv);
        UseProgram(1);
        float w = (float)W, h = (float)H;
        // Two triangles cover the target and u and v run linearly across it. Pixel i is sampled at
        // its centre, u0 + (i + 0.5) / W * (u1 - u0), so the target size and the range together
        // set both the sampled positions and the texels per pixel.
        Draw({V(0, 0, 0.5f, 1, 1, 1, 1, u0, v0), V(w, 0, 0.5f, 1, 1, 1, 1, u1, v0), V(0, h, 0.5f, 1, 1, 1, 1, u0, v1),
              V(w, 0, 0.5f, 1, 1, 1, 1, u1, v0), V(w, h, 0.5f, 1, 1, 1, 1, u1, v1), V(0, h, 0.5f, 1, 1, 1, 1, u0, v1)},
             D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
        std::vector<uint8_t> raw = Read(target);
        std::vector<float> out(W * H * 4);
        // out.size() counts floats, hence the factor 4 for bytes. The copy needs raw to hold W * H
        // * 16 bytes with no padding between rows.
        std::memcpy(out.data(), raw.data(), out.size() * 4);
        return out;
    }
    // i counts pixels row by row, four floats each, so an i below the width stays in the top row.
    // A stored byte of 10 is sampled as 10 / 255 and comes back as 10.
    static float Red255(const std::vector<float>& image, UINT i) { return image[i * 4] * 255.0f; }
};

// Twelve pixels over u from -1 to 2 move 0.25 of u, or one texel, per pixel. Pixel 0 is at u =
// -0.875, position -3.5, which lies in texel -4; pixel 4 is at u = 0.125, the middle of texel 0.
// Sampling at texel centres keeps rounding from tipping a pixel into the neighbouring texel.
TEST_F(SamplingTest, AddressModesWithPointSampling) {
    // Four texels with red 10, 20, 30, 40 sampled at texel positions -4 .. 7.
    const uint32_t texels[4] = {10, 20, 30, 40};
    ID3D11Texture2D* texture = MakeTexture(4, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 1, texels, 16);
    // 0.25 * 255 is 63.75, which is within the 0.5 tolerance of 64.
    const int B = 64;   // border red 0.25
    struct Case { D3D11_TEXTURE_ADDRESS_MODE mode; int expected[12]; };
    // MIRROR and MIRROR_ONCE agree up to texel 3. From texel 4 on the first turns back (40, 30,
    // 20, 10) while the second holds 40.
    const Case cases[] = {
        {D3D11_TEXTURE_ADDRESS_WRAP, {10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}},
        {D3D11_TEXTURE_ADDRESS_MIRROR, {40, 30, 20, 10, 10, 20, 30, 40, 40, 30, 20, 10}},
        {D3D11_TEXTURE_ADDRESS_CLAMP, {10, 10, 10, 10, 10, 20, 30, 40, 40, 40, 40, 40}},
        {D3D11_TEXTURE_ADDRESS_BORDER, {B, B, B, B, 10, 20, 30, 40, B, B, B, B}},
        {D3D11_TEXTURE_ADDRESS_MIRROR_ONCE, {40, 30, 20, 10, 10, 20, 30, 40, 40, 40, 40, 40}},
    };
    for (const Case& c : cases) {
        SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, c.mode);
        std::vector<float> image = Sample(texture, 12, 2, -1.0f, 2.0f, 0.5f, 0.5f);
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(Red255(image, i), c.expected[i], 0.5f) << c.mode << " pixel " << i;
    }
}

TEST_F(SamplingTest, LinearFilteringInterpolatesBetweenTexelCentres) {
    const uint32_t texels[2] = {0, 255};
    ID3D11Texture2D* texture = MakeTexture(2, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 1, texels, 8);
    // Both modes share one expectation: the neighbour just outside an edge is the edge texel
    // itself, whether clamped or mirrored.
    for (D3D11_TEXTURE_ADDRESS_MODE mode : {D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_MIRROR}) {
        SetSampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR, mode);
        std::vector<float> image = Sample(texture, 8, 2, 0.0f, 1.0f, 0.5f, 0.5f);
        for (int i = 0; i < 8; ++i) {
            float x = (i + 0.5f) / 4.0f - 0.5f;   // texel-space position
            // Texel centres lie at whole numbers here. Pixel 0 is at -0.375 and clamps to 0, pixel
            // 3 is at 0.375 and gives 95.6, pixel 7 is at 1.375 and clamps to 255.
            float expected = 255.0f * std::clamp(x, 0.0f, 1.0f);
            EXPECT_NEAR(Red255(image, i), expected, 1.0f) << mode << " pixel " << i;
        }
    }
    // Wrapping blends the last texel with the first.
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_WRAP);
    std::vector<float> image = Sample(texture, 8, 2, 0.0f, 1.0f, 0.5f, 0.5f);
    EXPECT_NEAR(Red255(image, 0), 255.0f * 0.375f, 1.0f);   // 0.375 of texel 1 (at -1), 0.625 of texel 0
    EXPECT_NEAR(Red255(image, 7), 255.0f * 0.625f, 1.0f);   // 0.625 of texel 1, 0.375 of texel 0 (at 2)
}

// One repeat of the 8 x 8 texture over size x size pixels moves 8 / size texels per pixel, so the
// level before bias is log2(8 / size): 0, 1, 2 and 3 for sizes 8, 4, 2 and 1. Each level has its
// own colour, so the colour read tells which level was chosen.
TEST_F(SamplingTest, MipLevelChosenPerQuadWithBiasAndRange) {
    // Levels of an 8 x 8 texture in solid red, green, blue and white.
    const uint32_t colours[4] = {0xff0000ffu, 0xff00ff00u, 0xffff0000u, 0xffffffffu};
    std::vector<uint32_t> levels[4];
    std::vector<D3D11_SUBRESOURCE_DATA> init;
    for (int l = 0; l < 4; ++l) {
        UINT side = 8u >> l;
        levels[l].assign(side * side, colours[l]);
        // init holds bare pointers into levels, so those vectors must stay unchanged until
        // CreateTexture2D has read them.
        init.push_back({levels[l].data(), side * 4, 0});
    }
    D3D11_TEXTURE2D_DESC desc{8, 8, 4, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, init.data(), &texture), S_OK);
    Keep(texture);
    // Finds the level whose colour matches the first pixel; a blend of two levels matches none and
    // gives -1. Alpha is not compared because it is 0xff in all four colours.
    auto level = [&](const std::vector<float>& image) {
        for (int l = 0; l < 4; ++l) {
            uint32_t c = colours[l];
            if (std::fabs(image[0] - (float)(c & 255) / 255) < 0.01f && std::fabs(image[1] - (float)((c >> 8) & 255) / 255) < 0.01f &&
                std::fabs(image[2] - (float)((c >> 16) & 255) / 255) < 0.01f)
                return l;
        }
        return -1;
    };
    struct Case { UINT size; float bias, minLod, maxLod; int expected; };
    // The bias is added first, then the sum is limited by minLod, maxLod and the levels that
    // exist. Size 8 with bias 2.4 goes to the nearest level, 2; size 2 wants level 2 but maxLod 1
    // holds it at 1; size 1 with bias 5 reaches 8 and ends at the last level, 3.
    const Case cases[] = {
        {8, 0, 0, 100, 0}, {4, 0, 0, 100, 1}, {2, 0, 0, 100, 2}, {1, 0, 0, 100, 3},
        {8, 1, 0, 100, 1}, {8, 2.4f, 0, 100, 2}, {4, -1, 0, 100, 0}, {8, 0, 2, 100, 2}, {2, 0, 0, 1, 1}, {1, 5, 0, 100, 3},
    };
    for (const Case& c : cases) {
        SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_WRAP, c.bias, c.minLod, c.maxLod);
        std::vector<float> image = Sample(texture, c.size, c.size, 0, 1, 0, 1);
        EXPECT_EQ(level(image), c.expected) << c.size << " bias " << c.bias << " min " << c.minLod << " max " << c.maxLod;
    }
    // Trilinear: half-way between levels 0 and 1 blends red and green equally.
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_WRAP);
    // A range of sqrt(2) over 8 pixels moves 8 * sqrt(2) / 8 = 1.414 texels per pixel, and log2 of
    // that is 0.5.
    std::vector<float> image = Sample(texture, 8, 8, 0, std::sqrt(2.0f), 0, std::sqrt(2.0f));
    EXPECT_NEAR(image[0], 0.5f, 0.02f);
    EXPECT_NEAR(image[1], 0.5f, 0.02f);
    // A view starting at level 2 sees blue as its most detailed level.
    D3D11_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    // The first number is the most detailed level and the second the level count, so the view
    // holds levels 2 and 3. Two pixels across the 2 x 2 level is one texel per pixel, which
    // selects the view's own level 0.
    view.Texture2D = {2, 2};
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_WRAP);
    EXPECT_EQ(level(Sample(texture, 2, 2, 0, 1, 0, 1, &view)), 2);
}

TEST_F(SamplingTest, MinifiedCheckerboardReadsItsGeneratedAverage) {
    std::vector<uint32_t> board(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) board[y * 8 + x] = ((x + y) & 1) ? 0xffffffffu : 0xff000000u;
    // Zero mip levels asks for the full chain of 8, 4, 2 and 1. GenerateMips needs the misc flag
    // and both bind flags.
    D3D11_TEXTURE2D_DESC desc{8, 8, 0, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_GENERATE_MIPS};
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    Keep(texture);
    // Level 0 has to be filled before GenerateMips, which derives the smaller levels from it. The
    // row pitch is 8 texels * 4 bytes = 32.
    context->UpdateSubresource(texture, 0, nullptr, board.data(), 32, 0);
    ID3D11ShaderResourceView* srv = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &srv), S_OK);
    context->GenerateMips(srv);
    srv->Release();
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_WRAP);
    std::vector<float> full = Sample(texture, 8, 8, 0, 1, 0, 1);
    std::vector<float> half = Sample(texture, 4, 4, 0, 1, 0, 1);
    // Each level 1 texel covers two black and two white cells, an average of 127.5. Eight bits can
    // only hold 127 or 128, both 0.5 away, so the tolerance accepts either.
    for (UINT i = 0; i < 16; ++i) EXPECT_NEAR(Red255(half, i), 127.5f, 0.6f) << i;
    // Neighbouring cells are still pure black and white, so the 8 x 8 draw reads level 0 and
    // generating the mips left it unchanged.
    EXPECT_EQ(Red255(full, 0), 0.0f);
    EXPECT_EQ(Red255(full, 1), 255.0f);
}

TEST_F(SamplingTest, CubeFacesAndVolumeSlices) {
    // A 1 x 1 cube whose faces have red 10, 20, ... 60; directions pick the faces.
    uint32_t faces[6];
    D3D11_SUBRESOURCE_DATA init[6];
    for (int f = 0; f < 6; ++f) {
        faces[f] = 10u * (f + 1);
        init[f] = {&faces[f], 4, 0};
    }
    D3D11_TEXTURE2D_DESC desc{1, 1, 1, 6, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_TEXTURECUBE};
    ID3D11Texture2D* cube = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, init, &cube), S_OK);
    Keep(cube);
    ID3D11ShaderResourceView* srv = nullptr;
    // With no description the view takes its kind from the resource, so the cube flag in desc is
    // what makes this a cube view.
    ASSERT_EQ(device->CreateShaderResourceView(cube, nullptr, &srv), S_OK);
    Keep(srv);
    ID3D11Texture2D* target = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, &target);
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP);
    // The component of largest magnitude picks the face, in the D3D11 order +X, -X, +Y, -Y, +Z,
    // -Z. The rows follow that order, so row f must read faces[f].
    const float directions[6][3] = {{1, 0.2f, 0.1f}, {-1, 0.1f, 0.2f}, {0.1f, 1, 0.2f}, {0.2f, -1, 0.1f}, {0.1f, 0.2f, 1}, {0.2f, 0.1f, -1}};
    for (int f = 0; f < 6; ++f) {
        Bind(rtv, 2, 2);
        context->PSSetShaderResources(0, 1, &srv);
        UseProgram(5);
        const float* d = directions[f];
        // The direction travels in the vertex colour and is the same at all six vertices, so the
        // whole target shows a single face.
        Draw({V(0, 0, 0.5f, d[0], d[1], d[2]), V(2, 0, 0.5f, d[0], d[1], d[2]), V(0, 2, 0.5f, d[0], d[1], d[2]),
              V(2, 0, 0.5f, d[0], d[1], d[2]), V(2, 2, 0.5f, d[0], d[1], d[2]), V(0, 2, 0.5f, d[0], d[1], d[2])},
             D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 2, 2);
        EXPECT_EQ(Pixel(target, 1, 1) & 0xff, faces[f]) << "face " << f;
    }
    // A 2 x 2 x 2 volume: the third coordinate selects the slice.
    uint32_t voxels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    D3D11_TEXTURE3D_DESC vdesc{2, 2, 2, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    // A row is 2 texels * 4 bytes = 8 and a slice is 2 rows = 16.
    D3D11_SUBRESOURCE_DATA vinit{voxels, 8, 16};
    ID3D11Texture3D* volume = nullptr;
    ASSERT_EQ(device->CreateTexture3D(&vdesc, &vinit, &volume), S_OK);
    Keep(volume);
    ID3D11ShaderResourceView* vsrv = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(volume, nullptr, &vsrv), S_OK);
    Keep(vsrv);
    for (int z = 0; z < 2; ++z) {
        Bind(rtv, 2, 2);
        context->PSSetShaderResources(0, 1, &vsrv);
        UseProgram(5);
        // The slice centres lie at 0.25 and 0.75. With u = 0.75 and v = 0.25 the texel is x 1, y
        // 0, so slice 0 reads voxels[1] = 2 and slice 1 reads voxels[4 + 1] = 6.
        float w = z ? 0.75f : 0.25f;
        Draw({V(0, 0, 0.5f, 0.75f, 0.25f, w), V(2, 0, 0.5f, 0.75f, 0.25f, w), V(0, 2, 0.5f, 0.75f, 0.25f, w),
              V(2, 0, 0.5f, 0.75f, 0.25f, w), V(2, 2, 0.5f, 0.75f, 0.25f, w), V(0, 2, 0.5f, 0.75f, 0.25f, w)},
             D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 2, 2);
        EXPECT_EQ(Pixel(target, 0, 0) & 0xff, z ? 6u : 2u) << "slice " << z;
    }
}

// bytes.size() also serves as the texel size when the test picks single texels out of the image
// that Read returns.
struct FormatCase {
    DXGI_FORMAT format;
    std::vector<uint8_t> bytes;   // (1, 0.5, 0.25, 0.75) stored in the format
    int channels;                 // channels the format keeps (1 to 4); 5 = colour without alpha
};

std::vector<uint8_t> Floats(std::initializer_list<float> f) {
    std::vector<uint8_t> out(f.size() * 4);
    std::memcpy(out.data(), f.begin(), out.size());
    return out;
}

TEST_F(SamplingTest, EveryFormatWrittenAndReadBack) {
    // Channels are rounded to the nearest step: 0.5 * 255 = 127.5 becomes 128 and 0.75 * 255 =
    // 191.25 becomes 191. Packed formats are low byte first: B5G6R5 has red 31 << 11, green 32 <<
    // 5 and blue 8, together 0xfc08, stored as 0x08, 0xfc.
    const FormatCase cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, {255, 128, 64, 191}, 4},
        {DXGI_FORMAT_B8G8R8A8_UNORM, {64, 128, 255, 191}, 4},
        {DXGI_FORMAT_B8G8R8X8_UNORM, {64, 128, 255, 255}, 5},
        {DXGI_FORMAT_B5G6R5_UNORM, {0x08, 0xfc}, 5},
        {DXGI_FORMAT_B5G5R5A1_UNORM, {0x08, 0xfe}, 4},
        {DXGI_FORMAT_B4G4R4A4_UNORM, {0x84, 0xbf}, 4},
        {DXGI_FORMAT_R16G16B16A16_UNORM, {0xff, 0xff, 0x00, 0x80, 0x00, 0x40, 0xff, 0xbf}, 4},
        {DXGI_FORMAT_R16G16B16A16_FLOAT, {0x00, 0x3c, 0x00, 0x38, 0x00, 0x34, 0x00, 0x3a}, 4},
        {DXGI_FORMAT_R32G32B32A32_FLOAT, Floats({1.0f, 0.5f, 0.25f, 0.75f}), 4},
        {DXGI_FORMAT_R8_UNORM, {255}, 1},
        {DXGI_FORMAT_R8G8_UNORM, {255, 128}, 2},
        {DXGI_FORMAT_R16_UNORM, {0xff, 0xff}, 1},
        {DXGI_FORMAT_R16G16_UNORM, {0xff, 0xff, 0x00, 0x80}, 2},
        {DXGI_FORMAT_R16_FLOAT, {0x00, 0x3c}, 1},
        {DXGI_FORMAT_R16G16_FLOAT, {0x00, 0x3c, 0x00, 0x38}, 2},
        {DXGI_FORMAT_R32_FLOAT, Floats({1.0f}), 1},
        {DXGI_FORMAT_R32G32_FLOAT, Floats({1.0f, 0.5f}), 2},
    };
    const float colour[4] = {1.0f, 0.5f, 0.25f, 0.75f};
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP);
    for (const FormatCase& c : cases) {
        // Written: a clear and a draw both store the colour in the format's bytes.
        ID3D11Texture2D* texture = nullptr;
        ID3D11RenderTargetView* rtv = MakeTarget(2, 2, c.format, &texture);
        context->ClearRenderTargetView(rtv, colour);
        std::vector<uint8_t> cleared = Read(texture);
        EXPECT_EQ(std::vector<uint8_t>(cleared.begin(), cleared.begin() + c.bytes.size()), c.bytes) << c.format << " clear";
        const float black[4] = {0, 0, 0, 0};
        // Zeroes the target so that the draw check below cannot pass on bytes left by the first
        // clear.
        context->ClearRenderTargetView(rtv, black);
        Bind(rtv, 2, 2);
        UseProgram(0);
        Draw({V(0, 0, 0.5f, 1, 0.5f, 0.25f, 0.75f), V(2, 0, 0.5f, 1, 0.5f, 0.25f, 0.75f), V(0, 2, 0.5f, 1, 0.5f, 0.25f, 0.75f),
              V(2, 0, 0.5f, 1, 0.5f, 0.25f, 0.75f), V(2, 2, 0.5f, 1, 0.5f, 0.25f, 0.75f), V(0, 2, 0.5f, 1, 0.5f, 0.25f, 0.75f)},
             D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 2, 2);
        std::vector<uint8_t> drawn = Read(texture);
        // Takes the fourth texel of the 2 x 2 image, the bottom right one, which only the second
        // triangle covers.
        EXPECT_EQ(std::vector<uint8_t>(drawn.begin() + 3 * c.bytes.size(), drawn.begin() + 4 * c.bytes.size()), c.bytes)
            << c.format << " draw";
        // Read: sampled back as floats, missing channels as (0, 0, 0, 1).
        context->ClearRenderTargetView(rtv, colour);
        // Takes the texture off the output before it is sampled, since D3D11 does not allow one
        // subresource to be bound as target and shader input at once.
        context->OMSetRenderTargets(0, nullptr, nullptr);
        std::vector<float> image = Sample(texture, 2, 2, 0, 1, 0, 1);
        const float tolerance[] = {0, 1.0f / 255, 1.0f / 255, 1.0f / 255, 1.0f / 255};
        // The tolerance is one step of the coarsest channel. In B4G4R4A4, 0.5 is stored as 8 / 15
        // = 0.533, which is 0.033 off and within 1 / 15.
        float tol = c.format == DXGI_FORMAT_B4G4R4A4_UNORM ? 1.0f / 15 : c.format == DXGI_FORMAT_B5G6R5_UNORM || c.format == DXGI_FORMAT_B5G5R5A1_UNORM ? 1.0f / 31 : tolerance[1];
        for (int ch = 0; ch < 4; ++ch) {
            float expected = colour[ch];
            // A format without alpha reads alpha as 1, and missing colours read as 0: R8G8 is
            // expected to give (1, 0.5, 0, 1).
            if (c.channels == 5 && ch == 3) expected = 1.0f;
            else if (c.channels < 4 && ch >= c.channels) expected = ch == 3 ? 1.0f : 0.0f;
            if (c.format == DXGI_FORMAT_B5G5R5A1_UNORM && ch == 3) expected = 1.0f;   // one alpha bit
            EXPECT_NEAR(image[ch], expected, tol) << c.format << " channel " << ch;
        }
    }
}

TEST_F(SamplingTest, BlockCompressedTexturesDecode) {
    // Colour endpoints red (0xf800) and blue (0x001f); indices 0, 1, 2, 3 along each row.
    const uint8_t colourBlock[8] = {0x00, 0xf8, 0x1f, 0x00, 0xe4, 0xe4, 0xe4, 0xe4};
    struct Case { DXGI_FORMAT format; std::vector<uint8_t> block; float alpha[4]; };
    std::vector<uint8_t> bc1(colourBlock, colourBlock + 8);
    // Four bits per texel, low nibble first: 0xf0, 0x5a reads as 0, 15, 10, 5.
    std::vector<uint8_t> bc2 = {0xf0, 0x5a, 0xf0, 0x5a, 0xf0, 0x5a, 0xf0, 0x5a};   // alpha 0, 15, 10, 5 per row
    bc2.insert(bc2.end(), colourBlock, colourBlock + 8);
    // With endpoints 255 and 0, index 2 is 6/7 of 255, about 219, and index 3 is 5/7, about 182.
    // Indices take three bits each, so a row 0, 1, 2, 3 is 0x688 and two rows fill the three bytes
    // 0x88, 0x86, 0x68.
    std::vector<uint8_t> bc3 = {255, 0, 0x88, 0x86, 0x68, 0x88, 0x86, 0x68};   // alpha indices 0, 1, 2, 3 per row
    bc3.insert(bc3.end(), colourBlock, colourBlock + 8);
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP);
    for (const Case& c : {Case{DXGI_FORMAT_BC1_UNORM, bc1, {1, 1, 1, 1}}, Case{DXGI_FORMAT_BC2_UNORM, bc2, {0, 1, 10.0f / 15, 5.0f / 15}},
                          Case{DXGI_FORMAT_BC3_UNORM, bc3, {1, 0, 219.0f / 255, 182.0f / 255}}}) {
        // A 4 x 4 texture is a single block, so the row pitch equals the block size: 8 bytes for
        // BC1, 16 for BC2 and BC3.
        ID3D11Texture2D* texture = MakeTexture(4, 4, c.format, D3D11_BIND_SHADER_RESOURCE, 1, c.block.data(), (UINT)c.block.size());
        std::vector<float> image = Sample(texture, 4, 4, 0, 1, 0, 1);
        const float red[4] = {1, 0, 2.0f / 3, 1.0f / 3};
        for (int x = 0; x < 4; ++x) {
            EXPECT_NEAR(image[x * 4 + 0], red[x], 0.02f) << c.format << " " << x;
            EXPECT_NEAR(image[x * 4 + 2], 1.0f - red[x], 0.02f) << c.format << " " << x;
            EXPECT_NEAR(image[x * 4 + 3], c.alpha[x], 0.02f) << c.format << " " << x;
        }
    }
}

TEST_F(SamplingTest, AnisotropicFilteringAveragesAlongTheStretch) {
    // Vertical stripes squeezed 8:1 horizontally: anisotropic filtering keeps the vertical
    // resolution (level 0 rows) and averages the stripes to grey.
    std::vector<uint32_t> stripes(64 * 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) stripes[y * 64 + x] = (x & 1) ? 0xffffffffu : 0xff000000u;
    D3D11_TEXTURE2D_DESC desc{64, 64, 0, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_GENERATE_MIPS};
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    Keep(texture);
    context->UpdateSubresource(texture, 0, nullptr, stripes.data(), 256, 0);
    ID3D11ShaderResourceView* srv = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &srv), S_OK);
    // Any 2 x 2 group of level 0 holds two black and two white texels, so the levels from 1 down
    // are even grey and only level 0 has stripes.
    context->GenerateMips(srv);
    srv->Release();
    SetSampler(D3D11_FILTER_ANISOTROPIC, D3D11_TEXTURE_ADDRESS_WRAP);
    // 64 texels over 8 pixels is 8 texels per pixel across, while 64 over 64 is 1 texel per pixel
    // down.
    std::vector<float> image = Sample(texture, 8, 64, 0, 1, 0, 1);
    // A step of 37 spreads the checked pixels over all eight columns and many rows. A single
    // unfiltered texel would read 0 or 1 and fall outside the tolerance.
    for (UINT i = 0; i < 8 * 64; i += 37) EXPECT_NEAR(image[i * 4], 0.5f, 0.1f) << i;
}

}  // namespace
