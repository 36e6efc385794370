// The main window: settings, window-side start-up and shutdown, the window procedure, the
// deferred activation queue and the window-mode switch.
#include "engine/window/QvWindow.h"

#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvEngineState.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindowLocal.h"

// The draw screen's defaults: 640 x 480 at 32 bits, window scale 1.
WindowState g_WindowState = [] {
    WindowState state{};
    state.settings.scaleX = 1.0;
    state.settings.scaleY = 1.0;
    state.settings.screenWidth = 640;
    state.settings.screenHeight = 480;
    state.settings.colorBits = 32;
    return state;
}();

namespace {

// ============================================================================================
// tables and small helpers
// ============================================================================================
struct WindowStyleRow {
    // The first two fields go to window creation and restyling; show is the ShowWindow command
    // used when a windowed main window first appears.
    DWORD style;
    DWORD exStyle;
    int show;
};
// Indexed by settings.styleIndex. SetWindowStyleMode refuses anything outside 0 to 11, so adding
// or removing a row means changing that check too.
const WindowStyleRow kWindowStyleTable[12] = {
    {0x80CA0000u, 0x100u, 5}, {0x80080000u, 0x100u, 5}, {0x80080000u, 0x0u, 5},   {0x80CA0000u, 0x80u, 5},
    {0x80080000u, 0x80u, 5},  {0x80C80000u, 0x100u, 5}, {0x80CA0000u, 0x100u, 5}, {0x80CB0000u, 0x100u, 5},
    {0x81CB0000u, 0x100u, 3}, {0x80CA0000u, 0x100u, 5}, {0x80CB0000u, 0x100u, 5}, {0x80C00000u, 0x100u, 5},
};
constexpr DWORD kFullScreenStyle = WS_POPUP;
constexpr DWORD kFullScreenExStyle = WS_EX_TOPMOST;

// Copies at most units - 1 characters and always terminates; null text gives an empty string. With
// units 4, "abcdef" becomes "abc". units must be at least 1, since the terminator is written
// regardless.
void CopyText(char16_t* out, size_t units, const char16_t* text) {
    size_t i = 0;
    for (; text && text[i] && i + 1 < units; ++i) out[i] = text[i];
    out[i] = 0;
}

// The flag decides, not the text, so a title deliberately set to empty stays empty instead of
// falling back to the default.
const char16_t* WindowTitle() { return g_WindowState.settings.titleSet ? g_WindowState.settings.title : u"Qvora"; }

// Adds the maximise box and the sizing border to the chosen table row. WindowedPlacement measures
// the frame with this same style, so the client area comes out at the wanted size.
DWORD WindowedStyle() {
    const WindowSettings& s = g_WindowState.settings;
    DWORD style = kWindowStyleTable[s.styleIndex].style;
    if (s.modeChangeAllowed) style |= WS_MAXIMIZEBOX;
    if (s.sizable) style |= WS_THICKFRAME;
    return style;
}

// The client rectangle of the main window in screen coordinates.
void StoreClientScreenRect() {
    WindowState& w = g_WindowState;
    RECT client{};
    // On failure the previous rectangle is kept. GetClientRect reports left and top as 0, so right
    // and bottom are the width and height; a 640 x 480 client whose origin is at (108, 131) is
    // stored as {108, 131, 748, 611}.
    if (!g_Win32.GetClientRect(w.mainWindow, &client)) return;
    POINT origin{0, 0};
    g_Win32.ClientToScreen(w.mainWindow, &origin);
    w.clientScreenRect = RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
}

struct WindowPlacement {
    DWORD style, exStyle;
    int x, y, width, height;   // outer rectangle
};

// The emulated 320 x 240 screen is shown in a 640 x 480 area.
void ShownScreenSize(int* width, int* height) {
    const WindowSettings& s = g_WindowState.settings;
    *width = s.emulation320 ? 640 : s.screenWidth;
    *height = s.emulation320 ? 480 : s.screenHeight;
}

// The client size of a new windowed main window: the set size, or the screen times the window
// scale, times the monitor's DPI / 96 unless that adjustment is off; truncated. The scale in use
// becomes the drawing scale.
void WindowedClientSize(HMONITOR monitor, int* width, int* height) {
    WindowState& w = g_WindowState;
    const WindowSettings& s = w.settings;
    double scaleX = s.scaleX > 0 ? s.scaleX : 1.0;
    double scaleY = s.scaleY > 0 ? s.scaleY : 1.0;
    if (!s.noDpiAdjust && g_Win32.GetDpiForMonitor) {
        // 96 is preset so that a failed query leaves the scale alone. At 144 DPI a scale of 1.0
        // becomes 1.5, and a 640 x 480 screen gets a 960 x 720 client area.
        UINT dpiX = 96, dpiY = 96;
        g_Win32.GetDpiForMonitor(monitor, 0, &dpiX, &dpiY);
        if (dpiX != 96) scaleX *= dpiX / 96.0;
        if (dpiY != 96) scaleY *= dpiY / 96.0;
    }
    w.drawScaleX = scaleX;
    w.drawScaleY = scaleY;
    if (s.clientSizeSet) {
        *width = s.clientWidth;
        *height = s.clientHeight;
        return;
    }
    int screenWidth, screenHeight;
    ShownScreenSize(&screenWidth, &screenHeight);
    *width = static_cast<int>(screenWidth * scaleX);
    *height = static_cast<int>(screenHeight * scaleY);
}

// A resized window shows the screen at its new size.
void FollowClientSizeWithDrawScale() {
    WindowState& w = g_WindowState;
    int screenWidth, screenHeight;
    ShownScreenSize(&screenWidth, &screenHeight);
    int clientWidth = w.clientScreenRect.right - w.clientScreenRect.left;
    int clientHeight = w.clientScreenRect.bottom - w.clientScreenRect.top;
    // A zero client size, as a collapsed window has, would give a zero scale, and a zero screen
    // size would divide by zero; the last good scale stays instead.
    if (screenWidth <= 0 || screenHeight <= 0 || clientWidth <= 0 || clientHeight <= 0) return;
    // The axes are independent, so the aspect ratio is not kept: a 1280 x 720 client over a 640 x
    // 480 screen gives 2.0 across and 1.5 down.
    w.drawScaleX = static_cast<double>(clientWidth) / screenWidth;
    w.drawScaleY = static_cast<double>(clientHeight) / screenHeight;
}

// Outer rectangle of a windowed main window of the given client size; the frame sizes are
// remembered. Placed at the set position, else centred on the monitor area.
WindowPlacement WindowedPlacement(const RECT& area, int clientWidth, int clientHeight) {
    WindowState& w = g_WindowState;
    const WindowSettings& s = w.settings;
    WindowPlacement p{WindowedStyle(), kWindowStyleTable[s.styleIndex].exStyle, 0, 0, 0, 0};
    RECT outer{0, 0, clientWidth, clientHeight};
    // Grows the client rectangle outwards by the frame, so left and top turn negative. With
    // borders of 8 and a title bar side of 31, 640 x 480 becomes {-8, -31, 648, 488}: frames of 8,
    // 31, 8 and 8, and an outer size of 656 x 519. FALSE means no menu bar is counted.
    g_Win32.AdjustWindowRectEx(&outer, p.style, FALSE, p.exStyle);
    w.frameLeft = -outer.left;
    w.frameTop = -outer.top;
    w.frameRight = outer.right - clientWidth;
    w.frameBottom = outer.bottom - clientHeight;
    p.width = outer.right - outer.left;
    p.height = outer.bottom - outer.top;
    // Both branches place the outer rectangle, not the client area. Centring 656 x 519 on a 1920 x
    // 1080 monitor gives (632, 280).
    if (s.positionSet) {
        p.x = s.positionX;
        p.y = s.positionY;
    } else {
        p.x = area.left + (area.right - area.left - p.width) / 2;
        p.y = area.top + (area.bottom - area.top - p.height) / 2;
    }
    return p;
}

// Covers the monitor's full rectangle with a borderless window, so no frame has to be measured and
// the client area equals the outer rectangle.
WindowPlacement FullScreenPlacement(const RECT& area) {
    return WindowPlacement{kFullScreenStyle, kFullScreenExStyle, area.left, area.top, area.right - area.left,
                           area.bottom - area.top};
}

// The monitor of the main window (the primary one before it exists) and its area.
HMONITOR MainMonitor(RECT* area) {
    HMONITOR monitor = g_Win32.MonitorFromWindow(g_WindowState.mainWindow,
                                                 g_WindowState.mainWindow ? MONITOR_DEFAULTTONEAREST : MONITOR_DEFAULTTOPRIMARY);
    // The preset 640 x 480 rectangles stand in when GetMonitorInfoW fails, so callers still
    // receive a usable area. rcMonitor includes the space under the taskbar.
    MONITORINFO info{sizeof(MONITORINFO), {0, 0, 640, 480}, {0, 0, 640, 480}, 0};
    g_Win32.GetMonitorInfoW(monitor, &info);
    *area = info.rcMonitor;
    return monitor;
}

// Gives the existing main window the style and rectangle of the current mode.
void RestyleMainWindow() {
    WindowState& w = g_WindowState;
    RECT area;
    HMONITOR monitor = MainMonitor(&area);
    WindowPlacement p;
    if (w.settings.windowMode) {
        int clientWidth, clientHeight;
        WindowedClientSize(monitor, &clientWidth, &clientHeight);
        p = WindowedPlacement(area, clientWidth, clientHeight);
    } else {
        p = FullScreenPlacement(area);
    }
    if (g_Win32.SetWindowLongPtrW) {
        // The styles are written before SetWindowPos because Windows applies a changed frame style
        // only when SWP_FRAMECHANGED makes it recalculate the frame.
        g_Win32.SetWindowLongPtrW(w.mainWindow, GWL_STYLE, static_cast<LONG_PTR>(p.style));
        g_Win32.SetWindowLongPtrW(w.mainWindow, GWL_EXSTYLE, static_cast<LONG_PTR>(p.exStyle));
    }
    if (g_Win32.SetWindowPos)
        g_Win32.SetWindowPos(w.mainWindow, nullptr, p.x, p.y, p.width, p.height, SWP_NOZORDER | SWP_FRAMECHANGED);
    g_Win32.GetWindowRect(w.mainWindow, &w.windowRect);
    // The cursor is shown in a window and hidden over the full screen.
    if (g_Win32.ShowCursor) g_Win32.ShowCursor(w.settings.windowMode ? TRUE : FALSE);
    // In full screen the client rectangle is left at its last windowed value.
    if (w.settings.windowMode) StoreClientScreenRect();
}

// ============================================================================================
// activation
// ============================================================================================
void ApplyActivationChange(WPARAM wParam, int isApplicationActivation, int fromMenuOrSizeLoop) {
    WindowState& w = g_WindowState;
    // WM_ACTIVATE carries the activation state in the low word and a minimised flag in the high
    // word. 0x00000001 therefore counts as active, while 0x00010001, active but minimised, counts
    // as inactive.
    int active = (wParam >= 1 && wParam <= 0xFFFF) ? 1 : 0;
    // Repeated messages for the same state skip the device and window work, so input devices are
    // reacquired once per real activation.
    if (active != w.active) {
        w.active = active;
        // While this is set, SystemWaitWhileWindowInactive returns at once, so code called from
        // here cannot end up waiting for the very change it is part of.
        w.activationInProgress = 1;
        if (active) {
            CallReacquireInputDevices();
        } else {
            if (!w.settings.windowMode) {
                // Full screen is left for the desktop; the graphics rebuild brings it back.
                if (g_Win32.ShowWindow) g_Win32.ShowWindow(w.mainWindow, SW_MINIMIZE);
            }
            // Frees the cursor from any confinement, so that it can reach other windows while this
            // one is inactive.
            if (g_Win32.ClipCursor) g_Win32.ClipCursor(nullptr);
            (void)fromMenuOrSizeLoop;  // the inactive-window picture is painted here once one exists
        }
        w.activationInProgress = 0;
    }
    // Runs even when the active state did not change, but is skipped for WM_ACTIVATEAPP, which
    // would otherwise report the same loss of focus a second time.
    if (!isApplicationActivation && w.settings.activationCallback)
        w.settings.activationCallback(w.settings.activationCallbackData);
}

// Queued while the pump runs, so graphics and sound are never reset inside a dispatch.
void QueueOrApplyActivation(WPARAM wParam, LPARAM lParam, int isApplicationActivation, int isInternal) {
    WindowState& w = g_WindowState;
    // Window creation is exempt, so activation messages sent during it take effect at once. When
    // the ring is full the change is also applied at once instead of being dropped.
    if (IsInsidePump() && w.deferredCount < kDeferredActivationCapacity && !w.creating) {
        // The ring wraps at its capacity: with the head on the last slot and one entry waiting,
        // the next one goes to slot 0.
        int slot = (w.deferredHead + w.deferredCount) % kDeferredActivationCapacity;
        w.deferred[slot] = DeferredActivation{wParam, lParam, isApplicationActivation, isInternal};
        w.deferredCount++;
        return;
    }
    ApplyActivationChange(wParam, isApplicationActivation, isInternal);
}

}  // namespace

