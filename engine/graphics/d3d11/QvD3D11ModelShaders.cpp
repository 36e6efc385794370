// The model shaders, written as C++ programs for the device's program registry. Three kinds of
// programs share one varying layout:
// - lit per vertex (ordinary materials): the lighting is summed at the vertices;
// - lit per pixel (normal maps and toon materials): the vertex program passes the view-space
//   point, normal, tangent and binormal on, and the pixel program lights with the normal map's
//   normal, the toon ramps and the sphere map;
// - toon outlines: the vertices pushed out along their normals, drawn in the outline colour.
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
// The second coordinate set follows the fog factor, so programs without a second layer stop
// their varyings before it.
enum ModelVarying : int {
    MV_R, MV_G, MV_B, MV_A, MV_U, MV_V, MV_SR, MV_SG, MV_SB, MV_FOG, MV_U1, MV_V1,
    MV_LIT_VARYINGS,
    MV_PX = MV_LIT_VARYINGS, MV_PY, MV_PZ, MV_NX, MV_NY, MV_NZ, MV_TX, MV_TY, MV_TZ, MV_BX, MV_BY, MV_BZ,
    MV_PIXEL_LIT_VARYINGS
};
constexpr int kCommonBytes = 768, kBaseBytes = 256, kOtherBytes = 288, kPaletteBytes = 54 * 48, kPSBaseBytes = 64;
constexpr int kModelSlot = 4;
// Texture slots: diffuse, normal map, second layer, two toon ramps, sphere map.
enum ModelTextureSlot : int { TS_DIFFUSE, TS_NORMAL, TS_LAYER, TS_TOON0, TS_TOON1, TS_SPHERE };

// Input registers. The tangent formats put tangent and binormal before the bone data.
enum ModelInput : int { MI_POSITION, MI_NORMAL, MI_DIFFUSE, MI_SPECULAR, MI_TEX0, MI_TEX1, MI_TANGENT, MI_BINORMAL };
constexpr int BoneRegister(bool tangents) { return tangents ? 8 : 6; }
const QvShaderInput kPlainInputs[] = {{"POSITION", 0}, {"NORMAL", 0},       {"COLOR", 0},        {"COLOR", 1},
                                      {"TEXCOORD", 0}, {"TEXCOORD", 1},     {"BLENDINDICES", 0}, {"BLENDWEIGHT", 0},
                                      {"BLENDINDICES", 1}, {"BLENDWEIGHT", 1}};
const QvShaderInput kTangentInputs[] = {{"POSITION", 0},     {"NORMAL", 0},      {"COLOR", 0},    {"COLOR", 1},
                                        {"TEXCOORD", 0},     {"TEXCOORD", 1},    {"TANGENT", 0},  {"BINORMAL", 0},
                                        {"BLENDINDICES", 0}, {"BLENDWEIGHT", 0}, {"BLENDINDICES", 1},
                                        {"BLENDWEIGHT", 1}};
constexpr int InputCount(int kind, bool tangents) { return (tangents ? 8 : 6) + 2 * kind; }

// ============================================================================================
// shared arithmetic
// ============================================================================================
// What the enabled lights give a view-space point with unit normal n.
struct LightSums {
    float ambient[3];       // global ambient (with the material's) plus the lights' ambient
    float lambert[3];       // light diffuse x max(0, n.L)
    float diffuse[3];       // light diffuse, for the toon ramp to shape
    float specular[3];      // light specular x (n.H)^power
    float lightSpecular[3]; // light specular of the lights facing the point
    float strongestLambert; // the largest attenuated n.L, 0-1
    float strongestShine;   // the largest (n.H)^power
};

