// Feeds arbitrary bytes to ConvertString for every pair of formats (with and without a length,
// with destination sizes from none to plenty), to the per-character primitives, the number
// parsers, and the formatter's format strings and string arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/char/QvChar.h"

namespace {

const int kFormats[] = {CHARCODE_SHIFTJIS, CHARCODE_GB2312,      CHARCODE_UHC,       CHARCODE_BIG5,
                        CHARCODE_WINDOWS_1252, CHARCODE_ISO_8859_15, CHARCODE_ASCII, CHARCODE_UTF16LE,
                        CHARCODE_UTF16BE,  CHARCODE_UTF32LE,     CHARCODE_UTF32BE,   CHARCODE_UTF8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
