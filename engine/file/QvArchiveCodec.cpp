// The archive codecs: the byte-oriented LZ format, the count-table Huffman format, the key
// derivation and XOR scrambling, base64 for built-in data, and archive name forms.
#include <zlib.h>

#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/file/QvArchive.h"

namespace {

inline uint32_t Load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

inline uint64_t Load64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

}  // namespace

// ============================================================================================
// LZ
// ============================================================================================
namespace {

constexpr uint64_t kLzHeaderBytes = 9;

inline void Store64(uint8_t* p, uint64_t value) { std::memcpy(p, &value, 8); }

// Copies a match of `length` bytes from `distance` back, as if byte by byte. The caller has
// checked that the source lies inside the output and the copy inside the room; `slack` bytes
// past the match may be overwritten (later output replaces them).
inline void CopyMatch(uint8_t* out, uint64_t distance, uint64_t length, uint64_t slack) {
    const uint8_t* from = out - distance;
    if (distance >= 8 && slack >= 16) {
        // Pieces at least one piece behind never read what this copy has yet to write.
        if (distance >= 16) {
            for (uint64_t done = 0; done < length; done += 16) std::memcpy(out + done, from + done, 16);
        } else {
            for (uint64_t done = 0; done < length; done += 8) Store64(out + done, Load64(from + done));
        }
        return;
    }
    if (distance >= length) {
        std::memcpy(out, from, length);
        return;
    }
    if (distance == 1) {
        std::memset(out, from[0], length);
        return;
    }
    // Overlapping: the pattern written so far doubles with every copy.
    uint64_t written = 0;
    while (written < length) {
        uint64_t piece = written + distance;
        if (piece > length - written) piece = length - written;
        std::memcpy(out + written, from, piece);
        written += piece;
    }
}

}  // namespace

int64_t LzDecode(const void* src, uint64_t srcSize, void* dest, uint64_t destSize) {
    if (!src || srcSize < kLzHeaderBytes) return -1;
    const auto* block = static_cast<const uint8_t*>(src);
    uint64_t decodedSize = Load32(block);
    uint64_t blockSize = Load32(block + 4);
    if (!dest) return static_cast<int64_t>(decodedSize);
    if (blockSize < kLzHeaderBytes || blockSize > srcSize || decodedSize > destSize) return -1;
    return LzDecodeCodes(block + kLzHeaderBytes, blockSize - kLzHeaderBytes, block[8], dest, decodedSize, destSize);
}

int64_t LzDecodeCodes(const uint8_t* codes, uint64_t codeSize, uint8_t escape, void* dest, uint64_t decodedSize,
                      uint64_t destSize) {
    if (!codes || !dest || decodedSize > destSize) return -1;
    const uint64_t escapes = 0x0101010101010101ull * escape;
    const uint8_t* in = codes;
    const uint8_t* const end = codes + codeSize;
    auto* const outStart = static_cast<uint8_t*>(dest);
    uint8_t* out = outStart;
    uint8_t* const outEnd = outStart + decodedSize;
    uint8_t* const roomEnd = outStart + destSize;

    while (in < end) {
        if (*in != escape) {
            // Literals: eight at a time up to the next escape byte while both sides have room.
            if (end - in >= 8 && roomEnd - out >= 8) {
                uint64_t word = Load64(in);
                uint64_t x = word ^ escapes;
                uint64_t found = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
                uint64_t literals = found ? static_cast<uint64_t>(__builtin_ctzll(found)) / 8 : 8;
                if (literals > static_cast<uint64_t>(outEnd - out)) return -1;
                Store64(out, word);
                out += literals;
                in += literals;
                continue;
            }
            if (out == outEnd) return -1;
            *out++ = *in++;
            continue;
        }
        if (end - in < 2) return -1;
        uint8_t code = in[1];
        in += 2;
        if (code == escape) {
            if (out == outEnd) return -1;
            *out++ = escape;
            continue;
        }
        unsigned value = code > escape ? code - 1u : code;
        uint64_t length = value >> 3;
        if (value & 4) {
            if (in == end) return -1;
            length |= static_cast<uint64_t>(*in++) << 5;
        }
        length += 4;
        unsigned distanceBytes = (value & 3) + 1;
        if (distanceBytes == 4 || static_cast<uint64_t>(end - in) < distanceBytes) return -1;
        uint64_t distance = in[0];
        if (distanceBytes >= 2) distance |= static_cast<uint64_t>(in[1]) << 8;
        if (distanceBytes == 3) distance |= static_cast<uint64_t>(in[2]) << 16;
        distance += 1;
        in += distanceBytes;
        if (distance > static_cast<uint64_t>(out - outStart) || length > static_cast<uint64_t>(outEnd - out)) return -1;
        CopyMatch(out, distance, length, static_cast<uint64_t>(roomEnd - out) - length);
        out += length;
    }
    if (out != outEnd) return -1;
    return static_cast<int64_t>(decodedSize);
}