void SumLights(const float* common, const float* p, const float* n, float power, LightSums& out) {
    const float* ambient = common + kCommonAmbient / 4;
    for (int c = 0; c < 3; ++c) {
        out.ambient[c] = ambient[c];
        out.lambert[c] = out.diffuse[c] = out.specular[c] = out.lightSpecular[c] = 0.0f;
    }
    out.strongestLambert = out.strongestShine = 0.0f;
    float eye[3] = {-p[0], -p[1], -p[2]};
    const float eyeLength = std::sqrt(eye[0] * eye[0] + eye[1] * eye[1] + eye[2] * eye[2]);
    if (eyeLength > 0.0f)
        for (float& e : eye) e /= eyeLength;
    for (int i = 0; i < kLightSlots; ++i) {
        const float* l = common + (kCommonLightOffset + kCommonLightSize * i) / 4;
        float dir[3], attenuation;
        if (!LightReachesPoint(l, p, dir, &attenuation)) continue;
        float lambert = n[0] * dir[0] + n[1] * dir[1] + n[2] * dir[2];
        lambert = lambert > 0.0f ? lambert : 0.0f;
        for (int c = 0; c < 3; ++c) {
            out.ambient[c] += attenuation * l[16 + c];
            out.lambert[c] += attenuation * l[8 + c] * lambert;
            out.diffuse[c] += attenuation * l[8 + c];
        }
        const float strength = attenuation * lambert;
        if (strength > out.strongestLambert) out.strongestLambert = strength < 1.0f ? strength : 1.0f;
        if (lambert > 0.0f) {
            float h[3] = {dir[0] + eye[0], dir[1] + eye[1], dir[2] + eye[2]};
            const float hl = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            const float nh = hl > 0.0f ? (n[0] * h[0] + n[1] * h[1] + n[2] * h[2]) / hl : 0.0f;
            const float shine = nh > 0.0f ? std::pow(nh, power > 0.0f ? power : 1.0f) : 0.0f;
            for (int c = 0; c < 3; ++c) {
                out.specular[c] += attenuation * l[12 + c] * shine;
                out.lightSpecular[c] += attenuation * l[12 + c];
            }
            if (shine > out.strongestShine) out.strongestShine = shine;
        }
    }
}

void Normalise(float v[3]) {
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0.0f)
        for (int c = 0; c < 3; ++c) v[c] /= length;
}

// A direction through the upper 3x3 of an Affine34 (rows of four floats).
void TurnDirection(const float* m, const float in[3], float out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[4 * r] * in[0] + m[4 * r + 1] * in[1] + m[4 * r + 2] * in[2];
}

// The world matrix of one vertex: the rigid one, or the palette matrices blended by the
// vertex's weights (indices are first registers, bone x 3).
template <int Kind, int Bones>
void VertexWorld(const QvVertexBatch& b, int k, const float* rigidWorld, const float* palette, float world[12]) {
    if constexpr (Kind == 0) {
        for (int i = 0; i < 12; ++i) world[i] = rigidWorld[i];
    } else {
        for (int i = 0; i < 12; ++i) world[i] = 0.0f;
        constexpr int groups = Kind == 1 ? 1 : 2;
        for (int g = 0; g < groups; ++g)
            for (int j = 0; j < 4; ++j) {
                const float weight = b.in[Bones + 1 + 2 * g][j][k];
                if (weight == 0.0f) continue;
                const int reg = static_cast<int>(b.in[Bones + 2 * g][j][k]);
                if (reg < 0 || reg > 3 * 53) continue;
                const float* m = palette + reg * 4;
                for (int i = 0; i < 12; ++i) world[i] += weight * m[i];
            }
    }
}

