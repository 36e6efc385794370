// The device link of the viewer: opening the serial port and one request/answer poll.
#include "app/QvViewerDevice.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>

#include "app/QvViewerProtocol.h"
#include "engine/core/QvLog.h"
#include "platform/win32/QvFiles.h"
#include "platform/win32/QvKernel.h"

namespace {

// ============================================================================================
// stop signals
// ============================================================================================
volatile sig_atomic_t g_StopSignalled = 0;
struct sigaction g_PreviousInterrupt, g_PreviousTerminate;

void OnStopSignal(int signal, siginfo_t* info, void* context) {
    g_StopSignalled = 1;
    const struct sigaction& previous = signal == SIGINT ? g_PreviousInterrupt : g_PreviousTerminate;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // Nobody else watches the signal: it ends the process as it would have.
        ::signal(signal, SIG_DFL);
        raise(signal);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
}

// A read or write that failed (not one that timed out): errno when the system set one, else
// the poll saw the line hang up.
void NoteFailure(PollReport* report, int error) {
    report->failed = true;
    std::snprintf(report->failure, sizeof(report->failure), "%s", error ? std::strerror(error) : "hang-up");
}


// ============================================================================================
// messages
// ============================================================================================

// One line on standard error and the same line in the log.
void ReportNoDevice(const char* problem, bool reconnecting = false) {
    char line[kDevicePathSize + 256];
    std::snprintf(line, sizeof(line), "viewer: %s; %s\n", problem, reconnecting ? "reconnecting" : "running without a device");
    std::fputs(line, stderr);
    LogTextNarrow(line);
}

// Why the port could not be opened. The platform's CreateFileA is a thin layer over the
// system's calls and leaves their errno; its Windows error code alone would say less.
const char* OpenFailureReason(int error, DWORD lastError) {
    if (lastError == ERROR_ACCESS_DENIED && (error == EWOULDBLOCK || error == EBUSY))
        return "the port is in use by another program";
    if (error == ENOTTY) return "not a serial device";
    if (error) return std::strerror(error);
    return "not a serial device name";
}

}  // namespace

long long MonotonicMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

HANDLE OpenDevice(const char* portName) { return OpenDeviceAt(portName, 115200, false, false); }

HANDLE OpenDeviceAt(const char* portName, long baud, bool quiet, bool reconnecting) {
    if (!portName || !*portName) {
        if (!quiet) ReportNoDevice("the port name is empty", reconnecting);
        return nullptr;
    }
    char devicePath[kDevicePathSize];
    char problem[kDevicePathSize + 128];
    if (!BuildDevicePath(portName, devicePath, sizeof(devicePath))) {
        std::snprintf(problem, sizeof(problem), "port name too long (at most %d characters)", kPortNameSize - 1);
        if (!quiet) ReportNoDevice(problem, reconnecting);
        return nullptr;
    }
    errno = 0;
    HANDLE port = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const int error = errno;
        // Name the file the system was asked for (COM19 is /dev/ttyS18 here).
        char systemPath[kDevicePathSize];
        if (!QvSerialDevicePath(portName, systemPath, sizeof(systemPath)))
            std::snprintf(systemPath, sizeof(systemPath), "%s", portName);
        std::snprintf(problem, sizeof(problem), "cannot open %s: %s", systemPath, OpenFailureReason(error, GetLastError()));
        if (!quiet) ReportNoDevice(problem, reconnecting);
        return nullptr;
    }

    DCB settings{};
    settings.DCBlength = sizeof(settings);
    GetCommState(port, &settings);
    settings.BaudRate = static_cast<DWORD>(baud);
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fOutxCtsFlow = FALSE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    SetCommState(port, &settings);

    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 100;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 100;
    SetCommTimeouts(port, &timeouts);
    return port;
}

// One request and one answer line; true with a valid line in `line` and `parsed`.
bool PollDevice(HANDLE port, char* line, SerialLine* parsed) {
    return PollDeviceReporting(port, line, parsed).outcome == POLL_VALID;
}

PollReport PollDeviceReporting(HANDLE port, char* line, SerialLine* parsed) {
    constexpr DWORD kLineStartWaitMs = 100;
    PollReport report{POLL_TIMEOUT, 0, -1, false, {}};
    const PollReport stopped{POLL_STOPPED, 0, -1, false, {}};
    DWORD transferred = 0;
    errno = 0;
    if (!WriteFile(port, "D", 1, &transferred, nullptr)) {
        NoteFailure(&report, errno);
        return report;
    }
    if (transferred < 1) return report;
    if (g_StopSignalled) return stopped;
    const DWORD requested = GetTickCount();
    const long long requestedMicroseconds = MonotonicMicroseconds();

    // Skip to the line's leading 'C' (at most 100 other bytes). A device that trickles bytes
    // without a 'C' would hold the frame for 100 read time-outs; the search ends with the
    // frame once the line has not started 100 ms after the request.
    int skipped = 0;
    for (;;) {
        char byte = 0;
        errno = 0;
        BOOL ok = ReadFile(port, &byte, 1, &transferred, nullptr);
        if (g_StopSignalled) return stopped;
        if (!ok) NoteFailure(&report, errno);
        if (!ok || transferred == 0) return report;
        if (byte == 'C') break;
        if (++skipped >= 100) break;
        if (GetTickCount() - requested >= kLineStartWaitMs) return report;
    }
    line[0] = 'C';
    line[1] = '\0';
    transferred = 0;
    errno = 0;
    BOOL ok = ReadFile(port, line + 1, kDeviceLineLength - 1, &transferred, nullptr);
    line[1 + transferred] = '\0';
    if (g_StopSignalled) return stopped;
    if (!ok) NoteFailure(&report, errno);
    report.received = 1 + static_cast<int>(transferred);
    // A short answer ends with the read's time-out, which says nothing of the device's pace.
    if (report.received == kDeviceLineLength) report.answerMicroseconds = MonotonicMicroseconds() - requestedMicroseconds;
    report.outcome = ok ? JudgeAnswer(line, report.received, parsed) : POLL_SHORT;
    return report;
}

void StopPollsOnSignals() {
    struct sigaction action{};
    action.sa_sigaction = OnStopSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // A signal the viewer was started with ignored (a script's "viewer &" ignores SIGINT)
    // stays ignored: it must neither stop the polls nor end the program.
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
        sigaction(SIGINT, &action, &g_PreviousInterrupt);
    if (sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
        sigaction(SIGTERM, &action, &g_PreviousTerminate);
}
