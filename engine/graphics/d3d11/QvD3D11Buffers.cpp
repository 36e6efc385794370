// Buffers of the back-end: constant buffers with their system-memory copies, the batch of
// immediate vertices, the growing general buffers for one-shot draws, and the blit.
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvEngineState.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"

// Holds the Direct3D 11 back-end's buffer work on the shared g_D3D11 state: constant buffers,
// batched vertices, one-shot draws and texture copies. Small immediate draws gather in one mapped
// vertex buffer, where neighbouring requests with the same layout and list topology merge into one
// Draw call. Constant buffer binds, general-buffer draws and blits flush that batch first, so its
// vertices are drawn in order and with the state they were queued under. General draws and blits
// share a vertex buffer that is replaced when too small. A state cache mirrors the device
// bindings; the blit bypasses it and then resends from it.
const int kStandardVertexStrides[STANDARD_LAYOUT_COUNT] = {20, 28, 40, 16, 24, 48, 88};

namespace {
// Caps one batch. With the 20-byte layout 0 it holds 3276 vertices, with the 88-byte layout 744.
constexpr int kStandardBufferBytes = 65536;
// Indexed by the CB_COMMON values. Each size must stay a non-zero multiple of 16, because
// CreateConstantBuffer refuses other sizes and one refusal makes CreateCommonConstantBuffers fail
// as a whole.
constexpr uint32_t kCommonSizes[CB_COMMON_COUNT] = {768, 256, 288, 2592, 64, 96, 256};
}  // namespace

