// The immediate context: state binding, CPU access (map, update, copy, clear) and draws.
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "platform/d3d11/QvD3D11Internal.h"


// Binding calls check their arguments and write them into m_state, while draws hand only counts
// and offsets to RunDraw, one call per instance. Work on resource memory is checked when called,
// then usually queued with Enqueue in a closure that holds references to its resources and copies
// of the caller's data, so that it lands in call order. Where the calling thread must touch that
// memory itself, as in Map, read-back or copies with dynamic buffers, Sync comes first. Invalid
// calls mostly return silently with nothing changed; Map and QvD3D11ReadSubresource report errors
// through their HRESULT.
HRESULT QvContext::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11DeviceContext) {
        *object = static_cast<ID3D11DeviceContext*>(this);
        // The reference taken here is counted on the device, since AddRef forwards to it.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
// The immediate context lives exactly as long as its device.
ULONG QvContext::AddRef() { return m_device->AddRef(); }
ULONG QvContext::Release() { return m_device->Release(); }
// The caller receives a counted reference and must release it. A null output pointer is ignored.
void QvContext::GetDevice(ID3D11Device** device) {
    if (!device) return;
    m_device->AddRef();
    *device = m_device;
}

// ============================================================================================
// Binding helpers
// ============================================================================================
namespace {
template <class T>
QvResourceCore* ViewResource(T* view) {
    if (!view) return nullptr;
    ID3D11Resource* r = nullptr;
    view->GetResource(&r);
    QvResourceCore* core = QvCore(r);
    r->Release();
    return core;
}

// Compares whole resources, not subresources: a view of mip 1 counts as bound while only mip 0 is
// a target. SetViews relies on this to keep a resource from being read and drawn into at once.
bool BoundAsTarget(const QvPipelineState& s, QvResourceCore* core) {
    if (!core) return false;
    for (const auto& t : s.targets)
        if (t && static_cast<QvRenderTargetView*>(t.Get())->m_binding.core == core) return true;
    return s.depth && static_cast<QvDepthStencilView*>(s.depth.Get())->m_binding.core == core;
}

void SetConstantBuffers(QvStageBindings& stage, UINT start, UINT count, ID3D11Buffer* const* buffers) {
    // Subtracting on the right keeps the check free of overflow: with start 1 and count
    // 0xFFFFFFFF, start + count would wrap to 0 and pass. A refused range leaves all slots as they
    // were.
    if (start >= QV_CONSTANT_SLOTS || count > QV_CONSTANT_SLOTS - start) return;
    for (UINT i = 0; i < count; ++i) {
        // A null array unbinds the whole range, as if every entry in it were null.
        ID3D11Buffer* b = buffers ? buffers[i] : nullptr;
        QvResourceCore* core = QvCore(b);
        // A buffer created without the constant buffer flag empties its slot instead of failing
        // the call, so the other slots of the range are still set.
        stage.constants[start + i].Set(core && (core->bindFlags & D3D11_BIND_CONSTANT_BUFFER) ? b : nullptr);
    }
}

// Needs the whole pipeline state, not just the stage, because the views are checked against the
// targets bound at this moment. OMSetRenderTargets covers the opposite order, when the target is
// bound after the view.
void SetViews(const QvPipelineState& state, QvStageBindings& stage, UINT start, UINT count,
              ID3D11ShaderResourceView* const* views) {
    if (start >= 128 || count > 128 - start) return;
    for (UINT i = 0; i < count; ++i) {
        ID3D11ShaderResourceView* v = views ? views[i] : nullptr;
        // A resource cannot be read while it is being drawn into: such a view binds as null.
        if (v && BoundAsTarget(state, static_cast<QvShaderResourceView*>(v)->m_binding.core)) v = nullptr;
        stage.views[start + i].Set(v);
    }
}

void SetSamplers(QvStageBindings& stage, UINT start, UINT count, ID3D11SamplerState* const* samplers) {
    // The same overflow-proof range test as for constant buffers; a null array clears the range.
    if (start >= QV_SAMPLER_SLOTS || count > QV_SAMPLER_SLOTS - start) return;
    for (UINT i = 0; i < count; ++i) stage.samplers[start + i].Set(samplers ? samplers[i] : nullptr);
}

// Empties the slots for good: nothing puts the view back when the target is unbound later, so the
// caller has to set it again.
void UnbindViewsOf(QvStageBindings& stage, QvResourceCore* core) {
    for (auto& v : stage.views)
        if (v && static_cast<QvShaderResourceView*>(v.Get())->m_binding.core == core) v.Set(nullptr);
}
}  // namespace

// The setters below differ in the stage they pass on; range checks, flag checks and the handling
// of null arrays live in the helpers above.
void QvContext::VSSetConstantBuffers(UINT s, UINT n, ID3D11Buffer* const* b) { QvCountContextCall(); SetConstantBuffers(m_state.vsStage, s, n, b); }
void QvContext::PSSetConstantBuffers(UINT s, UINT n, ID3D11Buffer* const* b) { QvCountContextCall(); SetConstantBuffers(m_state.psStage, s, n, b); }
void QvContext::GSSetConstantBuffers(UINT s, UINT n, ID3D11Buffer* const* b) { QvCountContextCall(); SetConstantBuffers(m_state.gsStage, s, n, b); }
void QvContext::PSSetShaderResources(UINT s, UINT n, ID3D11ShaderResourceView* const* v) { QvCountContextCall(); SetViews(m_state, m_state.psStage, s, n, v); }
void QvContext::VSSetShaderResources(UINT s, UINT n, ID3D11ShaderResourceView* const* v) { QvCountContextCall(); SetViews(m_state, m_state.vsStage, s, n, v); }
void QvContext::PSSetSamplers(UINT s, UINT n, ID3D11SamplerState* const* p) { QvCountContextCall(); SetSamplers(m_state.psStage, s, n, p); }
void QvContext::VSSetSamplers(UINT s, UINT n, ID3D11SamplerState* const* p) { QvCountContextCall(); SetSamplers(m_state.vsStage, s, n, p); }
// Class instances are ignored by the three shader setters; a null shader unbinds the stage.
void QvContext::PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) { QvCountContextCall(); m_state.ps.Set(shader); }
void QvContext::VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) { QvCountContextCall(); m_state.vs.Set(shader); }
void QvContext::GSSetShader(ID3D11GeometryShader* shader, ID3D11ClassInstance* const*, UINT) { QvCountContextCall(); m_state.gs.Set(shader); }
// Hull, domain and compute stages do not exist on this device: only unbinding is meaningful.
void QvContext::HSSetShader(ID3D11HullShader*, ID3D11ClassInstance* const*, UINT) { QvCountContextCall();}
void QvContext::DSSetShader(ID3D11DomainShader*, ID3D11ClassInstance* const*, UINT) { QvCountContextCall();}
void QvContext::CSSetShader(ID3D11ComputeShader*, ID3D11ClassInstance* const*, UINT) { QvCountContextCall();}
void QvContext::IASetInputLayout(ID3D11InputLayout* layout) { QvCountContextCall(); m_state.layout.Set(layout); }
void QvContext::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) { QvCountContextCall(); m_state.topology = topology; }

