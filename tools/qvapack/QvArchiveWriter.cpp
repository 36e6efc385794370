// Archive writing: the LZ and Huffman encoders and the archive builder.
#include "tools/qvapack/QvArchiveWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/char/QvChar.h"
#include "engine/file/QvArchive.h"

namespace qvapack {

// ============================================================================================
// LZ
// ============================================================================================
namespace {

// Decoded size (4 bytes), block size (4 bytes) and the escape byte.
constexpr size_t kLzHeaderBytes = 9;
// A match costs at least three bytes, so four is the first length that can save anything. The
// finder also hashes and compares exactly four bytes, so this value can't change alone.
constexpr size_t kMinMatch = 4;
constexpr size_t kMaxMatch = 8191 + kMinMatch;      // 13 bits of (length - 4)
// Distances up to 64 KiB: three distance bytes would allow 16 MiB, but matches that far back
// miss the decoder's caches and cost more decoding time than they save in size.
constexpr size_t kWindowBits = 16;
// Must stay a power of two: positions are reduced to ring slots with & (kWindow - 1).
constexpr size_t kWindow = size_t{1} << kWindowBits;
constexpr unsigned kHashBits = 17;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

inline uint32_t Load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

// Multiplicative hash: the shift by 15 keeps the top 17 bits, which index head_ directly. Four
// bytes must be readable at p.
inline uint32_t Hash4(const uint8_t* p) { return (Load32(p) * 2654435761u) >> (32 - kHashBits); }

// Distances are stored minus one, so 256 still fits in one byte and 257 needs two. The distance
// must be at least 1.
inline unsigned DistanceBytes(size_t distance) {
    size_t stored = distance - 1;
    return stored < 0x100 ? 1 : stored < 0x10000 ? 2 : 3;
}

// Bytes a match costs in the code stream.
inline size_t MatchCost(size_t length, size_t distance) {
    // Escape and code byte, perhaps a second length byte, then the distance. Length 40 at distance
    // 300 costs 2 + 1 + 2 = 5.
    return 2 + (length - kMinMatch >= 32 ? 1 : 0) + DistanceBytes(distance);
}

// Bytes saved against plain literals. The length test also keeps "no match" (0, 0) away from
// MatchCost, where the unsigned subtractions would wrap. Length 4 at distance 300 gains 0, so
// LzEncode writes literals instead.
inline long MatchGain(size_t length, size_t distance) {
    return length < kMinMatch ? 0 : static_cast<long>(length) - static_cast<long>(MatchCost(length, distance));
}

// Hash chains over a window of earlier positions.
class MatchFinder {
public:
    // Keeps the data pointer without copying, so the input must outlive the finder. For inputs
    // smaller than the window, previous_ needs only one slot per position, as the masked position
    // is then the position itself.
    MatchFinder(const uint8_t* data, size_t size, int effort)
        : data_(data), size_(size), head_(size_t{1} << kHashBits, kNoPosition), previous_(std::min(size, kWindow), kNoPosition) {
        // Per effort: candidates tried, and the length that ends the search at once.
        static const int kChains[] = {1, 2, 4, 6, 8, 16, 32, 128, 512};
        static const size_t kEnough[] = {8, 16, 24, 32, 48, 64, 128, 512, kMaxMatch};
        int level = std::clamp(effort, 1, 9) - 1;
        chainLimit_ = kChains[level];
        enough_ = kEnough[level];
    }

    // A match this long is not worth looking one byte further for a longer one.
    size_t Enough() const { return enough_ / 4; }

    // Makes `position` the newest entry of its hash chain. Positions must be inserted once each
    // and in rising order, because Find relies on chains running from near to far.
    void Insert(size_t position) {
        // The last three positions have no four bytes left to hash, so they never become
        // candidates.
        if (position + kMinMatch > size_) return;
        uint32_t& head = head_[Hash4(data_ + position)];
        // The slot is reused every 65536 positions: position 65541 overwrites slot 5, which held
        // the link of position 5.
        previous_[position & (kWindow - 1)] = head;
        head = static_cast<uint32_t>(position);
    }

