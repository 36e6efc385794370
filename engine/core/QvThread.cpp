// Traced critical sections and engine threads.
#include "engine/core/QvThread.h"

#include <cstring>

#include "engine/core/QvWin32Binding.h"

// ============================================================================================
// traced critical sections
// ============================================================================================
int TracedCriticalSectionInit(TracedCriticalSection* cs) {
    InitializeCriticalSection(&cs->section);
    cs->filePath[0] = '\0';
    cs->line = 0;
    cs->threadId = 0;
    return 0;
}

int TracedCriticalSectionDelete(TracedCriticalSection* cs) {
    // A section whose impl is null, as in a zero-filled struct, is skipped.
    if (cs->section.impl) DeleteCriticalSection(&cs->section);
    return 0;
}

// The caller's path, line and thread id are written only once the lock is held, so the lock itself
// guards them. Leave does not clear them: they name the last entry, which may already be over, and
// a nested entry replaces the outer one's record.
int TracedCriticalSectionEnter(TracedCriticalSection* cs, const char* filePath, int line) {
    EnterCriticalSection(&cs->section);
    size_t length = filePath ? std::strlen(filePath) : 0;
    // Cuts a long path to leave room for the terminator: 600 bytes become 511, and the zero goes
    // to index 511.
    if (length > sizeof(cs->filePath) - 1) length = sizeof(cs->filePath) - 1;
    if (length) std::memcpy(cs->filePath, filePath, length);
    cs->filePath[length] = '\0';
    cs->line = line;
    cs->threadId = GetCurrentThreadId();
    return 0;
}

int TracedCriticalSectionLeave(TracedCriticalSection* cs) {
    LeaveCriticalSection(&cs->section);
    return 0;
}

// ============================================================================================
// engine threads
// ============================================================================================
namespace {
// Runs on the new thread. Binding comes first so the engine function can call through the table;
// when another thread has already bound it, this returns at once.
DWORD EngineThreadEntry(void* parameter) {
    auto* thread = static_cast<EngineThread*>(parameter);
    BindWin32Functions();
    // Held here until EngineThreadResume: the creator finishes setting up first.
    SuspendThread(GetCurrentThread());
    thread->function(thread, thread->userData);
    return 0;
}
}  // namespace

// The new thread receives this pointer, so the struct must stay at its address until the function
// has returned. Both fields are set before CreateThread because the thread reads them.
int EngineThreadCreate(EngineThread* thread, EngineThreadFunction function, void* userData) {
    thread->function = function;
    thread->userData = userData;
    DWORD id = 0;
    thread->handle = CreateThread(nullptr, 0, EngineThreadEntry, thread, 0, &id);
    if (!thread->handle) return -1;
    thread->id = id;
    return 0;
}

// Closing does not stop the thread. The null handle makes a second close harmless and a later wait
// return -1.
void EngineThreadClose(EngineThread* thread) {
    if (thread->handle) CloseHandle(thread->handle);
    thread->handle = nullptr;
}

int EngineThreadIsValid(const EngineThread* thread) { return thread->handle ? 1 : 0; }

// Returns 1 on success and 0 on failure, unlike create and wait, which return 0 and -1.
int EngineThreadResume(EngineThread* thread) {
    return ResumeThread(thread->handle) != 0xFFFFFFFFu ? 1 : 0;
}

// Waits without a timeout, so a thread that is still held blocks the caller until someone resumes
// it.
int EngineThreadWait(EngineThread* thread) {
    if (!thread->handle) return -1;
    return WaitForSingleObject(thread->handle, INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
}

void EngineThreadSetPriority(EngineThread* thread, int level) {
    // Levels 0 to 3 map to Win32 lowest, below normal, normal and highest; 1, above normal, is
    // skipped.
    static const int kPriorities[4] = {-2, -1, 0, 2};
    if (level < 0 || level > 3) return;
    SetThreadPriority(thread->handle, kPriorities[level]);
}

DWORD GetCurrentThreadIdValue() { return GetCurrentThreadId(); }
// Without the clamp, -1 would convert to 0xFFFFFFFF, which Sleep takes as an endless wait.
void SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds)); }
void SuspendCurrentThread() { SuspendThread(GetCurrentThread()); }
