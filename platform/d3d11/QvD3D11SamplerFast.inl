// SIMD sampling fast path, compiled once for the SSE2 baseline and once for AVX2 (see
// QvD3D11Sampler.cpp): 2D RGBA8 / BGRA8 textures, wrap or clamp, point or linear, no anisotropy.
// Included inside a namespace; QV_SAMPLER_AVX2 adds the two-quad (256-bit) filtering.
// ============================================================================================
// Fast path: 2D RGBA8 / BGRA8 (and decoded block) textures with wrap or clamp addressing,
// point or linear filtering without anisotropy. The four lanes of a quad are filtered together,
// channel by channel, in SIMD registers.
// ============================================================================================

struct FastLevel {
    const uint8_t* data;
    size_t pitch;   // always w x 4 here: rows are tight
    int w, h;
};

// log2 within about 0.005 (the level of detail needs no more); -100 for 0, 100 for infinity / NaN.
inline float FastLog2(float x) {
    if (!(x > 0.0f)) return -100.0f;
    if (!(x < 1e30f)) return 100.0f;
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    float e = (float)((int)((bits >> 23) & 255u) - 128);   // the polynomial below adds the 1
    bits = (bits & 0x7fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, 4);
    return e + (-0.34484843f * m + 2.02466578f) * m - 0.67487759f;
}

inline __m128i FloorSplit4(__m128 x, __m128* frac) {
    x = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(4194304.0f)), _mm_set1_ps(-4194304.0f));   // NaN -> -2^22
    __m128i i = _mm_cvttps_epi32(x);
    __m128 fi = _mm_cvtepi32_ps(i);
    __m128 up = _mm_cmpgt_ps(fi, x);   // truncation rounded a negative value up
    i = _mm_add_epi32(i, _mm_castps_si128(up));
    fi = _mm_sub_ps(fi, _mm_and_ps(up, _mm_set1_ps(1.0f)));
    *frac = _mm_sub_ps(x, fi);
    return i;
}

inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

inline __m128i Address4(__m128i x, int size, bool wrap) {
    const __m128i n = _mm_set1_epi32(size);
    if (wrap) {
        if ((size & (size - 1)) == 0) return _mm_and_si128(x, _mm_set1_epi32(size - 1));
        __m128 xf = _mm_cvtepi32_ps(x), dummy;
        __m128i q = FloorSplit4(_mm_mul_ps(xf, _mm_set1_ps(1.0f / (float)size)), &dummy);
        __m128i r = _mm_cvttps_epi32(_mm_sub_ps(xf, _mm_mul_ps(_mm_cvtepi32_ps(q), _mm_set1_ps((float)size))));
        r = _mm_add_epi32(r, _mm_and_si128(_mm_cmplt_epi32(r, _mm_setzero_si128()), n));
        r = _mm_sub_epi32(r, _mm_and_si128(_mm_cmpgt_epi32(r, _mm_sub_epi32(n, _mm_set1_epi32(1))), n));
        return r;
    }
    const __m128i last = _mm_set1_epi32(size - 1);
    x = Select(_mm_cmpgt_epi32(x, last), last, x);
    return _mm_andnot_si128(_mm_cmplt_epi32(x, _mm_setzero_si128()), x);
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Texel indices (y * width + x) of four lanes; rows are tight, 4 bytes per texel.
inline __m128i TexelIndex(__m128i x, __m128i y, int width) {
    return _mm_add_epi32(_mm_madd_epi16(y, _mm_set1_epi32(width)), x);   // y, width < 32768
}

// Loads the texels of four lanes. Plain loads, also where the gather instruction exists: it is
// no faster (microcoded on some machines) and the texels are the same.
inline __m128i Gather(const uint8_t* base, __m128i index) {
    alignas(16) int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
    return _mm_setr_epi32((int)Load32(base + (size_t)i[0] * 4), (int)Load32(base + (size_t)i[1] * 4),
                          (int)Load32(base + (size_t)i[2] * 4), (int)Load32(base + (size_t)i[3] * 4));
}

// Per-lane 8-bit weights spread over the four channels of two lanes: [w0 x4, w1 x4] and [w2 x4, w3 x4].
inline void SpreadWeights(__m128 f, __m128i* lo, __m128i* hi) {
    __m128i w = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(256.0f)), _mm_set1_ps(0.5f)));
    w = _mm_packs_epi32(w, w);                    // 16-bit w0 w1 w2 w3 w0 w1 w2 w3
    __m128i pairs = _mm_unpacklo_epi16(w, w);     // w0 w0 w1 w1 w2 w2 w3 w3
    *lo = _mm_unpacklo_epi32(pairs, pairs);       // w0 x4, w1 x4
    *hi = _mm_unpackhi_epi32(pairs, pairs);       // w2 x4, w3 x4
}

