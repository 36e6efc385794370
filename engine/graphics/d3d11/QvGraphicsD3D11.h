// The Direct3D 11 back-end of the graphics system: device and formats, output windows and their
// swap chains, the depth buffer, shared vertex and constant buffers, the built-in shaders, the
// cache of device state and the blit. Everything runs on the main thread unless a function
// says otherwise; every function returns -1 (or null) while no device exists.
#pragma once
#include <cstdint>

#include "engine/math/QvMath.h"
#include "platform/d3d11/QvD3D11.h"

// ============================================================================================
// back-end selection
// ============================================================================================
enum GraphicsBackend : int { BACKEND_SOFTWARE = 0, BACKEND_D3D9 = 1, BACKEND_D3D11 = 2 };

// ============================================================================================
// lifecycle
// ============================================================================================
// Creates the whole back-end; returns 0, or -1 after releasing everything made so far.
int InitializeD3D11Backend();
// After the front end's own set-up: re-sends every state, clears the current targets and names
// the graphics API "DirectX 11". Returns 0 or -1 (no device).
int InitializeD3D11Late();
// Releases everything in reverse order of creation and logs the object counts. Returns 0; safe
// to call when nothing was created.
int TerminateD3D11Backend();
// 1 while the device exists, else 0.
int IsD3D11DeviceValid();
// Depth of the depth buffer made at the next initialisation: 16 (default), 24 or 32; other
// values are refused with -1.
int SetD3D11DepthBufferBits(int bits);
// The adapter's description ("" before the first initialisation) and the API name ("" until
// InitializeD3D11Late).
const char16_t* GetGraphicsDeviceName();
const char16_t* GetGraphicsApiName();

// ============================================================================================
// objects and their counters
// ============================================================================================
enum D3D11ObjectKind : int {
    D3D11_OBJECT_BUFFER, D3D11_OBJECT_TEXTURE1D, D3D11_OBJECT_TEXTURE2D, D3D11_OBJECT_TEXTURE3D,
    D3D11_OBJECT_SRV, D3D11_OBJECT_RTV, D3D11_OBJECT_DSV, D3D11_OBJECT_INPUT_LAYOUT,
    D3D11_OBJECT_VERTEX_SHADER, D3D11_OBJECT_PIXEL_SHADER, D3D11_OBJECT_BLEND_STATE,
    D3D11_OBJECT_DEPTH_STENCIL_STATE, D3D11_OBJECT_RASTERIZER_STATE, D3D11_OBJECT_SAMPLER_STATE,
    D3D11_OBJECT_KIND_COUNT
};
// Live objects of a kind made through the wrappers (0 for an unknown kind), and their sum.
int GetD3D11ObjectCount(int kind);
int GetD3D11ObjectTotal();

// ============================================================================================
// formats
// ============================================================================================
enum FormatRole : int {
    FORMAT_SCREEN,
    FORMAT_COLOR16, FORMAT_COLOR32, FORMAT_ALPHA16, FORMAT_ALPHA32, FORMAT_ALPHATEST16, FORMAT_ALPHATEST32,
    FORMAT_DXT1, FORMAT_DXT2, FORMAT_DXT3, FORMAT_DXT4, FORMAT_DXT5, FORMAT_BC7, FORMAT_BC7_SRGB,
    FORMAT_ABGR_I16, FORMAT_ABGR_F16, FORMAT_ABGR_F32,
    FORMAT_ONE_I8, FORMAT_ONE_I16, FORMAT_ONE_F16, FORMAT_ONE_F32,
    FORMAT_TWO_I8, FORMAT_TWO_I16, FORMAT_TWO_F16, FORMAT_TWO_F32,
    FORMAT_DRAW16, FORMAT_DRAW32, FORMAT_DRAW32_ALPHA,
    FORMAT_DRAW_ABGR_I16, FORMAT_DRAW_ABGR_F16, FORMAT_DRAW_ABGR_F32,
    FORMAT_DRAW_ONE_I8, FORMAT_DRAW_ONE_I16, FORMAT_DRAW_ONE_F16, FORMAT_DRAW_ONE_F32,
    FORMAT_DRAW_TWO_I8, FORMAT_DRAW_TWO_I16, FORMAT_DRAW_TWO_F16, FORMAT_DRAW_TWO_F32,
    FORMAT_ROLE_COUNT
};
// The format chosen for each role (0 = none usable), the depth buffer formats for 16, 24 and
// 32 bits (the view's format and the texture's), the main screen's drawing format and the mask.
struct FormatTable {
    DXGI_FORMAT role[FORMAT_ROLE_COUNT];
    DXGI_FORMAT depth[3];
    DXGI_FORMAT depthTexture[3];
    DXGI_FORMAT mainScreenDrawing;
    DXGI_FORMAT mask;
};
// The table of the running back-end (all 0 before initialisation).
const FormatTable* GetD3D11FormatTable();

