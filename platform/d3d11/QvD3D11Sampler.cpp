// Texture sampling for shader programs: point, linear and anisotropic filtering; wrap, mirror,
// clamp, border and mirror-once addressing; mip selection once per 2 x 2 quad with bias and
// LOD range; 2D, 2D array, cube and 3D textures.
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "platform/d3d11/QvD3D11Internal.h"

namespace {

// LOAD_RGBA8 and LOAD_BGRA8 are decoded inline by LoadTexel, while LOAD_GENERIC goes through the
// format's own load function.
enum LoadKind { LOAD_RGBA8, LOAD_BGRA8, LOAD_GENERIC };

// One mip level of one slice, ready for addressing: row and slice are byte strides, so a texel
// sits at z * slice + y * row + x * bytes from data.
struct Level {
    const uint8_t* data;
    int w, h, d;
    size_t row, slice;
};

// Everything a lookup needs from one texture and sampler pair, filled once by Prepare and then
// only read. It holds plain pointers into the environment's bindings, so it must not outlive the
// call that built it.
struct Sampling {
    const QvTextureBinding* tex;
    const QvSamplerBinding* smp;
    LoadKind kind;
    QvLoadTexel load;
    int bytes;
    __m128 border;
    int baseW, baseH, baseD;   // size of the view's most detailed level
    float lodMin, lodMax;      // clamp of the level of detail, in view levels
};

const QvSamplerBinding& PointClampSampler() {
    static const QvSamplerBinding binding = [] {
        QvSamplerBinding b{};
        b.desc = D3D11_SAMPLER_DESC{D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP,
                                    D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP, 0.0f, 1,
                                    D3D11_COMPARISON_NEVER, {0, 0, 0, 0}, -D3D11_FLOAT32_MAX, D3D11_FLOAT32_MAX};
        return b;
    }();
    return binding;
}

// Resolves the two slots into s. A missing texture makes it return false, and both callers then
// write zeros to all four channels; a missing sampler is not an error and falls back to point and
// clamp.
bool Prepare(const QvShaderEnv& env, int textureSlot, int samplerSlot, Sampling& s) {
    if (textureSlot < 0 || textureSlot >= QV_TEXTURE_SLOTS || !env.textures[textureSlot]) return false;
    s.tex = env.textures[textureSlot];
    s.smp = (samplerSlot >= 0 && samplerSlot < QV_SAMPLER_SLOTS && env.samplers[samplerSlot]) ? env.samplers[samplerSlot]
                                                                                               : &PointClampSampler();
    const QvFormatInfo* f = s.tex->format;
    // Block-compressed textures are read from their decoded copy, which has four bytes per texel
    // in RGBA order, so the view's own format does not matter here.
    if (s.tex->core->format->kind == QV_KIND_BLOCK) {
        s.kind = LOAD_RGBA8;
        s.bytes = 4;
    } else {
        s.kind = f->format == DXGI_FORMAT_R8G8B8A8_UNORM ? LOAD_RGBA8
                 : f->format == DXGI_FORMAT_B8G8R8A8_UNORM ? LOAD_BGRA8 : LOAD_GENERIC;
        s.bytes = f->bytes;
    }
    s.load = f->load;
    if (s.kind == LOAD_GENERIC && !s.load) return false;
    s.border = _mm_loadu_ps(s.smp->desc.BorderColor);
    UINT sub = s.tex->firstMip;
    const QvSubresource& base = s.tex->core->subresources[sub];
    s.baseW = (int)base.width;
    s.baseH = (int)base.height;
    s.baseD = (int)base.depth;
    float maxLevel = (float)(s.tex->mipCount - 1);
    s.lodMin = std::max(0.0f, s.smp->desc.MinLOD);
    s.lodMax = std::min(maxLevel, s.smp->desc.MaxLOD);
    // Order matters here: the range is first made non-empty, then pulled back into the chain. With
    // 3 mips and MinLOD 5, lodMax goes from 2 to 5, and the next line sets both to 2.
    if (s.lodMax < s.lodMin) s.lodMax = s.lodMin;   // a MinLOD past the chain reads the last level
    if (s.lodMin > maxLevel) s.lodMin = s.lodMax = maxLevel;
    return true;
}

// Here level counts from the view's first mip, but slice is absolute within the resource, so the
// caller must already have added firstSlice.
inline Level GetLevel(const Sampling& s, int level, int slice) {
    const QvResourceCore& core = *s.tex->core;
    // Subresources are stored as whole mip chains, one slice after another. With 4 mips per slice,
    // firstMip 1, level 1 and slice 2 give 2 + 2 * 4 = 10.
    UINT sub = (UINT)(s.tex->firstMip + level) + (UINT)slice * core.mipLevels;
    bool block = core.format->kind == QV_KIND_BLOCK;
    const QvSubresource& r = block ? core.decodedSubresources[sub] : core.subresources[sub];
    const uint8_t* data = (block ? core.decoded.data() : core.storage.data()) + r.offset;
    return Level{data, (int)r.width, (int)r.height, (int)r.depth, r.rowPitch, r.slicePitch};
}

// Applies an address mode; returns -1 for a border texel.
inline int Address(int x, int size, D3D11_TEXTURE_ADDRESS_MODE mode) {
    // The unsigned cast turns negative values into huge ones, so one comparison accepts exactly 0
    // to size - 1 and the mode matters only outside the texture.
    if ((unsigned)x < (unsigned)size) return x;
    switch (mode) {
    case D3D11_TEXTURE_ADDRESS_WRAP: {
        // The remainder keeps the sign of x in C++, so negatives need size added: for size 4, x =
        // -1 gives -1 and then 3.
        int m = x % size;
        return m < 0 ? m + size : m;
    }
    case D3D11_TEXTURE_ADDRESS_MIRROR: {
        // The pattern repeats every two sizes, with the second half reversed. For size 4, x = 5
        // gives 8 - 1 - 5 = 2, and x = -1 becomes 7 and then 0, so edge texels appear twice in a
        // row.
        int period = size * 2;
        int m = x % period;
        if (m < 0) m += period;
        return m >= size ? period - 1 - m : m;
    }
    case D3D11_TEXTURE_ADDRESS_MIRROR_ONCE: {
        // Reflects once around zero, then clamps: for size 4, x = -3 reads texel 2 and x = -6
        // becomes 5 and then 3. The negation cannot overflow because FloorSplit bounds x.
        int m = x < 0 ? -x - 1 : x;
        return m >= size ? size - 1 : m;
    }
    case D3D11_TEXTURE_ADDRESS_BORDER:
        return -1;
    default:
        return x < 0 ? 0 : size - 1;
    }
}

// Returns the texel as four floats in RGBA order. The inline path reads exactly 4 bytes, widens
// each to 32 bits and scales by 1/255, so 255 becomes 1.
inline __m128 LoadTexel(const Sampling& s, const uint8_t* p) {
    if (s.kind == LOAD_GENERIC) {
        float rgba[4];
        s.load(p, rgba);
        return _mm_loadu_ps(rgba);
    }
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    __m128i zero = _mm_setzero_si128();
    __m128i i = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)bits), zero), zero);
    __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(i), _mm_set1_ps(1.0f / 255.0f));
    // Swaps lanes 0 and 2 so that blue-first texels also come out as RGBA; green and alpha stay in
    // place.
    if (s.kind == LOAD_BGRA8) f = _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 0, 1, 2));
    return f;
}

