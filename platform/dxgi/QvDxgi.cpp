// DXGI over SDL: the factory, the one adapter (the CPU rasteriser), outputs from SDL's displays
// and swap chains whose Present shows buffer 0 in the window's SDL renderer.
#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/d3d11/QvD3D11Internal.h"
#include "platform/dxgi/QvDxgiInternal.h"
#include "platform/win32/QvLibraryRegistry.h"
#include "platform/win32/QvUser32.h"

namespace {

// Presents the CPU rasteriser to the application as a DXGI adapter. The factory creates adapters
// and swap chains, and an adapter creates outputs from SDL's displays. Each child holds a counted
// reference to its parent, so a parent outlives what was made from it. A swap chain owns one
// device texture; Present waits for the device to finish, uploads that texture to SDL and draws it
// over the window, or only ends the frame when there is nothing to show.
SDL_Window* SdlWindowOf(HWND window) {
    if (!window) return nullptr;
    return QvSdlWindowFromHwnd(window);
}

// Starts SDL's video subsystem on first need. A failed start is not remembered, so the next call
// tries again.
bool VideoReady() {
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    return true;
}

// No current driver, which is what SDL reports before video is initialised, counts as offscreen
// too.
bool OffscreenDriver() {
    const char* driver = SDL_GetCurrentVideoDriver();
    return !driver || std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
}

// Capacity counts WCHARs including the terminator and must be at least 1: a capacity of 32 keeps
// up to 31 characters and cuts the rest. Going through unsigned char keeps bytes above 127 from
// being sign-extended.
void CopyName(WCHAR* out, size_t capacity, const char* text) {
    size_t i = 0;
    for (; text[i] && i + 1 < capacity; ++i) out[i] = (WCHAR)(unsigned char)text[i];
    out[i] = 0;
}

// Counted object boilerplate for the DXGI objects.
template <class Interface>
using DxgiObject = QvCountedObject<Interface, IID_IDXGIObject>;

// ============================================================================================
// Outputs
// ============================================================================================
class Output final : public DxgiObject<IDXGIOutput1> {
public:
    // The reference keeps the adapter alive for GetParent even after the application has released
    // its own pointer to it.
    Output(IDXGIAdapter* adapter, int display) : m_adapter(adapter), m_display(display) { m_adapter->AddRef(); }
    ~Output() override { m_adapter->Release(); }
    HRESULT GetParent(REFIID riid, void** parent) override { return m_adapter->QueryInterface(riid, parent); }
    HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) override {
        if (!desc) return E_INVALIDARG;
        *desc = DXGI_OUTPUT_DESC{};
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\DISPLAY%d", m_display + 1);
        CopyName(desc->DeviceName, 32, name);
        SDL_Rect bounds{0, 0, 0, 0};
        // Without video the rectangle stays empty, but the call still succeeds.
        if (VideoReady()) SDL_GetDisplayBounds(m_display, &bounds);
        desc->DesktopCoordinates = RECT{bounds.x, bounds.y, bounds.x + bounds.w, bounds.y + bounds.h};
        desc->AttachedToDesktop = TRUE;
        desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
        // One is added so that display 0 does not get a null monitor handle; it matches the number
        // in the device name.
        desc->Monitor = reinterpret_cast<HMONITOR>((intptr_t)m_display + 1);
        return S_OK;
    }
    // Approximates the blank from the steady clock; the phase is that of the clock, not of the
    // real display. Without a visible display it returns at once, so offscreen runs are not
    // slowed.
    HRESULT WaitForVBlank() override {
        if (!VideoReady() || OffscreenDriver()) return S_OK;
        SDL_DisplayMode mode;
        int hz = (SDL_GetCurrentDisplayMode(m_display, &mode) == 0 && mode.refresh_rate > 0) ? mode.refresh_rate : 60;
        // Wait until the next multiple of the refresh period.
        auto period = std::chrono::nanoseconds(1000000000LL / hz);
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        // Rounds up to a period boundary. At 60 Hz the period is 16666666 ns; at 40000000 ns the
        // division gives 2, so the target is 3 periods, 49999998 ns, and the thread sleeps just
        // under 10 ms.
        auto next = (now / period + 1) * period;
        std::this_thread::sleep_for(next - now);
        return S_OK;
    }
    int Display() const { return m_display; }

protected:
    bool Supports(REFIID riid) override { return riid == IID_IDXGIOutput || riid == IID_IDXGIOutput1; }

private:
    IDXGIAdapter* m_adapter;
    int m_display;
};

