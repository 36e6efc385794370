// The engine's printf-style formatter: output in any format, string and character arguments in
// the narrow or wide argument format, Windows-style length modifiers and float texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "engine/char/QvCharPrivate.h"
#include "engine/core/QvMemory.h"

namespace {

// ============================================================================================
// Output
// ============================================================================================

// Writes characters into the destination, always keeping room for the terminator; after the
// first character that does not fit nothing more is written.
struct FormatOutput {
    uint8_t* out;
    uint8_t* limit;  // characters must end at or before it; the terminator goes after
    uint8_t* start;
    int format;
    int unitSize;
    bool asciiBytes;  // one byte per ASCII character (8-bit pages and UTF-8)
    bool full;

    inline void Put(uint32_t code) {
        if (full) return;
        if (asciiBytes && code < 0x80) {
            if (out >= limit) { full = true; return; }
            *out++ = uint8_t(code);
            return;
        }
        int length = EncodeChar(code, format, out, size_t(limit - out));
        if (!length) { full = true; return; }
        out += length;
    }
    void PutAscii(const char* text, size_t length) {
        for (size_t i = 0; i < length && !full; i++) Put(uint8_t(text[i]));
    }
    // `count` may be far beyond the destination: writing stops once it is full.
    void PutRepeated(uint32_t code, int64_t count) {
        for (int64_t i = 0; i < count && !full; i++) Put(code);
    }
};

struct ConversionSpec {
    bool left, plus, space, alternate, zero;
    int width;      // 0 when not given
    int precision;  // -1 when not given
    int lengthBits; // 0 default, 16, 32, 64; -1 for a lone 'I'
};

// One conversion's text: prefix (sign, "0x"), leading zeros, body, trailing zeros, tail (an
// exponent). The zero runs are counted, not stored, so that widths and precisions up to
// INT_MAX cost only what fits the destination; sizes are summed in 64 bits.
struct FieldText {
    const char* prefix = "";
    size_t prefixLength = 0;
    int64_t leadingZeros = 0;
    const char* body = "";
    size_t bodyLength = 0;
    int64_t trailingZeros = 0;
    const char* tail = "";
    size_t tailLength = 0;
};

// Emits the field with the width applied: spaces on the left (or right with '-'), or zeros
// after the prefix when '0' padding is allowed.
void PutField(FormatOutput& o, const ConversionSpec& spec, FieldText field, bool zeroPadAllowed) {
    const int64_t total = int64_t(field.prefixLength) + field.leadingZeros + int64_t(field.bodyLength) +
                          field.trailingZeros + int64_t(field.tailLength);
    int64_t pad = spec.width > total ? spec.width - total : 0;
    if (spec.zero && !spec.left && zeroPadAllowed) {
        field.leadingZeros += pad;
        pad = 0;
    }
    if (!spec.left) o.PutRepeated(' ', pad);
    o.PutAscii(field.prefix, field.prefixLength);
    o.PutRepeated('0', field.leadingZeros);
    o.PutAscii(field.body, field.bodyLength);
    o.PutRepeated('0', field.trailingZeros);
    o.PutAscii(field.tail, field.tailLength);
    if (spec.left) o.PutRepeated(' ', pad);
}

// ============================================================================================
// Integers
// ============================================================================================

const char kDigitTable[] = "0123456789abcdef0123456789ABCDEF";

void PutInteger(FormatOutput& o, const ConversionSpec& spec, uint32_t conversion, va_list& args) {
    const bool isSigned = conversion == 'd' || conversion == 'i';
    int bits = spec.lengthBits;
    if (bits == -1) bits = isSigned ? 32 : 64;  // a lone 'I' is pointer-sized for unsigned forms
    if (conversion == 'p') bits = 64;
    if (bits == 0) bits = 32;
    uint64_t magnitude;
    bool negative = false;
    if (bits == 64) {
        uint64_t raw = va_arg(args, unsigned long long);
        negative = isSigned && int64_t(raw) < 0;
        magnitude = negative ? 0 - raw : raw;
    } else {
        unsigned raw = va_arg(args, unsigned);
        if (bits == 16) {
            int64_t value = isSigned ? int64_t(int16_t(raw)) : int64_t(uint16_t(raw));
            negative = value < 0;
            magnitude = uint64_t(negative ? -value : value);
        } else {
            int64_t value = isSigned ? int64_t(int32_t(raw)) : int64_t(uint32_t(raw));
            negative = value < 0;
            magnitude = uint64_t(negative ? -value : value);
        }
    }
    unsigned radix = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : 10;
    const char* digits = (conversion == 'X' || conversion == 'p') ? kDigitTable + 16 : kDigitTable;
    char body[32];
    int length = 0;
    char reversed[32];
    for (uint64_t m = magnitude; m; m /= radix) reversed[length++] = digits[m % radix];
    for (int i = 0; i < length; i++) body[i] = reversed[length - 1 - i];
    int precision = conversion == 'p' ? 16 : spec.precision < 0 ? 1 : spec.precision;
    char prefix[3];
    size_t prefixLength = 0;
    if (isSigned) {
        if (negative) prefix[prefixLength++] = '-';
        else if (spec.plus) prefix[prefixLength++] = '+';
        else if (spec.space) prefix[prefixLength++] = ' ';
    } else if (spec.alternate && conversion == 'o') {
        prefix[prefixLength++] = '0';
    } else if (spec.alternate && (conversion == 'x' || conversion == 'X')) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = char(conversion);
    }
    FieldText field;
    field.prefix = prefix;
    field.prefixLength = prefixLength;
    field.leadingZeros = precision > length ? precision - length : 0;
    field.body = body;
    field.bodyLength = size_t(length);
    PutField(o, spec, field, spec.precision < 0);
}