// ============================================================================================
// constant buffers
// ============================================================================================
D3D11ConstantBuffer* CreateConstantBuffer(uint32_t size, int viaMainThread) {
    D3D11BackendState& s = g_D3D11;
    // This test comes before the lock is taken because the lock itself may not exist yet.
    if (!s.device || !s.constantLockReady) return nullptr;
    QV_LOCK(&s.constantLock);
    D3D11ConstantBuffer* record = nullptr;
    // Direct3D 11 requires constant buffer sizes in multiples of 16 bytes, so 40 is refused here
    // while 48 passes. Each failure below falls through to the single unlock at the end and
    // returns null.
    if (size == 0 || size % 16 != 0) {
        LogText(u"定数バッファのサイズは１６の倍数である必要があります\n");
    } else if (!(record = static_cast<D3D11ConstantBuffer*>(QV_CALLOC(sizeof(D3D11ConstantBuffer) + size)))) {
        LogText(u"定数バッファ情報を格納するメモリ領域の確保に失敗しました\n");
    } else {
        record->size = size;
        // The system-memory copy sits directly behind the record in the same allocation, so one
        // QV_FREE releases both. It starts zeroed, but the GPU buffer gets no initial data and its
        // contents are undefined until UpdateConstantBuffer is called.
        record->data = record + 1;
        D3D11_BUFFER_DESC desc{size, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
        if (FAILED(D3D11Device_CreateBuffer(&desc, nullptr, &record->buffer, viaMainThread))) {
            LogText(u"定数バッファ用の ID3D11Buffer の作成に失敗しました\n");
            QV_FREE(record);
            record = nullptr;
        } else {
            // The record goes in at the head of the doubly linked list. Its own prev is already
            // null from the zeroed allocation, which is how DeleteConstantBuffer recognises the
            // head.
            record->next = s.constantList;
            if (s.constantList) s.constantList->prev = record;
            s.constantList = record;
            s.constantCount++;
        }
    }
    QV_UNLOCK(&s.constantLock);
    return record;
}

// Unbinds the buffer from the slots that hold it, releases it, unlinks the record and frees it,
// all under the lock. The caller's pointer and the data area behind it are invalid afterwards.
int DeleteConstantBuffer(D3D11ConstantBuffer* buffer) {
    D3D11BackendState& s = g_D3D11;
    if (!buffer || !s.constantLockReady) return -1;
    QV_LOCK(&s.constantLock);
    DeviceStateCache& c = s.cache;
    ID3D11Buffer* none = nullptr;
    for (int slot = 0; slot < kStateConstantSlots; ++slot) {
        if (c.vsConstants[slot] == buffer->buffer) {
            // The cached pointer must go too. BindConstantBuffers compares addresses, so a later
            // buffer created at the same address would otherwise look already bound and never be
            // sent.
            c.vsConstants[slot] = nullptr;
            if (s.context) s.context->VSSetConstantBuffers(static_cast<UINT>(slot), 1, &none);
        }
        if (c.psConstants[slot] == buffer->buffer) {
            c.psConstants[slot] = nullptr;
            if (s.context) s.context->PSSetConstantBuffers(static_cast<UINT>(slot), 1, &none);
        }
    }
    D3D11Release(buffer->buffer);
    if (buffer->prev) buffer->prev->next = buffer->next;
    else s.constantList = buffer->next;
    if (buffer->next) buffer->next->prev = buffer->prev;
    s.constantCount--;
    QV_FREE(buffer);
    QV_UNLOCK(&s.constantLock);
    return 0;
}

// Sends the whole system-memory copy to the GPU buffer. Callers write into data first and then
// call this; a write to data alone does not reach the shaders.
int UpdateConstantBuffer(D3D11ConstantBuffer* buffer) {
    if (!buffer || !g_D3D11.device) return -1;
    D3D11Context_UpdateSubresource(buffer->buffer, 0, nullptr, buffer->data, 0, 0, 0);
    buffer->dirty = 0;
    return 0;
}

namespace {
template <class Send>
int BindConstantBuffers(ID3D11Buffer** cached, int firstSlot, int count, D3D11ConstantBuffer* const* buffers,
                        Send send) {
    // A null entry inside buffers is allowed and unbinds its slot, but the array itself may be
    // null only when count is 0.
    if (!g_D3D11.device || firstSlot < 0 || count < 0 || firstSlot + count > kStateConstantSlots || (count && !buffers))
        return -1;
    ID3D11Buffer* objects[kStateConstantSlots];
    bool same = true;
    for (int i = 0; i < count; ++i) {
        objects[i] = buffers[i] ? buffers[i]->buffer : nullptr;
        same &= cached[firstSlot + i] == objects[i];
    }
    // Skips the device call when each slot already holds the wanted object, which also keeps the
    // current batch growing. The force flag sends them regardless.
    if ((same && !g_D3D11.force) || count == 0) return 0;
    // The queued vertices were meant to be drawn with the old constants, so they must go out
    // before the cache and the device change.
    FlushStandardVertices(-1);
    for (int i = 0; i < count; ++i) cached[firstSlot + i] = objects[i];
    send(static_cast<UINT>(firstSlot), static_cast<UINT>(count), objects);
    return 0;
}
}  // namespace

int BindVSConstantBuffers(int firstSlot, int count, D3D11ConstantBuffer* const* buffers) {
    // The vertex and pixel variants differ only in the cache array they compare against and the
    // context call they pass in.
    return BindConstantBuffers(g_D3D11.cache.vsConstants, firstSlot, count, buffers,
                               [](UINT first, UINT n, ID3D11Buffer* const* b) {
                                   g_D3D11.context->VSSetConstantBuffers(first, n, b);
                               });
}

int BindPSConstantBuffers(int firstSlot, int count, D3D11ConstantBuffer* const* buffers) {
    return BindConstantBuffers(g_D3D11.cache.psConstants, firstSlot, count, buffers,
                               [](UINT first, UINT n, ID3D11Buffer* const* b) {
                                   g_D3D11.context->PSSetConstantBuffers(first, n, b);
                               });
}

D3D11ConstantBuffer* GetCommonConstantBuffer(int which) {
    return which >= 0 && which < CB_COMMON_COUNT && g_D3D11.device ? g_D3D11.common[which] : nullptr;
}
int GetConstantBufferCount() { return g_D3D11.constantCount; }

int CreateCommonConstantBuffers() {
    D3D11BackendState& s = g_D3D11;
    for (int i = 0; i < CB_COMMON_COUNT; ++i) {
        s.common[i] = CreateConstantBuffer(kCommonSizes[i], 0);
        if (!s.common[i]) {
            // Buffers made before the failing one are deleted again, so the set is not left half
            // built.
            ReleaseCommonConstantBuffers();
            return -1;
        }
    }
    // Until the transform code writes them: the 2D transform maps screen pixels to the target,
    // and the other matrices are identities.
    int width = static_cast<int>(s.cache.viewport.Width), height = static_cast<int>(s.cache.viewport.Height);
    Matrix4 screen{};
    // Rows are multiplied from the left by a row vector, so row 3 carries the translation. With a
    // 640 by 480 viewport, pixel (320, 120) becomes x = 320 * 2/640 - 1 = 0 and y = 1 - 120 *
    // 2/480 = 0.5; y is negated because screen y runs downwards. An empty viewport counts as 1 to
    // avoid dividing by zero.
    screen.m[0][0] = 2.0f / static_cast<float>(width > 0 ? width : 1);
    screen.m[1][1] = -2.0f / static_cast<float>(height > 0 ? height : 1);
    screen.m[2][2] = 1.0f;
    screen.m[3][0] = -1.0f;
    screen.m[3][1] = 1.0f;
    screen.m[3][3] = 1.0f;
    Matrix4 identity{};
    for (int i = 0; i < 4; ++i) identity.m[i][i] = 1.0f;
    Affine34 affine{};
    for (int i = 0; i < 3; ++i) affine.m[i][i] = 1.0f;
    // The offsets pack the values without gaps: two 64-byte matrices at 0 and 64, then two 48-byte
    // affine matrices at 128 and 176.
    D3D11_SetBaseMatrix(0, screen);
    D3D11_SetBaseMatrix(64, identity);
    D3D11_SetBaseAffine(128, affine);
    D3D11_SetBaseAffine(176, affine);
    return 0;
}

void ReleaseCommonConstantBuffers() {
    // Iterating by reference lets the loop null the array entries themselves, so
    // GetCommonConstantBuffer cannot hand out a freed record and a second call does nothing.
    for (D3D11ConstantBuffer*& buffer : g_D3D11.common) {
        if (buffer) DeleteConstantBuffer(buffer);
        buffer = nullptr;
    }
}

int ClearRenderTarget(ID3D11RenderTargetView* view, const float colour[4]) {
    if (!g_D3D11.device || !view || !colour) return -1;
    D3D11Context_ClearRenderTargetView(view, colour, 0);
    return 0;
}

int ClearDepthBuffer(ID3D11DepthStencilView* view, float depth) {
    if (!g_D3D11.device || !view) return -1;
    // Only the depth flag is passed, so stencil values stay as they are.
    D3D11Context_ClearDepthStencilView(view, D3D11_CLEAR_DEPTH, depth, 0, 0);
    return 0;
}

// ============================================================================================
// the batch of immediate vertices
// ============================================================================================
namespace {
// Only list topologies can be joined end to end. Two strips placed one after the other in the
// buffer would be connected by extra primitives.
bool IsListTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
    return topology == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST || topology == D3D11_PRIMITIVE_TOPOLOGY_LINELIST ||
           topology == D3D11_PRIMITIVE_TOPOLOGY_POINTLIST;
}

int MapBatch() {
    StandardVertexBatch& b = g_D3D11.batch;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Discarding gives fresh memory for writing while the GPU may still be reading the vertices of
    // the previous draw, so the CPU need not wait. The old contents are lost, so this is called
    // only when no queued vertices remain.
    if (FAILED(D3D11Context_Map(b.buffer, 0, D3D11_MAP_WRITE_DISCARD, &mapped, 0))) {
        b.mapped = nullptr;
        return -1;
    }
    b.mapped = static_cast<uint8_t*>(mapped.pData);
    return 0;
}

// Sets layout, built-in vertex shader and vertex buffer for a draw of `layout` from `buffer`.
void UseStandardLayout(int layout, ID3D11Buffer* buffer, int useBuiltinShader) {
    D3D11BackendState& s = g_D3D11;
    D3D11_SetInputLayout(s.standardLayouts[layout]);
    // With the flag at 0 the vertex and geometry shaders currently set stay in place, and the
    // caller's own shader must accept this layout.
    if (useBuiltinShader) {
        // The lit layout (5) uses its built-in vertex shader too until the lit family exists.
        D3D11_SetVertexShader(s.standardVS[layout]);
        D3D11_SetGeometryShader(nullptr);
    }
    D3D11_SetVertexBuffer(buffer, kStandardVertexStrides[layout]);
}
}  // namespace

