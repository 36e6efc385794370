// The window stand-in's message delivery as the engine relies on it: activation sent straight
// to the window procedure (so focus changes re-acquire input), window timers through the queue,
// the repaint, and the wait for an inactive window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QvTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/system/QvSystemLocal.h"
#include "engine/core/QvEngineStateLocal.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/input/QvInputLocal.h"
#include "engine/window/QvWindowLocal.h"
#include "platform/input/QvDirectInput.h"
#include "platform/win32/QvUser32.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class WindowMessages : public ::testing::Test {
protected:
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
        window = GetMainWindowHandle();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override { ShutdownEngine(); }
    HWND window = nullptr;
};

// ---- activation ----
TEST_F(WindowMessages, FocusLossAndGainReachInputReacquisition) {
    IDirectInputDeviceW* keyboard = g_InputDevices.keyboardDevice;
    ASSERT_NE(keyboard, nullptr) << "input runs on DirectInput";
    QvTestDeviceCounters before = QvTestGetDeviceCounters(keyboard);

    // The desktop takes focus away: the window goes inactive when the messages are read, not
    // when some later message happens to be posted.
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        EXPECT_NE(message.message, static_cast<UINT>(WM_ACTIVATE)) << "activation is sent, never queued";
        EXPECT_NE(message.message, static_cast<UINT>(WM_ACTIVATEAPP));
        DispatchMessageW(&message);
    }
    EXPECT_EQ(GetWindowActiveFlag(), 0);
    EXPECT_EQ(QvTestGetDeviceCounters(keyboard).acquires, before.acquires) << "deactivation re-acquires nothing";

    // Focus comes back while the pump waits for it: the pump returns and input is re-acquired.
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(GetWindowActiveFlag(), 1);
    QvTestDeviceCounters after = QvTestGetDeviceCounters(keyboard);
    EXPECT_EQ(after.unacquires, before.unacquires + 1);
    EXPECT_EQ(after.acquires, before.acquires + 1);
    EXPECT_EQ(after.acquired, 1);
}

// ---- timers ----
struct TimerCalls {
    int count = 0;
    uintptr_t id = 0;
    HWND window = nullptr;
};
TimerCalls g_TimerCalls;
void CountTimer(HWND window, UINT message, uintptr_t id, DWORD) {
    EXPECT_EQ(message, static_cast<UINT>(WM_TIMER));
    g_TimerCalls.count++;
    g_TimerCalls.id = id;
    g_TimerCalls.window = window;
}

// WM_TIMER messages of one timer waiting in the queue.
int WaitingTimerMessages(HWND window, uintptr_t id) {
    MSG message;
    int waiting = 0;
    while (PeekMessageW(&message, window, WM_TIMER, WM_TIMER, PM_REMOVE))
        if (message.wParam == id) ++waiting;
    return waiting;
}

TEST_F(WindowMessages, TimersComeThroughTheQueueWithoutPilingUp) {
    constexpr uintptr_t kId = 0x51;
    ASSERT_NE(SetTimer(window, kId, 10, nullptr), 0u);
    SleepMs(45);   // four intervals, one message
    EXPECT_EQ(WaitingTimerMessages(window, kId), 1);
    SleepMs(15);
    EXPECT_EQ(WaitingTimerMessages(window, kId), 1);

    // Killed: its waiting message goes with it, and no new one comes.
    SleepMs(15);
    EXPECT_TRUE(KillTimer(window, kId));
    EXPECT_FALSE(KillTimer(window, kId));
    SleepMs(15);
    EXPECT_EQ(WaitingTimerMessages(window, kId), 0);
    EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(&g_TimerCalls), kId, 10, nullptr), 0u) << "no such window";
}

TEST_F(WindowMessages, TimerCallbackIsCalledByDispatchInsteadOfTheProcedure) {
    g_TimerCalls = TimerCalls{};
    constexpr uintptr_t kId = 0x52;
    ASSERT_NE(SetTimer(window, kId, 10, reinterpret_cast<void*>(&CountTimer)), 0u);
    SleepMs(15);
    MSG message;
    while (PeekMessageW(&message, window, WM_TIMER, WM_TIMER, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(g_TimerCalls.count, 1);
    EXPECT_EQ(g_TimerCalls.id, kId);
    EXPECT_EQ(g_TimerCalls.window, window);

    // Through the engine's pump as well; a thread timer (no window) gets an id of its own.
    uintptr_t threadTimer = SetTimer(nullptr, 0, 10, reinterpret_cast<void*>(&CountTimer));
    ASSERT_NE(threadTimer, 0u);
    SleepMs(15);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(g_TimerCalls.count, 3);
    EXPECT_TRUE(KillTimer(nullptr, threadTimer));
    EXPECT_TRUE(KillTimer(window, kId));
}

// ---- repaint ----
TEST_F(WindowMessages, RepaintShowsTheBackScreenAgain) {
    // Drawing on the front screen: its own timer shows it, the repaint does not.
    ASSERT_EQ(GetDrawTarget(), SCREEN_FRONT);
    int presents = GetPresentCount();
    SendMessageW(window, WM_PAINT, 0, 0);
    EXPECT_EQ(GetPresentCount(), presents);

    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    presents = GetPresentCount();
    SendMessageW(window, WM_PAINT, 0, 0);
    EXPECT_EQ(GetPresentCount(), presents + 1);
    // An exposed window asks for the same.
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_EXPOSED);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(GetPresentCount(), presents + 2);
}

// ---- the inactive-window wait ----
TEST_F(WindowMessages, SelectingADrawTargetWaitsForAMinimisedWindow) {
    // Minimised, with the restore already on its way: the selection returns only once the
    // window is back.
    g_WindowState.minimised = 1;
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_RESTORED);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    EXPECT_EQ(g_WindowState.minimised, 0);
    EXPECT_EQ(GetWindowActiveFlag(), 1);

    // A close while waiting ends the wait too.
    g_WindowState.minimised = 1;
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    WaitWhileWindowInactive();
    EXPECT_EQ(g_WindowState.quit, 1);
}

}  // namespace
