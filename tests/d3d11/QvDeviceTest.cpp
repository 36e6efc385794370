// Device objects: creation, interfaces and reference counts, validation of descriptions,
// views, states, shaders and layouts, CPU access and copies, format queries.
#include <cstring>

#include "QvD3D11TestUtil.h"
#include "platform/win32/QvLibraryRegistry.h"

namespace {

// Holds the CPU implementation of the Direct3D 11 device to its contract: which descriptions it
// accepts, which HRESULT answers the others, and which bytes a resource holds after maps, updates,
// copies and clears. The first cases create devices directly and through the library export
// tables; the rest take the device and immediate context of the D3D11Test fixture, which keeps
// objects passed to Keep alive until the test ends. Rules are mostly laid out as tables whose rows
// carry a label or an expected result. Contents are checked by reading them back, which must show
// all the work issued before.
TEST(D3D11CreateDeviceTest, FeatureLevelsDriverTypesAndVersions) {
    struct Case {
        std::vector<D3D_FEATURE_LEVEL> levels;
        D3D_DRIVER_TYPE driver;
        UINT sdk;
        HRESULT expected;
    };
    // The device offers level 11_0 and nothing higher. A list with 11_1 first therefore works as
    // long as 11_0 follows, 11_1 alone fails, and so does 10_1 alone, since a lower level is not
    // offered either. An empty list is passed as a null pointer and means the default levels.
    const Case cases[] = {
        {{}, D3D_DRIVER_TYPE_HARDWARE, D3D11_SDK_VERSION, S_OK},
        {{D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0}, D3D_DRIVER_TYPE_HARDWARE, D3D11_SDK_VERSION, S_OK},
        {{D3D_FEATURE_LEVEL_11_0}, D3D_DRIVER_TYPE_WARP, D3D11_SDK_VERSION, S_OK},
        {{D3D_FEATURE_LEVEL_10_1}, D3D_DRIVER_TYPE_HARDWARE, D3D11_SDK_VERSION, E_INVALIDARG},
        {{D3D_FEATURE_LEVEL_11_1}, D3D_DRIVER_TYPE_HARDWARE, D3D11_SDK_VERSION, E_INVALIDARG},
        {{}, D3D_DRIVER_TYPE_UNKNOWN, D3D11_SDK_VERSION, E_INVALIDARG},   // UNKNOWN needs an adapter
        {{}, D3D_DRIVER_TYPE_HARDWARE, 6, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        ID3D11Device* device = nullptr;
        ID3D11DeviceContext* context = nullptr;
        // Seeded with a level the device does not give, so finding 11_0 afterwards proves that the
        // call wrote it.
        D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_9_1;
        HRESULT hr = D3D11CreateDevice(nullptr, c.driver, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED,
                                       c.levels.empty() ? nullptr : c.levels.data(), (UINT)c.levels.size(), c.sdk,
                                       &device, &level, &context);
        EXPECT_EQ(hr, c.expected) << c.driver << " " << c.levels.size();
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
            EXPECT_EQ(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
            context->Release();
            // A count of 0 shows that neither the creation nor the released context left a
            // reference on the device.
            EXPECT_EQ(device->Release(), 0u);
        } else {
            // A refused creation must leave no half-made device or context behind for the caller
            // to release.
            EXPECT_EQ(device, nullptr);
            EXPECT_EQ(context, nullptr);
        }
    }
}

TEST(D3D11CreateDeviceTest, OnOurAdapterThroughTheLibraryTables) {
    const QvPlatformLibrary* d3d11 = QvD3D11Library();
    const QvPlatformLibrary* dxgi = QvDxgiLibrary();
    ASSERT_STREQ(d3d11->fileName, "d3d11.dll");
    ASSERT_STREQ(dxgi->fileName, "dxgi.dll");
    // Looks an export up by exact name in the library's table and gives nullptr for an unknown
    // name, so the checks below can tell a missing entry from a present one.
    auto find = [](const QvPlatformLibrary* lib, const char* name) -> FARPROC {
        for (size_t i = 0; i < lib->exportCount; ++i)
            if (std::strcmp(lib->exports[i].name, name) == 0) return lib->exports[i].function;
        return nullptr;
    };
    for (const char* name : {"CreateDXGIFactory", "CreateDXGIFactory1", "CreateDXGIFactory2"})
        EXPECT_NE(find(dxgi, name), nullptr) << name;
    // The table stores untyped FARPROC entries, so each has to be cast back to its exact signature
    // before the call; a wrong parameter list here would compile and then misbehave at run time.
    auto create2 = reinterpret_cast<HRESULT (*)(UINT, REFIID, void**)>(find(dxgi, "CreateDXGIFactory2"));
    auto createDevice = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(find(d3d11, "D3D11CreateDevice"));
    ASSERT_NE(create2, nullptr);
    ASSERT_NE(createDevice, nullptr);
    IDXGIFactory2* factory = nullptr;
    ASSERT_EQ(create2(0, IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)), S_OK);
    IDXGIAdapter* adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0}, level;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    EXPECT_EQ(createDevice(adapter, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &device, &level,
                           &context),
              E_INVALIDARG);   // with an adapter the driver type must be UNKNOWN
    ASSERT_EQ(createDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED, levels, 2,
                           D3D11_SDK_VERSION, &device, &level, &context),
              S_OK);
    EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
    // Everything made from the factory is released before it, so the final count of 0 fails if the
    // context, device or adapter kept a reference to the factory.
    context->Release();
    device->Release();
    adapter->Release();
    EXPECT_EQ(factory->Release(), 0u);
}

class DeviceTest : public D3D11Test {};