int CreateStandardVertexBuffer() {
    StandardVertexBatch& b = g_D3D11.batch;
    D3D11_BUFFER_DESC desc{kStandardBufferBytes, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER,
                           D3D11_CPU_ACCESS_WRITE, 0, 0};
    if (FAILED(D3D11Device_CreateBuffer(&desc, nullptr, &b.buffer, 0))) {
        b.buffer = nullptr;
        return -1;
    }
    b.count = 0;
    b.layout = -1;
    b.topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
    // The buffer stays mapped between flushes, so reserving vertices is only pointer arithmetic.
    return MapBatch();
}

void ReleaseStandardVertexBuffer() {
    D3D11BackendState& s = g_D3D11;
    StandardVertexBatch& b = s.batch;
    if (b.buffer) {
        if (b.mapped && s.context) s.context->Unmap(b.buffer, 0);
        // Unbinds the buffer from the device and the cache before the release, so neither keeps
        // referring to it.
        if (s.cache.vertexBuffer == b.buffer && s.context) {
            ID3D11Buffer* none = nullptr;
            UINT zero = 0;
            s.context->IASetVertexBuffers(0, 1, &none, &zero, &zero);
            s.cache.vertexBuffer = nullptr;
        }
    }
    D3D11Release(b.buffer);
    b.mapped = nullptr;
    b.count = 0;
    b.layout = -1;
}

