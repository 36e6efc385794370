// The engine's lock and thread primitives.
#pragma once
#include <cstdint>

#include "platform/win32/QvKernel.h"

// A recursive lock that remembers who entered it last, for diagnosis.
struct TracedCriticalSection {
    CRITICAL_SECTION section;
    char filePath[512];
    int line;
    DWORD threadId;
};
int TracedCriticalSectionInit(TracedCriticalSection* cs);
int TracedCriticalSectionDelete(TracedCriticalSection* cs);
int TracedCriticalSectionEnter(TracedCriticalSection* cs, const char* filePath, int line);
int TracedCriticalSectionLeave(TracedCriticalSection* cs);
#define QV_LOCK(cs) TracedCriticalSectionEnter((cs), __FILE__, __LINE__)
#define QV_UNLOCK(cs) TracedCriticalSectionLeave(cs)

// An engine thread: starts held and runs its function only after EngineThreadResume.
struct EngineThread;
using EngineThreadFunction = void (*)(EngineThread* thread, void* userData);
struct EngineThread {
    EngineThreadFunction function;
    void* userData;
    HANDLE handle;
    DWORD id;
};
int EngineThreadCreate(EngineThread* thread, EngineThreadFunction function, void* userData);
void EngineThreadClose(EngineThread* thread);
int EngineThreadIsValid(const EngineThread* thread);
int EngineThreadResume(EngineThread* thread);
// Waits until the thread's function has returned. 0, or -1 for a thread that was never made.
int EngineThreadWait(EngineThread* thread);
void EngineThreadSetPriority(EngineThread* thread, int level);
DWORD GetCurrentThreadIdValue();
void SleepMilliseconds(int milliseconds);
void SuspendCurrentThread();
