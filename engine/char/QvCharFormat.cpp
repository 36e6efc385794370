// The engine's printf-style formatter: output in any format, string and character arguments in
// the narrow or wide argument format, Windows-style length modifiers and float texts.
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
    void PutRepeated(uint32_t code, int count) {
        for (int i = 0; i < count && !full; i++) Put(code);
    }
};

struct ConversionSpec {
    bool left, plus, space, alternate, zero;
    int width;      // 0 when not given
    int precision;  // -1 when not given
    int lengthBits; // 0 default, 16, 32, 64; -1 for a lone 'I'
};

// Emits prefix (sign, "0x") + zeros + body with the width applied.
void PutPadded(FormatOutput& o, const ConversionSpec& spec, const char* prefix, size_t prefixLength, int zeros,
               const char* body, size_t bodyLength, bool zeroPadAllowed) {
    int total = int(prefixLength + bodyLength) + zeros;
    int pad = spec.width > total ? spec.width - total : 0;
    if (spec.zero && !spec.left && zeroPadAllowed) {
        zeros += pad;
        pad = 0;
    }
    if (!spec.left) o.PutRepeated(' ', pad);
    o.PutAscii(prefix, prefixLength);
    o.PutRepeated('0', zeros);
    o.PutAscii(body, bodyLength);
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
    int zeros = precision > length ? precision - length : 0;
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
    PutPadded(o, spec, prefix, prefixLength, zeros, body, size_t(length), spec.precision < 0);
}

// ============================================================================================
// Floating point
// ============================================================================================

// v * 10^power by repeated multiplication or division.
long double ScaleByTen(long double v, int power) {
    for (; power > 0; power--) v *= 10;
    for (; power < 0; power++) v /= 10;
    return v;
}

// Decimal exponent of the leading digit of v > 0.
int DecimalExponent(long double v) {
    int exponent = 0;
    // Big steps first so that 1e300 does not take 300 divisions.
    while (v >= 1e32L) { v /= 1e32L; exponent += 32; }
    while (v < 1e-32L) { v *= 1e32L; exponent -= 32; }
    while (v >= 10) { v /= 10; exponent++; }
    while (v < 1) { v *= 10; exponent--; }
    return exponent;
}

// `count` digits of v starting at weight 10^first into out. Returns whether the digits after
// them round the last one up: a following 6-9 does, and so does a 5 with anything after it.
// An exact 5 does not (2.5 prints as 2 with no fraction digits).
// Integer part of 0 <= m < 11 without the x87 rounding-mode switch a plain cast costs.
inline int DigitOf(long double m) {
    int digit = int(double(m));
    if (digit > m) digit--;  // the double may have rounded up to the next integer
    return digit;
}
inline int DigitOf(double m) { return int(m); }

// `count` digits of m (scaled so that its first digit is the units digit) into out. Returns
// whether the digits after them round the last one up: a following 6-9 does, and so does a 5
// with anything after it. An exact 5 does not (2.5 prints as 2 with no fraction digits).
// `noise` is the error the arithmetic may have piled up in the remainder: a 5 followed only by
// that much is taken as an exact 5.
template <typename Real>
bool TakeDigits(Real m, int count, char* out, Real noise) {
    for (int i = 0; i < count; i++) {
        int digit = DigitOf(m);
        digit = digit < 0 ? 0 : digit > 9 ? 9 : digit;
        out[i] = char('0' + digit);
        m = (m - digit) * 10;
    }
    int next = DigitOf(m);
    next = next < 0 ? 0 : next > 9 ? 9 : next;
    return next > 5 || (next == 5 && m - next > noise);
}

// `count` digits of v starting at weight 10^first into out; see TakeDigits for the result.
// Short outputs of moderate numbers use doubles scaled once by an exact power of ten (fast and
// exact enough for 15 digits); everything else uses long doubles and repeated scaling.
bool GenerateDigits(long double v, int first, int count, char* out) {
    static const double exactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (count <= 15 && first >= -22 && first <= 22) {
        double m = first >= 0 ? double(v) / exactPowers[first] : double(v) * exactPowers[-first];
        return TakeDigits(m, count, out, 4e-16 * exactPowers[count + 1]);
    }
    return TakeDigits(ScaleByTen(v, -first), count, out, 0.0L);
}

