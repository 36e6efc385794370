// The engine-wide flags and the registered calls of the top floor.
#include "engine/core/QvEngineState.h"

#include "engine/core/QvEngineStateLocal.h"
#include "engine/core/QvLog.h"

// Keeps one process-wide record that small getters and setters read and write directly, taking no
// lock of their own. Having static storage, it starts zeroed, so each flag reads 0 and both
// registered calls are null until something sets them. Lower floors reach the top floor's pump and
// window wait through the two function pointers kept here.
SystemState g_SystemState;

int IsEngineInitialized() { return g_SystemState.initialised; }
int IsEngineInitialising() { return g_SystemState.initialising; }
int IsInsidePump() { return g_SystemState.inPump; }
// Only raises the flag and stops nothing itself; the request stands until ClearEngineEndRequest.
int RequestEngineEnd() {
    g_SystemState.endRequested = 1;
    return 0;
}
int IsEngineEndRequested() { return g_SystemState.endRequested; }
// A null message becomes an empty string, so SetLastEngineErrorText gets a real pointer.
int SetLastEngineError(int code, const char16_t* message) {
    SetLastEngineErrorText(code, message ? message : u"");
    return 0;
}
int GetWindowsVersionCode() { return g_SystemState.windowsVersion; }
int GetLogicalProcessorCount() { return g_SystemState.logicalProcessors; }
unsigned int GetMainThreadId() { return g_SystemState.mainThreadId; }

void SetEngineInitialized(int initialized) { g_SystemState.initialised = initialized; }
void SetEngineInitialising(int initialising) { g_SystemState.initialising = initialising; }
void SetInsidePump(int inside) { g_SystemState.inPump = inside; }
void ClearEngineEndRequest() { g_SystemState.endRequested = 0; }
void SetSystemFacts(int windowsVersion, int logicalProcessors) {
    g_SystemState.windowsVersion = windowsVersion;
    g_SystemState.logicalProcessors = logicalProcessors;
}
void SetMainThreadId(unsigned int threadId) { g_SystemState.mainThreadId = threadId; }

// Both pointers are replaced together, so a null member drops the call registered before.
void RegisterEngineSystemCalls(const EngineSystemCalls& calls) { g_SystemState.system = calls; }
// A missing pump gives the same 0 as a pass that lets the program go on.
int PumpBody() { return g_SystemState.system.pumpBody ? g_SystemState.system.pumpBody() : 0; }
void WaitWhileWindowInactive() {
    if (g_SystemState.system.waitWhileWindowInactive) g_SystemState.system.waitWhileWindowInactive();
}
