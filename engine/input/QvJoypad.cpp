// Joypad discovery and configuration (XInput pads first, then DirectInput game controllers, or
// the multimedia joystick count without DirectInput), the DirectInput mouse device, their
// re-acquisition on activation and their release.
#include "engine/input/QvJoypad.h"

#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindowEngine.h"

// Builds the shared pad table g_JoypadState and owns the DirectInput devices, effects and events
// its records hold. SetUpJoypads empties the table, lets XInput take slots first, then has the
// DirectInput enumeration call AddDirectInputJoypad for the remaining ones; that order matters
// because the callback turns Xbox controllers away once an XInput pad is listed. The record at
// index count is working space until count is raised, so a refused controller leaves no gap.
// SetUpMultimediaJoypads fills the same table from the joystick capabilities instead.
// ReacquireInputDevices renews device access after activation, and ReleaseInputDevices takes
// everything down, devices before interfaces and interfaces before libraries.
JoypadState g_JoypadState;

namespace {

// DirectInput grants force feedback only to an exclusive owner, so this level is tried first and
// the non-exclusive one is the fallback.
constexpr DWORD kExclusiveForeground = DISCL_EXCLUSIVE | DISCL_FOREGROUND;     // 5
constexpr DWORD kNonExclusiveBackground = DISCL_NONEXCLUSIVE | DISCL_BACKGROUND;  // 10
// Byte offsets of lX, lY and lZ in DIJOYSTATE, the layout that c_dfDIJoystick selects. They mean
// nothing to a device until that data format is set.
constexpr DWORD kAxisOffsetX = 0, kAxisOffsetY = 4, kAxisOffsetZ = 8;
constexpr LONG kAxisRange = 1000;
constexpr int kMotorPower = 10000;
constexpr DWORD kInfiniteDuration = 0xFFFFFFFFu;

// ============================================================================================
// helpers
// ============================================================================================
// Copies a name of at most 260 units, cutting longer ones (never between the two halves of a
// surrogate pair) and always terminating.
void CopyName(char16_t (&out)[kJoypadNameLength], const char16_t* name) {
    int length = 0;
    while (length < kJoypadNameLength - 1 && name[length]) {
        out[length] = name[length];
        ++length;
    }
    // The loop stopped because the buffer is full while the name goes on. If the last unit copied
    // is a high surrogate, its partner did not fit, so it is dropped and the result is one unit
    // shorter.
    if (length == kJoypadNameLength - 1 && name[length] && out[length - 1] >= 0xD800 && out[length - 1] <= 0xDBFF)
        --length;
    out[length] = 0;
}

// 1 when an upper-cased copy of the name holds the text.
int NameContainsUpperCase(const char16_t* name, const char16_t* text) {
    // Only a to z are raised; other characters stay as they are, so the searched text must itself
    // be given in upper case.
    char16_t upper[kJoypadNameLength];
    int length = 0;
    for (; length < kJoypadNameLength - 1 && name[length]; ++length) {
        char16_t c = name[length];
        upper[length] = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
    }
    upper[length] = 0;
    size_t textLength = 0;
    while (text[textLength]) ++textLength;
    // The last start tried is length minus textLength: a name of 5 units and a text of 3 give
    // starts 0, 1 and 2. A text longer than the name gives no start at all and the answer is 0.
    for (int start = 0; start + static_cast<int>(textLength) <= length; ++start)
        if (std::memcmp(upper + start, text, textLength * sizeof(char16_t)) == 0) return 1;
    return 0;
}

// Counts only records below table.count, so the record the enumeration step is still filling never
// counts.
int XInputPadCount() {
    int count = 0;
    for (int i = 0; i < g_JoypadState.count; ++i)
        if (g_JoypadState.pads[i].xinputIndex >= 0) ++count;
    return count;
}

// Leaves motor.effect alone, which lets AddDirectInputJoypad call it after CreateMotorEffects
// without losing the effects just created.
void ClearMotors(JoypadRecord& pad, int power) {
    for (JoypadMotor& motor : pad.motors) {
        motor.playing = 0;
        motor.power = power;
        motor.lastPlaying = 0;
        motor.lastPower = 0;
    }
}

// Releases what a record holds (effects, device, event) and clears it. Safe on a record that
// holds nothing, and on a device whose controller was unplugged.
void ReleasePadObjects(JoypadRecord& pad) {
    // The device must be unacquired first, because DirectInput refuses to change the event
    // notification of an acquired device. Detaching the event here also means the handle closed
    // below is no longer in use by the device.
    if (pad.device) {
        pad.device->Unacquire();
        pad.device->SetEventNotification(nullptr);
    }
    for (JoypadMotor& motor : pad.motors) {
        if (!motor.effect) continue;
        motor.effect->Stop();
        motor.effect->Unload();
        motor.effect->Release();
        motor.effect = nullptr;
    }
    if (pad.device) pad.device->Release();
    if (pad.event) CloseHandle(pad.event);
    std::memset(&pad, 0, sizeof(pad));
    // Zero is a valid XInput user index, so a cleared record needs -1 to read as not being an
    // XInput pad.
    pad.xinputIndex = -1;
}

HRESULT SetAxisProperty(IDirectInputDeviceW* device, REFGUIDPROP property, DWORD offset, DIPROPHEADER* header,
                        DWORD size) {
    // dwSize covers the whole property structure while dwHeaderSize covers only the header that
    // begins it; DirectInput checks both. DIPH_BYOFFSET looks the axis up in the current data
    // format, so SetDataFormat has to come before this call.
    header->dwSize = size;
    header->dwHeaderSize = sizeof(DIPROPHEADER);
    header->dwObj = offset;
    header->dwHow = DIPH_BYOFFSET;
    return device->SetProperty(property, header);
}

HRESULT SetAxisRange(IDirectInputDeviceW* device, DWORD offset) {
    DIPROPRANGE range{};
    range.lMin = -kAxisRange;
    range.lMax = kAxisRange;
    return SetAxisProperty(device, DIPROP_RANGE, offset, &range.diph, sizeof(range));
}

HRESULT SetAxisDeadZone(IDirectInputDeviceW* device, DWORD offset, int deadZone) {
    DIPROPDWORD value{};
    // Converts a dead zone counted in 1/65536 of the range: 16384 becomes 16384 * 10000 / 65536 =
    // 2500, a quarter. The product stays within 32 bits for the whole span 0 to 65536.
    value.dwData = static_cast<DWORD>(deadZone) * 10000u / 65536u;  // DirectInput counts in 1/10000
    return SetAxisProperty(device, DIPROP_DEADZONE, offset, &value.diph, sizeof(value));
}

// The two motor effects on the X and Y axes: motor 1 a periodic sine with an envelope, motor 0 a
// constant force. A device that refuses one keeps going without it.
void CreateMotorEffects(JoypadRecord& pad) {
    DWORD axes[2] = {kAxisOffsetX, kAxisOffsetY};
    LONG directions[2] = {0, 0};
    // One structure serves both effects; only the flags, the envelope and the type-specific part
    // change in between. It points at local variables, which is enough because DirectInput reads
    // them during CreateEffect.
    DIEFFECT effect{};
    effect.dwSize = sizeof(effect);
    effect.dwDuration = kInfiniteDuration;
    effect.dwSamplePeriod = 0;
    effect.dwGain = DI_FFNOMINALMAX;
    effect.dwTriggerButton = DIEB_NOTRIGGER;
    effect.dwTriggerRepeatInterval = 0;
    effect.cAxes = 2;
    effect.rgdwAxes = axes;
    effect.rglDirection = directions;
    effect.dwStartDelay = 0;

    // DirectInput times are in microseconds: the sine rises from level 0 over half a second, has a
    // one-second fade to 0, and repeats every 1.5 seconds.
    DIENVELOPE envelope{sizeof(DIENVELOPE), 0, 500000, 0, 1000000};
    DIPERIODIC periodic{DI_FFNOMINALMAX, 0, 0, 1500000};
    effect.dwFlags = DIEFF_POLAR | DIEFF_OBJECTOFFSETS;
    effect.lpEnvelope = &envelope;
    effect.cbTypeSpecificParams = sizeof(periodic);
    effect.lpvTypeSpecificParams = &periodic;
    if (FAILED(pad.device->CreateEffect(GUID_Sine, &effect, &pad.motors[1].effect, nullptr))) {
        // A null effect marks the motor as absent, and ReleasePadObjects skips it.
        pad.motors[1].effect = nullptr;
        LogText(u"周期的エフェクトの作成に失敗しました。\n");
    }

    DICONSTANTFORCE constant{DI_FFNOMINALMAX};
    effect.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS;
    effect.lpEnvelope = nullptr;
    effect.cbTypeSpecificParams = sizeof(constant);
    effect.lpvTypeSpecificParams = &constant;
    if (FAILED(pad.device->CreateEffect(GUID_ConstantForce, &effect, &pad.motors[0].effect, nullptr))) {
        pad.motors[0].effect = nullptr;
        LogText(u"周期的エフェクトの作成に失敗しました。\n");
    }
}

// Acquires a pad's device, falling back to non-exclusive background use; 0 or -1.
int AcquirePad(IDirectInputDeviceW* device, HWND window) {
    if (SUCCEEDED(device->Acquire())) return 0;
    // The cooperative level can be changed only while the device is not acquired, which holds here
    // because Acquire has just failed.
    device->SetCooperativeLevel(window, kNonExclusiveBackground);
    return SUCCEEDED(device->Acquire()) ? 0 : -1;
}

// ============================================================================================
// the enumeration step: one DirectInput game controller
// ============================================================================================
BOOL AddDirectInputJoypad(const DIDEVICEINSTANCEW* instance, void*) {
    JoypadState& table = g_JoypadState;
    if (table.count >= kMaxJoypads) return DIENUM_STOP;
    BindWin32Functions();
    // The slot stays provisional until count is raised near the end. Each exit before that leaves
    // it without a device, so the next controller can reuse it.
    JoypadRecord& pad = table.pads[table.count];
    pad.xinputIndex = -1;

    if (FAILED(CreateDirectInputDevice(instance->guidInstance, &pad.device)) || !pad.device) {
        pad.device = nullptr;
        LogText(u"入力装置の取得に失敗しました\n");
        return DIENUM_CONTINUE;
    }

    // The names as the device reports them; the enumeration's record stands in when the device
    // no longer answers.
    DIDEVICEINSTANCEW info{};
    // GetDeviceInfo rejects a structure whose dwSize is not filled in.
    info.dwSize = sizeof(info);
    if (FAILED(pad.device->GetDeviceInfo(&info))) info = *instance;
    CopyName(pad.productName, info.tszProductName);
    // An Xbox controller is served by XInput once XInput found a pad.
    if ((NameContainsUpperCase(pad.productName, u"XBOX 360 FOR WINDOWS") ||
         NameContainsUpperCase(pad.productName, u"XBOX ONE FOR WINDOWS")) &&
        XInputPadCount() > 0) {
        // With no XInput pad in the table the same controller is kept and served through
        // DirectInput instead.
        ReleasePadObjects(pad);
        return DIENUM_CONTINUE;
    }

    LogText(u"入力装置を見つけました\n");
    CopyName(pad.instanceName, info.tszInstanceName);
    LogIndent();
    LogFormat(u"Device Instance Name : %s", pad.instanceName);
    LogFormat(u"Device Product Name  : %s", pad.productName);
    LogUnindent();

    IDirectInputDeviceW* device = pad.device;
    // Sets the report layout that the axis offsets below refer to. The format, cooperative level,
    // properties and event are all set before AcquirePad, since DirectInput refuses these changes
    // on an acquired device.
    if (FAILED(device->SetDataFormat(&c_dfDIJoystick))) {
        ReleasePadObjects(pad);
        LogText(u"ジョイパッドデバイスではありませんでした、又は設定に失敗しました\n");
        return DIENUM_CONTINUE;
    }

    HWND window = GetMainWindowHandle();
    const int background = g_InputDevices.backgroundJoypads;
    HRESULT level = background ? device->SetCooperativeLevel(window, kNonExclusiveBackground)
                               : device->SetCooperativeLevel(window, kExclusiveForeground);
    // Exclusive use can be refused, for example when another program holds the device; sharing it
    // still gives input. If this fails too, it is only logged and the final word is left to
    // AcquirePad.
    if (!background && FAILED(level)) level = device->SetCooperativeLevel(window, kNonExclusiveBackground);
    if (FAILED(level)) LogText(u"ジョイパッドデバイスの協調レベルの設定に失敗しました\n");

    if (FAILED(SetAxisRange(device, kAxisOffsetX))) LogText(u"ジョイパッドデバイスのＸ軸関係の設定に失敗しました\n");
    if (FAILED(SetAxisRange(device, kAxisOffsetY))) LogText(u"ジョイパッドデバイスのＹ軸関係の設定に失敗しました\n");
    SetAxisRange(device, kAxisOffsetZ);  // many pads have no Z axis

    pad.deadZone = kJoypadDeadZone;
    pad.deadZoneRatio = kJoypadDeadZoneRatio;
    DIDEVCAPS caps{};
    caps.dwSize = sizeof(caps);
    // When the capabilities cannot be read, buttonCount keeps the 0 of the cleared record and the
    // pad is still added.
    if (SUCCEEDED(device->GetCapabilities(&caps))) pad.buttonCount = static_cast<int>(caps.dwButtons);
    if (FAILED(SetAxisDeadZone(device, kAxisOffsetX, pad.deadZone)))
        LogText(u"ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました\n");
    if (FAILED(SetAxisDeadZone(device, kAxisOffsetY, pad.deadZone)))
        LogText(u"ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました\n");
    SetAxisDeadZone(device, kAxisOffsetZ, pad.deadZone);

    // Effects need exclusive access, so with the background setting on, the pad has no motors.
    if (!background) CreateMotorEffects(pad);
    ClearMotors(pad, kMotorPower);

    pad.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT notify = pad.event ? device->SetEventNotification(pad.event) : E_FAIL;
    // DI_POLLEDDEVICE is also a success: the device does not signal the event by itself and has to
    // be polled. Other results drop the pad.
    if (notify != DI_OK && notify != DI_POLLEDDEVICE) {
        LogText(u"ジョイパッドイベントのセットアップが失敗しました\n");
        ReleasePadObjects(pad);
        return DIENUM_CONTINUE;
    }

    if (AcquirePad(device, window) != 0) {
        LogText(u"ジョイパッドのアクセス権の取得に失敗しました\n");
        ReleasePadObjects(pad);
        return DIENUM_CONTINUE;
    }

    std::memset(pad.lastState, 0, sizeof(pad.lastState));
    // From here on the record belongs to the table; loops that run up to count now see it.
    ++table.count;
    LogText(u"ジョイパッドの追加は正常に終了しました\n");
    return table.count < kMaxJoypads ? DIENUM_CONTINUE : DIENUM_STOP;
}

void AddXInputJoypads() {
    InputDeviceState& d = g_InputDevices;
    JoypadState& table = g_JoypadState;
    // The function pointer is null when XInput could not be used; the table is then left to
    // DirectInput.
    if (!d.XInputGetState) return;
    // The user index and the table index can differ: with only users 0 and 2 connected, records 0
    // and 1 get xinputIndex 0 and 2. A non-zero result from XInputGetState means no usable
    // controller at that index.
    for (DWORD user = 0; user < XUSER_MAX_COUNT && table.count < kMaxJoypads; ++user) {
        XINPUT_STATE state{};
        if (d.XInputGetState(user, &state) != 0) continue;
        JoypadRecord& pad = table.pads[table.count];
        LogFormat(u"ジョイパッドナンバー %d は Xbox360 Controller です", table.count);
        std::memset(&pad, 0, sizeof(pad));
        pad.xinputIndex = static_cast<int>(user);
        pad.deadZone = kJoypadDeadZone;
        pad.deadZoneRatio = kJoypadDeadZoneRatio;
        pad.buttonCount = 16;
        ClearMotors(pad, 0);
        CopyName(pad.instanceName, u"Controller (XBOX 360 For Windows)");
        CopyName(pad.productName, u"Controller (XBOX 360 For Windows)");
        ++table.count;
    }
}

}  // namespace

