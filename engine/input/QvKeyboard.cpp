// The keyboard snapshot and its refresh (the DirectInput keyboard device, or the Win32 keyboard
// state through the virtual-key table), and the input system's start-up and shutdown.
#include <cstring>

#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvEngineState.h"
#include "engine/input/QvInput.h"
#include "engine/input/QvInputLocal.h"
#include "engine/input/QvJoypad.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindowEngine.h"

namespace {

// ============================================================================================
// the virtual-key table: Win32 virtual key -> key code
// ============================================================================================
struct VirtualKeyRow {
    // Sixteen bits wide so that the end marker 0xFFFF lies outside the 0..255 range of real
    // virtual keys.
    unsigned short virtualKey;
    // Index into InputState::keys, numbered like DirectInput's DIK_ codes, so both refresh paths
    // fill the same slots: the letter A is virtual key 0x41 and slot 0x1E.
    unsigned char keyCode;
};
// Scanned from the top, so order matters where a virtual key repeats. Enter (0x0D) has two rows,
// 0x1C and 0x9C: RefreshFromWin32 writes both slots, while TakeKeyPress stops at the first and
// reports 0x1C.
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
// The scans stop at the 0xFFFF row, not at a count, so that row must stay last. Adding or removing
// a key means changing 110 as well.
static_assert(sizeof(kVirtualKeyTable) / sizeof(kVirtualKeyTable[0]) == 110, "109 rows and the end row");

// ============================================================================================
// state
// ============================================================================================
struct InputState {
    int initialised;
    // Indexed by key code; bit 0x80 means down. The Win32 path can also leave the toggle bit 0x01
    // set, so test the bit, not the whole byte.
    unsigned char keys[256];
    // 0 or 1 each, filled by RefreshFromWin32; the DirectInput keyboard refresh does not touch
    // them.
    unsigned char mouseButtons[5];
    // Millisecond count of the last refresh, used to limit reads to one per millisecond.
    int lastRefreshTime;
    // Set while a refresh runs, so that a call made from inside PumpBody cannot start a second
    // one.
    int refreshing;
};
InputState g_InputState;

// Shares the keyboard with other programs and keeps it readable while the window is not in front.
constexpr DWORD kNonExclusiveBackground = DISCL_NONEXCLUSIVE | DISCL_BACKGROUND;
constexpr int kVirtualKeyRightShift = 0xA1;
constexpr int kKeyCodeRightShift = 0x36;

// ============================================================================================
// refresh
// ============================================================================================
int RefreshFromWin32(int pumpFirst) {
    InputState& s = g_InputState;
    // GetKeyboardState reports the calling thread's own input state, so a read from another thread
    // would not show the main window's keys.
    if (GetCurrentThreadId() != GetMainThreadId()) return 0;
    int now = GetMillisecondCount();
    if (now == s.lastRefreshTime) return 0;  // at most one keyboard read per millisecond
    // Stamped before the pump and the read, so a failed attempt also uses up this millisecond.
    // RefreshFromDirectInput stamps only after a successful read.
    s.lastRefreshTime = now;
    // The Win32 key state advances as the thread takes keyboard messages off its queue, so pumping
    // has to come before the read. A nonzero result from the pump leaves the old snapshot in
    // place.
    if (pumpFirst && PumpBody() != 0) return 0;
    BYTE virtualKeys[256];
    if (!g_Win32.GetKeyboardState || !g_Win32.GetKeyboardState(virtualKeys)) return 0;
    // Cleared only once the read has succeeded, so a failure keeps the previous snapshot. Slots
    // that no table row names read as up.
    std::memset(s.keys, 0, sizeof(s.keys));
    for (const VirtualKeyRow& row : kVirtualKeyTable) {
        if (row.virtualKey == 0xFFFF) break;
        s.keys[row.keyCode] = virtualKeys[row.virtualKey];
    }
    // Virtual keys 1, 2 and 4 are the left, right and middle buttons; 3 is the Cancel key, hence
    // the gap.
    s.mouseButtons[0] = (virtualKeys[0x01] & 0x80) ? 1 : 0;
    s.mouseButtons[1] = (virtualKeys[0x02] & 0x80) ? 1 : 0;
    s.mouseButtons[2] = (virtualKeys[0x04] & 0x80) ? 1 : 0;
    // The two extra buttons. On version codes up to 263 their elements stay 0.
    if (GetWindowsVersionCode() > 263) {
        s.mouseButtons[3] = (virtualKeys[0x05] & 0x80) ? 1 : 0;
        s.mouseButtons[4] = (virtualKeys[0x06] & 0x80) ? 1 : 0;
    }
    return 1;
}

int RefreshFromDirectInput(int pumpFirst) {
    InputState& s = g_InputState;
    // Not null here, because UsesWin32Keyboard sends a missing device down the other path.
    IDirectInputDeviceW* keyboard = g_InputDevices.keyboardDevice;
    HANDLE event = g_InputDevices.keyboardEvent;
    int now = GetMillisecondCount();
    // A zero timeout only polls. The event is manual reset, so the wait does not consume the
    // signal; the ResetEvent below does.
    int signalled = event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    // A signalled event overrides the one-read-per-millisecond limit, so a key change within the
    // same millisecond is still picked up.
    if (now == s.lastRefreshTime && !signalled) return 0;
    if (pumpFirst && PumpBody() != 0) return 0;
    // A device that has lost its acquisition fails to read, so acquire it and try once more. If
    // that fails too, the time stamp and the event stay as they are and the next call tries again.
    if (FAILED(keyboard->GetDeviceState(sizeof(s.keys), s.keys))) {
        keyboard->Acquire();
        if (FAILED(keyboard->GetDeviceState(sizeof(s.keys), s.keys))) return 0;
    }
    s.lastRefreshTime = now;
    if (signalled) ResetEvent(event);
    // Right Shift comes from the Win32 state, which tells it from left Shift reliably.
    BYTE virtualKeys[256];
    if (g_Win32.GetKeyboardState && g_Win32.GetKeyboardState(virtualKeys))
        s.keys[kKeyCodeRightShift] = virtualKeys[kVirtualKeyRightShift];
    return 1;
}

// The Win32 path serves the keyboard without DirectInput's keyboard device and on every Windows
// newer than XP.
int UsesWin32Keyboard() {
    return g_InputDevices.withoutDirectInput || !g_InputDevices.keyboardDevice || GetWindowsVersionCode() > 263;
}

// ============================================================================================
// DirectInput start-up
// ============================================================================================
// Loads a DirectInput library and creates its interface for `version`; logs "成功" or "失敗" to
// close the caller's line. Returns the interface (the library stays loaded) or null.
void* CreateDirectInputFrom(const char16_t* library, const char* entryPoint, DWORD version, REFIID iid) {
    using CreateFunction = HRESULT (*)(HINSTANCE, DWORD, REFIID, void**, IUnknown*);
    InputDeviceState& d = g_InputDevices;
    // One field serves both versions. It must stay loaded while the interface lives, since the
    // interface's code is inside the library.
    d.directInputLibrary = LoadLibraryW(library);
    if (d.directInputLibrary) {
        auto create = reinterpret_cast<CreateFunction>(GetProcAddress(d.directInputLibrary, entryPoint));
        void* created = nullptr;
        if (create && SUCCEEDED(create(GetMainWindowInstance(), version, iid, &created, nullptr)) && created) {
            LogText(u"成功\n");
            return created;
        }
        // Leaves the field null, ready for the next version's attempt or for running without
        // DirectInput.
        FreeLibrary(d.directInputLibrary);
        d.directInputLibrary = nullptr;
    }
    LogText(u"失敗\n");
    return nullptr;
}

// Version 7 first, then version 8; 0 with an interface held, -1 when neither is available.
int CreateDirectInput() {
    InputDeviceState& d = g_InputDevices;
    LogText(u"DirectInput7 の取得中... ");
    d.directInput7 = static_cast<IDirectInput7W*>(
        CreateDirectInputFrom(u"dinput.dll", "DirectInputCreateEx", 0x0700, IID_IDirectInput7W));
    if (d.directInput7) return 0;
    LogText(u"DirectInput8 の取得を試みます...");
    d.directInput8 = static_cast<IDirectInput8W*>(
        CreateDirectInputFrom(u"dinput8.dll", "DirectInput8Create", 0x0800, IID_IDirectInput8W));
    if (!d.directInput8) return -1;
    // Makes CreateDirectInputDevice use the version 8 interface.
    d.directInputVersion8 = 1;
    return 0;
}

// The keyboard device: standard format, non-exclusive background use, a 100-event buffer and a
// notification event. On any failure the device is dropped and the Win32 path reads the keyboard.
void SetUpKeyboardDevice() {
    InputDeviceState& d = g_InputDevices;
    LogText(u"キーボードデバイスの初期化... ");
    IDirectInputDeviceW* keyboard = nullptr;
    int ready = SUCCEEDED(CreateDirectInputDevice(GUID_SysKeyboard, &keyboard)) && keyboard;
    if (ready) {
        // Both must be set before Acquire. The standard format yields 256 bytes indexed by key
        // code, which matches the size of InputState::keys.
        ready = SUCCEEDED(keyboard->SetDataFormat(&c_dfDIKeyboard)) &&
                SUCCEEDED(keyboard->SetCooperativeLevel(GetMainWindowHandle(), kNonExclusiveBackground));
    }
    if (ready) {
        // Applies to the device as a whole. A failure is only logged, because the snapshot comes
        // from GetDeviceState, which does not need the event buffer.
        DIPROPDWORD bufferSize{{sizeof(DIPROPDWORD), sizeof(DIPROPHEADER), 0, DIPH_DEVICE}, 100};
        if (FAILED(keyboard->SetProperty(DIPROP_BUFFERSIZE, &bufferSize.diph)))
            LogText(u"キーボードのプロパティ設定に失敗しました\n");
        // Manual reset and initially unsignalled. Notification has to be registered before
        // Acquire, as DirectInput refuses it on an acquired device.
        d.keyboardEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!d.keyboardEvent || FAILED(keyboard->SetEventNotification(d.keyboardEvent))) {
            LogText(u"キーボードイベントのセットアップが失敗しました\n");
            ready = 0;
        }
    }
    // Acquire gets a second try; the device is dropped only if both fail.
    if (ready && FAILED(keyboard->Acquire()) && FAILED(keyboard->Acquire())) ready = 0;
    if (!ready) {
        if (keyboard) {
            // Detaches the event from the device before the handle is closed below.
            keyboard->SetEventNotification(nullptr);
            keyboard->Release();
        }
        if (d.keyboardEvent) CloseHandle(d.keyboardEvent);
        d.keyboardEvent = nullptr;
        LogText(u"キーボードデバイスの取得に失敗しました\n");
        return;
    }
    // Stored only after every required step has succeeded, so a non-null device is one that was
    // acquired.
    d.keyboardDevice = keyboard;
    LogText(u"成功\n");
}
}  // namespace

