// The device simulator itself: whatever it is waiting for, SIGTERM ends it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include "QvProcess.h"

namespace {

// Unpaced, with a reader that asks for far more answers than the terminal holds and reads none
// of them: devsim's write blocks, and a SIGTERM must still end it.
TEST(DeviceSimulator, EndsOnSignalWhileItsWriteIsBlocked) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    ASSERT_FALSE(device.port.empty());
    int terminal = open(device.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
    termios settings;
    tcgetattr(terminal, &settings);
    cfmakeraw(&settings);
    tcsetattr(terminal, TCSANOW, &settings);
    const std::string requests(4000, 'D');  // 300 KB of answers
    ASSERT_GT(write(terminal, requests.data(), requests.size()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    kill(device.child.pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 300 && ended == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = waitpid(device.child.pid, &status, WNOHANG);
    }
    if (ended == 0) {
        kill(device.child.pid, SIGKILL);
        waitpid(device.child.pid, &status, 0);
    }
    device.child.pid = -1;
    close(device.child.out);
    close(device.child.err);
    close(terminal);
    EXPECT_NE(ended, 0) << "devsim did not end within 3 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
