// The window's side of the pump, its calls up, and the facts the other subsystems ask for.
#include <cstring>

#include "engine/window/QvWindowEngine.h"

#include "engine/core/QvClock.h"
#include "engine/core/QvEngineState.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindowLocal.h"

namespace {
// Drains the calling thread's message queue for the main window and answers other subsystems'
// questions from the shared g_WindowState. Control goes down through the message passes, which
// dispatch to the window procedure and then handle queued activation changes. It goes up through
// this table of function pointers, so the window code needs no direct link to input or graphics.
// The quit, close and activity flags in the shared state decide how long the passes run, and the
// small functions further down read or set those flags and settings.
WindowUpwardCalls g_WindowUpwardCalls;
}  // namespace

// Replaces the whole table, so an entry left null in a later registration also drops the function
// registered before it.
void RegisterWindowUpwardCalls(const WindowUpwardCalls& calls) { g_WindowUpwardCalls = calls; }

int CallReacquireInputDevices() {
    return g_WindowUpwardCalls.reacquireInputDevices ? g_WindowUpwardCalls.reacquireInputDevices() : 0;
}
int CallRebuildScreenForWindowMode() {
    return g_WindowUpwardCalls.rebuildScreenForWindowMode ? g_WindowUpwardCalls.rebuildScreenForWindowMode() : 0;
}
int CallDrawingToBackScreen() {
    return g_WindowUpwardCalls.drawingToBackScreen ? g_WindowUpwardCalls.drawingToBackScreen() : 0;
}
void CallResetKeyInput() {
    if (g_WindowUpwardCalls.resetKeyInput) g_WindowUpwardCalls.resetKeyInput();
}
int CallRepaintFromScreen() {
    return g_WindowUpwardCalls.repaintFromScreen ? g_WindowUpwardCalls.repaintFromScreen() : 0;
}

// ============================================================================================
// the pump's message passes
// ============================================================================================
namespace {
bool WindowInactive() { return !g_WindowState.active || g_WindowState.minimised; }

// While the window waits inactive it is repainted from the screen at most every 64 ms when a
// repaint was asked for.
void RepaintInactiveWindowWhenDue() {
    WindowState& w = g_WindowState;
    // A request that is not yet due stays pending for a later pass. With passes about 25 ms apart,
    // the checks at roughly 25 and 50 ms return here and the one near 75 ms repaints.
    if (!w.repaintPending || GetMillisecondCount() - w.lastRepaintTime <= 64) return;
    w.lastRepaintTime = GetMillisecondCount();
    // Cleared before the call, so a repaint asked for while this one runs is kept.
    w.repaintPending = 0;
    CallRepaintFromScreen();
}

// Housekeeping while the window waits inactive.
void InactiveHousekeeping() {
    if (g_WindowUpwardCalls.inactiveHousekeeping) g_WindowUpwardCalls.inactiveHousekeeping();
}
}  // namespace

int RunWindowMessagePasses() {
    WindowState& w = g_WindowState;
    bool mainThread = GetCurrentThreadId() == w.mainThreadId;

    if (!w.settings.noWindow) {
        if (!w.mainWindow) return 1;
        // For an external window the mode toggle and the message loop are both skipped; only the
        // queued activation changes below are handled.
        if (!w.settings.externalWindow) {
            if (w.modeToggleRequested && w.settings.modeChangeAllowed && mainThread) {
                // Cleared before the change, so a request raised during it waits for the next
                // pump. While mode changes are not allowed, the request simply stays set.
                w.modeToggleRequested = 0;
                ChangeWindowMode(w.settings.windowMode ? 0 : 1);
                if (w.settings.modeChangedCallback) w.settings.modeChangedCallback(w.settings.modeChangedCallbackData);
            }
            bool handledPrevious = true;
            bool wentInactive = false;
            for (int pass = 0;; ++pass) {
                // A running window leaves once a pass finds no message: if pass 0 handles three
                // and pass 1 none, pass 2 breaks here. An inactive window keeps looping, which is
                // how the program pauses. Queued activation changes count as running, because they
                // are handled only after the loop and waiting for them inside it would never end.
                bool running = w.closePosted || w.deferredCount > 0 || w.busy || !WindowInactive();
                if (running && (w.quit || (pass > 0 && !handledPrevious))) break;
                if (WindowInactive() && !w.busy) {
                    // The start of the wait is recorded once per call, not on every pass.
                    if (!wentInactive) {
                        w.inactiveSince = GetMillisecondCount();
                        wentInactive = true;
                    }
                    Sleep(1);
                    RepaintInactiveWindowWhenDue();
                }
                bool handled = false;
                bool leave = false;
                MSG message;
                // Every message of this thread, whether for a window or posted to the thread.
                while (g_Win32.PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                    handled = true;
                    if (message.message == WM_ACTIVATEAPP && w.settings.windowMode)
                        w.active = message.wParam ? 1 : 0;
                    if (w.quit) {
                        leave = true;
                        break;
                    }
                    if (message.message == WM_QUIT) {
                        // WM_QUIT belongs to no window, so it is not dispatched; the flag carries
                        // it to the loop's exits and to later pumps.
                        w.quit = 1;
                        RequestEngineEnd();
                        continue;
                    }
                    g_Win32.TranslateMessage(&message);
                    g_Win32.DispatchMessageW(&message);
                }
                handledPrevious = handled;
                if (leave) break;
                if (WindowInactive() && !w.busy) {
                    InactiveHousekeeping();
                    // Together with the Sleep(1) above, this holds a waiting pass to about 25 ms,
                    // so a paused program uses little processor time.
                    Sleep(24);
                }
                // Message queues belong to threads, so a thread other than the main one makes a
                // single pass and never waits here for activation.
                if (w.quit || !mainThread) break;
                // Once closing has begun the loop ends after its tenth pass (pass 9) at the
                // latest, so shutdown cannot hang on a window that stays inactive.
                if (pass >= 9 && w.closeState != 0) break;
            }
        }
        if (!w.closePosted) ProcessDeferredActivations();
    }
    return 0;
}

