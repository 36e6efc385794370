// Screen-aligned rectangles in integer arithmetic: sprites, glyphs and filled boxes.
//
// 2D drawing sends quads as pairs of triangles whose pixels are whole rows of texels copied
// 1 : 1 and blended into an 8-bit target. The general rasteriser spends nearly all of its time
// on such draws converting every texel and pixel to floats and back. Here a draw is first
// checked as a whole: every pair of triangles must make one screen-aligned rectangle whose
// texture coordinates land on texel centres (or, for point sampling, safely inside texels),
// drawn by a program whose recipe says what it computes, with a blend this file can do. Then
// the rectangles are drawn row by row with 16-bit integer blending that rounds as the float
// path does. A draw that fails any check is left to the rasteriser untouched.
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/d3d11/QvD3D11Internal.h"

bool g_QvForceGeneralPath = false;
namespace {
std::atomic<uint64_t> g_RectDraws{0};
}  // namespace

void QvD3D11ForceGeneralPath(bool force) { g_QvForceGeneralPath = force; }
uint64_t QvD3D11RectDrawCount() { return g_RectDraws.load(); }

namespace {
constexpr int kBandRows = 16;   // rows of one parallel job

struct Rect {
    int x0, y0, x1, y1;   // pixels drawn (exclusive ends), already clipped
    int texelX, texelY;   // texel read for pixel (0, 0): pixel (x, y) reads (x + texelX, y + texelY)
};

// How source and target combine, per 16-bit channel lane of two pixels.
enum MergeKind { MERGE_COPY, MERGE_ALPHA, MERGE_GENERAL };

struct Factor {
    __m128i src, dst, srcAlpha, dstAlpha, constant, invert;   // lane masks / values
};

struct Merge {
    MergeKind kind;
    Factor fs, fd;
    __m128i opAdd, opSub, opRevSub, opMin, opMax;
    __m128i writeMask;    // per byte of four pixels
};

struct Source {
    bool textured;
    const uint8_t* texels;
    size_t pitch;
    bool swapRedBlue;     // texture and target order red and blue differently
    bool alphaFromColour; // the texel's alpha is replaced by `colour`'s
    uint32_t colour;      // untextured: the pixel; textured: only its alpha byte is used
};
}  // namespace

struct QvRectScratch {
    std::vector<Rect> rects;
};

QvRectScratch* QvNewRectScratch() { return new QvRectScratch(); }
void QvDeleteRectScratch(QvRectScratch* scratch) { delete scratch; }

namespace {
// ============================================================================================
// Blending four pixels
// ============================================================================================
// round(x / 255) for 0 <= x <= 65025, exactly.
inline __m128i DivideBy255(__m128i x) {
    return _mm_mulhi_epu16(_mm_add_epi16(x, _mm_set1_epi16(128)), _mm_set1_epi16((short)257));
}

inline __m128i BroadcastAlpha(__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xff), 0xff); }

inline __m128i FactorOf(const Factor& f, __m128i s, __m128i d, __m128i sa, __m128i da) {
    __m128i v = _mm_or_si128(_mm_or_si128(_mm_and_si128(s, f.src), _mm_and_si128(d, f.dst)),
                             _mm_or_si128(_mm_and_si128(sa, f.srcAlpha), _mm_and_si128(da, f.dstAlpha)));
    return _mm_xor_si128(_mm_or_si128(v, f.constant), f.invert);
}

// Two pixels, 16 bits per channel.
inline __m128i MergeGeneral(const Merge& m, __m128i s, __m128i d) {
    __m128i sa = BroadcastAlpha(s), da = BroadcastAlpha(d);
    __m128i a = _mm_mullo_epi16(s, FactorOf(m.fs, s, d, sa, da));
    __m128i b = _mm_mullo_epi16(d, FactorOf(m.fd, s, d, sa, da));
    const __m128i full = _mm_set1_epi16((short)255);
    __m128i x = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_adds_epu16(a, b), m.opAdd), _mm_and_si128(_mm_subs_epu16(a, b), m.opSub)),
                             _mm_and_si128(_mm_subs_epu16(b, a), m.opRevSub));
    x = _mm_or_si128(x, _mm_or_si128(_mm_and_si128(_mm_mullo_epi16(_mm_min_epi16(s, d), full), m.opMin),
                                     _mm_and_si128(_mm_mullo_epi16(_mm_max_epi16(s, d), full), m.opMax)));
    x = _mm_subs_epu16(x, _mm_subs_epu16(x, _mm_set1_epi16((short)65025)));   // at most 1.0
    return DivideBy255(x);
}

