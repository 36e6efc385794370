// YUV to 32-bit colour for decoded movie frames: limited-range BT.601. 4:2:0 frames go through
// the image module's fixed-point tables, 2 x 2 pixels per chroma sample; other layouts are
// converted per pixel in floating point.
#include "engine/movie/QvTheoraLocal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

#if defined(__SSE2__)
// Eight pixels of one row from their luma and their chroma (one U, V pair per two pixels,
// already spread and centred), with the products of the tables: 14-bit fixed point, the sums
// shifted down and saturated to 0-255 exactly as the clamp table does. The blue product of U
// (33062) does not fit a 16-bit factor and is taken as 16531 times 2 (U - 128).
inline void Convert8(const uint8_t* luma, __m128i u, __m128i v, uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma)), zero),
                                    _mm_set1_epi16(16));
    const __m128i red = _mm_setr_epi16(19070, 26148, 19070, 26148, 19070, 26148, 19070, 26148);
    const __m128i greenYU = _mm_setr_epi16(19070, -6406, 19070, -6406, 19070, -6406, 19070, -6406);
    const __m128i greenV = _mm_setr_epi16(-13320, 0, -13320, 0, -13320, 0, -13320, 0);
    const __m128i blue = _mm_setr_epi16(19070, 16531, 19070, 16531, 19070, 16531, 19070, 16531);
    const __m128i u2 = _mm_add_epi16(u, u);
    auto channel = [](__m128i low, __m128i high) {
        return _mm_packus_epi16(_mm_packs_epi32(_mm_srai_epi32(low, 14), _mm_srai_epi32(high, 14)), _mm_setzero_si128());
    };
    const __m128i r = channel(_mm_madd_epi16(_mm_unpacklo_epi16(y, v), red), _mm_madd_epi16(_mm_unpackhi_epi16(y, v), red));
    const __m128i g = channel(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, u), greenYU),
                                            _mm_madd_epi16(_mm_unpacklo_epi16(v, zero), greenV)),
                              _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, u), greenYU),
                                            _mm_madd_epi16(_mm_unpackhi_epi16(v, zero), greenV)));
    const __m128i b =
        channel(_mm_madd_epi16(_mm_unpacklo_epi16(y, u2), blue), _mm_madd_epi16(_mm_unpackhi_epi16(y, u2), blue));
    const __m128i blueGreen = _mm_unpacklo_epi8(b, g);
    const __m128i redAlpha = _mm_unpacklo_epi8(r, _mm_set1_epi8(-1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(blueGreen, redAlpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(blueGreen, redAlpha));
}

// Eight pixels of a row pair from four chroma samples (8 bytes U, V, U, V...).
inline void Convert8x2(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, uint32_t* out0, uint32_t* out1) {
    const __m128i pairs = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv)), _mm_setzero_si128()),
        _mm_set1_epi16(128));
    const __m128i u = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pairs, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pairs, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    Convert8(luma0, u, v, out0);
    Convert8(luma1, u, v, out1);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Sums of 14-bit products shifted down and saturated to bytes (in the low half of each lane).
__attribute__((target("avx2"))) inline __m256i Channel16(__m256i low, __m256i high) {
    return _mm256_packus_epi16(_mm256_packs_epi32(_mm256_srai_epi32(low, 14), _mm256_srai_epi32(high, 14)),
                               _mm256_setzero_si256());
}

// The same products as Convert8, sixteen pixels of a row at a time. Each 128-bit lane works as
// the SSE2 code does on eight pixels; the lanes are put back in order before the stores.
__attribute__((target("avx2"))) inline void Convert16(const uint8_t* luma, __m256i u, __m256i v, uint32_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i y = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma))), _mm256_set1_epi16(16));
    const __m256i red = _mm256_set1_epi32(26148 << 16 | 19070);
    const __m256i greenYU = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(-6406) << 16 | 19070));
    const __m256i greenV = _mm256_set1_epi32(static_cast<int>(static_cast<uint16_t>(-13320)));
    const __m256i blue = _mm256_set1_epi32(16531 << 16 | 19070);
    const __m256i u2 = _mm256_add_epi16(u, u);
    const __m256i r = Channel16(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, v), red),
                              _mm256_madd_epi16(_mm256_unpackhi_epi16(y, v), red));
    const __m256i g = Channel16(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, u), greenYU),
                                               _mm256_madd_epi16(_mm256_unpacklo_epi16(v, zero), greenV)),
                              _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, u), greenYU),
                                               _mm256_madd_epi16(_mm256_unpackhi_epi16(v, zero), greenV)));
    const __m256i b = Channel16(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, u2), blue),
                              _mm256_madd_epi16(_mm256_unpackhi_epi16(y, u2), blue));
    const __m256i blueGreen = _mm256_unpacklo_epi8(b, g);
    const __m256i redAlpha = _mm256_unpacklo_epi8(r, _mm256_set1_epi8(-1));
    const __m256i low = _mm256_unpacklo_epi16(blueGreen, redAlpha);    // pixels 0-3 | 8-11
    const __m256i high = _mm256_unpackhi_epi16(blueGreen, redAlpha);   // pixels 4-7 | 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(low, high, 0x31));
}

