// The device state cache: one setter per item, each doing nothing when the value is already
// the device's; the state objects made on demand (kept per standard description, one-off
// otherwise); and the re-application of everything after a present or a reset.
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/window/QvWindowEngine.h"

// ============================================================================================
// the blend-mode table (rows selected by the front end's draw settings)
// ============================================================================================
namespace {
// One table row, with its members in the order BlendDescOfRow passes them on: colour factors and
// operation first, then the alpha ones. The rows are filled by position, so moving a member would
// silently change the meaning of the table.
struct BlendRow {
    int enable;
    D3D11_BLEND src, dest;
    D3D11_BLEND_OP op;
    D3D11_BLEND srcAlpha, destAlpha;
    D3D11_BLEND_OP opAlpha;
};
// Short names that keep the table readable. Direct3D 11 refuses colour factors in the alpha slots,
// so rows using SC, ISC or IDC for colour take SA, ISA or IDA for alpha, and the row with DC uses
// ZERO and ONE there.
constexpr D3D11_BLEND ZERO = D3D11_BLEND_ZERO, ONE = D3D11_BLEND_ONE, SA = D3D11_BLEND_SRC_ALPHA,
                      ISA = D3D11_BLEND_INV_SRC_ALPHA, SC = D3D11_BLEND_SRC_COLOR, ISC = D3D11_BLEND_INV_SRC_COLOR,
                      IDC = D3D11_BLEND_INV_DEST_COLOR, IDA = D3D11_BLEND_INV_DEST_ALPHA, DC = D3D11_BLEND_DEST_COLOR;
constexpr D3D11_BLEND_OP ADD = D3D11_BLEND_OP_ADD, RSUB = D3D11_BLEND_OP_REV_SUBTRACT;
// The position of a row is its blend mode number, counted from 0, so rows must not be moved or
// inserted in the middle. Row 1 is plain alpha blending and row 2 is additive. RSUB computes
// destination minus source: in row 16, a source of 0.8 with alpha 0.5 over 0.9 gives 0.9 - 0.8 *
// 0.5 = 0.5.
const BlendRow kBlendRows[kBlendModeRows] = {
    {0, ONE, ZERO, ADD, ONE, ZERO, ADD},   {1, SA, ISA, ADD, SA, ISA, ADD},      {1, SA, ONE, ADD, SA, ONE, ADD},
    {1, IDC, ZERO, ADD, IDA, ZERO, ADD},   {1, ZERO, SC, ADD, ZERO, SA, ADD},    {1, SA, ONE, ADD, SA, ONE, ADD},
    {0, ONE, ZERO, ADD, ONE, ZERO, ADD},   {0, ONE, ZERO, ADD, ONE, ZERO, ADD},  {1, ZERO, ONE, ADD, ZERO, ONE, ADD},
    {1, IDC, ZERO, ADD, IDA, ZERO, ADD},   {1, SA, ISA, ADD, SA, ISA, ADD},      {1, ZERO, SC, ADD, ZERO, SA, ADD},
    {1, SA, ISA, ADD, SA, ISA, ADD},       {1, SA, ONE, ADD, SA, ONE, ADD},      {1, ONE, ZERO, ADD, ONE, ZERO, ADD},
    {1, ONE, ISA, ADD, ONE, ISA, ADD},     {1, SA, ONE, RSUB, SA, ONE, RSUB},    {1, ONE, ISA, ADD, ONE, ISA, ADD},
    {1, ONE, ONE, ADD, ONE, ONE, ADD},     {1, ONE, ONE, RSUB, ONE, ONE, RSUB},  {1, ONE, ISA, ADD, ONE, ISA, ADD},
    {1, ONE, ISA, ADD, ONE, ISA, ADD},     {1, ONE, ONE, ADD, ONE, ONE, ADD},    {1, ZERO, ZERO, ADD, ZERO, ZERO, ADD},
    {1, ONE, ISA, ADD, ONE, ISA, ADD},     {1, ONE, ONE, ADD, ZERO, ONE, ADD},   {1, DC, ISA, ADD, ZERO, ONE, ADD},
    {1, ZERO, ISC, ADD, ZERO, ISA, ADD},
};

// Expands a row into a full description. The row is not checked here; D3D11_SetBlendMode refuses
// bad ones beforehand. Alpha-to-coverage and independent blending stay off through the zero
// initialisation.
D3D11_BLEND_DESC BlendDescOfRow(int row) {
    D3D11_BLEND_DESC desc{};
    const BlendRow& r = kBlendRows[row];
    // Every target slot gets the same settings, so the unused ones hold defined values too and two
    // descriptions of the same row agree field by field.
    for (D3D11_RENDER_TARGET_BLEND_DESC& rt : desc.RenderTarget)
        rt = D3D11_RENDER_TARGET_BLEND_DESC{r.enable, r.src, r.dest, r.op, r.srcAlpha, r.destAlpha, r.opAlpha,
                                            D3D11_COLOR_WRITE_ENABLE_ALL};
    return desc;
}

// Compares raw bytes, so 0.0f and -0.0f count as different. For the setters, such a mismatch only
// costs a repeated send, while a match guarantees that the stored value is identical.
bool SameBytes(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size) == 0; }
}  // namespace

