// Mapping tables of the code pages 932, 936, 949, 950, 1252 and ISO 8859-15: native code ->
// UTF-16 (forward) and back (reverse), built on first use, once per process.
//
// The data must be what Windows' own code-page conversion gives (invalid characters rejected).
// This platform's code-page converter is iconv; its CP932/CP936/CP949/CP950/CP1252 tables match
// Windows except for a few ranges, which are corrected below after the iconv pass.
#include <atomic>
#include <iconv.h>
#include <mutex>

#include "engine/char/QvCharPrivate.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvWin32Binding.h"

namespace {

constexpr int kTablePageCount = 6;
const int kTablePages[kTablePageCount] = {CHARCODE_SHIFTJIS, CHARCODE_GB2312, CHARCODE_UHC,
                                          CHARCODE_BIG5, CHARCODE_WINDOWS_1252, CHARCODE_ISO_8859_15};

struct CharCodeTables {
    CharCodeTable pages[kTablePageCount];
    std::atomic<bool> built[kTablePageCount];
    std::mutex buildLock;
};
CharCodeTables g_CharCodeTables;

int TableIndex(int format) {
    for (int i = 0; i < kTablePageCount; i++)
        if (kTablePages[i] == format) return i;
    return -1;
}

// One code-page-to-UTF-16 conversion of a short byte string. Returns the single UTF-16 unit it
// gives, or 0 when the bytes are invalid or do not form exactly one character.
uint16_t ConvertOneCharacter(iconv_t converter, const uint8_t* bytes, size_t count) {
    char input[2] = {char(bytes[0]), count > 1 ? char(bytes[1]) : '\0'};
    uint16_t output[4];
    char* in = input;
    size_t inLeft = count;
    char* out = reinterpret_cast<char*>(output);
    size_t outLeft = sizeof(output);
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &in, &inLeft, &out, &outLeft) == size_t(-1) || inLeft != 0) return 0;
    if (iconv(converter, nullptr, nullptr, &out, &outLeft) == size_t(-1)) return 0;
    // Two bytes that decode as two single-byte characters are not a two-byte code (0x80 is a
    // single byte in 936 and 950); taking their first character would map a second, bogus
    // code to it and, since the highest code wins, break the reverse mapping.
    if (sizeof(output) - outLeft != 2) return 0;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(output);
    return uint16_t(raw[0] | raw[1] << 8);
}

// Assigns consecutive private-use values to the unmapped cells of a user-defined (EUDC) area:
// rows leadFirst..leadLast, trail bytes in the two given ranges (second may be empty).
void FillUserDefinedArea(uint16_t* forward, unsigned leadFirst, unsigned leadLast, unsigned trail1First,
                         unsigned trail1Last, unsigned trail2First, unsigned trail2Last, uint16_t firstValue) {
    uint32_t value = firstValue;
    for (unsigned lead = leadFirst; lead <= leadLast; lead++) {
        for (unsigned trail = trail1First; trail <= trail1Last; trail++, value++)
            if (!forward[lead << 8 | trail]) forward[lead << 8 | trail] = uint16_t(value);
        for (unsigned trail = trail2First; trail2First && trail <= trail2Last; trail++, value++)
            if (!forward[lead << 8 | trail]) forward[lead << 8 | trail] = uint16_t(value);
    }
}

// Consecutive codes that map to consecutive UTF-16 values.
struct CodeRun {
    uint16_t first;
    uint16_t last;
    uint16_t unicode;
};