// ============================================================================================
// Floating point
// ============================================================================================
// Decimal digits come from std::to_chars with a precision, which rounds the exact binary value
// correctly. Our rule differs from its rounding only on an exact half a unit of the last place:
// to_chars rounds that to even, we never round it up (2.5 prints as 2). Such halves are
// recognised from the binary value and redone from one more digit, which is then exact.

// A double has no nonzero digit after this many fraction digits (2^-1074 has exactly that
// many) and no more than 767 significant digits: precisions beyond are trailing zeros.
constexpr int kExactFractionDigits = 1074;
constexpr int kExactSignificantDigits = 768;
// "d.ddd...e-324" with all the significant digits, or 309 integer digits, the point and all
// fraction digits, with one digit more for the halves.
constexpr size_t kFloatTextSize = 309 + 1 + kExactFractionDigits + 1 + 16;

// Whether v > 0 lies exactly half way between two multiples of 10^q.
bool IsHalfWayAt(double v, int q) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    const int biased = int((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & 0xFFFFFFFFFFFFFull;
    int exponent = -1074;
    if (biased) {
        mantissa |= 1ull << 52;
        exponent = biased - 1075;
    }
    if (!mantissa) return false;
    const int trailing = __builtin_ctzll(mantissa);
    mantissa >>= trailing;
    exponent += trailing;
    // v = m * 2^e with m odd, so 2v / 10^q = m * 2^(e + 1 - q) / 5^q, an odd integer exactly
    // when e = q - 1 and 5^q divides m.
    if (exponent != q - 1) return false;
    for (int i = 0; i < q; i++) {
        if (mantissa % 5) return false;
        mantissa /= 5;
    }
    return true;
}

// "ddd.ddd" of v >= 0 with `precision` <= kExactFractionDigits fraction digits (no point for
// 0) into text; returns the length.
size_t FixedDigits(double v, int precision, char* text) {
    char* end = text + kFloatTextSize;
    char* last = std::to_chars(text, end, v, std::chars_format::fixed, precision).ptr;
    if (v > 0 && IsHalfWayAt(v, -precision)) {
        // One digit more is exact and ends in the 5; dropping it rounds the half down.
        last = std::to_chars(text, end, v, std::chars_format::fixed, precision + 1).ptr - 1;
        if (precision == 0) last--;  // and the point
    }
    return size_t(last - text);
}

// The first `count` (1 to kExactSignificantDigits) significant digits of v >= 0, rounded, into
// digits (no point); returns the decimal exponent of the first digit.
int SignificantDigits(double v, int count, char* digits) {
    char text[kExactSignificantDigits + 16];
    char* const end = text + sizeof(text);
    const int precision = count - 1;
    // Reads "d.ddde+XX" back into digits and returns the exponent.
    auto split = [&](const char* last, int digitCount) {
        digits[0] = text[0];
        if (digitCount > 1) std::memcpy(digits + 1, text + 2, size_t(digitCount - 1));
        const char* p = text + (digitCount > 1 ? digitCount + 1 : 1) + 1;  // past the 'e'
        const bool negative = *p++ == '-';
        int exponent = 0;
        for (; p < last; p++) exponent = exponent * 10 + (*p - '0');
        return negative ? -exponent : exponent;
    };
    int exponent = split(std::to_chars(text, end, v, std::chars_format::scientific, precision).ptr, count);
    if (v <= 0) return 0;
    // The half may also have carried into a new leading digit (9.5 -> "1e+01").
    const bool half = IsHalfWayAt(v, exponent - precision);
    const bool carried = digits[0] == '1' && std::all_of(digits + 1, digits + count, [](char d) { return d == '0'; });
    if (half || (carried && IsHalfWayAt(v, exponent - 1 - precision))) {
        char rounded[kExactSignificantDigits];
        std::memcpy(rounded, digits, size_t(count));
        const int exactExponent = split(std::to_chars(text, end, v, std::chars_format::scientific, precision + 1).ptr, count + 1);
        if (half || exactExponent == exponent - 1) {
            exponent = exactExponent;  // the digits keep all but the final 5
        } else {
            // Not a carried half: a half one place further down, which these digits do not meet.
            std::memcpy(digits, rounded, size_t(count));
        }
    }
    return exponent;
}

// Appends the three-digit exponent "e+005" to text; returns its length.
size_t ExponentSuffix(char* text, char e, int exponent) {
    const int magnitude = exponent < 0 ? -exponent : exponent;
    text[0] = e;
    text[1] = exponent < 0 ? '-' : '+';
    text[2] = char('0' + magnitude / 100);
    text[3] = char('0' + magnitude / 10 % 10);
    text[4] = char('0' + magnitude % 10);
    return 5;
}

// The body and tail of one float conversion, with the zeros past the exact digits counted.
struct FloatText {
    char body[kFloatTextSize];
    size_t bodyLength;
    int64_t trailingZeros;
    char tail[8];
    size_t tailLength;
};

void FixedText(double v, int precision, bool point, FloatText& out) {
    const int exact = precision < kExactFractionDigits ? precision : kExactFractionDigits;
    out.bodyLength = FixedDigits(v, exact, out.body);
    out.trailingZeros = precision - exact;
    if (precision == 0 && point) out.body[out.bodyLength++] = '.';
}

// "d.ddd" and "e+XXX" from count >= 1 digits, `zeros` more of them counted only.
void LayOutExponent(const char* digits, int count, int64_t zeros, int exponent, bool point, char e,
                    FloatText& out) {
    size_t length = 0;
    out.body[length++] = digits[0];
    if (count > 1 || zeros > 0 || point) out.body[length++] = '.';
    std::memcpy(out.body + length, digits + 1, size_t(count - 1));
    out.bodyLength = length + size_t(count - 1);
    out.trailingZeros = zeros;
    out.tailLength = ExponentSuffix(out.tail, e, exponent);
}

void ExponentText(double v, int precision, bool point, char e, FloatText& out) {
    const int exact = precision < kExactSignificantDigits - 1 ? precision : kExactSignificantDigits - 1;
    char digits[kExactSignificantDigits + 1];
    int exponent = SignificantDigits(v, exact + 1, digits);
    LayOutExponent(digits, exact + 1, precision - exact, exponent, point, e, out);
}

// %g: P significant digits (0 counts as 1); with X the exponent after rounding, "f" style
// when -4 <= X < P, else "e" style; without '#' trailing zeros and a bare point go.
void GeneralText(double v, int precision, bool alternate, bool upper, FloatText& out) {
    const int significant = precision == 0 ? 1 : precision;
    const int exact = significant < kExactSignificantDigits ? significant : kExactSignificantDigits;
    char digits[kExactSignificantDigits + 1];
    const int exponent = SignificantDigits(v, exact, digits);
    const int64_t zeros = alternate ? significant - exact : 0;
    int count = exact;
    if (!alternate)
        while (count > 1 && digits[count - 1] == '0') count--;
    if (exponent < -4 || exponent >= significant) {
        LayOutExponent(digits, count, zeros, exponent, alternate, upper ? 'E' : 'e', out);
        return;
    }
    // Fixed layout of the same digits: X + 1 of them before the point (or "0.000" before them).
    size_t length = 0;
    int used = 0;
    if (exponent >= 0) {
        for (; used <= exponent; used++) out.body[length++] = used < count ? digits[used] : '0';
    } else {
        out.body[length++] = '0';
    }
    if (used < count || zeros > 0 || alternate) {
        out.body[length++] = '.';
        for (int i = exponent + 1; i < 0; i++) out.body[length++] = '0';
        for (; used < count; used++) out.body[length++] = digits[used];
    }
    out.bodyLength = length;
    out.trailingZeros = zeros;
    out.tailLength = 0;
}

// [-]0xh.hhhp±d. A double's mantissa ends after 13 hex fraction digits; zeros follow.
void HexText(double v, int precision, bool point, bool upper, FloatText& out) {
    constexpr int kExactHexDigits = 13;
    const int exact = precision < kExactHexDigits ? precision : kExactHexDigits;
    const char* digits = upper ? kDigitTable + 16 : kDigitTable;
    int exponent = 0;
    char* body = out.body + 2;
    auto generate = [&](long double m) {
        int lead = int(m);
        body[0] = digits[lead & 15];
        m -= lead;
        for (int i = 0; i < exact; i++) {
            m *= 16;
            int digit = int(m);
            body[1 + i] = digits[digit & 15];
            m -= digit;
        }
        return int(m * 16);
    };
    long double m = v;
    if (m > 0) {
        while (m >= 2) { m /= 2; exponent++; }
        while (m < 1) { m *= 2; exponent--; }
    }
    int next = generate(m);
    if (next > 8) {
        m += std::ldexp(1.0L, -4 * exact);  // one unit of the last hex place
        if (m >= 2) { m /= 2; exponent++; }
        generate(m);
    }
    out.body[0] = '0';
    out.body[1] = upper ? 'X' : 'x';
    out.bodyLength = 3;
    if (precision > 0 || point) {
        std::memmove(body + 2, body + 1, size_t(exact));
        body[1] = '.';
        out.bodyLength = 2 + 2 + size_t(exact);
    }
    out.trailingZeros = precision - exact;
    const int magnitude = exponent < 0 ? -exponent : exponent;
    out.tailLength = size_t(std::snprintf(out.tail, sizeof(out.tail), "%c%c%d", upper ? 'P' : 'p',
                                          exponent < 0 ? '-' : '+', magnitude));
}

// Infinity and NaN as the fixed "1.#INF" / "1.#QNAN" texts.
void NonFiniteText(bool nan, uint32_t conversion, int precision, bool alternate, FloatText& out) {
    static const char* const nanRows[] = {"1", "1.", "1.$", "1.#R", "1.#QO", "1.#QNB", "1.#QNAN"};
    static const char* const infRows[] = {"1", "1.", "1.$", "1.#J", "1.#IO", "1.#INF"};
    const bool general = conversion == 'g' || conversion == 'G';
    int p = general ? (precision < 0 ? 5 : precision - 1) : (precision < 0 ? 6 : precision);
    if (p < 0) p = 0;
    const char* row;
    if (p == 0) row = alternate ? "1." : "1";
    else row = nan ? nanRows[(p < 5 ? p : 5) + 1] : infRows[(p < 4 ? p : 4) + 1];
    size_t length = 0;
    if (conversion == 'a' || conversion == 'A') {
        out.body[length++] = '0';
        out.body[length++] = 'x';
    }
    const size_t rowLength = std::strlen(row);
    std::memcpy(out.body + length, row, rowLength);
    out.bodyLength = length + rowLength;
    out.trailingZeros = 0;
    out.tailLength = 0;
    if (general) return;
    // Padded with zeros to p + 2 characters (counted in 64 bits: p may be INT_MAX).
    if (p > 0 && int64_t(p) + 2 > int64_t(rowLength)) out.trailingZeros = int64_t(p) + 2 - int64_t(rowLength);
    const char* suffix = conversion == 'e' ? "e+000" : conversion == 'E' ? "E+000" : conversion == 'a' ? "p+0"
                       : conversion == 'A' ? "P+0" : "";
    out.tailLength = std::strlen(suffix);
    std::memcpy(out.tail, suffix, out.tailLength);
}

void PutFloat(FormatOutput& o, const ConversionSpec& spec, uint32_t conversion, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    const bool special = ((bits >> 52) & 0x7FF) == 0x7FF;
    const bool nan = special && (bits & 0xFFFFFFFFFFFFFull) != 0;
    const bool negative = (bits >> 63) && !nan;
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    FloatText text;
    if (special) {
        NonFiniteText(nan, conversion, spec.precision, spec.alternate, text);
    } else {
        const double magnitude = std::fabs(value);
        text.tailLength = 0;
        switch (conversion) {
        case 'f': FixedText(magnitude, precision, spec.alternate, text); break;
        case 'e':
        case 'E': ExponentText(magnitude, precision, spec.alternate, char(conversion), text); break;
        case 'g':
        case 'G': GeneralText(magnitude, precision, spec.alternate, conversion == 'G', text); break;
        default: HexText(magnitude, precision, spec.alternate, conversion == 'A', text); break;
        }
    }
    char sign[1];
    FieldText field;
    field.prefix = sign;
    if (negative) sign[field.prefixLength++] = '-';
    else if (spec.plus) sign[field.prefixLength++] = '+';
    else if (spec.space) sign[field.prefixLength++] = ' ';
    field.body = text.body;
    field.bodyLength = text.bodyLength;
    field.trailingZeros = text.trailingZeros;
    field.tail = text.tail;
    field.tailLength = text.tailLength;
    PutField(o, spec, field, true);
}

// ============================================================================================
// Characters and strings
// ============================================================================================

void PutCharacter(FormatOutput& o, const ConversionSpec& spec, int argFormat, va_list& args) {
    uint32_t raw = va_arg(args, unsigned);
    int unitSize = CharCodeUnitSize(argFormat);
    if (unitSize == 1) raw &= 0xFF;
    else if (unitSize == 2) raw &= 0xFFFF;
    uint32_t code = ConvertCharCode(raw, argFormat, o.format);
    int pad = spec.width > 1 ? spec.width - 1 : 0;
    if (!spec.left) o.PutRepeated(' ', pad);
    o.Put(code);
    if (spec.left) o.PutRepeated(' ', pad);
}

void PutString(FormatOutput& o, const ConversionSpec& spec, int argFormat, va_list& args) {
    const void* argument = va_arg(args, const void*);
    static const char nullText[] = "(null)";
    const void* text = argument;
    int textFormat = argFormat;
    if (!argument) {
        text = nullText;
        textFormat = CHARCODE_ASCII;
    }
    uint8_t stackScratch[512];
    void* heap = nullptr;
    if (textFormat != o.format) {
        size_t needed = ConvertString(text, -1, textFormat, nullptr, 0, o.format);
        uint8_t* scratch = stackScratch;
        if (needed > sizeof(stackScratch)) {
            heap = QV_ALLOC(needed);
            if (!heap) return;  // the argument is skipped
            scratch = static_cast<uint8_t*>(heap);
        }
        if (!ConvertString(text, -1, textFormat, scratch, needed, o.format)) std::memset(scratch, 0, 4);
        text = scratch;
        textFormat = o.format;
    }
    // Precision limits the characters taken; width pads by characters.
    int maxChars = spec.precision < 0 ? 0x7FFFFFFF : spec.precision;
    int chars = 0;
    const uint8_t* p = static_cast<const uint8_t*>(text);
    if (spec.width > 0) {
        for (const uint8_t* q = p; chars < maxChars; chars++) {
            int length;
            DecodeChar(q, textFormat, &length);
            if (!length || IsZeroUnit(q, o.unitSize)) break;
            q += length;
        }
    }
    int pad = spec.width > chars ? spec.width - chars : 0;
    if (!spec.left) o.PutRepeated(' ', pad);
    // Where the text's terminator is, once looked for: nothing is read past it, nor are ASCII
    // runs read past the characters a precision takes (fixed-width fields of plain text need no
    // terminator).
    const uint8_t* zero = nullptr;     // the terminator, when found
    const uint8_t* scanned = p;        // no terminator before this
    for (int i = 0; i < maxChars && !o.full;) {
        if (o.asciiBytes && p[0] && p[0] < 0x80) {
            // A run of ASCII bytes is copied whole. Each is one character, so the run takes
            // at most maxChars - i bytes, and ends at the terminator.
            size_t most = size_t(maxChars - i);
            if (scanned < p) scanned = p;
            if (!zero && size_t(scanned - p) < most) {
                scanned += strnlen(reinterpret_cast<const char*>(scanned), most - size_t(scanned - p));
                if (size_t(scanned - p) < most) zero = scanned;
            }
            if (zero && size_t(zero - p) < most) most = size_t(zero - p);
            size_t run = 0;
            for (uint64_t word; most - run >= 8; run += 8) {
                std::memcpy(&word, p + run, 8);
                if (word & 0x8080808080808080ull) break;
            }
            while (run < most && p[run] < 0x80) run++;
            const uint8_t* q = p + run;
            size_t room = size_t(o.limit - o.out);
            if (run > room) {
                std::memcpy(o.out, p, room);
                o.out += room;
                o.full = true;
                break;
            }
            std::memcpy(o.out, p, run);
            o.out += run;
            p = q;
            i += int(run);
            if (p == zero) break;
            continue;
        }
        int length;
        uint32_t code = DecodeChar(p, textFormat, &length);
        if (!length || code == 0) break;
        o.Put(code);
        p += length;
        i++;
    }
    if (spec.left) o.PutRepeated(' ', pad);
    if (heap) QV_FREE(heap);
}

inline bool IsFlag(uint32_t c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }
inline bool IsDigitCode(uint32_t c) { return c >= '0' && c <= '9'; }

// ============================================================================================
// The format string, read in place
// ============================================================================================

// A position in the format string, read unit by unit in the format's byte order. The syntax of
// a conversion is all ASCII, and a unit below 0x80 is a whole character in every format, so
// the parser compares units; other characters are decoded whole when they are written out.
template <int UnitSize, bool BigEndian>
struct FormatCursor {
    const uint8_t* p;
    int format;

    // The unit `ahead` units on; callers look ahead only past units that are not the terminator.
    uint32_t operator[](int ahead) const {
        const uint8_t* q = p + ahead * UnitSize;
        if constexpr (UnitSize == 1) return q[0];
        else if constexpr (UnitSize == 2) return LoadUnit16(q, BigEndian);
        else return LoadUnit32(q, BigEndian);
    }
    uint32_t operator*() const { return (*this)[0]; }
    FormatCursor& operator++() {
        p += UnitSize;
        return *this;
    }
    // Writes the character at the cursor as ordinary text and steps over it. Returns false at
    // the terminator or at an invalid or cut character, where the format string ends.
    bool PutCharacter(FormatOutput& o) {
        uint32_t unit = **this;
        if (unit < 0x80) {
            if (!unit) return false;
            o.Put(unit);
            p += UnitSize;
            return true;
        }
        int length;
        uint32_t code = DecodeChar(p, format, &length);
        if (!length || !code) return false;
        o.Put(code);
        p += length;
        return true;
    }
};

// Reads digits into a non-negative int, saturating.
template <typename Cursor>
int ReadNumber(Cursor& c) {
    int64_t value = 0;
    for (; IsDigitCode(*c); ++c) {
        value = value * 10 + (*c - '0');
        if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    }
    return int(value);
}

// Parses and expands the format string until its end or until the destination is full.
template <typename Cursor>
void FormatLoop(FormatOutput& o, Cursor c, int stringFormat, int otherFormat, va_list& args) {
    while (!o.full) {
        if (*c != '%') {
            if (!c.PutCharacter(o)) break;
            continue;
        }
        ++c;
        if (*c == '%') {
            o.Put('%');
            ++c;
            continue;
        }
        ConversionSpec spec = {false, false, false, false, false, 0, -1, 0};
        for (; IsFlag(*c); ++c) {
            if (*c == '-') spec.left = true;
            else if (*c == '+') spec.plus = true;
            else if (*c == ' ') spec.space = true;
            else if (*c == '#') spec.alternate = true;
            else spec.zero = true;
        }
        bool abandoned = false;
        if (*c == '*') {
            int width = va_arg(args, int);
            if (width < 0) {
                spec.left = true;
                width = width == int(0x80000000) ? 0x7FFFFFFF : -width;
            }
            spec.width = width;
            ++c;
        } else {
            spec.width = ReadNumber(c);
        }
        if (*c == '.') {
            ++c;
            if (*c == '*') {
                int precision = va_arg(args, int);
                spec.precision = precision < 0 ? -1 : precision;
                ++c;
            } else {
                spec.precision = ReadNumber(c);
            }
        }
        if (IsFlag(*c) || *c == '.') abandoned = true;
        // Length modifiers.
        if (!abandoned) {
            if (*c == 'h') { spec.lengthBits = 16; ++c; }
            else if (*c == 'l') {
                ++c;
                if (*c == 'l') { spec.lengthBits = 64; ++c; }
                else spec.lengthBits = 32;
            } else if (*c == 'w') { spec.lengthBits = 32; ++c; }
            else if (*c == 'I') {
                ++c;
                if (c[0] == '3' && c[1] == '2') { spec.lengthBits = 32; ++c; ++c; }
                else if (c[0] == '6' && c[1] == '4') { spec.lengthBits = 64; ++c; ++c; }
                else spec.lengthBits = -1;
            }
            if (spec.lengthBits != 0 && (IsDigitCode(*c) || *c == '.' || *c == '*')) abandoned = true;
        }
        if (!abandoned) {
            uint32_t conversion = *c;
            switch (conversion) {
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'p':
                PutInteger(o, spec, conversion, args);
                break;
            case 'c': PutCharacter(o, spec, stringFormat, args); break;
            case 'C': PutCharacter(o, spec, otherFormat, args); break;
            case 's': PutString(o, spec, stringFormat, args); break;
            case 'S': PutString(o, spec, otherFormat, args); break;
            case 'e': case 'E': case 'f': case 'g': case 'G': case 'a': case 'A':
                PutFloat(o, spec, conversion, va_arg(args, double));
                break;
            case 'n': case 'Z': break;
            default: abandoned = true; break;
            }
            if (!abandoned) {
                ++c;
                continue;
            }
        }
        // An abandoned conversion writes nothing; the offending character is ordinary text.
        if (!c.PutCharacter(o)) break;
    }
}

// The formatter over an argument list the caller owns. The variadic fronts hand in their own
// list, so the list is not copied: copying it right after va_start stalls on the fresh stores.
int FormatWithArgs(int destFormat, int wideMode, int narrowArgFormat, int wideArgFormat, void* destination,
                   size_t destUnits, const void* formatString, va_list* args) {
    const int unitSize = UnitSizeOf(destFormat);
    if (unitSize < 0 || !destination || !formatString) return 0;
    const size_t maxUnits = SIZE_MAX / 8;
    if (destUnits > maxUnits) destUnits = maxUnits;
    const size_t destBytes = destUnits * size_t(unitSize);
    if (destBytes < size_t(unitSize)) return 0;  // not even the terminator fits

    FormatOutput o;
    o.start = o.out = static_cast<uint8_t*>(destination);
    o.limit = o.start + destBytes - unitSize;
    o.format = destFormat;
    o.unitSize = unitSize;
    o.asciiBytes = unitSize == 1;
    o.full = false;
    const int stringFormat = wideMode ? wideArgFormat : narrowArgFormat;
    const int otherFormat = wideMode ? narrowArgFormat : wideArgFormat;
    const uint8_t* text = static_cast<const uint8_t*>(formatString);
    switch (destFormat) {
    case CHARCODE_UTF16LE: FormatLoop(o, FormatCursor<2, false>{text, destFormat}, stringFormat, otherFormat, *args); break;
    case CHARCODE_UTF16BE: FormatLoop(o, FormatCursor<2, true>{text, destFormat}, stringFormat, otherFormat, *args); break;
    case CHARCODE_UTF32LE: FormatLoop(o, FormatCursor<4, false>{text, destFormat}, stringFormat, otherFormat, *args); break;
    case CHARCODE_UTF32BE: FormatLoop(o, FormatCursor<4, true>{text, destFormat}, stringFormat, otherFormat, *args); break;
    default: FormatLoop(o, FormatCursor<1, false>{text, destFormat}, stringFormat, otherFormat, *args); break;
    }
    for (int i = 0; i < unitSize; i++) o.out[i] = 0;
    return int((o.out - o.start) / unitSize);
}

}  // namespace

