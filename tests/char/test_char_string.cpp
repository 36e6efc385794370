// The string family, number conversion and the default formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CharTestUtil.h"
#include "engine/char/QvCharPrivate.h"

namespace {

// Results are compared with exactly -1, 0 or 1, so a comparison that returned the raw difference
// of two units would fail here.
TEST(CharStrings, CompareNoCase) {
    struct Case {
        int format;
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {CHARCODE_UTF8, "abc", "ABC", 0},
        {CHARCODE_WINDOWS_1252, "\xE9", "\xC9", 1},  // only a-z fold
        {CHARCODE_UTF8, "abc", "abd", -1},
        {CHARCODE_UTF8, "ab", "abc", -1},
        {CHARCODE_UTF8, "[", "a", 1},                 // 'a' folds to 'A' (0x41) below '[' (0x5B)
        {CHARCODE_UTF8, "\xC1\x81", "A", 1},          // same code, longer character after
        {CHARCODE_SHIFTJIS, "\x82\xA0x", "\x82\xA0X", 0},
        {CHARCODE_UTF8, "a\xE3", "A", 0},             // a cut character reads as the end
    };
    for (const Case& c : cases) EXPECT_EQ(StringCompareNoCase(c.format, c.a, c.b), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(StringCompareNoCase(CHARCODE_UTF16LE, u"Hello", u"hELLO"), 0);
}

TEST(CharStrings, CopyAppendAndCompareRespectSizes) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    StringCopyBounded(CHARCODE_UTF8, buffer, 4, "abcdef");
    // The size of 4 includes the terminator, leaving room for three characters; the 'x' kept at
    // index 4 shows that nothing is written past the size.
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
    StringCopyBounded(CHARCODE_UTF8, buffer, 0, "zz");  // below one unit: nothing
    EXPECT_STREQ(buffer, "abc");
    // The size is that of the whole destination, not of the room left: 6 bytes less 3 already used
    // and 1 for the terminator leave 2 for "de".
    StringAppendBounded(CHARCODE_UTF8, buffer, 6, "defgh");
    EXPECT_STREQ(buffer, "abcde");
    StringAppendBounded(CHARCODE_UTF8, buffer, 6, "z");  // already full
    EXPECT_STREQ(buffer, "abcde");
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // With no terminator within the 4 bytes there is no end to append at, so the array must stay
    // as it was.
    StringAppendBounded(CHARCODE_UTF8, unterminated, 4, "z");
    EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);

    char16_t wide[6];
    // Sizes count bytes for wide formats too. Of 7 bytes the odd one is unusable, and the last
    // whole unit goes to the terminator, so two characters fit.
    StringCopyBounded(CHARCODE_UTF16LE, wide, 7, u"abcdef");  // 3 units of room
    EXPECT_EQ(std::u16string(wide), u"ab");
    StringAppend(CHARCODE_UTF16LE, wide, u"Z");
    EXPECT_EQ(std::u16string(wide), u"abZ");
    EXPECT_EQ(StringLength(CHARCODE_UTF16LE, wide), 3u);

    char n[6];
    std::memset(n, 'x', sizeof(n));
    // A source shorter than the count is padded with zeros up to the count: two characters, two
    // zeros, and the fifth byte keeps its 'x'.
    StringCopyN(CHARCODE_UTF8, n, "ab", 4);
    EXPECT_EQ(std::memcmp(n, "ab\0\0x", 5), 0);
    StringCopyN(CHARCODE_UTF8, n, "abcdef", 3);  // not terminated
    // The zero at index 3 is left over from the padding of the call before; this call writes three
    // bytes only.
    EXPECT_EQ(std::memcmp(n, "abc\0x", 5), 0);
    std::memset(n, 'x', sizeof(n));
    // The destination size of 2 wins over the count of 5, and no terminator is written even when
    // the text is cut.
    StringCopyNBounded(CHARCODE_UTF8, n, 2, "abcdef", 5);
    EXPECT_EQ(std::memcmp(n, "abxx", 4), 0);

    EXPECT_EQ(StringCompare(CHARCODE_UTF8, "a\xE9", "az"), 1);  // unsigned units
    EXPECT_EQ(StringCompareN(CHARCODE_UTF8, "abcX", "abcY", 3), 0);
    EXPECT_EQ(StringCompareAscii(CHARCODE_UTF16LE, u"abc", "abd"), -1);
    EXPECT_EQ(StringCompareAscii(CHARCODE_UTF32LE, U"abc", "abc"), 0);
    EXPECT_EQ(StringLength(4711, "abc"), 0u);
}