int BeginInactiveWindowWait() {
    WindowState& w = g_WindowState;
    // Only tests and records; the waiting itself happens in the message passes. The busy, painting
    // and activation flags mean a handler is still at work, and pausing then would hold it up.
    if (!WindowInactive() || w.activationInProgress || w.painting || w.settings.externalWindow ||
        w.settings.noWindow || w.busy || w.quit || !w.mainWindow)
        return 0;
    w.inactiveSince = GetMillisecondCount();
    return 1;
}

int IsMainWindowInactive() { return WindowInactive() ? 1 : 0; }
int GetWindowQuitState() { return g_WindowState.quit; }
// While the flag is set the passes dispatch nothing, so it has to be cleared before messages can
// be delivered again.
void ClearWindowQuit() { g_WindowState.quit = 0; }
void MarkWindowShutdownBegun() { g_WindowState.closeState = 1; }
int WindowNeedsFinalPumping() { return !g_WindowState.settings.noWindow && g_Win32.PeekMessageW ? 1 : 0; }

void ForgetMainWindow() {
    if (g_Win32.UnregisterClassW) g_Win32.UnregisterClassW(MainWindowClassName(), g_WindowState.instance);
    if (!g_WindowState.settings.noWindow && g_Win32.FindWindowW && g_WindowState.mainWindow) {
        HWND found;
        // The search is by class name, so it may find a window of another running copy; comparing
        // with our own handle keeps that one from being destroyed. Each attempt is followed by 100
        // ms before looking again.
        while ((found = g_Win32.FindWindowW(MainWindowClassName(), nullptr)) != nullptr &&
               found == g_WindowState.mainWindow) {
            g_Win32.DestroyWindow(found);
            Sleep(100);
        }
    }
    g_WindowState.mainWindow = nullptr;  // gone: nothing may reach it through the old handle
}

void BringFullScreenWindowForward() {
    if (!g_WindowState.settings.windowMode && !g_WindowState.settings.externalWindow && g_Win32.SetForegroundWindow)
        g_Win32.SetForegroundWindow(g_WindowState.mainWindow);
}

// ============================================================================================
// facts
// ============================================================================================
HINSTANCE GetMainWindowInstance() { return g_WindowState.instance; }
int IsMainWindowDestroyed() { return g_WindowState.destroyed; }
int IsMainWindowClosePosted() { return g_WindowState.closePosted; }
// Ignores minimising: an active but minimised window gives 1 here and also 1 from
// IsMainWindowInactive.
int IsMainWindowActivated() { return g_WindowState.active; }
int IsWindowModeOn() { return g_WindowState.settings.windowMode; }
int IsNoWindowMode() { return g_WindowState.settings.noWindow; }
int IsExternalWindow() { return g_WindowState.settings.externalWindow; }

unsigned short TakeWindowKeyPress() {
    WindowState& w = g_WindowState;
    if (w.keyPressCount <= 0) return 0;
    const unsigned short press = w.keyPresses[0];
    w.keyPressCount--;
    // The remaining presses move down one place, and memmove is needed because the ranges overlap.
    // With three presses waiting, the first is returned, the count becomes 2 and two entries (4
    // bytes) move to the front; with one waiting, nothing moves.
    std::memmove(w.keyPresses, w.keyPresses + 1, static_cast<size_t>(w.keyPressCount) * sizeof(w.keyPresses[0]));
    return press;
}

ScreenSettings GetScreenSettings() {
    const WindowSettings& s = g_WindowState.settings;
    return ScreenSettings{s.screenWidth, s.screenHeight, s.colorBits};
}

// Only records the values; the window keeps its size until ApplyWindowSizeForScreen is called.
void StoreScreenSettings(const ScreenSettings& screen) {
    WindowSettings& s = g_WindowState.settings;
    s.screenWidth = screen.width;
    s.screenHeight = screen.height;
    s.colorBits = screen.colorBits;
}

int GetScreen320Emulation() { return g_WindowState.settings.emulation320; }
void SetScreen320Emulation(int on) { g_WindowState.settings.emulation320 = on; }

// Either pointer may be null when only one scale is wanted.
void GetWindowDrawScale(double* x, double* y) {
    if (x) *x = g_WindowState.drawScaleX;
    if (y) *y = g_WindowState.drawScaleY;
}

int IsMainWindowMaximised() { return g_WindowState.maximised; }
RECT GetMainWindowClientScreenRect() { return g_WindowState.clientScreenRect; }
void SetWindowModeChangeInProgress(int inProgress) { g_WindowState.modeChangeInProgress = inProgress; }