// (a (256 - w) + b w) / 256, rounded, on 16-bit channels in unsigned 16-bit arithmetic.
inline __m128i Lerp16(__m128i a, __m128i b, __m128i w) {
    const __m128i full = _mm_set1_epi16(256), half = _mm_set1_epi16(128);
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, _mm_sub_epi16(full, w)), _mm_mullo_epi16(b, w));
    return _mm_srli_epi16(_mm_add_epi16(sum, half), 8);   // at most 65408: no overflow
}

// Where one level of one quad is read: texel indices of the four corners (one for point
// sampling) and the spread bilinear weights.
struct LevelPlan {
    const uint8_t* base;
    __m128i corner[4];
    __m128i wxLo, wxHi, wyLo, wyHi;
};

inline void PlanLevel(const FastLevel& L, __m128 u, __m128 v, bool linear, bool wrapU, bool wrapV, LevelPlan& plan) {
    plan.base = L.data;
    if (!linear) {
        __m128 f;
        __m128i x = Address4(FloorSplit4(_mm_mul_ps(u, _mm_set1_ps((float)L.w)), &f), L.w, wrapU);
        __m128i y = Address4(FloorSplit4(_mm_mul_ps(v, _mm_set1_ps((float)L.h)), &f), L.h, wrapV);
        plan.corner[0] = TexelIndex(x, y, L.w);
        return;
    }
    __m128 fx, fy;
    __m128i x0 = FloorSplit4(_mm_sub_ps(_mm_mul_ps(u, _mm_set1_ps((float)L.w)), _mm_set1_ps(0.5f)), &fx);
    __m128i y0 = FloorSplit4(_mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps((float)L.h)), _mm_set1_ps(0.5f)), &fy);
    const __m128i one = _mm_set1_epi32(1);
    __m128i xa = Address4(x0, L.w, wrapU), xb = Address4(_mm_add_epi32(x0, one), L.w, wrapU);
    __m128i ya = Address4(y0, L.h, wrapV), yb = Address4(_mm_add_epi32(y0, one), L.h, wrapV);
    plan.corner[0] = TexelIndex(xa, ya, L.w);
    plan.corner[1] = TexelIndex(xb, ya, L.w);
    plan.corner[2] = TexelIndex(xa, yb, L.w);
    plan.corner[3] = TexelIndex(xb, yb, L.w);
    SpreadWeights(fx, &plan.wxLo, &plan.wxHi);
    SpreadWeights(fy, &plan.wyLo, &plan.wyHi);
}

