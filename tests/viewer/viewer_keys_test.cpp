// F12 and F1 in a real X window (Xvfb): F12 saves the presented frame as a PNG named after the
// time, F1 adds the link line under the two text lines. Skipped when Xvfb, xdotool or
// ImageMagick's import (which grabs the window as the desktop shows it) is not installed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "QvFakeDevice.h"
#include "QvPicture.h"
#include "QvProcess.h"

namespace {

std::vector<std::string> Screenshots(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* folder = opendir(directory.c_str())) {
        while (dirent* entry = readdir(folder))
            if (std::string(entry->d_name).rfind("viewer-", 0) == 0) names.push_back(entry->d_name);
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits until `count` screenshots are in the folder (up to 10 s).
std::vector<std::string> WaitForScreenshots(const std::string& directory, size_t count) {
    std::vector<std::string> names;
    for (int i = 0; i < 200 && (names = Screenshots(directory)).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return names;
}

// Pixels that differ, outside the rows [skipFrom, skipTo).
long Differing(const qvtest::Picture& a, const qvtest::Picture& b, int skipFrom = 0, int skipTo = 0) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return -1;
    long count = 0;
    for (int y = 0; y < a.height; ++y) {
        if (y >= skipFrom && y < skipTo) continue;
        for (int x = 0; x < a.width; ++x) {
            size_t at = (static_cast<size_t>(y) * a.width + x) * 3;
            count += a.rgb[at] != b.rgb[at] || a.rgb[at + 1] != b.rgb[at + 1] || a.rgb[at + 2] != b.rgb[at + 2];
        }
    }
    return count;
}

TEST(ViewerKeys, F12SavesThePresentedFrameAndF1AddsTheLinkLine) {
    if (!qvtest::Installed("Xvfb") || !qvtest::Installed("xdotool") || !qvtest::Installed("import"))
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import not installed";
    qvtest::XvfbServer server;
    const std::string display = server.display;
    ASSERT_GT(display.size(), 1u);
    const std::string x = "DISPLAY=" + display + " ";

    // One answer repeated: every frame is the same picture until F1 adds its line.
    std::string directory = qvtest::ScratchDirectory() + "/keys";
    mkdir(directory.c_str(), 0700);
    std::string line = qvtest::WithChecksum(qvtest::kValidBody);
    line.pop_back();
    std::string recording = "qvora-viewer-recording 1\n";
    for (int i = 0; i < 50; ++i) recording += std::to_string(i * 20000) + " " + line + "\\x0a\n";
    std::ofstream(directory + "/still.rec") << recording;
    for (const char* file : {"3dtest.qm1", "front.png"}) {
        std::ifstream in(qvtest::BuiltProgram(std::string("app/") + file), std::ios::binary);
        std::ofstream(directory + "/" + file, std::ios::binary) << in.rdbuf();
    }

    setenv("DISPLAY", display.c_str(), 1);
    const char* savedDriver = std::getenv("SDL_VIDEODRIVER");
    std::string driver = savedDriver ? savedDriver : "";
    unsetenv("SDL_VIDEODRIVER");
    // The frame limit ends the viewer even if no key arrives (about 3 minutes at 50 frames/s).
    qvtest::Child viewer = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"),
                                         {"--replay", "still.rec", "--loop", "--frames", "9000"}, directory);
    if (!driver.empty()) setenv("SDL_VIDEODRIVER", driver.c_str(), 1);
    unsetenv("DISPLAY");

    std::string window;
    for (int i = 0; i < 100 && window.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window = qvtest::RunCapture(x + "xdotool search --name '^Qvora$' 2>/dev/null | tail -n 1");
    }
    for (int i = 0; i < 200 && qvtest::ReadLog(directory + "/Log.txt").find("Qvoraの初期化処理終了") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string settled = qvtest::RunCapture(x + "xdotool search --name '^Qvora$' 2>/dev/null | tail -n 1");
    if (!settled.empty()) window = settled;
    window.erase(window.find_last_not_of("\n") + 1);
    ASSERT_FALSE(window.empty()) << "no window appeared";

    // What the desktop shows once the first frames are up, then F12; a key is held long
    // enough for a frame to see it.
    qvtest::Picture shown;
    for (int i = 0; i < 40 && shown.Lit(160, 90, 480, 390) < 10000; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        qvtest::RunCapture(x + "import -window " + window + " " + directory + "/window.png 2>/dev/null");
        shown = qvtest::ReadPngPicture(directory + "/window.png", true);
        if (shown.width != 640 || shown.height != 480) shown = qvtest::Picture{};
    }
    auto press = [&](const char* key) {
        qvtest::RunCapture(x + "xdotool windowfocus " + window + " keydown --window " + window + " " + key +
                   " sleep 0.5 keyup --window " + window + " " + key + " 2>/dev/null");
    };
    press("F12");
    std::vector<std::string> shots = WaitForScreenshots(directory, 1);
    press("F1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Taken within the same second the second name gets a "-2"; either way it sorts after.
    press("F12");
    shots = WaitForScreenshots(directory, 2);
    press("Escape");
    std::string out = qvtest::ReadAll(viewer.out);
    std::string err = qvtest::ReadAll(viewer.err);
    EXPECT_EQ(qvtest::Wait(viewer), 0) << err;
    close(viewer.out);
    close(viewer.err);

    ASSERT_EQ(shots.size(), 2u) << out << err;
    const std::regex name(R"(viewer-\d{8}-\d{6}(-2)?\.png)");
    for (const std::string& shot : shots) {
        EXPECT_TRUE(std::regex_match(shot, name)) << shot;
        EXPECT_NE(out.find("screenshot: " + shot + "\n"), std::string::npos) << out;
    }
    qvtest::Picture plain = qvtest::ReadPngPicture(directory + "/" + shots[0]);
    qvtest::Picture withLink = qvtest::ReadPngPicture(directory + "/" + shots[1]);
    ASSERT_EQ(plain.width, 640);
    ASSERT_EQ(plain.height, 480);
    EXPECT_EQ(Differing(plain, shown), 0) << "the saved frame is the one on the screen";
    EXPECT_GT(plain.Lit(160, 90, 480, 390), 10000);
    // The link line sits under the two text lines and changes nothing else.
    EXPECT_EQ(plain.Lit(0, 36, 640, 52), 0);
    EXPECT_GT(withLink.Lit(10, 36, 640, 52), 200);
    EXPECT_EQ(Differing(plain, withLink, 35, 52), 0);
}

}  // namespace
