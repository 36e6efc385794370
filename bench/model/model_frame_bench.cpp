// The viewer's frame headless at 640 x 480: clear, camera, model placement and rotation, the
// model drawn, the two text lines (76 and 40 characters), present. Run side by side: the
// device executing each call before it returns (serial) and recording commands for its drawing
// thread (deferred), with one and two raster threads; also the two text lines alone. Prints
// wall milliseconds per frame, the process's CPU milliseconds and the calling thread's.
// usage: bench_model_frame [MODEL] [FRAMES]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/system/QvSystem.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/model/QvModel.h"
#include "engine/window/QvWindow.h"
#include "platform/d3d11/QvD3D11.h"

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

// What the viewer shows: the device's 76-character answer and the 40-character button line.
const char kLine[] = "D 0.9990 0.0200 -0.0300 0.0100 B0000 T00123456 S0042 C7F ok ok ok ok ok ok ok";
const char kButtons[] = "buttons: 1 0 0 1 0 0 0 0  pressed 2 of 8 ";
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (argv[1][0] == '-')) {
        std::puts("usage: bench_model_frame [MODEL] [FRAMES]\n"
                  "Times the viewer's frame (clear, model, two text lines, present) headless, with the device\n"
                  "serial and deferred on one and two raster threads, and the text lines alone.");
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
    const uint32_t white = MakeColorValue(255, 255, 255);
    auto frame = [&](int i, bool withModel) {
        ClearDrawTarget(nullptr);
        if (withModel) {
            PlaceCamera(Vector3{0, 0, -600}, 0, 0, 0);
            SetModelPosition(model, Vector3{0, 0, 0});
            SetModelRotationMatrix(model, Turn(i));
            DrawModel(model);
        }
        DrawTextAt(10, 3, kLine, white, 0);
        DrawTextAt(10, 19, kButtons, white, 0);
        PresentFrame();
    };
    struct Run {
        const char* label;
        bool deferred;
        int threads;
        bool withModel;
    };
    const Run runs[] = {
        {"serial, 1 thread", false, 1, true},   {"deferred, 1 thread", true, 1, true},
        {"serial, 2 threads", false, 2, true},  {"deferred, 2 threads", true, 2, true},
        {"text only, serial, 1 thread", false, 1, false},
    };
    std::printf("%d frames of 640 x 480 (ms per frame)       wall    process cpu   caller cpu\n", frames);
    for (const Run& run : runs) {
        QvD3D11SetDeferredExecution(run.deferred);
        QvD3D11SetRasterThreads(run.threads);
        for (int i = 0; i < 50; ++i) frame(i, run.withModel);   // warm-up: shaders, layouts, buffers, glyphs
        const double wall = Seconds(CLOCK_MONOTONIC), cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID),
                     caller = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < frames; ++i) frame(i, run.withModel);
        const double wallMs = (Seconds(CLOCK_MONOTONIC) - wall) * 1000.0 / frames;
        const double cpuMs = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) * 1000.0 / frames;
        const double callerMs = (Seconds(CLOCK_THREAD_CPUTIME_ID) - caller) * 1000.0 / frames;
        std::printf("%-40s %9.3f %12.3f %12.3f\n", run.label, wallMs, cpuMs, callerMs);
    }
    QvD3D11SetDeferredExecution(true);
    QvD3D11SetRasterThreads(0);
    ShutdownEngine();
    return 0;
}
