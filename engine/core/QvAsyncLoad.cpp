// Asynchronous loading threads. They sleep on their wake event until a job is queued
// (QvAsyncJobs) and hand what a job needs of the device to the main thread.
#include "engine/core/QvAsyncLoad.h"

#include "engine/core/QvAsyncJobs.h"
#include "engine/core/QvHandle.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvThread.h"

namespace {
constexpr int kAsyncLoadThreads = 32;

// A request of a loading thread, living on that thread's stack until the main thread ran it.
struct MainThreadRequest {
    int (*callback)(void* data);
    void* data;
    int result;
    HANDLE done;
    MainThreadRequest* next;
};
constexpr int kMaxPendingRequests = 32768;

struct AsyncLoadState {
    EngineThread threads[kAsyncLoadThreads];
    TracedCriticalSection requestLock;
    int requestLockReady;
    MainThreadRequest* firstRequest;
    MainThreadRequest* lastRequest;
    int pendingRequests;
    HANDLE wake;                // auto-reset: one sleeping thread per signal
    volatile int stopping;
    int running;
};
AsyncLoadState g_AsyncLoadState;

void AsyncLoadThreadMain(EngineThread*, void*) {
    AsyncLoadState& s = g_AsyncLoadState;
    for (;;) {
        WaitForSingleObject(s.wake, INFINITE);
        if (s.stopping) break;
        RunQueuedAsyncJobs();
    }
    SetEvent(s.wake);  // pass the stop on to the next sleeping thread
}

// While the main thread waits for a handle's load: serve the loading threads' requests.
const HandleAsyncLoaderHooks kLoaderHooks = {CancelAsyncJob, ProcessMainThreadRequests};
}  // namespace

int StartAsyncLoadThreads() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (s.running) return 0;
    s.stopping = 0;
    if (!s.requestLockReady) {
        TracedCriticalSectionInit(&s.requestLock);
        s.requestLockReady = 1;
    }
    s.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!s.wake) return -1;
    for (int i = 0; i < kAsyncLoadThreads; ++i) {
        if (EngineThreadCreate(&s.threads[i], AsyncLoadThreadMain, nullptr) != 0) {
            CloseAsyncLoadThreads();
            return -1;
        }
        s.running++;
        EngineThreadSetPriority(&s.threads[i], 1);
        EngineThreadResume(&s.threads[i]);
    }
    SetHandleAsyncLoaderHooks(&kLoaderHooks);
    return 0;
}

int CloseAsyncLoadThreads() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (!s.wake) return 0;
    s.stopping = 1;
    SetEvent(s.wake);
    // A thread in the middle of a job may be waiting for the main thread: keep serving it.
    for (int i = 0; i < s.running; ++i) {
        while (WaitForSingleObject(s.threads[i].handle, 1) == WAIT_TIMEOUT) ProcessMainThreadRequests();
        EngineThreadClose(&s.threads[i]);
    }
    s.running = 0;
    SetHandleAsyncLoaderHooks(nullptr);
    DiscardQueuedAsyncJobs();
    CloseHandle(s.wake);
    s.wake = nullptr;
    return 0;
}

int GetAsyncLoadThreadCount() { return g_AsyncLoadState.running; }

void WakeAsyncLoadThread() {
    if (g_AsyncLoadState.wake) SetEvent(g_AsyncLoadState.wake);
}

// ============================================================================================
// requests to the main thread
// ============================================================================================
int IsAsyncLoadThread() {
    AsyncLoadState& s = g_AsyncLoadState;
    DWORD self = GetCurrentThreadId();
    for (int i = 0; i < s.running; ++i)
        if (s.threads[i].id == self) return 1;
    return 0;
}

int RunOnMainThread(int (*callback)(void* data), void* data) {
    AsyncLoadState& s = g_AsyncLoadState;
    if (!IsAsyncLoadThread() || !s.requestLockReady) {
        LogText(u"非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました\n");
        return -1;
    }
    MainThreadRequest request{callback, data, -1, CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr};
    if (!request.done) return -1;
    QV_LOCK(&s.requestLock);
    if (s.pendingRequests >= kMaxPendingRequests) {
        QV_UNLOCK(&s.requestLock);
        CloseHandle(request.done);
        LogText(u"非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します\n");
        return -1;
    }
    if (s.lastRequest) s.lastRequest->next = &request;
    else s.firstRequest = &request;
    s.lastRequest = &request;
    s.pendingRequests++;
    QV_UNLOCK(&s.requestLock);
    WaitForSingleObject(request.done, INFINITE);
    CloseHandle(request.done);
    return request.result;
}

void ProcessMainThreadRequests() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (!s.requestLockReady || !s.firstRequest) return;
    for (;;) {
        QV_LOCK(&s.requestLock);
        MainThreadRequest* request = s.firstRequest;
        if (request) {
            s.firstRequest = request->next;
            if (!s.firstRequest) s.lastRequest = nullptr;
            s.pendingRequests--;
        }
        QV_UNLOCK(&s.requestLock);
        if (!request) return;
        request->result = request->callback(request->data);
        SetEvent(request->done);
    }
}
