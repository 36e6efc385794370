// The C-like string family (format first, with narrow and wide wrappers), IntToString and the
// number parsers.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "engine/char/QvCharPrivate.h"
#include "engine/core/QvMemory.h"

namespace {

// Units before the terminator, looking at no more than maxUnits (SIZE_MAX: no limit); returns
// maxUnits when there is no terminator within them.
size_t UnitsBeforeTerminator(const uint8_t* s, int unitSize, size_t maxUnits) {
    // One-byte units go to the library scans. The unlimited case needs strlen, because SIZE_MAX
    // only means "no limit" here and is not a real buffer length for memchr.
    if (unitSize == 1) {
        if (maxUnits == SIZE_MAX) return std::strlen(reinterpret_cast<const char*>(s));
        const void* zero = std::memchr(s, 0, maxUnits);
        return zero ? size_t(static_cast<const uint8_t*>(zero) - s) : maxUnits;
    }
    // Wider units are tested whole and at unit steps, since a single zero byte is no terminator:
    // 'A' in UTF-16LE is 41 00. The limit is checked before the unit is read, so nothing at or
    // past maxUnits is touched.
    size_t units = 0;
    while (units < maxUnits && !IsZeroUnit(s + units * unitSize, unitSize)) units++;
    return units;
}

inline const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }
inline uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

// Decodes one character for comparison and search: an invalid character reads as the end.
inline uint32_t NextChar(const uint8_t* p, int format, int* length) {
    uint32_t code = DecodeChar(p, format, length);
    // Length 0 marks an invalid character. Turning it into code 0 lets the scanning loops stop
    // there; otherwise they would advance by zero bytes and never finish.
    if (*length == 0) code = 0;
    return code;
}

}  // namespace

// ============================================================================================
// Length, copy, append
// ============================================================================================

size_t StringLength(int format, const void* s) {
    // The result counts code units, not characters or bytes, so callers multiply by the unit size
    // to get an offset. An unknown format or a null string gives 0.
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !s) return 0;
    return UnitsBeforeTerminator(Bytes(s), unitSize, SIZE_MAX);
}

// Copies the terminator along with the text and has no size check, so dest must hold the source
// length plus one unit. The length is measured before anything is written and memmove does the
// copy, so the two ranges may overlap.
void StringCopy(int format, void* dest, const void* src) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !dest || !src) return;
    size_t units = UnitsBeforeTerminator(Bytes(src), unitSize, SIZE_MAX);
    std::memmove(dest, src, (units + 1) * unitSize);
}

// Cuts the source to fit and always terminates, provided dest has room for at least one unit; with
// less, dest is left untouched.
void StringCopyBounded(int format, void* dest, size_t destBytes, const void* src) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !dest || !src || destBytes < size_t(unitSize)) return;
    // One unit is held back for the terminator. With 7 bytes and 2-byte units, 7 / 2 - 1 = 2 units
    // of text fit, the terminator takes bytes 4 and 5, and byte 6 is not written. The size check
    // above keeps this subtraction from going below zero.
    size_t room = destBytes / unitSize - 1;
    size_t units = UnitsBeforeTerminator(Bytes(src), unitSize, room);
    std::memmove(dest, src, units * unitSize);
    // Written separately because a shortened source has no terminator at this position to copy.
    std::memset(Bytes(dest) + units * unitSize, 0, size_t(unitSize));
}

void StringAppend(int format, void* dest, const void* src) {
    if (!dest) return;
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0) return;
    // StringCopy writes over the old terminator and brings a new one. It also does the null check
    // on src, in which case dest stays as it was.
    StringCopy(format, Bytes(dest) + StringLength(format, dest) * unitSize, src);
}

