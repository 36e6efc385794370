// The per-tile drawing of the CPU device: quad coverage, depth and stencil, shading batches and
// output merge. Included twice by QvD3D11Pipeline.cpp, inside a namespace compiled for the SSE2
// baseline and inside one compiled for AVX2, and chosen at run time.

// ============================================================================================
// Depth and stencil
// ============================================================================================
inline bool Compare(D3D11_COMPARISON_FUNC f, float a, float b) {
    switch (f) {
    case D3D11_COMPARISON_NEVER: return false;
    case D3D11_COMPARISON_LESS: return a < b;
    case D3D11_COMPARISON_EQUAL: return a == b;
    case D3D11_COMPARISON_LESS_EQUAL: return a <= b;
    case D3D11_COMPARISON_GREATER: return a > b;
    case D3D11_COMPARISON_NOT_EQUAL: return a != b;
    case D3D11_COMPARISON_GREATER_EQUAL: return a >= b;
    default: return true;
    }
}
inline bool CompareU(D3D11_COMPARISON_FUNC f, uint32_t a, uint32_t b) {
    switch (f) {
    case D3D11_COMPARISON_NEVER: return false;
    case D3D11_COMPARISON_LESS: return a < b;
    case D3D11_COMPARISON_EQUAL: return a == b;
    case D3D11_COMPARISON_LESS_EQUAL: return a <= b;
    case D3D11_COMPARISON_GREATER: return a > b;
    case D3D11_COMPARISON_NOT_EQUAL: return a != b;
    case D3D11_COMPARISON_GREATER_EQUAL: return a >= b;
    default: return true;
    }
}

inline uint8_t StencilOp(D3D11_STENCIL_OP op, uint8_t s, uint8_t ref) {
    switch (op) {
    case D3D11_STENCIL_OP_ZERO: return 0;
    case D3D11_STENCIL_OP_REPLACE: return ref;
    case D3D11_STENCIL_OP_INCR_SAT: return s == 255 ? 255 : (uint8_t)(s + 1);
    case D3D11_STENCIL_OP_DECR_SAT: return s == 0 ? 0 : (uint8_t)(s - 1);
    case D3D11_STENCIL_OP_INVERT: return (uint8_t)~s;
    case D3D11_STENCIL_OP_INCR: return (uint8_t)(s + 1);
    case D3D11_STENCIL_OP_DECR: return (uint8_t)(s - 1);
    default: return s;
    }
}

// Tests (and, when `write`, writes) the depth of one pixel; true when it passes.
inline bool DepthStencilPixel(const DrawJob& j, int x, int y, float z, bool front, bool write) {
    uint8_t* p = j.depthBase + (size_t)y * j.depthPitch;
    if (j.depthBits == 32) {
        float* d = reinterpret_cast<float*>(p) + x;
        if (j.depthTest && !Compare(j.depthFunc, z, *d)) return false;
        if (write && j.depthWrite) *d = z;
        return true;
    }
    if (j.depthBits == 16) {
        uint16_t* d = reinterpret_cast<uint16_t*>(p) + x;
        uint32_t v = QvDepthToUnorm(z, 16);
        if (j.depthTest && !CompareU(j.depthFunc, v, *d)) return false;
        if (write && j.depthWrite) *d = (uint16_t)v;
        return true;
    }
    uint32_t* d = reinterpret_cast<uint32_t*>(p) + x;
    uint32_t v = QvDepthToUnorm(z, 24);
    if (!j.stencil) {
        if (j.depthTest && !CompareU(j.depthFunc, v, *d & 0xffffffu)) return false;
        if (write && j.depthWrite) *d = (*d & 0xff000000u) | v;
        return true;
    }
    const D3D11_DEPTH_STENCILOP_DESC& face = front ? j.dsDesc.FrontFace : j.dsDesc.BackFace;
    uint8_t s = (uint8_t)(*d >> 24);
    uint8_t readMask = j.dsDesc.StencilReadMask, writeMask = j.dsDesc.StencilWriteMask;
    bool stencilPass = CompareU(face.StencilFunc, j.stencilRef & readMask, s & readMask);
    bool depthPass = stencilPass && (!j.depthTest || CompareU(j.depthFunc, v, *d & 0xffffffu));
    if (write) {
        D3D11_STENCIL_OP op = !stencilPass ? face.StencilFailOp : !depthPass ? face.StencilDepthFailOp : face.StencilPassOp;
        uint8_t ns = StencilOp(op, s, j.stencilRef);
        ns = (uint8_t)((s & ~writeMask) | (ns & writeMask));
        uint32_t depth = (depthPass && j.depthWrite) ? v : (*d & 0xffffffu);
        *d = ((uint32_t)ns << 24) | depth;
    }
    return depthPass;
}


// The depth test of a quad without stencil; returns the passing lanes (and writes them when asked).
inline uint32_t CompareMask(D3D11_COMPARISON_FUNC f, __m128i a, __m128i b) {
    switch (f) {
    case D3D11_COMPARISON_NEVER: return 0;
    case D3D11_COMPARISON_LESS: return (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b)));
    case D3D11_COMPARISON_EQUAL: return (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)));
    case D3D11_COMPARISON_LESS_EQUAL: return ~(uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, b))) & 15u;
    case D3D11_COMPARISON_GREATER: return (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, b)));
    case D3D11_COMPARISON_NOT_EQUAL: return ~(uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))) & 15u;
    case D3D11_COMPARISON_GREATER_EQUAL: return ~(uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b))) & 15u;
    default: return 15;
    }
}
inline uint32_t CompareMaskF(D3D11_COMPARISON_FUNC f, __m128 a, __m128 b) {
    switch (f) {
    case D3D11_COMPARISON_NEVER: return 0;
    case D3D11_COMPARISON_LESS: return (uint32_t)_mm_movemask_ps(_mm_cmplt_ps(a, b));
    case D3D11_COMPARISON_EQUAL: return (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(a, b));
    case D3D11_COMPARISON_LESS_EQUAL: return (uint32_t)_mm_movemask_ps(_mm_cmple_ps(a, b));
    case D3D11_COMPARISON_GREATER: return (uint32_t)_mm_movemask_ps(_mm_cmpgt_ps(a, b));
    case D3D11_COMPARISON_NOT_EQUAL: return (uint32_t)_mm_movemask_ps(_mm_cmpneq_ps(a, b));
    case D3D11_COMPARISON_GREATER_EQUAL: return (uint32_t)_mm_movemask_ps(_mm_cmpge_ps(a, b));
    default: return 15;
    }
}