// Source over target: s a + d (1 - a) on every channel, alpha included.
inline __m128i MergeAlpha(__m128i s, __m128i d) {
    __m128i a = BroadcastAlpha(s);
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(s, a), _mm_mullo_epi16(d, _mm_xor_si128(a, _mm_set1_epi16((short)255))));
    return DivideBy255(x);
}

template <MergeKind Kind>
inline __m128i Merge4(const Merge& m, __m128i src, __m128i dst) {
    if constexpr (Kind == MERGE_COPY) {
        return src;
    } else {
        const __m128i zero = _mm_setzero_si128();
        if constexpr (Kind == MERGE_ALPHA) {
            // Wholly transparent or wholly opaque groups need no arithmetic.
            int opaque = _mm_movemask_epi8(_mm_cmpeq_epi8(src, _mm_set1_epi32((int)0xff000000u))) & 0x8888;
            __m128i alpha = _mm_and_si128(src, _mm_set1_epi32((int)0xff000000u));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xffff) return dst;
            if (opaque == 0x8888) return src;
            __m128i lo = MergeAlpha(_mm_unpacklo_epi8(src, zero), _mm_unpacklo_epi8(dst, zero));
            __m128i hi = MergeAlpha(_mm_unpackhi_epi8(src, zero), _mm_unpackhi_epi8(dst, zero));
            return _mm_packus_epi16(lo, hi);
        } else {
            __m128i lo = MergeGeneral(m, _mm_unpacklo_epi8(src, zero), _mm_unpacklo_epi8(dst, zero));
            __m128i hi = MergeGeneral(m, _mm_unpackhi_epi8(src, zero), _mm_unpackhi_epi8(dst, zero));
            __m128i out = _mm_packus_epi16(lo, hi);
            return _mm_or_si128(_mm_and_si128(out, m.writeMask), _mm_andnot_si128(m.writeMask, dst));
        }
    }
}

inline __m128i Prepare(const Source& s, __m128i texels) {
    if (s.swapRedBlue) {
        const __m128i ga = _mm_set1_epi32((int)0xff00ff00u), low = _mm_set1_epi32(0xff);
        texels = _mm_or_si128(_mm_and_si128(texels, ga),
                              _mm_or_si128(_mm_and_si128(_mm_srli_epi32(texels, 16), low),
                                           _mm_slli_epi32(_mm_and_si128(texels, low), 16)));
    }
    if (s.alphaFromColour)
        texels = _mm_or_si128(_mm_and_si128(texels, _mm_set1_epi32(0x00ffffff)),
                              _mm_set1_epi32((int)(s.colour & 0xff000000u)));
    return texels;
}

template <MergeKind Kind>
void DrawRow(const Merge& m, const Source& s, uint8_t* dst, const uint8_t* src, int count) {
    const __m128i constant = _mm_set1_epi32((int)s.colour);
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        __m128i* d = reinterpret_cast<__m128i*>(dst + (size_t)x * 4);
        __m128i in = s.textured ? Prepare(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (size_t)x * 4))) : constant;
        if constexpr (Kind == MERGE_COPY) _mm_storeu_si128(d, in);
        else _mm_storeu_si128(d, Merge4<Kind>(m, in, _mm_loadu_si128(d)));
    }
    if (x < count) {   // the last one to three pixels, through a small copy
        int rest = count - x;
        alignas(16) uint8_t din[16] = {}, sin[16] = {};
        std::memcpy(din, dst + (size_t)x * 4, (size_t)rest * 4);
        if (s.textured) std::memcpy(sin, src + (size_t)x * 4, (size_t)rest * 4);
        __m128i in = s.textured ? Prepare(s, _mm_load_si128(reinterpret_cast<const __m128i*>(sin))) : constant;
        __m128i out = Merge4<Kind>(m, in, _mm_load_si128(reinterpret_cast<const __m128i*>(din)));
        _mm_store_si128(reinterpret_cast<__m128i*>(din), out);
        std::memcpy(dst + (size_t)x * 4, din, (size_t)rest * 4);
    }
}

