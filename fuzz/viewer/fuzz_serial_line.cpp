// Feeds arbitrary bytes to the device line parser the way the poll does: into the 256-byte
// line buffer after a leading 'C', cut at 75 bytes and zero-terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/QvViewerProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[kLineBufferSize];
    line[0] = 'C';
    size_t body = size < static_cast<size_t>(kDeviceLineLength - 1) ? size : kDeviceLineLength - 1;
    std::memcpy(line + 1, data, body);
    line[1 + body] = '\0';
    SerialLine parsed;
    if (ParseSerialLine(line, &parsed)) {
        float rotation[4][4];
        SerialLineRotation(parsed, rotation);
        char text[kLineBufferSize];
        FormatButtonText(parsed, text, sizeof(text));
        SerialLineDisplayText(line);
    }
    // Also the parser on the raw bytes as a whole string, of any length.
    char* raw = new char[size + 1];
    std::memcpy(raw, data, size);
    raw[size] = '\0';
    ParseSerialLine(raw, &parsed);
    delete[] raw;
    return 0;
}
