// The archive codecs on hand-made blocks: what the LZ and Huffman decoders accept and refuse,
// the key derivation and scrambling, base64 of built-in data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "FileTestUtil.h"
#include "engine/file/QvArchive.h"
#include "tools/qvapack/QvArchiveWriter.h"

using filetest::Bytes;

namespace {

// An LZ block: header (decoded size, block size, escape) and the code bytes.
Bytes LzBlock(uint32_t decodedSize, uint8_t escape, const Bytes& codes) {
    // The header takes 9 bytes and the block size includes it, so three code bytes give a block
    // size of 12.
    Bytes block(9 + codes.size());
    uint32_t blockSize = static_cast<uint32_t>(block.size());
    std::memcpy(block.data(), &decodedSize, 4);
    std::memcpy(block.data() + 4, &blockSize, 4);
    block[8] = escape;
    std::copy(codes.begin(), codes.end(), block.begin() + 9);
    return block;
}

// Decodes into a buffer with one guard byte after the allowed room, so that a write past the end
// shows up. A refused block comes back as an empty buffer.
Bytes Decode(const Bytes& block, size_t room) {
    Bytes out(room + 1, 0xEE);
    int64_t size = LzDecode(block.data(), block.size(), out.data(), room);
    if (size < 0) return {};
    EXPECT_EQ(out[room], 0xEE) << "wrote past the room";
    out.resize(static_cast<size_t>(size));
    return out;
}

// ============================================================================================
// LZ
// ============================================================================================
TEST(LzDecode, DecodesLiteralsEscapesAndMatches) {
    // After an escape, a code v below E holds the length minus 4 in its upper five bits, a flag
    // for an extra length byte in bit 2, and the number of distance bytes minus 1 in its lowest
    // two bits. The distance is stored minus 1. So 48 means length 6 + 4 = 10, and a distance byte
    // of 2 means 3 bytes back.
    const uint8_t E = 0xF0;
    struct Case {
        const char* name;
        uint32_t decodedSize;
        Bytes codes;
        Bytes expected;
    };
    // Match code for length 10, one distance byte: v = ((10 - 4) << 3) | 0 = 48, below E.
    const Case cases[] = {
        {"escape twice is one escape byte", 1, {E, E}, {E}},
        {"distance 1 repeats the last byte", 11, {'a', E, 48, 0}, Bytes(11, 'a')},
        {"overlapping distance 3", 13, {'a', 'b', 'c', E, 48, 2}, filetest::TextBytes("abcabcabcabca")},
        // v = 31 << 3 (length 35, one distance byte) is above E, so its code is v + 1.
        {"code above the escape is one less", 6 + 35,
         {'x', 'y', 'z', 'x', 'y', 'z', E, static_cast<uint8_t>((31 << 3) + 1), 2},
         [] {
             Bytes b;
             for (int i = 0; i < 41; ++i) b.push_back("xyz"[i % 3]);
             return b;
         }()},
        {"extended length byte", 1 + 4 + (1 << 5), {'q', E, 4, 1, 0}, Bytes(37, 'q')},
        {"three distance bytes", 4 + 4, {'1', '2', '3', '4', E, 2, 3, 0, 0}, filetest::TextBytes("12341234")},
        {"empty stream", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = LzBlock(c.decodedSize, E, c.codes);
        // Without an output buffer the call returns only the decoded size. For the empty stream
        // this also tells a good block, 0, from a refused one, -1.
        EXPECT_EQ(LzDecode(block.data(), block.size(), nullptr, 0), c.decodedSize);
        EXPECT_EQ(Decode(block, c.decodedSize), c.expected);
    }
}

TEST(LzDecode, RefusesBadBlocksWithoutOverrunning) {
    // Escape 0 shifts every match code up by one. Code 1 is v = 0, a match of length 4, code 49 is
    // v = 48 with length 10, and code 5 is v = 4, which asks for an extra length byte.
    const uint8_t E = 0x00;
    struct Case {
        const char* name;
        Bytes block;
        size_t room;
    };
    Bytes claimsMore = LzBlock(2, E, {'a', 'b'});
    // Byte 4 is the lowest byte of the block size, which really is 9 + 2 = 11.
    claimsMore[4] = 200;  // block size past the input
    const Case cases[] = {
        // With escape 0 every code is above it: v = code - 1.
        {"match before the output start", LzBlock(8, E, {'a', E, 1, 3}), 8},
        {"match past the decoded size", LzBlock(5, E, {'a', E, 49, 0}), 64},
        {"literal past the decoded size", LzBlock(1, E, {'a', 'b'}), 64},
        {"decoded size beyond the room", LzBlock(100, E, Bytes(100, 'a')), 50},
        {"escape cut at the end", LzBlock(2, E, {'a', E}), 64},
        {"missing extended length byte", LzBlock(40, E, {'a', E, 5}), 64},
        {"missing distance bytes", LzBlock(40, E, {'a', E, 3, 0}), 64},
        {"four distance bytes do not occur", LzBlock(40, E, {'a', E, 4, 0, 0, 0, 0}), 64},
        {"stream shorter than its decoded size", LzBlock(10, E, {'a', 'b'}), 64},
        {"block size past the input", claimsMore, 64},
        {"block size inside the header", [] { Bytes b = LzBlock(0, 0, {}); b[4] = 3; return b; }(), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.room + 1, 0xEE);
        EXPECT_EQ(LzDecode(c.block.data(), c.block.size(), out.data(), c.room), -1);
        // A refusal may come after some output has been written, so the guard byte is checked here
        // as well.
        EXPECT_EQ(out[c.room], 0xEE);
    }
    // Four bytes cannot hold the 9-byte header, so even a question for the size alone is refused.
    uint8_t header[4] = {};
    EXPECT_EQ(LzDecode(header, sizeof(header), nullptr, 0), -1);
}

// ============================================================================================
// Huffman
// ============================================================================================
// Writes bits most significant first (the header) or least significant first (the codes).
struct BitWriter {
    Bytes bytes;
    // The number of bits used so far. Its remainder by 8 is the place of the next bit in the last
    // byte, and a remainder of 0 means that a new byte has to be added first.
    uint64_t bits = 0;
    void High(uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) Put((value >> i) & 1, true);
    }
    void Low(unsigned bit) { Put(bit, false); }
    // For the third bit of a byte the mask is 0x80 >> 2 = 0x20 with the highest bit first, and 1
    // << 2 = 0x04 with the lowest first.
    void Put(uint64_t bit, bool highFirst) {
        if (bits % 8 == 0) bytes.push_back(0);
        if (bit) bytes.back() |= static_cast<uint8_t>(highFirst ? 0x80 >> (bits % 8) : 1 << (bits % 8));
        ++bits;
    }
    // Skips the unused rest of the last byte. With 13 bits written in 2 bytes the count becomes
    // 16, so the codes that follow start in a byte of their own and do not share one with the
    // header.
    void Align() { bits = bytes.size() * 8; }
};

// A header carrying the 256 counts.
BitWriter CountHeader(uint64_t decodedSize, uint64_t blockSize, const uint16_t counts[256]) {
    // All numbers are written at a fixed width, so the header has the same length for any counts:
    // 159 bits up to the first count and 20 for each of the other 255. That makes 5259 bits, or
    // 658 bytes once aligned.
    BitWriter w;
    w.High(63, 6);
    w.High(decodedSize, 64);
    w.High(63, 6);
    w.High(blockSize, 64);
    w.High(7, 3);
    w.High(counts[0], 16);
    for (int v = 1; v < 256; ++v) {
        // Each count after the first is stored as its difference from the one before, a sign bit
        // and then 16 bits of magnitude. With a single weight of 500 on 'z' the difference is +500
        // at 'z', -500 at the value after it and 0 elsewhere.
        int delta = counts[v] - counts[v - 1];
        w.High(7, 3);
        w.High(delta < 0 ? 1 : 0, 1);
        w.High(static_cast<uint16_t>(delta < 0 ? -delta : delta), 16);
    }
    w.Align();
    return w;
}

// A header whose counts give `weight` to `value` and nothing to anything else.
BitWriter RunHeader(uint64_t decodedSize, uint64_t blockSize, uint8_t value, uint16_t weight) {
    uint16_t counts[256] = {};
    counts[value] = weight;
    return CountHeader(decodedSize, blockSize, counts);
}

// The code of a byte value in the tree built from the counts, root first.
std::vector<int> CodeOf(const uint16_t counts[256], int value) {
    // Nodes 0 to 255 are the leaves, numbered by byte value, and the 255 inner nodes follow, which
    // makes 511.
    HuffmanNode nodes[511];
    HuffmanBuildTree(counts, nodes);
    std::vector<int> code;
    // The walk climbs from the leaf to the root, whose parent is -1, so it meets the last bit of
    // the code first. Each bit is therefore put in front of the others. A bit is 1 if the node is
    // child 1 of its parent.
    for (int node = value; nodes[node].parent != -1; node = nodes[node].parent)
        code.insert(code.begin(), nodes[nodes[node].parent].child[1] == node ? 1 : 0);
    return code;
}

TEST(HuffmanDecode, AllWeightOnOneValueDecodesARun) {
    const uint64_t n = 1000;
    uint16_t counts[256] = {};
    counts['z'] = 500;
    std::vector<int> code = CodeOf(counts, 'z');
    // The values without weight are joined among themselves first, so 'z' is left to be a direct
    // child of the root and has a one-bit code. The 1000 values then take 125 bytes after the
    // header.
    ASSERT_EQ(code.size(), 1u);  // the heaviest node joins the root last
    BitWriter w = RunHeader(n, 0, 'z', 500);
    for (uint64_t i = 0; i < n; ++i)
        for (int bit : code) w.Low(static_cast<unsigned>(bit));
    Bytes out(n);
    ASSERT_EQ(HuffmanDecode(w.bytes.data(), w.bytes.size(), out.data(), n), static_cast<int64_t>(n));
    EXPECT_EQ(out, Bytes(n, 'z'));
}

TEST(HuffmanDecode, LongCodesAndShortStreamsUseTheBitWalk) {
    // Fibonacci weights make a deep tree; the values without weight sit below its deepest node.
    uint16_t counts[256] = {};
    // From 'a' to 'u' there are 21 values, with weights 1, 1, 2, 3, 5 and so on up to 10946. Even
    // the sums worked out after the last one stay within 16 bits.
    uint16_t a = 1, b = 1;
    for (int v = 'a'; v <= 'u'; ++v) {
        counts[v] = a;
        uint16_t next = static_cast<uint16_t>(a + b);
        a = b;
        b = next;
    }
    ASSERT_GT(CodeOf(counts, 0).size(), 20u);  // longer than any table look-up
    Bytes values;
    // Mixes the short code of 'u' with the very long codes of 0 and 'a', so the decoder has to
    // change between them in the middle of the stream, 240 values in all.
    for (int i = 0; i < 30; ++i) values.insert(values.end(), {'u', 0, 'u', 't', 0, 'u', 'a', 'u'});
    BitWriter w = CountHeader(values.size(), 0, counts);
    for (uint8_t value : values)
        for (int bit : CodeOf(counts, value)) w.Low(static_cast<unsigned>(bit));
    Bytes out(values.size(), 0xEE);
    ASSERT_EQ(HuffmanDecode(w.bytes.data(), w.bytes.size(), out.data(), out.size()), static_cast<int64_t>(values.size()));
    EXPECT_EQ(out, values);
    // Without its last byte the stream runs out before the last value.
    Bytes cut(w.bytes.begin(), w.bytes.end() - 1);
    EXPECT_EQ(HuffmanDecode(cut.data(), cut.size(), out.data(), out.size()), -1);
}

// Data whose byte k appears about half as often as byte k - 1: rare bytes get codes far
// longer than a table look-up covers.
Bytes Geometric(size_t size, uint32_t seed) {
    // With size 0 the loop does not run, so the remainder by `size` is never taken with zero.
    Bytes noise = filetest::NoiseBytes(size, seed), bytes(size);
    for (size_t i = 0; i < size; ++i) {
        uint8_t value = 0;
        uint32_t r = static_cast<uint32_t>(noise[i]) | static_cast<uint32_t>(noise[(i * 7 + 3) % size]) << 8;
        // Counts the one bits at the low end of a 16-bit draw: 0x0007 gives 3. The bits are
        // rotated, so a draw of 0xFFFF would go on returning ones. The change after 16 steps turns
        // it into 0xA5A5, and the value stops at 17.
        while (value < 30 && (r & 1)) {
            ++value;
            r = (r >> 1) | (r & 1) << 15;
            if (value % 16 == 0) r ^= 0x5A5A;
        }
        bytes[i] = value;
    }
    return bytes;
}

// Fills the buffer with copies of the text, the last one cut where the size ends. The text must
// not be empty, as its length is the divisor.
Bytes Repeated(const std::string& text, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(text[i % text.size()]);
    return bytes;
}

TEST(HuffmanDecode, EncoderOutputRoundTrips) {
    for (size_t size : {0u, 1u, 63u, 64u, 65u, 200u, 5000u, 70000u}) {
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(testing::Message() << "size " << size << " kind " << kind);
            // The four kinds are a single repeated value, noise spread over the byte values,
            // skewed data with long codes, and plain text with a few different letters.
            Bytes data = kind == 0 ? Bytes(size, 'r')
                       : kind == 1 ? filetest::NoiseBytes(size, 5)
                       : kind == 2 ? Geometric(size, 6)
                                   : Repeated("hello world, ", size);
            Bytes block = qvapack::HuffmanEncode(data.data(), data.size());
            // One byte more than the data, so that a write past the decoded size is noticed.
            Bytes out(size + 1, 0xEE);
            ASSERT_EQ(HuffmanDecode(block.data(), block.size(), out.data(), size), static_cast<int64_t>(size));
            EXPECT_EQ(out[size], 0xEE);
            out.resize(size);
            EXPECT_EQ(out, data);
        }
    }
}

