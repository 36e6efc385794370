// The running back-end: the state cache and its device calls, constant buffers, output windows,
// batching, the blit and the built-in shader families, read back from small targets.
#include <cmath>
#include <thread>

#include "GraphicsTestSupport.h"

namespace {
using qvgfx::Channel;
using qvgfx::Rgba;
using qvgfx::VertexColour;

// Adds nothing to the fixture; it only gives these tests a suite name. One engine serves them all,
// so counters such as draw calls and objects carry over from test to test, and checks compare with
// a value taken at the start or reset the counter first.
class Backend : public qvgfx::RunningBackend {};

// ============================================================================================
// state cache
// ============================================================================================
TEST_F(Backend, SettingTheCachedValueMakesNoDeviceCallAndKeepsTheBatch) {
    // Three vertices are left waiting on purpose. A setter that treats an equal value as a change
    // would draw them out, so the pending count shows a needless flush even where no state call is
    // made.
    ASSERT_NE(ReserveStandardVertices(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 3), nullptr);
    // A reference to the live cache, so each setter below is handed exactly what is stored at that
    // moment. Arguments written as literals are the values the cache holds after a reset, so
    // changing a default means changing them here too.
    const DeviceStateCache& c = g_D3D11.cache;
    D3D11Material material = c.material;
    D3D11Light light = c.lights[2];
    float ambient[4] = {c.ambient[0], c.ambient[1], c.ambient[2], c.ambient[3]};
    uint64_t before = QvD3D11ContextCallCount();
    int draws = GetD3D11DrawCallCount();
    EXPECT_EQ(D3D11_SetViewport(c.viewport), 0);
    EXPECT_EQ(D3D11_SetRenderTarget(0, c.targetTextures[0], c.targets[0]), 0);
    EXPECT_EQ(D3D11_SetDepthStencilView(c.depthView), 0);
    EXPECT_EQ(D3D11_SetBlendMode(c.blendMode), 0);
    EXPECT_EQ(D3D11_SetDepthEnable(0), 0);
    EXPECT_EQ(D3D11_SetDepthWrite(0), 0);
    EXPECT_EQ(D3D11_SetDepthFunc(D3D11_COMPARISON_LESS_EQUAL), 0);
    EXPECT_EQ(D3D11_SetDepthBias(0), 0);
    EXPECT_EQ(D3D11_SetFillMode(D3D11_FILL_SOLID), 0);
    EXPECT_EQ(D3D11_SetCullMode(D3D11_CULL_NONE), 0);
    EXPECT_EQ(D3D11_SetSamplerFilter(3, D3D11_FILTER_MIN_MAG_MIP_POINT), 0);
    EXPECT_EQ(D3D11_SetSamplerAddress(3, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP), 0);
    EXPECT_EQ(D3D11_SetMaxAnisotropy(16), 0);
    EXPECT_EQ(D3D11_SetTexture(0, c.textures[0]), 0);
    EXPECT_EQ(D3D11_SetPrimitiveTopology(c.topology), 0);
    EXPECT_EQ(D3D11_SetInputLayout(c.inputLayout), 0);
    EXPECT_EQ(D3D11_SetVertexShader(c.vertexShader), 0);
    EXPECT_EQ(D3D11_SetPixelShader(c.pixelShader), 0);
    EXPECT_EQ(D3D11_SetVertexBuffer(c.vertexBuffer, c.vertexStride), 0);
    EXPECT_EQ(D3D11_SetMaterial(material), 0);
    EXPECT_EQ(D3D11_SetLight(2, light), 0);
    EXPECT_EQ(D3D11_SetLightEnable(2, 0), 0);
    EXPECT_EQ(D3D11_SetLighting(0), 0);
    EXPECT_EQ(D3D11_SetAmbientColour(ambient), 0);
    EXPECT_EQ(D3D11_SetFogEnable(0), 0);
    EXPECT_EQ(D3D11_SetFogMode(0), 0);
    EXPECT_EQ(D3D11_SetFogStartEnd(0.0f, 1.0f), 0);
    EXPECT_EQ(D3D11_SetFogDensity(1.0f), 0);
    EXPECT_EQ(D3D11_SetAlphaTest(0, 0), 0);
    EXPECT_EQ(D3D11_SetTextureCoordMatrix(c.texCoordMatrix), 0);
    // One comparison covers all the setters above; to find the one that reached the device, move
    // this check up between them.
    EXPECT_EQ(QvD3D11ContextCallCount(), before);
    EXPECT_EQ(GetPendingStandardVertices(), 3);
    EXPECT_EQ(GetD3D11DrawCallCount(), draws);

    // A real change draws the batch out first, then reaches the device.
    EXPECT_EQ(D3D11_SetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_LINELIST), 0);
    // The waiting vertices were reserved as a triangle list, so they must be drawn before the
    // topology becomes a line list. All three go out in a single draw, hence draws + 1.
    EXPECT_EQ(GetPendingStandardVertices(), 0);
    EXPECT_EQ(GetD3D11DrawCallCount(), draws + 1);
    EXPECT_GT(QvD3D11ContextCallCount(), before);
}