TEST(CharStrings, SearchAndCase) {
    // 0x955C is one Shift-JIS character whose trail byte is a backslash.
    const char* sjis = "a\x95\x5C" "b\\c";
    // The bytes are a, 95, 5C, b, 5C, c. A search by bytes would stop at index 2, inside the
    // double-byte character; the real backslash is at index 4.
    EXPECT_EQ(StringFindChar(CHARCODE_SHIFTJIS, sjis, '\\'), sjis + 4);
    const char* path = "dir\\sub\\file";
    EXPECT_EQ(StringFindLastChar(CHARCODE_SHIFTJIS, path, '\\'), path + 7);
    EXPECT_EQ(StringFindChar(CHARCODE_SHIFTJIS, sjis, 0x955C), sjis + 1);
    EXPECT_EQ(StringFindChar(CHARCODE_UTF8, "abc", 'z'), nullptr);
    const char* hay = "hello";
    EXPECT_EQ(StringFindString(CHARCODE_UTF8, hay, "llo"), hay + 2);
    // An empty search text is found at the start of a text that has characters, but not in an
    // empty one.
    EXPECT_EQ(StringFindString(CHARCODE_UTF8, hay, ""), hay);
    EXPECT_EQ(StringFindString(CHARCODE_UTF8, "", ""), nullptr);
    EXPECT_EQ(StringFindString(CHARCODE_UTF8, hay, "hellos"), nullptr);

    char upper[] = "ab\x82\x61z";  // 0x8261 is a character: its trail byte must stay
    StringToUpper(CHARCODE_SHIFTJIS, upper);
    EXPECT_STREQ(upper, "AB\x82\x61Z");
    char16_t lower[] = u"ABc\u00C9";
    StringToLower(CHARCODE_UTF16LE, lower);
    EXPECT_EQ(std::u16string(lower), u"abc\u00C9");
}

TEST(CharStrings, IntegerText) {
    struct Case {
        int64_t value;
        int radix;
        const char* expected;
    };
    // INT64_MIN is the edge case: its magnitude is one more than INT64_MAX, so simply negating it
    // as a signed value would overflow.
    const Case cases[] = {{0, 10, "0"}, {-42, 10, "-42"}, {255, 16, "ff"}, {35, 36, "z"}, {5, 2, "101"},
                          {INT64_MIN, 10, "-9223372036854775808"}, {INT64_MAX, 16, "7fffffffffffffff"}};
    for (const Case& c : cases) {
        char buffer[80];
        IntToString(CHARCODE_UTF8, c.value, buffer, c.radix);
        EXPECT_STREQ(buffer, c.expected);
    }
    char32_t wide[8];
    IntToString(CHARCODE_UTF32LE, -7, wide, 10);
    EXPECT_EQ(std::u32string(wide), U"-7");
}

TEST(CharStrings, NumberParsing) {
    struct IntCase {
        const char* text;
        int expected;
    };
    // Values out of range stop at the nearest int limit, and text without leading digits gives 0.
    // The long run of zeros shows that the value, not the number of digits, decides what is out of
    // range.
    const IntCase ints[] = {{"  -99999999999", -2147483647 - 1}, {"+12x", 12}, {"x1", 0}, {"2147483647", 2147483647},
                            {"2147483648", 2147483647}, {"-2147483648", -2147483647 - 1}, {"\t\n 7", 7}, {"-", 0},
                            {"00000000000000000000000000000000000005", 5}};
    for (const IntCase& c : ints) EXPECT_EQ(StringToInt(CHARCODE_UTF8, c.text), c.expected) << c.text;
    EXPECT_EQ(StringToInt(CHARCODE_UTF16LE, u" 123"), 123);

    EXPECT_EQ(StringToInt64(CHARCODE_UTF8, "-9223372036854775807"), -9223372036854775807LL);
    // The length limit lies between these two calls: 256 characters give -1, while 255 must give
    // something else, whose value is left open because it overflows.
    EXPECT_EQ(StringToInt64(CHARCODE_UTF8, std::string(255, '1').c_str()) != -1, true);
    EXPECT_EQ(StringToInt64(CHARCODE_UTF8, std::string(256, '1').c_str()), -1);

    struct DoubleCase {
        const char* text;
        double expected;
    };
    // Parsing ends at the first character that cannot continue the number, so "1.2.3" gives 1.2
    // and the bare exponent in "5e" is dropped. The last exponent does not fit in 32 bits itself
    // and must still end as infinity.
    const DoubleCase doubles[] = {{"1.5", 1.5},   {"-2.25e2", -225.0}, {" .5", 0.5},  {"3.", 3.0},
                                  {"1e-3", 1e-3}, {"0.3", 0.3},        {"x", 0.0},    {"1.2.3", 1.2},
                                  {"5e", 5.0},    {"2E+1", 20.0},      {"1e99999999999", HUGE_VAL}};
    for (const DoubleCase& c : doubles) EXPECT_EQ(StringToDouble(CHARCODE_UTF8, c.text), c.expected) << c.text;
    // Long inputs go through the heap.
    std::string longText(5000, ' ');
    longText += "42";
    EXPECT_EQ(StringToInt(CHARCODE_UTF8, longText.c_str()), 42);
}