// Applies the queued changes oldest first. It calls ApplyActivationChange directly, so the entries
// are not queued again even when this runs inside the pump.
void ProcessDeferredActivations() {
    WindowState& w = g_WindowState;
    while (w.deferredCount > 0) {
        // The entry is copied and taken off the ring before it is applied, so a callback that
        // queues another change finds the ring consistent, and this loop picks the new entry up.
        DeferredActivation entry = w.deferred[w.deferredHead];
        w.deferredHead = (w.deferredHead + 1) % kDeferredActivationCapacity;
        w.deferredCount--;
        ApplyActivationChange(entry.wParam, entry.isApplicationActivation, entry.isInternal);
    }
}

// ============================================================================================
// settings
// ============================================================================================
int SetMainWindowText(const char16_t* title) {
    // Titles longer than 255 characters are cut. Before the window exists the text is only stored,
    // and CreateMainWindow uses it later.
    CopyText(g_WindowState.settings.title, 256, title);
    g_WindowState.settings.titleSet = 1;
    if (g_WindowState.mainWindow) SetWindowTextW(g_WindowState.mainWindow, WindowTitle());
    return 0;
}

int SetMainWindowClassName(const char16_t* className) {
    // A window's class is fixed at creation, so a new name is refused once the window exists.
    if (g_WindowState.mainWindow) return -1;
    CopyText(g_WindowState.settings.className, 256, className);
    g_WindowState.settings.classNameSet = 1;
    return 0;
}

