// The formatter: flags, width, precision, length modifiers, conversions, float texts and sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

namespace {

// ============================================================================================
// Float digits: exact, rounded up only past half a unit of the last place
// ============================================================================================

// `keep` digits of the exact decimal digits `digits`, rounded by the formatter's rule: up only
// when what is dropped is more than half a unit of the last kept place (an exact half stays).
// Returns whether rounding carried into a new leading digit ("999" -> "1000").
bool RoundExactDigits(const std::string& digits, size_t keep, std::string* kept) {
    *kept = digits.substr(0, keep);
    const std::string dropped = digits.substr(keep);
    bool up = !dropped.empty() &&
              (dropped[0] > '5' || (dropped[0] == '5' && dropped.find_first_not_of('0', 1) != std::string::npos));
    if (!up) return false;
    for (size_t i = kept->size(); i-- > 0;) {
        if ((*kept)[i] != '9') {
            (*kept)[i]++;
            return false;
        }
        (*kept)[i] = '0';
    }
    kept->insert(kept->begin(), '1');
    return true;
}

std::string ThreeDigitExponent(char e, int exponent) {
    char text[16];
    std::snprintf(text, sizeof(text), "%c%c%03d", e, exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return text;
}

// What %.{precision}e must print for v > 0, from glibc's exact expansion of v.
std::string ExpectedExponentText(double v, int precision) {
    char exact[1024];
    std::snprintf(exact, sizeof(exact), "%.800e", v);  // every significant digit of a double, then zeros
    std::string text = exact;
    size_t e = text.find('e');
    int exponent = std::atoi(text.c_str() + e + 1);
    std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
    std::string kept;
    if (RoundExactDigits(digits, size_t(precision) + 1, &kept)) {
        kept.pop_back();
        exponent++;
    }
    std::string out = kept.substr(0, 1);
    if (precision > 0) out += "." + kept.substr(1);
    return out + ThreeDigitExponent('e', exponent);
}

// What %.{precision}f must print for v > 0.
std::string ExpectedFixedText(double v, int precision) {
    std::vector<char> exact(1500);
    std::snprintf(exact.data(), exact.size(), "%.1100f", v);
    std::string text = exact.data();
    size_t point = text.find('.');
    std::string digits = text.substr(0, point) + text.substr(point + 1);
    std::string kept;
    size_t integerDigits = point + (RoundExactDigits(digits, point + size_t(precision), &kept) ? 1 : 0);
    std::string out = kept.substr(0, integerDigits);
    if (precision > 0) out += "." + kept.substr(integerDigits);
    return out;
}

TEST(CharFormat, FloatDigitsAreExact) {
    struct Case {
        const char* format;
        double value;
        const char* expected;
    };
    const Case cases[] = {
        // Fifteen and more significant digits: the digits past the 17th are the exact ones.
        {"%.14e", 4.5347277570355262e-18, "4.53472775703553e-018"},
        {"%.15g", -8.9498708197888762e-11, "-8.94987081978888e-011"},
        {"%.13f", 56.731333082341763, "56.7313330823418"},
        {"%f", 488561208712564.0, "488561208712564.000000"},
        {"%.20f", 0.1, "0.10000000000000000555"},
        {"%.30e", 1e-5, "1.000000000000000081803053914031e-005"},
        {"%f", 1e308, "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328978494688899061249669721172515611590283743140088328307009198146046031271664502933027185697489699588559043338384466165001178426897626212945177628091195786707458122783970171784415105291802893207873272974885715430223118336.000000"},
        // An exact half a unit of the last place does not round up, at any length...
        {"%.15e", 170861683348314.75, "1.708616833483147e+014"},
        {"%.0f", 0.5, "0"},
        {"%.0f", 1.5, "1"},
        {"%.1f", 0.25, "0.2"},
        {"%.2e", 1.125, "1.12e+000"},
        {"%.0e", 9.5, "9e+000"},     // and does not carry into a new leading digit
        {"%.0e", 250.0, "2e+002"},   // halves above the units place too
        {"%.1e", 235.0, "2.3e+002"},
        {"%.1g", 9.5, "9"},
        {"%.1g", 95.0, "9e+001"},
        {"%.1g", 0.25, "0.2"},
        {"%.2f", 1.0 / 8, "0.12"},
        // ...but anything past the half does, carrying as far as it must.
        {"%.0e", 9.6, "1e+001"},
        {"%.2f", 9.996, "10.00"},
        {"%.0f", 0.5000000000000001, "1"},
        {"%.3g", 99.96, "100"},
        {"%.3g", 999.6, "1e+003"},
        // The smallest subnormal, every one of its digits.
        {"%.3e", 4.9406564584124654e-324, "4.941e-324"},
    };
    for (const Case& c : cases) EXPECT_EQ(F(c.format, c.value), c.expected) << c.format << " " << c.value;
}

// Random doubles against their exact expansions (from glibc, which prints exact digits), with
// the rule applied to those; and values built to fall exactly on a half.
TEST(CharFormat, FloatDigitsMatchTheExactExpansion) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    char format[16];
    for (int i = 0; i < 3000; i++) {
        uint64_t bits = next() & 0x7FFFFFFFFFFFFFFFull;
        double v;
        std::memcpy(&v, &bits, 8);
        if (!std::isfinite(v) || v == 0) continue;
        int precision = int(next() % 25);
        std::snprintf(format, sizeof(format), "%%.%de", precision);
        ASSERT_EQ(F(format, v), ExpectedExponentText(v, precision)) << format << " " << bits;

        // Fixed notation for moderate magnitudes.
        double moderate = std::ldexp(double(next() >> 11), int(next() % 120) - 100);
        std::snprintf(format, sizeof(format), "%%.%df", precision);
        ASSERT_EQ(F(format, moderate), ExpectedFixedText(moderate, precision)) << format << " " << moderate;

        // odd / 2^(p + 1) lies exactly half way between two values of p fraction digits, and
        // its expansion of n significant digits is a half at n - 1 of them.
        double half = std::ldexp(double((next() >> 24) | 1), -(precision + 1));
        ASSERT_EQ(F(format, half), ExpectedFixedText(half, precision)) << format << " " << half;
        char exact[64];
        std::snprintf(exact, sizeof(exact), "%.40e", half);
        std::string digits = std::string(exact, exact + 1) + std::string(exact + 2, std::strchr(exact, 'e'));
        int significant = int(digits.find_last_not_of('0')) + 1;
        if (significant >= 2) {
            std::snprintf(format, sizeof(format), "%%.%de", significant - 2);
            ASSERT_EQ(F(format, half), ExpectedExponentText(half, significant - 2)) << format << " " << half;
        }
    }
}

// ============================================================================================
// Widths and precisions up to INT_MAX: sizes in 64 bits, work bounded by the destination
// ============================================================================================

TEST(CharFormat, HugeWidthsAndPrecisions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // F() formats into 512 units: 511 characters and the terminator.
    auto filled = [](std::string head, char fill, std::string tail = "") {
        head.resize(511 - std::min<size_t>(tail.size(), 511), fill);
        return (head + tail).substr(0, 511);
    };
    const std::string exactTenthousandth = "1.0000000000000000818030539140313095458623138256371021270751953125";
    struct Case {
        std::string actual, expected;
    };
    const Case cases[] = {
        {F("%+.2147483647d", 5), filled("+", '0')},
        {F("%#.2147483647x", 255), filled("0x", '0')},
        {F("%2147483647d", 5), filled("", ' ')},
        {F("%-2147483647d|", 5), filled("5", ' ')},
        {F("%*d", int(0x80000000u), 5), filled("5", ' ')},  // -INT_MIN as a width
        {F("%.2147483646f", 10.0), filled("10.", '0')},
        {F("%2147483647.2147483646f", 1.0), filled("1.", '0')},
        {F("%.2147483647e", 1e-5), filled(exactTenthousandth, '0')},
        {F("%.2147483647g", 1e-5), exactTenthousandth + "e-005"},
        {F("%#.2147483647g", 1e-5), filled(exactTenthousandth, '0')},
        {F("%.2147483647g", 0.5), "0.5"},
        {F("%.2147483647a", 1.0), filled("0x1.", '0')},
        {F("%.2147483647f", inf), filled("1.#INF", '0')},
        {F("%.2000000000e", nan), filled("1.#QNAN", '0')},
        {F("%.2147483647A", -inf), filled("-0x1.#INF", '0')},
        {F("%.2147483647g", nan), "1.#QNAN"},
        {F("%.2147483647s|", "abc"), "abc|"},
        {F("%-2147483647c|", 'x'), filled("x", ' ')},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
    // The digits of a long precision end where the exact expansion does; zeros follow.
    std::string subnormal = F("%.1100f", 4.9406564584124654e-324);
    EXPECT_EQ(subnormal, ExpectedFixedText(4.9406564584124654e-324, 1100).substr(0, 511));
}

}  // namespace
