// The CPU device: creation and validation of resources, views, shaders, layouts and states;
// format queries; D3D11CreateDevice and the "d3d11.dll" export table.
#include <algorithm>
#include <cmath>
#include <strings.h>

#include "platform/d3d11/QvD3D11Internal.h"
#include "platform/dxgi/QvDxgiInternal.h"
#include "platform/win32/QvLibraryRegistry.h"

// ============================================================================================
// Resource cores
// ============================================================================================
QvResourceCore* QvCore(ID3D11Resource* resource) {
    // A cross-cast between two bases of the same object, so it gives null both for a null pointer
    // and for a resource that is not built on QvResourceCore. The view creators below turn that
    // null into E_INVALIDARG.
    return resource ? dynamic_cast<QvResourceCore*>(resource) : nullptr;
}

ID3D11Resource* QvResourceCore::AsInterface() { return dynamic_cast<ID3D11Resource*>(this); }

// Counts levels until all three sizes reach 1, and a side that gets there early stays at 1. For
// example 8x2x1 goes to 4x1x1, 2x1x1 and 1x1x1, which makes 4 levels.
static UINT FullMipChain(UINT w, UINT h, UINT d) {
    UINT levels = 1;
    while (w > 1 || h > 1 || d > 1) {
        w = std::max(1u, w / 2); h = std::max(1u, h / 2); d = std::max(1u, d / 2);
        ++levels;
    }
    return levels;
}

// Needs format, sizes, mipLevels and arraySize to be set already. Subresources are stored slice by
// slice with the mips of a slice side by side, so the index is mip + slice * mipLevels; with 3
// mips, mip 1 of slice 2 is entry 7. FinishTargetView and CopyInitialData depend on this order.
bool QvLayoutTexture(QvResourceCore& core) {
    const QvFormatInfo* f = core.format;
    bool block = f->kind == QV_KIND_BLOCK;
    size_t offset = 0;
    core.subresources.clear();
    for (UINT slice = 0; slice < core.arraySize; ++slice) {
        for (UINT mip = 0; mip < core.mipLevels; ++mip) {
            QvSubresource s{};
            s.width = std::max(1u, core.width >> mip);
            s.height = std::max(1u, core.height >> mip);
            s.depth = std::max(1u, core.depth >> mip);
            // Block formats are measured in 4x4 blocks, rounded up, so a mip smaller than a block
            // still takes a whole one. A width of 10 gives (10 + 3) / 4 = 3 columns, and a width
            // of 1 gives 1.
            UINT columns = block ? (s.width + 3) / 4 : s.width;
            UINT rows = block ? (s.height + 3) / 4 : s.height;
            s.rowPitch = columns * f->bytes;
            s.slicePitch = s.rowPitch * rows;
            s.offset = offset;
            s.size = (size_t)s.slicePitch * s.depth;
            // Rounds the size up to a multiple of 16 so that the next subresource starts on a
            // 16-byte boundary: 20 bytes take up 32. s.size keeps the unrounded value.
            offset += (s.size + 15) & ~(size_t)15;
            core.subresources.push_back(s);
        }
    }
    // The total is checked before anything is allocated. Exactly 4 GiB still passes; one step more
    // is refused, and the callers report it as E_OUTOFMEMORY.
    if (offset > ((size_t)1 << 32)) return false;
    try {
        // Zero-fills the storage, so a texture made without initial data reads as zeros. An
        // allocation failure is caught here and becomes false, which keeps the exception from
        // crossing the COM-style interface.
        core.storage.assign(offset, 0);
    } catch (...) {
        return false;
    }
    return true;
}

void QvRefreshDecoded(QvResourceCore& core) {
    // The decoded copy is a cache that is rebuilt in full, and only when the stale flag is set.
    // Code that changes the block data must therefore set decodedStale, or readers go on seeing
    // the old texels.
    if (!core.decodedStale) return;
    core.decodedStale = false;
    core.decodedSubresources.clear();
    size_t offset = 0;
    for (const QvSubresource& s : core.subresources) {
        QvSubresource d = s;
        // The decoded copy uses 4 bytes per texel and the real mip width, not the width rounded up
        // to blocks. A 10-texel row is 40 bytes here although it comes from 3 blocks. The offsets
        // therefore differ from those in core.subresources and have to be read from
        // decodedSubresources.
        d.rowPitch = s.width * 4;
        d.slicePitch = d.rowPitch * s.height;
        d.size = (size_t)d.slicePitch * s.depth;
        d.offset = offset;
        offset += (d.size + 15) & ~(size_t)15;
        core.decodedSubresources.push_back(d);
    }
    core.decoded.assign(offset, 0);
    for (size_t i = 0; i < core.subresources.size(); ++i) {
        const QvSubresource& s = core.subresources[i];
        const QvSubresource& d = core.decodedSubresources[i];
        // Room for one decoded block: 4 x 4 texels of 4 bytes each.
        uint8_t texels[64];
        for (UINT by = 0; by < (s.height + 3) / 4; ++by) {
            for (UINT bx = 0; bx < (s.width + 3) / 4; ++bx) {
                QvDecodeBlock(core.format->format, core.storage.data() + s.offset + by * s.rowPitch + bx * core.format->bytes,
                              texels);
                // Clips the block to the mip. With a width of 10 the third block (bx = 2) covers
                // texels 8 to 11, but only 8 and 9 are copied; without the test the copy would run
                // into the next row or past the subresource.
                for (UINT y = 0; y < 4 && by * 4 + y < s.height; ++y)
                    for (UINT x = 0; x < 4 && bx * 4 + x < s.width; ++x)
                        std::memcpy(core.decoded.data() + d.offset + (by * 4 + y) * d.rowPitch + (bx * 4 + x) * 4,
                                    texels + (y * 4 + x) * 4, 4);
            }
        }
    }
}

// Copies initial data into every subresource; false when a pointer or pitch is unusable.
static bool CopyInitialData(QvResourceCore& core, const D3D11_SUBRESOURCE_DATA* initial, bool threeD) {
    // The caller's array needs one entry per subresource, in the order QvLayoutTexture made them.
    // A bad entry stops the loop with the earlier ones already copied, which is harmless because
    // the callers release the texture on false.
    for (size_t i = 0; i < core.subresources.size(); ++i) {
        const QvSubresource& s = core.subresources[i];
        const D3D11_SUBRESOURCE_DATA& src = initial[i];
        if (!src.pSysMem) return false;
        // For block formats a row is a row of blocks, so SysMemPitch is compared with the bytes of
        // one block row.
        UINT rows = core.format->kind == QV_KIND_BLOCK ? (s.height + 3) / 4 : s.height;
        UINT pitch = src.SysMemPitch;
        if (pitch < s.rowPitch) {
            // With a single row in a single slice the pitch is never used to step forward, so a
            // zero pitch is accepted and replaced. Any other pitch shorter than the row is
            // refused, since rows would overlap in the source.
            if (rows == 1 && s.depth == 1 && pitch == 0) pitch = s.rowPitch;
            else return false;
        }
        // A 2D texture has depth 1, so its slice pitch is worked out here and the caller's
        // SysMemSlicePitch is ignored. A 3D texture uses the caller's value, which must cover all
        // rows as soon as there is more than one slice to step over.
        UINT slicePitch = threeD ? src.SysMemSlicePitch : pitch * rows;
        if (threeD && s.depth > 1 && slicePitch < pitch * rows) return false;
        // Copies row by row because the two sides may have different pitches. With 50 texels of 4
        // bytes and a source pitch of 256, 200 bytes are copied, then the source moves on by 256
        // and the destination by 200.
        for (UINT z = 0; z < s.depth; ++z)
            for (UINT y = 0; y < rows; ++y)
                std::memcpy(core.Data((UINT)i) + (size_t)z * s.slicePitch + (size_t)y * s.rowPitch,
                            (const uint8_t*)src.pSysMem + (size_t)z * slicePitch + (size_t)y * pitch, s.rowPitch);
    }
    core.MarkWritten();
    return true;
}

