// The font code's link to the graphics front end. The texture calls answer "no texture path"
// until graph handles are built; memory-cache glyphs go to the software draw target.
#include "engine/font/QvFontGraphics.h"

#include "engine/window/QvWindow.h"

namespace {
struct SoftwareTarget {
    uint32_t* pixels;
    int width;
    int height;
    int pitch;
};
SoftwareTarget g_SoftwareTarget = {nullptr, 0, 0, 0};
}  // namespace

int FontGraphics_TexturePathActive() { return 0; }
int FontGraphics_MaxTextureSize() { return 8192; }

void FontGraphics_ScreenSize(int* width, int* height) {
    if (GetDrawScreenSize(width, height) != 0 || *width <= 0 || *height <= 0) {
        *width = 640;
        *height = 480;
    }
}

int FontGraphics_DrawAreaRight() {
    if (g_SoftwareTarget.pixels) return g_SoftwareTarget.width;
    int width, height;
    FontGraphics_ScreenSize(&width, &height);
    return width;
}

int FontGraphics_CreateCacheTexture(int, int, int) { return -1; }
void FontGraphics_DeleteCacheTexture(int) {}
int FontGraphics_CacheTextureLost(int) { return 0; }
int FontGraphics_UpdateCacheTexture(int, const uint8_t*, int, int, int, int, int) { return -1; }
int FontGraphics_DrawCachePart(int, int, int, int, int, int, int, int, int, int) { return -1; }

void FontGraphics_SplitColor(unsigned color, int* red, int* green, int* blue) {
    *red = (color >> 16) & 0xFF;
    *green = (color >> 8) & 0xFF;
    *blue = color & 0xFF;
}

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