TEST(LzDecode, EncoderOutputRoundTrips) {
    for (size_t size : {0u, 1u, 4u, 100u, 70000u}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << "size " << size << " kind " << kind);
            Bytes data = kind == 0 ? Bytes(size, 0) : kind == 1 ? filetest::NoiseBytes(size, 8) : Geometric(size, 9);
            // The effort may change how the encoder looks for matches, but the block has to decode
            // to the same data whichever is used.
            for (int effort : {1, 6, 9}) {
                Bytes block = qvapack::LzEncode(data.data(), data.size(), effort);
                EXPECT_EQ(Decode(block, size), data);
            }
        }
    }
}

TEST(HuffmanDecode, RefusesHeadersBeyondTheInput) {
    // The header promises a million values, but one bit follows it. As even the shortest code
    // takes a bit for each value, the size alone is enough for a refusal, before any output is
    // asked for.
    BitWriter tooManyBytes = RunHeader(1000000, 0, 'z', 1);
    tooManyBytes.Low(0);
    Bytes out(16);
    EXPECT_EQ(HuffmanDecode(tooManyBytes.bytes.data(), tooManyBytes.bytes.size(), nullptr, 0), -1);
    // This stream is complete, with 40 one-bit codes in 5 bytes, and is refused only because the
    // output has room for 16 values.
    BitWriter fine = RunHeader(40, 0, 'z', 1);
    for (int i = 0; i < 40; ++i) fine.Low(1);
    EXPECT_EQ(HuffmanDecode(fine.bytes.data(), fine.bytes.size(), out.data(), out.size()), -1);  // no room
    // Twenty bytes end in the middle of the counts, so the tree cannot be built.
    Bytes cutHeader(fine.bytes.begin(), fine.bytes.begin() + 20);
    EXPECT_EQ(HuffmanDecode(cutHeader.data(), cutHeader.size(), nullptr, 0), -1);
}

