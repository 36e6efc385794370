// The viewer in a real X window (Xvfb), where presents wait for the display: a replay keeps the
// recorded pace, and key presses shorter than a frame still count. Skipped when Xvfb or xdotool
// is not installed.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>

#include "QvFakeDevice.h"
#include "QvProcess.h"

namespace {

using qvtest::StatisticIn;

size_t ScreenshotCount(const std::string& directory) {
    size_t count = 0;
    if (DIR* folder = opendir(directory.c_str())) {
        while (dirent* entry = readdir(folder)) count += std::string(entry->d_name).rfind("viewer-", 0) == 0;
        closedir(folder);
    }
    return count;
}

// A 2 s recording of 144 answers a second plays in 2 s over the speed, though the window shows
// only about 60 frames a second: the answers a frame could not show are counted, not delayed.
TEST(WindowReplay, KeepsTheRecordedPace) {
    if (!qvtest::CanUseRealWindows()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    qvtest::XvfbServer server;
    ASSERT_GT(server.display.size(), 1u);
    const std::string directory = qvtest::Folder("window-replay");
    qvtest::CopySampleModelInto(directory);
    const int answers = 289;  // 288 gaps of 6944 µs: 2.0 s
    qvtest::WriteFile(directory + "/fast.rec", qvtest::RecordingOf(qvtest::WithChecksum(qvtest::kValidBody), answers, 6944));
    for (const char* speed : {"1", "4"}) {
        qvtest::WindowedViewer viewer = qvtest::StartInWindow(server.display, {"--replay", "fast.rec", "--speed", speed, "--stats"}, directory);
        const std::string err = qvtest::ReadAll(viewer.child.err);
        EXPECT_EQ(qvtest::Wait(viewer.child), 0) << err;
        close(viewer.child.out);
        close(viewer.child.err);
        const double target = 2.0 / std::atof(speed);
        EXPECT_NEAR(StatisticIn(err, "replay target seconds"), target, 0.001) << err;
        EXPECT_NEAR(StatisticIn(err, "replay seconds"), target, target * 0.05) << speed << "\n" << err;
        EXPECT_EQ(StatisticIn(err, "valid lines"), answers);
        EXPECT_EQ(StatisticIn(err, "frames"), answers) << "a replay counts its recorded answers";
        // A 60 Hz display shows at most about 60 frames a second (a few more for the first).
        const double notDrawn = StatisticIn(err, "replay answers not drawn");
        EXPECT_GE(notDrawn, answers - target * 75 - 5) << err;
        EXPECT_LT(notDrawn, answers);
    }
}

// At about ten frames a second (the device's pace at 7600 baud), three F12 presses of 10 ms
// each, all between frames, save three pictures.
TEST(WindowKeys, ShortPressesBetweenFramesCount) {
    if (!qvtest::CanUseRealWindows()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    qvtest::XvfbServer server;
    ASSERT_GT(server.display.size(), 1u);
    qvtest::DeviceSimulator device({"--baud", "7600"});
    const std::string directory = qvtest::Folder("window-keys");
    qvtest::CopySampleModelInto(directory);
    // The frame limit ends the viewer even if Escape never arrives (about a minute).
    qvtest::WindowedViewer viewer = qvtest::StartInWindow(server.display, {"--frames", "600", "--stats", device.port}, directory);
    ASSERT_FALSE(viewer.window.empty());
    for (int i = 0; i < 3; ++i) {
        viewer.Press("F12", 0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    for (int i = 0; i < 100 && ScreenshotCount(directory) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    viewer.Press("Escape");
    const std::string out = qvtest::ReadAll(viewer.child.out);
    const std::string err = qvtest::ReadAll(viewer.child.err);
    EXPECT_EQ(qvtest::Wait(viewer.child), 0) << err;
    close(viewer.child.out);
    close(viewer.child.err);
    EXPECT_EQ(ScreenshotCount(directory), 3u) << out << err;
    EXPECT_EQ(qvtest::CountOccurrences(out, "screenshot: viewer-"), 3u) << out;
    // Ten frames a second: the presses fell between frames.
    EXPECT_LT(StatisticIn(err, "frames per second"), 20) << err;
}

}  // namespace