// Digits of v > 0 from weight 10^first (first = firstOf(exponent of the leading digit)) down
// to 10^last. Rounding up adds one unit of the last place; the carry is done on the digits
// themselves, which is exact where adding to v and generating again could pick up noise.
// Returns the count; *first gets the weight of the first digit.
template <typename FirstOf>
int RoundedDigits(long double v, int last, FirstOf firstOf, char* out, int* first) {
    *first = firstOf(DecimalExponent(v));
    int count = *first - last + 1;
    if (count < 0) return 0;
    if (GenerateDigits(v, *first, count, out)) {
        int i = count - 1;
        for (; i >= 0 && out[i] == '9'; i--) out[i] = '0';
        if (i >= 0) {
            out[i]++;
        } else {  // 99.9 -> 100.0: one more leading digit
            std::memmove(out + 1, out, size_t(count));
            out[0] = '1';
            (*first)++;
            count++;
        }
    }
    return count;
}

// Writes "d.ddd" for e style or "ddd.ddd" for f style into text; returns the length.
size_t FixedText(long double v, int precision, bool point, char* text) {
    char* digits = text + 1;  // room to shift nothing; digits are written in place
    int first;
    int count = v > 0 ? RoundedDigits(v, -precision, [](int x) { return x > 0 ? x : 0; }, digits, &first) : 0;
    if (v <= 0 || count <= 0) {
        first = 0;
        count = precision + 1;
        std::memset(digits, '0', size_t(count));
    }
    int integerDigits = first + 1;
    size_t length = 0;
    for (int i = 0; i < integerDigits; i++) text[length++] = digits[i];
    if (precision > 0 || point) text[length++] = '.';
    for (int i = integerDigits; i < count; i++) text[length++] = digits[i];
    return length;
}

size_t ExponentText(long double v, int precision, bool point, char* text, char e) {
    char* digits = text + 1;
    int exponent = 0;
    if (v > 0) {
        int x = DecimalExponent(v);
        RoundedDigits(v, x - precision, [&](int lead) { return lead; }, digits, &exponent);
    } else {
        std::memset(digits, '0', size_t(precision + 1));
    }
    size_t length = 0;
    text[length++] = digits[0];
    if (precision > 0 || point) text[length++] = '.';
    std::memmove(text + length, digits + 1, size_t(precision));
    length += size_t(precision);
    length += size_t(std::snprintf(text + length, 8, "%c%c%03d", e, exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent));
    return length;
}

// The rounding rule applied to RoundedDigits relies on the exponent of the leading digit; %g
// needs it after rounding to P significant digits.
int ExponentAfterRounding(long double v, int significant, char* scratch) {
    if (v <= 0) return 0;
    int x = DecimalExponent(v);
    int exponent;
    RoundedDigits(v, x - significant + 1, [](int lead) { return lead; }, scratch, &exponent);
    return exponent;
}

size_t GeneralText(long double v, int precision, bool alternate, char* text, char* scratch, bool upper) {
    int p = precision == 0 ? 1 : precision;
    int x = ExponentAfterRounding(v, p, scratch);
    size_t length;
    if (x >= -4 && x < p) length = FixedText(v, p - 1 - x, alternate, text);
    else length = ExponentText(v, p - 1, alternate, text, upper ? 'E' : 'e');
    if (alternate) return length;
    // Drop trailing zeros of the fraction, and the point when nothing follows it.
    char* point = static_cast<char*>(std::memchr(text, '.', length));
    if (!point) return length;
    char* exponentStart = static_cast<char*>(std::memchr(text, upper ? 'E' : 'e', length));
    size_t mantissaEnd = exponentStart ? size_t(exponentStart - text) : length;
    size_t end = mantissaEnd;
    while (end > size_t(point - text) + 1 && text[end - 1] == '0') end--;
    if (end == size_t(point - text) + 1) end--;
    std::memmove(text + end, text + mantissaEnd, length - mantissaEnd);
    return end + (length - mantissaEnd);
}

