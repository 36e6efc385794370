// The viewer in a real X window (Xvfb): shown at 640 x 480, polling, and ended by an Escape key
// press delivered by the X server. Skipped when Xvfb or xdotool is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "QvProcess.h"

namespace {

bool Installed(const char* program) {
    std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string RunCapture(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    pclose(pipe);
    return text;
}

TEST(RealWindow, ShowsPollsAndEndsOnEscape) {
    if (!Installed("Xvfb") || !Installed("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
    // Xvfb picks a free display and writes its number to the descriptor we give it.
    struct Server {
        qvtest::Child child;
        ~Server() {
            kill(child.pid, SIGTERM);
            qvtest::Wait(child);
            close(child.out);
            close(child.err);
        }
    } server{qvtest::Spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"})};
    std::string display = ":" + qvtest::ReadLine(server.child.out);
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
        window = RunCapture("DISPLAY=" + display + " xdotool search --name '^Qvora$' 2>/dev/null | head -n 1");
    }
    ASSERT_FALSE(window.empty()) << "no window appeared";
    // Start-up can show a first window briefly before the one that stays: look again once the
    // viewer runs, and take the newest.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string settled = RunCapture("DISPLAY=" + display + " xdotool search --name '^Qvora$' 2>/dev/null | tail -n 1");
    if (!settled.empty()) window = settled;
    window.erase(window.find_last_not_of("\n") + 1);
    std::string geometry = RunCapture("DISPLAY=" + display + " xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 640x480"), std::string::npos) << geometry;

    // Start-up clears and presents a few frames after the window appears (each waiting for the
    // display): press only once the engine is up.
    for (int i = 0; i < 200 && qvtest::ReadLog(directory + "/Log.txt").find("Qvoraの初期化処理終了") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Hold Escape long enough for a frame to see it: a press and release between two keyboard
    // refreshes is never seen, and a loaded machine can stretch a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RunCapture("DISPLAY=" + display + " xdotool windowfocus " + window + " keydown --window " + window +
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