// Source over target, eight pixels at a time, for processors with AVX2 (the same arithmetic as
// MergeAlpha in 256-bit registers: unpacking and packing stay within each 128-bit half).
#define QV_AVX2_FUNCTION __attribute__((target("avx2")))
QV_AVX2_FUNCTION inline __m256i Prepare8(const Source& s, __m256i texels) {
    if (s.swapRedBlue) {
        const __m256i ga = _mm256_set1_epi32((int)0xff00ff00u), low = _mm256_set1_epi32(0xff);
        texels = _mm256_or_si256(_mm256_and_si256(texels, ga),
                                 _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(texels, 16), low),
                                                 _mm256_slli_epi32(_mm256_and_si256(texels, low), 16)));
    }
    if (s.alphaFromColour)
        texels = _mm256_or_si256(_mm256_and_si256(texels, _mm256_set1_epi32(0x00ffffff)),
                                 _mm256_set1_epi32((int)(s.colour & 0xff000000u)));
    return texels;
}

QV_AVX2_FUNCTION inline __m256i MergeAlpha8(__m256i s, __m256i d) {
    __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, 0xff), 0xff);
    __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(s, a), _mm256_mullo_epi16(d, _mm256_xor_si256(a, _mm256_set1_epi16(255))));
    return _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(128)), _mm256_set1_epi16((short)257));
}

QV_AVX2_FUNCTION void DrawRowAlphaAvx2(const Merge& m, const Source& s, uint8_t* dst, const uint8_t* src, int count) {
    const __m256i alphaBits = _mm256_set1_epi32((int)0xff000000u), zero = _mm256_setzero_si256();
    const __m256i constant = _mm256_set1_epi32((int)s.colour);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        __m256i in = s.textured ? Prepare8(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (size_t)x * 4))) : constant;
        if (_mm256_testz_si256(in, alphaBits)) continue;   // wholly transparent
        __m256i* d = reinterpret_cast<__m256i*>(dst + (size_t)x * 4);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(in, alphaBits), alphaBits)) == -1) {
            _mm256_storeu_si256(d, in);   // wholly opaque
            continue;
        }
        __m256i old = _mm256_loadu_si256(d);
        __m256i lo = MergeAlpha8(_mm256_unpacklo_epi8(in, zero), _mm256_unpacklo_epi8(old, zero));
        __m256i hi = MergeAlpha8(_mm256_unpackhi_epi8(in, zero), _mm256_unpackhi_epi8(old, zero));
        _mm256_storeu_si256(d, _mm256_packus_epi16(lo, hi));
    }
    if (x < count) DrawRow<MERGE_ALPHA>(m, s, dst + (size_t)x * 4, s.textured ? src + (size_t)x * 4 : nullptr, count - x);
}

