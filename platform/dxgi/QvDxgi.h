// DXGI-shaped types and interfaces of the CPU graphics platform: formats, the factory, the one
// adapter (the CPU rasteriser), outputs (SDL displays) and swap chains on windows.
// Our own minimal definitions: only what the engine's Direct3D 11 back-end uses.
#pragma once
#include "platform/win32/QvWinTypes.h"

using UINT8 = uint8_t;
using FLOAT = float;

// ---- formats (the public DXGI numbers) ----
enum DXGI_FORMAT : UINT {
    // The numbers are written out because they follow the public DXGI numbering, which has gaps
    // here. A new format takes its public number, not the next free one.
    DXGI_FORMAT_UNKNOWN = 0,
    // A TYPELESS entry fixes only the bit layout, and a view chooses how the bits are read.
    // R32_TYPELESS storage, for example, can be written through a D32_FLOAT depth view and read
    // through an R32_FLOAT shader view.
    DXGI_FORMAT_R32G32B32A32_TYPELESS = 1,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R32G32B32A32_UINT = 3,
    DXGI_FORMAT_R32G32B32_FLOAT = 6,
    DXGI_FORMAT_R16G16B16A16_TYPELESS = 9,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_R16G16B16A16_UNORM = 11,
    DXGI_FORMAT_R32G32_TYPELESS = 15,
    DXGI_FORMAT_R32G32_FLOAT = 16,
    DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
    DXGI_FORMAT_R8G8B8A8_UINT = 30,
    DXGI_FORMAT_R16G16_TYPELESS = 33,
    DXGI_FORMAT_R16G16_FLOAT = 34,
    DXGI_FORMAT_R16G16_UNORM = 35,
    DXGI_FORMAT_R32_TYPELESS = 39,
    DXGI_FORMAT_D32_FLOAT = 40,
    DXGI_FORMAT_R32_FLOAT = 41,
    DXGI_FORMAT_R32_UINT = 42,
    // These three belong together: the typeless entry is the storage, D24_UNORM_S8_UINT is the
    // depth-stencil view of it, and R24_UNORM_X8_TYPELESS reads only the 24 depth bits in a
    // shader.
    DXGI_FORMAT_R24G8_TYPELESS = 44,
    DXGI_FORMAT_D24_UNORM_S8_UINT = 45,
    DXGI_FORMAT_R24_UNORM_X8_TYPELESS = 46,
    DXGI_FORMAT_R8G8_TYPELESS = 48,
    DXGI_FORMAT_R8G8_UNORM = 49,
    DXGI_FORMAT_R16_TYPELESS = 53,
    DXGI_FORMAT_R16_FLOAT = 54,
    DXGI_FORMAT_D16_UNORM = 55,
    DXGI_FORMAT_R16_UNORM = 56,
    DXGI_FORMAT_R16_UINT = 57,
    DXGI_FORMAT_R8_TYPELESS = 60,
    DXGI_FORMAT_R8_UNORM = 61,
    // The BC formats store blocks of 4x4 texels, 8 bytes each for BC1 and 16 for BC2, BC3 and BC7.
    // Row sizes are therefore counted in blocks: a BC1 row 10 texels wide needs 3 blocks, or 24
    // bytes.
    DXGI_FORMAT_BC1_TYPELESS = 70,
    DXGI_FORMAT_BC1_UNORM = 71,
    DXGI_FORMAT_BC2_TYPELESS = 73,
    DXGI_FORMAT_BC2_UNORM = 74,
    DXGI_FORMAT_BC3_TYPELESS = 76,
    DXGI_FORMAT_BC3_UNORM = 77,
    // Packed names list channels from the lowest bit up, so here blue is bits 0-4, green bits 5-10
    // and red bits 11-15.
    DXGI_FORMAT_B5G6R5_UNORM = 85,
    DXGI_FORMAT_B5G5R5A1_UNORM = 86,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_B8G8R8X8_UNORM = 88,
    DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
    DXGI_FORMAT_BC7_UNORM = 98,
    DXGI_FORMAT_BC7_UNORM_SRGB = 99,
    DXGI_FORMAT_B4G4R4A4_UNORM = 115,
};

struct DXGI_RATIONAL { UINT Numerator; UINT Denominator; };
struct DXGI_SAMPLE_DESC { UINT Count; UINT Quality; };
// The two halves form one 64-bit value, so two LUIDs are equal only when both parts match.
struct LUID { DWORD LowPart; LONG HighPart; };

enum DXGI_MODE_SCANLINE_ORDER : UINT { DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED = 0, DXGI_MODE_SCANLINE_ORDER_PROGRESSIVE = 1 };
enum DXGI_MODE_SCALING : UINT { DXGI_MODE_SCALING_UNSPECIFIED = 0, DXGI_MODE_SCALING_CENTERED = 1, DXGI_MODE_SCALING_STRETCHED = 2 };
enum DXGI_MODE_ROTATION : UINT { DXGI_MODE_ROTATION_UNSPECIFIED = 0, DXGI_MODE_ROTATION_IDENTITY = 1 };
// The value jumps from 1 to 3 because the public numbering has no effect 2. Code must not treat
// these as consecutive.
enum DXGI_SWAP_EFFECT : UINT {
    DXGI_SWAP_EFFECT_DISCARD = 0, DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
    DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3, DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};