// ============================================================================================
// set-up
// ============================================================================================
int SetUpJoypads() {
    // Without a DirectInput interface even the XInput pads are not looked for here. Otherwise the
    // result is 0, also when no pad was found.
    if (!DirectInputInUse()) return -1;
    ReleaseJoypads();
    LogText(u"ジョイパッドの初期化... \n");
    g_JoypadState.count = 0;
    AddXInputJoypads();
    if (g_JoypadState.count < kMaxJoypads) {
        // Exactly one interface is in use, and each version has its own filter constant: a device
        // class for 8, a device type for 7.
        if (g_InputDevices.directInputVersion8) {
            g_InputDevices.directInput8->EnumDevices(DI8DEVCLASS_GAMECTRL, AddDirectInputJoypad, nullptr,
                                                     DIEDFL_ATTACHEDONLY);
        } else {
            g_InputDevices.directInput7->EnumDevices(DIDEVTYPE_JOYSTICK, AddDirectInputJoypad, nullptr,
                                                     DIEDFL_ATTACHEDONLY);
        }
    }
    LogText(u"ジョイパッドの初期化は正常に終了しました\n");
    return 0;
}

int SetUpMultimediaJoypads() {
    JoypadState& table = g_JoypadState;
    // Wipes the records without releasing anything, so the table must not hold DirectInput
    // devices, effects or events at this point.
    std::memset(&table, 0, sizeof(table));
    for (int id = 0; id < kMaxJoypads; ++id) {
        JOYCAPSW caps;
        std::memset(&caps, 0, sizeof(caps));
        // Counting ends at the first id that does not answer: if 0 and 1 answer and 2 does not,
        // the result is 2. Without the function the result is 0.
        if (!g_Win32.joyGetDevCapsW || g_Win32.joyGetDevCapsW(static_cast<uintptr_t>(id), &caps, sizeof(caps)) != 0)
            break;
        JoypadRecord& pad = table.pads[table.count];
        pad.xinputIndex = -1;
        pad.multimediaCaps = caps.wCaps;
        pad.buttonCount = static_cast<int>(caps.wNumButtons);
        // Both capability bits must be present; a pad with a Z axis but no R axis gets 0.
        pad.hasZAndR = (caps.wCaps & (JOYCAPS_HASZ | JOYCAPS_HASR)) == (JOYCAPS_HASZ | JOYCAPS_HASR) ? 1 : 0;
        pad.deadZone = kJoypadDeadZone;
        pad.deadZoneRatio = kJoypadDeadZoneRatio;
        ++table.count;
    }
    LogFormat(u"パッドの数は %d 個です", table.count);
    return table.count;
}

