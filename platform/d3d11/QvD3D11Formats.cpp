// The formats the CPU device implements: support bits, texel conversion to and from floats,
// vertex attribute fetches and block decompression.
#include <cmath>

#include "platform/d3d11/QvD3D11Internal.h"
#include "platform/win32/QvHalfFloat.h"

namespace {

// ---- scalar conversions ----
inline float Saturate(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }   // NaN -> 0
// Adding 0.5 before truncating rounds to the nearest step: 0.5 with max 255 gives 127.5 + 0.5 =
// 128. Input is clamped first, so the result stays within 0..max for the 1- to 16-bit channels
// used here.
inline uint32_t ToUnorm(float v, uint32_t max) { return (uint32_t)(Saturate(v) * (float)max + 0.5f); }
inline float FromUnorm(uint32_t v, uint32_t max) { return (float)v * (1.0f / (float)max); }

float HalfToFloat(uint16_t h) { return QvHalfToFloat(h); }
uint16_t FloatToHalf(float f) { return QvFloatToHalf(f); }

template <int N>
void LoadFloat32(const uint8_t* t, float rgba[4]) {
    // The defaults sit in a local array so that copying N floats leaves the missing channels at 0,
    // 0, 1: a one-channel texel holding 0.25 loads as (0.25, 0, 0, 1).
    float v[4] = {0, 0, 0, 1};
    std::memcpy(v, t, N * 4);
    for (int i = 0; i < 4; ++i) rgba[i] = v[i];
}
// Copies the bits unchanged, so negative values, values above 1 and NaN all survive; channels past
// N are dropped.
template <int N>
void StoreFloat32(const float rgba[4], uint8_t* t) { std::memcpy(t, rgba, N * 4); }

template <int N>
void LoadFloat16(const uint8_t* t, float rgba[4]) {
    uint16_t h[4];
    // Only the first N entries of h are filled, which is why the loop below stops at N and the
    // rest keep the defaults. The memcpy also means t needs no 2-byte alignment.
    std::memcpy(h, t, N * 2);
    rgba[0] = 0; rgba[1] = 0; rgba[2] = 0; rgba[3] = 1;
    for (int i = 0; i < N; ++i) rgba[i] = HalfToFloat(h[i]);
}
template <int N>
void StoreFloat16(const float rgba[4], uint8_t* t) {
    uint16_t h[4];
    for (int i = 0; i < N; ++i) h[i] = FloatToHalf(rgba[i]);
    std::memcpy(t, h, N * 2);
}

template <int N>
void LoadUnorm16(const uint8_t* t, float rgba[4]) {
    uint16_t h[4];
    std::memcpy(h, t, N * 2);
    rgba[0] = 0; rgba[1] = 0; rgba[2] = 0; rgba[3] = 1;
    for (int i = 0; i < N; ++i) rgba[i] = FromUnorm(h[i], 65535);
}
template <int N>
void StoreUnorm16(const float rgba[4], uint8_t* t) {
    uint16_t h[4];
    // The largest value is 65535 + 0.5, which a float holds exactly and which truncates to 65535,
    // so the narrowing cast loses nothing.
    for (int i = 0; i < N; ++i) h[i] = (uint16_t)ToUnorm(rgba[i], 65535);
    std::memcpy(t, h, N * 2);
}

template <int N>
void LoadUnorm8(const uint8_t* t, float rgba[4]) {
    rgba[0] = 0; rgba[1] = 0; rgba[2] = 0; rgba[3] = 1;
    for (int i = 0; i < N; ++i) rgba[i] = FromUnorm(t[i], 255);
}
template <int N>
void StoreUnorm8(const float rgba[4], uint8_t* t) {
    for (int i = 0; i < N; ++i) t[i] = (uint8_t)ToUnorm(rgba[i], 255);
}

// Bytes lie in memory as blue, green, red, alpha, so red and blue swap places on the way to the
// rgba order used by the loaders.
void LoadBgra8(const uint8_t* t, float rgba[4]) {
    rgba[0] = FromUnorm(t[2], 255); rgba[1] = FromUnorm(t[1], 255);
    rgba[2] = FromUnorm(t[0], 255); rgba[3] = FromUnorm(t[3], 255);
}
void StoreBgra8(const float rgba[4], uint8_t* t) {
    t[0] = (uint8_t)ToUnorm(rgba[2], 255); t[1] = (uint8_t)ToUnorm(rgba[1], 255);
    t[2] = (uint8_t)ToUnorm(rgba[0], 255); t[3] = (uint8_t)ToUnorm(rgba[3], 255);
}
void LoadBgrx8(const uint8_t* t, float rgba[4]) {
    LoadBgra8(t, rgba);
    // The fourth byte of an X8 texel carries no meaning, so whatever LoadBgra8 read from it is
    // replaced by opaque.
    rgba[3] = 1.0f;
}
void StoreBgrx8(const float rgba[4], uint8_t* t) {
    StoreBgra8(rgba, t);
    // Writes a fixed 255 instead of the incoming alpha, so the unused byte has the same value
    // after each store.
    t[3] = 255;
}

// 16-bit packed formats: blue in the lowest bits.
void LoadB5G6R5(const uint8_t* t, float rgba[4]) {
    uint16_t v; std::memcpy(&v, t, 2);
    rgba[0] = FromUnorm((v >> 11) & 31u, 31); rgba[1] = FromUnorm((v >> 5) & 63u, 63);
    rgba[2] = FromUnorm(v & 31u, 31); rgba[3] = 1.0f;
}
void StoreB5G6R5(const float rgba[4], uint8_t* t) {
    // Each channel is scaled to the maximum of its own field, so the shifted fields cannot
    // overlap. (1, 0.5, 0) gives 31 << 11 | 32 << 5 | 0 = 0xFC00.
    uint16_t v = (uint16_t)((ToUnorm(rgba[0], 31) << 11) | (ToUnorm(rgba[1], 63) << 5) | ToUnorm(rgba[2], 31));
    std::memcpy(t, &v, 2);
}
void LoadB5G5R5A1(const uint8_t* t, float rgba[4]) {
    uint16_t v; std::memcpy(&v, t, 2);
    rgba[0] = FromUnorm((v >> 10) & 31u, 31); rgba[1] = FromUnorm((v >> 5) & 31u, 31);
    // v is 16 bits wide, so the shift leaves the single alpha bit, and the result is exactly 0 or
    // 1.
    rgba[2] = FromUnorm(v & 31u, 31); rgba[3] = (float)(v >> 15);
}
void StoreB5G5R5A1(const float rgba[4], uint8_t* t) {
    // One-bit alpha goes through the same rounding, which puts the threshold at one half: 0.5 * 1
    // + 0.5 = 1 sets the bit, anything lower clears it.
    uint16_t v = (uint16_t)((ToUnorm(rgba[3], 1) << 15) | (ToUnorm(rgba[0], 31) << 10) | (ToUnorm(rgba[1], 31) << 5) |
                            ToUnorm(rgba[2], 31));
    std::memcpy(t, &v, 2);
}
void LoadB4G4R4A4(const uint8_t* t, float rgba[4]) {
    uint16_t v; std::memcpy(&v, t, 2);
    rgba[0] = FromUnorm((v >> 8) & 15u, 15); rgba[1] = FromUnorm((v >> 4) & 15u, 15);
    rgba[2] = FromUnorm(v & 15u, 15); rgba[3] = FromUnorm(v >> 12, 15);
}
void StoreB4G4R4A4(const float rgba[4], uint8_t* t) {
    // Alpha takes the top four bits, then red, green and blue: opaque red (1, 0, 0, 1) packs to
    // 0xFF00.
    uint16_t v = (uint16_t)((ToUnorm(rgba[3], 15) << 12) | (ToUnorm(rgba[0], 15) << 8) | (ToUnorm(rgba[1], 15) << 4) |
                            ToUnorm(rgba[2], 15));
    std::memcpy(t, &v, 2);
}

// Depth formats read as colour (a depth texture viewed as R24_UNORM_X8 / R32_FLOAT / R16_UNORM).
void LoadR24X8(const uint8_t* t, float rgba[4]) {
    uint32_t v; std::memcpy(&v, t, 4);
    // Depth is the low 24 bits; the mask keeps the top byte, which is stencil in
    // D24_UNORM_S8_UINT, out of the value. Depth appears in red alone.
    rgba[0] = FromUnorm(v & 0xffffffu, 0xffffffu); rgba[1] = 0; rgba[2] = 0; rgba[3] = 1;
}
void StoreR24X8(const float rgba[4], uint8_t* t) {
    // The old texel is read first because the top byte must survive a depth write:
    // D24_UNORM_S8_UINT uses this store too and keeps its stencil there.
    uint32_t v; std::memcpy(&v, t, 4);
    v = (v & 0xff000000u) | QvDepthToUnorm(rgba[0], 24);
    std::memcpy(t, &v, 4);
}
void LoadD16(const uint8_t* t, float rgba[4]) { LoadUnorm16<1>(t, rgba); }
void StoreD16(const float rgba[4], uint8_t* t) {
    // Shares QvDepthToUnorm with the 24-bit store, so NaN and negative depths become 0 and depths
    // of 1 or more become 65535.
    uint16_t v = (uint16_t)QvDepthToUnorm(rgba[0], 16);
    std::memcpy(t, &v, 2);
}
void LoadD32(const uint8_t* t, float rgba[4]) { LoadFloat32<1>(t, rgba); }
void StoreD32(const float rgba[4], uint8_t* t) {
    // Unlike StoreFloat32<1>, this clamps to 0..1. The order of the comparisons sends NaN to 0,
    // since NaN > 0 is false.
    float z = rgba[0] > 0.0f ? (rgba[0] < 1.0f ? rgba[0] : 1.0f) : 0.0f;
    std::memcpy(t, &z, 4);
}

// Integers are converted without scaling, so a byte of 200 loads as 200.0, and the fourth channel
// comes from memory instead of defaulting to 1.
void LoadUint8x4(const uint8_t* t, float rgba[4]) { for (int i = 0; i < 4; ++i) rgba[i] = (float)t[i]; }
void StoreUint8x4(const float rgba[4], uint8_t* t) {
    // Clamps to 0..255 and then truncates, so 3.9 stores 3; NaN fails the first comparison and
    // stores 0.
    for (int i = 0; i < 4; ++i) t[i] = (uint8_t)(rgba[i] > 0 ? (rgba[i] < 255 ? rgba[i] : 255) : 0);
}

constexpr UINT kSampled = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_TEXTURE3D |
                          D3D11_FORMAT_SUPPORT_TEXTURECUBE | D3D11_FORMAT_SUPPORT_SHADER_LOAD |
                          D3D11_FORMAT_SUPPORT_SHADER_SAMPLE | D3D11_FORMAT_SUPPORT_MIP |
                          D3D11_FORMAT_SUPPORT_CPU_LOCKABLE;
constexpr UINT kRenderable = kSampled | D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_BLENDABLE |
                             D3D11_FORMAT_SUPPORT_MULTISAMPLE_RESOLVE;
constexpr UINT kVertex = D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER;
// Same bits as kSampled except for 3D textures; block formats also get no render-target or blend
// bits, matching their null load and store entries.
constexpr UINT kBlock = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_TEXTURECUBE |
                        D3D11_FORMAT_SUPPORT_SHADER_LOAD | D3D11_FORMAT_SUPPORT_SHADER_SAMPLE |
                        D3D11_FORMAT_SUPPORT_MIP | D3D11_FORMAT_SUPPORT_CPU_LOCKABLE;
// Has no shader bits: a depth texture is sampled through a colour format of the same typeless
// group, such as R24_UNORM_X8_TYPELESS for D24_UNORM_S8_UINT.
constexpr UINT kDepth = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_DEPTH_STENCIL | D3D11_FORMAT_SUPPORT_MIP;

// Expands to the first two fields of an entry, the enum value and its name as text, so the two
// cannot drift apart.
#define F(fmt) DXGI_FORMAT_##fmt, "DXGI_FORMAT_" #fmt
// Columns follow QvFormatInfo: format and name, kind, bytes per texel or block, depth bits,
// support bits, load, store, storage family. Typeless, block and index-buffer entries have null
// load and store, so check before calling. An entry that names itself as its family, such as
// B5G6R5_UNORM, shares storage with no other format here.
const QvFormatInfo kFormats[] = {
    {F(R8G8B8A8_UNORM), QV_KIND_COLOUR, 4, 0, kRenderable | kVertex | D3D11_FORMAT_SUPPORT_DISPLAY, LoadUnorm8<4>, StoreUnorm8<4>, DXGI_FORMAT_R8G8B8A8_TYPELESS},
    {F(R8G8B8A8_TYPELESS), QV_KIND_TYPELESS, 4, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_TEXTURE3D | D3D11_FORMAT_SUPPORT_TEXTURECUBE | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_R8G8B8A8_TYPELESS},
    {F(R8G8B8A8_UINT), QV_KIND_INDEX, 4, 0, kVertex, LoadUint8x4, StoreUint8x4, DXGI_FORMAT_R8G8B8A8_TYPELESS},
    {F(B8G8R8A8_UNORM), QV_KIND_COLOUR, 4, 0, kRenderable | kVertex | D3D11_FORMAT_SUPPORT_DISPLAY, LoadBgra8, StoreBgra8, DXGI_FORMAT_B8G8R8A8_TYPELESS},
    {F(B8G8R8A8_TYPELESS), QV_KIND_TYPELESS, 4, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_B8G8R8A8_TYPELESS},
    {F(B8G8R8X8_UNORM), QV_KIND_COLOUR, 4, 0, kRenderable, LoadBgrx8, StoreBgrx8, DXGI_FORMAT_B8G8R8X8_UNORM},
    {F(B5G6R5_UNORM), QV_KIND_COLOUR, 2, 0, kRenderable, LoadB5G6R5, StoreB5G6R5, DXGI_FORMAT_B5G6R5_UNORM},
    {F(B5G5R5A1_UNORM), QV_KIND_COLOUR, 2, 0, kRenderable, LoadB5G5R5A1, StoreB5G5R5A1, DXGI_FORMAT_B5G5R5A1_UNORM},
    {F(B4G4R4A4_UNORM), QV_KIND_COLOUR, 2, 0, kRenderable, LoadB4G4R4A4, StoreB4G4R4A4, DXGI_FORMAT_B4G4R4A4_UNORM},
    {F(R16G16B16A16_UNORM), QV_KIND_COLOUR, 8, 0, kRenderable, LoadUnorm16<4>, StoreUnorm16<4>, DXGI_FORMAT_R16G16B16A16_TYPELESS},
    {F(R16G16B16A16_FLOAT), QV_KIND_COLOUR, 8, 0, kRenderable | kVertex, LoadFloat16<4>, StoreFloat16<4>, DXGI_FORMAT_R16G16B16A16_TYPELESS},
    {F(R16G16B16A16_TYPELESS), QV_KIND_TYPELESS, 8, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_R16G16B16A16_TYPELESS},
    {F(R32G32B32A32_FLOAT), QV_KIND_COLOUR, 16, 0, kRenderable | kVertex, LoadFloat32<4>, StoreFloat32<4>, DXGI_FORMAT_R32G32B32A32_TYPELESS},
    {F(R32G32B32A32_TYPELESS), QV_KIND_TYPELESS, 16, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_R32G32B32A32_TYPELESS},
    {F(R32G32B32_FLOAT), QV_KIND_INDEX, 12, 0, kVertex, LoadFloat32<3>, StoreFloat32<3>, DXGI_FORMAT_R32G32B32_FLOAT},
    {F(R8_UNORM), QV_KIND_COLOUR, 1, 0, kRenderable, LoadUnorm8<1>, StoreUnorm8<1>, DXGI_FORMAT_R8_TYPELESS},
    {F(R8G8_UNORM), QV_KIND_COLOUR, 2, 0, kRenderable, LoadUnorm8<2>, StoreUnorm8<2>, DXGI_FORMAT_R8G8_TYPELESS},
    {F(R16_UNORM), QV_KIND_COLOUR, 2, 0, kRenderable, LoadUnorm16<1>, StoreUnorm16<1>, DXGI_FORMAT_R16_TYPELESS},
    {F(R16G16_UNORM), QV_KIND_COLOUR, 4, 0, kRenderable, LoadUnorm16<2>, StoreUnorm16<2>, DXGI_FORMAT_R16G16_TYPELESS},
    {F(R16_FLOAT), QV_KIND_COLOUR, 2, 0, kRenderable, LoadFloat16<1>, StoreFloat16<1>, DXGI_FORMAT_R16_TYPELESS},
    {F(R16G16_FLOAT), QV_KIND_COLOUR, 4, 0, kRenderable | kVertex, LoadFloat16<2>, StoreFloat16<2>, DXGI_FORMAT_R16G16_TYPELESS},
    {F(R32_FLOAT), QV_KIND_COLOUR, 4, 0, kRenderable | kVertex, LoadFloat32<1>, StoreFloat32<1>, DXGI_FORMAT_R32_TYPELESS},
    {F(R32G32_FLOAT), QV_KIND_COLOUR, 8, 0, kRenderable | kVertex, LoadFloat32<2>, StoreFloat32<2>, DXGI_FORMAT_R32G32_TYPELESS},
    {F(R16_UINT), QV_KIND_INDEX, 2, 0, D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_IA_INDEX_BUFFER, nullptr, nullptr, DXGI_FORMAT_R16_TYPELESS},
    {F(R32_UINT), QV_KIND_INDEX, 4, 0, D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_IA_INDEX_BUFFER, nullptr, nullptr, DXGI_FORMAT_R32_TYPELESS},
    {F(BC1_UNORM), QV_KIND_BLOCK, 8, 0, kBlock, nullptr, nullptr, DXGI_FORMAT_BC1_TYPELESS},
    {F(BC2_UNORM), QV_KIND_BLOCK, 16, 0, kBlock, nullptr, nullptr, DXGI_FORMAT_BC2_TYPELESS},
    {F(BC3_UNORM), QV_KIND_BLOCK, 16, 0, kBlock, nullptr, nullptr, DXGI_FORMAT_BC3_TYPELESS},
    {F(D16_UNORM), QV_KIND_DEPTH, 2, 16, kDepth, LoadD16, StoreD16, DXGI_FORMAT_R16_TYPELESS},
    {F(R16_TYPELESS), QV_KIND_TYPELESS, 2, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_R16_TYPELESS},
    {F(D24_UNORM_S8_UINT), QV_KIND_DEPTH, 4, 24, kDepth, LoadR24X8, StoreR24X8, DXGI_FORMAT_R24G8_TYPELESS},
    {F(R24G8_TYPELESS), QV_KIND_TYPELESS, 4, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_R24G8_TYPELESS},
    {F(R24_UNORM_X8_TYPELESS), QV_KIND_COLOUR, 4, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_SHADER_LOAD | D3D11_FORMAT_SUPPORT_SHADER_SAMPLE | D3D11_FORMAT_SUPPORT_MIP, LoadR24X8, StoreR24X8, DXGI_FORMAT_R24G8_TYPELESS},
    {F(D32_FLOAT), QV_KIND_DEPTH, 4, 32, kDepth, LoadD32, StoreD32, DXGI_FORMAT_R32_TYPELESS},
    {F(R32_TYPELESS), QV_KIND_TYPELESS, 4, 0, D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP, nullptr, nullptr, DXGI_FORMAT_R32_TYPELESS},
};
#undef F

}  // namespace