// Filters one planned level; channels as 16-bit values (0-255) of lanes 0-1 in *lo and lanes
// 2-3 in *hi, in memory channel order.
__attribute__((always_inline)) inline void FilterPlanned(const LevelPlan& plan, bool linear, __m128i* lo, __m128i* hi) {
    const __m128i zero = _mm_setzero_si128();
    if (!linear) {
        __m128i t = Gather(plan.base, plan.corner[0]);
        *lo = _mm_unpacklo_epi8(t, zero);
        *hi = _mm_unpackhi_epi8(t, zero);
        return;
    }
    __m128i t00 = Gather(plan.base, plan.corner[0]), t10 = Gather(plan.base, plan.corner[1]);
    __m128i t01 = Gather(plan.base, plan.corner[2]), t11 = Gather(plan.base, plan.corner[3]);
    __m128i topLo = Lerp16(_mm_unpacklo_epi8(t00, zero), _mm_unpacklo_epi8(t10, zero), plan.wxLo);
    __m128i topHi = Lerp16(_mm_unpackhi_epi8(t00, zero), _mm_unpackhi_epi8(t10, zero), plan.wxHi);
    __m128i botLo = Lerp16(_mm_unpacklo_epi8(t01, zero), _mm_unpacklo_epi8(t11, zero), plan.wxLo);
    __m128i botHi = Lerp16(_mm_unpackhi_epi8(t01, zero), _mm_unpackhi_epi8(t11, zero), plan.wxHi);
    *lo = Lerp16(topLo, botLo, plan.wyLo);
    *hi = Lerp16(topHi, botHi, plan.wyHi);
}

#if QV_SAMPLER_AVX2
// Two quads at once in 256-bit registers (quad A in the low half, quad B in the high half).
inline __m256i Lerp16x2(__m256i a, __m256i b, __m256i w) {
    const __m256i full = _mm256_set1_epi16(256), half = _mm256_set1_epi16(128);
    __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(full, w)), _mm256_mullo_epi16(b, w));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, half), 8);
}

#endif

inline bool FastEligible(const Sampling& s) {
    const D3D11_SAMPLER_DESC& d = s.smp->desc;
    auto simple = [](D3D11_TEXTURE_ADDRESS_MODE m) { return m == D3D11_TEXTURE_ADDRESS_WRAP || m == D3D11_TEXTURE_ADDRESS_CLAMP; };
    return s.tex->shape == QV_VIEW_2D && s.kind != LOAD_GENERIC && !s.smp->anisotropic && simple(d.AddressU) &&
           simple(d.AddressV);
}

// Levels of detail of up to QV_QUAD_BATCH quads, four quads at a time: the differences across
// each quad (lanes 1 - 0 and 2 - 0) in texels, log2 of the longer, bias, then the sampler's range.
inline void QuadLods(const Sampling& s, int quadCount, const float* u, const float* v, float lodBias, float* lods) {
    const __m128 width = _mm_set1_ps((float)s.baseW), height = _mm_set1_ps((float)s.baseH);
    const __m128 bias = _mm_set1_ps(lodBias + s.smp->desc.MipLODBias);
    const __m128 lodMin = _mm_set1_ps(s.lodMin), lodMax = _mm_set1_ps(s.lodMax);
    for (int q0 = 0; q0 < quadCount; q0 += 4) {
        __m128 U[4], V[4];
        int n = std::min(4, quadCount - q0);
        for (int k = 0; k < 4; ++k) {   // quads past the count repeat the last (never read past the arrays)
            int q = q0 + std::min(k, n - 1);
            U[k] = _mm_loadu_ps(u + q * 4);
            V[k] = _mm_loadu_ps(v + q * 4);
        }
        _MM_TRANSPOSE4_PS(U[0], U[1], U[2], U[3]);   // U[i] = lane i of the four quads
        _MM_TRANSPOSE4_PS(V[0], V[1], V[2], V[3]);
        __m128 dudx = _mm_mul_ps(_mm_sub_ps(U[1], U[0]), width), dvdx = _mm_mul_ps(_mm_sub_ps(V[1], V[0]), height);
        __m128 dudy = _mm_mul_ps(_mm_sub_ps(U[2], U[0]), width), dvdy = _mm_mul_ps(_mm_sub_ps(V[2], V[0]), height);
        __m128 major2 = _mm_max_ps(_mm_add_ps(_mm_mul_ps(dudx, dudx), _mm_mul_ps(dvdx, dvdx)),
                                   _mm_add_ps(_mm_mul_ps(dudy, dudy), _mm_mul_ps(dvdy, dvdy)));
        // log2: exponent plus a quadratic in the mantissa (within about 0.005).
        __m128i bits = _mm_castps_si128(major2);
        __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(255)), _mm_set1_epi32(128)));
        __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x7fffff)), _mm_set1_epi32(0x3f800000)));
        __m128 poly = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.34484843f), m), _mm_set1_ps(2.02466578f)), m),
                                 _mm_set1_ps(0.67487759f));
        __m128 log2 = _mm_add_ps(e, poly);
        __m128 valid = _mm_and_ps(_mm_cmpgt_ps(major2, _mm_setzero_ps()), _mm_cmplt_ps(major2, _mm_set1_ps(1e30f)));
        __m128 huge = _mm_cmpge_ps(major2, _mm_set1_ps(1e30f));
        log2 = _mm_or_ps(_mm_and_ps(valid, log2),
                         _mm_andnot_ps(valid, _mm_or_ps(_mm_and_ps(huge, _mm_set1_ps(100.0f)), _mm_andnot_ps(huge, _mm_set1_ps(-100.0f)))));
        __m128 lod = _mm_add_ps(_mm_mul_ps(log2, _mm_set1_ps(0.5f)), bias);
        lod = _mm_min_ps(_mm_max_ps(lod, lodMin), lodMax);   // max first: NaN becomes the minimum
        alignas(16) float out[4];
        _mm_store_ps(out, lod);
        for (int k = 0; k < n; ++k) lods[q0 + k] = out[k];
    }
}

