// The telemetry viewer: polls a serial motion and joystick device once per frame and shows the
// device's orientation and buttons.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/QvViewerDevice.h"
#include "app/QvViewerProtocol.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvSystem.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/QvScreenCapture.h"
#include "engine/image/QvBaseImage.h"
#include "engine/input/QvInput.h"
#include "engine/model/QvModel.h"
#include "engine/window/QvWindow.h"
#include "platform/win32/QvKernel.h"
#include "platform/win32/QvUser32.h"

namespace {

// ============================================================================================
// command line
// ============================================================================================
const char kUsage[] =
    "usage: viewer [options] [PORT]\n"
    "\n"
    "Shows the orientation and buttons of a serial motion and joystick device.\n"
    "PORT is the serial port: COM3 (/dev/ttyS2), ttyUSB0 (/dev/ttyUSB0) or a path such as\n"
    "/dev/ttyACM0, /dev/serial/by-id/usb-...-if00-port0 or a pseudo-terminal. Default: COM19.\n"
    "When the port cannot be opened the viewer says why and runs without a device.\n"
    "\n"
    "options:\n"
    "  --frames N   end after N frames (0 = run until Escape or the window is closed)\n"
    "  --stats      print frame statistics to standard error at the end\n"
    "  --screenshot FILE  write the last drawn frame to FILE (binary PPM) at the end\n"
    "  --help       show this text\n"
    "\n"
    "Escape or closing the window ends the program. Without a display, run it with\n"
    "SDL_VIDEODRIVER=offscreen.\n";

struct ViewerOptions {
    const char* portName;
    long frameLimit;
    bool stats;
    const char* screenshot;
};

// Returns -1 to go on, or the exit status to end with at once.
int ParseArguments(int argc, char** argv, ViewerOptions* options) {
    options->portName = "COM19";
    options->frameLimit = 0;
    options->screenshot = nullptr;
    options->stats = false;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argument, "--screenshot") == 0 && i + 1 < argc) {
            options->screenshot = argv[++i];
        } else if (std::strcmp(argument, "--stats") == 0) {
            options->stats = true;
        } else if (std::strcmp(argument, "--frames") == 0 && i + 1 < argc) {
            char* end = nullptr;
            options->frameLimit = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || options->frameLimit < 0) {
                std::fprintf(stderr, "viewer: --frames needs a count, not '%s'\n%s", argv[i], kUsage);
                return 2;
            }
        } else if (argument[0] == '-' && argument[1] != '\0') {
            std::fprintf(stderr, "viewer: unknown option '%s'\n%s", argument, kUsage);
            return 2;
        } else if (!portGiven) {
            // The first argument names the port; further ones are ignored.
            portGiven = true;
            options->portName = argument;
        }
    }
    return -1;
}

// ============================================================================================
// the frame
// ============================================================================================
constexpr DWORD kIdleFrameMs = 16;
constexpr char kModelFile[] = "3dtest.qm1";

struct FrameStatistics {
    long frames;
    long validLines;
    double firstPollSeconds;
};

double Seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The last drawn frame, kept when a screenshot was asked for.
struct Screenshot {
    const char* path;
    std::vector<uint8_t> rgb;
    int width, height;
};

void CaptureFrame(Screenshot* shot) {
    if (!shot->path) return;
    int width = 0, height = 0;
    GetDrawTargetSize(&width, &height);
    shot->rgb.resize(static_cast<size_t>(width) * height * 3);
    if (ReadDrawTargetRgb(shot->rgb.data(), width, height) != 0) {
        shot->rgb.clear();
        return;
    }
    shot->width = width;
    shot->height = height;
}

void WriteScreenshot(const Screenshot& shot) {
    if (!shot.path) return;
    if (shot.rgb.empty()) {
        std::fprintf(stderr, "viewer: no frame was drawn; %s not written\n", shot.path);
        return;
    }
    FILE* file = std::fopen(shot.path, "wb");
    if (!file || std::fprintf(file, "P6\n%d %d\n255\n", shot.width, shot.height) < 0 ||
        std::fwrite(shot.rgb.data(), 1, shot.rgb.size(), file) != shot.rgb.size()) {
        std::fprintf(stderr, "viewer: could not write %s\n", shot.path);
    }
    if (file) std::fclose(file);
}