// Code page 950, 0xC6A1-0xC8FE, as Windows converts it (codes not listed have no mapping).
// Generated from Python's cp950 codec, which carries the published Windows table:
//   runs = []
//   for code in range(0xC6A1, 0xC8FF):
//       try: text = bytes([code >> 8, code & 0xFF]).decode('cp950')
//       except UnicodeDecodeError: continue
//       if len(text) != 1: continue
//       if runs and runs[-1][1] == code - 1 and runs[-1][2] + code - runs[-1][0] == ord(text): runs[-1][1] = code
//       else: runs.append([code, code, ord(text)])
//   print(',\n'.join('{0x%04X, 0x%04X, 0x%04X}' % tuple(r) for r in runs))
const CodeRun kBig5KanaRuns[] = {
    {0xC6A1, 0xC6A1, 0x30FE}, {0xC6A2, 0xC6A3, 0x309D}, {0xC6A4, 0xC6A4, 0x3005}, {0xC6A5, 0xC6F7, 0x3041},
    {0xC6F8, 0xC6FE, 0x30A1}, {0xC740, 0xC77E, 0x30A8}, {0xC7A1, 0xC7B0, 0x30E7}, {0xC7B1, 0xC7B2, 0x0414},
    {0xC7B3, 0xC7B3, 0x0401}, {0xC7B4, 0xC7BA, 0x0416}, {0xC7BB, 0xC7CD, 0x0423}, {0xC7CE, 0xC7CE, 0x0451},
    {0xC7CF, 0xC7E8, 0x0436}, {0xC7E9, 0xC7F2, 0x2460}, {0xC7F3, 0xC7FC, 0x2474},
};

// Where iconv's tables differ from Windows' conversion.
void CorrectToWindows(int page, uint16_t* forward) {
    switch (page) {
    case CHARCODE_SHIFTJIS:
        forward[0x80] = 0x0080;
        forward[0xA0] = 0xF8F0;
        forward[0xFD] = 0xF8F1;
        forward[0xFE] = 0xF8F2;
        forward[0xFF] = 0xF8F3;
        FillUserDefinedArea(forward, 0xF0, 0xF9, 0x40, 0x7E, 0x80, 0xFC, 0xE000);
        break;
    case CHARCODE_GB2312:
        FillUserDefinedArea(forward, 0xAA, 0xAF, 0xA1, 0xFE, 0, 0, 0xE000);
        FillUserDefinedArea(forward, 0xF8, 0xFE, 0xA1, 0xFE, 0, 0, 0xE234);
        FillUserDefinedArea(forward, 0xA1, 0xA7, 0x40, 0x7E, 0x80, 0xA0, 0xE4C6);
        break;
    case CHARCODE_UHC:
        FillUserDefinedArea(forward, 0xC9, 0xC9, 0xA1, 0xFE, 0, 0, 0xE000);
        FillUserDefinedArea(forward, 0xFE, 0xFE, 0xA1, 0xFE, 0, 0, 0xE05E);
        break;
    case CHARCODE_BIG5:
        FillUserDefinedArea(forward, 0xFA, 0xFE, 0x40, 0x7E, 0xA1, 0xFE, 0xE000);
        FillUserDefinedArea(forward, 0x8E, 0xA0, 0x40, 0x7E, 0xA1, 0xFE, 0xE311);
        FillUserDefinedArea(forward, 0x81, 0x8D, 0x40, 0x7E, 0xA1, 0xFE, 0xEEB8);
        // 0xC6A1-0xC8FE holds kana, Cyrillic and enclosed numbers in Windows' data, where
        // iconv has private-use values: the whole range is taken from the table below.
        for (unsigned code = 0xC6A1; code <= 0xC8FE; code++) forward[code] = 0;
        for (const CodeRun& run : kBig5KanaRuns)
            for (unsigned code = run.first; code <= run.last; code++)
                forward[code] = uint16_t(run.unicode + (code - run.first));
        break;
    case CHARCODE_WINDOWS_1252:
        // Windows passes the five unassigned bytes through as the C1 controls.
        forward[0x81] = 0x81;
        forward[0x8D] = 0x8D;
        forward[0x8F] = 0x8F;
        forward[0x90] = 0x90;
        forward[0x9D] = 0x9D;
        break;
    default: break;
    }
}