// ============================================================================================
// initial values
// ============================================================================================
void InitialDeviceState(DeviceStateCache& c) {
    // Zero is the starting value for whatever is not set below: no targets, textures, shaders or
    // buffers, lighting, fog and alpha test off, all lights disabled. The pointers in the cache
    // are borrowed, so wiping them releases nothing.
    std::memset(&c, 0, sizeof c);
    // The light view matrix is kept beside the cache, not in it, so the memset does not reach it.
    // It has to be reset before the light constants are next written, since they are computed
    // through it.
    MatrixIdentity(&g_D3D11.lightView);
    // Width and height fall back separately, so a missing height alone gives the configured width
    // by 480.
    const ScreenSettings settings = GetScreenSettings();
    c.viewport = D3D11_VIEWPORT{0, 0, static_cast<float>(settings.width > 0 ? settings.width : 640),
                                static_cast<float>(settings.height > 0 ? settings.height : 480), 0, 1};
    // The mode number and the description must change together: BlendObject uses a mode of 0 or
    // more as a table index and creates the object for that slot from the description.
    c.blendMode = 0;
    c.blendDesc = BlendDescOfRow(0);
    // Depth testing and writing start off. The stencil fields hold exactly what StandardDepth asks
    // for, so the starting description uses the shared table, at index 0 + 0 + (4 - 1) = 3.
    c.depthDesc.DepthEnable = FALSE;
    c.depthDesc.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ZERO;
    c.depthDesc.DepthFunc = D3D11_COMPARISON_LESS_EQUAL;
    c.depthDesc.StencilEnable = FALSE;
    c.depthDesc.StencilReadMask = 0xFF;
    c.depthDesc.StencilWriteMask = 0xFF;
    c.depthDesc.FrontFace = D3D11_DEPTH_STENCILOP_DESC{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                                       D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS};
    c.depthDesc.BackFace = c.depthDesc.FrontFace;
    // Solid fill, no culling, no bias, with depth clipping and multisampling on. These flags match
    // StandardRasterizer; changing one here would push each rasterizer change onto the one-off
    // path.
    c.rasterizerDesc = D3D11_RASTERIZER_DESC{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0.0f, 0.0f, TRUE, FALSE,
                                             TRUE, FALSE};
    for (SamplerSettings& sampler : c.samplers)
        sampler = SamplerSettings{D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP,
                                  D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP};
    // 16 is the only value with which SamplerObject uses its shared table.
    c.maxAnisotropy = 16;
    c.topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
    c.indexFormat = DXGI_FORMAT_R16_UINT;
    for (int i = 0; i < 4; ++i) {
        c.material.diffuse[i] = 1.0f;
        c.material.ambient[i] = 1.0f;
    }
    // Every light gets usable values although it is disabled: enabling one that was never set
    // gives a white light of kind 3 along +z, with a constant attenuation of 1.
    for (D3D11Light& light : c.lights) {
        light.kind = 3;
        light.direction[2] = 1.0f;
        for (int i = 0; i < 3; ++i) light.diffuse[i] = 1.0f;
        light.diffuse[3] = 1.0f;
        light.range = 1000.0f;
        light.attenuation0 = 1.0f;
    }
    c.fogStart = 0.0f;
    c.fogEnd = 1.0f;
    c.fogDensity = 1.0f;
    // The memset has cleared the other elements, so setting the diagonal is enough for an identity
    // matrix.
    for (int i = 0; i < 4; ++i) c.texCoordMatrix.m[i][i] = 1.0f;
    // Nothing has been bound for these values yet, so all state objects are marked as pending. The
    // sampler mask has one bit per texture stage.
    c.blendChanged = c.depthChanged = c.rasterizerChanged = 1;
    c.samplerChanged = 0xFFFFu;
}

// ============================================================================================
// the common constant buffers' share of the cache
// ============================================================================================
namespace {
void Copy4(float* out, const float* in) { std::memcpy(out, in, 16); }

// Rebuilds the whole constant record of one light from the cache. Position and direction go
// through lightView on the way, while the cache keeps them as the caller gave them, so a new view
// matrix can be applied later without being told the lights again.
void WriteLightConstants(int index) {
    const DeviceStateCache& c = g_D3D11.cache;
    const D3D11Light& l = c.lights[index];
    // Light records follow each other at kCommonLightSize bytes, so the address depends on the
    // index alone.
    float* out = CommonFloats(CB_Common, kCommonLightOffset + kCommonLightSize * index);
    Vector3 position, direction;
    Vec3TransformPoint(&position, Vector3{l.position[0], l.position[1], l.position[2]}, g_D3D11.lightView);
    Vec3TransformDirection(&direction, Vector3{l.direction[0], l.direction[1], l.direction[2]}, g_D3D11.lightView);
    // Seven groups of four floats, 112 bytes, in the order the shaders read. The last float is the
    // light's kind, or 0 when the light is disabled; D3D11_SetLight refuses kind 0, so the two
    // cannot be confused.
    float record[28] = {position.x, position.y, position.z, 1.0f,
                        direction.x, direction.y, direction.z, 0.0f,
                        l.diffuse[0], l.diffuse[1], l.diffuse[2], l.diffuse[3],
                        l.specular[0], l.specular[1], l.specular[2], l.specular[3],
                        l.ambient[0], l.ambient[1], l.ambient[2], l.ambient[3],
                        l.range, l.falloff, l.attenuation0, l.attenuation1,
                        l.attenuation2, l.theta, l.phi,
                        c.lightEnabled[index] ? static_cast<float>(l.kind) : 0.0f};
    std::memcpy(out, record, sizeof record);
    MarkCommonDirty(CB_Common);
}

// Writes the material together with the scene's ambient colour, because the constants hold only
// their combination. Both D3D11_SetMaterial and D3D11_SetAmbientColour therefore end here.
void WriteMaterialConstants() {
    const DeviceStateCache& c = g_D3D11.cache;
    Copy4(CommonFloats(CB_Common, kCommonMaterialDiffuse), c.material.diffuse);
    // The specular power travels in the fourth component, so the alpha of the material's specular
    // colour is not passed on.
    float specular[4] = {c.material.specular[0], c.material.specular[1], c.material.specular[2], c.material.power};
    Copy4(CommonFloats(CB_Common, kCommonMaterialSpecular), specular);
    float ambient[4];
    // Folded into one colour on the CPU: scene ambient 0.2, material ambient 1.0 and emissive 0.1
    // give 0.2 * 1.0 + 0.1 = 0.3.
    for (int i = 0; i < 4; ++i) ambient[i] = c.ambient[i] * c.material.ambient[i] + c.material.emissive[i];
    Copy4(CommonFloats(CB_Common, kCommonAmbient), ambient);
    MarkCommonDirty(CB_Common);
}

// Writes the fog values and also the lighting flag, which shares a group of constants with the fog
// mode. That is why D3D11_SetLighting calls this method.
void WriteFogConstants() {
    const DeviceStateCache& c = g_D3D11.cache;
    float* flags = CommonFloats(CB_Common, kCommonFlagsOffset);
    flags[0] = c.lighting ? 1.0f : 0.0f;
    // Fog that is switched off and fog mode 0 both arrive as 0, so the shaders need to look at one
    // number only.
    flags[1] = c.fogEnable ? static_cast<float>(c.fogMode) : 0.0f;
    float range = c.fogEnd - c.fogStart;
    if (range == 0.0f) range = 1e-6f;   // a zero range would divide by zero: fog jumps at the end
    // The first two values turn linear fog into one multiply and add: x + y * d equals (end - d) /
    // range. With start 10 and end 50 they are 1.25 and -0.025, so at distance 30 the result is
    // 1.25 - 0.75 = 0.5.
    float fog[4] = {c.fogEnd / range, -1.0f / range, c.fogDensity, 2.71828f};
    Copy4(CommonFloats(CB_Common, kCommonFog), fog);
    Copy4(CommonFloats(CB_Common, kCommonFogColour), c.fogColour);
    MarkCommonDirty(CB_Common);
}

// The alpha reference is cached as an integer from 0 to 255 and scaled to the 0 to 1 range of
// shader colours here: 128 becomes about 0.502.
void WritePixelBaseConstants() {
    const DeviceStateCache& c = g_D3D11.cache;
    float alphaTest[4] = {static_cast<float>(c.alphaTestReference) / 255.0f, static_cast<float>(c.alphaTestFunc), 0, 0};
    Copy4(CommonFloats(CB_PSBase, kPSBaseAlphaTest), alphaTest);
    Copy4(CommonFloats(CB_PSBase, kPSBaseFactorColour), c.factorColour);
    Copy4(CommonFloats(CB_PSBase, kPSBaseMultipliedAlpha), c.multipliedAlpha);
    MarkCommonDirty(CB_PSBase);
}

// Stores the matrix transposed, so element m[3][0] lands in float 3. D3D11_SetBaseMatrix uses the
// same layout for its matrices.
void WriteTexCoordConstants() {
    float* out = CommonFloats(CB_OtherMatrix, kOtherMatrixTexCoord);
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) out[row * 4 + col] = g_D3D11.cache.texCoordMatrix.m[col][row];
    MarkCommonDirty(CB_OtherMatrix);
}