void QvContext::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                   const UINT* offsets) {
    QvCountContextCall();
    // There are 16 vertex buffer slots, and a range that does not fit changes none of them.
    if (start >= 16 || count > 16 - start) return;
    for (UINT i = 0; i < count; ++i) {
        ID3D11Buffer* b = buffers ? buffers[i] : nullptr;
        QvResourceCore* core = QvCore(b);
        // A buffer without the vertex buffer flag is treated as null, but its stride and offset
        // are still stored below.
        if (core && !(core->bindFlags & D3D11_BIND_VERTEX_BUFFER)) b = nullptr;
        QvVertexBufferBinding& slot = m_state.vertexBuffers[start + i];
        slot.buffer.Set(b);
        // Missing stride or offset arrays count as zeros, so no value from an earlier binding
        // survives in the slot.
        slot.stride = strides ? strides[i] : 0;
        slot.offset = offsets ? offsets[i] : 0;
    }
}

void QvContext::IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) {
    QvCountContextCall();
    QvResourceCore* core = QvCore(buffer);
    // Only 16-bit and 32-bit unsigned indices are accepted, from a buffer created for index use.
    bool usable = core && (core->bindFlags & D3D11_BIND_INDEX_BUFFER) &&
                  (format == DXGI_FORMAT_R16_UINT || format == DXGI_FORMAT_R32_UINT);
    // An unusable buffer unbinds the current one. Buffer, format and offset change together, so a
    // draw cannot meet a new buffer with an old format.
    m_state.indexBuffer.Set(usable ? buffer : nullptr);
    m_state.indexFormat = usable ? format : DXGI_FORMAT_UNKNOWN;
    m_state.indexOffset = usable ? offset : 0;
}

// Works in two passes: first all views are checked, then all slots are written. A refused call
// therefore leaves the previous targets and shader views untouched.
void QvContext::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView* depth) {
    QvCountContextCall();
    if (count > 8) return;
    // Every bound view must have the same size, as the device requires.
    UINT w = 0, h = 0;
    auto fits = [&](const QvTargetBinding& b) {
        // The first view seen sets the size, with w == 0 meaning that none has been seen yet. A
        // 1920x1080 colour target followed by a 1024x1024 depth view is refused.
        if (w == 0) { w = b.width; h = b.height; return true; }
        return b.width == w && b.height == h;
    };
    for (UINT i = 0; i < count; ++i)
        if (views && views[i] && !fits(static_cast<QvRenderTargetView*>(views[i])->m_binding)) return;
    if (depth && !fits(static_cast<QvDepthStencilView*>(depth)->m_binding)) return;
    // All eight slots are written, so binding one target also unbinds whatever was in slots 1 to
    // 7.
    for (UINT i = 0; i < 8; ++i) {
        ID3D11RenderTargetView* v = (views && i < count) ? views[i] : nullptr;
        m_state.targets[i].Set(v);
        if (v) {
            QvResourceCore* core = static_cast<QvRenderTargetView*>(v)->m_binding.core;
            // The new target wins over shader views of the same resource. This keeps the rule that
            // SetViews enforces from the other side.
            UnbindViewsOf(m_state.psStage, core);
            UnbindViewsOf(m_state.vsStage, core);
        }
    }
    // A null depth view unbinds depth; the previous one is not kept.
    m_state.depth.Set(depth);
    if (depth) {
        QvResourceCore* core = static_cast<QvDepthStencilView*>(depth)->m_binding.core;
        UnbindViewsOf(m_state.psStage, core);
        UnbindViewsOf(m_state.vsStage, core);
    }
}

void QvContext::OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) {
    QvCountContextCall();
    m_state.blend.Set(state);
    // A null blend factor stands for 1 in all four channels.
    for (int i = 0; i < 4; ++i) m_state.blendFactor[i] = blendFactor ? blendFactor[i] : 1.0f;
    m_state.sampleMask = sampleMask;
}
void QvContext::OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) {
    QvCountContextCall();
    m_state.depthStencil.Set(state);
    m_state.stencilRef = stencilRef;
}
void QvContext::RSSetState(ID3D11RasterizerState* state) { QvCountContextCall(); m_state.rasterizer.Set(state); }

void QvContext::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
    QvCountContextCall();
    // A count of zero is valid even with a null array, and leaves no viewport set.
    if (count > 16 || (count && !viewports)) return;
    for (UINT i = 0; i < count; ++i) {
        const D3D11_VIEWPORT& v = viewports[i];
        // Every comparison with a NaN is false, so a NaN size or depth fails here too. An infinite
        // size fails at the upper bound, where position and size are added.
        bool ok = std::isfinite(v.TopLeftX) && std::isfinite(v.TopLeftY) && v.Width >= 0 && v.Height >= 0 &&
                  v.TopLeftX >= D3D11_VIEWPORT_BOUNDS_MIN && v.TopLeftY >= D3D11_VIEWPORT_BOUNDS_MIN &&
                  v.TopLeftX + v.Width <= D3D11_VIEWPORT_BOUNDS_MAX && v.TopLeftY + v.Height <= D3D11_VIEWPORT_BOUNDS_MAX &&
                  v.MinDepth >= 0 && v.MinDepth <= 1 && v.MaxDepth >= 0 && v.MaxDepth <= 1;
        // One bad viewport refuses the whole array. Nothing has been stored yet, so the earlier
        // viewports stay in force.
        if (!ok) return;
    }
    // Entries past count keep their old contents; viewportCount tells how many are valid.
    for (UINT i = 0; i < count; ++i) m_state.viewports[i] = viewports[i];
    m_state.viewportCount = count;
}

void QvContext::RSSetScissorRects(UINT count, const D3D11_RECT* rects) {
    QvCountContextCall();
    // As with viewports, zero rectangles may come with a null array.
    if (count > 16 || (count && !rects)) return;
    for (UINT i = 0; i < count; ++i) m_state.scissors[i] = rects[i];
    m_state.scissorCount = count;
}

