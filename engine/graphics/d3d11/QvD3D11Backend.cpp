// The Direct3D 11 back-end's lifecycle: libraries, factory, adapters, device, the format
// table, output windows and their swap chains, the depth buffer, the sub back buffer, the
// maximum-brightness volume, and termination in reverse order with the object counts.
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvEngineState.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/window/QvWindowEngine.h"
#include "platform/win32/QvUser32.h"
#include "platform/win32/QvKernel.h"

// Brings Direct3D 11 up and down around one shared state, which the functions here read and write
// directly. InitializeD3D11Backend loads the libraries, makes factory and device, gives the main
// window slot 0, picks the formats, then builds shaders, buffers and the depth buffer;
// InitializeD3D11Late follows once that worked, to send the states and clear the targets. Steps
// that fail mostly just return -1, and TerminateD3D11Backend then releases whatever exists, so it
// has to cope with a half-built state. Output windows live in fixed slots whose numbers serve as
// handles.
D3D11BackendState g_D3D11;

namespace {
AdapterInfo g_AdapterInfo;   // filled by the first enumeration of the process

// Copies at most capacity - 1 units and ends the text with a zero; a null text gives an empty
// string. Capacity must be at least 1, because the closing zero is written in any case.
void CopyWide(char16_t* out, int capacity, const char16_t* text) {
    int i = 0;
    for (; text && text[i] && i < capacity - 1; ++i) out[i] = text[i];
    out[i] = 0;
}

// Settings without a positive size fall back to 640 x 480, so the swap chain, depth buffer and sub
// back buffer made from these two functions agree and never get an empty size.
int ScreenWidth() { return GetScreenSettings().width > 0 ? GetScreenSettings().width : 640; }
int ScreenHeight() { return GetScreenSettings().height > 0 ? GetScreenSettings().height : 480; }
int Windowed() { return IsWindowModeOn(); }
}  // namespace

int IsD3D11DeviceValid() { return g_D3D11.device != nullptr; }
const FormatTable* GetD3D11FormatTable() { return &g_D3D11.formats; }
// CreateDevice fills the device name. The API name is set last in InitializeD3D11Late and emptied
// by TerminateD3D11Backend, so it is an empty string while start-up is incomplete.
const char16_t* GetGraphicsDeviceName() { return g_D3D11.deviceName; }
const char16_t* GetGraphicsApiName() { return g_D3D11.apiName; }

// Stores the wish only: an existing depth buffer stays as it is until CreateDepthBuffer runs
// again. Other bit counts are refused and leave the earlier wish in place.
int SetD3D11DepthBufferBits(int bits) {
    if (bits != 16 && bits != 24 && bits != 32) return -1;
    g_D3D11.requestedDepthBits = bits;
    return 0;
}

