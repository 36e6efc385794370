// Draw settings and their application to the Direct3D 11 device before a draw.
#include "engine/graphics/QvDrawSettings.h"

#include <cstring>

#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"

namespace {
// Keeps one shared set of 2D draw settings and turns it into Direct3D 11 state just before a draw.
// Setters check or clamp their input, store it and, where the device or the vertex colour depends
// on it, raise `changed`. ApplyDrawSettings combines the settings with the draw's flags and
// texture, picks a blend row, a shader class and a pixel shader, sends them and lowers `changed`,
// so a repeated identical draw can return early. Access goes through State(), which fills in the
// defaults on first use. The snapshot functions save and re-apply part of this state together with
// the target, draw area and transforms.
struct DrawSettingsState {
    int ready;
    int blendMode, blendParameter;
    uint32_t brightness;        // 0x00RRGGBB
    int drawMode;
    int maxAnisotropy;
    int alphaTestMode, alphaTestReference;
    float drawZ;
    int blendGraph, blendRatio, blendBorder;
    int changed;
    uint32_t drawColour;
    int lastFlags;
    int lastExtraTargets;
    void* lastTexture;
    ID3D11PixelShader* lastShader;
    AppliedDrawState applied;
};
DrawSettingsState g_DrawSettings;

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Packs the blend parameter as alpha above the brightness. In mode 0 the parameter stays stored
// but alpha is 255; mode 1 with parameter 128 and full brightness gives 0x80FFFFFF. Must run after
// either input changes, since GetDrawColour returns the stored result.
void RecomputeDrawColour() {
    DrawSettingsState& s = g_DrawSettings;
    uint32_t alpha = s.blendMode != 0 ? static_cast<uint32_t>(s.blendParameter) : 255u;
    s.drawColour = alpha << 24 | (s.brightness & 0xFFFFFF);
    s.changed = 1;
}

DrawSettingsState& State() {
    if (!g_DrawSettings.ready) ResetDrawSettings();
    return g_DrawSettings;
}
}  // namespace

// Zeroing gives blend mode 0, point filtering and no alpha test; only defaults other than zero are
// set afterwards. The final recompute also raises `changed`, so the next apply sends everything.
void ResetDrawSettings() {
    DrawSettingsState& s = g_DrawSettings;
    std::memset(&s, 0, sizeof s);
    s.ready = 1;
    s.brightness = 0xFFFFFF;
    s.maxAnisotropy = 16;
    s.drawZ = 0.2f;
    s.blendGraph = -1;
    s.blendBorder = 255;
    s.lastFlags = -1;
    RecomputeDrawColour();
}

// ============================================================================================
// setters
// ============================================================================================
int SetBlendMode(int mode, int parameter) {
    DrawSettingsState& s = State();
    if (mode < 0 || mode >= kBlendModeCount) return -1;
    parameter = Clamp255(parameter);
    // Returning before `changed` is raised keeps the early exit of ApplyDrawSettings working for
    // callers that set the same mode before each draw.
    if (mode == s.blendMode && parameter == s.blendParameter) return 0;
    if (mode != s.blendMode) s.changed = 1;
    s.blendMode = mode;
    s.blendParameter = parameter;
    RecomputeDrawColour();
    return 0;
}
int GetBlendMode(int* mode, int* parameter) {
    if (mode) *mode = State().blendMode;
    if (parameter) *parameter = State().blendParameter;
    return 0;
}

int SetBrightness(int red, int green, int blue) {
    DrawSettingsState& s = State();
    // Clamping comes before the shifts so that no channel spills into its neighbour: (300, 128,
    // -5) packs to 0xFF8000.
    uint32_t value = static_cast<uint32_t>(Clamp255(red) << 16 | Clamp255(green) << 8 | Clamp255(blue));
    if (value == s.brightness) return 0;
    s.brightness = value;
    RecomputeDrawColour();
    return 0;
}
int GetBrightness(int* red, int* green, int* blue) {
    uint32_t b = State().brightness;
    if (red) *red = static_cast<int>(b >> 16 & 0xFF);
    if (green) *green = static_cast<int>(b >> 8 & 0xFF);
    if (blue) *blue = static_cast<int>(b & 0xFF);
    return 0;
}

int SetDrawFilter(int mode) {
    DrawSettingsState& s = State();
    // The accepted mode later indexes the three-entry filter table in ApplyDrawSettings, so this
    // range and that table must stay in step.
    if (mode < DRAWMODE_POINT || mode > DRAWMODE_ANISOTROPIC) return -1;
    if (mode == s.drawMode) return 0;
    s.drawMode = mode;
    s.changed = 1;
    return 0;
}
int GetDrawFilter() { return State().drawMode; }

int SetMaxAnisotropy(int value) {
    DrawSettingsState& s = State();
    value = value < 1 ? 1 : value > 16 ? 16 : value;
    if (value == s.maxAnisotropy) return 0;
    s.maxAnisotropy = value;
    s.changed = 1;
    return 0;
}

