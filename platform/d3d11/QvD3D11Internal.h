// Private internals of the CPU Direct3D 11 device: object classes, format table, pipeline
// state and the entry points between the device, the context and the rasteriser.
#pragma once
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/d3d11/QvD3D11.h"
#include "platform/d3d11/QvShaderProgram.h"

// ============================================================================================
// Formats
// ============================================================================================
enum QvFormatKind : uint8_t {
    QV_KIND_COLOUR = 0,     // renderable / sampleable colour
    QV_KIND_BLOCK = 1,      // BC1-3: 4 x 4 blocks
    QV_KIND_DEPTH = 2,      // depth(-stencil) formats
    QV_KIND_TYPELESS = 3,   // storage only, viewed through a typed format
    QV_KIND_INDEX = 4,      // R16_UINT, R32_UINT, R8G8B8A8_UINT: buffers only
};

using QvLoadTexel = void (*)(const uint8_t* texel, float rgba[4]);
using QvStoreTexel = void (*)(const float rgba[4], uint8_t* texel);

struct QvFormatInfo {
    DXGI_FORMAT format;
    const char* name;
    QvFormatKind kind;
    uint8_t bytes;            // bytes per texel, or per 4 x 4 block
    uint8_t depthBits;        // depth formats: 16, 24, 32
    UINT support;             // D3D11_FORMAT_SUPPORT_* bits
    QvLoadTexel load;         // null for formats that cannot be read as colour
    QvStoreTexel store;
    DXGI_FORMAT typelessGroup;// storage family: views must share it
};

// Returns the entry of a format this device implements, or null.
const QvFormatInfo* QvFindFormat(DXGI_FORMAT format);
// Decodes one BC1/BC2/BC3 block into 16 RGBA8 texels (row-major, 4 bytes each).
void QvDecodeBlock(DXGI_FORMAT format, const uint8_t* block, uint8_t out[64]);
// Depth value stored in a depth format (D16, D24 in the low 24 bits, D32 float bits).
inline uint32_t QvDepthToUnorm(float z, int bits) {
    if (!(z > 0.0f)) return 0;
    if (z >= 1.0f) return (1u << bits) - 1u;
    // Single precision, as the rasteriser's four-wide conversion does, so clears and draws agree.
    return (uint32_t)(z * (float)((1u << bits) - 1u) + 0.5f);
}

// ============================================================================================
// COM boilerplate
// ============================================================================================
class QvDevice;

// Reference counting and interface lookup shared by every object we hand out: IUnknown, the
// family's base interface (`BaseIid`) and whatever the object's Supports accepts.
template <class Interface, const IID& BaseIid>
class QvCountedObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == BaseIid || Supports(riid)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG refs = --m_refs;
        if (refs == 0) delete this;
        return refs;
    }

protected:
    virtual bool Supports(REFIID riid) = 0;
    std::atomic<ULONG> m_refs{1};
};

template <class Interface>
class QvChild : public QvCountedObject<Interface, IID_ID3D11DeviceChild> {
public:
    explicit QvChild(QvDevice* device) : m_device(device) {}
    void GetDevice(ID3D11Device** device) override;
    QvDevice* Owner() const { return m_device; }

protected:
    QvDevice* m_device;
};

