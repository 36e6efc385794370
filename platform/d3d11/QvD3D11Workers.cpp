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
constexpr int kMaxThreads = 16;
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
    int count = 0;
    alignas(64) std::atomic<int> next{0};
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

void QvRunJobs(QvJobFn job, void* user, int count, int threads) {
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
    pool.count = count;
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