TEST_F(Backend, StateObjectChangesWaitForTheNextDrawAndAreKeptPerDescription) {
    // Blend objects may already exist by now, so the test counts only what is added to this
    // number.
    int blends = GetD3D11ObjectCount(D3D11_OBJECT_BLEND_STATE);
    uint64_t before = QvD3D11ContextCallCount();
    EXPECT_EQ(D3D11_SetBlendMode(1), 0);
    EXPECT_EQ(QvD3D11ContextCallCount(), before);   // only the description changed
    EXPECT_EQ(ApplyPendingStates(), 0);
    EXPECT_GT(QvD3D11ContextCallCount(), before);
    // The object is made when the states are applied, not when the mode is set.
    EXPECT_EQ(GetD3D11ObjectCount(D3D11_OBJECT_BLEND_STATE), blends + 1);
    D3D11_SetBlendMode(2);
    ApplyPendingStates();
    D3D11_SetBlendMode(1);   // back to a description already made: no new object
    ApplyPendingStates();
    // Modes 1, 2 and 1 again are three changes but two descriptions, so only two objects are
    // added.
    EXPECT_EQ(GetD3D11ObjectCount(D3D11_OBJECT_BLEND_STATE), blends + 2);
    // Custom descriptions make one-off objects that replace each other.
    D3D11_BLEND_DESC custom{};
    custom.RenderTarget[0] = D3D11_RENDER_TARGET_BLEND_DESC{TRUE, D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_MAX,
                                                            D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_MAX, 0xF};
    D3D11_SetBlendDesc(custom);
    ApplyPendingStates();
    custom.RenderTarget[0].BlendOp = D3D11_BLEND_OP_MIN;
    D3D11_SetBlendDesc(custom);
    ApplyPendingStates();
    // Two custom descriptions were applied, yet the count rises by one, from 2 to 3, because the
    // MIN object takes the place of the MAX one.
    EXPECT_EQ(GetD3D11ObjectCount(D3D11_OBJECT_BLEND_STATE), blends + 3);
    // A custom description belongs to no numbered mode, and -1 reports that.
    EXPECT_EQ(D3D11_GetBlendMode(), -1);
}

TEST_F(Backend, ForceFlagResendsEveryItem) {
    uint64_t before = QvD3D11ContextCallCount();
    // No value differs from the cache here, so every call counted below comes from the forced
    // resend and none from a change.
    ASSERT_EQ(ReapplyAllStates(), 0);
    // viewport, targets, topology, layout, 3 shaders, vertex buffer, 16 textures, 4 state kinds
    // with 16 samplers, 7 uploads and the two constant-buffer bindings at least
    EXPECT_GE(QvD3D11ContextCallCount() - before, 45u);
    // The flag has to drop again, or later setters would go on sending values that the cache
    // already holds.
    EXPECT_EQ(g_D3D11.force, 0);
}