int SetAlphaTest(int mode, int reference) {
    DrawSettingsState& s = State();
    // Modes 1-7 are passed on unchanged as the comparison function, so their numbering has to
    // match the D3D11_COMPARISON_FUNC values.
    if (mode < 0 || mode > 7) return -1;
    reference = Clamp255(reference);
    if (mode == s.alphaTestMode && reference == s.alphaTestReference) return 0;
    s.alphaTestMode = mode;
    s.alphaTestReference = reference;
    s.changed = 1;
    return 0;
}

int SetDrawZ(float z) {
    // `changed` is left alone because ApplyDrawSettings sends no z to the device.
    State().drawZ = z;
    return 0;
}
float GetDrawZ() { return State().drawZ; }

int SetBlendGraph(int graph, int ratio, int borderRange) {
    DrawSettingsState& s = State();
    if (graph != -1 && !LookUpGraph(graph)) return -1;
    s.blendGraph = graph;
    s.blendRatio = Clamp255(ratio);
    s.blendBorder = borderRange < 1 ? 1 : borderRange > 255 ? 255 : borderRange;
    s.changed = 1;
    return 0;
}
int GetBlendGraphSettings(int* graph, int* ratio, int* border) {
    // Unlike the other getters, this one writes through its pointers unconditionally, so all three
    // must be non-null.
    DrawSettingsState& s = State();
    // A deleted blend graph stops blending.
    if (s.blendGraph != -1 && !LookUpGraph(s.blendGraph)) s.blendGraph = -1;
    *graph = s.blendGraph;
    *ratio = s.blendRatio;
    *border = s.blendBorder;
    return 0;
}

uint32_t GetDrawColour() { return State().drawColour; }

// ============================================================================================
// blend table use
// ============================================================================================
int BlendRowOfMode(int mode, int alphaBlended, int extraTargets) {
    if (mode == 3) return 16;   // subtraction through reverse subtraction
    // Only mode 0 depends on the draw: alpha blending gives row 1 and wins over extra targets,
    // which give row 14. Other modes except 3 are their own row, so mode 10 uses row 10 and then
    // shader class 2.
    if (mode == 0) return alphaBlended ? 1 : extraTargets ? 14 : 0;
    return mode;
}

int ShaderClassOfRow(int row) {
    switch (row) {
    case 10: return 2;
    case 11: return 1;
    case 12: case 13: return 3;
    case 17: case 18: case 19: return 4;
    case 20: return 5;
    case 21: case 22: return 6;
    default: return 0;
    }
}