// A counted reference held by the context's bindings.
template <class T>
class QvRef {
public:
    QvRef() = default;
    QvRef(const QvRef& o) : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    QvRef& operator=(const QvRef& o) { Set(o.m_p); return *this; }
    ~QvRef() { if (m_p) m_p->Release(); }
    void Set(T* p) {
        if (p == m_p) return;
        if (p) p->AddRef();
        if (m_p) m_p->Release();
        m_p = p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// ============================================================================================
// Resources
// ============================================================================================
struct QvSubresource {
    UINT width, height, depth;     // in texels
    UINT rowPitch;                 // bytes between rows (block rows for BC formats)
    UINT slicePitch;               // bytes between depth slices
    size_t offset;                 // into the storage
    size_t size;                   // slicePitch x depth
};

// The data behind every buffer and texture.
struct QvResourceCore {
    virtual ~QvResourceCore() = default;
    D3D11_RESOURCE_DIMENSION dimension = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    const QvFormatInfo* format = nullptr;   // null for buffers
    D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
    UINT bindFlags = 0, cpuAccess = 0, miscFlags = 0;
    UINT width = 0, height = 1, depth = 1, mipLevels = 1, arraySize = 1;
    std::vector<QvSubresource> subresources;   // mip + slice x mipLevels
    std::vector<uint8_t> storage;
    // Block-compressed textures keep a decoded RGBA8 copy for sampling (rebuilt when stale).
    std::vector<uint8_t> decoded;
    std::vector<QvSubresource> decodedSubresources;
    bool decodedStale = true;
    int mapCount = 0;
    int swapChainBuffer = 0;   // 1 for the buffer of a swap chain
    ID3D11Resource* AsInterface();
    uint8_t* Data(UINT subresource) { return storage.data() + subresources[subresource].offset; }
    void MarkWritten() { decodedStale = true; }
};

QvResourceCore* QvCore(ID3D11Resource* resource);
// Lays out the subresources of a texture and sizes the storage (zeroed). False when too large.
bool QvLayoutTexture(QvResourceCore& core);
// Brings the decoded copy of a block-compressed texture up to date.
void QvRefreshDecoded(QvResourceCore& core);

class QvBuffer final : public QvChild<ID3D11Buffer>, public QvResourceCore {
public:
    explicit QvBuffer(QvDevice* device) : QvChild(device) { dimension = D3D11_RESOURCE_DIMENSION_BUFFER; }
    void GetType(D3D11_RESOURCE_DIMENSION* d) override { if (d) *d = D3D11_RESOURCE_DIMENSION_BUFFER; }
    void GetDesc(D3D11_BUFFER_DESC* desc) override { if (desc) *desc = m_desc; }
    D3D11_BUFFER_DESC m_desc{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11Resource || riid == IID_ID3D11Buffer; }
};

class QvTexture2D final : public QvChild<ID3D11Texture2D>, public QvResourceCore {
public:
    explicit QvTexture2D(QvDevice* device) : QvChild(device) { dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
    void GetType(D3D11_RESOURCE_DIMENSION* d) override { if (d) *d = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
    void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { if (desc) *desc = m_desc; }
    D3D11_TEXTURE2D_DESC m_desc{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11Resource || riid == IID_ID3D11Texture2D; }
};

class QvTexture3D final : public QvChild<ID3D11Texture3D>, public QvResourceCore {
public:
    explicit QvTexture3D(QvDevice* device) : QvChild(device) { dimension = D3D11_RESOURCE_DIMENSION_TEXTURE3D; }
    void GetType(D3D11_RESOURCE_DIMENSION* d) override { if (d) *d = D3D11_RESOURCE_DIMENSION_TEXTURE3D; }
    void GetDesc(D3D11_TEXTURE3D_DESC* desc) override { if (desc) *desc = m_desc; }
    D3D11_TEXTURE3D_DESC m_desc{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11Resource || riid == IID_ID3D11Texture3D; }
};

// ============================================================================================
// Views
// ============================================================================================
enum QvViewShape : uint8_t { QV_VIEW_2D, QV_VIEW_2DARRAY, QV_VIEW_CUBE, QV_VIEW_3D };

// What the sampler reads: the shader-resource view of a texture.
struct QvTextureBinding {
    QvResourceCore* core;
    const QvFormatInfo* format;    // the view's format
    QvViewShape shape;
    UINT firstMip, mipCount;
    UINT firstSlice, sliceCount;
};

class QvShaderResourceView final : public QvChild<ID3D11ShaderResourceView> {
public:
    QvShaderResourceView(QvDevice* device, ID3D11Resource* resource) : QvChild(device), m_resource(resource) {
        m_resource->AddRef();
    }
    ~QvShaderResourceView() override { m_resource->Release(); }
    void GetResource(ID3D11Resource** r) override { if (r) { m_resource->AddRef(); *r = m_resource; } }
    void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) override { if (desc) *desc = m_desc; }
    ID3D11Resource* m_resource;
    D3D11_SHADER_RESOURCE_VIEW_DESC m_desc{};
    QvTextureBinding m_binding{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11View || riid == IID_ID3D11ShaderResourceView; }
};

// One render-target or depth-stencil view: a 2D slice range of one mip level.
struct QvTargetBinding {
    QvResourceCore* core;
    const QvFormatInfo* format;
    UINT mip;
    UINT firstSlice, sliceCount;   // array slices (or W slices of a 3D texture)
    UINT width, height;
};

class QvRenderTargetView final : public QvChild<ID3D11RenderTargetView> {
public:
    QvRenderTargetView(QvDevice* device, ID3D11Resource* resource) : QvChild(device), m_resource(resource) {
        m_resource->AddRef();
    }
    ~QvRenderTargetView() override { m_resource->Release(); }
    void GetResource(ID3D11Resource** r) override { if (r) { m_resource->AddRef(); *r = m_resource; } }
    void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) override { if (desc) *desc = m_desc; }
    ID3D11Resource* m_resource;
    D3D11_RENDER_TARGET_VIEW_DESC m_desc{};
    QvTargetBinding m_binding{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11View || riid == IID_ID3D11RenderTargetView; }
};

class QvDepthStencilView final : public QvChild<ID3D11DepthStencilView> {
public:
    QvDepthStencilView(QvDevice* device, ID3D11Resource* resource) : QvChild(device), m_resource(resource) {
        m_resource->AddRef();
    }
    ~QvDepthStencilView() override { m_resource->Release(); }
    void GetResource(ID3D11Resource** r) override { if (r) { m_resource->AddRef(); *r = m_resource; } }
    void GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC* desc) override { if (desc) *desc = m_desc; }
    ID3D11Resource* m_resource;
    D3D11_DEPTH_STENCIL_VIEW_DESC m_desc{};
    QvTargetBinding m_binding{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11View || riid == IID_ID3D11DepthStencilView; }
};

// ============================================================================================
// Shaders and input layouts
// ============================================================================================
template <class Interface, const GUID* Id>
class QvShaderObject final : public QvChild<Interface> {
public:
    QvShaderObject(QvDevice* device, const QvShaderProgram* program) : QvChild<Interface>(device), m_program(program) {}
    const QvShaderProgram* m_program;

protected:
    bool Supports(REFIID riid) override { return riid == *Id; }
};
using QvVertexShader = QvShaderObject<ID3D11VertexShader, &IID_ID3D11VertexShader>;
using QvPixelShader = QvShaderObject<ID3D11PixelShader, &IID_ID3D11PixelShader>;
using QvGeometryShader = QvShaderObject<ID3D11GeometryShader, &IID_ID3D11GeometryShader>;

using QvFetchAttribute = void (*)(const uint8_t* source, float out[4]);

// How one input register of the vertex program is fetched.
struct QvInputFetch {
    int reg;                 // vertex program input register
    UINT slot;               // vertex buffer slot
    UINT offset;             // byte offset inside a vertex
    UINT size;               // bytes read
    int perInstance;
    QvFetchAttribute fetch;
};

class QvInputLayout final : public QvChild<ID3D11InputLayout> {
public:
    explicit QvInputLayout(QvDevice* device) : QvChild(device) {}
    const QvShaderProgram* m_program = nullptr;   // the vertex program it was matched against
    std::vector<QvInputFetch> m_fetches;          // one per program input register
    std::vector<std::string> m_semantics;         // for matching other vertex programs at draw time
    std::vector<UINT> m_semanticIndices;
    std::vector<D3D11_INPUT_ELEMENT_DESC> m_elements;

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11InputLayout; }
};
QvFetchAttribute QvFindVertexFetch(DXGI_FORMAT format, UINT* size);