// ============================================================================================
// format table
// ============================================================================================
namespace {
// Bytes are per texel, or per 4 x 4 block for the block-compressed formats; masks only for the
// packed formats a base image describes.
const D3D11FormatFacts kFormatFacts[] = {
    {DXGI_FORMAT_R8G8B8A8_UNORM, u"DXGI_FORMAT_R8G8B8A8_UNORM", 4, 4, 0, 0, 0, 32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
    {DXGI_FORMAT_B8G8R8A8_UNORM, u"DXGI_FORMAT_B8G8R8A8_UNORM", 4, 4, 0, 0, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
    {DXGI_FORMAT_D16_UNORM, u"DXGI_FORMAT_D16_UNORM", 2, 1, 0, 0, 1, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_D24_UNORM_S8_UINT, u"DXGI_FORMAT_D24_UNORM_S8_UINT", 4, 2, 0, 0, 1, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_D32_FLOAT, u"DXGI_FORMAT_D32_FLOAT", 4, 1, 1, 0, 1, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_B5G6R5_UNORM, u"DXGI_FORMAT_B5G6R5_UNORM", 2, 3, 0, 0, 0, 16, 0xF800, 0x07E0, 0x001F, 0},
    {DXGI_FORMAT_B5G5R5A1_UNORM, u"DXGI_FORMAT_B5G5R5A1_UNORM", 2, 4, 0, 0, 0, 16, 0x7C00, 0x03E0, 0x001F, 0x8000},
    {DXGI_FORMAT_B8G8R8X8_UNORM, u"DXGI_FORMAT_B8G8R8X8_UNORM", 4, 3, 0, 0, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0},
    {DXGI_FORMAT_B4G4R4A4_UNORM, u"DXGI_FORMAT_B4G4R4A4_UNORM", 2, 4, 0, 0, 0, 16, 0x0F00, 0x00F0, 0x000F, 0xF000},
    {DXGI_FORMAT_BC1_UNORM, u"DXGI_FORMAT_BC1_UNORM", 8, 4, 0, 1, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_BC2_UNORM, u"DXGI_FORMAT_BC2_UNORM", 16, 4, 0, 1, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_BC3_UNORM, u"DXGI_FORMAT_BC3_UNORM", 16, 4, 0, 1, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_BC7_UNORM, u"DXGI_FORMAT_BC7_UNORM", 16, 4, 0, 1, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_BC7_UNORM_SRGB, u"DXGI_FORMAT_BC7_UNORM_SRGB", 16, 4, 0, 1, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R16G16B16A16_UNORM, u"DXGI_FORMAT_R16G16B16A16_UNORM", 8, 4, 0, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, u"DXGI_FORMAT_R16G16B16A16_FLOAT", 8, 4, 1, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R32G32B32A32_FLOAT, u"DXGI_FORMAT_R32G32B32A32_FLOAT", 16, 4, 1, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R8_UNORM, u"DXGI_FORMAT_R8_UNORM", 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R8G8_UNORM, u"DXGI_FORMAT_R8G8_UNORM", 2, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R16_UNORM, u"DXGI_FORMAT_R16_UNORM", 2, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R16G16_UNORM, u"DXGI_FORMAT_R16G16_UNORM", 4, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R16_FLOAT, u"DXGI_FORMAT_R16_FLOAT", 2, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R16G16_FLOAT, u"DXGI_FORMAT_R16G16_FLOAT", 4, 2, 1, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R32_FLOAT, u"DXGI_FORMAT_R32_FLOAT", 4, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {DXGI_FORMAT_R32G32_FLOAT, u"DXGI_FORMAT_R32G32_FLOAT", 8, 2, 1, 0, 0, 0, 0, 0, 0, 0},
};
}  // namespace

// Linear search of the table. Null for a format that is not listed, which includes
// DXGI_FORMAT_UNKNOWN and the typeless depth texture formats, so callers have to test the result.
const D3D11FormatFacts* GetD3D11FormatFacts(DXGI_FORMAT format) {
    for (const D3D11FormatFacts& facts : kFormatFacts)
        if (facts.format == format) return &facts;
    return nullptr;
}

namespace {

// Gives log lines a printable name even for a role that found no format: an unlisted or zero
// format prints as DXGI_FORMAT_UNKNOWN instead of passing a null string to the formatter.
const char16_t* FormatName(DXGI_FORMAT format) {
    const D3D11FormatFacts* facts = GetD3D11FormatFacts(format);
    return facts ? facts->name : u"DXGI_FORMAT_UNKNOWN";
}

// The use a format is tried for; Accepts turns it into the support bits the device has to report.
enum FormatTest : int { TEST_TEXTURE, TEST_DEPTH, TEST_DRAWING };

// Asks the device, so it can run only after CreateDevice. A query that fails counts as not
// supported.
bool Accepts(DXGI_FORMAT format, FormatTest test) {
    UINT support = 0;
    if (FAILED(D3D11Device_CheckFormatSupport(format, &support))) return false;
    switch (test) {
    case TEST_TEXTURE: return (support & D3D11_FORMAT_SUPPORT_TEXTURE2D) != 0;
    case TEST_DEPTH: return (support & D3D11_FORMAT_SUPPORT_DEPTH_STENCIL) != 0;
    case TEST_DRAWING:
        // Both bits are required, hence the comparison with the whole mask: a test for non-zero
        // would accept a format that can be sampled but not drawn to.
        return (support & (D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_RENDER_TARGET)) ==
               (D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_RENDER_TARGET);
    }
    return false;
}

// The first accepted candidate of a zero-terminated list, or 0.
DXGI_FORMAT FirstAccepted(const DXGI_FORMAT* candidates, FormatTest test) {
    // The list order is the order of preference, and the walk ends at DXGI_FORMAT_UNKNOWN, whose
    // value is 0. A list without that terminator would be read past its end.
    for (; *candidates; ++candidates)
        if (Accepts(*candidates, test)) return *candidates;
    return DXGI_FORMAT_UNKNOWN;
}

// A role whose line names the format ("... は %s です") or, when none is usable, its own line.
struct ListedRole {
    FormatRole role;
    FormatTest test;
    // Room for four candidates and the terminator: elements left out of the initialiser become 0.
    // The longest lists below have four entries, so a fifth candidate needs a larger array.
    DXGI_FORMAT candidates[5];
    // Used as a format string with the chosen format's name for its %s, while `failure` is logged
    // as plain text and brings its own line feed.
    const char16_t* success;
    const char16_t* failure;
};

// Candidates run from the exact format to substitutes, mostly ones with more channels. For
// FORMAT_ONE_I8 a device that refuses R8 is asked for R8G8 and then R8G8B8A8. The float lists may
// also change precision: FORMAT_ABGR_F32 drops to 16-bit floats when 32-bit ones are refused.
const ListedRole kListedRoles[] = {
    {FORMAT_ABGR_I16, TEST_TEXTURE, {DXGI_FORMAT_R16G16B16A16_UNORM}, u"ABGR 整数 16 ビット型カラーフォーマットは %s です", u"使用できる ABGR 整数 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_ABGR_F16, TEST_TEXTURE, {DXGI_FORMAT_R16G16B16A16_FLOAT}, u"ABGR 浮動小数点 16 ビット型カラーフォーマットは %s です", u"使用できるABGR 浮動小数点 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_ABGR_F32, TEST_TEXTURE, {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}, u"ABGR 浮動小数点 32 ビット型カラーフォーマットは %s です", u"使用できるABGR 浮動小数点 32 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_ONE_I8, TEST_TEXTURE, {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, u"１チャンネル整数 8 ビット型カラーフォーマットは %s です", u"使用できる１チャンネル整数 8 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_ONE_I16, TEST_TEXTURE, {DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM}, u"１チャンネル整数 16 ビット型カラーフォーマットは %s です", u"使用できる１チャンネル整数 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_ONE_F16, TEST_TEXTURE, {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT}, u"１チャンネル浮動小数点 16 ビット型カラーフォーマットは %s です", u"使用できる１チャンネル浮動小数点 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_ONE_F32, TEST_TEXTURE, {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}, u"１チャンネル浮動小数点 32 ビット型カラーフォーマットは %s です", u"使用できる１チャンネル浮動小数点 32 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_TWO_I8, TEST_TEXTURE, {DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, u"２チャンネル整数 8 ビット型カラーフォーマットは %s です", u"使用できる２チャンネル整数 8 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_TWO_I16, TEST_TEXTURE, {DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM}, u"２チャンネル整数 16 ビット型カラーフォーマットは %s です", u"使用できる２チャンネル整数 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_TWO_F16, TEST_TEXTURE, {DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT}, u"２チャンネル浮動小数点 16 ビット型カラーフォーマットは %s です", u"使用できる２チャンネル浮動小数点 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_TWO_F32, TEST_TEXTURE, {DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}, u"２チャンネル浮動小数点 32 ビット型カラーフォーマットは %s です", u"使用できる２チャンネル浮動小数点 32 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW16, TEST_DRAWING, {DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, u"描画用 16bit カラーフォーマットは %s です", u"使用できる 16bit 描画可能カラーフォーマットが見つかりませんでした\n"},
    {FORMAT_DRAW32, TEST_DRAWING, {DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, u"描画用 32bit カラーフォーマットは %s です", u"使用できる 32bit 描画可能カラーフォーマットが見つかりませんでした\n"},
    {FORMAT_DRAW32_ALPHA, TEST_DRAWING, {DXGI_FORMAT_R8G8B8A8_UNORM}, u"描画用アルファ付き 32bit カラーフォーマットは %s です", u"使用できるアルファ付き 32bit 描画可能カラーフォーマットが見つかりませんでした\n"},
    {FORMAT_DRAW_ABGR_I16, TEST_DRAWING, {DXGI_FORMAT_R16G16B16A16_UNORM}, u"描画用 ABGR 整数 16 ビット型カラーフォーマットは %s です", u"使用できる描画用 ABGR 整数 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_ABGR_F16, TEST_DRAWING, {DXGI_FORMAT_R16G16B16A16_FLOAT}, u"描画用 ABGR 浮動小数点 16 ビット型カラーフォーマットは %s です", u"使用できる描画用 ABGR 浮動小数点 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_ABGR_F32, TEST_DRAWING, {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}, u"描画用 ABGR 浮動小数点 32 ビット型カラーフォーマットは %s です", u"使用できる描画用 ABGR 浮動小数点 32 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_ONE_I8, TEST_DRAWING, {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, u"描画用１チャンネル整数 8 ビット型カラーフォーマットは %s です", u"使用できる描画用１チャンネル整数 8 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_ONE_I16, TEST_DRAWING, {DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM}, u"描画用１チャンネル整数 16 ビット型カラーフォーマットは %s です", u"使用できる描画用１チャンネル整数 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_ONE_F16, TEST_DRAWING, {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT}, u"描画用１チャンネル浮動小数点 16 ビット型カラーフォーマットは %s です", u"使用できる描画用１チャンネル浮動小数点 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_ONE_F32, TEST_DRAWING, {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}, u"描画用１チャンネル浮動小数点 32 ビット型カラーフォーマットは %s です", u"使用できる描画用１チャンネル浮動小数点 32 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_TWO_I8, TEST_DRAWING, {DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}, u"描画用２チャンネル整数 8 ビット型カラーフォーマットは %s です", u"使用できる描画用２チャンネル整数 8 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_TWO_I16, TEST_DRAWING, {DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM}, u"描画用２チャンネル整数 16 ビット型カラーフォーマットは %s です", u"使用できる描画用２チャンネル整数 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_TWO_F16, TEST_DRAWING, {DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT}, u"描画用２チャンネル浮動小数点 16 ビット型カラーフォーマットは %s です", u"使用できる描画用２チャンネル浮動小数点 16 ビット型カラーフォーマットがありませんでした\n"},
    {FORMAT_DRAW_TWO_F32, TEST_DRAWING, {DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}, u"描画用２チャンネル浮動小数点 32 ビット型カラーフォーマットは %s です", u"使用できる描画用２チャンネル浮動小数点 32 ビット型カラーフォーマットがありませんでした\n"},
};

// A compressed role: BCn when usable, else the fallback role's format; the line ends with the
// format ("...は DXGI_FORMAT_BC1_UNORM です") or "使えません".
DXGI_FORMAT CompressedRole(FormatTable& t, DXGI_FORMAT candidate, FormatRole fallback, const char16_t* line) {
    // The fallback is read from the table at this moment, so the role named as fallback must have
    // been chosen before this call.
    if (Accepts(candidate, TEST_TEXTURE)) {
        LogFormat(u"%s %s です", line, FormatName(candidate));
        return candidate;
    }
    LogFormat(u"%s使えません", line);
    return t.role[fallback];
}

// Fills the format table by asking the device about each candidate, logging every decision. It
// needs the device, the feature level and the limits from CreateDevice, and it has to run before
// CreateDepthBuffer, which reads the depth entries. Inside, order matters too: the compressed
// roles fall back to the alpha roles, and the main screen's format is taken from the drawing
// roles.
void ChooseFormats() {
    FormatTable& t = g_D3D11.formats;
    // Zero is DXGI_FORMAT_UNKNOWN, so an entry no candidate fills reads as unavailable. This also
    // drops choices made for an earlier device.
    std::memset(&t, 0, sizeof t);
    static const DXGI_FORMAT kScreen[] = {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN};
    t.role[FORMAT_SCREEN] = FirstAccepted(kScreen, TEST_TEXTURE);
    LogFormat(u"画面のフォーマットは %s です", FormatName(t.role[FORMAT_SCREEN]));

    // Depth: 16 bits, then 24 and 32 falling back to the one below.
    if (Accepts(DXGI_FORMAT_D16_UNORM, TEST_DEPTH)) {
        // Index 0 is 16 bits, 1 is 24 and 2 is 32, the same numbering CreateDepthBuffer uses for
        // its role. When D16 is refused both entries stay DXGI_FORMAT_UNKNOWN.
        t.depth[0] = DXGI_FORMAT_D16_UNORM;
        t.depthTexture[0] = DXGI_FORMAT_D16_UNORM;
    }
    LogFormat(u"16bit Zバッファフォーマットは %s です", FormatName(t.depth[0]));
    if (Accepts(DXGI_FORMAT_D24_UNORM_S8_UINT, TEST_DEPTH)) {
        t.depth[1] = DXGI_FORMAT_D24_UNORM_S8_UINT;
        // The texture gets the typeless member of the family while the view uses the typed depth
        // format. Direct3D accepts this pair because both belong to the same 32-bit R24G8 group.
        t.depthTexture[1] = DXGI_FORMAT_R24G8_TYPELESS;
    } else {
        // View and texture formats are copied together, since a view format from one family cannot
        // be put on a texture of another. If D24 and D32 are both refused, indices 1 and 2 end up
        // as D16.
        t.depth[1] = t.depth[0];
        t.depthTexture[1] = t.depthTexture[0];
    }
    LogFormat(u"24bit Zバッファフォーマットは %s です", FormatName(t.depth[1]));
    if (Accepts(DXGI_FORMAT_D32_FLOAT, TEST_DEPTH)) {
        t.depth[2] = DXGI_FORMAT_D32_FLOAT;
        t.depthTexture[2] = DXGI_FORMAT_R32_TYPELESS;
    } else {
        t.depth[2] = t.depth[1];
        t.depthTexture[2] = t.depthTexture[1];
    }
    LogFormat(u"32bit Zバッファフォーマットは %s です", FormatName(t.depth[2]));

    static const DXGI_FORMAT kColour16[] = {DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B5G5R5A1_UNORM,
                                            DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN};
    t.role[FORMAT_COLOR16] = FirstAccepted(kColour16, TEST_TEXTURE);
    LogFormat(u"16bit カラーフォーマットは %s です", FormatName(t.role[FORMAT_COLOR16]));
    // The fallback here is whatever the 16-bit colour role just received, so that role must be
    // chosen first. It may itself be R8G8B8A8 when both packed 16-bit formats were refused.
    t.role[FORMAT_COLOR32] =
        Accepts(DXGI_FORMAT_B8G8R8X8_UNORM, TEST_TEXTURE) ? DXGI_FORMAT_B8G8R8X8_UNORM : t.role[FORMAT_COLOR16];
    LogFormat(u"32bit カラーフォーマットは %s です", FormatName(t.role[FORMAT_COLOR32]));
    static const DXGI_FORMAT kAlpha16[] = {DXGI_FORMAT_B4G4R4A4_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN};
    t.role[FORMAT_ALPHA16] = FirstAccepted(kAlpha16, TEST_TEXTURE);
    LogFormat(u"アルファ付き 16bit カラーフォーマットは %s です", FormatName(t.role[FORMAT_ALPHA16]));
    // Shares the screen's candidate list, whose single entry is R8G8B8A8. If the device refuses
    // it, this role is left at 0, and so are the compressed roles that fall back to it.
    t.role[FORMAT_ALPHA32] = FirstAccepted(kScreen, TEST_TEXTURE);
    LogFormat(u"アルファ付き 32bit カラーフォーマットは %s です", FormatName(t.role[FORMAT_ALPHA32]));
    static const DXGI_FORMAT kAlphaTest16[] = {DXGI_FORMAT_B5G5R5A1_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN};
    t.role[FORMAT_ALPHATEST16] = FirstAccepted(kAlphaTest16, TEST_TEXTURE);
    LogFormat(u"アルファテスト用 16bit カラーフォーマットは %s です", FormatName(t.role[FORMAT_ALPHATEST16]));
    t.role[FORMAT_ALPHATEST32] = FirstAccepted(kScreen, TEST_TEXTURE);
    LogFormat(u"アルファテスト用 32bit カラーフォーマットは %s です", FormatName(t.role[FORMAT_ALPHATEST32]));

    // This compressed role falls back to the alpha-test format, while the others fall back to
    // 32-bit alpha. A BC1 texel has at most one bit of alpha, which the preferred B5G5R5A1 can
    // also hold.
    t.role[FORMAT_DXT1] = CompressedRole(t, DXGI_FORMAT_BC1_UNORM, FORMAT_ALPHATEST16, u"ＤＸＴ１テクスチャフォーマットは");
    // The device is not asked for this role or for FORMAT_DXT4: both take the 32-bit alpha format
    // and log a fixed line.
    t.role[FORMAT_DXT2] = t.role[FORMAT_ALPHA32];
    LogText(u"ＤＸＴ２テクスチャフォーマットは使えません\n");
    t.role[FORMAT_DXT3] = CompressedRole(t, DXGI_FORMAT_BC2_UNORM, FORMAT_ALPHA32, u"ＤＸＴ３テクスチャフォーマットは");
    t.role[FORMAT_DXT4] = t.role[FORMAT_ALPHA32];
    LogText(u"ＤＸＴ４テクスチャフォーマットは使えません\n");
    t.role[FORMAT_DXT5] = CompressedRole(t, DXGI_FORMAT_BC3_UNORM, FORMAT_ALPHA32, u"ＤＸＴ５テクスチャフォーマットは");
    t.role[FORMAT_BC7] = CompressedRole(t, DXGI_FORMAT_BC7_UNORM, FORMAT_ALPHA32, u"BC7_UNORM テクスチャフォーマットは");
    t.role[FORMAT_BC7_SRGB] =
        CompressedRole(t, DXGI_FORMAT_BC7_UNORM_SRGB, FORMAT_ALPHA32, u"BC7_UNORM_SRGB テクスチャフォーマットは");

    // A role without a usable format is not an error. It stays 0 and start-up goes on, so users of
    // the table must check the entry before making a texture with it.
    for (const ListedRole& r : kListedRoles) {
        t.role[r.role] = FirstAccepted(r.candidates, r.test);
        if (t.role[r.role]) LogFormat(r.success, FormatName(t.role[r.role]));
        else LogText(r.failure);
    }

    // Has to come after the loop above, which fills both drawing roles. Any colour depth other
    // than 32 selects the 16-bit role.
    t.mainScreenDrawing = GetScreenSettings().colorBits == 32 ? t.role[FORMAT_DRAW32] : t.role[FORMAT_DRAW16];
    t.mask = DXGI_FORMAT_R8_UNORM;
    LogFormat(u"使用する機能レベル:%s",
              g_D3D11.featureLevel == D3D_FEATURE_LEVEL_11_1 ? u"D3D_FEATURE_LEVEL_11_1" : u"D3D_FEATURE_LEVEL_11_0");
    LogFormat(u"同時にレンダリングできるバッファの数:%d", g_D3D11.renderTargetCount);
    LogFormat(u"最大テクスチャサイズ　幅:%d 高さ:%d", g_D3D11.maxTextureSize, g_D3D11.maxTextureSize);
}
}  // namespace

// ============================================================================================
// factory, adapters and device
// ============================================================================================
namespace {
using CreateFactoryFn = HRESULT (*)(REFIID, void**);
using CreateFactory2Fn = HRESULT (*)(UINT, REFIID, void**);

// Tries the newest entry point first and stops at the first that works. On each successful path
// `factory` is requested as well, because adapter enumeration and window association go through
// it. `factory2` stays null on the older paths, and AddOutputWindow uses that to choose how it
// makes the swap chain.
int CreateFactory() {
    D3D11BackendState& s = g_D3D11;
    LogText(u"API CreateDXGIFactory2 のアドレスを取得します.... ");
    // Looked up at run time, so a dxgi.dll without this export leads to the next attempt and not
    // to a program that cannot load.
    auto create2 = reinterpret_cast<CreateFactory2Fn>(GetProcAddress(s.dxgiModule, "CreateDXGIFactory2"));
    LogText(create2 ? u"成功\n" : u"失敗\n");
    if (create2) {
        LogText(u"IDXGIFactory2 を作成します.... ");
        if (SUCCEEDED(create2(0, IID_IDXGIFactory2, reinterpret_cast<void**>(&s.factory2)))) {
            LogText(u"成功\n");
            // Each query returns a reference of its own to the factory, which is why
            // TerminateD3D11Backend releases all three pointers separately.
            s.factory2->QueryInterface(IID_IDXGIFactory1, reinterpret_cast<void**>(&s.factory1));
            s.factory2->QueryInterface(IID_IDXGIFactory, reinterpret_cast<void**>(&s.factory));
            return 0;
        }
        // Cleared so that neither AddOutputWindow nor the termination takes a failed creation for
        // a usable factory.
        s.factory2 = nullptr;
        LogText(u"失敗\n");
    }
    LogText(u"API CreateDXGIFactory1 のアドレスを取得します.... ");
    auto create1 = reinterpret_cast<CreateFactoryFn>(GetProcAddress(s.dxgiModule, "CreateDXGIFactory1"));
    LogText(create1 ? u"成功\n" : u"失敗\n");
    if (create1) {
        LogText(u"IDXGIFactory1 を作成します.... ");
        if (SUCCEEDED(create1(IID_IDXGIFactory1, reinterpret_cast<void**>(&s.factory1)))) {
            LogText(u"成功\n");
            s.factory1->QueryInterface(IID_IDXGIFactory, reinterpret_cast<void**>(&s.factory));
            return 0;
        }
        s.factory1 = nullptr;
        LogText(u"失敗\n");
    }
    LogText(u"API CreateDXGIFactory のアドレスを取得します.... ");
    auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(s.dxgiModule, "CreateDXGIFactory"));
    LogText(create ? u"成功\n" : u"失敗\n");
    if (create) {
        LogText(u"IDXGIFactory を作成します.... ");
        if (SUCCEEDED(create(IID_IDXGIFactory, reinterpret_cast<void**>(&s.factory)))) {
            LogText(u"成功\n");
            return 0;
        }
        s.factory = nullptr;
        LogText(u"失敗\n");
    }
    return -1;
}

// Records the descriptions of adapters and their outputs and logs them. It runs once per process:
// a later start of the back-end finds `filled` set and neither enumerates nor logs again, and
// TerminateD3D11Backend leaves the record alone.
void EnumerateAdapters() {
    if (g_AdapterInfo.filled) return;
    LogText(u"IDXGIAdapter を列挙\n");
    AdapterInfo& info = g_AdapterInfo;
    info.count = 0;
    for (UINT i = 0; i < 16; ++i) {
        IDXGIAdapter* adapter = nullptr;
        // DXGI reports the end of the list by failing for an index past the last adapter, so a
        // failure is the normal way out; 16 is the upper limit. The output loop below works the
        // same way with a limit of 32.
        if (FAILED(g_D3D11.factory->EnumAdapters(i, &adapter))) break;
        AdapterRecord& record = info.adapters[info.count++];
        adapter->GetDesc(&record.desc);
        // The description is an array of 128 units. Closing the last one keeps the %s below inside
        // the array even if the text fills it; the 32-unit device name gets the same treatment.
        record.desc.Description[127] = 0;
        LogFormat(u"\tAdapter No.%d Desc:%s", static_cast<int>(i), record.desc.Description);
        record.outputCount = 0;
        for (UINT o = 0; o < 32; ++o) {
            IDXGIOutput* output = nullptr;
            if (FAILED(adapter->EnumOutputs(o, &output))) break;
            DXGI_OUTPUT_DESC& desc = record.outputs[record.outputCount++];
            output->GetDesc(&desc);
            desc.DeviceName[31] = 0;
            LogFormat(u"\t\tOutput Device No.%d Name:%s", static_cast<int>(o), desc.DeviceName);
            // Only the description is kept, so the reference that EnumOutputs handed out is given
            // back at once. The adapter is released in the same way after its outputs.
            output->Release();
        }
        adapter->Release();
    }
    info.filled = 1;
}

// Makes the factory, device and context and records the limits and the device name. A failure
// returns with the objects made so far still in the state; InitializeD3D11Backend reacts by
// calling TerminateD3D11Backend, which releases them.
int CreateDevice() {
    D3D11BackendState& s = g_D3D11;
    if (CreateFactory() != 0) return -1;
    EnumerateAdapters();

    LogText(u"API D3D11CreateDevice のアドレスを取得します.... ");
    auto create = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(GetProcAddress(s.d3d11Module, "D3D11CreateDevice"));
    if (!create) {
        LogText(u"失敗\n");
        return -1;
    }
    LogText(u"成功\n");
    // Desktop composition is always on here: nothing to switch in windowed mode.

    LogText(u"IDXGIAdapter を取得します.... ");
    // Index 0 is the default adapter. The enumeration above released its references, so this one
    // is obtained afresh and kept until termination.
    if (FAILED(s.factory->EnumAdapters(0, &s.adapter))) {
        s.adapter = nullptr;
        LogText(u"失敗\n");
        return -1;
    }
    LogText(u"成功\n");

    LogText(u"Direct3D 11 FeatureLevel 11_0 以上を対象とします\n");
    LogText(u"ID3D11Device オブジェクトを取得します.... ");
    // Levels are tried in this order, so 11_1 is taken where the device offers it. With nothing
    // lower in the list, older hardware fails here instead of giving a device with smaller limits.
    static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    // Direct3D demands the UNKNOWN driver type when an adapter is passed; naming a hardware type
    // as well makes the call fail. The single-threaded flag switches off the device's own locking,
    // so calls into it must not overlap.
    HRESULT hr = create(s.adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED, kLevels, 2,
                        D3D11_SDK_VERSION, &s.device, &s.featureLevel, &s.context);
    if (FAILED(hr) || !s.device || !s.context) {
        s.device = nullptr;
        s.context = nullptr;
        LogText(u"失敗\n");
        return -1;
    }
    LogText(u"成功\n");

    LogText(u"IDXGIDevice1 を取得します.... ");
    if (SUCCEEDED(s.device->QueryInterface(IID_IDXGIDevice1, reinterpret_cast<void**>(&s.dxgiDevice1)))) {
        LogText(u"成功\n");
        // Lets at most one frame wait for the display, which keeps the delay between input and
        // picture short. The default of DXGI is three.
        s.dxgiDevice1->SetMaximumFrameLatency(1);
        LogText(u"IDXGIDevice1->SetMaximunFrameLatency( 1 ); を実行しました\n");
    } else {
        // Not fatal: without this interface the device works with the default frame latency, so
        // start-up carries on.
        s.dxgiDevice1 = nullptr;
        LogText(u"失敗\n");
    }

    // Only 11_0 and 11_1 devices are ever made, and both have the same limits.
    s.maxTextureSize = 16384;
    s.renderTargetCount = 8;
    DXGI_ADAPTER_DESC desc{};
    s.adapter->GetDesc(&desc);
    desc.Description[127] = 0;
    LogFormat(u"Graphics Device:%s", desc.Description);
    CopyWide(s.deviceName, 128, desc.Description);
    return 0;
}
}  // namespace

// ============================================================================================
// output windows
// ============================================================================================
namespace {
bool ValidSlot(int slot) { return slot >= 0 && slot < kMaxOutputWindows; }

// Empties a slot completely and marks it unused through the final memset. It also accepts a slot
// that AddOutputWindow filled only in part, since that function zeroes the slot before it starts.
// The window count is left to the caller.
void ReleaseWindowSlot(OutputWindow& w) {
    // Done before the release because ResizeOutputWindowBuffers compares cached targets by
    // address: a stale entry could match a later view created at the same place.
    if (w.backBufferRTV) ForgetCachedTarget(w.backBufferRTV);
    D3D11Release(w.backBufferRTV);
    D3D11Release(w.backBufferSRV);
    D3D11Release(w.backBuffer);
    D3D11ReleaseUncounted(w.output1);
    D3D11ReleaseUncounted(w.output);
    // DXGI does not allow a swap chain to be released while it is full screen, so it is switched
    // to windowed first.
    if (w.swapChain && w.fullscreen) w.swapChain->SetFullscreenState(FALSE, nullptr);
    D3D11ReleaseUncounted(w.swapChain);
    std::memset(&w, 0, sizeof w);
}
}  // namespace

// Fetches the back buffer of a slot's swap chain and makes its two views; either all three exist
// afterwards or the call returns -1 with what it had made released. It tests for a swap chain and
// not for `used`, because AddOutputWindow calls it before the slot is marked used. The old buffers
// must be gone already, as the pointers are overwritten.
int SetupOutputWindowBuffers(int slot) {
    if (!ValidSlot(slot) || !g_D3D11.device || !g_D3D11.windows[slot].swapChain) return -1;
    OutputWindow& w = g_D3D11.windows[slot];
    if (FAILED(w.swapChain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&w.backBuffer)))) {
        w.backBuffer = nullptr;
        LogText(u"スワップチェインのバッファの ID3D11Texture2D の取得に失敗しました\n");
        return -1;
    }
    // GetBuffer bypasses the device's creation wrappers, so the texture is counted by hand here to
    // balance the counted release of the back buffer later.
    D3D11CountObject(D3D11_OBJECT_TEXTURE2D);
    // Kept for CreateSubBackBuffer, which limits its copy to the back buffer's real size.
    w.backBuffer->GetDesc(&w.backBufferDesc);
    // A null description makes the view cover the whole texture in the texture's own format.
    if (FAILED(D3D11Device_CreateShaderResourceView(w.backBuffer, nullptr, &w.backBufferSRV, 0))) {
        w.backBufferSRV = nullptr;
        LogText(u"スワップチェインのバッファの ID3D11ShaderResourceView の作成に失敗しました\n");
        ReleaseOutputWindowBuffers(slot);
        return -1;
    }
    if (FAILED(D3D11Device_CreateRenderTargetView(w.backBuffer, nullptr, &w.backBufferRTV, 0))) {
        w.backBufferRTV = nullptr;
        LogText(u"スワップチェインのバッファの ID3D11RenderTargetView の作成に失敗しました\n");
        ReleaseOutputWindowBuffers(slot);
        return -1;
    }
    return 0;
}

// Drops the back buffer and its views but keeps the swap chain and the slot.
// ResizeOutputWindowBuffers depends on this: DXGI refuses a resize while references to the buffers
// remain.
int ReleaseOutputWindowBuffers(int slot) {
    if (!ValidSlot(slot)) return -1;
    OutputWindow& w = g_D3D11.windows[slot];
    if (w.backBufferRTV) ForgetCachedTarget(w.backBufferRTV);
    D3D11Release(w.backBufferRTV);
    D3D11Release(w.backBufferSRV);
    D3D11Release(w.backBuffer);
    return 0;
}

// Gives a window a swap chain with buffers and returns its slot. Adding a window that is already
// present returns its existing slot and changes nothing; -1 means no device, no free slot or a
// failed creation. At start-up the main window is added first and so gets slot 0, which the rest
// of the code reads as the main window.
int AddOutputWindow(HWND window, int isMainScreen) {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    int free = -1;
    for (int i = 0; i < kMaxOutputWindows; ++i) {
        // The search runs through all slots before the free one is used, so a window in a later
        // slot is still found when an earlier slot has been freed.
        if (s.windows[i].used && s.windows[i].window == window) return i;
        if (!s.windows[i].used && free < 0) free = i;
    }
    if (free < 0) return -1;
    OutputWindow& w = s.windows[free];
    // Starts from zero so that ReleaseWindowSlot can be called at any failure below without
    // meeting pointers from an earlier window.
    std::memset(&w, 0, sizeof w);
    w.window = window;
    w.isMainScreen = isMainScreen ? 1 : 0;

    UINT width, height;
    int windowed = 1;
    // The main window's buffer follows the screen settings, whatever the size of the window. Other
    // windows use their client area and are windowed in every case.
    if (isMainScreen) {
        width = static_cast<UINT>(ScreenWidth());
        height = static_cast<UINT>(ScreenHeight());
        windowed = Windowed();
        if (windowed) {
            LogFormat(u"[ウインドウモード %dx%d]", static_cast<int>(width), static_cast<int>(height));
        } else {
            // Full screen is SDL's desktop full screen: the buffer keeps the screen size.
            LogFormat(u"[フルスクリーンモード %dx%d]", static_cast<int>(width), static_cast<int>(height));
            w.fullscreen = 1;
        }
    } else {
        RECT client{0, 0, 0, 0};
        GetClientRect(window, &client);
        width = static_cast<UINT>(client.right - client.left);
        height = static_cast<UINT>(client.bottom - client.top);
        LogText(u"[ウインドウモード] ");
    }
    // A minimised window has an empty client area. One pixel keeps an explicit size, because DXGI
    // reads 0 as a request to choose the size itself.
    if (width == 0) width = 1;
    if (height == 0) height = 1;

    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = width;
    desc.BufferDesc.Height = height;
    desc.BufferDesc.RefreshRate = DXGI_RATIONAL{60, 1};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = DXGI_SAMPLE_DESC{1, 0};
    // The shader-input usage is what allows SetupOutputWindowBuffers to make a shader view of the
    // back buffer, which CreateSubBackBuffer then copies from.
    desc.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.OutputWindow = window;
    desc.Windowed = windowed;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;

    HRESULT hr;
    if (s.factory2) {
        LogText(u"IDXGISwapChain2 を作成します.... ");
        DXGI_SWAP_CHAIN_DESC1 desc1{width, height, DXGI_FORMAT_R8G8B8A8_UNORM, FALSE, desc.SampleDesc,
                                    desc.BufferUsage, 2, DXGI_SCALING_STRETCH, DXGI_SWAP_EFFECT_DISCARD,
                                    DXGI_ALPHA_MODE_UNSPECIFIED, desc.Flags};
        DXGI_SWAP_CHAIN_FULLSCREEN_DESC full{desc.BufferDesc.RefreshRate, DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED,
                                             DXGI_MODE_SCALING_UNSPECIFIED, windowed};
        IDXGISwapChain1* chain1 = nullptr;
        // Newer path: the same size, format, usage and flags as `desc`, split over two structures.
        // The result is stored through the base interface, so later code does not care which
        // factory made the chain.
        hr = s.factory2->CreateSwapChainForHwnd(s.device, window, &desc1, &full, nullptr, &chain1);
        LogFormat(u"IDXGIFactory2->CreateSwapChainForHwnd の戻り値：0x%08x", static_cast<unsigned>(hr));
        w.swapChain = SUCCEEDED(hr) ? chain1 : nullptr;
    } else {
        LogText(u"IDXGISwapChain を作成します.... ");
        hr = s.factory->CreateSwapChain(s.device, &desc, &w.swapChain);
        LogFormat(u"IDXGIFactory->CreateSwapChain の戻り値：0x%08x", static_cast<unsigned>(hr));
        if (FAILED(hr)) w.swapChain = nullptr;
    }
    if (FAILED(hr) || !w.swapChain) {
        LogFormat(u"失敗 エラーコード：0x%08x", static_cast<unsigned>(hr));
        // The slot was never marked used or counted, so clearing it is the whole clean-up and
        // windowCount needs no change.
        ReleaseWindowSlot(w);
        return -1;
    }
    // Recorded by the factory; it has no other effect here.
    s.factory->MakeWindowAssociation(window, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER);
    w.swapChain->GetDesc(&w.swapChainDesc);
    LogText(u"IDXGIOutput を取得します.... ");
    // The containing output is only wanted for a later switch to full screen, so a failure here
    // does not reject the window.
    if (SUCCEEDED(w.swapChain->GetContainingOutput(&w.output))) {
        LogText(u"成功\n");
        if (FAILED(w.output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(&w.output1))))
            w.output1 = nullptr;
    } else {
        // A headless display has no output: the window still presents.
        w.output = nullptr;
        LogText(u"失敗\n");
    }
    // On failure the buffers are already gone, but the swap chain and the output references are
    // still held, so the whole slot is released.
    if (SetupOutputWindowBuffers(free) != 0) {
        ReleaseWindowSlot(w);
        return -1;
    }
    // Set only now that everything succeeded: the slot accessors hand out nothing for a slot that
    // is not marked used.
    w.used = 1;
    s.windowCount++;
    return free;
}

// Frees one slot and leaves the others where they are, so slot numbers held for other windows
// remain correct. The freed slot is available to the next AddOutputWindow.
int RemoveOutputWindowAt(int slot) {
    if (!ValidSlot(slot) || !g_D3D11.windows[slot].used) return -1;
    ReleaseWindowSlot(g_D3D11.windows[slot]);
    g_D3D11.windowCount--;
    return 0;
}

int RemoveOutputWindow(HWND window) {
    for (int i = 0; i < kMaxOutputWindows; ++i)
        if (g_D3D11.windows[i].used && g_D3D11.windows[i].window == window) return RemoveOutputWindowAt(i);
    return -1;
}

// Changes the size of a slot's buffers in a fixed order: flush, unbind, release, resize, fetch
// again, bind again. View and texture pointers taken from this slot earlier are no longer valid
// afterwards and must be fetched again.
int ResizeOutputWindowBuffers(int slot, int width, int height) {
    if (!ValidSlot(slot) || width <= 0 || height <= 0 || !g_D3D11.device) return -1;
    OutputWindow& w = g_D3D11.windows[slot];
    if (!w.used || !w.swapChain) return -1;
    // Queued vertices were meant for the old buffers, so they are drawn before those disappear.
    FlushStandardVertices(-1);
    int boundSlot = -1;
    for (int i = 0; i < kStateRenderTargets; ++i)
        if (w.backBufferRTV && g_D3D11.cache.targets[i] == w.backBufferRTV) boundSlot = i;
    // A bound render target keeps a reference to the back buffer, which would make ResizeBuffers
    // fail. The slot is remembered so that the new view can take the same place.
    if (boundSlot >= 0) D3D11_SetRenderTarget(boundSlot, nullptr, nullptr);
    ReleaseOutputWindowBuffers(slot);
    HRESULT hr = w.swapChain->ResizeBuffers(2, static_cast<UINT>(width), static_cast<UINT>(height),
                                            DXGI_FORMAT_R8G8B8A8_UNORM, 0);
    if (FAILED(hr)) LogText(u"バックバッファのサイズ変更に失敗しました\n");
    // Whether or not the resize worked, the slot gets its (old or new) buffers back.
    if (SetupOutputWindowBuffers(slot) != 0) return -1;
    w.swapChain->GetDesc(&w.swapChainDesc);
    // Binds the new texture and view, not the ones held at the start. Without it, drawing that
    // went to this window before the resize would have no target afterwards.
    if (boundSlot >= 0) D3D11_SetRenderTarget(boundSlot, w.backBuffer, w.backBufferRTV);
    // A failed resize is still reported as -1, although the window has its buffers back and can go
    // on presenting at the old size.
    return FAILED(hr) ? -1 : 0;
}

// Switches the main swap chain between full screen and windowed. It applies only if the main
// window was added in full-screen mode; otherwise it returns -1. Asking for the state already
// requested returns 0 without a DXGI call.
int SetMainFullscreenState(int on) {
    OutputWindow& w = g_D3D11.windows[0];
    if (!g_D3D11.device || !w.used || !w.swapChain || !w.fullscreen) return -1;
    // Reduced to 0 or 1 so that the comparison with the stored request holds for any non-zero
    // argument.
    on = on ? 1 : 0;
    if (on == g_D3D11.mainFullscreenRequested) return 0;
    g_D3D11.mainFullscreenRequested = on;
    // The output may be named only when entering full screen; DXGI requires null when leaving it.
    return SUCCEEDED(w.swapChain->SetFullscreenState(on, on ? w.output : nullptr)) ? 0 : -1;
}

int GetCurrentOutputWindow() { return g_D3D11.currentOutputWindow; }
// This and the three accessors below return null for a bad or unused slot. They add no reference,
// so the caller must not release the pointer nor keep it beyond the slot's removal; the buffer and
// its views also change with each resize.
IDXGISwapChain* GetOutputWindowSwapChain(int slot) {
    return ValidSlot(slot) && g_D3D11.windows[slot].used ? g_D3D11.windows[slot].swapChain : nullptr;
}
ID3D11Texture2D* GetOutputWindowBackBuffer(int slot) {
    return ValidSlot(slot) && g_D3D11.windows[slot].used ? g_D3D11.windows[slot].backBuffer : nullptr;
}
ID3D11RenderTargetView* GetOutputWindowTarget(int slot) {
    return ValidSlot(slot) && g_D3D11.windows[slot].used ? g_D3D11.windows[slot].backBufferRTV : nullptr;
}
ID3D11ShaderResourceView* GetOutputWindowView(int slot) {
    return ValidSlot(slot) && g_D3D11.windows[slot].used ? g_D3D11.windows[slot].backBufferSRV : nullptr;
}

// ============================================================================================
// depth buffer, sub back buffer, maximum-brightness volume
// ============================================================================================
ID3D11DepthStencilView* GetDepthBufferView() { return g_D3D11.depth.view; }
ID3D11Texture2D* GetSubBackBuffer() { return g_D3D11.subBackBuffer.texture; }
ID3D11RenderTargetView* GetSubBackBufferTarget() { return g_D3D11.subBackBuffer.target; }
ID3D11ShaderResourceView* GetSubBackBufferView() { return g_D3D11.subBackBuffer.view; }
ID3D11ShaderResourceView* GetMaxBrightnessVolumeView() { return g_D3D11.maxBrightnessView; }

namespace {
// Unbinds the view first if it is the current one, so neither the state cache nor the pipeline
// goes on using a depth buffer that is being replaced. This needs the context, so at termination
// it runs before the context is released.
void ReleaseDepthBuffer() {
    DepthBuffer& d = g_D3D11.depth;
    if (d.view && g_D3D11.cache.depthView == d.view) D3D11_SetDepthStencilView(nullptr);
    D3D11Release(d.view);
    D3D11Release(d.texture);
}

// Views go before the texture they look at, and the cached target is forgotten before its view is
// released. It is also called after a partial creation, when some of the three pointers are null.
void ReleaseSubBackBuffer() {
    SubBackBuffer& b = g_D3D11.subBackBuffer;
    if (b.target) ForgetCachedTarget(b.target);
    D3D11Release(b.target);
    D3D11Release(b.view);
    D3D11Release(b.texture);
    b.width = b.height = 0;
}
}  // namespace

// Replaces the depth buffer with one of the screen's size, then binds and clears it. The old
// buffer is released before the new one is made, so after a failure there is none. Call it again
// after changing the wished bit count or the screen size.
int CreateDepthBuffer() {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    LogText(u"深度バッファを作成します.... ");
    ReleaseDepthBuffer();
    DepthBuffer& d = s.depth;
    d.width = ScreenWidth();
    d.height = ScreenHeight();
    // Anything but 24 or 32, including a wish that was never set, means 16 bits.
    d.bits = s.requestedDepthBits == 24 || s.requestedDepthBits == 32 ? s.requestedDepthBits : 16;
    // Index into the two depth arrays of the format table: 16 bits gives 0, 24 gives 1, 32 gives
    // 2. The format found there may have fewer bits than asked for if ChooseFormats had to fall
    // back.
    int role = d.bits == 16 ? 0 : d.bits == 24 ? 1 : 2;
    // Direct3D needs the colour target and depth buffer bound together to have equal sample
    // counts, so the main window's value is copied; without a main window it is one sample.
    DXGI_SAMPLE_DESC samples = s.windows[0].used ? s.windows[0].swapChainDesc.SampleDesc : DXGI_SAMPLE_DESC{1, 0};
    D3D11_TEXTURE2D_DESC desc{static_cast<UINT>(d.width), static_cast<UINT>(d.height), 1, 1,
                              s.formats.depthTexture[role], samples, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL, 0, 0};
    if (FAILED(D3D11Device_CreateTexture2D(&desc, nullptr, &d.texture, 0))) {
        d.texture = nullptr;
        LogText(u"失敗\n");
        LogText(u"深度バッファ用 Texture2D の作成に失敗しました\n");
        return -1;
    }
    D3D11_DEPTH_STENCIL_VIEW_DESC view{};
    view.Format = s.formats.depth[role];
    // The view's dimension has to follow the sample count, as a plain 2D view cannot be made on a
    // multisampled texture.
    view.ViewDimension = samples.Count > 1 ? D3D11_DSV_DIMENSION_TEXTURE2DMS : D3D11_DSV_DIMENSION_TEXTURE2D;
    if (FAILED(D3D11Device_CreateDepthStencilView(d.texture, &view, &d.view, 0))) {
        d.view = nullptr;
        D3D11Release(d.texture);
        LogText(u"失敗\n");
        LogText(u"深度バッファ用 DepthStencilView の作成に失敗しました\n");
        return -1;
    }
    LogText(u"成功\n");
    D3D11_SetDepthStencilView(d.view);
    // 1.0 is the far end of the depth range, so the first thing drawn at any nearer depth passes a
    // usual less-than test.
    D3D11Context_ClearDepthStencilView(d.view, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0, 0);
    return 0;
}

// Makes a screen-sized texture that takes the place of the main window's back buffer as the target
// of slot 0. If one exists it returns 0 and touches nothing, including the size, so a new size
// needs a release first. Start-up calls it only when not in windowed mode.
int CreateSubBackBuffer() {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    SubBackBuffer& b = s.subBackBuffer;
    if (b.texture) return 0;
    // Vertices queued so far belong to the target in use now and must be drawn before the picture
    // is copied and the target is changed.
    FlushStandardVertices(-1);
    b.width = ScreenWidth();
    b.height = ScreenHeight();
    DXGI_SAMPLE_DESC samples = s.windows[0].used ? s.windows[0].swapChainDesc.SampleDesc : DXGI_SAMPLE_DESC{1, 0};
    D3D11_TEXTURE2D_DESC desc{static_cast<UINT>(b.width), static_cast<UINT>(b.height), 1, 1,
                              DXGI_FORMAT_R8G8B8A8_UNORM, samples, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, 0};
    // Doubles as the progress flag: the first step that fails stores its message, the later steps
    // are skipped, and one place below logs it and releases what was made.
    const char16_t* failure = nullptr;
    if (FAILED(D3D11Device_CreateTexture2D(&desc, nullptr, &b.texture, 0))) {
        b.texture = nullptr;
        failure = u"サブバックバッファ用テクスチャの作成に失敗しました  Format:%d  SizeX:%d  SizeY:%d \n";
    }
    if (!failure) {
        D3D11_RENDER_TARGET_VIEW_DESC rtv{};
        rtv.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        rtv.ViewDimension = samples.Count > 1 ? D3D11_RTV_DIMENSION_TEXTURE2DMS : D3D11_RTV_DIMENSION_TEXTURE2D;
        if (FAILED(D3D11Device_CreateRenderTargetView(b.texture, &rtv, &b.target, 0))) {
            b.target = nullptr;
            failure = u"サブバックバッファ用レンダーターゲットビューの作成に失敗しました  Format:%d  SizeX:%d  SizeY:%d \n";
        }
    }
    if (!failure) {
        D3D11_SHADER_RESOURCE_VIEW_DESC srv{};
        srv.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        srv.ViewDimension = samples.Count > 1 ? D3D11_SRV_DIMENSION_TEXTURE2DMS : D3D11_SRV_DIMENSION_TEXTURE2D;
        srv.Texture2D.MipLevels = 1;
        if (FAILED(D3D11Device_CreateShaderResourceView(b.texture, &srv, &b.view, 0))) {
            b.view = nullptr;
            failure = u"サブバックバッファ用シェーダーリソースビューの作成に失敗しました  Format:%d  SizeX:%d  SizeY:%d \n";
        }
    }
    if (failure) {
        // The format line carries its own line feed.
        LogFormat(failure, static_cast<int>(DXGI_FORMAT_R8G8B8A8_UNORM), b.width, b.height);
        ReleaseSubBackBuffer();
        return -1;
    }
    OutputWindow& main = s.windows[0];
    if (main.used && main.backBuffer) {
        // Copies only the area both textures have. With a 640 x 480 sub back buffer and an 800 x
        // 600 window buffer the region is 640 x 480, and source and destination use the same
        // rectangle, so nothing is stretched.
        RECT region{0, 0, b.width < static_cast<int>(main.backBufferDesc.Width) ? b.width : static_cast<int>(main.backBufferDesc.Width),
                    b.height < static_cast<int>(main.backBufferDesc.Height) ? b.height : static_cast<int>(main.backBufferDesc.Height)};
        BlitTexture(main.backBuffer, main.backBufferSRV, &region, b.texture, b.target, &region, 0, 0);
        static const float kClear[4] = {0, 0, 0, 0};
        // The picture now lives in the sub back buffer, so the window's own buffer is emptied
        // after the copy; clearing it earlier would lose the picture.
        D3D11Context_ClearRenderTargetView(main.backBufferRTV, kClear, 0);
    }
    s.force = 1;
    // From here on, drawing to slot 0 goes to the sub back buffer. `force` is raised for this one
    // call and lowered straight after.
    D3D11_SetRenderTarget(0, b.texture, b.target);
    s.force = 0;
    return 0;
}

namespace {
// Texel of the volume: the colour (2x, 2y, 2z) at full value with the same hue and
// saturation; greys and black become white. `reciprocal[h]` is 2^32 / h rounded up, which
// divides every product c x 255 (below 2^16) by h exactly.
void MaxBrightnessTexel(int r, int g, int b, const uint64_t* reciprocal, uint8_t* out) {
    int high = r > g ? (r > b ? r : b) : (g > b ? g : b);
    int low = r < g ? (r < b ? r : b) : (g < b ? g : b);
    // Equal components have no hue to keep. This also catches black, so `high` is at least 1 below
    // and entry 0 of the table is never used for a division.
    if (high == low) {
        out[0] = out[1] = out[2] = out[3] = 255;
        return;
    }
    // Scales each component by 255 / high with a multiplication and a shift. For components 200,
    // 100 and 0, high is 200 and the table holds 21474837; 200 becomes 255, 100 becomes 25500 /
    // 200 = 127 after rounding down, and 0 stays 0.
    uint64_t m = reciprocal[high];
    out[0] = static_cast<uint8_t>((static_cast<uint64_t>(b * 255) * m) >> 32);
    out[1] = static_cast<uint8_t>((static_cast<uint64_t>(g * 255) * m) >> 32);
    out[2] = static_cast<uint8_t>((static_cast<uint64_t>(r * 255) * m) >> 32);
    out[3] = 255;
}

// Fills a 128 x 128 x 128 lookup texture on the processor. It returns nothing because a failure is
// only logged: start-up continues and GetMaxBrightnessVolumeView then gives null.
void CreateMaxBrightnessVolume() {
    D3D11BackendState& s = g_D3D11;
    constexpr int kSide = 128;
    // Filled one slice at a time: a whole 8 MB source would only be copied once more.
    uint8_t* slice = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(kSide) * kSide * 4));
    if (!slice) {
        LogText(u"RGBカラーを輝度を最大にしたRGB値に変換するための転送元用メモリの確保に失敗しました\n");
        return;
    }
    D3D11_TEXTURE3D_DESC desc{kSide, kSide, kSide, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE, 0, 0};
    if (FAILED(D3D11Device_CreateTexture3D(&desc, nullptr, &s.maxBrightnessVolume, 0))) {
        s.maxBrightnessVolume = nullptr;
        QV_FREE(slice);
        LogText(u"RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました\n");
        return;
    }
    // Indexed by the largest component. Coordinates reach 127 and are doubled, so the highest
    // index used is 254 and 256 entries are enough.
    uint64_t reciprocal[2 * kSide];
    reciprocal[0] = 0;
    for (int h = 1; h < 2 * kSide; ++h)
        reciprocal[h] = ((uint64_t{1} << 32) + static_cast<uint64_t>(h) - 1) / static_cast<uint64_t>(h);
    for (int z = 0; z < kSide; ++z) {
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                uint8_t* texel = slice + (static_cast<size_t>(y) * kSide + x) * 4;
                // The darkest corner, where all three doubled components are below 16, is made
                // white. With so few steps a tiny difference would turn into a strong colour: 2,
                // 0, 0 would otherwise become a full 255, 0, 0.
                if (x < 8 && y < 8 && z < 8) {
                    texel[0] = texel[1] = texel[2] = texel[3] = 255;
                } else {
                    MaxBrightnessTexel(2 * x, 2 * y, 2 * z, reciprocal, texel);
                }
            }
        // The far edges of a box are exclusive, so z to z + 1 is exactly one slice. The source has
        // 512 bytes per row and 65536 per slice, and the same memory is filled again for the next
        // z.
        D3D11_BOX box{0, 0, static_cast<UINT>(z), kSide, kSide, static_cast<UINT>(z + 1)};
        D3D11Context_UpdateSubresource(s.maxBrightnessVolume, 0, &box, slice, kSide * 4, kSide * kSide * 4, 0);
    }
    QV_FREE(slice);
    if (FAILED(D3D11Device_CreateShaderResourceView(s.maxBrightnessVolume, nullptr, &s.maxBrightnessView, 0))) {
        s.maxBrightnessView = nullptr;
        // Without its view the texture is of no use, so it is released and the pair exists either
        // completely or not at all.
        D3D11Release(s.maxBrightnessVolume);
        LogText(u"RGBカラーを輝度を最大にしたRGB値に変換する為のボリュームテクスチャ用シェーダーリソースビューの作成に失敗しました\n");
    }
}
}  // namespace

