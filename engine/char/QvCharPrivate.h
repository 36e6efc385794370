// Internals shared by the QvChar modules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/char/QvChar.h"

struct CharState {
    int narrowFormat;
    int wideFormat;
    int charset;
    int initialized;
};
extern CharState g_CharState;

// One table-driven code page: native code -> UTF-16 and back, 0 = no mapping.
struct CharCodeTable {
    uint16_t* forward;
    uint16_t* reverse;
};
// Null when the format has no tables; otherwise the built table (building it first), or null
// when building failed.
const CharCodeTable* GetCharCodeTable(int format);

// Bytes per code unit, -1 for an unknown format (CharCodeUnitSize, inline for the hot paths).
inline int UnitSizeOf(int format) {
    switch (format) {
    case CHARCODE_SHIFTJIS:
    case CHARCODE_GB2312:
    case CHARCODE_UHC:
    case CHARCODE_BIG5:
    case CHARCODE_WINDOWS_1252:
    case CHARCODE_ISO_8859_15:
    case CHARCODE_ASCII:
    case CHARCODE_UTF8: return 1;
    case CHARCODE_UTF16LE:
    case CHARCODE_UTF16BE: return 2;
    case CHARCODE_UTF32LE:
    case CHARCODE_UTF32BE: return 4;
    default: return -1;
    }
}

inline bool IsUnicodeFormat(int format) {
    return format == CHARCODE_UTF16LE || format == CHARCODE_UTF16BE || format == CHARCODE_UTF32LE ||
           format == CHARCODE_UTF32BE || format == CHARCODE_UTF8;
}
inline bool IsTableFormat(int format) {
    return format == CHARCODE_SHIFTJIS || format == CHARCODE_GB2312 || format == CHARCODE_UHC ||
           format == CHARCODE_BIG5 || format == CHARCODE_WINDOWS_1252 || format == CHARCODE_ISO_8859_15;
}
inline bool IsDoubleByteFormat(int format) {
    return format == CHARCODE_SHIFTJIS || format == CHARCODE_GB2312 || format == CHARCODE_UHC ||
           format == CHARCODE_BIG5;
}
inline bool IsShiftJisLead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Unaligned little/big-endian unit access (strings of any alignment are accepted).
inline uint32_t LoadUnit16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
}
inline uint32_t LoadUnit32(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
inline void StoreUnit16(uint8_t* p, uint32_t v, bool bigEndian) {
    if (bigEndian) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
    else { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
}
inline void StoreUnit32(uint8_t* p, uint32_t v, bool bigEndian) {
    if (bigEndian) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
    else { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24); }
}
// Reads one code unit of `unitSize` bytes (native code-unit value, byte order per format).
inline uint32_t LoadUnit(const uint8_t* p, int format) {
    switch (format) {
    case CHARCODE_UTF16LE: return LoadUnit16(p, false);
    case CHARCODE_UTF16BE: return LoadUnit16(p, true);
    case CHARCODE_UTF32LE: return LoadUnit32(p, false);
    case CHARCODE_UTF32BE: return LoadUnit32(p, true);
    default: return p[0];
    }
}
inline void StoreUnit(uint8_t* p, uint32_t v, int format) {
    switch (format) {
    case CHARCODE_UTF16LE: StoreUnit16(p, v, false); break;
    case CHARCODE_UTF16BE: StoreUnit16(p, v, true); break;
    case CHARCODE_UTF32LE: StoreUnit32(p, v, false); break;
    case CHARCODE_UTF32BE: StoreUnit32(p, v, true); break;
    default: p[0] = uint8_t(v); break;
    }
}
inline bool IsZeroUnit(const uint8_t* p, int unitSize) {
    for (int i = 0; i < unitSize; i++)
        if (p[i]) return false;
    return true;
}

// Expands a string into code values in `stackBuffer` (stackBytes) or, when larger, a tracked
// heap block stored in *heapBlock (caller frees). Returns the array or null when memory fails.
uint32_t* ExpandToCodePoints(const void* s, int format, uint32_t* stackBuffer, size_t stackBytes, void** heapBlock);

// Formats that default to the process-wide narrow / wide format when 0 is passed.
int ResolveNarrowFormat();
int ResolveWideFormat();
