// The viewer's link to the device over a run: the port, what happens when the device goes away
// (said once, or with --reconnect the port is opened again once a second), and the poll thread
// of --full-rate, which polls as fast as the link allows and queues every answer for the frames.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/QvViewerDevice.h"

// One poll's answer with its times: what the frames count, record, export and draw.
struct LinkAnswer {
    PollReport report;
    char line[kLineBufferSize];
    SerialLine parsed;
    long long microseconds;  // receive time since the link started
};

struct DeviceLink {
    const char* portName = nullptr;
    long baud = 115200;
    bool reconnect = false;
    long long startMicroseconds = 0;
    HANDLE port = nullptr;
    std::atomic<bool> reconnecting{false};  // the port is closed and tried again once a second
    bool goneSaid = false;                  // without --reconnect: the device's going is said once
    long long nextAttemptMicroseconds = 0;
    // --full-rate
    std::thread poller;
    std::atomic<bool> stopPolling{false};
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<LinkAnswer> answers;
    long answersDropped = 0;
};

// Opens the port at the start of the run (said when it cannot be; with `reconnect` the link
// then tries again once a second). `startMicroseconds` is the run's zero for receive times.
void OpenLink(DeviceLink* link, const char* portName, long baud, bool reconnect, long long startMicroseconds);

// One poll through the link, for a frame of its own. Returns false without polling while there
// is no port (then it tries to open it again when a second has passed since the last try, and
// the caller waits for the window instead). A failed port is said and, with --reconnect, closed.
bool PollLink(DeviceLink* link, LinkAnswer* answer);

// --full-rate: starts the thread that polls the link as fast as it allows.
void StartPollThread(DeviceLink* link);

// Moves the queued answers to `out` (emptied first), waiting up to `waitMilliseconds` for the
// first one when none is queued. Returns the number taken.
size_t TakeQueuedAnswers(DeviceLink* link, std::deque<LinkAnswer>* out, int waitMilliseconds);

// Stops the poll thread (if any) and closes the port.
void CloseLink(DeviceLink* link);

// Whether a port was ever given to poll (false for an empty or unusable name).
bool LinkHasPort(const DeviceLink& link);
