// Private to the engine: input start-up, shutdown and the per-frame keyboard refresh.
#pragma once

// Initialises the input system (keyboard, joypads, mouse device); returns 0 or -1.
int InitializeInput();
// Releases the input system; returns 0.
int TerminateInput();
// Renews the keyboard snapshot; returns 1 when renewed, 0 when left as it was.
int RefreshKeyboardState(int pumpFirst);
// Clears the key snapshot (window shutdown).
void ResetKeyInput();
// Re-acquires the input devices after the window was activated again.
void ReacquireInputDevices();
// The 256-byte snapshot (bit 7 = held), for tests.
const unsigned char* GetKeyStateTable();
