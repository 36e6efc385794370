// Recordings of the device's answers, and the CSV export of valid lines.
//
// A recording is a text file. Its first line is the header "qvora-viewer-recording 1"; lines
// beginning with '#' are comments; every other line is one answer:
//
//     <receive time> <answer bytes>
//
// the receive time in microseconds since the recording started (decimal, never decreasing),
// one space, then the bytes received for the answer, its leading 'C' included: bytes 0x20 to
// 0x7E stand for themselves except '\', which is written "\\"; every other byte is written
// "\xHH" (two hexadecimal digits). An answer holds 1 to 76 bytes. Every line ends with a line
// feed (a carriage return before it is allowed).
#pragma once
#include <cstddef>
#include <cstdio>

#include "app/QvViewerProtocol.h"

constexpr char kRecordingHeader[] = "qvora-viewer-recording 1";

// One recorded answer.
struct RecordedAnswer {
    long long microseconds;
    char bytes[kDeviceLineLength];
    int length;
};

// ============================================================================================
// writing
// ============================================================================================

// Creates (or replaces) a recording and writes its header and a comment naming the port.
// Returns the open file, or null (errno says why) when it cannot be created.
FILE* CreateRecording(const char* path, const char* portName);

// Appends one answer of `length` bytes (1..76) received at `microseconds`, flushed at once so
// that a stopped program loses at most that line. Returns 0, or -1 on a write error or a
// length out of range.
int WriteRecordedAnswer(FILE* file, long long microseconds, const char* bytes, int length);

// ============================================================================================
// reading
// ============================================================================================

// Parses one answer line of `length` characters (without its line feed). Returns true with
// `out` filled when the line follows the format; false otherwise.
bool ParseRecordedLine(const char* text, size_t length, RecordedAnswer* out);

struct RecordingReader {
    FILE* file;
    long firstAnswerOffset;     // where the answers begin, for a replay that loops
    long long lastMicroseconds; // answers must not go back in time
    long malformedLines;        // lines skipped (counted again on every pass of a loop)
    long answersRead;
};

// Opens a recording and checks its header. Returns 0, or -1 with a message for the user in
// `error` (a missing or unreadable file, or one that is not a recording).
int OpenRecording(const char* path, RecordingReader* reader, char* error, size_t errorSize);

// Reads the next answer, skipping and counting malformed lines (a line that does not follow the
// format, is too long, goes back in time, or is cut off without its line feed). Returns 1 with
// an answer, 0 at the end of the file.
int ReadRecordedAnswer(RecordingReader* reader, RecordedAnswer* out);

// Goes back to the first answer for another pass. Returns 0, or -1 when the file cannot seek.
int RewindRecording(RecordingReader* reader);

void CloseRecording(RecordingReader* reader);

// ============================================================================================
// CSV
// ============================================================================================

// Creates (or replaces) a CSV file and writes its header row. Returns the file, or null.
FILE* CreateCsv(const char* path);

// Writes `value` as the shortest text that reads back as the same float: plain decimal for
// magnitudes from 1e-4 up to 1e16 (and zero), the exponent form ("1e-7", no '+' or leading
// zeros in the exponent) outside them. Returns its
// length (a zero byte follows), or 0 when it does not fit `size`.
int FormatCsvNumber(float value, char* out, size_t size);

// Appends the row of one valid line: time in seconds, the seven values, the five buttons and the
// quaternion's yaw, pitch and roll in degrees (as received, Z-Y-X order), in the C locale's
// number form; flushed at once. Returns 0, or -1 on a write error.
int WriteCsvRow(FILE* file, long long microseconds, const SerialLine& line);