// Writes one quad's 16-bit channels (lanes 0-1 in lo, 2-3 in hi) as float planes.
inline void StoreQuad(__m128i lo, __m128i hi, float* const* out, int i0) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 scale = _mm_set1_ps(1.0f / 255.0f);
    __m128 l0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));   // lane 0: c0 c1 c2 c3
    __m128 l1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    __m128 l2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    __m128 l3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    _mm_storeu_ps(out[0] + i0, _mm_mul_ps(l0, scale));
    _mm_storeu_ps(out[1] + i0, _mm_mul_ps(l1, scale));
    _mm_storeu_ps(out[2] + i0, _mm_mul_ps(l2, scale));
    _mm_storeu_ps(out[3] + i0, _mm_mul_ps(l3, scale));
}

// How one quad is filtered: its first level, the weight of the next level (0: one level) and
// whether the filter is linear, from its level of detail.
struct LevelChoice {
    int level0;
    int mipWeight;
    bool linear;
};

inline LevelChoice ChooseLevel(const Sampling& s, float lod, int maxLevel) {
    const QvSamplerBinding& smp = *s.smp;
    LevelChoice c;
    bool magnify = lod <= 0.0f;
    c.linear = magnify ? smp.magLinear : smp.minLinear;
    float frac = 0.0f;
    if (magnify) {
        c.level0 = (int)s.lodMin;
    } else if (smp.mipLinear) {
        c.level0 = (int)lod;
        frac = lod - (float)c.level0;
    } else {
        c.level0 = (int)(lod + 0.5f);
    }
    c.level0 = std::min(c.level0, maxLevel);
    c.mipWeight = c.level0 >= maxLevel ? 0 : (int)(frac * 256.0f + 0.5f);
    return c;
}

inline FastLevel FastLevelOf(const Sampling& s, int level) {
    Level L = GetLevel(s, level, (int)s.tex->firstSlice);
    return FastLevel{L.data, L.row, L.w, L.h};
}

#if QV_SAMPLER_AVX2
// ============================================================================================
// Two quads at once: eight lanes in 256-bit registers, quad A in lanes 0-3 and quad B in lanes
// 4-7, each with its own level. Every lane goes through the same operations as in the 128-bit
// code above, so the texels and weights (and so the bytes) are the same.
// ============================================================================================
inline __m256i FloorSplit8(__m256 x, __m256* frac) {
    x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(4194304.0f)), _mm256_set1_ps(-4194304.0f));
    __m256i i = _mm256_cvttps_epi32(x);
    __m256 fi = _mm256_cvtepi32_ps(i);
    __m256 up = _mm256_cmp_ps(fi, x, _CMP_GT_OQ);   // truncation rounded a negative value up
    i = _mm256_add_epi32(i, _mm256_castps_si256(up));
    fi = _mm256_sub_ps(fi, _mm256_and_ps(up, _mm256_set1_ps(1.0f)));
    *frac = _mm256_sub_ps(x, fi);
    return i;
}

