// DXGI: factories, the adapter, outputs and swap chains (with no visible window, Present
// shows nothing and returns at once).
#include <SDL.h>

#include <chrono>
#include <cstdlib>

#include "QvD3D11TestUtil.h"

namespace {

// Holds one factory per test: SetUp creates it after the base fixture is ready, and TearDown gives
// it back before the base fixture is torn down. Tests that take a further reference to the factory
// must release it themselves.
class DxgiTest : public D3D11Test {
protected:
    void SetUp() override {
        // The last argument 0 leaves a value that is already set alone, so a driver chosen in the
        // environment wins. It has to be in place before SDL's video subsystem starts.
        setenv("SDL_VIDEODRIVER", "offscreen", 0);   // as the test runner sets it
        D3D11Test::SetUp();
        ASSERT_EQ(CreateDXGIFactory2(0, IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)), S_OK);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, where the factory may still be null. A final
        // count other than 0 means that a reference to the factory was leaked.
        if (factory) {
            EXPECT_EQ(factory->Release(), 0u);
        }
        D3D11Test::TearDown();
    }
    // Builds a description that CreateSwapChain accepts, so a test can spoil one field and know
    // that this field caused the refusal. With a null window the size must come from w and h.
    DXGI_SWAP_CHAIN_DESC ChainDesc(UINT w, UINT h) {
        DXGI_SWAP_CHAIN_DESC d{};
        d.BufferDesc = {w, h, {60, 1}, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED,
                        DXGI_MODE_SCALING_UNSPECIFIED};
        d.SampleDesc = {1, 0};
        d.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 2;
        d.OutputWindow = nullptr;
        d.Windowed = TRUE;
        d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        d.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
        return d;
    }
    IDXGIFactory2* factory = nullptr;
};

TEST_F(DxgiTest, FactoriesAdapterAndOutputs) {
    // Starts as a non-null value so that the null check below proves the failed call cleared it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDXGIFactory(IID_ID3D11Device, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CreateDXGIFactory2(2, IID_IDXGIFactory2, &object), E_INVALIDARG);
    EXPECT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, nullptr), E_POINTER);
    IDXGIFactory1* f1 = nullptr;
    ASSERT_EQ(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(&f1)), S_OK);
    EXPECT_TRUE(f1->IsCurrent());
    f1->Release();

    IDXGIAdapter* adapter = nullptr;
    // Index 1 is already past the end: exactly one adapter is expected.
    EXPECT_EQ(factory->EnumAdapters(1, &adapter), DXGI_ERROR_NOT_FOUND);
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    IDXGIFactory* parent = nullptr;
    // GetParent adds a reference, which must be released or the count check in TearDown fails.
    ASSERT_EQ(adapter->GetParent(IID_IDXGIFactory, reinterpret_cast<void**>(&parent)), S_OK);
    // The adapter must lead back to the very factory that listed it, not to a new one.
    EXPECT_EQ(static_cast<IDXGIFactory*>(factory), parent);
    parent->Release();
    DXGI_ADAPTER_DESC desc;
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(desc.Description)), u"CPU rasteriser");
    // Outputs follow SDL's displays.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    int displays = SDL_GetNumVideoDisplays();
    // Runs one step past the last display to check the end of the list. With two displays, 0 and 1
    // must succeed and 2 must give DXGI_ERROR_NOT_FOUND; with none, the first call must already
    // give it.
    for (int i = 0; i <= displays; ++i) {
        IDXGIOutput* output = nullptr;
        HRESULT hr = adapter->EnumOutputs((UINT)i, &output);
        if (i == displays) {
            EXPECT_EQ(hr, DXGI_ERROR_NOT_FOUND);
            break;
        }
        ASSERT_EQ(hr, S_OK);
        DXGI_OUTPUT_DESC od;
        ASSERT_EQ(output->GetDesc(&od), S_OK);
        EXPECT_TRUE(od.AttachedToDesktop);
        EXPECT_EQ(od.DeviceName[0], u'\\');
        SDL_Rect bounds;
        SDL_GetDisplayBounds(i, &bounds);
        EXPECT_EQ(od.DesktopCoordinates.right - od.DesktopCoordinates.left, bounds.w);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(output->WaitForVBlank(), S_OK);
        // Sets an upper limit alone: the wait must not hang, but returning at once is fine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        output->Release();
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    adapter->Release();
    EXPECT_EQ(factory->MakeWindowAssociation(nullptr, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER), S_OK);
    // The window is null as in the accepted call above, so the flag value alone causes this
    // refusal.
    EXPECT_EQ(factory->MakeWindowAssociation(nullptr, 0x100), DXGI_ERROR_INVALID_CALL);
}

