// Deferred execution: the context records work for its drawing thread, yet every result the
// caller can observe is that of executing the calls in order, at once.
#include <cstring>
#include <vector>

#include "QvD3D11TestUtil.h"

namespace {
constexpr UINT kSize = 8;

class DeferredTest : public D3D11Test {
protected:
    void TearDown() override {
        QvD3D11SetDeferredExecution(true);
        D3D11Test::TearDown();
    }

    // A dynamic vertex buffer filled with a full-target quad (two triangles) of one colour.
    ID3D11Buffer* DynamicQuad() {
        D3D11_BUFFER_DESC desc{6 * sizeof(TestVertex), D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER,
                               D3D11_CPU_ACCESS_WRITE, 0, 0};
        ID3D11Buffer* buffer = nullptr;
        EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &buffer), S_OK);
        return Keep(buffer);
    }
    void FillQuad(ID3D11Buffer* buffer, float r, float g, float b) {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        TestVertex quad[6] = {V(-1, 1, 0.5f, r, g, b), V(1, 1, 0.5f, r, g, b),   V(-1, -1, 0.5f, r, g, b),
                              V(-1, -1, 0.5f, r, g, b), V(1, 1, 0.5f, r, g, b), V(1, -1, 0.5f, r, g, b)};
        std::memcpy(mapped.pData, quad, sizeof quad);
        context->Unmap(buffer, 0);
    }
    void DrawQuad(ID3D11Buffer* buffer) {
        UINT stride = sizeof(TestVertex), offset = 0;
        context->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
        context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        context->Draw(6, 0);
    }
};

// Dynamic vertex data rewritten after a draw is recorded does not reach that draw; each draw
// reads what the buffer held when it was issued.
TEST_F(DeferredTest, DrawsKeepTheDynamicDataOfTheirCall) {
    ID3D11Texture2D* first = nullptr;
    ID3D11Texture2D* second = nullptr;
    ID3D11RenderTargetView* a = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &first);
    ID3D11RenderTargetView* b = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &second);
    ID3D11Buffer* quad = DynamicQuad();
    UseProgram(0);
    QvD3D11HoldDrawing();   // both draws are recorded before either runs
    Bind(a, kSize, kSize);
    FillQuad(quad, 1, 0, 0);
    DrawQuad(quad);
    Bind(b, kSize, kSize);
    FillQuad(quad, 0, 0, 1);
    DrawQuad(quad);
    EXPECT_EQ(Pixel(first, 3, 3), 0xff0000ffu);
    EXPECT_EQ(Pixel(second, 3, 3), 0xffff0000u);
}

// Updates land in order between draws, from a copy of the caller's memory taken at the call.
TEST_F(DeferredTest, UpdatesLandBetweenTheDrawsAroundThem) {
    ID3D11Texture2D* first = nullptr;
    ID3D11Texture2D* second = nullptr;
    ID3D11RenderTargetView* a = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &first);
    ID3D11RenderTargetView* b = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &second);
    uint32_t texels[4] = {0xff00ff00u, 0xff00ff00u, 0xff00ff00u, 0xff00ff00u};
    ID3D11Texture2D* texture = MakeTexture(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 1, texels, 8);
    ID3D11ShaderResourceView* view = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &view), S_OK);
    context->PSSetShaderResources(0, 1, &view);
    SetSampler(D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP);
    UseProgram(1);
    ID3D11Buffer* quad = DynamicQuad();
    FillQuad(quad, 1, 1, 1);
    QvD3D11HoldDrawing();
    Bind(a, kSize, kSize);
    context->PSSetShaderResources(0, 1, &view);
    DrawQuad(quad);
    uint32_t update[4] = {0xffff0000u, 0xffff0000u, 0xffff0000u, 0xffff0000u};
    context->UpdateSubresource(texture, 0, nullptr, update, 8, 0);
    std::memset(update, 0, sizeof update);   // the caller may reuse its memory at once
    Bind(b, kSize, kSize);
    context->PSSetShaderResources(0, 1, &view);
    DrawQuad(quad);
    // Released by the caller while the draws may still need it: they hold it.
    view->Release();
    EXPECT_EQ(Pixel(first, 5, 5), 0xff00ff00u);
    EXPECT_EQ(Pixel(second, 5, 5), 0xffff0000u);
}

