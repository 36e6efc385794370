// The formatter: flags, width, precision, length modifiers, conversions, float texts and sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "CharTestUtil.h"

namespace {

// Formats into UTF-8 with narrow arguments in UTF-8 and wide ones in UTF-16LE.
std::string F(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = FormatStringV(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ(size_t(n), std::strlen(buffer));
    return buffer;
}

TEST(CharFormat, Integers) {
    EXPECT_EQ(F("%d|%i|%u", -12, 34, 4294967295u), "-12|34|4294967295");
    EXPECT_EQ(F("%5d|%-5d|%05d|%+d|% d|%+ d", 42, 42, -42, 7, 7, 7), "   42|42   |-0042|+7| 7|+7");
    EXPECT_EQ(F("%.3d|%08.3d|%.0d|%.0x", 5, 5, 0, 0), "005|     005||");
    EXPECT_EQ(F("%#x|%#X|%#o|%x|%X|%o", 255, 255, 8, 0xABCu, 0xABCu, 8), "0xff|0XFF|010|abc|ABC|10");
    EXPECT_EQ(F("%#d|%+u", 5, 5u), "5|5");  // no prefix or sign for these
    EXPECT_EQ(F("%hd|%hu|%hx", 70000, 70000, 0x12345), "4464|4464|2345");
    EXPECT_EQ(F("%lld|%I64d|%I64x|%llu", -5000000000LL, 5000000000LL, 0x123456789ABull, 18446744073709551615ull),
              "-5000000000|5000000000|123456789ab|18446744073709551615");
    EXPECT_EQ(F("%I32d|%ld|%wd", -1, -2, -3), "-1|-2|-3");
    EXPECT_EQ(F("%Ix|%Id", 0x123456789ull, -4), "123456789|-4");
    EXPECT_EQ(F("%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 3), "   1|2  |003");
    EXPECT_EQ(F("%*d", -4, 1), "1   ");
    EXPECT_EQ(F("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234");
    EXPECT_EQ(F("%p", reinterpret_cast<void*>(0xABCDEF0123456789ull)), "ABCDEF0123456789");
    int dummy = 0;
    EXPECT_EQ(F("a%nb%Zc%%d", &dummy), "abc%d");
}

TEST(CharFormat, MisplacedAndUnknownConversions) {
    // Nothing is written for the conversion; output resumes with the offending character.
    EXPECT_EQ(F("[%5-d]", 1), "[-d]");
    EXPECT_EQ(F("[%.2.3f]", 1.0), "[.3f]");
    EXPECT_EQ(F("[%l5d]", 1), "[5d]");
    EXPECT_EQ(F("[%h*d]", 1), "[*d]");
    EXPECT_EQ(F("[%y]"), "[y]");
    EXPECT_EQ(F("[%5"), "[");
    EXPECT_EQ(F("%q%d", 9), "q9");
}

TEST(CharFormat, Floats) {
    struct Case {
        const char* format;
        double value;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"%.0f", 2.5, "2"},   // a following 5 does not round up
        {"%.0f", 2.6, "3"},
        {"%.0f", 2.51, "3"},  // but a 5 with more after it does
        {"%.0f", 0.5, "0"},
        {"%f", 1.1, "1.100000"},
        {"%.2f", 0.125, "0.12"},
        {"%.1f", 0.96, "1.0"},
        {"%.3f", -3.14159, "-3.142"},
        {"%f", 0.0, "0.000000"},
        {"%#.0f", 3.0, "3."},
        {"%8.2f", 3.14159, "    3.14"},
        {"%-8.2f|", 3.14159, "3.14    |"},
        {"%08.2f", -3.14159, "-0003.14"},
        {"%+.1f", 2.0, "+2.0"},
        {"% .1f", 2.0, " 2.0"},
        {"%f", 1e20, "100000000000000000000.000000"},
        {"%e", 100000.0, "1.000000e+005"},
        {"%E", 0.00012345, "1.234500E-004"},
        {"%.2e", 9.999, "1.00e+001"},
        {"%e", 0.0, "0.000000e+000"},
        {"%.0e", 5.0, "5e+000"},
        {"%e", 1e-300, "1.000000e-300"},
        {"%g", 100000.0, "100000"},
        {"%g", 1000000.0, "1e+006"},
        {"%g", 0.0001, "0.0001"},
        {"%g", 0.00001, "1e-005"},
        {"%g", 3.5, "3.5"},
        {"%.3g", 3.14159, "3.14"},
        {"%#g", 3.5, "3.50000"},
        {"%G", 1e-10, "1E-010"},
        {"%.0g", 7.0, "7"},
        {"%a", 1.0, "0x1.000000p+0"},
        {"%A", 3.0, "0X1.800000P+1"},
        {"%.1a", 0.5, "0x1.0p-1"},
        {"%f", inf, "1.#INF00"},
        {"%f", -inf, "-1.#INF00"},
        {"%e", nan, "1.#QNAN0e+000"},
        {"%f", -nan, "1.#QNAN0"},
        {"%.2f", inf, "1.#J"},
        {"%.3f", nan, "1.#QO"},
        {"%.0f", inf, "1"},
        {"%#.0f", inf, "1."},
        {"%g", inf, "1.#INF"},
        {"%g", nan, "1.#QNAN"},
        {"%a", inf, "0x1.#INF00p+0"},
        {"%E", inf, "1.#INF00E+000"},
        {"%10.1f", inf, "       1.$"},
    };
    for (const Case& c : cases) EXPECT_EQ(F(c.format, c.value), c.expected) << c.format << " " << c.value;
    // Long precision goes through the heap and keeps every digit place.
    std::string longText = F("%.1500f", 1.0);
    EXPECT_EQ(longText.size(), std::min<size_t>(511, 1502));
}

TEST(CharFormat, StringsAndCharacters) {
    EXPECT_EQ(F("%5s%-5s|", "ab", "cd"), "   abcd   |");
    EXPECT_EQ(F("%s|%S", "\xE3\x81\x82", u"\u3044"), "\xE3\x81\x82|\xE3\x81\x84");
    EXPECT_EQ(F("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(F("%.2s|%3.1s", "abcdef", "xyz"), "ab|  x");
    EXPECT_EQ(F("%c%c%C", 'a', 0x1FF41, u'\u3042'), "aA\xE3\x81\x82");  // %c takes one narrow unit
    EXPECT_EQ(F("%3c|%-3c|", 'x', 'y'), "  x|y  |");

    // Wide front: %s is UTF-16, %S narrow.
    char16_t wide[64];
    int n = FormatStringWideN(wide, 64, u"%s-%S-%d", u"\u00E9t\u00E9", "\xC3\xA9", 12);
    EXPECT_EQ(std::u16string(wide), u"\u00E9t\u00E9-\u00E9-12");
    EXPECT_EQ(n, 8);

    // Output in Shift-JIS: a string argument in UTF-8 is converted; unmappable ones end it.
    char sjis[32];
    FormatString(CHARCODE_SHIFTJIS, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, sjis, sizeof(sjis), "<%s>", "\xE3\x81\x82z");
    EXPECT_STREQ(sjis, "<\x82\xA0z>");
    // A long converted argument goes through the heap.
    std::u16string longWide(3000, u'\u3042');
    char big[10000];
    n = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, big, sizeof(big), "%S", longWide.c_str());
    EXPECT_EQ(n, 9000);
}

TEST(CharFormat, DestinationSizes) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, buffer, 8, "%d", 123456789), 7);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(buffer[8], 'x');
    EXPECT_EQ(FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, buffer, 0, "%d", 1), 0);
    EXPECT_EQ(buffer[0], '1');  // untouched
    EXPECT_EQ(FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, buffer, 1, "abc"), 0);
    EXPECT_EQ(buffer[0], 0);
    // Writing stops at the first character that does not fit, even if a later one would.
    EXPECT_EQ(FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, buffer, 4, "a\xE3\x81\x82z"), 1);
    EXPECT_STREQ(buffer, "a");
    char16_t wide[4];
    EXPECT_EQ(FormatStringWideN(wide, 4, u"%s", u"abcdef"), 3);
    EXPECT_EQ(std::u16string(wide), u"abc");
    // A format string longer than the stack scratch.
    std::string longFormat(3000, 'a');
    longFormat += "%d";
    std::string out(4000, '\0');
    EXPECT_EQ(FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), out.size(), longFormat.c_str(), 5), 3001);
}

}  // namespace