// ============================================================================================
// The adapter
// ============================================================================================
class Adapter final : public DxgiObject<IDXGIAdapter1> {
public:
    explicit Adapter(IDXGIFactory* factory) : m_factory(factory) { m_factory->AddRef(); }
    ~Adapter() override { m_factory->Release(); }
    HRESULT GetParent(REFIID riid, void** parent) override { return m_factory->QueryInterface(riid, parent); }
    HRESULT EnumOutputs(UINT index, IDXGIOutput** output) override {
        if (!output) return E_INVALIDARG;
        *output = nullptr;
        if (!VideoReady()) return DXGI_ERROR_NOT_FOUND;
        int displays = SDL_GetNumVideoDisplays();
        // SDL reports failure as a negative count, which must be caught before the cast to
        // unsigned would turn it into a huge one.
        if (displays < 0 || index >= (UINT)displays) return DXGI_ERROR_NOT_FOUND;
        *output = new Output(this, (int)index);
        return S_OK;
    }
    HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
        if (!desc) return E_INVALIDARG;
        DXGI_ADAPTER_DESC1 d1;
        GetDesc1(&d1);
        // DXGI_ADAPTER_DESC1 starts with exactly the fields of DXGI_ADAPTER_DESC and adds Flags at
        // the end, so copying the shorter size gives the older description.
        std::memcpy(desc, &d1, sizeof *desc);
        return S_OK;
    }
    HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
        if (!desc) return E_INVALIDARG;
        *desc = DXGI_ADAPTER_DESC1{};
        CopyName(desc->Description, 128, "CPU rasteriser");
        long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        // Physical memory is reported as shared, and the dedicated sizes stay 0. The factors are
        // widened before multiplying, and a failed sysconf query gives 0.
        desc->SharedSystemMemory = (pages > 0 && pageSize > 0) ? (SIZE_T)pages * (SIZE_T)pageSize : 0;
        // A constant, because each enumeration makes a new Adapter object and all of them must
        // report the same identity.
        desc->AdapterLuid = LUID{0x51a7, 0};
        desc->Flags = DXGI_ADAPTER_FLAG_SOFTWARE;
        return S_OK;
    }

protected:
    bool Supports(REFIID riid) override { return riid == IID_IDXGIAdapter || riid == IID_IDXGIAdapter1; }

private:
    IDXGIFactory* m_factory;
};

// ============================================================================================
// Swap chains
// ============================================================================================
class SwapChain final : public DxgiObject<IDXGISwapChain1> {
public:
    // Takes references only; the buffer does not exist until Init succeeds, so Init must run
    // before any other use.
    SwapChain(IDXGIFactory* factory, QvDevice* device, HWND window) : m_factory(factory), m_device(device), m_window(window) {
        m_factory->AddRef();
        m_device->AddRef();
    }
    ~SwapChain() override {
        // Teardown order matters: the window leaves fullscreen first, the texture goes before the
        // renderer it belongs to, and the buffer before the device. A renderer found on the
        // window, not created here, is left for its owner. Null checks let this run after a failed
        // Init.
        if (m_fullscreen) SetFullscreenState(FALSE, nullptr);
        if (m_texture) SDL_DestroyTexture(m_texture);
        if (m_ownRenderer && m_renderer) SDL_DestroyRenderer(m_renderer);
        if (m_buffer) m_buffer->Release();
        m_device->Release();
        m_factory->Release();
    }

    HRESULT Init(const DXGI_SWAP_CHAIN_DESC1& desc, BOOL windowed) {
        m_desc = desc;
        // A zero dimension is taken from the window, each on its own: 0 x 600 on an 800 x 500
        // window becomes 800 x 600. Without a usable window size the call fails, even if only one
        // dimension was zero.
        if (m_desc.Width == 0 || m_desc.Height == 0) {
            int w = 0, h = 0;
            if (SDL_Window* sdl = SdlWindowOf(m_window)) SDL_GetWindowSize(sdl, &w, &h);
            if (w <= 0 || h <= 0) return DXGI_ERROR_INVALID_CALL;
            if (m_desc.Width == 0) m_desc.Width = (UINT)w;
            if (m_desc.Height == 0) m_desc.Height = (UINT)h;
        }
        HRESULT hr = m_device->CreateSwapChainBuffer(m_desc.Width, m_desc.Height, m_desc.Format, &m_buffer);
        if (FAILED(hr)) return hr;
        // A refused switch to fullscreen fails the whole creation, and the factory then releases
        // the chain.
        if (!windowed) return SetFullscreenState(TRUE, nullptr);
        return S_OK;
    }