// ============================================================================================
// Recognising the draw
// ============================================================================================
// Lane masks of one blend factor for colour lanes (0-2) and the alpha lane (3) of two pixels.
bool BuildFactor(D3D11_BLEND colourFactor, D3D11_BLEND alphaFactor, const float* blendFactor, Factor& f) {
    int16_t src[8] = {}, dst[8] = {}, srcAlpha[8] = {}, dstAlpha[8] = {}, constant[8] = {}, invert[8] = {};
    for (int lane = 0; lane < 8; ++lane) {
        int c = lane & 3;
        D3D11_BLEND factor = c == 3 ? alphaFactor : colourFactor;
        switch (factor) {
        case D3D11_BLEND_ZERO: break;
        case D3D11_BLEND_ONE: invert[lane] = 255; break;
        case D3D11_BLEND_SRC_COLOR: src[lane] = -1; break;
        case D3D11_BLEND_INV_SRC_COLOR: src[lane] = -1; invert[lane] = 255; break;
        case D3D11_BLEND_SRC_ALPHA: srcAlpha[lane] = -1; break;
        case D3D11_BLEND_INV_SRC_ALPHA: srcAlpha[lane] = -1; invert[lane] = 255; break;
        case D3D11_BLEND_DEST_COLOR: dst[lane] = -1; break;
        case D3D11_BLEND_INV_DEST_COLOR: dst[lane] = -1; invert[lane] = 255; break;
        case D3D11_BLEND_DEST_ALPHA: dstAlpha[lane] = -1; break;
        case D3D11_BLEND_INV_DEST_ALPHA: dstAlpha[lane] = -1; invert[lane] = 255; break;
        case D3D11_BLEND_BLEND_FACTOR:
        case D3D11_BLEND_INV_BLEND_FACTOR: {
            // Only factors that are whole steps of 1/255 give the float path's results.
            float steps = blendFactor[c] * 255.0f;
            if (!(steps >= 0.0f && steps <= 255.0f) || std::fabs(steps - std::nearbyint(steps)) > 1e-3f) return false;
            constant[lane] = (int16_t)std::nearbyint(steps);
            if (factor == D3D11_BLEND_INV_BLEND_FACTOR) invert[lane] = 255;
            break;
        }
        default: return false;   // saturated alpha and second-source factors stay general
        }
    }
    auto load = [](const int16_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); };
    f = Factor{load(src), load(dst), load(srcAlpha), load(dstAlpha), load(constant), load(invert)};
    return true;
}

bool BuildMerge(const QvRectDraw& d, Merge& m) {
    const D3D11_RENDER_TARGET_BLEND_DESC& b = d.blend;
    UINT mask = b.RenderTargetWriteMask & 15u;
    if (!b.BlendEnable && mask == 15) {
        m.kind = MERGE_COPY;
        return true;
    }
    if (b.BlendEnable && mask == 15 && b.SrcBlend == D3D11_BLEND_SRC_ALPHA && b.DestBlend == D3D11_BLEND_INV_SRC_ALPHA &&
        b.BlendOp == D3D11_BLEND_OP_ADD && b.SrcBlendAlpha == D3D11_BLEND_SRC_ALPHA &&
        b.DestBlendAlpha == D3D11_BLEND_INV_SRC_ALPHA && b.BlendOpAlpha == D3D11_BLEND_OP_ADD) {
        m.kind = MERGE_ALPHA;
        return true;
    }
    m.kind = MERGE_GENERAL;
    D3D11_RENDER_TARGET_BLEND_DESC e = b;
    if (!e.BlendEnable) {   // a write mask alone: the source replaces the written channels
        e.SrcBlend = e.SrcBlendAlpha = D3D11_BLEND_ONE;
        e.DestBlend = e.DestBlendAlpha = D3D11_BLEND_ZERO;
        e.BlendOp = e.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    }
    if (!BuildFactor(e.SrcBlend, e.SrcBlendAlpha, d.blendFactor, m.fs) ||
        !BuildFactor(e.DestBlend, e.DestBlendAlpha, d.blendFactor, m.fd))
        return false;
    int16_t ops[5][8] = {};
    for (int lane = 0; lane < 8; ++lane) {
        D3D11_BLEND_OP op = (lane & 3) == 3 ? e.BlendOpAlpha : e.BlendOp;
        switch (op) {
        case D3D11_BLEND_OP_ADD: ops[0][lane] = -1; break;
        case D3D11_BLEND_OP_SUBTRACT: ops[1][lane] = -1; break;
        case D3D11_BLEND_OP_REV_SUBTRACT: ops[2][lane] = -1; break;
        case D3D11_BLEND_OP_MIN: ops[3][lane] = -1; break;
        case D3D11_BLEND_OP_MAX: ops[4][lane] = -1; break;
        default: return false;
        }
    }
    __m128i* opMasks[5] = {&m.opAdd, &m.opSub, &m.opRevSub, &m.opMin, &m.opMax};
    for (int i = 0; i < 5; ++i) *opMasks[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ops[i]));
    uint32_t bytes = 0;
    for (int c = 0; c < 4; ++c)
        if (mask & (1u << c)) bytes |= 0xffu << (8 * c);
    m.writeMask = _mm_set1_epi32((int)bytes);
    return true;
}

