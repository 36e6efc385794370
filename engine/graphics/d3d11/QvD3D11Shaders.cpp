// The built-in shaders, written as C++ programs for the device's program registry, and the
// standard and blit input layouts made against them. Each family is one template over its
// variant key.
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include <cmath>
#include <cstring>
#include <array>
#include <utility>

#include "engine/core/QvLog.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "platform/d3d11/QvShaderProgram.h"

namespace {
// Varyings every standard vertex shader writes and the fixed-function pixel shaders read.
enum StandardVarying : int {
    // The order matters: the vertex code writes four channels from VAR_R and from VAR_SR by adding
    // 0 to 3, and the two coordinate pairs as VAR_U0 + 2t and VAR_V0 + 2t. A new varying goes just
    // before STANDARD_VARYINGS, which is the count (13) the program tables declare.
    VAR_R, VAR_G, VAR_B, VAR_A, VAR_U0, VAR_V0, VAR_U1, VAR_V1,
    VAR_SR, VAR_SG, VAR_SB, VAR_SA, VAR_FOG, STANDARD_VARYINGS
};
// Sizes in bytes, while the constants are read as floats, hence the division by 4 on the named
// offsets. CB_Base for example spans 64 floats, of which the shaders read up to float 55, the end
// of the world matrix.
constexpr int kCommonBytes = 768, kBaseBytes = 256, kOtherBytes = 288, kPSBaseBytes = 64;

// ============================================================================================
// standard vertex shaders (key = layout 0-6)
// ============================================================================================
// | layout | position                        | colour          | lighting                  | fog  |
// | 0-2    | pre-transformed (x, y, z, rhw): | diffuse (and    | none                      | none |
// |        | 2D transform, then w = 1 / rhw  | specular for 2) |                           |      |
// | 3, 4   | world, view, projection         | diffuse         | none                      | yes  |
// | 5, 6   | world, view, projection         | diffuse x light | when lighting is on: sum  | yes  |
// |        |                                 | + specular      | over enabled lights       |      |
// Lighting: view-space normal n; each enabled light adds attenuation x (ambient + diffuse x
// max(0, n.L)); a spot light scales that by a linear ramp between cos(phi/2) and cos(theta/2);
// the result plus the global ambient (ambient x material ambient + emissive) multiplies the
// vertex diffuse colour. Fog factor: exp(-d z), exp(-(d z)^2) or the linear ramp on view z.
struct LayoutInputs {
    // Register numbers, meaning positions in the layout's QvShaderInput list; -1 marks an input
    // the layout does not have.
    int position, position1, normal, colour0, colour1, tex0, tex1;
    // True where the position already is in screen space and carries rhw as its fourth component.
    bool twoD;
};
// One row per layout, and the numbers must follow the order of the matching input list below. In
// layout 6 the colour is register 5, because the tangent and binormal occupy registers 3 and 4
// between the normal and the colours.
constexpr LayoutInputs kLayoutInputs[STANDARD_LAYOUT_COUNT] = {
    {0, -1, -1, 1, -1, -1, -1, true},  {0, -1, -1, 1, -1, 2, -1, true},   {0, -1, -1, 1, 2, 3, 4, true},
    {0, -1, -1, 1, -1, -1, -1, false}, {0, -1, -1, 1, -1, 2, -1, false},  {0, -1, 1, 2, 3, 4, 5, false},
    {0, 1, 2, 5, 6, 7, 8, false},
};
// The place of an entry in its list is the register the shader reads it from, so reordering a list
// means changing kLayoutInputs too. Layouts 0 and 3 share this list: they differ in the width of
// the position and in the transform, not in the semantics.
const QvShaderInput kInputs0[] = {{"POSITION", 0}, {"COLOR", 0}};
const QvShaderInput kInputs1[] = {{"POSITION", 0}, {"COLOR", 0}, {"TEXCOORD", 0}};
const QvShaderInput kInputs2[] = {{"POSITION", 0}, {"COLOR", 0}, {"COLOR", 1}, {"TEXCOORD", 0}, {"TEXCOORD", 1}};
const QvShaderInput kInputs5[] = {{"POSITION", 0}, {"NORMAL", 0},   {"COLOR", 0},
                                  {"COLOR", 1},    {"TEXCOORD", 0}, {"TEXCOORD", 1}};
const QvShaderInput kInputs6[] = {{"POSITION", 0}, {"POSITION", 1}, {"NORMAL", 0},   {"TANGENT", 0}, {"BINORMAL", 0},
                                  {"COLOR", 0},    {"COLOR", 1},    {"TEXCOORD", 0}, {"TEXCOORD", 1}};
// The count travels with the pointer because the lists have different lengths and decay to plain
// pointers in the table.
struct InputList {
    const QvShaderInput* inputs;
    int count;
};
// Indexed by layout like kLayoutInputs and kLayouts; the three tables have to change together. The
// counts are written by hand and must equal the lengths of the lists.
const InputList kInputLists[STANDARD_LAYOUT_COUNT] = {{kInputs0, 2}, {kInputs1, 3}, {kInputs2, 5}, {kInputs0, 2},
                                                      {kInputs1, 3}, {kInputs5, 6}, {kInputs6, 9}};

// Diffuse light factor (rgb) for a view-space point and unit normal.
void LightVertex(const float* common, const float* p, const float* n, float out[3]) {
    // The sum starts from the global ambient term, so a point that no light reaches still gets
    // that much light.
    const float* ambient = common + kCommonAmbient / 4;
    for (int c = 0; c < 3; ++c) out[c] = ambient[c];
    for (int i = 0; i < kLightSlots; ++i) {
        const float* l = common + (kCommonLightOffset + kCommonLightSize * i) / 4;
        float dir[3], attenuation;
        // Slots that contribute nothing at this point are skipped before dir and attenuation are
        // used, as those two are filled in by the call.
        if (!LightReachesPoint(l, p, dir, &attenuation)) continue;
        float lambert = n[0] * dir[0] + n[1] * dir[1] + n[2] * dir[2];
        // A surface turned away from the light gets no diffuse part, but the light's ambient part
        // is still added below.
        lambert = lambert > 0.0f ? lambert : 0.0f;
        // Floats 16 to 18 of a light are its ambient colour and 8 to 10 its diffuse colour. With
        // attenuation 0.5, ambient 0.2, diffuse 0.8 and lambert 0.5, the light adds 0.5 x (0.2 +
        // 0.4) = 0.3. The sum may pass 1 here; the caller caps it.
        for (int c = 0; c < 3; ++c) out[c] += attenuation * (l[16 + c] + l[8 + c] * lambert);
    }
}

// Runs one batch of vertices. The layout is a template argument, so the choice between the 2D and
// the 3D path is made at compile time, while lighting and fog are chosen at run time from
// CB_Common. Both paths end by writing the full set of standard varyings, so the pixel programs
// can be paired with whichever layout is in use.
template <int Layout>
void StandardVertexMain(const QvShaderEnv& env, QvVertexBatch& b) {
    constexpr LayoutInputs in = kLayoutInputs[Layout];
    const float* base = QvConstants(env, 1, kBaseBytes);
    const float* common = QvConstants(env, 0, kCommonBytes);
    const float* texMatrix = QvConstants(env, 2, kOtherBytes) + kOtherMatrixTexCoord / 4;
    // The 2D transform takes the first 16 floats of CB_Base. The 3D path uses the floats after it:
    // four rows of projection from 16, three rows of view from 32 and three rows of world from 44.
    // View and world have no fourth row, as their w stays 1.
    const float* screen = base;
    const float* projection = base + 16;
    const float* view = base + 32;
    const float* world = base + 44;
    // A layout without a normal has register -1, so this test also keeps the lighting block from
    // indexing the inputs with -1.
    const bool lit = in.normal >= 0 && common[0] != 0.0f;
    const int fogMode = static_cast<int>(common[1]);
    const float* fog = common + kCommonFog / 4;
    for (int k = 0; k < b.count; ++k) {
        // Inputs are indexed by register, then component, then vertex.
        float x = b.in[in.position][0][k], y = b.in[in.position][1][k], z = b.in[in.position][2][k];
        float fogFactor = 1.0f;
        float viewPoint[3] = {0, 0, 0};
        if constexpr (in.twoD) {
            float rhw = b.in[in.position][3][k];
            // A zero rhw has no reciprocal, so such a vertex is treated as if w were 1.
            float w = rhw != 0.0f ? 1.0f / rhw : 1.0f;
            // Multiplying the four components by w leaves the point where it was after the
            // perspective divide, yet gives the rasteriser the depth it needs for
            // perspective-correct interpolation. An rhw of 0.5 gives w = 2, and x, y, z and w are
            // doubled together.
            for (int r = 0; r < 4; ++r) b.position[r][k] = Dot4(screen + 4 * r, x, y, z, 1.0f) * w;
        } else {
            float wx = Dot4(world, x, y, z, 1.0f), wy = Dot4(world + 4, x, y, z, 1.0f), wz = Dot4(world + 8, x, y, z, 1.0f);
            // The view-space point is kept because both the fog and the lights are worked out in
            // view space.
            for (int r = 0; r < 3; ++r) viewPoint[r] = Dot4(view + 4 * r, wx, wy, wz, 1.0f);
            for (int r = 0; r < 4; ++r)
                b.position[r][k] = Dot4(projection + 4 * r, viewPoint[0], viewPoint[1], viewPoint[2], 1.0f);
            float depth = viewPoint[2];
            // Modes 1 and 2 use the density in fog[2]: density 0.1 at depth 10 gives exp(-1),
            // about 0.37, in either mode. Mode 3 is a line with offset fog[0] and slope fog[1]:
            // for a fade from depth 10 to 50 these would be 1.25 and -0.025, which gives 0.5 at
            // depth 30. Other values leave the factor at 1, no fog.
            if (fogMode == 1) fogFactor = std::exp(-depth * fog[2]);
            else if (fogMode == 2) fogFactor = std::exp(-(depth * fog[2]) * (depth * fog[2]));
            else if (fogMode == 3) fogFactor = fog[0] + depth * fog[1];
            // The clamp is needed on both sides: the line drops below 0 past the far end of the
            // fade, and both it and the mode 1 exponential rise above 1 for points near or behind
            // the viewer.
            fogFactor = fogFactor < 0.0f ? 0.0f : fogFactor > 1.0f ? 1.0f : fogFactor;
        }
        float colour[4];
        for (int c = 0; c < 4; ++c) colour[c] = b.in[in.colour0][c][k];
        if (lit) {
            float nx = b.in[in.normal][0][k], ny = b.in[in.normal][1][k], nz = b.in[in.normal][2][k];
            // Directions: the world and view matrices without their translations.
            float wn[3], vn[3];
            for (int r = 0; r < 3; ++r) wn[r] = world[4 * r] * nx + world[4 * r + 1] * ny + world[4 * r + 2] * nz;
            for (int r = 0; r < 3; ++r) vn[r] = view[4 * r] * wn[0] + view[4 * r + 1] * wn[1] + view[4 * r + 2] * wn[2];
            // The matrices may scale the normal, so it is brought back to unit length before the
            // dot products. A zero normal is left as it is, which avoids a division by zero and
            // makes its diffuse terms 0.
            float length = std::sqrt(vn[0] * vn[0] + vn[1] * vn[1] + vn[2] * vn[2]);
            if (length > 0.0f)
                for (float& v : vn) v /= length;
            float light[3];
            LightVertex(common, viewPoint, vn, light);
            // Light is capped at 1, so it can darken the vertex colour but not brighten it: a sum
            // of 1.6 leaves the colour as it came. Alpha is not lit.
            for (int c = 0; c < 3; ++c) colour[c] *= light[c] < 1.0f ? light[c] : 1.0f;
        }
        for (int c = 0; c < 4; ++c) b.out[VAR_R + c][k] = colour[c];
        // Layouts without a second colour write zeros, so that the varying is defined whichever
        // layout feeds the pixel stage.
        for (int c = 0; c < 4; ++c) b.out[VAR_SR + c][k] = in.colour1 >= 0 ? b.in[in.colour1][c][k] : 0.0f;
        for (int t = 0; t < 2; ++t) {
            int reg = t == 0 ? in.tex0 : in.tex1;
            // An absent pair counts as (0, 0) and still passes through the matrix, so it comes out
            // as the matrix's translation. Both pairs share the one texture matrix.
            float u = reg >= 0 ? b.in[reg][0][k] : 0.0f, v = reg >= 0 ? b.in[reg][1][k] : 0.0f;
            b.out[VAR_U0 + 2 * t][k] = Dot4(texMatrix, u, v, 0.0f, 1.0f);
            b.out[VAR_V0 + 2 * t][k] = Dot4(texMatrix + 4, u, v, 0.0f, 1.0f);
        }
        b.out[VAR_FOG][k] = fogFactor;
    }
}

// ============================================================================================
// fixed-function-compatible pixel shaders
// ============================================================================================
// Untextured key (14) = class x 2 + alpha test (0 off, 1 with the comparison in CB_PSBase).
// Textured key (224) = class x 32 + texture kind x 8 + alpha-test comparison (0 off, 1-7 the
// D3D11 comparison NEVER .. GREATER_EQUAL against the reference in CB_PSBase).
//
// | texture kind  | colour                     | alpha                                      |
// | 0 modulate    | texel x diffuse            | texel x diffuse                            |
// | 1 opaque      | texel x diffuse            | diffuse (texel alpha ignored)              |
// | 2 dissolve    | texel x diffuse            | x saturate((ratio (1 + border) - blend.r)   |
// |               |                            |   / border), blend texture in slot 1       |
// | 3 multiply    | texel x diffuse x blend    | texel x diffuse x blend alpha              |
//
// Then fog (colour = lerp(fog colour, colour, fog factor)), the alpha test (discard when the
// comparison of alpha with the reference fails), and the class of the blend mode:
//
// | class | blend modes | colour written                                   |
// | 0     | most        | colour                                           |
// | 1     | 11          | lerp(1, colour, alpha): transparent parts keep   |
// | 2     | 10          | 1 - colour (inverted)                            |
// | 3     | 12, 13      | same hue and saturation at full value             |
// | 4     | 17-19       | colour x alpha (premultiplied)                   |
// | 5     | 20          | (1 - colour) x alpha                             |
// | 6     | 21, 22      | full-value colour x alpha                        |
// Alpha is written unchanged by every class.
constexpr int kUntexturedShaders = 14, kTexturedShaders = 224;

// Alpha is compared in 8-bit steps, as the texel and the reference are.
inline float AlphaByte(float alpha) { return std::floor(alpha * 255.0f + 0.5f); }

// Works on the colour after fog and takes alpha by value, so the alpha that is written stays as
// tested. Class 0 matches no branch and changes nothing. Classes 5 and 6 run the step of class 2
// or 3 first and are then multiplied by alpha in the last block, which is the whole of class 4.
template <int Class>
inline void ApplyClass(float& r, float& g, float& b, float a) {
    if constexpr (Class == 1) {
        // Fades towards white as alpha falls: r = 0.2 with alpha 0.5 becomes 1 - 0.8 x 0.5 = 0.6,
        // and alpha 0 gives exactly 1.
        r = 1.0f + (r - 1.0f) * a;
        g = 1.0f + (g - 1.0f) * a;
        b = 1.0f + (b - 1.0f) * a;
    } else if constexpr (Class == 2 || Class == 5) {
        r = 1.0f - r;
        g = 1.0f - g;
        b = 1.0f - b;
    } else if constexpr (Class == 3 || Class == 6) {
        // The largest and smallest channel; dividing by the largest lifts the colour to full value
        // and keeps the ratios between channels.
        float high = r > g ? (r > b ? r : b) : (g > b ? g : b);
        float low = r < g ? (r < b ? r : b) : (g < b ? g : b);
        // Black has no largest channel to divide by, and greys have no hue to keep, so both become
        // white. A colour such as (0.2, 0.4, 0.1) takes the other branch and becomes (0.5, 1,
        // 0.25).
        if (high <= 0.0f || high == low) {
            r = g = b = 1.0f;
        } else {
            r /= high;
            g /= high;
            b /= high;
        }
    }
    if constexpr (Class >= 4) {
        r *= a;
        g *= a;
        b *= a;
    }
}

// Kind < 0: untextured. AlphaTest < 0: the comparison comes from the constant buffer.
template <int Class, int Kind, int AlphaTest>
void FixedFunctionPixelMain(const QvShaderEnv& env, QvPixelBatch& batch) {
    // Pixels come in quads of four, and the loop below shades the whole quads.
    const int n = batch.quadCount * 4;
    const float* psBase = QvConstants(env, 1, kPSBaseBytes);
    const float* fogColour = QvConstants(env, 0, kCommonBytes) + kCommonFogColour / 4;
    // A negative AlphaTest defers the choice to the constant buffer, which may still hold 0 for no
    // test; otherwise the comparison is fixed by the variant.
    const int func = AlphaTest < 0 ? static_cast<int>(psBase[1]) : AlphaTest;
    // The reference is stored as a fraction and rounded like the pixel's alpha: 0.5 becomes
    // floor(128.0) = 128, so it equals a reference of 128/255 and EQUAL tests work despite small
    // float differences.
    const float reference = AlphaByte(psBase[0]);
    float* outR = batch.out[0][0];
    float* outG = batch.out[0][1];
    float* outB = batch.out[0][2];
    float* outA = batch.out[0][3];
    // These arrays are left unset unless the texture kind samples into them; the loop reads them
    // under the same compile-time conditions.
    alignas(16) float tr[QV_PIXEL_BATCH], tg[QV_PIXEL_BATCH], tb[QV_PIXEL_BATCH], ta[QV_PIXEL_BATCH];
    alignas(16) float br[QV_PIXEL_BATCH], bg[QV_PIXEL_BATCH], bb[QV_PIXEL_BATCH], ba[QV_PIXEL_BATCH];
    if constexpr (Kind >= 0)
        QvSampleQuads(env, 0, 0, batch.quadCount, batch.in[VAR_U0], batch.in[VAR_V0], nullptr, 0.0f, tr, tg, tb, ta);
    // The blend texture is needed by the dissolve and multiply kinds, and the comparison relies on
    // those two having the highest kind numbers. It has its own texture slot and its own
    // coordinate pair.
    if constexpr (Kind >= TEXKIND_BLEND_DISSOLVE)
        QvSampleQuads(env, 1, 1, batch.quadCount, batch.in[VAR_U1], batch.in[VAR_V1], nullptr, 0.0f, br, bg, bb, ba);
    // The border width is held to at least 1/255, one step of an 8-bit texel, because the dissolve
    // divides by it. A zero border thus gives a nearly hard edge.
    const float ratio = psBase[kPSBaseBlendGraph / 4], border = psBase[kPSBaseBlendGraph / 4 + 1] > 1.0f / 255.0f
                                                                      ? psBase[kPSBaseBlendGraph / 4 + 1]
                                                                      : 1.0f / 255.0f;
    for (int i = 0; i < n; ++i) {
        float r = batch.in[VAR_R][i], g = batch.in[VAR_G][i], b = batch.in[VAR_B][i], a = batch.in[VAR_A][i];
        if constexpr (Kind >= 0) {
            r *= tr[i];
            g *= tg[i];
            b *= tb[i];
            if constexpr (Kind != TEXKIND_OPAQUE) a *= ta[i];
        }
        if constexpr (Kind == TEXKIND_BLEND_DISSOLVE) {
            // The (1 + border) factor makes the ends exact: at ratio 0 the result is never
            // positive, so nothing shows, and at ratio 1 it is at least 1 for blend values up to
            // 1, so everything shows. In between, ratio 0.5 with border 0.2 and blend 0.5 gives
            // (0.6 - 0.5) / 0.2 = 0.5.
            float f = (ratio * (1.0f + border) - br[i]) / border;
            a *= f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f;
        } else if constexpr (Kind == TEXKIND_BLEND_MULTIPLY) {
            r *= br[i];
            g *= bg[i];
            b *= bb[i];
            a *= ba[i];
        }
        // A factor of 1 keeps the colour and 0 replaces it with the fog colour; alpha is not
        // fogged. This comes before the class step, so inversion and premultiplication act on the
        // fogged colour.
        float f = batch.in[VAR_FOG][i];
        r = fogColour[0] + (r - fogColour[0]) * f;
        g = fogColour[1] + (g - fogColour[1]) * f;
        b = fogColour[2] + (b - fogColour[2]) * f;
        // For variant 0 the first condition is a compile-time false and the test disappears. A
        // failing pixel is marked in the mask and still gets its colour written below. The 1ull
        // keeps the shift in 64 bits for pixel indices past 31.
        if (AlphaTest != 0 && func != 0 && !AlphaPasses(func, AlphaByte(a), reference))
            batch.discardMask |= 1ull << i;
        // Called after the alpha test, which therefore sees the alpha of texel, diffuse and blend
        // texture together.
        ApplyClass<Class>(r, g, b, a);
        outR[i] = r;
        outG[i] = g;
        outB[i] = b;
        outA[i] = a;
    }
}

// ============================================================================================
// mask pixel shaders
// ============================================================================================
// Key = inverted x 5 + variant. The image (slot 0) times the diffuse colour is written with its
// alpha multiplied by the mask (slot 1, sampled at the second texture coordinate): variant 0
// (the single shader of each kind) and 1 use the mask's red channel, 2 green, 3 blue, 4 alpha;
// the inverted shaders use 1 - mask.
template <int Inverted, int Channel>
void MaskPixelMain(const QvShaderEnv& env, QvPixelBatch& batch) {
    const int n = batch.quadCount * 4;
    alignas(16) float tr[QV_PIXEL_BATCH], tg[QV_PIXEL_BATCH], tb[QV_PIXEL_BATCH], ta[QV_PIXEL_BATCH];
    // The sampler fills four channels, and the template argument picks the row that serves as the
    // mask.
    alignas(16) float m[4][QV_PIXEL_BATCH];
    QvSampleQuads(env, 0, 0, batch.quadCount, batch.in[VAR_U0], batch.in[VAR_V0], nullptr, 0.0f, tr, tg, tb, ta);
    QvSampleQuads(env, 1, 1, batch.quadCount, batch.in[VAR_U1], batch.in[VAR_V1], nullptr, 0.0f, m[0], m[1], m[2], m[3]);
    for (int i = 0; i < n; ++i) {
        float mask = m[Channel][i];
        // A compile-time choice, like the channel, so the loop carries no real branch for it.
        if (Inverted) mask = 1.0f - mask;
        batch.out[0][0][i] = tr[i] * batch.in[VAR_R][i];
        batch.out[0][1][i] = tg[i] * batch.in[VAR_G][i];
        batch.out[0][2][i] = tb[i] * batch.in[VAR_B][i];
        // The mask scales alpha alone: texel alpha 1, diffuse alpha 0.5 and mask 0.25 give 0.125,
        // or 0.375 in the inverted shader. Neither fog nor an alpha test is applied here.
        batch.out[0][3][i] = ta[i] * batch.in[VAR_A][i] * mask;
    }
}

// ============================================================================================
// blit shaders
// ============================================================================================
// VertexBlit: clip-space (x, y) and two coordinate pairs; VertexBlit8: eight pairs. The pixel
// shader writes the texel of slot 0 at the first pair.
template <int Pairs>
void BlitVertexMain(const QvShaderEnv&, QvVertexBatch& b) {
    for (int k = 0; k < b.count; ++k) {
        b.position[0][k] = b.in[0][0][k];
        b.position[1][k] = b.in[0][1][k];
        // Depth 0 and w 1 let x and y through as clip-space coordinates, with no matrix and no
        // constant buffer involved.
        b.position[2][k] = 0.0f;
        b.position[3][k] = 1.0f;
        for (int p = 0; p < Pairs; ++p) {
            // Register 0 is the position, so pair p comes from register 1 + p and goes to varyings
            // 2p and 2p + 1. Eight pairs fill varyings 0 to 15, which is the 16 declared for the
            // program.
            b.out[2 * p][k] = b.in[1 + p][0][k];
            b.out[2 * p + 1][k] = b.in[1 + p][1][k];
        }
    }
}

void BlitPixelMain(const QvShaderEnv& env, QvPixelBatch& b) {
    // Reads varyings 0 and 1 alone, so it works behind both blit vertex shaders, whatever further
    // pairs they write.
    QvSampleQuads(env, 0, 0, b.quadCount, b.in[0], b.in[1], nullptr, 0.0f, b.out[0][0], b.out[0][1], b.out[0][2],
                  b.out[0][3]);
}

// The position must stay first and the pairs in order, since BlitVertexMain finds them by register
// number.
const QvShaderInput kBlitInputs[] = {{"POSITION", 0}, {"TEXCOORD", 0}, {"TEXCOORD", 1}};
const QvShaderInput kBlit8Inputs[] = {{"POSITION", 0}, {"TEXCOORD", 0}, {"TEXCOORD", 1}, {"TEXCOORD", 2}, {"TEXCOORD", 3},
                                      {"TEXCOORD", 4}, {"TEXCOORD", 5}, {"TEXCOORD", 6}, {"TEXCOORD", 7}};

// ============================================================================================
// program tables and the registry
// ============================================================================================
constexpr QvShaderProgram VertexProgram(const char* name, const QvShaderInput* inputs, int inputCount, QvVertexMain main,
                                        int varyings) {
    // The pixel-stage fields are left empty; varyings is the number of outputs the vertex main
    // writes.
    return QvShaderProgram{QV_STAGE_VERTEX, name, inputs, inputCount, main, varyings, nullptr, 0, 0, nullptr};
}
constexpr QvShaderProgram PixelProgram(const char* name, QvPixelMain main, int varyings, int mayDiscard,
                                       const QvPixelRecipe* recipe = nullptr) {
    // mayDiscard has to be nonzero for a program that can set bits in discardMask. The recipe is
    // optional, and null means there is no shortcut description of the program.
    return QvShaderProgram{QV_STAGE_PIXEL, name, nullptr, 0, nullptr, varyings, main, 1, mayDiscard, nullptr, recipe};
}

// What the plain fixed-function programs compute where the fog factor is 1 (all 2D drawing),
// so that the device can draw sprites, glyphs and boxes without running them.
constexpr QvPixelRecipe kColourRecipe{VAR_R, 0, 0, 0, VAR_FOG};
// This recipe and the opaque one differ just in the fourth field, as their programs differ just in
// whether texel alpha multiplies the diffuse alpha. The blit recipe has -1 where its program has
// no diffuse colour and no fog, and finds its coordinates at varying 0. A change to one of these
// programs has to be repeated in its recipe.
constexpr QvPixelRecipe kModulateRecipe{VAR_R, 1, VAR_U0, 1, VAR_FOG};
constexpr QvPixelRecipe kOpaqueTextureRecipe{VAR_R, 1, VAR_U0, 0, VAR_FOG};
constexpr QvPixelRecipe kBlitRecipe{-1, 1, 0, 1, -1};
// Class 0 without alpha test: untextured key 0, textured keys 0 (modulate) and 8 (opaque).
constexpr const QvPixelRecipe* UntexturedRecipe(size_t key) { return key == 0 ? &kColourRecipe : nullptr; }
// Key 8 is class 0, kind 1, no alpha test: 0 x 32 + 1 x 8 + 0. The remaining keys get null because
// a recipe has no field for a class, a blend texture or a comparison.
constexpr const QvPixelRecipe* TexturedRecipe(size_t key) {
    return key == 0 ? &kModulateRecipe : key == 8 ? &kOpaqueTextureRecipe : nullptr;
}

// Expands one program per index, so the place in the array equals the shader key and TableVariant
// can look it up directly.
template <size_t... L>
constexpr auto MakeStandardVertexPrograms(std::index_sequence<L...>) {
    return std::array<QvShaderProgram, sizeof...(L)>{VertexProgram("qv.std.vs", kInputLists[L].inputs,
                                                                   kInputLists[L].count, StandardVertexMain<L>,
                                                                   STANDARD_VARYINGS)...};
}
// Splits the key the way UntexturedPixelShaderIndex builds it. Key 5 is class 2 with alpha test,
// whose comparison is then read from the constant buffer through AlphaTest = -1.
template <size_t... K>
constexpr auto MakeUntexturedPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        PixelProgram("qv.ffp.ps", FixedFunctionPixelMain<K / 2, -1, (K % 2) ? -1 : 0>, STANDARD_VARYINGS, K % 2,
                     UntexturedRecipe(K))...};
}
// The reverse of TexturedPixelShaderIndex: key 75 = 2 x 32 + 1 x 8 + 3 is class 2, opaque texture,
// comparison 3 (EQUAL). The two formulas must stay in step, or draws would pick the wrong variant.
template <size_t... K>
constexpr auto MakeTexturedPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{PixelProgram(
        "qv.ffp.tex.ps", FixedFunctionPixelMain<K / 32, (K / 8) % 4, K % 8>, STANDARD_VARYINGS, (K % 8) != 0,
        TexturedRecipe(K))...};
}
// Key 7 gives 7 / 5 = 1, inverted, and 7 % 5 = 2, channel 1, green. Variants 0 and 1 both map to
// channel 0.
template <size_t... K>
constexpr auto MakeMaskPrograms(std::index_sequence<K...>) {
    return std::array<QvShaderProgram, sizeof...(K)>{
        PixelProgram("qv.mask.ps", MaskPixelMain<K / 5, (K % 5 == 0) ? 0 : K % 5 - 1>, STANDARD_VARYINGS, 0)...};
}