    // The longest earlier match at `position` (nearest first among equals); 0 when none.
    size_t Find(size_t position, size_t* distance) const {
        size_t limit = std::min(kMaxMatch, size_ - position);
        if (limit < kMinMatch) return 0;
        const uint8_t* here = data_ + position;
        size_t best = 0;
        uint32_t candidate = head_[Hash4(here)];
        // Walks from the newest candidate to older ones, at most chainLimit_ of them. At effort 9
        // the limit is 512, and a match of 2048 bytes or more cuts what is left to 128.
        for (int chain = chainLimit_; candidate != kNoPosition && chain > 0; --chain) {
            // Everything further down the chain is older still, so the walk can end here. Stopping
            // at the window also means no link is read from a slot that a later position has taken
            // over.
            if (candidate >= position || position - candidate >= kWindow) break;
            const uint8_t* there = data_ + candidate;
            // To beat `best`, a candidate must agree at index `best`: with 6 bytes matched, index
            // 6 has to be equal. This cheap test comes first and rejects most losers without a
            // full comparison. The four-byte test is still needed because different bytes can
            // share a hash.
            if (there[best < limit ? best : limit - 1] == here[best < limit ? best : limit - 1] && Load32(there) == Load32(here)) {
                // The source may run into the bytes being matched. In ten equal bytes the first is
                // a literal and the other nine match at distance 1, so a decoder has to copy
                // forward, rereading bytes it has just written.
                size_t length = kMinMatch + CommonLength(there + kMinMatch, here + kMinMatch, limit - kMinMatch);
                if (length > best) {
                    best = length;
                    *distance = position - candidate;
                    if (length == limit || length >= enough_) break;
                    // A good match already: look at fewer of the older candidates.
                    if (length >= enough_ / 4 && chain > chainLimit_ / 4) chain = chainLimit_ / 4 + 1;
                }
            }
            candidate = previous_[candidate & (kWindow - 1)];
        }
        return best;
    }

private:
    // Compares eight bytes at a time without reading past `limit`. On a little-endian machine the
    // lowest set bit of x ^ y lies in the first differing byte: 0x120000 has 17 trailing zeros,
    // and 17 / 8 = 2 equal bytes.
    static size_t CommonLength(const uint8_t* a, const uint8_t* b, size_t limit) {
        size_t n = 0;
        while (n + 8 <= limit) {
            uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) return n + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
            n += 8;
        }
        while (n < limit && a[n] == b[n]) ++n;
        return n;
    }

    const uint8_t* data_;
    size_t size_;
    // Newest inserted position for each hash, or kNoPosition.
    std::vector<uint32_t> head_;
    // Ring indexed by position modulo the window: the next older position with the same hash.
    std::vector<uint32_t> previous_;
    int chainLimit_;
    size_t enough_;
};

}  // namespace