// The encoded-size field is skipped: other writers may put any value there, and the decoder
// is bounded by the bytes actually given.
TEST(HuffmanDecode, TheEncodedSizeFieldIsSkipped) {
    for (uint64_t encodedSize : {uint64_t(0), uint64_t(3), uint64_t(1) << 20, ~uint64_t(0)}) {
        SCOPED_TRACE(encodedSize);
        BitWriter w = RunHeader(40, encodedSize, 'z', 1);
        // 'z' carries all the weight and so is child 1 of the root, which makes its code the
        // single bit 1.
        for (int i = 0; i < 40; ++i) w.Low(1);
        Bytes out(40);
        ASSERT_EQ(HuffmanDecode(w.bytes.data(), w.bytes.size(), nullptr, 0), 40);
        ASSERT_EQ(HuffmanDecode(w.bytes.data(), w.bytes.size(), out.data(), out.size()), 40);
        EXPECT_EQ(out, Bytes(40, 'z'));
        // Four of the five code bytes are left, enough for 32 of the 40 values.
        Bytes cut(w.bytes.begin(), w.bytes.end() - 1);  // the stored bytes still bound it
        EXPECT_EQ(HuffmanDecode(cut.data(), cut.size(), out.data(), out.size()), -1);
    }
}

TEST(HuffmanTree, TiesGoToTheLowerIndex) {
    uint16_t counts[256] = {};
    HuffmanNode nodes[511];
    HuffmanBuildTree(counts, nodes);
    // All weights zero: leaves pair off in index order, then the new nodes in creation order.
    EXPECT_EQ(nodes[256].child[0], 0);
    EXPECT_EQ(nodes[256].child[1], 1);
    // The 256 leaves make 128 pairs, nodes 256 to 383, so node 383 takes leaves 254 and 255. Node
    // 384 starts the next round with the first two new nodes.
    EXPECT_EQ(nodes[383].child[0], 254);
    EXPECT_EQ(nodes[384].child[0], 256);
    EXPECT_EQ(nodes[384].child[1], 257);
    EXPECT_EQ(nodes[510].parent, -1);
    counts[7] = 3;
    counts[9] = 1;
    HuffmanBuildTree(counts, nodes);
    // Before the last step everything but leaf 7 has been gathered in one node of weight 1. It is
    // lighter than 3 and so becomes child 0.
    EXPECT_EQ(nodes[510].child[1], 7);  // the heaviest leaf joins last, as child 1
}