// The constant buffers a vertex program reads, and the per-vertex steps they all share.
struct VertexConstants {
    const float* common;
    const float* projection;
    const float* view;
    const float* rigidWorld;
    const float* palette;
    const float* texMatrix;
    const float* model;
    explicit VertexConstants(const QvShaderEnv& env) {
        common = QvConstants(env, 0, kCommonBytes);
        const float* base = QvConstants(env, 1, kBaseBytes);
        projection = base + 16;
        view = base + 32;
        rigidWorld = base + 44;
        texMatrix = QvConstants(env, 2, kOtherBytes) + kOtherMatrixTexCoord / 4;
        palette = QvConstants(env, 3, kPaletteBytes);
        model = QvConstants(env, kModelSlot, kModelConstantBytes);
    }
    // Projects a world point; returns its view-space point in viewPoint.
    void Project(QvVertexBatch& b, int k, const float w[3], float viewPoint[3]) const {
        for (int r = 0; r < 3; ++r) viewPoint[r] = Dot4(view + 4 * r, w[0], w[1], w[2], 1.0f);
        for (int r = 0; r < 4; ++r) b.position[r][k] = Dot4(projection + 4 * r, viewPoint[0], viewPoint[1], viewPoint[2], 1.0f);
    }
    float Fog(float depth) const {
        const int fogMode = static_cast<int>(common[1]);
        const float* fog = common + kCommonFog / 4;
        float f = 1.0f;
        if (fogMode == 1) f = std::exp(-depth * fog[2]);
        else if (fogMode == 2) f = std::exp(-(depth * fog[2]) * (depth * fog[2]));
        else if (fogMode == 3) f = fog[0] + depth * fog[1];
        return f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f;
    }
    // Texture coordinates: set 0 through the texture-coordinate matrix, set 1 as stored.
    void Coordinates(QvVertexBatch& b, int k) const {
        const float u = b.in[MI_TEX0][0][k], v = b.in[MI_TEX0][1][k];
        b.out[MV_U][k] = Dot4(texMatrix, u, v, 0.0f, 1.0f);
        b.out[MV_V][k] = Dot4(texMatrix + 4, u, v, 0.0f, 1.0f);
        b.out[MV_U1][k] = b.in[MI_TEX1][0][k];
        b.out[MV_V1][k] = b.in[MI_TEX1][1][k];
    }
};

void WorldPoint(const float world[12], const QvVertexBatch& b, int k, float out[3]) {
    const float x = b.in[MI_POSITION][0][k], y = b.in[MI_POSITION][1][k], z = b.in[MI_POSITION][2][k];
    for (int r = 0; r < 3; ++r) out[r] = Dot4(world + 4 * r, x, y, z, 1.0f);
}

// View-space unit direction of an input direction register.
void ViewDirection(const VertexConstants& c, const float world[12], const QvVertexBatch& b, int reg, int k,
                   float out[3]) {
    const float in[3] = {b.in[reg][0][k], b.in[reg][1][k], b.in[reg][2][k]};
    float w[3];
    TurnDirection(world, in, w);
    TurnDirection(c.view, w, out);
    Normalise(out);
}

// ============================================================================================
// vertex programs
// ============================================================================================
// Lit per vertex. Key = kind + 3 x vertex diffuse + 6 x vertex specular + 12 x specular on.
template <int Kind, bool VertexDiffuse, bool VertexSpecular, bool Specular>
void ModelVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    const VertexConstants c(env);
    const bool lit = c.common[0] != 0.0f;
    const float* materialDiffuse = c.common + kCommonMaterialDiffuse / 4;
    const float* materialSpecular = c.common + kCommonMaterialSpecular / 4;
    for (int k = 0; k < b.count; ++k) {
        float world[12], w[3], viewPoint[3];
        VertexWorld<Kind, BoneRegister(false)>(b, k, c.rigidWorld, c.palette, world);
        WorldPoint(world, b, k, w);
        c.Project(b, k, w, viewPoint);
        float colour[4], specular[3] = {0.0f, 0.0f, 0.0f};
        for (int ch = 0; ch < 4; ++ch) colour[ch] = VertexDiffuse ? b.in[MI_DIFFUSE][ch][k] : materialDiffuse[ch];
        if (lit) {
            float vn[3];
            ViewDirection(c, world, b, MI_NORMAL, k, vn);
            LightSums sums;
            SumLights(c.common, viewPoint, vn, materialSpecular[3], sums);
            for (int ch = 0; ch < 3; ++ch) {
                const float light = sums.ambient[ch] + sums.lambert[ch];
                colour[ch] *= light < 1.0f ? light : 1.0f;
            }
            if constexpr (Specular)
                for (int ch = 0; ch < 3; ++ch)
                    specular[ch] = sums.specular[ch] * (VertexSpecular ? b.in[MI_SPECULAR][ch][k] : materialSpecular[ch]);
        }
        for (int ch = 0; ch < 4; ++ch) b.out[MV_R + ch][k] = colour[ch];
        for (int ch = 0; ch < 3; ++ch) b.out[MV_SR + ch][k] = specular[ch];
        c.Coordinates(b, k);
        b.out[MV_FOG][k] = c.Fog(viewPoint[2]);
    }
}