// What the front end needs to know of a format the engine uses: the device's facts, kept here
// once so that nobody repeats them.
struct D3D11FormatFacts {
    DXGI_FORMAT format;
    const char16_t* name;      // "DXGI_FORMAT_R8G8B8A8_UNORM", for the log
    int texelBytes;            // per texel, or per 4 x 4 block when block-compressed
    int channels;
    int floatingPoint;
    int blockCompressed;
    int depthStencil;
    int maskBits;              // packed formats a base image describes: bits per pixel, else 0
    uint32_t redMask, greenMask, blueMask, alphaMask;
};
// The facts of a format, or null for a format the engine does not use.
const D3D11FormatFacts* GetD3D11FormatFacts(DXGI_FORMAT format);

// ============================================================================================
// output windows
// ============================================================================================
constexpr int kMaxOutputWindows = 256;
// Registers a window (or finds it); returns its slot, or -1 when the table is full or the
// swap chain could not be made.
int AddOutputWindow(HWND window, int isMainScreen);
// Returns 0, or -1 for an unknown window, a slot outside 0-255 or an unused slot.
int RemoveOutputWindow(HWND window);
int RemoveOutputWindowAt(int slot);
// Back-buffer views of a slot; return 0, or -1 for a bad slot (and a zero size for the resize).
int SetupOutputWindowBuffers(int slot);
int ReleaseOutputWindowBuffers(int slot);
int ResizeOutputWindowBuffers(int slot, int width, int height);
// Full-screen state of the main swap chain while running full screen; a request for the state
// already set does nothing. Returns 0 or -1.
int SetMainFullscreenState(int on);
// What the flip uses: the slot it presents to, and a slot's swap chain, back buffer and views
// (null for a bad or unused slot).
int GetCurrentOutputWindow();
IDXGISwapChain* GetOutputWindowSwapChain(int slot);
ID3D11Texture2D* GetOutputWindowBackBuffer(int slot);
ID3D11RenderTargetView* GetOutputWindowTarget(int slot);
ID3D11ShaderResourceView* GetOutputWindowView(int slot);

// ============================================================================================
// depth buffer and sub back buffer
// ============================================================================================
// Both return 0 or -1; CreateSubBackBuffer returns 0 at once when it exists.
int CreateDepthBuffer();
int CreateSubBackBuffer();
// The sub back buffer's texture and views (null when absent).
ID3D11Texture2D* GetSubBackBuffer();
ID3D11RenderTargetView* GetSubBackBufferTarget();
ID3D11ShaderResourceView* GetSubBackBufferView();
ID3D11DepthStencilView* GetDepthBufferView();
// The maximum-brightness volume's view (null when it could not be made).
ID3D11ShaderResourceView* GetMaxBrightnessVolumeView();

// Clear a render-target view to a colour, a depth-stencil view's depth to a value (stencil 0).
// Return 0, or -1 without a device or view.
int ClearRenderTarget(ID3D11RenderTargetView* view, const float colour[4]);
int ClearDepthBuffer(ID3D11DepthStencilView* view, float depth);

// ============================================================================================
// constant buffers
// ============================================================================================
struct D3D11ConstantBuffer {
    uint32_t size;                 // bytes, a multiple of 16
    ID3D11Buffer* buffer;
    void* data;                    // the system-memory copy, `size` bytes right behind the record
    int dirty;
    D3D11ConstantBuffer* next;
    D3D11ConstantBuffer* prev;
};
enum CommonConstantBuffer : int {
    CB_Common, CB_Base, CB_OtherMatrix, CB_LocalWorldMatrix, CB_PSBase, CB_PSOther, CB_PSFilter,
    CB_COMMON_COUNT
};
// Byte offsets inside the common constant buffers that the built-in shaders read.
constexpr int kCommonFlagsOffset = 0;         // CB_Common: float lighting on, fog mode, 0, 0
constexpr int kCommonLightOffset = 16;        // six light records of 112 bytes
constexpr int kCommonLightSize = 112;
constexpr int kCommonMaterialDiffuse = 688;   // float4
constexpr int kCommonMaterialSpecular = 704;  // rgb and power
constexpr int kCommonAmbient = 720;           // global ambient x material ambient + emissive
constexpr int kCommonFog = 736;               // end/(end-start), -1/(end-start), density, e
constexpr int kCommonFogColour = 752;         // float4
constexpr int kPSBaseAlphaTest = 0;           // float reference 0-1, comparison function, 0, 0
constexpr int kPSBaseFactorColour = 16;
constexpr int kPSBaseMultipliedAlpha = 32;
constexpr int kPSBaseBlendGraph = 48;         // float ratio 0-1, border range 0-1, 0, 0
constexpr int kOtherMatrixTexCoord = 48 * 4;  // CB_OtherMatrix: texture-coordinate matrix (transposed)