// ============================================================================================
// keys, scrambling, base64
// ============================================================================================
TEST(ScrambleKey, ShortKeyStringsAreExtendedWithTheDefault) {
    // Works the key out independently of the engine. The characters at even and odd places go into
    // two CRC-32 sums, and the key is the four bytes of the first and the lower three of the
    // second, lowest byte first.
    auto expectKey = [](const std::string& material) {
        std::string even, odd;
        for (size_t i = 0; i < material.size(); ++i) (i % 2 ? odd : even) += material[i];
        uLong a = crc32(0, reinterpret_cast<const Bytef*>(even.data()), static_cast<uInt>(even.size()));
        uLong b = crc32(0, reinterpret_cast<const Bytef*>(odd.data()), static_cast<uInt>(odd.size()));
        Bytes key(7);
        for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(a >> (8 * i));
        for (int i = 0; i < 3; ++i) key[4 + i] = static_cast<uint8_t>(b >> (8 * i));
        return key;
    };
    const std::string defaultKey = GetArchiveDefaultKeyString();
    EXPECT_EQ(defaultKey.size(), 8u);
    for (std::string keyString : {"abc", "abcd", "", "a longer key string"}) {
        SCOPED_TRACE(keyString);
        Bytes key(7);
        ScrambleKey(keyString.data(), keyString.size(), key.data());
        // "abc" is too short and is followed by the default string, which gives 11 characters, 6
        // at even places and 5 at odd ones. "abcd" is just long enough to be used alone.
        std::string material = keyString.size() < 4 ? keyString + defaultKey : keyString;
        EXPECT_EQ(key, expectKey(material));
    }
}