// The tables live as long as the program does, so the pointers handed out by TableVariant stay
// valid. They are template arguments by reference, which needs objects with static storage.
const auto kStandardVertexPrograms = MakeStandardVertexPrograms(std::make_index_sequence<STANDARD_LAYOUT_COUNT>());
const auto kUntexturedPrograms = MakeUntexturedPrograms(std::make_index_sequence<kUntexturedShaders>());
const auto kTexturedPrograms = MakeTexturedPrograms(std::make_index_sequence<kTexturedShaders>());
const auto kMaskPrograms = MakeMaskPrograms(std::make_index_sequence<10>());
// The numbers follow from the pair count: pairs + 1 inputs, the extra one being the position, and
// pairs x 2 varyings.
const QvShaderProgram kBlitVertex = VertexProgram("qv.blit.vs", kBlitInputs, 3, BlitVertexMain<2>, 4);
const QvShaderProgram kBlit8Vertex = VertexProgram("qv.blit8.vs", kBlit8Inputs, 9, BlitVertexMain<8>, 16);
const QvShaderProgram kBlitPixel = PixelProgram("qv.blit.ps", BlitPixelMain, 2, 0, &kBlitRecipe);

template <const auto& Table>
const QvShaderProgram* TableVariant(uint32_t key) {
    // The key is unsigned, so a negative int cast to it becomes a huge value and is turned away
    // here as well.
    return key < Table.size() ? &Table[key] : nullptr;
}
template <const QvShaderProgram& Program>
const QvShaderProgram* SingleVariant(uint32_t key) {
    return key == 0 ? &Program : nullptr;
}