// Linear search; the pointer refers to the constant table, so it stays valid for the life of the
// program and must not be freed.
const QvFormatInfo* QvFindFormat(DXGI_FORMAT format) {
    for (const QvFormatInfo& info : kFormats)
        if (info.format == format) return &info;
    return nullptr;
}

// ============================================================================================
// Block decompression
// ============================================================================================
namespace {
// Widens by repeating the top bits in the freed low bits, so the ends of the range are exact: 31
// becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
void Expand565(uint16_t c, uint8_t out[3]) {
    uint32_t r = (c >> 11) & 31u, g = (c >> 5) & 63u, b = c & 31u;
    out[0] = (uint8_t)((r << 3) | (r >> 2));
    out[1] = (uint8_t)((g << 2) | (g >> 4));
    out[2] = (uint8_t)((b << 3) | (b >> 2));
}

// Decodes the 8-byte colour part shared by BC1, BC2 and BC3: two 5:6:5 endpoints, then sixteen
// 2-bit palette indices. It writes all four bytes of each texel, alpha included.
void DecodeColourBlock(const uint8_t* block, bool allowTransparent, uint8_t out[64]) {
    uint16_t c0 = (uint16_t)(block[0] | (block[1] << 8));
    uint16_t c1 = (uint16_t)(block[2] | (block[3] << 8));
    uint8_t palette[4][4];
    Expand565(c0, palette[0]);
    Expand565(c1, palette[1]);
    palette[0][3] = palette[1][3] = 255;
    // The order of the raw 16-bit endpoints selects the palette mode, so compare c0 and c1, not
    // the expanded colours. With allowTransparent set, equal endpoints take the other branch;
    // without it there are always four opaque colours.
    if (c0 > c1 || !allowTransparent) {
        for (int i = 0; i < 3; ++i) {
            // The + 1 rounds the thirds to nearest: endpoints 255 and 0 give 511 / 3 = 170 here
            // and 256 / 3 = 85 for the next entry.
            palette[2][i] = (uint8_t)((2 * palette[0][i] + palette[1][i] + 1) / 3);
            palette[3][i] = (uint8_t)((palette[0][i] + 2 * palette[1][i] + 1) / 3);
        }
        palette[2][3] = palette[3][3] = 255;
    } else {
        for (int i = 0; i < 3; ++i) {
            // Three-colour mode: entry 2 is the midpoint, rounded down (255 and 0 give 127), and
            // entry 3 is transparent black.
            palette[2][i] = (uint8_t)((palette[0][i] + palette[1][i]) / 2);
            palette[3][i] = 0;
        }
        palette[2][3] = 255;
        palette[3][3] = 0;
    }
    uint32_t indices = (uint32_t)block[4] | ((uint32_t)block[5] << 8) | ((uint32_t)block[6] << 16) |
                       ((uint32_t)block[7] << 24);
    // Texel 0 uses the lowest two bits and rows follow each other: texel 5, second in the second
    // row, uses bits 10 and 11 and fills out[20] to out[23].
    for (int i = 0; i < 16; ++i) std::memcpy(out + i * 4, palette[(indices >> (2 * i)) & 3u], 4);
}
}  // namespace

