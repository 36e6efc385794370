// The device link over a run: reconnecting and the full-rate poll thread.
#include "app/QvViewerLink.h"

#include <cstdio>

#include "engine/core/QvLog.h"
#include "platform/win32/QvKernel.h"

namespace {
constexpr long long kReconnectMicroseconds = 1000000;
// Answers held for frames that do not come (the window waits while it is inactive): at about
// 150 a second this is over twenty minutes; beyond it the oldest go, counted.
constexpr size_t kQueueLimit = 200000;

void Say(const char* text) {
    std::fputs(text, stderr);
    LogTextNarrow(text);
}

// The port failed: said, and with --reconnect closed to be opened again.
void DeviceGone(DeviceLink* link, const char* reason) {
    char text[160];
    if (link->reconnect) {
        std::snprintf(text, sizeof(text), "viewer: device gone (%s); reconnecting\n", reason);
        Say(text);
        CloseHandle(link->port);
        link->port = nullptr;
        link->reconnecting = true;
        link->nextAttemptMicroseconds = MonotonicMicroseconds() + kReconnectMicroseconds;
    } else if (!link->goneSaid) {
        std::snprintf(text, sizeof(text), "viewer: device gone (%s)\n", reason);
        Say(text);
        link->goneSaid = true;
    }
}

// While reconnecting: one try to open the port once a second has passed since the last.
void TryReconnect(DeviceLink* link) {
    const long long now = MonotonicMicroseconds();
    if (!link->reconnecting || now < link->nextAttemptMicroseconds) return;
    link->nextAttemptMicroseconds = now + kReconnectMicroseconds;
    link->port = OpenDeviceAt(link->portName, link->baud, true, true);
    if (!link->port) return;
    link->reconnecting = false;
    Say("viewer: device back\n");
}

bool PollOnce(DeviceLink* link, LinkAnswer* answer) {
    if (!link->port) {
        TryReconnect(link);
        if (!link->port) return false;
    }
    answer->report = PollDeviceReporting(link->port, answer->line, &answer->parsed);
    answer->microseconds = MonotonicMicroseconds() - link->startMicroseconds;
    if (answer->report.failed) DeviceGone(link, answer->report.failure);
    return true;
}

void PollThread(DeviceLink* link) {
    while (!link->stopPolling) {
        LinkAnswer answer;
        if (!PollOnce(link, &answer)) {
            Sleep(20);
            continue;
        }
        if (answer.report.outcome == POLL_STOPPED) break;
        std::lock_guard<std::mutex> hold(link->queueLock);
        if (link->answers.size() >= kQueueLimit) {
            link->answers.pop_front();
            link->answersDropped++;
        }
        link->answers.push_back(answer);
        link->queued.notify_one();
    }
}
}  // namespace

void OpenLink(DeviceLink* link, const char* portName, long baud, bool reconnect, long long startMicroseconds) {
    link->portName = portName;
    link->baud = baud;
    link->reconnect = reconnect;
    link->startMicroseconds = startMicroseconds;
    link->goneSaid = false;
    link->answersDropped = 0;
    link->port = OpenDeviceAt(portName, baud, false, reconnect);
    // A name that can never open (empty, too long) is not retried.
    char path[kDevicePathSize];
    const bool retryable = portName && *portName && BuildDevicePath(portName, path, sizeof(path));
    link->reconnecting = !link->port && reconnect && retryable;
    link->nextAttemptMicroseconds = MonotonicMicroseconds() + kReconnectMicroseconds;
}

bool LinkHasPort(const DeviceLink& link) { return link.port || link.reconnecting; }

bool PollLink(DeviceLink* link, LinkAnswer* answer) { return PollOnce(link, answer); }

void StartPollThread(DeviceLink* link) {
    link->stopPolling = false;
    link->poller = std::thread(PollThread, link);
}

size_t TakeQueuedAnswers(DeviceLink* link, std::deque<LinkAnswer>* out, int waitMilliseconds) {
    out->clear();
    std::unique_lock<std::mutex> hold(link->queueLock);
    if (link->answers.empty() && waitMilliseconds > 0)
        link->queued.wait_for(hold, std::chrono::milliseconds(waitMilliseconds), [link] { return !link->answers.empty(); });
    out->swap(link->answers);
    return out->size();
}

void CloseLink(DeviceLink* link) {
    link->stopPolling = true;
    if (link->poller.joinable()) link->poller.join();
    if (link->port) CloseHandle(link->port);
    link->port = nullptr;
}
