// Recording against devsim and replaying, CSV export, replay pace, bad recordings and options,
// the link statistics per fault kind, and the --screenshot PNG.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "QvFakeDevice.h"
#include "QvPicture.h"
#include "QvProcess.h"

namespace {

struct ViewerRun {
    int status;
    std::string out, err, log;
};

std::string Folder(const std::string& name) {
    std::string directory = qvtest::ScratchDirectory() + "/" + name;
    mkdir(directory.c_str(), 0700);
    return directory;
}

// Runs the viewer in `directory` (the sample model copied beside it).
ViewerRun RunViewerIn(const std::string& directory, const std::vector<std::string>& arguments) {
    for (const char* file : {"3dtest.qm1", "front.png"}) {
        std::ifstream in(qvtest::BuiltProgram(std::string("app/") + file), std::ios::binary);
        std::ofstream out(directory + "/" + file, std::ios::binary);
        out << in.rdbuf();
    }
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

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

double Statistic(const std::string& text, const std::string& name) {
    size_t at = text.find("\n" + name + ": ");
    if (at == std::string::npos && text.rfind(name + ": ", 0) == 0) return std::atof(text.c_str() + name.size() + 2);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 3);
}

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A recording of `count` copies of the valid test line, `gapUs` apart, starting at 1 ms.
std::string MadeRecording(int count, long long gapUs) {
    std::string line = qvtest::WithChecksum(qvtest::kValidBody);
    line.pop_back();  // the line feed is written as an escape
    std::string text = "qvora-viewer-recording 1\n";
    for (int i = 0; i < count; ++i) text += std::to_string(1000 + i * gapUs) + " " + line + "\\x0a\n";
    return text;
}

// The live run's valid lines, through a recording, come out of the replay as the same rows.
TEST(ViewerRecording, ReplayOfARecordingGivesTheLiveRunsCsv) {
    qvtest::DeviceSimulator device({"--baud", "0", "--bad-checksum", "0.1", "--short", "0.05", "--noise", "0.2",
                                    "--noise-bytes", "12", "--noise-with-c", "--seed", "11"});
    std::string directory = Folder("record-live");
    ViewerRun live = RunViewerIn(directory, {"--frames", "80", "--stats", "--record", "run.rec", "--csv", "live.csv", device.port});
    device.Stop();
    ASSERT_EQ(live.status, 0) << live.err;
    std::string recording = ReadFile(directory + "/run.rec");
    EXPECT_EQ(recording.rfind("qvora-viewer-recording 1\n# port " + device.port + ", started ", 0), 0u);
    const long valid = static_cast<long>(Statistic(live.err, "valid lines"));
    EXPECT_GT(valid, 40) << live.err;
    std::string liveCsv = ReadFile(directory + "/live.csv");
    EXPECT_EQ(CountLines(liveCsv), static_cast<size_t>(valid) + 1);
    // Every answer is recorded, valid or not: each frame but those without an answer (this
    // device never falls silent, but a loaded machine can make the viewer give up waiting).
    const long timeouts = static_cast<long>(Statistic(live.err, "no line, time-out"));
    EXPECT_EQ(CountLines(recording), static_cast<size_t>(2 + 80 - timeouts));

    ViewerRun replay = RunViewerIn(directory, {"--replay", "run.rec", "--speed", "0", "--stats", "--csv", "replay.csv"});
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(ReadFile(directory + "/replay.csv"), liveCsv);
    EXPECT_EQ(Statistic(replay.err, "frames"), 80);
    EXPECT_EQ(Statistic(replay.err, "valid lines"), valid);
    for (const char* cause : {"no line, short read", "no line, grammar", "no line, checksum"})
        EXPECT_EQ(Statistic(replay.err, cause), Statistic(live.err, cause)) << cause;
    EXPECT_GT(Statistic(replay.err, "no line, grammar"), 0) << replay.err;
    EXPECT_NE(replay.err.find("answer ms: none"), std::string::npos);
    EXPECT_EQ(replay.err.find("viewer:"), std::string::npos) << replay.err;
    EXPECT_NE(replay.log.find("\tTotal size:0(0.000kb)  Alloc num:0\r\n"), std::string::npos);
}

// The recorded receive times follow the run, and a replay schedules its answers at those times
// over the speed (the schedule is checked, not the machine's timing; a replay is never early).
TEST(ViewerRecording, RecordedTimesAndReplayPace) {
    qvtest::DeviceSimulator device({"--baud", "115200"});
    std::string directory = Folder("record-pace");
    ViewerRun live = RunViewerIn(directory, {"--frames", "150", "--stats", "--record", "paced.rec", device.port});
    ASSERT_EQ(live.status, 0) << live.err;
    std::istringstream lines(ReadFile(directory + "/paced.rec"));
    std::string line;
    long long first = -1, last = -1;
    while (std::getline(lines, line)) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        last = std::atoll(line.c_str());
        if (first < 0) first = last;
    }
    const double loopSeconds = Statistic(live.err, "loop seconds");
    EXPECT_NEAR(last / 1e6, loopSeconds, loopSeconds * 0.05) << live.err;

