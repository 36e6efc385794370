// The viewer in a real X window (Xvfb): shown at 640 x 480, polling, its two text lines on the
// window as the X server holds it, and ended by an Escape key press delivered by the X server.
// Skipped when Xvfb, xdotool or ImageMagick's import is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "QvPicture.h"
#include "QvProcess.h"

namespace {

TEST(RealWindow, ShowsPollsDrawsItsTextAndEndsOnEscape) {
    if (!qvtest::Installed("Xvfb") || !qvtest::Installed("xdotool") || !qvtest::Installed("import"))
        GTEST_SKIP() << "Xvfb, xdotool or import not installed";
    qvtest::XvfbServer server;
    const std::string display = server.display;
    ASSERT_GT(display.size(), 1u);

    qvtest::DeviceSimulator device({"--baud", "115200"});
    std::string directory = qvtest::ScratchDirectory() + "/xvfb";
    mkdir(directory.c_str(), 0700);
    setenv("DISPLAY", display.c_str(), 1);
    const char* savedDriver = std::getenv("SDL_VIDEODRIVER");
    std::string driver = savedDriver ? savedDriver : "";
    unsetenv("SDL_VIDEODRIVER");
    // A frame limit ends the viewer even if the key never arrives (about a minute at 149 fps).
    qvtest::Child viewer = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"--frames", "9000", "--stats", device.port}, directory);
    if (!driver.empty()) setenv("SDL_VIDEODRIVER", driver.c_str(), 1);

    std::string window;
    for (int i = 0; i < 100 && window.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window = qvtest::RunCapture("DISPLAY=" + display + " xdotool search --name '^Qvora$' 2>/dev/null | head -n 1");
    }
    ASSERT_FALSE(window.empty()) << "no window appeared";
    // Start-up can show a first window briefly before the one that stays: look again once the
    // viewer runs, and take the newest.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string settled = qvtest::RunCapture("DISPLAY=" + display + " xdotool search --name '^Qvora$' 2>/dev/null | tail -n 1");
    if (!settled.empty()) window = settled;
    window.erase(window.find_last_not_of("\n") + 1);
    std::string geometry = qvtest::RunCapture("DISPLAY=" + display + " xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 640x480"), std::string::npos) << geometry;

    // Start-up clears and presents a few frames after the window appears (each waiting for the
    // display): press only once the engine is up.
    for (int i = 0; i < 200 && qvtest::ReadLog(directory + "/Log.txt").find("Qvoraの初期化処理終了") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The window's own pixels, grabbed from the X server: the device line from (10, 3) and the
    // buttons from (10, 19), nothing left of x 10, and nothing below the text (the scratch
    // directory has no model). Frames before the first valid answer show no text: grab again.
    qvtest::Picture grabbed;
    std::string importOutput;
    const std::string grab = directory + "/window.ppm";
    for (int i = 0; i < 40; ++i) {
        importOutput = qvtest::RunCapture("DISPLAY=" + display + " import -window " + window + " -depth 8 ppm:" + grab + " 2>&1");
        grabbed = qvtest::ReadPpm(grab);
        if (grabbed.width == 640 && grabbed.height == 480 && grabbed.Lit(10, 19, 640, 35) > 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(grabbed.width, 640) << importOutput;
    ASSERT_EQ(grabbed.height, 480);
    EXPECT_GT(grabbed.Lit(10, 3, 640, 19), 200) << "the device line";
    EXPECT_GT(grabbed.Lit(10, 19, 640, 35), 200) << "the button line";
    EXPECT_EQ(grabbed.Lit(0, 0, 10, 40), 0);
    EXPECT_EQ(grabbed.Lit(0, 40, 640, 480), 0);

    // Hold Escape long enough for a frame to see it: a press and release between two keyboard
    // refreshes is never seen, and a loaded machine can stretch a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    qvtest::RunCapture("DISPLAY=" + display + " xdotool windowfocus " + window + " keydown --window " + window +
               " Escape sleep 0.5 keyup --window " + window + " Escape 2>/dev/null");
    std::string err = qvtest::ReadAll(viewer.err);
    EXPECT_EQ(qvtest::Wait(viewer), 0) << err;
    close(viewer.out);
    close(viewer.err);
    EXPECT_NE(err.find("valid lines: "), std::string::npos);
    EXPECT_EQ(err.find("valid lines: 0\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("frames: 9000\n"), std::string::npos) << "Escape was not seen";
    unsetenv("DISPLAY");
}

}  // namespace
