// The immediate context's command stream: like a GPU, the device executes draws, clears,
// updates and copies on its own drawing thread in the order they were recorded, while the
// caller goes on. Whatever the CPU reads or writes directly waits for the work before it
// (Sync); presenting ends a frame and waits only while too many frames are queued.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "platform/d3d11/QvD3D11Internal.h"

namespace {
std::atomic<bool> g_Deferred{QvDeferredExecutionByDefault()};
std::atomic<bool> g_Held{false};
// Recorded commands waiting at most (each may hold copies of dynamic buffers).
constexpr size_t kMaxQueuedCommands = 256;
// The drawing thread is woken when a frame ends, when someone waits, or when this many commands
// wait: waking it for every command costs more than the commands of a small frame.
constexpr size_t kWakeCommands = 32;
}  // namespace

bool QvDeferredExecutionByDefault() {
    // QV_SERIAL_DEVICE=1 in the environment starts with deferred execution off (to compare).
    static const bool deferred = !(std::getenv("QV_SERIAL_DEVICE") && std::getenv("QV_SERIAL_DEVICE")[0] == '1');
    return deferred;
}

void QvD3D11HoldDrawing() { g_Held.store(true); }

void QvD3D11SetDeferredExecution(bool deferred) { g_Deferred.store(deferred); }
bool QvDeferredExecution() { return g_Deferred.load(std::memory_order_relaxed); }

struct QvContext::Queue {
    std::mutex lock;
    std::condition_variable wake;       // the drawing thread: work arrived or stop
    std::condition_variable progress;   // waiters: a command finished
    std::deque<std::function<void()>> commands;
    std::atomic<size_t> waiting{0};     // commands.size(), for looking without the lock
    std::atomic<size_t> unfinished{0};  // recorded and not yet finished (changed under the lock)
    UINT framesQueued = 0;              // frame ends recorded and not yet reached
    bool frameReached = false;          // the command just run ended a frame
    bool busy = false;                  // a command is running (on the drawing thread or a waiter)
    QvSpinWait drawSpin;                // how the drawing thread waits for commands
    QvSpinWait syncSpin;                // how a waiter waits for the stream to empty
    bool stopping = false;
    std::thread thread;

    void Run() {
        pthread_setname_np(pthread_self(), "qv-draw");
        QvLowerDrawingThreadPriority();
        std::unique_lock<std::mutex> guard(lock);
        auto ready = [&] { return !busy && (stopping || (!commands.empty() && !g_Held.load())); };
        for (;;) {
            if (!ready()) {
                // More commands usually follow at once: look for them briefly before sleeping.
                guard.unlock();
                bool found = drawSpin.Spin([&] { return waiting.load(std::memory_order_relaxed) != 0 && !g_Held.load(std::memory_order_relaxed); });
                guard.lock();
                if (found) wake.wait(guard, ready);
                else drawSpin.Sleep([&] { wake.wait(guard, ready); });
            }
            if (commands.empty()) return;   // stopping, and everything is done
            RunOne(guard);
        }
    }

    // Runs the oldest command, on the calling thread; the lock is held before and after, and no
    // command may be running. Commands run one at a time, in order, whichever thread runs them.
    void RunOne(std::unique_lock<std::mutex>& guard) {
        busy = true;
        std::function<void()> command = std::move(commands.front());
        commands.pop_front();
        waiting.store(commands.size(), std::memory_order_relaxed);
        guard.unlock();
        command();
        command = nullptr;   // the references it holds are dropped before it counts as done
        guard.lock();
        busy = false;
        --unfinished;
        // Waiters want an empty stream, a frame end reached or room in the stream: waking
        // them for anything else only costs both threads.
        if (unfinished == 0 || frameReached || unfinished + 1 == kMaxQueuedCommands) progress.notify_all();
        frameReached = false;
        if (!commands.empty()) wake.notify_one();
    }

    // Lets a held drawing thread go on (someone is about to wait for it).
    void Unhold() {
        if (!g_Held.exchange(false)) return;
        std::lock_guard<std::mutex> guard(lock);
        wake.notify_all();
    }