inline __m128 Texel(const Sampling& s, const Level& L, int x, int y, int z) {
    // Address marks a border texel with -1. Or-ing the coordinates keeps the sign bit if any one
    // is negative, so a single test covers all three axes and no memory is read.
    if ((x | y | z) < 0) return s.border;
    return LoadTexel(s, L.data + (size_t)z * L.slice + (size_t)y * L.row + (size_t)x * (size_t)s.bytes);
}

// Splits a texel coordinate into its integer part and fraction, safely for any float.
inline int FloorSplit(float x, float* frac) {
    // Both limits are 2^24, up to which a float holds every integer exactly. They also keep the
    // int conversion defined and leave room for the callers' x0 + 1.
    if (!(x > -16777216.0f)) x = -16777216.0f;   // also catches NaN
    if (x > 16777216.0f) x = 16777216.0f;
    int i = (int)x;
    // The cast truncates toward zero, so negative fractions need one step down: -0.25 gives 0,
    // then -1, with a fraction of 0.75.
    if ((float)i > x) --i;
    *frac = x - (float)i;
    return i;
}

inline __m128 Lerp(__m128 a, __m128 b, float t) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), _mm_set1_ps(t))); }

// One filtered lookup in one level (2D or one slice of an array/cube; 3D when `threeD`).
__m128 SampleLevel2D(const Sampling& s, const Level& L, float u, float v, bool linear) {
    const D3D11_SAMPLER_DESC& d = s.smp->desc;
    if (!linear) {
        float fx, fy;
        int x = Address(FloorSplit(u * (float)L.w, &fx), L.w, d.AddressU);
        int y = Address(FloorSplit(v * (float)L.h, &fy), L.h, d.AddressV);
        return Texel(s, L, x, y, 0);
    }
    float fx, fy;
    // Texel centres lie at half-integers, hence the shift by 0.5. With width 4, u = 0.5 gives 1.5,
    // which blends texels 1 and 2 equally.
    int x0 = FloorSplit(u * (float)L.w - 0.5f, &fx);
    int y0 = FloorSplit(v * (float)L.h - 0.5f, &fy);
    // Each neighbour is addressed on its own, so a footprint across the edge can mix an edge texel
    // with a wrapped, mirrored or border one.
    int xa = Address(x0, L.w, d.AddressU), xb = Address(x0 + 1, L.w, d.AddressU);
    int ya = Address(y0, L.h, d.AddressV), yb = Address(y0 + 1, L.h, d.AddressV);
    __m128 top = Lerp(Texel(s, L, xa, ya, 0), Texel(s, L, xb, ya, 0), fx);
    __m128 bottom = Lerp(Texel(s, L, xa, yb, 0), Texel(s, L, xb, yb, 0), fx);
    return Lerp(top, bottom, fy);
}