// Assigning a freshly constructed state resets all bindings and fixed values in one step, so a
// field added to QvPipelineState is covered without a change here.
void QvContext::ClearState() { QvCountContextCall(); m_state = QvPipelineState(); }

// ============================================================================================
// Draws
// ============================================================================================
void QvContext::Draw(UINT vertexCount, UINT startVertex) { QvCountContextCall(); RunDraw(QvDrawCall{0, vertexCount, startVertex, 0, 0}); }
void QvContext::DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) {
    QvCountContextCall();
    RunDraw(QvDrawCall{1, indexCount, startIndex, baseVertex, 0});
}
void QvContext::DrawInstanced(UINT vertexCount, UINT instanceCount, UINT startVertex, UINT startInstance) {
    QvCountContextCall();
    // Each instance is a draw of its own: 3 instances from startInstance 10 run as instances 10,
    // 11 and 12. With zero instances nothing is drawn.
    for (UINT i = 0; i < instanceCount; ++i) RunDraw(QvDrawCall{0, vertexCount, startVertex, 0, startInstance + i});
}
void QvContext::DrawIndexedInstanced(UINT indexCount, UINT instanceCount, UINT startIndex, INT baseVertex,
                                     UINT startInstance) {
    QvCountContextCall();
    // Only the instance number changes between the calls; index range and base vertex are the same
    // for all of them.
    for (UINT i = 0; i < instanceCount; ++i) RunDraw(QvDrawCall{1, indexCount, startIndex, baseVertex, startInstance + i});
}

// ============================================================================================
// CPU access
// ============================================================================================
// Dynamic buffers are mapped while recorded work is pending: recorded draws hold copies of them,
// and a copy from or into one happens at the call, after the work before it.
static bool MapsWithoutWaiting(const QvResourceCore& core) {
    return core.usage == D3D11_USAGE_DYNAMIC && core.dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
}

HRESULT QvContext::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                       D3D11_MAPPED_SUBRESOURCE* mapped) {
    QvCountContextCall();
    // Cleared before any check, so a failed call leaves a null pData rather than a pointer from an
    // earlier map.
    if (mapped) *mapped = D3D11_MAPPED_SUBRESOURCE{};
    QvResourceCore* core = QvCore(resource);
    // Any flag outside the single bit let through is refused, and that bit has no influence on the
    // steps below.
    if (!core || subresource >= core->subresources.size() || (flags & ~0x100000u)) return E_INVALIDARG;
    bool buffer = core->dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
    bool allowed = false;
    switch (core->usage) {
    case D3D11_USAGE_DYNAMIC:
        // Dynamic resources are write-only here. Textures accept just a discard; buffers may also
        // be written without overwriting, unless they are constant buffers.
        allowed = type == D3D11_MAP_WRITE_DISCARD || (buffer && type == D3D11_MAP_WRITE_NO_OVERWRITE &&
                                                      !(core->bindFlags & D3D11_BIND_CONSTANT_BUFFER));
        break;
    case D3D11_USAGE_STAGING:
        // Staging resources must have been created with CPU access for the direction asked for; a
        // read-write map needs both.
        allowed = (type == D3D11_MAP_READ && (core->cpuAccess & D3D11_CPU_ACCESS_READ)) ||
                  (type == D3D11_MAP_WRITE && (core->cpuAccess & D3D11_CPU_ACCESS_WRITE)) ||
                  (type == D3D11_MAP_READ_WRITE && (core->cpuAccess & D3D11_CPU_ACCESS_READ) &&
                   (core->cpuAccess & D3D11_CPU_ACCESS_WRITE));
        break;
    // Default and immutable resources cannot be mapped.
    default:
        break;
    }
    if (!allowed || !mapped) return E_INVALIDARG;
    // Anything else may still be read or written by recorded work.
    if (!MapsWithoutWaiting(*core)) Sync();
    const QvSubresource& s = core->subresources[subresource];
    // A discard takes no fresh memory here: pData comes from core->Data for every map type. This
    // is why recorded draws must hold copies of dynamic buffers.
    mapped->pData = core->Data(subresource);
    mapped->RowPitch = s.rowPitch;
    mapped->DepthPitch = s.slicePitch;
    // Counts maps for the whole resource, not per subresource: with two mips mapped it stands at 2
    // and needs two Unmap calls.
    ++core->mapCount;
    return S_OK;
}

void QvContext::Unmap(ID3D11Resource* resource, UINT subresource) {
    QvCountContextCall();
    QvResourceCore* core = QvCore(resource);
    // An Unmap without a matching Map is ignored, which keeps mapCount from going negative.
    if (!core || subresource >= core->subresources.size() || core->mapCount <= 0) return;
    --core->mapCount;
    // The map type is not remembered, so this runs after a read-only map as well.
    core->MarkWritten();
}

namespace {
// Checks an update of a subresource region; returns the bytes of source data it reads (0 when
// the update is refused), and writes it when `apply`.
size_t UpdateRegion(QvResourceCore* core, UINT dstSubresource, const D3D11_BOX* box, const void* data, UINT rowPitch,
                    UINT depthPitch, bool apply) {
    if (!core || !data || dstSubresource >= core->subresources.size()) return 0;
    // Dynamic resources are written through Map, and immutable ones not at all after creation.
    if (core->usage == D3D11_USAGE_DYNAMIC || core->usage == D3D11_USAGE_IMMUTABLE) return 0;
    const QvSubresource& s = core->subresources[dstSubresource];
    uint8_t* base = core->Data(dstSubresource);
    if (core->dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        // For buffers the coordinates are bytes and both pitches are ignored. Without a box the
        // whole buffer is written.
        UINT left = 0, right = s.width;
        if (box) {
            if (core->bindFlags & D3D11_BIND_CONSTANT_BUFFER) return 0;   // constant buffers update whole
            // Only left and right select bytes, but an empty range on either other axis still
            // refuses the update.
            if (box->left >= box->right || box->right > s.width || box->top >= box->bottom || box->front >= box->back)
                return 0;
            left = box->left;
            right = box->right;
        }
        if (apply) std::memcpy(base + left, data, right - left);
        return right - left;
    }
    bool block = core->format->kind == QV_KIND_BLOCK;
    D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, s.width, s.height, s.depth};
    // Empty boxes and boxes that reach past the subresource are refused, never clipped.
    if (b.left >= b.right || b.top >= b.bottom || b.front >= b.back || b.right > s.width || b.bottom > s.height ||
        b.back > s.depth)
        return 0;
    // Block formats store 4x4 texel blocks, so rows and columns are counted in blocks from here
    // on.
    UINT unit = block ? 4 : 1;
    // A box must start on a block border, and may end off one only at the edge of the subresource.
    // With a width of 10, right = 10 is accepted but right = 9 is not.
    if (block && (b.left % 4 || b.top % 4 || (b.right % 4 && b.right != s.width) || (b.bottom % 4 && b.bottom != s.height)))
        return 0;
    // Rounded up so that a partial block at the edge counts: 10 texels across make (10 + 3) / 4 =
    // 3 columns.
    UINT columns = (b.right - b.left + unit - 1) / unit;
    UINT rows = (b.bottom - b.top + unit - 1) / unit;
    size_t rowBytes = (size_t)columns * core->format->bytes;
    // The row pitch matters only when there is a second row to step to, so a single row may come
    // with any value, even 0.
    if (rowPitch < rowBytes && rows > 1) return 0;
    if (apply) {
        // The source is read from its very start with the caller's pitches, while the destination
        // begins at the box and steps with the subresource's own pitches.
        for (UINT z = 0; z < b.back - b.front; ++z)
            for (UINT y = 0; y < rows; ++y)
                std::memcpy(base + (size_t)(b.front + z) * s.slicePitch + (size_t)(b.top / unit + y) * s.rowPitch +
                                (size_t)(b.left / unit) * core->format->bytes,
                            (const uint8_t*)data + (size_t)z * depthPitch + (size_t)y * rowPitch, rowBytes);
        core->MarkWritten();
    }
    // The last row counts only its used bytes, as the caller's memory may end there. For 3 rows of
    // 24 bytes at a pitch of 32 in one slice this gives 2 * 32 + 24 = 88, not 96.
    return (size_t)(b.back - b.front - 1) * depthPitch + (size_t)(rows - 1) * rowPitch + rowBytes;
}
}  // namespace