int SetDoubleStartValidFlag(int allowed) {
    g_WindowState.settings.doubleStartAllowed = allowed ? 1 : 0;
    return 0;
}

// Stores the row only. It takes effect when a placement is next worked out, for example at window
// creation or on a mode switch.
int SetWindowStyleMode(int index) {
    if (index < 0 || index > 11) return -1;
    g_WindowState.settings.styleIndex = index;
    return 0;
}

int SetWindowSizeChangeEnableFlag(int allowed) {
    g_WindowState.settings.sizable = allowed ? 1 : 0;
    return 0;
}

int SetAlwaysRunFlag(int) { return 0; }

int SetGraphMode(int width, int height, int colorBits) {
    // Sizes from 1 to 16384 are accepted; a refused call changes nothing. The values are only
    // stored here, and ApplyWindowSizeForScreen is what fits an existing window to them.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return -1;
    g_WindowState.settings.screenWidth = width;
    g_WindowState.settings.screenHeight = height;
    g_WindowState.settings.colorBits = colorBits;
    return 0;
}

HWND GetMainWindowHandle() { return g_WindowState.mainWindow; }
int GetWindowActiveFlag() { return g_WindowState.active && !g_WindowState.minimised; }
int GetWindowMinimizedFlag() { return g_WindowState.minimised; }

