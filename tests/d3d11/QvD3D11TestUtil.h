// Shared fixture of the CPU device tests: a device, render targets, small shader programs and
// helpers to draw in pixel coordinates and read pixels back.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "platform/d3d11/QvD3D11.h"
#include "platform/d3d11/QvShaderProgram.h"

// Vertex of the test programs: clip-space position, colour, texture coordinate.
struct TestVertex {
    float pos[4];
    float col[4];
    float uv[2];
};

// Registers the test program families:
//   "t.vs"  key 0: POSITION float4, COLOR float4, TEXCOORD float2 -> varyings r g b a u v
//   "t.ps"  key 0 colour; 1 texture of slot 0 through sampler 0; 2 colour, discarding alpha < 0.5;
//           3 two targets (colour, 1 - colour); 4 colour plus a second output (0.1, 0.2, 0.3, 0.4)
//           for dual-source blending; 5 the texture of slot 0 at (r, g, b) as a cube direction or
//           volume coordinate.
void RegisterTestShaders();
QvShaderBlob TestBlob(const char* family, uint32_t key);

class D3D11Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Keeps an object alive until the end of the test.
    template <class T>
    T* Keep(T* object) {
        if (object) m_objects.push_back(object);
        return object;
    }

    ID3D11Texture2D* MakeTexture(UINT width, UINT height, DXGI_FORMAT format, UINT bind, UINT mips = 1,
                                 const void* data = nullptr, UINT pitch = 0);
    ID3D11RenderTargetView* MakeTarget(UINT width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM,
                                       ID3D11Texture2D** texture = nullptr);
    ID3D11DepthStencilView* MakeDepth(UINT width, UINT height, DXGI_FORMAT format);
    void Bind(ID3D11RenderTargetView* target, UINT width, UINT height, ID3D11DepthStencilView* depth = nullptr);
    // Binds "t.vs", its layout, and "t.ps" of a key.
    void UseProgram(uint32_t pixelKey);
    void SetBlend(const D3D11_RENDER_TARGET_BLEND_DESC& desc);
    void SetDepth(BOOL enable, D3D11_COMPARISON_FUNC func, BOOL write = TRUE);
    void SetRasterizer(D3D11_CULL_MODE cull, BOOL depthClip = TRUE, INT bias = 0, float slope = 0.0f);
    void SetSampler(D3D11_FILTER filter, D3D11_TEXTURE_ADDRESS_MODE address, float bias = 0.0f, float minLod = 0.0f,
                    float maxLod = D3D11_FLOAT32_MAX);
    // Draws vertices given in pixel coordinates of a width x height target (w = 1).
    void Draw(const std::vector<TestVertex>& vertices, D3D11_PRIMITIVE_TOPOLOGY topology, UINT width, UINT height,
              const std::vector<uint16_t>* indices = nullptr);
    std::vector<uint8_t> Read(ID3D11Resource* resource, UINT subresource = 0);
    // RGBA8 pixel (red in the low byte) of a target texture.
    uint32_t Pixel(ID3D11Texture2D* texture, UINT x, UINT y);

    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;

private:
    std::vector<IUnknown*> m_objects;
};

inline TestVertex V(float x, float y, float z = 0.5f, float r = 1, float g = 1, float b = 1, float a = 1, float u = 0,
                    float v = 0) {
    return TestVertex{{x, y, z, 1}, {r, g, b, a}, {u, v}};
}
