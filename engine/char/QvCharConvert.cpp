// Whole-string conversion: same-format copy, the dedicated converters between Shift-JIS and the
// Unicode formats (and from them to ASCII), and the generic decode-convert-encode loop.
//
// Every converter first limits the source to its terminator (or the given length), so the loops
// below never look for terminators and never read past `end`: a character cut by the end
// ends the conversion.
#include "engine/char/QvCharPrivate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ============================================================================================
// Source extent
// ============================================================================================

// Bytes before the first zero unit, looking at no more than maxUnits units (negative: no limit).
size_t SourceBytes(const uint8_t* s, ptrdiff_t maxUnits, int unitSize) {
    if (unitSize == 1) {
        if (maxUnits < 0) return std::strlen(reinterpret_cast<const char*>(s));
        const void* zero = std::memchr(s, 0, size_t(maxUnits));
        return zero ? size_t(static_cast<const uint8_t*>(zero) - s) : size_t(maxUnits);
    }
    size_t units = 0;
    while ((maxUnits < 0 || ptrdiff_t(units) < maxUnits) && !IsZeroUnit(s + units * unitSize, unitSize)) units++;
    return units * size_t(unitSize);
}

// Length of the character at p, or -1 when it is invalid or runs past `end`.
int CharByteLengthWithin(const uint8_t* p, const uint8_t* end, int format) {
    int unitSize = CharCodeUnitSize(format);
    if (end - p < unitSize) return -1;
    int length;
    switch (format) {
    case CHARCODE_SHIFTJIS: length = IsShiftJisLead(p[0]) ? 2 : 1; break;
    case CHARCODE_GB2312:
    case CHARCODE_UHC:
    case CHARCODE_BIG5: length = (p[0] & 0x80) ? 2 : 1; break;
    case CHARCODE_UTF16LE:
    case CHARCODE_UTF16BE: {
        uint32_t unit = LoadUnit16(p, format == CHARCODE_UTF16BE);
        length = (unit >= 0xD800 && unit <= 0xDBFF) ? 4 : 2;
        break;
    }
    case CHARCODE_UTF8: {
        static const int8_t lengths[64] = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 80-BF
            2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 0};
        length = p[0] < 0x80 ? 1 : lengths[(p[0] - 0x80) >> 1];
        if (!length) return -1;
        break;
    }
    default: length = unitSize; break;
    }
    return end - p < length ? -1 : length;
}

// ============================================================================================
// Dedicated converters
// ============================================================================================