enum DXGI_SCALING : UINT { DXGI_SCALING_STRETCH = 0, DXGI_SCALING_NONE = 1, DXGI_SCALING_ASPECT_RATIO_STRETCH = 2 };
enum DXGI_ALPHA_MODE : UINT { DXGI_ALPHA_MODE_UNSPECIFIED = 0, DXGI_ALPHA_MODE_PREMULTIPLIED = 1, DXGI_ALPHA_MODE_STRAIGHT = 2, DXGI_ALPHA_MODE_IGNORE = 3 };

using DXGI_USAGE = UINT;
// Usage values are single bits to be combined with OR: a buffer that is both rendered to and
// sampled has 0x30.
#define DXGI_USAGE_SHADER_INPUT 0x10u
#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x20u
#define DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH 2u
// These bits are for the flags of IDXGIFactory::MakeWindowAssociation and combine with OR, so
// blocking window changes and Alt+Enter together is 3.
#define DXGI_MWA_NO_WINDOW_CHANGES 1u
#define DXGI_MWA_NO_ALT_ENTER 2u
#define DXGI_MWA_NO_PRINT_SCREEN 4u

// ---- results ----
#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001u)
// The error codes have the top bit set, which makes them negative as an HRESULT and so failures to
// the usual sign test.
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004u)
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000Au)
#define DXGI_ERROR_NOT_CURRENTLY_AVAILABLE ((HRESULT)0x887A0022u)
// The top bit is clear here, so this counts as success. A caller that only tests for failure will
// not notice an occluded window and has to compare with this value.
#define DXGI_STATUS_OCCLUDED ((HRESULT)0x087A0001u)

// ---- descriptions ----
struct DXGI_MODE_DESC {
    UINT Width;
    UINT Height;
    DXGI_RATIONAL RefreshRate;
    DXGI_FORMAT Format;
    DXGI_MODE_SCANLINE_ORDER ScanlineOrdering;
    DXGI_MODE_SCALING Scaling;
};

struct DXGI_ADAPTER_DESC {
    // The array is fixed, so a name needs to fit in 127 units to leave room for the terminating
    // zero.
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
};
#define DXGI_ADAPTER_FLAG_SOFTWARE 2u
// Repeats DXGI_ADAPTER_DESC field for field and adds Flags at the end. The two are unrelated
// types, so a change to the shared fields has to be made in both. The software flag can be seen
// only through this one.
struct DXGI_ADAPTER_DESC1 {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
    UINT Flags;
};

struct DXGI_OUTPUT_DESC {
    WCHAR DeviceName[32];
    RECT DesktopCoordinates;
    BOOL AttachedToDesktop;
    DXGI_MODE_ROTATION Rotation;
    HMONITOR Monitor;
};

struct DXGI_SWAP_CHAIN_DESC {
    DXGI_MODE_DESC BufferDesc;
    DXGI_SAMPLE_DESC SampleDesc;
    DXGI_USAGE BufferUsage;
    UINT BufferCount;
    HWND OutputWindow;
    // Nonzero means windowed, the opposite sense to the fullscreen argument of
    // IDXGISwapChain::SetFullscreenState.
    BOOL Windowed;
    DXGI_SWAP_EFFECT SwapEffect;
    UINT Flags;
};

// Unlike DXGI_SWAP_CHAIN_DESC, this holds the size and format directly and has no window, refresh
// rate or windowed field. CreateSwapChainForHwnd takes the window as an argument and the rest in
// DXGI_SWAP_CHAIN_FULLSCREEN_DESC.
struct DXGI_SWAP_CHAIN_DESC1 {
    UINT Width;
    UINT Height;
    DXGI_FORMAT Format;
    BOOL Stereo;
    DXGI_SAMPLE_DESC SampleDesc;
    DXGI_USAGE BufferUsage;
    UINT BufferCount;
    DXGI_SCALING Scaling;
    DXGI_SWAP_EFFECT SwapEffect;
    DXGI_ALPHA_MODE AlphaMode;
    UINT Flags;
};

struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC {
    DXGI_RATIONAL RefreshRate;
    DXGI_MODE_SCANLINE_ORDER ScanlineOrdering;
    DXGI_MODE_SCALING Scaling;
    BOOL Windowed;
};