// Wrap (power-of-two sizes only) or clamp, with a size per lane.
inline __m256i Address8(__m256i x, __m256i size, bool wrap) {
    const __m256i last = _mm256_sub_epi32(size, _mm256_set1_epi32(1));
    if (wrap) return _mm256_and_si256(x, last);
    return _mm256_max_epi32(_mm256_min_epi32(x, last), _mm256_setzero_si256());
}

// [w0 x4, w1 x4 | w4 x4, w5 x4] and [w2 x4, w3 x4 | w6 x4, w7 x4]: SpreadWeights per half.
inline void SpreadWeights8(__m256 f, __m256i* lo, __m256i* hi) {
    __m256i w = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(f, _mm256_set1_ps(256.0f)), _mm256_set1_ps(0.5f)));
    w = _mm256_packs_epi32(w, w);
    __m256i pairs = _mm256_unpacklo_epi16(w, w);
    *lo = _mm256_unpacklo_epi32(pairs, pairs);
    *hi = _mm256_unpackhi_epi32(pairs, pairs);
}

inline __m256i Halves(__m128i high, __m128i low) { return _mm256_set_m128i(high, low); }
inline __m256i SizePair(int b, int a) { return Halves(_mm_set1_epi32(b), _mm_set1_epi32(a)); }

// True when the pair can be addressed by Address8: wrapping only over power-of-two sizes.
inline bool PairAddressable(const FastLevel& a, const FastLevel& b, bool wrapU, bool wrapV) {
    auto pow2 = [](int n) { return (n & (n - 1)) == 0; };
    return (!wrapU || (pow2(a.w) && pow2(b.w))) && (!wrapV || (pow2(a.h) && pow2(b.h)));
}