// ============================================================================================
// Huffman
// ============================================================================================
void HuffmanBuildTree(const uint16_t counts[256], HuffmanNode nodes[511]) {
    for (int i = 0; i < 511; ++i) {
        nodes[i].weight = i < 256 ? counts[i] : 0;
        nodes[i].parent = -1;
        nodes[i].child[0] = nodes[i].child[1] = -1;
    }
    for (int made = 256; made < 511; ++made) {
        int lightest = -1, second = -1;
        for (int i = 0; i < made; ++i) {
            if (nodes[i].parent != -1) continue;
            if (lightest < 0 || nodes[i].weight < nodes[lightest].weight) {
                second = lightest;
                lightest = i;
            } else if (second < 0 || nodes[i].weight < nodes[second].weight) {
                second = i;
            }
        }
        nodes[made].weight = nodes[lightest].weight + nodes[second].weight;
        nodes[made].child[0] = static_cast<int16_t>(lightest);
        nodes[made].child[1] = static_cast<int16_t>(second);
        nodes[lightest].parent = nodes[second].parent = static_cast<int16_t>(made);
    }
}

namespace {

// The header's bits, most significant first, never past `size` bytes.
struct HeaderBits {
    const uint8_t* data;
    uint64_t size;
    uint64_t position;  // in bits
    bool overrun;

    uint64_t Take(unsigned count) {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            if ((position >> 3) >= size) {
                overrun = true;
                return 0;
            }
            value = (value << 1) | ((data[position >> 3] >> (7 - (position & 7))) & 1u);
            ++position;
        }
        return value;
    }
};

struct HuffmanHeader {
    uint64_t decodedSize;
    uint64_t encodedSize;  // read past, never trusted
    uint16_t counts[256];
    uint64_t codeStart;  // byte offset of the code stream
};

bool ReadHuffmanHeader(const uint8_t* src, uint64_t srcSize, HuffmanHeader* header) {
    HeaderBits bits{src, srcSize, 0, false};
    header->decodedSize = bits.Take(static_cast<unsigned>(bits.Take(6)) + 1);
    header->encodedSize = bits.Take(static_cast<unsigned>(bits.Take(6)) + 1);
    uint16_t count = static_cast<uint16_t>(bits.Take((static_cast<unsigned>(bits.Take(3)) + 1) * 2));
    header->counts[0] = count;
    for (int value = 1; value < 256; ++value) {
        unsigned width = static_cast<unsigned>(bits.Take(3)) + 1;
        bool minus = bits.Take(1) != 0;
        uint16_t delta = static_cast<uint16_t>(bits.Take(width * 2));
        count = static_cast<uint16_t>(minus ? count - delta : count + delta);
        header->counts[value] = count;
    }
    header->codeStart = (bits.position + 7) >> 3;
    // The encoded-size field is skipped (writers differ in what they put there): the code
    // stream is bounded by the bytes given.
    if (bits.overrun) return false;
    // Every code is at least one bit long.
    uint64_t codeBytes = srcSize - header->codeStart;
    return header->decodedSize <= codeBytes * 8;
}

// The look-up table resolves the next 11 bits of the stream at once. An entry holds in bits
// 16-17 how many whole codes those bits begin with (0, 1 or 2), in bits 0-15 their byte values
// (first in the low byte), in bits 20-23 the first code's length and in bits 24-28 the length
// of all the codes counted. With no whole code (a code longer than 11 bits) bits 0-15 hold the
// node reached after 11 bits and bits 24-28 hold 11.
constexpr unsigned kLookupBits = 11;
constexpr unsigned kLookupSize = 1u << kLookupBits;

void BuildLookup(const int16_t (*children)[2], uint32_t lookup[kLookupSize]) {
    for (unsigned index = 0; index < kLookupSize; ++index) {
        unsigned node = 510, bit = 0;
        while (bit < kLookupBits && node >= 256) node = static_cast<unsigned>(children[node][(index >> bit++) & 1]);
        if (node >= 256) {
            lookup[index] = node | kLookupBits << 24;
            continue;
        }
        unsigned second = 510, both = bit;
        while (both < kLookupBits && second >= 256) second = static_cast<unsigned>(children[second][(index >> both++) & 1]);
        if (second < 256) lookup[index] = node | second << 8 | 2u << 16 | bit << 20 | both << 24;
        else lookup[index] = node | 1u << 16 | bit << 20 | bit << 24;
    }
}

