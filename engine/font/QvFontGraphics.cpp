// The font code's link to the graphics front end. While the device runs, glyph caches are graph
// handles: cells are transferred into them as white pixels whose alpha is the glyph's coverage,
// and glyphs are drawn as parts of the graph with the text colour as brightness. Memory-cache
// glyphs go to the software draw target when one is attached (it also keeps new caches in memory).
#include "engine/font/QvFontGraphics.h"

#include "engine/font/QvFontLocal.h"
#include "engine/graphics/QvDraw2D.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/image/QvBaseImage.h"
#include "engine/window/QvWindow.h"

namespace {
struct SoftwareTarget {
    uint32_t* pixels;
    int width;
    int height;
    int pitch;
};
SoftwareTarget g_SoftwareTarget = {nullptr, 0, 0, 0};

// Cache textures made here, each with the flag the graph sets when it is deleted (a graphics
// shutdown deletes every graph; the handle value may later name another graph).
constexpr int kMaxCacheTextures = FONT_MAX_COUNT * 2;
struct CacheTexture {
    int graph;
    int deleted;
};
CacheTexture g_CacheTextures[kMaxCacheTextures];
int g_CacheTexturesReady = 0;

// The built-in bitmap font's glyphs as graph handles, made on first use on the device.
struct BuiltinGraph {
    int graph;
    int deleted;
};
BuiltinGraph g_BuiltinGraphs[128];
int g_BuiltinGraphsReady = 0;

// A scratch 32-bit image the coverage rectangles are expanded into before a transfer. Its bytes
// are red, green, blue, alpha: the layout of the device's graph textures, so the transfer is a
// plain row copy (white with alpha reads the same in any byte order, so another texture layout
// only costs a conversion).
BASEIMAGE g_Scratch = {};

CacheTexture* FindCacheTexture(int graph) {
    if (graph < 0 || !g_CacheTexturesReady) return nullptr;
    for (CacheTexture& t : g_CacheTextures)
        if (t.graph == graph) return &t;
    return nullptr;
}

// A scratch image of at least width x height; null when it cannot be had.
BASEIMAGE* ScratchImage(int width, int height) {
    if (g_Scratch.pixels && g_Scratch.width >= width && g_Scratch.height >= height) return &g_Scratch;
    int w = g_Scratch.width > width ? g_Scratch.width : width;
    int h = g_Scratch.height > height ? g_Scratch.height : height;
    FreeBaseImage(&g_Scratch);
    COLORFORMAT textureLayout;
    if (CreateColorFormat(&textureLayout, 32, 0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u) != 0 ||
        CreateImageLike(w, h, &textureLayout, &g_Scratch) != 0)
        return nullptr;
    return &g_Scratch;
}

// Sends a coverage rectangle to a graph as white with the coverage as alpha.
int TransferCoverage(int graph, const uint8_t* coverage, int pitch, int bits, int x, int y, int width, int height) {
    BASEIMAGE* scratch = ScratchImage(width, height);
    if (!scratch) return -1;
    BASEIMAGE view;
    if (SubImageView(0, 0, width, height, scratch, &view) != 0) return -1;
    for (int row = 0; row < height; ++row) {
        const uint8_t* source = coverage + static_cast<ptrdiff_t>(row) * pitch;
        auto* target = reinterpret_cast<uint32_t*>(view.pixels + static_cast<ptrdiff_t>(row) * view.pitch);
        if (bits == 8) {
            for (int col = 0; col < width; ++col) target[col] = static_cast<uint32_t>(source[col]) << 24 | 0xFFFFFFu;
            continue;
        }
        for (int col = 0; col < width; ++col)
            target[col] = ((source[col >> 3] >> (7 - (col & 7))) & 1) * 0xFF000000u | 0xFFFFFFu;
    }
    return TransferImageToGraph(&view, nullptr, x, y, graph, 0);
}

int SoftwareTargetAttached() { return g_SoftwareTarget.pixels != nullptr; }

// Draws a part of a graph tinted with a colour, leaving the brightness as it was.
int DrawTintedPart(int graph, int sourceX, int sourceY, int width, int height, int x, int y, int red, int green,
                   int blue) {
    int savedRed, savedGreen, savedBlue;
    GetBrightness(&savedRed, &savedGreen, &savedBlue);
    SetBrightness(red, green, blue);
    int result = DrawGraphPart(x, y, sourceX, sourceY, width, height, graph, 1, 0, 0);
    SetBrightness(savedRed, savedGreen, savedBlue);
    return result;
}
}  // namespace

// ============================================================================================
// device facts
// ============================================================================================
int FontGraphics_TexturePathActive() {
    return !SoftwareTargetAttached() && GetGraphicsBackend() == BACKEND_D3D11 && IsD3D11DeviceValid();
}

int FontGraphics_MaxTextureSize() {
    int size = GetDeviceMaxTextureSize();
    return size > 0 ? size : 8192;
}

void FontGraphics_ScreenSize(int* width, int* height) {
    if (GetDrawScreenSize(width, height) != 0 || *width <= 0 || *height <= 0) {
        *width = 640;
        *height = 480;
    }
}

int FontGraphics_DrawAreaRight() {
    if (SoftwareTargetAttached()) return g_SoftwareTarget.width;
    int area[4];
    if (GetGraphicsBackend() == BACKEND_D3D11) {
        GetDrawArea(area);
        return area[2];
    }
    int width, height;
    FontGraphics_ScreenSize(&width, &height);
    return width;
}

void FontGraphics_SplitColor(unsigned color, int* red, int* green, int* blue) {
    SplitColorValue(color, red, green, blue);
}

