// Engine-side cost of the Direct3D 11 back-end's immediate path: a frame of 1,000 textured 2D
// quads whose texture changes every 10 quads, through the state cache, the batch, the flush and
// the state application. The device's draws are discarded so that only the engine's work (and
// the device's state calls) is timed; a second run keeps rasterisation for comparison. Also an
// empty frame: clearing the back screen and presenting it.
//
//   bench_graphics [Google Benchmark options]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/window/QvWindow.h"

namespace {
constexpr int kQuads = 1000;
constexpr int kQuadsPerTexture = 10;
constexpr int kTextures = kQuads / kQuadsPerTexture;

std::vector<ID3D11ShaderResourceView*> g_Views;
std::vector<ID3D11Texture2D*> g_Textures;

void MakeTextures() {
    std::vector<uint32_t> pixels(16 * 16, 0xFF8040C0u);
    for (int i = 0; i < kTextures; ++i) {
        D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_SHADER_RESOURCE, 0, 0};
        D3D11_SUBRESOURCE_DATA data{pixels.data(), 64, 0};
        ID3D11Texture2D* texture = nullptr;
        ID3D11ShaderResourceView* view = nullptr;
        D3D11Device_CreateTexture2D(&desc, &data, &texture, 0);
        D3D11Device_CreateShaderResourceView(texture, nullptr, &view, 0);
        g_Textures.push_back(texture);
        g_Views.push_back(view);
    }
}

void ReleaseTextures() {
    for (auto*& view : g_Views) D3D11Release(view);
    for (auto*& texture : g_Textures) D3D11Release(texture);
}

// One immediate quad as the 2D drawing code issues it: texture and shader through the cache,
// then six vertices into the batch.
inline void DrawQuad(int i, ID3D11PixelShader* shader) {
    D3D11_SetTexture(0, g_Views[i / kQuadsPerTexture]);
    D3D11_SetPixelShader(shader);
    D3D11_SetBlendMode(1);
    auto* v = static_cast<Vertex2DTex*>(ReserveStandardVertices(LAYOUT_VERTEX2D_TEX, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 6));
    if (!v) return;
    float x = static_cast<float>((i * 7) % 600), y = static_cast<float>((i * 13) % 440);
    const uint32_t colour = 0xFFFFFFFFu;
    v[0] = Vertex2DTex{x, y, 0.2f, 1, colour, 0, 0};
    v[1] = Vertex2DTex{x + 16, y, 0.2f, 1, colour, 1, 0};
    v[2] = Vertex2DTex{x, y + 16, 0.2f, 1, colour, 0, 1};
    v[3] = Vertex2DTex{x + 16, y, 0.2f, 1, colour, 1, 0};
    v[4] = Vertex2DTex{x + 16, y + 16, 0.2f, 1, colour, 1, 1};
    v[5] = Vertex2DTex{x, y + 16, 0.2f, 1, colour, 0, 1};
}

void QuadFrame(benchmark::State& state) {
    bool rasterise = state.range(0) != 0;
    QvD3D11DiscardDraws(!rasterise);
    ID3D11PixelShader* shader = GetTexturedPixelShader(TexturedPixelShaderIndex(0, TEXKIND_MODULATE, 0));
    for (auto _ : state) {
        for (int i = 0; i < kQuads; ++i) DrawQuad(i, shader);
        FlushStandardVertices(-1);
    }
    QvD3D11DiscardDraws(false);
    state.SetItemsProcessed(state.iterations() * kQuads);
    state.counters["ns_per_draw"] = benchmark::Counter(static_cast<double>(state.iterations()) * kQuads * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(QuadFrame)->Arg(0)->Arg(1)->ArgName("rasterise")->Unit(benchmark::kMicrosecond);

void RedundantSetter(benchmark::State& state) {
    D3D11_SetBlendMode(1);
    D3D11_SetTexture(0, g_Views[0]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(D3D11_SetBlendMode(1));
        benchmark::DoNotOptimize(D3D11_SetTexture(0, g_Views[0]));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RedundantSetter);

// An empty frame of the 640 x 480 back screen: clear and present (offscreen: the present shows
// nothing and does not wait).
void EmptyFrame(benchmark::State& state) {
    SelectDrawTarget(SCREEN_BACK);
    for (auto _ : state) {
        ClearDrawTarget(nullptr);
        PresentFrame();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EmptyFrame)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/qv_bench_graphics_XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0) return 1;
    setenv("QV_LOCK_DIR", pattern, 1);
    if (!getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    ChangeWindowMode(1);
    if (InitializeEngine() != 0) {
        std::fprintf(stderr, "bench_graphics: the engine did not start (see %s/Log.txt)\n", pattern);
        return 1;
    }
    MakeTextures();
    benchmark::RunSpecifiedBenchmarks();
    ReleaseTextures();
    ShutdownEngine();
    benchmark::Shutdown();
    return 0;
}
