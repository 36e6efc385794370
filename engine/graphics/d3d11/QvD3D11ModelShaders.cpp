// The model shaders, written as C++ programs for the device's program registry: one vertex
// family over (skinning, vertex colours, specular) and one pixel family over the alpha test.
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include <cmath>
#include <array>
#include <utility>

#include "engine/graphics/d3d11/QvD3D11ModelShaders.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "platform/d3d11/QvShaderProgram.h"

namespace {
enum ModelVarying : int { MV_R, MV_G, MV_B, MV_A, MV_U, MV_V, MV_SR, MV_SG, MV_SB, MV_FOG, MODEL_VARYINGS };
constexpr int kCommonBytes = 768, kBaseBytes = 256, kPaletteBytes = 54 * 48, kPSBaseBytes = 64;

// Input registers, in the order of the input lists below.
enum ModelInput : int { MI_POSITION, MI_NORMAL, MI_DIFFUSE, MI_SPECULAR, MI_TEX0, MI_TEX1, MI_BONES0, MI_WEIGHTS0,
                        MI_BONES1, MI_WEIGHTS1 };
const QvShaderInput kModelInputs[] = {{"POSITION", 0}, {"NORMAL", 0},       {"COLOR", 0},        {"COLOR", 1},
                                      {"TEXCOORD", 0}, {"TEXCOORD", 1},     {"BLENDINDICES", 0}, {"BLENDWEIGHT", 0},
                                      {"BLENDINDICES", 1}, {"BLENDWEIGHT", 1}};
constexpr int kInputCount[3] = {6, 8, 10};

// Vertex lighting in view space: every enabled light adds attenuation x (ambient + diffuse x
// max(0, n.L)) to the diffuse factor and attenuation x specular x (n.H)^power to the specular
// sum; point and spot lights fade with distance, spot lights between their cone angles.
void LightModelVertex(const float* common, const float* p, const float* n, float power, float diffuse[3],
                      float specular[3]) {
    const float* ambient = common + kCommonAmbient / 4;
    for (int c = 0; c < 3; ++c) {
        diffuse[c] = ambient[c];
        specular[c] = 0.0f;
    }
    float eye[3] = {-p[0], -p[1], -p[2]};
    float eyeLength = std::sqrt(eye[0] * eye[0] + eye[1] * eye[1] + eye[2] * eye[2]);
    if (eyeLength > 0.0f)
        for (float& e : eye) e /= eyeLength;
    for (int i = 0; i < kLightSlots; ++i) {
        const float* l = common + (kCommonLightOffset + kCommonLightSize * i) / 4;
        float dir[3], attenuation;
        if (!LightReachesPoint(l, p, dir, &attenuation)) continue;
        float lambert = n[0] * dir[0] + n[1] * dir[1] + n[2] * dir[2];
        lambert = lambert > 0.0f ? lambert : 0.0f;
        for (int c = 0; c < 3; ++c) diffuse[c] += attenuation * (l[16 + c] + l[8 + c] * lambert);
        if (lambert > 0.0f) {
            float h[3] = {dir[0] + eye[0], dir[1] + eye[1], dir[2] + eye[2]};
            float hl = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            float nh = hl > 0.0f ? (n[0] * h[0] + n[1] * h[1] + n[2] * h[2]) / hl : 0.0f;
            float s = nh > 0.0f ? std::pow(nh, power > 0.0f ? power : 1.0f) : 0.0f;
            for (int c = 0; c < 3; ++c) specular[c] += attenuation * l[12 + c] * s;
        }
    }
}

// Key = kind (0 rigid, 1 four bones, 2 eight bones) + 3 x vertex diffuse + 6 x vertex specular
// + 12 x specular on.
template <int Kind, bool VertexDiffuse, bool VertexSpecular, bool Specular>
void ModelVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    const float* common = QvConstants(env, 0, kCommonBytes);
    const float* base = QvConstants(env, 1, kBaseBytes);
    const float* palette = QvConstants(env, 3, kPaletteBytes);
    const float* projection = base + 16;
    const float* view = base + 32;
    const float* rigidWorld = base + 44;
    const bool lit = common[0] != 0.0f;
    const int fogMode = static_cast<int>(common[1]);
    const float* fog = common + kCommonFog / 4;
    const float* materialDiffuse = common + kCommonMaterialDiffuse / 4;
    const float* materialSpecular = common + kCommonMaterialSpecular / 4;
    for (int k = 0; k < b.count; ++k) {
        float world[12];
        if constexpr (Kind == 0) {
            for (int i = 0; i < 12; ++i) world[i] = rigidWorld[i];
        } else {
            // Blend the palette matrices by the weights; indices are first registers (bone x 3).
            for (float& w : world) w = 0.0f;
            constexpr int groups = Kind == 1 ? 1 : 2;
            for (int g = 0; g < groups; ++g)
                for (int j = 0; j < 4; ++j) {
                    float weight = b.in[MI_WEIGHTS0 + 2 * g][j][k];
                    if (weight == 0.0f) continue;
                    int reg = static_cast<int>(b.in[MI_BONES0 + 2 * g][j][k]);
                    if (reg < 0 || reg > 3 * 53) continue;
                    const float* m = palette + reg * 4;
                    for (int i = 0; i < 12; ++i) world[i] += weight * m[i];
                }
        }
        const float x = b.in[MI_POSITION][0][k], y = b.in[MI_POSITION][1][k], z = b.in[MI_POSITION][2][k];
        const float wx = Dot4(world, x, y, z, 1.0f), wy = Dot4(world + 4, x, y, z, 1.0f),
                    wz = Dot4(world + 8, x, y, z, 1.0f);
        float viewPoint[3];
        for (int r = 0; r < 3; ++r) viewPoint[r] = Dot4(view + 4 * r, wx, wy, wz, 1.0f);
        for (int r = 0; r < 4; ++r)
            b.position[r][k] = Dot4(projection + 4 * r, viewPoint[0], viewPoint[1], viewPoint[2], 1.0f);

        float colour[4], specular[3] = {0.0f, 0.0f, 0.0f};
        for (int c = 0; c < 4; ++c) colour[c] = VertexDiffuse ? b.in[MI_DIFFUSE][c][k] : materialDiffuse[c];
        if (lit) {
            const float nx = b.in[MI_NORMAL][0][k], ny = b.in[MI_NORMAL][1][k], nz = b.in[MI_NORMAL][2][k];
            float wn[3], vn[3];
            for (int r = 0; r < 3; ++r) wn[r] = world[4 * r] * nx + world[4 * r + 1] * ny + world[4 * r + 2] * nz;
            for (int r = 0; r < 3; ++r) vn[r] = view[4 * r] * wn[0] + view[4 * r + 1] * wn[1] + view[4 * r + 2] * wn[2];
            float length = std::sqrt(vn[0] * vn[0] + vn[1] * vn[1] + vn[2] * vn[2]);
            if (length > 0.0f)
                for (float& v : vn) v /= length;
            float light[3], shine[3];
            LightModelVertex(common, viewPoint, vn, materialSpecular[3], light, shine);
            for (int c = 0; c < 3; ++c) colour[c] *= light[c] < 1.0f ? light[c] : 1.0f;
            if constexpr (Specular)
                for (int c = 0; c < 3; ++c)
                    specular[c] = shine[c] * (VertexSpecular ? b.in[MI_SPECULAR][c][k] : materialSpecular[c]);
        }
        float fogFactor = 1.0f;
        const float depth = viewPoint[2];
        if (fogMode == 1) fogFactor = std::exp(-depth * fog[2]);
        else if (fogMode == 2) fogFactor = std::exp(-(depth * fog[2]) * (depth * fog[2]));
        else if (fogMode == 3) fogFactor = fog[0] + depth * fog[1];
        for (int c = 0; c < 4; ++c) b.out[MV_R + c][k] = colour[c];
        for (int c = 0; c < 3; ++c) b.out[MV_SR + c][k] = specular[c];
        b.out[MV_U][k] = b.in[MI_TEX0][0][k];
        b.out[MV_V][k] = b.in[MI_TEX0][1][k];
        b.out[MV_FOG][k] = fogFactor < 0.0f ? 0.0f : fogFactor > 1.0f ? 1.0f : fogFactor;
    }
}

