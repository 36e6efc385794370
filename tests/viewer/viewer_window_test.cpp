// The viewer in a real X window (Xvfb), where presents wait for the display: a replay keeps the
// recorded pace, and key presses shorter than a frame still count. Skipped when Xvfb or xdotool
// is not installed.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>

#include "QvFakeDevice.h"
#include "QvPicture.h"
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
        // The last answer can be due while a present waits for the display (up to a frame late),
        // and a loaded machine (two cores, a sanitizer build) may hold the process back a few
        // tens of milliseconds once; a replay paced by frames would take seconds longer.
        EXPECT_NEAR(StatisticIn(err, "replay seconds"), target, target * 0.05 + 0.05) << speed << "\n" << err;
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

// With --full-rate the device is polled as fast as the link allows while the window presents at
// the display's pace: about as many valid lines a second as offscreen, where nothing waits.
TEST(WindowFullRate, KeepsTheLinksPace) {
    if (!qvtest::CanUseRealWindows()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    qvtest::XvfbServer server;
    ASSERT_GT(server.display.size(), 1u);
    qvtest::DeviceSimulator device({"--baud", "115200"});
    const std::string directory = qvtest::Folder("window-full-rate");
    qvtest::CopySampleModelInto(directory);
    qvtest::ViewerResult offscreen = qvtest::RunViewerIn(directory, {"--full-rate", "--frames", "220", "--stats", device.port});
    ASSERT_EQ(offscreen.status, 0) << offscreen.err;
    // About 1.5 s of frames at the display's 60 a second.
    qvtest::WindowedViewer viewer = qvtest::StartInWindow(server.display, {"--full-rate", "--frames", "90", "--stats", device.port}, directory);
    const std::string err = qvtest::ReadAll(viewer.child.err);
    EXPECT_EQ(qvtest::Wait(viewer.child), 0) << err;
    close(viewer.child.out);
    close(viewer.child.err);
    EXPECT_LT(StatisticIn(err, "frames per second"), 100) << "presents waited for the display: " << err;
    const double windowRate = StatisticIn(err, "valid lines") / StatisticIn(err, "loop seconds");
    const double offscreenRate = StatisticIn(offscreen.err, "valid lines") / StatisticIn(offscreen.err, "loop seconds");
    // The goal is 95 % (bench/viewer/features.sh measures it); a test on a loaded machine
    // allows more, but far more than one line per frame.
    EXPECT_GE(windowRate, offscreenRate * 0.8) << err << offscreen.err;
    EXPECT_GT(windowRate, StatisticIn(err, "frames per second") * 1.5) << err;
}

// Space freezes the picture (shown "paused") while polling and recording go on; Space again
// resumes; F3 adds the angle line.
TEST(WindowKeys, PauseKeepsRecordingWhileThePictureStays) {
    if (!qvtest::CanUseRealWindows() || !qvtest::Installed("import")) GTEST_SKIP() << "Xvfb, xdotool or import not installed";
    qvtest::XvfbServer server;
    ASSERT_GT(server.display.size(), 1u);
    qvtest::DeviceSimulator device({"--baud", "115200"});
    const std::string directory = qvtest::Folder("window-pause");
    qvtest::CopySampleModelInto(directory);
    qvtest::WindowedViewer viewer = qvtest::StartInWindow(server.display, {"--frames", "9000", "--record", "run.rec", device.port}, directory);
    ASSERT_FALSE(viewer.window.empty());
    auto grab = [&](const char* name) {
        const std::string path = directory + "/" + name;
        qvtest::RunCapture(viewer.X() + "import -window " + viewer.window + " -depth 8 ppm:" + path + " 2>&1");
        return qvtest::ReadPpm(path);
    };
    auto recorded = [&]() { return qvtest::CountOccurrences(qvtest::ReadFile(directory + "/run.rec"), "\n"); };
    viewer.Press("space", 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qvtest::Picture first = grab("first.ppm");
    const size_t before = recorded();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const qvtest::Picture second = grab("second.ppm");
    const size_t after = recorded();
    viewer.Press("space", 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const qvtest::Picture resumed = grab("resumed.ppm");
    viewer.Press("F3", 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qvtest::Picture angles = grab("angles.ppm");
    viewer.Press("Escape");
    const std::string err = qvtest::ReadAll(viewer.child.err);
    EXPECT_EQ(qvtest::Wait(viewer.child), 0) << err;
    close(viewer.child.out);
    close(viewer.child.err);

    ASSERT_EQ(first.width, 640);
    EXPECT_EQ(first.rgb, second.rgb) << "the paused picture stays";
    EXPECT_GT(first.Lit(10, 36, 200, 52), 50) << "'paused' under the two lines";
    EXPECT_GT(after, before + 30) << "recording goes on while paused";
    EXPECT_NE(resumed.rgb, first.rgb);
    EXPECT_EQ(resumed.Lit(10, 36, 200, 52), 0) << "no longer paused";
    EXPECT_GT(angles.Lit(10, 36, 400, 52), 100) << "the angle line";
}

// T makes the pose shown the zero: a constant turned orientation then draws as the identity
// does; Shift+T shows it turned again. The window's pictures are compared with offscreen ones.
TEST(WindowKeys, TareAndClear) {
    if (!qvtest::CanUseRealWindows() || !qvtest::Installed("import")) GTEST_SKIP() << "Xvfb, xdotool or import not installed";
    qvtest::XvfbServer server;
    ASSERT_GT(server.display.size(), 1u);
    const std::string directory = qvtest::Folder("window-tare");
    qvtest::CopySampleModelInto(directory);
    const std::string turned = "CZS,  +0.100,  -0.200,  +9.810,+0.18301,+0.50000,-0.18301,+0.82735,00000,";
    const std::string identity = "CZS,  +0.100,  -0.200,  +9.810,+0.00000,+0.00000,+0.00000,+1.00000,00000,";
    qvtest::WriteFile(directory + "/turned.rec", qvtest::RecordingOf(qvtest::WithChecksum(turned), 50, 20000));
    qvtest::WriteFile(directory + "/identity.rec", qvtest::RecordingOf(qvtest::WithChecksum(identity), 2, 20000));
    ASSERT_EQ(qvtest::RunViewerIn(directory, {"--replay", "identity.rec", "--speed", "0", "--screenshot", "identity.ppm"}).status, 0);
    ASSERT_EQ(qvtest::RunViewerIn(directory, {"--replay", "turned.rec", "--speed", "0", "--screenshot", "turned.ppm"}).status, 0);
    qvtest::WindowedViewer viewer = qvtest::StartInWindow(server.display, {"--replay", "turned.rec", "--loop", "--frames", "20000"}, directory);
    ASSERT_FALSE(viewer.window.empty());
    auto grab = [&](const char* name) {
        const std::string path = directory + "/" + name;
        qvtest::RunCapture(viewer.X() + "import -window " + viewer.window + " -depth 8 ppm:" + path + " 2>&1");
        return qvtest::ReadPpm(path);
    };
    viewer.Press("t", 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qvtest::Picture tared = grab("tared.ppm");
    viewer.Press("shift+t", 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qvtest::Picture cleared = grab("cleared.ppm");
    viewer.Press("Escape");
    const std::string err = qvtest::ReadAll(viewer.child.err);
    EXPECT_EQ(qvtest::Wait(viewer.child), 0) << err;
    close(viewer.child.out);
    close(viewer.child.err);

    const qvtest::Picture expectIdentity = qvtest::ReadPpm(directory + "/identity.ppm");
    const qvtest::Picture expectTurned = qvtest::ReadPpm(directory + "/turned.ppm");
    ASSERT_EQ(tared.width, 640);
    ASSERT_EQ(tared.rgb.size(), expectIdentity.rgb.size());
    ASSERT_EQ(cleared.rgb.size(), expectTurned.rgb.size());
    // Below the text lines, which show the raw values.
    const size_t textBytes = static_cast<size_t>(40) * 640 * 3;
    EXPECT_TRUE(std::equal(tared.rgb.begin() + textBytes, tared.rgb.end(), expectIdentity.rgb.begin() + textBytes));
    EXPECT_TRUE(std::equal(cleared.rgb.begin() + textBytes, cleared.rgb.end(), expectTurned.rgb.begin() + textBytes));
    EXPECT_FALSE(std::equal(expectTurned.rgb.begin() + textBytes, expectTurned.rgb.end(), expectIdentity.rgb.begin() + textBytes));
}

}  // namespace
