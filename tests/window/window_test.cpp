// The main window: naming, size and placement, the single-instance check, missing libraries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "QvTestSupport.h"
#include "engine/core/QvLog.h"
#include "engine/system/QvSystem.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindow.h"
#include "platform/win32/QvUser32.h"

namespace {

// Starts the engine in window mode and checks the resulting window's lookup names, client size and
// position, along with starts that must fail or cope without some libraries. Monitor DPI and the
// list of libraries to withhold are process-wide settings, so tests change them before
// InitializeEngine and TearDown resets them after the shutdown. The last tests fork the viewer
// into a scratch directory of its own and judge it by exit status and Log.txt, with this process
// acting first as the running instance and then as the refused one.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override { ChangeWindowMode(1); }
    void TearDown() override {
        ShutdownEngine();
        QvTestSetMonitorDpi(0);
        unsetenv("QV_MISSING_LIBRARIES");
    }
};

TEST_F(MainWindow, DefaultTitleAndClass) {
    ASSERT_EQ(InitializeEngine(), 0);
    HWND window = GetMainWindowHandle();
    ASSERT_NE(window, nullptr);
    // FindWindowW takes the class first and the title second.
    EXPECT_EQ(FindWindowW(u"Q123987V", u"Qvora"), window);
}

// Expected client size is 640 x 480 scaled by dpi / 96: 144 gives 960 x 720 and 120 gives 800 x
// 600.
struct DpiCase {
    UINT dpi;
    int width, height;
};
class MainWindowDpi : public MainWindow, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(MainWindowDpi, ClientAreaFollowsTheMonitorScale) {
    QvTestSetMonitorDpi(GetParam().dpi);
    ASSERT_EQ(InitializeEngine(), 0);
    int width = 0, height = 0;
    ASSERT_EQ(GetWindowClientSize(&width, &height), 0);
    EXPECT_EQ(width, GetParam().width);
    EXPECT_EQ(height, GetParam().height);
}
INSTANTIATE_TEST_SUITE_P(Scales, MainWindowDpi,
                         ::testing::Values(DpiCase{96, 640, 480}, DpiCase{144, 960, 720}, DpiCase{120, 800, 600}));

TEST_F(MainWindow, CentredOnTheMonitor) {
    ASSERT_EQ(InitializeEngine(), 0);
    HWND window = GetMainWindowHandle();
    // The first member is the structure's size, which GetMonitorInfoW requires to be filled in
    // beforehand.
    MONITORINFO monitor{sizeof(MONITORINFO), {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor));
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window, &outer));
    int width = outer.right - outer.left, height = outer.bottom - outer.top;
    // The outer rectangle is centred, frame included. The division drops a half pixel: 1920 - 645
    // = 1275 gives an offset of 637.
    EXPECT_EQ(outer.left, monitor.rcMonitor.left + (monitor.rcMonitor.right - monitor.rcMonitor.left - width) / 2);
    EXPECT_EQ(outer.top, monitor.rcMonitor.top + (monitor.rcMonitor.bottom - monitor.rcMonitor.top - height) / 2);
}

TEST_F(MainWindow, MissingOptionalLibrariesAreSurvived) {
    setenv("QV_MISSING_LIBRARIES", "shcore.dll,ole32.dll,xinput1_4.dll,dinput8.dll", 1);
    UnbindWin32Functions();  // bind afresh, as a new process would
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(PumpWindowMessages(), 0);
    int width = 0, height = 0;
    ASSERT_EQ(GetWindowClientSize(&width, &height), 0);
    EXPECT_EQ(width, 640);
}

TEST_F(MainWindow, MissingWindowLibraryFailsStartCleanly) {
    setenv("QV_MISSING_LIBRARIES", "user32.dll", 1);
    UnbindWin32Functions();
    EXPECT_EQ(InitializeEngine(), -1);
    EXPECT_EQ(IsEngineInitialized(), 0);
    EXPECT_EQ(GetLastEngineErrorCode(), 0x01010003);
    std::string log = qvtest::ReadLog();
    EXPECT_NE(log.find("Qvoraの初期化処理失敗"), std::string::npos) << log;
    // Cleared before unbinding, so that the next start binds with user32.dll available again.
    unsetenv("QV_MISSING_LIBRARIES");
    UnbindWin32Functions();
    // The failed start leaves nothing behind: a new start works.
    EXPECT_EQ(InitializeEngine(), 0);
}

// ---- the single-instance check, across processes ----
pid_t StartViewer(const std::string& directory, const char* port) {
    // The child changes directory before exec so its Log.txt stays apart from this process's. It
    // leaves through _exit, which skips the exit handlers and stdio buffers copied from the test;
    // 127 marks a failed chdir or exec. The caller must reap the pid with WaitExit.
    pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.c_str()) != 0) _exit(127);
        std::string viewer = qvtest::BuiltProgram("app/viewer");
        execl(viewer.c_str(), "viewer", port, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Blocks until the child ends. An exit status keeps only 8 bits, so a viewer returning -1 shows as
// 255, while death by a signal gives -1 here.
int WaitExit(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MainWindow, SecondInstanceIsRefused) {
    ASSERT_EQ(InitializeEngine(), 0);
    std::string other = qvtest::ScratchDirectory() + "/second";
    mkdir(other.c_str(), 0700);
    pid_t child = StartViewer(other, "nonexistent-port");
    EXPECT_EQ(WaitExit(child), 255);
    std::string log = qvtest::ReadLog(other + "/Log.txt");
    EXPECT_NE(log.find("ソフトの二重起動検査... 二重起動されています、ソフトを終了します"), std::string::npos) << log;
    EXPECT_NE(log.find("Qvoraの初期化処理失敗"), std::string::npos);
}

TEST_F(MainWindow, StartRefusedWhileAnotherInstanceRuns) {
    std::string other = qvtest::ScratchDirectory() + "/first";
    mkdir(other.c_str(), 0700);
    pid_t child = StartViewer(other, "nonexistent-port");
    // Wait for the other instance's window.
    std::string log;
    // Polls for at most 200 x 20 ms, about 4 seconds; the assertion after the loop tells a timeout
    // from success.
    for (int i = 0; i < 200 && log.find("Qvoraの初期化処理終了") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = qvtest::ReadLog(other + "/Log.txt");
    }
    ASSERT_NE(log.find("Qvoraの初期化処理終了"), std::string::npos);
    EXPECT_EQ(InitializeEngine(), -1);
    EXPECT_EQ(GetLastEngineErrorCode(), 0x01010002);
    kill(child, SIGTERM);
    // Status 0 means the viewer ended normally on SIGTERM, as being killed by it would give -1.
    // Reaping it first ensures the other instance is gone before the retry.
    EXPECT_EQ(WaitExit(child), 0);
    EXPECT_EQ(InitializeEngine(), 0);
}

}  // namespace