// Most of these are the first value past a range: target slots end at 7, blend modes at 27,
// comparison functions at 8, samplers and textures at 15, anisotropy at 16 and lights at 5.
// Address modes start at 1, so 0 is invalid, and Direct3D 11 takes only 16-bit and 32-bit unsigned
// integer index formats.
TEST_F(Backend, SettersRefuseBadArgumentsWithoutTouchingTheDevice) {
    uint64_t before = QvD3D11ContextCallCount();
    EXPECT_EQ(D3D11_SetRenderTarget(8, nullptr, nullptr), -1);
    EXPECT_EQ(D3D11_SetRenderTarget(-1, nullptr, nullptr), -1);
    EXPECT_EQ(D3D11_SetBlendMode(28), -1);
    EXPECT_EQ(D3D11_SetDepthFunc(static_cast<D3D11_COMPARISON_FUNC>(9)), -1);
    EXPECT_EQ(D3D11_SetSamplerFilter(16, D3D11_FILTER_ANISOTROPIC), -1);
    EXPECT_EQ(D3D11_SetSamplerAddress(0, static_cast<D3D11_TEXTURE_ADDRESS_MODE>(0), D3D11_TEXTURE_ADDRESS_CLAMP,
                                      D3D11_TEXTURE_ADDRESS_CLAMP), -1);
    EXPECT_EQ(D3D11_SetMaxAnisotropy(17), -1);
    EXPECT_EQ(D3D11_SetTexture(16, nullptr), -1);
    EXPECT_EQ(D3D11_SetLightEnable(6, 1), -1);
    EXPECT_EQ(D3D11_SetAlphaTest(8, 0), -1);
    EXPECT_EQ(D3D11_SetIndexBuffer(nullptr, DXGI_FORMAT_R8_UNORM), -1);
    EXPECT_EQ(D3D11_SetBaseMatrix(200, Matrix4{}), -1);
    EXPECT_EQ(QvD3D11ContextCallCount(), before);
}

// ============================================================================================
// constant buffers
// ============================================================================================
TEST_F(Backend, ConstantBufferSizesMustBeMultiplesOf16) {
    int count = GetConstantBufferCount();
    // 100 is 6 * 16 + 4 and fails. Zero divides evenly by 16 but is refused as well, so the size
    // check needs both conditions.
    EXPECT_EQ(CreateConstantBuffer(100, 0), nullptr);
    EXPECT_EQ(CreateConstantBuffer(0, 0), nullptr);
    EXPECT_NE(qvtest::ReadLog().find("定数バッファのサイズは１６の倍数である必要があります"), std::string::npos);
    D3D11ConstantBuffer* buffer = CreateConstantBuffer(96, 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->size, 96u);
    EXPECT_EQ(GetConstantBufferCount(), count + 1);
    // The CPU copy starts as zeros, so a caller may fill in a few fields and leave the others.
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer->data);
    for (int i = 0; i < 96; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // Bound, then deleted: the cached slot no longer names it.
    ASSERT_EQ(BindVSConstantBuffers(5, 1, &buffer), 0);
    EXPECT_EQ(g_D3D11.cache.vsConstants[5], buffer->buffer);
    EXPECT_EQ(DeleteConstantBuffer(buffer), 0);
    // The cache compares pointers. If the old one stayed here, a new buffer placed at the same
    // address would look as if it were already bound and would never be sent.
    EXPECT_EQ(g_D3D11.cache.vsConstants[5], nullptr);
    EXPECT_EQ(GetConstantBufferCount(), count);
}

// Only loading threads may hand device work to the main thread; any other thread is refused.
TEST_F(Backend, MainThreadRequestsFromOtherThreadsAreRefused) {
    int count = GetConstantBufferCount();
    // Starts as a non-null dummy, so the null checked below must have come from the call itself.
    // It is never dereferenced.
    D3D11ConstantBuffer* made = reinterpret_cast<D3D11ConstantBuffer*>(1);
    std::thread other([&] { made = CreateConstantBuffer(96, 1); });
    // The join makes the thread's write to the variable visible here, so reading it needs no lock.
    other.join();
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(GetConstantBufferCount(), count);
    std::string log = qvtest::ReadLog();
    EXPECT_TRUE(qvgfx::InOrder(log, {"非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました",
                                     "定数バッファ用の ID3D11Buffer の作成に失敗しました"}));
    // From the main thread the flag changes nothing.
    D3D11ConstantBuffer* direct = CreateConstantBuffer(96, 1);
    ASSERT_NE(direct, nullptr);
    DeleteConstantBuffer(direct);
}

