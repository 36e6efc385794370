// Private to the Direct3D 11 back-end: the module state, the state cache record and the call
// wrappers that count objects.
#pragma once
#include <cmath>
#include "engine/core/QvThread.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"

// ============================================================================================
// records
// ============================================================================================
struct AdapterRecord {
    DXGI_ADAPTER_DESC desc;
    int outputCount;
    DXGI_OUTPUT_DESC outputs[32];
};
struct AdapterInfo {
    int filled;
    int count;
    AdapterRecord adapters[16];
};

struct OutputWindow {
    int used;
    HWND window;
    int isMainScreen;
    int fullscreen;
    IDXGISwapChain* swapChain;
    DXGI_SWAP_CHAIN_DESC swapChainDesc;
    IDXGIOutput* output;
    IDXGIOutput1* output1;
    ID3D11Texture2D* backBuffer;
    D3D11_TEXTURE2D_DESC backBufferDesc;
    ID3D11ShaderResourceView* backBufferSRV;
    ID3D11RenderTargetView* backBufferRTV;
};

struct SubBackBuffer {
    ID3D11Texture2D* texture;
    ID3D11RenderTargetView* target;
    ID3D11ShaderResourceView* view;
    int width, height;
};

struct DepthBuffer {
    ID3D11Texture2D* texture;
    ID3D11DepthStencilView* view;
    int width, height, bits;
};

struct StandardVertexBatch {
    ID3D11Buffer* buffer;
    uint8_t* mapped;       // write pointer of the mapped buffer (null while unmapped)
    int count;             // vertices waiting
    int layout;            // -1 when none
    D3D11_PRIMITIVE_TOPOLOGY topology;
    int drawCalls;
};

struct GrowingBuffer {
    ID3D11Buffer* buffer;
    uint32_t size;
};

struct BlitObjects {
    ID3D11BlendState* opaque;
    ID3D11BlendState* alpha;
    ID3D11SamplerState* point;
    ID3D11SamplerState* bilinear;
    ID3D11RasterizerState* rasterizer;
    ID3D11DepthStencilState* depthStencil;
};

struct SamplerSettings {
    D3D11_FILTER filter;
    D3D11_TEXTURE_ADDRESS_MODE u, v, w;
};

// The last value sent to the device for each item; `changed` bits mark the state objects that
// ApplyPendingStates must still make and bind.
struct DeviceStateCache {
    D3D11_VIEWPORT viewport;
    ID3D11Texture2D* targetTextures[kStateRenderTargets];
    ID3D11RenderTargetView* targets[kStateRenderTargets];
    ID3D11DepthStencilView* depthView;
    int blendMode;                 // row of the table, -1 for a custom description
    D3D11_BLEND_DESC blendDesc;
    D3D11_DEPTH_STENCIL_DESC depthDesc;
    D3D11_RASTERIZER_DESC rasterizerDesc;
    SamplerSettings samplers[kStateTextureStages];
    int maxAnisotropy;
    ID3D11ShaderResourceView* textures[kStateTextureStages];
    D3D11_PRIMITIVE_TOPOLOGY topology;
    ID3D11InputLayout* inputLayout;
    ID3D11VertexShader* vertexShader;
    ID3D11GeometryShader* geometryShader;
    ID3D11PixelShader* pixelShader;
    ID3D11Buffer* vertexBuffer;
    int vertexStride;
    ID3D11Buffer* indexBuffer;
    DXGI_FORMAT indexFormat;
    ID3D11Buffer* vsConstants[kStateConstantSlots];
    ID3D11Buffer* psConstants[kStateConstantSlots];
    D3D11Material material;
    D3D11Light lights[kLightSlots];
    int lightEnabled[kLightSlots];
    int lighting;
    float ambient[4];
    int fogEnable, fogMode;
    float fogColour[4];
    float fogStart, fogEnd, fogDensity;
    int alphaTestFunc, alphaTestReference;
    float factorColour[4], multipliedAlpha[4];
    Matrix4 texCoordMatrix;
    // pending object work
    int blendChanged, depthChanged, rasterizerChanged;
    uint32_t samplerChanged;       // one bit per stage
};

enum { kDepthTableSize = 2 * 2 * 8, kRasterizerTableSize = 2 * 3, kSamplerTableSize = 3 * 5 * 5 * 5 };

struct D3D11BackendState {
    HMODULE d3d11Module, dxgiModule;
    IDXGIFactory* factory;
    IDXGIFactory1* factory1;
    IDXGIFactory2* factory2;
    IDXGIAdapter* adapter;
    ID3D11Device* device;
    ID3D11DeviceContext* context;
    IDXGIDevice1* dxgiDevice1;
    D3D_FEATURE_LEVEL featureLevel;
    int objectCounts[D3D11_OBJECT_KIND_COUNT];
    int maxTextureSize, renderTargetCount;
    int active;
    int requestedDepthBits;
    FormatTable formats;
    char16_t deviceName[128];
    char16_t apiName[32];

    OutputWindow windows[kMaxOutputWindows];
    int windowCount;
    int currentOutputWindow;
    int mainFullscreenRequested;

    SubBackBuffer subBackBuffer;
    DepthBuffer depth;
    ID3D11Texture3D* maxBrightnessVolume;
    ID3D11ShaderResourceView* maxBrightnessView;