// Rewrites all constants that can be derived from the cache. The matrices in CB_Base are not among
// them: they have no cached copy, and the buffer's own CPU data is their only record.
void WriteAllCacheConstants() {
    WriteMaterialConstants();
    for (int i = 0; i < kLightSlots; ++i) WriteLightConstants(i);
    WriteFogConstants();
    WritePixelBaseConstants();
    WriteTexCoordConstants();
}
}  // namespace

// ============================================================================================
// setters
// ============================================================================================
namespace {
// The shape of every setter: no device -> -1; the cached value and no force -> nothing;
// otherwise draw out the batch under the old state and send the new value.
template <class Send>
inline int Change(bool same, Send send) {
    // This has to come first, because the send step uses the device context. A skipped value and a
    // sent one both return 0, so callers cannot tell them apart.
    if (!g_D3D11.device) return -1;
    if (same && !g_D3D11.force) return 0;
    // Vertices gathered so far belong to the old state. Flushing after the send would draw them
    // with the new one.
    FlushStandardVertices(-1);
    send();
    return 0;
}

// Direct3D 11 binds all colour targets and the depth view in a single call, so changing one of
// them means sending the whole set again.
void SendTargets() {
    DeviceStateCache& c = g_D3D11.cache;
    g_D3D11.context->OMSetRenderTargets(kStateRenderTargets, c.targets, c.depthView);
}
}  // namespace

// The argument may be the cached viewport itself, as in ReapplyAllStates; the assignment then
// changes nothing and the forced send still happens.
int D3D11_SetViewport(const D3D11_VIEWPORT& v) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(&c.viewport, &v, sizeof v), [&] {
        c.viewport = v;
        g_D3D11.context->RSSetViewports(1, &c.viewport);
    });
}

// Stores both pointers without taking a reference, so the owner must call ForgetCachedTarget when
// a view goes away. The texture is not sent to the device; it is kept so that
// GetBoundTargetTexture can report it.
int D3D11_SetRenderTarget(int slot, ID3D11Texture2D* texture, ID3D11RenderTargetView* view) {
    if (slot < 0 || slot >= kStateRenderTargets) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.targets[slot] == view && c.targetTextures[slot] == texture, [&] {
        c.targets[slot] = view;
        c.targetTextures[slot] = view ? texture : nullptr;
        SendTargets();
    });
}

int D3D11_SetDepthStencilView(ID3D11DepthStencilView* view) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.depthView == view, [&] {
        c.depthView = view;
        SendTargets();
    });
}

// Only records the choice. The state object is looked up and bound in ApplyPendingStates, so
// several changes between two draws cost one bind.
int D3D11_SetBlendMode(int row) {
    if (row < 0 || row >= kBlendModeRows) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.blendMode == row, [&] {
        c.blendMode = row;
        c.blendDesc = BlendDescOfRow(row);
        c.blendChanged = 1;
    });
}

// Takes a description from outside the table. Mode -1 marks it as such and sends BlendObject down
// its one-off path. A table row with identical bytes still counts as a change, because the mode
// number differs.
int D3D11_SetBlendDesc(const D3D11_BLEND_DESC& desc) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.blendMode < 0 && SameBytes(&c.blendDesc, &desc, sizeof desc), [&] {
        c.blendMode = -1;
        c.blendDesc = desc;
        c.blendChanged = 1;
    });
}

int D3D11_SetDepthEnable(int on) {
    DeviceStateCache& c = g_D3D11.cache;
    // Reduced to exactly TRUE or FALSE, so that two different non-zero arguments compare as equal
    // to the cached value.
    BOOL value = on ? TRUE : FALSE;
    return Change(c.depthDesc.DepthEnable == value, [&] {
        c.depthDesc.DepthEnable = value;
        c.depthChanged = 1;
    });
}

int D3D11_SetDepthWrite(int on) {
    DeviceStateCache& c = g_D3D11.cache;
    D3D11_DEPTH_WRITE_MASK value = on ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
    return Change(c.depthDesc.DepthWriteMask == value, [&] {
        c.depthDesc.DepthWriteMask = value;
        c.depthChanged = 1;
    });
}

int D3D11_SetDepthFunc(D3D11_COMPARISON_FUNC func) {
    // DepthObject uses the function minus 1 as part of a table index, so a value outside 1 to 8
    // would select the wrong slot.
    if (func < D3D11_COMPARISON_NEVER || func > D3D11_COMPARISON_ALWAYS) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.depthDesc.DepthFunc == func, [&] {
        c.depthDesc.DepthFunc = func;
        c.depthChanged = 1;
    });
}

