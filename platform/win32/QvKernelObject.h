// Private to the platform: the reference-counted objects behind kernel HANDLEs.
#pragma once
#include <atomic>

#include "platform/win32/QvKernel.h"

struct QvKernelObject {
    enum class Kind { Any, Event, Thread, File };
    const Kind kind;
    std::atomic<int> references{1};
    std::atomic<bool> handleClosed{false};  // the handle is gone even while a thread still runs

    explicit QvKernelObject(Kind kind);
    virtual ~QvKernelObject();
    // Waitable objects override this; others fail the wait.
    virtual DWORD Wait(DWORD) { return WAIT_FAILED; }
    // Called by CloseHandle before the handle's reference is dropped.
    virtual void Close() {}
    void AddReference() { references++; }
    // Returns true when the caller must delete the object.
    bool ReleaseReference() { return --references == 0; }
};

// Returns the live object behind a handle when it has the wanted kind, else null.
QvKernelObject* QvKernelObjectFromHandle(HANDLE handle, QvKernelObject::Kind kind);

// Side table of VirtualAlloc mappings (munmap needs the length).
void QvRememberMapping(void* block, size_t size);
size_t QvForgetMapping(void* block);
