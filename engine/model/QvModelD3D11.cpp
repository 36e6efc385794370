// The Direct3D 11 half of the model system: the bases' vertex and index buffers, the model input
// layouts, shader selection, material state and one indexed draw per triangle list.
#include <cmath>
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvD3D11ModelShaders.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/model/QvModelLocal.h"
#include "platform/d3d11/QvShaderProgram.h"

namespace {
struct ModelBackendState {
    ID3D11VertexShader* vertexShaders[kModelVertexShaderCount];
    ID3D11PixelShader* pixelShaders[kModelPixelShaderCount];
    ID3D11InputLayout* layouts[MODEL_FORMAT_COUNT];
    ID3D11Texture2D* white;
    ID3D11ShaderResourceView* whiteView;
    int familiesRegistered;
    void* scratch;                  // CPU vertices of free-bone lists
    size_t scratchSize;
};
ModelBackendState g_ModelBackend;

int FormatOfList(const Qm1TriangleList& list) {
    return list.kind == QM1_LIST_4BONE ? MODEL_FORMAT_SKIN4 : list.kind == QM1_LIST_8BONE ? MODEL_FORMAT_SKIN8
                                                                                          : MODEL_FORMAT_RIGID;
}

uint32_t SwapRedBlue(uint32_t c) { return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu); }

// Grows the scratch buffer to at least `bytes` (plus slack, in 16-byte steps); null on failure.
void* Scratch(size_t bytes) {
    ModelBackendState& s = g_ModelBackend;
    if (bytes <= s.scratchSize) return s.scratch;
    size_t size = (bytes + 16384 + 15) & ~static_cast<size_t>(15);
    void* grown = QV_REALLOC(s.scratch, size);
    if (!grown) {
        LogFormat(u"モデル処理用の汎用バッファの作成に失敗しました( サイズ %d byte )\n", static_cast<int>(size));
        return nullptr;
    }
    s.scratch = grown;
    s.scratchSize = size;
    return grown;
}

// Writes one list vertex in its format: position, normal, colours, coordinates, bones.
void WriteVertex(const Qm1Mesh& mesh, const Qm1TriangleList& list, int v, int format, uint8_t* out) {
    const uint8_t* in = static_cast<const uint8_t*>(list.vertices) + static_cast<size_t>(v) * list.vertexStride;
    std::memset(out, 0, static_cast<size_t>(kModelVertexStride[format]));
    std::memcpy(out, in, 24);   // position and normal lead every kind's record
    const int ref = list.vertexRefs ? list.vertexRefs[v] : -1;
    uint32_t diffuse = 0xFFFFFFFFu, specular = 0;
    float uv0[2] = {0, 0}, uv1[2] = {0, 0};
    if (ref >= 0 && ref < mesh.vertexCount) {
        const Qm1MeshVertex* mv = Qm1Vertex(mesh, ref);
        diffuse = SwapRedBlue(mv->diffuse);
        specular = SwapRedBlue(mv->specular);
        const float* uv = Qm1VertexUv(mesh, ref);
        if (mesh.uvSets >= 1 && mesh.uvComponents >= 2) {
            uv0[0] = uv1[0] = uv[0];
            uv0[1] = uv1[1] = uv[1];
        }
        if (mesh.uvSets >= 2 && mesh.uvComponents >= 2) {
            uv1[0] = uv[mesh.uvComponents];
            uv1[1] = uv[mesh.uvComponents + 1];
        }
    }
    std::memcpy(out + 24, &diffuse, 4);
    std::memcpy(out + 28, &specular, 4);
    const float t0[4] = {uv0[0], uv0[1], 1.0f, 1.0f}, t1[4] = {uv1[0], uv1[1], 1.0f, 1.0f};
    std::memcpy(out + 32, t0, 16);
    std::memcpy(out + 48, t1, 16);
    if (format == MODEL_FORMAT_SKIN4) {
        const Qm1Skin4Vertex* s = reinterpret_cast<const Qm1Skin4Vertex*>(in);
        for (int j = 0; j < 4; ++j) out[64 + j] = static_cast<uint8_t>(s->bone[j] * 3);
        std::memcpy(out + 68, s->weight, 16);
    } else if (format == MODEL_FORMAT_SKIN8) {
        const Qm1Skin8Vertex* s = reinterpret_cast<const Qm1Skin8Vertex*>(in);
        for (int j = 0; j < 4; ++j) out[64 + j] = static_cast<uint8_t>(s->bone[j] * 3);
        std::memcpy(out + 68, s->weight, 16);
        for (int j = 0; j < 4; ++j) out[84 + j] = static_cast<uint8_t>(s->bone[4 + j] * 3);
        std::memcpy(out + 88, s->weight + 4, 16);
    }
}