// Reads one character of a dedicated source format. Returns false at an invalid or cut
// character (the conversion stops); otherwise sets `value` (Unicode, or for Shift-JIS the
// mapped UTF-16 value) and advances `s`.
template <int Src>
inline bool ReadChar(const uint8_t*& s, const uint8_t* end, const uint16_t* forward932, uint32_t& value) {
    if constexpr (Src == CHARCODE_SHIFTJIS) {
        unsigned b = s[0];
        if (IsShiftJisLead(b)) {
            if (end - s < 2) return false;
            value = forward932[b << 8 | s[1]];
            s += 2;
        } else {
            value = forward932[b];
            s += 1;
        }
        return true;
    } else if constexpr (Src == CHARCODE_UTF8) {
        int length = CharByteLengthWithin(s, end, CHARCODE_UTF8);
        if (length < 0) return false;
        if (length == 1) value = s[0];
        else {
            uint32_t code = s[0] & (0x7Fu >> length);
            for (int i = 1; i < length; i++) code = (code << 6) | (s[i] & 0x3F);
            value = code;
        }
        s += length;
        return true;
    } else if constexpr (Src == CHARCODE_UTF16LE || Src == CHARCODE_UTF16BE) {
        // Sources of 2- and 4-byte units given with a length are not searched for their
        // terminator beforehand: a zero unit ends them here.
        constexpr bool big = Src == CHARCODE_UTF16BE;
        uint32_t unit = LoadUnit16(s, big);
        if (!unit) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end - s < 4) return false;
            uint32_t low = LoadUnit16(s + 2, big);
            if (!low) return false;  // cut by the terminator
            value = (((unit & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
            s += 4;
        } else {
            value = unit;
            s += 2;
        }
        return true;
    } else {
        value = LoadUnit32(s, Src == CHARCODE_UTF32BE);
        if (!value) return false;
        s += 4;
        return true;
    }
}

// Bytes a value takes in a dedicated destination format, 0 when it is dropped there. For
// Shift-JIS `value` is replaced by its native code.
template <int Dst>
inline int DedicatedLength(uint32_t& value, const uint16_t* reverse932) {
    if constexpr (Dst == CHARCODE_ASCII) {
        return value > 255 ? 0 : 1;
    } else if constexpr (Dst == CHARCODE_SHIFTJIS) {
        if (value > 0xFFFF) return 0;
        value = reverse932[value];  // 0 (unmapped) is written as a 0 byte
        return value < 256 ? 1 : 2;
    } else if constexpr (Dst == CHARCODE_UTF16LE || Dst == CHARCODE_UTF16BE) {
        return value > 0x10FFFF ? 0 : value < 0x10000 ? 2 : 4;
    } else if constexpr (Dst == CHARCODE_UTF32LE || Dst == CHARCODE_UTF32BE) {
        return 4;
    } else {
        if (value < 0x80) return 1;
        if (value <= 0x7FF) return 2;
        if (value <= 0xFFFF) return 3;
        if (value <= 0x1FFFFF) return 4;
        if (value <= 0x3FFFFFF) return 5;
        if (value <= 0x7FFFFFFF) return 6;
        return 0;
    }
}

template <int Dst>
inline void WriteChar(uint8_t* out, uint32_t value, int length) {
    if constexpr (Dst == CHARCODE_ASCII) {
        out[0] = uint8_t(value);
    } else if constexpr (Dst == CHARCODE_SHIFTJIS) {
        if (length == 1) out[0] = uint8_t(value);
        else { out[0] = uint8_t(value >> 8); out[1] = uint8_t(value); }
    } else if constexpr (Dst == CHARCODE_UTF16LE || Dst == CHARCODE_UTF16BE) {
        constexpr bool big = Dst == CHARCODE_UTF16BE;
        if (length == 2) StoreUnit16(out, value, big);
        else {
            StoreUnit16(out, 0xD800 | (((value >> 10) - 64) & 0x3FF), big);
            StoreUnit16(out + 2, 0xDC00 | (value & 0x3FF), big);
        }
    } else if constexpr (Dst == CHARCODE_UTF32LE || Dst == CHARCODE_UTF32BE) {
        StoreUnit32(out, value, Dst == CHARCODE_UTF32BE);
    } else {
        EncodeCharUnbounded(value, CHARCODE_UTF8, out);
    }
}

// Bulk paths for the common pairs. They convert a prefix of the source while the destination
// surely has room (so nothing would be skipped) and advance both pointers; the per-character
// loop continues where they stop.
#if defined(__SSE2__)
// Widens 16-byte blocks of ASCII into UTF-16LE while both sides have room; stops before the
// first block holding a byte above 0x7F after converting its ASCII prefix.
inline void WidenAsciiBlocks(const uint8_t*& s, const uint8_t* end, uint8_t*& out, uint8_t* limit) {
    const __m128i zero = _mm_setzero_si128();
    while (end - s >= 16 && limit - out >= 32) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        int mask = _mm_movemask_epi8(bytes);
        if (mask) {
            int ascii = __builtin_ctz(unsigned(mask));
            for (int i = 0; i < ascii; i++) StoreUnit16(out + 2 * i, s[i], false);
            s += ascii;
            out += 2 * ascii;
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(bytes, zero));
        s += 16;
        out += 32;
    }
}
#else
inline void WidenAsciiBlocks(const uint8_t*&, const uint8_t*, uint8_t*&, uint8_t*) {}
#endif

// ---- UTF-16LE to UTF-8 ----
//
// Blocks of eight units are classified at once: a run of ASCII is narrowed, a run of characters
// that take three bytes (CJK text) is spread into 24 bytes, and whatever the block holds after
// such a run starts the next block. Two-byte characters go one at a time; surrogate pairs are
// left to the per-character loop. Everything is plain SSE2, the x86-64 baseline.