int GetWindowClientSize(int* width, int* height) {
    RECT client{};
    // Without a window, or when the query fails, the outputs are left untouched. On success either
    // pointer may be null.
    if (!g_WindowState.mainWindow || !g_Win32.GetClientRect || !g_Win32.GetClientRect(g_WindowState.mainWindow, &client))
        return -1;
    if (width) *width = client.right - client.left;
    if (height) *height = client.bottom - client.top;
    return 0;
}

// Reports the stored screen size, not the 640 x 480 area in which the emulated 320 x 240 screen is
// shown.
int GetDrawScreenSize(int* width, int* height) {
    if (width) *width = g_WindowState.settings.screenWidth;
    if (height) *height = g_WindowState.settings.screenHeight;
    return 0;
}

// The double-start check searches for this name, so it decides which running programs count as
// another copy: the set class name, else the set title, else the fixed default.
const char16_t* MainWindowClassName() {
    const WindowSettings& s = g_WindowState.settings;
    if (s.classNameSet) return s.className;
    return s.titleSet ? s.title : u"Q123987V";
}

// ============================================================================================
// window mode
// ============================================================================================
int ChangeWindowMode(int windowed) {
    WindowState& w = g_WindowState;
    LogText(u"ChangeWindowMode実行 \n");
    // Reduced to 0 or 1 first, so that passing 2 while already windowed compares as no change.
    windowed = windowed ? 1 : 0;
    if (windowed == w.settings.windowMode) return 0;
    w.settings.windowMode = windowed;
    LogText(windowed ? u"ウインドウモードフラグが立てられました\n" : u"ウインドウモードフラグが倒されました\n");
    // Before the window exists the flag alone is enough, because CreateMainWindow reads it. An
    // external window is never restyled.
    if (!w.mainWindow || w.settings.externalWindow) return 0;

    // The window takes the new mode's style and rectangle, then the graphics system is built
    // again for it (every graphics handle is lost).
    w.modeChangeInProgress = 1;
    // SetWindowPos sends WM_MOVE and WM_SIZE during this call. The flag set above keeps WM_SIZE
    // from deriving a new drawing scale from the size in transition.
    RestyleMainWindow();
    int result = CallRebuildScreenForWindowMode();
    w.modeChangeInProgress = 0;
    return result;
}

int ApplyWindowSizeForScreen() {
    WindowState& w = g_WindowState;
    if (!w.mainWindow || w.settings.externalWindow || !w.settings.windowMode || !g_Win32.SetWindowPos) return -1;
    RECT area;
    MainMonitor(&area);
    // The new screen at the scale the window shows the current one at.
    int clientWidth = w.settings.clientWidth, clientHeight = w.settings.clientHeight;
    if (!w.settings.clientSizeSet) {
        ShownScreenSize(&clientWidth, &clientHeight);
        // WindowStartUp clears the drawing scale, and a full-screen start does not set it, hence
        // the fallback to 1.0. A window showing its screen at 1.5 gets a 1200 x 900 client area
        // for a new 800 x 600 screen.
        clientWidth = static_cast<int>(clientWidth * (w.drawScaleX > 0 ? w.drawScaleX : 1.0));
        clientHeight = static_cast<int>(clientHeight * (w.drawScaleY > 0 ? w.drawScaleY : 1.0));
    }
    WindowPlacement p = WindowedPlacement(area, clientWidth, clientHeight);
    RECT current{};
    g_Win32.GetWindowRect(w.mainWindow, &current);
    // SWP_NOMOVE makes Windows ignore the coordinates, so the window keeps its top left corner and
    // grows or shrinks to the right and down.
    g_Win32.SetWindowPos(w.mainWindow, nullptr, current.left, current.top, p.width, p.height, SWP_NOZORDER | SWP_NOMOVE);
    g_Win32.GetWindowRect(w.mainWindow, &w.windowRect);
    StoreClientScreenRect();
    return 0;
}