// Registration and creation share these names, so a blob asks for a family under the same spelling
// it was registered with. The program tables above repeat the strings as literals.
const char kStandardVS[] = "qv.std.vs";
const char kUntexturedPS[] = "qv.ffp.ps";
const char kTexturedPS[] = "qv.ffp.tex.ps";
const char kMaskPS[] = "qv.mask.ps";
const char kBlitVS[] = "qv.blit.vs";
const char kBlit8VS[] = "qv.blit8.vs";
const char kBlitPS[] = "qv.blit.ps";
}  // namespace

// Has to run before shaders are created from these families; CreateBuiltinShaders calls it first.
void RegisterBuiltinShaderFamilies() {
    QvRegisterShaderFamily(kStandardVS, TableVariant<kStandardVertexPrograms>);
    QvRegisterShaderFamily(kUntexturedPS, TableVariant<kUntexturedPrograms>);
    QvRegisterShaderFamily(kTexturedPS, TableVariant<kTexturedPrograms>);
    QvRegisterShaderFamily(kMaskPS, TableVariant<kMaskPrograms>);
    QvRegisterShaderFamily(kBlitVS, SingleVariant<kBlitVertex>);
    QvRegisterShaderFamily(kBlit8VS, SingleVariant<kBlit8Vertex>);
    QvRegisterShaderFamily(kBlitPS, SingleVariant<kBlitPixel>);
}