// Any bias other than 0 fails StandardRasterizer, so the state object is then made as a one-off.
// Alternating between two biases creates a new object on each change.
int D3D11_SetDepthBias(int bias) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.rasterizerDesc.DepthBias == bias, [&] {
        c.rasterizerDesc.DepthBias = bias;
        c.rasterizerChanged = 1;
    });
}

int D3D11_SetFillMode(D3D11_FILL_MODE mode) {
    if (mode != D3D11_FILL_SOLID && mode != D3D11_FILL_WIREFRAME) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.rasterizerDesc.FillMode == mode, [&] {
        c.rasterizerDesc.FillMode = mode;
        c.rasterizerChanged = 1;
    });
}

int D3D11_SetCullMode(D3D11_CULL_MODE mode) {
    // The three modes are numbered 1 to 3, and RasterizerObject relies on that range for its
    // index.
    if (mode < D3D11_CULL_NONE || mode > D3D11_CULL_BACK) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.rasterizerDesc.CullMode == mode, [&] {
        c.rasterizerDesc.CullMode = mode;
        c.rasterizerChanged = 1;
    });
}

// The filter is not range-checked, since an unusual one cannot spoil the table index:
// StandardFilterIndex gives -1 for it and SamplerObject makes a one-off.
int D3D11_SetSamplerFilter(int stage, D3D11_FILTER filter) {
    if (stage < 0 || stage >= kStateTextureStages) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.samplers[stage].filter == filter, [&] {
        c.samplers[stage].filter = filter;
        // One bit per stage, so only the samplers that changed are bound again: stage 3 sets bit
        // value 8.
        c.samplerChanged |= 1u << stage;
    });
}

int D3D11_SetSamplerAddress(int stage, D3D11_TEXTURE_ADDRESS_MODE u, D3D11_TEXTURE_ADDRESS_MODE v,
                            D3D11_TEXTURE_ADDRESS_MODE w) {
    if (stage < 0 || stage >= kStateTextureStages) return -1;
    // The modes are numbered 1 to 5, and SamplerObject uses each one, minus 1, as a base-5 digit.
    // One bad mode rejects the whole call before anything is stored.
    for (D3D11_TEXTURE_ADDRESS_MODE mode : {u, v, w})
        if (mode < D3D11_TEXTURE_ADDRESS_WRAP || mode > D3D11_TEXTURE_ADDRESS_MIRROR_ONCE) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    SamplerSettings& s = c.samplers[stage];
    return Change(s.u == u && s.v == v && s.w == w, [&] {
        s.u = u;
        s.v = v;
        s.w = w;
        c.samplerChanged |= 1u << stage;
    });
}

// The limit is part of every sampler description, so all stages are marked. Any value but 16 also
// moves all of them off the shared table.
int D3D11_SetMaxAnisotropy(int maxAnisotropy) {
    if (maxAnisotropy < 1 || maxAnisotropy > 16) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.maxAnisotropy == maxAnisotropy, [&] {
        c.maxAnisotropy = maxAnisotropy;
        c.samplerChanged = 0xFFFFu;
    });
}

// Sent at once rather than left pending, and to the pixel stage only. The view is borrowed;
// ForgetCachedTexture or UnbindTexture must clear it before it is released.
int D3D11_SetTexture(int stage, ID3D11ShaderResourceView* view) {
    if (stage < 0 || stage >= kStateTextureStages) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.textures[stage] == view, [&] {
        c.textures[stage] = view;
        g_D3D11.context->PSSetShaderResources(static_cast<UINT>(stage), 1, &c.textures[stage]);
    });
}

int D3D11_SetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.topology == topology, [&] {
        c.topology = topology;
        g_D3D11.context->IASetPrimitiveTopology(topology);
    });
}

int D3D11_SetInputLayout(ID3D11InputLayout* layout) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.inputLayout == layout, [&] {
        c.inputLayout = layout;
        g_D3D11.context->IASetInputLayout(layout);
    });
}

// As with the other shader setters, null is a valid value and unbinds the stage. The pointer is
// borrowed, and ForgetCachedShader drops it.
int D3D11_SetVertexShader(ID3D11VertexShader* shader) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.vertexShader == shader, [&] {
        c.vertexShader = shader;
        g_D3D11.context->VSSetShader(shader, nullptr, 0);
    });
}

int D3D11_SetGeometryShader(ID3D11GeometryShader* shader) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.geometryShader == shader, [&] {
        c.geometryShader = shader;
        g_D3D11.context->GSSetShader(shader, nullptr, 0);
    });
}

int D3D11_SetPixelShader(ID3D11PixelShader* shader) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.pixelShader == shader, [&] {
        c.pixelShader = shader;
        g_D3D11.context->PSSetShader(shader, nullptr, 0);
    });
}

// The stride is compared along with the buffer, because the same buffer may be read again with
// another vertex size. Only input slot 0 is used, from offset 0.
int D3D11_SetVertexBuffer(ID3D11Buffer* buffer, int stride) {
    if (stride < 0) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.vertexBuffer == buffer && c.vertexStride == stride, [&] {
        c.vertexBuffer = buffer;
        c.vertexStride = stride;
        UINT strides = static_cast<UINT>(stride), offset = 0;
        g_D3D11.context->IASetVertexBuffers(0, 1, &c.vertexBuffer, &strides, &offset);
    });
}

int D3D11_SetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format) {
    // These two are the index formats that Direct3D 11 accepts.
    if (format != DXGI_FORMAT_R16_UINT && format != DXGI_FORMAT_R32_UINT) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.indexBuffer == buffer && c.indexFormat == format, [&] {
        c.indexBuffer = buffer;
        c.indexFormat = format;
        g_D3D11.context->IASetIndexBuffer(buffer, format, 0);
    });
}

// Like the other constant setters below, it changes only the CPU copy and marks the buffer dirty.
// The upload waits for ApplyPendingStates, so a run of such calls shares one upload.
int D3D11_SetMaterial(const D3D11Material& material) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(&c.material, &material, sizeof material), [&] {
        c.material = material;
        WriteMaterialConstants();
    });
}

int D3D11_SetLight(int index, const D3D11Light& light) {
    // Kind 0 is refused because in the constants it stands for a disabled light.
    if (index < 0 || index >= kLightSlots || light.kind < 1 || light.kind > 3) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(&c.lights[index], &light, sizeof light), [&] {
        c.lights[index] = light;
        WriteLightConstants(index);
    });
}

