// Recordings of device answers (writing, reading, looping) and the CSV export.
#include "app/QvViewerRecord.h"

#include "app/QvViewerOrientation.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// The longest answer line: 19 digits, a space and 76 bytes written as "\xHH", with room to tell
// a longer line from one that fits.
constexpr size_t kLineRoom = 512;

// Takes both letter cases, though WriteRecordedAnswer writes lower case only; -1 marks a character
// that is no hexadecimal digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one line into `buffer` (zero bytes in it kept, the line feed and a carriage return
// before it removed). Returns 1 with a whole line, 2 with a line that was too long for `room`
// or cut off at the end of the file (the rest of it consumed), 0 at the end of the file.
int ReadLine(FILE* file, char* buffer, size_t room, size_t* length) {
    size_t used = 0;
    bool tooLong = false;
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
        // One byte is kept back for the closing zero. Bytes beyond the room are still read and
        // dropped, so that the next call starts on a fresh line and not in the middle of this one.
        if (used + 1 < room) buffer[used++] = static_cast<char>(c);
        else tooLong = true;
    }
    if (c == EOF && used == 0 && !tooLong) return 0;
    if (used > 0 && buffer[used - 1] == '\r') --used;
    buffer[used] = '\0';
    *length = used;
    // A last line without its line feed gives 2 even when it looks complete, since a cut answer
    // such as "120 CZ" cannot be told from a whole one.
    return (c == EOF || tooLong) ? 2 : 1;
}
}  // namespace

// ============================================================================================
// writing
// ============================================================================================
FILE* CreateRecording(const char* path, const char* portName) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return nullptr;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char started[32];
    std::strftime(started, sizeof(started), "%Y-%m-%d %H:%M:%S UTC", &utc);
    // The port name is the user's text: a line break in it would start a line of its own.
    char port[256];
    // A null or empty name becomes "-", and a name longer than 255 bytes is cut by snprintf.
    std::snprintf(port, sizeof(port), "%s", portName && *portName ? portName : "-");
    // The cast to unsigned keeps bytes from 0x80 up, as in UTF-8 names, from comparing below 0x20
    // where char is signed.
    for (char* c = port; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
    std::fprintf(file, "%s\n# port %s, started %s\n", kRecordingHeader, port, started);
    // The output is buffered, so a failure such as a full disk may show only at the flush;
    // checking it here reports the failure before any answer is recorded.
    if (std::fflush(file) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int WriteRecordedAnswer(FILE* file, long long microseconds, const char* bytes, int length) {
    if (!file || !bytes || length < 1 || length > kDeviceLineLength || microseconds < 0) return -1;
    char text[kLineRoom];
    // The appends below go unchecked because the worst case fits: 19 digits and a space, 76 bytes
    // at four characters each (304) and the line feed make 325 of the 512 bytes.
    int used = std::snprintf(text, sizeof(text), "%lld ", microseconds);
    for (int i = 0; i < length; ++i) {
        // Unsigned, so that a byte from 0x80 up prints as two digits (0xE9 as "\xe9") and is not
        // sign-extended to eight.
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // The backslash has to be doubled, or an answer holding the four characters "\x41" would
        // read back as the single byte "A".
        if (byte == '\\') {
            text[used++] = '\\';
            text[used++] = '\\';
        } else if (byte >= 0x20 && byte <= 0x7E) {
            text[used++] = static_cast<char>(byte);
        } else {
            used += std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used), "\\x%02x", byte);
        }
    }
    text[used++] = '\n';
    // Written by count, as `text` has no closing zero once the line feed has replaced it.
    if (std::fwrite(text, 1, static_cast<size_t>(used), file) != static_cast<size_t>(used)) return -1;
    return std::fflush(file) == 0 ? 0 : -1;
}