// Returns a place in the mapped buffer for count vertices, or null. The vertices count as queued
// at once, so the caller must write all of them before anything flushes. The pointer is good only
// until the next flush, which another reservation may trigger.
void* ReserveStandardVertices(int layout, D3D11_PRIMITIVE_TOPOLOGY topology, int count) {
    StandardVertexBatch& b = g_D3D11.batch;
    if (!g_D3D11.device || layout < 0 || layout >= STANDARD_LAYOUT_COUNT || count <= 0) return nullptr;
    int stride = kStandardVertexStrides[layout];
    // A request larger than the whole buffer can never fit, even after a flush. For layout 0, 3276
    // vertices pass and 3277 are refused.
    if (count > kStandardBufferBytes / stride) return nullptr;
    // Starts a new batch when the request cannot join the current one. With layout 0 and 3000
    // vertices queued, 276 more fill 65520 bytes and still fit, while 277 need 65540 and force a
    // flush. Strips flush whatever is queued, even another strip.
    if (b.count > 0 && (b.layout != layout || b.topology != topology || !IsListTopology(topology) ||
                        (b.count + count) * stride > kStandardBufferBytes))
        FlushStandardVertices(-1);
    if (!b.mapped) return nullptr;
    b.layout = layout;
    b.topology = topology;
    // The offset may use the new stride, because at this point either the batch is empty or its
    // layout is the same.
    void* at = b.mapped + b.count * stride;
    b.count += count;
    return at;
}

// Draws the queued vertices and maps the buffer again. A nextLayout of 0 or more is recorded as
// the batch's layout, and -1 leaves it alone. The queue is emptied even if the draw fails, so
// those vertices are not tried again.
int FlushStandardVertices(int nextLayout) {
    D3D11BackendState& s = g_D3D11;
    StandardVertexBatch& b = s.batch;
    if (b.count == 0) {
        if (nextLayout >= 0) b.layout = nextLayout;
        return 0;
    }
    if (!s.device || !b.buffer) return -1;
    int result = 0;
    int count = b.count;
    b.count = 0;   // the setters below must not flush again
    // Once the engine is asked to end, the queued vertices are dropped without a draw, and the
    // buffer simply stays mapped.
    if (!IsEngineEndRequested()) {
        // Direct3D 11 does not allow a draw from a buffer that is still mapped, so the unmap must
        // come first.
        s.context->Unmap(b.buffer, 0);
        b.mapped = nullptr;
        D3D11_SetPrimitiveTopology(b.topology);
        UseStandardLayout(b.layout, b.buffer, 1);
        // States are applied last, after the topology, layout and shaders are set, and nothing is
        // drawn if that fails.
        if (ApplyPendingStates() == 0) {
            s.context->Draw(static_cast<UINT>(count), 0);
            b.drawCalls++;
        } else {
            result = -1;
        }
    }
    if (nextLayout >= 0) b.layout = nextLayout;
    // Mapped is still set when the draw was skipped, so a new mapping is made only after an unmap.
    if (!b.mapped && MapBatch() != 0) result = -1;
    return result;
}