int ApplyDrawSettings(int flags, void* texture) {
    DrawSettingsState& s = State();
    if (!IsD3D11DeviceValid()) return -1;
    auto* view = static_cast<ID3D11ShaderResourceView*>(texture);
    // Bound ahead of the early exit, so slot 0 holds this draw's texture even when nothing else is
    // sent.
    D3D11_SetTexture(0, view);
    const bool textureChanged = texture != s.lastTexture;
    int extraTargets = 0;
    for (int slot = 1; slot < kStateRenderTargets; ++slot)
        if (GetBoundTarget(slot)) extraTargets = 1;
    // Comparing the device's current blend row catches code that set a blend mode directly. Other
    // state changed behind this function's back goes unnoticed until ForgetAppliedDrawSettings is
    // called.
    const int untouched = flags == s.lastFlags && !s.changed && !textureChanged &&
                          extraTargets == s.lastExtraTargets && D3D11_GetBlendMode() == s.applied.blendRow;
    if (untouched) return 0;

    const bool textured = (flags & DRAWFLAG_TEXTURED) != 0;
    D3D11_SetDepthEnable(0);
    D3D11_SetDepthWrite(0);
    D3D11_SetFillMode(D3D11_FILL_SOLID);
    D3D11_SetFogEnable(0);
    // Without culling, a mirrored quad, whose winding is reversed, still shows.
    D3D11_SetCullMode(D3D11_CULL_NONE);
    static const D3D11_FILTER kFilters[3] = {D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                                             D3D11_FILTER_ANISOTROPIC};
    D3D11_SetSamplerFilter(0, kFilters[s.drawMode]);
    // Clamping keeps filtering at a texture's border from pulling in texels of the opposite edge.
    D3D11_SetSamplerAddress(0, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP);
    D3D11_SetMaxAnisotropy(s.maxAnisotropy);
    Matrix4 identity;
    MatrixIdentity(&identity);
    D3D11_SetTextureCoordMatrix(identity);

    // Blending: a transparent draw of a texture with alpha blends unless a point-filtered,
    // unscaled draw in mode 0 (or 8) can use the cheaper alpha test of an alpha-test format.
    bool alphaBlend = false, alphaTest = false;
    const bool textureAlpha = (flags & (DRAWFLAG_TEXTURE_ALPHA | DRAWFLAG_TEXTURE_ALPHATEST)) != 0;
    if (textured && (flags & DRAWFLAG_TRANSPARENT) && textureAlpha) {
        // Filtering a scaled texture creates in-between alpha values that a pass-or-fail test
        // would cut off, so that case blends. In mode 0 with bilinear filtering, a transparent
        // draw of an alpha-test texture blends; adding DRAWFLAG_UNSCALED switches it to the alpha
        // test.
        if ((s.blendMode != 0 && s.blendMode != 8) ||
            (s.drawMode != DRAWMODE_POINT && !(flags & DRAWFLAG_UNSCALED))) {
            alphaBlend = true;
        } else if (flags & DRAWFLAG_TEXTURE_ALPHATEST) {
            alphaTest = true;
        } else {
            alphaBlend = true;
        }
    }
    // A blend graph dissolves through alpha, which only blending shows.
    int activeBlendGraph = -1, blendRatio = 0, blendBorder = 0;
    GetBlendGraphSettings(&activeBlendGraph, &blendRatio, &blendBorder);
    if (textured && activeBlendGraph != -1 && !(flags & DRAWFLAG_SKIP_BLEND)) {
        alphaBlend = true;
        alphaTest = false;
    }
    int row = BlendRowOfMode(s.blendMode, alphaBlend, extraTargets);
    int shaderClass = ShaderClassOfRow(row);
    int func = 0, reference = 0;
    // An explicit alpha test replaces the comparison chosen from the texture format, but leaves
    // the blending decision as it was.
    if (s.alphaTestMode) {
        func = s.alphaTestMode;
        reference = s.alphaTestReference;
    } else if (alphaTest) {
        // The reference stays 0, so only texels with alpha 0 are dropped.
        func = D3D11_COMPARISON_GREATER;
    }
    D3D11_SetBlendMode(row);
    D3D11_SetAlphaTest(func, reference);

    ID3D11PixelShader* shader;
    if (textured) {
        int kind = textureAlpha && (flags & DRAWFLAG_TRANSPARENT) ? TEXKIND_MODULATE : TEXKIND_OPAQUE;
        // The dissolve overrides both other kinds, even for a draw without DRAWFLAG_TRANSPARENT.
        // Its condition must match the one that forced alpha blending above.
        if (activeBlendGraph != -1 && !(flags & DRAWFLAG_SKIP_BLEND)) kind = TEXKIND_BLEND_DISSOLVE;
        shader = GetTexturedPixelShader(TexturedPixelShaderIndex(shaderClass, kind, func));
    } else {
        shader = GetUntexturedPixelShader(UntexturedPixelShaderIndex(shaderClass, func != 0));
    }
    D3D11_SetPixelShader(shader);

    // Recorded only once everything has been sent; a call that fails for want of a device leaves
    // `changed` and these values untouched.
    s.lastFlags = flags;
    s.lastExtraTargets = extraTargets;
    s.lastTexture = texture;
    s.lastShader = shader;
    s.changed = 0;
    s.applied = AppliedDrawState{row, alphaBlend ? 1 : 0, func, shaderClass, flags};
    return 0;
}

// Points into the live state, so the contents change with the next full apply or a reset.
const AppliedDrawState* GetAppliedDrawState() { return &State().applied; }

void ForgetAppliedDrawSettings() { State().changed = 1; }

// ============================================================================================
// snapshot
// ============================================================================================
int SaveDrawState(DrawStateSnapshot* snapshot) {
    if (!snapshot) return -1;
    DrawSettingsState& s = State();
    std::memset(snapshot, 0, sizeof *snapshot);
    snapshot->hardware = GetGraphicsBackend() == BACKEND_D3D11;
    GetBackgroundColour(snapshot->backgroundColour);
    snapshot->blendMode = s.blendMode;
    snapshot->blendParameter = s.blendParameter;
    snapshot->drawMode = s.drawMode;
    snapshot->drawTarget = GetDrawTarget();
    // The matrices are copied by value, so later transform changes do not reach the snapshot.
    snapshot->view = *GetViewTransformD();
    snapshot->projection = *GetProjectionTransformD();
    snapshot->world = *GetWorldTransformD();
    GetDrawArea(snapshot->drawArea);
    return 0;
}

int RestoreDrawState(const DrawStateSnapshot* snapshot) {
    if (!snapshot) return -1;
    const int* c = snapshot->backgroundColour;
    SetBackgroundColour(c[0], c[1], c[2], c[3]);
    SetBlendMode(snapshot->blendMode, snapshot->blendParameter);
    SetDrawFilter(snapshot->drawMode);
    // Selecting the target resets the camera and transforms, so it has to come before the three
    // saved matrices are set. The draw area follows it too, because it is clamped to the selected
    // target.
    SelectDrawTarget(snapshot->drawTarget);
    SetDrawArea(snapshot->drawArea[0], snapshot->drawArea[1], snapshot->drawArea[2], snapshot->drawArea[3]);
    SetWorldTransformD(snapshot->world);
    SetViewTransformD(snapshot->view);
    SetProjectionTransformD(snapshot->projection);
    return 0;
}