// Lit per pixel. Key = 24 + kind + 3 x vertex diffuse + 6 x vertex specular + 12 x tangents.
// The colours are passed on unlit; the specular colour is the vertex's or the material's.
template <int Kind, bool VertexDiffuse, bool VertexSpecular, bool Tangents>
void ModelPixelLitVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    const VertexConstants c(env);
    const float* materialDiffuse = c.common + kCommonMaterialDiffuse / 4;
    const float* materialSpecular = c.common + kCommonMaterialSpecular / 4;
    for (int k = 0; k < b.count; ++k) {
        float world[12], w[3], viewPoint[3];
        VertexWorld<Kind, BoneRegister(Tangents)>(b, k, c.rigidWorld, c.palette, world);
        WorldPoint(world, b, k, w);
        c.Project(b, k, w, viewPoint);
        for (int ch = 0; ch < 4; ++ch) b.out[MV_R + ch][k] = VertexDiffuse ? b.in[MI_DIFFUSE][ch][k] : materialDiffuse[ch];
        for (int ch = 0; ch < 3; ++ch)
            b.out[MV_SR + ch][k] = VertexSpecular ? b.in[MI_SPECULAR][ch][k] : materialSpecular[ch];
        float n[3], t[3] = {0.0f, 0.0f, 0.0f}, bn[3] = {0.0f, 0.0f, 0.0f};
        ViewDirection(c, world, b, MI_NORMAL, k, n);
        if constexpr (Tangents) {
            ViewDirection(c, world, b, MI_TANGENT, k, t);
            ViewDirection(c, world, b, MI_BINORMAL, k, bn);
        }
        for (int ch = 0; ch < 3; ++ch) {
            b.out[MV_PX + ch][k] = viewPoint[ch];
            b.out[MV_NX + ch][k] = n[ch];
            b.out[MV_TX + ch][k] = t[ch];
            b.out[MV_BX + ch][k] = bn[ch];
        }
        c.Coordinates(b, k);
        b.out[MV_FOG][k] = c.Fog(viewPoint[2]);
    }
}

// Toon outline. Key = 48 + kind: the surface pushed out along its world normal by the outline
// width, in the outline colour.
template <int Kind>
void ModelOutlineVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    const VertexConstants c(env);
    const float* colour = c.model + kModelConstOutlineColour;
    const float width = c.model[kModelConstOutlineWidth];
    for (int k = 0; k < b.count; ++k) {
        float world[12], w[3], viewPoint[3], n[3];
        VertexWorld<Kind, BoneRegister(false)>(b, k, c.rigidWorld, c.palette, world);
        WorldPoint(world, b, k, w);
        const float in[3] = {b.in[MI_NORMAL][0][k], b.in[MI_NORMAL][1][k], b.in[MI_NORMAL][2][k]};
        TurnDirection(world, in, n);
        Normalise(n);
        for (int r = 0; r < 3; ++r) w[r] += n[r] * width;
        c.Project(b, k, w, viewPoint);
        for (int ch = 0; ch < 4; ++ch) b.out[MV_R + ch][k] = colour[ch];
        for (int ch = 0; ch < 3; ++ch) b.out[MV_SR + ch][k] = 0.0f;
        c.Coordinates(b, k);
        b.out[MV_FOG][k] = c.Fog(viewPoint[2]);
    }
}

// ============================================================================================
// pixel programs
// ============================================================================================
struct Texels {
    alignas(16) float r[QV_PIXEL_BATCH], g[QV_PIXEL_BATCH], b[QV_PIXEL_BATCH], a[QV_PIXEL_BATCH];
};