int GetPendingStandardVertices() { return g_D3D11.batch.count; }
int GetD3D11DrawCallCount() { return g_D3D11.batch.drawCalls; }
void ResetD3D11DrawCallCount() { g_D3D11.batch.drawCalls = 0; }

// ============================================================================================
// general buffers
// ============================================================================================
namespace {
// Makes the buffer hold at least `bytes` and copies `data` into it; returns 0 or -1 (logged).
int FillGeneralBuffer(GrowingBuffer& g, UINT bind, const void* data, uint32_t bytes, const char16_t* failure) {
    // The buffer only ever grows. A smaller request reuses it and overwrites it from the start.
    if (g.size < bytes) {
        D3D11Release(g.buffer);
        g.size = 0;
        // Adds 16384 spare bytes so that slightly larger later draws need no new buffer, then
        // rounds up to a multiple of 16. For 100 bytes, 100 + 16384 + 15 = 16499, which is cut to
        // 16496.
        uint32_t size = (bytes + 16384u + 15u) & ~15u;
        D3D11_BUFFER_DESC desc{size, D3D11_USAGE_DYNAMIC, bind, D3D11_CPU_ACCESS_WRITE, 0, 0};
        if (FAILED(D3D11Device_CreateBuffer(&desc, nullptr, &g.buffer, 0))) {
            g.buffer = nullptr;
            LogFormat(failure, static_cast<int>(size));
            return -1;
        }
        g.size = size;
    }
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(D3D11Context_Map(g.buffer, 0, D3D11_MAP_WRITE_DISCARD, &mapped, 0))) return -1;
    std::memcpy(mapped.pData, data, bytes);
    D3D11Context_Unmap(g.buffer, 0, 0);
    return 0;
}

const char16_t* const kVertexGrowFailure = u"汎用描画用の頂点バッファの作成に失敗しました( サイズ %d byte )";
const char16_t* const kIndexGrowFailure = u"汎用描画用のインデックスバッファの作成に失敗しました( サイズ %d byte )";
}  // namespace

void ReleaseGeneralBuffers() {
    D3D11BackendState& s = g_D3D11;
    for (GrowingBuffer* g : {&s.generalVertices, &s.generalIndices}) {
        // The cache must forget the buffers before they are released, or it would keep pointing at
        // them.
        if (g->buffer && s.cache.vertexBuffer == g->buffer) s.cache.vertexBuffer = nullptr;
        if (g->buffer && s.cache.indexBuffer == g->buffer) s.cache.indexBuffer = nullptr;
        D3D11Release(g->buffer);
        // A size of 0 makes the next FillGeneralBuffer create a new buffer.
        g->size = 0;
    }
}

int DrawFromGeneralBuffer(int layout, D3D11_PRIMITIVE_TOPOLOGY topology, const void* vertices, int vertexCount,
                          int useBuiltinShader) {
    D3D11BackendState& s = g_D3D11;
    // The limit of 1 << 24 vertices keeps the byte count within 32 bits: at the largest stride,
    // 16777216 * 88 = 1476395008.
    if (!s.device || layout < 0 || layout >= STANDARD_LAYOUT_COUNT || !vertices || vertexCount <= 0 ||
        vertexCount > (1 << 24))
        return -1;
    // Earlier queued vertices are drawn first, so the draw order matches the call order.
    FlushStandardVertices(-1);
    uint32_t bytes = static_cast<uint32_t>(vertexCount) * static_cast<uint32_t>(kStandardVertexStrides[layout]);
    // Filling comes before binding because growth may replace the buffer object, and the binding
    // below must use the new one.
    if (FillGeneralBuffer(s.generalVertices, D3D11_BIND_VERTEX_BUFFER, vertices, bytes, kVertexGrowFailure) != 0)
        return -1;
    D3D11_SetPrimitiveTopology(topology);
    UseStandardLayout(layout, s.generalVertices.buffer, useBuiltinShader);
    if (ApplyPendingStates() != 0) return -1;
    s.context->Draw(static_cast<UINT>(vertexCount), 0);
    s.batch.drawCalls++;
    return 0;
}

