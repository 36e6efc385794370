// The keyboard snapshot over the Win32 keyboard state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QvTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/input/QvInput.h"
#include "engine/input/QvInputLocal.h"
#include "engine/window/QvWindow.h"

namespace {

// Pushes key and window events and checks what IsKeyDown() reports for them. Each test runs in an
// engine of its own; it pushes a key event, lets Settle() pass a moment and then asks. The last
// two tests take the focus away, so that the query blocks until a second thread pushes the event
// that ends the wait.
class Keyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
        ASSERT_EQ(PumpWindowMessages(), 0);
    }
    void TearDown() override { ShutdownEngine(); }
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

struct KeyCase {
    SDL_Scancode scancode;
    std::vector<int> keyCodes;  // every key code that must read as held
};
class KeyMapping : public Keyboard, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyMapping, HeldKeyReadsOnItsCodesOnly) {
    const KeyCase& c = GetParam();
    qvtest::PushKey(c.scancode, true);
    Settle();
    IsKeyDown(0);  // refresh
    // Goes through all 256 codes, so a key that also sets a wrong code is caught. An empty list,
    // as for F13, means that every code must read 0.
    for (int code = 0; code < 256; ++code) {
        bool expected = std::find(c.keyCodes.begin(), c.keyCodes.end(), code) != c.keyCodes.end();
        EXPECT_EQ(IsKeyDown(code), expected ? 1 : 0) << "key code " << code;
    }
    qvtest::PushKey(c.scancode, false);
    Settle();
    EXPECT_EQ(IsKeyDown(c.keyCodes.empty() ? 0 : c.keyCodes[0]), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyMapping,
    ::testing::Values(KeyCase{SDL_SCANCODE_ESCAPE, {0x01}}, KeyCase{SDL_SCANCODE_A, {0x1E}},
                      KeyCase{SDL_SCANCODE_KP_ENTER, {0x1C, 0x9C}},   // Return and keypad Enter share a key
                      KeyCase{SDL_SCANCODE_RETURN, {0x1C, 0x9C}}, KeyCase{SDL_SCANCODE_UP, {0xC8}},
                      KeyCase{SDL_SCANCODE_RSHIFT, {0x36}}, KeyCase{SDL_SCANCODE_F12, {0x58}},
                      KeyCase{SDL_SCANCODE_F13, {}}));                 // no row: never held

TEST_F(Keyboard, CodesOutsideTheTableReadAsNotHeld) {
    qvtest::PushKey(SDL_SCANCODE_ESCAPE, true);
    Settle();
    EXPECT_EQ(IsKeyDown(1), 1);
    EXPECT_EQ(IsKeyDown(-1), 0);
    EXPECT_EQ(IsKeyDown(256), 0);
    // Would read as Escape, code 1, if the code were cut to eight bits.
    EXPECT_EQ(IsKeyDown(1 + 256), 0);
    qvtest::PushKey(SDL_SCANCODE_ESCAPE, false);
    Settle();
}

TEST_F(Keyboard, FirstQueryBeforeInitialisationInitialises) {
    // Takes input back to its uninitialised state while the engine keeps running.
    TerminateInput();
    qvtest::PushKey(SDL_SCANCODE_ESCAPE, true);
    Settle();
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 0);  // initialises, does not read
    Settle();
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 1);
    qvtest::PushKey(SDL_SCANCODE_ESCAPE, false);
    Settle();
}

TEST_F(Keyboard, InactiveWindowHoldsTheQuery) {
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    ASSERT_EQ(PumpWindowMessages(), 0);
    ASSERT_EQ(GetWindowActiveFlag(), 0);
    // Needs its own thread, because IsKeyDown() blocks this one until the focus returns.
    std::thread focus([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        qvtest::PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 0);
    double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    focus.join();
    // Less than the 250 ms slept, since the thread may begin its sleep before the start time is
    // taken.
    EXPECT_GE(waited, 200.0);
    EXPECT_EQ(GetWindowActiveFlag(), 1);
}

TEST_F(Keyboard, ClosedWhileInactiveReleasesTheQuery) {
    qvtest::PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    ASSERT_EQ(PumpWindowMessages(), 0);
    std::thread closer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        qvtest::PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    });
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 0);
    closer.join();
    // The close ends the wait without the focus returning, and the next pump still reports it.
    EXPECT_EQ(PumpWindowMessages(), -1);
}

}  // namespace