// Setting a light does not enable it, and disabling it keeps its values. The record is rewritten
// in full, though only its last float differs.
int D3D11_SetLightEnable(int index, int on) {
    if (index < 0 || index >= kLightSlots) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    on = on ? 1 : 0;
    return Change(c.lightEnabled[index] == on, [&] {
        c.lightEnabled[index] = on;
        WriteLightConstants(index);
    });
}

int D3D11_SetLighting(int on) {
    DeviceStateCache& c = g_D3D11.cache;
    on = on ? 1 : 0;
    return Change(c.lighting == on, [&] {
        c.lighting = on;
        WriteFogConstants();
    });
}

// The ambient colour has no constant of its own: it is multiplied into the material's, so the
// material constants are rewritten.
int D3D11_SetAmbientColour(const float rgba[4]) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(c.ambient, rgba, 16), [&] {
        Copy4(c.ambient, rgba);
        WriteMaterialConstants();
    });
}

int D3D11_SetFogEnable(int on) {
    DeviceStateCache& c = g_D3D11.cache;
    on = on ? 1 : 0;
    return Change(c.fogEnable == on, [&] {
        c.fogEnable = on;
        WriteFogConstants();
    });
}

int D3D11_SetFogColour(const float rgba[4]) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(c.fogColour, rgba, 16), [&] {
        Copy4(c.fogColour, rgba);
        WriteFogConstants();
    });
}

// Mode 0 is accepted and looks the same to the shaders as fog being switched off.
int D3D11_SetFogMode(int mode) {
    if (mode < 0 || mode > 3) return -1;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.fogMode == mode, [&] {
        c.fogMode = mode;
        WriteFogConstants();
    });
}

int D3D11_SetFogStartEnd(float start, float end) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.fogStart == start && c.fogEnd == end, [&] {
        c.fogStart = start;
        c.fogEnd = end;
        WriteFogConstants();
    });
}

int D3D11_SetFogDensity(float density) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.fogDensity == density, [&] {
        c.fogDensity = density;
        WriteFogConstants();
    });
}

int D3D11_SetAlphaTest(int func, int reference) {
    if (func < 0 || func > 7) return -1;
    // Clamped before the comparison, so that 300 and 255 count as the same value and cause no
    // second flush.
    reference = reference < 0 ? 0 : reference > 255 ? 255 : reference;
    DeviceStateCache& c = g_D3D11.cache;
    return Change(c.alphaTestFunc == func && c.alphaTestReference == reference, [&] {
        c.alphaTestFunc = func;
        c.alphaTestReference = reference;
        WritePixelBaseConstants();
    });
}

int D3D11_SetFactorColour(const float rgba[4]) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(c.factorColour, rgba, 16), [&] {
        Copy4(c.factorColour, rgba);
        WritePixelBaseConstants();
    });
}

int D3D11_SetMultipliedAlphaColour(const float rgba[4]) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(c.multipliedAlpha, rgba, 16), [&] {
        Copy4(c.multipliedAlpha, rgba);
        WritePixelBaseConstants();
    });
}

int D3D11_SetTextureCoordMatrix(const Matrix4& matrix) {
    DeviceStateCache& c = g_D3D11.cache;
    return Change(SameBytes(&c.texCoordMatrix, &matrix, sizeof matrix), [&] {
        c.texCoordMatrix = matrix;
        WriteTexCoordConstants();
    });
}

// Bypasses Change because the cache holds no copy: the new matrix is compared with the buffer's
// CPU data, and the force flag has no effect. The offset is in bytes, must be a multiple of 16 and
// must leave room for 64 bytes within 256, so 192 is the highest.
int D3D11_SetBaseMatrix(int byteOffset, const Matrix4& matrix) {
    if (!g_D3D11.device || byteOffset < 0 || byteOffset % 16 != 0 || byteOffset + 64 > 256) return -1;
    float transposed[16];
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) transposed[row * 4 + col] = matrix.m[col][row];
    float* out = CommonFloats(CB_Base, byteOffset);
    // The comparison uses the transposed form, since that is how the buffer stores it.
    if (SameBytes(out, transposed, sizeof transposed)) return 0;
    FlushStandardVertices(-1);
    std::memcpy(out, transposed, sizeof transposed);
    MarkCommonDirty(CB_Base);
    return 0;
}

// Each light record holds values already transformed by this matrix, so a new one means rewriting
// them all, disabled lights included. The matrix has to be stored before the loop, as
// WriteLightConstants reads it from there.
int D3D11_SetLightViewMatrix(const Matrix4& view) {
    if (!g_D3D11.device) return -1;
    if (SameBytes(&g_D3D11.lightView, &view, sizeof view)) return 0;
    FlushStandardVertices(-1);
    g_D3D11.lightView = view;
    for (int i = 0; i < kLightSlots; ++i) WriteLightConstants(i);
    return 0;
}

// The counterpart of D3D11_SetBaseMatrix for 48-byte matrices, with 208 as the highest offset. The
// bytes are copied without transposing, so the matrix must already have the layout the shaders
// expect.
int D3D11_SetBaseAffine(int byteOffset, const Affine34& matrix) {
    if (!g_D3D11.device || byteOffset < 0 || byteOffset % 16 != 0 || byteOffset + 48 > 256) return -1;
    float* out = CommonFloats(CB_Base, byteOffset);
    if (SameBytes(out, &matrix, sizeof matrix)) return 0;
    FlushStandardVertices(-1);
    std::memcpy(out, &matrix, sizeof matrix);
    MarkCommonDirty(CB_Base);
    return 0;
}

ID3D11RenderTargetView* D3D11_GetRenderTarget(int slot) {
    return slot >= 0 && slot < kStateRenderTargets ? g_D3D11.cache.targets[slot] : nullptr;
}
// Points into the live cache, so the contents change with the next D3D11_SetViewport. Copy the
// viewport to restore it later.
const D3D11_VIEWPORT* D3D11_GetViewport() { return &g_D3D11.cache.viewport; }
// Gives -1 while a description from D3D11_SetBlendDesc is active; D3D11_SetBlendMode refuses that
// value, so such a state cannot be restored through the number.
int D3D11_GetBlendMode() { return g_D3D11.cache.blendMode; }