int DrawIndexedFromGeneralBuffer(int layout, D3D11_PRIMITIVE_TOPOLOGY topology, const void* vertices,
                                 int vertexCount, const void* indices, DXGI_FORMAT indexFormat, int indexCount,
                                 int useBuiltinShader) {
    D3D11BackendState& s = g_D3D11;
    if (!s.device || layout < 0 || layout >= STANDARD_LAYOUT_COUNT || !vertices || vertexCount <= 0 ||
        vertexCount > (1 << 24) || !indices || indexCount <= 0 || indexCount > (1 << 24) ||
        (indexFormat != DXGI_FORMAT_R16_UINT && indexFormat != DXGI_FORMAT_R32_UINT))
        return -1;
    FlushStandardVertices(-1);
    uint32_t vertexBytes = static_cast<uint32_t>(vertexCount) * static_cast<uint32_t>(kStandardVertexStrides[layout]);
    // 16-bit indices take 2 bytes and 32-bit ones 4, so 300 indices need 600 or 1200 bytes. Other
    // formats were refused above.
    uint32_t indexBytes = static_cast<uint32_t>(indexCount) * (indexFormat == DXGI_FORMAT_R16_UINT ? 2u : 4u);
    if (FillGeneralBuffer(s.generalVertices, D3D11_BIND_VERTEX_BUFFER, vertices, vertexBytes, kVertexGrowFailure) != 0 ||
        FillGeneralBuffer(s.generalIndices, D3D11_BIND_INDEX_BUFFER, indices, indexBytes, kIndexGrowFailure) != 0)
        return -1;
    D3D11_SetPrimitiveTopology(topology);
    UseStandardLayout(layout, s.generalVertices.buffer, useBuiltinShader);
    D3D11_SetIndexBuffer(s.generalIndices.buffer, indexFormat);
    if (ApplyPendingStates() != 0) return -1;
    s.context->DrawIndexed(static_cast<UINT>(indexCount), 0, 0);
    s.batch.drawCalls++;
    return 0;
}

// ============================================================================================
// blit objects and the blit
// ============================================================================================
int CreateBlitObjects() {
    BlitObjects& b = g_D3D11.blit;
    D3D11_BLEND_DESC blend{};
    // One times the source plus zero times the destination replaces the target, alpha included.
    blend.RenderTarget[0] = D3D11_RENDER_TARGET_BLEND_DESC{TRUE, D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD,
                                                           D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, 0xF};
    if (FAILED(D3D11Device_CreateBlendState(&blend, &b.opaque))) {
        b.opaque = nullptr;
        LogText(u"単純転送用の ID3D11BlendState の作成に失敗しました\n");
        return -1;
    }
    // Mixes by source alpha: a source value of 1.0 with alpha 0.25 over 0.2 gives 0.25 + 0.75 *
    // 0.2 = 0.4.
    blend.RenderTarget[0] = D3D11_RENDER_TARGET_BLEND_DESC{TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA,
                                                           D3D11_BLEND_OP_ADD, D3D11_BLEND_SRC_ALPHA,
                                                           D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, 0xF};
    if (FAILED(D3D11Device_CreateBlendState(&blend, &b.alpha))) {
        b.alpha = nullptr;
        LogText(u"単純アルファブレンド転送用の ID3D11BlendState の作成に失敗しました\n");
        return -1;
    }
    D3D11_SAMPLER_DESC sampler{D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP,
                               D3D11_TEXTURE_ADDRESS_CLAMP, 0.0f, 16, D3D11_COMPARISON_ALWAYS, {0, 0, 0, 0},
                               -D3D11_FLOAT32_MAX, D3D11_FLOAT32_MAX};
    if (FAILED(D3D11Device_CreateSamplerState(&sampler, &b.point))) {
        b.point = nullptr;
        LogText(u"最近点サンプリング単純転送用の ID3D11SamplerState の作成に失敗しました\n");
        return -1;
    }
    sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    if (FAILED(D3D11Device_CreateSamplerState(&sampler, &b.bilinear))) {
        b.bilinear = nullptr;
        LogText(u"バイリニア補間単純転送用の ID3D11SamplerState の作成に失敗しました\n");
        return -1;
    }
    // Scissoring is off, so a scissor rectangle set for normal drawing does not cut the blit. Back
    // faces are culled, so the quad's corners must run clockwise on screen.
    D3D11_RASTERIZER_DESC rasterizer{D3D11_FILL_SOLID, D3D11_CULL_BACK, FALSE, 0, 0.0f, 0.0f, TRUE, FALSE, FALSE, FALSE};
    if (FAILED(D3D11Device_CreateRasterizerState(&rasterizer, &b.rasterizer))) {
        b.rasterizer = nullptr;
        LogText(u"単純転送用の ID3D11RasterizerState の作成に失敗しました\n");
        return -1;
    }
    // The zeroed description leaves both depth and stencil tests disabled.
    D3D11_DEPTH_STENCIL_DESC depth{};
    depth.DepthFunc = D3D11_COMPARISON_ALWAYS;
    depth.StencilReadMask = depth.StencilWriteMask = 0xFF;
    if (FAILED(D3D11Device_CreateDepthStencilState(&depth, &b.depthStencil))) {
        b.depthStencil = nullptr;
        LogText(u"単純転送用の ID3D11DepthStencilState の作成に失敗しました\n");
        return -1;
    }
    return 0;
}