namespace {
// Copies of update data waiting in the queue. Large ones are kept for the next update once
// written: a texture refreshed every frame (a movie) would otherwise take fresh memory, and
// fault in every page of it, each time.
struct UploadCopy {
    std::unique_ptr<uint8_t[]> bytes;
    // The allocated size, which can exceed the data now in it when the copy is reused.
    size_t capacity = 0;
};

class UploadCopyPool {
public:
    static constexpr size_t kKeptFrom = 64 * 1024;         // smaller copies come and go
    // Both limits apply together: at most four copies, and at most 64 MiB of capacity among them.
    static constexpr size_t kMaxKept = 4;
    static constexpr size_t kMaxKeptBytes = 64u << 20;

    // A copy of at least `size` bytes, reused when one is kept.
    std::unique_ptr<UploadCopy> Take(size_t size) {
        if (size >= kKeptFrom) {
            std::lock_guard<std::mutex> guard(m_lock);
            // Takes the first copy that is large enough, starting with the oldest, not the best
            // fit. A request for 100 KiB may come back with a copy of several megabytes.
            for (size_t i = 0; i < m_kept.size(); ++i)
                if (m_kept[i]->capacity >= size) {
                    std::unique_ptr<UploadCopy> copy = std::move(m_kept[i]);
                    m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(i));
                    // The total must follow each move in or out of the list, or Give would evict
                    // too much or keep too much.
                    m_keptBytes -= copy->capacity;
                    return copy;
                }
        }
        auto copy = std::make_unique<UploadCopy>();
        // The bytes are left uninitialised, and a reused copy still holds old data, so the taker
        // must write what it will read. The allocation happens outside the lock.
        copy->bytes.reset(new uint8_t[size]);
        copy->capacity = size;
        return copy;
    }
    // Keeps a written copy for reuse while there is room; the oldest goes first.
    void Give(std::unique_ptr<UploadCopy> copy) {
        // Copies too small to be worth keeping, or larger than the whole budget, are freed on
        // return. The upper limit also guarantees that the loop below can always make room.
        if (copy->capacity < kKeptFrom || copy->capacity > kMaxKeptBytes) return;
        std::lock_guard<std::mutex> guard(m_lock);
        // With 40 and 20 MiB kept, oldest first, giving 10 MiB would make 70, so the 40 is dropped
        // and 30 MiB remain.
        while (!m_kept.empty() && (m_kept.size() >= kMaxKept || m_keptBytes + copy->capacity > kMaxKeptBytes)) {
            m_keptBytes -= m_kept.front()->capacity;
            m_kept.erase(m_kept.begin());
        }
        m_keptBytes += copy->capacity;
        m_kept.push_back(std::move(copy));
    }

private:
    // Guards the list and its total, since copies can be taken on the calling thread and given
    // back on a drawing thread.
    std::mutex m_lock;
    std::vector<std::unique_ptr<UploadCopy>> m_kept;
    size_t m_keptBytes = 0;
};

// Shared by every device; never destroyed, so a drawing thread that finishes late still finds it.
UploadCopyPool& UploadCopies() {
    // The language makes the first call's construction thread-safe, so no extra lock is needed
    // here.
    static UploadCopyPool* pool = new UploadCopyPool();
    return *pool;
}

// An update copy that goes back to the pool when the recorded update that holds it is gone.
struct PooledUploadCopy {
    std::unique_ptr<UploadCopy> copy;
    explicit PooledUploadCopy(size_t size) : copy(UploadCopies().Take(size)) {}
    ~PooledUploadCopy() {
        // Runs when the last holder lets go, so the memory is not reused while a recorded update
        // can still read it.
        if (copy) UploadCopies().Give(std::move(copy));
    }
    // Not copyable: copies of the recorded closure share one object through a shared_ptr, and the
    // memory returns to the pool once.
    PooledUploadCopy(const PooledUploadCopy&) = delete;
    PooledUploadCopy& operator=(const PooledUploadCopy&) = delete;
};
}  // namespace

void QvContext::UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box, const void* data,
                                  UINT rowPitch, UINT depthPitch) {
    QvCountContextCall();
    QvResourceCore* core = QvCore(dst);
    // A dry run that writes nothing: it validates the arguments and measures how many source bytes
    // the update will read.
    size_t bytes = UpdateRegion(core, dstSubresource, box, data, rowPitch, depthPitch, false);
    // Refused updates end here silently, before any memory is taken or any wait happens.
    if (bytes == 0) return;
    if (!QvDeferredExecution()) {
        // Nothing is recorded: after the work before it, the update lands straight from the data.
        Sync();
        UpdateRegion(core, dstSubresource, box, data, rowPitch, depthPitch, true);
        return;
    }
    // The data is copied now, as the caller may reuse its memory at once; it lands in order.
    auto copy = std::make_shared<PooledUploadCopy>(bytes);
    std::memcpy(copy->copy->bytes.get(), data, bytes);
    // Holds the destination until the update has run, even if the caller releases it right after
    // this call.
    QvRef<ID3D11Resource> keep;
    keep.Set(dst);
    // The box belongs to the caller, so its value is recorded. Whether there was one must be kept
    // separately: an all-zero region passed as a box would be refused as empty instead of meaning
    // the whole subresource.
    bool hasBox = box != nullptr;
    D3D11_BOX region = box ? *box : D3D11_BOX{};
    Enqueue([keep, copy, hasBox, region, dstSubresource, rowPitch, depthPitch] {
        UpdateRegion(QvCore(keep.Get()), dstSubresource, hasBox ? &region : nullptr, copy->copy->bytes.get(), rowPitch,
                     depthPitch, true);
    });
}

