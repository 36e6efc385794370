// The device answer line: ten comma-separated fields, "CZS", seven numbers, five button digits
// and a two-digit checksum of positions 0 to 72.
#include "app/QvViewerProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Turns a device answer into numbers and buttons, and prepares what is drawn from it.
// JudgeSerialLine splits the line and checks its grammar before its checksum; JudgeAnswer puts a
// length test in front of it and maps the verdict to a poll outcome. A line that passes feeds
// SerialLineRotation and FormatButtonText. SerialLineDisplayText changes the raw line itself, so
// it has to come after parsing.
constexpr int kFieldCount = 10;
constexpr int kFieldSize = 32;  // a field keeps its first 31 characters
}  // namespace

bool ParseSerialLine(const char* line, SerialLine* out) { return JudgeSerialLine(line, out) == SERIAL_LINE_VALID; }

SerialLineVerdict JudgeSerialLine(const char* line, SerialLine* out) {
    if (!line || !out) return SERIAL_LINE_GRAMMAR;
    char fields[kFieldCount][kFieldSize] = {};
    int fieldLengths[kFieldCount] = {};
    if (line[0] == '\r') return SERIAL_LINE_GRAMMAR;

    int sum = 0;
    int commas = 0;
    int field = 0;
    for (int position = 0;; ++position) {
        char c = line[position];
        if (c == '\n' || c == '\0' || c == '\r') break;
        // Bytes are added as signed values, so 0x80 and above subtract from the sum. The
        // separating commas count too: "CZS," alone gives 67 + 90 + 83 + 44 = 284.
        if (position <= kChecksumSpan - 1) sum += static_cast<signed char>(c);
        if (c == ',') {
            // Counting goes on past the ninth comma, so that a line with too many is refused
            // below; the text of the extra fields is dropped by the bound on field.
            ++commas;
            ++field;
        } else if (field < kFieldCount && fieldLengths[field] < kFieldSize - 1) {
            fields[field][fieldLengths[field]++] = c;
        }
    }
    if (commas != kFieldCount - 1) return SERIAL_LINE_GRAMMAR;
    if (std::strcmp(fields[0], "CZS") != 0) return SERIAL_LINE_GRAMMAR;

    // The check digits are the last two decimal digits of the sum: 5847 gives '4' and '7'.
    char tens = static_cast<char>('0' + (sum % 100) / 10);
    char units = static_cast<char>('0' + sum % 10);
    if (fields[9][0] != tens || fields[9][1] != units) return SERIAL_LINE_CHECKSUM;

    for (int i = 0; i < 7; ++i) out->values[i] = static_cast<float>(std::atof(fields[1 + i]));
    for (int i = 0; i < 5; ++i) out->buttons[i] = fields[8][i] - '0';
    return SERIAL_LINE_VALID;
}

PollOutcome JudgeAnswer(const char* line, int received, SerialLine* out) {
    // The length is tested before parsing, so a line of the wrong size is reported as short even
    // if its text would parse. POLL_TIMEOUT does not come from here.
    if (!line || !out || received != kDeviceLineLength) return POLL_SHORT;
    switch (JudgeSerialLine(line, out)) {
        case SERIAL_LINE_VALID: return POLL_VALID;
        case SERIAL_LINE_CHECKSUM: return POLL_CHECKSUM;
        default: return POLL_GRAMMAR;
    }
}

void SerialLineRotation(const SerialLine& line, float m[4][4]) {
    const float x = -line.values[3];
    const float y = -line.values[4];
    const float z = line.values[5];
    const float w = line.values[6];
    // With x = y = 0 and z = w = 0.7071 this gives m[0][1] = 1 and m[1][0] = -1: the row vector
    // (1,0,0) turns into (0,1,0).
    m[0][0] = 1 - 2 * (y * y + z * z); m[0][1] = 2 * (x * y + z * w);     m[0][2] = 2 * (x * z - y * w);     m[0][3] = 0;
    m[1][0] = 2 * (x * y - z * w);     m[1][1] = 1 - 2 * (x * x + z * z); m[1][2] = 2 * (y * z + x * w);     m[1][3] = 0;
    m[2][0] = 2 * (x * z + y * w);     m[2][1] = 2 * (y * z - x * w);     m[2][2] = 1 - 2 * (x * x + y * y); m[2][3] = 0;
    m[3][0] = 0;                       m[3][1] = 0;                       m[3][2] = 0;                       m[3][3] = 1;
}

int FormatButtonText(const SerialLine& line, char* out, size_t outSize) {
    int length = std::snprintf(out, outSize, "joystick Left:%d Right:%d Up:%d Down:%d Push:%d", line.buttons[0],
                               line.buttons[1], line.buttons[2], line.buttons[3], line.buttons[4]);
    if (length < 0 || static_cast<size_t>(length) >= outSize) return -1;
    return length;
}

bool BuildDevicePath(const char* portName, char* out, size_t outSize) {
    if (!portName || !*portName || !out) return false;
    int length = std::snprintf(out, outSize, "\\\\.\\%s", portName);
    return length > 0 && static_cast<size_t>(length) < outSize;
}

const char* SerialLineDisplayText(char* line) {
    // Byte 72 is written whatever the line's length, so the buffer must hold at least 73 bytes.
    // The cut also removes the checksum digits.
    line[kTextCut] = '\0';
    // A short line ends before position 4: show nothing rather than read past its end.
    if (std::strlen(line) < static_cast<size_t>(kTextStart)) return line + std::strlen(line);
    return line + kTextStart;
}