// ============================================================================================
// window-side start-up
// ============================================================================================
namespace {
void LogMemoryTotals() {
    MEMORYSTATUSEX memory{};
    // GlobalMemoryStatusEx fails unless dwLength is filled in beforehand. If the function is not
    // available, the zeroed structure logs 0.00 MB.
    memory.dwLength = sizeof(memory);
    if (g_Win32.GlobalMemoryStatusEx) g_Win32.GlobalMemoryStatusEx(&memory);
    LogFormat(u"メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", static_cast<double>(memory.ullTotalPhys) / 1048576.0,
              static_cast<double>(memory.ullAvailPhys) / 1048576.0);
}

// Compares how often the two timers change value within a second.
void CheckTimerPrecision() {
    WindowState& w = g_WindowState;
    int64_t frequency = ClockGetPerformanceFrequency();
    TIMECAPS caps{1, 1000};
    if (g_Win32.timeGetDevCaps) g_Win32.timeGetDevCaps(&caps, sizeof(caps));
    // Kept because timeEndPeriod must be given the same value that timeBeginPeriod received;
    // WindowShutdown does that.
    w.mmTimerPeriod = static_cast<int>(caps.wPeriodMin);
    if (g_Win32.timeBeginPeriod) g_Win32.timeBeginPeriod(caps.wPeriodMin);
    if (frequency == 0 || !g_Win32.QueryPerformanceCounter || !g_Win32.timeGetTime) return;

    LogText(u"タイマーの精度を検査します\n");
    int mmChanges = 0, counterChanges = 0;
    DWORD start = g_Win32.timeGetTime();
    DWORD lastMm = start;
    LARGE_INTEGER lastCounter;
    g_Win32.QueryPerformanceCounter(&lastCounter);
    // Stops at 60 changes of either timer, so a fast performance counter normally ends the test
    // long before the one-second limit.
    while (mmChanges < 60 && counterChanges < 60) {
        DWORD nowMm = g_Win32.timeGetTime();
        // Unsigned subtraction gives the right elapsed time even when timeGetTime wraps past zero
        // between the two readings.
        if (nowMm - start >= 1000) break;
        LARGE_INTEGER nowCounter;
        g_Win32.QueryPerformanceCounter(&nowCounter);
        if (nowMm != lastMm) {
            mmChanges++;
            lastMm = nowMm;
        }
        if (nowCounter.QuadPart != lastCounter.QuadPart) {
            counterChanges++;
            lastCounter = nowCounter;
        }
    }
    LogFormat(u"精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", mmChanges, counterChanges);
    // The counter loses only when it changed less often; a tie keeps it. Setting the frequency to
    // 0 is what turns the clock over to the multimedia timer.
    if (counterChanges < mmChanges) {
        LogFormat(u"Multi Media Timer を使用します Timer 精度 : %d.00 ms ", w.mmTimerPeriod);
        ClockSetPerformanceFrequency(0);
    } else {
        LogFormat(u"パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ", static_cast<double>(frequency) / 1000.0);
    }
}

// Returns 0 or -1. On failure it also sets the quit flag and requests the engine's end, so the
// caller only has to pass the failure on.
int CreateMainWindow() {
    WindowState& w = g_WindowState;
    const WindowSettings& s = w.settings;
    RECT area;
    HMONITOR monitor = MainMonitor(&area);
    WindowPlacement p;
    if (s.windowMode) {
        LogText(u"ウインドウモード起動用のウインドウを作成します\n");
        int clientWidth, clientHeight;
        WindowedClientSize(monitor, &clientWidth, &clientHeight);
        p = WindowedPlacement(area, clientWidth, clientHeight);
    } else {
        LogText(u"フルスクリーンモード用のウインドウを作成します\n");
        p = FullScreenPlacement(area);
    }
    DWORD style = p.style, exStyle = p.exStyle;
    int x = p.x, y = p.y, width = p.width, height = p.height;

    // Messages such as WM_CREATE reach MainWindowProcedure before this call returns, while
    // mainWindow is still null.
    w.mainWindow = g_Win32.CreateWindowExW(exStyle, MainWindowClassName(), WindowTitle(), style, x, y, width, height,
                                           nullptr, nullptr, w.instance, nullptr);
    if (!w.mainWindow) {
        w.quit = 1;
        RequestEngineEnd();
        LogErrorCode(0x01010003, u"ウインドウの作成に失敗しました\n");
        return -1;
    }
    LogText(u"ウインドウの作成に成功しました\n");
    g_Win32.GetWindowRect(w.mainWindow, &w.windowRect);

    // Hidden wins over a minimised start when both are set. UpdateWindow in the other branches
    // delivers a pending WM_PAINT straight away, without waiting for the pump.
    if (s.hidden) {
        g_Win32.ShowWindow(w.mainWindow, SW_HIDE);
    } else if (s.minimisedStart) {
        g_Win32.ShowWindow(w.mainWindow, SW_MINIMIZE);
        g_Win32.UpdateWindow(w.mainWindow);
    } else {
        LogText(u"ウインドウを表示します\n");
        g_Win32.ShowWindow(w.mainWindow, s.windowMode ? kWindowStyleTable[s.styleIndex].show : SW_SHOW);
        g_Win32.UpdateWindow(w.mainWindow);
    }
    return 0;
}
}  // namespace

