// The viewer program end to end: options, a run against devsim, signals, a bad port name and
// an unplugged device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <chrono>
#include <thread>

#include "QvFakeDevice.h"
#include "QvProcess.h"

namespace {

std::string FreshDirectory(const char* name) {
    std::string directory = qvtest::ScratchDirectory() + "/" + name;
    mkdir(directory.c_str(), 0700);
    return directory;
}

struct ViewerRun {
    int status;
    std::string out, err, log;
};

// The viewer reads its model from the folder it runs in, as a user starts it beside the file.
void CopySampleModel(const std::string& directory) {
    for (const char* file : {"3dtest.qm1", "front.png"}) {
        std::ifstream in(qvtest::BuiltProgram(std::string("app/") + file), std::ios::binary);
        std::ofstream out(directory + "/" + file, std::ios::binary);
        out << in.rdbuf();
    }
}

ViewerRun RunViewer(const char* name, const std::vector<std::string>& arguments) {
    std::string directory = FreshDirectory(name);
    CopySampleModel(directory);
    qvtest::Child child = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), arguments, directory);
    ViewerRun run;
    run.err = qvtest::ReadAll(child.err);
    run.out = qvtest::ReadAll(child.out);
    run.status = qvtest::Wait(child);
    close(child.out);
    close(child.err);
    run.log = qvtest::ReadLog(directory + "/Log.txt");
    return run;
}

long StatisticOf(const std::string& text, const std::string& name) {
    size_t at = text.find(name + ": ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 2);
}

double DoubleStatisticOf(const std::string& text, const std::string& name) {
    size_t at = text.find(name + ": ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

TEST(ViewerProgram, HelpAndBadOptions) {
    ViewerRun help = RunViewer("help", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: viewer"), std::string::npos);
    EXPECT_EQ(help.log, "");  // nothing started

    ViewerRun bad = RunViewer("bad", {"--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown option '--bogus'"), std::string::npos);
    EXPECT_NE(bad.err.find("usage: viewer"), std::string::npos);
}

TEST(ViewerProgram, PollsTheSimulatorAndEndsCleanly) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    ViewerRun run = RunViewer("run", {"--frames", "40", "--stats", device.port});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(StatisticOf(run.err, "frames"), 40);
    // Each answer must arrive within the poll's 100 ms; on a machine loaded far beyond its cores
    // the simulator can be scheduled later than that now and then, which costs that one frame.
    EXPECT_GE(StatisticOf(run.err, "valid lines"), 38);
    EXPECT_LE(StatisticOf(run.err, "valid lines"), 40);
    EXPECT_NE(run.log.find("Qvoraの初期化処理終了"), std::string::npos);
    EXPECT_NE(run.log.find("ウィンドウ関連の終了処理... "), std::string::npos);
    // Nothing is left behind: the allocation report lists no block.
    EXPECT_NE(run.log.find("Alloc memory dump\r\n"), std::string::npos);
    EXPECT_NE(run.log.find("\tTotal size:0(0.000kb)  Alloc num:0\r\n"), std::string::npos) << run.log;
    EXPECT_NE(device.Stop().find("requests answered: 40"), std::string::npos);
}

// Without a port the viewer says why, in one line on standard error and in the log, then runs
// its loop; each frame waits for window messages for up to a display frame instead of spinning.
TEST(ViewerProgram, WithoutAPortSaysWhyAndIdles) {
    struct Case {
        const char* name;
        std::string port;
        std::string message;
    };
    const Case cases[] = {
        {"missing", "/dev/qv-no-such-port", "viewer: cannot open /dev/qv-no-such-port: No such file or directory; running without a device"},
        {"empty", "", "viewer: the port name is empty; running without a device"},
        {"not-a-terminal", "/dev/null", "viewer: cannot open /dev/null: not a serial device; running without a device"},
        {"too-long", std::string(PATH_MAX, 'p'), "viewer: port name too long (at most 4095 characters); running without a device"},
    };
    for (const Case& c : cases) {
        ViewerRun run = RunViewer(c.name, {"--frames", "30", "--stats", c.port});
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(qvtest::CountOccurrences(run.err, c.message + "\n"), 1u) << c.name << ": " << run.err;
        EXPECT_NE(run.log.find(c.message), std::string::npos) << c.name;
        EXPECT_EQ(StatisticOf(run.err, "frames"), 30);
        EXPECT_EQ(StatisticOf(run.err, "valid lines"), 0);
        EXPECT_NE(run.err.find("first poll ms: none"), std::string::npos) << c.name;
        // The process's own processor time over those frames, against the time they took:
        // a loop that returned at once would use a whole core.
        double seconds = DoubleStatisticOf(run.err, "loop seconds");
        double cpuSeconds = DoubleStatisticOf(run.err, "cpu ms per frame") * 30 / 1000.0;
        EXPECT_LT(cpuSeconds, seconds / 4) << c.name << ": " << run.err;
    }
}

// A stable by-id device path is longer than a COM name's 64 bytes; reached through such a
// link, the device works, also from a folder deep enough to take the path past 256 bytes.
TEST(ViewerProgram, LongDevicePathThroughALink) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    std::string byId = FreshDirectory("by-id");
    std::string deep = FreshDirectory(("deep-" + std::string(200, 'd')).c_str());
    for (const std::string& directory : {byId, deep}) {
        std::string link = directory + "/usb-Qvora_Motion_and_Joystick_Device_QV2041A7-if00-port0";
        ASSERT_GT(link.size(), 64u);
        ASSERT_EQ(symlink(device.port.c_str(), link.c_str()), 0);
        ViewerRun run = RunViewer("by-id-run", {"--frames", "10", "--stats", link});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(StatisticOf(run.err, "valid lines"), 10) << link << ": " << run.err;
        EXPECT_EQ(run.err.find("viewer:"), std::string::npos) << run.err;
    }
    EXPECT_GT(deep.size() + 60, 256u);
}

// A second viewer is refused by the engine's single-instance check and says so.
TEST(ViewerProgram, SecondInstanceSaysWhy) {
    // Both share a lock folder of their own (not this test process's).
    std::string lockDirectory = FreshDirectory("instance-lock");
    std::string previous = std::getenv("QV_LOCK_DIR") ? std::getenv("QV_LOCK_DIR") : "";
    setenv("QV_LOCK_DIR", lockDirectory.c_str(), 1);
    std::string firstDirectory = FreshDirectory("instance-first");
    qvtest::Child first = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"/dev/qv-no-such-port"}, firstDirectory);
    std::string log;
    for (int i = 0; i < 250 && log.find("Qvoraの初期化処理終了") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = qvtest::ReadLog(firstDirectory + "/Log.txt");
    }
    ViewerRun second = RunViewer("instance-second", {"--frames", "1", "/dev/qv-no-such-port"});
    setenv("QV_LOCK_DIR", previous.c_str(), 1);
    kill(first.pid, SIGTERM);
    EXPECT_EQ(qvtest::Wait(first), 0);
    close(first.out);
    close(first.err);
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.err.find("viewer: another viewer is already running"), std::string::npos) << second.err;
}

