// The keyboard snapshot and its refresh from the Win32 keyboard state. DirectInput is bound by
// name; without it (as on this platform) every refresh reads the Win32 path.
#include <cstring>

#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvSystemLocal.h"
#include "engine/input/QvInput.h"
#include "engine/input/QvInputLocal.h"
#include "engine/window/QvWin32Binding.h"
#include "engine/window/QvWindowLocal.h"

namespace {

// ============================================================================================
// the virtual-key table: Win32 virtual key -> key code
// ============================================================================================
struct VirtualKeyRow {
    unsigned short virtualKey;
    unsigned char keyCode;
};
const VirtualKeyRow kVirtualKeyTable[] = {
    // letters
    {0x41, 0x1E}, {0x42, 0x30}, {0x43, 0x2E}, {0x44, 0x20}, {0x45, 0x12}, {0x46, 0x21}, {0x47, 0x22},
    {0x48, 0x23}, {0x49, 0x17}, {0x4A, 0x24}, {0x4B, 0x25}, {0x4C, 0x26}, {0x4D, 0x32}, {0x4E, 0x31},
    {0x4F, 0x18}, {0x50, 0x19}, {0x51, 0x10}, {0x52, 0x13}, {0x53, 0x1F}, {0x54, 0x14}, {0x55, 0x16},
    {0x56, 0x2F}, {0x57, 0x11}, {0x58, 0x2D}, {0x59, 0x15}, {0x5A, 0x2C},
    // digits
    {0x30, 0x0B}, {0x31, 0x02}, {0x32, 0x03}, {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07},
    {0x37, 0x08}, {0x38, 0x09}, {0x39, 0x0A},
    // arrows
    {0x25, 0xCB}, {0x26, 0xC8}, {0x27, 0xCD}, {0x28, 0xD0},
    // punctuation
    {0xBB, 0x27}, {0xBA, 0x92}, {0xDB, 0x1A}, {0xDD, 0x1B}, {0xC0, 0x91}, {0xE2, 0x2B}, {0xBC, 0x33},
    {0xDE, 0x90}, {0xBD, 0x0C}, {0xDC, 0x7D}, {0xBE, 0x34}, {0xBF, 0x35},
    // editing and control
    {0x2E, 0xD3}, {0x1B, 0x01}, {0x20, 0x39}, {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C},
    // keypad
    {0x90, 0x45}, {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4B}, {0x65, 0x4C},
    {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x6A, 0x37}, {0x6B, 0x4E}, {0x6D, 0x4A},
    {0x6E, 0x53}, {0x6F, 0xB5}, {0x0D, 0x9C},
    // modifiers
    {0xA0, 0x2A}, {0xA1, 0x36}, {0xA2, 0x1D}, {0xA3, 0x9D},
    // navigation
    {0x21, 0xC9}, {0x22, 0xD1}, {0x23, 0xCF}, {0x24, 0xC7}, {0x2D, 0xD2},
    {0xA4, 0x38}, {0xA5, 0xB8}, {0x91, 0x46}, {0x5D, 0xDD}, {0x14, 0x3A}, {0x2C, 0xB7}, {0x13, 0xC5},
    {0x5B, 0xDB}, {0x5C, 0xDC}, {0xF4, 0x94}, {0x1C, 0x79}, {0x1D, 0x7B}, {0xF2, 0x70},
    // function keys
    {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D}, {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41},
    {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58},
    {0xFFFF, 0x00},
};
static_assert(sizeof(kVirtualKeyTable) / sizeof(kVirtualKeyTable[0]) == 110, "109 rows and the end row");

// ============================================================================================
// state
// ============================================================================================
struct InputState {
    int initialised;
    int noDirectInput;
    HMODULE xinput;
    HMODULE directInput;
    unsigned char keys[256];
    unsigned char mouseButtons[5];
    int lastRefreshTime;
    int refreshing;
    int joypadCount;
};
InputState g_InputState;

// ============================================================================================
// refresh
// ============================================================================================
int RefreshFromWin32(int pumpFirst) {
    InputState& s = g_InputState;
    if (GetCurrentThreadId() != g_WindowState.mainThreadId) return 0;
    int now = GetMillisecondCount();
    if (now == s.lastRefreshTime) return 0;  // at most one keyboard read per millisecond
    s.lastRefreshTime = now;
    if (pumpFirst && PumpBody() != 0) return 0;
    BYTE virtualKeys[256];
    if (!g_Win32.GetKeyboardState || !g_Win32.GetKeyboardState(virtualKeys)) return 0;
    std::memset(s.keys, 0, sizeof(s.keys));
    for (const VirtualKeyRow& row : kVirtualKeyTable) {
        if (row.virtualKey == 0xFFFF) break;
        s.keys[row.keyCode] = virtualKeys[row.virtualKey];
    }
    s.mouseButtons[0] = (virtualKeys[0x01] & 0x80) ? 1 : 0;
    s.mouseButtons[1] = (virtualKeys[0x02] & 0x80) ? 1 : 0;
    s.mouseButtons[2] = (virtualKeys[0x04] & 0x80) ? 1 : 0;
    if (GetWindowsVersionCode() > 263) {
        s.mouseButtons[3] = (virtualKeys[0x05] & 0x80) ? 1 : 0;
        s.mouseButtons[4] = (virtualKeys[0x06] & 0x80) ? 1 : 0;
    }
    return 1;
}
}  // namespace