// Key = alpha-test comparison (0 off, 1-7). Colour = texel x lit diffuse + specular, then fog,
// the alpha test against the reference and the factor colour's alpha.
template <int AlphaTest>
void ModelPixelMain(const QvShaderEnv& env, QvPixelBatch& batch) {
    const int n = batch.quadCount * 4;
    const float* psBase = QvConstants(env, 1, kPSBaseBytes);
    const float* fogColour = QvConstants(env, 0, kCommonBytes) + kCommonFogColour / 4;
    const float* factor = psBase + kPSBaseFactorColour / 4;
    const float reference = std::floor(psBase[0] * 255.0f + 0.5f);
    alignas(16) float tr[QV_PIXEL_BATCH], tg[QV_PIXEL_BATCH], tb[QV_PIXEL_BATCH], ta[QV_PIXEL_BATCH];
    QvSampleQuads(env, 0, 0, batch.quadCount, batch.in[MV_U], batch.in[MV_V], nullptr, 0.0f, tr, tg, tb, ta);
    for (int i = 0; i < n; ++i) {
        float r = batch.in[MV_R][i] * tr[i] + batch.in[MV_SR][i];
        float g = batch.in[MV_G][i] * tg[i] + batch.in[MV_SG][i];
        float b = batch.in[MV_B][i] * tb[i] + batch.in[MV_SB][i];
        float a = batch.in[MV_A][i] * ta[i];
        const float f = batch.in[MV_FOG][i];
        r = fogColour[0] + (r - fogColour[0]) * f;
        g = fogColour[1] + (g - fogColour[1]) * f;
        b = fogColour[2] + (b - fogColour[2]) * f;
        if (AlphaTest != 0 && !AlphaPasses(AlphaTest, std::floor(a * 255.0f + 0.5f), reference))
            batch.discardMask |= 1ull << i;
        batch.out[0][0][i] = r < 1.0f ? r : 1.0f;
        batch.out[0][1][i] = g < 1.0f ? g : 1.0f;
        batch.out[0][2][i] = b < 1.0f ? b : 1.0f;
        batch.out[0][3][i] = a * factor[3];
    }
}