// Any nonzero alphaTest counts as on, since the comparison itself lies in CB_PSBase. Class 3 with
// the test gives 7. The -1 for a bad class can be passed on to GetUntexturedPixelShader, which
// answers it with null.
int UntexturedPixelShaderIndex(int shaderClass, int alphaTest) {
    if (shaderClass < 0 || shaderClass >= kPixelShaderClasses) return -1;
    return shaderClass * 2 + (alphaTest ? 1 : 0);
}

// Here alphaTest is the comparison itself, not a flag. The largest valid input, class 6, kind 3,
// comparison 7, gives 192 + 24 + 7 = 223, the last of the 224 entries.
int TexturedPixelShaderIndex(int shaderClass, int textureKind, int alphaTest) {
    if (shaderClass < 0 || shaderClass >= kPixelShaderClasses || textureKind < 0 || textureKind > 3 || alphaTest < 0 ||
        alphaTest > 7)
        return -1;
    return shaderClass * 32 + textureKind * 8 + alphaTest;
}

// The getters return the pointer held in the back-end state without adding a reference, so callers
// must not release it. The result can also be null for a valid index, when creation of the group
// stopped before it.
ID3D11VertexShader* GetStandardVertexShader(int layout) {
    return layout >= 0 && layout < STANDARD_LAYOUT_COUNT ? g_D3D11.standardVS[layout] : nullptr;
}
ID3D11PixelShader* GetUntexturedPixelShader(int index) {
    return index >= 0 && index < kUntexturedShaders ? g_D3D11.untexturedPS[index] : nullptr;
}
ID3D11PixelShader* GetTexturedPixelShader(int index) {
    return index >= 0 && index < kTexturedShaders ? g_D3D11.texturedPS[index] : nullptr;
}
ID3D11PixelShader* GetMaskPixelShader(int inverted, int variant) {
    // Variant 0 is the single shader of each kind and 1 to 4 select a channel, matching the way
    // CreateBuiltinShaders fills the two arrays.
    if (variant < 0 || variant > 4) return nullptr;
    return inverted ? g_D3D11.inverseMaskPS[variant] : g_D3D11.maskPS[variant];
}
ID3D11InputLayout* GetStandardInputLayout(int layout) {
    return layout >= 0 && layout < STANDARD_LAYOUT_COUNT ? g_D3D11.standardLayouts[layout] : nullptr;
}

