// The engine's lifecycle: start-up, the per-frame message pump, shutdown, and the fatal exit.
#pragma once
#include "engine/core/QvEngineState.h"  // the flags, end request and last error

// Starts every subsystem in order; returns 0 (also when already started) or -1 after
// releasing what was started.
int InitializeEngine();
// Handles the window's messages and runs the per-frame housekeeping; returns 0 while the
// program may go on, -1 once the window was destroyed or a quit message arrived. While the
// window is inactive or minimised it does not return until it is active again or closed.
int PumpWindowMessages();
// Releases every subsystem in reverse order; returns 0 (does nothing when not started).
int ShutdownEngine();

// Writes the message to the log, shuts the engine down and ends the process with exit code -1.
[[noreturn]] void AbortWithError(const char16_t* message);
[[noreturn]] void AbortWithErrorFormat(const char16_t* format, ...);

// The fair, re-entrant engine lock around the three lifecycle calls.
void EnterEngineLock();
void LeaveEngineLock();