// Does no checking of its own: subresource indices, bounds, block alignment and matching formats
// must have been verified by the caller.
void QvCopyBox(QvResourceCore& dst, UINT dstSub, UINT dstX, UINT dstY, UINT dstZ, QvResourceCore& src, UINT srcSub,
               const D3D11_BOX& box) {
    const QvSubresource& d = dst.subresources[dstSub];
    const QvSubresource& s = src.subresources[srcSub];
    if (dst.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        // In a buffer only the x coordinates count, and they are byte offsets.
        std::memmove(dst.Data(dstSub) + dstX, src.Data(srcSub) + box.left, box.right - box.left);
        return;
    }
    // For block formats all positions are divided by 4: dstX = 8 lies two blocks into the row. The
    // box size is rounded up to whole blocks.
    UINT unit = src.format->kind == QV_KIND_BLOCK ? 4 : 1;
    UINT bytes = src.format->bytes;
    UINT columns = (box.right - box.left + unit - 1) / unit;
    UINT rows = (box.bottom - box.top + unit - 1) / unit;
    // Each side steps with its own pitches, so subresources of different sizes, such as two mip
    // levels, can be copied into each other.
    for (UINT z = 0; z < box.back - box.front; ++z)
        for (UINT y = 0; y < rows; ++y)
            std::memmove(dst.Data(dstSub) + (size_t)(dstZ + z) * d.slicePitch + (size_t)(dstY / unit + y) * d.rowPitch +
                             (size_t)(dstX / unit) * bytes,
                         src.Data(srcSub) + (size_t)(box.front + z) * s.slicePitch + (size_t)(box.top / unit + y) * s.rowPitch +
                             (size_t)(box.left / unit) * bytes,
                         (size_t)columns * bytes);
    dst.MarkWritten();
}

// Formats of one storage family with the same texel size can be copied into each other.
static bool CopyCompatible(const QvResourceCore& a, const QvResourceCore& b) {
    if (a.dimension != b.dimension) return false;
    // Buffers are settled before any format is looked at; the test below is for textures.
    if (a.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) return true;
    return a.format == b.format ||
           (a.format->typelessGroup == b.format->typelessGroup && a.format->bytes == b.format->bytes);
}

void QvContext::CopyResource(ID3D11Resource* dst, ID3D11Resource* src) {
    QvCountContextCall();
    QvResourceCore* d = QvCore(dst);
    QvResourceCore* s = QvCore(src);
    if (!d || !s || d == s || d->usage == D3D11_USAGE_IMMUTABLE || !CopyCompatible(*d, *s)) return;
    // The storage is copied in one piece, so both resources must have the same subresource layout.
    // Any difference in shape makes the call do nothing.
    if (d->width != s->width || d->height != s->height || d->depth != s->depth || d->mipLevels != s->mipLevels ||
        d->arraySize != s->arraySize)
        return;
    // The closure uses the raw pointers d and s, and these references keep what they point to
    // alive until it runs.
    QvRef<ID3D11Resource> keepDst, keepSrc;
    keepDst.Set(dst);
    keepSrc.Set(src);
    auto copy = [d, s, keepDst, keepSrc] {
        std::memcpy(d->storage.data(), s->storage.data(), std::min(d->storage.size(), s->storage.size()));
        d->MarkWritten();
    };
    // A queued copy would be too late for a dynamic buffer: a later Map does not wait, and the
    // caller could overwrite the source before it is read. Sync keeps the copy behind the earlier
    // work.
    if (MapsWithoutWaiting(*d) || MapsWithoutWaiting(*s)) {
        Sync();
        copy();
    } else {
        Enqueue(copy);
    }
}

void QvContext::CopySubresourceRegion(ID3D11Resource* dst, UINT dstSub, UINT dstX, UINT dstY, UINT dstZ,
                                      ID3D11Resource* src, UINT srcSub, const D3D11_BOX* srcBox) {
    QvCountContextCall();
    QvResourceCore* d = QvCore(dst);
    QvResourceCore* s = QvCore(src);
    if (!d || !s || d->usage == D3D11_USAGE_IMMUTABLE || !CopyCompatible(*d, *s)) return;
    if (dstSub >= d->subresources.size() || srcSub >= s->subresources.size()) return;
    // A copy within one subresource is refused, so source and destination regions cannot overlap.
    // Two different mips of one texture are allowed.
    if (d == s && dstSub == srcSub) return;
    const QvSubresource& ss = s->subresources[srcSub];
    const QvSubresource& ds = d->subresources[dstSub];
    D3D11_BOX box = srcBox ? *srcBox : D3D11_BOX{0, 0, 0, ss.width, ss.height, ss.depth};
    // An empty box is a silent no-op, and a box outside the source is refused whole.
    if (box.left >= box.right || box.top >= box.bottom || box.front >= box.back || box.right > ss.width ||
        box.bottom > ss.height || box.back > ss.depth)
        return;
    UINT w = box.right - box.left, h = box.bottom - box.top, z = box.back - box.front;
    // The size is compared with the room left, which cannot wrap: at dstX 200 in a width of 256
    // there is room for 56, so a box 100 wide is refused.
    if (dstX > ds.width || w > ds.width - dstX || dstY > ds.height || h > ds.height - dstY || dstZ > ds.depth ||
        z > ds.depth - dstZ)
        return;
    // Block copies must start on block borders on both sides. A value is a multiple of 4 when its
    // low two bits are clear, so one test of the combined bits covers all four. Buffers may have
    // no format, hence the null check.
    if (s->format && s->format->kind == QV_KIND_BLOCK && ((box.left | box.top | dstX | dstY) % 4)) return;
    QvRef<ID3D11Resource> keepDst, keepSrc;
    keepDst.Set(dst);
    keepSrc.Set(src);
    // Captures by value, box and references included, as the closure may outlive this call.
    auto copy = [=] { QvCopyBox(*d, dstSub, dstX, dstY, dstZ, *s, srcSub, box); };
    // The same rule as in CopyResource: a dynamic buffer on either side means the copy happens
    // now.
    if (MapsWithoutWaiting(*d) || MapsWithoutWaiting(*s)) {
        Sync();
        copy();
    } else {
        Enqueue(copy);
    }
}