// ============================================================================================
// Default states
// ============================================================================================
const D3D11_BLEND_DESC& QvDefaultBlendDesc() {
    // Built once, on the first call, and shared afterwards. All eight targets are filled although
    // independent blending is off, so a reader may index any target directly; CreateBlendState
    // gives its objects the same property.
    static const D3D11_BLEND_DESC desc = [] {
        D3D11_BLEND_DESC d{};
        for (auto& rt : d.RenderTarget)
            rt = {FALSE, D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ZERO,
                  D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
        return d;
    }();
    return desc;
}
const D3D11_DEPTH_STENCIL_DESC& QvDefaultDepthStencilDesc() {
    // The initialiser is positional, so the order follows the fields of D3D11_DEPTH_STENCIL_DESC:
    // depth test and depth writes on with LESS, stencil off, both masks 0xff, then the front face
    // and the back face.
    static const D3D11_DEPTH_STENCIL_DESC desc = {
        TRUE, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, FALSE, 0xff, 0xff,
        {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS},
        {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS}};
    return desc;
}
const D3D11_RASTERIZER_DESC& QvDefaultRasterizerDesc() {
    // Also positional: the TRUE after the three bias values is DepthClipEnable, and the three
    // FALSE values after it turn off scissoring, multisampling and line antialiasing.
    static const D3D11_RASTERIZER_DESC desc = {D3D11_FILL_SOLID, D3D11_CULL_BACK, FALSE, 0, 0.0f, 0.0f,
                                               TRUE, FALSE, FALSE, FALSE};
    return desc;
}
// Splits the D3D11 filter value into flags: 0x40 is anisotropic, 0x10 linear minification, 0x04
// linear magnification and 0x01 linear mip selection. The value 0x14 gives linear min and mag with
// point mips. Anisotropic forces all three to linear. The comparison bit 0x80 is masked off here
// and can still be read from b.desc.Filter.
static QvSamplerBinding MakeSamplerBinding(const D3D11_SAMPLER_DESC& desc) {
    QvSamplerBinding b{};
    b.desc = desc;
    UINT f = desc.Filter & 0x7f;
    b.anisotropic = (f & 0x40) != 0;
    b.minLinear = b.anisotropic || (f & 0x10) != 0;
    b.magLinear = b.anisotropic || (f & 0x04) != 0;
    b.mipLinear = b.anisotropic || (f & 0x01) != 0;
    return b;
}
const QvSamplerBinding& QvDefaultSampler() {
    // Goes through the same conversion as samplers made by CreateSamplerState, so both kinds of
    // binding have consistent flags. The LOD limits span the whole float range and so clamp
    // nothing.
    static const QvSamplerBinding binding = MakeSamplerBinding(
        D3D11_SAMPLER_DESC{D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP,
                           D3D11_TEXTURE_ADDRESS_CLAMP, 0.0f, 1, D3D11_COMPARISON_NEVER, {1, 1, 1, 1},
                           -D3D11_FLOAT32_MAX, D3D11_FLOAT32_MAX});
    return binding;
}

// ============================================================================================
// Device
// ============================================================================================
QvDevice::QvDevice() : m_context(new QvContext(this)) {}
// Destroys the context explicitly while the rest of the device is still intact, because the
// context was constructed with a pointer back to this device.
QvDevice::~QvDevice() { m_context.reset(); }

ULONG QvDevice::Release() {
    // The count is kept in a local because m_refs no longer exists after delete this. The device
    // must therefore live on the heap, and a caller may not touch it after a return of 0.
    ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

HRESULT QvDevice::QueryInterface(REFIID riid, void** object) {
    // The device has two interface branches, and the casts pick the right base address for each.
    // IUnknown is answered through the ID3D11Device branch, because COM identity requires the same
    // IUnknown pointer on each query.
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11Device) {
        *object = static_cast<ID3D11Device*>(this);
    } else if (riid == IID_IDXGIObject || riid == IID_IDXGIDevice || riid == IID_IDXGIDevice1) {
        *object = static_cast<IDXGIDevice1*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Reached only on the two success branches, so a refused interface leaves the count unchanged.
    AddRef();
    return S_OK;
}

void QvDevice::GetImmediateContext(ID3D11DeviceContext** context) {
    if (!context) return;
    // The context is owned by the device through m_context, so the reference is taken on the
    // device. That keeps both alive for as long as the caller holds the context.
    AddRef();
    *context = m_context.get();
}

HRESULT QvDevice::GetParent(REFIID riid, void** parent) {
    if (!parent) return E_POINTER;
    *parent = nullptr;
    // The device stores no adapter; one is obtained on each call. The local reference is dropped
    // after the query, so on success the caller's own reference, taken by QueryInterface, is the
    // one that remains.
    IDXGIAdapter* adapter = nullptr;
    HRESULT hr = QvCreateDefaultAdapter(&adapter);
    if (FAILED(hr)) return hr;
    hr = adapter->QueryInterface(riid, parent);
    adapter->Release();
    return hr;
}
HRESULT QvDevice::GetAdapter(IDXGIAdapter** adapter) {
    if (!adapter) return E_POINTER;
    return QvCreateDefaultAdapter(adapter);
}
HRESULT QvDevice::SetMaximumFrameLatency(UINT maxLatency) {
    // Accepts 0 to 16, where 0 means back to the default of 3. The stored value is therefore
    // between 1 and 16 after a successful call.
    if (maxLatency > 16) return DXGI_ERROR_INVALID_CALL;
    m_frameLatency = maxLatency == 0 ? 3 : maxLatency;
    return S_OK;
}
HRESULT QvDevice::GetMaximumFrameLatency(UINT* maxLatency) {
    if (!maxLatency) return DXGI_ERROR_INVALID_CALL;
    *maxLatency = m_frameLatency;
    return S_OK;
}

HRESULT QvDevice::CheckFormatSupport(DXGI_FORMAT format, UINT* support) {
    if (!support) return E_INVALIDARG;
    // An unknown format and a known one whose filtered support is empty both end up as 0 with
    // E_FAIL, so S_OK implies at least one support bit.
    const QvFormatInfo* info = QvFindFormat(format);
    *support = info ? QvD3D11FilterFormatSupport(format, info->support) : 0;
    return *support ? S_OK : E_FAIL;
}

HRESULT QvDevice::CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT sampleCount, UINT* levels) {
    if (!levels) return E_INVALIDARG;
    *levels = 0;
    // The sample count is tested before the format, so a count of 0 or 33 gives E_FAIL even for an
    // unknown format.
    if (sampleCount == 0 || sampleCount > 32) return E_FAIL;
    const QvFormatInfo* info = QvFindFormat(format);
    if (!info) return E_INVALIDARG;
    // Only one sample per pixel is offered, with one quality level, and only for colour or depth
    // targets. Counts from 2 to 32 succeed with zero levels, which in D3D11 means unsupported;
    // this matches QvValidateTexture2D, which refuses any count but 1.
    bool target = (info->support & (D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_DEPTH_STENCIL)) != 0;
    if (sampleCount == 1 && target) *levels = 1;
    return S_OK;
}

// ---- buffers ----
HRESULT QvDevice::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                               ID3D11Buffer** buffer) {
    // Asked before any argument is looked at, so when it returns true the call reports
    // E_OUTOFMEMORY even for an invalid description. The other creation methods that make this
    // check start the same way; D3D11CreateDevice asks only after validation.
    if (QvD3D11InjectedFailure(QV_CREATE_BUFFER)) return E_OUTOFMEMORY;
    if (!desc || desc->ByteWidth == 0 || desc->Usage > D3D11_USAGE_STAGING) return E_INVALIDARG;
    if (desc->BindFlags & ~(UINT)(D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER | D3D11_BIND_CONSTANT_BUFFER |
                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_STREAM_OUTPUT))
        return E_INVALIDARG;
    if (desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) {
        // Constant buffers are sized in 16-byte registers, at most 4096 of them, or 65536 bytes. A
        // size of 20 is refused, and so is 65552.
        if (desc->ByteWidth % 16 != 0 || desc->ByteWidth > D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT * 16)
            return E_INVALIDARG;
        // The constant buffer flag has to stand alone; combining it with vertex or index use is an
        // error.
        if (desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER) return E_INVALIDARG;
    }
    // A valid description above 1 GiB is reported as lack of memory, not as a bad argument.
    // Exactly 1 GiB still passes.
    if (desc->ByteWidth > (1u << 30)) return E_OUTOFMEMORY;
    // From here the usage decides the CPU access: dynamic needs write and forbids read, default
    // allows none, and immutable allows none but must come with data, since nothing could fill it
    // later.
    if (desc->Usage == D3D11_USAGE_DYNAMIC && !(desc->CPUAccessFlags & D3D11_CPU_ACCESS_WRITE)) return E_INVALIDARG;
    if (desc->Usage == D3D11_USAGE_DYNAMIC && (desc->CPUAccessFlags & D3D11_CPU_ACCESS_READ)) return E_INVALIDARG;
    if (desc->Usage == D3D11_USAGE_DEFAULT && desc->CPUAccessFlags) return E_INVALIDARG;
    if (desc->Usage == D3D11_USAGE_IMMUTABLE && (!initial || desc->CPUAccessFlags)) return E_INVALIDARG;
    if (desc->Usage == D3D11_USAGE_STAGING && desc->BindFlags) return E_INVALIDARG;
    if (initial && !initial->pSysMem) return E_INVALIDARG;
    // A null output pointer asks for validation only. The test comes after all argument checks, so
    // S_FALSE means that the description would have been accepted. The other creators follow the
    // same convention.
    if (!buffer) return S_FALSE;
    QvBuffer* b = new QvBuffer(this);
    b->m_desc = *desc;
    b->usage = desc->Usage;
    b->bindFlags = desc->BindFlags;
    b->cpuAccess = desc->CPUAccessFlags;
    b->miscFlags = desc->MiscFlags;
    b->width = desc->ByteWidth;
    // The storage is rounded up to a multiple of 16 and zeroed, so 20 bytes become 32. The
    // subresource below keeps the exact ByteWidth, which is the size to use for bounds.
    b->storage.assign(((size_t)desc->ByteWidth + 15) & ~(size_t)15, 0);
    // Describes the buffer as one subresource holding a single row, in the order width, height,
    // depth, row pitch, slice pitch, offset, size. No format is set on a buffer, so code that
    // reads core->format has to rule buffers out first.
    b->subresources.push_back(QvSubresource{desc->ByteWidth, 1, 1, desc->ByteWidth, desc->ByteWidth, 0, desc->ByteWidth});
    if (initial) std::memcpy(b->storage.data(), initial->pSysMem, desc->ByteWidth);
    *buffer = b;
    return S_OK;
}