InputDeviceState g_InputDevices;

int DirectInputInUse() { return (g_InputDevices.directInput7 || g_InputDevices.directInput8) ? 1 : 0; }

// Creates a device through whichever version is held. Returns E_FAIL with a null device when there
// is none, so a caller can go on without it.
HRESULT CreateDirectInputDevice(const GUID& instance, IDirectInputDeviceW** device) {
    InputDeviceState& d = g_InputDevices;
    *device = nullptr;
    if (d.directInputVersion8 && d.directInput8) return d.directInput8->CreateDevice(instance, device, nullptr);
    if (!d.directInput7) return E_FAIL;
    void* created = nullptr;
    HRESULT result = d.directInput7->CreateDeviceEx(instance, IID_IDirectInputDevice7W, &created, nullptr);
    *device = static_cast<IDirectInputDeviceW*>(created);
    return result;
}

// Returns 1 when a new snapshot was taken and 0 when the old one stands: before start-up, in a
// nested call, within the same millisecond or after a failed read.
int RefreshKeyboardState(int pumpFirst) {
    if (!g_InputState.initialised || g_InputState.refreshing) return 0;
    g_InputState.refreshing = 1;
    int result = UsesWin32Keyboard() ? RefreshFromWin32(pumpFirst) : RefreshFromDirectInput(pumpFirst);
    g_InputState.refreshing = 0;
    return result;
}