    ~Queue() {
        Unhold();
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

QvContext::QvContext(QvDevice* device) : m_device(device), m_raster(new QvRasteriser()) {}
// The queue goes first: it finishes the recorded work, which uses the rasteriser.
QvContext::~QvContext() { m_queue.reset(); }

void QvContext::Enqueue(std::function<void()> command) {
    if (!QvDeferredExecution()) {
        Sync();
        command();
        return;
    }
    if (!m_queue) m_queue.reset(new Queue());
    Queue& q = *m_queue;
    {
        std::unique_lock<std::mutex> guard(q.lock);
        if (!q.thread.joinable()) q.thread = std::thread([&q] { q.Run(); });
        // A caller that never presents nor reads back must not run ahead without bound.
        if (q.unfinished >= kMaxQueuedCommands) {
            guard.unlock();
            q.Unhold();
            guard.lock();
            q.wake.notify_one();
            q.progress.wait(guard, [&] { return q.unfinished < kMaxQueuedCommands; });
        }
        q.commands.push_back(std::move(command));
        q.waiting.store(q.commands.size(), std::memory_order_relaxed);
        ++q.unfinished;
        if (q.commands.size() < kWakeCommands) return;
    }
    q.wake.notify_one();
}

void QvContext::Sync() {
    if (!m_queue) return;
    Queue& q = *m_queue;
    q.Unhold();
    std::unique_lock<std::mutex> guard(q.lock);
    // While the drawing thread is not at work, the waiter runs what is left itself: handing a
    // small frame over and waking up again costs more than the frame.
    while (!q.commands.empty() && !q.busy) q.RunOne(guard);
    if (q.unfinished == 0) return;
    q.wake.notify_one();
    guard.unlock();
    // The rest of a frame is often done within microseconds: look before sleeping. The lock,
    // taken after, orders what the drawing thread wrote before this thread reads it.
    bool done = q.syncSpin.Spin([&] { return q.unfinished.load(std::memory_order_acquire) == 0; });
    guard.lock();
    if (done) return;
    q.syncSpin.Sleep([&] { q.progress.wait(guard, [&] { return q.unfinished == 0; }); });
}

void QvContext::EndFrame(UINT latency) {
    if (!QvDeferredExecution()) {
        Sync();
        return;
    }
    if (!m_queue) m_queue.reset(new Queue());
    Queue& q = *m_queue;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        ++q.framesQueued;
    }
    Enqueue([&q] {
        std::lock_guard<std::mutex> guard(q.lock);
        --q.framesQueued;
        q.frameReached = true;
    });
    std::unique_lock<std::mutex> guard(q.lock);
    q.wake.notify_one();   // the frame is complete: draw it
    if (q.framesQueued <= latency) return;
    guard.unlock();
    q.Unhold();
    guard.lock();
    q.progress.wait(guard, [&] { return q.framesQueued <= latency; });
}

// ============================================================================================
// Recorded draws
// ============================================================================================
void QvContext::ShadowDynamicBuffers(QvPipelineState& state, const QvDrawCall& call) {
    // `used`: the bytes from the start that the draw can read (the rest reads as absent).
    auto shadow = [&](QvRef<ID3D11Buffer>& slot, size_t used) {
        auto* buffer = static_cast<QvBuffer*>(slot.Get());
        if (!buffer || buffer->usage != D3D11_USAGE_DYNAMIC) return;
        used = std::min<size_t>(used, buffer->width);
        QvBuffer* copy = new QvBuffer(m_device);
        copy->m_desc = buffer->m_desc;
        copy->usage = D3D11_USAGE_DEFAULT;
        copy->bindFlags = buffer->bindFlags;
        copy->width = (UINT)used;
        copy->storage.assign(buffer->storage.begin(), buffer->storage.begin() + (ptrdiff_t)used);
        copy->subresources = buffer->subresources;
        slot.Set(copy);
        copy->Release();   // the recorded state holds the only reference
    };
    for (QvStageBindings* stage : {&state.vsStage, &state.psStage, &state.gsStage})
        for (auto& constants : stage->constants) shadow(constants, SIZE_MAX);
    // A draw without indices reads vertices start .. start + count - 1 and its instance's entry.
    for (auto& binding : state.vertexBuffers) {
        size_t used = SIZE_MAX;
        if (!call.indexed)
            used = binding.offset + (size_t)std::max<uint64_t>((uint64_t)call.start + call.count, (uint64_t)call.instance + 1) *
                                        binding.stride;
        shadow(binding.buffer, used);
    }
    shadow(state.indexBuffer, SIZE_MAX);
}

void QvContext::RunDraw(const QvDrawCall& call) {
    if (call.count == 0 || g_QvDiscardDraws) return;
    if (!QvDeferredExecution()) {
        Sync();
        m_raster->Draw(m_state, call);
        return;
    }
    // The draw sees the state of now: bindings are held, dynamic data copied.
    auto recorded = std::make_shared<QvPipelineState>(m_state);
    ShadowDynamicBuffers(*recorded, call);
    QvRasteriser* raster = m_raster.get();
    Enqueue([raster, recorded, call] { raster->Draw(*recorded, call); });
}