    TracedCriticalSection constantLock;
    int constantLockReady;
    D3D11ConstantBuffer* constantList;
    int constantCount;
    D3D11ConstantBuffer* common[CB_COMMON_COUNT];

    StandardVertexBatch batch;
    GrowingBuffer generalVertices, generalIndices;

    ID3D11VertexShader* standardVS[STANDARD_LAYOUT_COUNT];
    ID3D11PixelShader* untexturedPS[14];
    ID3D11PixelShader* texturedPS[224];
    ID3D11PixelShader* maskPS[5];
    ID3D11PixelShader* inverseMaskPS[5];
    ID3D11VertexShader* blitVS;
    ID3D11VertexShader* blit8VS;
    ID3D11PixelShader* blitPS;
    ID3D11InputLayout* standardLayouts[STANDARD_LAYOUT_COUNT];
    ID3D11InputLayout* blitLayout;
    ID3D11InputLayout* blit8Layout;
    BlitObjects blit;

    // state objects: kept per standard description, one-off otherwise
    ID3D11BlendState* blendTable[kBlendModeRows][2];
    ID3D11BlendState* blendOneOff;
    ID3D11DepthStencilState* depthTable[kDepthTableSize];
    ID3D11DepthStencilState* depthOneOff;
    ID3D11RasterizerState* rasterizerTable[kRasterizerTableSize];
    ID3D11RasterizerState* rasterizerOneOff;
    ID3D11SamplerState* samplerTable[kSamplerTableSize];
    ID3D11SamplerState* samplerOneOff[kStateTextureStages];

    // the state objects bound now (the blit rebinds them afterwards)
    ID3D11BlendState* boundBlend;
    ID3D11DepthStencilState* boundDepth;
    ID3D11RasterizerState* boundRasterizer;
    ID3D11SamplerState* boundSamplers[kStateTextureStages];

    DeviceStateCache cache;
    int force;
    Matrix4 lightView;   // world to view space for the light records
};
extern D3D11BackendState g_D3D11;

#include "engine/graphics/d3d11/QvD3D11Calls.h"  // the call wrappers

// Counts a 2D texture obtained from a swap chain (its release goes through D3D11Release).
void D3D11CountObject(int kind);
// Releases a COM object that is not counted (DXGI objects, the device, the context).
template <class T>
void D3D11ReleaseUncounted(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// ============================================================================================
// between the back-end's files
// ============================================================================================
// Initial cache values (QvD3D11StateCache.cpp).
void InitialDeviceState(DeviceStateCache& cache);
// Releases every cached state object.
void ReleaseStateObjectTables();
// Built-in shaders and layouts (QvD3D11Shaders.cpp); both return 0 or -1 (logged).
int CreateBuiltinShaders();
int CreateStandardInputLayouts();
void ReleaseBuiltinShaders();
void ReleaseStandardInputLayouts();
// Buffers (QvD3D11Buffers.cpp).
int CreateStandardVertexBuffer();
void ReleaseStandardVertexBuffer();
void ReleaseGeneralBuffers();
int CreateCommonConstantBuffers();
void ReleaseCommonConstantBuffers();
int CreateBlitObjects();
void ReleaseBlitObjects();

// ============================================================================================
// shader helpers shared by the built-in shader families
// ============================================================================================
inline float Dot4(const float* row, float x, float y, float z, float w) {
    return row[0] * x + row[1] * y + row[2] * z + row[3] * w;
}

// For one light record of CB_Common (`light`, in floats) and a view-space point: the unit
// direction from the point to the light and the light's attenuation there. Returns false when
// the light is off or does not reach the point (out of range, outside a spot cone).
inline bool LightReachesPoint(const float* light, const float* p, float dir[3], float* attenuation) {
    const int kind = static_cast<int>(light[27]);
    if (kind == 0) return false;
    *attenuation = 1.0f;
    if (kind == 3) {
        for (int c = 0; c < 3; ++c) dir[c] = -light[4 + c];
        return true;
    }
    for (int c = 0; c < 3; ++c) dir[c] = light[c] - p[c];
    float distance = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (distance > light[20] || distance <= 0.0f) return false;
    for (int c = 0; c < 3; ++c) dir[c] /= distance;
    float divisor = light[22] + light[23] * distance + light[24] * distance * distance;
    *attenuation = divisor > 0.0f ? 1.0f / divisor : 1.0f;
    if (kind == 2) {
        float cosine = -(dir[0] * light[4] + dir[1] * light[5] + dir[2] * light[6]);
        float inner = std::cos(light[25] * 0.5f), outer = std::cos(light[26] * 0.5f);
        if (cosine <= outer) return false;
        if (cosine < inner && inner > outer) *attenuation *= (cosine - outer) / (inner - outer);
    }
    return true;
}

// The alpha test: whether a pixel of `alpha` passes comparison `func` against `reference`.
inline bool AlphaPasses(int func, float alpha, float reference) {
    switch (func) {
    case D3D11_COMPARISON_NEVER: return false;
    case D3D11_COMPARISON_LESS: return alpha < reference;
    case D3D11_COMPARISON_EQUAL: return alpha == reference;
    case D3D11_COMPARISON_LESS_EQUAL: return alpha <= reference;
    case D3D11_COMPARISON_GREATER: return alpha > reference;
    case D3D11_COMPARISON_NOT_EQUAL: return alpha != reference;
    case D3D11_COMPARISON_GREATER_EQUAL: return alpha >= reference;
    default: return true;
    }
}