// Follows one object through several COM interfaces. QueryInterface, GetDevice and GetResource
// each add a reference that the caller has to release, so every pointer obtained here is paired
// with a Release; a missed one would upset the exact counts checked further down.
TEST_F(DeviceTest, InterfacesShareOneReferenceCount) {
    IDXGIDevice1* dxgiDevice = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IDXGIDevice1, reinterpret_cast<void**>(&dxgiDevice)), S_OK);
    EXPECT_EQ(dxgiDevice->SetMaximumFrameLatency(1), S_OK);
    UINT latency = 0;
    EXPECT_EQ(dxgiDevice->GetMaximumFrameLatency(&latency), S_OK);
    EXPECT_EQ(latency, 1u);
    // DXGI allows a latency of up to 16 frames, so 17 is the first value past the range.
    EXPECT_EQ(dxgiDevice->SetMaximumFrameLatency(17), DXGI_ERROR_INVALID_CALL);
    IDXGIAdapter* adapter = nullptr;
    ASSERT_EQ(dxgiDevice->GetAdapter(&adapter), S_OK);
    DXGI_ADAPTER_DESC desc;
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(desc.Description)), u"CPU rasteriser");
    EXPECT_GT(desc.SharedSystemMemory, 0u);
    adapter->Release();
    ID3D11Device* back = nullptr;
    ASSERT_EQ(dxgiDevice->QueryInterface(IID_ID3D11Device, reinterpret_cast<void**>(&back)), S_OK);
    // Going from the device to its DXGI interface and back must give the very same pointer,
    // because callers compare device pointers to tell whether objects belong together.
    EXPECT_EQ(back, device);
    back->Release();
    dxgiDevice->Release();
    // The immediate context and every child hand out the same device.
    ID3D11Device* owner = nullptr;
    context->GetDevice(&owner);
    EXPECT_EQ(owner, device);
    owner->Release();
    ID3D11Texture2D* texture = MakeTexture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    texture->GetDevice(&owner);
    EXPECT_EQ(owner, device);
    owner->Release();
    // Starts as a non-null pointer so that the check below proves a failed QueryInterface clears
    // its output instead of leaving it untouched.
    void* wrong = reinterpret_cast<void*>(1);
    EXPECT_EQ(texture->QueryInterface(IID_ID3D11Buffer, &wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    ID3D11Resource* resource = nullptr;
    ASSERT_EQ(texture->QueryInterface(IID_ID3D11Resource, reinterpret_cast<void**>(&resource)), S_OK);
    D3D11_RESOURCE_DIMENSION dimension;
    resource->GetType(&dimension);
    EXPECT_EQ(dimension, D3D11_RESOURCE_DIMENSION_TEXTURE2D);
    // The texture had one reference and the query made it two, so 1 is left. A separate count for
    // each interface would give 0 here.
    EXPECT_EQ(resource->Release(), 1u);
    // A view keeps its resource alive.
    ID3D11ShaderResourceView* view = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &view), S_OK);
    // An AddRef followed by a Release reads the count without changing it: one reference from the
    // creation and one held by the view, raised to 3 and back to 2.
    texture->AddRef();
    EXPECT_EQ(texture->Release(), 2u);
    view->GetResource(&resource);
    EXPECT_EQ(resource, texture);
    resource->Release();
    view->Release();
}

