// The viewer's options beyond the basic loop, headless: the baud rate, reconnecting, full-rate
// polling, tare, the Euler angle columns, the plot and the user's own model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "QvFakeDevice.h"
#include "QvPicture.h"
#include "QvProcess.h"
#include "app/QvViewerOrientation.h"
#include "app/QvViewerRecord.h"

namespace {

using qvtest::Folder;
using qvtest::ReadFile;
using qvtest::RunViewerIn;
using qvtest::StatisticIn;
using qvtest::WriteFile;

// A valid answer line with the seven values given (the device's field widths).
std::string LineOf(const double values[7], const char* buttons = "00000") {
    char body[128];
    std::snprintf(body, sizeof(body), "CZS,%+8.3f,%+8.3f,%+8.3f,%+8.5f,%+8.5f,%+8.5f,%+8.5f,%s,", values[0], values[1],
                  values[2], values[3], values[4], values[5], values[6], buttons);
    return qvtest::WithChecksum(body);
}

// ============================================================================================
// baud rate
// ============================================================================================
TEST(ViewerBaud, StandardRatesOnly) {
    const std::string directory = Folder("baud-options");
    for (const char* rate : {"115201", "300", "abc", "", "8000000"}) {
        qvtest::ViewerResult run = RunViewerIn(directory, {"--baud", rate, "COM3"});
        EXPECT_EQ(run.status, 2) << rate;
        EXPECT_EQ(run.err.rfind("viewer: --baud takes a standard rate: 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
                                "115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, "
                                "2500000, 3000000, 3500000 or 4000000; not '" + std::string(rate) + "'\n", 0), 0u)
            << run.err;
    }
}

// At 57600 baud a request and its answer take 77 bytes of 10 bits, 13.4 ms: at most 74.8 lines
// a second. The answers take that long (the link's pace, whatever the machine's), and the lines
// cannot come faster.
TEST(ViewerBaud, LinesComeAtTheRatesLimit) {
    qvtest::DeviceSimulator device({"--baud", "57600"});
    const std::string directory = Folder("baud-57600");
    qvtest::ViewerResult run = RunViewerIn(directory, {"--baud", "57600", "--frames", "40", "--stats", device.port});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("\nbaud: 57600\n"), std::string::npos) << run.err;
    const double answerMs = 77 * 10 / 57600.0 * 1000.0;
    EXPECT_GE(StatisticIn(run.err, "answer ms median"), answerMs * 0.98) << run.err;
    EXPECT_LT(StatisticIn(run.err, "answer ms median"), answerMs * 2.5) << run.err;
    const double rate = StatisticIn(run.err, "valid lines") / StatisticIn(run.err, "loop seconds");
    EXPECT_LE(rate, 1000.0 / answerMs * 1.02) << run.err;
}

// ============================================================================================
// reconnecting
// ============================================================================================
// The device hangs up; a new one appears behind the same link (as /dev/serial/by-id follows a
// USB adapter to its new ttyUSB name); the viewer says both and polls the new one.
TEST(ViewerReconnect, FollowsTheLinkToANewDevice) {
    const std::string directory = Folder("reconnect");
    const std::string linkPath = directory + "/by-id-device";
    auto first = std::make_unique<qvtest::DeviceSimulator>(std::vector<std::string>{"--baud", "115200", "--hangup-after", "30"});
    ASSERT_EQ(symlink(first->port.c_str(), linkPath.c_str()), 0);
    qvtest::Child viewer = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"--reconnect", "--frames", "250", "--stats", "--csv", "all.csv", linkPath}, directory);
    // The first device's 30 answers take about 0.2 s; the viewer then tries once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    qvtest::DeviceSimulator second({"--baud", "115200"});
    const std::string fresh = linkPath + ".new";
    ASSERT_EQ(symlink(second.port.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), linkPath.c_str()), 0);
    const std::string err = qvtest::ReadAll(viewer.err);
    EXPECT_EQ(qvtest::Wait(viewer), 0) << err;
    close(viewer.out);
    close(viewer.err);
    first.reset();
    EXPECT_EQ(qvtest::CountOccurrences(err, "viewer: device gone ("), 1u) << err;
    EXPECT_NE(err.find("); reconnecting\nviewer: device back\n"), std::string::npos) << err;
    const double fromSecond = StatisticIn(second.Stop(), "requests answered");
    EXPECT_GT(fromSecond, 20) << err;
    EXPECT_NEAR(StatisticIn(err, "valid lines"), 30 + fromSecond, 2) << err;
}

