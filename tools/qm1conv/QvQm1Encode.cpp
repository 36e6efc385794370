// The compressed-stream step of the QM1 writer: one block of the archive's LZ format. A large
// image is encoded piece by piece with one escape byte, each piece seeing only its own bytes,
// and the piece index follows the block so that a reader can decode the pieces in parallel.
#include <algorithm>
#include <cstring>

#include "engine/model/QvQm1Format.h"
#include "tools/qm1conv/QvQm1Writer.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {
constexpr size_t kLzHeaderBytes = 9;

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    out.insert(out.end(), bytes, bytes + 4);
}
}  // namespace

std::vector<uint8_t> Qm1EncodeStream(const uint8_t* data, size_t size) {
    if (size <= 2 * QM1_PIECE_BYTES) return qvapack::LzEncode(data, size);
    // The rarest byte value over the whole image escapes in every piece.
    uint64_t frequency[256] = {};
    for (size_t i = 0; i < size; ++i) ++frequency[data[i]];
    const int escape = static_cast<int>(std::min_element(frequency, frequency + 256) - frequency);
    std::vector<uint8_t> out(kLzHeaderBytes);
    std::vector<uint8_t> index(QM1_PIECE_MAGIC, QM1_PIECE_MAGIC + 4);
    const size_t pieces = (size + QM1_PIECE_BYTES - 1) / QM1_PIECE_BYTES;
    PutU32(index, static_cast<uint32_t>(pieces));
    for (size_t start = 0; start < size; start += QM1_PIECE_BYTES) {
        const size_t length = std::min<size_t>(QM1_PIECE_BYTES, size - start);
        std::vector<uint8_t> piece = qvapack::LzEncode(data + start, length, 6, escape);
        PutU32(index, static_cast<uint32_t>(out.size() - kLzHeaderBytes));
        PutU32(index, static_cast<uint32_t>(start));
        out.insert(out.end(), piece.begin() + kLzHeaderBytes, piece.end());
    }
    const uint32_t decodedSize = static_cast<uint32_t>(size), blockSize = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &decodedSize, 4);
    std::memcpy(out.data() + 4, &blockSize, 4);
    out[8] = static_cast<uint8_t>(escape);
    out.insert(out.end(), index.begin(), index.end());
    return out;
}