int RefreshKeyboardState(int pumpFirst) {
    if (!g_InputState.initialised || g_InputState.refreshing) return 0;
    g_InputState.refreshing = 1;
    // No keyboard device: the Win32 path serves every refresh.
    int result = RefreshFromWin32(pumpFirst);
    g_InputState.refreshing = 0;
    return result;
}

const unsigned char* GetKeyStateTable() { return g_InputState.keys; }

void ResetKeyInput() {
    std::memset(g_InputState.keys, 0, sizeof(g_InputState.keys));
    std::memset(g_InputState.mouseButtons, 0, sizeof(g_InputState.mouseButtons));
}

void ReacquireInputDevices() {}  // no DirectInput devices are held on this platform

// ============================================================================================
// initialisation and shutdown
// ============================================================================================
int InitializeInput() {
    InputState& s = g_InputState;
    if (s.initialised) return 0;
    std::memset(&s, 0, sizeof(s));
    s.lastRefreshTime = -1;
    BindWin32Functions();

    LogText(u"DirectInput関係初期化処理\n");
    LogIndent();
    static const char16_t* const kXInputLibraries[] = {u"xinput1_4.dll", u"xinput1_3.dll", u"xinput9_1_0.dll"};
    for (const char16_t* name : kXInputLibraries) {
        s.xinput = LoadLibraryW(name);
        if (s.xinput) break;
    }
    if (!s.xinput) LogText(u"失敗、XInputは使用しません\n");

    LogText(u"DirectInput7 の取得中... ");
    s.directInput = LoadLibraryW(u"dinput.dll");
    if (!s.directInput) {
        LogText(u"失敗\n");
        LogText(u"DirectInput8 の取得を試みます...");
        s.directInput = LoadLibraryW(u"dinput8.dll");
        if (!s.directInput) LogText(u"失敗\n");
    }
    if (s.directInput) {
        // The DirectInput devices come with the joypad set-up; until then the Win32 path reads
        // the keyboard.
        FreeLibrary(s.directInput);
        s.directInput = nullptr;
    }
    LogText(u"DirectInput を使用しません。\n");
    s.noDirectInput = 1;

    // The multimedia joystick count (none without the joystick interface).
    s.joypadCount = 0;
    LogUnindent();
    LogText(u"入力関連の初期化をしました\n");
    s.initialised = 1;
    return 0;
}

int TerminateInput() {
    InputState& s = g_InputState;
    if (!s.initialised) return 0;
    if (s.noDirectInput) {
        LogText(u"入力関連の終了処理... 完了\n");
    } else {
        LogText(u"DirectInput 関連の終了処理... 完了\n");
    }
    if (s.xinput) FreeLibrary(s.xinput);
    s.xinput = nullptr;
    s.initialised = 0;
    return 0;
}

// ============================================================================================
// the key query
// ============================================================================================
int IsKeyDown(int keyCode) {
    WindowState& w = g_WindowState;
    // While the window is inactive, wait here for it to come back (or close).
    if ((!w.active || w.minimised) && !w.activationInProgress && !w.painting && !w.settings.externalWindow &&
        !w.settings.noWindow && !w.busy && !w.quit && w.mainWindow) {
        w.inactiveSince = GetMillisecondCount();
        while (PumpBody() == 0 && (!w.active || w.minimised)) {
        }
    }
    if (!g_InputState.initialised) {
        if (w.closePosted) return 0;
        return InitializeInput();
    }
    if (!g_InputState.refreshing) RefreshKeyboardState(1);
    if (keyCode < 0 || keyCode > 255) return 0;
    return (g_InputState.keys[keyCode] & 0x80) ? 1 : 0;
}