// ============================================================================================
// creation
// ============================================================================================
namespace {
// Packs a family name and a key into the small blob that takes the place of shader bytecode in the
// create calls.
QvShaderBlob Blob(const char* family, int key) {
    QvShaderBlob blob;
    QvMakeShaderBlob(&blob, family, static_cast<uint32_t>(key));
    return blob;
}

// The overloads differ in the type of the output pointer alone, which lets CreateGroup serve both
// stages with one call.
HRESULT MakeShader(const char* family, int key, ID3D11VertexShader** out) {
    QvShaderBlob blob = Blob(family, key);
    return D3D11Device_CreateVertexShader(&blob, sizeof blob, out, 0);
}
HRESULT MakeShader(const char* family, int key, ID3D11PixelShader** out) {
    QvShaderBlob blob = Blob(family, key);
    return D3D11Device_CreatePixelShader(&blob, sizeof blob, out, 0);
}

// Creates a group in order. A failure at index 0 stops initialisation; a later one leaves the
// rest of the group uncreated and lets initialisation go on.
template <class Shader>
int CreateGroup(const char* family, int firstKey, Shader** out, int count, const char16_t* failure) {
    for (int i = 0; i < count; ++i) {
        if (FAILED(MakeShader(family, firstKey + i, &out[i]))) {
            // Clears the slot so that the getters report the failed shader as missing.
            out[i] = nullptr;
            LogFormat(failure, i);
            // If untextured shader 5 fails, 0 to 4 remain usable, 5 is null, 6 to 13 are not
            // attempted and the result is 0. If shader 0 fails, the result is -1 and the caller
            // gives up.
            return i == 0 ? -1 : 0;
        }
    }
    return 0;
}
}  // namespace