// Converts four depths in [0, 1] to a UNORM depth of `max` steps, exactly as QvDepthToUnorm.
inline __m128i DepthToUnorm4(__m128 z, float max) {
    __m128 scaled = _mm_add_ps(_mm_mul_ps(z, _mm_set1_ps(max)), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_min_ps(scaled, _mm_set1_ps(max)));   // 1.0 rounds up past 24 bits
}

// Lane masks of a 4-bit pass mask, for branch-free merging.
inline __m128i LaneMask(uint32_t bits) {
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32((int)bits), _mm_setr_epi32(1, 2, 4, 8)), _mm_setr_epi32(1, 2, 4, 8));
}

// Loads two rows of two 32-bit values as one register: (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1).
inline __m128i LoadQuad32(const void* row0, const void* row1) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(row0)), _mm_loadl_epi64(static_cast<const __m128i*>(row1)));
}
inline void StoreQuad32(void* row0, void* row1, __m128i v) {
    _mm_storel_epi64(static_cast<__m128i*>(row0), v);
    _mm_storel_epi64(static_cast<__m128i*>(row1), _mm_unpackhi_epi64(v, v));
}

__attribute__((always_inline)) inline uint32_t DepthTestQuad(const DrawJob& j, int qx, int qy, __m128 z, uint32_t mask,
                                                             bool writeNow) {
    if (qx + 1 >= j.width || qy + 1 >= j.height) {
        // A quad hanging over the target's last column or row: only its covered pixels exist.
        alignas(16) float zs[4];
        _mm_store_ps(zs, z);
        for (int k = 0; k < 4; ++k)
            if ((mask & (1u << k)) && !DepthStencilPixel(j, qx + (k & 1), qy + (k >> 1), zs[k], true, writeNow))
                mask &= ~(1u << k);
        return mask;
    }
    uint8_t* row0 = j.depthBase + (size_t)qy * j.depthPitch;
    uint8_t* row1 = row0 + j.depthPitch;
    bool write = writeNow && j.depthWrite;
    uint32_t pass;
    if (j.depthBits == 32) {
        float* d0 = reinterpret_cast<float*>(row0) + qx;
        float* d1 = reinterpret_cast<float*>(row1) + qx;
        __m128 old = _mm_castsi128_ps(LoadQuad32(d0, d1));
        pass = j.depthTest ? CompareMaskF(j.depthFunc, z, old) & mask : mask;
        if (write && pass) {
            __m128 m = _mm_castsi128_ps(LaneMask(pass));
            StoreQuad32(d0, d1, _mm_castps_si128(_mm_or_ps(_mm_and_ps(m, z), _mm_andnot_ps(m, old))));
        }
        return pass;
    }
    if (j.depthBits == 24) {
        uint32_t* d0 = reinterpret_cast<uint32_t*>(row0) + qx;
        uint32_t* d1 = reinterpret_cast<uint32_t*>(row1) + qx;
        __m128i value = DepthToUnorm4(z, 16777215.0f);
        __m128i old = LoadQuad32(d0, d1);
        const __m128i depthBits = _mm_set1_epi32(0xffffff);
        pass = j.depthTest ? CompareMask(j.depthFunc, value, _mm_and_si128(old, depthBits)) & mask : mask;
        if (write && pass) {
            __m128i updated = _mm_or_si128(_mm_andnot_si128(depthBits, old), value);   // stencil kept
            __m128i m = LaneMask(pass);
            StoreQuad32(d0, d1, _mm_or_si128(_mm_and_si128(m, updated), _mm_andnot_si128(m, old)));
        }
        return pass;
    }
    uint16_t* d0 = reinterpret_cast<uint16_t*>(row0) + qx;
    uint16_t* d1 = reinterpret_cast<uint16_t*>(row1) + qx;
    __m128i value = DepthToUnorm4(z, 65535.0f);
    uint32_t r0, r1;
    std::memcpy(&r0, d0, 4);
    std::memcpy(&r1, d1, 4);
    __m128i old = _mm_setr_epi32((int)(r0 & 0xffffu), (int)(r0 >> 16), (int)(r1 & 0xffffu), (int)(r1 >> 16));
    pass = j.depthTest ? CompareMask(j.depthFunc, value, old) & mask : mask;
    if (write && pass) {
        __m128i m = LaneMask(pass);
        alignas(16) uint32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_or_si128(_mm_and_si128(m, value), _mm_andnot_si128(m, old)));
        r0 = v[0] | (v[1] << 16);
        r1 = v[2] | (v[3] << 16);
        std::memcpy(d0, &r0, 4);
        std::memcpy(d1, &r1, 4);
    }
    return pass;
}

// ============================================================================================
// Blending and output merge
// ============================================================================================
inline float Factor(D3D11_BLEND f, int c, const float* src, const float* src1, const float* dst, const float* bf) {
    switch (f) {
    case D3D11_BLEND_ZERO: return 0.0f;
    case D3D11_BLEND_ONE: return 1.0f;
    case D3D11_BLEND_SRC_COLOR: return src[c];
    case D3D11_BLEND_INV_SRC_COLOR: return 1.0f - src[c];
    case D3D11_BLEND_SRC_ALPHA: return src[3];
    case D3D11_BLEND_INV_SRC_ALPHA: return 1.0f - src[3];
    case D3D11_BLEND_DEST_ALPHA: return dst[3];
    case D3D11_BLEND_INV_DEST_ALPHA: return 1.0f - dst[3];
    case D3D11_BLEND_DEST_COLOR: return dst[c];
    case D3D11_BLEND_INV_DEST_COLOR: return 1.0f - dst[c];
    case D3D11_BLEND_SRC_ALPHA_SAT: return c == 3 ? 1.0f : std::min(src[3], 1.0f - dst[3]);
    case D3D11_BLEND_BLEND_FACTOR: return bf[c];
    case D3D11_BLEND_INV_BLEND_FACTOR: return 1.0f - bf[c];
    case D3D11_BLEND_SRC1_COLOR: return src1[c];
    case D3D11_BLEND_INV_SRC1_COLOR: return 1.0f - src1[c];
    case D3D11_BLEND_SRC1_ALPHA: return src1[3];
    case D3D11_BLEND_INV_SRC1_ALPHA: return 1.0f - src1[3];
    default: return 0.0f;
    }
}

inline float BlendOp(D3D11_BLEND_OP op, float s, float d) {
    switch (op) {
    case D3D11_BLEND_OP_SUBTRACT: return s - d;
    case D3D11_BLEND_OP_REV_SUBTRACT: return d - s;
    case D3D11_BLEND_OP_MIN: return std::min(s, d);
    case D3D11_BLEND_OP_MAX: return std::max(s, d);
    default: return s + d;
    }
}

