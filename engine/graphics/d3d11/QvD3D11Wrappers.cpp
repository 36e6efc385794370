// Thin wrappers around every device, context and DXGI call the back-end makes: creations count
// their objects per kind, releases count them down, and the calls a loading thread may make are
// handed to the main thread when asked.
#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvEngineState.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"

namespace {
// Runs `call` here, or on the main thread when asked from another thread (the caller waits).
template <class Call>
HRESULT CallOnMainThread(int viaMainThread, Call& call) {
    // The call runs in place in three cases: no hand-over was asked for, the main thread's id is
    // still 0, or the caller already is the main thread. The last case also keeps the main thread
    // from waiting on itself.
    unsigned int mainThread = GetMainThreadId();
    if (!viaMainThread || mainThread == 0 || GetCurrentThreadId() == mainThread) return call();
    // Lives on the caller's stack and only points at the call, which works because the caller
    // waits until the main thread has finished with it.
    struct Pack {
        Call* call;
        HRESULT result;
    };
    Pack pack{&call, E_FAIL};
    // The lambda captures nothing, so it converts to a plain function pointer; everything it needs
    // travels through the void pointer to the pack.
    int status = RunOnMainThread(
        [](void* data) -> int {
            Pack* p = static_cast<Pack*>(data);
            // The HRESULT goes back through the pack, since the 0 returned below only tells that
            // the call ran, not that it succeeded.
            p->result = (*p->call)();
            return 0;
        },
        &pack);
    // A negative status means the hand-over itself failed, which callers see as E_FAIL, just like
    // a failed device call.
    return status < 0 ? E_FAIL : pack.result;
}

// Counts a creation. The wrappers a loading thread may reach count inside the call that the
// main thread runs, so that only the main thread touches the counters.
HRESULT Counted(HRESULT result, int kind) {
    // A failed creation leaves the counter alone, so no release has to balance it. The kind is
    // used as an index unchecked and must be a valid D3D11_OBJECT_ value.
    if (SUCCEEDED(result)) g_D3D11.objectCounts[kind]++;
    return result;
}

// Takes the caller's pointer by reference and clears it, so a second release of the same variable
// does nothing and cannot count down twice. Each call takes one off the counter whatever reference
// count Release leaves, so it must be paired with one counted creation.
template <class T>
void ReleaseCounted(T*& object, int kind) {
    if (!object) return;
    object->Release();
    object = nullptr;
    g_D3D11.objectCounts[kind]--;
}
}  // namespace

// Counts up without creating anything, for an object that did not come from a counting wrapper
// here. An out-of-range kind is ignored.
void D3D11CountObject(int kind) {
    if (kind >= 0 && kind < D3D11_OBJECT_KIND_COUNT) g_D3D11.objectCounts[kind]++;
}

int GetD3D11ObjectCount(int kind) {
    return kind >= 0 && kind < D3D11_OBJECT_KIND_COUNT ? g_D3D11.objectCounts[kind] : 0;
}

// Sums the per-kind counters, so geometry shaders never appear in the total.
int GetD3D11ObjectTotal() {
    int total = 0;
    for (int count : g_D3D11.objectCounts) total += count;
    return total;
}