// Returns a zeroed constant buffer of `size` bytes, or null (logged) for a size that is not a
// positive multiple of 16 or a failed creation. With viaMainThread set, a loading thread has
// the buffer made by the main thread.
D3D11ConstantBuffer* CreateConstantBuffer(uint32_t size, int viaMainThread);
// Unbinds the buffer from every cached slot, releases it and frees the record; null is ignored.
int DeleteConstantBuffer(D3D11ConstantBuffer* buffer);
// Sends the system-memory copy to the buffer and clears `dirty`; returns 0 or -1.
int UpdateConstantBuffer(D3D11ConstantBuffer* buffer);
// Binds count buffers from firstSlot; -1 when firstSlot + count exceeds 14 or a slot is negative.
int BindVSConstantBuffers(int firstSlot, int count, D3D11ConstantBuffer* const* buffers);
int BindPSConstantBuffers(int firstSlot, int count, D3D11ConstantBuffer* const* buffers);
// One of the seven common buffers (null without a device).
D3D11ConstantBuffer* GetCommonConstantBuffer(int which);
int GetConstantBufferCount();

// ============================================================================================
// vertices: the standard layouts and the batch
// ============================================================================================
enum StandardLayout : int {
    LAYOUT_VERTEX2D, LAYOUT_VERTEX2D_TEX, LAYOUT_VERTEX2D_BLEND, LAYOUT_VERTEX3D, LAYOUT_VERTEX3D_TEX,
    LAYOUT_VERTEX3D_LIT, LAYOUT_VERTEX3D_FULL, STANDARD_LAYOUT_COUNT
};
extern const int kStandardVertexStrides[STANDARD_LAYOUT_COUNT];
// Colours are stored blue, green, red, alpha (0xAARRGGBB as a little-endian word).
struct Vertex2D { float x, y, z, rhw; uint32_t colour; };
struct Vertex2DTex { float x, y, z, rhw; uint32_t colour; float u, v; };
struct Vertex3D { float x, y, z; uint32_t colour; };
struct Vertex3DTex { float x, y, z; uint32_t colour; float u, v; };
struct VertexBlit { float x, y, u, v, u1, v1; };

// Room for `count` vertices of a standard layout drawn as `topology` in the batch; the batch is
// flushed first when it holds another layout or topology, a strip, or too little room. Returns
// null without a device, for a bad layout or when the vertices can never fit in 64 KB.
void* ReserveStandardVertices(int layout, D3D11_PRIMITIVE_TOPOLOGY topology, int count);
// Draws what the batch holds and starts a new one (of layout `nextLayout` when >= 0). Returns
// 0, or -1 when the draw could not be made.
int FlushStandardVertices(int nextLayout);
// Number of vertices waiting in the batch and draw calls made since the last reset.
int GetPendingStandardVertices();
int GetD3D11DrawCallCount();
void ResetD3D11DrawCallCount();
// One-shot draws of caller arrays through the growing general buffers. Return 0 or -1.
int DrawFromGeneralBuffer(int layout, D3D11_PRIMITIVE_TOPOLOGY topology, const void* vertices, int vertexCount,
                          int useBuiltinShader);
int DrawIndexedFromGeneralBuffer(int layout, D3D11_PRIMITIVE_TOPOLOGY topology, const void* vertices,
                                 int vertexCount, const void* indices, DXGI_FORMAT indexFormat, int indexCount,
                                 int useBuiltinShader);