void MergePixel(const DrawJob& j, const TargetOut& t, int x, int y, float src[4], const float src1[4]) {
    uint8_t* p = t.base + (size_t)y * t.pitch + (size_t)x * t.format->bytes;
    const D3D11_RENDER_TARGET_BLEND_DESC& bd = t.blend;
    if (t.unorm)
        for (int c = 0; c < 4; ++c) src[c] = Saturate(src[c]);
    float out[4];
    float dst[4];
    bool needDst = bd.BlendEnable || bd.RenderTargetWriteMask != 15;
    if (needDst) t.format->load(p, dst);
    if (bd.BlendEnable) {
        // MIN and MAX compare the colours themselves: the factors do not apply.
        auto blend = [&](D3D11_BLEND_OP op, D3D11_BLEND fs, D3D11_BLEND fd, int c) {
            if (op == D3D11_BLEND_OP_MIN || op == D3D11_BLEND_OP_MAX) return BlendOp(op, src[c], dst[c]);
            return BlendOp(op, src[c] * Factor(fs, c, src, src1, dst, j.blendFactor),
                           dst[c] * Factor(fd, c, src, src1, dst, j.blendFactor));
        };
        for (int c = 0; c < 3; ++c) out[c] = blend(bd.BlendOp, bd.SrcBlend, bd.DestBlend, c);
        out[3] = blend(bd.BlendOpAlpha, bd.SrcBlendAlpha, bd.DestBlendAlpha, 3);
    } else {
        for (int c = 0; c < 4; ++c) out[c] = src[c];
    }
    if (bd.RenderTargetWriteMask != 15)
        for (int c = 0; c < 4; ++c)
            if (!(bd.RenderTargetWriteMask & (1u << c))) out[c] = dst[c];
    t.format->store(out, p);
}

// Writes the shaded batch into the targets (and depth, for programs that may discard).
void FlushBatch(const DrawJob& j, Worker& w, bool front) {
    QvPixelBatch& batch = w.batch;
    int quads = batch.quadCount;
    if (quads == 0) return;
    batch.frontFacing = front ? 1 : 0;
    batch.discardMask = 0;
    j.ps->pixelMain(j.psEnv, batch);
    int outputs = std::min(j.targetCount, j.ps->targetCount);
    for (int q = 0; q < quads; ++q) {
        uint32_t mask = w.quadMask[q] & ~(uint32_t)(batch.discardMask >> (q * 4)) & 15u;
        if (!mask) continue;
        int qx = w.quadX[q], qy = w.quadY[q];
        if (j.ps->mayDiscard && j.depthBits && (j.depthWrite || j.stencil)) {
            for (int k = 0; k < 4; ++k)
                if (mask & (1u << k)) DepthStencilPixel(j, qx + (k & 1), qy + (k >> 1), batch.z[q * 4 + k], front, true);
        }
        for (int t = 0; t < outputs; ++t) {
            const TargetOut& target = j.targets[t];
            if (!target.base) continue;
            if (target.fastRgba8) {
                const int lane = q * 4;
                __m128 r = _mm_load_ps(&batch.out[t][0][lane]);
                __m128 g = _mm_load_ps(&batch.out[t][1][lane]);
                __m128 b = _mm_load_ps(&batch.out[t][2][lane]);
                __m128 a = _mm_load_ps(&batch.out[t][3][lane]);
                if (target.fastRgba8 == 2) std::swap(r, b);
                const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
                             half = _mm_set1_ps(0.5f);
                auto conv = [&](__m128 v) {
                    v = _mm_min_ps(_mm_max_ps(v, zero), one);   // max first: NaN becomes 0
                    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
                };
                __m128i ri = conv(r), gi = conv(g), bi = conv(b), ai = conv(a);
                __m128i rgba = _mm_or_si128(_mm_or_si128(ri, _mm_slli_epi32(gi, 8)),
                                            _mm_or_si128(_mm_slli_epi32(bi, 16), _mm_slli_epi32(ai, 24)));
                uint8_t* row0 = target.base + (size_t)qy * target.pitch + (size_t)qx * 4;
                if (qx + 1 < j.width && qy + 1 < j.height) {
                    uint8_t* row1 = row0 + target.pitch;
                    __m128i m = LaneMask(mask);
                    __m128i old = LoadQuad32(row0, row1);
                    StoreQuad32(row0, row1, _mm_or_si128(_mm_and_si128(m, rgba), _mm_andnot_si128(m, old)));
                } else {   // over the last column or row: only the covered pixels exist
                    alignas(16) uint32_t px[4];
                    _mm_store_si128(reinterpret_cast<__m128i*>(px), rgba);
                    for (int k = 0; k < 4; ++k)
                        if (mask & (1u << k))
                            std::memcpy(target.base + (size_t)(qy + (k >> 1)) * target.pitch + (size_t)(qx + (k & 1)) * 4, &px[k], 4);
                }
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                if (!(mask & (1u << k))) continue;
                int lane = q * 4 + k;
                float src[4] = {batch.out[t][0][lane], batch.out[t][1][lane], batch.out[t][2][lane], batch.out[t][3][lane]};
                float src1[4] = {0, 0, 0, 0};
                if (j.ps->targetCount > 1)
                    for (int c = 0; c < 4; ++c) src1[c] = batch.out[1][c][lane];
                MergePixel(j, target, qx + (k & 1), qy + (k >> 1), src, src1);
            }
        }
    }
    batch.quadCount = 0;
}

// Offsets of a quad's pixel centres from the reference point of a primitive's planes.
inline void QuadDeltas(const PrimHeader& h, int qx, int qy, __m128* dx, __m128* dy) {
    const float fx = (float)qx + 0.5f - h.refX, fy = (float)qy + 0.5f - h.refY;
    *dx = _mm_add_ps(_mm_set1_ps(fx), _mm_setr_ps(0, 1, 0, 1));
    *dy = _mm_add_ps(_mm_set1_ps(fy), _mm_setr_ps(0, 0, 1, 1));
}

inline __m128 QuadDepth(const DrawJob& j, const PrimHeader& h, __m128 dx, __m128 dy) {
    __m128 zv = _mm_add_ps(_mm_set1_ps(h.z[0]),
                           _mm_add_ps(_mm_mul_ps(dx, _mm_set1_ps(h.z[1])), _mm_mul_ps(dy, _mm_set1_ps(h.z[2]))));
    return _mm_min_ps(_mm_max_ps(zv, _mm_set1_ps(j.minZ)), _mm_set1_ps(j.maxZ));   // NaN -> minZ
}

