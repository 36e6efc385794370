// Sprites per frame: 10,000 draws of one 32 x 32 texture with alpha, alpha-blended at random
// positions on a 640 x 480 target, cleared each frame. Timed for SDL2's software renderer
// (SDL_RenderCopy onto a 640 x 480 surface) and for the engine (DrawGraphAt into a 32-bit
// drawable graph, read back at the end of each frame so every pixel is finished) with one and
// with two rasteriser threads, and once more with the device's draws discarded (the engine's
// own cost: validation, state, vertices, batching). Prints the median and best frame times.
//
//   bench_draw2d [--frames N] [--sprites N] [--help]
#include <SDL.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/window/QvWindow.h"

namespace {
constexpr int kWidth = 640, kHeight = 480, kSprite = 32;

// Run lengths, where the command line replaces either default. main keeps both at 1 or more, and
// Time depends on that for `frames`.
struct Options {
    int frames = 30;
    int sprites = 10000;
};

// Both values are milliseconds per whole frame, not per sprite.
struct Figures {
    double median, best;
};

// Runs the callback once untimed, so first-use costs stay out of the figures, then times each of
// `frames` calls separately. After sorting, the best time is the first element and the median is
// element size / 2: with 30 frames that is index 15, the upper of the two middle values, with no
// averaging. `frames` must be at least 1, since an empty list has no front element.
Figures Time(int frames, const std::function<void()>& frame) {
    frame();   // warm-up
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        auto start = std::chrono::steady_clock::now();
        frame();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return Figures{times[times.size() / 2], times.front()};
}

// A soft disc: opaque centre fading to transparent edges.
uint32_t SpritePixel(int x, int y, int* r, int* g, int* b, int* a) {
    // 15.5 is the middle of pixel columns 0 to 31, and 16 is the radius. At (15, 15) d is about
    // 0.044 and alpha 254; at (0, 15) d is about 0.97 and alpha 15; at the corner (0, 0) d is
    // about 1.37, so alpha is 0.
    double dx = x - 15.5, dy = y - 15.5, d = std::sqrt(dx * dx + dy * dy) / 16.0;
    *r = 255;
    *g = 64 + x * 6;
    *b = 64 + y * 6;
    *a = d >= 1.0 ? 0 : static_cast<int>(255 * (1.0 - d * d));
    return 0;
}

// The fixed seed gives the same list on every call with the same count, so runs can be compared. x
// runs from -16 to 624 and y from -16 to 464, so a sprite can hang over an edge by up to half its
// size and clipping is part of the work.
std::vector<SDL_Point> Positions(int count) {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> xs(-kSprite / 2, kWidth - kSprite / 2), ys(-kSprite / 2, kHeight - kSprite / 2);
    std::vector<SDL_Point> points(count);
    for (SDL_Point& p : points) p = SDL_Point{xs(random), ys(random)};
    return points;
}

// The renderer draws straight into the `target` surface, so that surface has to outlive it. Setup
// and teardown stay outside the timed callback.
Figures RunSdl(const Options& options, const std::vector<SDL_Point>& points) {
    SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, kWidth, kHeight, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(target);
    SDL_Surface* sprite = SDL_CreateRGBSurfaceWithFormat(0, kSprite, kSprite, 32, SDL_PIXELFORMAT_ARGB8888);
    for (int y = 0; y < kSprite; ++y)
        for (int x = 0; x < kSprite; ++x) {
            int r, g, b, a;
            SpritePixel(x, y, &r, &g, &b, &a);
            // The pitch is in bytes, so it is divided by 4 to index 32-bit pixels; rows may be
            // padded beyond 32 pixels.
            static_cast<uint32_t*>(sprite->pixels)[y * (sprite->pitch / 4) + x] =
                static_cast<uint32_t>(a << 24 | r << 16 | g << 8 | b);
        }
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, sprite);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    Figures figures = Time(options.frames, [&] {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        for (int i = 0; i < options.sprites; ++i) {
            SDL_Rect destination{points[i].x, points[i].y, kSprite, kSprite};
            SDL_RenderCopy(renderer, texture, nullptr, &destination);
        }
        // SDL may queue render commands; presenting carries them out, which keeps the drawing
        // inside the frame being timed.
        SDL_RenderPresent(renderer);
    });
    SDL_DestroyTexture(texture);
    SDL_FreeSurface(sprite);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(target);
    return figures;
}