// Produces the nine-byte header followed by literals and matches. Sizes and positions are held in
// 32 bits, so the caller must keep the input and the resulting block below 4 GiB. The result can
// be longer than the input; CodeFile compares the two. A chosenEscape outside 0-255 selects the
// automatic choice.
Bytes LzEncode(const uint8_t* data, size_t size, int effort, int chosenEscape) {
    // The escape byte is the rarest value, so that few literals need doubling.
    uint64_t frequency[256] = {};
    for (size_t i = 0; i < size; ++i) ++frequency[data[i]];
    const uint8_t escape = chosenEscape >= 0 && chosenEscape <= 255
                               ? static_cast<uint8_t>(chosenEscape)
                               : static_cast<uint8_t>(std::min_element(frequency, frequency + 256) - frequency);

    Bytes out;
    out.reserve(size + size / 64 + kLzHeaderBytes + 16);
    out.resize(kLzHeaderBytes);
    // A doubled escape stands for one literal escape byte, so a match must never put the escape
    // value in its second byte.
    auto literal = [&](uint8_t value) {
        out.push_back(value);
        if (value == escape) out.push_back(escape);
    };
    auto match = [&](size_t length, size_t distance) {
        size_t extra = length - kMinMatch;
        unsigned distanceBytes = DistanceBytes(distance);
        // Bits 3-7 hold the low five bits of the extra length, bit 2 announces a second length
        // byte, and bits 0-1 hold the distance byte count minus one. Length 40 at distance 300:
        // extra 36 gives (4 << 3) | 4 | 1 = 37, then length byte 1, then 299 as 2B 01.
        unsigned value = static_cast<unsigned>((extra & 31) << 3) | (extra >= 32 ? 4u : 0u) | (distanceBytes - 1);
        out.push_back(escape);
        // Skips over the escape value so that the pair can't be read as a doubled escape: with
        // escape 37, code 37 is written as 38 and code 36 stays 36. The low two bits are at most
        // 2, so the code tops out at 254 and adding one still fits a byte.
        out.push_back(static_cast<uint8_t>(value < escape ? value : value + 1));
        // The largest extra length, 8191, gives 255 here, which is why kMaxMatch is where it is.
        if (extra >= 32) out.push_back(static_cast<uint8_t>(extra >> 5));
        size_t stored = distance - 1;
        for (unsigned i = 0; i < distanceBytes; ++i) out.push_back(static_cast<uint8_t>(stored >> (8 * i)));
    };

    MatchFinder finder(data, size, effort);
    size_t position = 0;
    while (position < size) {
        size_t distance = 0;
        size_t length = finder.Find(position, &distance);
        long gain = MatchGain(length, distance);
        // Inserted after its own search, so that the position isn't its own candidate, but before
        // the search at position + 1, so that distance 1 can be found there.
        finder.Insert(position);
        if (gain <= 0) {
            literal(data[position++]);
            continue;
        }
        // One step of lazy matching: a better match starting one byte later wins.
        size_t laterDistance = 0;
        // Skipped when the current match is already long enough or no byte follows. The next round
        // repeats this search if the literal is chosen, as nothing from it is kept.
        size_t later = position + 1 < size && length < finder.Enough() ? finder.Find(position + 1, &laterDistance) : 0;
        if (MatchGain(later, laterDistance) > gain) {
            literal(data[position++]);
            continue;
        }
        match(length, distance);
        // Lets later matches start inside the bytes just covered. Counting begins at 1 because
        // `position` itself was inserted above.
        for (size_t i = 1; i < length; ++i) finder.Insert(position + i);
        position += length;
    }
    // The block size is known only now and includes the nine header bytes reserved at the start.
    uint32_t decodedSize = static_cast<uint32_t>(size), blockSize = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &decodedSize, 4);
    std::memcpy(out.data() + 4, &blockSize, 4);
    out[8] = escape;
    return out;
}

// ============================================================================================
// Huffman
// ============================================================================================
namespace {

// Bits most significant first (the header).
class HighBitWriter {
public:
    explicit HighBitWriter(Bytes* out) : out_(out) {}
    // Appends the low `count` bits of value, opening a new byte whenever the last one is full.
    // Put(5, 3) on an empty buffer gives 0xA0; unused low bits stay zero.
    void Put(uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            if (bits_ % 8 == 0) out_->push_back(0);
            if ((value >> i) & 1) out_->back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
        }
    }

private:
    Bytes* out_;
    uint64_t bits_ = 0;
};

// Zero counts as one bit wide: the header stores widths minus one, and __builtin_clzll is
// undefined for zero.
unsigned BitWidth(uint64_t value) { return value ? 64 - static_cast<unsigned>(__builtin_clzll(value)) : 1; }

// The smallest w (0-7) whose (w + 1) * 2 bits hold `value`.
unsigned PairWidth(uint16_t value) {
    // 300 needs nine bits, so w becomes 4, meaning ten bits. The cap of 7 gives 16 bits, enough
    // for every uint16_t.
    unsigned w = 0;
    while (w < 7 && (value >> ((w + 1) * 2)) != 0) ++w;
    return w;
}

// Header bits for the 256 counts.
uint64_t CountBits(const uint16_t counts[256]) {
    // Must mirror the header.Put calls in HuffmanEncode field for field, since the block size is
    // worked out from this sum. The first count is stored whole, the others as sign and magnitude
    // of the difference from the one before; an unchanged count costs 3 + 1 + 2 = 6 bits.
    uint64_t bits = 3 + (PairWidth(counts[0]) + 1) * 2;
    for (int v = 1; v < 256; ++v) {
        int delta = counts[v] - counts[v - 1];
        bits += 3 + 1 + (PairWidth(static_cast<uint16_t>(std::abs(delta))) + 1) * 2;
    }
    return bits;
}

}  // namespace