// Without --reconnect a device that goes away is said once, and the loop goes on.
TEST(ViewerReconnect, WithoutItTheLossIsSaidOnce) {
    qvtest::DeviceSimulator device({"--baud", "0", "--hangup-after", "3"});
    qvtest::ViewerResult run = RunViewerIn(Folder("gone"), {"--frames", "8", "--stats", device.port});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(qvtest::CountOccurrences(run.err, "viewer: device gone ("), 1u) << run.err;
    EXPECT_EQ(run.err.find("reconnecting"), std::string::npos);
    EXPECT_EQ(StatisticIn(run.err, "valid lines"), 3);
}

// ============================================================================================
// full rate
// ============================================================================================
// Every answer the poll thread brings is counted, recorded and exported: the recording's replay
// gives the same CSV.
TEST(ViewerFullRate, NothingIsLostAgainstTheRecording) {
    qvtest::DeviceSimulator device({"--baud", "115200", "--bad-checksum", "0.1", "--seed", "5"});
    const std::string directory = Folder("full-rate");
    qvtest::ViewerResult live = RunViewerIn(directory, {"--full-rate", "--frames", "150", "--stats", "--record", "run.rec", "--csv", "live.csv", device.port});
    ASSERT_EQ(live.status, 0) << live.err;
    qvtest::ViewerResult replay = RunViewerIn(directory, {"--replay", "run.rec", "--speed", "0", "--stats", "--csv", "replay.csv"});
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(ReadFile(directory + "/replay.csv"), ReadFile(directory + "/live.csv"));
    EXPECT_EQ(StatisticIn(replay.err, "valid lines"), StatisticIn(live.err, "valid lines"));
    EXPECT_GT(StatisticIn(live.err, "no line, checksum"), 0);
    // Not faster than the link carries (how close it comes is measured by bench/viewer/features.sh).
    const double rate = StatisticIn(live.err, "valid lines") / StatisticIn(live.err, "loop seconds");
    EXPECT_LE(rate, 115200.0 / 10.0 / 77.0 * 1.02) << live.err;
}

TEST(ViewerFullRate, BelongsToAPort) {
    const std::string directory = Folder("full-rate-options");
    WriteFile(directory + "/one.rec", qvtest::RecordingOf(qvtest::WithChecksum(qvtest::kValidBody), 1, 1000));
    for (const char* option : {"--full-rate", "--reconnect"}) {
        qvtest::ViewerResult run = RunViewerIn(directory, {"--replay", "one.rec", option});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(std::string("viewer: ") + option + " applies to a port, not to --replay\n", 0), 0u) << run.err;
    }
}

// ============================================================================================
// tare and Euler angles
// ============================================================================================
// A constant orientation after the tare draws the picture of the identity quaternion; the CSV
// keeps the values as received.
TEST(ViewerTare, ATaredPoseDrawsTheIdentityPicture) {
    const std::string directory = Folder("tare");
    qvtest::CopySampleModelInto(directory);
    const double turned[7] = {0.1, -0.2, 9.81, 0.18301, 0.5, -0.18301, 0.82735};
    const double identity[7] = {0.1, -0.2, 9.81, 0, 0, 0, 1};
    WriteFile(directory + "/turned.rec", qvtest::RecordingOf(LineOf(turned), 5, 10000));
    WriteFile(directory + "/identity.rec", qvtest::RecordingOf(LineOf(identity), 5, 10000));
    qvtest::ViewerResult tared = RunViewerIn(directory, {"--replay", "turned.rec", "--speed", "0", "--tare", "--screenshot", "tared.ppm", "--csv", "tared.csv"});
    qvtest::ViewerResult plain = RunViewerIn(directory, {"--replay", "identity.rec", "--speed", "0", "--screenshot", "identity.ppm"});
    qvtest::ViewerResult untared = RunViewerIn(directory, {"--replay", "turned.rec", "--speed", "0", "--screenshot", "untared.ppm"});
    ASSERT_EQ(tared.status, 0) << tared.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    const qvtest::Picture a = qvtest::ReadPpm(directory + "/tared.ppm"), b = qvtest::ReadPpm(directory + "/identity.ppm"),
                          c = qvtest::ReadPpm(directory + "/untared.ppm");
    ASSERT_EQ(a.width, 640);
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    // Below the text lines (which show the raw values) the pictures are the same.
    const size_t textBytes = static_cast<size_t>(40) * 640 * 3;
    EXPECT_TRUE(std::equal(a.rgb.begin() + textBytes, a.rgb.end(), b.rgb.begin() + textBytes));
    EXPECT_FALSE(std::equal(c.rgb.begin() + textBytes, c.rgb.end(), b.rgb.begin() + textBytes)) << "the turn shows untared";
    EXPECT_GT(b.Lit(0, 40, 640, 480), 10000);
    EXPECT_NE(ReadFile(directory + "/tared.csv").find(",0.18301,0.5,-0.18301,0.82735,"), std::string::npos);
}