TEST_F(DeviceTest, InvalidResourceDescriptionsAreRefused) {
    // Builds a description in the order of the struct's fields; the sample quality is fixed at 0,
    // so the sample count is the one multisampling value a row can change.
    auto tex = [](UINT w, UINT h, UINT mips, UINT array, DXGI_FORMAT f, UINT samples, D3D11_USAGE usage, UINT bind,
                  UINT cpu, UINT misc) {
        return D3D11_TEXTURE2D_DESC{w, h, mips, array, f, {samples, 0}, usage, bind, cpu, misc};
    };
    const UINT SRV = D3D11_BIND_SHADER_RESOURCE, RT = D3D11_BIND_RENDER_TARGET, DS = D3D11_BIND_DEPTH_STENCIL;
    const DXGI_FORMAT RGBA = DXGI_FORMAT_R8G8B8A8_UNORM;
    struct Case { const char* what; D3D11_TEXTURE2D_DESC desc; };
    // Each row breaks a rule named by its label. The numbers sit right at the limits: 16385 is one
    // past the largest width of 16384, a 4x4 texture has the levels 4, 2 and 1 and so cannot have
    // 4 mips, a cube needs six slices, and a BC1 width has to be a multiple of 4, which 6 is not.
    // A depth texture that is also sampled needs a typeless format, as
    // ViewsOfTheWrongKindAreRefused uses.
    const Case bad[] = {
        {"zero width", tex(0, 4, 1, 1, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
        {"too wide", tex(16385, 4, 1, 1, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
        {"zero array", tex(4, 4, 1, 0, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
        {"too many mips", tex(4, 4, 4, 1, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
        {"unknown format", tex(4, 4, 1, 1, DXGI_FORMAT_BC7_UNORM, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
        {"multisampled", tex(4, 4, 1, 1, RGBA, 4, D3D11_USAGE_DEFAULT, RT, 0, 0)},
        {"cube not square", tex(4, 8, 1, 6, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, 0, D3D11_RESOURCE_MISC_TEXTURECUBE)},
        {"cube of 5", tex(4, 4, 1, 5, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, 0, D3D11_RESOURCE_MISC_TEXTURECUBE)},
        {"block size", tex(6, 4, 1, 1, DXGI_FORMAT_BC1_UNORM, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
        {"block target", tex(4, 4, 1, 1, DXGI_FORMAT_BC1_UNORM, 1, D3D11_USAGE_DEFAULT, RT, 0, 0)},
        {"colour depth", tex(4, 4, 1, 1, RGBA, 1, D3D11_USAGE_DEFAULT, DS, 0, 0)},
        {"depth sampled", tex(4, 4, 1, 1, DXGI_FORMAT_D24_UNORM_S8_UINT, 1, D3D11_USAGE_DEFAULT, DS | SRV, 0, 0)},
        {"dynamic no cpu", tex(4, 4, 1, 1, RGBA, 1, D3D11_USAGE_DYNAMIC, SRV, 0, 0)},
        {"dynamic target", tex(4, 4, 1, 1, RGBA, 1, D3D11_USAGE_DYNAMIC, RT, D3D11_CPU_ACCESS_WRITE, 0)},
        {"default cpu", tex(4, 4, 1, 1, RGBA, 1, D3D11_USAGE_DEFAULT, SRV, D3D11_CPU_ACCESS_READ, 0)},
        {"immutable empty", tex(4, 4, 1, 1, RGBA, 1, D3D11_USAGE_IMMUTABLE, SRV, 0, 0)},
        {"staging bound", tex(4, 4, 1, 1, RGBA, 1, D3D11_USAGE_STAGING, SRV, D3D11_CPU_ACCESS_READ, 0)},
        {"vertex format", tex(4, 4, 1, 1, DXGI_FORMAT_R32G32B32_FLOAT, 1, D3D11_USAGE_DEFAULT, SRV, 0, 0)},
    };
    for (const Case& c : bad) {
        ID3D11Texture2D* t = reinterpret_cast<ID3D11Texture2D*>(1);
        // No initial data is passed for any row, which is exactly what makes the immutable one
        // invalid: it could not be filled later.
        EXPECT_EQ(device->CreateTexture2D(&c.desc, nullptr, &t), E_INVALIDARG) << c.what;
    }
    EXPECT_EQ(device->CreateTexture2D(nullptr, nullptr, nullptr), E_INVALIDARG);
    // Buffers: constant buffers need a multiple of 16 bytes.
    struct BufferCase { UINT size; UINT bind; D3D11_USAGE usage; UINT cpu; HRESULT expected; };
    // 100 is no multiple of 16 while 96 is 6 * 16. 65552 is a multiple too, but lies 16 bytes past
    // the 64 KiB a constant buffer may hold. A constant buffer cannot share its binding with
    // another use, a dynamic buffer needs CPU write access, and buffers are not accepted as render
    // targets here.
    const BufferCase buffers[] = {
        {100, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
        {96, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DEFAULT, 0, S_OK},
        {65552, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
        {64, D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
        {0, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
        {64, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DYNAMIC, 0, E_INVALIDARG},
        {64, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE, S_OK},
        {64, D3D11_BIND_RENDER_TARGET, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
    };
    for (const BufferCase& c : buffers) {
        D3D11_BUFFER_DESC desc{c.size, c.usage, c.bind, c.cpu, 0, 0};
        ID3D11Buffer* b = nullptr;
        EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &b), c.expected) << c.size << " " << c.bind;
        if (b) b->Release();
    }
}

TEST_F(DeviceTest, ViewsOfTheWrongKindAreRefused) {
    // Zero mips asks for the full chain: 8, 4, 2 and 1, so four levels. The view table below
    // counts on that number.
    ID3D11Texture2D* sampled = MakeTexture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 0);
    ID3D11Texture2D* depth = MakeTexture(8, 8, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE);
    ID3D11RenderTargetView* rtv = nullptr;
    EXPECT_EQ(device->CreateRenderTargetView(sampled, nullptr, &rtv), E_INVALIDARG);   // no render-target binding
    ID3D11DepthStencilView* dsv = nullptr;
    EXPECT_EQ(device->CreateDepthStencilView(sampled, nullptr, &dsv), E_INVALIDARG);
    // A typeless depth texture needs a typed depth view; it cannot guess one.
    EXPECT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), E_INVALIDARG);
    // Naming a typed format from the R24G8 family settles how the typeless bits are read, and the
    // same texture is then accepted.
    D3D11_DEPTH_STENCIL_VIEW_DESC dsDesc{};
    dsDesc.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    dsDesc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ASSERT_EQ(device->CreateDepthStencilView(depth, &dsDesc, &dsv), S_OK);
    Keep(dsv);
    dsDesc.Format = DXGI_FORMAT_D32_FLOAT;   // another family
    ID3D11DepthStencilView* wrongFamily = nullptr;
    EXPECT_EQ(device->CreateDepthStencilView(depth, &dsDesc, &wrongFamily), E_INVALIDARG);
    D3D11_SHADER_RESOURCE_VIEW_DESC sr{};
    // Reads the 24 depth bits as a normalised value and ignores the stencil byte, which is how a
    // depth texture made with a typeless format gets sampled.
    sr.Format = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
    sr.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    sr.Texture2D = {0, 1};
    ID3D11ShaderResourceView* srv = nullptr;
    EXPECT_EQ(device->CreateShaderResourceView(depth, &sr, &srv), S_OK);
    if (srv) srv->Release();
    struct Case { D3D11_SRV_DIMENSION dimension; UINT first, count; HRESULT expected; };
    // The texture has levels 0 to 3. Starting at 3 with a count of 1 just fits, starting at 4 is
    // past the end, and 2 with a count of 3 would need a level 4. A count of 0xffffffff takes
    // whatever remains from the first level, while 0 is refused.
    const Case cases[] = {
        {D3D11_SRV_DIMENSION_TEXTURE2D, 0, 0xffffffffu, S_OK},   // all 4 levels
        {D3D11_SRV_DIMENSION_TEXTURE2D, 3, 1, S_OK},
        {D3D11_SRV_DIMENSION_TEXTURE2D, 4, 1, E_INVALIDARG},
        {D3D11_SRV_DIMENSION_TEXTURE2D, 2, 3, E_INVALIDARG},
        {D3D11_SRV_DIMENSION_TEXTURE2D, 0, 0, E_INVALIDARG},
        {D3D11_SRV_DIMENSION_TEXTURECUBE, 0, 1, E_INVALIDARG},   // not a cube
        {D3D11_SRV_DIMENSION_TEXTURE3D, 0, 1, E_INVALIDARG},
        {D3D11_SRV_DIMENSION_BUFFER, 0, 1, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        D3D11_SHADER_RESOURCE_VIEW_DESC d{};
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.ViewDimension = c.dimension;
        // The ranges go in through the union's Texture2D member for every row; the cube and volume
        // members have the same two fields, so those rows are refused for their dimension and not
        // for a bad range.
        d.Texture2D = {c.first, c.count};
        ID3D11ShaderResourceView* v = nullptr;
        EXPECT_EQ(device->CreateShaderResourceView(sampled, &d, &v), c.expected) << c.dimension << " " << c.first;
        if (v) v->Release();
    }
    // A view format from another family is refused.
    D3D11_SHADER_RESOURCE_VIEW_DESC other{};
    // Both formats take four bytes per texel, but equal size is not enough: a view has to stay
    // within the typeless family of its texture.
    other.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    other.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    other.Texture2D = {0, 1};
    EXPECT_EQ(device->CreateShaderResourceView(sampled, &other, &srv), E_INVALIDARG);
    EXPECT_EQ(device->CreateShaderResourceView(nullptr, nullptr, &srv), E_INVALIDARG);
}

TEST_F(DeviceTest, FormatSupportAnswersForWhatIsImplemented) {
    struct Case { DXGI_FORMAT format; HRESULT hr; UINT required; };
    const UINT T2D = D3D11_FORMAT_SUPPORT_TEXTURE2D, RT = D3D11_FORMAT_SUPPORT_RENDER_TARGET, DS = D3D11_FORMAT_SUPPORT_DEPTH_STENCIL;
    // The last column lists bits that must be present and leaves further bits open, so a format
    // may report more than its row asks for.
    const Case cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, S_OK, T2D | RT}, {DXGI_FORMAT_B8G8R8A8_UNORM, S_OK, T2D | RT},
        {DXGI_FORMAT_B8G8R8X8_UNORM, S_OK, T2D | RT}, {DXGI_FORMAT_B5G6R5_UNORM, S_OK, T2D | RT},
        {DXGI_FORMAT_B5G5R5A1_UNORM, S_OK, T2D | RT}, {DXGI_FORMAT_B4G4R4A4_UNORM, S_OK, T2D | RT},
        {DXGI_FORMAT_R16G16B16A16_UNORM, S_OK, T2D | RT}, {DXGI_FORMAT_R16G16B16A16_FLOAT, S_OK, T2D | RT},
        {DXGI_FORMAT_R32G32B32A32_FLOAT, S_OK, T2D | RT}, {DXGI_FORMAT_R8_UNORM, S_OK, T2D | RT},
        {DXGI_FORMAT_R8G8_UNORM, S_OK, T2D | RT}, {DXGI_FORMAT_R16_UNORM, S_OK, T2D | RT},
        {DXGI_FORMAT_R16G16_UNORM, S_OK, T2D | RT}, {DXGI_FORMAT_R16_FLOAT, S_OK, T2D | RT},
        {DXGI_FORMAT_R16G16_FLOAT, S_OK, T2D | RT}, {DXGI_FORMAT_R32_FLOAT, S_OK, T2D | RT},
        {DXGI_FORMAT_R32G32_FLOAT, S_OK, T2D | RT}, {DXGI_FORMAT_BC1_UNORM, S_OK, T2D},
        {DXGI_FORMAT_BC2_UNORM, S_OK, T2D}, {DXGI_FORMAT_BC3_UNORM, S_OK, T2D},
        {DXGI_FORMAT_D16_UNORM, S_OK, DS}, {DXGI_FORMAT_D24_UNORM_S8_UINT, S_OK, DS}, {DXGI_FORMAT_D32_FLOAT, S_OK, DS},
        {DXGI_FORMAT_R24G8_TYPELESS, S_OK, T2D}, {DXGI_FORMAT_R32_TYPELESS, S_OK, T2D},
        {DXGI_FORMAT_BC7_UNORM, E_FAIL, 0}, {DXGI_FORMAT_BC7_UNORM_SRGB, E_FAIL, 0}, {(DXGI_FORMAT)9999, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        // The seed is a value no answer should leave in place. Failing rows require no bits, so
        // the mask comparison passes for them whatever is returned; the separate zero check is
        // what proves that a failure clears the output.
        UINT support = 0xdeadu;
        EXPECT_EQ(device->CheckFormatSupport(c.format, &support), c.hr) << c.format;
        EXPECT_EQ(support & c.required, c.required) << c.format;
        if (FAILED(c.hr)) {
            EXPECT_EQ(support, 0u) << c.format;
        }
    }
    // The table can demand bits but not forbid them, so these checks make sure that
    // block-compressed and depth formats do not claim to be render targets.
    UINT support = 0;
    device->CheckFormatSupport(DXGI_FORMAT_BC1_UNORM, &support);
    EXPECT_EQ(support & RT, 0u);
    device->CheckFormatSupport(DXGI_FORMAT_D16_UNORM, &support);
    EXPECT_EQ(support & RT, 0u);
    UINT levels = 9;
    // One sample gives one quality level. Four samples, or a format that cannot be drawn to, give
    // zero levels together with S_OK: an unsupported count is an answer and not an error. That
    // agrees with CreateTexture2D refusing four samples above.
    EXPECT_EQ(device->CheckMultisampleQualityLevels(DXGI_FORMAT_R8G8B8A8_UNORM, 1, &levels), S_OK);
    EXPECT_EQ(levels, 1u);
    EXPECT_EQ(device->CheckMultisampleQualityLevels(DXGI_FORMAT_D16_UNORM, 1, &levels), S_OK);
    EXPECT_EQ(levels, 1u);
    EXPECT_EQ(device->CheckMultisampleQualityLevels(DXGI_FORMAT_R8G8B8A8_UNORM, 4, &levels), S_OK);
    EXPECT_EQ(levels, 0u);
    EXPECT_EQ(device->CheckMultisampleQualityLevels(DXGI_FORMAT_BC1_UNORM, 1, &levels), S_OK);
    EXPECT_EQ(levels, 0u);
}

TEST_F(DeviceTest, ShadersAndLayoutsAreMatchedByBlobAndSemantic) {
    // A blob names a registered program by family and key instead of carrying code. Creation
    // therefore has to check the size, the magic, the name and the stage, and the lines below
    // spoil these one at a time starting from valid blobs.
    QvShaderBlob vs = TestBlob("t.vs", 0), ps = TestBlob("t.ps", 0);
    ID3D11VertexShader* v = nullptr;
    ID3D11PixelShader* p = nullptr;
    EXPECT_EQ(device->CreateVertexShader(&ps, sizeof ps, nullptr, &v), E_INVALIDARG);    // a pixel program
    EXPECT_EQ(device->CreatePixelShader(&ps, sizeof ps - 1, nullptr, &p), E_INVALIDARG); // short blob
    QvShaderBlob unknownKey = TestBlob("t.ps", 99), unknownFamily = TestBlob("t.none", 0), bad = ps;
    bad.magic[0] = 'X';
    EXPECT_EQ(device->CreatePixelShader(&unknownKey, sizeof unknownKey, nullptr, &p), E_INVALIDARG);
    EXPECT_EQ(device->CreatePixelShader(&unknownFamily, sizeof unknownFamily, nullptr, &p), E_INVALIDARG);
    EXPECT_EQ(device->CreatePixelShader(&bad, sizeof bad, nullptr, &p), E_INVALIDARG);
    QvShaderBlob unterminated = ps;
    // Fills the whole name field and leaves no terminator, so the lookup has to stop at the end of
    // the field instead of running on into the memory behind it.
    std::memset(unterminated.name, 'a', sizeof unterminated.name);
    EXPECT_EQ(device->CreatePixelShader(&unterminated, sizeof unterminated, nullptr, &p), E_INVALIDARG);
    EXPECT_EQ(device->CreatePixelShader(nullptr, 64, nullptr, &p), E_INVALIDARG);
    // With no place to store the shader the call just validates the blob, and S_FALSE reports that
    // it would have succeeded.
    EXPECT_EQ(device->CreatePixelShader(&ps, sizeof ps, nullptr, nullptr), S_FALSE);
    // Registering another function under a taken name fails; the same one again is fine.
    EXPECT_EQ(QvRegisterShaderFamily("t.vs", [](uint32_t) -> const QvShaderProgram* { return nullptr; }), -1);
    EXPECT_EQ(QvRegisterShaderFamily("", nullptr), -1);
    QvShaderBlob tooLong;
    // A name of 60 characters does not fit the blob's name field; the helper has to report that
    // instead of cutting it short, since a shortened name could match another family.
    EXPECT_EQ(QvMakeShaderBlob(&tooLong, std::string(60, 'n').c_str(), 0), -1);

    // Every element reads from vertex slot 0 and advances per vertex, so rows differ in semantic,
    // index, format and offset alone.
    auto element = [](const char* semantic, UINT index, DXGI_FORMAT format, UINT offset) {
        return D3D11_INPUT_ELEMENT_DESC{semantic, index, format, 0, offset, D3D11_INPUT_PER_VERTEX_DATA, 0};
    };
    struct Case { const char* what; std::vector<D3D11_INPUT_ELEMENT_DESC> elements; HRESULT expected; };
    // A layout must supply each input of "t.vs" exactly once, matched by semantic name and index.
    // The stored format may differ from the shader's float4: three floats or four bytes are
    // accepted for it. In the first row the appended texture coordinate lands at 20, behind the
    // four colour bytes at 16. Names match in any case, unused elements such as NORMAL are
    // ignored, and an offset of 2 fails because a 32-bit component must sit on a multiple of 4.
    const Case cases[] = {
        {"complete", {element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0), element("COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 16),
                      element("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, D3D11_APPEND_ALIGNED_ELEMENT)}, S_OK},
        {"case-insensitive and extra", {element("position", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0), element("Color", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 12),
                      element("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 16), element("NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 24)}, S_OK},
        {"missing texcoord", {element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0), element("COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 16)}, E_INVALIDARG},
        {"wrong index", {element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0), element("COLOR", 1, DXGI_FORMAT_B8G8R8A8_UNORM, 16),
                         element("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 20)}, E_INVALIDARG},
        {"duplicate", {element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0), element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0),
                       element("COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 16), element("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 20)}, E_INVALIDARG},
        {"bad format", {element("POSITION", 0, DXGI_FORMAT_BC1_UNORM, 0), element("COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 16),
                        element("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 20)}, E_INVALIDARG},
        {"misaligned", {element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 2), element("COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 16),
                        element("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 20)}, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        ID3D11InputLayout* layout = nullptr;
        EXPECT_EQ(device->CreateInputLayout(c.elements.data(), (UINT)c.elements.size(), &vs, sizeof vs, &layout), c.expected)
            << c.what;
        if (layout) layout->Release();
    }
    D3D11_INPUT_ELEMENT_DESC one = element("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0);
    ID3D11InputLayout* layout = nullptr;
    // The layout is checked against the inputs of a vertex program, so a valid pixel blob is no
    // substitute.
    EXPECT_EQ(device->CreateInputLayout(&one, 1, &ps, sizeof ps, &layout), E_INVALIDARG);   // not a vertex program
    EXPECT_EQ(device->CreateInputLayout(&one, 0, &vs, sizeof vs, &layout), E_INVALIDARG);
}

TEST_F(DeviceTest, InvalidStateDescriptionsAreRefused) {
    D3D11_BLEND_DESC blend{};
    // One description is spoiled, tested and repaired field by field, so each refusal has a single
    // cause. When adding a step, restore the previous field first, or the new check passes for the
    // old reason.
    blend.RenderTarget[0] = {TRUE, D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_BLEND_SRC_COLOR,
                             D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, 15};
    ID3D11BlendState* b = nullptr;
    EXPECT_EQ(device->CreateBlendState(&blend, &b), E_INVALIDARG);   // a colour factor for alpha
    blend.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
    // The blend operations end at 5, so 9 names none of them.
    blend.RenderTarget[0].BlendOp = (D3D11_BLEND_OP)9;
    EXPECT_EQ(device->CreateBlendState(&blend, &b), E_INVALIDARG);
    blend.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
    // The write mask has one bit for each of four channels, which makes 15 the largest value.
    blend.RenderTarget[0].RenderTargetWriteMask = 16;
    EXPECT_EQ(device->CreateBlendState(&blend, &b), E_INVALIDARG);
    blend.RenderTarget[0].RenderTargetWriteMask = 15;
    ASSERT_EQ(device->CreateBlendState(&blend, &b), S_OK);
    // The other seven targets were left zeroed, and zero is not a blend factor; reading ONE from
    // target 7 shows that the state stores the values it applies and not a plain copy of the
    // input.
    D3D11_BLEND_DESC read;
    b->GetDesc(&read);
    EXPECT_EQ(read.RenderTarget[7].SrcBlend, D3D11_BLEND_ONE);   // target 0 applies to all without independent blend
    b->Release();

    // Anisotropy may go up to 16, so 17 fails. The following steps repair it and then try address
    // mode 0, although the modes start at 1, a MinLOD of 3 above the MaxLOD of 1, and a filter
    // value that is not in the enumeration.
    D3D11_SAMPLER_DESC sampler{D3D11_FILTER_ANISOTROPIC, D3D11_TEXTURE_ADDRESS_WRAP, D3D11_TEXTURE_ADDRESS_WRAP,
                               D3D11_TEXTURE_ADDRESS_WRAP, 0, 17, D3D11_COMPARISON_NEVER, {0, 0, 0, 0}, 0, 1};
    ID3D11SamplerState* s = nullptr;
    EXPECT_EQ(device->CreateSamplerState(&sampler, &s), E_INVALIDARG);
    sampler.MaxAnisotropy = 16;
    sampler.AddressV = (D3D11_TEXTURE_ADDRESS_MODE)0;
    EXPECT_EQ(device->CreateSamplerState(&sampler, &s), E_INVALIDARG);
    sampler.AddressV = D3D11_TEXTURE_ADDRESS_BORDER;
    sampler.MinLOD = 3;
    EXPECT_EQ(device->CreateSamplerState(&sampler, &s), E_INVALIDARG);
    sampler.MinLOD = 0;
    sampler.Filter = (D3D11_FILTER)0x33;
    EXPECT_EQ(device->CreateSamplerState(&sampler, &s), E_INVALIDARG);

    // Cull modes start at 1, which is "none", so a zeroed field is refused and not read as no
    // culling.
    D3D11_RASTERIZER_DESC raster{D3D11_FILL_SOLID, (D3D11_CULL_MODE)0, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* r = nullptr;
    EXPECT_EQ(device->CreateRasterizerState(&raster, &r), E_INVALIDARG);
    D3D11_DEPTH_STENCIL_DESC ds{};
    // Depth testing is switched on so that the comparison function is in use; the functions start
    // at 1 as well, which makes 0 invalid.
    ds.DepthEnable = TRUE;
    ds.DepthFunc = (D3D11_COMPARISON_FUNC)0;
    ID3D11DepthStencilState* d = nullptr;
    EXPECT_EQ(device->CreateDepthStencilState(&ds, &d), E_INVALIDARG);
}

TEST_F(DeviceTest, MapUpdateCopyAndReadBack) {
    // Dynamic buffers map for write-discard only; default resources do not map.
    D3D11_BUFFER_DESC dynamicDesc{64, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer* dynamic = nullptr;
    ASSERT_EQ(device->CreateBuffer(&dynamicDesc, nullptr, &dynamic), S_OK);
    Keep(dynamic);
    D3D11_MAPPED_SUBRESOURCE mapped;
    EXPECT_EQ(context->Map(dynamic, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
    // A buffer has a single subresource, number 0.
    EXPECT_EQ(context->Map(dynamic, 1, D3D11_MAP_WRITE_DISCARD, 0, &mapped), E_INVALIDARG);
    ASSERT_EQ(context->Map(dynamic, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    std::memset(mapped.pData, 0x5a, 64);
    context->Unmap(dynamic, 0);
    D3D11_BUFFER_DESC stagingDesc{64, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer* staging = nullptr;
    ASSERT_EQ(device->CreateBuffer(&stagingDesc, nullptr, &staging), S_OK);
    Keep(staging);
    // The dynamic buffer refuses a read map, so its bytes are checked through a staging copy.
    // Looking at byte 63 shows that the copy reached the end of the 64 bytes.
    context->CopyResource(staging, dynamic);
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    EXPECT_EQ(static_cast<uint8_t*>(mapped.pData)[63], 0x5a);
    context->Unmap(staging, 0);
    ID3D11Texture2D* plain = MakeTexture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    EXPECT_EQ(context->Map(plain, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), E_INVALIDARG);

    // UpdateSubresource of a box, then a region copy into another texture.
    const uint32_t texels[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    // The ends of a box are exclusive: left and top 1 with right and bottom 3 cover the 2x2 texels
    // from (1, 1) to (2, 2). A source pitch of 8 bytes puts two texels in a row. In the 4-wide
    // texture, index y * 4 + x gives 5, 6, 9 and 10 for them, and texel 0 keeps the zero it was
    // created with.
    D3D11_BOX box{1, 1, 0, 3, 3, 1};
    context->UpdateSubresource(plain, 0, &box, texels, 8, 0);
    std::vector<uint8_t> data = Read(plain);
    uint32_t at[16];
    std::memcpy(at, data.data(), sizeof at);
    EXPECT_EQ(at[5], 0x11111111u);
    EXPECT_EQ(at[6], 0x22222222u);
    EXPECT_EQ(at[9], 0x33333333u);
    EXPECT_EQ(at[10], 0x44444444u);
    EXPECT_EQ(at[0], 0u);
    // The right edge of 5 passes the width of 4, and the whole update is dropped instead of being
    // clipped. Had it been clipped, texel (2, 2) at byte 2 * 16 + 2 * 4 = 40 would now hold 0x11.
    D3D11_BOX outside{2, 2, 0, 5, 3, 1};
    context->UpdateSubresource(plain, 0, &outside, texels, 8, 0);   // refused: past the texture
    EXPECT_EQ(Read(plain)[2 * 16 + 2 * 4], 0x44);   // (2, 2) unchanged
    ID3D11Texture2D* copy = MakeTexture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    // Takes texels (1, 1) and (2, 1) and puts them at (0, 3), so they arrive at indices 12 and 13,
    // and 14 stays empty.
    D3D11_BOX from{1, 1, 0, 3, 2, 1};
    context->CopySubresourceRegion(copy, 0, 0, 3, 0, plain, 0, &from);
    std::memcpy(at, Read(copy).data(), sizeof at);
    EXPECT_EQ(at[12], 0x11111111u);
    EXPECT_EQ(at[13], 0x22222222u);
    EXPECT_EQ(at[14], 0u);
    // Two texels from x = 3 would end at 5. Texel 15 would still have fitted, but it stays zero
    // because the copy is refused as a whole.
    context->CopySubresourceRegion(copy, 0, 3, 3, 0, plain, 0, &from);   // would run past: refused
    std::memcpy(at, Read(copy).data(), sizeof at);
    EXPECT_EQ(at[15], 0u);
    // A single-sample resolve is a copy.
    ID3D11Texture2D* resolved = MakeTexture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    context->ResolveSubresource(resolved, 0, plain, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    // Byte 20 starts texel (1, 1), the first one the box update wrote.
    EXPECT_EQ(Read(resolved)[5 * 4], 0x11);
    // CopyResource refuses different sizes.
    ID3D11Texture2D* small = MakeTexture(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    context->CopyResource(small, plain);
    EXPECT_EQ(Read(small)[0], 0);
    // The read-back helper checks its buffer and subresource.
    uint8_t tiny[8];
    // The level takes 4 * 4 * 4 = 64 bytes, so 8 cannot hold it; the next call asks for
    // subresource 1 of a texture that has one level.
    EXPECT_EQ(QvD3D11ReadSubresource(plain, 0, tiny, sizeof tiny, 0), E_INVALIDARG);
    EXPECT_EQ(QvD3D11ReadSubresource(plain, 1, tiny, sizeof tiny, 0), E_INVALIDARG);
    EXPECT_EQ(QvD3D11ReadSubresource(nullptr, 0, tiny, sizeof tiny, 0), E_INVALIDARG);
}

TEST_F(DeviceTest, TexturesWithMipsArraysCubesAndVolumes) {
    // Subresource layout: each level and slice holds its own data.
    D3D11_TEXTURE2D_DESC cube{4, 4, 3, 6, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_TEXTURECUBE};
    // Six faces of three levels make 18 subresources. Each gets room for 16 texels, the size of
    // the largest level, so the start of a block is simply its index times 16 and smaller levels
    // leave the rest of their block unused.
    std::vector<uint32_t> pixels(16 * 18);
    std::vector<D3D11_SUBRESOURCE_DATA> init;
    for (UINT face = 0; face < 6; ++face)
        for (UINT mip = 0; mip < 3; ++mip) {
            UINT side = 4 >> mip;
            uint32_t* p = pixels.data() + (face * 3 + mip) * 16;
            // The value identifies face and level and fits in one byte, the largest being 5 * 16 +
            // 2 = 82, so comparing the first byte read back is enough.
            for (UINT i = 0; i < side * side; ++i) p[i] = face * 16 + mip;
            // Initial data has to follow subresource order, slice * levels + level, which is why
            // the levels form the inner loop. Swapping the loops would hand the data to the wrong
            // faces and levels.
            init.push_back({p, side * 4, 0});
        }
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&cube, init.data(), &texture), S_OK);
    Keep(texture);
    for (UINT face = 0; face < 6; ++face)
        for (UINT mip = 0; mip < 3; ++mip) EXPECT_EQ(Read(texture, face * 3 + mip)[0], face * 16 + mip);
    ID3D11ShaderResourceView* view = nullptr;
    // Without a description the view covers the whole resource and takes its kind from it: the
    // cube flag has to turn six slices into a cube view with all three levels.
    ASSERT_EQ(device->CreateShaderResourceView(texture, nullptr, &view), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC desc;
    view->GetDesc(&desc);
    EXPECT_EQ(desc.ViewDimension, D3D11_SRV_DIMENSION_TEXTURECUBE);
    EXPECT_EQ(desc.TextureCube.MipLevels, 3u);
    view->Release();
    // A render-target view of one array slice draws into that slice only.
    D3D11_TEXTURE2D_DESC array{4, 4, 1, 3, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                               D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, 0};
    ASSERT_EQ(device->CreateTexture2D(&array, nullptr, &texture), S_OK);
    Keep(texture);
    D3D11_RENDER_TARGET_VIEW_DESC rd{};
    rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
    // The fields are the level, the first slice and the number of slices, so this view covers
    // slice 1 alone. The neighbours were created without data and must still read zero after the
    // clear.
    rd.Texture2DArray = {0, 1, 1};
    ID3D11RenderTargetView* rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(texture, &rd, &rtv), S_OK);
    Keep(rtv);
    const float red[4] = {1, 0, 0, 1};
    context->ClearRenderTargetView(rtv, red);
    EXPECT_EQ(Read(texture, 0)[0], 0);
    EXPECT_EQ(Read(texture, 1)[0], 255);
    EXPECT_EQ(Read(texture, 2)[0], 0);
    // Two slices starting at 2 would need a slice 3, but the array has slices 0 to 2.
    rd.Texture2DArray = {0, 2, 2};   // past the array
    ID3D11RenderTargetView* bad = nullptr;
    EXPECT_EQ(device->CreateRenderTargetView(texture, &rd, &bad), E_INVALIDARG);
    // A volume with its mip chain.
    D3D11_TEXTURE3D_DESC volume{8, 8, 8, 0, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ID3D11Texture3D* v = nullptr;
    ASSERT_EQ(device->CreateTexture3D(&volume, nullptr, &v), S_OK);
    D3D11_TEXTURE3D_DESC got;
    v->GetDesc(&got);
    EXPECT_EQ(got.MipLevels, 4u);
    v->Release();
    // Volumes are limited to 2048 texels along each side, well below the limit for 2D textures.
    volume.Depth = 4096;
    EXPECT_EQ(device->CreateTexture3D(&volume, nullptr, &v), E_INVALIDARG);
}

// Clears store whole rows from registers: every texel of odd-sized targets of every texel size
// takes the value, and depth-only or stencil-only clears keep the other part.
TEST_F(DeviceTest, ClearsReachEveryTexelAndKeepWhatTheyDoNotClear) {
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    struct ColourCase {
        DXGI_FORMAT format;
        UINT bytes;
        uint8_t texel[16];   // the colour as the format stores it
    };
    // Expected bytes in memory order. For 8-bit channels 0.25 * 255 = 63.75 rounds to 64, 127.5
    // rounds up to 128 and 191.25 falls to 191; the BGRA row swaps red and blue. The half floats
    // are 0x3400, 0x3800, 0x3a00 and 0x3c00, low byte first. Unlisted bytes are zero and are not
    // compared, since the check stops at the texel size.
    const ColourCase colours[] = {
        {DXGI_FORMAT_R8_UNORM, 1, {64}},
        {DXGI_FORMAT_R8G8_UNORM, 2, {64, 128}},
        {DXGI_FORMAT_R8G8B8A8_UNORM, 4, {64, 128, 191, 255}},
        {DXGI_FORMAT_B8G8R8A8_UNORM, 4, {191, 128, 64, 255}},
        {DXGI_FORMAT_R16G16B16A16_FLOAT, 8, {0x00, 0x34, 0x00, 0x38, 0x00, 0x3a, 0x00, 0x3c}},
        {DXGI_FORMAT_R32G32B32A32_FLOAT, 16, {0, 0, 0x80, 0x3e, 0, 0, 0, 0x3f, 0, 0, 0x40, 0x3f, 0, 0, 0x80, 0x3f}}};
    // Odd widths leave a remainder at the end of a row that whole registers cannot cover: 33
    // one-byte texels are one byte more than 32, and 7 four-byte texels make 28 bytes. A clear
    // that skipped that remainder, or ran over into the next row, would show up here.
    for (UINT width : {1u, 7u, 9u, 33u, 67u}) {
        for (const ColourCase& c : colours) {
            SCOPED_TRACE("format " + std::to_string((int)c.format) + ", width " + std::to_string(width));
            ID3D11Texture2D* texture = nullptr;
            ID3D11RenderTargetView* rtv = MakeTarget(width, 3, c.format, &texture);
            ASSERT_NE(rtv, nullptr);
            context->ClearRenderTargetView(rtv, colour);
            std::vector<uint8_t> pixels = Read(texture);
            for (UINT i = 0; i < width * 3; ++i)
                ASSERT_EQ(std::memcmp(&pixels[i * c.bytes], c.texel, c.bytes), 0) << "texel " << i;
        }
        SCOPED_TRACE("depth, width " + std::to_string(width));
        ID3D11Texture2D* depth = MakeTexture(width, 3, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL);
        ID3D11DepthStencilView* dsv = nullptr;
        ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
        Keep(dsv);
        // Compares each packed depth and stencil value and names the first texel that differs, so
        // a failure tells whether the row body or its end was missed. The bytes are copied into an
        // integer because the byte vector should not be read through a wider type.
        auto all = [&](uint32_t expected) {
            std::vector<uint8_t> texels = Read(depth);
            for (UINT i = 0; i < width * 3; ++i) {
                uint32_t v;
                std::memcpy(&v, &texels[i * 4], 4);
                if (v != expected) return ::testing::AssertionFailure() << "texel " << i << " holds " << std::hex << v;
            }
            return ::testing::AssertionSuccess();
        };
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0x5a);
        // The format packs the stencil into the top byte above 24 bits of depth: 1.0 becomes
        // 0xffffff and 0x5a sits above it.
        EXPECT_TRUE(all(0x5affffffu));
        // The stencil value passed here must be ignored because its flag is not set: depth falls
        // to 0 while 0x5a stays.
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 0.0f, 0x11);
        EXPECT_TRUE(all(0x5a000000u));
        // The reverse case: the depth of 1.0 is ignored, so the low 24 bits keep the zero from the
        // previous clear. The three clears build on one another and have to stay in this order.
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_STENCIL, 1.0f, 0x33);
        EXPECT_TRUE(all(0x33000000u));
    }
}

}  // namespace