// ============================================================================================
// built-in shaders
// ============================================================================================
// Pixel shader classes of the blend-mode table and the texture kinds of the textured family.
constexpr int kPixelShaderClasses = 7;
enum TextureKind : int { TEXKIND_MODULATE, TEXKIND_OPAQUE, TEXKIND_BLEND_DISSOLVE, TEXKIND_BLEND_MULTIPLY };
// Index of the untextured shader (0-13) and the textured one (0-223) for a class (0-6), a
// texture kind and an alpha-test comparison (0 off, else D3D11_COMPARISON_FUNC 1-7).
int UntexturedPixelShaderIndex(int shaderClass, int alphaTest);
int TexturedPixelShaderIndex(int shaderClass, int textureKind, int alphaTest);
ID3D11VertexShader* GetStandardVertexShader(int layout);
ID3D11PixelShader* GetUntexturedPixelShader(int index);
ID3D11PixelShader* GetTexturedPixelShader(int index);
ID3D11PixelShader* GetMaskPixelShader(int inverted, int variant);   // variant 0 single, 1-4 channels
ID3D11InputLayout* GetStandardInputLayout(int layout);
// Registers the shader families with the device's program registry (done by initialisation).
void RegisterBuiltinShaderFamilies();

// ============================================================================================
// the device state cache
// ============================================================================================
constexpr int kStateTextureStages = 16;
constexpr int kStateConstantSlots = 14;
constexpr int kStateRenderTargets = 8;
constexpr int kLightSlots = 6;
constexpr int kBlendModeRows = 28;

struct D3D11Material {
    float diffuse[4], ambient[4], specular[4], emissive[4];
    float power;
};
// Light kinds follow the classic numbering: 1 point, 2 spot, 3 directional.
struct D3D11Light {
    int kind;
    float diffuse[4], specular[4], ambient[4];
    float position[3], direction[3];
    float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
};

// Every setter below returns 0, or -1 without a device or for a bad argument; a value equal to
// the cached one does nothing (no device call, the batch is not flushed) unless the force flag
// is set. A real change first flushes the batch.
int D3D11_SetViewport(const D3D11_VIEWPORT& viewport);
int D3D11_SetRenderTarget(int slot, ID3D11Texture2D* texture, ID3D11RenderTargetView* view);
int D3D11_SetDepthStencilView(ID3D11DepthStencilView* view);
int D3D11_SetBlendMode(int row);                        // a row of the blend-mode table
int D3D11_SetBlendDesc(const D3D11_BLEND_DESC& desc);   // a custom description (one-off object)
int D3D11_SetDepthEnable(int on);
int D3D11_SetDepthWrite(int on);
int D3D11_SetDepthFunc(D3D11_COMPARISON_FUNC func);
int D3D11_SetDepthBias(int bias);
int D3D11_SetFillMode(D3D11_FILL_MODE mode);
int D3D11_SetCullMode(D3D11_CULL_MODE mode);
int D3D11_SetSamplerFilter(int stage, D3D11_FILTER filter);
int D3D11_SetSamplerAddress(int stage, D3D11_TEXTURE_ADDRESS_MODE u, D3D11_TEXTURE_ADDRESS_MODE v,
                            D3D11_TEXTURE_ADDRESS_MODE w);
int D3D11_SetMaxAnisotropy(int maxAnisotropy);
int D3D11_SetTexture(int stage, ID3D11ShaderResourceView* view);
int D3D11_SetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology);
int D3D11_SetInputLayout(ID3D11InputLayout* layout);
int D3D11_SetVertexShader(ID3D11VertexShader* shader);
int D3D11_SetGeometryShader(ID3D11GeometryShader* shader);
int D3D11_SetPixelShader(ID3D11PixelShader* shader);
int D3D11_SetVertexBuffer(ID3D11Buffer* buffer, int stride);
int D3D11_SetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format);
int D3D11_SetMaterial(const D3D11Material& material);
int D3D11_SetLight(int index, const D3D11Light& light);
int D3D11_SetLightEnable(int index, int on);
int D3D11_SetLighting(int on);
int D3D11_SetAmbientColour(const float rgba[4]);
int D3D11_SetFogEnable(int on);
int D3D11_SetFogColour(const float rgba[4]);
int D3D11_SetFogMode(int mode);                           // 0 none, 1 exp, 2 exp2, 3 linear
int D3D11_SetFogStartEnd(float start, float end);
int D3D11_SetFogDensity(float density);
int D3D11_SetAlphaTest(int func, int reference);          // func 0 off, else 1-7; reference 0-255
int D3D11_SetFactorColour(const float rgba[4]);
int D3D11_SetMultipliedAlphaColour(const float rgba[4]);
int D3D11_SetTextureCoordMatrix(const Matrix4& matrix);
// Writes a whole Matrix4 (transposed) or an Affine34 into CB_Base at a byte offset and marks it
// dirty; the transform code of the front end calls these. Return 0 or -1.
int D3D11_SetBaseMatrix(int byteOffset, const Matrix4& matrix);
int D3D11_SetBaseAffine(int byteOffset, const Affine34& matrix);
// The view matrix the light positions and directions are carried into view space with (the
// lights themselves are given in world space). Returns 0 or -1.
int D3D11_SetLightViewMatrix(const Matrix4& view);