size_t HexText(long double v, int precision, bool point, char* text, bool upper) {
    const char* digits = upper ? kDigitTable + 16 : kDigitTable;
    int exponent = 0;
    char* body = text + 2;
    auto generate = [&](long double m) {
        int lead = int(m);
        body[0] = digits[lead & 15];
        m -= lead;
        for (int i = 0; i < precision; i++) {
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
        m += std::ldexp(1.0L, -4 * precision);  // one unit of the last hex place
        if (m >= 2) { m /= 2; exponent++; }
        generate(m);
    }
    text[0] = '0';
    text[1] = upper ? 'X' : 'x';
    size_t length = 3;
    if (precision > 0 || point) {
        std::memmove(body + 2, body + 1, size_t(precision));
        body[1] = '.';
        length = 2 + 2 + size_t(precision);
    }
    length += size_t(std::snprintf(text + length, 16, "%c%c%d", upper ? 'P' : 'p', exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent));
    return length;
}

// Infinity and NaN as the fixed "1.#INF" / "1.#QNAN" texts.
size_t NonFiniteText(bool nan, uint32_t conversion, int precision, bool alternate, char* text) {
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
        text[length++] = '0';
        text[length++] = 'x';
    }
    size_t rowLength = std::strlen(row);
    std::memcpy(text + length, row, rowLength);
    length += rowLength;
    if (general) return length;
    for (size_t padded = rowLength; p > 0 && padded < size_t(p) + 2; padded++) text[length++] = '0';
    if (conversion == 'e') { std::memcpy(text + length, "e+000", 5); length += 5; }
    if (conversion == 'E') { std::memcpy(text + length, "E+000", 5); length += 5; }
    if (conversion == 'a') { std::memcpy(text + length, "p+0", 3); length += 3; }
    if (conversion == 'A') { std::memcpy(text + length, "P+0", 3); length += 3; }
    return length;
}

void PutFloat(FormatOutput& o, const ConversionSpec& spec, uint32_t conversion, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    const bool special = ((bits >> 52) & 0x7FF) == 0x7FF;
    const bool nan = special && (bits & 0xFFFFFFFFFFFFFull) != 0;
    const bool negative = (bits >> 63) && !nan;
    int precision = spec.precision < 0 ? 6 : spec.precision;
    // Room for every digit of the largest double in f style plus the precision.
    char stackText[1024 + 400];
    char stackScratch[1024 + 400];
    char* text = stackText;
    char* scratch = stackScratch;
    void* heap = nullptr;
    if (precision > 1023) {
        heap = QV_ALLOC(2 * (size_t(precision) + 400));
        if (heap) {
            text = static_cast<char*>(heap);
            scratch = text + precision + 400;
        } else {
            precision = 1024;
        }
    }
    size_t length;
    if (special) {
        length = NonFiniteText(nan, conversion, spec.precision, spec.alternate, text);
    } else {
        long double magnitude = std::fabs(static_cast<long double>(value));
        switch (conversion) {
        case 'f': length = FixedText(magnitude, precision, spec.alternate, text); break;
        case 'e':
        case 'E': length = ExponentText(magnitude, precision, spec.alternate, text, char(conversion)); break;
        case 'g':
        case 'G': length = GeneralText(magnitude, precision, spec.alternate, text, scratch, conversion == 'G'); break;
        default: length = HexText(magnitude, precision, spec.alternate, text, conversion == 'A'); break;
        }
    }
    char sign[1];
    size_t signLength = 0;
    if (negative) sign[signLength++] = '-';
    else if (spec.plus) sign[signLength++] = '+';
    else if (spec.space) sign[signLength++] = ' ';
    PutPadded(o, spec, sign, signLength, 0, text, length, true);
    if (heap) QV_FREE(heap);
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