// Yaw, pitch and roll against the angles read off the rotation matrix of the same quaternion.
TEST(EulerAngles, MatchTheRotationMatrix) {
    const double degrees = 180.0 / 3.141592653589793;
    const Quaternion cases[] = {
        {0, 0, 0, 1},           {0, 0, 0.70710678f, 0.70710678f}, {0, 0.70710678f, 0, 0.70710678f},
        {0.70710678f, 0, 0, 0.70710678f}, {0.18301f, 0.5f, -0.18301f, 0.82735f}, {0.23736f, 0.49247f, 0.31441f, 0.77607f},
        {-0.4f, 0.1f, 0.6f, -0.68f},  {0.5f, 0.5f, 0.5f, 0.5f},   {0, 0, 0, 2},  // not normalised: the same turn
    };
    for (const Quaternion& q : cases) {
        const double n = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
        const double x = q.x / n, y = q.y / n, z = q.z / n, w = q.w / n;
        // The rotation for column vectors, R = Rz(yaw) Ry(pitch) Rx(roll).
        const double r00 = 1 - 2 * (y * y + z * z), r10 = 2 * (x * y + w * z), r20 = 2 * (x * z - w * y);
        const double r21 = 2 * (y * z + w * x), r22 = 1 - 2 * (x * x + y * y);
        float yaw, pitch, roll;
        EulerDegrees(q, &yaw, &pitch, &roll);
        EXPECT_NEAR(yaw, std::atan2(r10, r00) * degrees, 0.01) << q.x << " " << q.y << " " << q.z << " " << q.w;
        EXPECT_NEAR(pitch, std::asin(std::fmax(-1.0, std::fmin(1.0, -r20))) * degrees, 0.01);
        if (std::fabs(r20) < 0.9999) {
            EXPECT_NEAR(roll, std::atan2(r21, r22) * degrees, 0.01);
        }
    }
    float yaw = 1, pitch = 1, roll = 1;
    EulerDegrees(Quaternion{0, 0, 0, 0}, &yaw, &pitch, &roll);
    EXPECT_EQ(yaw + pitch + roll, 0.0f);

    // The CSV's last three columns.
    const std::string path = qvtest::ScratchDirectory() + "/angles.csv";
    FILE* file = CreateCsv(path.c_str());
    ASSERT_NE(file, nullptr);
    SerialLine line{{0, 0, 0, 0, 0, 0.70710678f, 0.70710678f}, {0, 0, 0, 0, 0}};
    ASSERT_EQ(WriteCsvRow(file, 0, line), 0);
    std::fclose(file);
    const std::string csv = ReadFile(path);
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "time_s,value1,value2,value3,qx,qy,qz,qw,left,right,up,down,push,yaw_deg,pitch_deg,roll_deg");
    EXPECT_NE(csv.find(",0,0,0,0,0,90,0,0\n"), std::string::npos) << csv;
}

// ============================================================================================
// plot
// ============================================================================================
bool IsRed(const qvtest::Picture& p, int x, int y) {
    const unsigned char* c = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
    return c[0] == 255 && c[1] == 90 && c[2] == 90;
}

