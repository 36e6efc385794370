// Code-page mapping tables: round trips of every mapped code, an independent oracle (Python's
// Windows code-page codecs) and building them from several threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CharTestUtil.h"
#include "engine/char/QvCharPrivate.h"

namespace {

const int kPages[] = {CHARCODE_SHIFTJIS, CHARCODE_GB2312, CHARCODE_UHC, CHARCODE_BIG5, CHARCODE_WINDOWS_1252,
                      CHARCODE_ISO_8859_15};

std::vector<uint8_t> NativeBytes(uint32_t code) {
    if (code < 256) return {uint8_t(code), 0};
    return {uint8_t(code >> 8), uint8_t(code), 0};
}

TEST(CharTables, EveryMappedCodeRoundTrips) {
    for (int page : kPages) {
        SCOPED_TRACE(page);
        const CharCodeTable* table = GetCharCodeTable(page);
        ASSERT_NE(table, nullptr);
        int mapped = 0;
        for (uint32_t code = 1; code <= 0xFFFF; code++) {
            uint32_t unicode = table->forward[code];
            if (!unicode) continue;
            mapped++;
            ASSERT_EQ(ConvertCharCode(code, page, CHARCODE_UTF16LE), unicode);
            uint32_t back = ConvertCharCode(unicode, CHARCODE_UTF16LE, page);
            // Back to itself, or to the highest code of the same value.
            if (back != code) {
                ASSERT_GT(back, code) << std::hex << code;
                ASSERT_EQ(table->forward[back], unicode) << std::hex << code;
            }
            // Whole strings take the same way (dedicated converters for 932, the loop for the rest).
            // Single bytes that double as lead bytes cannot be read back as strings.
            if (CharByteLength(NativeBytes(code).data(), page) == int(NativeBytes(code).size()) - 1) {
                std::vector<uint8_t> wide = Convert(NativeBytes(code).data(), -1, page, CHARCODE_UTF8, 16);
                std::vector<uint8_t> native = Convert(wide.data(), -1, CHARCODE_UTF8, page, 16);
                ASSERT_EQ(native, NativeBytes(back)) << std::hex << code;
            }
        }
        EXPECT_GT(mapped, page == CHARCODE_WINDOWS_1252 || page == CHARCODE_ISO_8859_15 ? 250 : 7000);
        // The bulk ASCII paths rely on 0x01-0x7F mapping to themselves.
        for (uint32_t code = 1; code < 0x80; code++) ASSERT_EQ(table->forward[code], code);
    }
}

TEST(CharTables, KnownWindowsValues) {
    struct Case {
        int page;
        uint32_t code;
        uint32_t unicode;
    };
    const Case cases[] = {
        {CHARCODE_SHIFTJIS, 0x80, 0x0080}, {CHARCODE_SHIFTJIS, 0xA0, 0xF8F0},  {CHARCODE_SHIFTJIS, 0xFF, 0xF8F3},
        {CHARCODE_SHIFTJIS, 0x5C, 0x005C}, {CHARCODE_SHIFTJIS, 0x815F, 0xFF3C}, {CHARCODE_SHIFTJIS, 0xF040, 0xE000},
        {CHARCODE_SHIFTJIS, 0x8740, 0x2460}, {CHARCODE_GB2312, 0x80, 0x20AC},    {CHARCODE_GB2312, 0x8041, 0},
        {CHARCODE_GB2312, 0xAAA1, 0xE000}, {CHARCODE_GB2312, 0xA140, 0xE4C6},  {CHARCODE_UHC, 0xB0A1, 0xAC00},
        {CHARCODE_UHC, 0xFEFE, 0xE0BB},    {CHARCODE_BIG5, 0xA440, 0x4E00},    {CHARCODE_BIG5, 0xC6A1, 0x30FE},
        {CHARCODE_BIG5, 0xC6A5, 0x3041},   {CHARCODE_BIG5, 0xC7E9, 0x2460},    {CHARCODE_BIG5, 0xC7FC, 0x247D},
        {CHARCODE_BIG5, 0xC7FD, 0},        {CHARCODE_BIG5, 0xC8A1, 0},         {CHARCODE_BIG5, 0xC8FE, 0},
        {CHARCODE_BIG5, 0xFA40, 0xE000},   {CHARCODE_BIG5, 0x8140, 0xEEB8},
        {CHARCODE_WINDOWS_1252, 0x81, 0x81}, {CHARCODE_WINDOWS_1252, 0x80, 0x20AC}, {CHARCODE_ISO_8859_15, 0xBE, 0x178},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConvertCharCode(c.code, c.page, CHARCODE_UTF16LE), c.unicode) << c.page << " " << std::hex << c.code;
    // The euro is one byte in 936, not some two-byte code that starts with 0x80.
    EXPECT_EQ(ConvertCharCode(0x20AC, CHARCODE_UTF16LE, CHARCODE_GB2312), 0x80u);
    // Kana in 950 come back to their codes; the private-use values iconv has there are gone.
    EXPECT_EQ(ConvertCharCode(0x3042, CHARCODE_UTF16LE, CHARCODE_BIG5), 0xC6A6u);
    EXPECT_EQ(ConvertCharCode(0xF6B1, CHARCODE_UTF16LE, CHARCODE_BIG5), 0u);
}

// Python's cp932/cp936/cp949/cp950/cp1252 codecs, where they hold Windows' data. Returns code ->
// UTF-16 value by the same building rule, or an empty map when Python is not available.
std::map<uint32_t, uint32_t> PythonTable(int page) {
    std::string script =
        "import sys\n"
        "cp=" + std::to_string(page) + "\n"
        "def lead(l): return (0x81<=l<=0x9F or 0xE0<=l<=0xFC) if cp==932 else bool(l&0x80)\n"
        "out=[]\n"
        "for i in range(1, 256 if cp==1252 else 65536):\n"
        "  if i<256: b=bytes([i])\n"
        "  elif lead(i>>8) and (i&255): b=bytes([i>>8,i&255])\n"
        "  else: continue\n"
        "  try: s=b.decode('cp%d'%cp)\n"
        "  except Exception: continue\n"
        "  if len(s)==1 and ord(s)<0x10000: out.append('%x %x'%(i,ord(s)))\n"
        "print('\\n'.join(out))\n";
    // One file per process: suites of several build trees may run at the same time.
    std::string path = testing::TempDir() + "/cp_oracle_" + std::to_string(getpid()) + ".py";
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return {};
    std::fputs(script.c_str(), file);
    std::fclose(file);
    std::map<uint32_t, uint32_t> table;
    FILE* pipe = popen(("python3 " + path + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    unsigned code, unicode;
    while (std::fscanf(pipe, "%x %x", &code, &unicode) == 2) table[code] = unicode;
    pclose(pipe);
    std::remove(path.c_str());
    return table;
}

// Where Windows' conversion (and so ours) knowingly differs from Python's codecs: the
// user-defined areas that Windows maps to the private use area (Python leaves them undecoded),
// and single bytes Windows passes through.
bool KnownDifference(int page, uint32_t code) {
    auto inRows = [&](unsigned leadFirst, unsigned leadLast, unsigned trailFirst, unsigned trailLast) {
        unsigned lead = code >> 8, trail = code & 0xFF;
        return code > 0xFF && lead >= leadFirst && lead <= leadLast && trail >= trailFirst && trail <= trailLast;
    };
    switch (page) {
    case CHARCODE_GB2312:
        return code == 0x80 || inRows(0xAA, 0xAF, 0xA1, 0xFE) || inRows(0xF8, 0xFE, 0xA1, 0xFE) ||
               inRows(0xA1, 0xA7, 0x40, 0xA0);
    case CHARCODE_UHC: return inRows(0xC9, 0xC9, 0xA1, 0xFE) || inRows(0xFE, 0xFE, 0xA1, 0xFE);
    case CHARCODE_BIG5:
        return code == 0x80 || inRows(0xFA, 0xFE, 0x40, 0xFE) || inRows(0x8E, 0xA0, 0x40, 0xFE) ||
               inRows(0x81, 0x8D, 0x40, 0xFE);
    case CHARCODE_WINDOWS_1252: return code == 0x81 || code == 0x8D || code == 0x8F || code == 0x90 || code == 0x9D;
    default: return false;
    }
}

TEST(CharTables, MatchTheIndependentOracle) {
    for (int page : {CHARCODE_SHIFTJIS, CHARCODE_GB2312, CHARCODE_UHC, CHARCODE_BIG5, CHARCODE_WINDOWS_1252}) {
        SCOPED_TRACE(page);
        std::map<uint32_t, uint32_t> oracle = PythonTable(page);
        if (oracle.empty()) GTEST_SKIP() << "python3 with the Windows code-page codecs is not available";
        const CharCodeTable* table = GetCharCodeTable(page);
        ASSERT_NE(table, nullptr);
        int compared = 0;
        for (uint32_t code = 1; code <= (page == CHARCODE_WINDOWS_1252 ? 0xFFu : 0xFFFFu); code++) {
            if (KnownDifference(page, code)) continue;
            auto found = oracle.find(code);
            uint32_t expected = found == oracle.end() ? 0 : found->second;
            ASSERT_EQ(table->forward[code], expected) << std::hex << code;
            compared++;
        }
        EXPECT_GE(compared, 250);
    }
}

TEST(CharTables, BuiltOnceFromManyThreads) {
    ReleaseCharCodeTables();
    std::vector<std::thread> threads;
    std::vector<uint32_t> results(8);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &results] {
            results[t] = t % 2 ? ConvertCharCode(0x3042, CHARCODE_UTF16LE, CHARCODE_SHIFTJIS)
                               : ConvertCharCode(0x4E00, CHARCODE_UTF16LE, CHARCODE_BIG5);
        });
    for (std::thread& thread : threads) thread.join();
    const uint32_t big5 = ConvertCharCode(0x4E00, CHARCODE_UTF16LE, CHARCODE_BIG5);
    EXPECT_EQ(big5, 0xA440u);
    for (int t = 0; t < 8; t++) EXPECT_EQ(results[t], t % 2 ? 0x82A0u : big5);
}

}  // namespace