// Points at the live table of 256 bytes, which later refreshes overwrite in place; copy it to
// compare two moments.
const unsigned char* GetKeyStateTable() { return g_InputState.keys; }

// Clears the snapshot only. A key still held shows as down again after the next refresh.
void ResetKeyInput() {
    std::memset(g_InputState.keys, 0, sizeof(g_InputState.keys));
    std::memset(g_InputState.mouseButtons, 0, sizeof(g_InputState.mouseButtons));
}


// ============================================================================================
// initialisation and shutdown
// ============================================================================================
int InitializeInput() {
    InputState& s = g_InputState;
    if (s.initialised) return 0;
    std::memset(&s, 0, sizeof(s));
    // With the 0 left by memset, a first clock reading of 0 would look like a refresh already
    // done.
    s.lastRefreshTime = -1;
    // Carried over the clearing below, so a setting made before start-up survives.
    int background = g_InputDevices.backgroundJoypads;
    std::memset(&g_InputDevices, 0, sizeof(g_InputDevices));
    g_InputDevices.backgroundJoypads = background;
    InputDeviceState& d = g_InputDevices;
    BindWin32Functions();

    LogText(u"DirectInput関係初期化処理\n");
    LogIndent();
    // Tried newest first; the first one that loads is used.
    static const char16_t* const kXInputLibraries[] = {u"xinput1_4.dll", u"xinput1_3.dll", u"xinput9_1_0.dll"};
    for (const char16_t* name : kXInputLibraries) {
        d.xinputLibrary = LoadLibraryW(name);
        if (d.xinputLibrary) break;
    }
    if (d.xinputLibrary) {
        d.XInputGetState = reinterpret_cast<DWORD (*)(DWORD, XINPUT_STATE*)>(GetProcAddress(d.xinputLibrary, "XInputGetState"));
        d.XInputSetState = reinterpret_cast<DWORD (*)(DWORD, XINPUT_VIBRATION*)>(GetProcAddress(d.xinputLibrary, "XInputSetState"));
    } else {
        LogText(u"失敗、XInputは使用しません\n");
    }

    if (CreateDirectInput() == 0) {
        PumpBody();
        SetUpJoypads();
        SetUpMouseDevice();
        SetUpKeyboardDevice();
        s.lastRefreshTime = GetMillisecondCount();
        LogUnindent();
        LogText(u"DirectInput 関連の初期化は正常に終了しました\n");
    } else {
        LogText(u"DirectInput を使用しません。\n");
        // Sends every keyboard refresh down the Win32 path.
        d.withoutDirectInput = 1;
        SetUpMultimediaJoypads();
        LogUnindent();
        LogText(u"入力関連の初期化をしました\n");
    }
    // Set last, so RefreshKeyboardState does nothing until the devices are in place.
    s.initialised = 1;
    return 0;
}