// ---- textures ----
static HRESULT ValidateCommon(const QvFormatInfo* f, D3D11_USAGE usage, UINT bind, UINT cpu, bool hasInitial) {
    // The checks shared by 2D and 3D textures. It accepts a null format, so callers can pass the
    // result of QvFindFormat straight in. Sizes, mips and array limits are the caller's job.
    if (!f || f->kind == QV_KIND_INDEX || usage > D3D11_USAGE_STAGING) return E_INVALIDARG;
    if (bind & ~(UINT)(D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_DEPTH_STENCIL))
        return E_INVALIDARG;
    // A texture may be bound as depth if its format is a depth format or one of three typeless
    // ones. The typeless route is what lets one texture be both drawn as depth and sampled,
    // through views of different formats.
    bool depthCapable = f->kind == QV_KIND_DEPTH ||
                        (f->kind == QV_KIND_TYPELESS && (f->format == DXGI_FORMAT_R24G8_TYPELESS ||
                                                         f->format == DXGI_FORMAT_R32_TYPELESS ||
                                                         f->format == DXGI_FORMAT_R16_TYPELESS));
    if ((bind & D3D11_BIND_DEPTH_STENCIL) && (!depthCapable || (bind & D3D11_BIND_RENDER_TARGET))) return E_INVALIDARG;
    // A typeless format is let through here because its render target support depends on the typed
    // format chosen later; CreateRenderTargetView makes that check.
    if ((bind & D3D11_BIND_RENDER_TARGET) && f->kind != QV_KIND_TYPELESS &&
        !(f->support & D3D11_FORMAT_SUPPORT_RENDER_TARGET))
        return E_INVALIDARG;
    if ((bind & D3D11_BIND_SHADER_RESOURCE) && f->kind == QV_KIND_DEPTH) return E_INVALIDARG;   // needs a typeless texture
    // Dynamic textures need exactly the write flag and may be bound only as shader resources.
    // Default and immutable allow no CPU access, while staging needs some and allows no binding at
    // all.
    if (usage == D3D11_USAGE_DYNAMIC && (cpu != D3D11_CPU_ACCESS_WRITE || (bind & ~(UINT)D3D11_BIND_SHADER_RESOURCE)))
        return E_INVALIDARG;
    if (usage == D3D11_USAGE_DEFAULT && cpu) return E_INVALIDARG;
    if (usage == D3D11_USAGE_IMMUTABLE && (!hasInitial || cpu)) return E_INVALIDARG;
    if (usage == D3D11_USAGE_STAGING && (bind || !cpu)) return E_INVALIDARG;
    return S_OK;
}

