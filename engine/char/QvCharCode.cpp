// Character code formats: per-character primitives, single-character conversion, character
// stepping over strings and the process-wide default formats.
#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <strings.h>

#include "engine/char/QvCharPrivate.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvWin32Binding.h"

// Measures, decodes and encodes single characters in each supported format, and builds string
// stepping and code conversion on top of that. Conversion between two code pages goes through
// Unicode, using one lookup table in each direction. String walks test for a zero unit before they
// measure a character, because a terminator measures like an ordinary character. The shared state
// holds the charset and the narrow and wide formats, where 0 means not yet set; the resolve
// functions fill it from the locale on first use.
CharState g_CharState = {0, 0, 0, 0};

// ============================================================================================
// Per-character primitives
// ============================================================================================

int CharCodeUnitSize(int format) { return UnitSizeOf(format); }

// Length of a UTF-8 sequence from its first byte; 0 for a byte that cannot start one.
static inline int Utf8SequenceLength(unsigned b) {
    if (b < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, so a pointer into the middle of a character is reported
    // as invalid instead of being measured.
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    // The five- and six-byte forms of the older, wider UTF-8 are accepted too, which is why an
    // unbounded encode needs six bytes of room.
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 0;
}

// Looks only at the lead unit and at whether the units after it are non-zero. A terminator yields
// the plain unit size, not -1, so a caller walking a string must test for the zero unit first or
// it would step past the end.
int CharByteLength(const void* pointer, int format) {
    if (!pointer) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    switch (format) {
    case CHARCODE_SHIFTJIS:
        if (!IsShiftJisLead(p[0])) return 1;
        return p[1] ? 2 : -1;  // a lead byte cut by the terminator is invalid
    case CHARCODE_GB2312:
    case CHARCODE_UHC:
    case CHARCODE_BIG5:
        // In these three pages any byte with the high bit set starts a two-byte character;
        // Shift-JIS needs its own lead test because some of its high bytes stand alone.
        if (!(p[0] & 0x80)) return 1;
        return p[1] ? 2 : -1;
    case CHARCODE_WINDOWS_1252:
    case CHARCODE_ISO_8859_15:
    case CHARCODE_ASCII: return 1;
    case CHARCODE_UTF16LE:
    case CHARCODE_UTF16BE: {
        const bool big = format == CHARCODE_UTF16BE;
        uint32_t unit = LoadUnit16(p, big);
        // Only a high surrogate (0xD800 to 0xDBFF) asks for a second unit. A low surrogate on its
        // own counts as a two-byte character.
        if (unit < 0xD800 || unit > 0xDBFF) return 2;
        return LoadUnit16(p + 2, big) ? 4 : -1;
    }
    case CHARCODE_UTF32LE:
    case CHARCODE_UTF32BE: return 4;
    case CHARCODE_UTF8: {
        int length = Utf8SequenceLength(p[0]);
        if (!length) return -1;
        // Following bytes are not checked for the 10xxxxxx pattern, only for the terminator.
        for (int i = 1; i < length; i++)
            if (!p[i]) return -1;
        return length;
    }
    default: return -1;
    }
}

uint32_t DecodeChar(const void* pointer, int format, int* byteCount) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !pointer) {
        if (byteCount) *byteCount = 0;
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    // Tested before measuring, so that a result of 0 can be told apart: byteCount is the unit size
    // at the terminator and 0 for an invalid character.
    if (IsZeroUnit(p, unitSize)) {
        if (byteCount) *byteCount = unitSize;
        return 0;
    }
    int length = CharByteLength(p, format);
    if (byteCount) *byteCount = length < 0 ? 0 : length;
    if (length < 0) return 0;
    switch (format) {
    case CHARCODE_SHIFTJIS:
    case CHARCODE_GB2312:
    case CHARCODE_UHC:
    // The lead byte becomes the high half of the code, so the Shift-JIS bytes 82 A0 give 0x82A0.
    // The code page tables are indexed by this form.
    case CHARCODE_BIG5: return length == 2 ? (uint32_t(p[0]) << 8 | p[1]) : p[0];
    case CHARCODE_UTF16LE:
    case CHARCODE_UTF16BE: {
        const bool big = format == CHARCODE_UTF16BE;
        uint32_t unit = LoadUnit16(p, big);
        if (length == 2) return unit;
        // Each surrogate carries ten bits of the code less 0x10000. For D83D DE00 the halves are
        // 0x3D and 0x200, which join to 0xF600, and adding 0x10000 gives 0x1F600.
        return (((unit & 0x3FF) << 10) | (LoadUnit16(p + 2, big) & 0x3FF)) + 0x10000;
    }
    case CHARCODE_UTF32LE: return LoadUnit32(p, false);
    case CHARCODE_UTF32BE: return LoadUnit32(p, true);
    case CHARCODE_UTF8: {
        if (length == 1) return p[0];
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three. E3 81 82 starts as 3, becomes 0xC1 after the second byte and 0x3042 after the
        // third.
        uint32_t code = p[0] & (0x7Fu >> length);
        for (int i = 1; i < length; i++) code = (code << 6) | (p[i] & 0x3F);
        return code;
    }
    default: return p[0];
    }
}

