// The engine-wide flags every floor may read, and the calls the top floor (engine/system)
// registers at start-up for the floors below it: they pump messages or wait for the window
// without knowing the pump.
#pragma once

// 1 between a successful start-up and shutdown.
int IsEngineInitialized();
// 1 while start-up runs.
int IsEngineInitialising();
// 1 while the pump runs a pass (activation changes are queued, not applied, then).
int IsInsidePump();
// End request: set by RequestEngineEnd and by the window's destruction; cleared at start-up.
int RequestEngineEnd();
int IsEngineEndRequested();
// Stores an error code and a copy of the message (empty when null); returns 0.
int SetLastEngineError(int code, const char16_t* message);
// Windows version code of the running system (268 = Windows 10 and later).
int GetWindowsVersionCode();
// Logical processor count found at start-up.
int GetLogicalProcessorCount();
// The id of the thread that created the main window (0 before it was made).
unsigned int GetMainThreadId();

// Written only by start-up, shutdown, the pump and the window's creation.
void SetEngineInitialized(int initialized);
void SetEngineInitialising(int initialising);
void SetInsidePump(int inside);
void ClearEngineEndRequest();
void SetSystemFacts(int windowsVersion, int logicalProcessors);
void SetMainThreadId(unsigned int threadId);

// The top floor's pump and inactive-window wait, for the floors below it.
struct EngineSystemCalls {
    int (*pumpBody)();
    void (*waitWhileWindowInactive)();
};
// Copies the table; later calls replace it.
void RegisterEngineSystemCalls(const EngineSystemCalls& calls);
// One pass of the message pump without the engine lock (the key query, the shutdown, the
// screen flip); returns 0 while the program may go on, -1 once it should end; 0 when no pump
// was registered.
int PumpBody();
// While the main window is inactive or minimised, runs the pump until it is active again,
// closed or the quit flag is set (see engine/system); does nothing when none was registered.
void WaitWhileWindowInactive();