HRESULT QvValidateTexture2D(D3D11_TEXTURE2D_DESC& desc) {
    // Works on the caller's description in place: a MipLevels of 0 is replaced by the full count.
    // Callers must go on with the changed description, because the layout code would create no
    // subresources for 0 mips.
    const QvFormatInfo* f = QvFindFormat(desc.Format);
    if (!f || !(f->support & D3D11_FORMAT_SUPPORT_TEXTURE2D)) return E_INVALIDARG;
    if (desc.Width == 0 || desc.Height == 0 || desc.Width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
        desc.Height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION)
        return E_INVALIDARG;
    if (desc.ArraySize == 0 || desc.ArraySize > D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION) return E_INVALIDARG;
    if (desc.SampleDesc.Count != 1 || desc.SampleDesc.Quality != 0) return E_INVALIDARG;
    // For 256x64 the longer side decides: eight halvings plus the top level give 9. The zero is
    // replaced first, so the comparison with the full count handles explicit values only.
    UINT full = FullMipChain(desc.Width, desc.Height, 1);
    if (desc.MipLevels == 0) desc.MipLevels = full;
    if (desc.MipLevels > full) return E_INVALIDARG;
    if (desc.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) {
        // Six faces make a cube, so 6 and 12 slices pass and 8 does not. Zero slices were already
        // refused above.
        if (desc.ArraySize % 6 != 0 || desc.Width != desc.Height) return E_INVALIDARG;
    }
    // Only the top level has to be a multiple of 4. Lower mips may shrink below a block, and
    // QvLayoutTexture rounds them up.
    if (f->kind == QV_KIND_BLOCK && (desc.Width % 4 != 0 || desc.Height % 4 != 0)) return E_INVALIDARG;
    if ((desc.MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) &&
        (desc.BindFlags & (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET)) !=
            (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET))
        return E_INVALIDARG;
    // Runs after MipLevels has been resolved. A dynamic 64x64 texture asking for 0 mips has become
    // 7 by now and is refused; it has to ask for 1.
    if (desc.Usage == D3D11_USAGE_DYNAMIC && (desc.MipLevels != 1 || desc.ArraySize != 1)) return E_INVALIDARG;
    return S_OK;
}

bool QvInitTexture2D(QvTexture2D& t, const D3D11_TEXTURE2D_DESC& desc) {
    // Expects a description that has passed QvValidateTexture2D, since the format is looked up
    // again without a null check. The values are kept twice: m_desc as the public description, and
    // the core fields for code that handles all kinds of resource alike.
    t.m_desc = desc;
    t.format = QvFindFormat(desc.Format);
    t.usage = desc.Usage;
    t.bindFlags = desc.BindFlags;
    t.cpuAccess = desc.CPUAccessFlags;
    t.miscFlags = desc.MiscFlags;
    t.width = desc.Width;
    t.height = desc.Height;
    t.depth = 1;
    t.mipLevels = desc.MipLevels;
    t.arraySize = desc.ArraySize;
    return QvLayoutTexture(t);
}

HRESULT QvDevice::CreateTexture2D(const D3D11_TEXTURE2D_DESC* descIn, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) {
    if (QvD3D11InjectedFailure(QV_CREATE_TEXTURE2D)) return E_OUTOFMEMORY;
    if (!descIn) return E_INVALIDARG;
    // A copy, because validation may rewrite MipLevels and the caller's description is const.
    D3D11_TEXTURE2D_DESC desc = *descIn;
    HRESULT hr = QvValidateTexture2D(desc);
    if (FAILED(hr)) return hr;
    hr = ValidateCommon(QvFindFormat(desc.Format), desc.Usage, desc.BindFlags, desc.CPUAccessFlags, initial != nullptr);
    if (FAILED(hr)) return hr;
    if (!texture) return S_FALSE;
    QvTexture2D* t = new QvTexture2D(this);
    // A new object starts with one reference, which is the one handed to the caller on success. On
    // failure Release gives it up and so destroys the object, and *texture is left as it was.
    if (!QvInitTexture2D(*t, desc)) {
        t->Release();
        return E_OUTOFMEMORY;
    }
    if (initial && !CopyInitialData(*t, initial, false)) {
        t->Release();
        return E_INVALIDARG;
    }
    *texture = t;
    return S_OK;
}

HRESULT QvDevice::CreateTexture3D(const D3D11_TEXTURE3D_DESC* descIn, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture3D** texture) {
    if (QvD3D11InjectedFailure(QV_CREATE_TEXTURE3D)) return E_OUTOFMEMORY;
    if (!descIn) return E_INVALIDARG;
    D3D11_TEXTURE3D_DESC desc = *descIn;
    const QvFormatInfo* f = QvFindFormat(desc.Format);
    if (!f || !(f->support & D3D11_FORMAT_SUPPORT_TEXTURE3D)) return E_INVALIDARG;
    if (desc.Width == 0 || desc.Height == 0 || desc.Depth == 0 || desc.Width > D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION ||
        desc.Height > D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION || desc.Depth > D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION)
        return E_INVALIDARG;
    // Depth counts towards the chain as well: 16x16x64 has 7 levels because of the 64. A volume
    // halves its depth with each mip, unlike an array, whose slice count stays the same.
    UINT full = FullMipChain(desc.Width, desc.Height, desc.Depth);
    if (desc.MipLevels == 0) desc.MipLevels = full;
    if (desc.MipLevels > full || (desc.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE)) return E_INVALIDARG;
    if (desc.BindFlags & D3D11_BIND_DEPTH_STENCIL) return E_INVALIDARG;
    HRESULT hr = ValidateCommon(f, desc.Usage, desc.BindFlags, desc.CPUAccessFlags, initial != nullptr);
    if (FAILED(hr)) return hr;
    if (!texture) return S_FALSE;
    QvTexture3D* t = new QvTexture3D(this);
    t->m_desc = desc;
    t->format = f;
    t->usage = desc.Usage;
    t->bindFlags = desc.BindFlags;
    t->cpuAccess = desc.CPUAccessFlags;
    t->miscFlags = desc.MiscFlags;
    t->width = desc.Width;
    t->height = desc.Height;
    t->depth = desc.Depth;
    t->mipLevels = desc.MipLevels;
    // A volume has a single array slice; its layers are held in depth. The subresource index is
    // therefore simply the mip, which CreateRenderTargetView makes use of.
    t->arraySize = 1;
    if (!QvLayoutTexture(*t)) {
        t->Release();
        return E_OUTOFMEMORY;
    }
    if (initial && !CopyInitialData(*t, initial, true)) {
        t->Release();
        return E_INVALIDARG;
    }
    *texture = t;
    return S_OK;
}

