// The viewer's frame without the device: clear, camera, model placement and rotation, the
// model drawn, present, at 640 x 480 headless. Prints wall and CPU milliseconds per frame; the
// drawing threads come from QV_RASTER_THREADS (run it once with 1 and once with 2).
// usage: bench_model_frame [MODEL] [FRAMES]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/core/QvSystem.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/model/QvModel.h"
#include "engine/window/QvWindow.h"

namespace {
double Seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A slowly turning rotation, as the device's lines give.
Matrix4 Turn(int frame) {
    const float angle = static_cast<float>(frame) * 0.01f;
    Matrix4 y = MakeRotationY(angle), x = MakeRotationX(angle * 0.5f);
    return MakeProduct(x, y);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (argv[1][0] == '-')) {
        std::puts("usage: bench_model_frame [MODEL] [FRAMES]\n"
                  "Times the viewer's frame (clear, model, present) headless; QV_RASTER_THREADS sets the\n"
                  "drawing threads.");
        return 0;
    }
    const char* path = argc > 1 ? argv[1] : "3dtest.qm1";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 2000;
    ChangeWindowMode(1);
    if (InitializeEngine() < 0) return 1;
    const int model = LoadModelFile(path);
    if (model < 0) {
        std::fprintf(stderr, "bench_model_frame: cannot load %s\n", path);
        ShutdownEngine();
        return 1;
    }
    SelectDrawTarget(SCREEN_BACK);
    auto frame = [&](int i) {
        ClearDrawTarget(nullptr);
        PlaceCamera(Vector3{0, 0, -600}, 0, 0, 0);
        SetModelPosition(model, Vector3{0, 0, 0});
        SetModelRotationMatrix(model, Turn(i));
        DrawModel(model);
        PresentFrame();
    };
    for (int i = 0; i < 50; ++i) frame(i);   // warm-up: shaders, layouts, buffers
    const double wall = Seconds(CLOCK_MONOTONIC), cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < frames; ++i) frame(i);
    const double wallMs = (Seconds(CLOCK_MONOTONIC) - wall) * 1000.0 / frames;
    const double cpuMs = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) * 1000.0 / frames;
    const char* threads = std::getenv("QV_RASTER_THREADS");
    std::printf("threads %s: %d frames, wall ms/frame %.3f, cpu ms/frame %.3f\n", threads ? threads : "auto", frames,
                wallMs, cpuMs);
    ShutdownEngine();
    return 0;
}