// ============================================================================================
// The formatter
// ============================================================================================

int FormatStringV(int destFormat, int wideMode, int narrowArgFormat, int wideArgFormat, void* destination,
                  size_t destUnits, const void* formatString, va_list argList) {
    va_list args;
    va_copy(args, argList);
    int result = FormatWithArgs(destFormat, wideMode, narrowArgFormat, wideArgFormat, destination, destUnits,
                                formatString, &args);
    va_end(args);
    return result;
}

int FormatString(int destFormat, int wideMode, int narrowArgFormat, int wideArgFormat, void* dest, size_t destUnits,
                 const void* format, ...) {
    va_list args;
    va_start(args, format);
    int result = FormatWithArgs(destFormat, wideMode, narrowArgFormat, wideArgFormat, dest, destUnits, format, &args);
    va_end(args);
    return result;
}

// ---- narrow and wide fronts ----

constexpr size_t kUnlimitedUnits = 2147483647;

int FormatStringNarrowV(char* dest, size_t destUnits, const char* format, va_list args) {
    const int narrow = ResolveNarrowFormat();
    return FormatStringV(narrow, 0, narrow, ResolveWideFormat(), dest, destUnits, format, args);
}

int FormatStringNarrow(char* dest, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int narrow = ResolveNarrowFormat();
    int result = FormatWithArgs(narrow, 0, narrow, ResolveWideFormat(), dest, kUnlimitedUnits, format, &args);
    va_end(args);
    return result;
}

int FormatStringNarrowN(char* dest, size_t destUnits, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int narrow = ResolveNarrowFormat();
    int result = FormatWithArgs(narrow, 0, narrow, ResolveWideFormat(), dest, destUnits, format, &args);
    va_end(args);
    return result;
}

int FormatStringWideV(char16_t* dest, size_t destUnits, const char16_t* format, va_list args) {
    const int wide = ResolveWideFormat();
    return FormatStringV(wide, 1, ResolveNarrowFormat(), wide, dest, destUnits, format, args);
}

int FormatStringWide(char16_t* dest, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int wide = ResolveWideFormat();
    int result = FormatWithArgs(wide, 1, ResolveNarrowFormat(), wide, dest, kUnlimitedUnits, format, &args);
    va_end(args);
    return result;
}

int FormatStringWideN(char16_t* dest, size_t destUnits, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int wide = ResolveWideFormat();
    int result = FormatWithArgs(wide, 1, ResolveNarrowFormat(), wide, dest, destUnits, format, &args);
    va_end(args);
    return result;
}