TEST_F(Backend, ConstantBufferBindingsStayInsideTheFourteenSlots) {
    D3D11ConstantBuffer* two[2] = {GetCommonConstantBuffer(CB_Common), GetCommonConstantBuffer(CB_Base)};
    struct Case {
        int first, count, result;
    };
    // The range has to end within slots 0 to 13: 12 + 2 = 14 just fits, 13 + 2 = 15 does not. An
    // empty range at slot 14 is accepted. The count of 15 must be refused before the array is
    // read, since it holds only two entries.
    const Case cases[] = {{13, 2, -1}, {12, 2, 0}, {-1, 1, -1}, {0, 15, -1}, {14, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        EXPECT_EQ(BindVSConstantBuffers(c.first, c.count, two), c.result);
        EXPECT_EQ(BindPSConstantBuffers(c.first, c.count, two), c.result);
    }
}

TEST_F(Backend, DirtyCommonBuffersAreUploadedOnceAtTheNextApply) {
    float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    ASSERT_EQ(D3D11_SetFogColour(colour), 0);
    D3D11ConstantBuffer* common = GetCommonConstantBuffer(CB_Common);
    // Setting the colour only changes the CPU copy and marks it; the upload comes with the next
    // apply, so several changes in between cost one upload.
    EXPECT_EQ(common->dirty, 1);
    ASSERT_EQ(ApplyPendingStates(), 0);
    EXPECT_EQ(common->dirty, 0);
    std::vector<float> uploaded(common->size / 4);
    ASSERT_EQ(QvD3D11ReadSubresource(common->buffer, 0, uploaded.data(), common->size, 0), S_OK);
    // The constant is a byte offset, so dividing by 4 gives the float index, and + 2 picks the
    // third component, blue. 0.75 is exact in binary, which allows an exact comparison.
    EXPECT_EQ(uploaded[kCommonFogColour / 4 + 2], 0.75f);
    uint64_t before = QvD3D11ContextCallCount();
    ASSERT_EQ(ApplyPendingStates(), 0);
    // The mark was cleared by the first apply, so a second one has nothing to send.
    EXPECT_EQ(QvD3D11ContextCallCount(), before);
}

// ============================================================================================
// output windows
// ============================================================================================
TEST_F(Backend, OutputWindowTableHolds256Windows) {
    HWND main = g_D3D11.windows[0].window;
    EXPECT_EQ(AddOutputWindow(main, 1), 0);   // already registered: its slot, nothing made
    int textures = GetD3D11ObjectCount(D3D11_OBJECT_TEXTURE2D);
    // Further windows need not be real: a window the desktop does not know presents nowhere.
    std::vector<HWND> extra;
    // Gives 255 different handles from 0x10010 to 0x10FF0. Together with the main window in slot 0
    // they fill the table, and 0x90000 lies outside them, so it is free to serve as the unknown
    // window.
    for (uintptr_t i = 1; i < 256; ++i) extra.push_back(reinterpret_cast<HWND>(0x10000 + i * 16));
    for (HWND window : extra) ASSERT_GT(AddOutputWindow(window, 0), 0);
    EXPECT_EQ(g_D3D11.windowCount, 256);
    EXPECT_EQ(AddOutputWindow(reinterpret_cast<HWND>(0x90000), 0), -1);
    // Adding a registered window again returns its slot even when the table is full. extra[10] was
    // the eleventh window added after slot 0, so it sits in slot 11.
    EXPECT_EQ(AddOutputWindow(extra[10], 0), 11);
    // One texture for each of the 255 new windows; neither the refused window nor the repeated one
    // made another.
    EXPECT_EQ(GetD3D11ObjectCount(D3D11_OBJECT_TEXTURE2D), textures + 255);
    EXPECT_EQ(RemoveOutputWindow(reinterpret_cast<HWND>(0x90000)), -1);
    EXPECT_EQ(RemoveOutputWindowAt(256), -1);
    EXPECT_EQ(RemoveOutputWindowAt(-1), -1);
    for (HWND window : extra) ASSERT_EQ(RemoveOutputWindow(window), 0);
    EXPECT_EQ(RemoveOutputWindowAt(5), -1);   // unused now
    EXPECT_EQ(g_D3D11.windowCount, 1);
    // Each removal must release the window's texture, which brings the count back to where it
    // began.
    EXPECT_EQ(GetD3D11ObjectCount(D3D11_OBJECT_TEXTURE2D), textures);
}

TEST_F(Backend, ResizeRefusesZeroAndRebindsTheNewBuffer) {
    ID3D11Texture2D* buffer = GetOutputWindowBackBuffer(0);
    ID3D11RenderTargetView* target = GetOutputWindowTarget(0);
    ASSERT_EQ(D3D11_GetRenderTarget(0), target);
    struct Case {
        int slot, width, height;
    };
    // Covers a zero width, a zero height, a slot past the table and slot 3, which is in range but
    // unused. After each refusal the old buffer and target must still be in place, so the
    // arguments have to be checked before anything is released.
    for (const Case& c : {Case{0, 0, 600}, Case{0, 800, 0}, Case{256, 800, 600}, Case{3, 800, 600}}) {
        EXPECT_EQ(ResizeOutputWindowBuffers(c.slot, c.width, c.height), -1);
        EXPECT_EQ(GetOutputWindowBackBuffer(0), buffer);
        EXPECT_EQ(GetOutputWindowTarget(0), target);
    }
    ASSERT_EQ(ResizeOutputWindowBuffers(0, 800, 600), 0);
    D3D11_TEXTURE2D_DESC desc{};
    GetOutputWindowBackBuffer(0)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 800u);
    EXPECT_EQ(desc.Height, 600u);
    // The resize makes a new target view. The cache must name that one, or drawing would go on
    // into the released view.
    EXPECT_EQ(D3D11_GetRenderTarget(0), GetOutputWindowTarget(0));
    // The engine is shared, so the window gets its 640 x 480 back for the tests that follow.
    ASSERT_EQ(ResizeOutputWindowBuffers(0, 640, 480), 0);
    EXPECT_EQ(SetupOutputWindowBuffers(256), -1);
    EXPECT_EQ(ReleaseOutputWindowBuffers(-1), -1);
}

