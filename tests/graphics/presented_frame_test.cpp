// A frame cleared and presented by the engine, read back from a real X window (Xvfb), before
// and after a screen-mode change. The
// offscreen driver the suites run under shows nothing, so the check runs in a child copy of this
// program on its own Xvfb display. Skipped when Xvfb is not installed.
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "GraphicsTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvDrawScreen.h"
#include "platform/win32/QvUser32.h"
#include "viewer/QvProcess.h"
// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// libX11 is already loaded by SDL's X11 driver: bind the two calls needed at run time.
struct XCalls {
    decltype(&XGetImage) getImage = nullptr;
    decltype(&XSync) sync = nullptr;
    bool Bind() {
        void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!library) library = dlopen("libX11.so.6", RTLD_NOW);
        if (!library) return false;
        getImage = reinterpret_cast<decltype(getImage)>(dlsym(library, "XGetImage"));
        sync = reinterpret_cast<decltype(sync)>(dlsym(library, "XSync"));
        return getImage && sync;
    }
};

// The window's pixel at (x, y) as 0xRRGGBB, or -1 when the server gave nothing.
long WindowPixel(const XCalls& x, SDL_Window* window, int px, int py) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return -1;
    x.sync(info.info.x11.display, False);
    XImage* image = x.getImage(info.info.x11.display, info.info.x11.window, px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return -1;
    unsigned long p = image->f.get_pixel(image, 0, 0);
    auto channel = [&](unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return static_cast<long>((p >> shift) & 0xFF);
    };
    long rgb = channel(image->red_mask) << 16 | channel(image->green_mask) << 8 | channel(image->blue_mask);
    image->f.destroy_image(image);
    return rgb;
}

// Run in the child on the Xvfb display.
TEST(DISABLED_PresentedFrameChild, ShowsTheBackgroundColour) {
    XCalls x;
    ASSERT_EQ(qvgfx::StartEngine(), 0);
    ASSERT_TRUE(x.Bind());
    SetBackgroundColour(30, 90, 200, 255);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    SDL_Window* window = QvSdlWindowFromHwnd(GetMainWindowHandle());
    ASSERT_NE(window, nullptr);
    long shown = -1;
    for (int i = 0; i < 100 && shown != 0x1E5AC8; ++i) {
        ASSERT_EQ(ClearDrawTarget(nullptr), 0);
        ASSERT_EQ(PresentFrame(), 0);
        PumpWindowMessages();
        shown = WindowPixel(x, window, 320, 240);
        if (shown != 0x1E5AC8) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(shown, 0x1E5AC8);
    EXPECT_EQ(WindowPixel(x, window, 3, 477), 0x1E5AC8);

    // A new screen mode: the same window grows to the 800 x 600 screen and shows it whole.
    ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
    ASSERT_EQ(QvSdlWindowFromHwnd(GetMainWindowHandle()), window);
    SetBackgroundColour(200, 40, 10, 255);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    shown = -1;
    for (int i = 0; i < 100 && shown != 0xC8280A; ++i) {
        ASSERT_EQ(ClearDrawTarget(nullptr), 0);
        ASSERT_EQ(PresentFrame(), 0);
        PumpWindowMessages();
        shown = WindowPixel(x, window, 795, 595);
        if (shown != 0xC8280A) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(shown, 0xC8280A);
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    ShutdownEngine();
}

TEST(PresentedFrame, XServerShowsTheClearedBackScreen) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    qvtest::Child server = qvtest::Spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    std::string display = ":" + qvtest::ReadLine(server.out);
    ASSERT_GT(display.size(), 1u);
    std::string directory = qvtest::ScratchDirectory() + "/presented";
    mkdir(directory.c_str(), 0700);
    setenv("DISPLAY", display.c_str(), 1);
    const char* saved = std::getenv("SDL_VIDEODRIVER");
    std::string driver = saved ? saved : "";
    setenv("SDL_VIDEODRIVER", "x11", 1);   // the child's test support would pick offscreen otherwise
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    qvtest::Child child = qvtest::Spawn(self, {"--gtest_filter=DISABLED_PresentedFrameChild.*",
                                               "--gtest_also_run_disabled_tests"}, directory);
    if (driver.empty()) unsetenv("SDL_VIDEODRIVER");
    else setenv("SDL_VIDEODRIVER", driver.c_str(), 1);
    unsetenv("DISPLAY");
    std::string output = qvtest::ReadAll(child.out);
    EXPECT_EQ(qvtest::Wait(child), 0) << output << qvtest::ReadAll(child.err);
    kill(server.pid, SIGTERM);
    qvtest::Wait(server);
    close(child.out);
    close(child.err);
    close(server.out);
    close(server.err);
}

}  // namespace