// Queues a quad whose depth has passed for shading: its varyings, position and depth.
inline void QueueQuad(const DrawJob& j, Worker& w, bool front, const PrimHeader& h, const float* planes, int qx, int qy,
                      __m128 dx, __m128 dy, __m128 zv, uint32_t mask) {
    QvPixelBatch& batch = w.batch;
    // Quads of several primitives share a batch (their depth is already tested and written);
    // only a change of facing starts a new one.
    if (batch.quadCount && w.batchFront != (int)front) FlushBatch(j, w, w.batchFront != 0);
    w.batchFront = front;
    int q = batch.quadCount;
    int lane = q * 4;
    w.quadX[q] = qx;
    w.quadY[q] = qy;
    w.quadMask[q] = mask;
    __m128 iw = _mm_add_ps(_mm_set1_ps(h.iw[0]),
                           _mm_add_ps(_mm_mul_ps(dx, _mm_set1_ps(h.iw[1])), _mm_mul_ps(dy, _mm_set1_ps(h.iw[2]))));
    __m128 wv = _mm_div_ps(_mm_set1_ps(1.0f), iw);
    for (int v = 0; v < j.varyings; ++v) {
        const float* pl = planes + v * 3;
        __m128 f = _mm_add_ps(_mm_set1_ps(pl[0]),
                              _mm_add_ps(_mm_mul_ps(dx, _mm_set1_ps(pl[1])), _mm_mul_ps(dy, _mm_set1_ps(pl[2]))));
        _mm_store_ps(&batch.in[v][lane], _mm_mul_ps(f, wv));
    }
    _mm_store_ps(&batch.x[lane], _mm_add_ps(_mm_set1_ps((float)qx + 0.5f), _mm_setr_ps(0, 1, 0, 1)));
    _mm_store_ps(&batch.y[lane], _mm_add_ps(_mm_set1_ps((float)qy + 0.5f), _mm_setr_ps(0, 0, 1, 1)));
    _mm_store_ps(&batch.z[lane], zv);
    batch.quadCount = q + 1;
    if (batch.quadCount == QV_QUAD_BATCH) FlushBatch(j, w, front);
}

// Deferred shading: records the primitive being drawn as the last to pass the pixels of `mask`
// (bits 0-3 the quad at qx, bits 4-7 the quad at qx + 2).
inline void RecordQuads(Worker& w, const Prim& p, const float* planes, int qx, int qy, uint32_t mask) {
    if (!w.currentId) {
        w.deferred.push_back(DeferredPrim{&p, planes});
        w.currentId = (uint32_t)w.deferred.size();
    }
    const int lx = (qx - w.tileX) >> 1, ly = (qy - w.tileY) >> 1;
    __m128i* cell = reinterpret_cast<__m128i*>(w.winner + (ly * (kTileSize / 2) + lx) * 4);
    const __m128i id = _mm_set1_epi32((int)w.currentId);
    __m128i m = LaneMask(mask & 15u);
    _mm_store_si128(cell, _mm_or_si128(_mm_and_si128(m, id), _mm_andnot_si128(m, _mm_load_si128(cell))));
    if (mask >> 4) {
        m = LaneMask(mask >> 4);
        _mm_store_si128(cell + 1, _mm_or_si128(_mm_and_si128(m, id), _mm_andnot_si128(m, _mm_load_si128(cell + 1))));
    }
    w.touched[ly] |= ((mask & 15u) ? 1u : 0u) << lx | ((mask >> 4) ? 2u : 0u) << lx;
}

// Tests one quad, and queues (or records) what survives for shading.
__attribute__((always_inline)) inline void ProcessQuad(const DrawJob& j, Worker& w, const Prim& p, const float* planes, int qx, int qy,
                                                     uint32_t mask) {
    const PrimHeader h = HeaderOf(planes);
    __m128 dx, dy;
    QuadDeltas(h, qx, qy, &dx, &dy);
    __m128 zv = QuadDepth(j, h, dx, dy);
    if (j.depthBits) {
        bool writeNow = !j.ps || !j.ps->mayDiscard;
        if (j.stencil) {
            alignas(16) float z[4];
            _mm_store_ps(z, zv);
            for (int k = 0; k < 4; ++k)
                if ((mask & (1u << k)) && !DepthStencilPixel(j, qx + (k & 1), qy + (k >> 1), z[k], p.front, writeNow))
                    mask &= ~(1u << k);
        } else {
            mask &= DepthTestQuad(j, qx, qy, zv, mask, writeNow);
        }
        if (!mask) return;
    }
    if (!j.ps) return;
    if (j.deferShading) {
        RecordQuads(w, p, planes, qx, qy, mask);
        return;
    }
    QueueQuad(j, w, p.front != 0, h, planes, qx, qy, dx, dy, zv, mask);
}


#if QV_RASTER_AVX2
inline __m128 Half(__m256 v, int high) { return high ? _mm256_extractf128_ps(v, 1) : _mm256_castps256_ps128(v); }