int TerminateInput() {
    InputState& s = g_InputState;
    if (!s.initialised) return 0;
    ReleaseInputDevices();
    // Allows a later InitializeInput, which clears the old key states; IsKeyDown triggers one by
    // itself.
    s.initialised = 0;
    return 0;
}

// ============================================================================================
// the key query
// ============================================================================================
int TakeKeyPress() {
    // Takes queued presses until one maps to a key code; presses with no table row are discarded.
    // The low byte is the virtual key and the shift flag sits above it, so Shift+A (0x41) returns
    // 0x1E | KEY_PRESS_SHIFT. 0 means the queue is empty.
    for (unsigned short press = TakeWindowKeyPress(); press != 0; press = TakeWindowKeyPress()) {
        const unsigned short virtualKey = press & 0xFF;
        for (const VirtualKeyRow& row : kVirtualKeyTable) {
            if (row.virtualKey == 0xFFFF) break;
            if (row.virtualKey == virtualKey) return row.keyCode | ((press & kWindowShiftPress) ? KEY_PRESS_SHIFT : 0);
        }
    }
    return 0;
}

// Returns 1 or 0. The first call starts the input system and returns InitializeInput's 0, so a key
// already held is reported from the next call on.
int IsKeyDown(int keyCode) {
    // While the window is inactive, wait here for it to come back (or close).
    WaitWhileWindowInactive();
    if (!g_InputState.initialised) {
        // With the window closing, input is not started up again.
        if (IsMainWindowClosePosted()) return 0;
        return InitializeInput();
    }
    if (!g_InputState.refreshing) RefreshKeyboardState(1);
    // Checked after the refresh, so a call with an out-of-range code still pumps messages and
    // updates the snapshot.
    if (keyCode < 0 || keyCode > 255) return 0;
    return (g_InputState.keys[keyCode] & 0x80) ? 1 : 0;
}
