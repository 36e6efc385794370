// The TrueType 'kern' table reader behind GetKerningPairsW. The table comes from a font file,
// so every count and offset is checked against the table's size before it is read.
#include "platform/gdi/QvGdi.h"

namespace {
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

int QvParseKernTable(const uint8_t* table, size_t size, void (*emit)(void*, uint32_t, uint32_t, int), void* user) {
    if (!table || size < 4) return -1;
    int pairs = 0;
    size_t at;
    uint32_t tableCount;
    bool appleLayout = ReadU16(table) == 1;  // version 1.0 as a 32-bit fixed value
    if (appleLayout) {
        if (size < 8) return -1;
        tableCount = ReadU32(table + 4);
        at = 8;
    } else {
        tableCount = ReadU16(table + 2);
        at = 4;
    }
    for (uint32_t t = 0; t < tableCount; ++t) {
        // Windows layout: version, length, coverage (format in the high byte, flags low).
        // Apple layout: 32-bit length, coverage (flags high, format low), tuple index.
        size_t headerSize = appleLayout ? 8 : 6;
        if (size - at < headerSize) return -1;
        size_t length;
        unsigned format;
        bool horizontal, minimum, crossStream;
        if (appleLayout) {
            length = ReadU32(table + at);
            uint16_t coverage = ReadU16(table + at + 4);
            format = coverage & 0xFF;
            horizontal = !(coverage & 0x8000);
            crossStream = coverage & 0x4000;
            minimum = false;
        } else {
            length = ReadU16(table + at + 2);
            uint16_t coverage = ReadU16(table + at + 4);
            format = coverage >> 8;
            horizontal = coverage & 1;
            minimum = coverage & 2;
            crossStream = coverage & 4;
        }
        if (length < headerSize || length > size - at) {
            // Some fonts store a 16-bit length that overflowed for a large format 0 subtable:
            // let the pair count decide, bounded by the table's end. Other subtables with a
            // length that does not fit cannot be skipped safely.
            if (appleLayout || format != 0) return -1;
            length = size - at;
        }
        if (format == 0 && horizontal && !minimum && !crossStream) {
            const uint8_t* body = table + at + headerSize;
            size_t bodySize = length - headerSize;
            if (bodySize < 8) return -1;
            uint32_t count = ReadU16(body);
            size_t available = (bodySize - 8) / 6;
            bool cut = count > available;
            if (cut) count = static_cast<uint32_t>(available);
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* pair = body + 8 + i * 6;
                emit(user, ReadU16(pair), ReadU16(pair + 2), static_cast<int16_t>(ReadU16(pair + 4)));
                ++pairs;
            }
            if (cut) return -1;
        }
        at += length;
    }
    return pairs;
}
