// A small persistent pool of drawing threads. A job set is a count of independent indices;
// the calling thread takes part, so one thread means no hand-over at all.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/d3d11/QvD3D11Internal.h"

namespace {
constexpr int kMaxThreads = QV_MAX_DRAWING_THREADS;
// One worker's own line: the job set it was given last and its thread.
struct alignas(64) WorkerSlot {
    std::atomic<uint32_t> go{0};   // the generation of the job set handed to this worker
    QvSpinWait spin;               // how this worker waits for the next one
    std::thread thread;
};

struct Pool {
    std::mutex runLock;                 // one job set at a time
    WorkerSlot slots[kMaxThreads];      // slot 0 is the calling thread's (unused)
    int started = 0;                    // threads running, slots 1 .. started
    // The job set of the current generation: written before `go` is raised, read after.
    QvJobFn job = nullptr;
    void* user = nullptr;
    int count = 0;          // indices claimed by every thread in turn (the whole set when ungrouped)
    int groups = 0;         // then per-worker groups of the indices count + starts[g] .. count + starts[g + 1]
    alignas(64) std::atomic<int> next{0};
    // A group's own line: the next index of it and its end. Worker g drains group g first, then
    // helps the others, so that a worker keeps drawing the same part of a target from frame to
    // frame (its lines stay in that core's cache) while no thread idles.
    struct alignas(64) Group {
        std::atomic<int> next{0};
        int end = 0;
    };
    Group group[kMaxThreads];
    alignas(64) std::atomic<int> remaining{0};   // workers of the job set not yet finished
    QvSpinWait callerSpin;                       // how the caller waits for them
    std::atomic<bool> stopping{false};
    std::atomic<int> wanted{0};         // threads including the caller; 0 = default (set while drawing)

    ~Pool() {
        stopping.store(true);
        for (int w = 1; w <= started; ++w) {
            slots[w].go.fetch_add(1);
            slots[w].go.notify_one();
        }
        for (int w = 1; w <= started; ++w) slots[w].thread.join();
    }

    void Drain(int worker) {
        for (;;) {
            int index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) break;
            job(user, index, worker);
        }
        for (int k = 0; k < groups; ++k) {
            Group& g = group[(worker + k) % groups];
            for (;;) {
                int index = g.next.fetch_add(1, std::memory_order_relaxed);
                if (index >= g.end) break;
                job(user, index, worker);
            }
        }
    }

    void WorkerLoop(int worker) {
        std::atomic<uint32_t>& go = slots[worker].go;
        uint32_t seen = 0;
        for (;;) {
            QvSpinWait& spin = slots[worker].spin;
            if (!spin.Spin([&] { return go.load(std::memory_order_acquire) != seen; }))
                spin.Sleep([&] { go.wait(seen, std::memory_order_acquire); });
            uint32_t now = go.load(std::memory_order_acquire);
            if (now == seen) continue;
            seen = now;
            if (stopping.load()) return;
            Drain(worker);
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining.notify_one();
        }
    }

    int Active() const {
        int n = wanted.load(std::memory_order_relaxed);
        if (n <= 0) {
            static const int byDefault = DefaultThreads();
            n = byDefault;
        }
        return std::clamp(n, 1, kMaxThreads);
    }

    // QV_RASTER_THREADS from the environment, or the processors this process may run on (not the
    // machine's: a program pinned to one core must not start workers that only queue behind each
    // other). Executing deferred, the device draws on a thread of its own beside the caller's:
    // leave the caller its core, as a GPU would. Executing serially, the caller's own thread is
    // one of the drawing threads. Read once, at the first draw.
    static int DefaultThreads() {
        const char* env = std::getenv("QV_RASTER_THREADS");
        int n = env ? std::atoi(env) : 0;
        if (n > 0) return n;
        cpu_set_t set;
        CPU_ZERO(&set);
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : (int)std::thread::hardware_concurrency();
        return std::max(1, cpus - (QvDeferredExecutionByDefault() ? 1 : 0));
    }
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}
}  // namespace

int QvWorkerCount() { return ThePool().Active(); }