// ============================================================================================
// initialisation and termination
// ============================================================================================
namespace {
// Loads both libraries or none: if dxgi.dll is missing, d3d11.dll is freed again here.
// TerminateD3D11Backend then finds neither library nor device and skips the object count report.
int LoadLibraries() {
    D3D11BackendState& s = g_D3D11;
    LogText(u"d3d11.dll の読み込み.... ");
    s.d3d11Module = LoadLibraryW(u"d3d11.dll");
    if (!s.d3d11Module) {
        LogText(u"失敗\n");
        return -1;
    }
    LogText(u"成功\n");
    LogText(u"dxgi.dll の読み込み.... ");
    s.dxgiModule = LoadLibraryW(u"dxgi.dll");
    if (!s.dxgiModule) {
        LogText(u"失敗\n");
        FreeLibrary(s.d3d11Module);
        s.d3d11Module = nullptr;
        return -1;
    }
    LogText(u"成功\n");
    return 0;
}

// Runs a logged step ("text.... " then "成功" / "失敗").
template <class Step>
int LoggedStep(const char16_t* text, Step step) {
    // The text goes out before the step runs, so lines logged by the step itself appear between it
    // and the result. Any result other than 0 is logged as a failure and passed on unchanged.
    LogText(text);
    int result = step();
    LogText(result == 0 ? u"成功\n" : u"失敗\n");
    return result;
}

// Runs the start-up steps in the order of their needs and stops at the first required one that
// fails. It cleans nothing up itself; that is left to InitializeD3D11Backend.
int InitializeSteps() {
    D3D11BackendState& s = g_D3D11;
    if (LoadLibraries() != 0) return -1;
    if (CreateDevice() != 0) return -1;
    InitialDeviceState(s.cache);
    // TerminateD3D11Backend does not reset this flag or the lock, so a second start of the
    // back-end does not initialise the same critical section again.
    if (!s.constantLockReady) {
        TracedCriticalSectionInit(&s.constantLock);
        s.constantLockReady = 1;
    }
    if (AddOutputWindow(GetMainWindowHandle(), 1) != 0) return -1;
    s.currentOutputWindow = 0;
    // Takes the mode the window was created with as the current request, so the first
    // SetMainFullscreenState call is compared with the real starting state.
    s.mainFullscreenRequested = s.windows[0].fullscreen;
    // Only the cache is written here, with no device call. InitializeD3D11Late later reapplies the
    // states and clears the targets the cache lists. In full screen CreateSubBackBuffer replaces
    // this entry before that.
    s.cache.targetTextures[0] = s.windows[0].backBuffer;
    s.cache.targets[0] = s.windows[0].backBufferRTV;
    // Needs the device, and must come before CreateDepthBuffer, which takes its formats from the
    // table.
    ChooseFormats();
    if (LoggedStep(u"標準描画用の頂点バッファの作成.... ", CreateStandardVertexBuffer) != 0) return -1;
    if (LoggedStep(u"シェーダーコード関係の初期化.... ", CreateBuiltinShaders) != 0) return -1;
    if (LoggedStep(u"各種シェーダー用定数バッファの作成.... ", CreateCommonConstantBuffers) != 0) return -1;
    if (LoggedStep(u"各種 ID3D11InputLayout の作成.... ", CreateStandardInputLayouts) != 0) return -1;
    // Its outcome is deliberately not part of the start-up result, unlike the steps around it.
    CreateMaxBrightnessVolume();
    if (LoggedStep(u"画像の単純転送処理の初期化... ", CreateBlitObjects) != 0) return -1;
    if (CreateDepthBuffer() != 0) return -1;
    // Comes after CreateBlitObjects because it copies the window's picture with BlitTexture.
    if (!Windowed() && CreateSubBackBuffer() != 0) return -1;
    s.active = 1;
    return 0;
}
}  // namespace