    HRESULT GetParent(REFIID riid, void** parent) override { return m_factory->QueryInterface(riid, parent); }

    // Shows the buffer from the calling thread. SDL objects are created on the first visible frame
    // and kept; when a renderer or texture cannot be made the frame is dropped with S_OK, and the
    // next Present tries again.
    HRESULT Present(UINT syncInterval, UINT flags) override {
        if (syncInterval > 4) return DXGI_ERROR_INVALID_CALL;
        (void)flags;
        SDL_Window* sdl = SdlWindowOf(m_window);
        if (!sdl || OffscreenDriver()) {
            // Nothing to show: the frame only ends in the device's command stream.
            UINT latency = 3;
            m_device->GetMaximumFrameLatency(&latency);
            m_device->Context()->EndFrame(latency);
            return S_OK;
        }
        // The window is drawn from this thread (SDL's renderer belongs to it): the frame must be done.
        m_device->Context()->Sync();
        if (!m_renderer) {
            // A renderer the application already has on this window is borrowed, since SDL allows
            // one per window. Only one created below sets m_ownRenderer and is destroyed with the
            // chain.
            m_renderer = SDL_GetRenderer(sdl);
            if (!m_renderer) {
                // An accelerated renderer on a window made without OpenGL makes SDL destroy and
                // recreate the native window, which loses its identity for the desktop and for
                // anyone holding it (so does an accelerated window surface): such windows get the
                // software renderer on the window's own framebuffer. SDL paces its presents to
                // the display's refresh when vertical sync is asked for.
                Uint32 flags = 0;
                if (!(SDL_GetWindowFlags(sdl) & SDL_WINDOW_OPENGL)) {
                    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
                    flags = SDL_RENDERER_SOFTWARE;
                }
                m_renderer = SDL_CreateRenderer(sdl, -1, flags);
                m_ownRenderer = m_renderer != nullptr;
            }
            if (!m_renderer) return S_OK;
        }
        // DXGI names the channels in memory order, SDL's packed formats from the highest bits
        // down. On a little-endian machine B, G, R, A in memory is therefore ARGB8888, and R, G,
        // B, A is ABGR8888.
        Uint32 pixelFormat = m_desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_ABGR8888;
        // ResizeBuffers may change the size or only the format: either needs a new texture.
        if (!m_texture || m_textureW != (int)m_desc.Width || m_textureH != (int)m_desc.Height ||
            m_textureFormat != pixelFormat) {
            if (m_texture) SDL_DestroyTexture(m_texture);
            m_texture = SDL_CreateTexture(m_renderer, pixelFormat, SDL_TEXTUREACCESS_STREAMING, (int)m_desc.Width,
                                          (int)m_desc.Height);
            m_textureW = (int)m_desc.Width;
            m_textureH = (int)m_desc.Height;
            m_textureFormat = pixelFormat;
            if (!m_texture) return S_OK;
        }
        const QvSubresource& s = m_buffer->subresources[0];
        // Uploads the whole picture from the CPU copy. The row pitch comes from the subresource
        // because rows may be longer than width x 4 bytes. This reads the storage directly, hence
        // the Sync above.
        SDL_UpdateTexture(m_texture, nullptr, m_buffer->storage.data(), (int)s.rowPitch);
        // SDL is only asked for vertical sync on or off, so intervals 2 to 4 act like 1.
        SDL_RenderSetVSync(m_renderer, syncInterval > 0 ? 1 : 0);
        SDL_RenderClear(m_renderer);
        // Null rectangles stretch the buffer over the whole target, so a window resized without
        // ResizeBuffers still shows the full picture.
        SDL_RenderCopy(m_renderer, m_texture, nullptr, nullptr);
        SDL_RenderPresent(m_renderer);
        return S_OK;
    }

    HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) override {
        if (!surface) return E_INVALIDARG;
        *surface = nullptr;
        if (buffer != 0) return DXGI_ERROR_INVALID_CALL;   // a discard chain exposes buffer 0 only
        // The reference handed out counts against ResizeBuffers, which refuses until the caller
        // has released it.
        return static_cast<ID3D11Texture2D*>(m_buffer)->QueryInterface(riid, surface);
    }

    // The requested output is ignored; SDL switches the window where it is. The flag changes only
    // after SDL agrees, so a refusal leaves the reported state as it was. With no SDL window only
    // the flag is recorded.
    HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput*) override {
        if (SDL_Window* sdl = SdlWindowOf(m_window)) {
            if (SDL_SetWindowFullscreen(sdl, fullscreen ? SDL_WINDOW_FULLSCREEN : 0) != 0)
                return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        }
        m_fullscreen = fullscreen != 0;
        return S_OK;
    }
    HRESULT GetFullscreenState(BOOL* fullscreen, IDXGIOutput** target) override {
        if (fullscreen) *fullscreen = m_fullscreen ? TRUE : FALSE;
        // Both pointers are optional. A windowed chain reports a null output; a fullscreen one
        // returns a counted output.
        if (target) {
            *target = nullptr;
            if (m_fullscreen) return GetContainingOutput(target);
        }
        return S_OK;
    }
    HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC* desc) override {
        if (!desc) return E_INVALIDARG;
        *desc = DXGI_SWAP_CHAIN_DESC{};
        desc->BufferDesc.Width = m_desc.Width;
        desc->BufferDesc.Height = m_desc.Height;
        desc->BufferDesc.RefreshRate = m_refresh;
        desc->BufferDesc.Format = m_desc.Format;
        desc->SampleDesc = m_desc.SampleDesc;
        desc->BufferUsage = m_desc.BufferUsage;
        desc->BufferCount = m_desc.BufferCount;
        desc->OutputWindow = m_window;
        desc->Windowed = m_fullscreen ? FALSE : TRUE;
        desc->SwapEffect = m_desc.SwapEffect;
        desc->Flags = m_desc.Flags;
        return S_OK;
    }
    HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override {
        if (!desc) return E_INVALIDARG;
        *desc = m_desc;
        return S_OK;
    }
    HRESULT GetHwnd(HWND* window) override {
        if (!window) return E_INVALIDARG;
        *window = m_window;
        return S_OK;
    }

    // Replaces the buffer while keeping the chain. Checks come first and the old buffer is
    // released only once the new one exists, so a failed call leaves the chain usable at its old
    // size. The SDL texture is not touched here: Present notices the changed size or format and
    // remakes it.
    HRESULT ResizeBuffers(UINT bufferCount, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override {
        if (bufferCount > 16) return DXGI_ERROR_INVALID_CALL;
        m_device->Context()->Sync();   // recorded work may still draw into the old buffer
        // The buffer must not be referenced outside the chain: probe the count by AddRef/Release.
        m_buffer->AddRef();
        // Release returns the count that remains: 1 is the chain's own reference, while an
        // application still holding the pointer from GetBuffer makes it 2 and the resize is
        // refused.
        if (m_buffer->Release() > 1) return DXGI_ERROR_INVALID_CALL;
        if (width == 0 || height == 0) {
            int w = 0, h = 0;
            if (SDL_Window* sdl = SdlWindowOf(m_window)) SDL_GetWindowSize(sdl, &w, &h);
            // Zero means the window's size; if that is unknown, the current size is kept.
            if (width == 0) width = w > 0 ? (UINT)w : m_desc.Width;
            if (height == 0) height = h > 0 ? (UINT)h : m_desc.Height;
        }
        DXGI_FORMAT newFormat = format == DXGI_FORMAT_UNKNOWN ? m_desc.Format : format;
        if (newFormat != DXGI_FORMAT_R8G8B8A8_UNORM && newFormat != DXGI_FORMAT_B8G8R8A8_UNORM) return DXGI_ERROR_INVALID_CALL;
        QvTexture2D* buffer = nullptr;
        HRESULT hr = m_device->CreateSwapChainBuffer(width, height, newFormat, &buffer);
        if (FAILED(hr)) return hr;
        m_buffer->Release();
        m_buffer = buffer;
        m_desc.Width = width;
        m_desc.Height = height;
        m_desc.Format = newFormat;
        // Zero keeps the old count. The number is only reported back, as one real buffer exists
        // whatever it says.
        if (bufferCount) m_desc.BufferCount = bufferCount;
        m_desc.Flags = flags;
        return S_OK;
    }

    HRESULT GetContainingOutput(IDXGIOutput** output) override {
        if (!output) return E_INVALIDARG;
        *output = nullptr;
        int display = 0;
        // SDL returns a negative index on failure; the clamp falls back to the first display.
        if (SDL_Window* sdl = SdlWindowOf(m_window)) display = std::max(0, SDL_GetWindowDisplayIndex(sdl));
        IDXGIAdapter* adapter = nullptr;
        if (FAILED(m_factory->EnumAdapters(0, &adapter))) return DXGI_ERROR_NOT_FOUND;
        HRESULT hr = adapter->EnumOutputs((UINT)display, output);
        // The temporary adapter can go at once, because the output holds its own reference to it.
        adapter->Release();
        return hr;
    }

    // Public so that the factory can set it between construction and Init. It is only reported by
    // GetDesc; Present does not pace frames by it.
    DXGI_RATIONAL m_refresh{60, 1};

protected:
    bool Supports(REFIID riid) override { return riid == IID_IDXGISwapChain || riid == IID_IDXGISwapChain1; }

private:
    IDXGIFactory* m_factory;
    QvDevice* m_device;
    HWND m_window;
    // The current description, with zero sizes already resolved; ResizeBuffers keeps it in step
    // with m_buffer.
    DXGI_SWAP_CHAIN_DESC1 m_desc{};
    QvTexture2D* m_buffer = nullptr;
    bool m_fullscreen = false;
    SDL_Renderer* m_renderer = nullptr;
    bool m_ownRenderer = false;
    SDL_Texture* m_texture = nullptr;
    // Size and format m_texture was created with, compared on each Present to decide whether it
    // still fits.
    int m_textureW = 0, m_textureH = 0;
    Uint32 m_textureFormat = 0;
};