// Reads 8 bytes of block for BC1 and 16 for the others. Any format other than BC1 and BC2 falls
// through to the BC3 path, so callers must pass block formats only.
void QvDecodeBlock(DXGI_FORMAT format, const uint8_t* block, uint8_t out[64]) {
    if (format == DXGI_FORMAT_BC1_UNORM) {
        DecodeColourBlock(block, true, out);
        return;
    }
    // Colour is in the second half of the block. It must be decoded before alpha, because
    // DecodeColourBlock sets each alpha to 255 and the loops below overwrite that.
    DecodeColourBlock(block + 8, false, out);
    if (format == DXGI_FORMAT_BC2_UNORM) {
        for (int i = 0; i < 16; ++i) {
            // Two texels share a byte, the even one in the low four bits. Multiplying by 17
            // repeats the nibble, so 15 becomes 255 and 8 becomes 136.
            uint32_t a = (block[i / 2] >> ((i & 1) * 4)) & 15u;
            out[i * 4 + 3] = (uint8_t)(a * 17);
        }
        return;
    }
    // BC3: interpolated alpha
    uint8_t a0 = block[0], a1 = block[1];
    uint8_t alpha[8] = {a0, a1};
    // The endpoint order selects the mode: a0 > a1 gives six steps between them, otherwise four
    // steps plus fixed 0 and 255. Equal endpoints take the second form.
    if (a0 > a1) {
        // Adding 3 before dividing by 7 rounds to nearest: with a0 = 255 and a1 = 0, i = 1 gives
        // (6 * 255 + 3) / 7 = 219 in alpha[2].
        for (int i = 1; i < 7; ++i) alpha[i + 1] = (uint8_t)(((7 - i) * a0 + i * a1 + 3) / 7);
    } else {
        // Fills entries 2 to 5; with a0 = 0 and a1 = 255, i = 1 gives (255 + 2) / 5 = 51.
        for (int i = 1; i < 5; ++i) alpha[i + 1] = (uint8_t)(((5 - i) * a0 + i * a1 + 2) / 5);
        alpha[6] = 0;
        alpha[7] = 255;
    }
    uint64_t bits = 0;
    // Sixteen 3-bit indices take 48 bits, and some straddle byte boundaries, so they are gathered
    // in one 64-bit value. The cast must come before the shift, which reaches 40 bits.
    for (int i = 0; i < 6; ++i) bits |= (uint64_t)block[2 + i] << (8 * i);
    for (int i = 0; i < 16; ++i) out[i * 4 + 3] = alpha[(bits >> (3 * i)) & 7u];
}