// Fills the forward table of a page from the system converter. Returns 0, or -1 when the
// converter is missing.
int FillForwardTable(int page, uint16_t* forward) {
    const char* name = page == CHARCODE_SHIFTJIS ? "CP932"
                       : page == CHARCODE_GB2312 ? "CP936"
                       : page == CHARCODE_UHC    ? "CP949"
                       : page == CHARCODE_BIG5   ? "CP950"
                                                 : "CP1252";
    iconv_t converter = iconv_open("UTF-16LE", name);
    if (converter == iconv_t(-1)) {
        LogFormat(u"コードページ %S の変換表を作成できませんでした", name);
        return -1;
    }
    const bool singleByteOnly = page == CHARCODE_WINDOWS_1252 || page == CHARCODE_ISO_8859_15;
    const unsigned last = singleByteOnly ? 0xFF : 0xFFFF;
    for (unsigned code = 1; code <= last; code++) {
        uint8_t bytes[2];
        size_t count;
        if (code < 256) {
            bytes[0] = uint8_t(code);
            count = 1;
        } else {
            unsigned lead = code >> 8;
            if (page == CHARCODE_SHIFTJIS ? !IsShiftJisLead(lead) : !(lead & 0x80)) continue;
            if ((code & 0xFF) == 0) continue;  // a lead byte before the terminator is cut
            bytes[0] = uint8_t(lead);
            bytes[1] = uint8_t(code);
            count = 2;
        }
        forward[code] = ConvertOneCharacter(converter, bytes, count);
    }
    iconv_close(converter);
    CorrectToWindows(page == CHARCODE_ISO_8859_15 ? CHARCODE_WINDOWS_1252 : page, forward);
    if (page == CHARCODE_ISO_8859_15) {
        static const uint8_t positions[8] = {0xA4, 0xA6, 0xA8, 0xB4, 0xB8, 0xBC, 0xBD, 0xBE};
        static const uint16_t values[8] = {0x20AC, 0x0160, 0x0161, 0x017D, 0x017E, 0x0152, 0x0153, 0x0178};
        for (int i = 0; i < 8; i++) forward[positions[i]] = values[i];
    }
    return 0;
}

int BuildTable(int index) {
    // Code-page conversion belongs to the operating-system layer: make sure it is bound.
    if (!IsWin32Bound()) {
        BindWin32Functions();
        if (g_Win32.SetProcessDpiAwareness) g_Win32.SetProcessDpiAwareness(1);
    }
    const int page = kTablePages[index];
    uint16_t* block = static_cast<uint16_t*>(QV_CALLOC(2 * 65536 * sizeof(uint16_t)));
    if (!block) return -1;
    uint16_t* forward = block;
    uint16_t* reverse = block + 65536;
    if (FillForwardTable(page, forward) < 0) {
        QV_FREE(block);
        return -1;
    }
    // Ascending order: when several codes give one UTF-16 value, the highest code wins.
    // (A code replaced in ISO 8859-15 has no reverse entry left: the characters it had in 1252,
    // such as U+00A4, are not in 8859-15 and must not turn into the euro sign.)
    for (unsigned code = 1; code <= 0xFFFF; code++)
        if (forward[code]) reverse[forward[code]] = uint16_t(code);
    g_CharCodeTables.pages[index].forward = forward;
    g_CharCodeTables.pages[index].reverse = reverse;
    return 0;
}

}  // namespace

const CharCodeTable* GetCharCodeTable(int format) {
    int index = TableIndex(format);
    if (index < 0) return nullptr;
    if (g_CharCodeTables.built[index].load(std::memory_order_acquire)) return &g_CharCodeTables.pages[index];
    std::lock_guard<std::mutex> guard(g_CharCodeTables.buildLock);
    if (!g_CharCodeTables.built[index].load(std::memory_order_relaxed)) {
        if (BuildTable(index) < 0) return nullptr;
        g_CharCodeTables.built[index].store(true, std::memory_order_release);
    }
    return &g_CharCodeTables.pages[index];
}

int EnsureCharCodeTable(int format) {
    if (TableIndex(format) < 0) return 0;
    return GetCharCodeTable(format) ? 0 : -1;
}

void ReleaseCharCodeTables() {
    std::lock_guard<std::mutex> guard(g_CharCodeTables.buildLock);
    for (int i = 0; i < kTablePageCount; i++) {
        if (!g_CharCodeTables.built[i].load(std::memory_order_relaxed)) continue;
        g_CharCodeTables.built[i].store(false, std::memory_order_release);
        QV_FREE(g_CharCodeTables.pages[i].forward);
        g_CharCodeTables.pages[i].forward = nullptr;
        g_CharCodeTables.pages[i].reverse = nullptr;
    }
}