// Only a missing DirectInput interface gives -1. A mouse that cannot be created or configured is
// not an error for the caller: the result is 0 and mouseDevice stays null. The device is
// configured here but not acquired.
int SetUpMouseDevice() {
    InputDeviceState& d = g_InputDevices;
    if (!DirectInputInUse()) return -1;
    LogText(u"マウスデバイスの初期化... ");
    if (FAILED(CreateDirectInputDevice(GUID_SysMouse, &d.mouseDevice)) || !d.mouseDevice) {
        d.mouseDevice = nullptr;
        LogText(u"マウスデバイスの取得に失敗しました\n");
        return 0;
    }
    if (FAILED(d.mouseDevice->SetDataFormat(&c_dfDIMouse)) ||
        FAILED(d.mouseDevice->SetCooperativeLevel(GetMainWindowHandle(), kNonExclusiveBackground))) {
        d.mouseDevice->Release();
        d.mouseDevice = nullptr;
        LogText(u"マウスデバイスの取得に失敗しました\n");
        return 0;
    }
    LogText(u"初期化成功\n");
    return 0;
}

// ============================================================================================
// activation and release
// ============================================================================================
int ReacquireInputDevices() {
    InputDeviceState& d = g_InputDevices;
    if (!DirectInputInUse()) return 0;
    HWND window = GetMainWindowHandle();
    for (int i = 0; i < g_JoypadState.count; ++i) {
        IDirectInputDeviceW* device = g_JoypadState.pads[i].device;
        // XInput records hold no device and need no acquiring.
        if (!device) continue;
        // Has to precede SetCooperativeLevel, which fails on an acquired device.
        device->Unacquire();
        // Exclusive foreground access can be acquired only by the active window, so it is asked
        // for only when the window is active and the background setting is off.
        if (d.backgroundJoypads || !IsMainWindowActivated()) {
            device->SetCooperativeLevel(window, kNonExclusiveBackground);
        } else if (FAILED(device->SetCooperativeLevel(window, kExclusiveForeground))) {
            device->SetCooperativeLevel(window, kNonExclusiveBackground);
        }
        // An unplugged controller simply stays unacquired.
        AcquirePad(device, window);
    }
    if (d.keyboardDevice) {
        // The keyboard keeps the cooperative level it already has; only its access is renewed.
        d.keyboardDevice->Unacquire();
        d.keyboardDevice->Acquire();
    }
    return 0;
}