// Bilinear filtering of one level of each of two quads (levels a and b); 16-bit channels, lanes
// 0, 1, 4, 5 in *lo and 2, 3, 6, 7 in *hi, as Lerp16x2 leaves them.
__attribute__((always_inline)) inline void FilterPair8(const FastLevel& a, const FastLevel& b, __m256 u, __m256 v,
                                                       bool wrapU, bool wrapV, __m256i* lo, __m256i* hi) {
    const __m256i widths = SizePair(b.w, a.w), heights = SizePair(b.h, a.h);
    __m256 fx, fy;
    __m256i x0 = FloorSplit8(_mm256_sub_ps(_mm256_mul_ps(u, _mm256_cvtepi32_ps(widths)), _mm256_set1_ps(0.5f)), &fx);
    __m256i y0 = FloorSplit8(_mm256_sub_ps(_mm256_mul_ps(v, _mm256_cvtepi32_ps(heights)), _mm256_set1_ps(0.5f)), &fy);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i xa = Address8(x0, widths, wrapU), xb = Address8(_mm256_add_epi32(x0, one), widths, wrapU);
    __m256i ya = Address8(y0, heights, wrapV), yb = Address8(_mm256_add_epi32(y0, one), heights, wrapV);
    __m256i rowA = _mm256_madd_epi16(ya, widths), rowB = _mm256_madd_epi16(yb, widths);   // y, width < 32768
    __m256i corner[4] = {_mm256_add_epi32(rowA, xa), _mm256_add_epi32(rowA, xb), _mm256_add_epi32(rowB, xa),
                         _mm256_add_epi32(rowB, xb)};
    __m256i t[4];
    // Away from a wrapped or clamped right edge the two texels of a row are neighbours in
    // memory: one 8-byte load fetches both.
    __m256i adjacent = _mm256_cmpeq_epi32(corner[1], _mm256_add_epi32(corner[0], one));
    if (_mm256_movemask_epi8(adjacent) == -1) {
        for (int row = 0; row < 2; ++row) {
            alignas(32) int32_t i[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(i), corner[2 * row]);
            auto pair = [&](const uint8_t* base, int k) {
                return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + (size_t)i[k] * 4));
            };
            auto pairHigh = [&](__m128i low, const uint8_t* base, int k) {
                return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(base + (size_t)i[k] * 4)));
            };
            // [L0 R0 L1 R1 | L4 R4 L5 R5] and [L2 R2 L3 R3 | L6 R6 L7 R7]: left and right texels
            // of each lane, then split into the left texels and the right ones.
            __m256 p01 = _mm256_castsi256_ps(Halves(pairHigh(pair(b.data, 4), b.data, 5), pairHigh(pair(a.data, 0), a.data, 1)));
            __m256 p23 = _mm256_castsi256_ps(Halves(pairHigh(pair(b.data, 6), b.data, 7), pairHigh(pair(a.data, 2), a.data, 3)));
            t[2 * row] = _mm256_castps_si256(_mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
            t[2 * row + 1] = _mm256_castps_si256(_mm256_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    } else {
        for (int c = 0; c < 4; ++c)
            t[c] = Halves(Gather(b.data, _mm256_extracti128_si256(corner[c], 1)), Gather(a.data, _mm256_castsi256_si128(corner[c])));
    }
    __m256i wxLo, wxHi, wyLo, wyHi;
    SpreadWeights8(fx, &wxLo, &wxHi);
    SpreadWeights8(fy, &wyLo, &wyHi);
    const __m256i zero = _mm256_setzero_si256();
    __m256i topLo = Lerp16x2(_mm256_unpacklo_epi8(t[0], zero), _mm256_unpacklo_epi8(t[1], zero), wxLo);
    __m256i topHi = Lerp16x2(_mm256_unpackhi_epi8(t[0], zero), _mm256_unpackhi_epi8(t[1], zero), wxHi);
    __m256i botLo = Lerp16x2(_mm256_unpacklo_epi8(t[2], zero), _mm256_unpacklo_epi8(t[3], zero), wxLo);
    __m256i botHi = Lerp16x2(_mm256_unpackhi_epi8(t[2], zero), _mm256_unpackhi_epi8(t[3], zero), wxHi);
    *lo = Lerp16x2(topLo, botLo, wyLo);
    *hi = Lerp16x2(topHi, botHi, wyHi);
}

// Writes two quads' 16-bit channels (as FilterPair8 leaves them) as float planes.
inline void StoreQuadPair(__m256i lo, __m256i hi, float* const* out, int i0) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256 scale = _mm256_set1_ps(1.0f / 255.0f);
    __m256 l0 = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(lo, zero));   // lanes 0 | 4: c0 c1 c2 c3
    __m256 l1 = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(lo, zero));   // lanes 1 | 5
    __m256 l2 = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(hi, zero));   // lanes 2 | 6
    __m256 l3 = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(hi, zero));   // lanes 3 | 7
    __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(l0, l1)), t1 = _mm256_castps_pd(_mm256_unpacklo_ps(l2, l3));
    __m256d t2 = _mm256_castps_pd(_mm256_unpackhi_ps(l0, l1)), t3 = _mm256_castps_pd(_mm256_unpackhi_ps(l2, l3));
    _mm256_storeu_ps(out[0] + i0, _mm256_mul_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(t0, t1)), scale));
    _mm256_storeu_ps(out[1] + i0, _mm256_mul_ps(_mm256_castpd_ps(_mm256_unpackhi_pd(t0, t1)), scale));
    _mm256_storeu_ps(out[2] + i0, _mm256_mul_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(t2, t3)), scale));
    _mm256_storeu_ps(out[3] + i0, _mm256_mul_ps(_mm256_castpd_ps(_mm256_unpackhi_pd(t2, t3)), scale));
}
#endif

