// The asynchronous loading threads: started with the main window, idle until given work.
#pragma once

// Starts the 32 loading threads; returns 0, or -1 (after stopping any started) on failure.
int StartAsyncLoadThreads();
// Stops and closes the loading threads; returns 0.
int CloseAsyncLoadThreads();
// Number of running loading threads.
int GetAsyncLoadThreadCount();
// Wakes one sleeping loading thread to look at the job queue (QvAsyncJobs).
void WakeAsyncLoadThread();

// ---- work that a loading thread hands to the main thread ----
// 1 when the calling thread is one of the loading threads.
int IsAsyncLoadThread();
// Runs callback(data) on the main thread while the calling loading thread waits, and returns
// its result. From any other thread it logs the refusal and returns -1; more than 32768
// pending requests are refused likewise.
int RunOnMainThread(int (*callback)(void* data), void* data);
// Runs every pending request; called by the main thread from the message pump.
void ProcessMainThreadRequests();