ID3D11Buffer* MakeBuffer(UINT bind, const void* data, size_t bytes) {
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = static_cast<UINT>(bytes);
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bind;
    D3D11_SUBRESOURCE_DATA init{};
    init.pSysMem = data;
    ID3D11Buffer* buffer = nullptr;
    if (FAILED(D3D11Device_CreateBuffer(&desc, &init, &buffer, 0))) return nullptr;
    return buffer;
}

const D3D11_INPUT_ELEMENT_DESC kModelElements[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 1, DXGI_FORMAT_B8G8R8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 32, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 48, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"BLENDINDICES", 0, DXGI_FORMAT_R8G8B8A8_UINT, 0, 64, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"BLENDWEIGHT", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 68, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"BLENDINDICES", 1, DXGI_FORMAT_R8G8B8A8_UINT, 0, 84, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"BLENDWEIGHT", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 88, D3D11_INPUT_PER_VERTEX_DATA, 0},
};
constexpr UINT kModelElementCount[MODEL_FORMAT_COUNT] = {6, 8, 10};

QvShaderBlob Blob(const char* family, int key) {
    QvShaderBlob blob;
    QvMakeShaderBlob(&blob, family, static_cast<uint32_t>(key));
    return blob;
}

int EnsureWhiteTexture() {
    ModelBackendState& s = g_ModelBackend;
    if (s.whiteView) return 0;
    uint32_t pixels[64];
    for (uint32_t& p : pixels) p = 0xFFFFFFFFu;
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc.Height = 8;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA init{};
    init.pSysMem = pixels;
    init.SysMemPitch = 32;
    if (FAILED(D3D11Device_CreateTexture2D(&desc, &init, &s.white, 0))) return -1;
    if (FAILED(D3D11Device_CreateShaderResourceView(s.white, nullptr, &s.whiteView, 0))) {
        D3D11Release(s.white);
        return -1;
    }
    return 0;
}
}  // namespace

// Creates the input layout of a vertex format (with or without tangent data, for a skinning
// kind) on first use. Returns it, or null (logged).
ID3D11InputLayout* Graphics_D3D11_InputLayout_Model_Create(int bumpMap, int skinKind) {
    (void)bumpMap;   // normal maps are not drawn yet: tangent formats share the plain layouts
    if (skinKind < 0 || skinKind >= MODEL_FORMAT_COUNT) return nullptr;
    ModelBackendState& s = g_ModelBackend;
    if (s.layouts[skinKind]) return s.layouts[skinKind];
    QvShaderBlob blob = Blob(kModelVertexFamily, ModelVertexShaderKey(skinKind, 0, 0, 0));
    if (FAILED(D3D11Device_CreateInputLayout(kModelElements, kModelElementCount[skinKind], &blob, sizeof blob,
                                             &s.layouts[skinKind]))) {
        s.layouts[skinKind] = nullptr;
        LogText(u"モデル描画用の ID3D11InputLayout の作成に失敗しました\n");
        return nullptr;
    }
    return s.layouts[skinKind];
}

