// Private to engine/system: the start-up state and the steps shared by start-up and shutdown.
#pragma once
#include "engine/system/QvSystem.h"
#include "platform/win32/QvWinTypes.h"

// What only start-up, shutdown and the pump keep (the flags every floor reads live in
// engine/core/QvEngineState.h).
struct StartUpState {
    int64_t performanceFrequency;
    int reentryGuard;  // set while the pump runs its text-input step
    char16_t startDirectory[3072];
};
extern StartUpState g_StartUpState;

// The pump body without the engine lock (registered as the engine's PumpBody).
int SystemPumpBody();
// While the main window is inactive or minimised, runs the pump body until it is active again,
// closed or the quit flag is set. Returns at once while an activation change, a repaint or a
// present is under way, for an external window or none, in no-window mode, while the window is
// busy in a menu or size loop, or once the quit flag is set. Registered as the engine's
// WaitWhileWindowInactive.
void SystemWaitWhileWindowInactive();
// Runs the release steps of shutdown (also used by the start-up failure path).
void ReleaseSubsystems();
// Gives the floors below their calls up into this one and into the subsystems above them
// (the pump, the screen's rebuild, the on-screen log); run by every lifecycle call.
void RegisterUpwardCalls();