int WindowStartUp() {
    WindowState& w = g_WindowState;
    // Only the settings made before start-up survive. Handles, flags, held keys and queued
    // activations of an earlier run are wiped, so new per-run state belongs outside settings and
    // lasting choices inside it.
    WindowSettings saved = w.settings;
    std::memset(&w, 0, sizeof(w));
    w.settings = saved;
    BindWin32Functions();
    w.instance = GetModuleHandleW(nullptr);
    w.mainThreadId = GetCurrentThreadId();
    SetMainThreadId(w.mainThreadId);

    LogMemoryTotals();
    CheckTimerPrecision();
    // Turns the screen saver off for the run; WindowShutdown turns it on again.
    if (g_Win32.SystemParametersInfoW) g_Win32.SystemParametersInfoW(SPI_SETSCREENSAVEACTIVE, FALSE, nullptr, SPIF_SENDCHANGE);

    if (!w.settings.noWindow) {
        if (!g_Win32.CreateWindowExW || !g_Win32.RegisterClassExW) {
            w.quit = 1;
            RequestEngineEnd();
            LogErrorCode(0x01010003, u"ウインドウの作成に失敗しました\n");
            return -1;
        }
        LogText(u"ソフトの二重起動検査... ");
        // Has to come before this process creates its own window, which the search would otherwise
        // find.
        if (g_Win32.FindWindowW && g_Win32.FindWindowW(MainWindowClassName(), nullptr)) {
            if (!w.settings.doubleStartAllowed) {
                LogErrorCode(0x01010002, u"二重起動されています、ソフトを終了します\n");
                w.quit = 1;
                RequestEngineEnd();
                return -1;
            }
            LogText(u"二重起動されていますが続行します\n");
        } else {
            LogText(u"二重起動はされていませんでした\n");
        }

        if (!w.settings.externalWindow) {
            // Lets QueueOrApplyActivation apply activation messages at once until creation is
            // over.
            w.creating = 1;
            LogText(u"ウインドウクラスを登録します... ");
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof(windowClass);
            windowClass.style = CS_HREDRAW | CS_VREDRAW;
            windowClass.lpfnWndProc = MainWindowProcedure;
            windowClass.hInstance = w.instance;
            windowClass.hIcon = g_Win32.LoadIconW ? g_Win32.LoadIconW(w.instance, IDI_APPLICATION) : nullptr;
            windowClass.hCursor = g_Win32.LoadCursorW ? g_Win32.LoadCursorW(nullptr, IDC_ARROW) : nullptr;
            windowClass.lpszClassName = MainWindowClassName();
            if (g_Win32.RegisterClassExW(&windowClass)) {
                LogText(u"登録に成功しました\n");
                // Tells WindowShutdown that there is a class to unregister.
                w.classRegistered = 1;
            } else {
                // A class left by an earlier start in this process is reused.
                LogText(u"失敗\n");
                w.quit = 1;
                RequestEngineEnd();
            }
            if (CreateMainWindow() != 0) return -1;
        }
    }

    w.closePosted = 0;
    w.destroyed = 0;
    // The program counts as active from the start, without waiting for an activation message; this
    // also covers running with no window.
    w.active = 1;
    if (!w.settings.noWindow && w.mainWindow) {
        if (!w.settings.windowMode) {
            if (g_Win32.ShowCursor) g_Win32.ShowCursor(FALSE);
            LogText(u"カーソルを不可視にしました\n");
        }
        LogText(u"ＩＭＥを無効にしました\n");
        if (w.settings.windowMode) StoreClientScreenRect();
        w.closeState = 0;
        // A hidden or minimised start must not take the focus, and an external window belongs to
        // someone else.
        if (!w.settings.externalWindow && !w.settings.hidden && !w.settings.minimisedStart && g_Win32.SetForegroundWindow)
            g_Win32.SetForegroundWindow(w.mainWindow);
    }
    w.creating = 0;

    // Last step, after the window is ready and the main thread's id is known. A failure here
    // leaves the window in place, to be closed by WindowShutdown.
    if (StartAsyncLoadThreads() != 0) {
        LogErrorCode(0x01010004, u"非同期読み込み処理を行うスレッドの立ち上げに失敗しました\n");
        w.quit = 1;
        RequestEngineEnd();
        return -1;
    }
    return 0;
}

