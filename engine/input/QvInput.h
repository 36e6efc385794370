// Keyboard state: one snapshot of the keyboard by key code (the DirectInput scan codes).
#pragma once

// Key codes used by the viewer and the tests.
#define KEY_INPUT_ESCAPE 0x01
#define KEY_INPUT_RETURN 0x1C
#define KEY_INPUT_SPACE 0x39
#define KEY_INPUT_NUMPADENTER 0x9C
#define KEY_INPUT_LSHIFT 0x2A
#define KEY_INPUT_RSHIFT 0x36
#define KEY_INPUT_UP 0xC8
#define KEY_INPUT_DOWN 0xD0
#define KEY_INPUT_LEFT 0xCB
#define KEY_INPUT_RIGHT 0xCD
#define KEY_INPUT_F1 0x3B
#define KEY_INPUT_F2 0x3C
#define KEY_INPUT_F3 0x3D
#define KEY_INPUT_F12 0x58
#define KEY_INPUT_T 0x14

// Added to a taken key press when a Shift key was held as the key went down.
#define KEY_PRESS_SHIFT 0x100

// Returns 1 while the key is held, else 0 (codes outside 0..255 read as not held). While the
// main window is inactive it waits until the window is active again or closed. The first call
// before input is initialised initialises it and returns 0 (or -1 when that fails).
int IsKeyDown(int keyCode);

// Initialises the input system (keyboard, joypads, mouse device); returns 0 or -1.
int InitializeInput();
// Releases the input system; returns 0.
int TerminateInput();
// Renews the keyboard snapshot; returns 1 when renewed, 0 when left as it was.
int RefreshKeyboardState(int pumpFirst);

// Re-acquires the joypads and the keyboard device after the window was activated again;
// returns 0 (nothing happens without DirectInput).
int ReacquireInputDevices();
// Clears the key snapshot (window shutdown).
void ResetKeyInput();
// Takes the oldest key press not yet taken: its key code, plus KEY_PRESS_SHIFT when Shift was
// held; 0 when none waits. Every press counts once, however short (key repeats do not count);
// presses arrive with the window's messages. At most 64 wait: later ones are dropped until some
// are taken. Keys without a key code are skipped.
int TakeKeyPress();