void ReleaseBlitObjects() {
    BlitObjects& b = g_D3D11.blit;
    D3D11Release(b.opaque);
    D3D11Release(b.alpha);
    D3D11Release(b.point);
    D3D11Release(b.bilinear);
    D3D11Release(b.rasterizer);
    D3D11Release(b.depthStencil);
}

namespace {
// Right and bottom are exclusive, so they may equal the width and height. Empty and reversed
// rectangles fail. The signed left and top are checked first, which makes the casts of right and
// bottom valid.
bool RectInside(const RECT& r, UINT width, UINT height) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && static_cast<UINT>(r.right) <= width &&
           static_cast<UINT>(r.bottom) <= height;
}

// Sends the cached values of everything the blit changed.
void RestoreAfterBlit() {
    D3D11BackendState& s = g_D3D11;
    DeviceStateCache& c = s.cache;
    ID3D11DeviceContext* x = s.context;
    // Targets go back before textures. Direct3D 11 binds null in place of a texture that is still
    // bound for output, so a cached texture that was the blit's destination would otherwise be
    // lost.
    x->OMSetRenderTargets(kStateRenderTargets, c.targets, c.depthView);
    x->RSSetViewports(1, &c.viewport);
    static const float kFactor[4] = {1, 1, 1, 1};
    x->OMSetBlendState(s.boundBlend, kFactor, 0xFFFFFFFFu);
    x->OMSetDepthStencilState(s.boundDepth, 0);
    x->RSSetState(s.boundRasterizer);
    // Only slot 0 is resent here and for the textures, since the blit touches no other slot.
    x->PSSetSamplers(0, 1, &s.boundSamplers[0]);
    x->PSSetShaderResources(0, 1, &c.textures[0]);
    x->IASetInputLayout(c.inputLayout);
    x->VSSetShader(c.vertexShader, nullptr, 0);
    x->GSSetShader(c.geometryShader, nullptr, 0);
    x->PSSetShader(c.pixelShader, nullptr, 0);
    x->IASetPrimitiveTopology(c.topology);
    UINT stride = static_cast<UINT>(c.vertexStride), offset = 0;
    x->IASetVertexBuffers(0, 1, &c.vertexBuffer, &stride, &offset);
}
}  // namespace