// Same scheme as the 2D lookup with a third axis: eight texels are blended along x, then y, then
// z. The depth is that of the level itself, since it can differ between mips.
__m128 SampleLevel3D(const Sampling& s, const Level& L, float u, float v, float w, bool linear) {
    const D3D11_SAMPLER_DESC& d = s.smp->desc;
    if (!linear) {
        float f;
        int x = Address(FloorSplit(u * (float)L.w, &f), L.w, d.AddressU);
        int y = Address(FloorSplit(v * (float)L.h, &f), L.h, d.AddressV);
        int z = Address(FloorSplit(w * (float)L.d, &f), L.d, d.AddressW);
        return Texel(s, L, x, y, z);
    }
    float fx, fy, fz;
    int x0 = FloorSplit(u * (float)L.w - 0.5f, &fx);
    int y0 = FloorSplit(v * (float)L.h - 0.5f, &fy);
    int z0 = FloorSplit(w * (float)L.d - 0.5f, &fz);
    int xa = Address(x0, L.w, d.AddressU), xb = Address(x0 + 1, L.w, d.AddressU);
    int ya = Address(y0, L.h, d.AddressV), yb = Address(y0 + 1, L.h, d.AddressV);
    int za = Address(z0, L.d, d.AddressW), zb = Address(z0 + 1, L.d, d.AddressW);
    __m128 near = Lerp(Lerp(Texel(s, L, xa, ya, za), Texel(s, L, xb, ya, za), fx),
                       Lerp(Texel(s, L, xa, yb, za), Texel(s, L, xb, yb, za), fx), fy);
    __m128 far = Lerp(Lerp(Texel(s, L, xa, ya, zb), Texel(s, L, xb, ya, zb), fx),
                      Lerp(Texel(s, L, xa, yb, zb), Texel(s, L, xb, yb, zb), fx), fy);
    return Lerp(near, far, fz);
}

