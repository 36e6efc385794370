// The reference lit shader family (see QvReferenceShaders.h).
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "platform/d3d11/QvReferenceShaders.h"

#include <cmath>

namespace {

// Shades lit geometry in two steps. The vertex program transforms positions and bakes ambient plus
// diffuse light into a colour varying; the pixel program outputs that colour, alone or multiplied
// by a texture. Both rely on the same varying order: u, v, then r, g, b, a. Registration makes the
// two families available by name and key.
void LitVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    const float* c = QvConstants(env, 0, sizeof(QvReferenceLitConstants));
    const float* m = c;
    // Offsets count floats in QvReferenceLitConstants: 16 for the matrix, 12 more for the normal
    // rows, then 4 per vector. Reordering that struct breaks them.
    const float* n = c + 16;
    const float* light = c + 28;
    const float* lightColour = c + 32;
    const float* ambient = c + 36;
    const float* material = c + 40;
    for (int k = 0; k < b.count; ++k) {
        float x = b.in[0][0][k], y = b.in[0][1][k], z = b.in[0][2][k];
        for (int i = 0; i < 4; ++i) b.position[i][k] = x * m[i] + y * m[4 + i] + z * m[8 + i] + m[12 + i];
        float nx = b.in[1][0][k], ny = b.in[1][1][k], nz = b.in[1][2][k];
        float tx = nx * n[0] + ny * n[4] + nz * n[8];
        float ty = nx * n[1] + ny * n[5] + nz * n[9];
        float tz = nx * n[2] + ny * n[6] + nz * n[10];
        float length2 = tx * tx + ty * ty + tz * tz;
        // A zero normal gets no diffuse light instead of a division by zero.
        float inv = length2 > 0 ? 1.0f / std::sqrt(length2) : 0.0f;
        float d = (tx * light[0] + ty * light[1] + tz * light[2]) * inv;
        d = d > 0 ? d : 0;
        b.out[0][k] = b.in[2][0][k];
        b.out[1][k] = b.in[2][1][k];
        for (int i = 0; i < 3; ++i) {
            float v = ambient[i] + lightColour[i] * d;
            // The light sum is capped before the material scales it: 0.4 + 0.8 gives 1, and a
            // material of 0.5 then yields 0.5, not 0.6.
            b.out[2 + i][k] = (v < 1 ? v : 1) * material[i];
        }
        b.out[5][k] = material[3];
    }
}

template <bool Textured>
void LitPixelMain(const QvShaderEnv& env, QvPixelBatch& b) {
    const int n = b.quadCount * 4;
    float* out[4] = {b.out[0][0], b.out[0][1], b.out[0][2], b.out[0][3]};
    if (Textured) {
        // Texels land directly in the output lanes, which the loop below multiplies by the colour.
        QvSampleQuads(env, 0, 0, b.quadCount, b.in[0], b.in[1], nullptr, 0.0f, out[0], out[1], out[2], out[3]);
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < n; ++i) out[c][i] *= b.in[2 + c][i];
    } else {
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < n; ++i) out[c][i] = b.in[2 + c][i];
    }
}

const QvShaderInput kLitInputs[] = {{"POSITION", 0}, {"NORMAL", 0}, {"TEXCOORD", 0}};

const QvShaderProgram kLitVertex = {QV_STAGE_VERTEX, "qv.ref.lit.vs", kLitInputs, 3, LitVertexMain, 6, nullptr, 0, 0, nullptr};
// The array index is the variant key.
const QvShaderProgram kLitPixel[2] = {
    {QV_STAGE_PIXEL, "qv.ref.lit.ps/colour", nullptr, 0, nullptr, 6, LitPixelMain<false>, 1, 0, nullptr},
    {QV_STAGE_PIXEL, "qv.ref.lit.ps/textured", nullptr, 0, nullptr, 6, LitPixelMain<true>, 1, 0, nullptr},
};

const QvShaderProgram* LitVertexVariant(uint32_t key) { return key == 0 ? &kLitVertex : nullptr; }
const QvShaderProgram* LitPixelVariant(uint32_t key) { return key < 2 ? &kLitPixel[key] : nullptr; }

}  // namespace

int QvRegisterReferenceShaders() {
    QvRegisterShaderFamily("qv.ref.lit.vs", LitVertexVariant);
    QvRegisterShaderFamily("qv.ref.lit.ps", LitPixelVariant);
    return 0;
}