void QvContext::ResolveSubresource(ID3D11Resource* dst, UINT dstSub, ID3D11Resource* src, UINT srcSub,
                                   DXGI_FORMAT format) {
    QvCountContextCall();
    // Every texture here has one sample: resolving is a copy of the subresource.
    QvResourceCore* d = QvCore(dst);
    QvResourceCore* s = QvCore(src);
    // Only 2D textures pass, so neither side can be a dynamic buffer and the copy can always be
    // queued.
    if (!d || !s || d == s || d->dimension != D3D11_RESOURCE_DIMENSION_TEXTURE2D || !CopyCompatible(*d, *s)) return;
    if (dstSub >= d->subresources.size() || srcSub >= s->subresources.size()) return;
    const QvFormatInfo* f = QvFindFormat(format);
    // The requested format has to belong to the destination's family; it plays no further part,
    // since the texels are copied as they are.
    if (!f || f->typelessGroup != d->format->typelessGroup) return;
    const QvSubresource& ss = s->subresources[srcSub];
    const QvSubresource& ds = d->subresources[dstSub];
    // There is no scaling and no offset: both subresources must have the same size and are copied
    // whole.
    if (ss.width != ds.width || ss.height != ds.height) return;
    QvRef<ID3D11Resource> keepDst, keepSrc;
    keepDst.Set(dst);
    keepSrc.Set(src);
    D3D11_BOX box{0, 0, 0, ss.width, ss.height, 1};
    Enqueue([=] { QvCopyBox(*d, dstSub, 0, 0, 0, *s, srcSub, box); });
}

// ============================================================================================
// Clears and mip generation
// ============================================================================================
// The work of clears and mip generation, run in the command stream.
static void ClearTarget(QvRenderTargetView* view, const float colour[4]);
static void ClearDepth(QvDepthStencilView* view, UINT flags, float depth, UINT8 stencil);
static void BuildMips(QvShaderResourceView* view);

namespace {
// One clear of a 2D region: rows of one texel pattern, or, for 32-bit texels with `keep` bits,
// (old & keep) | set (a depth clear that leaves the stencil, or the reverse). Rows are stored
// from registers, 32 or 16 bytes at a time: a clear is a pass over the whole target, and copying
// a prepared row instead reads as many bytes as it writes.
struct Fill {
    uint8_t* base;
    size_t rowPitch;
    UINT width, height;          // in texels
    UINT bytes;                  // per texel: 1, 2, 4, 8 or 16 (a divisor of 32)
    // The alignment is required by the aligned loads in the row fillers, which fault on other
    // addresses.
    alignas(32) uint8_t pattern[32];   // texels repeated (plain fills)
    // A keep of 0 selects the plain fill with pattern, and set is then unused. With any keep bit
    // the pattern is ignored.
    uint32_t keep, set;
};

// The attribute enables AVX2 for this function alone, so it may be called only on a processor that
// has it; FillRows decides that.
__attribute__((target("avx2"))) void FillRowsAvx2(const Fill& f) {
    const size_t rowBytes = (size_t)f.width * f.bytes;
    const __m256i pattern = _mm256_load_si256(reinterpret_cast<const __m256i*>(f.pattern));
    const __m256i keep = _mm256_set1_epi32((int)f.keep), set = _mm256_set1_epi32((int)f.set);
    for (UINT y = 0; y < f.height; ++y) {
        uint8_t* row = f.base + (size_t)y * f.rowPitch;
        size_t x = 0;
        if (!f.keep) {
            for (; x + 32 <= rowBytes; x += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), pattern);
            // For 10 texels of 4 bytes, 32 bytes are stored above and the last 8 are copied here.
            // Nothing is written past the row's end, where padding or other data may follow.
            std::memcpy(row + x, f.pattern, rowBytes - x);   // 32 is a whole number of texels
            continue;
        }
        for (; x + 32 <= rowBytes; x += 32) {
            __m256i* p = reinterpret_cast<__m256i*>(row + x);
            // Reads the old texels first, because the kept bits differ from texel to texel.
            _mm256_storeu_si256(p, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(p), keep), set));
        }
        // Finishes the row one texel at a time. Masked fills have 4-byte texels, so this ends
        // exactly at rowBytes.
        for (; x < rowBytes; x += 4) {
            uint32_t v;
            std::memcpy(&v, row + x, 4);
            v = (v & f.keep) | f.set;
            std::memcpy(row + x, &v, 4);
        }
    }
}

// Must give the same result as the AVX2 version, in steps of half the size.
void FillRowsSse2(const Fill& f) {
    const size_t rowBytes = (size_t)f.width * f.bytes;
    const __m128i pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(f.pattern));
    const __m128i keep = _mm_set1_epi32((int)f.keep), set = _mm_set1_epi32((int)f.set);
    for (UINT y = 0; y < f.height; ++y) {
        uint8_t* row = f.base + (size_t)y * f.rowPitch;
        size_t x = 0;
        if (!f.keep) {
            // The first 16 bytes of the pattern suffice, since even the largest texel fits in
            // them.
            for (; x + 16 <= rowBytes; x += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), pattern);
            std::memcpy(row + x, f.pattern, rowBytes - x);   // 16 is a whole number of texels
            continue;
        }
        for (; x + 16 <= rowBytes; x += 16) {
            __m128i* p = reinterpret_cast<__m128i*>(row + x);
            _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(p), keep), set));
        }
        for (; x < rowBytes; x += 4) {
            uint32_t v;
            std::memcpy(&v, row + x, 4);
            v = (v & f.keep) | f.set;
            std::memcpy(row + x, &v, 4);
        }
    }
}

void FillRows(const Fill& f) {
    if (QvUseAvx2()) FillRowsAvx2(f);
    else FillRowsSse2(f);
}

// Rows per job of a clear split over the drawing threads, and the bytes below which a clear stays
// on the calling thread (waking threads costs more than it saves).
constexpr UINT kFillBandRows = 32;
constexpr size_t kFillBytesPerThread = 256 * 1024;