// Cube direction -> face and face coordinates in [0, 1].
inline int CubeFace(float x, float y, float z, float* s, float* t) {
    float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    float sc, tc, ma;
    int face;
    if (ax >= ay && ax >= az) {
        face = x >= 0 ? 0 : 1;
        sc = x >= 0 ? -z : z;
        tc = -y;
        ma = ax;
    } else if (ay >= az) {
        face = y >= 0 ? 2 : 3;
        sc = x;
        tc = y >= 0 ? z : -z;
        ma = ay;
    } else {
        face = z >= 0 ? 4 : 5;
        sc = z >= 0 ? x : -x;
        tc = -y;
        ma = az;
    }
    // A zero direction has no major axis; a factor of 0 avoids the division and yields the centre
    // of face 0.
    float inv = ma > 0 ? 0.5f / ma : 0.0f;
    *s = sc * inv + 0.5f;
    *t = tc * inv + 0.5f;
    return face;
}

// Filtered lookup of one lane at a level of detail (already clamped) and optional anisotropic
// axis (du, dv in normalised coordinates, probes > 1).
__m128 SampleLane(const Sampling& s, float u, float v, float w, float lod, float axisU, float axisV, int probes) {
    const QvSamplerBinding& smp = *s.smp;
    QvViewShape shape = s.tex->shape;
    int slice = (int)s.tex->firstSlice;
    if (shape == QV_VIEW_CUBE) {
        float cs, ct;
        slice += CubeFace(u, v, w, &cs, &ct);
        u = cs;
        v = ct;
    } else if (shape == QV_VIEW_2DARRAY) {
        float layer = std::nearbyint(w);
        // The layer is limited while still a float, so a huge value cannot overflow the cast.
        // Negative and NaN layers fail the comparison and select layer 0.
        int l = layer > 0 ? (int)std::min(layer, (float)(s.tex->sliceCount - 1)) : 0;
        slice += l;
    }
    // At lod 0 or below, the magnification filter applies and no mips are blended.
    bool magnify = lod <= 0.0f;
    bool linear = magnify ? smp.magLinear : smp.minLinear;
    int maxLevel = (int)s.tex->mipCount - 1;
    int level0;
    float mipFrac = 0.0f;
    if (magnify) {
        level0 = (int)s.lodMin;
    } else if (smp.mipLinear) {
        level0 = (int)lod;
        mipFrac = lod - (float)level0;
    } else {
        // Point mip filtering rounds to the nearest level: 1.4 reads level 1 and 1.5 reads level
        // 2. The linear branch above would split 2.25 into level 2 and a weight of 0.25 for level
        // 3.
        level0 = (int)(lod + 0.5f);
    }
    level0 = std::min(level0, maxLevel);
    // The last level has no successor, so dropping the fraction keeps level0 + 1 inside the chain.
    if (level0 >= maxLevel) mipFrac = 0.0f;
    auto one = [&](int level, float uu, float vv) {
        Level L = GetLevel(s, level, shape == QV_VIEW_3D ? 0 : slice);
        if (shape == QV_VIEW_3D) return SampleLevel3D(s, L, uu, vv, w, linear);
        if (shape == QV_VIEW_CUBE) {   // cube faces clamp at their edges
            uu = std::clamp(uu, 0.0f, 1.0f);
            vv = std::clamp(vv, 0.0f, 1.0f);
        }
        return SampleLevel2D(s, L, uu, vv, linear);
    };
    auto filtered = [&](float uu, float vv) {
        __m128 c = one(level0, uu, vv);
        if (mipFrac > 0.0f) c = Lerp(c, one(level0 + 1, uu, vv), mipFrac);
        return c;
    };
    if (probes <= 1) return filtered(u, v);
    __m128 sum = _mm_setzero_ps();
    for (int i = 0; i < probes; ++i) {
        // Spreads the probes evenly and symmetrically around the centre: four probes use -0.375,
        // -0.125, 0.125 and 0.375 of the axis. Each gets full mip filtering, and the average
        // weights them equally.
        float t = ((float)i + 0.5f) / (float)probes - 0.5f;
        sum = _mm_add_ps(sum, filtered(u + axisU * t, v + axisV * t));
    }
    return _mm_mul_ps(sum, _mm_set1_ps(1.0f / (float)probes));
}