// Queues two horizontally adjacent quads of one primitive for shading (bits 0-3 of `mask` the
// quad at qx, bits 4-7 the one at qx + 2; at least one bit set).
inline void QueueQuadPair(const DrawJob& j, Worker& w, bool front, const PrimHeader& h, const float* planes, int qx,
                          int qy, __m256 dx, __m256 dy, __m256 z, uint32_t mask) {
    QvPixelBatch& batch = w.batch;
    if (batch.quadCount && (w.batchFront != (int)front || batch.quadCount > QV_QUAD_BATCH - 2))
        FlushBatch(j, w, w.batchFront != 0);
    w.batchFront = front;
    __m256 iw = _mm256_add_ps(_mm256_set1_ps(h.iw[0]), _mm256_add_ps(_mm256_mul_ps(dx, _mm256_set1_ps(h.iw[1])),
                                                                     _mm256_mul_ps(dy, _mm256_set1_ps(h.iw[2]))));
    __m256 wv = _mm256_div_ps(_mm256_set1_ps(1.0f), iw);
    __m256 px = _mm256_add_ps(_mm256_set1_ps((float)qx + 0.5f), _mm256_setr_ps(0, 1, 0, 1, 2, 3, 2, 3));
    __m256 py = _mm256_add_ps(_mm256_set1_ps((float)qy + 0.5f), _mm256_setr_ps(0, 0, 1, 1, 0, 0, 1, 1));
    int q = batch.quadCount;
    uint32_t halves[2] = {mask & 15u, mask >> 4};
    if (halves[0] && halves[1]) {
        // Both quads survive: they take two consecutive slots, so each 256-bit result stores whole.
        int lane = q * 4;
        for (int v = 0; v < j.varyings; ++v) {
            const float* pl = planes + v * 3;
            __m256 f = _mm256_add_ps(_mm256_set1_ps(pl[0]), _mm256_add_ps(_mm256_mul_ps(dx, _mm256_set1_ps(pl[1])),
                                                                          _mm256_mul_ps(dy, _mm256_set1_ps(pl[2]))));
            _mm256_storeu_ps(&batch.in[v][lane], _mm256_mul_ps(f, wv));
        }
        _mm256_storeu_ps(&batch.x[lane], px);
        _mm256_storeu_ps(&batch.y[lane], py);
        _mm256_storeu_ps(&batch.z[lane], z);
        for (int k = 0; k < 2; ++k) {
            w.quadX[q + k] = qx + 2 * k;
            w.quadY[q + k] = qy;
            w.quadMask[q + k] = halves[k];
        }
        batch.quadCount = q + 2;
    } else {
        int k = halves[0] ? 0 : 1;
        int lane = q * 4;
        __m128 wk = Half(wv, k), dxk = Half(dx, k), dyk = Half(dy, k);
        for (int v = 0; v < j.varyings; ++v) {
            const float* pl = planes + v * 3;
            __m128 f = _mm_add_ps(_mm_set1_ps(pl[0]), _mm_add_ps(_mm_mul_ps(dxk, _mm_set1_ps(pl[1])), _mm_mul_ps(dyk, _mm_set1_ps(pl[2]))));
            _mm_store_ps(&batch.in[v][lane], _mm_mul_ps(f, wk));
        }
        _mm_store_ps(&batch.x[lane], Half(px, k));
        _mm_store_ps(&batch.y[lane], Half(py, k));
        _mm_store_ps(&batch.z[lane], Half(z, k));
        w.quadX[q] = qx + 2 * k;
        w.quadY[q] = qy;
        w.quadMask[q] = halves[k];
        batch.quadCount = q + 1;
    }
    if (batch.quadCount == QV_QUAD_BATCH) FlushBatch(j, w, front);
}

// Two horizontally adjacent quads (four pixels of two rows) at once in 256-bit registers:
// depth for D24 and D32 targets without stencil, fully inside the target; anything else goes
// through ProcessQuad one quad at a time.
inline void ProcessQuadPair(const DrawJob& j, Worker& w, const Prim& p, const float* planes, int qx, int qy,
                            uint32_t maskA, uint32_t maskB) {
    if (j.stencil || (j.depthBits != 24 && j.depthBits != 32 && j.depthBits != 0) || qx + 3 >= j.width ||
        qy + 1 >= j.height || !j.ps) {
        ProcessQuad(j, w, p, planes, qx, qy, maskA);
        ProcessQuad(j, w, p, planes, qx + 2, qy, maskB);
        return;
    }
    const PrimHeader h = HeaderOf(planes);
    const float fx = (float)qx + 0.5f - h.refX, fy = (float)qy + 0.5f - h.refY;
    const __m256 dx = _mm256_add_ps(_mm256_set1_ps(fx), _mm256_setr_ps(0, 1, 0, 1, 2, 3, 2, 3));
    const __m256 dy = _mm256_add_ps(_mm256_set1_ps(fy), _mm256_setr_ps(0, 0, 1, 1, 0, 0, 1, 1));
    __m256 z = _mm256_add_ps(_mm256_set1_ps(h.z[0]), _mm256_add_ps(_mm256_mul_ps(dx, _mm256_set1_ps(h.z[1])),
                                                                   _mm256_mul_ps(dy, _mm256_set1_ps(h.z[2]))));
    z = _mm256_min_ps(_mm256_max_ps(z, _mm256_set1_ps(j.minZ)), _mm256_set1_ps(j.maxZ));
    uint32_t mask = maskA | maskB << 4;
    if (j.depthBits) {
        uint8_t* row0 = j.depthBase + (size_t)qy * j.depthPitch + (size_t)qx * 4;
        uint8_t* row1 = row0 + j.depthPitch;
        __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0));
        __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1));
        // Lanes: quad A (r0[0], r0[1], r1[0], r1[1]), quad B (r0[2], r0[3], r1[2], r1[3]).
        __m256i old = _mm256_set_m128i(_mm_unpackhi_epi64(r0, r1), _mm_unpacklo_epi64(r0, r1));
        __m256i updated;
        uint32_t pass;
        if (j.depthBits == 32) {
            __m256 oldF = _mm256_castsi256_ps(old);
            int predicate;
            switch (j.depthFunc) {
            case D3D11_COMPARISON_NEVER: predicate = -1; break;
            case D3D11_COMPARISON_LESS: predicate = _CMP_LT_OQ; break;
            case D3D11_COMPARISON_EQUAL: predicate = _CMP_EQ_OQ; break;
            case D3D11_COMPARISON_LESS_EQUAL: predicate = _CMP_LE_OQ; break;
            case D3D11_COMPARISON_GREATER: predicate = _CMP_GT_OQ; break;
            case D3D11_COMPARISON_NOT_EQUAL: predicate = _CMP_NEQ_UQ; break;
            case D3D11_COMPARISON_GREATER_EQUAL: predicate = _CMP_GE_OQ; break;
            default: predicate = -2; break;
            }
            uint32_t cmp;
            switch (predicate) {
            case -1: cmp = 0; break;
            case _CMP_LT_OQ: cmp = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(z, oldF, _CMP_LT_OQ)); break;
            case _CMP_EQ_OQ: cmp = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(z, oldF, _CMP_EQ_OQ)); break;
            case _CMP_LE_OQ: cmp = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(z, oldF, _CMP_LE_OQ)); break;
            case _CMP_GT_OQ: cmp = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(z, oldF, _CMP_GT_OQ)); break;
            case _CMP_NEQ_UQ: cmp = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(z, oldF, _CMP_NEQ_UQ)); break;
            case _CMP_GE_OQ: cmp = (uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(z, oldF, _CMP_GE_OQ)); break;
            default: cmp = 255; break;
            }
            pass = (j.depthTest ? cmp : 255u) & mask;
            updated = _mm256_castps_si256(z);
        } else {
            __m256 scaled = _mm256_add_ps(_mm256_mul_ps(z, _mm256_set1_ps(16777215.0f)), _mm256_set1_ps(0.5f));
            __m256i value = _mm256_cvttps_epi32(_mm256_min_ps(scaled, _mm256_set1_ps(16777215.0f)));
            __m256i oldDepth = _mm256_and_si256(old, _mm256_set1_epi32(0xffffff));
            uint32_t lt = (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(oldDepth, value)));
            uint32_t gt = (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(value, oldDepth)));
            uint32_t eq = ~(lt | gt) & 255u, cmp;
            switch (j.depthFunc) {
            case D3D11_COMPARISON_NEVER: cmp = 0; break;
            case D3D11_COMPARISON_LESS: cmp = lt; break;
            case D3D11_COMPARISON_EQUAL: cmp = eq; break;
            case D3D11_COMPARISON_LESS_EQUAL: cmp = lt | eq; break;
            case D3D11_COMPARISON_GREATER: cmp = gt; break;
            case D3D11_COMPARISON_NOT_EQUAL: cmp = lt | gt; break;
            case D3D11_COMPARISON_GREATER_EQUAL: cmp = gt | eq; break;
            default: cmp = 255; break;
            }
            pass = (j.depthTest ? cmp : 255u) & mask;
            updated = _mm256_or_si256(_mm256_andnot_si256(_mm256_set1_epi32(0xffffff), old), value);   // stencil kept
        }
        if (j.depthWrite && pass && !j.ps->mayDiscard) {
            __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
            __m256i m = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32((int)pass), bits), bits);
            __m256i merged = _mm256_blendv_epi8(old, updated, m);
            __m128i a = _mm256_castsi256_si128(merged), b = _mm256_extracti128_si256(merged, 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row0), _mm_unpacklo_epi64(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row1), _mm_unpackhi_epi64(a, b));
        }
        mask = pass;
        if (!mask) return;
    }
    if (j.deferShading) {
        RecordQuads(w, p, planes, qx, qy, mask);
        return;
    }
    QueueQuadPair(j, w, p.front != 0, h, planes, qx, qy, dx, dy, z, mask);
}