// ============================================================================================
// window-side shutdown
// ============================================================================================
int WindowShutdown() {
    WindowState& w = g_WindowState;
    // The thread id doubles as the started mark. It is cleared near the end, so a second call
    // returns here without undoing anything twice.
    if (!w.mainThreadId) return 0;  // window side never started
    LogText(u"ウィンドウ関連の終了処理... ");
    if (g_Win32.SystemParametersInfoW) g_Win32.SystemParametersInfoW(SPI_SETSCREENSAVEACTIVE, TRUE, nullptr, SPIF_SENDCHANGE);
    if (w.mainWindow && !w.destroyed) {
        if (!w.closePosted) {
            w.closePosted = 1;
            g_Win32.PostMessageW(w.mainWindow, WM_CLOSE, 0, 0);
        }
        // Pumps until the posted WM_CLOSE has led to DestroyWindow and WM_DESTROY has set
        // destroyed. Without the pump the message would never be handled.
        while (!w.destroyed) {
            if (PumpBody() != 0 && !w.destroyed) {
                // The quit flag is set but the window is still there: close it directly.
                g_Win32.DestroyWindow(w.mainWindow);
                break;
            }
        }
    }
    // Comes after the window is gone, because Windows refuses to unregister a class that still has
    // windows.
    if (w.classRegistered && g_Win32.UnregisterClassW) {
        g_Win32.UnregisterClassW(MainWindowClassName(), w.instance);
        w.classRegistered = 0;
    }
    CallResetKeyInput();
    CloseAsyncLoadThreads();
    if (w.mmTimerPeriod && g_Win32.timeEndPeriod) g_Win32.timeEndPeriod(static_cast<UINT>(w.mmTimerPeriod));
    w.mmTimerPeriod = 0;
    w.mainThreadId = 0;
    SetMainThreadId(0);
    // The emulated 320 x 240 screen was this run's answer to its display; a new start asks again.
    w.settings.emulation320 = 0;
    LogText(u"完了\n");
    return 0;
}

