// Asynchronous loading threads. Loads queued by the engine's loaders run here; whatever a load
// needs of the device is handed to the main thread, which runs it from the message pump (or
// while it waits for a handle) and releases the waiting loading thread.
#include "engine/core/QvAsyncLoad.h"

#include <atomic>

#include "engine/core/QvHandle.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvEngineState.h"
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

// A queued load, freed by the thread that runs or discards it.
struct LoadRequest {
    int id;
    AsyncLoadJob run;
    AsyncLoadJob discard;
    void* data;
    LoadRequest* next;
};

struct AsyncLoadState {
    EngineThread threads[kAsyncLoadThreads];
    TracedCriticalSection requestLock;   // main-thread requests and the load queue
    int requestLockReady;
    MainThreadRequest* firstRequest;
    MainThreadRequest* lastRequest;
    int pendingRequests;
    LoadRequest* firstLoad;
    LoadRequest* lastLoad;
    int runningLoads;
    int queuedLoads;
    int nextLoadId;
    HANDLE wake;                         // auto-reset: one sleeping thread per signal
    std::atomic<int> stopping;           // read by the load threads without the lock
    int running;
    int useAsyncLoad;
};
AsyncLoadState g_AsyncLoadState;

// Takes the oldest queued load, or null when none (or when the threads are stopping).
LoadRequest* TakeLoad() {
    AsyncLoadState& s = g_AsyncLoadState;
    QV_LOCK(&s.requestLock);
    LoadRequest* load = s.stopping.load(std::memory_order_acquire) ? nullptr : s.firstLoad;
    if (load) {
        s.firstLoad = load->next;
        if (!s.firstLoad) s.lastLoad = nullptr;
        s.queuedLoads--;
        s.runningLoads++;
    }
    const bool more = s.firstLoad != nullptr;
    QV_UNLOCK(&s.requestLock);
    // Another load waiting: wake another thread for it.
    if (load && more) SetEvent(s.wake);
    return load;
}

void AsyncLoadThreadMain(EngineThread*, void*) {
    AsyncLoadState& s = g_AsyncLoadState;
    while (!s.stopping.load(std::memory_order_acquire)) {
        WaitForSingleObject(s.wake, INFINITE);
        while (LoadRequest* load = TakeLoad()) {
            load->run(load->data);
            QV_FREE(load);
            QV_LOCK(&s.requestLock);
            s.runningLoads--;
            QV_UNLOCK(&s.requestLock);
        }
    }
    SetEvent(s.wake);   // pass the stop on to the next sleeping thread
}

// The handle manager's wait for a pending load runs the main thread's share of the loads, so
// that the load it waits for can finish.
void MainThreadWorkWhileWaiting() {
    if (GetCurrentThreadId() == GetMainThreadId()) ProcessMainThreadRequests();
}

int CancelRequestForHandles(int requestId) { return CancelAsyncLoad(requestId); }

const HandleAsyncLoaderHooks kLoaderHooks = {CancelRequestForHandles, MainThreadWorkWhileWaiting};
}  // namespace

int StartAsyncLoadThreads() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (s.running) return 0;
    s.stopping.store(0, std::memory_order_relaxed);   // no thread runs yet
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
    s.stopping.store(1, std::memory_order_release);
    SetEvent(s.wake);
    // A thread in the middle of a load may be waiting for the main thread: keep serving it.
    for (int i = 0; i < s.running; ++i) {
        while (WaitForSingleObject(s.threads[i].handle, 1) == WAIT_TIMEOUT) MainThreadWorkWhileWaiting();
        EngineThreadClose(&s.threads[i]);
    }
    s.running = 0;
    SetHandleAsyncLoaderHooks(nullptr);
    // Loads no thread took are discarded.
    for (;;) {
        QV_LOCK(&s.requestLock);
        LoadRequest* load = s.firstLoad;
        if (load) {
            s.firstLoad = load->next;
            s.queuedLoads--;
        } else {
            s.lastLoad = nullptr;
        }
        QV_UNLOCK(&s.requestLock);
        if (!load) break;
        if (load->discard) load->discard(load->data);
        QV_FREE(load);
    }
    CloseHandle(s.wake);
    s.wake = nullptr;
    return 0;
}

int GetAsyncLoadThreadCount() { return g_AsyncLoadState.running; }

// ============================================================================================
// queued loads
// ============================================================================================
int QueueAsyncLoad(AsyncLoadJob run, AsyncLoadJob discard, void* data) {
    AsyncLoadState& s = g_AsyncLoadState;
    if (!run || !s.running || s.stopping.load(std::memory_order_acquire)) return -1;
    auto* load = static_cast<LoadRequest*>(QV_CALLOC(sizeof(LoadRequest)));
    if (!load) return -1;
    load->run = run;
    load->discard = discard;
    load->data = data;
    QV_LOCK(&s.requestLock);
    load->id = s.nextLoadId;
    s.nextLoadId = s.nextLoadId == 0x7FFFFFFF ? 0 : s.nextLoadId + 1;
    if (s.lastLoad) s.lastLoad->next = load;
    else s.firstLoad = load;
    s.lastLoad = load;
    s.queuedLoads++;
    const int id = load->id;
    QV_UNLOCK(&s.requestLock);
    SetEvent(s.wake);
    return id;
}

int QueueHandleAsyncLoad(int handle, AsyncLoadJob run, AsyncLoadJob discard, void* data) {
    const int requestId = QueueAsyncLoad(run, discard, data);
    if (requestId < 0) return -1;
    // The load CreateHandle counted is the request's. Raising and lowering the count once more
    // records the request; a request already finished is not disturbed. The load ends on the
    // caller's (main) thread, so the handle cannot go away in between.
    IncrementAsyncLoadCount(handle, requestId);
    DecrementAsyncLoadCount(handle);
    return requestId;
}

int CancelAsyncLoad(int requestId) {
    AsyncLoadState& s = g_AsyncLoadState;
    if (requestId < 0 || !s.requestLockReady) return 0;
    QV_LOCK(&s.requestLock);
    LoadRequest* previous = nullptr;
    LoadRequest* load = s.firstLoad;
    while (load && load->id != requestId) {
        previous = load;
        load = load->next;
    }
    if (load) {
        if (previous) previous->next = load->next;
        else s.firstLoad = load->next;
        if (s.lastLoad == load) s.lastLoad = previous;
        s.queuedLoads--;
    }
    QV_UNLOCK(&s.requestLock);
    if (!load) return 0;
    if (load->discard) load->discard(load->data);
    QV_FREE(load);
    return 1;
}

int GetAsyncLoadRequestCount() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (!s.requestLockReady) return 0;
    QV_LOCK(&s.requestLock);
    int count = s.queuedLoads + s.runningLoads;
    QV_UNLOCK(&s.requestLock);
    return count;
}

int SetUseAsyncLoad(int on) {
    g_AsyncLoadState.useAsyncLoad = on ? 1 : 0;
    return 0;
}
int GetUseAsyncLoad() { return g_AsyncLoadState.useAsyncLoad; }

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
    if (!s.requestLockReady) return;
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