// Draws what a valid line shows: the model turned by the device's orientation and the two text
// lines, the raw answer and the buttons, in white with the default font.
void DrawFrame(int model, const SerialLine& parsed, char* line, Screenshot* shot) {
    ClearDrawTarget(nullptr);
    PlaceCamera(Vector3{0.0f, 0.0f, -600.0f}, 0.0f, 0.0f, 0.0f);
    SetModelPosition(model, Vector3{0.0f, 0.0f, 0.0f});
    float rotation[4][4];
    SerialLineRotation(parsed, rotation);
    Matrix4 matrix;
    std::memcpy(matrix.m, rotation, sizeof matrix.m);
    SetModelRotationMatrix(model, matrix);
    DrawModel(model);
    const uint32_t white = MakeColorValue(255, 255, 255);
    DrawTextAt(10, 3, SerialLineDisplayText(line), white, 0);
    char buttonText[kLineBufferSize];
    FormatButtonText(parsed, buttonText, sizeof(buttonText));
    DrawTextAt(10, 19, buttonText, white, 0);
    CaptureFrame(shot);
    PresentFrame();
}

// Without a device nothing paces the loop: wait for the window's next message, at most about
// one display frame, so that an idle viewer does not spin a core while Escape and closing still
// take effect at once.
void WaitForWindowMessage(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    MSG message;
    while (!PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && GetTickCount() - start < milliseconds) Sleep(1);
}

// Says on standard error why the engine did not start (the log has the details).
void ReportStartFailure() {
    const int code = GetLastEngineErrorCode();
    if (code == 0x01010002)
        std::fputs("viewer: another viewer is already running; only one can run at a time\n", stderr);
    else
        std::fprintf(stderr, "viewer: the engine could not start (error 0x%08X); see Log.txt\n", static_cast<unsigned>(code));
}

}  // namespace

int main(int argc, char** argv) {
    double startWall = Seconds(CLOCK_MONOTONIC);
    ViewerOptions options;
    int early = ParseArguments(argc, argv, &options);
    if (early >= 0) return early;

    ChangeWindowMode(1);
    if (InitializeEngine() < 0) {
        ReportStartFailure();
        return -1;
    }
    StopPollsOnSignals();

    HANDLE port = OpenDevice(options.portName);
    const int model = LoadModelFile(kModelFile);
    if (model < 0) {
        std::fprintf(stderr, "viewer: the model %s could not be loaded; running without it (see Log.txt)\n", kModelFile);
        LogFormat(u"モデルファイル %S を読み込めませんでした。モデルなしで続けます", kModelFile);
    }
    SelectDrawTarget(SCREEN_BACK);

    FrameStatistics statistics{0, 0, -1.0};
    Screenshot shot{options.screenshot, {}, 0, 0};
    double startCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    double loopStart = Seconds(CLOCK_MONOTONIC);
    char line[kLineBufferSize];
    if (PumpWindowMessages() == 0) {
        for (;;) {
            if (IsKeyDown(KEY_INPUT_ESCAPE)) break;
            if (port) {
                if (statistics.firstPollSeconds < 0) statistics.firstPollSeconds = Seconds(CLOCK_MONOTONIC) - startWall;
                SerialLine parsed;
                if (PollDevice(port, line, &parsed)) {
                    statistics.validLines++;
                    DrawFrame(model, parsed, line, &shot);
                }
            } else {
                WaitForWindowMessage(kIdleFrameMs);
            }
            statistics.frames++;
            if (options.frameLimit && statistics.frames >= options.frameLimit) break;
            if (PumpWindowMessages() != 0) break;
        }
    }
    double loopSeconds = Seconds(CLOCK_MONOTONIC) - loopStart;
    double cpuSeconds = Seconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;

    WriteScreenshot(shot);
    ShutdownEngine();
    if (port) {
        CloseHandle(port);
        port = nullptr;
    }
    if (options.stats) {
        std::fprintf(stderr,
                     "frames: %ld\nvalid lines: %ld\nloop seconds: %.3f\nframes per second: %.2f\n"
                     "cpu ms per frame: %.4f\n",
                     statistics.frames, statistics.validLines, loopSeconds,
                     loopSeconds > 0 ? statistics.frames / loopSeconds : 0.0,
                     statistics.frames ? cpuSeconds * 1000.0 / statistics.frames : 0.0);
        if (statistics.firstPollSeconds < 0) std::fputs("first poll ms: none (no device was polled)\n", stderr);
        else std::fprintf(stderr, "first poll ms: %.1f\n", statistics.firstPollSeconds * 1000.0);
    }
    return 0;
}