// The diffuse texel: slot 0 at coordinate set 0, with the second layer (slot 2, set 1) blended
// over it by Layer: 1 by the layer's alpha, 2 added, 3 multiplied.
template <int Layer>
void SampleDiffuse(const QvShaderEnv& env, const QvPixelBatch& batch, Texels& t) {
    QvSampleQuads(env, TS_DIFFUSE, TS_DIFFUSE, batch.quadCount, batch.in[MV_U], batch.in[MV_V], nullptr, 0.0f, t.r,
                  t.g, t.b, t.a);
    if constexpr (Layer != 0) {
        Texels s;
        QvSampleQuads(env, TS_LAYER, TS_LAYER, batch.quadCount, batch.in[MV_U1], batch.in[MV_V1], nullptr, 0.0f, s.r,
                      s.g, s.b, s.a);
        const int n = batch.quadCount * 4;
        for (int i = 0; i < n; ++i) {
            float* dst[3] = {&t.r[i], &t.g[i], &t.b[i]};
            const float src[3] = {s.r[i], s.g[i], s.b[i]};
            for (int ch = 0; ch < 3; ++ch) {
                if constexpr (Layer == 1) *dst[ch] += (src[ch] - *dst[ch]) * s.a[i];
                else if constexpr (Layer == 2) *dst[ch] = *dst[ch] + src[ch] < 1.0f ? *dst[ch] + src[ch] : 1.0f;
                else *dst[ch] *= src[ch];
            }
            if constexpr (Layer == 3) t.a[i] *= s.a[i];
        }
    }
}

// Fog, the alpha test and the factor colour's alpha, with the constants they read fetched once
// per batch; Write puts one pixel into target 0.
template <int AlphaTest>
struct PixelFinish {
    const float* fogColour;
    float reference;
    float factorAlpha;
    explicit PixelFinish(const QvShaderEnv& env) {
        const float* psBase = QvConstants(env, 1, kPSBaseBytes);
        fogColour = QvConstants(env, 0, kCommonBytes) + kCommonFogColour / 4;
        reference = std::floor(psBase[0] * 255.0f + 0.5f);
        factorAlpha = psBase[kPSBaseFactorColour / 4 + 3];
    }
    void Write(QvPixelBatch& batch, int i, float r, float g, float b, float a) const {
        const float f = batch.in[MV_FOG][i];
        r = fogColour[0] + (r - fogColour[0]) * f;
        g = fogColour[1] + (g - fogColour[1]) * f;
        b = fogColour[2] + (b - fogColour[2]) * f;
        if constexpr (AlphaTest != 0)
            if (!AlphaPasses(AlphaTest, std::floor(a * 255.0f + 0.5f), reference)) batch.discardMask |= 1ull << i;
        batch.out[0][0][i] = r < 1.0f ? r : 1.0f;
        batch.out[0][1][i] = g < 1.0f ? g : 1.0f;
        batch.out[0][2][i] = b < 1.0f ? b : 1.0f;
        batch.out[0][3][i] = a * factorAlpha;
    }
};

// Lit per vertex. Key = alpha test + 8 x layer blend. Colour = texel x lit diffuse + specular.
template <int AlphaTest, int Layer>
void ModelPixelMain(const QvShaderEnv& env, QvPixelBatch& batch) {
    Texels t;
    SampleDiffuse<Layer>(env, batch, t);
    const PixelFinish<AlphaTest> finish(env);
    const int n = batch.quadCount * 4;
    for (int i = 0; i < n; ++i)
        finish.Write(batch, i, batch.in[MV_R][i] * t.r[i] + batch.in[MV_SR][i],
                     batch.in[MV_G][i] * t.g[i] + batch.in[MV_SG][i], batch.in[MV_B][i] * t.b[i] + batch.in[MV_SB][i],
                     batch.in[MV_A][i] * t.a[i]);
}