void FillBand(void* user, int index, int) {
    // All jobs share one Fill, so each works on its own copy, narrowed to its band.
    Fill band = *static_cast<const Fill*>(user);
    const UINT first = (UINT)index * kFillBandRows;
    band.base += (size_t)first * band.rowPitch;
    // The last band may be shorter: with 100 rows, band 3 starts at row 96 and gets 4.
    band.height = std::min(kFillBandRows, band.height - first);
    FillRows(band);
}

// A large clear runs over the drawing threads: the target's lines are spread over their caches
// (the tiles of the last frame left them there), and one thread alone waits on every one of them.
// Each thread clears first the rows it draws (see QvTargetRowOwner), so that a line the clear
// writes is drawn into by the same core and does not move between caches.
void RunFill(const Fill& f) {
    if (f.width == 0 || f.height == 0) return;
    const size_t bytes = (size_t)f.width * f.bytes * f.height;
    const int bands = (int)((f.height + kFillBandRows - 1) / kFillBandRows);
    // Limited by workers, bands and size. A 1920x1080 target with 4-byte texels has 8,294,400
    // bytes, enough for 31 threads and split into 34 bands, so the worker count usually decides.
    const int threads = std::min({QvWorkerCount(), bands, (int)(bytes / kFillBytesPerThread)});
    // Anything under 512 KiB ends up here, as it does not fill two shares of kFillBytesPerThread.
    if (threads <= 1) {
        FillRows(f);
        return;
    }
    // Based on the full worker count, not on the threads used for this clear, so that the row
    // owners match those of the drawing.
    const int owners = QvRowOwnerCount(QvWorkerCount());
    // One entry more than there are groups: group g covers the bands from starts[g] up to starts[g
    // + 1].
    int starts[QV_MAX_DRAWING_THREADS + 1];
    for (int g = 0, band = 0; g <= owners; ++g) {
        while (band < bands && QvTargetRowOwner(band * (int)kFillBandRows, (int)f.height, owners) < g) ++band;
        // A band belongs to the owner of its first row. If four bands have owners 0, 0, 1, 1,
        // starts becomes 0, 2, 4. The last entry is always the band count, so no band is left out.
        starts[g] = g == owners ? bands : band;
    }
    // The const_cast only fits the void pointer: FillBand copies the Fill and never writes through
    // it.
    QvRunGroupedJobs(FillBand, const_cast<Fill*>(&f), 0, starts, owners, threads);
}

// Fills rows of a 2D region with one texel pattern.
void FillTexels(uint8_t* base, size_t rowPitch, UINT width, UINT height, const uint8_t* texel, UINT bytes) {
    // A 12-byte texel does not repeat evenly within 32 bytes, so the vector pattern cannot hold
    // it.
    if (32 % bytes) {   // 12-byte texels: rows copied from a prepared one
        if (width == 0 || height == 0) return;
        std::vector<uint8_t> row((size_t)width * bytes);
        for (UINT x = 0; x < width; ++x) std::memcpy(row.data() + (size_t)x * bytes, texel, bytes);
        for (UINT y = 0; y < height; ++y) std::memcpy(base + (size_t)y * rowPitch, row.data(), row.size());
        return;
    }
    Fill f{base, rowPitch, width, height, bytes, {}, 0, 0};
    // Repeats the texel until the pattern is full, 8 times for 4 bytes and twice for 16.
    for (UINT i = 0; i < 32; i += bytes) std::memcpy(f.pattern + i, texel, bytes);
    RunFill(f);
}
}  // namespace

void QvContext::ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT colour[4]) {
    QvCountContextCall();
    if (!view || !colour) return;
    QvRef<ID3D11RenderTargetView> keep;
    keep.Set(view);
    // Copied because the caller's array may be gone when the clear runs.
    std::array<float, 4> c{colour[0], colour[1], colour[2], colour[3]};
    Enqueue([keep, c] { ClearTarget(static_cast<QvRenderTargetView*>(keep.Get()), c.data()); });
}

static void ClearTarget(QvRenderTargetView* view, const float colour[4]) {
    const QvTargetBinding& b = view->m_binding;
    uint8_t texel[16] = {};
    // The colour is converted once per clear, in the view's format, which can differ from the one
    // the resource was created with.
    b.format->store(colour, texel);
    QvResourceCore& core = *b.core;
    for (UINT s = 0; s < b.sliceCount; ++s) {
        bool threeD = core.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D;
        // In a 3D texture a mip is one subresource and its slices lie slicePitch apart. In an
        // array every slice has subresources of its own: mip 1 of slice 2 with 5 mip levels is 1 +
        // 2 * 5 = 11.
        UINT sub = threeD ? b.mip : b.mip + (b.firstSlice + s) * core.mipLevels;
        const QvSubresource& r = core.subresources[sub];
        uint8_t* base = core.Data(sub) + (threeD ? (size_t)(b.firstSlice + s) * r.slicePitch : 0);
        FillTexels(base, r.rowPitch, r.width, r.height, texel, b.format->bytes);
    }
    core.MarkWritten();
}

void QvContext::ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, FLOAT depth, UINT8 stencil) {
    QvCountContextCall();
    if (!view || !(flags & (D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL))) return;
    // Written as a negated range so that a NaN, which fails both comparisons, is refused as well.
    if (!(depth >= 0.0f && depth <= 1.0f)) return;   // the device refuses depths outside [0, 1]
    QvRef<ID3D11DepthStencilView> keep;
    keep.Set(view);
    Enqueue([keep, flags, depth, stencil] { ClearDepth(static_cast<QvDepthStencilView*>(keep.Get()), flags, depth, stencil); });
}

static void ClearDepth(QvDepthStencilView* view, UINT flags, float depth, UINT8 stencil) {
    const QvTargetBinding& b = view->m_binding;
    QvResourceCore& core = *b.core;
    for (UINT s = 0; s < b.sliceCount; ++s) {
        UINT sub = b.mip + (b.firstSlice + s) * core.mipLevels;
        const QvSubresource& r = core.subresources[sub];
        uint8_t* base = core.Data(sub);
        switch (b.format->format) {
        case DXGI_FORMAT_D24_UNORM_S8_UINT: {
            // Depth sits in the low 24 bits and stencil in the high 8. Whichever part is not
            // cleared goes into keep: clearing only stencil to 5 gives keep 0x00ffffff and set
            // 0x05000000.
            uint32_t keep = 0, set = 0;
            if (flags & D3D11_CLEAR_DEPTH) set |= QvDepthToUnorm(depth, 24); else keep |= 0xffffffu;
            if (flags & D3D11_CLEAR_STENCIL) set |= (uint32_t)stencil << 24; else keep |= 0xff000000u;
            // With both parts cleared no old bits matter, so the target is written without being
            // read.
            if (keep == 0) {
                FillTexels(base, r.rowPitch, r.width, r.height, reinterpret_cast<uint8_t*>(&set), 4);
                break;
            }
            RunFill(Fill{base, r.rowPitch, r.width, r.height, 4, {}, keep, set});
            break;
        }
        case DXGI_FORMAT_D16_UNORM:
            // There is no stencil in this format, so a stencil-only clear leaves the texels alone.
            if (flags & D3D11_CLEAR_DEPTH) {
                uint16_t v = (uint16_t)QvDepthToUnorm(depth, 16);
                FillTexels(base, r.rowPitch, r.width, r.height, reinterpret_cast<uint8_t*>(&v), 2);
            }
            break;
        // Remaining formats take the depth as a 32-bit float, stored unchanged.
        default:
            if (flags & D3D11_CLEAR_DEPTH) FillTexels(base, r.rowPitch, r.width, r.height, reinterpret_cast<uint8_t*>(&depth), 4);
            break;
        }
    }
    core.MarkWritten();
}