// Follows one code from the root a bit at a time; -1 when the stream ends first.
int WalkOneCode(const int16_t (*children)[2], const uint8_t* block, uint64_t totalBits, uint64_t* bitPosition, unsigned* value) {
    unsigned node = 510;
    while (node >= 256) {
        if (*bitPosition >= totalBits) return -1;
        node = static_cast<unsigned>(children[node][(block[*bitPosition >> 3] >> (*bitPosition & 7)) & 1]);
        ++*bitPosition;
    }
    *value = node;
    return 0;
}

}  // namespace

int64_t HuffmanDecode(const void* src, uint64_t srcSize, void* dest, uint64_t destSize) {
    if (!src) return -1;
    const auto* block = static_cast<const uint8_t*>(src);
    HuffmanHeader header;
    if (!ReadHuffmanHeader(block, srcSize, &header)) return -1;
    if (!dest) return static_cast<int64_t>(header.decodedSize);
    if (header.decodedSize > destSize) return -1;

    HuffmanNode nodes[511];
    HuffmanBuildTree(header.counts, nodes);
    int16_t children[511][2];
    for (int i = 0; i < 511; ++i) {
        children[i][0] = nodes[i].child[0];
        children[i][1] = nodes[i].child[1];
    }
    uint32_t lookup[kLookupSize];
    BuildLookup(children, lookup);

    auto* out = static_cast<uint8_t*>(dest);
    const uint64_t total = header.decodedSize;
    const uint64_t totalBits = srcSize * 8;
    uint64_t bitPosition = header.codeStart * 8;
    uint64_t produced = 0;
    constexpr unsigned kWindowBits = 57;                    // an 8-byte load shifted by up to 7 bits
    constexpr unsigned kLastStart = kWindowBits - kLookupBits;
    // Far from the end (a window never yields 64 bytes): both bytes of an entry are stored and
    // the count decides how many of them stay, without a branch.
    while (produced + 64 <= total && (bitPosition >> 3) + 8 <= srcSize) {
        uint64_t window = Load64(block + (bitPosition >> 3)) >> (bitPosition & 7);
        unsigned used = 0;
        uint32_t entry;
        do {
            entry = lookup[(window >> used) & (kLookupSize - 1)];
            uint16_t values = static_cast<uint16_t>(entry);
            std::memcpy(out + produced, &values, 2);
            produced += (entry >> 16) & 3;
            used += entry >> 24;
        } while (used <= kLastStart && (entry & 0x30000));
        if (!(entry & 0x30000)) {
            // A code longer than the table: on down the tree from the window's bits.
            unsigned start = used - kLookupBits, node = entry & 0xFFFF;
            while (node >= 256 && used < kWindowBits) node = static_cast<unsigned>(children[node][(window >> used++) & 1]);
            if (node >= 256) {
                // Across the window's end: this code one bit at a time.
                bitPosition += start;
                if (WalkOneCode(children, block, totalBits, &bitPosition, &node) != 0) return -1;
                out[produced++] = static_cast<uint8_t>(node);
                continue;
            }
            out[produced++] = static_cast<uint8_t>(node);
        }
        bitPosition += used;
    }
    // The last bytes, and codes across a window's end: a look-up per code while 8 bytes of
    // stream remain, else one bit at a time.
    while (produced < total) {
        if ((bitPosition >> 3) + 8 <= srcSize) {
            uint64_t window = Load64(block + (bitPosition >> 3)) >> (bitPosition & 7);
            uint32_t entry = lookup[window & (kLookupSize - 1)];
            if (entry & 0x30000) {
                out[produced++] = static_cast<uint8_t>(entry);
                bitPosition += (entry >> 20) & 15;
                continue;
            }
            unsigned used = kLookupBits, node = entry & 0xFFFF;
            while (node >= 256 && used < kWindowBits) node = static_cast<unsigned>(children[node][(window >> used++) & 1]);
            if (node < 256) {
                out[produced++] = static_cast<uint8_t>(node);
                bitPosition += used;
                continue;
            }
        }
        unsigned node;
        if (WalkOneCode(children, block, totalBits, &bitPosition, &node) != 0) return -1;
        out[produced++] = static_cast<uint8_t>(node);
    }
    return static_cast<int64_t>(total);
}

// ============================================================================================
// keys and scrambling
// ============================================================================================
namespace {
constexpr char kDefaultKeyString[] = "QvPackK8";
char g_DefaultKeyString[ARCHIVE_KEY_STRING_MAX + 1] = "QvPackK8";
}  // namespace

