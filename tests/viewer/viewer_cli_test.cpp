// The viewer program end to end: options, a run against devsim, signals, a bad port name and
// an unplugged device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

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

ViewerRun RunViewer(const char* name, const std::vector<std::string>& arguments) {
    std::string directory = FreshDirectory(name);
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
    EXPECT_EQ(StatisticOf(run.err, "valid lines"), 40);
    EXPECT_NE(run.log.find("Qvoraの初期化処理終了"), std::string::npos);
    EXPECT_NE(run.log.find("ウィンドウ関連の終了処理... "), std::string::npos);
    // Nothing is left behind: the allocation report lists no block.
    EXPECT_NE(run.log.find("Alloc memory dump\r\n"), std::string::npos);
    EXPECT_NE(run.log.find("\tTotal size:0(0.000kb)  Alloc num:0\r\n"), std::string::npos) << run.log;
    EXPECT_NE(device.Stop().find("requests answered: 40"), std::string::npos);
}

TEST(ViewerProgram, TooLongPortNameRunsWithoutADevice) {
    ViewerRun run = RunViewer("long", {"--frames", "3", "--stats", std::string(70, 'p')});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("port name too long"), std::string::npos);
    EXPECT_NE(run.log.find("ポート名が長すぎるため"), std::string::npos);
    EXPECT_EQ(StatisticOf(run.err, "frames"), 3);
    EXPECT_EQ(StatisticOf(run.err, "valid lines"), 0);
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