bool IsRgba8(DXGI_FORMAT f) { return f == DXGI_FORMAT_R8G8B8A8_UNORM; }
bool IsBgra8(DXGI_FORMAT f) { return f == DXGI_FORMAT_B8G8R8A8_UNORM; }

// A float that is a whole number of 1/255 steps, as a byte.
bool Byte255(float v, uint32_t* out) {
    float steps = v * 255.0f;
    if (!(steps >= 0.0f && steps <= 255.0f) || std::fabs(steps - std::nearbyint(steps)) > 1e-3f) return false;
    *out = (uint32_t)std::nearbyint(steps);
    return true;
}

// Pixels [first, end) whose centres lie in [lo, hi) of fixed-point positions.
inline void CentresWithin(int32_t lo, int32_t hi, int* first, int* end) {
    auto ceilDiv = [](int64_t a) { return (int)(a >= 0 ? (a + 255) / 256 : -((-a) / 256)); };
    *first = ceilDiv((int64_t)lo - 128);
    *end = ceilDiv((int64_t)hi - 128);
}

// Texel offset along one axis: the texel coordinate at pixel centres must advance by one
// texel per pixel and land on a texel centre (or, when `pointOnly`, safely inside a texel).
bool AxisMapping(float t0, float t1, int32_t edge0, int32_t edge1, int size, int firstPixel, bool pointOnly, int* offset) {
    double perPixel = ((double)t1 - (double)t0) * size * 256.0 / ((double)edge1 - (double)edge0);
    if (std::fabs(perPixel - 1.0) > 1e-6) return false;
    double at = ((double)t0 + ((double)firstPixel * 256.0 + 128.0 - edge0) / ((double)edge1 - edge0) * ((double)t1 - t0)) * size;
    double whole = std::floor(at), frac = at - whole;
    bool safe = pointOnly ? (frac > 1e-3 && frac < 1.0 - 1e-3) : std::fabs(frac - 0.5) < 1e-3;
    if (!safe || std::fabs(whole) > 1e8) return false;
    *offset = (int)whole - firstPixel;
    return true;
}

struct Band {
    const QvRectDraw* draw;
    const Merge* merge;
    const Source* source;
    const std::vector<Rect>* rects;
    int bandRows;
    int y0, y1;
};

template <MergeKind Kind>
void DrawBandOf(const Band& b, int band) {
    int top = b.y0 + band * b.bandRows, bottom = std::min(b.y1, top + b.bandRows);
    const QvRectDraw& d = *b.draw;
    const bool avx2 = Kind == MERGE_ALPHA && QvUseAvx2();
    for (const Rect& r : *b.rects) {
        int y0 = std::max(r.y0, top), y1 = std::min(r.y1, bottom);
        for (int y = y0; y < y1; ++y) {
            uint8_t* dst = d.target + (size_t)y * d.targetPitch + (size_t)r.x0 * 4;
            const uint8_t* src = b.source->textured
                                     ? b.source->texels + (size_t)(y + r.texelY) * b.source->pitch + (size_t)(r.x0 + r.texelX) * 4
                                     : nullptr;
            if (avx2) DrawRowAlphaAvx2(*b.merge, *b.source, dst, src, r.x1 - r.x0);
            else DrawRow<Kind>(*b.merge, *b.source, dst, src, r.x1 - r.x0);
        }
    }
}

void DrawBand(void* user, int band, int) {
    const Band& b = *static_cast<const Band*>(user);
    switch (b.merge->kind) {
    case MERGE_COPY: DrawBandOf<MERGE_COPY>(b, band); break;
    case MERGE_ALPHA: DrawBandOf<MERGE_ALPHA>(b, band); break;
    default: DrawBandOf<MERGE_GENERAL>(b, band); break;
    }
}
}  // namespace