TEST_F(Backend, MaxBrightnessVolumeHoldsFullValueColours) {
    ID3D11ShaderResourceView* view = GetMaxBrightnessVolumeView();
    ASSERT_NE(view, nullptr);
    std::vector<uint32_t> volume(128 * 128 * 128);
    ASSERT_EQ(QvD3D11ReadSubresource(g_D3D11.maxBrightnessVolume, 0, volume.data(), volume.size() * 4, 0), S_OK);
    // Texels lie with x fastest, then y, then z. The texel at (10, 5, 0) is at index 5 * 128 + 10
    // = 650.
    auto texel = [&](int x, int y, int z) { return volume[(static_cast<size_t>(z) * 128 + y) * 128 + x]; };
    struct Case {
        int x, y, z;
        // Rgba puts its first argument into the low byte, so the cases below pass blue first and
        // red third.
        uint32_t bytes;   // blue, green, red, 255 from the low byte up
    };
    // An index stands for twice its value as a colour level, and the colour is scaled until its
    // largest channel is 255, dropping fractions. For (7, 0, 9) that is (14, 0, 18): red becomes
    // 14 * 255 / 18 = 198.3, stored as 198, and blue becomes 255.
    const Case cases[] = {
        {10, 5, 0, Rgba(0, 127, 255, 255)},     // (20, 10, 0) -> (255, 127, 0)
        {3, 3, 3, Rgba(255, 255, 255, 255)},    // all below 8: white
        {7, 0, 9, Rgba(255, 0, 198, 255)},      // (14, 0, 18) -> (198, 0, 255)
        {50, 50, 50, Rgba(255, 255, 255, 255)}, // grey: white
        {127, 64, 32, Rgba(64, 128, 255, 255)}, // (254, 128, 64) -> (255, 128, 64)
    };
    for (const Case& c : cases) EXPECT_EQ(texel(c.x, c.y, c.z), c.bytes) << c.x << "," << c.y << "," << c.z;
}

// ============================================================================================
// batching and general buffers
// ============================================================================================
TEST_F(Backend, BatchKeepsOneLayoutAndTopologyAndFitsIn64KB) {
    ResetD3D11DrawCallCount();
    ASSERT_NE(ReserveStandardVertices(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 6), nullptr);
    ASSERT_NE(ReserveStandardVertices(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 6), nullptr);
    EXPECT_EQ(GetPendingStandardVertices(), 12);
    EXPECT_EQ(GetD3D11DrawCallCount(), 0);
    // Another layout cannot join the batch, so the 12 waiting vertices go out as one draw and the
    // new 6 start a batch of their own.
    ASSERT_NE(ReserveStandardVertices(LAYOUT_VERTEX2D_TEX, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 6), nullptr);
    EXPECT_EQ(GetD3D11DrawCallCount(), 1);
    EXPECT_EQ(GetPendingStandardVertices(), 6);
    // 65536 / 28 = 2340 vertices of layout 1 fit; one more does not, ever.
    EXPECT_EQ(ReserveStandardVertices(LAYOUT_VERTEX2D_TEX, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 2341), nullptr);
    // 2340 * 28 = 65520 bytes fit into an empty buffer but not behind the 6 vertices already
    // waiting, so those are drawn first and the count reaches 2.
    ASSERT_NE(ReserveStandardVertices(LAYOUT_VERTEX2D_TEX, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 2340), nullptr);
    EXPECT_EQ(GetD3D11DrawCallCount(), 2);
    // An unknown layout and a request for no vertices both return null, so callers must check the
    // pointer before writing.
    EXPECT_EQ(ReserveStandardVertices(7, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 3), nullptr);
    EXPECT_EQ(ReserveStandardVertices(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 0), nullptr);
    EXPECT_EQ(FlushStandardVertices(-1), 0);
    // The third draw is the batch of 2340 vertices.
    EXPECT_EQ(GetD3D11DrawCallCount(), 3);
    EXPECT_EQ(FlushStandardVertices(-1), 0);   // empty: no draw
    EXPECT_EQ(GetD3D11DrawCallCount(), 3);
}

