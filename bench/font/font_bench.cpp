// The viewer's two text lines per frame with a warm cache through the device, and the caching
// of 1,000 distinct CJK glyphs beside FreeType's FT_Load_Char + FT_Render_Glyph of the same glyphs at the same size.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/system/QvSystem.h"
#include "engine/font/QvFont.h"
#include "engine/font/QvFontGraphics.h"
#include "engine/font/QvFontLocal.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/image/QvBaseImage.h"
#include "engine/window/QvWindow.h"

namespace {

// A device answer line (76 characters) and the button read-out (40 characters).
const char kDeviceLine[] = "CZS,+0.7071,+0.0000,+0.7071,+0.0000,-0012,+0034,+1023,0,1,0,0,1,5F,000000000";
const char kButtonLine[] = "Button1:0 Button2:1 Button3:0 Button4:0 ";
static_assert(sizeof(kDeviceLine) - 1 == 76 && sizeof(kButtonLine) - 1 == 40, "the viewer's line lengths");

// Both lines through DrawTextAt onto the back buffer, as the viewer draws them each frame, with
// the batched vertices sent to the device at the end of the frame. With the device's
// rasterisation discarded the time is the engine's own share; otherwise it includes the device
// filling the glyph rectangles.
void BM_ViewerTextLines(benchmark::State& state) {
    bool rasterise = state.range(0) != 0;
    SelectDrawTarget(SCREEN_BACK);
    ClearDrawTarget(nullptr);
    const unsigned white = MakeColorValue(255, 255, 255);
    DrawTextAt(0, 0, kDeviceLine, white);  // warm the cache
    DrawTextAt(0, 20, kButtonLine, white);
    FlushStandardVertices(-1);
    QvD3D11DiscardDraws(!rasterise);
    // The device executes each draw before returning, so its own time is counted here too.
    QvD3D11SetDeferredExecution(false);
    for (auto _ : state) {
        DrawTextAt(0, 0, kDeviceLine, white);
        DrawTextAt(0, 20, kButtonLine, white);
        FlushStandardVertices(-1);
    }
    QvD3D11SetDeferredExecution(true);
    QvD3D11DiscardDraws(false);
    state.SetLabel(rasterise ? "engine and device rasterisation" : "engine only (device draws discarded)");
}
BENCHMARK(BM_ViewerTextLines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1,000 CJK characters the default face has.
std::vector<uint32_t> CjkCodes(FT_Face face) {
    std::vector<uint32_t> codes;
    for (uint32_t c = 0x4E00; codes.size() < 1000 && c < 0x9FFF; ++c)
        if (FT_Get_Char_Index(face, c)) codes.push_back(c);
    return codes;
}

struct PeerFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    int em = 0;
    explicit PeerFace(int fontHandle) {
        FontRecord* font = LookUpFont(fontHandle);
        int index = 0;
        const char* file = QvGdiFontFile(font->gdiFont, &index);
        FT_Init_FreeType(&library);
        FT_New_Face(library, file, index, &face);
        FT_Select_Charmap(face, FT_ENCODING_UNICODE);
        HGDIDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font->gdiFont);
        TEXTMETRICW tm;
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        DeleteDC(dc);
        em = tm.tmHeight - tm.tmInternalLeading;
        FT_Set_Pixel_Sizes(face, 0, em);
    }
    ~PeerFace() {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
};

// Arguments: font type, and 1 for a texture cache (each batch is transferred into the cache
// graph) or 0 for a memory cache.
void BM_CacheCjkGlyphs(benchmark::State& state) {
    int fontType = static_cast<int>(state.range(0));
    bool texture = state.range(1) != 0;
    uint32_t dummy = 0;
    // An attached software target keeps the new cache in memory.
    if (!texture) SetFontSoftwareDrawTarget(&dummy, 1, 1, 1);
    SetFontCacheCount(FONT_CACHE_MAX_CELLS);
    int handle = CreateFontToHandle(nullptr, 16, -1, fontType, -1, -1, 0, -1, 0);
    SetFontCacheCount(0);
    SetFontSoftwareDrawTarget(nullptr, 0, 0, 0);
    PeerFace peer(handle);
    std::vector<uint32_t> codes = CjkCodes(peer.face), pairs;
    for (uint32_t c : codes) pairs.insert(pairs.end(), {c, 0});
    FontRecord* font = LookUpFont(handle);
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t c : codes) font->cache.direct[c] = 0;  // forget them, keep the cells
        for (int i = 0; i < font->cache.capacity; ++i) font->cache.entries[i].inUse = 0;
        font->cache.nextCell = 0;
        state.ResumeTiming();
        benchmark::DoNotOptimize(CacheGlyphs(font, pairs.data(), static_cast<int>(codes.size())));
    }
    state.SetItemsProcessed(state.iterations() * codes.size());
    state.SetLabel("type " + std::to_string(fontType) + ", em " + std::to_string(peer.em) + " px, " +
                   (texture ? "texture cache" : "memory cache"));
    DeleteFontToHandle(handle);
}
BENCHMARK(BM_CacheCjkGlyphs)
    ->ArgsProduct({{FONTTYPE_NORMAL, FONTTYPE_EDGE, FONTTYPE_ANTIALIASING, FONTTYPE_ANTIALIASING_EDGE,
                    FONTTYPE_ANTIALIASING_4X4, FONTTYPE_ANTIALIASING_EDGE_4X4, FONTTYPE_ANTIALIASING_8X8,
                    FONTTYPE_ANTIALIASING_EDGE_8X8},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The peer: FreeType loading and rendering the same glyphs at the same em size. Arguments:
// 0 monochrome or 1 grey, and the font type whose GDI font gives the size (the supersampled
// types rasterise monochrome at 4 or 8 times the size).
void BM_FreeTypeLoadAndRender(benchmark::State& state) {
    bool mono = state.range(0) == 0;
    int handle = CreateFontToHandle(nullptr, 16, -1, static_cast<int>(state.range(1)), -1, -1, 0, -1, 0);
    PeerFace peer(handle);
    std::vector<uint32_t> codes = CjkCodes(peer.face);
    for (auto _ : state) {
        for (uint32_t c : codes) {
            FT_Load_Char(peer.face, c, mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
            FT_Render_Glyph(peer.face->glyph, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL);
            benchmark::DoNotOptimize(peer.face->glyph->bitmap.buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * codes.size());
    state.SetLabel(std::string(mono ? "monochrome" : "grey") + ", em " + std::to_string(peer.em) + " px");
    DeleteFontToHandle(handle);
}
BENCHMARK(BM_FreeTypeLoadAndRender)
    ->Args({0, FONTTYPE_NORMAL})
    ->Args({1, FONTTYPE_NORMAL})
    ->Args({0, FONTTYPE_ANTIALIASING_4X4})
    ->Args({0, FONTTYPE_ANTIALIASING_8X8})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The engine runs in a window on SDL's offscreen driver for the whole run.
int main(int argc, char** argv) {
    if (!getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ChangeWindowMode(1);
    if (InitializeEngine() != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ShutdownEngine();
    return 0;
}
