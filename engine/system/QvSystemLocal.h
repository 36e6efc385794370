// Private to the engine core and the window subsystem: the system state and the pump body.
#pragma once
#include "engine/system/QvSystem.h"
#include "platform/win32/QvWinTypes.h"

struct SystemState {
    int initialised;
    int initialising;
    int endRequested;
    int windowsVersion;
    int logicalProcessors;
    int64_t performanceFrequency;
    int reentryGuard;  // set while the pump runs its text-input step
    int inPump;
    char16_t startDirectory[3072];
};
extern SystemState g_SystemState;

// The pump body without the engine lock (used by the key query and the shutdown).
int PumpBody();
// While the main window is inactive or minimised, runs the pump body until it is active again,
// closed or the quit flag is set. Returns at once while an activation change, a repaint or a
// present is under way, for an external window or none, in no-window mode, while the window is
// busy in a menu or size loop, or once the quit flag is set.
void WaitWhileWindowInactive();
// Runs the release steps of shutdown (also used by the start-up failure path).
void ReleaseSubsystems();