// ============================================================================================
// reading
// ============================================================================================
bool ParseRecordedLine(const char* text, size_t length, RecordedAnswer* out) {
    // The bytes are stored in `out` while the line is being parsed, the time and length only at
    // the end, so after a false return `out` may hold a mixture of two answers.
    if (!text || !out) return false;
    size_t at = 0;
    long long microseconds = 0;
    while (at < length && text[at] >= '0' && text[at] <= '9') {
        // `at` is 18 when a 19th digit turns up; the largest time accepted, eighteen nines, stays
        // below the long long limit of about 9.2e18.
        if (at >= 18) return false;  // more digits than a time can need, and no overflow
        microseconds = microseconds * 10 + (text[at] - '0');
        ++at;
    }
    // Just one space is consumed. A second one is the first byte of the answer, since 0x20 stands
    // for itself.
    if (at == 0 || at >= length || text[at] != ' ') return false;
    ++at;
    int count = 0;
    while (at < length) {
        // Checked before each byte is decoded, escaped or plain, so a 77th byte refuses the line
        // before it could be stored past the end of `out->bytes`.
        if (count >= kDeviceLineLength) return false;
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '\\') {
            if (at + 1 < length && text[at + 1] == '\\') {
                out->bytes[count++] = '\\';
                at += 2;
                continue;
            }
            // Both digits must lie within `length`. In "\x0d" the digits give 0 and 13, stored as
            // byte 13, and `at` moves on by four characters.
            if (at + 3 < length && text[at + 1] == 'x') {
                const int high = HexDigit(text[at + 2]), low = HexDigit(text[at + 3]);
                if (high < 0 || low < 0) return false;
                out->bytes[count++] = static_cast<char>(high * 16 + low);
                at += 4;
                continue;
            }
            return false;
        }
        // Such bytes are accepted only in their escaped form, which also refuses a stray zero byte
        // that ReadLine has kept.
        if (c < 0x20 || c > 0x7E) return false;
        out->bytes[count++] = static_cast<char>(c);
        ++at;
    }
    if (count == 0) return false;
    out->microseconds = microseconds;
    out->length = count;
    return true;
}

int OpenRecording(const char* path, RecordingReader* reader, char* error, size_t errorSize) {
    *reader = RecordingReader{nullptr, 0, 0, 0, 0};
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        std::snprintf(error, errorSize, "cannot open the recording %s: %s", path, std::strerror(errno));
        return -1;
    }
    char line[kLineRoom];
    size_t length = 0;
    const int got = ReadLine(file, line, sizeof(line), &length);
    // The length is compared as well because ReadLine keeps zero bytes: strcmp alone would stop at
    // one and accept a header with further text behind it.
    if (got != 1 || length != std::strlen(kRecordingHeader) || std::strcmp(line, kRecordingHeader) != 0) {
        // getc returns EOF for a read error as it does for the end of the file, so the error is
        // asked for first; otherwise an unreadable file would be reported as empty.
        if (std::ferror(file))
            std::snprintf(error, errorSize, "cannot read the recording %s: %s", path, std::strerror(errno));
        else if (got == 0)
            std::snprintf(error, errorSize, "%s is empty, not a viewer recording", path);
        else
            std::snprintf(error, errorSize, "%s is not a viewer recording (its first line is not \"%s\")", path,
                          kRecordingHeader);
        std::fclose(file);
        return -1;
    }
    reader->file = file;
    // Taken after ReadLine has consumed the header and its line feed, so a rewind lands behind the
    // header: offset 25 for the 24 characters and a line feed, 26 with a carriage return too.
    reader->firstAnswerOffset = std::ftell(file);
    return 0;
}

int ReadRecordedAnswer(RecordingReader* reader, RecordedAnswer* out) {
    if (!reader || !reader->file || !out) return 0;
    char line[kLineRoom];
    for (;;) {
        size_t length = 0;
        const int got = ReadLine(reader->file, line, sizeof(line), &length);
        if (got == 0) return 0;
        // Empty lines and comments are passed over without being counted. A comment that is too
        // long or cut off arrives with `got` 2 and counts as malformed below.
        if (got == 1 && (length == 0 || line[0] == '#')) continue;
        // The order matters: the time in `out` is valid only once ParseRecordedLine has succeeded.
        // Equal times are accepted. A refused line leaves lastMicroseconds alone, but may already
        // have overwritten `out`.
        if (got == 2 || !ParseRecordedLine(line, length, out) || out->microseconds < reader->lastMicroseconds) {
            reader->malformedLines++;
            continue;
        }
        reader->lastMicroseconds = out->microseconds;
        reader->answersRead++;
        return 1;
    }
}

int RewindRecording(RecordingReader* reader) {
    if (!reader || !reader->file || std::fseek(reader->file, reader->firstAnswerOffset, SEEK_SET) != 0) return -1;
    // Without this reset the first answer of the new pass would seem to go back in time and be
    // skipped, as would the others up to the last time read. The two counters run on across
    // passes.
    reader->lastMicroseconds = 0;
    return 0;
}

void CloseRecording(RecordingReader* reader) {
    if (reader && reader->file) std::fclose(reader->file);
    // Clearing the pointer makes a second close do nothing, and later reads return 0.
    if (reader) reader->file = nullptr;
}