#if defined(__SSE2__)
// Writes the first `count` (0-15) bytes of v, and nothing past them.
inline void StoreFirstBytes(uint8_t* out, __m128i v, unsigned count) {
    uint64_t bytes = uint64_t(_mm_cvtsi128_si64(v));
    if (count & 8) {
        std::memcpy(out, &bytes, 8);
        bytes = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
        out += 8;
    }
    if (count & 4) {
        uint32_t four = uint32_t(bytes);
        std::memcpy(out, &four, 4);
        bytes >>= 32;
        out += 4;
    }
    if (count & 2) {
        uint16_t two = uint16_t(bytes);
        std::memcpy(out, &two, 2);
        bytes >>= 16;
        out += 2;
    }
    if (count & 1) out[0] = uint8_t(bytes);
}

// Spreads eight units of 0x800-0xFFFF into their three-byte sequences: bytes 0-15 in *first,
// 16-23 in the low half of *second.
inline void SpreadThreeByteUnits(__m128i units, __m128i* first, __m128i* second) {
    const __m128i low6 = _mm_set1_epi16(0x3F);
    const __m128i lead = _mm_set1_epi16(short(0x80E0));  // 0xE0 on the first byte, 0x80 on the second
    const __m128i trail = _mm_set1_epi16(0x80);
    // Per unit: [E0|u>>12, 80|(u>>6)&3F] and [80|u&3F, 0]; then four bytes per unit.
    __m128i leadBytes = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(units, 12),
                                                  _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(units, 6), low6), 8)),
                                     lead);
    __m128i lastBytes = _mm_or_si128(_mm_and_si128(units, low6), trail);
    __m128i words0 = _mm_unpacklo_epi16(leadBytes, lastBytes);  // units 0-3, one per 32 bits
    __m128i words1 = _mm_unpackhi_epi16(leadBytes, lastBytes);  // units 4-7
    // Two units per 64 bits: six bytes, then two zero bytes.
    __m128i pairs0 = _mm_or_si128(_mm_and_si128(words0, _mm_set_epi32(0, -1, 0, -1)),
                                  _mm_slli_epi64(_mm_srli_epi64(words0, 32), 24));
    __m128i pairs1 = _mm_or_si128(_mm_and_si128(words1, _mm_set_epi32(0, -1, 0, -1)),
                                  _mm_slli_epi64(_mm_srli_epi64(words1, 32), 24));
    // Close the gaps: the four six-byte groups side by side.
    *first = _mm_or_si128(_mm_or_si128(_mm_move_epi64(pairs0), _mm_slli_si128(_mm_srli_si128(pairs0, 8), 6)),
                          _mm_slli_si128(pairs1, 12));
    *second = _mm_or_si128(_mm_srli_si128(_mm_move_epi64(pairs1), 4), _mm_srli_si128(pairs1, 6));
}
#endif