#endif

// Shades the deferred pixels of the tile: each quad once per primitive that won pixels of it
// (with the neighbouring quad where the same primitive won pixels of both), and clears the
// entries for the next tile.
void ShadeDeferred(const DrawJob& j, Worker& w) {
    for (int ly = 0; ly < kTileSize / 2; ++ly) {
        uint32_t columns = w.touched[ly];
        w.touched[ly] = 0;
        const int qy = w.tileY + 2 * ly;
        while (columns) {
            const int lx = __builtin_ctz(columns);
            columns &= columns - 1;
            const int qx = w.tileX + 2 * lx;
            uint32_t* cell = w.winner + (ly * (kTileSize / 2) + lx) * 4;
            alignas(32) uint32_t id[8];
#if QV_RASTER_AVX2
            // This quad and, when it has entries too, the next one: eight entries.
            const bool two = (columns >> lx) & 2u;
            if (two) columns &= columns - 1;
            const __m256i ids = two ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cell))
                                    : _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(cell)));
            if (two) _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell), _mm256_setzero_si256());
            else _mm_store_si128(reinterpret_cast<__m128i*>(cell), _mm_setzero_si128());
            _mm256_store_si256(reinterpret_cast<__m256i*>(id), ids);
            const uint32_t lanes = two ? 255u : 15u;
            uint32_t left = ~(uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(ids, _mm256_setzero_si256()))) & lanes;
            while (left) {
                const uint32_t winner = id[__builtin_ctz(left)];
                const uint32_t mask =
                    (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(ids, _mm256_set1_epi32((int)winner)))) & lanes;
                left &= ~mask;
                const DeferredPrim& d = w.deferred[winner - 1];
                const PrimHeader h = HeaderOf(d.planes);
                if ((mask & 15u) && (mask >> 4)) {
                    const float fx = (float)qx + 0.5f - h.refX, fy = (float)qy + 0.5f - h.refY;
                    const __m256 dx = _mm256_add_ps(_mm256_set1_ps(fx), _mm256_setr_ps(0, 1, 0, 1, 2, 3, 2, 3));
                    const __m256 dy = _mm256_add_ps(_mm256_set1_ps(fy), _mm256_setr_ps(0, 0, 1, 1, 0, 0, 1, 1));
                    __m256 z = _mm256_add_ps(_mm256_set1_ps(h.z[0]), _mm256_add_ps(_mm256_mul_ps(dx, _mm256_set1_ps(h.z[1])),
                                                                                   _mm256_mul_ps(dy, _mm256_set1_ps(h.z[2]))));
                    z = _mm256_min_ps(_mm256_max_ps(z, _mm256_set1_ps(j.minZ)), _mm256_set1_ps(j.maxZ));
                    QueueQuadPair(j, w, d.prim->front != 0, h, d.planes, qx, qy, dx, dy, z, mask);
                    continue;
                }
                const int half = (mask & 15u) ? 0 : 1;
                __m128 dx, dy;
                QuadDeltas(h, qx + 2 * half, qy, &dx, &dy);
                QueueQuad(j, w, d.prim->front != 0, h, d.planes, qx + 2 * half, qy, dx, dy, QuadDepth(j, h, dx, dy),
                          mask >> (4 * half));
            }
#else
            std::memcpy(id, cell, 4 * sizeof(uint32_t));
            std::memset(cell, 0, 4 * sizeof(uint32_t));
            uint32_t left = (id[0] ? 1u : 0u) | (id[1] ? 2u : 0u) | (id[2] ? 4u : 0u) | (id[3] ? 8u : 0u);
            while (left) {
                const uint32_t winner = id[__builtin_ctz(left)];
                uint32_t mask = 0;
                for (int k = 0; k < 4; ++k) mask |= (id[k] == winner ? 1u : 0u) << k;
                left &= ~mask;
                const DeferredPrim& d = w.deferred[winner - 1];
                const PrimHeader h = HeaderOf(d.planes);
                __m128 dx, dy;
                QuadDeltas(h, qx, qy, &dx, &dy);
                QueueQuad(j, w, d.prim->front != 0, h, d.planes, qx, qy, dx, dy, QuadDepth(j, h, dx, dy), mask);
            }
#endif
        }
    }
    w.deferred.clear();
}