// Creates the groups in order and stops at the first one that reports -1. The mask keys are split
// into four groups: 0 and 5 for the single shaders, then 1 to 4 and 6 to 9 for the channels,
// stored from index 1. The first shader of each of these groups is therefore required as well.
int CreateBuiltinShaders() {
    D3D11BackendState& s = g_D3D11;
    // The programs are compiled in; registering them is all the expansion there is.
    RegisterBuiltinShaderFamilies();
    if (CreateGroup(kStandardVS, 0, s.standardVS, STANDARD_LAYOUT_COUNT,
                    u"標準描画用の複雑な処理を行わない頂点シェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kUntexturedPS, 0, s.untexturedPS, kUntexturedShaders,
                    u"固定機能パイプライン互換のピクセルシェーダーオブジェクト( テクスチャなし ) No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kTexturedPS, 0, s.texturedPS, kTexturedShaders,
                    u"固定機能パイプライン互換のピクセルシェーダーオブジェクト( テクスチャあり ) No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kMaskPS, 0, s.maskPS, 1, u"マスク処理用のピクセルシェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kMaskPS, 5, s.inverseMaskPS, 1,
                    u"反転効果マスク処理用のピクセルシェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kMaskPS, 1, s.maskPS + 1, 4, u"マスク処理用のピクセルシェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kMaskPS, 6, s.inverseMaskPS + 1, 4,
                    u"反転効果マスク処理用のピクセルシェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kBlitVS, 0, &s.blitVS, 1, u"単純転送用の頂点シェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kBlit8VS, 0, &s.blit8VS, 1,
                    u"テクスチャ座標8個の単純転送用の頂点シェーダーオブジェクト No.%d の作成に失敗しました") != 0 ||
        CreateGroup(kBlitPS, 0, &s.blitPS, 1, u"単純転送用のピクセルシェーダーオブジェクト No.%d の作成に失敗しました") != 0) {
        // Groups finished before the failure are given back, so a failed start leaves no partial
        // set behind.
        ReleaseBuiltinShaders();
        return -1;
    }
    return 0;
}