// Clears the view from every slot that holds it. Unlike the other Forget functions it also tells
// the device, through one SendTargets call after the loop, however many slots matched.
void ForgetCachedTarget(ID3D11RenderTargetView* view) {
    if (!view) return;
    DeviceStateCache& c = g_D3D11.cache;
    bool bound = false;
    for (int i = 0; i < kStateRenderTargets; ++i)
        if (c.targets[i] == view) {
            c.targets[i] = nullptr;
            c.targetTextures[i] = nullptr;
            bound = true;
        }
    if (bound && g_D3D11.context) SendTargets();
}

// ============================================================================================
// state objects
// ============================================================================================
namespace {
// True when only depth enable, depth write and the comparison can differ from the defaults. That
// leaves 2 * 2 * 8 = 32 combinations, few enough for a table. A new depth setting must be tested
// here, or it would share a slot with descriptions that lack it.
bool StandardDepth(const D3D11_DEPTH_STENCIL_DESC& d) {
    return !d.StencilEnable && d.StencilReadMask == 0xFF && d.StencilWriteMask == 0xFF &&
           d.FrontFace.StencilFailOp == D3D11_STENCIL_OP_KEEP && d.FrontFace.StencilDepthFailOp == D3D11_STENCIL_OP_KEEP &&
           d.FrontFace.StencilPassOp == D3D11_STENCIL_OP_KEEP && d.FrontFace.StencilFunc == D3D11_COMPARISON_ALWAYS &&
           SameBytes(&d.FrontFace, &d.BackFace, sizeof d.FrontFace);
}

// The same idea for the rasterizer: only fill mode and cull mode may vary, which gives 2 * 3 = 6
// combinations.
bool StandardRasterizer(const D3D11_RASTERIZER_DESC& r) {
    return !r.FrontCounterClockwise && r.DepthBias == 0 && r.DepthBiasClamp == 0.0f && r.SlopeScaledDepthBias == 0.0f &&
           r.DepthClipEnable && !r.ScissorEnable && r.MultisampleEnable && !r.AntialiasedLineEnable;
}

// Mip levels are not limited and not biased. The border colour stays zero from the initialisation,
// so border addressing reads transparent black.
D3D11_SAMPLER_DESC SamplerDesc(const SamplerSettings& s, int maxAnisotropy) {
    D3D11_SAMPLER_DESC desc{};
    desc.Filter = s.filter;
    desc.AddressU = s.u;
    desc.AddressV = s.v;
    desc.AddressW = s.w;
    desc.MipLODBias = 0.0f;
    desc.MaxAnisotropy = static_cast<UINT>(maxAnisotropy);
    desc.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
    desc.MinLOD = -D3D11_FLOAT32_MAX;
    desc.MaxLOD = D3D11_FLOAT32_MAX;
    return desc;
}

// Gives the leading digit of the sampler table index, or -1 for filters that have no place in the
// table.
int StandardFilterIndex(D3D11_FILTER filter) {
    switch (filter) {
    case D3D11_FILTER_MIN_MAG_MIP_POINT: return 0;
    case D3D11_FILTER_MIN_MAG_MIP_LINEAR: return 1;
    case D3D11_FILTER_ANISOTROPIC: return 2;
    default: return -1;
    }
}

// Returns the object for the cached description, or null if it cannot be made. Objects in the
// table are created once and kept until ReleaseStateObjectTables; a one-off is replaced by the
// next one.
ID3D11BlendState* BlendObject() {
    D3D11BackendState& s = g_D3D11;
    const DeviceStateCache& c = s.cache;
    if (c.blendMode >= 0) {
        int variant = c.blendDesc.AlphaToCoverageEnable ? 1 : 0;
        // A reference to the slot, so creation fills the table directly. After a failure the slot
        // is null again and the next call makes another attempt.
        ID3D11BlendState*& slot = s.blendTable[c.blendMode][variant];
        if (!slot && FAILED(D3D11Device_CreateBlendState(&c.blendDesc, &slot))) {
            slot = nullptr;
            LogText(u"ID3D11BlendState の作成に失敗しました　箇所２\n");
        }
        return slot;
    }
    // The previous one-off is dropped first, so at most one exists at a time.
    D3D11Release(s.blendOneOff);
    if (FAILED(D3D11Device_CreateBlendState(&c.blendDesc, &s.blendOneOff))) {
        s.blendOneOff = nullptr;
        LogText(u"ID3D11BlendState の作成に失敗しました　箇所１\n");
    }
    return s.blendOneOff;
}

ID3D11DepthStencilState* DepthObject() {
    D3D11BackendState& s = g_D3D11;
    const D3D11_DEPTH_STENCIL_DESC& d = s.cache.depthDesc;
    if (StandardDepth(d)) {
        // Packs the three varying settings into 0 to 31. Testing on, writing on and LESS_EQUAL (4)
        // give 16 + 8 + 3 = 27.
        int index = (d.DepthEnable ? 16 : 0) + (d.DepthWriteMask ? 8 : 0) + (static_cast<int>(d.DepthFunc) - 1);
        ID3D11DepthStencilState*& slot = s.depthTable[index];
        if (!slot && FAILED(D3D11Device_CreateDepthStencilState(&d, &slot))) {
            slot = nullptr;
            LogText(u"ID3D11DepthStencilState の作成に失敗しました　箇所２\n");
        }
        return slot;
    }
    D3D11Release(s.depthOneOff);
    if (FAILED(D3D11Device_CreateDepthStencilState(&d, &s.depthOneOff))) {
        s.depthOneOff = nullptr;
        LogText(u"ID3D11DepthStencilState の作成に失敗しました　箇所１\n");
    }
    return s.depthOneOff;
}

ID3D11RasterizerState* RasterizerObject() {
    D3D11BackendState& s = g_D3D11;
    const D3D11_RASTERIZER_DESC& r = s.cache.rasterizerDesc;
    if (StandardRasterizer(r)) {
        // Wireframe takes slots 0 to 2 and solid 3 to 5, by cull mode: solid with back-face
        // culling (3) gives 3 + 2 = 5.
        int index = (r.FillMode == D3D11_FILL_SOLID ? 3 : 0) + (static_cast<int>(r.CullMode) - 1);
        ID3D11RasterizerState*& slot = s.rasterizerTable[index];
        if (!slot && FAILED(D3D11Device_CreateRasterizerState(&r, &slot))) {
            slot = nullptr;
            LogText(u"ID3D11RasterizerState の作成に失敗しました　箇所２\n");
        }
        return slot;
    }
    D3D11Release(s.rasterizerOneOff);
    if (FAILED(D3D11Device_CreateRasterizerState(&r, &s.rasterizerOneOff))) {
        s.rasterizerOneOff = nullptr;
        LogText(u"ID3D11RasterizerState の作成に失敗しました　箇所１\n");
    }
    return s.rasterizerOneOff;
}

ID3D11SamplerState* SamplerObject(int stage) {
    D3D11BackendState& s = g_D3D11;
    const SamplerSettings& settings = s.cache.samplers[stage];
    D3D11_SAMPLER_DESC desc = SamplerDesc(settings, s.cache.maxAnisotropy);
    int filter = StandardFilterIndex(settings.filter);
    if (filter >= 0 && s.cache.maxAnisotropy == 16) {
        // A number with the filter as leading digit and three base-5 digits for the address modes,
        // 375 values in all. Linear filtering with wrapping (1) on each axis gives 125;
        // anisotropic with clamping (3) gives ((2 * 5 + 2) * 5 + 2) * 5 + 2 = 312.
        int index = ((filter * 5 + (settings.u - 1)) * 5 + (settings.v - 1)) * 5 + (settings.w - 1);
        ID3D11SamplerState*& slot = s.samplerTable[index];
        if (!slot && FAILED(D3D11Device_CreateSamplerState(&desc, &slot))) {
            slot = nullptr;
            LogText(u"ID3D11SamplerState の作成に失敗しました　箇所２\n");
        }
        return slot;
    }
    // A one-off sampler may still be bound in this stage: release it only after the new bind.
    ID3D11SamplerState* previous = s.samplerOneOff[stage];
    // Made in a local first, so that a failure leaves the stage's earlier one-off stored and
    // bound.
    ID3D11SamplerState* made = nullptr;
    if (FAILED(D3D11Device_CreateSamplerState(&desc, &made))) {
        LogText(u"ID3D11SamplerState の作成に失敗しました　箇所１\n");
        return nullptr;
    }
    s.samplerOneOff[stage] = made;
    // ApplyPendingStates binds the returned sampler once more; the bind here exists only so that
    // the old one can be released.
    if (previous) {
        s.context->PSSetSamplers(static_cast<UINT>(stage), 1, &made);
        D3D11Release(previous);
    }
    return made;
}
}  // namespace