void SetArchiveDefaultKeyString(const char* keyString) {
    const char* source = (keyString && *keyString) ? keyString : kDefaultKeyString;
    size_t length = std::strlen(source);
    if (length > ARCHIVE_KEY_STRING_MAX) length = ARCHIVE_KEY_STRING_MAX;
    std::memcpy(g_DefaultKeyString, source, length);
    g_DefaultKeyString[length] = 0;
}

const char* GetArchiveDefaultKeyString() { return g_DefaultKeyString; }

void ScrambleKey(const void* material, size_t length, uint8_t key[ARCHIVE_KEY_BYTES]) {
    const auto* bytes = static_cast<const uint8_t*>(material);
    uint8_t extended[4 + ARCHIVE_KEY_STRING_MAX];
    if (length < 4) {
        size_t defaultLength = std::strlen(g_DefaultKeyString);
        if (length) std::memcpy(extended, bytes, length);
        std::memcpy(extended + length, g_DefaultKeyString, defaultLength);
        bytes = extended;
        length += defaultLength;
    }
    // CRC-32 of the even-offset and of the odd-offset bytes, fed in pieces.
    uLong even = crc32(0, nullptr, 0), odd = even;
    uint8_t piece[2][256];
    size_t filled[2] = {0, 0};
    for (size_t i = 0; i < length; ++i) {
        int side = static_cast<int>(i & 1);
        piece[side][filled[side]++] = bytes[i];
        if (filled[side] == sizeof(piece[side])) {
            uLong& crc = side ? odd : even;
            crc = crc32(crc, piece[side], static_cast<uInt>(filled[side]));
            filled[side] = 0;
        }
    }
    even = crc32(even, piece[0], static_cast<uInt>(filled[0]));
    odd = crc32(odd, piece[1], static_cast<uInt>(filled[1]));
    for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(even >> (8 * i));
    for (int i = 0; i < 3; ++i) key[4 + i] = static_cast<uint8_t>(odd >> (8 * i));
}

void ArchiveFileKey(const char* keyString, size_t keyLength, const uint8_t* const* names, const size_t* nameBytes,
                    int nameCount, uint8_t key[ARCHIVE_KEY_BYTES]) {
    uint8_t material[ARCHIVE_KEY_MATERIAL_MAX];
    size_t used = keyLength < sizeof(material) ? keyLength : sizeof(material);
    if (used) std::memcpy(material, keyString, used);
    for (int i = 0; i < nameCount; ++i) {
        size_t bytes = nameBytes[i];
        if (bytes > sizeof(material) - used) bytes = sizeof(material) - used;
        if (bytes) std::memcpy(material + used, names[i], bytes);
        used += bytes;
    }
    ScrambleKey(material, used, key);
}

namespace {

// 32-byte vectors: seven of them are 32 whole key periods, so every 224-byte piece of a run
// meets the same key bytes. The pattern is kept in registers and the loop body unrolled; on
// processors without 256-bit registers the compiler splits each vector in two.
using ScrambleVector = uint8_t __attribute__((vector_size(32)));
constexpr size_t kScrambleWidth = sizeof(ScrambleVector);
constexpr size_t kScramblePiece = ARCHIVE_KEY_BYTES * kScrambleWidth;
static_assert(ARCHIVE_KEY_BYTES == 7, "the unrolled loop holds one vector per key byte");

// Vectors go by reference: a 32-byte vector passed by value has a different calling
// convention with and without 256-bit registers.
__attribute__((always_inline)) inline void XorVectorAt(uint8_t* at, const ScrambleVector& pattern) {
    ScrambleVector v;
    std::memcpy(&v, at, sizeof(v));
    v ^= pattern;
    std::memcpy(at, &v, sizeof(v));
}

// XORs the whole pieces of a run that starts at key byte `start`; returns the bytes done.
__attribute__((always_inline)) inline size_t ScramblePieces(uint8_t* bytes, size_t size, const uint8_t* key, unsigned start) {
    ScrambleVector p[ARCHIVE_KEY_BYTES];
    auto* pattern = reinterpret_cast<uint8_t*>(p);
    for (size_t i = 0; i < kScramblePiece; ++i) pattern[i] = key[(start + i) % ARCHIVE_KEY_BYTES];
    const ScrambleVector p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], p4 = p[4], p5 = p[5], p6 = p[6];
    size_t i = 0;
    for (; i + kScramblePiece <= size; i += kScramblePiece) {
        uint8_t* at = bytes + i;
        XorVectorAt(at, p0);
        XorVectorAt(at + kScrambleWidth, p1);
        XorVectorAt(at + 2 * kScrambleWidth, p2);
        XorVectorAt(at + 3 * kScrambleWidth, p3);
        XorVectorAt(at + 4 * kScrambleWidth, p4);
        XorVectorAt(at + 5 * kScrambleWidth, p5);
        XorVectorAt(at + 6 * kScrambleWidth, p6);
    }
    return i;
}