void ReleaseBuiltinShaders() {
    D3D11BackendState& s = g_D3D11;
    DeviceStateCache& c = s.cache;
    c.vertexShader = nullptr;   // the cache must not name shaders that are gone
    c.pixelShader = nullptr;
    // The loops bind references to the array slots, so D3D11Release works on the stored pointer
    // and not on a copy.
    for (ID3D11VertexShader*& shader : s.standardVS) D3D11Release(shader);
    for (ID3D11PixelShader*& shader : s.untexturedPS) D3D11Release(shader);
    for (ID3D11PixelShader*& shader : s.texturedPS) D3D11Release(shader);
    for (ID3D11PixelShader*& shader : s.maskPS) D3D11Release(shader);
    for (ID3D11PixelShader*& shader : s.inverseMaskPS) D3D11Release(shader);
    D3D11Release(s.blitVS);
    D3D11Release(s.blit8VS);
    D3D11Release(s.blitPS);
}

// ============================================================================================
// input layouts
// ============================================================================================
namespace {
// The colour format holds four bytes in the order blue, green, red, alpha, and the input stage
// delivers them as r, g, b, a between 0 and 1. The shaders therefore need no swizzle.
constexpr DXGI_FORMAT F2 = DXGI_FORMAT_R32G32_FLOAT, F3 = DXGI_FORMAT_R32G32B32_FLOAT, F4 = DXGI_FORMAT_R32G32B32A32_FLOAT,
                      C = DXGI_FORMAT_B8G8R8A8_UNORM;
constexpr D3D11_INPUT_CLASSIFICATION V = D3D11_INPUT_PER_VERTEX_DATA;
// Offsets are in bytes and packed without gaps: a 16-byte position, then a 4-byte colour, 20 bytes
// in all. Vertex structures that feed these layouts must match them exactly.
const D3D11_INPUT_ELEMENT_DESC kLayout0[] = {{"POSITION", 0, F4, 0, 0, V, 0}, {"COLOR", 0, C, 0, 16, V, 0}};
const D3D11_INPUT_ELEMENT_DESC kLayout1[] = {
    {"POSITION", 0, F4, 0, 0, V, 0}, {"COLOR", 0, C, 0, 16, V, 0}, {"TEXCOORD", 0, F2, 0, 20, V, 0}};
const D3D11_INPUT_ELEMENT_DESC kLayout2[] = {{"POSITION", 0, F4, 0, 0, V, 0}, {"COLOR", 0, C, 0, 16, V, 0},
                                             {"COLOR", 1, C, 0, 20, V, 0},    {"TEXCOORD", 0, F2, 0, 24, V, 0},
                                             {"TEXCOORD", 1, F2, 0, 32, V, 0}};
// The 3D counterpart of layout 0: no rhw, so the colour moves from byte 16 to 12 and the vertex
// takes 16 bytes.
const D3D11_INPUT_ELEMENT_DESC kLayout3[] = {{"POSITION", 0, F3, 0, 0, V, 0}, {"COLOR", 0, C, 0, 12, V, 0}};
const D3D11_INPUT_ELEMENT_DESC kLayout4[] = {
    {"POSITION", 0, F3, 0, 0, V, 0}, {"COLOR", 0, C, 0, 12, V, 0}, {"TEXCOORD", 0, F2, 0, 16, V, 0}};
const D3D11_INPUT_ELEMENT_DESC kLayout5[] = {{"POSITION", 0, F3, 0, 0, V, 0},  {"NORMAL", 0, F3, 0, 12, V, 0},
                                             {"COLOR", 0, C, 0, 24, V, 0},     {"COLOR", 1, C, 0, 28, V, 0},
                                             {"TEXCOORD", 0, F2, 0, 32, V, 0}, {"TEXCOORD", 1, F2, 0, 40, V, 0}};
// The second POSITION has four components and the others three, which puts the normal at byte 28
// and the first colour at 64. The vertex ends at 80 + 8 = 88 bytes.
const D3D11_INPUT_ELEMENT_DESC kLayout6[] = {
    {"POSITION", 0, F3, 0, 0, V, 0},  {"POSITION", 1, F4, 0, 12, V, 0}, {"NORMAL", 0, F3, 0, 28, V, 0},
    {"TANGENT", 0, F3, 0, 40, V, 0},  {"BINORMAL", 0, F3, 0, 52, V, 0}, {"COLOR", 0, C, 0, 64, V, 0},
    {"COLOR", 1, C, 0, 68, V, 0},     {"TEXCOORD", 0, F2, 0, 72, V, 0}, {"TEXCOORD", 1, F2, 0, 80, V, 0}};
struct ElementList {
    const D3D11_INPUT_ELEMENT_DESC* elements;
    UINT count;
};
// Same order as kInputLists; entry i describes in memory what standard vertex shader i reads as
// registers.
const ElementList kLayouts[STANDARD_LAYOUT_COUNT] = {{kLayout0, 2}, {kLayout1, 3}, {kLayout2, 5}, {kLayout3, 2},
                                                     {kLayout4, 3}, {kLayout5, 6}, {kLayout6, 9}};
const D3D11_INPUT_ELEMENT_DESC kBlitLayout[] = {
    {"POSITION", 0, F2, 0, 0, V, 0}, {"TEXCOORD", 0, F2, 0, 8, V, 0}, {"TEXCOORD", 1, F2, 0, 16, V, 0}};
// A pair p starts at byte 8 + 8p, so the last one begins at 64 and the vertex takes 72 bytes.
const D3D11_INPUT_ELEMENT_DESC kBlit8Layout[] = {
    {"POSITION", 0, F2, 0, 0, V, 0},  {"TEXCOORD", 0, F2, 0, 8, V, 0},  {"TEXCOORD", 1, F2, 0, 16, V, 0},
    {"TEXCOORD", 2, F2, 0, 24, V, 0}, {"TEXCOORD", 3, F2, 0, 32, V, 0}, {"TEXCOORD", 4, F2, 0, 40, V, 0},
    {"TEXCOORD", 5, F2, 0, 48, V, 0}, {"TEXCOORD", 6, F2, 0, 56, V, 0}, {"TEXCOORD", 7, F2, 0, 64, V, 0}};

// Direct3D 11 checks an input layout against the signature of a vertex shader, so the family and
// key must name the shader the layout will be used with. On failure the output is cleared and -1
// returned.
int MakeLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const char* family, int key,
               ID3D11InputLayout** out, const char16_t* failure) {
    QvShaderBlob blob = Blob(family, key);
    if (FAILED(D3D11Device_CreateInputLayout(elements, count, &blob, sizeof blob, out))) {
        *out = nullptr;
        LogText(failure);
        return -1;
    }
    return 0;
}
}  // namespace