// ============================================================================================
// Fixed-function states
// ============================================================================================
class QvBlendState final : public QvChild<ID3D11BlendState> {
public:
    explicit QvBlendState(QvDevice* device) : QvChild(device) {}
    void GetDesc(D3D11_BLEND_DESC* desc) override { if (desc) *desc = m_desc; }
    D3D11_BLEND_DESC m_desc{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11BlendState; }
};
class QvDepthStencilState final : public QvChild<ID3D11DepthStencilState> {
public:
    explicit QvDepthStencilState(QvDevice* device) : QvChild(device) {}
    void GetDesc(D3D11_DEPTH_STENCIL_DESC* desc) override { if (desc) *desc = m_desc; }
    D3D11_DEPTH_STENCIL_DESC m_desc{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11DepthStencilState; }
};
class QvRasterizerState final : public QvChild<ID3D11RasterizerState> {
public:
    explicit QvRasterizerState(QvDevice* device) : QvChild(device) {}
    void GetDesc(D3D11_RASTERIZER_DESC* desc) override { if (desc) *desc = m_desc; }
    D3D11_RASTERIZER_DESC m_desc{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11RasterizerState; }
};

struct QvSamplerBinding {
    D3D11_SAMPLER_DESC desc;
    int minLinear, magLinear, mipLinear, anisotropic;
};
class QvSamplerState final : public QvChild<ID3D11SamplerState> {
public:
    explicit QvSamplerState(QvDevice* device) : QvChild(device) {}
    void GetDesc(D3D11_SAMPLER_DESC* desc) override { if (desc) *desc = m_binding.desc; }
    QvSamplerBinding m_binding{};

protected:
    bool Supports(REFIID riid) override { return riid == IID_ID3D11SamplerState; }
};
// Default states (what a null state object means).
const D3D11_BLEND_DESC& QvDefaultBlendDesc();
const D3D11_DEPTH_STENCIL_DESC& QvDefaultDepthStencilDesc();
const D3D11_RASTERIZER_DESC& QvDefaultRasterizerDesc();
const QvSamplerBinding& QvDefaultSampler();