// Large updates (whose copies are reused once written) queued back to back, each followed by a
// copy out of the texture: every copy sees its own update, round after round, whether the
// context records the calls or executes them at once.
TEST_F(DeferredTest, LargeUpdatesQueuedTogetherKeepTheirOwnData) {
    constexpr UINT kW = 256, kH = 128;   // 128 KiB of texels
    for (bool deferred : {true, false}) {
        SCOPED_TRACE(deferred ? "deferred" : "serial");
        QvD3D11SetDeferredExecution(deferred);
        ID3D11Texture2D* texture = MakeTexture(kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
        ID3D11Texture2D* copies[3];
        for (ID3D11Texture2D*& copy : copies)
            copy = MakeTexture(kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
        std::vector<uint32_t> texels(kW * kH);
        for (uint32_t round = 0; round < 3; ++round) {
            QvD3D11HoldDrawing();
            for (uint32_t i = 0; i < 3; ++i) {
                const uint32_t value = 0xff000000u | (round << 8) | i;
                for (uint32_t& t : texels) t = value;
                texels.back() = value ^ 0x00ff0000u;   // the last texel of the copy matters too
                context->UpdateSubresource(texture, 0, nullptr, texels.data(), kW * 4, 0);
                texels.assign(texels.size(), 0);       // the caller may reuse its memory at once
                context->CopyResource(copies[i], texture);
            }
            for (uint32_t i = 0; i < 3; ++i) {
                const uint32_t value = 0xff000000u | (round << 8) | i;
                EXPECT_EQ(Pixel(copies[i], 0, 0), value) << round << " " << i;
                EXPECT_EQ(Pixel(copies[i], kW - 1, kH - 1), value ^ 0x00ff0000u) << round << " " << i;
            }
        }
    }
}

// A copy to a staging texture and its map see every draw and clear recorded before them.
TEST_F(DeferredTest, StagingMapWaitsForTheCopyAndTheDraws) {
    ID3D11Texture2D* target = nullptr;
    ID3D11RenderTargetView* view = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &target);
    D3D11_TEXTURE2D_DESC desc{kSize, kSize, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_STAGING, 0,
                              D3D11_CPU_ACCESS_READ, 0};
    ID3D11Texture2D* staging = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    Keep(staging);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    QvD3D11HoldDrawing();
    context->ClearRenderTargetView(view, grey);
    UseProgram(0);
    Bind(view, kSize, kSize);
    Draw({V(0, 0, 0.5f, 0, 1, 0), V(4, 0, 0.5f, 0, 1, 0), V(0, 4, 0.5f, 0, 1, 0)}, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST,
         kSize, kSize);
    context->CopyResource(staging, target);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    uint32_t drawn, cleared;
    std::memcpy(&drawn, static_cast<uint8_t*>(mapped.pData) + 4, 4);
    std::memcpy(&cleared, static_cast<uint8_t*>(mapped.pData) + mapped.RowPitch * 7 + 7 * 4, 4);
    context->Unmap(staging, 0);
    EXPECT_EQ(drawn, 0xff00ff00u);
    EXPECT_EQ(cleared, 0xff808080u);
}

// The serial device and the deferred one give the same picture of the same calls.
TEST_F(DeferredTest, SerialAndDeferredAgree) {
    std::vector<uint8_t> pictures[2];
    for (int deferred = 0; deferred < 2; ++deferred) {
        QvD3D11SetDeferredExecution(deferred != 0);
        ID3D11Texture2D* target = nullptr;
        ID3D11RenderTargetView* view = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &target);
        ID3D11Buffer* quad = DynamicQuad();
        UseProgram(0);
        Bind(view, kSize, kSize);
        SetBlend(D3D11_RENDER_TARGET_BLEND_DESC{TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD,
                                                D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, 15});
        for (int i = 0; i < 5; ++i) {
            FillQuad(quad, 0.2f * i, 1.0f - 0.2f * i, 0.5f);
            DrawQuad(quad);
        }
        Draw({V(1, 1, 0.5f, 1, 1, 0, 0.5f), V(7, 2, 0.5f, 1, 1, 0, 0.5f), V(2, 7, 0.5f, 1, 1, 0, 0.5f)},
             D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, kSize, kSize);
        pictures[deferred] = Read(target);
        pictures[deferred].resize(kSize * kSize * 4);
    }
    EXPECT_EQ(pictures[0], pictures[1]);
}
}  // namespace

namespace {
// A caller that records far more than the stream holds (and never waits) is slowed down, not
// stopped, and the last draw wins.
TEST_F(DeferredTest, LongStreamsWithoutWaitingStayInOrder) {
    ID3D11Texture2D* target = nullptr;
    ID3D11RenderTargetView* view = MakeTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, &target);
    ID3D11Buffer* quad = DynamicQuad();
    UseProgram(0);
    Bind(view, kSize, kSize);
    QvD3D11HoldDrawing();
    for (int i = 0; i < 1000; ++i) {
        FillQuad(quad, (float)(i % 2), 0, (float)((i + 1) % 2));
        DrawQuad(quad);
    }
    EXPECT_EQ(Pixel(target, 2, 6), 0xff0000ffu);   // draw 999: red
}
}  // namespace

namespace {
// A copy out of a dynamic buffer takes what the buffer held at the call, though the caller maps
// and rewrites the buffer right after it without waiting.
TEST_F(DeferredTest, CopyFromADynamicBufferTakesItsContentsOfTheCall) {
    D3D11_BUFFER_DESC dynamicDesc{16, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    D3D11_BUFFER_DESC plainDesc{16, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_BUFFER_DESC stagingDesc{16, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *dynamic = nullptr, *plain = nullptr, *staging = nullptr;
    ASSERT_EQ(device->CreateBuffer(&dynamicDesc, nullptr, &dynamic), S_OK);
    ASSERT_EQ(device->CreateBuffer(&plainDesc, nullptr, &plain), S_OK);
    ASSERT_EQ(device->CreateBuffer(&stagingDesc, nullptr, &staging), S_OK);
    Keep(dynamic);
    Keep(plain);
    Keep(staging);
    auto fill = [&](uint8_t value) {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(context->Map(dynamic, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        std::memset(mapped.pData, value, 16);
        context->Unmap(dynamic, 0);
    };
    fill(0x11);
    QvD3D11HoldDrawing();
    context->CopyResource(plain, dynamic);
    fill(0x22);
    context->CopyResource(staging, plain);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    EXPECT_EQ(static_cast<uint8_t*>(mapped.pData)[15], 0x11);
    context->Unmap(staging, 0);
}
}  // namespace