// Releases the tables and the one-offs. The changed flags are not touched, so the states must be
// marked again before the next draw, as ReapplyAllStates does.
void ReleaseStateObjectTables() {
    D3D11BackendState& s = g_D3D11;
    for (auto& row : s.blendTable)
        for (ID3D11BlendState*& state : row) D3D11Release(state);
    D3D11Release(s.blendOneOff);
    for (ID3D11DepthStencilState*& state : s.depthTable) D3D11Release(state);
    D3D11Release(s.depthOneOff);
    for (ID3D11RasterizerState*& state : s.rasterizerTable) D3D11Release(state);
    D3D11Release(s.rasterizerOneOff);
    for (ID3D11SamplerState*& state : s.samplerTable) D3D11Release(state);
    for (ID3D11SamplerState*& state : s.samplerOneOff) D3D11Release(state);
    // These are plain copies of pointers whose references the tables or one-offs held, so they are
    // cleared and not released.
    s.boundBlend = nullptr;
    s.boundDepth = nullptr;
    s.boundRasterizer = nullptr;
    for (ID3D11SamplerState*& state : s.boundSamplers) state = nullptr;
}

// Brings the device in line with the cache and has to run before a draw. Each flag is cleared only
// after its bind, so an object that could not be made stays pending for the next call. A failure
// returns at once, leaving later states and the constant uploads undone, so -1 means the device is
// not ready to draw.
int ApplyPendingStates() {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    DeviceStateCache& c = s.cache;
    if (c.blendChanged) {
        ID3D11BlendState* object = BlendObject();
        if (!object) return -1;
        // The blend factor is fixed at white, so a custom description that uses the factor blends
        // with 1. No table row uses it.
        static const float kFactor[4] = {1, 1, 1, 1};
        s.context->OMSetBlendState(object, kFactor, 0xFFFFFFFFu);
        s.boundBlend = object;
        c.blendChanged = 0;
    }
    if (c.depthChanged) {
        ID3D11DepthStencilState* object = DepthObject();
        if (!object) return -1;
        s.context->OMSetDepthStencilState(object, 0);
        s.boundDepth = object;
        c.depthChanged = 0;
    }
    if (c.rasterizerChanged) {
        ID3D11RasterizerState* object = RasterizerObject();
        if (!object) return -1;
        s.context->RSSetState(object);
        s.boundRasterizer = object;
        c.rasterizerChanged = 0;
    }
    // Visits the set bits from the lowest up: a mask of binary 1010 handles stages 1 and 3. The
    // loop works on a copy, while the cached mask loses each bit only once that stage is bound.
    for (uint32_t pending = c.samplerChanged; pending; pending &= pending - 1) {
        int stage = __builtin_ctz(pending);
        ID3D11SamplerState* object = SamplerObject(stage);
        if (!object) return -1;
        s.context->PSSetSamplers(static_cast<UINT>(stage), 1, &object);
        s.boundSamplers[stage] = object;
        c.samplerChanged &= ~(1u << stage);
    }
    // Constants go last, after the setters have gathered their changes in the CPU copies. Null
    // entries are skipped.
    for (D3D11ConstantBuffer* buffer : s.common)
        if (buffer && buffer->dirty) UpdateConstantBuffer(buffer);
    return 0;
}

