// Private to engine/input: the devices behind the keyboard, the joypads and the mouse.
#pragma once
#include "engine/input/QvInput.h"
#include "platform/input/QvDirectInput.h"
#include "platform/input/QvXInput.h"
#include "platform/win32/QvKernel.h"

// The 256-byte snapshot (bit 7 = held), for tests.
const unsigned char* GetKeyStateTable();

// The devices behind the keyboard, the joypads and the mouse. Cleared at every input start-up
// except the settings at the end.
struct InputDeviceState {
    HMODULE xinputLibrary;
    DWORD (*XInputGetState)(DWORD, XINPUT_STATE*);
    DWORD (*XInputSetState)(DWORD, XINPUT_VIBRATION*);
    HMODULE directInputLibrary;
    IDirectInput7W* directInput7;   // one of the two interfaces, by directInputVersion8
    IDirectInput8W* directInput8;
    int directInputVersion8;
    IDirectInputDeviceW* keyboardDevice;
    HANDLE keyboardEvent;
    IDirectInputDeviceW* mouseDevice;
    int withoutDirectInput;         // input was initialised without DirectInput
    // settings
    int backgroundJoypads;          // use the joypads non-exclusively while the window is inactive
};
extern InputDeviceState g_InputDevices;

// 1 when a DirectInput interface is held.
int DirectInputInUse();
// Creates a device of the DirectInput interface in use; returns its result.
HRESULT CreateDirectInputDevice(const GUID& instance, IDirectInputDeviceW** device);