// Returns null for a null pointer or for a device of another implementation. The result is
// borrowed: the reference from QueryInterface is dropped before returning, so the caller's own
// reference must keep the device alive until SwapChain takes one.
QvDevice* DeviceOf(IUnknown* unknown) {
    if (!unknown) return nullptr;
    ID3D11Device* device = nullptr;
    if (FAILED(unknown->QueryInterface(IID_ID3D11Device, reinterpret_cast<void**>(&device)))) return nullptr;
    QvDevice* ours = dynamic_cast<QvDevice*>(device);
    device->Release();
    return ours;
}

// Accepts what a chain can show: two 8-bit formats, no multisampling, no stereo. A zero width or
// height passes on purpose, because Init replaces it with the window's size.
HRESULT ValidateChain(const DXGI_SWAP_CHAIN_DESC1& d) {
    if (d.Format != DXGI_FORMAT_R8G8B8A8_UNORM && d.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return DXGI_ERROR_INVALID_CALL;
    if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return DXGI_ERROR_INVALID_CALL;
    if (d.BufferCount == 0 || d.BufferCount > 16) return DXGI_ERROR_INVALID_CALL;
    if (d.Width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION || d.Height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION)
        return DXGI_ERROR_INVALID_CALL;
    if (d.Stereo) return DXGI_ERROR_UNSUPPORTED;
    return S_OK;
}

// ============================================================================================
// The factory
// ============================================================================================
class Factory final : public DxgiObject<IDXGIFactory2> {
public:
    // The factory is the top of the object tree, so it has no parent to return.
    HRESULT GetParent(REFIID, void** parent) override {
        if (parent) *parent = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
        if (!adapter) return E_INVALIDARG;
        *adapter = nullptr;
        // There is a single adapter; index 1 ends the usual enumeration loop.
        if (index != 0) return DXGI_ERROR_NOT_FOUND;
        *adapter = new Adapter(this);
        return S_OK;
    }
    HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
        if (!adapter) return E_INVALIDARG;
        *adapter = nullptr;
        if (index != 0) return DXGI_ERROR_NOT_FOUND;
        *adapter = new Adapter(this);
        return S_OK;
    }
    BOOL IsCurrent() override { return TRUE; }
    HRESULT MakeWindowAssociation(HWND window, UINT flags) override {
        // Any bit outside the three known flags is rejected. Known flags are accepted but not
        // stored; only the window is remembered.
        if (flags & ~(UINT)(DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER | DXGI_MWA_NO_PRINT_SCREEN))
            return DXGI_ERROR_INVALID_CALL;
        m_window = window;
        return S_OK;
    }
    HRESULT GetWindowAssociation(HWND* window) override {
        if (!window) return DXGI_ERROR_INVALID_CALL;
        *window = m_window;
        return S_OK;
    }
    HRESULT CreateSwapChain(IUnknown* device, DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** swapChain) override {
        if (!swapChain || !desc) return DXGI_ERROR_INVALID_CALL;
        *swapChain = nullptr;
        // Asked before the device and description are checked, so even a call with bad arguments
        // uses up one step of an armed countdown.
        if (QvD3D11InjectedFailure(QV_CREATE_SWAP_CHAIN)) return E_OUTOFMEMORY;
        QvDevice* ours = DeviceOf(device);
        if (!ours) return DXGI_ERROR_INVALID_CALL;
        // Converts the older description so that both creation paths share ValidateChain and Init.
        // The fields it lacks get fixed values, with stereo off.
        DXGI_SWAP_CHAIN_DESC1 d1{desc->BufferDesc.Width, desc->BufferDesc.Height, desc->BufferDesc.Format, FALSE,
                                 desc->SampleDesc, desc->BufferUsage, desc->BufferCount, DXGI_SCALING_STRETCH,
                                 desc->SwapEffect, DXGI_ALPHA_MODE_UNSPECIFIED, desc->Flags};
        HRESULT hr = ValidateChain(d1);
        if (FAILED(hr)) return hr;
        SwapChain* chain = new SwapChain(this, ours, desc->OutputWindow);
        chain->m_refresh = desc->BufferDesc.RefreshRate;
        hr = chain->Init(d1, desc->Windowed);
        if (FAILED(hr)) {
            // Drops the only reference, so the destructor undoes whatever Init had done before it
            // failed.
            chain->Release();
            return hr;
        }
        *swapChain = chain;
        return S_OK;
    }
    HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                   const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreenDesc, IDXGIOutput*,
                                   IDXGISwapChain1** swapChain) override {
        if (!swapChain || !desc) return DXGI_ERROR_INVALID_CALL;
        *swapChain = nullptr;
        if (QvD3D11InjectedFailure(QV_CREATE_SWAP_CHAIN)) return E_OUTOFMEMORY;
        QvDevice* ours = DeviceOf(device);
        if (!ours) return DXGI_ERROR_INVALID_CALL;
        HRESULT hr = ValidateChain(*desc);
        if (FAILED(hr)) return hr;
        SwapChain* chain = new SwapChain(this, ours, window);
        // Without a fullscreen description the chain starts windowed and reports the default 60/1
        // refresh rate.
        if (fullscreenDesc) chain->m_refresh = fullscreenDesc->RefreshRate;
        hr = chain->Init(*desc, fullscreenDesc ? fullscreenDesc->Windowed : TRUE);
        if (FAILED(hr)) {
            chain->Release();
            return hr;
        }
        *swapChain = chain;
        return S_OK;
    }