TEST_F(Backend, GeneralBuffersGrowWithHeadroomAndNeverShrink) {
    std::vector<Vertex2D> vertices(300, Vertex2D{0, 0, 0, 1, 0});
    ASSERT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vertices.data(), 300, 1), 0);
    // A vertex of this layout takes 20 bytes: 300 * 20 + 16384 = 22384, already a multiple of 16,
    // so the rounding adds nothing here.
    uint32_t expected = (300 * 20 + 16384 + 15) & ~15u;
    EXPECT_EQ(g_D3D11.generalVertices.size, expected);
    ASSERT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vertices.data(), 3, 1), 0);
    // Three vertices need far less, but the buffer is kept at its size, so changing draw sizes do
    // not create it anew each time.
    EXPECT_EQ(g_D3D11.generalVertices.size, expected);
    std::vector<uint16_t> indices = {0, 1, 2};
    EXPECT_EQ(DrawIndexedFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vertices.data(), 3,
                                           indices.data(), DXGI_FORMAT_R16_UINT, 3, 1), 0);
    EXPECT_EQ(DrawIndexedFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vertices.data(), 3,
                                           indices.data(), DXGI_FORMAT_R8_UNORM, 3, 1), -1);
    EXPECT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, nullptr, 3, 1), -1);
    EXPECT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vertices.data(), 0, 1), -1);

    // The count starts when the hook is armed, so the next buffer creation fails. 2000 vertices
    // need 40000 bytes, more than the 22384 there are, which forces that creation; with the
    // headroom it asks for the 56384 bytes named in the log.
    QvD3D11FailNthCreation(QV_CREATE_BUFFER, 1);
    std::vector<Vertex2D> many(2000, Vertex2D{0, 0, 0, 1, 0});
    EXPECT_EQ(DrawFromGeneralBuffer(LAYOUT_VERTEX2D, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, many.data(), 2000, 1), -1);
    EXPECT_NE(qvtest::ReadLog().find("汎用描画用の頂点バッファの作成に失敗しました( サイズ 56384 byte )"), std::string::npos);
    // The hook would otherwise stay armed for later tests on the same engine.
    QvD3D11ClearTestHooks();
}