// Bytes the code needs in the format; 0 when it cannot be encoded there.
static int EncodedLength(uint32_t code, int format) {
    switch (format) {
    case CHARCODE_SHIFTJIS:
    case CHARCODE_GB2312:
    case CHARCODE_UHC:
    // Mirrors DecodeChar, where single bytes give codes below 256 and pairs carry the lead byte in
    // the high half.
    case CHARCODE_BIG5: return code < 256 ? 1 : 2;
    case CHARCODE_WINDOWS_1252:
    case CHARCODE_ISO_8859_15:
    case CHARCODE_ASCII: return 1;
    case CHARCODE_UTF16LE:
    // Surrogate pairs reach no further than 0x10FFFF, so larger codes, which UTF-8 and UTF-32 can
    // still hold here, have no UTF-16 form.
    case CHARCODE_UTF16BE: return code > 0x10FFFF ? 0 : code < 0x10000 ? 2 : 4;
    case CHARCODE_UTF32LE:
    case CHARCODE_UTF32BE: return 4;
    case CHARCODE_UTF8:
        if (code < 0x80) return 1;
        if (code <= 0x7FF) return 2;
        if (code <= 0xFFFF) return 3;
        if (code <= 0x1FFFFF) return 4;
        if (code <= 0x3FFFFFF) return 5;
        if (code <= 0x7FFFFFFF) return 6;
        return 0;
    default: return 0;
    }
}

// With a null destination nothing is written and just the length comes back, so the same call
// serves for sizing a buffer.
int EncodeCharUnbounded(uint32_t code, int format, void* destination) {
    int length = EncodedLength(code, format);
    if (!length || !destination) return length;
    uint8_t* d = static_cast<uint8_t*>(destination);
    switch (format) {
    case CHARCODE_SHIFTJIS:
    case CHARCODE_GB2312:
    case CHARCODE_UHC:
    case CHARCODE_BIG5:
        if (length == 1) d[0] = uint8_t(code);
        else { d[0] = uint8_t(code >> 8); d[1] = uint8_t(code); }
        break;
    case CHARCODE_UTF16LE:
    case CHARCODE_UTF16BE: {
        const bool big = format == CHARCODE_UTF16BE;
        if (length == 2) StoreUnit16(d, code, big);
        else {
            // Subtracting 64 from the shifted code equals taking 0x10000 off first, since 0x10000
            // >> 10 is 64. For 0x1F600 the shift gives 125, less 64 is 61 (0x3D), so the high
            // surrogate is 0xD83D.
            StoreUnit16(d, 0xD800 | (((code >> 10) - 64) & 0x3FF), big);
            StoreUnit16(d + 2, 0xDC00 | (code & 0x3FF), big);
        }
        break;
    }
    case CHARCODE_UTF32LE: StoreUnit32(d, code, false); break;
    case CHARCODE_UTF32BE: StoreUnit32(d, code, true); break;
    case CHARCODE_UTF8:
        if (length == 1) d[0] = uint8_t(code);
        else {
            // Indexed by sequence length; entries 0 and 1 are unused because single bytes are
            // stored without a mark.
            static const uint8_t leadMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
            // Fills from the last byte backwards, taking six bits each time, so that what remains
            // of the code fits beside the lead mark. 0x3042 stores 82, then 81, and leaves 3,
            // which makes the lead byte E3.
            for (int i = length - 1; i > 0; i--) {
                d[i] = uint8_t(0x80 | (code & 0x3F));
                code >>= 6;
            }
            d[0] = uint8_t(leadMarks[length] | code);
        }
        break;
    default: d[0] = uint8_t(code); break;  // the 8-bit pages keep the low byte
    }
    return length;
}

