// The viewer's serial link to the device.
#pragma once
#include "app/QvViewerProtocol.h"
#include "platform/win32/QvWinTypes.h"

// Opens "\\.\" + port name at 115200 8N1 with 100 ms time-outs. Returns the port, or null when
// the name is empty or does not fit the device path, or the port cannot be opened; each of
// these is reported in one line on standard error and in the log, and the viewer then runs
// without a device.
HANDLE OpenDevice(const char* portName);

// As OpenDevice at `baud`. A failure is reported unless `quiet`, ending "; reconnecting" when
// `reconnecting`, else "; running without a device".
HANDLE OpenDeviceAt(const char* portName, long baud, bool quiet, bool reconnecting);

// Writes the request byte and reads one answer line into `line` (256 bytes). Returns true with
// the parsed line when it is valid; false when the device is silent, short, trickles bytes
// without starting a line for 100 ms after the request, or sends a line that fails the grammar
// or the checksum, and when a stop signal arrived (the frame is given up at the next read).
bool PollDevice(HANDLE port, char* line, SerialLine* parsed);

// One poll as PollDevice, with what it brought: the outcome, the bytes of the answer in `line`
// (its leading 'C' counted; 0 when there was no answer) and the time from the request to the
// end of a whole (76-byte) answer in microseconds (-1 without one). A stop signal gives
// POLL_STOPPED.
constexpr int POLL_STOPPED = POLL_OUTCOME_COUNT;
struct PollReport {
    int outcome;  // a PollOutcome, or POLL_STOPPED
    int received;
    long long answerMicroseconds;
    // The port failed (a read or write error, or a hang-up; a time-out is no failure): the
    // device has gone. `failure` says why.
    bool failed;
    char failure[64];
};
PollReport PollDeviceReporting(HANDLE port, char* line, SerialLine* parsed);

// From now on SIGINT and SIGTERM also make a poll give up its frame, so that the program ends
// within one serial read's time-out; the handler that was installed before still runs (the
// engine turns the signals into a close of the window). A signal ignored at start stays ignored.
void StopPollsOnSignals();

// Microseconds of the monotonic clock, the one every receive and answer time is taken on.
long long MonotonicMicroseconds();