// `graph` is the sprite and `target` the drawable graph, both owned by the caller. The thread
// count set here stays in force after the return, so each call sets its own and main sets it back
// at the end.
Figures RunEngine(const Options& options, const std::vector<SDL_Point>& points, int threads, int graph, int target) {
    QvD3D11SetRasterThreads(threads);
    ID3D11Texture2D* texture = nullptr;
    GetGraphRenderTarget(target, &texture, nullptr, nullptr);
    // Allocated once outside the callback so that no frame pays for it: 640 x 480 pixels of 4
    // bytes, 1,228,800 bytes in rows of 2,560.
    std::vector<uint32_t> readBack(kWidth * kHeight);
    return Time(options.frames, [&] {
        SelectDrawTarget(target);
        ClearDrawTarget(nullptr);
        for (int i = 0; i < options.sprites; ++i) DrawGraphAt(points[i].x, points[i].y, graph, 1);
        // Batched vertices have to reach the device before the read-back, or the last sprites of
        // the frame would be missing from it.
        FlushStandardVertices(-1);
        QvD3D11ReadSubresource(texture, 0, readBack.data(), readBack.size() * 4, kWidth * 4);
    });
}
}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so "--frames abc" runs one frame.
            options.frames = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--sprites") && i + 1 < argc) {
            options.sprites = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("usage: bench_draw2d [--frames N] [--sprites N]\n"
                        "Frame time of N alpha-blended 32x32 sprites (10000 by default) on 640x480:\n"
                        "SDL2's software renderer against the engine with one and two raster threads.\n");
            // strcmp gives 0 for "--help", which exits with 0; an unknown option, or one lacking
            // its value, exits with 2.
            return std::strcmp(argv[i], "--help") ? 2 : 0;
        }
    }
    // Set before the engine starts so that SDL finds the drivers when it initialises; a value
    // already in the environment is kept.
    if (!getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    // One list serves all four runs, so they draw the same sprites in the same order.
    std::vector<SDL_Point> points = Positions(options.sprites);

    ChangeWindowMode(1);
    if (InitializeEngine() != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    BASEIMAGE image{};
    CreateARGB8Image(kSprite, kSprite, &image);
    for (int y = 0; y < kSprite; ++y)
        for (int x = 0; x < kSprite; ++x) {
            int r, g, b, a;
            SpritePixel(x, y, &r, &g, &b, &a);
            WritePixel(&image, x, y, r, g, b, a);
        }
    // The graph is made from the finished pixels, after which the image is released; the runs use
    // only the graph handle.
    int graph = CreateGraphFromBaseImage(&image, nullptr);
    FreeBaseImage(&image);
    SetGraphColourBits(32);
    int target = MakeScreen(kWidth, kHeight, 1);
    if (graph == -1 || target == -1) {
        std::fprintf(stderr, "the sprite or the target could not be made\n");
        ShutdownEngine();
        return 1;
    }

    Figures sdl = RunSdl(options, points);
    Figures one = RunEngine(options, points, 1, graph, target);
    Figures two = RunEngine(options, points, 2, graph, target);
    // The engine's own share: the same frames with the device's rasterisation discarded.
    QvD3D11DiscardDraws(true);
    // Clearing, flushing and the read-back call still happen in this run, so their cost remains in
    // the figure.
    Figures front = RunEngine(options, points, 1, graph, target);
    QvD3D11DiscardDraws(false);
    QvD3D11SetRasterThreads(0);
    std::printf("%d sprites of 32x32, alpha-blended, 640x480, %d frames (ms per frame)\n", options.sprites,
                options.frames);
    std::printf("%-34s %10s %10s\n", "", "median", "best");
    std::printf("%-34s %10.2f %10.2f\n", "SDL2 software renderer", sdl.median, sdl.best);
    std::printf("%-34s %10.2f %10.2f\n", "engine, 1 raster thread", one.median, one.best);
    std::printf("%-34s %10.2f %10.2f\n", "engine, 2 raster threads", two.median, two.best);
    std::printf("%-34s %10.2f %10.2f\n", "engine, draws discarded (own cost)", front.median, front.best);
    ReleaseGraph(target);
    ReleaseGraph(graph);
    ShutdownEngine();
    return 0;
}
