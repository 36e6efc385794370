// The device protocol of the telemetry viewer: the answer line's grammar and checksum, the
// orientation matrix and the button read-out. Pure functions, no engine state.
#pragma once
#include <climits>
#include <cstddef>

constexpr int kDeviceLineLength = 76;      // bytes of an answer line, counting its leading 'C'
constexpr int kLineBufferSize = 256;
// Port names are held up to the system's path limit: stable device paths
// (/dev/serial/by-id/usb-...-if00-port0) run to 60-90 characters, past a COM name's 64 bytes.
constexpr int kPortNameSize = PATH_MAX;                 // a name of up to PATH_MAX - 1 characters
constexpr int kDevicePathSize = kPortNameSize + 4;      // "\\.\" + the name
constexpr int kChecksumSpan = 73;          // positions 0..72 are summed
constexpr int kTextCut = 72;               // the raw line is shown up to here...
constexpr int kTextStart = 4;              // ...from here (after "CZS,")

// The parse result of a valid line: values 0-6 from fields 1-7, buttons from field 8.
struct SerialLine {
    float values[7];
    int buttons[5];  // Left, Right, Up, Down, Push
};

// Parses a zero-terminated line (it ends at its first CR, LF or zero). Returns true and fills
// `out` when the grammar and the checksum hold; false otherwise (`out` is then unspecified).
bool ParseSerialLine(const char* line, SerialLine* out);

// What the parser made of a line: accepted, or refused for its grammar (a leading CR, a comma
// count other than 9, field 0 not "CZS") or, with the grammar right, for its checksum.
enum SerialLineVerdict { SERIAL_LINE_VALID = 0, SERIAL_LINE_GRAMMAR, SERIAL_LINE_CHECKSUM };

// As ParseSerialLine, saying why a line was refused; a null line or output is a grammar fault.
SerialLineVerdict JudgeSerialLine(const char* line, SerialLine* out);

// What one request to the device brought: a valid line, or why the frame has none. A time-out
// is a request without an answer (nothing, or no line start, within the read time-outs); a
// short read an answer of other than 76 bytes; grammar and checksum as JudgeSerialLine says.
enum PollOutcome { POLL_VALID = 0, POLL_TIMEOUT, POLL_SHORT, POLL_GRAMMAR, POLL_CHECKSUM, POLL_OUTCOME_COUNT };

// Judges an answer of `received` bytes held in `line` (its leading 'C' counted, a zero byte
// after them): POLL_SHORT unless exactly 76 bytes arrived, else the parser's verdict, with
// `out` filled for POLL_VALID. A null line or output, or a negative count, is POLL_SHORT.
PollOutcome JudgeAnswer(const char* line, int received, SerialLine* out);

// Rotation matrix (m[row][column], row vectors on the left) of the line's quaternion:
// x = -value 3, y = -value 4, z = value 5, w = value 6, used as received (not normalised).
void SerialLineRotation(const SerialLine& line, float m[4][4]);

// Formats the button read-out into a 256-byte buffer; returns its length or -1.
int FormatButtonText(const SerialLine& line, char* out, size_t outSize);

// Builds "\\.\" + port name into `out` (kDevicePathSize bytes); returns false when it does not
// fit (a name of kPortNameSize characters or more) or the name is empty.
bool BuildDevicePath(const char* portName, char* out, size_t outSize);

// The raw-line text shown on screen: the line cut at position 72, from position 4.
// Writes into `line` (sets byte 72 to zero) and returns a pointer into it.
const char* SerialLineDisplayText(char* line);