// Does nothing and returns 0 if a device already exists. After a failed step everything is torn
// down again, so the caller may simply try again later.
int InitializeD3D11Backend() {
    if (g_D3D11.device) return 0;
    if (InitializeSteps() != 0) {
        TerminateD3D11Backend();
        return -1;
    }
    return 0;
}

// Second half of start-up, which InitializeGraphics calls after InitializeD3D11Backend has
// succeeded. A failure here releases nothing; the caller has to terminate the back-end, as
// InitializeGraphics does.
int InitializeD3D11Late() {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    if (ReapplyAllStates() != 0) return -1;
    static const float kBlack[4] = {0, 0, 0, 0};
    // Unbound slots are null in the cache and are skipped. The bound ones start as transparent
    // black, so the first frame does not show leftover memory.
    for (ID3D11RenderTargetView* target : s.cache.targets)
        if (target) D3D11Context_ClearRenderTargetView(target, kBlack, 0);
    if (s.cache.depthView)
        D3D11Context_ClearDepthStencilView(s.cache.depthView, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0, 0);
    CopyWide(s.apiName, 32, u"DirectX 11");
    return 0;
}

namespace {
void LogObjectCounts() {
    // Indexed by object kind, so the order must follow the enumeration. A new kind needs its line
    // at the same position, as a missing one would be a null format string.
    static const char16_t* const kLines[D3D11_OBJECT_KIND_COUNT] = {
        u"ID3D11Buffer : %d", u"ID3D11Texture1D : %d", u"ID3D11Texture2D : %d", u"ID3D11Texture3D : %d",
        u"ID3D11ShaderResourceView : %d", u"ID3D11RenderTargetView : %d", u"ID3D11DepthStencilView : %d",
        u"ID3D11InputLayout : %d", u"ID3D11VertexShader : %d", u"ID3D11PixelShader : %d",
        u"ID3D11BlendState : %d", u"ID3D11DepthStencilState : %d", u"ID3D11RasterizerState : %d",
        u"ID3D11SamplerState : %d"};
    LogText(u"Direct3D11 のオブジェクト数を出力\n");
    // Runs after the releases, so a kind that still has a count shows objects somebody has not
    // given back. Kinds at zero are left out, while the total is printed in any case.
    for (int kind = 0; kind < D3D11_OBJECT_KIND_COUNT; ++kind)
        if (g_D3D11.objectCounts[kind] != 0) LogFormat(kLines[kind], g_D3D11.objectCounts[kind]);
    LogFormat(u"Direct3D11 のオブジェクト合計数 : %d", GetD3D11ObjectTotal());
}
}  // namespace

