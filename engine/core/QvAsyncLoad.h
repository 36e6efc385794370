// The asynchronous loading threads: started with the main window, idle until given work.
#pragma once

// Starts the 32 loading threads; returns 0, or -1 (after stopping any started) on failure.
int StartAsyncLoadThreads();
// Stops and closes the loading threads; returns 0.
int CloseAsyncLoadThreads();
// Number of running loading threads.
int GetAsyncLoadThreadCount();