namespace {

// The format string is read in place in its own format: conversions are found only at
// character boundaries, and an invalid or cut character ends the format string.
TEST(CharFormat, FormatStringsInEveryFormat) {
    char out[64];
    // Shift-JIS: 0x82 0x25 is one character whose trail byte is '%', and 0x83 0x73 one whose
    // trail byte is 's': neither starts a conversion.
    EXPECT_EQ(FormatString(CHARCODE_SHIFTJIS, 0, CHARCODE_SHIFTJIS, CHARCODE_UTF16LE, out, sizeof(out), "\x82%d|\x83s|%d", 7), 8);
    EXPECT_STREQ(out, "\x82%d|\x83s|7");
    // A conversion abandoned at a double-byte character writes that character whole.
    FormatString(CHARCODE_SHIFTJIS, 0, CHARCODE_SHIFTJIS, CHARCODE_UTF16LE, out, sizeof(out), "[%5\x83\x73]");
    EXPECT_STREQ(out, "[\x83\x73]");

    struct Case {
        const char* format;
        const char* expected;
    };
    const Case utf8Cases[] = {
        {"ab\xFF" "cd", "ab"},             // an invalid first byte ends the format string
        {"[%5\xFF]", "["},                 // also inside a conversion
        {"[%\xE3\x81\x82]", "[\xE3\x81\x82]"},
        {"[%I3", "[3"},                    // "I32" looked for at the very end
        {"x\xE3\x81", "x"},                // a character cut by the terminator
    };
    for (const Case& c : utf8Cases) EXPECT_EQ(F(c.format), c.expected) << c.format;

    // UTF-16LE: pairs are whole characters; a high surrogate before the terminator ends it.
    char16_t wide[32];
    EXPECT_EQ(FormatStringWideN(wide, 32, u"%\U0001F600|%d", 5), 4);
    EXPECT_EQ(std::u16string(wide), u"\U0001F600|5");
    const char16_t cut[] = {u'a', u'%', u'd', 0xD83D, 0};
    EXPECT_EQ(FormatStringWideN(wide, 32, cut, 9), 2);
    EXPECT_EQ(std::u16string(wide), u"a9");

    // Big-endian and 32-bit formats: the units are read in the format's byte order.
    const uint8_t be16[] = {0, '<', 0, '%', 0, 'd', 0x30, 0x42, 0, '>', 0, 0};
    uint8_t out16[32];
    EXPECT_EQ(FormatString(CHARCODE_UTF16BE, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out16, 16, be16, 42), 5);
    const uint8_t be16Expected[] = {0, '<', 0, '4', 0, '2', 0x30, 0x42, 0, '>', 0, 0};
    EXPECT_EQ(0, std::memcmp(out16, be16Expected, sizeof(be16Expected)));
    const uint32_t le32[] = {'%', '0', '3', 'x', 0x1F600, 0};
    uint32_t out32[16];
    EXPECT_EQ(FormatString(CHARCODE_UTF32LE, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out32, 16, le32, 10), 4);
    const uint32_t le32Expected[] = {'0', '0', 'a', 0x1F600, 0};
    EXPECT_EQ(0, std::memcmp(out32, le32Expected, sizeof(le32Expected)));
}

// %s copies ASCII runs in blocks: runs that end inside a block, a precision that ends a run,
// text that is not terminated within the precision, and every destination size.
TEST(CharFormat, StringRunsAndSizes) {
    const std::string text = "abcdefghijk\xC3\xA9lmnopqrstuvwxyz0123456789\xE3\x81\x82" "ABCDEFGH";
    // Characters of the text as byte lengths, to build what each size must give.
    std::vector<size_t> charEnds;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = text[i];
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        charEnds.push_back(i);
    }
    for (size_t units = 1; units <= text.size() + 2; units++) {
        std::vector<char> out(units + 4, 'x');
        int n = FormatString(CHARCODE_UTF8, 0, CHARCODE_UTF8, CHARCODE_UTF16LE, out.data(), units, "%s", text.c_str());
        size_t expected = 0;
        for (size_t end : charEnds)
            if (end <= units - 1) expected = end;
        ASSERT_EQ(size_t(n), expected) << units;
        ASSERT_EQ(std::string(out.data()), text.substr(0, expected)) << units;
        ASSERT_EQ(out[units], 'x') << units;
    }
    for (int precision = 0; precision <= int(charEnds.size()) + 1; precision++) {
        size_t expected = precision == 0 ? 0 : charEnds[std::min<size_t>(precision, charEnds.size()) - 1];
        EXPECT_EQ(F("%.*s", precision, text.c_str()), text.substr(0, expected)) << precision;
    }
    // A fixed-width field of plain text: exactly the precision's bytes, no terminator after them.
    std::vector<char> unterminated(text.begin(), text.begin() + 11);
    EXPECT_EQ(F("%.11s|", unterminated.data()), "abcdefghijk|");
    EXPECT_EQ(F("%.3s|%s", unterminated.data(), "tail"), "abc|tail");
}

}  // namespace