int EncodeChar(uint32_t code, int format, void* destination, size_t room) {
    int length = EncodedLength(code, format);
    if (!length) return 0;
    if (!destination) return length;
    // Checked before anything is written, so a character that does not fit leaves the destination
    // untouched rather than half filled. A null destination has already returned the length,
    // whatever the room.
    if (room < size_t(length)) return 0;
    return EncodeCharUnbounded(code, format, destination);
}

// ============================================================================================
// Single-character conversion
// ============================================================================================

uint32_t ConvertCharCode(uint32_t code, int fromFormat, int toFormat) {
    if (CharCodeUnitSize(fromFormat) < 0 || CharCodeUnitSize(toFormat) < 0) return 0;
    if (fromFormat == toFormat) return code;
    // Both ASCII cases come before the table lookups, so they need no mapping table: towards
    // ASCII, codes from 256 up become 0, and from ASCII the code passes through unchanged.
    if (toFormat == CHARCODE_ASCII) return code < 256 ? code : 0;
    if (fromFormat == CHARCODE_ASCII) return code;
    uint32_t unicode = code;
    if (IsTableFormat(fromFormat)) {
        const CharCodeTable* table = GetCharCodeTable(fromFormat);
        // The forward table is indexed by a 16-bit code, so the range check must come before the
        // lookup. A table that cannot be obtained gives the same 0 as an unmappable character.
        if (!table || code > 0xFFFF) return 0;
        unicode = table->forward[code];
    }
    if (IsUnicodeFormat(toFormat)) return unicode;
    const CharCodeTable* table = GetCharCodeTable(toFormat);
    // The reverse table covers 16-bit Unicode values only, so characters beyond 0xFFFF, such as
    // 0x1F600, have no code in a table format and yield 0.
    if (!table || unicode > 0xFFFF) return 0;
    return table->reverse[unicode];
}

// ============================================================================================
// Stepping over strings
// ============================================================================================

// Calls visit(pointer, length) for each character before the terminator or an invalid one;
// stops early when visit returns false. Returns the number of characters visited.
template <typename Visit>
static int ForEachChar(const void* s, int format, Visit visit) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !s) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(s);
    int count = 0;
    while (!IsZeroUnit(p, unitSize)) {
        int length = CharByteLength(p, format);
        if (length < 0) break;
        // A character refused by visit is not counted, and the walk ends on it.
        if (!visit(p, length)) break;
        p += length;
        count++;
    }
    return count;
}

int StringCharCount(const void* s, int format) {
    return ForEachChar(s, format, [](const uint8_t*, int) { return true; });
}

const void* StringCharPointer(const void* s, int format, int index) {
    int unitSize = CharCodeUnitSize(format);
    if (unitSize < 0 || !s || index < 0) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(s);
    for (int i = 0; i < index; i++) {
        // Without this test a terminator would be stepped over as a character of one unit. For
        // "ab", index 2 returns the terminator and index 3 returns null.
        if (IsZeroUnit(p, unitSize)) return nullptr;
        int length = CharByteLength(p, format);
        if (length < 0) return nullptr;
        p += length;
    }
    return p;
}

// Measuring and filling share the same walk, so a first call with null gives exactly the size the
// second call writes. The result is in bytes: "ab" needs 12, two codes and the closing 0.
size_t StringToCodePoints(const void* s, int format, uint32_t* out) {
    size_t count = 0;
    ForEachChar(s, format, [&](const uint8_t* p, int) {
        if (out) out[count] = DecodeChar(p, format, nullptr);
        count++;
        return true;
    });
    if (out) out[count] = 0;
    return (count + 1) * 4;
}