// Sends the whole cache to the device regardless of what it holds. Directly bound items go through
// their setters with their own cached values; state objects and constants go through the pending
// flags.
int ReapplyAllStates() {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    FlushStandardVertices(-1);
    DeviceStateCache& c = s.cache;
    // Without this, each setter below would find its value unchanged and send nothing. It must be
    // cleared again on the way out, so nothing in between may return early.
    s.force = 1;
    D3D11_SetViewport(c.viewport);
    D3D11_SetDepthStencilView(c.depthView);   // sends the render targets with it
    D3D11_SetPrimitiveTopology(c.topology);
    D3D11_SetInputLayout(c.inputLayout);
    D3D11_SetVertexShader(c.vertexShader);
    D3D11_SetGeometryShader(c.geometryShader);
    D3D11_SetPixelShader(c.pixelShader);
    D3D11_SetVertexBuffer(c.vertexBuffer, c.vertexStride);
    if (c.indexBuffer) D3D11_SetIndexBuffer(c.indexBuffer, c.indexFormat);
    for (int stage = 0; stage < kStateTextureStages; ++stage) D3D11_SetTexture(stage, c.textures[stage]);
    c.blendChanged = c.depthChanged = c.rasterizerChanged = 1;
    c.samplerChanged = 0xFFFFu;
    WriteAllCacheConstants();
    // Marks every common buffer, including those that WriteAllCacheConstants does not fill, such
    // as CB_Base, whose CPU data is still valid and only has to be uploaded again.
    for (D3D11ConstantBuffer* buffer : s.common)
        if (buffer) buffer->dirty = 1;
    // The result is kept rather than returned, so that after a failure the buffers are still bound
    // and the force flag is still cleared.
    int result = ApplyPendingStates();
    // The order in these arrays is the slot number in the shaders. Slot 4, used by the model
    // constants, is not bound here.
    D3D11ConstantBuffer* vs[4] = {s.common[CB_Common], s.common[CB_Base], s.common[CB_OtherMatrix],
                                  s.common[CB_LocalWorldMatrix]};
    D3D11ConstantBuffer* ps[4] = {s.common[CB_Common], s.common[CB_PSBase], s.common[CB_PSOther], s.common[CB_PSFilter]};
    if (vs[0]) {
        BindVSConstantBuffers(0, 4, vs);
        BindPSConstantBuffers(0, 4, ps);
    }
    s.force = 0;
    return result;
}

// Returns the cache to its initial values and sends them. The waiting vertices are flushed first,
// because they need the state that is about to be wiped.
int ResetDeviceState() {
    D3D11BackendState& s = g_D3D11;
    if (!s.device) return -1;
    FlushStandardVertices(-1);
    InitialDeviceState(s.cache);
    // The wipe removed the render targets, so slot 0 is given a back buffer again: the sub back
    // buffer if there is one, otherwise that of the first window. With neither, no colour target
    // is bound.
    if (s.subBackBuffer.target) {
        s.cache.targetTextures[0] = s.subBackBuffer.texture;
        s.cache.targets[0] = s.subBackBuffer.target;
    } else if (s.windows[0].used) {
        s.cache.targetTextures[0] = s.windows[0].backBuffer;
        s.cache.targets[0] = s.windows[0].backBufferRTV;
    }
    s.cache.depthView = s.depth.view;
    return ReapplyAllStates();
}

// ============================================================================================
// for the model renderer
// ============================================================================================
void ForgetCachedBuffer(ID3D11Buffer* buffer) {
    // The setters recognise a buffer by its address. A new buffer may be given the address of a
    // released one, and the setter would then skip a bind that is needed. Only the cache is
    // cleared; the device is not told.
    if (!buffer) return;
    if (g_D3D11.cache.vertexBuffer == buffer) g_D3D11.cache.vertexBuffer = nullptr;
    if (g_D3D11.cache.indexBuffer == buffer) g_D3D11.cache.indexBuffer = nullptr;
}

// Same reason as for buffers: a stale address could match a new shader. Null is ignored.
void ForgetCachedShader(ID3D11VertexShader* shader) {
    if (shader && g_D3D11.cache.vertexShader == shader) g_D3D11.cache.vertexShader = nullptr;
}

void ForgetCachedShader(ID3D11PixelShader* shader) {
    if (shader && g_D3D11.cache.pixelShader == shader) g_D3D11.cache.pixelShader = nullptr;
}

void ForgetCachedInputLayout(ID3D11InputLayout* layout) {
    if (layout && g_D3D11.cache.inputLayout == layout) g_D3D11.cache.inputLayout = nullptr;
}

// The same view may sit in several stages, so the search does not stop at the first match.
void ForgetCachedTexture(ID3D11ShaderResourceView* view) {
    if (!view) return;
    for (ID3D11ShaderResourceView*& bound : g_D3D11.cache.textures)
        if (bound == view) bound = nullptr;
}

// Unlike ForgetCachedTexture this goes through the setter, so waiting vertices are drawn with the
// texture first and the device really lets go of it. Direct3D 11 does not let a resource be a
// shader input and a render target at the same time, so this belongs before such a switch.
void UnbindTexture(ID3D11ShaderResourceView* view) {
    if (!view || !g_D3D11.device) return;
    for (int stage = 0; stage < kStateTextureStages; ++stage)
        if (g_D3D11.cache.textures[stage] == view) D3D11_SetTexture(stage, nullptr);
}

// Gives a place in the CPU copy of a common buffer. The offset counts bytes, not floats, and
// neither it nor the buffer is checked, so the buffer must exist. Whoever writes through the
// pointer must call MarkCommonDirty, or the change is not uploaded.
float* CommonFloats(int which, int byteOffset) {
    return reinterpret_cast<float*>(static_cast<uint8_t*>(g_D3D11.common[which]->data) + byteOffset);
}
void MarkCommonDirty(int which) { g_D3D11.common[which]->dirty = 1; }
int GetD3D11MaxTextureSize() { return g_D3D11.maxTextureSize; }
int HasD3D11Device() { return g_D3D11.device ? 1 : 0; }
// The returned pointer is borrowed: no reference is added. It is null for a slot out of range or
// with nothing bound.
ID3D11Texture2D* GetBoundTargetTexture(int slot) {
    return slot >= 0 && slot < kStateRenderTargets ? g_D3D11.cache.targetTextures[slot] : nullptr;
}
ID3D11RenderTargetView* GetBoundTarget(int slot) {
    return slot >= 0 && slot < kStateRenderTargets ? g_D3D11.cache.targets[slot] : nullptr;
}

int GetD3D11Lighting() { return g_D3D11.cache.lighting; }

// Draws with whatever is bound now: it neither flushes waiting vertices nor applies pending
// states, so the caller does both first. The base vertex is added to each index and may be
// negative.
void DrawIndexedCounted(int indexCount, int startIndex, int baseVertex) {
    g_D3D11.context->DrawIndexed(static_cast<UINT>(indexCount), static_cast<UINT>(startIndex), baseVertex);
    g_D3D11.batch.drawCalls++;
}