// ---- interface identifiers (our own values) ----
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// From here on each id carries its own number twice, in the second field and in the last byte,
// running from 0x01 to 0x0c. A new interface needs an unused number in both places, since a
// duplicate would make two interfaces indistinguishable to a query.
inline constexpr GUID IID_IDXGIObject = {0x51a7d3b0, 0x0001, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x01}};
inline constexpr GUID IID_IDXGIFactory = {0x51a7d3b0, 0x0002, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x02}};
inline constexpr GUID IID_IDXGIFactory1 = {0x51a7d3b0, 0x0003, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x03}};
inline constexpr GUID IID_IDXGIFactory2 = {0x51a7d3b0, 0x0004, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x04}};
inline constexpr GUID IID_IDXGIAdapter = {0x51a7d3b0, 0x0005, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x05}};
inline constexpr GUID IID_IDXGIAdapter1 = {0x51a7d3b0, 0x0006, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x06}};
inline constexpr GUID IID_IDXGIOutput = {0x51a7d3b0, 0x0007, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x07}};
inline constexpr GUID IID_IDXGIOutput1 = {0x51a7d3b0, 0x0008, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x08}};
inline constexpr GUID IID_IDXGISwapChain = {0x51a7d3b0, 0x0009, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x09}};
inline constexpr GUID IID_IDXGISwapChain1 = {0x51a7d3b0, 0x000a, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x0a}};
inline constexpr GUID IID_IDXGIDevice = {0x51a7d3b0, 0x000b, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x0b}};
inline constexpr GUID IID_IDXGIDevice1 = {0x51a7d3b0, 0x000c, 0x4d51, {0x9f, 0x51, 0x10, 0x00, 0, 0, 0, 0x0c}};

// ---- interfaces ----
struct IDXGIObject : IUnknown {
    // Returns the object's parent (adapter -> factory, output -> adapter, swap chain -> factory).
    virtual HRESULT GetParent(REFIID riid, void** parent) = 0;
};

struct IDXGIOutput : IDXGIObject {
    virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) = 0;
    // Waits for the display's next vertical blank (about one refresh period when SDL cannot tell).
    virtual HRESULT WaitForVBlank() = 0;
};
// Adds no methods, so it differs from its base only as a type and by its interface id.
struct IDXGIOutput1 : IDXGIOutput {};

struct IDXGIAdapter : IDXGIObject {
    // DXGI_ERROR_NOT_FOUND past the last output.
    virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
    virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
struct IDXGIAdapter1 : IDXGIAdapter {
    virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

struct IDXGISwapChain : IDXGIObject {
    // Shows buffer 0 in the window. Sync interval 0-4; flags 0.
    virtual HRESULT Present(UINT syncInterval, UINT flags) = 0;
    // Buffer 0 only (a discard swap chain exposes one buffer), as ID3D11Texture2D.
    virtual HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) = 0;
    // Nonzero asks for fullscreen, so the value is the reverse of the Windowed field in the
    // descriptions.
    virtual HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput* target) = 0;
    virtual HRESULT GetFullscreenState(BOOL* fullscreen, IDXGIOutput** target) = 0;
    virtual HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC* desc) = 0;
    // Fails with DXGI_ERROR_INVALID_CALL while the buffer is still referenced outside the chain.
    virtual HRESULT ResizeBuffers(UINT bufferCount, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
    virtual HRESULT GetContainingOutput(IDXGIOutput** output) = 0;
};
struct IDXGISwapChain1 : IDXGISwapChain {
    virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
    // DXGI_SWAP_CHAIN_DESC1 has no window field, so code that works with that description gets the
    // window from here.
    virtual HRESULT GetHwnd(HWND* window) = 0;
};

struct IDXGIFactory : IDXGIObject {
    virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;
    virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
    virtual HRESULT GetWindowAssociation(HWND* window) = 0;
    // `device` must be a device of this platform (ID3D11Device).
    virtual HRESULT CreateSwapChain(IUnknown* device, DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** swapChain) = 0;
};
struct IDXGIFactory1 : IDXGIFactory {
    virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
    virtual BOOL IsCurrent() = 0;
};
struct IDXGIFactory2 : IDXGIFactory1 {
    // Returns the wider IDXGISwapChain1, whereas CreateSwapChain returns the base interface. The
    // description is const here, so it cannot be used to pass adjusted values back to the caller.
    virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                           const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreenDesc,
                                           IDXGIOutput* restrictToOutput, IDXGISwapChain1** swapChain) = 0;
};

// Gives code that holds only a device a way to the factory: GetAdapter, then GetParent on that
// adapter. The factory is what creates swap chains.
struct IDXGIDevice : IDXGIObject {
    virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
};
struct IDXGIDevice1 : IDXGIDevice {
    // 1 to 16; 0 restores the default of 3.
    virtual HRESULT SetMaximumFrameLatency(UINT maxLatency) = 0;
    virtual HRESULT GetMaximumFrameLatency(UINT* maxLatency) = 0;
};

// ---- exported functions of "dxgi.dll" ----
// Each returns S_OK and a new factory for a known interface id, E_NOINTERFACE otherwise,
// E_POINTER for a null out pointer.
HRESULT CreateDXGIFactory(REFIID riid, void** factory);
HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void** factory);

// A forward declaration is enough because only a pointer is returned, so users of this header need
// not include the library registry.
struct QvPlatformLibrary;
// The export table of "dxgi.dll".
const QvPlatformLibrary* QvDxgiLibrary();