// ============================================================================================
// Context state and draws
// ============================================================================================
struct QvVertexBufferBinding {
    QvRef<ID3D11Buffer> buffer;
    UINT stride = 0, offset = 0;
};

struct QvStageBindings {
    QvRef<ID3D11Buffer> constants[QV_CONSTANT_SLOTS];
    QvRef<ID3D11ShaderResourceView> views[128];
    QvRef<ID3D11SamplerState> samplers[QV_SAMPLER_SLOTS];
};

struct QvPipelineState {
    QvRef<ID3D11InputLayout> layout;
    QvVertexBufferBinding vertexBuffers[16];
    QvRef<ID3D11Buffer> indexBuffer;
    DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
    UINT indexOffset = 0;
    D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    QvRef<ID3D11VertexShader> vs;
    QvRef<ID3D11PixelShader> ps;
    QvRef<ID3D11GeometryShader> gs;
    QvStageBindings vsStage, psStage, gsStage;
    QvRef<ID3D11RenderTargetView> targets[8];
    QvRef<ID3D11DepthStencilView> depth;
    QvRef<ID3D11BlendState> blend;
    float blendFactor[4] = {1, 1, 1, 1};
    UINT sampleMask = 0xffffffffu;
    QvRef<ID3D11DepthStencilState> depthStencil;
    UINT stencilRef = 0;
    QvRef<ID3D11RasterizerState> rasterizer;
    D3D11_VIEWPORT viewports[16]{};
    UINT viewportCount = 0;
    D3D11_RECT scissors[16]{};
    UINT scissorCount = 0;
};

struct QvDrawCall {
    int indexed;
    UINT count;          // vertices or indices
    UINT start;          // first vertex or first index
    INT baseVertex;
    UINT instance;       // instance id fed to per-instance elements
};

class QvRasteriser;
class QvContext final : public ID3D11DeviceContext {
public:
    explicit QvContext(QvDevice* device);
    ~QvContext() override;
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    void GetDevice(ID3D11Device** device) override;

