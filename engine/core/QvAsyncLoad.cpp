// Asynchronous loading threads. Nothing in this program queues loads yet; the threads wait on
// their wake event so that they cost nothing until work arrives.
#include "engine/core/QvAsyncLoad.h"

#include "engine/core/QvThread.h"

namespace {
constexpr int kAsyncLoadThreads = 32;

struct AsyncLoadState {
    EngineThread threads[kAsyncLoadThreads];
    HANDLE wake;
    volatile int stopping;
    int running;
};
AsyncLoadState g_AsyncLoadState;

void AsyncLoadThreadMain(EngineThread*, void*) {
    while (!g_AsyncLoadState.stopping) {
        WaitForSingleObject(g_AsyncLoadState.wake, INFINITE);
    }
}
}  // namespace

int StartAsyncLoadThreads() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (s.running) return 0;
    s.stopping = 0;
    s.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
    return 0;
}

int CloseAsyncLoadThreads() {
    AsyncLoadState& s = g_AsyncLoadState;
    if (!s.wake) return 0;
    s.stopping = 1;
    SetEvent(s.wake);
    for (int i = 0; i < s.running; ++i) {
        WaitForSingleObject(s.threads[i].handle, INFINITE);
        EngineThreadClose(&s.threads[i]);
    }
    s.running = 0;
    CloseHandle(s.wake);
    s.wake = nullptr;
    return 0;
}

int GetAsyncLoadThreadCount() { return g_AsyncLoadState.running; }
