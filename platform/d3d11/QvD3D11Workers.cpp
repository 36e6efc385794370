// A small persistent pool of drawing threads. A job set is a count of independent indices;
// the calling thread takes part, so one thread means no hand-over at all.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/d3d11/QvD3D11Internal.h"

namespace {
struct Pool {
    std::mutex runLock;                 // one job set at a time
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<std::thread> threads;
    QvJobFn job = nullptr;
    void* user = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int remainingWorkers = 0;
    unsigned generation = 0;
    int wanted = 0;                     // threads including the caller; 0 = default
    bool stopping = false;

    ~Pool() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : threads) t.join();
    }

    static void Drain(Pool* pool, QvJobFn job, void* user, int count, int worker) {
        for (;;) {
            int index = pool->next.fetch_add(1);
            if (index >= count) break;
            job(user, index, worker);
        }
    }

    void WorkerLoop(int worker) {
        unsigned seen = 0;
        for (;;) {
            QvJobFn j;
            void* u;
            int n;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                j = job;
                u = user;
                n = count;
            }
            if (worker < Active()) Drain(this, j, u, n, worker);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (--remainingWorkers == 0) finished.notify_one();
            }
        }
    }

    int Active() const {
        int n = wanted;
        if (n <= 0) {
            const char* env = std::getenv("QV_RASTER_THREADS");
            n = env ? std::atoi(env) : 0;
            // Executing deferred, the device draws on a thread of its own beside the caller's:
            // leave the caller its core, as a GPU would. Executing serially, the caller's own
            // thread is one of the drawing threads. Fixed at the start: callers size per-thread
            // scratch space by this count.
            static const int byDefault = (int)std::thread::hardware_concurrency() - (QvDeferredExecutionByDefault() ? 1 : 0);
            if (n <= 0) n = byDefault;
        }
        return std::clamp(n, 1, 16);
    }
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}
}  // namespace

int QvWorkerCount() { return ThePool().Active(); }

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
    pool.wanted = std::max(0, threads);
}

void QvRunJobs(QvJobFn job, void* user, int count) {
    if (count <= 0) return;
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> run(pool.runLock);
    int active = pool.Active();
    if (active <= 1 || count == 1) {
        for (int i = 0; i < count; ++i) job(user, i, 0);
        return;
    }
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        while ((int)pool.threads.size() < active - 1) {
            int worker = (int)pool.threads.size() + 1;
            pool.threads.emplace_back([worker] {
                QvLowerDrawingThreadPriority();
                ThePool().WorkerLoop(worker);
            });
        }
        pool.job = job;
        pool.user = user;
        pool.count = count;
        pool.next.store(0);
        pool.remainingWorkers = (int)pool.threads.size();
        ++pool.generation;
    }
    pool.wake.notify_all();
    Pool::Drain(&pool, job, user, count, 0);
    std::unique_lock<std::mutex> guard(pool.lock);
    pool.finished.wait(guard, [&] { return pool.remainingWorkers == 0; });
}
