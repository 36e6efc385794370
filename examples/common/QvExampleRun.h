// What the examples share: the options --frames N and --screenshot FILE, the window set-up,
// and the end of a frame (present, pace, screenshot, Escape and closing the window).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/QvScreenCapture.h"
#include "engine/input/QvInput.h"
#include "engine/window/QvWindow.h"
#include "platform/win32/QvKernel.h"

struct ExampleRun {
    long frameLimit = 0;             // 0: until Escape or the window is closed
    const char* screenshot = nullptr;  // binary PPM of the last frame, written at the end
    long frames = 0;
    bool lastFrame = false;          // set by a program to make the frame being drawn its last
    bool helpShown = false;          // --help was given: the usage was printed
    DWORD frameStart = 0;
};

// The options every example takes, for its usage text.
#define EXAMPLE_COMMON_OPTIONS                                                        \
    "  --frames N         end after N frames (default: until Escape or the window is closed)\n" \
    "  --screenshot FILE  write the last frame to FILE as binary PPM\n"                \
    "  --help             show this text\n"

// Takes --frames N, --screenshot FILE and --help out of the command line; the other arguments
// are left in `rest` in their order. Returns false on a bad value (with a message) and after
// printing `usage` for --help (run->helpShown set).
inline bool ParseExampleOptions(int argc, char** argv, const char* usage, ExampleRun* run,
                                std::vector<const char*>* rest) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            run->helpShown = true;
            return false;
        } else if (std::strcmp(argv[i], "--frames") == 0 && hasValue) {
            char* end = nullptr;
            run->frameLimit = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || run->frameLimit < 0) {
                std::fprintf(stderr, "%s: --frames needs a number of frames, not '%s'\n", argv[0], argv[i]);
                return false;
            }
        } else if (std::strcmp(argv[i], "--screenshot") == 0 && hasValue) {
            run->screenshot = argv[++i];
        } else {
            rest->push_back(argv[i]);
        }
    }
    return true;
}

// Opens the engine's window with `title`. Returns false (with a message) when it cannot start.
inline bool StartExample(const char16_t* title, const char16_t* className) {
    ChangeWindowMode(1);
    SetMainWindowText(title);
    SetMainWindowClassName(className);
    if (InitializeEngine() < 0) {
        std::fputs("the engine could not start; see Log.txt\n", stderr);
        return false;
    }
    SelectDrawTarget(SCREEN_BACK);
    return true;
}

// Writes the draw target as binary PPM. Returns 0 or -1.
inline int WriteScreenshot(const char* path) {
    int width = 0, height = 0;
    GetDrawTargetSize(&width, &height);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    if (width <= 0 || height <= 0 || ReadDrawTargetRgb(rgb.data(), width, height) != 0) return -1;
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return -1;
    std::fprintf(file, "P6\n%d %d\n255\n", width, height);
    const bool written = std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    return std::fclose(file) == 0 && written ? 0 : -1;
}

// Ends a drawn frame: takes the screenshot on the last one (the frame limit's, or one the
// program marked with lastFrame), presents it, keeps to about 60
// frames per second (an offscreen window does not wait for a display) and pumps the window's
// messages. Returns false when the program is to end.
inline bool EndExampleFrame(ExampleRun* run) {
    ++run->frames;
    const bool last = run->lastFrame || (run->frameLimit > 0 && run->frames >= run->frameLimit);
    if (last && run->screenshot && WriteScreenshot(run->screenshot) != 0)
        std::fprintf(stderr, "could not write %s\n", run->screenshot);
    PresentFrame();
    const DWORD spent = GetTickCount() - run->frameStart;
    if (spent < 16) Sleep(16 - spent);
    run->frameStart = GetTickCount();
    return !last && PumpWindowMessages() == 0 && !IsKeyDown(KEY_INPUT_ESCAPE);
}