// ============================================================================================
// device
// ============================================================================================
HRESULT D3D11Device_CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                 ID3D11Buffer** out, int viaMainThread) {
    // The lambda captures the parameters by reference, which holds even across threads because
    // CallOnMainThread does not return before the call is done. The other wrappers rely on the
    // same thing.
    auto call = [&] { return Counted(g_D3D11.device->CreateBuffer(desc, data, out), D3D11_OBJECT_BUFFER); };
    return CallOnMainThread(viaMainThread, call);
}
HRESULT D3D11Device_CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                    ID3D11Texture2D** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreateTexture2D(desc, data, out), D3D11_OBJECT_TEXTURE2D);
    };
    return CallOnMainThread(viaMainThread, call);
}
HRESULT D3D11Device_CreateTexture3D(const D3D11_TEXTURE3D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                    ID3D11Texture3D** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreateTexture3D(desc, data, out), D3D11_OBJECT_TEXTURE3D);
    };
    return CallOnMainThread(viaMainThread, call);
}
// A null desc makes Direct3D build a view of the whole resource in the resource's own format. The
// view keeps its own reference to the resource.
HRESULT D3D11Device_CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreateShaderResourceView(resource, desc, out), D3D11_OBJECT_SRV);
    };
    return CallOnMainThread(viaMainThread, call);
}
HRESULT D3D11Device_CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           ID3D11RenderTargetView** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreateRenderTargetView(resource, desc, out), D3D11_OBJECT_RTV);
    };
    return CallOnMainThread(viaMainThread, call);
}
HRESULT D3D11Device_CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                           ID3D11DepthStencilView** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreateDepthStencilView(resource, desc, out), D3D11_OBJECT_DSV);
    };
    return CallOnMainThread(viaMainThread, call);
}
HRESULT D3D11Device_CreateVertexShader(const void* code, SIZE_T length, ID3D11VertexShader** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreateVertexShader(code, length, nullptr, out), D3D11_OBJECT_VERTEX_SHADER);
    };
    return CallOnMainThread(viaMainThread, call);
}
HRESULT D3D11Device_CreatePixelShader(const void* code, SIZE_T length, ID3D11PixelShader** out, int viaMainThread) {
    auto call = [&] {
        return Counted(g_D3D11.device->CreatePixelShader(code, length, nullptr, out), D3D11_OBJECT_PIXEL_SHADER);
    };
    return CallOnMainThread(viaMainThread, call);
}
// Skips Counted because D3D11ObjectKind has no entry for it; the matching D3D11Release overload
// leaves the counters alone too.
HRESULT D3D11Device_CreateGeometryShader(const void* code, SIZE_T length, ID3D11GeometryShader** out,
                                         int viaMainThread) {
    // Geometry shaders are not among the counted kinds.
    auto call = [&] { return g_D3D11.device->CreateGeometryShader(code, length, nullptr, out); };
    return CallOnMainThread(viaMainThread, call);
}
// Has no viaMainThread switch, so it creates and counts on the calling thread; call it, like the
// state creators below, from the main thread. Direct3D checks the elements against the input
// signature in the shader bytecode passed as code.
HRESULT D3D11Device_CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                      SIZE_T length, ID3D11InputLayout** out) {
    return Counted(g_D3D11.device->CreateInputLayout(elements, count, code, length, out), D3D11_OBJECT_INPUT_LAYOUT);
}
// Direct3D may return an existing object for an identical description, with one more reference.
// The counter still rises by one per call, and so stays in step with one release per call.
HRESULT D3D11Device_CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) {
    return Counted(g_D3D11.device->CreateBlendState(desc, out), D3D11_OBJECT_BLEND_STATE);
}
HRESULT D3D11Device_CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** out) {
    return Counted(g_D3D11.device->CreateDepthStencilState(desc, out), D3D11_OBJECT_DEPTH_STENCIL_STATE);
}
HRESULT D3D11Device_CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** out) {
    return Counted(g_D3D11.device->CreateRasterizerState(desc, out), D3D11_OBJECT_RASTERIZER_STATE);
}
HRESULT D3D11Device_CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) {
    return Counted(g_D3D11.device->CreateSamplerState(desc, out), D3D11_OBJECT_SAMPLER_STATE);
}
HRESULT D3D11Device_CheckFormatSupport(DXGI_FORMAT format, UINT* support) {
    return g_D3D11.device->CheckFormatSupport(format, support);
}

// Finds a sample count that both the colour format and the depth format support, and limits the
// quality to what both offer. Without viaMainThread it steps the count down by one until a count
// works, so 8 may end as 4; with it, only the requested count is tried. Returns 0 with both values
// updated, or -1 when nothing fits.
int D3D11Device_CheckMultisample(DXGI_FORMAT format, UINT* sampleCount, UINT* quality, int viaMainThread) {
    for (;;) {
        // Starting from 0 each round means a count that reports no levels is rejected even when
        // the query itself succeeds.
        UINT colourLevels = 0, depthLevels = 0;
        auto call = [&] {
            HRESULT hr = g_D3D11.device->CheckMultisampleQualityLevels(format, *sampleCount, &colourLevels);
            // Colour and depth targets bound together must have the same sample count, so both are
            // asked about the same one.
            if (SUCCEEDED(hr)) hr = g_D3D11.device->CheckMultisampleQualityLevels(DXGI_FORMAT_D16_UNORM, *sampleCount, &depthLevels);
            return hr;
        };
        HRESULT hr = CallOnMainThread(viaMainThread, call);
        if (SUCCEEDED(hr) && colourLevels > 0 && depthLevels > 0) {
            UINT levels = colourLevels < depthLevels ? colourLevels : depthLevels;
            // Valid qualities run from 0 to levels - 1. With 4 colour levels and 2 depth levels, a
            // requested quality of 5 becomes 1. The check for levels above 0 keeps the unsigned
            // subtraction from wrapping.
            if (*quality > levels - 1) *quality = levels - 1;
            return 0;
        }
        // Stopping at 1 also keeps the unsigned count from reaching 0 or wrapping.
        if (viaMainThread || *sampleCount <= 1) return -1;
        (*sampleCount)--;
    }
}

