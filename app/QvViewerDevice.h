// The viewer's serial link to the device.
#pragma once
#include "app/QvViewerProtocol.h"
#include "platform/win32/QvWinTypes.h"

// Opens "\\.\" + port name at 115200 8N1 with 100 ms time-outs. Returns the port, or null when
// the name does not fit the device path (reported on standard error and in the log) or the
// port cannot be opened (silently, as the viewer then runs without a device).
HANDLE OpenDevice(const char* portName);

// Writes the request byte and reads one answer line into `line` (256 bytes). Returns true with
// the parsed line when it is valid; false when the device is silent, short or sends a line
// that fails the grammar or the checksum.
bool PollDevice(HANDLE port, char* line, SerialLine* parsed);