// ============================================================================================
// the window procedure
// ============================================================================================
LRESULT MainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowState& w = g_WindowState;
    switch (message) {
    case WM_CREATE:
        return 0;

    case WM_DESTROY:
        if (!w.settings.externalWindow) {
            LogText(u"ウインドウが破棄されようとしています\n");
            w.destroyed = 1;
            // noQuitOnDestroy holds back the quit message only; the quit flag and the end request
            // are set either way.
            if (!w.settings.noQuitOnDestroy) g_Win32.PostQuitMessage(0);
            w.quit = 1;
            RequestEngineEnd();
            LogText(u"ソフトを終了する準備が整いました\n");
        }
        return 0;

    case WM_MOVE:
        g_Win32.GetWindowRect(window, &w.windowRect);
        if (w.settings.windowMode && !w.modeChangeInProgress) StoreClientScreenRect();
        return 0;

    case WM_SIZE:
        g_Win32.GetWindowRect(window, &w.windowRect);
        w.minimised = wParam == SIZE_MINIMIZED ? 1 : 0;
        // Minimising leaves maximised as it was, so the state before minimising is still known.
        if (wParam != SIZE_MINIMIZED) w.maximised = wParam == SIZE_MAXIMIZED ? 1 : 0;
        if (wParam == SIZE_MAXIMIZED && w.settings.modeChangeAllowed && w.settings.windowMode) {
            // Only a request is recorded; the switch would restyle the window and rebuild the
            // graphics from inside its own size message.
            w.modeToggleRequested = 1;
        } else if (wParam != SIZE_MINIMIZED && w.settings.windowMode) {
            // The rectangle must be stored first, since FollowClientSizeWithDrawScale works out
            // the scale from it.
            StoreClientScreenRect();
            if (!w.modeChangeInProgress) FollowClientSizeWithDrawScale();
        }
        return 0;

    case WM_ACTIVATE:
        QueueOrApplyActivation(wParam, lParam, 0, 0);
        return 0;

    case WM_ACTIVATEAPP:
        // Only the loss of activation is taken from here; gaining it is left to WM_ACTIVATE.
        if (wParam == 0) QueueOrApplyActivation(wParam, lParam, 1, 0);
        return 0;

    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint and EndPaint run even when nothing is drawn, as in full screen. They mark the
        // area as painted, and without them Windows would keep sending WM_PAINT.
        g_Win32.BeginPaint(window, &paint);
        if (w.settings.windowMode) {
            w.painting = 1;
            // Before start-up has finished the window keeps the background it has. Afterwards,
            // when drawing goes to the back screen, the back screen is shown again: at once when
            // the whole client area needs it, else at most every 64 ms (the rest is left pending
            // for the pump).
            if (IsEngineInitialized() && CallDrawingToBackScreen()) {
                RECT client{};
                g_Win32.GetClientRect(window, &client);
                const RECT& area = paint.rcPaint;
                bool whole = area.left <= 0 && area.top <= 0 && area.right >= client.right && area.bottom >= client.bottom;
                int now = GetMillisecondCount();
                // With the last repaint at 1000, a partial one at 1064 is left pending and one at
                // 1065 is drawn. For a 640 x 480 client, {0, 0, 640, 200} is partial.
                if (whole || now - w.lastRepaintTime > 64) {
                    w.lastRepaintTime = now;
                    w.repaintPending = 0;
                    CallRepaintFromScreen();
                } else {
                    w.repaintPending = 1;
                }
            }
            w.painting = 0;
        }
        g_Win32.EndPaint(window, &paint);
        return 0;
    }

    case WM_CLOSE:
        if (!w.settings.externalWindow) {
            LogText(u"ウインドウを閉じようとしています\n");
            // With closeRequestsOnly the window stays open unless closeState is 1, and the program
            // sees the request through closeState. Returning 0 keeps the default handler from
            // destroying the window itself.
            if (!w.settings.closeRequestsOnly || w.closeState == 1) g_Win32.DestroyWindow(window);
            if (w.closeState == 0) w.closeState = 4;
        }
        return 0;

    case WM_NCRBUTTONDOWN:
    case WM_ENTERMENULOOP:
    case WM_ENTERSIZEMOVE:
        if (w.settings.windowMode) {
            // Windows runs its own message loop during a menu, move or resize, so the window
            // counts as inactive until the matching exit message. The break still passes the
            // message on, or the menu or drag would not start.
            w.busy = 1;
            QueueOrApplyActivation(0, 0, 0, 1);
        }
        break;

    case WM_EXITMENULOOP:
    case WM_EXITSIZEMOVE:
        if (w.settings.windowMode) {
            w.busy = 0;
            QueueOrApplyActivation(WA_ACTIVE, 0, 0, 1);
        }
        break;

    case WM_SYSCHAR:
        // Character 13 is Enter, so this is Alt+Enter. Returning 0 for system characters also
        // stops the default menu handling and its beep.
        if (wParam == 13 && w.settings.modeChangeAllowed) w.modeToggleRequested = 1;
        return 0;

    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command internally, so they are masked off: 0xF142
        // is matched as 0xF140. Returning here keeps the default handler from acting on the
        // command.
        if ((wParam & 0xFFF0) == 0xF140 || (wParam & 0xFFF0) == 0xF170) return 1;  // screen saver, monitor power
        break;

    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        // A key already down (a repeat, or bit 30: down before this message) is no new press.
        if (wParam < 256 && !w.keysHeld[wParam] && !(lParam & (LPARAM(1) << 30))) {
            w.keysHeld[wParam] = 1;
            // Read after the key itself is marked as held, so pressing Shift is recorded with the
            // shift mark too.
            const bool shift = w.keysHeld[0x10] || w.keysHeld[0xA0] || w.keysHeld[0xA1];
            // When the buffer is full the press is dropped, but the key still counts as held.
            if (w.keyPressCount < kWindowKeyPressCapacity)
                w.keyPresses[w.keyPressCount++] = static_cast<unsigned short>(wParam | (shift ? kWindowShiftPress : 0));
        }
        break;

    case WM_KEYUP:
    case WM_SYSKEYUP:
        if (wParam < 256) w.keysHeld[wParam] = 0;
        break;

    case WM_MOUSEWHEEL: {
        // The high word is a signed distance: 0xFF88 must become -120, not 65416, hence the cast
        // through int16_t.
        int delta = static_cast<int16_t>(static_cast<uint16_t>(wParam >> 16));
        // A change of direction discards what was not yet consumed: after +240, a step of -120
        // leaves -120 rather than +120.
        if ((delta > 0 && w.wheelSum < 0) || (delta < 0 && w.wheelSum > 0)) w.wheelSum = 0;
        w.wheelSum += delta;
        return 0;
    }
    case WM_MOUSEHWHEEL: {
        int delta = static_cast<int16_t>(static_cast<uint16_t>(wParam >> 16));
        // Same rule as for the vertical wheel, with a sum of its own.
        if ((delta > 0 && w.horizontalWheelSum < 0) || (delta < 0 && w.horizontalWheelSum > 0)) w.horizontalWheelSum = 0;
        w.horizontalWheelSum += delta;
        return 0;
    }
    default:
        break;
    }
    // Cases that break, such as key and menu messages, are observed above and still get the
    // system's normal handling here.
    return g_Win32.DefWindowProcW(window, message, wParam, lParam);
}