// ============================================================================================
// context
// ============================================================================================
HRESULT D3D11Context_Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, D3D11_MAPPED_SUBRESOURCE* mapped,
                         int viaMainThread) {
    // The immediate context, unlike the device, is not thread-safe, so a loading thread must pass
    // viaMainThread here and in the context calls below. With map flags of 0 the call may block
    // until the GPU is done with the resource.
    auto call = [&] { return g_D3D11.context->Map(resource, sub, type, 0, mapped); };
    return CallOnMainThread(viaMainThread, call);
}
void D3D11Context_Unmap(ID3D11Resource* resource, UINT sub, int viaMainThread) {
    auto call = [&] {
        g_D3D11.context->Unmap(resource, sub);
        // Unmap returns nothing, so S_OK only satisfies CallOnMainThread; the result is dropped,
        // and a failed hand-over goes unreported.
        return S_OK;
    };
    CallOnMainThread(viaMainThread, call);
}
// Direct3D copies the source before returning, so the caller may free or reuse data straight
// afterwards. A null box updates the whole subresource.
void D3D11Context_UpdateSubresource(ID3D11Resource* resource, UINT sub, const D3D11_BOX* box, const void* data,
                                    UINT rowPitch, UINT depthPitch, int viaMainThread) {
    auto call = [&] {
        g_D3D11.context->UpdateSubresource(resource, sub, box, data, rowPitch, depthPitch);
        return S_OK;
    };
    CallOnMainThread(viaMainThread, call);
}
void D3D11Context_ClearRenderTargetView(ID3D11RenderTargetView* view, const float colour[4], int viaMainThread) {
    auto call = [&] {
        g_D3D11.context->ClearRenderTargetView(view, colour);
        return S_OK;
    };
    CallOnMainThread(viaMainThread, call);
}
void D3D11Context_ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, float depth, UINT8 stencil,
                                        int viaMainThread) {
    auto call = [&] {
        g_D3D11.context->ClearDepthStencilView(view, flags, depth, stencil);
        return S_OK;
    };
    CallOnMainThread(viaMainThread, call);
}

// ============================================================================================
// releases
// ============================================================================================
void D3D11Release(ID3D11Buffer*& object) { ReleaseCounted(object, D3D11_OBJECT_BUFFER); }
// The overload is chosen by the pointer's type, which ties each release to the same kind its
// creation counted.
void D3D11Release(ID3D11Texture2D*& object) { ReleaseCounted(object, D3D11_OBJECT_TEXTURE2D); }
void D3D11Release(ID3D11Texture3D*& object) { ReleaseCounted(object, D3D11_OBJECT_TEXTURE3D); }
void D3D11Release(ID3D11ShaderResourceView*& object) { ReleaseCounted(object, D3D11_OBJECT_SRV); }
void D3D11Release(ID3D11RenderTargetView*& object) { ReleaseCounted(object, D3D11_OBJECT_RTV); }
void D3D11Release(ID3D11DepthStencilView*& object) { ReleaseCounted(object, D3D11_OBJECT_DSV); }
void D3D11Release(ID3D11InputLayout*& object) { ReleaseCounted(object, D3D11_OBJECT_INPUT_LAYOUT); }
void D3D11Release(ID3D11VertexShader*& object) { ReleaseCounted(object, D3D11_OBJECT_VERTEX_SHADER); }
void D3D11Release(ID3D11PixelShader*& object) { ReleaseCounted(object, D3D11_OBJECT_PIXEL_SHADER); }
// Releases without touching a counter, to match the uncounted creation.
void D3D11Release(ID3D11GeometryShader*& object) { D3D11ReleaseUncounted(object); }
void D3D11Release(ID3D11BlendState*& object) { ReleaseCounted(object, D3D11_OBJECT_BLEND_STATE); }
void D3D11Release(ID3D11DepthStencilState*& object) { ReleaseCounted(object, D3D11_OBJECT_DEPTH_STENCIL_STATE); }
void D3D11Release(ID3D11RasterizerState*& object) { ReleaseCounted(object, D3D11_OBJECT_RASTERIZER_STATE); }
void D3D11Release(ID3D11SamplerState*& object) { ReleaseCounted(object, D3D11_OBJECT_SAMPLER_STATE); }