// Lit per pixel. Key = 32 + alpha test + 8 x layer blend; the model constants say whether a
// normal map, a toon ramp and a sphere map take part. The normal map's texel (0-1 per channel,
// 0.5 meaning zero) is a direction along tangent, binormal and normal. Toon materials light
// through ramps instead of n.L: the diffuse ramp (slot 3) is read at v = 1 - the strongest
// attenuated n.L, so lit surfaces take its top rows; type 2 also reads its specular through the
// second ramp (slot 4) at v = 1 - the strongest (n.H)^power. The sphere map (slot 5) is read at
// the view-space normal and multiplies (mode 1) or adds to (mode 2) the colour.
template <int AlphaTest, int Layer>
void ModelPixelLitMain(const QvShaderEnv& env, QvPixelBatch& batch) {
    const float* common = QvConstants(env, 0, kCommonBytes);
    const float* model = QvConstants(env, kModelSlot, kModelConstantBytes);
    const int toon = static_cast<int>(model[kModelConstToonType]);
    const int sphere = static_cast<int>(model[kModelConstSphereMode]);
    const bool bump = model[kModelConstBump] != 0.0f, specularOn = model[kModelConstSpecular] != 0.0f;
    const bool lit = common[0] != 0.0f;
    const float power = common[kCommonMaterialSpecular / 4 + 3];
    const int n = batch.quadCount * 4;
    Texels t, bumpTexel;
    SampleDiffuse<Layer>(env, batch, t);
    if (bump)
        QvSampleQuads(env, TS_NORMAL, TS_NORMAL, batch.quadCount, batch.in[MV_U], batch.in[MV_V], nullptr, 0.0f,
                      bumpTexel.r, bumpTexel.g, bumpTexel.b, bumpTexel.a);
    // Pass 1: the normal and the light at every pixel.
    alignas(16) float light[3][QV_PIXEL_BATCH], shine[3][QV_PIXEL_BATCH];
    alignas(16) float rampU[QV_PIXEL_BATCH], diffuseRampV[QV_PIXEL_BATCH], specularRampV[QV_PIXEL_BATCH];
    alignas(16) float sphereU[QV_PIXEL_BATCH], sphereV[QV_PIXEL_BATCH];
    LightSums* sums = nullptr;
    LightSums sumsStore[QV_PIXEL_BATCH];
    if (lit) sums = sumsStore;
    for (int i = 0; i < n; ++i) {
        float normal[3] = {batch.in[MV_NX][i], batch.in[MV_NY][i], batch.in[MV_NZ][i]};
        if (bump) {
            const float m[3] = {bumpTexel.r[i] * 2.0f - 1.0f, bumpTexel.g[i] * 2.0f - 1.0f, bumpTexel.b[i] * 2.0f - 1.0f};
            for (int ch = 0; ch < 3; ++ch)
                normal[ch] = m[0] * batch.in[MV_TX + ch][i] + m[1] * batch.in[MV_BX + ch][i] + m[2] * normal[ch];
        }
        Normalise(normal);
        sphereU[i] = 0.5f + 0.5f * normal[0];
        sphereV[i] = 0.5f - 0.5f * normal[1];
        rampU[i] = 0.5f;
        diffuseRampV[i] = specularRampV[i] = 0.0f;
        if (lit) {
            const float p[3] = {batch.in[MV_PX][i], batch.in[MV_PY][i], batch.in[MV_PZ][i]};
            SumLights(common, p, normal, power, sums[i]);
            diffuseRampV[i] = 1.0f - sums[i].strongestLambert;
            specularRampV[i] = 1.0f - (sums[i].strongestShine < 1.0f ? sums[i].strongestShine : 1.0f);
        }
    }
    Texels diffuseRamp, specularRamp, sphereTexel;
    if (lit && toon) {
        QvSampleQuads(env, TS_TOON0, TS_TOON0, batch.quadCount, rampU, diffuseRampV, nullptr, 0.0f, diffuseRamp.r,
                      diffuseRamp.g, diffuseRamp.b, diffuseRamp.a);
        if (toon == 2)
            QvSampleQuads(env, TS_TOON1, TS_TOON1, batch.quadCount, rampU, specularRampV, nullptr, 0.0f, specularRamp.r,
                          specularRamp.g, specularRamp.b, specularRamp.a);
    }
    if (sphere)
        QvSampleQuads(env, TS_SPHERE, TS_SPHERE, batch.quadCount, sphereU, sphereV, nullptr, 0.0f, sphereTexel.r,
                      sphereTexel.g, sphereTexel.b, sphereTexel.a);
    // Pass 2: the light factors, then the colour.
    const float* ramp[3] = {diffuseRamp.r, diffuseRamp.g, diffuseRamp.b};
    const float* specularShape[3] = {specularRamp.r, specularRamp.g, specularRamp.b};
    for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            float l = 1.0f, s = 0.0f;
            if (lit) {
                const LightSums& sum = sums[i];
                l = sum.ambient[ch] + (toon ? sum.diffuse[ch] * ramp[ch][i] : sum.lambert[ch]);
                s = toon == 2 ? sum.lightSpecular[ch] * specularShape[ch][i] : sum.specular[ch];
            }
            light[ch][i] = l < 1.0f ? l : 1.0f;
            shine[ch][i] = specularOn ? s : 0.0f;
        }
    }
    const float* texel[3] = {t.r, t.g, t.b};
    const float* sphereColour[3] = {sphereTexel.r, sphereTexel.g, sphereTexel.b};
    const PixelFinish<AlphaTest> finish(env);
    for (int i = 0; i < n; ++i) {
        float colour[3];
        for (int ch = 0; ch < 3; ++ch) {
            colour[ch] = batch.in[MV_R + ch][i] * light[ch][i] * texel[ch][i];
            if (sphere == 1) colour[ch] *= sphereColour[ch][i];
            else if (sphere == 2) colour[ch] += sphereColour[ch][i];
            colour[ch] += shine[ch][i] * batch.in[MV_SR + ch][i];
        }
        finish.Write(batch, i, colour[0], colour[1], colour[2], batch.in[MV_A][i] * t.a[i]);
    }
}