// destBytes is the size of the whole destination buffer, including the text already in it, not the
// space left.
void StringAppendBounded(int format, void* dest, size_t destBytes, const void* src) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !dest || !src || destBytes < size_t(unitSize)) return;
    size_t capacity = destBytes / unitSize;
    // The scan stops at the buffer's capacity, so a dest without a terminator yields used ==
    // capacity and is rejected by the next test instead of being read past its end.
    size_t used = UnitsBeforeTerminator(Bytes(dest), unitSize, capacity);
    if (used + 1 >= capacity) return;  // full (or not even terminated within its size)
    // Passes on only what remains. With 8 bytes, 2-byte units and one unit used, 6 bytes are left,
    // which is two more units plus the terminator.
    StringCopyBounded(format, Bytes(dest) + used * unitSize, destBytes - used * unitSize, src);
}

// ============================================================================================
// Comparison
// ============================================================================================

// Compares at most maxUnits units (SIZE_MAX: up to the terminators).
static int CompareUnits(int format, const void* a, const void* b, size_t maxUnits) {
    // An unknown format or a null argument gives 0, the same answer as equal strings, so callers
    // that must tell these apart have to check first.
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !a || !b) return 0;
    const uint8_t* pa = Bytes(a);
    const uint8_t* pb = Bytes(b);
    for (size_t i = 0; i < maxUnits; i++, pa += unitSize, pb += unitSize) {
        // Units are loaded by the format's byte order, so big-endian and little-endian text sort
        // the same way, by unsigned unit value. The order is by unit, not by decoded character.
        uint32_t ua = LoadUnit(pa, format);
        uint32_t ub = LoadUnit(pb, format);
        if (ua != ub) return ua < ub ? -1 : 1;
        // The units are equal at this point, so a zero here ends both strings at once. A shorter
        // string has already lost above, its zero being less than the other's unit.
        if (ua == 0) break;
    }
    return 0;
}

int StringCompare(int format, const void* a, const void* b) { return CompareUnits(format, a, b, SIZE_MAX); }
// The limit n counts code units, and n = 0 compares as equal.
int StringCompareN(int format, const void* a, const void* b, size_t n) { return CompareUnits(format, a, b, n); }

int StringCompareAscii(int format, const void* a, const char* b) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !a || !b) return 0;
    const uint8_t* pa = Bytes(a);
    for (size_t i = 0;; i++, pa += unitSize) {
        uint32_t ua = LoadUnit(pa, format);
        // The cast keeps bytes from 0x80 up positive, so they compare as 128 to 255 where a signed
        // char would give negative values. Each byte of b is matched against one whole unit of a.
        uint32_t ub = uint8_t(b[i]);
        if (ua != ub) return ua < ub ? -1 : 1;
        if (ua == 0) return 0;
    }
}

// Works on decoded characters instead of units and folds just a to z, so accented and other
// letters must match exactly. An invalid character counts as the end of its string.
int StringCompareNoCase(int format, const void* a, const void* b) {
    if (CharCodeUnitSize(format) < 0 || !a || !b) return 0;
    const uint8_t* pa = Bytes(a);
    const uint8_t* pb = Bytes(b);
    for (;;) {
        int la, lb;
        uint32_t ca = NextChar(pa, format, &la);
        uint32_t cb = NextChar(pb, format, &lb);
        // Folding goes to upper case, which affects the order as well as equality: '_' (0x5F)
        // sorts after 'a', because 'a' is compared as 'A' (0x41).
        if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
        if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
        // The same code value stored in a different number of bytes does not count as equal; the
        // shorter encoding sorts first.
        if (la != lb) return la < lb ? -1 : 1;
        pa += la;
        pb += lb;
    }
}

// ============================================================================================
// Counted copies
// ============================================================================================

void StringCopyN(int format, void* dest, const void* src, size_t n) {
    // Follows strncpy: exactly n units are written, with zeros after a short source, and no
    // terminator is added when the source has n units or more. With n = 5 and "abc", three units
    // are copied and two are zeroed.
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !dest || !src) return;
    size_t units = UnitsBeforeTerminator(Bytes(src), unitSize, n);
    std::memmove(dest, src, units * unitSize);
    std::memset(Bytes(dest) + units * unitSize, 0, (n - units) * unitSize);
}