void QvContext::GenerateMips(ID3D11ShaderResourceView* view) {
    QvCountContextCall();
    if (!view) return;
    QvRef<ID3D11ShaderResourceView> keep;
    keep.Set(view);
    // Whether the resource allows mip generation is checked later, in BuildMips, so an unsuitable
    // view is dropped there without notice.
    Enqueue([keep] { BuildMips(static_cast<QvShaderResourceView*>(keep.Get())); });
}

static void BuildMips(QvShaderResourceView* view) {
    const QvTextureBinding& b = view->m_binding;
    QvResourceCore& core = *b.core;
    // Does nothing unless the resource was created for mip generation and the format can be both
    // decoded and encoded.
    if (!(core.miscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) || !b.format->load || !b.format->store) return;
    // A 3D mip holds all its slices in one subresource, and the z loop below walks them.
    UINT slices = core.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D ? 1 : b.sliceCount;
    for (UINT s = 0; s < slices; ++s) {
        UINT slice = b.firstSlice + s;
        // Has to go from large to small, as each level is averaged from the one written just
        // before. The view's first mip is the source and stays unchanged.
        for (UINT m = b.firstMip + 1; m < b.firstMip + b.mipCount; ++m) {
            const QvSubresource& src = core.subresources[m - 1 + slice * core.mipLevels];
            const QvSubresource& dst = core.subresources[m + slice * core.mipLevels];
            const uint8_t* sp = core.storage.data() + src.offset;
            uint8_t* dp = core.storage.data() + dst.offset;
            UINT bytes = b.format->bytes;
            for (UINT z = 0; z < dst.depth; ++z)
                for (UINT y = 0; y < dst.height; ++y)
                    for (UINT x = 0; x < dst.width; ++x) {
                        float sum[4] = {0, 0, 0, 0};
                        int n = 0;
                        // Two texels are taken along each axis, or one where the source is only 1
                        // wide, so no read leaves the level. A 2D texel averages 4 values, a
                        // volume texel 8, and a level one texel high 2.
                        for (UINT dz = 0; dz < (src.depth > 1 ? 2u : 1u); ++dz)
                            for (UINT dy = 0; dy < (src.height > 1 ? 2u : 1u); ++dy)
                                for (UINT dx = 0; dx < (src.width > 1 ? 2u : 1u); ++dx) {
                                    float t[4];
                                    // Averaging happens on decoded floats, not on stored bytes,
                                    // which would be wrong for packed formats.
                                    b.format->load(sp + (size_t)(z * 2 + dz) * src.slicePitch +
                                                       (size_t)(y * 2 + dy) * src.rowPitch + (size_t)(x * 2 + dx) * bytes,
                                                   t);
                                    for (int c = 0; c < 4; ++c) sum[c] += t[c];
                                    ++n;
                                }
                        // Divides by the number actually read, so the average stays right for the
                        // thin levels.
                        for (float& c : sum) c /= (float)n;
                        b.format->store(sum, dp + (size_t)z * dst.slicePitch + (size_t)y * dst.rowPitch + (size_t)x * bytes);
                    }
        }
    }
    core.MarkWritten();
}

// ============================================================================================
// Read-back
// ============================================================================================
void QvD3D11Finish(ID3D11DeviceContext* context) {
    ID3D11DeviceContext* ours = nullptr;
    // On success this also takes a reference, which is released at the end.
    if (!context || context->QueryInterface(IID_ID3D11DeviceContext, reinterpret_cast<void**>(&ours)) != S_OK) return;
    // The cast assumes a context of this implementation; one from elsewhere must not be passed in.
    static_cast<QvContext*>(ours)->Sync();
    ours->Release();
}

HRESULT QvD3D11ReadSubresource(ID3D11Resource* resource, UINT subresource, void* out, SIZE_T outSize, UINT rowPitch) {
    QvResourceCore* core = QvCore(resource);
    if (!core || !out || subresource >= core->subresources.size()) return E_INVALIDARG;
    ID3D11Device* device = nullptr;
    resource->GetDevice(&device);
    if (device) {
        // Without this wait, queued draws, copies and clears could still be missing from the
        // memory read below.
        static_cast<QvDevice*>(device)->Context()->Sync();   // the picture of everything drawn so far
        device->Release();
    }
    const QvSubresource& s = core->subresources[subresource];
    // Block formats have one stored row for every 4 texel rows, rounded up: a height of 10 gives
    // 3.
    UINT rows = (core->format && core->format->kind == QV_KIND_BLOCK) ? (s.height + 3) / 4 : s.height;
    // A rowPitch of 0 asks for the resource's own pitch. A smaller one is refused, since whole
    // stored rows are copied and would overlap in the output.
    UINT pitch = rowPitch ? rowPitch : s.rowPitch;
    if (pitch < s.rowPitch) return E_INVALIDARG;
    // The last row needs no padding after it: 4 rows of 400 bytes at a pitch of 512 take 3 * 512 +
    // 400 = 1936 bytes.
    size_t needed = (size_t)pitch * (rows * s.depth - 1) + s.rowPitch;
    if (outSize < needed) return E_INVALIDARG;
    const uint8_t* base = core->Data(subresource);
    // Slices follow each other in the output without a gap: row y of slice z is output row z *
    // rows + y, whatever the slice pitch of the resource.
    for (UINT z = 0; z < s.depth; ++z)
        for (UINT y = 0; y < rows; ++y)
            std::memcpy((uint8_t*)out + (size_t)(z * rows + y) * pitch, base + (size_t)z * s.slicePitch + (size_t)y * s.rowPitch,
                        s.rowPitch);
    return S_OK;
}