HRESULT QvDevice::CreateSwapChainBuffer(UINT width, UINT height, DXGI_FORMAT format, QvTexture2D** texture) {
    // A plain texture with one mip, one slice and one sample that can be both drawn to and
    // sampled. Going through QvValidateTexture2D means that a width or height of 0, or a format
    // without 2D texture support, is refused here too.
    D3D11_TEXTURE2D_DESC desc{width, height, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, 0};
    HRESULT hr = QvValidateTexture2D(desc);
    if (FAILED(hr)) return hr;
    QvTexture2D* t = new QvTexture2D(this);
    if (!QvInitTexture2D(*t, desc)) {
        t->Release();
        return E_OUTOFMEMORY;
    }
    t->swapChainBuffer = 1;
    *texture = t;
    return S_OK;
}

// ---- views ----
// A view format must be the resource's format, or a typed member of a typeless resource's family.
static bool ViewFormatFits(const QvFormatInfo* resourceFormat, const QvFormatInfo* viewFormat) {
    // Takes null for a format that was not found, so callers can read the view format straight
    // after this check. Only typeless resources may be reinterpreted: R24G8_TYPELESS accepts
    // D24_UNORM_S8_UINT, whereas a typed RGBA8 texture cannot be viewed as its sRGB sibling.
    if (!viewFormat || !resourceFormat) return false;
    if (viewFormat == resourceFormat) return true;
    return resourceFormat->kind == QV_KIND_TYPELESS && viewFormat->typelessGroup == resourceFormat->typelessGroup;
}

// Resolves a mip range where count -1 means "all remaining"; false when out of range.
static bool ResolveMips(UINT total, UINT first, UINT count, UINT* outCount) {
    // Testing first against total before subtracting keeps total - first from wrapping, and
    // comparing with the remainder avoids overflow in first + count. With 5 mips and first = 2, a
    // count of -1 gives 3, while a count of 4 is refused.
    if (first >= total) return false;
    if (count == 0xffffffffu) count = total - first;
    if (count == 0 || count > total - first) return false;
    *outCount = count;
    return true;
}