// ============================================================================================
// CSV
// ============================================================================================
FILE* CreateCsv(const char* path) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return nullptr;
    // The columns must stay in the order in which WriteCsvRow appends its fields: time, seven
    // values, five buttons, three angles.
    std::fputs("time_s,value1,value2,value3,qx,qy,qz,qw,left,right,up,down,push,yaw_deg,pitch_deg,roll_deg\n", file);
    if (std::fflush(file) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int FormatCsvNumber(float value, char* out, size_t size) {
    // The shortest digits that read back as the same float, with their decimal exponent.
    char scientific[64];
    // to_chars writes no closing zero, so one byte of the buffer is held back for it.
    const auto end = std::to_chars(scientific, scientific + sizeof(scientific) - 1, value, std::chars_format::scientific);
    if (end.ec != std::errc()) return 0;
    *end.ptr = '\0';
    const char* mark = std::strchr(scientific, 'e');
    if (!mark) {  // inf and nan, written as they are
        const size_t length = static_cast<size_t>(end.ptr - scientific);
        if (length + 1 > size) return 0;
        std::memcpy(out, scientific, length + 1);
        return static_cast<int>(length);
    }
    // atoi accepts the sign and the padding that to_chars writes: "e-04" gives -4, "e+15" gives
    // 15.
    const int exponent = std::atoi(mark + 1);  // at most 38 in size for a float
    const bool negative = scientific[0] == '-';
    char digits[32];
    size_t digitCount = 0;
    // Collects the digits without sign and point, so 12.5, which is "1.25e+01", leaves "125" with
    // exponent 1. The branches below only place the point anew.
    for (const char* c = scientific + (negative ? 1 : 0); c < mark && digitCount < sizeof(digits); ++c)
        if (*c != '.') digits[digitCount++] = *c;

    char text[96];
    size_t length = 0;
    if (negative) text[length++] = '-';
    // Plain decimal for the magnitudes people read as such (0.0004, 1000, 15000000000); the
    // exponent form below 1e-4 and from 1e16 on, where it is always the shorter one.
    const float magnitude = std::fabs(value);
    // Zero is below 1e-4 as well, so it is excluded by name; it takes the last branch with
    // exponent 0 and comes out as "0".
    if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
        text[length++] = digits[0];
        if (digitCount > 1) {
            text[length++] = '.';
            std::memcpy(text + length, digits + 1, digitCount - 1);
            length += digitCount - 1;
        }
        // %d drops the plus sign and the padding of to_chars, turning "1.5e-07" into "1.5e-7".
        length += static_cast<size_t>(std::snprintf(text + length, sizeof(text) - length, "e%d", exponent));
    } else if (exponent < 0) {
        text[length++] = '0';
        text[length++] = '.';
        // The first digit belongs at decimal place -exponent, so one zero fewer goes before it:
        // 0.0004 has exponent -4 and gets three zeros, then the 4.
        for (int zeros = -exponent - 1; zeros > 0; --zeros) text[length++] = '0';
        std::memcpy(text + length, digits, digitCount);
        length += digitCount;
    } else {
        const size_t wholeDigits = static_cast<size_t>(exponent) + 1;
        // Zeros fill up the places the digits do not reach: 1500 is "15" with exponent 3, so four
        // whole digits give "1500". For "125" with exponent 1 two are whole, and the rest follows
        // the point as "12.5".
        for (size_t k = 0; k < wholeDigits; ++k) text[length++] = k < digitCount ? digits[k] : '0';
        if (digitCount > wholeDigits) {
            text[length++] = '.';
            std::memcpy(text + length, digits + wholeDigits, digitCount - wholeDigits);
            length += digitCount - wholeDigits;
        }
    }
    // Tested before copying, so `out` is untouched when the text and its closing zero do not fit.
    if (length + 1 > size) return 0;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return static_cast<int>(length);
}

int WriteCsvRow(FILE* file, long long microseconds, const SerialLine& line) {
    if (!file) return -1;
    // Integers and std::to_chars only: the row reads the same whatever the locale.
    char row[512];
    // For times from zero up, the remainder is padded to six digits to keep its place value:
    // 1000005 microseconds become "1.000005", not "1.5".
    int used = std::snprintf(row, sizeof(row), "%lld.%06lld", microseconds / 1000000, microseconds % 1000000);
    for (float value : line.values) {
        row[used++] = ',';
        // The closing zero is not counted in the returned length, so the next comma overwrites it
        // and the row stays one unbroken text.
        used += FormatCsvNumber(value, row + used, sizeof(row) - 64 - static_cast<size_t>(used));
    }
    for (int button : line.buttons) used += std::snprintf(row + used, sizeof(row) - static_cast<size_t>(used), ",%d", button);
    float angles[3];
    // The angles come from the quaternion in the line as passed in, so they agree with the qx to
    // qw columns of the same row.
    EulerDegrees(LineQuaternion(line), &angles[0], &angles[1], &angles[2]);
    for (float angle : angles) {
        row[used++] = ',';
        used += FormatCsvNumber(angle, row + used, sizeof(row) - 64 - static_cast<size_t>(used));
    }
    row[used++] = '\n';
    if (std::fwrite(row, 1, static_cast<size_t>(used), file) != static_cast<size_t>(used)) return -1;
    return std::fflush(file) == 0 ? 0 : -1;
}