    WriteFile(directory + "/two-seconds.rec", MadeRecording(101, 20000));
    struct Case {
        const char* speed;
        double target;
    };
    for (const Case& c : {Case{"1", 2.0}, Case{"2", 1.0}, Case{"0", 0.0}}) {
        ViewerRun replay = RunViewerIn(directory, {"--replay", "two-seconds.rec", "--speed", c.speed, "--stats"});
        ASSERT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(Statistic(replay.err, "valid lines"), 101);
        EXPECT_NEAR(Statistic(replay.err, "replay target seconds"), c.target, c.target * 0.05 + 1e-9) << c.speed;
        EXPECT_GE(Statistic(replay.err, "replay seconds") + 0.001, c.target) << c.speed << replay.err;
    }
    // Looping plays the recording again until the frame limit.
    ViewerRun looped = RunViewerIn(directory, {"--replay", "two-seconds.rec", "--speed", "0", "--loop", "--frames", "250", "--stats"});
    EXPECT_EQ(looped.status, 0);
    EXPECT_EQ(Statistic(looped.err, "valid lines"), 250);
}

// Recordings that cannot be played end the viewer at once with status 2 and a reason, before
// the engine starts; bad lines inside a recording are counted and skipped.
TEST(ViewerRecording, BadRecordingsAndBadLines) {
    std::string directory = Folder("record-bad");
    WriteFile(directory + "/empty.rec", "");
    WriteFile(directory + "/csv.rec", "time_s,value1\n");
    const std::pair<const char*, const char*> refused[] = {
        {"missing.rec", "viewer: cannot open the recording missing.rec: No such file or directory\n"},
        {"empty.rec", "viewer: empty.rec is empty, not a viewer recording\n"},
        {"csv.rec", "viewer: csv.rec is not a viewer recording (its first line is not \"qvora-viewer-recording 1\")\n"},
    };
    for (const auto& [file, message] : refused) {
        ViewerRun run = RunViewerIn(directory, {"--replay", file});
        EXPECT_EQ(run.status, 2) << file;
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(run.log, "") << file;
    }

    // Three good answers, two bad lines and a last line cut off mid-write.
    std::string good = MadeRecording(3, 1000);
    WriteFile(directory + "/cut.rec", good + "5000 CZS,\\x4\n" + "not a line\n" + "6000 CZS,  +0.1");
    ViewerRun run = RunViewerIn(directory, {"--replay", "cut.rec", "--speed", "0", "--stats"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Statistic(run.err, "valid lines"), 3);
    EXPECT_EQ(Statistic(run.err, "frames"), 3);
    EXPECT_NE(run.err.find("viewer: cut.rec: 3 malformed lines skipped\n"), std::string::npos) << run.err;
}

TEST(ViewerRecording, OptionsThatDoNotGoTogether) {
    std::string directory = Folder("record-options");
    WriteFile(directory + "/one.rec", MadeRecording(1, 1000));
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--replay", "one.rec", "COM3"}, "viewer: --replay plays a recording and polls no port; 'COM3' was given as well"},
        {{"--replay", "one.rec", "--record", "x.rec"}, "viewer: --record and --replay cannot be used together"},
        {{"--speed", "2", "COM3"}, "viewer: --speed applies to --replay only"},
        {{"--loop"}, "viewer: --loop applies to --replay only"},
        {{"--replay", "one.rec", "--speed", "-1"}, "viewer: --speed needs a factor of 0 or more, not '-1'"},
        {{"--replay", "one.rec", "--speed", "fast"}, "viewer: --speed needs a factor of 0 or more, not 'fast'"},
        {{"--replay"}, "viewer: --replay needs a value"},
        {{"--record", "no-such-folder/x.rec", "COM3"}, "viewer: cannot create the recording no-such-folder/x.rec: No such file or directory"},
        {{"--csv", "no-such-folder/x.csv", "COM3"}, "viewer: cannot create the CSV file no-such-folder/x.csv: No such file or directory"},
    };
    for (const auto& [arguments, message] : cases) {
        ViewerRun run = RunViewerIn(directory, arguments);
        EXPECT_EQ(run.status, 2) << message;
        EXPECT_EQ(run.err.rfind(message, 0), 0u) << run.err;
    }
}