HRESULT QvDevice::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* descIn,
                                           ID3D11ShaderResourceView** view) {
    if (QvD3D11InjectedFailure(QV_CREATE_SRV)) return E_OUTOFMEMORY;
    QvResourceCore* core = QvCore(resource);
    if (!core || !(core->bindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
    // Has to come before the format is read below, since CreateBuffer sets none.
    if (core->dimension == D3D11_RESOURCE_DIMENSION_BUFFER) return E_INVALIDARG;
    D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
    if (descIn) {
        desc = *descIn;
        if (desc.Format == DXGI_FORMAT_UNKNOWN) desc.Format = core->format->format;
    } else {
        desc.Format = core->format->format;
        // Without a description the view covers the whole resource. The cube test comes before the
        // array test because a cube texture has at least 6 slices and would otherwise be viewed as
        // a plain array.
        if (core->dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE3D;
            desc.Texture3D = {0, core->mipLevels};
        } else if (core->miscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
            desc.TextureCube = {0, core->mipLevels};
        } else if (core->arraySize > 1) {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray = {0, core->mipLevels, 0, core->arraySize};
        } else {
            desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            desc.Texture2D = {0, core->mipLevels};
        }
    }
    const QvFormatInfo* f = QvFindFormat(desc.Format);
    if (!ViewFormatFits(core->format, f) || !(f->support & D3D11_FORMAT_SUPPORT_SHADER_SAMPLE)) return E_INVALIDARG;
    QvTextureBinding b{};
    b.core = core;
    b.format = f;
    bool is2D = core->dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    switch (desc.ViewDimension) {
    case D3D11_SRV_DIMENSION_TEXTURE2D:
        // Accepted for array textures too; firstSlice stays 0 from the initialiser, so such a view
        // shows the first slice. ResolveMips stores the real mip count in the binding, while the
        // description kept in the view may still say -1.
        if (!is2D || !ResolveMips(core->mipLevels, desc.Texture2D.MostDetailedMip, desc.Texture2D.MipLevels, &b.mipCount))
            return E_INVALIDARG;
        b.shape = QV_VIEW_2D;
        b.firstMip = desc.Texture2D.MostDetailedMip;
        b.sliceCount = 1;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2DARRAY: {
        const auto& a = desc.Texture2DArray;
        if (!is2D || !ResolveMips(core->mipLevels, a.MostDetailedMip, a.MipLevels, &b.mipCount)) return E_INVALIDARG;
        // The start is tested first, so the subtraction cannot wrap. With 6 slices and a start of
        // 4, a size of 2 fits and 3 is refused.
        if (a.ArraySize == 0 || a.FirstArraySlice >= core->arraySize || a.ArraySize > core->arraySize - a.FirstArraySlice)
            return E_INVALIDARG;
        b.shape = QV_VIEW_2DARRAY;
        b.firstMip = a.MostDetailedMip;
        b.firstSlice = a.FirstArraySlice;
        b.sliceCount = a.ArraySize;
        break;
    }
    case D3D11_SRV_DIMENSION_TEXTURECUBE:
        if (!is2D || !(core->miscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) ||
            !ResolveMips(core->mipLevels, desc.TextureCube.MostDetailedMip, desc.TextureCube.MipLevels, &b.mipCount))
            return E_INVALIDARG;
        b.shape = QV_VIEW_CUBE;
        b.firstMip = desc.TextureCube.MostDetailedMip;
        // A cube view covers the first six slices, even when the texture holds several cubes.
        b.sliceCount = 6;
        break;
    case D3D11_SRV_DIMENSION_TEXTURE3D:
        if (core->dimension != D3D11_RESOURCE_DIMENSION_TEXTURE3D ||
            !ResolveMips(core->mipLevels, desc.Texture3D.MostDetailedMip, desc.Texture3D.MipLevels, &b.mipCount))
            return E_INVALIDARG;
        b.shape = QV_VIEW_3D;
        b.firstMip = desc.Texture3D.MostDetailedMip;
        b.sliceCount = 1;
        break;
    default:
        return E_INVALIDARG;   // buffers, 1D and multisample views are not implemented
    }
    if (!view) return S_FALSE;
    QvShaderResourceView* v = new QvShaderResourceView(this, resource);
    v->m_desc = desc;
    v->m_binding = b;
    *view = v;
    return S_OK;
}

// Array slices [first, first + count) of `total`; a count of all ones means "to the last slice".
// Fills the binding's range and returns true when the range lies inside the resource.
static bool BindTargetSlices(UINT first, UINT count, UINT total, QvTargetBinding* b) {
    // The order of the tests keeps total - first from wrapping. With 6 slices and a start of 4,
    // all ones resolves to 2. The binding is written only on success.
    if (count == 0 || first >= total || (count != 0xffffffffu && count > total - first)) return false;
    b->firstSlice = first;
    b->sliceCount = count == 0xffffffffu ? total - first : count;
    return true;
}

// The common end of the target views: the mip's size, then the view itself (S_FALSE when the
// caller only validates).
template <class View, class Desc, class Interface>
static HRESULT FinishTargetView(QvDevice* device, ID3D11Resource* resource, const Desc& desc, QvTargetBinding b,
                                Interface** view) {
    // The mip alone is a valid index because the mips of slice 0 come first in the layout and the
    // other slices have the same sizes. Callers must have checked the mip against mipLevels.
    b.width = b.core->subresources[b.mip].width;
    b.height = b.core->subresources[b.mip].height;
    if (!view) return S_FALSE;
    View* v = new View(device, resource);
    v->m_desc = desc;
    v->m_binding = b;
    *view = v;
    return S_OK;
}

HRESULT QvDevice::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* descIn,
                                         ID3D11RenderTargetView** view) {
    if (QvD3D11InjectedFailure(QV_CREATE_RTV)) return E_OUTOFMEMORY;
    QvResourceCore* core = QvCore(resource);
    if (!core || !(core->bindFlags & D3D11_BIND_RENDER_TARGET) || core->dimension == D3D11_RESOURCE_DIMENSION_BUFFER)
        return E_INVALIDARG;
    D3D11_RENDER_TARGET_VIEW_DESC desc{};
    if (descIn) {
        desc = *descIn;
        if (desc.Format == DXGI_FORMAT_UNKNOWN) desc.Format = core->format->format;
    } else {
        desc.Format = core->format->format;
        // The default view covers all slices of the top mip. There is no cube case here: a cube
        // texture has 6 or more slices and becomes an array view of its faces.
        if (core->dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D) {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE3D;
            desc.Texture3D = {0, 0, 0xffffffffu};
        } else if (core->arraySize > 1) {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray = {0, 0, core->arraySize};
        } else {
            desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
            desc.Texture2D = {0};
        }
    }
    const QvFormatInfo* f = QvFindFormat(desc.Format);
    if (!ViewFormatFits(core->format, f) || !(f->support & D3D11_FORMAT_SUPPORT_RENDER_TARGET)) return E_INVALIDARG;
    QvTargetBinding b{};
    b.core = core;
    b.format = f;
    bool is2D = core->dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    switch (desc.ViewDimension) {
    case D3D11_RTV_DIMENSION_TEXTURE2D:
        if (!is2D || desc.Texture2D.MipSlice >= core->mipLevels) return E_INVALIDARG;
        b.mip = desc.Texture2D.MipSlice;
        b.sliceCount = 1;
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2DARRAY: {
        const auto& a = desc.Texture2DArray;
        if (!is2D || a.MipSlice >= core->mipLevels || !BindTargetSlices(a.FirstArraySlice, a.ArraySize, core->arraySize, &b))
            return E_INVALIDARG;
        b.mip = a.MipSlice;
        break;
    }
    case D3D11_RTV_DIMENSION_TEXTURE3D: {
        const auto& a = desc.Texture3D;
        if (core->dimension != D3D11_RESOURCE_DIMENSION_TEXTURE3D || a.MipSlice >= core->mipLevels) return E_INVALIDARG;
        // The range is checked against the depth of the chosen mip, not of the whole texture: a
        // volume 8 deep has only 4 layers at mip 1.
        UINT depth = core->subresources[a.MipSlice].depth;
        // std::min keeps the subtraction from wrapping when the start lies beyond the end. With
        // depth 4, a start of 1 gives 3 layers; a start of 6 gives 4 - 4 = 0, which the next line
        // refuses.
        UINT size = a.WSize == 0xffffffffu ? depth - std::min(depth, a.FirstWSlice) : a.WSize;
        if (a.FirstWSlice >= depth || size == 0 || size > depth - a.FirstWSlice) return E_INVALIDARG;
        b.mip = a.MipSlice;
        // Depth layers go into the same two fields as array slices, so a user of the binding has
        // to look at the core's dimension to know which of the two they mean.
        b.firstSlice = a.FirstWSlice;
        b.sliceCount = size;
        break;
    }
    default:
        return E_INVALIDARG;
    }
    return FinishTargetView<QvRenderTargetView>(this, resource, desc, b, view);
}

HRESULT QvDevice::CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* descIn,
                                         ID3D11DepthStencilView** view) {
    if (QvD3D11InjectedFailure(QV_CREATE_DSV)) return E_OUTOFMEMORY;
    QvResourceCore* core = QvCore(resource);
    if (!core || !(core->bindFlags & D3D11_BIND_DEPTH_STENCIL) || core->dimension != D3D11_RESOURCE_DIMENSION_TEXTURE2D)
        return E_INVALIDARG;
    D3D11_DEPTH_STENCIL_VIEW_DESC desc{};
    if (descIn) {
        desc = *descIn;
    } else {
        desc.Format = core->format->format;
        if (core->arraySize > 1) {
            desc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray = {0, 0, core->arraySize};
        } else {
            desc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
        }
    }
    const QvFormatInfo* f = QvFindFormat(desc.Format);
    // A view without a description takes over the resource's format, so on a typeless texture it
    // fails here. Such textures need a description that names the depth format.
    if (!ViewFormatFits(core->format, f) || f->kind != QV_KIND_DEPTH) return E_INVALIDARG;
    if (desc.Flags & ~(UINT)(D3D11_DSV_READ_ONLY_DEPTH | D3D11_DSV_READ_ONLY_STENCIL)) return E_INVALIDARG;
    QvTargetBinding b{};
    b.core = core;
    b.format = f;
    switch (desc.ViewDimension) {
    case D3D11_DSV_DIMENSION_TEXTURE2D:
        if (desc.Texture2D.MipSlice >= core->mipLevels) return E_INVALIDARG;
        b.mip = desc.Texture2D.MipSlice;
        b.sliceCount = 1;
        break;
    case D3D11_DSV_DIMENSION_TEXTURE2DARRAY: {
        const auto& a = desc.Texture2DArray;
        if (a.MipSlice >= core->mipLevels || !BindTargetSlices(a.FirstArraySlice, a.ArraySize, core->arraySize, &b))
            return E_INVALIDARG;
        b.mip = a.MipSlice;
        break;
    }
    default:
        return E_INVALIDARG;
    }
    return FinishTargetView<QvDepthStencilView>(this, resource, desc, b, view);
}

// ---- shaders and layouts ----
template <class Object, class Interface>
static HRESULT CreateShader(QvDevice* device, const void* bytecode, SIZE_T length, QvShaderStage stage, Interface** out) {
    // Nothing is compiled here: the bytecode serves to find an existing program. Bytecode that is
    // not found and bytecode for another stage give the same E_INVALIDARG, so a pixel program
    // cannot end up in a vertex shader object.
    const QvShaderProgram* program = QvFindShaderProgram(bytecode, length);
    if (!program || program->stage != stage) return E_INVALIDARG;
    if (!out) return S_FALSE;
    *out = new Object(device, program);
    return S_OK;
}
HRESULT QvDevice::CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*, ID3D11VertexShader** shader) {
    if (QvD3D11InjectedFailure(QV_CREATE_VERTEX_SHADER)) return E_OUTOFMEMORY;
    return CreateShader<QvVertexShader>(this, bytecode, length, QV_STAGE_VERTEX, shader);
}
HRESULT QvDevice::CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*, ID3D11PixelShader** shader) {
    if (QvD3D11InjectedFailure(QV_CREATE_PIXEL_SHADER)) return E_OUTOFMEMORY;
    return CreateShader<QvPixelShader>(this, bytecode, length, QV_STAGE_PIXEL, shader);
}
HRESULT QvDevice::CreateGeometryShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                       ID3D11GeometryShader** shader) {
    return CreateShader<QvGeometryShader>(this, bytecode, length, QV_STAGE_GEOMETRY, shader);
}