    void VSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) override;
    void PSSetShaderResources(UINT startSlot, UINT count, ID3D11ShaderResourceView* const* views) override;
    void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) override;
    void PSSetSamplers(UINT startSlot, UINT count, ID3D11SamplerState* const* samplers) override;
    void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) override;
    void DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) override;
    void Draw(UINT vertexCount, UINT startVertex) override;
    HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                D3D11_MAPPED_SUBRESOURCE* mapped) override;
    void Unmap(ID3D11Resource* resource, UINT subresource) override;
    void PSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) override;
    void IASetInputLayout(ID3D11InputLayout* layout) override;
    void IASetVertexBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                            const UINT* offsets) override;
    void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) override;
    void DrawIndexedInstanced(UINT indexCountPerInstance, UINT instanceCount, UINT startIndex, INT baseVertex,
                              UINT startInstance) override;
    void DrawInstanced(UINT vertexCountPerInstance, UINT instanceCount, UINT startVertex, UINT startInstance) override;
    void GSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) override;
    void GSSetShader(ID3D11GeometryShader* shader, ID3D11ClassInstance* const*, UINT) override;
    void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override;
    void VSSetShaderResources(UINT startSlot, UINT count, ID3D11ShaderResourceView* const* views) override;
    void VSSetSamplers(UINT startSlot, UINT count, ID3D11SamplerState* const* samplers) override;
    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView* depth) override;
    void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) override;
    void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) override;
    void RSSetState(ID3D11RasterizerState* state) override;
    void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override;
    void RSSetScissorRects(UINT count, const D3D11_RECT* rects) override;
    void CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                               ID3D11Resource* src, UINT srcSubresource, const D3D11_BOX* srcBox) override;
    void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override;
    void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* dstBox, const void* data,
                           UINT rowPitch, UINT depthPitch) override;
    void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT colour[4]) override;
    void ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, FLOAT depth, UINT8 stencil) override;
    void GenerateMips(ID3D11ShaderResourceView* view) override;
    void ResolveSubresource(ID3D11Resource* dst, UINT dstSubresource, ID3D11Resource* src, UINT srcSubresource,
                            DXGI_FORMAT format) override;
    void HSSetShader(ID3D11HullShader* shader, ID3D11ClassInstance* const*, UINT) override;
    void DSSetShader(ID3D11DomainShader* shader, ID3D11ClassInstance* const*, UINT) override;
    void CSSetShader(ID3D11ComputeShader* shader, ID3D11ClassInstance* const*, UINT) override;
    void ClearState() override;
    void Flush() override {}

    // Waits until everything recorded so far has been executed: resource contents are then
    // final for the CPU (read-back, staging maps, presentation).
    void Sync();
    // Ends a frame in the command stream; returns once at most `latency` frames wait in it.
    void EndFrame(UINT latency);

    QvPipelineState m_state;

private:
    void RunDraw(const QvDrawCall& call);
    // Runs `command` on the drawing side after everything recorded before it (or at once, after
    // a Sync, when deferred execution is off).
    void Enqueue(std::function<void()> command);
    // Replaces dynamic buffers bound in a recorded state by copies, which later maps cannot touch.
    void ShadowDynamicBuffers(QvPipelineState& state, const QvDrawCall& call);
    QvDevice* m_device;
    std::unique_ptr<QvRasteriser> m_raster;
    struct Queue;
    std::unique_ptr<Queue> m_queue;
};
// True while contexts record commands for their drawing thread (the default); a test hook.
bool QvDeferredExecution();
// Whether the device starts out deferring (QV_SERIAL_DEVICE=1 in the environment turns it off).
bool QvDeferredExecutionByDefault();