// A recorded ramp of value 1 from -5 to 5 over 2 s: the plot's pixels are all inside its two
// panels, and its red trace climbs steadily over the last fifth of the 10 s shown.
TEST(ViewerPlot, FollowsARecordedRampInsideItsPanels) {
    const std::string directory = Folder("plot");
    qvtest::CopySampleModelInto(directory);
    std::string recording = "qvora-viewer-recording 1\n";
    for (int i = 0; i <= 200; ++i) {
        const double values[7] = {-5.0 + i * 0.05, 0, 0, 0, 0, 0, 1};
        std::string line = LineOf(values);
        line.pop_back();
        recording += std::to_string(1000 + i * 10000) + " " + line + "\\x0a\n";
    }
    WriteFile(directory + "/ramp.rec", recording);
    ASSERT_EQ(RunViewerIn(directory, {"--replay", "ramp.rec", "--speed", "0", "--plot", "--screenshot", "plot.ppm"}).status, 0);
    ASSERT_EQ(RunViewerIn(directory, {"--replay", "ramp.rec", "--speed", "0", "--screenshot", "bare.ppm"}).status, 0);
    const qvtest::Picture plot = qvtest::ReadPpm(directory + "/plot.ppm"), bare = qvtest::ReadPpm(directory + "/bare.ppm");
    ASSERT_EQ(plot.width, 640);
    ASSERT_EQ(plot.rgb.size(), bare.rgb.size());
    auto inPanels = [](int x, int y) { return x >= 10 && x < 630 && ((y >= 318 && y < 396) || (y >= 400 && y < 478)); };
    long outside = 0, inside = 0;
    for (int y = 0; y < plot.height; ++y)
        for (int x = 0; x < plot.width; ++x) {
            const size_t at = (static_cast<size_t>(y) * plot.width + x) * 3;
            const bool differs = plot.rgb[at] != bare.rgb[at] || plot.rgb[at + 1] != bare.rgb[at + 1] || plot.rgb[at + 2] != bare.rgb[at + 2];
            (inPanels(x, y) ? inside : outside) += differs;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 500);
    // The red trace: its highest pixel per column, left to right, over the ramp.
    std::vector<std::pair<int, int>> trace;
    for (int x = 200; x < 629; ++x)  // right of the legend
        for (int y = 319; y < 395; ++y)
            if (IsRed(plot, x, y)) {
                trace.push_back({x, y});
                break;
            }
    ASSERT_GT(trace.size(), 60u);
    EXPECT_GE(trace.front().first, 10 + 620 * 8 / 10 - 6) << "the ramp fills the last 2 of 10 s";
    EXPECT_GT(trace.front().second, 385) << "from the bottom";
    EXPECT_LT(trace.back().second, 325) << "to the top";
    for (size_t i = 1; i < trace.size(); ++i) EXPECT_LE(trace[i].second, trace[i - 1].second) << trace[i].first;
}

// ============================================================================================
// the user's own model
// ============================================================================================
// Rows of the picture (below the text) with something drawn.
int LitRows(const qvtest::Picture& p) {
    int rows = 0;
    for (int y = 40; y < p.height; ++y) rows += p.Lit(0, y, p.width, y + 1) > 0;
    return rows;
}

TEST(ViewerModel, OwnModelAndFit) {
    const std::string directory = Folder("own-model");
    // A third-party model in units of one: a cube of side 1, converted.
    const std::string box = directory + "/box.qm1";
    ASSERT_EQ(std::system((qvtest::BuiltProgram("tools/qm1conv") + " /usr/share/assimp/models/OBJ/box.obj " + box + " > /dev/null 2>&1").c_str()), 0)
        << "assimp-testmodels installed?";
    const double identity[7] = {0, 0, 0, 0, 0, 0, 1};
    WriteFile(directory + "/still.rec", qvtest::RecordingOf(LineOf(identity), 3, 10000));
    qvtest::ViewerResult small = RunViewerIn(directory, {"--replay", "still.rec", "--speed", "0", "--model", "box.qm1", "--screenshot", "small.ppm"});
    qvtest::ViewerResult fitted = RunViewerIn(directory, {"--replay", "still.rec", "--speed", "0", "--model", "box.qm1", "--fit", "--screenshot", "fitted.ppm"});
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    EXPECT_LT(LitRows(qvtest::ReadPpm(directory + "/small.ppm")), 10);
    // 60 % of 480 rows is 288, the cube's face towards the camera.
    const int rows = LitRows(qvtest::ReadPpm(directory + "/fitted.ppm"));
    EXPECT_GT(rows, 270);
    EXPECT_LT(rows, 305);

    WriteFile(directory + "/not-a-model.qm1", "hello\n");
    struct Case {
        const char* file;
        const char* message;
    };
    const Case refused[] = {
        {"missing.qm1", "viewer: cannot read the model missing.qm1: No such file or directory\n"},
        {"not-a-model.qm1", "viewer: not-a-model.qm1 is not a QM1 model that can be loaded (qm1conv makes one from common formats; see Log.txt)\n"},
    };
    for (const Case& c : refused) {
        qvtest::ViewerResult run = RunViewerIn(directory, {"--replay", "still.rec", "--model", c.file, "--csv", "out.csv"});
        EXPECT_EQ(run.status, 2) << c.file;
        EXPECT_EQ(run.err, c.message);
        struct stat info;
        EXPECT_NE(stat((directory + "/out.csv").c_str(), &info), 0) << "no output was made";
    }
}

}  // namespace