Bytes HuffmanEncode(const uint8_t* data, size_t size) {
    // Counts scaled into 16 bits; a value that occurs keeps a weight of at least 1.
    uint64_t raw[256] = {};
    for (size_t i = 0; i < size; ++i) ++raw[data[i]];
    uint64_t largest = *std::max_element(raw, raw + 256);
    uint16_t counts[256];
    for (int v = 0; v < 256; ++v) {
        // With a largest count of 1,000,000, a value seen 10 times scales to 0 and is then raised
        // to 1.
        uint64_t scaled = largest > 0xFFFF ? raw[v] * 0xFFFF / largest : raw[v];
        counts[v] = static_cast<uint16_t>(raw[v] && !scaled ? 1 : scaled);
    }
    // 256 leaves, indexed by byte value, and up to 255 inner nodes.
    HuffmanNode nodes[511];
    HuffmanBuildTree(counts, nodes);
    // Each value's code, first bit (from the root) lowest.
    std::vector<std::vector<uint8_t>> codes(256);
    uint64_t codeBits = 0;
    for (int v = 0; v < 256; ++v) {
        // Climbs from the leaf to the root and inserts each branch at the front, so the finished
        // code reads from the root down.
        for (int node = v; nodes[node].parent != -1; node = nodes[node].parent)
            codes[v].insert(codes[v].begin(), nodes[nodes[node].parent].child[1] == node ? 1 : 0);
        // Uses the unscaled counts, because this is the real length of the output.
        codeBits += raw[v] * codes[v].size();
    }

    // The block size is in the header, whose length depends on the width of that size.
    uint64_t fixedBits = 6 + BitWidth(size) + 6 + CountBits(counts);
    uint64_t blockSize = 0;
    unsigned sizeWidth = 1;
    // Tries widths upwards until the size fits in its own field. With fixedBits 2000 and codeBits
    // 10000, width 10 gives 1502 bytes, which needs 11 bits; width 11 still gives 1502 and ends
    // the loop.
    for (; sizeWidth <= 64; ++sizeWidth) {
        blockSize = (fixedBits + sizeWidth + 7) / 8 + (codeBits + 7) / 8;
        if (BitWidth(blockSize) <= sizeWidth) break;
    }
    Bytes out;
    out.reserve(blockSize);
    HighBitWriter header(&out);
    // Widths of 1-64 are stored as 0-63, so six bits are enough. The order of these fields is the
    // format; a change here needs the same change in the reader and in the size calculation.
    header.Put(BitWidth(size) - 1, 6);
    header.Put(size, BitWidth(size));
    header.Put(sizeWidth - 1, 6);
    header.Put(blockSize, sizeWidth);
    header.Put(PairWidth(counts[0]), 3);
    header.Put(counts[0], (PairWidth(counts[0]) + 1) * 2);
    for (int v = 1; v < 256; ++v) {
        int delta = counts[v] - counts[v - 1];
        uint16_t magnitude = static_cast<uint16_t>(std::abs(delta));
        header.Put(PairWidth(magnitude), 3);
        header.Put(delta < 0 ? 1 : 0, 1);
        header.Put(magnitude, (PairWidth(magnitude) + 1) * 2);
    }
    // The codes, least significant bit first, from the next byte.
    size_t codeStart = out.size();
    out.resize(codeStart + (codeBits + 7) / 8, 0);
    uint8_t* stream = out.data() + codeStart;
    uint64_t bit = 0;
    for (size_t i = 0; i < size; ++i) {
        for (uint8_t b : codes[data[i]]) {
            // The opposite bit order to the header: a code 1, 0, 1 at the start of a byte gives
            // 0x05.
            if (b) stream[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
            ++bit;
        }
    }
    return out;
}

// ============================================================================================
// archives
// ============================================================================================
namespace {

// One file or directory of the tree that AddEntry grows and BuildArchive turns into tables.
struct Node {
    std::string name;               // UTF-8
    Bytes stored;                   // the name in the archive's format
    Bytes upper;                    // upper-cased
    bool isDirectory = true;
    // Points into the caller's entry list, which must stay unchanged while the tree is in use.
    // Null for the root and for directories that exist only because a path passes through them.
    const PackEntry* entry = nullptr;
    Node* parent = nullptr;
    // Owned through pointers, so nodes keep their address while this vector grows and the raw
    // parent pointers stay valid.
    std::vector<std::unique_ptr<Node>> children;
    // Table indices, not byte offsets, set by the breadth-first walk in BuildArchive. dirIndex and
    // firstChild have meaning only for directories.
    uint64_t fileIndex = 0, dirIndex = 0, firstChild = 0;
};

void PutLE(Bytes* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The name in the archive's format, checked to come back unchanged.
bool EncodeName(const std::string& name, int format, Bytes* stored, std::string* error) {
    // The call without a buffer only asks for the size needed; zero means failure.
    size_t needed = ConvertString(name.c_str(), -1, CHARCODE_UTF8, nullptr, 0, format);
    if (!needed) {
        *error = "name \"" + name + "\" cannot be converted";
        return false;
    }
    // The spare zero bytes give the scan for the terminator below a zero unit to stop at.
    Bytes bytes(needed + 8, 0);
    ConvertString(name.c_str(), -1, CHARCODE_UTF8, bytes.data(), bytes.size(), format);
    std::string back(name.size() * 4 + 8, '\0');
    ConvertString(bytes.data(), -1, format, back.data(), back.size(), CHARCODE_UTF8);
    // Catches characters that the target format can't hold and the conversion replaced or dropped.
    if (std::strcmp(back.c_str(), name.c_str()) != 0) {
        *error = "name \"" + name + "\" cannot be written in character format " + std::to_string(format);
        return false;
    }
    int unit = CharCodeUnitSize(format);
    size_t length = 0;
    while (true) {
        // Only a whole zero unit ends the name. In a two-byte format 'A' is 41 00, and its zero
        // byte must not be taken for the terminator, which is left out of `stored`.
        bool zero = true;
        for (int i = 0; i < unit; ++i) zero = zero && bytes[length + static_cast<size_t>(i)] == 0;
        if (zero) break;
        length += static_cast<size_t>(unit);
    }
    stored->assign(bytes.begin(), bytes.begin() + static_cast<long>(length));
    return true;
}

Node* ChildNamed(Node* directory, const Bytes& upper) {
    for (auto& child : directory->children)
        if (child->upper == upper) return child.get();
    return nullptr;
}

// Adds a path's components below the root, making missing directories.
bool AddEntry(Node* root, const PackEntry& entry, int format, std::string* error) {
    Node* at = root;
    size_t start = 0;
    const std::string& path = entry.path;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        start = end + 1;
        // Empty and "." components are skipped, so "a//./b" names the same entry as "a/b".
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            *error = "path leaves the archive: " + path;
            return false;
        }
        // True when no '/' followed the component. In "a/b", `a` leaves start at 2, not past the
        // size of 3; `b` leaves it at 4.
        bool last = start > path.size();
        Bytes stored;
        if (!EncodeName(component, format, &stored, error)) return false;
        Bytes upper = stored;
        // Upper-cased in a copy with a terminator and spare zero bytes, then cut back to the
        // length of `stored`. AppendNameEntry depends on both forms having the same length.
        upper.push_back(0);
        upper.resize(upper.size() + 4, 0);
        ArchiveUpperCaseName(reinterpret_cast<char*>(upper.data()), stored.size(), format);
        upper.resize(stored.size());
        Node* child = ChildNamed(at, upper);
        if (child) {
            // An earlier component must be a directory; the last one must be of the same kind as
            // the existing node.
            if (last ? child->isDirectory != entry.isDirectory : !child->isDirectory) {
                *error = "\"" + path + "\" clashes with another entry (names are compared without regard to case)";
                return false;
            }
            if (last && !entry.isDirectory) {
                *error = "two files are named \"" + path + "\" (names are compared without regard to case)";
                return false;
            }
        } else {
            auto made = std::make_unique<Node>();
            made->name = component;
            made->stored = std::move(stored);
            made->upper = std::move(upper);
            made->isDirectory = !last || entry.isDirectory;
            made->parent = at;
            child = made.get();
            at->children.push_back(std::move(made));
        }
        // Reached again when a directory is listed twice, or listed after a path has already
        // implied it; the later entry then supplies its times.
        if (last) child->entry = &entry;
        at = child;
    }
    return true;
}

// Writes the unit count, the 16-bit sum of the upper-cased bytes, then the upper-cased and the
// original name, each zero-padded to units * 4 bytes. For "AB" in a one-byte format the sum is
// 0x41 + 0x42 = 0x83.
void AppendNameEntry(Bytes* table, const Node& node) {
    uint32_t units = ArchiveNameUnits(node.stored.size());
    uint16_t parity = 0;
    for (uint8_t b : node.upper) parity = static_cast<uint16_t>(parity + b);
    PutLE(table, units, 2);
    PutLE(table, parity, 2);
    Bytes padded(static_cast<size_t>(units) * 4, 0);
    std::copy(node.upper.begin(), node.upper.end(), padded.begin());
    table->insert(table->end(), padded.begin(), padded.end());
    std::fill(padded.begin(), padded.end(), 0);
    std::copy(node.stored.begin(), node.stored.end(), padded.begin());
    table->insert(table->end(), padded.begin(), padded.end());
}

struct StoredFile {
    Bytes bytes;
    uint64_t lzSize = ARCHIVE_NOT_CODED;
    // Size of the Huffman block alone; a middle part stored as it is after it isn't counted.
    uint64_t huffmanSize = ARCHIVE_NOT_CODED;
};

// Codes one file as the options ask, keeping each coding only when it makes the file smaller.
StoredFile CodeFile(const Bytes& data, const PackOptions& options) {
    StoredFile file;
    file.bytes = data;
    // The size limit keeps positions and the decoded size within LzEncode's 32 bits.
    if (options.lz && !data.empty() && data.size() < 0xFFFFFFF0u) {
        Bytes block = LzEncode(data.data(), data.size(), options.lzEffort);
        if (block.size() < data.size() && block.size() < 0xFFFFFFFFu) {
            file.lzSize = block.size();
            file.bytes = std::move(block);
        }
    }
    if (options.huffman && !file.bytes.empty()) {
        // An alias of file.bytes, not a copy: file.bytes may be replaced only after the last use
        // of `l`.
        const Bytes& l = file.bytes;
        size_t h = static_cast<size_t>(options.huffmanKB) * 1024;
        // With huffmanKB 10, a 20000-byte input is coded whole because two 10240-byte ends would
        // overlap. Of 50000 bytes, 20480 are coded and 29520 stay as they are. The size tested is
        // the one after LZ.
        if (options.huffmanKB == ARCHIVE_HUFFMAN_WHOLE || 2 * h >= l.size()) {
            Bytes block = HuffmanEncode(l.data(), l.size());
            if (block.size() < l.size()) {
                file.huffmanSize = block.size();
                file.bytes = std::move(block);
            }
        } else if (h > 0) {
            // Head and tail coded together, the middle stored as it is.
            Bytes ends(l.begin(), l.begin() + static_cast<long>(h));
            ends.insert(ends.end(), l.end() - static_cast<long>(h), l.end());
            Bytes block = HuffmanEncode(ends.data(), ends.size());
            if (block.size() < ends.size()) {
                file.huffmanSize = block.size();
                block.insert(block.end(), l.begin() + static_cast<long>(h), l.end() - static_cast<long>(h));
                file.bytes = std::move(block);
            }
        }
    }
    return file;
}

}  // namespace