// ============================================================================================
// The device
// ============================================================================================
class QvDevice final : public ID3D11Device, public IDXGIDevice1 {
public:
    QvDevice();
    ~QvDevice() override;
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    // ID3D11Device
    HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial, ID3D11Buffer** buffer) override;
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                            ID3D11Texture2D** texture) override;
    HRESULT CreateTexture3D(const D3D11_TEXTURE3D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                            ID3D11Texture3D** texture) override;
    HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                     ID3D11ShaderResourceView** view) override;
    HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                   ID3D11RenderTargetView** view) override;
    HRESULT CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                   ID3D11DepthStencilView** view) override;
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                              SIZE_T length, ID3D11InputLayout** layout) override;
    HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*, ID3D11VertexShader** shader) override;
    HRESULT CreateGeometryShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                 ID3D11GeometryShader** shader) override;
    HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*, ID3D11PixelShader** shader) override;
    HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) override;
    HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) override;
    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) override;
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) override;
    HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT* support) override;
    HRESULT CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT sampleCount, UINT* levels) override;
    D3D_FEATURE_LEVEL GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_0; }
    void GetImmediateContext(ID3D11DeviceContext** context) override;
    // IDXGIDevice1
    HRESULT GetParent(REFIID riid, void** parent) override;
    HRESULT GetAdapter(IDXGIAdapter** adapter) override;
    HRESULT SetMaximumFrameLatency(UINT maxLatency) override;
    HRESULT GetMaximumFrameLatency(UINT* maxLatency) override;

    QvContext* Context() { return m_context.get(); }
    HRESULT CreateSwapChainBuffer(UINT width, UINT height, DXGI_FORMAT format, QvTexture2D** texture);

private:
    std::atomic<ULONG> m_refs{1};
    std::unique_ptr<QvContext> m_context;
    UINT m_frameLatency = 3;
};

template <class Interface>
void QvChild<Interface>::GetDevice(ID3D11Device** device) {
    if (!device) return;
    m_device->AddRef();
    *device = m_device;
}

// Validates a 2D texture description the way CreateTexture2D does; fills in the mip count.
HRESULT QvValidateTexture2D(D3D11_TEXTURE2D_DESC& desc);
// Fills a 2D texture's core from its (validated) description.
bool QvInitTexture2D(QvTexture2D& texture, const D3D11_TEXTURE2D_DESC& desc);

// ---- viewport mapping shared by the rasteriser and the rectangle path ----
// Snaps a clip-space position (with 1 / w) to 16.8 fixed-point pixels; non-finite input is tamed.
inline void QvSnapToViewport(const float* clip, float iw, float vpX, float vpY, float vpW, float vpH, int32_t* X,
                             int32_t* Y) {
    float x = vpX + (clip[0] * iw + 1.0f) * 0.5f * vpW;
    float y = vpY + (1.0f - clip[1] * iw) * 0.5f * vpH;
    x = x > -60000.0f ? (x < 60000.0f ? x : 60000.0f) : -60000.0f;
    y = y > -60000.0f ? (y < 60000.0f ? y : 60000.0f) : -60000.0f;
    *X = (int32_t)std::lrint(x * 256.0f);
    *Y = (int32_t)std::lrint(y * 256.0f);
}

// ---- screen-aligned rectangles in integer arithmetic (QvD3D11Rects.cpp) ----
// A triangle-list draw whose triangles pair up into screen-aligned rectangles, drawn by a
// program with a recipe into one 8-bit RGBA / BGRA target without depth, is drawn here with
// integer blending; everything it cannot do exactly stays with the rasteriser.
struct QvRectDraw {
    const float* vertices;        // 4 position floats + varyings per vertex
    int stride;
    const uint32_t* refs;         // three vertex references per triangle
    size_t triangles;
    float vpX, vpY, vpW, vpH;
    float guardX, guardY;
    bool depthClip;
    D3D11_CULL_MODE cull;
    bool frontCCW;
    int clipX0, clipY0, clipX1, clipY1;   // pixels that may be drawn (exclusive ends)
    uint8_t* target;
    size_t targetPitch;
    DXGI_FORMAT targetFormat;
    D3D11_RENDER_TARGET_BLEND_DESC blend;
    float blendFactor[4];
    const QvPixelRecipe* recipe;
    const QvTextureBinding* texture;   // slot 0 of the pixel stage, or null
    const QvSamplerBinding* sampler;   // slot 0 of the pixel stage
};
struct QvRectScratch;
// Draws the whole draw and returns true, or draws nothing and returns false.
bool QvDrawRectangles(const QvRectDraw& draw, QvRectScratch& scratch);
QvRectScratch* QvNewRectScratch();
void QvDeleteRectScratch(QvRectScratch* scratch);
// Set by a test hook: every draw takes the general path.
extern bool g_QvForceGeneralPath;