TEST(CharStrings, DefaultNarrowFormatFollowsTheLocale) {
    const CharState saved = g_CharState;
    const char* savedAll = std::getenv("LC_ALL");
    // The value is copied because setenv may invalidate the pointer from getenv; after this the
    // pointer only tells whether the variable was set.
    std::string savedValue = savedAll ? savedAll : "";
    struct Case {
        const char* locale;
        int narrow;
        int charset;
    };
    const Case cases[] = {{"C.UTF-8", CHARCODE_UTF8, CHARSET_UTF8}, {"C", CHARCODE_SHIFTJIS, CHARSET_SHIFTJIS}};
    for (const Case& c : cases) {
        setenv("LC_ALL", c.locale, 1);
        // The state is cleared after the locale changes so that the defaults are worked out afresh
        // and nothing carries over from the previous case.
        g_CharState = CharState{0, 0, 0, 0};
        EXPECT_EQ(GetDefaultNarrowCharCodeFormat(), c.narrow) << c.locale;
        EXPECT_EQ(GetCharset(), c.charset);
        EXPECT_EQ(GetDefaultWideCharCodeFormat(), CHARCODE_UTF16LE);
    }
    if (savedAll) setenv("LC_ALL", savedValue.c_str(), 1);
    else unsetenv("LC_ALL");
    // SetCharFormat keeps an unknown format's charset, or takes Shift-JIS's when none is set.
    g_CharState = CharState{0, 0, 0, 0};
    SetCharFormat(CHARCODE_UTF16LE);
    EXPECT_EQ(GetCharset(), CHARSET_SHIFTJIS);
    // The order matters: this format has a charset of its own, which must replace the Shift-JIS
    // one set just before.
    SetCharFormat(CHARCODE_UHC);
    EXPECT_EQ(GetCharset(), CHARSET_HANGEUL);
    // EXPECT checks carry on after a failure, so the shared state is restored for later tests even
    // then.
    g_CharState = saved;
}

TEST(CharBase, ArithmeticAndTables) {
    uint64_t high, low;
    Multiply64To128(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, &high, &low);
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, which splits into a high half of 2^64 - 2 and a low half
    // of 1.
    EXPECT_EQ(high, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(low, 1u);
    uint64_t remainder;
    EXPECT_EQ(Divide128By64(high, low, 0xFFFFFFFFFFFFFFFFull, &remainder), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(remainder, 0u);
    EXPECT_EQ(Divide128By64(1, 5, 1000000007ull, &remainder), ((unsigned __int128)1 << 64 | 5) / 1000000007ull);
    EXPECT_EQ(remainder, uint64_t((((unsigned __int128)1 << 64) | 5) % 1000000007ull));
    // A zero divisor gives 0 instead of trapping.
    EXPECT_EQ(Divide128By64(1, 0, 0, &remainder), 0u);
    InitializeSineTable();
    EXPECT_FLOAT_EQ(g_SineTable[16384], 1.0f);
    // A full turn is 65536 entries, so a cosine is the sine a quarter turn (16384) further on.
    // Index 8192 is 45 degrees; the mask wraps sums that pass the end of the table.
    EXPECT_NEAR(g_SineTable[(8192 + 16384) & 0xFFFF], std::cos(3.14159265358979 / 4), 1e-6);
    EXPECT_EQ(MemoryCompare("\x01", "\xFF", 1), -1);
    uint32_t words[3] = {0, 0, 7};
    // The count is in 32-bit words, not bytes, so the third word keeps its 7.
    MemoryFill32(words, 0xDEADBEEF, 2);
    EXPECT_EQ(words[1], 0xDEADBEEFu);
    EXPECT_EQ(words[2], 7u);
    EXPECT_EQ(DoubleToInt64(-2.9), -2);
    // Out-of-range values stop at the limit; a plain cast would be undefined behaviour here.
    EXPECT_EQ(DoubleToInt64(1e300), INT64_MAX);
}

}  // namespace
