// Per-character primitives and whole-string conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "CharTestUtil.h"

namespace {

const int kAllFormats[] = {CHARCODE_SHIFTJIS, CHARCODE_GB2312,   CHARCODE_UHC,       CHARCODE_BIG5,
                           CHARCODE_WINDOWS_1252, CHARCODE_ISO_8859_15, CHARCODE_ASCII, CHARCODE_UTF16LE,
                           CHARCODE_UTF16BE, CHARCODE_UTF32LE, CHARCODE_UTF32BE, CHARCODE_UTF8};
const int kUnicodeFormats[] = {CHARCODE_UTF16LE, CHARCODE_UTF16BE, CHARCODE_UTF32LE, CHARCODE_UTF32BE, CHARCODE_UTF8};

// Encodes code points in a format with the primitives, terminated.
std::vector<uint8_t> Encode(const std::vector<uint32_t>& codes, int format) {
    std::vector<uint8_t> out;
    uint8_t buffer[8];
    for (uint32_t code : codes) {
        int n = EncodeChar(code, format, buffer, sizeof(buffer));
        out.insert(out.end(), buffer, buffer + n);
    }
    out.insert(out.end(), size_t(CharCodeUnitSize(format)), 0);
    return out;
}

TEST(CharPrimitives, LengthsDecodeAndEncode) {
    struct Case {
        const char* bytes;
        int format;
        int length;
        uint32_t code;
    };
    const Case cases[] = {
        {"A", CHARCODE_UTF8, 1, 'A'},
        {"\xC3\xA9", CHARCODE_UTF8, 2, 0xE9},
        {"\xE3\x81\x82", CHARCODE_UTF8, 3, 0x3042},
        {"\xF0\x9F\x98\x80", CHARCODE_UTF8, 4, 0x1F600},
        {"\xF8\x88\x80\x80\x80", CHARCODE_UTF8, 5, 0x200000},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", CHARCODE_UTF8, 6, 0x7FFFFFFF},
        {"\xE3\x41\x42", CHARCODE_UTF8, 3, 0x3042},  // trail bytes taken unchecked: 3, 01, 02
        {"\x80", CHARCODE_UTF8, -1, 0},
        {"\xFE", CHARCODE_UTF8, -1, 0},
        {"\xE3\x81", CHARCODE_UTF8, -1, 0},  // cut by the terminator
        {"\x82\xA0", CHARCODE_SHIFTJIS, 2, 0x82A0},
        {"\xB1", CHARCODE_SHIFTJIS, 1, 0xB1},
        {"\x82", CHARCODE_SHIFTJIS, -1, 0},
        {"\xA4\xA4", CHARCODE_BIG5, 2, 0xA4A4},
        {"\x80", CHARCODE_GB2312, -1, 0},
        {"\xE9", CHARCODE_WINDOWS_1252, 1, 0xE9},
        {"A", 1234, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(CharByteLength(c.bytes, c.format), c.length);
        int count = -5;
        uint32_t code = DecodeChar(c.bytes, c.format, &count);
        if (c.length > 0) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(count, c.length);
        } else {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(count, 0);
        }
    }
    // UTF-16: a high surrogate combines with whatever follows; a lone low one stands alone;
    // one before the terminator is cut.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    const char16_t oddPair[] = {0xD83D, 0x0041, 0};
    const char16_t lowAlone[] = {0xDE00, 0};
    const char16_t cut[] = {0xD83D, 0};
    int count;
    EXPECT_EQ(DecodeChar(pair, CHARCODE_UTF16LE, &count), 0x1F600u);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(DecodeChar(oddPair, CHARCODE_UTF16LE, nullptr), 0x10000u + (0x3Du << 10) + 0x41u);
    EXPECT_EQ(DecodeChar(lowAlone, CHARCODE_UTF16LE, nullptr), 0xDE00u);
    EXPECT_EQ(CharByteLength(cut, CHARCODE_UTF16LE), -1);
    EXPECT_EQ(DecodeChar(u"", CHARCODE_UTF16LE, &count), 0u);
    EXPECT_EQ(count, 2);

    // Encoding: sizes, refusals and the room check.
    uint8_t buffer[8];
    EXPECT_EQ(EncodeChar(0x1F600, CHARCODE_UTF16BE, buffer, 8), 4);
    EXPECT_EQ(buffer[0], 0xD8);
    EXPECT_EQ(buffer[1], 0x3D);
    EXPECT_EQ(EncodeChar(0x110000, CHARCODE_UTF16LE, buffer, 8), 0);
    EXPECT_EQ(EncodeChar(0x80000000u, CHARCODE_UTF8, buffer, 8), 0);
    EXPECT_EQ(EncodeChar(0x7FFFFFFF, CHARCODE_UTF8, nullptr, 0), 6);
    EXPECT_EQ(EncodeChar(0x3042, CHARCODE_UTF8, buffer, 2), 0);
    EXPECT_EQ(EncodeChar(0x82A0, CHARCODE_SHIFTJIS, buffer, 2), 2);
    EXPECT_EQ(buffer[0], 0x82);
    EXPECT_EQ(EncodeChar(0x1E9, CHARCODE_WINDOWS_1252, buffer, 1), 1);  // low byte kept
    EXPECT_EQ(buffer[0], 0xE9);
    EXPECT_EQ(CharCodeUnitSize(0), -1);
}

TEST(CharConvert, SingleCharacters) {
    struct Case {
        uint32_t code;
        int from, to;
        uint32_t expected;
    };
    const Case cases[] = {
        {0x20AC, CHARCODE_UTF16LE, CHARCODE_ISO_8859_15, 0xA4},
        {0xA4, CHARCODE_ISO_8859_15, CHARCODE_UTF16LE, 0x20AC},
        {0xA4, CHARCODE_UTF16LE, CHARCODE_ISO_8859_15, 0},  // the currency sign is not in 8859-15
        {0xA4, CHARCODE_UTF16LE, CHARCODE_WINDOWS_1252, 0xA4},
        {0x20AC, CHARCODE_UTF16LE, CHARCODE_WINDOWS_1252, 0x80},
        {0xE9, CHARCODE_UTF16LE, CHARCODE_ASCII, 0xE9},
        {0x3042, CHARCODE_UTF16LE, CHARCODE_ASCII, 0},
        {0x3042, CHARCODE_UTF16LE, CHARCODE_SHIFTJIS, 0x82A0},
        {0x82A0, CHARCODE_SHIFTJIS, CHARCODE_UTF8, 0x3042},
        {0x82A0, CHARCODE_SHIFTJIS, CHARCODE_GB2312, 0xA4A2},
        {0x1F600, CHARCODE_UTF8, CHARCODE_SHIFTJIS, 0},
        {0x1F600, CHARCODE_UTF8, CHARCODE_UTF32BE, 0x1F600},
        {0xFF, CHARCODE_ASCII, CHARCODE_SHIFTJIS, 0xFF},  // ASCII passes its code through
        {0x41, CHARCODE_UTF8, 999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << std::dec << c.from << "->" << c.to);
        EXPECT_EQ(ConvertCharCode(c.code, c.from, c.to), c.expected);
    }
}

TEST(CharConvert, EdgeCasesOfTheConverters) {
    // The size query matches the real conversion, and exactly that room gives the same count.
    const std::string text = "Abc\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80z";
    for (int to : kAllFormats) {
        SCOPED_TRACE(to);
        size_t needed = ConvertString(text.c_str(), -1, CHARCODE_UTF8, nullptr, 0, to);
        ASSERT_GT(needed, 0u);
        EXPECT_EQ(Convert(text.c_str(), -1, CHARCODE_UTF8, to, needed).size(), needed);
    }
    // UTF-8 A, B, then a three-byte character into 6 bytes of UTF-16: A, B and the terminator.
    EXPECT_EQ(Convert("AB\xE3\x81\x82", -1, CHARCODE_UTF8, CHARCODE_UTF16LE, 6), Utf16Le(std::u16string(u"AB\0", 3)));
    // U+1F600 both ways.
    EXPECT_EQ(Convert("\xF0\x9F\x98\x80", -1, CHARCODE_UTF8, CHARCODE_UTF16LE, 16),
              (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(Convert(u"\U0001F600", -1, CHARCODE_UTF16LE, CHARCODE_UTF8, 16), Bytes(std::string("\xF0\x9F\x98\x80\0", 5)));
    // To Shift-JIS: an unmapped character is a 0 byte (the string reads as cut), U+1F600 dropped.
    EXPECT_EQ(Convert(u"A\u0100B", -1, CHARCODE_UTF16LE, CHARCODE_SHIFTJIS, 16), Bytes(std::string("A\0B\0", 4)));
    EXPECT_EQ(Convert(u"A\U0001F600\u3042", -1, CHARCODE_UTF16LE, CHARCODE_SHIFTJIS, 16), Bytes(std::string("A\x82\xA0\0", 4)));
    // To ASCII: above 255 dropped.
    EXPECT_EQ(Convert(u"\u00E9\u3042x", -1, CHARCODE_UTF16LE, CHARCODE_ASCII, 16), Bytes(std::string("\xE9x\0", 3)));
    // Dedicated converters skip what does not fit and go on; the generic loop stops.
    EXPECT_EQ(Convert(u"A\u3042B", -1, CHARCODE_UTF16LE, CHARCODE_UTF8, 4), Bytes(std::string("AB\0", 3)));
    EXPECT_EQ(Convert(u"A\u4E2DB", -1, CHARCODE_UTF16LE, CHARCODE_GB2312, 3), Bytes(std::string("A\0", 2)));
    EXPECT_EQ(Convert(u"A\u4E2DB", -1, CHARCODE_UTF16LE, CHARCODE_GB2312, 5), Bytes(std::string("A\xD6\xD0" "B\0", 5)));
    // Destinations smaller than one terminator get nothing.
    for (int to : kAllFormats) {
        size_t tooSmall = size_t(CharCodeUnitSize(to)) - 1;
        uint8_t guard[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(ConvertString("abc", -1, CHARCODE_UTF8, guard, tooSmall, to), 0u) << to;
        EXPECT_EQ(guard[0], 0xEE) << to;
    }
    // Same format: copy limited to the room, always terminated.
    EXPECT_EQ(Convert("ABCD", -1, CHARCODE_UTF8, CHARCODE_UTF8, 3), Bytes(std::string("AB\0", 3)));
    EXPECT_EQ(Convert(u"ABCD", 2, CHARCODE_UTF16LE, CHARCODE_UTF16LE, 16), Utf16Le(std::u16string(u"AB\0", 3)));
    EXPECT_EQ(ConvertString("abc", -1, 0, nullptr, 0, CHARCODE_UTF8), 0u);
}

TEST(CharConvert, CutAndInvalidSourcesEndTheString) {
    struct Case {
        std::string source;
        ptrdiff_t units;
        int from;
        std::u16string expected;
    };
    const Case cases[] = {
        {"A\xE3", -1, CHARCODE_UTF8, u"A"},            // lead byte before the terminator
        {"A\xE3\x81\x82", 3, CHARCODE_UTF8, u"A"},     // cut by the given length
        {"A\x80" "B", -1, CHARCODE_UTF8, u"A"},        // invalid first byte stops
        {"A\xE3\x81\x82" "B", -1, CHARCODE_UTF8, u"A\u3042B"},
        {"A\x82", -1, CHARCODE_SHIFTJIS, u"A"},
        {"A\x82\xA0", 2, CHARCODE_SHIFTJIS, u"A"},
        {"A\xC4", -1, CHARCODE_GB2312, u"A"},          // generic loop
        {"A\xC4\xE3", 2, CHARCODE_BIG5, u"A"},
        {"AB\0CD", 5, CHARCODE_UTF8, u"AB"},            // the terminator wins over the length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::u16string expected = c.expected;
        expected.push_back(0);
        EXPECT_EQ(Convert(c.source.c_str(), c.units, c.from, CHARCODE_UTF16LE, 64), Utf16Le(expected));
    }
    const char16_t cutPair[] = {u'A', 0xD83D, 0};
    EXPECT_EQ(Convert(cutPair, -1, CHARCODE_UTF16LE, CHARCODE_UTF8, 16), Bytes(std::string("A\0", 2)));
    // Sources of wider units given a length stop at a terminator inside it, in every converter
    // (dedicated to UTF-8 and Shift-JIS, generic to 1252), a pair cut by it included.
    for (int from : {CHARCODE_UTF16LE, CHARCODE_UTF16BE, CHARCODE_UTF32LE, CHARCODE_UTF32BE}) {
        for (int to : {CHARCODE_UTF8, CHARCODE_SHIFTJIS, CHARCODE_WINDOWS_1252}) {
            SCOPED_TRACE(testing::Message() << from << "->" << to);
            std::vector<uint8_t> zeroInside = Encode({'A', 'B', 0, 'C', 'D'}, from);
            EXPECT_EQ(Convert(zeroInside.data(), 5, from, to, 16), Bytes(std::string("AB\0", 3)));
            if (CharCodeUnitSize(from) == 2) {
                std::vector<uint8_t> pairCut = Encode({'A', 0xD83D, 0, 0xDE00}, from);
                EXPECT_EQ(Convert(pairCut.data(), 4, from, to, 16), Bytes(std::string("A\0", 2)));
            }
        }
    }
    EXPECT_EQ(Convert(u"A\U0001F600", 2, CHARCODE_UTF16LE, CHARCODE_UTF8, 16), Bytes(std::string("A\0", 2)));
    // Counting and stepping stop at the same places.
    EXPECT_EQ(StringCharCount("A\xE3\x81\x82" "B\xE3\x81", CHARCODE_UTF8), 3);
    const char* text = "A\xE3\x81\x82" "B";
    EXPECT_EQ(StringCharPointer(text, CHARCODE_UTF8, 2), text + 4);
    EXPECT_EQ(StringCharPointer(text, CHARCODE_UTF8, 3), text + 5);
    EXPECT_EQ(StringCharPointer(text, CHARCODE_UTF8, 4), nullptr);
    uint32_t codes[4];
    EXPECT_EQ(StringToCodePoints(text, CHARCODE_UTF8, nullptr), 16u);
    StringToCodePoints(text, CHARCODE_UTF8, codes);
    EXPECT_EQ(codes[1], 0x3042u);
    EXPECT_EQ(codes[3], 0u);
}

TEST(CharConvert, UnicodeFormatsRoundTrip) {
    const std::vector<uint32_t> codes = {'A', 0xE9, 0x3042, 0xFFFD, 0x1F600, 0x10FFFF, 'z'};
    for (int from : kUnicodeFormats) {
        for (int to : kUnicodeFormats) {
            SCOPED_TRACE(testing::Message() << from << "->" << to);
            std::vector<uint8_t> source = Encode(codes, from);
            EXPECT_EQ(Convert(source.data(), -1, from, to, 256), Encode(codes, to));
        }
    }
}

// The dedicated converters (with their bulk paths) against the per-character primitives, on
// random text of every kind and destination sizes down to too small.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& src, int from, int to, size_t destBytes) {
    const size_t term = size_t(CharCodeUnitSize(to));
    std::vector<uint8_t> out;
    const uint8_t* p = src.data();
    const uint8_t* end = src.data() + src.size() - size_t(CharCodeUnitSize(from));
    const int unit = CharCodeUnitSize(from);
    while (p < end) {
        if (std::all_of(p, p + unit, [](uint8_t b) { return b == 0; })) break;
        int length = CharByteLength(p, from);
        if (length < 0) break;
        uint32_t value = DecodeChar(p, from, nullptr);
        p += length;
        if (from == CHARCODE_SHIFTJIS) value = ConvertCharCode(value, CHARCODE_SHIFTJIS, CHARCODE_UTF16LE);
        if (to == CHARCODE_ASCII && value > 255) continue;
        if (to == CHARCODE_SHIFTJIS) {
            if (value > 0xFFFF) continue;
            value = ConvertCharCode(value, CHARCODE_UTF16LE, CHARCODE_SHIFTJIS);
        }
        uint8_t buffer[8];
        int n = EncodeChar(value, to, buffer, 8);
        if (!n || out.size() + size_t(n) + term > destBytes) continue;
        out.insert(out.end(), buffer, buffer + n);
    }
    out.insert(out.end(), term, 0);
    return out;
}

TEST(CharConvert, DedicatedConvertersMatchThePrimitives) {
    const int dedicated[] = {CHARCODE_SHIFTJIS, CHARCODE_UTF16LE, CHARCODE_UTF16BE,
                             CHARCODE_UTF32LE, CHARCODE_UTF32BE, CHARCODE_UTF8};
    std::mt19937 random(1234);
    const uint32_t samples[] = {'a', 'B', ' ', 0xE9, 0x3B1, 0x3042, 0x6F22, 0xFF71, 0x1F600, 0x10400, 0x100, 0xD800, 0x7FFFFFF};
    for (int from : dedicated) {
        for (int round = 0; round < 40; round++) {
            std::vector<uint32_t> codes;
            int length = int(random() % 70);
            for (int i = 0; i < length; i++) {
                // Mostly runs of ASCII (so that the block paths run), with other characters.
                uint32_t code = random() % 3 ? uint32_t('a' + random() % 26) : samples[random() % std::size(samples)];
                if (from == CHARCODE_SHIFTJIS) code = ConvertCharCode(code, CHARCODE_UTF16LE, CHARCODE_SHIFTJIS);
                if (code) codes.push_back(code);
            }
            std::vector<uint8_t> source = Encode(codes, from);
            if (round % 5 == 4 && source.size() > 8) source[random() % (source.size() - 4)] = uint8_t(random());  // damage
            for (int to : dedicated) {
                if (to == from) continue;
                size_t full = ConvertString(source.data(), -1, from, nullptr, 0, to);
                for (size_t destBytes : {full, full / 2, full / 3 + 1, size_t(5), size_t(4)}) {
                    SCOPED_TRACE(testing::Message() << from << "->" << to << " round " << round << " room " << destBytes);
                    std::vector<uint8_t> expected = Reference(source, from, to, destBytes);
                    if (destBytes < size_t(CharCodeUnitSize(to))) expected.clear();
                    ASSERT_EQ(Convert(source.data(), -1, from, to, destBytes), expected);
                }
            }
            std::vector<uint8_t> ascii = Convert(source.data(), -1, from, CHARCODE_ASCII, 512);
            EXPECT_EQ(ascii, Reference(source, from, CHARCODE_ASCII, 512));
        }
    }
}

// UTF-16LE to UTF-8 goes through blocks of units: runs of ASCII and of three-byte characters
// that end anywhere in a block, the characters that end them (two-byte, surrogate pairs, a high
// surrogate with a non-surrogate after it, a cut pair, the terminator inside a block given a
// longer length), with every destination size. Nothing may be written past the terminator.
TEST(CharConvert, Utf16ToUtf8BlocksMatchThePrimitives) {
    auto run = [](char kind, int length) {
        std::u16string units;
        for (int i = 0; i < length; i++)
            units.push_back(kind == 'A' ? char16_t('a' + i % 26) : char16_t(i % 4 == 3 ? 0xFFFF - i : 0x3042 + i));
        return units;
    };
    const std::u16string breakers[] = {
        u"\u00E9", u"\u0080\u07FF", u"\U0001F600", std::u16string{char16_t(0xD800), u'x'},  // a pair, and a high + non-low
        std::u16string{char16_t(0xDC00)},  // a lone low surrogate takes three bytes
        u"\u0800b", std::u16string(1, u'\0') + u"x",  // the terminator inside the given length
    };
    for (char prefixKind : {'A', 'J'}) {
        for (int prefix = 0; prefix <= 34; prefix++) {
            for (size_t b = 0; b <= std::size(breakers); b++) {
                for (int suffix : {2, 20, -2, -20}) {  // negative: a run of three-byte characters
                    std::u16string text = run(prefixKind, prefix);
                    if (b < std::size(breakers)) text += breakers[b] + run(suffix > 0 ? 'A' : 'J', std::abs(suffix));
                    else text.push_back(char16_t(0xD83D));  // a high surrogate cut by the end
                    std::vector<uint8_t> exact = Utf16Le(text);  // no terminator: the length ends it
                    std::vector<uint8_t> terminated = exact;
                    terminated.insert(terminated.end(), {0, 0});
                    const size_t needed = ConvertString(exact.data(), ptrdiff_t(text.size()), CHARCODE_UTF16LE, nullptr, 0,
                                                        CHARCODE_UTF8);
                    ASSERT_EQ(needed, ConvertString(terminated.data(), -1, CHARCODE_UTF16LE, nullptr, 0, CHARCODE_UTF8));
                    std::vector<size_t> sizes(needed + 2);
                    std::iota(sizes.begin(), sizes.end(), size_t(0));
                    sizes.push_back(needed + 64);  // room to spare: the blocks run up to the end
                    for (size_t destBytes : sizes) {
                        SCOPED_TRACE(testing::Message() << prefixKind << prefix << " breaker " << b << " suffix "
                                                        << suffix << " room " << destBytes);
                        std::vector<uint8_t> expected = Reference(terminated, CHARCODE_UTF16LE, CHARCODE_UTF8, destBytes);
                        if (destBytes == 0) expected.clear();
                        if (destBytes == needed) {
                            ASSERT_EQ(expected.size(), needed);
                        }
                        for (bool bounded : {true, false}) {
                            std::vector<uint8_t> out(destBytes + 8, 0xEE);
                            size_t written = bounded ? ConvertString(exact.data(), ptrdiff_t(text.size()), CHARCODE_UTF16LE,
                                                                     out.data(), destBytes, CHARCODE_UTF8)
                                                     : ConvertString(terminated.data(), -1, CHARCODE_UTF16LE, out.data(),
                                                                     destBytes, CHARCODE_UTF8);
                            ASSERT_EQ(written, expected.size()) << bounded;
                            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << bounded;
                            ASSERT_TRUE(std::all_of(out.begin() + written, out.end(), [](uint8_t v) { return v == 0xEE; }))
                                << bounded;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