// ---- the rasteriser (QvD3D11Pipeline.cpp) ----
class QvRasteriser {
public:
    QvRasteriser();
    ~QvRasteriser();
    void Draw(const QvPipelineState& state, const QvDrawCall& call);
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// True when the AVX2 variants of the hot loops should run (the processor has AVX2 and FMA and
// the baseline was not forced).
bool QvUseAvx2();

// ---- worker pool (QvD3D11Workers.cpp) ----
// True when the process may run on more than one processor (read once): on a single one, a
// thread that spins only keeps the thread it waits for from running.
bool QvMaySpin();
// Waiting that looks for the awaited work, spinning, for about 40 microseconds before it
// sleeps: the stages of a draw and the commands of a frame follow each other closely, and a
// sleeping thread takes tens of microseconds to wake. It spins only while spinning pays: after a
// spin that ran out, the next waits sleep at once, until one sleep ends within the spin time.
class QvSpinWait {
public:
    static constexpr std::chrono::microseconds kSpin{40};
    // Spins until done() holds or the spin time is over (or not at all, as above); returns done().
    template <class Done>
    bool Spin(Done done) {
        if (!QvMaySpin() || !m_pays.load(std::memory_order_relaxed)) return done();
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (done()) return true;
                _mm_pause();
            }
            if (std::chrono::steady_clock::now() >= until) break;
        }
        if (done()) return true;
        m_pays.store(false, std::memory_order_relaxed);
        return false;
    }
    // Runs sleep() (the blocking wait that follows a spin without success) and notes whether
    // spinning would have paid.
    template <class Wait>
    void Sleep(Wait sleep) {
        auto start = std::chrono::steady_clock::now();
        sleep();
        if (std::chrono::steady_clock::now() - start < kSpin) m_pays.store(true, std::memory_order_relaxed);
    }

private:
    std::atomic<bool> m_pays{true};
};

// Runs job(index, worker) for index 0 .. count - 1 over the pool and the calling thread, on at
// most `threads` threads; returns when all are done. `worker` is 0 .. threads - 1 and unique
// among concurrent calls, so callers may size per-thread scratch space by `threads`.
using QvJobFn = void (*)(void* user, int index, int worker);
void QvRunJobs(QvJobFn job, void* user, int count, int threads);
// As QvRunJobs over shared + starts[groups] indices: 0 .. shared - 1 first, claimed in turn by
// every thread; then worker g takes shared + starts[g] .. shared + starts[g + 1] - 1 before it
// helps with the other groups. Each index runs once. Nothing runs for a negative group count.
void QvRunGroupedJobs(QvJobFn job, void* user, int shared, const int* starts, int groups, int threads);
// The threads among which a target's rows are shared out when `threads` threads draw it: all of
// them when few (1 - 4), else 1 (with many, a row split leaves the busy rows to too few threads).
int QvRowOwnerCount(int threads);
// The drawing thread that should draw (and clear) row y of a target `height` rows high, of
// `owners` (from QvRowOwnerCount): whole tile rows, split evenly, the same every frame.
int QvTargetRowOwner(int y, int height, int owners);
// The most drawing threads the device runs (the caller included).
constexpr int QV_MAX_DRAWING_THREADS = 16;
// The number of drawing threads now (the caller included); at least 1, at most QV_MAX_DRAWING_THREADS.
int QvWorkerCount();
// Lowers the calling drawing thread below the application's threads (QV_DRAWING_NICE, default
// 10; 0 leaves it alone), so that a thread waking for input gets a processor at once.
void QvLowerDrawingThreadPriority();

// ---- copies (QvD3D11Context.cpp) ----
// Copies a box of texels between subresources of the same format family.
void QvCopyBox(QvResourceCore& dst, UINT dstSub, UINT dstX, UINT dstY, UINT dstZ, QvResourceCore& src,
               UINT srcSub, const D3D11_BOX& box);