HRESULT QvDevice::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                                    SIZE_T length, ID3D11InputLayout** layout) {
    if (QvD3D11InjectedFailure(QV_CREATE_INPUT_LAYOUT)) return E_OUTOFMEMORY;
    if (!elements || count == 0 || count > D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT) return E_INVALIDARG;
    const QvShaderProgram* program = QvFindShaderProgram(bytecode, length);
    if (!program || program->stage != QV_STAGE_VERTEX) return E_INVALIDARG;
    // The work is done in two passes: the first checks all elements and settles their byte
    // offsets, the second matches them to the inputs of the vertex program.
    std::vector<UINT> offsets(count);
    UINT slotEnd[16] = {};
    for (UINT i = 0; i < count; ++i) {
        const D3D11_INPUT_ELEMENT_DESC& e = elements[i];
        if (!e.SemanticName || !e.SemanticName[0] || e.InputSlot >= 16 || e.InputSlotClass > D3D11_INPUT_PER_INSTANCE_DATA)
            return E_INVALIDARG;
        UINT size = 0;
        if (!QvFindVertexFetch(e.Format, &size)) return E_INVALIDARG;
        // slotEnd holds the end of the latest element in each slot. A 12-byte element appended to
        // an empty slot gets offset 0, and an 8-byte one appended after it gets 12 and moves the
        // end to 20. An explicit offset moves the end as well, even backwards.
        UINT offset = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? slotEnd[e.InputSlot] : e.AlignedByteOffset;
        if (offset % 4 != 0 || offset > 2048) return E_INVALIDARG;
        offsets[i] = offset;
        slotEnd[e.InputSlot] = offset + size;
        // Semantic names are compared without regard to case, as in HLSL, so "Position" and
        // "POSITION" with the same index are duplicates. Refusing them here leaves at most one
        // match for each program input below.
        for (UINT j = 0; j < i; ++j)
            if (elements[j].SemanticIndex == e.SemanticIndex && strcasecmp(elements[j].SemanticName, e.SemanticName) == 0)
                return E_INVALIDARG;
    }
    std::vector<QvInputFetch> fetches;
    // Runs over the program's inputs, not the layout's elements, so elements that the program does
    // not read are accepted and simply get no fetch.
    for (int r = 0; r < program->inputCount; ++r) {
        const QvShaderInput& in = program->inputs[r];
        UINT i = 0;
        for (; i < count; ++i)
            if (elements[i].SemanticIndex == in.semanticIndex && strcasecmp(elements[i].SemanticName, in.semantic) == 0)
                break;
        if (i == count) return E_INVALIDARG;   // the program reads a semantic the layout does not supply
        QvInputFetch fetch{};
        // The register is the position of the input in the program's own list. The order in which
        // the caller lists the elements therefore has no effect on where the data arrives.
        fetch.reg = r;
        fetch.slot = elements[i].InputSlot;
        fetch.offset = offsets[i];
        // The same lookup succeeded for this format in the first pass, so the result needs no
        // second check.
        fetch.fetch = QvFindVertexFetch(elements[i].Format, &fetch.size);
        fetch.perInstance = elements[i].InputSlotClass == D3D11_INPUT_PER_INSTANCE_DATA;
        fetches.push_back(fetch);
    }
    if (!layout) return S_FALSE;
    QvInputLayout* l = new QvInputLayout(this);
    l->m_program = program;
    l->m_fetches = fetches;
    // The three lists grow in step, so one index describes the same element in all of them. The
    // stored description carries the settled offset in place of the append marker, and drops the
    // caller's name pointer, which may not outlive this call.
    for (UINT i = 0; i < count; ++i) {
        D3D11_INPUT_ELEMENT_DESC e = elements[i];
        e.AlignedByteOffset = offsets[i];
        l->m_semantics.push_back(e.SemanticName);
        l->m_semanticIndices.push_back(e.SemanticIndex);
        e.SemanticName = nullptr;   // points into m_semantics when needed
        l->m_elements.push_back(e);
    }
    *layout = l;
    return S_OK;
}

// ---- states ----
static bool ValidBlend(D3D11_BLEND b, bool alpha) {
    // The values 12 and 13 are gaps in the D3D11_BLEND enumeration, so the range test alone would
    // let them through.
    if (b < D3D11_BLEND_ZERO || b > D3D11_BLEND_INV_SRC1_ALPHA || b == 12 || b == 13) return false;
    // The alpha equation works on a single value, so factors that stand for a whole colour are not
    // allowed there.
    if (alpha && (b == D3D11_BLEND_SRC_COLOR || b == D3D11_BLEND_INV_SRC_COLOR || b == D3D11_BLEND_DEST_COLOR ||
                  b == D3D11_BLEND_INV_DEST_COLOR || b == D3D11_BLEND_SRC1_COLOR || b == D3D11_BLEND_INV_SRC1_COLOR))
        return false;
    return true;
}
// This range test and the three after it work because the enumerations have no gaps. They start at
// 1, so a field left at zero counts as invalid.
static bool ValidBlendOp(D3D11_BLEND_OP op) { return op >= D3D11_BLEND_OP_ADD && op <= D3D11_BLEND_OP_MAX; }
static bool ValidComparison(D3D11_COMPARISON_FUNC f) { return f >= D3D11_COMPARISON_NEVER && f <= D3D11_COMPARISON_ALWAYS; }
static bool ValidStencilOp(D3D11_STENCIL_OP op) { return op >= D3D11_STENCIL_OP_KEEP && op <= D3D11_STENCIL_OP_DECR; }
static bool ValidAddress(D3D11_TEXTURE_ADDRESS_MODE m) {
    return m >= D3D11_TEXTURE_ADDRESS_WRAP && m <= D3D11_TEXTURE_ADDRESS_MIRROR_ONCE;
}

