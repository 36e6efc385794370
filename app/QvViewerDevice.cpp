// The device link of the viewer: opening the serial port and one request/answer poll.
#include "app/QvViewerDevice.h"

#include <cstdio>

#include "app/QvViewerProtocol.h"
#include "engine/core/QvLog.h"
#include "platform/win32/QvFiles.h"
#include "platform/win32/QvKernel.h"

HANDLE OpenDevice(const char* portName) {
    char devicePath[kPortNameSize];
    if (!BuildDevicePath(portName, devicePath, sizeof(devicePath))) {
        std::fprintf(stderr, "viewer: port name too long (at most %d characters); running without a device\n",
                     kPortNameSize - 5);
        LogText(u"ポート名が長すぎるため、シリアルポートを開きません\n");
        return nullptr;
    }
    HANDLE port = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return nullptr;

    DCB settings{};
    settings.DCBlength = sizeof(settings);
    GetCommState(port, &settings);
    settings.BaudRate = 115200;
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
    DWORD transferred = 0;
    if (!WriteFile(port, "D", 1, &transferred, nullptr) || transferred < 1) return false;

    // Skip to the line's leading 'C' (at most 100 other bytes).
    int skipped = 0;
    for (;;) {
        char byte = 0;
        if (!ReadFile(port, &byte, 1, &transferred, nullptr) || transferred == 0) return false;
        if (byte == 'C') break;
        if (++skipped >= 100) break;
    }
    line[0] = 'C';
    line[1] = '\0';
    BOOL ok = ReadFile(port, line + 1, kDeviceLineLength - 1, &transferred, nullptr);
    line[1 + transferred] = '\0';
    if (!ok || transferred != static_cast<DWORD>(kDeviceLineLength - 1)) return false;
    return ParseSerialLine(line, parsed);
}

