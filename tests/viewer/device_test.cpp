// The poll against the device simulator: clean lines, noise, short lines, bad checksums,
// silence and a device that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "QvFakeDevice.h"
#include "QvProcess.h"
#include "app/QvViewerDevice.h"
#include "platform/win32/QvKernel.h"

namespace {

struct PollCase {
    const char* name;
    std::vector<std::string> faults;
    int polls;
    int expectedValid;
};

std::ostream& operator<<(std::ostream& out, const PollCase& c) { return out << c.name; }

class DevicePoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(DevicePoll, CountsValidLines) {
    const PollCase& c = GetParam();
    std::vector<std::string> arguments = {"--baud", "0"};
    arguments.insert(arguments.end(), c.faults.begin(), c.faults.end());
    qvtest::DeviceSimulator device(arguments);
    ASSERT_FALSE(device.port.empty());
    HANDLE port = OpenDevice(device.port.c_str());
    ASSERT_NE(port, nullptr);
    int valid = 0;
    char line[kLineBufferSize];
    for (int i = 0; i < c.polls; ++i) {
        SerialLine parsed{};
        if (PollDevice(port, line, &parsed)) ++valid;
    }
    CloseHandle(port);
    EXPECT_EQ(valid, c.expectedValid);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DevicePoll,
    ::testing::Values(PollCase{"clean", {}, 50, 50},
                      PollCase{"noise20", {"--noise", "1", "--noise-bytes", "20"}, 20, 20},
                      PollCase{"noise99", {"--noise", "1", "--noise-bytes", "99"}, 10, 10},
                      // 100 bytes without a 'C': the line's own 'C' lands at position 1.
                      PollCase{"noise100", {"--noise", "1", "--noise-bytes", "100"}, 5, 0},
                      PollCase{"short", {"--short", "1"}, 3, 0},
                      PollCase{"checksum", {"--bad-checksum", "1"}, 10, 0},
                      PollCase{"silence", {"--silence", "1"}, 2, 0}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

TEST(DevicePollTiming, SilenceCostsTheTimeOut) {
    qvtest::DeviceSimulator device({"--baud", "0", "--silence", "1"});
    HANDLE port = OpenDevice(device.port.c_str());
    ASSERT_NE(port, nullptr);
    char line[kLineBufferSize];
    SerialLine parsed{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PollDevice(port, line, &parsed));
    double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 90.0);
    EXPECT_LT(waited, 1000.0);
    CloseHandle(port);
}

TEST(DevicePollTiming, UnpluggedDeviceFailsWithoutSpinning) {
    qvtest::DeviceSimulator device({"--baud", "0", "--hangup-after", "2"});
    HANDLE port = OpenDevice(device.port.c_str());
    ASSERT_NE(port, nullptr);
    char line[kLineBufferSize];
    SerialLine parsed{};
    EXPECT_TRUE(PollDevice(port, line, &parsed));
    EXPECT_TRUE(PollDevice(port, line, &parsed));
    // Gone: every further poll fails, each after its time-out rather than at once.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(PollDevice(port, line, &parsed));
    double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 250.0);
    CloseHandle(port);
}

// A device that trickles bytes: the search for the line's 'C' ends with the frame once 100 ms
// have passed since the request, instead of giving each of its 100 reads a time-out of its own;
// a line that starts within that time is still read.
TEST(DevicePollTiming, TricklingDeviceCostsOneSearchTime) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> script;
        char trickle;
        bool valid;
        double mostMs;
    };
    const Case cases[] = {
        {"no line", {}, 'x', false, 600},
        {"noise then a line", {{20, "x"}, {20, "y"}, {20, "z"}, {0, qvtest::WithChecksum(qvtest::kValidBody)}}, 0, true, 600},
    };
    for (const Case& c : cases) {
        qvtest::FedTerminal device;
        ASSERT_FALSE(device.path.empty());
        HANDLE port = OpenDevice(device.path.c_str());
        ASSERT_NE(port, nullptr);
        device.Feed(c.script, c.trickle, 30);
        char line[kLineBufferSize];
        SerialLine parsed{};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(PollDevice(port, line, &parsed), c.valid) << c.name;
        double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Each of 100 trickled bytes read on its own would take 3 s.
        EXPECT_LT(waited, c.mostMs) << c.name;
        CloseHandle(port);
    }
}

TEST(DeviceOpen, NamesThatCannotBeOpened) {
    EXPECT_EQ(OpenDevice("ttyQV_no_such_device"), nullptr);
    EXPECT_EQ(OpenDevice("COM99"), nullptr);
    EXPECT_EQ(OpenDevice(std::string(kPortNameSize, 'x').c_str()), nullptr);  // does not fit the device path
    EXPECT_EQ(OpenDevice("/dev/null"), nullptr);                     // not a terminal
}

TEST(DeviceOpen, PortIsNotShared) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    HANDLE first = OpenDevice(device.port.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenDevice(device.port.c_str()), nullptr);
    CloseHandle(first);
    HANDLE again = OpenDevice(device.port.c_str());
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
}

}  // namespace
