// The reference lit shader family (see QvReferenceShaders.h).
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "platform/d3d11/QvReferenceShaders.h"

#include <emmintrin.h>

#include <cmath>

namespace {

// LitVertexMain steps through the batch in fours, up to the count rounded up. With a batch size
// divisible by 4, the last group still ends inside the arrays: a count of 61 touches lanes 60 to
// 63.
static_assert(QV_VERTEX_BATCH % 4 == 0, "the lit vertex program reads whole groups of four lanes");

// Transforms the position to clip space and lights the normal with one directional light. The six
// varyings written are u, v, r, g, b and a, in the order that LitPixelMain reads them.
void LitVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    // Four vertices at a time, in the same operations and order as one at a time (lanes past
    // the batch's count compute values nobody reads).
    const float* c = QvConstants(env, 0, sizeof(QvReferenceLitConstants));
    auto constant = [&](int i) { return _mm_set1_ps(c[i]); };
    // The indices below are float offsets into QvReferenceLitConstants: matrix 0, normal rows 16,
    // light direction 28, light colour 32, ambient 36, material 40. Moving a field of that struct
    // means changing them here too.
    __m128 m[16], n[12], light[3], lightColour[3], ambient[3], material[4];
    for (int i = 0; i < 16; ++i) m[i] = constant(i);
    for (int i = 0; i < 12; ++i) n[i] = constant(16 + i);
    for (int i = 0; i < 3; ++i) {
        light[i] = constant(28 + i);
        lightColour[i] = constant(32 + i);
        ambient[i] = constant(36 + i);
    }
    for (int i = 0; i < 4; ++i) material[i] = constant(40 + i);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    auto add = [](__m128 x, __m128 y) { return _mm_add_ps(x, y); };
    auto mul = [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); };
    for (int k = 0; k < b.count; k += 4) {
        const __m128 x = _mm_load_ps(&b.in[0][0][k]), y = _mm_load_ps(&b.in[0][1][k]), z = _mm_load_ps(&b.in[0][2][k]);
        for (int i = 0; i < 4; ++i)
            _mm_store_ps(&b.position[i][k], add(add(add(mul(x, m[i]), mul(y, m[4 + i])), mul(z, m[8 + i])), m[12 + i]));
        const __m128 nx = _mm_load_ps(&b.in[1][0][k]), ny = _mm_load_ps(&b.in[1][1][k]), nz = _mm_load_ps(&b.in[1][2][k]);
        const __m128 tx = add(add(mul(nx, n[0]), mul(ny, n[4])), mul(nz, n[8]));
        const __m128 ty = add(add(mul(nx, n[1]), mul(ny, n[5])), mul(nz, n[9]));
        const __m128 tz = add(add(mul(nx, n[2]), mul(ny, n[6])), mul(nz, n[10]));
        const __m128 length2 = add(add(mul(tx, tx), mul(ty, ty)), mul(tz, tz));
        // 1 / |t|, and 0 for a zero (or NaN) normal.
        const __m128 inv = _mm_and_ps(_mm_cmpgt_ps(length2, zero), _mm_div_ps(one, _mm_sqrt_ps(length2)));
        // max and min return their second operand for NaN: d > 0 ? d : 0, v < 1 ? v : 1.
        const __m128 d = _mm_max_ps(mul(add(add(mul(tx, light[0]), mul(ty, light[1])), mul(tz, light[2])), inv), zero);
        _mm_store_ps(&b.out[0][k], _mm_load_ps(&b.in[2][0][k]));
        _mm_store_ps(&b.out[1][k], _mm_load_ps(&b.in[2][1][k]));
        // Light is capped at 1 before the material scales it. Ambient 0.2 plus light 1.0 x 0.9
        // gives 1.1, capped to 1, so a material of 0.5 yields 0.5.
        for (int i = 0; i < 3; ++i)
            _mm_store_ps(&b.out[2 + i][k], mul(_mm_min_ps(add(ambient[i], mul(lightColour[i], d)), one), material[i]));
        // Alpha comes straight from the material; lighting does not touch it.
        _mm_store_ps(&b.out[5][k], material[3]);
    }
}

// The template flag fixes the branch at compile time, giving one function per pixel key.
template <bool Textured>
void LitPixelMain(const QvShaderEnv& env, QvPixelBatch& b) {
    const int n = b.quadCount * 4;
    float* out[4] = {b.out[0][0], b.out[0][1], b.out[0][2], b.out[0][3]};
    if (Textured) {
        // The texel lands in the output arrays first and is then multiplied in place by the colour
        // varyings, so sampling has to come before the loop.
        QvSampleQuads(env, 0, 0, b.quadCount, b.in[0], b.in[1], nullptr, 0.0f, out[0], out[1], out[2], out[3]);
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < n; ++i) out[c][i] *= b.in[2 + c][i];
    } else {
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < n; ++i) out[c][i] = b.in[2 + c][i];
    }
}

// The position in this list is the register number: LitVertexMain reads in[0], in[1] and in[2] in
// this order.
const QvShaderInput kLitInputs[] = {{"POSITION", 0}, {"NORMAL", 0}, {"TEXCOORD", 0}};

const QvShaderProgram kLitVertex = {QV_STAGE_VERTEX, "qv.ref.lit.vs", kLitInputs, 3, LitVertexMain, 6, nullptr, 0, 0, nullptr};
const QvShaderProgram kLitPixel[2] = {
    {QV_STAGE_PIXEL, "qv.ref.lit.ps/colour", nullptr, 0, nullptr, 6, LitPixelMain<false>, 1, 0, nullptr},
    {QV_STAGE_PIXEL, "qv.ref.lit.ps/textured", nullptr, 0, nullptr, 6, LitPixelMain<true>, 1, 0, nullptr},
};

const QvShaderProgram* LitVertexVariant(uint32_t key) { return key == 0 ? &kLitVertex : nullptr; }
// The key is the index into kLitPixel, so the untextured program must stay first.
const QvShaderProgram* LitPixelVariant(uint32_t key) { return key < 2 ? &kLitPixel[key] : nullptr; }

}  // namespace

int QvRegisterReferenceShaders() {
    QvRegisterShaderFamily("qv.ref.lit.vs", LitVertexVariant);
    QvRegisterShaderFamily("qv.ref.lit.ps", LitPixelVariant);
    return 0;
}