// ============================================================================================
// buffers of a base
// ============================================================================================
int SetupModelVertexBuffers(ModelBase* base) {
    if (!IsD3D11DeviceValid()) return 0;   // drawn once a device exists: buffers made on demand
    const Qm1Model& file = *base->file;
    base->places = static_cast<BaseListPlace*>(QV_CALLOC(sizeof(BaseListPlace) * static_cast<size_t>(file.listCount + 1)));
    if (!base->places) return -1;
    // Pass 1: assign every list its pair, base vertex and start index.
    int pairFormat[64];
    int pairVertices[64], pairIndices[64];
    int pairCount = 0;
    for (int format = 0; format < MODEL_FORMAT_COUNT; ++format) {
        int current = -1;
        for (int l = 0; l < file.listCount; ++l) {
            const Qm1TriangleList& list = file.lists[l];
            if (FormatOfList(list) != format) continue;
            const int indices = list.indexCount + list.outlineIndexCount;
            if (current < 0 || pairVertices[current] + list.vertexCount > kModelPairMaxVertices ||
                pairIndices[current] + indices > kModelPairMaxIndices) {
                if (pairCount == 64) {
                    LogText(u"モデルの頂点バッファの数が多すぎます\n");
                    return -1;
                }
                current = pairCount++;
                pairFormat[current] = format;
                pairVertices[current] = pairIndices[current] = 0;
            }
            BaseListPlace& place = base->places[l];
            place.format = format;
            place.pair = current;
            place.baseVertex = pairVertices[current];
            place.startIndex = pairIndices[current];
            place.outlineStart = place.startIndex + list.indexCount;
            pairVertices[current] += list.vertexCount;
            pairIndices[current] += indices;
        }
    }
    base->pairs = static_cast<ModelBufferPair*>(QV_CALLOC(sizeof(ModelBufferPair) * static_cast<size_t>(pairCount + 1)));
    if (!base->pairs) return -1;
    base->pairCount = pairCount;
    // Pass 2: fill each pair in system memory and make its buffers.
    for (int p = 0; p < pairCount; ++p) {
        const int stride = kModelVertexStride[pairFormat[p]];
        const size_t vertexBytes = static_cast<size_t>(pairVertices[p] > 0 ? pairVertices[p] : 1) * stride;
        const size_t indexBytes = static_cast<size_t>(pairIndices[p] > 0 ? pairIndices[p] : 1) * 2;
        uint8_t* vertices = static_cast<uint8_t*>(QV_CALLOC(vertexBytes));
        uint16_t* indices = static_cast<uint16_t*>(QV_CALLOC(indexBytes));
        bool ok = vertices && indices;
        for (int l = 0; ok && l < file.listCount; ++l) {
            const BaseListPlace& place = base->places[l];
            if (place.pair != p || FormatOfList(file.lists[l]) != pairFormat[p]) continue;
            const Qm1TriangleList& list = file.lists[l];
            const Qm1Mesh& mesh = file.meshes[list.mesh];
            for (int v = 0; v < list.vertexCount; ++v)
                WriteVertex(mesh, list, v, pairFormat[p], vertices + static_cast<size_t>(place.baseVertex + v) * stride);
            std::memcpy(indices + place.startIndex, list.indices, sizeof(uint16_t) * static_cast<size_t>(list.indexCount));
            if (list.outlineIndexCount > 0)
                std::memcpy(indices + place.outlineStart, list.outlineIndices,
                            sizeof(uint16_t) * static_cast<size_t>(list.outlineIndexCount));
        }
        if (ok) {
            base->pairs[p].format = pairFormat[p];
            base->pairs[p].vertices = MakeBuffer(D3D11_BIND_VERTEX_BUFFER, vertices, vertexBytes);
            base->pairs[p].indices = MakeBuffer(D3D11_BIND_INDEX_BUFFER, indices, indexBytes);
            ok = base->pairs[p].vertices && base->pairs[p].indices;
        }
        QV_FREE(vertices);
        QV_FREE(indices);
        if (!ok) {
            LogText(u"モデルの頂点バッファ又はインデックスバッファの作成に失敗しました\n");
            ReleaseModelVertexBuffers(base);
            return -1;
        }
    }
    base->buffersReady = 1;
    return 0;
}

void ReleaseModelVertexBuffers(ModelBase* base) {
    if (base->pairs) {
        for (int p = 0; p < base->pairCount; ++p) {
            if (g_D3D11.cache.vertexBuffer == base->pairs[p].vertices) g_D3D11.cache.vertexBuffer = nullptr;
            if (g_D3D11.cache.indexBuffer == base->pairs[p].indices) g_D3D11.cache.indexBuffer = nullptr;
            D3D11Release(base->pairs[p].vertices);
            D3D11Release(base->pairs[p].indices);
        }
        QV_FREE(base->pairs);
    }
    QV_FREE(base->places);
    base->pairs = nullptr;
    base->places = nullptr;
    base->pairCount = 0;
    base->buffersReady = 0;
}