// ============================================================================================
// cache textures
// ============================================================================================
int FontGraphics_CreateCacheTexture(int width, int height, int) {
    // Graphs are always 32-bit with alpha here, so 16-bit caches are 32-bit as well.
    if (!g_CacheTexturesReady) {
        for (CacheTexture& t : g_CacheTextures) t = {-1, 1};
        g_CacheTexturesReady = 1;
    }
    CacheTexture* slot = nullptr;
    for (CacheTexture& t : g_CacheTextures)
        if (t.graph < 0 || t.deleted) {
            slot = &t;
            break;
        }
    if (!slot) return -1;
    int graph = MakeGraph(width, height);
    if (graph < 0) return -1;
    slot->graph = graph;
    slot->deleted = 0;
    SetGraphDeletedNotify(graph, &slot->deleted);
    return graph;
}

void FontGraphics_DeleteCacheTexture(int texture) {
    CacheTexture* slot = FindCacheTexture(texture);
    if (!slot) return;
    // A graph already deleted with the device is not ours to delete again.
    if (!slot->deleted) {
        SetGraphDeletedNotify(texture, nullptr);
        ReleaseGraph(texture);
    }
    *slot = {-1, 1};
}

int FontGraphics_CacheTextureLost(int texture) {
    CacheTexture* slot = FindCacheTexture(texture);
    return !slot || slot->deleted;
}

int FontGraphics_UpdateCacheTexture(int texture, const uint8_t* coverage, int pitch, int x, int y, int width,
                                    int height) {
    if (!coverage || width < 1 || height < 1 || FontGraphics_CacheTextureLost(texture)) return -1;
    return TransferCoverage(texture, coverage, pitch, 8, x, y, width, height);
}

int FontGraphics_DrawCachePart(int texture, int sourceX, int sourceY, int width, int height, int x, int y, int red,
                               int green, int blue) {
    if (FontGraphics_CacheTextureLost(texture)) return -1;
    return DrawTintedPart(texture, sourceX, sourceY, width, height, x, y, red, green, blue);
}

// ============================================================================================
// the built-in bitmap font
// ============================================================================================
int FontGraphics_DrawBuiltinGlyph(uint32_t code, int x, int y, int red, int green, int blue) {
    const uint8_t* rows = BuiltinFontGlyph(code);
    if (!rows) return -1;
    if (!FontGraphics_TexturePathActive())
        return FontGraphics_DrawMemoryGlyph(rows, 1, 1, BUILTIN_FONT_WIDTH, BUILTIN_FONT_HEIGHT, x, y, red, green,
                                            blue);
    if (!g_BuiltinGraphsReady) {
        for (BuiltinGraph& g : g_BuiltinGraphs) g = {-1, 1};
        g_BuiltinGraphsReady = 1;
    }
    BuiltinGraph& glyph = g_BuiltinGraphs[code];
    if (glyph.graph < 0 || glyph.deleted) {
        glyph.graph = MakeGraph(BUILTIN_FONT_WIDTH, BUILTIN_FONT_HEIGHT);
        if (glyph.graph < 0) return -1;
        glyph.deleted = 0;
        SetGraphDeletedNotify(glyph.graph, &glyph.deleted);
        if (TransferCoverage(glyph.graph, rows, 1, 1, 0, 0, BUILTIN_FONT_WIDTH, BUILTIN_FONT_HEIGHT) != 0) return -1;
    }
    return DrawTintedPart(glyph.graph, 0, 0, BUILTIN_FONT_WIDTH, BUILTIN_FONT_HEIGHT, x, y, red, green, blue);
}

void FontGraphics_ReleaseAll() {
    if (g_BuiltinGraphsReady)
        for (BuiltinGraph& g : g_BuiltinGraphs) {
            if (g.graph >= 0 && !g.deleted) {
                SetGraphDeletedNotify(g.graph, nullptr);
                ReleaseGraph(g.graph);
            }
            g = {-1, 1};
        }
    FreeBaseImage(&g_Scratch);
}

// ============================================================================================
// the software draw target
// ============================================================================================
int FontGraphics_DrawMemoryGlyph(const uint8_t* image, int bits, int pitch, int width, int height, int x, int y, int red,
                                 int green, int blue) {
    const SoftwareTarget& t = g_SoftwareTarget;
    if (!t.pixels || !image) return 0;
    for (int row = 0; row < height; ++row) {
        int ty = y + row;
        if (ty < 0 || ty >= t.height) continue;
        const uint8_t* source = image + static_cast<ptrdiff_t>(row) * pitch;
        uint32_t* target = t.pixels + static_cast<ptrdiff_t>(ty) * t.pitch;
        for (int col = 0; col < width; ++col) {
            int tx = x + col;
            if (tx < 0 || tx >= t.width) continue;
            int alpha = bits == 1 ? ((source[col >> 3] >> (7 - (col & 7))) & 1) * 255 : source[col];
            if (alpha == 0) continue;
            uint32_t under = target[tx];
            auto mix = [alpha](int fore, int back) { return back + (fore - back) * alpha / 255; };
            int r = mix(red, (under >> 16) & 0xFF), g = mix(green, (under >> 8) & 0xFF), b = mix(blue, under & 0xFF);
            target[tx] = (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
        }
    }
    return 0;
}

void SetFontSoftwareDrawTarget(uint32_t* pixels, int width, int height, int pitch) {
    if (!pixels || width <= 0 || height <= 0 || pitch < width) {
        g_SoftwareTarget = {nullptr, 0, 0, 0};
        return;
    }
    g_SoftwareTarget = {pixels, width, height, pitch};
}