// Converts while the destination has room for any block (24 bytes). Stops at the terminator
// (moving `end` to it), at a high surrogate, or when source or room run short.
inline void Utf16LeToUtf8Run(const uint8_t*& s, const uint8_t*& end, uint8_t*& out, uint8_t* limit) {
    while (end - s >= 2 && limit - out >= 24) {
#if defined(__SSE2__)
        if (end - s >= 16) {
            const __m128i zero = _mm_setzero_si128();
            __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            // Two mask bits per unit.
            unsigned zeros = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)));
            unsigned ascii = unsigned(_mm_movemask_epi8(
                _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(short(0xFF80))), zero)));
            unsigned notAscii = (~ascii & 0xFFFF) | zeros;
            if (!notAscii) {
                // Sixteen units at once when the next eight are ASCII too.
                if (end - s >= 32) {
                    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
                    __m128i nextHigh = _mm_and_si128(next, _mm_set1_epi16(short(0xFF80)));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi16(nextHigh, zero)) == 0xFFFF &&
                        !_mm_movemask_epi8(_mm_cmpeq_epi16(next, zero))) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, next));
                        s += 32;
                        out += 16;
                        continue;
                    }
                }
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
                s += 16;
                out += 8;
                continue;
            }
            if (unsigned asciiRun = unsigned(__builtin_ctz(notAscii)) / 2) {
                StoreFirstBytes(out, _mm_packus_epi16(units, units), asciiRun);
                s += 2 * asciiRun;
                out += asciiRun;
                continue;
            }
            if (zeros & 1) {
                end = s;  // the terminator
                return;
            }
            // Units below 0x800 (the terminator among them) and high surrogates end a run of
            // three-byte characters.
            unsigned belowThree = unsigned(_mm_movemask_epi8(
                _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(short(0xF800))), zero)));
            unsigned high = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(
                _mm_and_si128(units, _mm_set1_epi16(short(0xFC00))), _mm_set1_epi16(short(0xD800)))));
            unsigned notThree = belowThree | high;
            unsigned threeRun = notThree ? unsigned(__builtin_ctz(notThree)) / 2 : 8;
            if (threeRun) {
                __m128i first, second;
                SpreadThreeByteUnits(units, &first, &second);
                unsigned bytes = 3 * threeRun;
                if (bytes < 16) {
                    StoreFirstBytes(out, first, bytes);
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
                    if (bytes == 24) _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), second);
                    else StoreFirstBytes(out + 16, second, bytes - 16);
                }
                s += 2 * threeRun;
                out += bytes;
                continue;
            }
            // A two-byte character or a high surrogate: one unit below.
        }
#endif
        uint32_t unit = LoadUnit16(s, false);
        if (!unit) {
            end = s;
            return;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) return;  // pairs go through the per-character loop
        if (unit < 0x80) {
            out[0] = uint8_t(unit);
            out += 1;
        } else if (unit < 0x800) {
            out[0] = uint8_t(0xC0 | unit >> 6);
            out[1] = uint8_t(0x80 | (unit & 0x3F));
            out += 2;
        } else {
            out[0] = uint8_t(0xE0 | unit >> 12);
            out[1] = uint8_t(0x80 | ((unit >> 6) & 0x3F));
            out[2] = uint8_t(0x80 | (unit & 0x3F));
            out += 3;
        }
        s += 2;
    }
}

// Bulk paths for the common pairs. They convert a prefix of the source while the destination
// surely has room (so nothing would be skipped) and advance both pointers; the per-character
// loop continues where they stop (at the end of the room, or a character they leave to it).
template <int Src, int Dst>
inline void ConvertRun(const uint8_t*& s, const uint8_t*& end, uint8_t*& out, uint8_t* limit, const uint16_t* forward932) {
    if constexpr (Src == CHARCODE_UTF8 && Dst == CHARCODE_UTF16LE) {
        while (s < end) {
            unsigned b = s[0];
            if (b < 0x80) {
                WidenAsciiBlocks(s, end, out, limit);
                while (s < end && s[0] < 0x80 && limit - out >= 2) {
                    StoreUnit16(out, s[0], false);
                    s += 1;
                    out += 2;
                }
                if (s < end && s[0] < 0x80) return;  // out of room
                continue;
            }
            // Runs of three-byte characters (CJK text), then the two-byte ones; continuation
            // bits are taken as they come.
            while (end - s >= 3 && limit - out >= 2 && (s[0] & 0xF0) == 0xE0) {
                StoreUnit16(out, (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu), false);
                s += 3;
                out += 2;
            }
            if (s >= end || s[0] < 0x80) continue;
            if (limit - out < 2) return;
            if ((s[0] & 0xE0) == 0xC0 && end - s >= 2) {
                StoreUnit16(out, (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu), false);
                s += 2;
                out += 2;
            } else if ((s[0] & 0xF0) != 0xE0 || end - s < 3) {
                return;  // four bytes and longer, invalid or cut: the per-character loop decides
            }
        }
    } else if constexpr (Src == CHARCODE_UTF16LE && Dst == CHARCODE_UTF8) {
        Utf16LeToUtf8Run(s, end, out, limit);
    } else if constexpr (Src == CHARCODE_SHIFTJIS && Dst == CHARCODE_UTF16LE) {
        // Bytes 0x01-0x7F map to themselves in every code page table (checked by the tests).
        while (s < end) {
            unsigned b = s[0];
            if (b < 0x80) {
                WidenAsciiBlocks(s, end, out, limit);
                if (s >= end) return;
                b = s[0];
            }
            if (limit - out < 2) return;
            if (IsShiftJisLead(b)) {
                if (end - s < 2) return;
                StoreUnit16(out, forward932[b << 8 | s[1]], false);
                s += 2;
            } else {
                StoreUnit16(out, forward932[b], false);
                s += 1;
            }
            out += 2;
        }
    } else {
        (void)s, (void)end, (void)out, (void)limit, (void)forward932;
    }
}