void TerminateModelBackend() {
    ModelBackendState& s = g_ModelBackend;
    DeviceStateCache& c = g_D3D11.cache;
    for (ID3D11VertexShader*& shader : s.vertexShaders) {
        if (shader && c.vertexShader == shader) c.vertexShader = nullptr;
        D3D11Release(shader);
    }
    for (ID3D11PixelShader*& shader : s.pixelShaders) {
        if (shader && c.pixelShader == shader) c.pixelShader = nullptr;
        D3D11Release(shader);
    }
    for (ID3D11InputLayout*& layout : s.layouts) {
        if (layout && c.inputLayout == layout) c.inputLayout = nullptr;
        D3D11Release(layout);
    }
    if (s.whiteView)
        for (ID3D11ShaderResourceView*& view : c.textures)
            if (view == s.whiteView) view = nullptr;
    D3D11Release(s.whiteView);
    D3D11Release(s.white);
    QV_FREE(s.scratch);
    s.scratch = nullptr;
    s.scratchSize = 0;
}

// ============================================================================================
// shaders
// ============================================================================================
// Selects and binds the shaders and input layout of a triangle list. Returns 0, or -1 (logged)
// when one cannot be made; the list is then skipped.
int QM1_D3D11_ShaderSetup(const Qm1Mesh& mesh, const Qm1Material& material, int kind, int specular, int outline) {
    (void)outline;   // toon outlines are not drawn: no material of this system asks for them
    ModelBackendState& s = g_ModelBackend;
    if (!s.familiesRegistered) {
        RegisterModelShaderFamilies();
        s.familiesRegistered = 1;
    }
    const int skin = kind == QM1_LIST_FREE_BONE ? 0 : kind;
    const int lighting = g_D3D11.cache.lighting;
    const int vsKey = ModelVertexShaderKey(skin, mesh.useVertexDiffuse, mesh.useVertexSpecular, specular);
    const int psKey = material.alphaTest && material.alphaFunc >= 1 && material.alphaFunc <= 7 ? material.alphaFunc : 0;
    if (vsKey < 0) return -1;
    if (!s.vertexShaders[vsKey]) {
        QvShaderBlob blob = Blob(kModelVertexFamily, vsKey);
        if (FAILED(D3D11Device_CreateVertexShader(&blob, sizeof blob, &s.vertexShaders[vsKey], 0))) {
            s.vertexShaders[vsKey] = nullptr;
            LogText(lighting ? u"QM1_D3D11_ShaderSetup で頂点シェーダーの作成に失敗しました その１\n"
                             : u"QM1_D3D11_ShaderSetup で頂点シェーダーの作成に失敗しました その２\n");
            return -1;
        }
    }
    if (!s.pixelShaders[psKey]) {
        QvShaderBlob blob = Blob(kModelPixelFamily, psKey);
        if (FAILED(D3D11Device_CreatePixelShader(&blob, sizeof blob, &s.pixelShaders[psKey], 0))) {
            s.pixelShaders[psKey] = nullptr;
            LogText(lighting ? u"QM1_D3D11_ShaderSetup でピクセルシェーダーの作成に失敗しました その１\n"
                             : u"QM1_D3D11_ShaderSetup でピクセルシェーダーの作成に失敗しました その２\n");
            return -1;
        }
    }
    ID3D11InputLayout* layout = Graphics_D3D11_InputLayout_Model_Create(0, skin);
    if (!layout) return -1;
    D3D11_SetAlphaTest(psKey, psKey ? material.alphaRef : 0);
    D3D11_SetInputLayout(layout);
    D3D11_SetVertexShader(s.vertexShaders[vsKey]);
    D3D11_SetPixelShader(s.pixelShaders[psKey]);
    return 0;
}