// A second viewer, refused by the single-instance check, leaves the running one's recording
// and CSV file as they are.
TEST(ViewerRecording, ARefusedSecondViewerEmptiesNoFile) {
    std::string directory = Folder("record-second");
    std::string lockDirectory = Folder("record-second-lock");
    std::string previous = std::getenv("QV_LOCK_DIR") ? std::getenv("QV_LOCK_DIR") : "";
    setenv("QV_LOCK_DIR", lockDirectory.c_str(), 1);
    qvtest::DeviceSimulator device({"--baud", "115200"});
    qvtest::Child first = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"),
                                        {"--record", "first.rec", "--csv", "first.csv", device.port}, directory);
    // Wait until the first one has recorded a few answers.
    std::string recorded;
    for (int i = 0; i < 250 && CountLines(recorded) < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        recorded = ReadFile(directory + "/first.rec");
    }
    std::string second = Folder("record-second-b");
    qvtest::Child refused = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"),
                                          {"--record", directory + "/first.rec", "--csv", directory + "/first.csv", "COM3"}, second);
    std::string err = qvtest::ReadAll(refused.err);
    EXPECT_EQ(qvtest::Wait(refused), 255) << err;
    close(refused.out);
    close(refused.err);
    std::string after = ReadFile(directory + "/first.rec");
    kill(first.pid, SIGTERM);
    EXPECT_EQ(qvtest::Wait(first), 0);
    close(first.out);
    close(first.err);
    setenv("QV_LOCK_DIR", previous.c_str(), 1);
    EXPECT_GE(CountLines(recorded), 5u);
    EXPECT_EQ(after.compare(0, recorded.size(), recorded), 0) << "the recording was emptied";
    EXPECT_EQ(ReadFile(directory + "/first.csv").rfind("time_s,", 0), 0u);
    EXPECT_GT(CountLines(ReadFile(directory + "/first.csv")), 1u);
}

// Each fault devsim injects is counted under its own cause, and every frame under one.
TEST(ViewerStatistics, EachFaultKindIsCountedUnderItsCause) {
    struct Case {
        std::vector<std::string> device;
        const char* cause;
    };
    const Case cases[] = {
        {{"--silence", "1"}, "no line, time-out"},
        {{"--short", "1"}, "no line, short read"},
        {{"--noise", "1", "--noise-bytes", "12", "--noise-with-c"}, "no line, grammar"},
        {{"--bad-checksum", "1"}, "no line, checksum"},
    };
    const char* causes[] = {"no line, time-out", "no line, short read", "no line, grammar", "no line, checksum"};
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--baud", "0", "--seed", "3"};
        arguments.insert(arguments.end(), c.device.begin(), c.device.end());
        qvtest::DeviceSimulator device(arguments);
        ViewerRun run = RunViewerIn(Folder("faults"), {"--frames", "6", "--stats", device.port});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Statistic(run.err, "valid lines"), 0) << c.cause;
        double counted = 0;
        for (const char* cause : causes) counted += Statistic(run.err, cause);
        EXPECT_EQ(counted, 6) << run.err;
        // A loaded machine can make the viewer give up on an answer; the late answer then meets
        // the next request and the frames after it are out of step, so only the sum holds.
        if (Statistic(run.err, "no line, time-out") > 0 && std::string(c.cause) != "no line, time-out") continue;
        for (const char* cause : causes) EXPECT_EQ(Statistic(run.err, cause), cause == c.cause ? 6 : 0) << c.cause << "\n" << run.err;
    }
    // A paced link: answer times are measured and ordered. The first request finds nothing
    // waiting, so its answer takes at least the 77 bytes' 6.7 ms at 115200 baud (later ones can
    // take less on a loaded machine: after a time-out the late answer waits for the next request).
    qvtest::DeviceSimulator device({"--baud", "115200"});
    ViewerRun run = RunViewerIn(Folder("healthy"), {"--frames", "30", "--stats", device.port});
    const double median = Statistic(run.err, "answer ms median"), p99 = Statistic(run.err, "answer ms p99"),
                 maximum = Statistic(run.err, "answer ms max");
    EXPECT_GT(median, 0.0) << run.err;
    EXPECT_LE(median, p99);
    EXPECT_LE(p99, maximum);
    EXPECT_GE(maximum, 6.6) << run.err;
}

// The --screenshot PNG decodes to the very frame the PPM read-back holds (a replay of one
// answer repeated draws the same frame every time).
TEST(ViewerScreenshot, PngDecodesToTheDrawnFrame) {
    std::string directory = Folder("screenshot-png");
    WriteFile(directory + "/still.rec", MadeRecording(3, 1000));
    ViewerRun png = RunViewerIn(directory, {"--replay", "still.rec", "--speed", "0", "--screenshot", "shot.png"});
    ViewerRun ppm = RunViewerIn(directory, {"--replay", "still.rec", "--speed", "0", "--screenshot", "shot.ppm"});
    ASSERT_EQ(png.status, 0) << png.err;
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    EXPECT_EQ(ReadFile(directory + "/shot.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    qvtest::Picture decoded = qvtest::ReadPngPicture(directory + "/shot.png");
    qvtest::Picture expected = qvtest::ReadPpm(directory + "/shot.ppm");
    ASSERT_EQ(decoded.width, 640);
    ASSERT_EQ(decoded.height, 480);
    EXPECT_TRUE(decoded.rgb == expected.rgb);
    EXPECT_GT(decoded.Lit(160, 90, 480, 390), 10000);
    EXPECT_GT(decoded.Lit(10, 3, 640, 19), 200);
    // The link line is off unless F1 turns it on.
    EXPECT_EQ(decoded.Lit(0, 36, 640, 52), 0);
}

}  // namespace