__attribute__((target("avx2"))) size_t ScramblePiecesWide(uint8_t* bytes, size_t size, const uint8_t* key, unsigned start) {
    return ScramblePieces(bytes, size, key, start);
}
size_t ScramblePiecesPlain(uint8_t* bytes, size_t size, const uint8_t* key, unsigned start) {
    return ScramblePieces(bytes, size, key, start);
}

}  // namespace

void ScrambleBytes(void* data, size_t size, const uint8_t key[ARCHIVE_KEY_BYTES], uint64_t phase) {
    auto* bytes = static_cast<uint8_t*>(data);
    const unsigned start = static_cast<unsigned>(phase % ARCHIVE_KEY_BYTES);
    static const bool wide = __builtin_cpu_supports("avx2");
    size_t i = wide ? ScramblePiecesWide(bytes, size, key, start) : ScramblePiecesPlain(bytes, size, key, start);
    for (; i < size; ++i) bytes[i] ^= key[(start + i) % ARCHIVE_KEY_BYTES];
}

// ============================================================================================
// base64 of built-in data
// ============================================================================================
namespace {
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

int64_t Base64Unpack(const char* text, void* dest, size_t destSize) {
    if (!text) return -1;
    size_t textLength = std::strlen(text);
    if (textLength < 6) return -1;
    int head[6];
    for (int i = 0; i < 6; ++i)
        if ((head[i] = Base64Value(text[i])) < 0) return -1;
    uint32_t length = static_cast<uint32_t>(head[0] << 2 | head[1] >> 4) |
                      static_cast<uint32_t>(((head[1] & 15) << 4 | head[2] >> 2) & 0xFF) << 8 |
                      static_cast<uint32_t>(((head[2] & 3) << 6 | head[3]) & 0xFF) << 16 |
                      static_cast<uint32_t>((head[4] << 2 | head[5] >> 4) & 0xFF) << 24;
    if (!dest) return length;
    size_t needed = static_cast<size_t>(length) / 3 * 4 + (length % 3 ? length % 3 + 1 : 0);
    if (textLength - 6 < needed || length > destSize) return -1;
    auto* out = static_cast<uint8_t*>(dest);
    const char* in = text + 6;
    // Output stays behind input (3 bytes per 4 characters), so text may be its own destination.
    for (uint32_t written = 0; written < length;) {
        int values[4] = {0, 0, 0, 0};
        uint32_t bytes = length - written >= 3 ? 3 : length - written;
        for (uint32_t i = 0; i <= bytes; ++i)
            if ((values[i] = Base64Value(in[i])) < 0) return -1;
        uint8_t group[3] = {static_cast<uint8_t>(values[0] << 2 | values[1] >> 4),
                            static_cast<uint8_t>((values[1] & 15) << 4 | values[2] >> 2),
                            static_cast<uint8_t>((values[2] & 3) << 6 | values[3])};
        std::memcpy(out + written, group, bytes);
        written += bytes;
        in += 4;
    }
    return length;
}

// ============================================================================================
// names
// ============================================================================================
int ArchiveNameFormatAccepted(int format) {
    switch (format) {
    case CHARCODE_SHIFTJIS: case CHARCODE_GB2312: case CHARCODE_UHC: case CHARCODE_BIG5:
    case CHARCODE_UTF16LE: case CHARCODE_UTF16BE: case CHARCODE_WINDOWS_1252:
    case CHARCODE_ISO_8859_15: case CHARCODE_UTF32LE: case CHARCODE_UTF32BE: case CHARCODE_UTF8:
        return 1;
    default:
        return 0;
    }
}

void ArchiveUpperCaseName(char* name, size_t bytes, int format) {
    int unit = CharCodeUnitSize(format);
    if (unit <= 0) return;
    size_t position = 0;
    while (position + static_cast<size_t>(unit) <= bytes) {
        int byteCount = 0;
        uint32_t code = DecodeChar(name + position, format, &byteCount);
        if (byteCount <= 0) {
            position += static_cast<size_t>(unit);  // invalid or cut: step over one unit
            continue;
        }
        if (code >= 'a' && code <= 'z' && byteCount == unit && position + static_cast<size_t>(byteCount) <= bytes)
            EncodeChar(code - 32, format, name + position, static_cast<size_t>(unit));
        position += static_cast<size_t>(byteCount);
    }
}