protected:
    bool Supports(REFIID riid) override {
        return riid == IID_IDXGIFactory || riid == IID_IDXGIFactory1 || riid == IID_IDXGIFactory2;
    }

private:
    HWND m_window = nullptr;
};

HRESULT NewFactory(REFIID riid, void** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    Factory* f = new Factory();
    // A successful query adds the caller's reference, and the Release below drops the creator's.
    // For an interface the factory does not support, that Release destroys it and the caller's
    // pointer stays null.
    HRESULT hr = f->QueryInterface(riid, factory);
    f->Release();
    return hr;
}

}  // namespace

HRESULT CreateDXGIFactory(REFIID riid, void** factory) { return NewFactory(riid, factory); }
HRESULT CreateDXGIFactory1(REFIID riid, void** factory) { return NewFactory(riid, factory); }
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void** factory) {
    if (flags & ~1u) {   // only the debug flag exists
        if (factory) *factory = nullptr;
        return E_INVALIDARG;
    }
    return NewFactory(riid, factory);
}

HRESULT QvCreateDefaultAdapter(IDXGIAdapter** adapter) {
    IDXGIFactory* factory = nullptr;
    HRESULT hr = NewFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->EnumAdapters(0, adapter);
    // The adapter holds its own reference to the factory, so the factory lives on as long as the
    // adapter does.
    factory->Release();
    return hr;
}

// Tells adapters made here from foreign ones by their dynamic type; a null pointer gives false.
bool QvIsOurAdapter(IDXGIAdapter* adapter) { return dynamic_cast<Adapter*>(adapter) != nullptr; }

// The tables are static, so the returned pointer stays valid after the call. The export count
// comes from the array, so a new entry needs no other change here.
const QvPlatformLibrary* QvDxgiLibrary() {
    static const QvPlatformExport exports[] = {QV_EXPORT(CreateDXGIFactory), QV_EXPORT(CreateDXGIFactory1),
                                               QV_EXPORT(CreateDXGIFactory2)};
    static const QvPlatformLibrary library = {"dxgi.dll", exports, sizeof exports / sizeof exports[0]};
    return &library;
}