// Checks the options, builds the tree, then writes names, data and tables in an order where each
// part knows the offsets it needs. *archive is touched only at the end, so a failure leaves it as
// it was. `error` may be null.
bool BuildArchive(const std::vector<PackEntry>& entries, const PackOptions& options, Bytes* archive, std::string* error,
                  const Progress& progress) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!ArchiveNameFormatAccepted(options.nameFormat)) {
        *error = "unsupported name format " + std::to_string(options.nameFormat);
        return false;
    }
    if (options.huffmanKB < 0 || options.huffmanKB > 255) {
        *error = "huffmanKB must be 0-255";
        return false;
    }
    std::string keyString = options.keyString.empty() ? GetArchiveDefaultKeyString() : options.keyString;
    if (keyString.size() > ARCHIVE_KEY_STRING_MAX) {
        *error = "the key string is longer than 63 bytes";
        return false;
    }

    // The tree, then its entries in breadth-first order: each directory's entries are
    // consecutive in the file table.
    Node root;
    for (const PackEntry& entry : entries)
        if (!AddEntry(&root, entry, options.nameFormat, error)) return false;
    // The root is entry 0 of both tables. For a directory `a` holding `c`, beside a file `b`, the
    // file order is root, a, b, c; the root's firstChild is 1 and that of `a` is 3.
    std::vector<Node*> fileOrder{&root}, directories{&root};
    std::deque<Node*> queue{&root};
    while (!queue.empty()) {
        Node* directory = queue.front();
        queue.pop_front();
        // Taken just before the children are appended, which makes them one consecutive run. An
        // empty directory gets an index too, but its child count is 0.
        directory->firstChild = fileOrder.size();
        for (auto& child : directory->children) {
            child->fileIndex = fileOrder.size();
            fileOrder.push_back(child.get());
            if (child->isDirectory) {
                child->dirIndex = directories.size();
                directories.push_back(child.get());
                queue.push_back(child.get());
            }
        }
    }

    // Name table.
    Bytes names;
    std::vector<uint64_t> nameOffsets;
    for (Node* node : fileOrder) {
        nameOffsets.push_back(names.size());
        AppendNameEntry(&names, *node);
    }
    while (names.size() % 8) names.push_back(0);

    // Data area and file table.
    Bytes data, files;
    uint64_t totalBytes = 0, doneBytes = 0;
    for (Node* node : fileOrder)
        if (node->entry && !node->isDirectory) totalBytes += node->entry->data.size();
    for (size_t i = 0; i < fileOrder.size(); ++i) {
        Node* node = fileOrder[i];
        const PackEntry* entry = node->entry;
        PutLE(&files, nameOffsets[i], 8);
        PutLE(&files, node->isDirectory ? ARCHIVE_ATTRIBUTE_DIRECTORY : 0x20, 8);
        PutLE(&files, entry ? entry->creationTime : 0, 8);
        PutLE(&files, entry ? entry->lastAccessTime : 0, 8);
        PutLE(&files, entry ? entry->lastWriteTime : 0, 8);
        if (node->isDirectory) {
            // For a directory the data offset field holds the byte offset of its directory table
            // entry instead.
            PutLE(&files, node->dirIndex * sizeof(ArchiveDirEntry), 8);
            PutLE(&files, 0, 8);
            PutLE(&files, ARCHIVE_NOT_CODED, 8);
            PutLE(&files, ARCHIVE_NOT_CODED, 8);
            continue;
        }
        // An archive holding only empty files has a total of zero; reporting 1.0 avoids dividing
        // by it.
        if (progress) progress(node->name, totalBytes ? static_cast<double>(doneBytes) / static_cast<double>(totalBytes) : 1.0);
        StoredFile stored = CodeFile(entry->data, options);
        if (options.scramble) {
            std::vector<const uint8_t*> keyNames;
            std::vector<size_t> keyLengths;
            // Collects upper-cased names from the file upwards, leaving out the root: for a/b/c
            // the order is C, B, A. The order matters to whoever derives the same key again.
            for (Node* at = node; at && at->parent; at = at->parent) {
                keyNames.push_back(at->upper.data());
                keyLengths.push_back(at->upper.size());
            }
            uint8_t key[ARCHIVE_KEY_BYTES];
            ArchiveFileKey(keyString.data(), keyString.size(), keyNames.data(), keyLengths.data(),
                           static_cast<int>(keyNames.size()), key);
            // Comes after both codings, so a reader has to unscramble first. The last argument is
            // the uncoded file size here and 0 for the header block.
            ScrambleBytes(stored.bytes.data(), stored.bytes.size(), key, entry->data.size());
        }
        // The offset within the data area, so it must be written before the file's bytes are
        // appended below.
        PutLE(&files, data.size(), 8);
        PutLE(&files, entry->data.size(), 8);
        PutLE(&files, stored.lzSize, 8);
        PutLE(&files, stored.huffmanSize, 8);
        data.insert(data.end(), stored.bytes.begin(), stored.bytes.end());
        doneBytes += entry->data.size();
    }

    // Directory table.
    Bytes dirs;
    for (Node* directory : directories) {
        PutLE(&dirs, directory->fileIndex * sizeof(ArchiveFileEntry), 8);
        PutLE(&dirs, directory->parent ? directory->parent->dirIndex * sizeof(ArchiveDirEntry) : ARCHIVE_NO_PARENT, 8);
        PutLE(&dirs, directory->children.size(), 8);
        PutLE(&dirs, directory->firstChild * sizeof(ArchiveFileEntry), 8);
    }

    Bytes block = names;
    uint64_t fileTableOffset = block.size();
    block.insert(block.end(), files.begin(), files.end());
    uint64_t directoryTableOffset = block.size();
    block.insert(block.end(), dirs.begin(), dirs.end());
    // The header stores this size in 32 bits, and LzEncode's own size fields have the same limit.
    if (block.size() > 0xFFFFFFFFu) {
        *error = "too many entries for one archive";
        return false;
    }
    // Taken before coding: the header records the unpacked size, while the packed block simply
    // runs to the end of the archive.
    uint64_t blockSize = block.size();
    if (!options.headerRaw) {
        // Unlike file data, the block keeps both codings even if they don't make it smaller; only
        // the raw flag tells a reader to skip them.
        Bytes lz = LzEncode(block.data(), block.size(), options.lzEffort);
        block = HuffmanEncode(lz.data(), lz.size());
    }
    if (options.scramble) {
        uint8_t key[ARCHIVE_KEY_BYTES];
        // Made from the key string alone, because the names are inside this block and can't be
        // known before it is read.
        ScrambleKey(keyString.data(), keyString.size(), key);
        ScrambleBytes(block.data(), block.size(), key, 0);
    }

    ArchiveHeader header{};
    header.magic = ARCHIVE_MAGIC;
    header.version = ARCHIVE_VERSION;
    header.headerBlockSize = static_cast<uint32_t>(blockSize);
    header.dataAreaOffset = sizeof(ArchiveHeader);
    // The order is header, data, header block. The header itself is neither coded nor scrambled,
    // as it is needed to find and decode the rest.
    header.headerBlockOffset = sizeof(ArchiveHeader) + data.size();
    header.fileTableOffset = fileTableOffset;
    header.directoryTableOffset = directoryTableOffset;
    header.nameCodeFormat = static_cast<uint32_t>(options.nameFormat);
    header.flags = (options.scramble ? 0 : ARCHIVE_FLAG_UNSCRAMBLED) | (options.headerRaw ? ARCHIVE_FLAG_HEADER_RAW : 0);
    header.huffmanKB = static_cast<uint8_t>(options.huffmanKB);
    archive->resize(sizeof(header));
    std::memcpy(archive->data(), &header, sizeof(header));
    archive->insert(archive->end(), data.begin(), data.end());
    archive->insert(archive->end(), block.begin(), block.end());
    if (progress) progress("", 1.0);
    return true;
}

