// Private to the input subsystem (and its tests): the joypads found at input start-up and the
// DirectInput mouse device. Nothing here reads pad state; the pads are found, configured, held
// and released.
#pragma once
#include "engine/input/QvInputLocal.h"

constexpr int kMaxJoypads = 16;
constexpr int kJoypadNameLength = 260;
constexpr int kJoypadDeadZone = 22937;          // as a fraction of 65536
constexpr double kJoypadDeadZoneRatio = 0.35;

struct JoypadMotor {
    int playing;
    int power;                       // 10000 after set-up
    int lastPlaying;
    int lastPower;
    IDirectInputEffect* effect;      // motor 0 constant force, motor 1 periodic sine, or none
};

struct JoypadRecord {
    JoypadMotor motors[2];
    int deadZone;
    double deadZoneRatio;
    int buttonCount;
    unsigned char lastState[80];     // the standard joystick state
    int xinputIndex;                 // 0..3, or -1 for a DirectInput or multimedia pad
    IDirectInputDeviceW* device;
    HANDLE event;                    // manual reset, registered for the device's notification
    unsigned int multimediaCaps;     // wCaps of a multimedia pad
    int hasZAndR;
    char16_t instanceName[kJoypadNameLength];
    char16_t productName[kJoypadNameLength];
};

struct JoypadState {
    JoypadRecord pads[kMaxJoypads];
    int count;
};
extern JoypadState g_JoypadState;

// Finds the XInput pads, then the DirectInput game controllers; returns 0, or -1 without a
// DirectInput interface. Releases the previous set first.
int SetUpJoypads();
// Counts the multimedia joysticks (ids 0..15, up to the first that fails) into the table and
// logs the count; returns the count.
int SetUpMultimediaJoypads();
// Opens the system mouse device (not acquired); returns 0, or -1 without DirectInput. A device
// that cannot be set up is released and logged; start-up goes on without it.
int SetUpMouseDevice();
// Releases every pad's effects, device and event and clears the table; returns 0, or -1 when
// DirectInput is not in use.
int ReleaseJoypads();
// The release half of input shutdown for the joypads, the keyboard and mouse devices, the
// DirectInput interface and the XInput library; logs the closing line. Returns 0.
int ReleaseInputDevices();