HRESULT QvDevice::CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) {
    if (QvD3D11InjectedFailure(QV_CREATE_BLEND_STATE)) return E_OUTOFMEMORY;
    if (!desc) return E_INVALIDARG;
    // Without independent blending only target 0 is read, and the other seven may hold anything;
    // they are overwritten in the stored copy below.
    int targets = desc->IndependentBlendEnable ? 8 : 1;
    for (int i = 0; i < targets; ++i) {
        const D3D11_RENDER_TARGET_BLEND_DESC& rt = desc->RenderTarget[i];
        // Four channel bits give a maximum of 15. The mask applies even when blending is off, so
        // it is checked regardless, while factors and operations may stay zero on a target that
        // does not blend.
        if (rt.RenderTargetWriteMask > 15) return E_INVALIDARG;
        if (rt.BlendEnable &&
            (!ValidBlend(rt.SrcBlend, false) || !ValidBlend(rt.DestBlend, false) || !ValidBlendOp(rt.BlendOp) ||
             !ValidBlend(rt.SrcBlendAlpha, true) || !ValidBlend(rt.DestBlendAlpha, true) || !ValidBlendOp(rt.BlendOpAlpha)))
            return E_INVALIDARG;
    }
    if (!state) return S_FALSE;
    QvBlendState* s = new QvBlendState(this);
    s->m_desc = *desc;
    if (!desc->IndependentBlendEnable)
        for (int i = 1; i < 8; ++i) s->m_desc.RenderTarget[i] = desc->RenderTarget[0];
    *state = s;
    return S_OK;
}

HRESULT QvDevice::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) {
    if (QvD3D11InjectedFailure(QV_CREATE_DEPTH_STENCIL_STATE)) return E_OUTOFMEMORY;
    if (!desc || desc->DepthWriteMask > D3D11_DEPTH_WRITE_MASK_ALL) return E_INVALIDARG;
    // Depth and stencil fields are checked only when their test is enabled, so a zeroed
    // description with both off is valid. The write mask is checked either way.
    if (desc->DepthEnable && !ValidComparison(desc->DepthFunc)) return E_INVALIDARG;
    if (desc->StencilEnable) {
        for (const D3D11_DEPTH_STENCILOP_DESC* face : {&desc->FrontFace, &desc->BackFace})
            if (!ValidStencilOp(face->StencilFailOp) || !ValidStencilOp(face->StencilDepthFailOp) ||
                !ValidStencilOp(face->StencilPassOp) || !ValidComparison(face->StencilFunc))
                return E_INVALIDARG;
    }
    if (!state) return S_FALSE;
    QvDepthStencilState* s = new QvDepthStencilState(this);
    s->m_desc = *desc;
    *state = s;
    return S_OK;
}

HRESULT QvDevice::CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) {
    if (QvD3D11InjectedFailure(QV_CREATE_RASTERIZER_STATE)) return E_OUTOFMEMORY;
    if (!desc || (desc->FillMode != D3D11_FILL_SOLID && desc->FillMode != D3D11_FILL_WIREFRAME) ||
        desc->CullMode < D3D11_CULL_NONE || desc->CullMode > D3D11_CULL_BACK)
        return E_INVALIDARG;
    // NaN has to be refused explicitly, since it would turn a depth it is applied to into NaN.
    // DepthBias is an integer and needs no such test.
    if (std::isnan(desc->DepthBiasClamp) || std::isnan(desc->SlopeScaledDepthBias)) return E_INVALIDARG;
    if (!state) return S_FALSE;
    QvRasterizerState* s = new QvRasterizerState(this);
    s->m_desc = *desc;
    *state = s;
    return S_OK;
}

HRESULT QvDevice::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) {
    if (QvD3D11InjectedFailure(QV_CREATE_SAMPLER_STATE)) return E_OUTOFMEMORY;
    if (!desc) return E_INVALIDARG;
    UINT f = desc->Filter;
    UINT base = f & 0x7fu;
    // Allows the bits 0x01, 0x04 and 0x10 in any combination, or exactly 0x55 for anisotropic,
    // each with or without the comparison bit 0x80. So 0x14 and 0x95 pass, while 0x40 alone and
    // anything from 0x100 up are refused.
    bool knownFilter = (f & ~0xffu) == 0 &&
                       (base == 0x55 || ((base & ~0x15u) == 0));   // point/linear combinations or anisotropic
    if (!knownFilter || !ValidAddress(desc->AddressU) || !ValidAddress(desc->AddressV) || !ValidAddress(desc->AddressW))
        return E_INVALIDARG;
    // Zero is an error only for anisotropic filters; the others do not need the value and may
    // leave it at 0.
    if (desc->MaxAnisotropy > 16 || ((base & 0x40u) && desc->MaxAnisotropy == 0)) return E_INVALIDARG;
    if ((f & 0x80u) && !ValidComparison(desc->ComparisonFunc)) return E_INVALIDARG;
    // The NaN tests are needed because a comparison with NaN is false, so MinLOD > MaxLOD alone
    // would let it pass. Equal limits are allowed.
    if (std::isnan(desc->MipLODBias) || std::isnan(desc->MinLOD) || std::isnan(desc->MaxLOD) || desc->MinLOD > desc->MaxLOD)
        return E_INVALIDARG;
    if (!state) return S_FALSE;
    QvSamplerState* s = new QvSamplerState(this);
    s->m_binding = MakeSamplerBinding(*desc);
    *state = s;
    return S_OK;
}

// ============================================================================================
// D3D11CreateDevice and the library table
// ============================================================================================
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE, UINT,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* obtainedLevel, ID3D11DeviceContext** context) {
    // Both outputs are cleared before the first check, so a failed call leaves null in them.
    // obtainedLevel is written only once the arguments have been accepted.
    if (device) *device = nullptr;
    if (context) *context = nullptr;
    if (sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
    // An explicit adapter must come from this implementation and be paired with the UNKNOWN driver
    // type; without an adapter, UNKNOWN is the one type refused here.
    if (adapter ? (driverType != D3D_DRIVER_TYPE_UNKNOWN || !QvIsOurAdapter(adapter))
                : driverType == D3D_DRIVER_TYPE_UNKNOWN)
        return E_INVALIDARG;
    if (featureLevels && levelCount > 0) {
        bool found = false;
        // Level 11_0 may stand anywhere in the list, and it is the level reported even if others
        // come first. A null list is accepted; a list with a count of 0 is not.
        for (UINT i = 0; i < levelCount; ++i) found |= featureLevels[i] == D3D_FEATURE_LEVEL_11_0;
        if (!found) return E_INVALIDARG;
    } else if (featureLevels && levelCount == 0) {
        return E_INVALIDARG;
    }
    if (obtainedLevel) *obtainedLevel = D3D_FEATURE_LEVEL_11_0;
    if (!device && !context) return S_FALSE;
    if (QvD3D11InjectedFailure(QV_CREATE_DEVICE)) return E_OUTOFMEMORY;
    QvDevice* created = new QvDevice();
    // The context's reference is taken before the creation reference is handed over or dropped. If
    // the caller wants only the context, the count goes from 1 to 2 and back to 1, so the device
    // lives on; in the reverse order Release would delete it. With both outputs the count ends at
    // 2.
    if (context) created->GetImmediateContext(context);
    if (device) *device = created;
    else created->Release();
    return S_OK;
}

const QvPlatformLibrary* QvD3D11Library() {
    // Both tables are static, so the returned pointer stays valid for the rest of the program. The
    // count is derived from the array, so a new export needs only a new entry.
    static const QvPlatformExport exports[] = {QV_EXPORT(D3D11CreateDevice)};
    static const QvPlatformLibrary library = {"d3d11.dll", exports, sizeof exports / sizeof exports[0]};
    return &library;
}
