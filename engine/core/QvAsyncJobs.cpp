// The asynchronous-loading threads' job queue: a list in queue order under one lock. The threads
// themselves (and their wake event) belong to QvAsyncLoad.
#include "engine/core/QvAsyncJobs.h"

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvThread.h"

namespace {
// A queued job, freed by the thread that runs or discards it.
struct QueuedJob {
    int id;
    AsyncJob run;
    AsyncJob discard;
    void* data;
    QueuedJob* next;
};

struct AsyncJobState {
    TracedCriticalSection lock;
    QueuedJob* first;
    QueuedJob* last;
    int queued;
    int running;
    int nextId;
};
AsyncJobState g_AsyncJobState;

// The queue's lock, made on first use by whichever thread comes first; it lives as long as the
// process.
TracedCriticalSection* JobLock() {
    static TracedCriticalSection* lock = [] {
        TracedCriticalSectionInit(&g_AsyncJobState.lock);
        return &g_AsyncJobState.lock;
    }();
    return lock;
}

// Unlinks and returns the oldest job, or null. The lock is held by the caller.
QueuedJob* PopFirstLocked() {
    AsyncJobState& s = g_AsyncJobState;
    QueuedJob* job = s.first;
    if (!job) return nullptr;
    s.first = job->next;
    if (!s.first) s.last = nullptr;
    s.queued--;
    return job;
}
}  // namespace

int QueueAsyncJob(AsyncJob run, AsyncJob discard, void* data) {
    AsyncJobState& s = g_AsyncJobState;
    if (!run || GetAsyncLoadThreadCount() <= 0) return -1;
    auto* job = static_cast<QueuedJob*>(QV_CALLOC(sizeof(QueuedJob)));
    if (!job) return -1;
    job->run = run;
    job->discard = discard;
    job->data = data;
    QV_LOCK(JobLock());
    job->id = s.nextId;
    s.nextId = s.nextId == 0x7FFFFFFF ? 0 : s.nextId + 1;
    if (s.last) s.last->next = job;
    else s.first = job;
    s.last = job;
    s.queued++;
    const int id = job->id;
    QV_UNLOCK(JobLock());
    WakeAsyncLoadThread();
    return id;
}

int CancelAsyncJob(int jobId) {
    AsyncJobState& s = g_AsyncJobState;
    if (jobId < 0) return 0;
    QV_LOCK(JobLock());
    QueuedJob* previous = nullptr;
    QueuedJob* job = s.first;
    while (job && job->id != jobId) {
        previous = job;
        job = job->next;
    }
    if (job) {
        if (previous) previous->next = job->next;
        else s.first = job->next;
        if (s.last == job) s.last = previous;
        s.queued--;
    }
    QV_UNLOCK(JobLock());
    if (!job) return 0;
    if (job->discard) job->discard(job->data);
    QV_FREE(job);
    return 1;
}

int GetAsyncJobCount() {
    AsyncJobState& s = g_AsyncJobState;
    QV_LOCK(JobLock());
    int count = s.queued + s.running;
    QV_UNLOCK(JobLock());
    return count;
}

void RunQueuedAsyncJobs() {
    AsyncJobState& s = g_AsyncJobState;
    for (;;) {
        QV_LOCK(JobLock());
        QueuedJob* job = PopFirstLocked();
        if (job) s.running++;
        const bool more = s.first != nullptr;
        QV_UNLOCK(JobLock());
        if (!job) return;
        if (more) WakeAsyncLoadThread();
        job->run(job->data);
        QV_FREE(job);
        QV_LOCK(JobLock());
        s.running--;
        QV_UNLOCK(JobLock());
    }
}

void DiscardQueuedAsyncJobs() {
    for (;;) {
        QV_LOCK(JobLock());
        QueuedJob* job = PopFirstLocked();
        QV_UNLOCK(JobLock());
        if (!job) return;
        if (job->discard) job->discard(job->data);
        QV_FREE(job);
    }
}
