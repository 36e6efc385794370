// Private to the engine: input start-up, shutdown and the per-frame keyboard refresh.
#pragma once
#include "platform/input/QvDirectInput.h"
#include "platform/input/QvXInput.h"
#include "platform/win32/QvKernel.h"

// Initialises the input system (keyboard, joypads, mouse device); returns 0 or -1.
int InitializeInput();
// Releases the input system; returns 0.
int TerminateInput();
// Renews the keyboard snapshot; returns 1 when renewed, 0 when left as it was.
int RefreshKeyboardState(int pumpFirst);
// Clears the key snapshot (window shutdown).
void ResetKeyInput();
// Re-acquires the joypads and the keyboard device after the window was activated again;
// returns 0 (nothing happens without DirectInput).
int ReacquireInputDevices();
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