TEST(ScrambleKey, DefaultKeyStringIsASetting) {
    SetArchiveDefaultKeyString("OtherKey");
    EXPECT_STREQ(GetArchiveDefaultKeyString(), "OtherKey");
    // The setting outlives this test, so null is passed at the end to drop "OtherKey" before other
    // tests derive keys.
    SetArchiveDefaultKeyString(nullptr);
    EXPECT_EQ(std::string(GetArchiveDefaultKeyString()).size(), 8u);
}

TEST(ScrambleBytes, XorsWithTheKeyFromThePhaseAndUndoes) {
    const uint8_t key[7] = {1, 2, 3, 4, 5, 6, 7};
    // Shorter than one vectorised piece, and several pieces with a ragged tail.
    for (size_t size : {100, 1000})
    for (uint64_t phase : {0ull, 5ull, 123456789ull}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " phase " << phase);
        Bytes data = filetest::NoiseBytes(size, 3);
        Bytes scrambled = data;
        ScrambleBytes(scrambled.data(), scrambled.size(), key, phase);
        // The key's seven bytes all differ, so a wrong starting point shows at once. With phase 5
        // the first three bytes meet 6, 7 and 1, and phase 123456789 leaves a remainder of 1 and
        // starts with 2.
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(scrambled[i], data[i] ^ key[(phase + i) % 7]) << i;
        // XOR with the same key and phase a second time gives the original bytes back.
        ScrambleBytes(scrambled.data(), scrambled.size(), key, phase);
        EXPECT_EQ(scrambled, data);
    }
}

