// XInput-shaped pads over SDL game controllers, and the multimedia joystick capabilities
// (winmm's joyGetDevCapsW) over SDL joysticks.
#pragma once
#include "platform/win32/QvWinTypes.h"

#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define XUSER_MAX_COUNT 4u

struct XINPUT_GAMEPAD {
    WORD wButtons;
    BYTE bLeftTrigger;
    BYTE bRightTrigger;
    int16_t sThumbLX, sThumbLY, sThumbRX, sThumbRY;
};
struct XINPUT_STATE {
    DWORD dwPacketNumber;
    XINPUT_GAMEPAD Gamepad;
};
struct XINPUT_VIBRATION {
    WORD wLeftMotorSpeed;
    WORD wRightMotorSpeed;
};
#define XINPUT_GAMEPAD_DPAD_UP 0x0001u
#define XINPUT_GAMEPAD_DPAD_DOWN 0x0002u
#define XINPUT_GAMEPAD_DPAD_LEFT 0x0004u
#define XINPUT_GAMEPAD_DPAD_RIGHT 0x0008u
#define XINPUT_GAMEPAD_START 0x0010u
#define XINPUT_GAMEPAD_BACK 0x0020u
#define XINPUT_GAMEPAD_LEFT_THUMB 0x0040u
#define XINPUT_GAMEPAD_RIGHT_THUMB 0x0080u
#define XINPUT_GAMEPAD_LEFT_SHOULDER 0x0100u
#define XINPUT_GAMEPAD_RIGHT_SHOULDER 0x0200u
#define XINPUT_GAMEPAD_A 0x1000u
#define XINPUT_GAMEPAD_B 0x2000u
#define XINPUT_GAMEPAD_X 0x4000u
#define XINPUT_GAMEPAD_Y 0x8000u

// Returns 0 and the pad's state, or ERROR_DEVICE_NOT_CONNECTED when no XInput-style controller
// holds that user index (0..3); a null state is ERROR_BAD_ARGUMENTS (160).
DWORD XInputGetState(DWORD userIndex, XINPUT_STATE* state);
// Starts the two rumble motors (0..65535 each); the same results as XInputGetState.
DWORD XInputSetState(DWORD userIndex, XINPUT_VIBRATION* vibration);

// ---- multimedia joysticks ----
#define JOYERR_NOERROR 0u
#define JOYERR_PARMS 165u
#define JOYERR_UNPLUGGED 167u
#define MMSYSERR_NODRIVER 6u
#define JOYCAPS_HASZ 0x1u
#define JOYCAPS_HASR 0x2u
#define JOYCAPS_HASU 0x4u
#define JOYCAPS_HASV 0x8u
#define JOYCAPS_HASPOV 0x10u
struct JOYCAPSW {
    WORD wMid;
    WORD wPid;
    WCHAR szPname[32];
    UINT wXmin, wXmax, wYmin, wYmax, wZmin, wZmax;
    UINT wNumButtons;
    UINT wPeriodMin, wPeriodMax;
    UINT wRmin, wRmax, wUmin, wUmax, wVmin, wVmax;
    UINT wCaps;
    UINT wMaxAxes;
    UINT wNumAxes;
    UINT wMaxButtons;
    WCHAR szRegKey[32];
    WCHAR szOEMVxD[260];
};
static_assert(sizeof(JOYCAPSW) == 728, "multimedia joystick capability record");
// Fills the capabilities of joystick `id` (0..15); returns JOYERR_NOERROR, JOYERR_PARMS for a bad
// id, record or size, MMSYSERR_NODRIVER without a joystick driver, JOYERR_UNPLUGGED when no
// joystick has that id.
UINT joyGetDevCapsW(uintptr_t id, JOYCAPSW* caps, UINT size);

struct QvPlatformLibrary;
// The XInput library under its three names (null for any other name).
const QvPlatformLibrary* QvXInputLibrary(int which);

// ---- shared by the input stand-ins ----
// Starts SDL's joystick, game-controller and haptic support once; false when SDL refuses.
bool QvEnsureJoystickSubsystem();
// 1 when SDL's device `index` is a game controller that this platform serves through XInput
// (an Xbox 360 or Xbox One style pad).
int QvIsXInputStyleDevice(int deviceIndex);