// ============================================================================================
// Rasterisation of one primitive inside one tile
// ============================================================================================
// Quads of a small triangle: edge values at pixel centres stay below 2^30, so the four pixels
// of a quad are tested at once in 32-bit lanes.
void RasteriseSmallTriangle(const DrawJob& j, Worker& w, const Prim& p, const float* planes, int x0, int y0, int x1,
                            int y1) {
    const int qx0 = x0 & ~1, qy0 = y0 & ~1;
    const int columns = (x1 - qx0) / 2 + 1;
    if (columns < 1 || columns > 32) return;   // never: the range lies inside one 64-pixel tile
    __m128i row[3], stepX[3], stepY[3];
    for (int i = 0; i < 3; ++i) {
        int64_t e = (int64_t)p.a[i] * (qx0 * 256 + 128) + (int64_t)p.b[i] * (qy0 * 256 + 128) + p.c[i];
        int32_t sx = p.a[i] * 256, sy = p.b[i] * 256;
        row[i] = _mm_add_epi32(_mm_set1_epi32((int32_t)e), _mm_setr_epi32(0, sx, sy, sx + sy));
        stepX[i] = _mm_set1_epi32(sx * 2);
        stepY[i] = _mm_set1_epi32(sy * 2);
    }
#if QV_RASTER_AVX2
    if (columns <= 2) {
        // One or two quads wide (most small triangles): both quads of a row tested at once.
        __m256i both[3], down[3];
        for (int i = 0; i < 3; ++i) {
            both[i] = _mm256_set_m128i(_mm_add_epi32(row[i], stepX[i]), row[i]);
            down[i] = _mm256_set_m128i(stepY[i], stepY[i]);
        }
        uint32_t columnMask = columns == 2 ? 255u : 15u;
        if (qx0 < x0) columnMask &= ~5u;                                // pixel columns left of the range
        if (qx0 + 2 * (columns - 1) + 1 > x1) columnMask &= ~(10u << (4 * (columns - 1)));   // and right of it
        for (int qy = qy0; qy <= y1; qy += 2) {
            uint32_t rowMask = 15;
            if (qy < y0) rowMask &= ~3u;
            if (qy + 1 > y1) rowMask &= ~12u;
            __m256i outside = _mm256_or_si256(_mm256_or_si256(both[0], both[1]), both[2]);
            uint32_t mask = ~(uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(outside)) & columnMask & (rowMask * 17u);
            uint32_t a = mask & 15u, b = mask >> 4;
            if (a && b) ProcessQuadPair(j, w, p, planes, qx0, qy, a, b);
            else if (a) ProcessQuad(j, w, p, planes, qx0, qy, a);
            else if (b) ProcessQuad(j, w, p, planes, qx0 + 2, qy, b);
            for (int i = 0; i < 3; ++i) both[i] = _mm256_add_epi32(both[i], down[i]);
        }
        return;
    }
#endif
    for (int qy = qy0; qy <= y1; qy += 2) {
        __m128i e0 = row[0], e1 = row[1], e2 = row[2];
        uint32_t rowMask = 15;
        if (qy < y0) rowMask &= ~3u;
        if (qy + 1 > y1) rowMask &= ~12u;
        // First the coverage of every quad of the row without branching, then only the covered
        // quads (a row inside one tile has at most 32).
        uint8_t masks[32];
        uint32_t present = 0;
        for (int i = 0; i < columns; ++i) {
            __m128i outside = _mm_or_si128(_mm_or_si128(e0, e1), e2);
            uint32_t mask = ~(uint32_t)_mm_movemask_ps(_mm_castsi128_ps(outside)) & rowMask;
            masks[i] = (uint8_t)mask;
            present |= (uint32_t)(mask != 0) << i;
            e0 = _mm_add_epi32(e0, stepX[0]);
            e1 = _mm_add_epi32(e1, stepX[1]);
            e2 = _mm_add_epi32(e2, stepX[2]);
        }
        if (qx0 < x0) masks[0] &= ~5u;                      // pixel columns left of the range
        if (qx0 + 2 * (columns - 1) + 1 > x1) masks[columns - 1] &= ~10u;   // and right of it
        while (present) {
            int i = __builtin_ctz(present);
            present &= present - 1;
#if QV_RASTER_AVX2
            if (i + 1 < columns && (present & (1u << (i + 1))) && masks[i] && masks[i + 1]) {   // the next quad too
                present &= present - 1;
                ProcessQuadPair(j, w, p, planes, qx0 + 2 * i, qy, masks[i], masks[i + 1]);
                continue;
            }
#endif
            if (masks[i]) ProcessQuad(j, w, p, planes, qx0 + 2 * i, qy, masks[i]);
        }
        for (int i = 0; i < 3; ++i) row[i] = _mm_add_epi32(row[i], stepY[i]);
    }
}

void RasteriseTriangle(const DrawJob& j, Worker& w, const Prim& p, const float* planes, int x0, int y0, int x1, int y1) {
    if (p.small) {
        RasteriseSmallTriangle(j, w, p, planes, x0, y0, x1, y1);
        return;
    }
    // x0..x1, y0..y1 inclusive pixel range; walk 8 x 8 blocks aligned to the tile.
    for (int by = y0 & ~7; by <= y1; by += 8) {
        for (int bx = x0 & ~7; bx <= x1; bx += 8) {
            bool full = true, empty = false;
            int64_t e[3];
            int64_t sx[3], sy[3];
            for (int i = 0; i < 3; ++i) {
                sx[i] = (int64_t)p.a[i] * 256;
                sy[i] = (int64_t)p.b[i] * 256;
                e[i] = (int64_t)p.a[i] * (bx * 256 + 128) + (int64_t)p.b[i] * (by * 256 + 128) + p.c[i];
                int64_t lo = e[i] + std::min<int64_t>(0, sx[i] * 7) + std::min<int64_t>(0, sy[i] * 7);
                int64_t hi = e[i] + std::max<int64_t>(0, sx[i] * 7) + std::max<int64_t>(0, sy[i] * 7);
                if (hi < 0) { empty = true; break; }
                if (lo < 0) full = false;
            }
            if (empty) continue;
            int qy0 = std::max(by, y0 & ~1), qy1 = std::min(by + 7, y1);
            int qx0 = std::max(bx, x0 & ~1), qx1 = std::min(bx + 7, x1);
            for (int qy = qy0; qy <= qy1; qy += 2) {
                for (int qx = qx0; qx <= qx1; qx += 2) {
                    uint32_t mask = 15;
                    if (!full) {
                        mask = 0;
                        int64_t base[3];
                        for (int i = 0; i < 3; ++i) base[i] = e[i] + sx[i] * (qx - bx) + sy[i] * (qy - by);
                        for (int k = 0; k < 4; ++k) {
                            bool in = true;
                            for (int i = 0; i < 3 && in; ++i)
                                in = base[i] + ((k & 1) ? sx[i] : 0) + ((k >> 1) ? sy[i] : 0) >= 0;
                            if (in) mask |= 1u << k;
                        }
                        if (!mask) continue;
                    }
                    // Pixels of the quad outside the drawn rectangle.
                    if (qx < x0) mask &= ~5u;
                    if (qx + 1 > x1) mask &= ~10u;
                    if (qy < y0) mask &= ~3u;
                    if (qy + 1 > y1) mask &= ~12u;
                    if (mask) ProcessQuad(j, w, p, planes, qx, qy, mask);
                }
            }
        }
    }
}