// ============================================================================================
// Vertex attribute fetches
// ============================================================================================
namespace {
template <int N>
void FetchFloat(const uint8_t* s, float out[4]) {
    out[0] = 0; out[1] = 0; out[2] = 0; out[3] = 1;
    // The copy follows the defaults so that attributes the buffer does not supply stay 0, 0, 1: a
    // three-float position arrives with w = 1. Using memcpy also allows any byte offset in the
    // vertex.
    std::memcpy(out, s, N * 4);
}
// The packed formats reuse the texel loaders, so a vertex colour and a texel with the same bytes
// give the same floats.
void FetchRgba8(const uint8_t* s, float out[4]) { LoadUnorm8<4>(s, out); }
void FetchBgra8(const uint8_t* s, float out[4]) { LoadBgra8(s, out); }
void FetchUint8x4(const uint8_t* s, float out[4]) { LoadUint8x4(s, out); }
void FetchHalf2(const uint8_t* s, float out[4]) { LoadFloat16<2>(s, out); }
void FetchHalf4(const uint8_t* s, float out[4]) { LoadFloat16<4>(s, out); }
}  // namespace

// The cases are the same formats that carry kVertex in kFormats; change both together, or the
// reported support and the fetches will disagree. *size is the number of bytes the returned
// function reads.
QvFetchAttribute QvFindVertexFetch(DXGI_FORMAT format, UINT* size) {
    switch (format) {
    case DXGI_FORMAT_R32_FLOAT: *size = 4; return FetchFloat<1>;
    case DXGI_FORMAT_R32G32_FLOAT: *size = 8; return FetchFloat<2>;
    case DXGI_FORMAT_R32G32B32_FLOAT: *size = 12; return FetchFloat<3>;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: *size = 16; return FetchFloat<4>;
    case DXGI_FORMAT_R8G8B8A8_UNORM: *size = 4; return FetchRgba8;
    case DXGI_FORMAT_B8G8R8A8_UNORM: *size = 4; return FetchBgra8;
    case DXGI_FORMAT_R8G8B8A8_UINT: *size = 4; return FetchUint8x4;
    case DXGI_FORMAT_R16G16_FLOAT: *size = 4; return FetchHalf2;
    case DXGI_FORMAT_R16G16B16A16_FLOAT: *size = 8; return FetchHalf4;
    // Unsupported formats yield null and a size of 0. Each path writes *size, so the pointer must
    // not be null.
    default: *size = 0; return nullptr;
    }
}