template <int Src, int Dst>
size_t ConvertDedicated(const uint8_t* s, const uint8_t* end, uint8_t* dest, size_t destBytes) {
    constexpr size_t terminatorSize = (Dst == CHARCODE_UTF16LE || Dst == CHARCODE_UTF16BE)   ? 2
                                      : (Dst == CHARCODE_UTF32LE || Dst == CHARCODE_UTF32BE) ? 4
                                                                                             : 1;
    const CharCodeTable* table = (Src == CHARCODE_SHIFTJIS || Dst == CHARCODE_SHIFTJIS)
                                     ? GetCharCodeTable(CHARCODE_SHIFTJIS)
                                     : nullptr;
    if ((Src == CHARCODE_SHIFTJIS || Dst == CHARCODE_SHIFTJIS) && !table) return 0;
    const uint16_t* forward = table ? table->forward : nullptr;
    const uint16_t* reverse = table ? table->reverse : nullptr;

    if (!dest) {
        size_t needed = 0;
        uint32_t value;
        while (s < end && ReadChar<Src>(s, end, forward, value)) needed += size_t(DedicatedLength<Dst>(value, reverse));
        return needed + terminatorSize;
    }
    if (destBytes < terminatorSize) return 0;
    uint8_t* out = dest;
    uint8_t* limit = dest + (destBytes - terminatorSize);  // characters must end at or before it
    while (s < end) {
        ConvertRun<Src, Dst>(s, end, out, limit, forward);
        if (s >= end) break;
        uint32_t value;
        if (!ReadChar<Src>(s, end, forward, value)) break;
        int length = DedicatedLength<Dst>(value, reverse);
        if (!length || limit - out < length) continue;  // dropped, or skipped for lack of room
        WriteChar<Dst>(out, value, length);
        out += length;
    }
    std::memset(out, 0, terminatorSize);
    return size_t(out - dest) + terminatorSize;
}

using DedicatedConverter = size_t (*)(const uint8_t*, const uint8_t*, uint8_t*, size_t);

template <int Src>
DedicatedConverter PickDestination(int dst) {
    switch (dst) {
    case CHARCODE_SHIFTJIS: return Src == CHARCODE_SHIFTJIS ? nullptr : ConvertDedicated<Src, CHARCODE_SHIFTJIS>;
    case CHARCODE_UTF16LE: return Src == CHARCODE_UTF16LE ? nullptr : ConvertDedicated<Src, CHARCODE_UTF16LE>;
    case CHARCODE_UTF16BE: return Src == CHARCODE_UTF16BE ? nullptr : ConvertDedicated<Src, CHARCODE_UTF16BE>;
    case CHARCODE_UTF32LE: return Src == CHARCODE_UTF32LE ? nullptr : ConvertDedicated<Src, CHARCODE_UTF32LE>;
    case CHARCODE_UTF32BE: return Src == CHARCODE_UTF32BE ? nullptr : ConvertDedicated<Src, CHARCODE_UTF32BE>;
    case CHARCODE_UTF8: return Src == CHARCODE_UTF8 ? nullptr : ConvertDedicated<Src, CHARCODE_UTF8>;
    case CHARCODE_ASCII: return ConvertDedicated<Src, CHARCODE_ASCII>;
    default: return nullptr;
    }
}