void StringCopyNBounded(int format, void* dest, size_t destBytes, const void* src, size_t n) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0) return;
    // Capacity is in whole units, so a buffer smaller than one unit gives 0 and nothing is
    // written. No unit is reserved for a terminator, so a source that fills the buffer leaves it
    // unterminated. Null pointers are caught by StringCopyN.
    size_t capacity = destBytes / unitSize;
    StringCopyN(format, dest, src, n < capacity ? n : capacity);
}

// ============================================================================================
// Search and case
// ============================================================================================

const void* StringFindChar(int format, const void* s, uint32_t code) {
    if (CharCodeUnitSize(format) < 0 || !s) return nullptr;
    const uint8_t* p = Bytes(s);
    for (;;) {
        int length;
        uint32_t c = NextChar(p, format, &length);
        // A zero length means the scan stopped at an invalid character, so a search for 0 returns
        // null there instead of reporting it as the terminator.
        if (c == code) return length ? p : nullptr;  // 0 finds the terminator, as strchr does
        if (c == 0) return nullptr;
        p += length;
    }
}

const void* StringFindLastChar(int format, const void* s, uint32_t code) {
    if (CharCodeUnitSize(format) < 0 || !s) return nullptr;
    const uint8_t* p = Bytes(s);
    const uint8_t* found = nullptr;
    for (;;) {
        int length;
        uint32_t c = NextChar(p, format, &length);
        // Tested before the end check so that a search for 0 can return the terminator. If the
        // scan stops at an invalid character, the last match before it is returned.
        if (c == code && length) found = p;
        if (c == 0) return found;
        p += length;
    }
}

const void* StringFindString(int format, const void* s, const void* needle) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !s || !needle) return nullptr;
    const uint8_t* haystack = Bytes(s);
    size_t haystackUnits = UnitsBeforeTerminator(haystack, unitSize, SIZE_MAX);
    size_t needleUnits = UnitsBeforeTerminator(Bytes(needle), unitSize, SIZE_MAX);
    // An empty haystack never matches, even with an empty needle, while an empty needle matches at
    // the start of any other string. Rejecting longer needles here also lets the loop run without
    // looking past the terminator.
    if (haystackUnits == 0 || needleUnits > haystackUnits) return nullptr;
    const size_t needleBytes = needleUnits * unitSize;
    for (size_t i = 0; i + needleUnits <= haystackUnits; i++)
        if (std::memcmp(haystack + i * unitSize, needle, needleBytes) == 0) return haystack + i * unitSize;
    return nullptr;
}

// Rewrites the string in place and returns the same pointer. The range first to last picks which
// letters change, so one loop serves both directions. Changing stops at the terminator or at an
// invalid character, leaving the rest as it was.
static void* ChangeCase(int format, void* s, uint32_t first, uint32_t last) {
    if (CharCodeUnitSize(format) < 0 || !s) return s;
    uint8_t* p = Bytes(s);
    for (;;) {
        int length;
        uint32_t c = NextChar(p, format, &length);
        if (c == 0) break;
        // Upper and lower case ASCII letters differ only in bit 0x20: 'a' 0x61 becomes 'A' 0x41
        // and the reverse. The new letter gets exactly the bytes of the old one, so the following
        // text does not move.
        if (c >= first && c <= last) EncodeChar(c ^ 0x20, format, p, size_t(length));
        p += length;
    }
    return s;
}

void* StringToUpper(int format, void* s) { return ChangeCase(format, s, 'a', 'z'); }
void* StringToLower(int format, void* s) { return ChangeCase(format, s, 'A', 'Z'); }

// ============================================================================================
// Numbers
// ============================================================================================

