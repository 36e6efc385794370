// The viewer's two text lines per frame with a warm cache, and the caching of 1,000 distinct
// CJK glyphs beside FreeType's FT_Load_Char + FT_Render_Glyph of the same glyphs at the same size.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <vector>

#include "engine/font/QvFont.h"
#include "engine/font/QvFontGraphics.h"
#include "engine/font/QvFontLocal.h"

namespace {

// A device answer line (76 characters) and the button read-out (40 characters).
const char kDeviceLine[] = "CZS,+0.7071,+0.0000,+0.7071,+0.0000,-0012,+0034,+1023,0,1,0,0,1,5F,000000000";
const char kButtonLine[] = "Button1:0 Button2:1 Button3:0 Button4:0 ";
static_assert(sizeof(kDeviceLine) - 1 == 76 && sizeof(kButtonLine) - 1 == 40, "the viewer's line lengths");

std::vector<uint32_t> g_Screen(640 * 480);

void SetUpFonts() {
    static bool ready = false;
    if (ready) return;
    InitializeFontManager();
    ready = true;
}

// Both lines through DrawTextAt, as the viewer draws them each frame; `target` says whether the
// glyph pixels are blended into a software screen or left to the (absent) texture path.
void BM_ViewerTextLines(benchmark::State& state) {
    SetUpFonts();
    bool target = state.range(0) != 0;
    SetFontSoftwareDrawTarget(target ? g_Screen.data() : nullptr, 640, 480, 640);
    DrawTextAt(0, 0, kDeviceLine, 0xFFFFFFFFu);  // warm the cache
    DrawTextAt(0, 20, kButtonLine, 0xFFFFFFFFu);
    for (auto _ : state) {
        DrawTextAt(0, 0, kDeviceLine, 0xFFFFFFFFu);
        DrawTextAt(0, 20, kButtonLine, 0xFFFFFFFFu);
    }
    SetFontSoftwareDrawTarget(nullptr, 0, 0, 0);
    state.SetLabel(target ? "glyphs blended into a software screen" : "string walk and lookups only");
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

void BM_CacheCjkGlyphs(benchmark::State& state) {
    SetUpFonts();
    int fontType = static_cast<int>(state.range(0));
    SetFontCacheCount(FONT_CACHE_MAX_CELLS);
    int handle = CreateFontToHandle(nullptr, 16, -1, fontType, -1, -1, 0, -1, 0);
    SetFontCacheCount(0);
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
    state.SetLabel("type " + std::to_string(fontType) + ", em " + std::to_string(peer.em) + " px");
    DeleteFontToHandle(handle);
}
BENCHMARK(BM_CacheCjkGlyphs)->Arg(FONTTYPE_NORMAL)->Arg(FONTTYPE_ANTIALIASING)->Arg(FONTTYPE_ANTIALIASING_EDGE)
    ->Arg(FONTTYPE_ANTIALIASING_4X4)->Unit(benchmark::kMillisecond);

// The peer: FreeType loading and rendering the same glyphs at the same em size.
void BM_FreeTypeLoadAndRender(benchmark::State& state) {
    SetUpFonts();
    bool mono = state.range(0) == 0;
    int handle = CreateFontToHandle(nullptr, 16, -1, FONTTYPE_NORMAL, -1, -1, 0, -1, 0);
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
    state.SetLabel(mono ? "monochrome" : "grey");
    DeleteFontToHandle(handle);
}
BENCHMARK(BM_FreeTypeLoadAndRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