// Returns the code values in the stack buffer when they fit, otherwise in an allocated block that
// is also handed to the caller through heapBlock. Null means the allocation failed. A null string
// or an unknown format skips the quick loop and ends as an empty list.
uint32_t* ExpandToCodePoints(const void* s, int format, uint32_t* stackBuffer, size_t stackBytes, void** heapBlock) {
    *heapBlock = nullptr;
    // One pass straight into the stack buffer for the usual short string.
    const int unitSize = CharCodeUnitSize(format);
    const size_t capacity = stackBytes / 4;
    const uint8_t* p = static_cast<const uint8_t*>(s);
    // Stops one entry short of the capacity and leaves longer strings to the measured path. With
    // 16 bytes the loop finishes strings of up to two characters; three characters need exactly 16
    // bytes, so the second path still fits them on the stack.
    for (size_t count = 0; unitSize > 0 && p && count + 1 < capacity; count++) {
        if (unitSize == 1 && p[0] < 0x80) {  // ASCII is one byte in every 8-bit format
            stackBuffer[count] = p[0];
            if (!p[0]) return stackBuffer;
            p++;
            continue;
        }
        int length;
        uint32_t code = DecodeChar(p, format, &length);
        // A length of 0 marks an invalid character, which ends the list. A code of 0 is not enough
        // to recognise the terminator, because the UTF-8 pair C0 80 also decodes to 0, so the unit
        // itself is checked.
        if (length == 0 || (code == 0 && IsZeroUnit(p, unitSize))) {
            stackBuffer[count] = 0;
            return stackBuffer;
        }
        stackBuffer[count] = code;
        p += length;
    }
    // Starts again from the beginning of the string and overwrites whatever the quick loop had
    // stored.
    size_t needed = StringToCodePoints(s, format, nullptr);
    uint32_t* codes = stackBuffer;
    if (needed > stackBytes) {
        *heapBlock = QV_ALLOC(needed);
        if (!*heapBlock) return nullptr;
        codes = static_cast<uint32_t*>(*heapBlock);
    }
    StringToCodePoints(s, format, codes);
    return codes;
}

// ============================================================================================
// Default formats
// ============================================================================================

// This platform has no OEM code page. The operating system hands out UTF-8 (paths, arguments,
// the locale) on a UTF-8 locale, so there the narrow default is UTF-8 instead of the code page
// guess; other locales are mapped to the code page of their character set and keep the usual
// rule (an unknown page counts as Shift-JIS).
static int LocaleCodePage() {
    const char* codeset = nullptr;
    // The empty name selects the locale from the environment, and a separate locale object leaves
    // the process's current locale unchanged.
    locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (locale != locale_t(0)) codeset = nl_langinfo_l(CODESET, locale);
    char name[64] = {0};
    // Copied before freelocale, since the returned text belongs to the locale object. The
    // zero-filled array and the size less one keep the name terminated even if it is cut.
    if (codeset) std::strncpy(name, codeset, sizeof(name) - 1);
    if (locale != locale_t(0)) freelocale(locale);
    if (!name[0]) {
        // The locale is not installed: fall back on the variables' own spelling.
        const char* variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
        for (const char* variable : variables) {
            const char* value = std::getenv(variable);
            if (value && value[0]) {
                const char* dot = std::strchr(value, '.');
                // Takes the part after the dot, so "ja_JP.SJIS" gives "SJIS". Only the first
                // non-empty variable counts, in the order in which LC_ALL overrides LC_CTYPE and
                // LC_CTYPE overrides LANG.
                std::strncpy(name, dot ? dot + 1 : value, sizeof(name) - 1);
                break;
            }
        }
    }
    struct NameToPage {
        const char* name;
        int page;
    };
    // Several spellings lead to one page, and the comparison ignores case, so "utf8" and "UTF-8"
    // both match. Related sets share a page: ISO-8859-1 is treated as Windows-1252 and GB18030 as
    // page 936.
    static const NameToPage pages[] = {
        {"UTF-8", CHARCODE_UTF8},         {"UTF8", CHARCODE_UTF8},
        {"SJIS", CHARCODE_SHIFTJIS},      {"SHIFT_JIS", CHARCODE_SHIFTJIS},
        {"SHIFT-JIS", CHARCODE_SHIFTJIS}, {"CP932", CHARCODE_SHIFTJIS},
        {"GBK", CHARCODE_GB2312},         {"GB2312", CHARCODE_GB2312},
        {"EUC-CN", CHARCODE_GB2312},      {"CP936", CHARCODE_GB2312},
        {"GB18030", CHARCODE_GB2312},     {"EUC-KR", CHARCODE_UHC},
        {"CP949", CHARCODE_UHC},          {"UHC", CHARCODE_UHC},
        {"BIG5", CHARCODE_BIG5},          {"BIG5-HKSCS", CHARCODE_BIG5},
        {"CP950", CHARCODE_BIG5},         {"CP1252", CHARCODE_WINDOWS_1252},
        {"ISO-8859-1", CHARCODE_WINDOWS_1252}, {"ISO-8859-15", CHARCODE_ISO_8859_15},
    };
    for (const NameToPage& entry : pages)
        if (strcasecmp(name, entry.name) == 0) return entry.page;
    // SetDefaultCharFormats has no case for this value, so it takes the default branch there and
    // ends as Shift-JIS.
    return 437;  // what a Western system reports as its OEM page
}

