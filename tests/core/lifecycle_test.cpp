// Engine start-up, pump and shutdown as the viewer drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QvTestSupport.h"
#include "engine/core/QvLog.h"
#include "engine/system/QvSystem.h"
#include "engine/input/QvInput.h"
#include "engine/window/QvWindow.h"
#include "engine/window/QvWindowLocal.h"

namespace {

// Drives the engine through start, pump and stop and judges each cycle by return codes, state
// queries and the text in Log.txt. The fixture picks windowed mode and deletes the old log before
// the engine starts, so a log search meets lines of the current case alone. Its teardown stops the
// engine even after a failed assertion, so a case that has already shut down gets a second
// ShutdownEngine. Window and key input is pushed as SDL events through the qvtest helpers, from a
// second thread where the pump itself is waiting.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ChangeWindowMode(1);
        std::remove("Log.txt");
    }
    void TearDown() override { ShutdownEngine(); }
};

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST(LifecycleBeforeStart, ShutdownBeforeStartWritesNothing) {
    std::remove("Log.txt");
    EXPECT_EQ(ShutdownEngine(), 0);
    EXPECT_EQ(qvtest::ReadLog(), "");
    // ReadLog gives an empty string for a missing file too, so opening the file is what shows that
    // none was created.
    std::ifstream log("Log.txt");
    EXPECT_FALSE(log.good());
}

TEST_F(Lifecycle, SecondInitializeDoesNothing) {
    ASSERT_EQ(InitializeEngine(), 0);
    ASSERT_EQ(InitializeEngine(), 0);
    std::string log = qvtest::ReadLog();
    // One start line and one end line mean the second call returned 0 before reaching any start-up
    // step.
    EXPECT_EQ(qvtest::CountOccurrences(log, "Qvoraの初期化処理開始"), 1u);
    EXPECT_EQ(qvtest::CountOccurrences(log, "Qvoraの初期化処理終了"), 1u);
    EXPECT_EQ(PumpWindowMessages(), 0);
}

TEST_F(Lifecycle, StartAndShutdownLogTheirSteps) {
    ASSERT_EQ(InitializeEngine(), 0);
    ASSERT_EQ(ShutdownEngine(), 0);
    std::string log = qvtest::ReadLog();
    const char* expectedInOrder[] = {
        "Qvoraの初期化処理開始", "Qvora Ver3.22c", "メモリ総量:", "タイマーの精度を検査します",
        "ソフトの二重起動検査... 二重起動はされていませんでした", "ウインドウクラスを登録します... 登録に成功しました",
        "ウインドウモード起動用のウインドウを作成します", "ウインドウの作成に成功しました", "ウインドウを表示します",
        "DirectInput関係初期化処理", "DirectInput 関連の初期化は正常に終了しました", "Qvoraの初期化処理終了",
        "DirectInput 関連の終了処理... 完了", "ウィンドウ関連の終了処理... ", "ウインドウが破棄されようとしています",
        "ソフトを終了する準備が整いました", "Alloc memory dump"};
    // Each search begins where the previous match began, so a line that occurs only earlier in the
    // log counts as missing and the order is enforced.
    size_t at = 0;
    for (const char* line : expectedInOrder) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }
    // Nested steps are indented one tab under the start-up lines.
    EXPECT_NE(log.find(":\tQvora Ver3.22c\r\n"), std::string::npos);
    EXPECT_EQ(IsEngineInitialized(), 0);
}

TEST_F(Lifecycle, ClosedWindowMakesEveryLaterPumpFail) {
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(PumpWindowMessages(), 0);
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    // One close event has to fail every later pump: the end request outlives the event that caused
    // it.
    EXPECT_EQ(PumpWindowMessages(), -1);
    EXPECT_EQ(PumpWindowMessages(), -1);
    EXPECT_EQ(PumpWindowMessages(), -1);
    EXPECT_EQ(IsEngineEndRequested(), 1);
    std::string log = qvtest::ReadLog();
    EXPECT_NE(log.find("ウインドウを閉じようとしています"), std::string::npos);
}

TEST_F(Lifecycle, MinimisedWindowHoldsThePumpUntilRestored) {
    ASSERT_EQ(InitializeEngine(), 0);
    ASSERT_EQ(PumpWindowMessages(), 0);
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_MINIMIZED);
    // The pump that sees the minimise returns once to hand over the queued deactivation.
    ASSERT_EQ(PumpWindowMessages(), 0);
    ASSERT_EQ(GetWindowActiveFlag(), 0);
    // The main thread is about to wait inside PumpWindowMessages, so the restore has to come from
    // another thread.
    std::thread restorer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qvtest::PushWindowEvent(SDL_WINDOWEVENT_RESTORED);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PumpWindowMessages(), 0);
    double waited = MillisecondsSince(start);
    restorer.join();
    // The clock starts after the thread does, so the measured wait can fall short of 300 ms; 250
    // leaves room for that.
    EXPECT_GE(waited, 250.0);
    EXPECT_EQ(GetWindowActiveFlag(), 1);
}

TEST_F(Lifecycle, MinimisedWindowReleasesThePumpWhenClosed) {
    ASSERT_EQ(InitializeEngine(), 0);
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_MINIMIZED);
    ASSERT_EQ(PumpWindowMessages(), 0);
    std::thread closer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        qvtest::PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    });
    // A pump that waited for a restore alone would hang here.
    EXPECT_EQ(PumpWindowMessages(), -1);
    closer.join();
}

TEST_F(Lifecycle, EscapeIsSeenAtTheNextKeyQuery) {
    ASSERT_EQ(InitializeEngine(), 0);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 0);
    qvtest::PushKey(SDL_SCANCODE_ESCAPE, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // No pump runs between the push and this query, so the key state has to reach IsKeyDown
    // without one.
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 1);
    qvtest::PushKey(SDL_SCANCODE_ESCAPE, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 0);
}

TEST_F(Lifecycle, LastErrorKeepsCodeAndText) {
    EXPECT_EQ(SetLastEngineError(42, u"broken"), 0);
    EXPECT_EQ(GetLastEngineErrorCode(), 42);
    EXPECT_EQ(std::u16string(GetLastEngineErrorMessage()), u"broken");
    // A null text is stored as an empty one; the getter must still return a real pointer, since a
    // std::u16string cannot be built from null.
    EXPECT_EQ(SetLastEngineError(7, nullptr), 0);
    EXPECT_EQ(std::u16string(GetLastEngineErrorMessage()), u"");
}

TEST_F(Lifecycle, RestartAfterShutdownWorks) {
    ASSERT_EQ(InitializeEngine(), 0);
    ASSERT_EQ(ShutdownEngine(), 0);
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(PumpWindowMessages(), 0);
    EXPECT_NE(GetMainWindowHandle(), nullptr);
}

TEST(LifecycleDeath, AbortWritesTheMessageAndExits) {
    // Forked without exec, so the child writes its log in this directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The block runs in the forked child, so the engine starts and dies there and the parent just
    // reads the log it left.
    EXPECT_EXIT(
        {
            ChangeWindowMode(1);
            InitializeEngine();
            AbortWithErrorFormat(u"fatal %d", 5);
        },
        ::testing::ExitedWithCode(255), "");
    std::string log = qvtest::ReadLog();
    EXPECT_NE(log.find("fatal 5\r\n"), std::string::npos) << log;
    // This is also the last line expected of a normal shutdown above, so the abort has to get that
    // far before exiting.
    EXPECT_NE(log.find("Alloc memory dump"), std::string::npos);
}

}  // namespace