// Base64 of built-in data: the 4-byte length, then the bytes (standard alphabet, no padding).
std::string Base64Text(const Bytes& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto encode = [&](const Bytes& bytes) {
        std::string text;
        for (size_t i = 0; i < bytes.size(); i += 3) {
            uint32_t group = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) | (i + 2 < bytes.size() ? bytes[i + 2] : 0);
            // A full group of 3 bytes gives 4 characters. At the end, 1 remaining byte gives 2
            // characters and 2 bytes give 3, with nothing added to fill the group.
            size_t chars = std::min<size_t>(4, bytes.size() - i + 1);
            for (size_t c = 0; c < chars; ++c) text += alphabet[(group >> (18 - 6 * c)) & 63];
        }
        return text;
    };
    uint32_t length = static_cast<uint32_t>(data.size());
    Bytes header(4);
    std::memcpy(header.data(), &length, 4);
    // The length is encoded on its own and not in one stream with the data. Its 4 bytes take 6
    // characters, so the data begins at character 6.
    return encode(header) + encode(data);
}

TEST(Base64Unpack, DecodesEveryTailLengthInPlace) {
    for (size_t size : {0u, 1u, 2u, 3u, 4u, 100u}) {
        SCOPED_TRACE(size);
        Bytes data = filetest::NoiseBytes(size, static_cast<uint32_t>(size));
        std::string text = Base64Text(data);
        std::vector<char> buffer(text.begin(), text.end());
        // Base64Unpack is not told the length of its input, so the text needs its closing zero.
        buffer.push_back(0);
        // Without an output buffer only the size is returned, and the text has to stay intact for
        // the call that follows.
        EXPECT_EQ(Base64Unpack(buffer.data(), nullptr, 0), static_cast<int64_t>(size));
        // Input and output are the same buffer. This can work because the bytes written stay
        // behind the characters read: the data starts 6 characters in, and 4 characters become 3
        // bytes.
        ASSERT_EQ(Base64Unpack(buffer.data(), buffer.data(), buffer.size()), static_cast<int64_t>(size));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size)), data);
    }
}

TEST(Base64Unpack, RefusesShortOrForeignText) {
    std::string text = Base64Text(filetest::NoiseBytes(10, 1));
    Bytes out(64);
    // Ten bytes take 14 characters, so with the last one missing the final byte cannot be
    // completed, although the stored length still promises it.
    EXPECT_EQ(Base64Unpack(text.substr(0, text.size() - 1).c_str(), out.data(), out.size()), -1);
    // The text is sound, but the room of 5 is smaller than the 10 bytes it holds.
    EXPECT_EQ(Base64Unpack(text.c_str(), out.data(), 5), -1);
    // Character 8 is the third one of the data. The '=' is outside the alphabet and is refused
    // there, not taken as padding.
    text[8] = '=';
    EXPECT_EQ(Base64Unpack(text.c_str(), out.data(), out.size()), -1);
    // Three characters are fewer than the 6 that the length alone needs.
    EXPECT_EQ(Base64Unpack("AAA", out.data(), out.size()), -1);
}

}  // namespace