inline void Store(__m128 c, int lane, float* r, float* g, float* b, float* a) {
    alignas(16) float t[4];
    _mm_store_ps(t, c);
    r[lane] = t[0];
    g[lane] = t[1];
    b[lane] = t[2];
    a[lane] = t[3];
}

// The sampler's bias is added before clamping, so it can never push the level outside the range.
// This relies on lodMin <= lodMax, which Prepare guarantees.
inline float ClampLod(const Sampling& s, float lod) {
    lod += s.smp->desc.MipLODBias;
    if (!(lod >= s.lodMin)) lod = s.lodMin;   // also NaN
    if (lod > s.lodMax) lod = s.lodMax;
    return lod;
}

}  // namespace


namespace {
namespace sse2 {
// The same include is compiled twice, with this macro and the namespace telling the copies apart.
// Only the second is built inside the AVX2 target region, so its functions must be called only
// after the QvUseAvx2 check.
#define QV_SAMPLER_AVX2 0
#include "platform/d3d11/QvD3D11SamplerFast.inl"
#undef QV_SAMPLER_AVX2
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,bmi,bmi2")
#endif
namespace avx2 {
#define QV_SAMPLER_AVX2 1
#include "platform/d3d11/QvD3D11SamplerFast.inl"
#undef QV_SAMPLER_AVX2
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

// Takes lanes in groups of four: lane 1 of a quad supplies the x difference and lane 2 the y
// difference against lane 0, and all four share one level. For cube and 3D views w must not be
// null, because the differences read it directly; elsewhere null counts as 0.
void QvSampleQuads(const QvShaderEnv& env, int textureSlot, int samplerSlot, int quadCount, const float* u,
                   const float* v, const float* w, float lodBias, float* r, float* g, float* b, float* a) {
    Sampling s;
    int lanes = quadCount * 4;
    if (!Prepare(env, textureSlot, samplerSlot, s)) {
        for (int i = 0; i < lanes; ++i) r[i] = g[i] = b[i] = a[i] = 0.0f;
        return;
    }
    if (sse2::FastEligible(s)) {
        for (int first = 0; first < quadCount; first += QV_QUAD_BATCH) {
            // The work is cut into batches of at most QV_QUAD_BATCH quads; n counts quads, while o
            // counts lanes and is therefore four times as large.
            int n = std::min(QV_QUAD_BATCH, quadCount - first), o = first * 4;
            if (QvUseAvx2()) avx2::SampleQuadsFast(s, n, u + o, v + o, lodBias, r + o, g + o, b + o, a + o);
            else sse2::SampleQuadsFast(s, n, u + o, v + o, lodBias, r + o, g + o, b + o, a + o);
        }
        return;
    }
    QvViewShape shape = s.tex->shape;
    int maxAniso = s.smp->anisotropic ? (int)std::clamp(s.smp->desc.MaxAnisotropy, 1u, 16u) : 1;
    for (int q = 0; q < quadCount; ++q) {
        const int i0 = q * 4;
        float lod, axisU = 0, axisV = 0;
        int probes = 1;
        if (shape == QV_VIEW_CUBE) {
            // Differences in face coordinates of the first lane's face.
            float s0, t0, s1, t1, s2, t2;
            CubeFace(u[i0], v[i0], w[i0], &s0, &t0);
            CubeFace(u[i0 + 1], v[i0 + 1], w[i0 + 1], &s1, &t1);
            CubeFace(u[i0 + 2], v[i0 + 2], w[i0 + 2], &s2, &t2);
            // Scaling by the base size expresses the step in texels, so a step of 4 texels gives
            // log2(4) = level 2. A zero step gives -100, which the clamp later turns into the
            // lowest allowed level unless a bias outweighs it.
            float dx = std::hypot((s1 - s0) * s.baseW, (t1 - t0) * s.baseH);
            float dy = std::hypot((s2 - s0) * s.baseW, (t2 - t0) * s.baseH);
            float rho = std::max(dx, dy);
            lod = rho > 0 ? std::log2(rho) : -100.0f;
        } else {
            float dudx = (u[i0 + 1] - u[i0]) * (float)s.baseW, dvdx = (v[i0 + 1] - v[i0]) * (float)s.baseH;
            float dudy = (u[i0 + 2] - u[i0]) * (float)s.baseW, dvdy = (v[i0 + 2] - v[i0]) * (float)s.baseH;
            float lx2 = dudx * dudx + dvdx * dvdx, ly2 = dudy * dudy + dvdy * dvdy;
            if (shape == QV_VIEW_3D) {
                float dwdx = (w[i0 + 1] - w[i0]) * (float)s.baseD, dwdy = (w[i0 + 2] - w[i0]) * (float)s.baseD;
                lx2 += dwdx * dwdx;
                ly2 += dwdy * dwdy;
            }
            float major2 = std::max(lx2, ly2);
            if (maxAniso > 1 && shape != QV_VIEW_3D) {
                float minor2 = std::min(lx2, ly2);
                float major = std::sqrt(major2), minor = std::sqrt(minor2);
                // The ratio of the long to the short footprint side sets the probe count, capped
                // by the sampler. Sides of 8 and 2 texels give ratio 4, four probes and log2(8 /
                // 4) = level 1, sharper than the level 3 of the isotropic path.
                float ratio = minor > 0 ? std::min(major / minor, (float)maxAniso) : (float)maxAniso;
                if (major <= 0) ratio = 1;
                // The small subtraction stops rounding noise from costing a probe: a ratio of
                // 2.005 still takes 2.
                probes = std::max(1, (int)std::ceil(ratio - 0.01f));
                float axisLen = major;
                lod = axisLen > 0 ? std::log2(axisLen / ratio) : -100.0f;
                // Probes run along the longer of the two steps. Dividing by the base size returns
                // it to normalised coordinates, which SampleLane adds to u and v.
                if (lx2 >= ly2) {
                    axisU = dudx / (float)s.baseW;
                    axisV = dvdx / (float)s.baseH;
                } else {
                    axisU = dudy / (float)s.baseW;
                    axisV = dvdy / (float)s.baseH;
                }
            } else {
                // Half the logarithm of the squared length equals the logarithm of the length,
                // which saves a square root: 16 gives 2.
                lod = major2 > 0 ? 0.5f * std::log2(major2) : -100.0f;
            }
        }
        // Infinite or NaN coordinates can end up here. Positive infinity becomes a very coarse
        // level, and NaN or negative infinity a very fine one, before biases and clamp apply.
        if (!std::isfinite(lod)) lod = lod > 0 ? 100.0f : -100.0f;
        lod = ClampLod(s, lod + lodBias);
        for (int k = 0; k < 4; ++k) {
            int i = i0 + k;
            Store(SampleLane(s, u[i], v[i], w ? w[i] : 0.0f, lod, axisU, axisV, probes), i, r, g, b, a);
        }
    }
}

// Lookup at a level given by the caller, so lanes are independent and count need not be a multiple
// of four. Without differences there is no anisotropic axis, hence a single probe.
void QvSampleLevel(const QvShaderEnv& env, int textureSlot, int samplerSlot, int count, const float* u, const float* v,
                   const float* w, float lod, float* r, float* g, float* b, float* a) {
    Sampling s;
    if (!Prepare(env, textureSlot, samplerSlot, s)) {
        for (int i = 0; i < count; ++i) r[i] = g[i] = b[i] = a[i] = 0.0f;
        return;
    }
    // A non-finite level is treated as 0; the sampler's bias and range still apply to it, once for
    // all lanes.
    float clamped = ClampLod(s, std::isfinite(lod) ? lod : 0.0f);
    for (int i = 0; i < count; ++i)
        Store(SampleLane(s, u[i], v[i], w ? w[i] : 0.0f, clamped, 0, 0, 1), i, r, g, b, a);
}
