// Feeds arbitrary bytes to ConvertString for every pair of formats (with and without a length,
// with destination sizes from none to plenty), to the per-character primitives, the number
// parsers, and the formatter's format strings and string arguments, and its conversions with
// widths and precisions up to INT_MAX.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/char/QvChar.h"

namespace {

const int kFormats[] = {CHARCODE_SHIFTJIS, CHARCODE_GB2312,      CHARCODE_UHC,       CHARCODE_BIG5,
                        CHARCODE_WINDOWS_1252, CHARCODE_ISO_8859_15, CHARCODE_ASCII, CHARCODE_UTF16LE,
                        CHARCODE_UTF16BE,  CHARCODE_UTF32LE,     CHARCODE_UTF32BE,   CHARCODE_UTF8};

// A width or precision from four input bytes, mostly near the extremes where sizes overflow.
int SizeFrom(const uint8_t* bytes) {
    uint32_t raw;
    std::memcpy(&raw, bytes, 4);
    switch (raw & 3) {
    case 0: return int(raw >> 2 & 0xFF);                   // small
    case 1: return INT_MAX - int(raw >> 2 & 0xFFFF);       // just below INT_MAX
    case 2: return int(raw >> 2) | 0x40000000;             // large
    default: return int(raw);                              // anything, negative too (for '*')
    }
}

// One conversion with a huge width or precision, in the text and through '*', into a
// destination of any size: the result is the length written and nothing passes the end.
void FormatHugeSizes(const uint8_t* data, size_t size) {
    if (size < 12) return;
    static const char kConversions[] = "diouxXpcsSeEfgGaA";
    static const char kFlags[] = "-+ #0";
    const char conversion = kConversions[data[0] % (sizeof(kConversions) - 1)];
    const int width = SizeFrom(data + 1) & INT_MAX, precision = SizeFrom(data + 5);
    const size_t room = size_t(data[9]) * 4 + 1;
    double value;
    uint64_t bits = 0;
    std::memcpy(&bits, data + 2, size - 2 < 8 ? size - 2 : 8);
    std::memcpy(&value, &bits, 8);
    char flags[6] = {};
    for (int i = 0, n = 0; i < 5; i++)
        if (data[10] >> i & 1) flags[n++] = kFlags[i];
    char format[64];
    std::snprintf(format, sizeof(format), "%%%s%d.%d%c|", flags, width, precision & INT_MAX, conversion);
    const char* starFormat = data[11] & 1 ? "%*.*s|%*.*e" : "%-*.*d|%*.*f";
    std::vector<char> out(room, 'x');
    out.push_back('\x7F');  // guard
    int written;
    if (conversion == 'e' || conversion == 'E' || conversion == 'f' || conversion == 'g' || conversion == 'G' ||
        conversion == 'a' || conversion == 'A')
        written = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), room, format, value);
    else if (conversion == 's' || conversion == 'S')
        written = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), room, format,
                               conversion == 's' ? static_cast<const void*>("text") : static_cast<const void*>(u"text"));
    else
        written = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), room, format, bits);
    // (%c of 0 writes a zero character, so the terminator is looked for where it must be.)
    if (written < 0 || size_t(written) >= room || out[size_t(written)] != 0 || out[room] != '\x7F') std::abort();
    written = FormatString(CHARCODE_UTF16LE, 1, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), room / 2, u"%*.*e|%*.*S",
                           width, precision, value, -width, precision, "text");
    if (written < 0 || size_t(written) * 2 >= room || (room >= 2 && (out[size_t(written) * 2] || out[size_t(written) * 2 + 1])) ||
        out[room] != '\x7F')
        std::abort();
    if (data[11] & 1)
        written = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), room, starFormat, width,
                               precision, "text", -width, precision, value);
    else
        written = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), room, starFormat, width,
                               precision, int(bits), width, precision, value);
    if (written < 0 || size_t(written) >= room || out[size_t(written)] != 0 || out[room] != '\x7F') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FormatHugeSizes(data, size);
    if (size < 2) return 0;
    const int from = kFormats[data[0] % 12];
    const size_t roomSelector = data[1];
    data += 2;
    size -= 2;
    // The exact bytes, unterminated, for the length-bounded calls (ASan catches any over-read),
    // and a copy terminated at a unit boundary for the rest.
    std::vector<uint8_t> exact(data, data + size);
    std::vector<uint8_t> terminated(data, data + size);
    terminated.insert(terminated.end(), (4 - size % 4) % 4 + 4, 0);  // a terminator at every unit size
    const int unitSize = CharCodeUnitSize(from);
    const ptrdiff_t units = ptrdiff_t(size) / unitSize;

    for (int to : kFormats) {
        size_t needed = ConvertString(terminated.data(), -1, from, nullptr, 0, to);
        std::vector<uint8_t> out(needed ? needed : 1);
        size_t written = ConvertString(terminated.data(), -1, from, out.data(), needed, to);
        if (needed && written != needed) std::abort();  // the size query must match
        const size_t room = roomSelector % (needed + 8);
        std::vector<uint8_t> small(room ? room : 1);
        if (ConvertString(terminated.data(), -1, from, room ? small.data() : nullptr, room, to) > (room ? room : SIZE_MAX))
            std::abort();
        if (units > 0) {
            std::vector<uint8_t> bounded(room + 4);
            if (ConvertString(exact.data(), units, from, bounded.data(), room + 4, to) > room + 4) std::abort();
        }
    }

    // Per-character primitives over the terminated copy.
    const uint8_t* p = terminated.data();
    const uint8_t* end = terminated.data() + size;
    while (p < end) {
        int length = CharByteLength(p, from);
        int decoded = 0;
        uint32_t code = DecodeChar(p, from, &decoded);
        if (length < 0 || decoded == 0) break;
        if (decoded != length) std::abort();
        uint8_t buffer[8];
        for (int to : kFormats) EncodeChar(ConvertCharCode(code, from, to), to, buffer, sizeof(buffer));
        p += length;
    }
    StringCharCount(terminated.data(), from);
    StringCharPointer(terminated.data(), from, int(roomSelector));
    StringToInt(from, terminated.data());
    StringToInt64(from, terminated.data());
    StringToDouble(from, terminated.data());
    StringToUpper(from, terminated.data());
    StringCompareNoCase(from, terminated.data(), terminated.data() + (units > 0 ? unitSize : 0));

    // The bytes as a format string, in every format (the formatter reads it in place). Arguments
    // are limited to what a few conversions can read: at most five '%' units (each conversion
    // takes at most three arguments), sixteen pointer-sized slots that all hold one text valid
    // in both argument formats, and sixteen doubles.
    size_t percents = 0;  // units holding a '%' byte anywhere: never fewer than the real count
    for (size_t i = 0; i + size_t(unitSize) <= size; i += size_t(unitSize))
        if (std::memchr(&terminated[i], '%', size_t(unitSize))) percents++;
    if (percents <= 5) {
        static const char16_t text[] = u"text";  // "t" as narrow, "text" as UTF-16
        const void* a = text;
        const double d = 1.5;
        uint32_t output[160];
        FormatString(from, unitSize > 1, CHARCODE_UTF8, CHARCODE_UTF16LE, output, sizeof(output) / size_t(unitSize),
                     terminated.data(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, d, d, d, d, d, d, d, d, d, d, d,
                     d, d, d, d, d);
    }
    // The bytes as a %s argument (terminated), and as a fixed-width field of plain text.
    if (unitSize == 1) {
        char output[96];
        FormatString(from, 0, from, CHARCODE_UTF16LE, output, roomSelector % sizeof(output), "<%s|%-9.5s>",
                     terminated.data(), terminated.data());
        size_t plain = 0;
        while (plain < size && exact[plain] && exact[plain] < 0x80) plain++;
        std::vector<uint8_t> field(exact.begin(), exact.begin() + ptrdiff_t(plain));
        FormatString(from, 0, from, CHARCODE_UTF16LE, output, sizeof(output), "%.*s", int(plain), field.data());
    }
    return 0;
}