// Sixteen pixels of a row pair from eight chroma samples (16 bytes U, V, U, V...).
__attribute__((target("avx2"))) inline void Convert16x2(const uint8_t* luma0, const uint8_t* luma1,
                                                         const uint8_t* uv, uint32_t* out0, uint32_t* out1) {
    const __m256i pairs = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv))),
                                           _mm256_set1_epi16(128));
    const __m256i u =
        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(pairs, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    const __m256i v =
        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(pairs, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    Convert16(luma0, u, v, out0);
    Convert16(luma1, u, v, out1);
}
#endif

// One row pair of 4:2:0 from the tables, from pixel `x` on.
void Convert420Tail(const BaseImageTables& t, const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, int x, int w,
                    uint32_t* out0, uint32_t* out1) {
    for (uv += x; x + 1 < w; x += 2, uv += 2) {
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

// The rows of a 4:2:0 frame in pairs: the vector kernel takes what it can, the tables the rest.
// A last odd row is paired with itself.
template <class RowPair>
void Convert420Rows(const TheoraFrameStock* e, const BaseImageTables& t, BASEIMAGE* image, RowPair vector) {
    const int w = e->yWidth, h = e->yHeight;
    for (int y = 0; y < h; y += 2) {
        const uint8_t* y0 = e->yPlane + static_cast<size_t>(y) * e->yStride;
        const uint8_t* y1 = y + 1 < h ? y0 + e->yStride : y0;
        const uint8_t* uv = e->uvPlane + static_cast<size_t>(y >> 1) * e->uvStride;
        uint32_t* out0 = Row(image, y);
        uint32_t* out1 = y + 1 < h ? Row(image, y + 1) : out0;
        Convert420Tail(t, y0, y1, uv, vector(y0, y1, uv, w, out0, out1), w, out0, out1);
    }
}

// Row-pair kernels: each converts from pixel 0 as far as it goes and returns where it stopped.
int NoVectorRows(const uint8_t*, const uint8_t*, const uint8_t*, int, uint32_t*, uint32_t*) { return 0; }

#if defined(__SSE2__)
int Sse2Rows(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, int w, uint32_t* out0, uint32_t* out1) {
    int x = 0;
    for (; x + 8 <= w; x += 8) Convert8x2(y0 + x, y1 + x, uv + x, out0 + x, out1 + x);
    return x;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int Avx2Rows(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, int w,
                                              uint32_t* out0, uint32_t* out1) {
    int x = 0;
    for (; x + 16 <= w; x += 16) Convert16x2(y0 + x, y1 + x, uv + x, out0 + x, out1 + x);
    return x;
}

bool CpuHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

bool Convert420Path(const TheoraFrameStock* e, const BaseImageTables& t, Theora420Path path, BASEIMAGE* image) {
    switch (path) {
        case THEORA_420_TABLES: Convert420Rows(e, t, image, NoVectorRows); return true;
#if defined(__SSE2__)
        case THEORA_420_SSE2: Convert420Rows(e, t, image, Sse2Rows); return true;
#endif
#if defined(__x86_64__) || defined(__i386__)
        case THEORA_420_AVX2:
            if (!CpuHasAvx2()) return false;
            Convert420Rows(e, t, image, Avx2Rows);
            return true;
#endif
        default: return false;
    }
}

Theora420Path Best420Path() {
#if defined(__x86_64__) || defined(__i386__)
    if (CpuHasAvx2()) return THEORA_420_AVX2;
#endif
#if defined(__SSE2__)
    return THEORA_420_SSE2;
#else
    return THEORA_420_TABLES;
#endif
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
        Convert420Path(e, *tables, Best420Path(), image);
        return;
    }
    ConvertPerPixel(e, is420 ? tables : nullptr, shiftX, shiftY, phaseX, phaseY, image);
}

int ConvertTheora420With(const TheoraFrameStock* e, Theora420Path path, BASEIMAGE* image) {
    const BaseImageTables* tables = GetBaseImageTables();
    if (!tables || !e || !e->yPlane || !e->uvPlane || !image->pixels || image->width != e->yWidth ||
        image->height != e->yHeight)
        return -1;
    return Convert420Path(e, *tables, path, image) ? 0 : -1;
}