bool QvMaySpin() {
    static const bool several = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
    }();
    return several;
}
int QvD3D11RasterThreads() { return QvWorkerCount(); }

void QvLowerDrawingThreadPriority() {
    // Drawing runs behind the application like a GPU. The application's thread sleeps on input
    // (a serial answer, a window event) and must run the moment it wakes; at equal priority the
    // scheduler lets a busy drawing thread finish its slice first, which delays every frame.
    static const int niceness = [] {
        const char* env = std::getenv("QV_DRAWING_NICE");
        return std::clamp(env ? std::atoi(env) : 10, 0, 19);
    }();
    if (niceness > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceness);
}

namespace {
std::atomic<bool> g_baselineSimd{false};
}  // namespace

void QvD3D11UseBaselineSimd(bool baseline) { g_baselineSimd.store(baseline); }

bool QvUseAvx2() {
    // QV_BASELINE_SIMD=1 in the environment runs the SSE2 code throughout (to test it).
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                                  !(std::getenv("QV_BASELINE_SIMD") && std::getenv("QV_BASELINE_SIMD")[0] == '1');
    return supported && !g_baselineSimd.load(std::memory_order_relaxed);
}

void QvD3D11SetRasterThreads(int threads) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.runLock);
    pool.wanted.store(std::max(0, threads));
}

namespace {
// One job set: `shared` indices claimed in turn, then `groups` groups each preferred by a worker.
void RunJobSet(QvJobFn job, void* user, int shared, const int* starts, int groups, int threads) {
    const int count = shared + (groups > 0 ? starts[groups] : 0);
    if (count <= 0) return;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> run(pool.runLock);
    int active = std::min({pool.Active(), std::max(threads, 1), count});
    if (active <= 1) {
        for (int i = 0; i < count; ++i) job(user, i, 0);
        return;
    }
    while (pool.started < active - 1) {
        int worker = ++pool.started;
        pool.slots[worker].thread = std::thread([worker] {
            char name[16];
            std::snprintf(name, sizeof name, "qv-raster-%d", worker);
            pthread_setname_np(pthread_self(), name);   // seen in top, perf and the thread tests
            QvLowerDrawingThreadPriority();
            ThePool().WorkerLoop(worker);
        });
    }
    pool.job = job;
    pool.user = user;
    pool.count = shared;
    pool.groups = std::min(groups, kMaxThreads);
    for (int g = 0; g < pool.groups; ++g) {
        pool.group[g].next.store(shared + starts[g], std::memory_order_relaxed);
        // Groups past the last one the pool holds are folded into it.
        pool.group[g].end = shared + starts[g + 1 == pool.groups ? groups : g + 1];
    }
    pool.next.store(0, std::memory_order_relaxed);
    pool.remaining.store(active - 1, std::memory_order_relaxed);
    // Only the workers this job set needs are woken; the others sleep on. The raise is a full
    // barrier: notify_one skips the wake when it sees no sleeper, and a plain store could still sit
    // in this core's store buffer while a worker, just going to sleep, reads the old generation
    // (it would sleep through the job set, and the caller wait for it for ever).
    for (int w = 1; w < active; ++w) {
        pool.slots[w].go.fetch_add(1, std::memory_order_seq_cst);
        pool.slots[w].go.notify_one();
    }
    pool.Drain(0);
    for (;;) {
        int left = pool.remaining.load(std::memory_order_acquire);
        if (left == 0) break;
        if (!pool.callerSpin.Spin([&] { return pool.remaining.load(std::memory_order_acquire) == 0; }))
            pool.callerSpin.Sleep([&] { pool.remaining.wait(left); });
    }
}
}  // namespace

void QvRunJobs(QvJobFn job, void* user, int count, int threads) { RunJobSet(job, user, count, nullptr, 0, threads); }

void QvRunGroupedJobs(QvJobFn job, void* user, int shared, const int* starts, int groups, int threads) {
    if (groups < 0 || (groups > 0 && !starts)) return;
    RunJobSet(job, user, shared, starts, groups, threads);
}
