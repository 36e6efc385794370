// YUV to 32-bit colour for decoded movie frames: limited-range BT.601. 4:2:0 frames go through
// the image module's fixed-point tables, 2 x 2 pixels per chroma sample; other layouts are
// converted per pixel in floating point.
#include "engine/movie/QvTheoraLocal.h"

namespace {
inline uint32_t PackPixel(int red, int green, int blue) {
    return 0xFF000000u | static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 |
           static_cast<uint32_t>(blue);
}

inline int ClampByte(float value) {
    const int v = static_cast<int>(value);   // toward zero
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Chroma terms of one sample, already scaled (14-bit fixed point).
struct ChromaTerms {
    int red, green, blue;
};

inline uint32_t TablePixel(const BaseImageTables& t, int luma, const ChromaTerms& c) {
    const int y = t.yToRgb[luma];
    return PackPixel(t.clamp[((y + c.red) >> 14) + 512], t.clamp[((y + c.green) >> 14) + 512],
                     t.clamp[((y + c.blue) >> 14) + 512]);
}

inline ChromaTerms TableChroma(const BaseImageTables& t, int u, int v) {
    return {t.vToRed[v], t.uToGreen[u] + t.vToGreen[v], t.uToBlue[u]};
}

uint32_t* Row(BASEIMAGE* image, int y) {
    return reinterpret_cast<uint32_t*>(image->pixels + static_cast<ptrdiff_t>(y) * image->pitch);
}

// 4:2:0 with the picture on even coordinates: each chroma sample colours a 2 x 2 block.
void Convert420(const TheoraFrameStock* e, const BaseImageTables& t, BASEIMAGE* image) {
    const int w = e->yWidth, h = e->yHeight;
    for (int y = 0; y < h; y += 2) {
        const uint8_t* y0 = e->yPlane + static_cast<size_t>(y) * e->yStride;
        const uint8_t* y1 = y + 1 < h ? y0 + e->yStride : y0;
        const uint8_t* uv = e->uvPlane + static_cast<size_t>(y >> 1) * e->uvStride;
        uint32_t* out0 = Row(image, y);
        uint32_t* out1 = y + 1 < h ? Row(image, y + 1) : out0;
        int x = 0;
        for (; x + 1 < w; x += 2, uv += 2) {
            const ChromaTerms c = TableChroma(t, uv[0], uv[1]);
            out0[x] = TablePixel(t, y0[x], c);
            out0[x + 1] = TablePixel(t, y0[x + 1], c);
            out1[x] = TablePixel(t, y1[x], c);
            out1[x + 1] = TablePixel(t, y1[x + 1], c);
        }
        if (x < w) {
            const ChromaTerms c = TableChroma(t, uv[0], uv[1]);
            out0[x] = TablePixel(t, y0[x], c);
            out1[x] = TablePixel(t, y1[x], c);
        }
    }
}

// Any layout and chroma phase, per pixel; 4:2:0 keeps the tables so that both paths agree.
void ConvertPerPixel(const TheoraFrameStock* e, const BaseImageTables* t, int shiftX, int shiftY, int phaseX,
                     int phaseY, BASEIMAGE* image) {
    for (int y = 0; y < e->yHeight; ++y) {
        const uint8_t* luma = e->yPlane + static_cast<size_t>(y) * e->yStride;
        const uint8_t* uv = e->uvPlane + static_cast<size_t>((y + phaseY) >> shiftY) * e->uvStride;
        uint32_t* out = Row(image, y);
        for (int x = 0; x < e->yWidth; ++x) {
            const uint8_t* c = uv + 2 * ((x + phaseX) >> shiftX);
            if (t) {
                out[x] = TablePixel(*t, luma[x], TableChroma(*t, c[0], c[1]));
                continue;
            }
            const float yy = 1.164f * (luma[x] - 16), u = static_cast<float>(c[0] - 128),
                        v = static_cast<float>(c[1] - 128);
            out[x] = PackPixel(ClampByte(yy + 1.596f * v), ClampByte(yy - 0.391f * u - 0.813f * v),
                               ClampByte(yy + 2.018f * u));
        }
    }
}
}  // namespace

void ConvertTheoraFrame(const TheoraFrameStock* e, int shiftX, int shiftY, int phaseX, int phaseY, BASEIMAGE* image) {
    if (!e || !e->yPlane || !e->uvPlane || !image->pixels || image->width != e->yWidth || image->height != e->yHeight)
        return;
    const BaseImageTables* tables = GetBaseImageTables();
    const bool is420 = shiftX == 1 && shiftY == 1;
    if (is420 && tables && phaseX == 0 && phaseY == 0) {
        Convert420(e, *tables, image);
        return;
    }
    ConvertPerPixel(e, is420 ? tables : nullptr, shiftX, shiftY, phaseX, phaseY, image);
}