void IntToString(int format, int64_t value, void* buffer, int radix) {
    // The buffer size is not passed in, so the caller must leave room for the worst case: radix 2
    // can need a sign, 64 digits and a terminator. A radix outside 2 to 36 leaves the buffer
    // untouched.
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !buffer || radix < 2 || radix > 36) return;
    uint8_t* out = Bytes(buffer);
    // Negating in unsigned arithmetic also handles the smallest int64_t, whose magnitude 2^63 does
    // not fit the signed type.
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    if (value < 0) out += EncodeCharUnbounded('-', format, out);
    char scratch[512];
    // Digits come out lowest first and are then written in reverse. For 255 in radix 16 the
    // scratch holds "ff"; for 10 in radix 2 it holds "0101" and the output is "1010". The do loop
    // makes zero print as "0".
    int count = 0;
    do {
        unsigned digit = unsigned(magnitude % unsigned(radix));
        scratch[count++] = char(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        magnitude /= unsigned(radix);
    } while (magnitude);
    while (count > 0) out += EncodeCharUnbounded(uint8_t(scratch[--count]), format, out);
    std::memset(out, 0, size_t(unitSize));
}

namespace {

inline bool IsParseSpace(uint32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
inline bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Code values of a string for parsing: a stack buffer, or the heap beyond 4096 bytes.
struct ParseInput {
    // May be what codes points to, so a ParseInput has to stay where it was built; a copy would
    // point into the old object and free the heap block twice.
    uint32_t stack[1024];
    void* heap;
    const uint32_t* codes;
    ParseInput(int format, const void* s) : heap(nullptr) {
        static const uint32_t empty = 0;
        // A null string or unknown format parses as an empty string and so gives zero, whereas
        // codes is null only when the expansion fails, which the parsers report as -1.
        codes = &empty;
        if (s && CharCodeUnitSize(format) > 0) codes = ExpandToCodePoints(s, format, stack, sizeof(stack), &heap);
    }
    ~ParseInput() {
        if (heap) QV_FREE(heap);
    }
};

// Skips white space and a sign; returns the position of the first digit candidate.
const uint32_t* SkipSpaceAndSign(const uint32_t* c, bool* negative) {
    while (IsParseSpace(*c)) c++;
    *negative = false;
    // Takes at most one sign. In "--5" the second minus is not a digit, so the number parsers see
    // no digits and return zero.
    if (*c == '-' || *c == '+') *negative = *c++ == '-';
    return c;
}

}  // namespace

int StringToInt(int format, const void* s) {
    ParseInput input(format, s);
    if (!input.codes) return -1;
    bool negative;
    const uint32_t* c = SkipSpaceAndSign(input.codes, &negative);
    // The negative range reaches one further, so "-2147483648" is exact while "2147483648" becomes
    // 2147483647. Clamping at each digit keeps the 64-bit magnitude far from overflow however long
    // the input is.
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t magnitude = 0;
    for (; IsDigit(*c); c++) {
        magnitude = magnitude * 10 + (*c - '0');
        if (magnitude > limit) magnitude = limit;  // saturates and stays there
    }
    return negative ? int(-int64_t(magnitude)) : int(magnitude);
}

// Unlike StringToInt this does not clamp: the value wraps modulo 2^64, so "18446744073709551615"
// gives -1. Parsing ends at the first character that is not a digit.
int64_t StringToInt64(int format, const void* s) {
    ParseInput input(format, s);
    if (!input.codes) return -1;
    bool negative;
    const uint32_t* c = SkipSpaceAndSign(input.codes, &negative);
    uint64_t magnitude = 0;
    int digits = 0;
    for (; IsDigit(*c); c++, digits++) magnitude = magnitude * 10 + (*c - '0');  // wraps
    // Leading zeros count towards this limit too. The -1 is also a valid result, so it cannot be
    // told apart from a parsed "-1".
    if (digits >= 256) return -1;
    return int64_t(negative ? 0 - magnitude : magnitude);
}

double StringToDouble(int format, const void* s) {
    ParseInput input(format, s);
    if (!input.codes) return -1.0;
    bool negative;
    const uint32_t* c = SkipSpaceAndSign(input.codes, &negative);
    // The digits are gathered into a plain decimal text and converted once, which rounds
    // correctly instead of piling up a rounding error per digit and per exponent step.
    char text[4 + 255 + 1 + 255 + 2 + 8 + 1];
    // The longest text is a sign, 255 digits, a point, 255 digits, an exponent such as e+99999 and
    // the terminator, 520 bytes in all, which fits the array. Raising a digit cap means enlarging
    // the array as well.
    size_t length = 0;
    int integerDigits = 0, fractionDigits = 0;
    text[length++] = negative ? '-' : '+';
    for (; IsDigit(*c); c++)
        if (integerDigits < 255) { text[length++] = char(*c); integerDigits++; }
    if (*c == '.') {
        text[length++] = '.';
        for (c++; IsDigit(*c); c++)
            if (fractionDigits < 255) { text[length++] = char(*c); fractionDigits++; }
    }
    // Input without any digit, such as ".", "-" or "inf", ends here with 0.0. One side of the
    // point is enough, so ".5" and "5." go on.
    if (integerDigits + fractionDigits == 0) return 0.0;
    if (*c == 'e' || *c == 'E') {
        c++;
        bool negativeExponent = false;
        if (*c == '+' || *c == '-') negativeExponent = *c++ == '-';
        // An exponent mark without digits keeps this zero, so "1e" is converted as "1e+0" and
        // gives 1.
        int64_t exponent = 0;
        for (int digits = 0; IsDigit(*c); c++)
            if (digits++ < 255 && exponent < 100000) exponent = exponent * 10 + (*c - '0');
        // The loop can overshoot by one digit: "1e5000000" stops growing at 500000 and is cut to
        // 99999 here. This also keeps the printed exponent to five digits, as the buffer size
        // expects.
        if (exponent > 99999) exponent = 99999;  // far past the range of a double either way
        length += size_t(std::snprintf(text + length, sizeof(text) - length, "e%c%d", negativeExponent ? '-' : '+', int(exponent)));
    }
    text[length] = 0;
    // strtod follows the current locale, and one with a decimal comma would stop reading "1.5" at
    // the point. The "C" locale is created once on first use and kept for later calls; plain
    // strtod is the fallback if creating it failed.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return cLocale != locale_t(0) ? strtod_l(text, nullptr, cLocale) : std::strtod(text, nullptr);
}

// ============================================================================================
// Narrow and wide wrappers
// ============================================================================================

#define QV_NARROW ResolveNarrowFormat()
// Both macros expand to a function call, so a wrapper resolves its format anew on every use
// instead of fixing it at compile time.
#define QV_WIDE ResolveWideFormat()

size_t StringLengthNarrow(const char* s) { return StringLength(QV_NARROW, s); }
size_t StringLengthWide(const char16_t* s) { return StringLength(QV_WIDE, s); }
void StringCopyNarrow(char* d, const char* s) { StringCopy(QV_NARROW, d, s); }
void StringCopyWide(char16_t* d, const char16_t* s) { StringCopy(QV_WIDE, d, s); }
void StringCopyBoundedNarrow(char* d, size_t bytes, const char* s) { StringCopyBounded(QV_NARROW, d, bytes, s); }
// The size is in bytes even though the pointer is char16_t, so an array of 16 elements is passed
// as 32.
void StringCopyBoundedWide(char16_t* d, size_t bytes, const char16_t* s) { StringCopyBounded(QV_WIDE, d, bytes, s); }
void StringAppendNarrow(char* d, const char* s) { StringAppend(QV_NARROW, d, s); }
void StringAppendWide(char16_t* d, const char16_t* s) { StringAppend(QV_WIDE, d, s); }
void StringAppendBoundedNarrow(char* d, size_t bytes, const char* s) { StringAppendBounded(QV_NARROW, d, bytes, s); }
void StringAppendBoundedWide(char16_t* d, size_t bytes, const char16_t* s) { StringAppendBounded(QV_WIDE, d, bytes, s); }
int StringCompareNarrow(const char* a, const char* b) { return StringCompare(QV_NARROW, a, b); }
int StringCompareWide(const char16_t* a, const char16_t* b) { return StringCompare(QV_WIDE, a, b); }
int StringCompareAsciiNarrow(const char* a, const char* b) { return StringCompareAscii(QV_NARROW, a, b); }
int StringCompareAsciiWide(const char16_t* a, const char* b) { return StringCompareAscii(QV_WIDE, a, b); }
int StringCompareNoCaseNarrow(const char* a, const char* b) { return StringCompareNoCase(QV_NARROW, a, b); }
int StringCompareNoCaseWide(const char16_t* a, const char16_t* b) { return StringCompareNoCase(QV_WIDE, a, b); }
int StringCompareNNarrow(const char* a, const char* b, size_t n) { return StringCompareN(QV_NARROW, a, b, n); }
int StringCompareNWide(const char16_t* a, const char16_t* b, size_t n) { return StringCompareN(QV_WIDE, a, b, n); }
void StringCopyNNarrow(char* d, const char* s, size_t n) { StringCopyN(QV_NARROW, d, s, n); }
void StringCopyNWide(char16_t* d, const char16_t* s, size_t n) { StringCopyN(QV_WIDE, d, s, n); }
void StringCopyNBoundedNarrow(char* d, size_t bytes, const char* s, size_t n) { StringCopyNBounded(QV_NARROW, d, bytes, s, n); }
// The two limits use different measures: bytes is the buffer size in bytes, n is a count of code
// units.
void StringCopyNBoundedWide(char16_t* d, size_t bytes, const char16_t* s, size_t n) { StringCopyNBounded(QV_WIDE, d, bytes, s, n); }
const char* StringFindCharNarrow(const char* s, uint32_t c) { return static_cast<const char*>(StringFindChar(QV_NARROW, s, c)); }
const char16_t* StringFindCharWide(const char16_t* s, uint32_t c) { return static_cast<const char16_t*>(StringFindChar(QV_WIDE, s, c)); }
const char* StringFindLastCharNarrow(const char* s, uint32_t c) { return static_cast<const char*>(StringFindLastChar(QV_NARROW, s, c)); }
const char16_t* StringFindLastCharWide(const char16_t* s, uint32_t c) { return static_cast<const char16_t*>(StringFindLastChar(QV_WIDE, s, c)); }
const char* StringFindStringNarrow(const char* s, const char* n) { return static_cast<const char*>(StringFindString(QV_NARROW, s, n)); }
const char16_t* StringFindStringWide(const char16_t* s, const char16_t* n) { return static_cast<const char16_t*>(StringFindString(QV_WIDE, s, n)); }
char* StringToUpperNarrow(char* s) { return static_cast<char*>(StringToUpper(QV_NARROW, s)); }
char16_t* StringToUpperWide(char16_t* s) { return static_cast<char16_t*>(StringToUpper(QV_WIDE, s)); }
char* StringToLowerNarrow(char* s) { return static_cast<char*>(StringToLower(QV_NARROW, s)); }
char16_t* StringToLowerWide(char16_t* s) { return static_cast<char16_t*>(StringToLower(QV_WIDE, s)); }
void IntToStringNarrow(int64_t value, char* buffer, int radix) { IntToString(QV_NARROW, value, buffer, radix); }
void IntToStringWide(int64_t value, char16_t* buffer, int radix) { IntToString(QV_WIDE, value, buffer, radix); }
int StringToIntNarrow(const char* s) { return StringToInt(QV_NARROW, s); }
int StringToIntWide(const char16_t* s) { return StringToInt(QV_WIDE, s); }
int64_t StringToInt64Narrow(const char* s) { return StringToInt64(QV_NARROW, s); }
int64_t StringToInt64Wide(const char16_t* s) { return StringToInt64(QV_WIDE, s); }
double StringToDoubleNarrow(const char* s) { return StringToDouble(QV_NARROW, s); }
double StringToDoubleWide(const char16_t* s) { return StringToDouble(QV_WIDE, s); }
