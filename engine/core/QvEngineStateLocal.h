// Private to engine/core: the engine-wide flags behind QvEngineState.h.
#pragma once
#include "engine/core/QvEngineState.h"

struct SystemState {
    int initialised;
    int initialising;
    int endRequested;
    int windowsVersion;
    int logicalProcessors;
    int inPump;
    unsigned int mainThreadId;
    EngineSystemCalls system;
};
extern SystemState g_SystemState;