// Creates and binds the state objects whose descriptions changed and uploads the dirty common
// constant buffers; returns 0 or -1 (logged) when an object could not be made.
int ApplyPendingStates();
// Re-sends every cached item, then binds and uploads the seven common buffers. Returns 0 or -1.
int ReapplyAllStates();
// Sets every cached item to its initial value and re-applies all. Returns 0 or -1.
int ResetDeviceState();
// The cached value of a few items, for the front end and tests.
ID3D11RenderTargetView* D3D11_GetRenderTarget(int slot);
const D3D11_VIEWPORT* D3D11_GetViewport();
int D3D11_GetBlendMode();

// ============================================================================================
// blit
// ============================================================================================
// Draws a region of the source into a region of the destination (rectangles in texels; null
// means the whole texture) with point or bilinear filtering, opaque or alpha-blended, then
// restores the cached state it touched. Returns 0 or -1 (bad arguments, no device).
int BlitTexture(ID3D11Texture2D* source, ID3D11ShaderResourceView* sourceView, const RECT* sourceRect,
                ID3D11Texture2D* destination, ID3D11RenderTargetView* destinationView, const RECT* destinationRect,
                int bilinear, int alphaBlend);

// ============================================================================================
// for the model renderer (the back-end state stays private)
// ============================================================================================
// Releases an object made through the wrappers and counts it down; null is ignored. The
// pointer is cleared.
void D3D11Release(ID3D11Buffer*& object);
void D3D11Release(ID3D11Texture2D*& object);
void D3D11Release(ID3D11Texture3D*& object);
void D3D11Release(ID3D11ShaderResourceView*& object);
void D3D11Release(ID3D11RenderTargetView*& object);
void D3D11Release(ID3D11DepthStencilView*& object);
void D3D11Release(ID3D11InputLayout*& object);
void D3D11Release(ID3D11VertexShader*& object);
void D3D11Release(ID3D11PixelShader*& object);
void D3D11Release(ID3D11GeometryShader*& object);
void D3D11Release(ID3D11BlendState*& object);
void D3D11Release(ID3D11DepthStencilState*& object);
void D3D11Release(ID3D11RasterizerState*& object);
void D3D11Release(ID3D11SamplerState*& object);
// Forgets the object wherever the device state cache holds it, so that the next bind sends
// whatever is bound then; null is ignored.
void ForgetCachedBuffer(ID3D11Buffer* buffer);
void ForgetCachedShader(ID3D11VertexShader* shader);
void ForgetCachedShader(ID3D11PixelShader* shader);
void ForgetCachedInputLayout(ID3D11InputLayout* layout);
void ForgetCachedTexture(ID3D11ShaderResourceView* view);
void ForgetCachedTarget(ID3D11RenderTargetView* view);
// Unbinds the view from every texture stage it is set on, so that the device holds it no more;
// null, or no device, is ignored.
void UnbindTexture(ID3D11ShaderResourceView* view);
// The floats of common constant buffer `which` (a CB_ value) from byteOffset on, and the mark
// that sends its contents before the next draw; the buffers exist while the device does.
float* CommonFloats(int which, int byteOffset);
void MarkCommonDirty(int which);
// The device's largest texture side (0 before a device was made); 1 while a device exists.
int GetD3D11MaxTextureSize();
int HasD3D11Device();
// The texture behind render-target slot `slot` (0-7) and its view, as last bound (null for
// none or a slot out of range).
ID3D11Texture2D* GetBoundTargetTexture(int slot);
ID3D11RenderTargetView* GetBoundTarget(int slot);
// The lighting switch of the device state (1 on, 0 off).
int GetD3D11Lighting();
// Draws from the bound index and vertex buffers and counts the draw call.
void DrawIndexedCounted(int indexCount, int startIndex, int baseVertex);