// Toon outline. Key = 64 + alpha test: the outline colour, fogged.
template <int AlphaTest>
void ModelOutlinePixelMain(const QvShaderEnv& env, QvPixelBatch& batch) {
    const PixelFinish<AlphaTest> finish(env);
    const int n = batch.quadCount * 4;
    for (int i = 0; i < n; ++i) finish.Write(batch, i, batch.in[MV_R][i], batch.in[MV_G][i], batch.in[MV_B][i], batch.in[MV_A][i]);
}

// ============================================================================================
// the program tables
// ============================================================================================
constexpr QvShaderProgram VertexProgram(bool tangents, int inputCount, QvVertexMain main, int varyings) {
    return QvShaderProgram{QV_STAGE_VERTEX, kModelVertexFamily, tangents ? kTangentInputs : kPlainInputs, inputCount,
                           main, varyings, nullptr, 0, 0, nullptr};
}
constexpr QvShaderProgram PixelProgram(QvPixelMain main, int varyings, bool discards) {
    return QvShaderProgram{QV_STAGE_PIXEL, kModelPixelFamily, nullptr, 0, nullptr, varyings, main, 1, discards, nullptr};
}

template <size_t... K>
constexpr auto MakeVertexPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        VertexProgram(false, InputCount(K % 3, false),
                      ModelVertexMain<K % 3, ((K / 3) & 1) != 0, ((K / 6) & 1) != 0, ((K / 12) & 1) != 0>,
                      MV_LIT_VARYINGS)...};
}
template <size_t... K>
constexpr auto MakePixelLitVertexPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        VertexProgram(((K / 12) & 1) != 0, InputCount(K % 3, ((K / 12) & 1) != 0),
                      ModelPixelLitVertexMain<K % 3, ((K / 3) & 1) != 0, ((K / 6) & 1) != 0, ((K / 12) & 1) != 0>,
                      MV_PIXEL_LIT_VARYINGS)...};
}
template <size_t... K>
constexpr auto MakeOutlineVertexPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        VertexProgram(false, InputCount(K, false), ModelOutlineVertexMain<K>, MV_LIT_VARYINGS)...};
}
template <size_t... K>
constexpr auto MakePixelPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        PixelProgram(ModelPixelMain<K % 8, K / 8>, K / 8 ? MV_LIT_VARYINGS : MV_FOG + 1, K % 8 != 0)...};
}
template <size_t... K>
constexpr auto MakePixelLitPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        PixelProgram(ModelPixelLitMain<K % 8, K / 8>, MV_PIXEL_LIT_VARYINGS, K % 8 != 0)...};
}
template <size_t... K>
constexpr auto MakeOutlinePixelPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        PixelProgram(ModelOutlinePixelMain<K>, MV_FOG + 1, K != 0)...};
}
const auto kVertexPrograms = MakeVertexPrograms(std::make_index_sequence<kModelVertexLitKeys>());
const auto kPixelLitVertexPrograms = MakePixelLitVertexPrograms(std::make_index_sequence<24>());
const auto kOutlineVertexPrograms = MakeOutlineVertexPrograms(std::make_index_sequence<3>());
const auto kPixelPrograms = MakePixelPrograms(std::make_index_sequence<32>());
const auto kPixelLitPrograms = MakePixelLitPrograms(std::make_index_sequence<32>());
const auto kOutlinePixelPrograms = MakeOutlinePixelPrograms(std::make_index_sequence<8>());