int ReleaseJoypads() {
    if (!DirectInputInUse()) return -1;
    // Goes over every slot, not just those below count, which works because ReleasePadObjects
    // accepts empty records.
    for (JoypadRecord& pad : g_JoypadState.pads) ReleasePadObjects(pad);
    g_JoypadState.count = 0;
    return 0;
}

int ReleaseInputDevices() {
    InputDeviceState& d = g_InputDevices;
    if (d.withoutDirectInput || !DirectInputInUse()) {
        LogText(u"入力関連の終了処理... 完了\n");
    } else {
        LogText(u"DirectInput 関連の終了処理... 完了\n");
        // Comes before the interfaces are released, since ReleaseJoypads does nothing once
        // DirectInput is not in use.
        ReleaseJoypads();
        if (d.keyboardDevice) {
            d.keyboardDevice->Unacquire();
            d.keyboardDevice->SetEventNotification(nullptr);
            d.keyboardDevice->Release();
        }
        if (d.mouseDevice) {
            d.mouseDevice->Unacquire();
            d.mouseDevice->Release();
        }
        if (d.directInput7) d.directInput7->Release();
        if (d.directInput8) d.directInput8->Release();
    }
    // By now the keyboard device has let go of the event and the interfaces are released. The
    // libraries go last because their code is still needed for those Release calls.
    if (d.keyboardEvent) CloseHandle(d.keyboardEvent);
    if (d.directInputLibrary) FreeLibrary(d.directInputLibrary);
    // Freed on both paths: the library is loaded before DirectInput is tried.
    if (d.xinputLibrary) FreeLibrary(d.xinputLibrary);
    // Also empties a table filled by SetUpMultimediaJoypads, which ReleaseJoypads leaves alone
    // without DirectInput.
    std::memset(&g_JoypadState, 0, sizeof(g_JoypadState));
    // The background setting must outlive a restart of the input system, so it is carried across
    // the clearing. All handles and pointers become null, so a second call finds nothing to free.
    int background = d.backgroundJoypads;
    std::memset(&d, 0, sizeof(d));
    d.backgroundJoypads = background;
    return 0;
}