void SetDefaultCharFormats() {
    // The charset doubles as the "already done" mark, so each branch below must set it to a
    // non-zero value together with the narrow format.
    if (g_CharState.charset != 0) return;
    if (!IsWin32Bound()) BindWin32Functions();
    g_CharState.wideFormat = CHARCODE_UTF16LE;
    switch (LocaleCodePage()) {
    case CHARCODE_UTF8: g_CharState.charset = CHARSET_UTF8; g_CharState.narrowFormat = CHARCODE_UTF8; break;
    case CHARCODE_GB2312: g_CharState.charset = CHARSET_GB2312; g_CharState.narrowFormat = CHARCODE_GB2312; break;
    case CHARCODE_UHC: g_CharState.charset = CHARSET_HANGEUL; g_CharState.narrowFormat = CHARCODE_UHC; break;
    case CHARCODE_BIG5: g_CharState.charset = CHARSET_BIG5; g_CharState.narrowFormat = CHARCODE_BIG5; break;
    case CHARCODE_WINDOWS_1252:
        g_CharState.charset = CHARSET_WINDOWS_1252;
        g_CharState.narrowFormat = CHARCODE_WINDOWS_1252;
        break;
    case CHARCODE_ISO_8859_15:
        g_CharState.charset = CHARSET_ISO_8859_15;
        g_CharState.narrowFormat = CHARCODE_ISO_8859_15;
        break;
    default: g_CharState.charset = CHARSET_SHIFTJIS; g_CharState.narrowFormat = CHARCODE_SHIFTJIS; break;
    }
}

void SetCharFormat(int format) {
    g_CharState.narrowFormat = format;
    switch (format) {
    case CHARCODE_SHIFTJIS: g_CharState.charset = CHARSET_SHIFTJIS; break;
    case CHARCODE_GB2312: g_CharState.charset = CHARSET_GB2312; break;
    case CHARCODE_UHC: g_CharState.charset = CHARSET_HANGEUL; break;
    case CHARCODE_BIG5: g_CharState.charset = CHARSET_BIG5; break;
    case CHARCODE_WINDOWS_1252: g_CharState.charset = CHARSET_WINDOWS_1252; break;
    case CHARCODE_ISO_8859_15: g_CharState.charset = CHARSET_ISO_8859_15; break;
    case CHARCODE_UTF8: g_CharState.charset = CHARSET_UTF8; break;
    default:
        // A format without a charset of its own, such as UTF-16, keeps the current charset;
        // Shift-JIS is used only when none is set yet.
        if (g_CharState.charset == 0) g_CharState.charset = CHARSET_SHIFTJIS;
        break;
    }
    // The charset is non-zero by now, so SetDefaultCharFormats would return at once and never
    // supply the wide format; it has to be filled in here.
    if (g_CharState.wideFormat == 0) g_CharState.wideFormat = CHARCODE_UTF16LE;
}

void SetWideCharFormat(int format) { g_CharState.wideFormat = format; }
int GetCharset() { return g_CharState.charset; }
// Changes the charset alone and leaves both formats as they are, unlike SetCharFormat, which keeps
// charset and narrow format in step.
void SetCharset(int charset) { g_CharState.charset = charset; }

// Loads the defaults on the first request, so code that runs before any explicit setup still gets
// the format of the locale.
int ResolveNarrowFormat() {
    if (g_CharState.narrowFormat == 0) SetDefaultCharFormats();
    return g_CharState.narrowFormat;
}

int ResolveWideFormat() {
    if (g_CharState.wideFormat == 0) SetDefaultCharFormats();
    return g_CharState.wideFormat;
}

int GetDefaultNarrowCharCodeFormat() { return ResolveNarrowFormat(); }
int GetDefaultWideCharCodeFormat() { return ResolveWideFormat(); }