inline void ShadeSinglePixel(const DrawJob& j, Worker& w, const Prim& p, const float* planes, int x, int y) {
    ProcessQuad(j, w, p, planes, x & ~1, y & ~1, 1u << ((x & 1) + 2 * (y & 1)));
}

void RasteriseLine(const DrawJob& j, Worker& w, const Prim& p, const float* planes, int x0, int y0, int x1, int y1) {
    const float* ends = planes - kHeaderFloats - kLineFloats;
    const float lx0 = ends[0], ly0 = ends[1], lx1 = ends[2], ly1 = ends[3];
    float dx = lx1 - lx0, dy = ly1 - ly0;
    if (std::fabs(dx) >= std::fabs(dy)) {
        if (dx == 0) return;
        float a = std::min(lx0, lx1), b = std::max(lx0, lx1);
        int first = std::max(x0, (int)std::ceil(a - 0.5f)), last = std::min(x1, (int)std::ceil(b - 0.5f) - 1);
        for (int x = first; x <= last; ++x) {
            float y = ly0 + ((float)x + 0.5f - lx0) * dy / dx;
            int py = (int)std::floor(y);
            if (py >= y0 && py <= y1) ShadeSinglePixel(j, w, p, planes, x, py);
        }
    } else {
        float a = std::min(ly0, ly1), b = std::max(ly0, ly1);
        int first = std::max(y0, (int)std::ceil(a - 0.5f)), last = std::min(y1, (int)std::ceil(b - 0.5f) - 1);
        for (int y = first; y <= last; ++y) {
            float x = lx0 + ((float)y + 0.5f - ly0) * dx / dy;
            int px = (int)std::floor(x);
            if (px >= x0 && px <= x1) ShadeSinglePixel(j, w, p, planes, px, y);
        }
    }
}

void DrawTile(void* user, int index, int worker) {
    const DrawJob& j = *static_cast<const DrawJob*>(user);
    const int tile = j.tileOrder ? j.tileOrder[index] : index;
    Worker& w = j.workers[worker];
    w.batch.quadCount = 0;
    int tx = tile % j.tilesX, ty = tile / j.tilesX;
    w.tileX = tx * kTileSize;
    w.tileY = ty * kTileSize;
    int tileX0 = std::max(tx * kTileSize, j.clipX0), tileY0 = std::max(ty * kTileSize, j.clipY0);
    int tileX1 = std::min((tx + 1) * kTileSize, j.clipX1) - 1, tileY1 = std::min((ty + 1) * kTileSize, j.clipY1) - 1;
    if (tileX0 > tileX1 || tileY0 > tileY1) return;
    // Chunk c of the draw; while set-up runs beside the tiles, once it is ready.
    auto chunkAt = [&](size_t c) -> const Chunk& {
        if (!j.readyChunks) return *j.chunks[c];
        const Chunk* ready;
        // The thread setting it up may have lost its processor (more threads than processors):
        // after a short spin, give the processor away.
        for (int spins = 0; !(ready = j.readyChunks[c].load(std::memory_order_acquire)); ++spins) {
            if (spins < 256) _mm_pause();
            else std::this_thread::yield();
        }
        return *ready;
    };
    // A tile without primitives is left alone (unless looking would mean waiting for set-up).
    bool any = j.readyChunks != nullptr;
    for (size_t c = 0; c < j.chunkCount && !any; ++c) {
        const Chunk& chunk = chunkAt(c);
        any = chunk.binStart[tile] != chunk.binStart[tile + 1];
    }
    if (!any) return;
    // Bring the tile's depth and colour rows towards the cache before the first quads need them.
    for (int y = tileY0; y <= tileY1; ++y) {
        if (j.depthBits) {
            const uint8_t* row = j.depthBase + (size_t)y * j.depthPitch + (size_t)tileX0 * (j.depthBits / 8 == 3 ? 4 : j.depthBits / 8);
            size_t bytes = (size_t)(tileX1 - tileX0 + 1) * (j.depthBits == 16 ? 2 : 4);
            for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(reinterpret_cast<const char*>(row + o), _MM_HINT_T1);
        }
        if (j.targets[0].base) {
            const uint8_t* row = j.targets[0].base + (size_t)y * j.targets[0].pitch + (size_t)tileX0 * j.targets[0].format->bytes;
            size_t bytes = (size_t)(tileX1 - tileX0 + 1) * j.targets[0].format->bytes;
            for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(reinterpret_cast<const char*>(row + o), _MM_HINT_T1);
        }
    }
    for (size_t c = 0; c < j.chunkCount; ++c) {
        const Chunk& chunk = chunkAt(c);
        for (uint32_t b = chunk.binStart[tile], end = chunk.binStart[tile + 1]; b < end; ++b) {
            // Primitives were written by whichever thread set them up, often not in this core's
            // caches: ask for the records some primitives ahead, and for their planes once the
            // record itself has had time to arrive.
            if (b + 2 * kPrimLookAhead < end)
                _mm_prefetch(reinterpret_cast<const char*>(&chunk.prims[chunk.binPrims[b + 2 * kPrimLookAhead]]), _MM_HINT_T0);
            if (b + kPrimLookAhead < end) {
                const char* planes = reinterpret_cast<const char*>(chunk.planes.data() + chunk.prims[chunk.binPrims[b + kPrimLookAhead]].planes - kHeaderFloats);
                _mm_prefetch(planes, _MM_HINT_T0);
                _mm_prefetch(planes + 64, _MM_HINT_T0);
            }
            const Prim& p = chunk.prims[chunk.binPrims[b]];
            const float* planes = chunk.planes.data() + p.planes;
            int x0 = std::max((int)p.minX, tileX0), y0 = std::max((int)p.minY, tileY0);
            int x1 = std::min((int)p.maxX, tileX1), y1 = std::min((int)p.maxY, tileY1);
            if (x0 > x1 || y0 > y1) continue;
            w.currentId = 0;
            if (p.kind == PRIM_TRIANGLE) RasteriseTriangle(j, w, p, planes, x0, y0, x1, y1);
            else if (p.kind == PRIM_LINE) RasteriseLine(j, w, p, planes, x0, y0, x1, y1);
            else ShadeSinglePixel(j, w, p, planes, p.minX, p.minY);
            // Programs that may discard write depth after shading: later primitives must see it.
            if (j.flushPerPrimitive && w.batch.quadCount) FlushBatch(j, w, p.front);
        }
    }
    if (j.deferShading) ShadeDeferred(j, w);
    if (j.ps && w.batch.quadCount) FlushBatch(j, w, w.batchFront != 0);
}

