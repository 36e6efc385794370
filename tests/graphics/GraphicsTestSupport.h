// Shared helpers of the graphics back-end suites: an engine started in a window for the whole
// suite, small render targets, and pixels read back.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/window/QvWindow.h"

namespace qvgfx {

inline int StartEngine() {
    ChangeWindowMode(1);
    std::remove("Log.txt");
    return InitializeEngine();
}

// The whole suite shares one running engine; each test leaves the device state as it found it
// by resetting it in TearDown.
class RunningBackend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartEngine(), 0); }
    static void TearDownTestSuite() { ShutdownEngine(); }
    void TearDown() override {
        for (auto* object : m_textures) D3D11Release(object);
        for (auto* object : m_views) D3D11Release(object);
        for (auto* object : m_targets) D3D11Release(object);
        ResetDeviceState();
    }

    // A w x h RGBA8 texture usable as target and source, filled with `pixels` (RGBA, red low)
    // when given.
    ID3D11Texture2D* MakeTexture(int w, int h, const std::vector<uint32_t>* pixels = nullptr) {
        D3D11_TEXTURE2D_DESC desc{static_cast<UINT>(w), static_cast<UINT>(h), 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0},
                                  D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, 0};
        D3D11_SUBRESOURCE_DATA data{pixels ? pixels->data() : nullptr, static_cast<UINT>(w * 4), 0};
        ID3D11Texture2D* texture = nullptr;
        EXPECT_EQ(D3D11Device_CreateTexture2D(&desc, pixels ? &data : nullptr, &texture, 0), S_OK);
        m_textures.push_back(texture);
        return texture;
    }
    ID3D11ShaderResourceView* ViewOf(ID3D11Texture2D* texture) {
        ID3D11ShaderResourceView* view = nullptr;
        EXPECT_EQ(D3D11Device_CreateShaderResourceView(texture, nullptr, &view, 0), S_OK);
        m_views.push_back(view);
        return view;
    }
    ID3D11RenderTargetView* TargetOf(ID3D11Texture2D* texture) {
        ID3D11RenderTargetView* view = nullptr;
        EXPECT_EQ(D3D11Device_CreateRenderTargetView(texture, nullptr, &view, 0), S_OK);
        m_targets.push_back(view);
        return view;
    }
    void Fill(ID3D11RenderTargetView* target, float r, float g, float b, float a) {
        const float colour[4] = {r, g, b, a};
        D3D11Context_ClearRenderTargetView(target, colour, 0);
    }
    static std::vector<uint32_t> Read(ID3D11Texture2D* texture) {
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        std::vector<uint32_t> pixels(desc.Width * desc.Height);
        EXPECT_EQ(QvD3D11ReadSubresource(texture, 0, pixels.data(), pixels.size() * 4, 0), S_OK);
        return pixels;
    }
    // Draws into a w x h target: the 2D transform, viewport and target are set for it.
    void UseTarget(ID3D11Texture2D* texture, ID3D11RenderTargetView* target, int w, int h) {
        D3D11_SetRenderTarget(0, texture, target);
        D3D11_SetDepthStencilView(nullptr);
        D3D11_SetViewport(D3D11_VIEWPORT{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1});
        Matrix4 screen{};
        screen.m[0][0] = 2.0f / static_cast<float>(w);
        screen.m[1][1] = -2.0f / static_cast<float>(h);
        screen.m[2][2] = 1.0f;
        screen.m[3][0] = -1.0f;
        screen.m[3][1] = 1.0f;
        screen.m[3][3] = 1.0f;
        D3D11_SetBaseMatrix(0, screen);
    }

    std::vector<ID3D11Texture2D*> m_textures;
    std::vector<ID3D11ShaderResourceView*> m_views;
    std::vector<ID3D11RenderTargetView*> m_targets;
};

inline uint8_t Channel(uint32_t pixel, int c) { return static_cast<uint8_t>(pixel >> (8 * c)); }
inline uint32_t Rgba(int r, int g, int b, int a) {
    return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(a) << 24;
}
// Vertex colours are stored blue, green, red, alpha.
inline uint32_t VertexColour(int r, int g, int b, int a) {
    return static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 |
           static_cast<uint32_t>(a) << 24;
}

// Every `needles` entry appears in `text` in this order; reports the first one missing.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& needle : needles) {
        size_t found = text.find(needle, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << needle << "\"";
        at = found + needle.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qvgfx