// ============================================================================================
// drawing
// ============================================================================================
namespace {
// The default light: one directional light from (1, -1, 1) with white diffuse and specular.
void EnsureDefaultLight() {
    D3D11Light light{};
    light.kind = 3;
    const float d = 0.5773503f;
    light.direction[0] = d;
    light.direction[1] = -d;
    light.direction[2] = d;
    for (int c = 0; c < 4; ++c) {
        light.diffuse[c] = 1.0f;
        light.specular[c] = 1.0f;
        light.ambient[c] = 0.33f;
    }
    light.range = 2000.0f;
    light.falloff = 1.0f;
    light.attenuation0 = 0.1f;
    light.theta = light.phi = 2.0f;
    D3D11_SetLight(0, light);
    D3D11_SetLightEnable(0, 1);
    D3D11_SetLighting(1);
}

D3D11_TEXTURE_ADDRESS_MODE AddressMode(int mode) {
    return mode >= 1 && mode <= 5 ? static_cast<D3D11_TEXTURE_ADDRESS_MODE>(mode) : D3D11_TEXTURE_ADDRESS_WRAP;
}

// Free-bone lists: the vertices skinned on the CPU and written into the list's range.
void SkinFreeBoneList(ModelRecord* model, const Qm1TriangleList& list, const BaseListPlace& place) {
    const Qm1Model& file = *model->base->file;
    const Qm1Mesh& mesh = file.meshes[list.mesh];
    const Qm1Frame& frame = file.frames[mesh.frame];
    const size_t stride = static_cast<size_t>(kModelVertexStride[MODEL_FORMAT_RIGID]);
    uint8_t* out = static_cast<uint8_t*>(Scratch(stride * static_cast<size_t>(list.vertexCount)));
    if (!out) return;
    for (int v = 0; v < list.vertexCount; ++v) {
        uint8_t* vertex = out + stride * static_cast<size_t>(v);
        WriteVertex(mesh, list, v, MODEL_FORMAT_RIGID, vertex);
        const uint8_t* in = static_cast<const uint8_t*>(list.vertices) + static_cast<size_t>(v) * list.vertexStride;
        const Qm1BoneWeight* pairs = reinterpret_cast<const Qm1BoneWeight*>(in + 24);
        Affine34 sum{};
        for (int j = 0; j < list.maxBones && pairs[j].bone >= 0; ++j) {
            if (pairs[j].weight == 0.0f || pairs[j].bone >= frame.usedBoneCount) continue;
            const int bone = frame.usedBones[pairs[j].bone];
            if (bone < 0 || bone >= file.skinBoneCount) continue;
            if (j == 0 && pairs[j].weight == 1.0f) {
                sum = model->skinMatrices[bone];
                break;
            }
            Affine34AddScaled(&sum, model->skinMatrices[bone], pairs[j].weight);
        }
        Vector3 p, n;
        std::memcpy(&p, in, 12);
        std::memcpy(&n, in + 12, 12);
        Affine34TransformPoint(&p, p, sum);
        Affine34TransformDirection(&n, n, sum);
        std::memcpy(vertex, &p, 12);
        std::memcpy(vertex + 12, &n, 12);
    }
    D3D11_BOX box{static_cast<UINT>(place.baseVertex * stride), 0, 0,
                  static_cast<UINT>((place.baseVertex + list.vertexCount) * stride), 1, 1};
    D3D11Context_UpdateSubresource(model->base->pairs[place.pair].vertices, 0, &box, out, 0, 0, 0);
}
}  // namespace

void BeginModelDraw(ModelRecord* model) {
    FlushStandardVertices(-1);
    Ensure3DTransforms(1);
    EnsureDefaultLight();
    EnsureWhiteTexture();
    D3D11_SetDepthEnable(model->depthTest);
    D3D11_SetDepthWrite(model->depthWrite);
    D3D11_SetDepthFunc(static_cast<D3D11_COMPARISON_FUNC>(model->depthFunc));
    D3D11_SetDepthBias(model->depthBias);
    D3D11_SetMaxAnisotropy(model->maxAnisotropy);   // one setting serves samplers 0 to 2
    D3D11_SetFillMode(model->fillMode ? D3D11_FILL_WIREFRAME : D3D11_FILL_SOLID);
    D3D11_SetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    if (!model->base->buffersReady && SetupModelVertexBuffers(model->base) != 0) return;
}

