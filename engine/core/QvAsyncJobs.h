// Jobs for the asynchronous-loading threads: a queue the engine's loaders put work on, taken by
// the next free loading thread. A job that needs the device hands that part to the main thread
// with RunOnMainThread.
#pragma once

// The work of one job, and what becomes of it when it is cancelled before a thread took it.
using AsyncJob = void (*)(void* data);

// Queues run(data) for the next free loading thread. `discard` (may be null) runs on the
// cancelling thread instead when the job is cancelled before it started. Returns the job id
// (0 or more), or -1 when no loading thread runs, `run` is null or memory runs out.
int QueueAsyncJob(AsyncJob run, AsyncJob discard, void* data);
// Cancels a job no thread has started: runs its discard and returns 1. Returns 0 when the job
// has started, finished or never existed.
int CancelAsyncJob(int jobId);
// Jobs queued or running.
int GetAsyncJobCount();

// ---- the loading threads' side (engine/core/QvAsyncLoad.cpp) ----
// Runs queued jobs until the queue is empty, waking another thread while more are waiting.
void RunQueuedAsyncJobs();
// Discards every job no thread took (their discard runs here); at the threads' end.
void DiscardQueuedAsyncJobs();