// Filters one quad with the 128-bit code: its level, and the next one blended in when weighted.
inline void SampleOneQuad(const LevelChoice& c, const FastLevel& level0, const FastLevel& level1, __m128 u, __m128 v,
                          bool wrapU, bool wrapV, float* const* out, int i0) {
    LevelPlan plan;
    PlanLevel(level0, u, v, c.linear, wrapU, wrapV, plan);
    __m128i lo, hi;
    FilterPlanned(plan, c.linear, &lo, &hi);
    if (c.mipWeight) {
        PlanLevel(level1, u, v, c.linear, wrapU, wrapV, plan);
        __m128i lo1, hi1;
        FilterPlanned(plan, c.linear, &lo1, &hi1);
        __m128i w = _mm_set1_epi16((short)c.mipWeight);
        lo = Lerp16(lo, lo1, w);
        hi = Lerp16(hi, hi1, w);
    }
    StoreQuad(lo, hi, out, i0);
}

// Samples a batch of quads: the levels of detail of all, then the quads, two at a time where
// both filter linearly and wide addressing applies.
void SampleQuadsFast(const Sampling& s, int quadCount, const float* u, const float* v, float lodBias, float* r, float* g,
                     float* b, float* a) {
    const QvSamplerBinding& smp = *s.smp;
    bool wrapU = smp.desc.AddressU == D3D11_TEXTURE_ADDRESS_WRAP, wrapV = smp.desc.AddressV == D3D11_TEXTURE_ADDRESS_WRAP;
    int maxLevel = std::min((int)s.tex->mipCount, 16) - 1;
    quadCount = std::min(quadCount, QV_QUAD_BATCH);
    alignas(16) float lods[QV_QUAD_BATCH];
    QuadLods(s, quadCount, u, v, lodBias, lods);
    // Levels are looked up once per batch, when a quad first needs them.
    FastLevel levels[16];
    uint32_t known = 0;
    auto level = [&](int l) -> const FastLevel& {
        if (!(known & (1u << l))) {
            levels[l] = FastLevelOf(s, l);
            known |= 1u << l;
        }
        return levels[l];
    };
    float* out[4] = {r, g, b, a};
    if (s.kind == LOAD_BGRA8) std::swap(out[0], out[2]);
    for (int q = 0; q < quadCount; ++q) {
        const int i0 = q * 4;
        LevelChoice c = ChooseLevel(s, lods[q], maxLevel);
        const FastLevel& l0 = level(c.level0);
        const FastLevel& l1 = level(c.mipWeight ? c.level0 + 1 : c.level0);
#if QV_SAMPLER_AVX2
        if (q + 1 < quadCount && c.linear) {
            LevelChoice n = ChooseLevel(s, lods[q + 1], maxLevel);
            const FastLevel& n0 = level(n.level0);
            const FastLevel& n1 = level(n.mipWeight ? n.level0 + 1 : n.level0);
            if (n.linear && PairAddressable(l0, n0, wrapU, wrapV) && PairAddressable(l1, n1, wrapU, wrapV)) {
                __m256 uu = _mm256_loadu_ps(u + i0), vv = _mm256_loadu_ps(v + i0);
                __m256i lo, hi;
                FilterPair8(l0, n0, uu, vv, wrapU, wrapV, &lo, &hi);
                if (c.mipWeight || n.mipWeight) {
                    // A quad with one level filters it twice and blends with weight 0 (exact).
                    __m256i lo1, hi1;
                    FilterPair8(l1, n1, uu, vv, wrapU, wrapV, &lo1, &hi1);
                    __m256i w = Halves(_mm_set1_epi16((short)n.mipWeight), _mm_set1_epi16((short)c.mipWeight));
                    lo = Lerp16x2(lo, lo1, w);
                    hi = Lerp16x2(hi, hi1, w);
                }
                StoreQuadPair(lo, hi, out, i0);
                ++q;
                continue;
            }
        }
#endif
        SampleOneQuad(c, l0, l1, _mm_loadu_ps(u + i0), _mm_loadu_ps(v + i0), wrapU, wrapV, out, i0);
    }
}