int BlitTexture(ID3D11Texture2D* source, ID3D11ShaderResourceView* sourceView, const RECT* sourceRect,
                ID3D11Texture2D* destination, ID3D11RenderTargetView* destinationView, const RECT* destinationRect,
                int bilinear, int alphaBlend) {
    D3D11BackendState& s = g_D3D11;
    if (!s.device || !source || !sourceView || !destination || !destinationView || !s.blitVS || !s.blitPS ||
        !s.blitLayout || !s.blit.opaque)
        return -1;
    D3D11_TEXTURE2D_DESC src{}, dst{};
    source->GetDesc(&src);
    destination->GetDesc(&dst);
    RECT from = sourceRect ? *sourceRect : RECT{0, 0, static_cast<LONG>(src.Width), static_cast<LONG>(src.Height)};
    RECT to = destinationRect ? *destinationRect : RECT{0, 0, static_cast<LONG>(dst.Width), static_cast<LONG>(dst.Height)};
    if (!RectInside(from, src.Width, src.Height) || !RectInside(to, dst.Width, dst.Height)) return -1;
    // Flushes before any direct context call, because queued vertices belong to the current target
    // and must land there before the copy.
    FlushStandardVertices(-1);

    float dw = static_cast<float>(dst.Width), dh = static_cast<float>(dst.Height);
    float sw = static_cast<float>(src.Width), sh = static_cast<float>(src.Height);
    // Turns pixels into clip coordinates from -1 to 1. On a 640 by 480 destination, left 160 gives
    // 320/640 - 1 = -0.5 and top 120 gives 1 - 240/480 = 0.5.
    float x0 = 2.0f * static_cast<float>(to.left) / dw - 1.0f, x1 = 2.0f * static_cast<float>(to.right) / dw - 1.0f;
    float y0 = 1.0f - 2.0f * static_cast<float>(to.top) / dh, y1 = 1.0f - 2.0f * static_cast<float>(to.bottom) / dh;
    // Texture coordinates run from 0 to 1 over the source: left 64 of 256 gives 0.25.
    float u0 = static_cast<float>(from.left) / sw, u1 = static_cast<float>(from.right) / sw;
    float v0 = static_cast<float>(from.top) / sh, v1 = static_cast<float>(from.bottom) / sh;
    // Corners go top left, top right, bottom left, bottom right. As a strip this makes two
    // triangles, and the first runs clockwise, so back-face culling keeps them.
    const VertexBlit quad[4] = {{x0, y0, u0, v0, u0, v0}, {x1, y0, u1, v0, u1, v0},
                                {x0, y1, u0, v1, u0, v1}, {x1, y1, u1, v1, u1, v1}};
    // Done before any state is changed, so a failure here needs no restore.
    if (FillGeneralBuffer(s.generalVertices, D3D11_BIND_VERTEX_BUFFER, quad, sizeof quad, kVertexGrowFailure) != 0)
        return -1;

    ID3D11DeviceContext* x = s.context;
    // The remaining target slots are null, so the blit writes to one target only. No depth view is
    // bound, so the depth buffer need not match the destination's size.
    ID3D11RenderTargetView* targets[kStateRenderTargets] = {destinationView};
    x->OMSetRenderTargets(kStateRenderTargets, targets, nullptr);
    D3D11_VIEWPORT viewport{0, 0, dw, dh, 0, 1};
    x->RSSetViewports(1, &viewport);
    static const float kFactor[4] = {1, 1, 1, 1};
    x->OMSetBlendState(alphaBlend ? s.blit.alpha : s.blit.opaque, kFactor, 0xFFFFFFFFu);
    x->OMSetDepthStencilState(s.blit.depthStencil, 0);
    x->RSSetState(s.blit.rasterizer);
    x->PSSetSamplers(0, 1, bilinear ? &s.blit.bilinear : &s.blit.point);
    // Set after the targets, so a source that was itself the render target has already been
    // unbound from output and can be read.
    x->PSSetShaderResources(0, 1, &sourceView);
    x->IASetInputLayout(s.blitLayout);
    x->VSSetShader(s.blitVS, nullptr, 0);
    x->GSSetShader(nullptr, nullptr, 0);
    x->PSSetShader(s.blitPS, nullptr, 0);
    x->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    UINT stride = sizeof(VertexBlit), offset = 0;
    x->IASetVertexBuffers(0, 1, &s.generalVertices.buffer, &stride, &offset);
    x->Draw(4, 0);
    s.batch.drawCalls++;
    // The calls above went straight to the context and left the cache untouched, so the cache
    // still describes the state to bring back.
    RestoreAfterBlit();
    return 0;
}