// ============================================================================================
// the file system
// ============================================================================================
namespace {
uint64_t FileTimeOf(const timespec& time) {
    // Counts 100 ns units from 1601, the Windows FILETIME scale. One second and 500 ns after the
    // Unix epoch gives 116444736000000000 + 10000000 + 5.
    constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
    return static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100 + kUnixEpochIn100ns);
}
}  // namespace

// Appends to *entries, and entries added before a failure remain there. Here `error` must not be
// null.
bool CollectDirectory(const std::string& directory, std::vector<PackEntry>* entries, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code failure;
    if (!fs::is_directory(directory, failure)) {
        *error = directory + " is not a directory";
        return false;
    }
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(directory, failure); !failure && it != fs::recursive_directory_iterator();
         it.increment(failure))
        paths.push_back(it->path());
    if (failure) {
        *error = directory + ": " + failure.message();
        return false;
    }
    // Directory iteration has no fixed order; sorting makes the entry order, and so the table
    // layout, repeatable.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) {
            *error = path.string() + ": cannot be read";
            return false;
        }
        // Sockets, devices and pipes are left out without an error.
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        PackEntry entry;
        // generic_string gives '/' separators, which AddEntry splits on.
        entry.path = fs::relative(path, directory).generic_string();
        entry.isDirectory = S_ISDIR(info.st_mode);
        entry.creationTime = FileTimeOf(info.st_ctim);
        entry.lastAccessTime = FileTimeOf(info.st_atim);
        entry.lastWriteTime = FileTimeOf(info.st_mtim);
        if (!entry.isDirectory) {
            std::ifstream file(path, std::ios::binary);
            entry.data.resize(static_cast<size_t>(info.st_size));
            // A file that has shrunk since stat makes the read fall short, which counts as a
            // failure.
            if (!file.read(reinterpret_cast<char*>(entry.data.data()), static_cast<std::streamsize>(entry.data.size()))) {
                *error = path.string() + ": cannot be read";
                return false;
            }
        }
        entries->push_back(std::move(entry));
    }
    return true;
}

// Writes beside the target and then renames, so a failed write leaves an existing file at `path`
// untouched. The partial file must be on the same file system, which sharing the directory
// provides.
bool WriteWholeFile(const std::string& path, const Bytes& bytes, std::string* error) {
    std::string temporary = path + ".partial";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors that buffering would otherwise hide until after the
        // rename. The enclosing block closes the stream before that rename.
        if (!file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) || !file.flush()) {
            std::remove(temporary.c_str());
            *error = path + ": cannot be written";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        *error = path + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace qvapack