const QvShaderProgram* VertexVariant(uint32_t key) {
    if (key < kModelVertexPixelLitBase) return &kVertexPrograms[key];
    if (key < kModelVertexOutlineBase) return &kPixelLitVertexPrograms[key - kModelVertexPixelLitBase];
    if (key < static_cast<uint32_t>(kModelVertexShaderCount)) return &kOutlineVertexPrograms[key - kModelVertexOutlineBase];
    return nullptr;
}
const QvShaderProgram* PixelVariant(uint32_t key) {
    if (key < kModelPixelPixelLitBase) return &kPixelPrograms[key];
    if (key < kModelPixelOutlineBase) return &kPixelLitPrograms[key - kModelPixelPixelLitBase];
    if (key < static_cast<uint32_t>(kModelPixelShaderCount)) return &kOutlinePixelPrograms[key - kModelPixelOutlineBase];
    return nullptr;
}
}  // namespace

void RegisterModelShaderFamilies() {
    QvRegisterShaderFamily(kModelVertexFamily, VertexVariant);
    QvRegisterShaderFamily(kModelPixelFamily, PixelVariant);
}

int ModelVertexShaderKey(int kind, int vertexDiffuse, int vertexSpecular, int specular) {
    if (kind < 0 || kind > 2) return -1;
    return kind + (vertexDiffuse ? 3 : 0) + (vertexSpecular ? 6 : 0) + (specular ? 12 : 0);
}

int ModelPixelLitVertexShaderKey(int kind, int vertexDiffuse, int vertexSpecular, int tangents) {
    if (kind < 0 || kind > 2) return -1;
    return kModelVertexPixelLitBase + kind + (vertexDiffuse ? 3 : 0) + (vertexSpecular ? 6 : 0) + (tangents ? 12 : 0);
}

int ModelOutlineVertexShaderKey(int kind) { return kind < 0 || kind > 2 ? -1 : kModelVertexOutlineBase + kind; }

int ModelPixelShaderKey(int pixelLit, int alphaTest, int layerBlend) {
    if (alphaTest < 0 || alphaTest > 7 || layerBlend < 0 || layerBlend > 3) return -1;
    return (pixelLit ? kModelPixelPixelLitBase : 0) + alphaTest + 8 * layerBlend;
}

int ModelOutlinePixelShaderKey(int alphaTest) {
    return alphaTest < 0 || alphaTest > 7 ? -1 : kModelPixelOutlineBase + alphaTest;
}