constexpr QvShaderProgram VertexProgram(int inputCount, QvVertexMain main) {
    return QvShaderProgram{QV_STAGE_VERTEX, kModelVertexFamily, kModelInputs, inputCount, main, MODEL_VARYINGS,
                           nullptr, 0, 0, nullptr};
}
template <size_t... K>
constexpr auto MakeVertexPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{VertexProgram(
        kInputCount[K % 3], ModelVertexMain<K % 3, ((K / 3) & 1) != 0, ((K / 6) & 1) != 0, ((K / 12) & 1) != 0>)...};
}
template <size_t... K>
constexpr auto MakePixelPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{QvShaderProgram{
        QV_STAGE_PIXEL, kModelPixelFamily, nullptr, 0, nullptr, MODEL_VARYINGS, ModelPixelMain<K>, 1, K != 0,
        nullptr}...};
}
const auto kVertexPrograms = MakeVertexPrograms(std::make_index_sequence<kModelVertexShaderCount>());
const auto kPixelPrograms = MakePixelPrograms(std::make_index_sequence<kModelPixelShaderCount>());

template <const auto& Table>
const QvShaderProgram* TableVariant(uint32_t key) {
    return key < Table.size() ? &Table[key] : nullptr;
}
}  // namespace

void RegisterModelShaderFamilies() {
    QvRegisterShaderFamily(kModelVertexFamily, TableVariant<kVertexPrograms>);
    QvRegisterShaderFamily(kModelPixelFamily, TableVariant<kPixelPrograms>);
}

int ModelVertexShaderKey(int kind, int vertexDiffuse, int vertexSpecular, int specular) {
    if (kind < 0 || kind > 2) return -1;
    return kind + (vertexDiffuse ? 3 : 0) + (vertexSpecular ? 6 : 0) + (specular ? 12 : 0);
}