// Stricter than the shader groups: one failed layout of any index releases the whole set and fails
// the call. The layout index doubles as the key of the standard vertex shader.
int CreateStandardInputLayouts() {
    D3D11BackendState& s = g_D3D11;
    for (int i = 0; i < STANDARD_LAYOUT_COUNT; ++i)
        if (MakeLayout(kLayouts[i].elements, kLayouts[i].count, kStandardVS, i, &s.standardLayouts[i],
                       u"標準描画用の ID3D11InputLayout の作成に失敗\n") != 0) {
            ReleaseStandardInputLayouts();
            return -1;
        }
    if (MakeLayout(kBlitLayout, 3, kBlitVS, 0, &s.blitLayout, u"単純転送用の ID3D11InputLayout の作成に失敗\n") != 0 ||
        MakeLayout(kBlit8Layout, 9, kBlit8VS, 0, &s.blit8Layout,
                   u"テクスチャ座標8個の単純転送用の ID3D11InputLayout の作成に失敗\n") != 0) {
        ReleaseStandardInputLayouts();
        return -1;
    }
    return 0;
}

void ReleaseStandardInputLayouts() {
    D3D11BackendState& s = g_D3D11;
    // Cleared first for the same reason as the shader entries: a later layout could be created at
    // the same address and be mistaken for the one already bound.
    s.cache.inputLayout = nullptr;
    for (ID3D11InputLayout*& layout : s.standardLayouts) D3D11Release(layout);
    D3D11Release(s.blitLayout);
    D3D11Release(s.blit8Layout);
}