void DrawModelMesh(ModelRecord* model, int meshIndex, int onlyList) {
    ModelBase* base = model->base;
    if (!base->buffersReady) return;
    const Qm1Model& file = *base->file;
    const Qm1Mesh& mesh = file.meshes[meshIndex];
    const Qm1Material& material = file.materials[mesh.material];
    const ModelMesh& state = model->meshes[meshIndex];
    // Material state.
    D3D11Material m{};
    const Qm1Color* colours[4] = {&material.diffuse, &material.ambient, &material.specular, &material.emissive};
    float* targets[4] = {m.diffuse, m.ambient, m.specular, m.emissive};
    for (int i = 0; i < 4; ++i) {
        const float c[4] = {colours[i]->r, colours[i]->g, colours[i]->b, colours[i]->a};
        for (int k = 0; k < 4; ++k) targets[i][k] = c[k] * state.colourScale[k];
    }
    m.power = material.power;
    if (m.diffuse[3] <= 1e-7f) return;
    D3D11_SetMaterial(m);
    D3D11_SetCullMode(mesh.cullMode == 1 ? D3D11_CULL_BACK : mesh.cullMode == 2 ? D3D11_CULL_FRONT : D3D11_CULL_NONE);
    const int blendParam = state.blendParamOverride >= 0 ? state.blendParamOverride : material.blendParam;
    const float factor[4] = {1.0f, 1.0f, 1.0f, static_cast<float>(blendParam) * state.opacity / 255.0f};
    D3D11_SetFactorColour(factor);
    const int blendMode = state.blendModeOverride >= 0 ? state.blendModeOverride : material.blendMode;
    int row = -1;
    if (blendMode == 0 || blendMode == 4 || blendMode == 10 || blendMode == 11 || blendMode == 14) row = blendMode;
    else if (blendMode == 1) row = model->multipliedAlpha ? 17 : 1;
    else if (blendMode == 2) row = model->multipliedAlpha ? 18 : 2;
    else if (blendMode == 3) row = 16;
    if (row >= 0) D3D11_SetBlendMode(row);
    const int specular = mesh.useVertexSpecular || material.specular.r > 1e-5f || material.specular.g > 1e-5f ||
                         material.specular.b > 1e-5f;
    // Texture slot 0: the first diffuse layer's texture, or white.
    ID3D11ShaderResourceView* view = nullptr;
    if (material.layerCount[0] > 0) {
        const int texture = material.layers[0][0].texture;
        view = ModelTextureView(base, texture);
        if (view) {
            const Qm1Texture& t = file.textures[texture];
            D3D11_SetSamplerAddress(0, AddressMode(t.addressU), AddressMode(t.addressV), D3D11_TEXTURE_ADDRESS_CLAMP);
            D3D11_SetSamplerFilter(0, t.filter == 0 ? D3D11_FILTER_MIN_MAG_MIP_POINT
                                      : t.filter == 2 ? D3D11_FILTER_ANISOTROPIC
                                                      : D3D11_FILTER_MIN_MAG_MIP_LINEAR);
        }
    }
    D3D11_SetTexture(0, view ? view : g_ModelBackend.whiteView);
    for (int i = 0; i < mesh.listCount; ++i) {
        const int l = mesh.firstList + i;
        if (onlyList >= 0 && l != onlyList) continue;
        const Qm1TriangleList& list = file.lists[l];
        const BaseListPlace& place = base->places[l];
        if (list.indexCount <= 0) continue;
        if (QM1_D3D11_ShaderSetup(mesh, material, list.kind, specular, 0) != 0) continue;
        const ModelBufferPair& pair = base->pairs[place.pair];
        D3D11_SetIndexBuffer(pair.indices, DXGI_FORMAT_R16_UINT);
        D3D11_SetVertexBuffer(pair.vertices, kModelVertexStride[pair.format]);
        if (list.kind == QM1_LIST_RIGID) {
            D3D11_SetBaseAffine(176, model->frames[mesh.frame].world);
        } else if (list.kind == QM1_LIST_FREE_BONE) {
            static const Affine34 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
            D3D11_SetBaseAffine(176, identity);
            SkinFreeBoneList(model, list, place);
        } else {
            D3D11ConstantBuffer* palette = GetCommonConstantBuffer(CB_LocalWorldMatrix);
            const Qm1Frame& frame = file.frames[mesh.frame];
            const int count = list.boneCount < kModelBonePalette ? list.boneCount : kModelBonePalette;
            Affine34* out = static_cast<Affine34*>(palette->data);
            for (int b = 0; b < count; ++b) {
                const int slot = list.bones[b];
                const int bone = slot < frame.usedBoneCount ? frame.usedBones[slot] : -1;
                static const Affine34 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
                out[b] = bone >= 0 && bone < file.skinBoneCount ? model->skinMatrices[bone] : identity;
            }
            palette->dirty = 1;
        }
        if (ApplyPendingStates() != 0) continue;
        g_D3D11.context->DrawIndexed(static_cast<UINT>(list.indexCount), static_cast<UINT>(place.startIndex),
                                     place.baseVertex);
        g_D3D11.batch.drawCalls++;
        g_ModelDrawReport.drawCalls++;
    }
}

void EndModelDraw(ModelRecord* model) {
    (void)model;
    // The world slot holds the model's matrices now: the front end sends its own again before
    // its next draw.
    InvalidateSentTransforms();
}