// ============================================================================================
// blit
// ============================================================================================
// A 4 x 4 source stretched onto 8 x 8: point sampling repeats each texel twice; bilinear
// sampling at the destination pixel centre u = (x + 0.5) / 8 mixes the neighbouring texels.
TEST_F(Backend, BlitPointAndBilinearOpaqueAndAlpha) {
    std::vector<uint32_t> source(16);
    // Red grows with x and green with y, so a flipped or shifted blit shows up. The left half is
    // opaque and the right half has alpha 64, so blending changes only part of the picture.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) source[y * 4 + x] = Rgba(x * 80, y * 80, 200, x < 2 ? 255 : 64);
    ID3D11Texture2D* sourceTexture = MakeTexture(4, 4, &source);
    ID3D11ShaderResourceView* sourceView = ViewOf(sourceTexture);
    ID3D11Texture2D* destination = MakeTexture(8, 8);
    ID3D11RenderTargetView* target = TargetOf(destination);

    // Clamps coordinates to the edge of the source, as the sampler has to do for pixels along the
    // border.
    auto texel = [&](int x, int y, int c) {
        x = x < 0 ? 0 : x > 3 ? 3 : x;
        y = y < 0 ? 0 : y > 3 ? 3 : y;
        return static_cast<double>(Channel(source[y * 4 + x], c));
    };
    auto bilinear = [&](int px, int py, int c) {
        // Turns a destination pixel into source texels, measured from texel centres. Pixel 3 gives
        // u = 3.5 / 2 - 0.5 = 1.25, so texel 1 weighs 0.75 and texel 2 weighs 0.25.
        double u = (px + 0.5) / 2.0 - 0.5, v = (py + 0.5) / 2.0 - 0.5;
        // Pixel 0 gives u = -0.25. floor yields -1 and a weight of 0.75, whereas a plain cast
        // would yield 0 and a negative weight. Both neighbours then clamp to texel 0.
        int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
        double fx = u - x0, fy = v - y0;
        return (texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx) * (1 - fy) +
               (texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx) * fy;
    };
    // The same opaque blue that the target is filled with below; the two have to be changed
    // together.
    const int background[4] = {0, 0, 255, 255};
    for (int filtered = 0; filtered < 2; ++filtered)
        for (int alpha = 0; alpha < 2; ++alpha) {
            SCOPED_TRACE(testing::Message() << "bilinear " << filtered << " alpha " << alpha);
            // Refilled for each pass, because an alpha blit mixes with whatever the previous pass
            // left there.
            Fill(target, 0, 0, 1, 1);
            ASSERT_EQ(BlitTexture(sourceTexture, sourceView, nullptr, destination, target, nullptr, filtered, alpha), 0);
            std::vector<uint32_t> pixels = Read(destination);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    double value[4];
                    for (int c = 0; c < 4; ++c) value[c] = filtered ? bilinear(x, y, c) : texel(x / 2, y / 2, c);
                    for (int c = 0; c < 4; ++c) {
                        double expected = value[c];
                        if (alpha) {
                            double a = value[3] / 255.0;
                            // The alpha channel is blended by the same formula as the colours.
                            // With point sampling in the right half, a = 64 / 255, so blue becomes
                            // 200 * 0.251 + 255 * 0.749 = 241.2.
                            expected = value[c] * a + background[c] * (1 - a);
                        }
                        // The margin of 3 levels allows for rounding to 8 bits and for the limited
                        // precision of the filter weights.
                        EXPECT_NEAR(Channel(pixels[y * 8 + x], c), expected, 3.0) << x << "," << y << " c" << c;
                    }
                }
        }
}

TEST_F(Backend, BlitOfARegionLeavesTheRestAndRestoresTheCache) {
    std::vector<uint32_t> source(16, Rgba(255, 0, 0, 255));
    ID3D11Texture2D* sourceTexture = MakeTexture(4, 4, &source);
    ID3D11ShaderResourceView* sourceView = ViewOf(sourceTexture);
    ID3D11Texture2D* destination = MakeTexture(8, 8);
    ID3D11RenderTargetView* target = TargetOf(destination);
    Fill(target, 0, 1, 0, 1);
    ID3D11RenderTargetView* cachedTarget = D3D11_GetRenderTarget(0);
    // Right and bottom are exclusive, so a 2 x 2 piece is stretched over columns 2 to 5 and rows 2
    // to 3.
    RECT from{0, 0, 2, 2}, to{2, 2, 6, 4};
    ASSERT_EQ(BlitTexture(sourceTexture, sourceView, &from, destination, target, &to, 0, 0), 0);
    std::vector<uint32_t> pixels = Read(destination);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            bool inside = x >= 2 && x < 6 && y >= 2 && y < 4;
            // Both colours are solid and opaque with channels of 0 or 255, so exact equality holds
            // without a margin.
            EXPECT_EQ(pixels[y * 8 + x], inside ? Rgba(255, 0, 0, 255) : Rgba(0, 255, 0, 255)) << x << "," << y;
        }
    // The blit draws into its own target, so it must put the former one back, or the next draw
    // would land in the blit's destination.
    EXPECT_EQ(D3D11_GetRenderTarget(0), cachedTarget);
    // The first rectangle reaches column 9 of an 8-pixel-wide target and is refused, not clipped.
    // The second has no width.
    RECT outside{6, 6, 9, 8}, empty{2, 2, 2, 4};
    EXPECT_EQ(BlitTexture(sourceTexture, sourceView, nullptr, destination, target, &outside, 0, 0), -1);
    EXPECT_EQ(BlitTexture(sourceTexture, sourceView, &empty, destination, target, nullptr, 0, 0), -1);
    EXPECT_EQ(BlitTexture(sourceTexture, nullptr, nullptr, destination, target, nullptr, 0, 0), -1);
}

}  // namespace