TEST_F(DxgiTest, SwapChainBuffersPresentAndResize) {
    DXGI_SWAP_CHAIN_DESC desc = ChainDesc(64, 48);
    IDXGISwapChain* chain = nullptr;
    ASSERT_EQ(factory->CreateSwapChain(device, &desc, &chain), S_OK);
    ID3D11Texture2D* buffer = nullptr;
    // Two buffers were asked for, yet just index 0 can be fetched.
    EXPECT_EQ(chain->GetBuffer(1, IID_ID3D11Texture2D, reinterpret_cast<void**>(&buffer)), DXGI_ERROR_INVALID_CALL);
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&buffer)), S_OK);
    D3D11_TEXTURE2D_DESC td;
    buffer->GetDesc(&td);
    EXPECT_EQ(td.Width, 64u);
    EXPECT_EQ(td.Height, 48u);
    EXPECT_EQ(td.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    ID3D11RenderTargetView* rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(buffer, nullptr, &rtv), S_OK);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    context->ClearRenderTargetView(rtv, grey);
    // 0.5 * 255 = 127.5 rounds to 128, or 0x80, and alpha 1 gives 0xff. Pixel (63, 47) is the last
    // of the 64 x 48 buffer, so the clear must reach the far corner.
    EXPECT_EQ(Pixel(buffer, 63, 47), 0xff808080u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(chain->Present(1, 0), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));   // no window: no wait
    // Sync intervals run from 0 to 4, so 5 is out of range.
    EXPECT_EQ(chain->Present(5, 0), DXGI_ERROR_INVALID_CALL);
    // The buffer is still referenced: resizing is refused until it is released.
    EXPECT_EQ(chain->ResizeBuffers(2, 32, 32, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    // The view holds its own reference to the texture, so both must go before the resize.
    rtv->Release();
    buffer->Release();
    // DXGI_FORMAT_UNKNOWN keeps the present format.
    EXPECT_EQ(chain->ResizeBuffers(2, 800, 600, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    // No buffer is held now and the size was just accepted, which leaves the block format as the
    // reason for the refusal.
    EXPECT_EQ(chain->ResizeBuffers(2, 800, 600, DXGI_FORMAT_BC1_UNORM, 0), DXGI_ERROR_INVALID_CALL);
    DXGI_SWAP_CHAIN_DESC got;
    ASSERT_EQ(chain->GetDesc(&got), S_OK);
    EXPECT_EQ(got.BufferDesc.Width, 800u);
    EXPECT_EQ(got.BufferDesc.Height, 600u);
    EXPECT_TRUE(got.Windowed);
    // Resizing replaced the texture, so it is fetched again to check the real buffer as well as
    // the description.
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&buffer)), S_OK);
    buffer->GetDesc(&td);
    EXPECT_EQ(td.Width, 800u);
    buffer->Release();
    // Full-screen state is remembered.
    EXPECT_EQ(chain->SetFullscreenState(TRUE, nullptr), S_OK);
    BOOL fullscreen = FALSE;
    EXPECT_EQ(chain->GetFullscreenState(&fullscreen, nullptr), S_OK);
    EXPECT_TRUE(fullscreen);
    // DXGI wants a chain back in windowed mode before its last release.
    EXPECT_EQ(chain->SetFullscreenState(FALSE, nullptr), S_OK);
    IDXGIOutput* output = nullptr;
    HRESULT hr = chain->GetContainingOutput(&output);
    // Without a window either answer is valid; output stays null unless one was found.
    EXPECT_TRUE(hr == S_OK || hr == DXGI_ERROR_NOT_FOUND);
    if (output) output->Release();
    EXPECT_EQ(chain->Release(), 0u);
}

TEST_F(DxgiTest, SwapChainDescriptionsAreChecked) {
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct Case { const char* what; void (*edit)(DXGI_SWAP_CHAIN_DESC&); };
    const Case cases[] = {
        {"block format", [](DXGI_SWAP_CHAIN_DESC& d) { d.BufferDesc.Format = DXGI_FORMAT_BC1_UNORM; }},
        {"multisampled", [](DXGI_SWAP_CHAIN_DESC& d) { d.SampleDesc.Count = 4; }},
        {"no buffers", [](DXGI_SWAP_CHAIN_DESC& d) { d.BufferCount = 0; }},
        {"too large", [](DXGI_SWAP_CHAIN_DESC& d) { d.BufferDesc.Width = 20000; }},
        {"no size and no window", [](DXGI_SWAP_CHAIN_DESC& d) { d.BufferDesc.Width = 0; }},
    };
    // Every case starts from a fresh valid description, so edits do not add up. The last one
    // clears the width but keeps height 48: one missing dimension is enough to be refused.
    for (const Case& c : cases) {
        DXGI_SWAP_CHAIN_DESC desc = ChainDesc(64, 48);
        c.edit(desc);
        IDXGISwapChain* chain = reinterpret_cast<IDXGISwapChain*>(1);
        EXPECT_EQ(factory->CreateSwapChain(device, &desc, &chain), DXGI_ERROR_INVALID_CALL) << c.what;
        EXPECT_EQ(chain, nullptr) << c.what;
    }
    // This description is valid, so the two refusals below come from the device argument.
    DXGI_SWAP_CHAIN_DESC desc = ChainDesc(64, 48);
    IDXGISwapChain* chain = nullptr;
    EXPECT_EQ(factory->CreateSwapChain(nullptr, &desc, &chain), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(factory->CreateSwapChain(factory, &desc, &chain), DXGI_ERROR_INVALID_CALL);   // not a device

    // Values follow the member order of the structure: the 2 after 0x30 is the buffer count, the
    // final 2 is Flags, read back below.
    DXGI_SWAP_CHAIN_DESC1 d1{320, 240, DXGI_FORMAT_R8G8B8A8_UNORM, FALSE, {1, 0}, 0x30, 2, DXGI_SCALING_STRETCH,
                             DXGI_SWAP_EFFECT_DISCARD, DXGI_ALPHA_MODE_UNSPECIFIED, 2};
    DXGI_SWAP_CHAIN_FULLSCREEN_DESC fs{{60, 1}, DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED, DXGI_MODE_SCALING_UNSPECIFIED, TRUE};
    IDXGISwapChain1* chain1 = nullptr;
    // A null window is accepted here because the description gives 320 x 240 itself.
    ASSERT_EQ(factory->CreateSwapChainForHwnd(device, nullptr, &d1, &fs, nullptr, &chain1), S_OK);
    DXGI_SWAP_CHAIN_DESC1 got;
    ASSERT_EQ(chain1->GetDesc1(&got), S_OK);
    EXPECT_EQ(got.Width, 320u);
    EXPECT_EQ(got.Flags, 2u);
    EXPECT_EQ(chain1->Present(0, 0), S_OK);
    chain1->Release();
}

}  // namespace