// SIGTERM ends the viewer soon even while a device trickles bytes without ever starting a line
// (each frame's search for the line then runs to its end).
TEST(ViewerProgram, SignalEndsItWhileAReadWaits) {
    qvtest::FedTerminal device;
    ASSERT_FALSE(device.path.empty());
    std::string directory = FreshDirectory("trickle");
    qvtest::Child child = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"--stats", device.path}, directory);
    std::string log;
    for (int i = 0; i < 250 && log.find("Qvoraの初期化処理終了") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = qvtest::ReadLog(directory + "/Log.txt");
    }
    device.Feed({}, 'x', 90);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto signalled = std::chrono::steady_clock::now();
    kill(child.pid, SIGTERM);
    std::string err = qvtest::ReadAll(child.err);
    EXPECT_EQ(qvtest::Wait(child), 0);
    double endMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
    close(child.out);
    close(child.err);
    // Within one serial read's time-out and the shutdown; a frame's 100 reads took 9 s.
    EXPECT_LT(endMs, 1000.0) << err;
    EXPECT_NE(qvtest::ReadLog(directory + "/Log.txt").find("Alloc memory dump"), std::string::npos);
}

// Noise that holds a 'C' costs its own frame (the false start is judged as a line and fails);
// the viewer is back on the next answer. devsim counts the answers it gave such noise.
TEST(ViewerProgram, FalseStartCostsOnlyItsFrame) {
    qvtest::DeviceSimulator device({"--baud", "0", "--noise", "0.4", "--noise-bytes", "12", "--noise-with-c", "--seed", "7"});
    ViewerRun run = RunViewer("false-start", {"--frames", "40", "--stats", device.port});
    std::string summary = device.Stop();
    long falseStarts = StatisticOf(summary, "false starts");
    EXPECT_GT(falseStarts, 5) << summary;
    EXPECT_EQ(StatisticOf(run.err, "valid lines"), 40 - falseStarts) << run.err << summary;
}

TEST(ViewerProgram, InterruptEndsLikeClosingTheWindow) {
    qvtest::DeviceSimulator device({"--baud", "115200"});
    std::string directory = FreshDirectory("interrupt");
    qvtest::Child child = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"--stats", device.port}, directory);
    // Wait until the viewer is polling, then interrupt it.
    std::string log;
    for (int i = 0; i < 250 && log.find("Qvoraの初期化処理終了") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = qvtest::ReadLog(directory + "/Log.txt");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child.pid, SIGINT);
    std::string err = qvtest::ReadAll(child.err);
    EXPECT_EQ(qvtest::Wait(child), 0);
    close(child.out);
    close(child.err);
    log = qvtest::ReadLog(directory + "/Log.txt");
    EXPECT_NE(log.find("ウインドウを閉じようとしています"), std::string::npos) << log;
    EXPECT_NE(log.find("Alloc memory dump"), std::string::npos);
    EXPECT_GT(StatisticOf(err, "valid lines"), 0);
}

TEST(ViewerProgram, UnpluggedDeviceDoesNotSpin) {
    qvtest::DeviceSimulator device({"--baud", "0", "--hangup-after", "3"});
    ViewerRun run = RunViewer("unplugged", {"--frames", "10", "--stats", device.port});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(StatisticOf(run.err, "valid lines"), 3);
    // Seven failed polls: each waits out its time-out instead of returning at once, so the loop
    // takes time but hardly any processor.
    double seconds = DoubleStatisticOf(run.err, "loop seconds");
    double cpuPerFrame = DoubleStatisticOf(run.err, "cpu ms per frame");
    EXPECT_GE(seconds, 0.6);
    EXPECT_LT(cpuPerFrame * 10 / 1000.0, seconds / 4) << run.err;
}

}  // namespace