DedicatedConverter FindDedicatedConverter(int src, int dst) {
    switch (src) {
    case CHARCODE_SHIFTJIS: return PickDestination<CHARCODE_SHIFTJIS>(dst);
    case CHARCODE_UTF16LE: return PickDestination<CHARCODE_UTF16LE>(dst);
    case CHARCODE_UTF16BE: return PickDestination<CHARCODE_UTF16BE>(dst);
    case CHARCODE_UTF32LE: return PickDestination<CHARCODE_UTF32LE>(dst);
    case CHARCODE_UTF32BE: return PickDestination<CHARCODE_UTF32BE>(dst);
    case CHARCODE_UTF8: return PickDestination<CHARCODE_UTF8>(dst);
    default: return nullptr;
    }
}

// ============================================================================================
// Same format and the generic loop
// ============================================================================================

size_t CopySameFormat(const uint8_t* s, size_t sourceBytes, uint8_t* dest, size_t destBytes, int unitSize) {
    if (!dest) return sourceBytes + size_t(unitSize);
    if (destBytes < size_t(unitSize)) return 0;
    size_t room = (destBytes / unitSize - 1) * unitSize;
    size_t copied = sourceBytes < room ? sourceBytes : room;
    std::memmove(dest, s, copied);
    std::memset(dest + copied, 0, size_t(unitSize));
    return copied + size_t(unitSize);
}

size_t ConvertGeneric(const uint8_t* s, const uint8_t* end, int srcFormat, uint8_t* dest, size_t destBytes, int dstFormat) {
    const size_t terminatorSize = size_t(CharCodeUnitSize(dstFormat));
    uint8_t zero[4] = {0, 0, 0, 0};
    // The terminator probe: a destination that cannot hold it gets nothing.
    if (dest && !EncodeChar(0, dstFormat, zero, destBytes)) return 0;
    size_t written = 0;
    const size_t room = dest ? destBytes - terminatorSize : 0;
    while (s < end) {
        int length = CharByteLengthWithin(s, end, srcFormat);
        if (length < 0) break;
        uint32_t code = DecodeChar(s, srcFormat, nullptr);
        if (code == 0) break;
        s += length;
        uint32_t converted = ConvertCharCode(code, srcFormat, dstFormat);
        int bytes = dest ? EncodeChar(converted, dstFormat, dest + written, room - written)
                         : EncodeChar(converted, dstFormat, nullptr, 0);
        if (!bytes) break;  // does not fit (or cannot be encoded): the conversion ends here
        written += size_t(bytes);
    }
    if (dest) std::memset(dest + written, 0, terminatorSize);
    return written + terminatorSize;
}

}  // namespace

size_t ConvertString(const void* source, ptrdiff_t srcUnits, int srcFormat, void* destination, size_t destBytes,
                     int destFormat) {
    int srcUnitSize = CharCodeUnitSize(srcFormat);
    int dstUnitSize = CharCodeUnitSize(destFormat);
    if (srcUnitSize < 0 || dstUnitSize < 0) return 0;
    if ((IsTableFormat(srcFormat) && !GetCharCodeTable(srcFormat)) ||
        (IsTableFormat(destFormat) && !GetCharCodeTable(destFormat)))
        return 0;
    static const uint8_t empty[4] = {0, 0, 0, 0};
    const uint8_t* s = source ? static_cast<const uint8_t*>(source) : empty;
    uint8_t* dest = static_cast<uint8_t*>(destination);
    DedicatedConverter converter = srcFormat != destFormat ? FindDedicatedConverter(srcFormat, destFormat) : nullptr;
    // The dedicated converters stop at a zero unit of a 2- or 4-byte source themselves: with a
    // length they need not look for the terminator first, which saves a pass over long texts.
    if (converter && source && srcUnitSize > 1 && srcUnits >= 0 && srcUnits <= PTRDIFF_MAX / 4)
        return converter(s, s + srcUnits * srcUnitSize, dest, destBytes);
    size_t sourceBytes = SourceBytes(s, srcUnits, srcUnitSize);
    if (srcFormat == destFormat) return CopySameFormat(s, sourceBytes, dest, destBytes, srcUnitSize);
    if (converter) return converter(s, s + sourceBytes, dest, destBytes);
    return ConvertGeneric(s, s + sourceBytes, srcFormat, dest, destBytes, destFormat);
}
