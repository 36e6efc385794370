// The asynchronous loading threads: started with the main window, they run queued loads and hand
// the device work of those loads to the main thread.
#pragma once

// Starts the 32 loading threads; returns 0, or -1 (after stopping any started) on failure.
int StartAsyncLoadThreads();
// Stops and closes the loading threads; returns 0.
int CloseAsyncLoadThreads();
// Number of running loading threads.
int GetAsyncLoadThreadCount();

// ---- work that a loading thread hands to the main thread ----
// 1 when the calling thread is one of the loading threads.
int IsAsyncLoadThread();
// Runs callback(data) on the main thread while the calling loading thread waits, and returns
// its result. From any other thread it logs the refusal and returns -1; more than 32768
// pending requests are refused likewise.
int RunOnMainThread(int (*callback)(void* data), void* data);
// Runs every pending request; called by the main thread from the message pump.
void ProcessMainThreadRequests();

// ---- queued loads ----
// The work of one request, and what becomes of it when it is cancelled before a thread took it.
using AsyncLoadJob = void (*)(void* data);
// Queues run(data) for the next free loading thread. `discard` (may be null) runs on the
// cancelling thread instead when the request is cancelled before it started. Returns the
// request id (0 or more), or -1 when no loading thread runs, `run` is null or memory runs out.
int QueueAsyncLoad(AsyncLoadJob run, AsyncLoadJob discard, void* data);
// Queues run(data) as the load of `handle`, which was created loading (CreateHandle with its
// asynchronous flag), and records the request with the handle: deleting the handle before a
// thread took the request cancels it instead of waiting for it. Returns the request id, or -1
// (nothing queued, the handle left as it was) as QueueAsyncLoad does.
int QueueHandleAsyncLoad(int handle, AsyncLoadJob run, AsyncLoadJob discard, void* data);
// Cancels a request no thread has started: runs its discard and returns 1. Returns 0 when the
// request has started, finished or never existed.
int CancelAsyncLoad(int requestId);
// Requests queued or running.
int GetAsyncLoadRequestCount();
// Engine-wide setting (off at start): loaders that honour it queue their work and return the
// handle at once. Returns 0.
int SetUseAsyncLoad(int on);
int GetUseAsyncLoad();