bool QvDrawRectangles(const QvRectDraw& d, QvRectScratch& scratch) {
    const QvPixelRecipe* recipe = d.recipe;
    if (g_QvForceGeneralPath || !recipe || d.triangles == 0 || d.triangles % 2 || !d.target) return false;
    // The varyings the recipe names must exist in every vertex.
    const int varyings = d.stride - 4;
    if ((recipe->colourVarying >= 0 && recipe->colourVarying + 4 > varyings) || recipe->unitVarying >= varyings ||
        (recipe->textured && (recipe->uvVarying < 0 || recipe->uvVarying + 2 > varyings)))
        return false;
    bool targetBgra = IsBgra8(d.targetFormat);
    if (!targetBgra && !IsRgba8(d.targetFormat)) return false;
    Merge merge{};
    if (!BuildMerge(d, merge)) return false;

    // ---- the texture: one 2D level of 8-bit texels, sampled at level 0 ----
    Source source{};
    const uint8_t* level = nullptr;
    int texW = 0, texH = 0;
    bool pointOnly = false;
    if (recipe->textured) {
        const QvTextureBinding* t = d.texture;
        const QvSamplerBinding* smp = d.sampler;
        if (!t || !smp || t->shape != QV_VIEW_2D || smp->anisotropic) return false;
        bool texBgra = IsBgra8(t->format->format);
        if (!texBgra && !IsRgba8(t->format->format)) return false;
        // Level 0 is chosen only while the sampler neither biases nor clamps the level away from it
        // and no coarser level is blended in.
        if (smp->desc.MipLODBias != 0.0f || smp->desc.MinLOD > 0.0f || smp->desc.MaxLOD < 0.0f ||
            (smp->mipLinear && t->mipCount > 1))
            return false;
        const QvResourceCore& core = *t->core;
        const QvSubresource& sub = core.subresources[t->firstMip + t->firstSlice * core.mipLevels];
        level = core.storage.data() + sub.offset;
        texW = (int)sub.width;
        texH = (int)sub.height;
        source.textured = true;
        source.texels = level;
        source.pitch = sub.rowPitch;
        source.swapRedBlue = texBgra != targetBgra;
        source.alphaFromColour = !recipe->textureAlpha;
        pointOnly = !smp->minLinear && !smp->magLinear;
    }

    // ---- rectangles ----
    std::vector<Rect>& rects = scratch.rects;
    rects.clear();
    const int stride = d.stride;
    uint32_t colourBytes = 0;
    for (size_t tri = 0; tri < d.triangles; tri += 2) {
        const float* v[6];
        int32_t X[6], Y[6];
        for (int k = 0; k < 6; ++k) v[k] = d.vertices + (size_t)d.refs[tri * 3 + k] * stride;
        const float w = v[0][3];
        if (!(w > 0.0f) || !std::isfinite(w)) return false;
        const float iw = 1.0f / w;
        for (int k = 0; k < 6; ++k) {
            const float* p = v[k];
            // One w for all: texture coordinates are then linear on the screen.
            if (p[3] != w || !(std::fabs(p[0]) <= d.guardX * w) || !(std::fabs(p[1]) <= d.guardY * w)) return false;
            if (d.depthClip && !(p[2] >= 0.0f && p[2] <= w)) return false;
            QvSnapToViewport(p, iw, d.vpX, d.vpY, d.vpW, d.vpH, &X[k], &Y[k]);
        }
        int32_t minX = *std::min_element(X, X + 6), maxX = *std::max_element(X, X + 6);
        int32_t minY = *std::min_element(Y, Y + 6), maxY = *std::max_element(Y, Y + 6);
        if (minX == maxX || minY == maxY) return false;
        // Corners 0-3 (bit 0: right, bit 1: bottom); the two triangles must split the rectangle
        // along a diagonal, so the corners they leave out are opposite.
        int missing[2];
        for (int t = 0; t < 2; ++t) {
            int seen = 0;
            for (int k = 3 * t; k < 3 * t + 3; ++k) {
                if ((X[k] != minX && X[k] != maxX) || (Y[k] != minY && Y[k] != maxY)) return false;
                int corner = (X[k] == maxX) | ((Y[k] == maxY) << 1);
                if (seen & (1 << corner)) return false;
                seen |= 1 << corner;
            }
            missing[t] = __builtin_ctz(~seen & 15);
            int k = 3 * t;
            int64_t area = (int64_t)(X[k + 1] - X[k]) * (Y[k + 2] - Y[k]) - (int64_t)(X[k + 2] - X[k]) * (Y[k + 1] - Y[k]);
            bool front = (area > 0) != d.frontCCW;
            if ((d.cull == D3D11_CULL_BACK && !front) || (d.cull == D3D11_CULL_FRONT && front)) return false;
        }
        if (missing[0] + missing[1] != 3) return false;
        // Varyings: one colour, the unit varying at 1, texture coordinates along the axes.
        for (int k = 0; k < 6; ++k) {
            if (recipe->unitVarying >= 0 && v[k][4 + recipe->unitVarying] != 1.0f) return false;
            if (recipe->colourVarying >= 0)
                for (int c = 0; c < 4; ++c)
                    if (v[k][4 + recipe->colourVarying + c] != v[0][4 + recipe->colourVarying + c]) return false;
        }
        uint32_t channel[4] = {255, 255, 255, 255};
        if (recipe->colourVarying >= 0)
            for (int c = 0; c < 4; ++c)
                if (!Byte255(v[0][4 + recipe->colourVarying + c], &channel[c])) return false;
        if (recipe->textured) {
            // Texels are copied, so the colour may only carry the alpha that replaces the texel's.
            if (channel[0] != 255 || channel[1] != 255 || channel[2] != 255 || (recipe->textureAlpha && channel[3] != 255))
                return false;
        }
        uint32_t bytes = targetBgra ? (channel[2] | channel[1] << 8 | channel[0] << 16 | channel[3] << 24)
                                    : (channel[0] | channel[1] << 8 | channel[2] << 16 | channel[3] << 24);
        if (tri == 0) colourBytes = bytes;
        else if (bytes != colourBytes) return false;

        Rect r{};
        CentresWithin(minX, maxX, &r.x0, &r.x1);
        CentresWithin(minY, maxY, &r.y0, &r.y1);
        int fullX0 = r.x0, fullY0 = r.y0;
        r.x0 = std::max(r.x0, d.clipX0);
        r.y0 = std::max(r.y0, d.clipY0);
        r.x1 = std::min(r.x1, d.clipX1);
        r.y1 = std::min(r.y1, d.clipY1);
        if (r.x0 >= r.x1 || r.y0 >= r.y1) continue;   // nothing of it is drawn
        if (recipe->textured) {
            const int uv = 4 + recipe->uvVarying;
            float uAt[2] = {0, 0}, vAt[2] = {0, 0};
            bool haveU[2] = {false, false}, haveV[2] = {false, false};
            for (int k = 0; k < 6; ++k) {
                int cx = X[k] == maxX, cy = Y[k] == maxY;
                if (haveU[cx] && uAt[cx] != v[k][uv]) return false;
                if (haveV[cy] && vAt[cy] != v[k][uv + 1]) return false;
                uAt[cx] = v[k][uv];
                vAt[cy] = v[k][uv + 1];
                haveU[cx] = haveV[cy] = true;
            }
            if (!AxisMapping(uAt[0], uAt[1], minX, maxX, texW, fullX0, pointOnly, &r.texelX) ||
                !AxisMapping(vAt[0], vAt[1], minY, maxY, texH, fullY0, pointOnly, &r.texelY))
                return false;
            // Every texel read lies inside the level: addressing modes never come into play.
            if (r.x0 + r.texelX < 0 || r.x1 + r.texelX > texW || r.y0 + r.texelY < 0 || r.y1 + r.texelY > texH)
                return false;
        }
        rects.push_back(r);
    }
    source.colour = colourBytes;
    g_RectDraws.fetch_add(1, std::memory_order_relaxed);
    if (rects.empty()) return true;

    // ---- drawing: horizontal bands in parallel, every band takes the rectangles in order ----
    Band band{&d, &merge, &source, &rects, d.clipY1 - d.clipY0, d.clipY0, d.clipY1};
    size_t pixels = 0;
    for (const Rect& r : rects) pixels += (size_t)(r.x1 - r.x0) * (r.y1 - r.y0);
    const int threads = QvWorkerCount();
    if (threads > 1 && pixels >= 4096) {
        band.bandRows = kBandRows;
        QvRunJobs(DrawBand, &band, (d.clipY1 - d.clipY0 + kBandRows - 1) / kBandRows, threads);
    } else {
        DrawBand(&band, 0, 0);
    }
    return true;
}