// Releases everything in roughly the reverse order of creation and can be called with any part of
// the start-up missing. The state's pointers are tested or passed to the release helpers, so a
// second call finds nothing left to do. It returns 0 in all cases.
int TerminateD3D11Backend() {
    D3D11BackendState& s = g_D3D11;
    // Noted now because the pointers are cleared below; the object counts are logged only if there
    // was something to shut down.
    bool hadAnything = s.d3d11Module || s.device;
    // Unbinds everything from the pipeline, whose own references would otherwise keep objects
    // alive after their release below.
    if (s.context) s.context->ClearState();
    ReleaseBlitObjects();
    ReleaseStateObjectTables();
    ReleaseGeneralBuffers();
    ReleaseStandardVertexBuffer();
    ReleaseStandardInputLayouts();
    ReleaseBuiltinShaders();
    ReleaseCommonConstantBuffers();
    // Leaves full screen before the buffers go, as DXGI wants the swap chain windowed when it is
    // released.
    if (s.windows[0].used && s.windows[0].swapChain && s.windows[0].fullscreen)
        s.windows[0].swapChain->SetFullscreenState(FALSE, nullptr);
    ReleaseDepthBuffer();
    ReleaseSubBackBuffer();
    D3D11Release(s.maxBrightnessView);
    D3D11Release(s.maxBrightnessVolume);
    // Slots with a swap chain are included even if they were never marked used, so one that was
    // only half set up is released as well.
    for (int i = 0; i < kMaxOutputWindows; ++i)
        if (s.windows[i].used || s.windows[i].swapChain) ReleaseWindowSlot(s.windows[i]);
    s.windowCount = 0;
    // The context and device go after the objects made from them, and the factories last. These
    // are released without counting, since the object counts cover only the kinds listed in
    // LogObjectCounts.
    D3D11ReleaseUncounted(s.context);
    D3D11ReleaseUncounted(s.dxgiDevice1);
    D3D11ReleaseUncounted(s.device);
    D3D11ReleaseUncounted(s.adapter);
    D3D11ReleaseUncounted(s.factory2);
    D3D11ReleaseUncounted(s.factory1);
    D3D11ReleaseUncounted(s.factory);
    // The libraries hold the code behind every interface released above, so unloading them earlier
    // would make those releases jump into memory that is gone.
    if (s.d3d11Module) {
        FreeLibrary(s.d3d11Module);
        s.d3d11Module = nullptr;
        LogText(u"d3d11.dll の解放 1\n");
    }
    if (s.dxgiModule) {
        FreeLibrary(s.dxgiModule);
        s.dxgiModule = nullptr;
        LogText(u"dxgi.dll の解放 1\n");
    }
    if (hadAnything) LogObjectCounts();
    // The cache still names views and textures that no longer exist. Zeroing it stops a later
    // start from taking them for bound objects.
    std::memset(&s.cache, 0, sizeof s.cache);
    s.active = 0;
    s.currentOutputWindow = 0;
    s.apiName[0] = 0;
    return 0;
}
