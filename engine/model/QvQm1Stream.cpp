// The container around a QM1 image: the magic, then one stream in the archive's LZ format.
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/file/QvArchive.h"
#include "engine/core/QvMemory.h"
#include "engine/model/QvQm1Format.h"
#include "engine/model/QvQm1Local.h"

namespace {
// Recognises a QM1 file by its magic, checks the LZ stream behind it and unpacks that into a
// temporary image for the model reader. Measuring comes before decoding on each path, so a buffer
// is sized only from a length that passed the checks.
constexpr size_t kLzHeaderSize = 9;     // decoded size, block size, escape byte
// The longest match (8195 bytes) takes four code bytes, so no stream expands further than this;
// a larger claimed size is damage, refused before anything is allocated for it.
constexpr uint64_t kLzMaxExpansion = 2049;

// Copies the bytes because p may be unaligned; the value comes out in the machine's own byte
// order.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

int64_t Qm1MeasureStream(const uint8_t* stream, size_t size) {
    if (!stream || size < kLzHeaderSize) return -1;
    uint64_t blockSize = ReadU32(stream + 4);
    // The lower bound also keeps the subtraction below from wrapping.
    if (blockSize < kLzHeaderSize || blockSize > size) return -1;
    int64_t decoded = LzDecode(stream, size, nullptr, 0);
    // A block size of 19 leaves 10 code bytes, so a decoded size above 20490 is refused.
    if (decoded < 0 || static_cast<uint64_t>(decoded) > (blockSize - kLzHeaderSize) * kLzMaxExpansion) return -1;
    return decoded;
}

int Qm1DecodeStream(const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize) {
    // destSize must equal the measured size exactly; a larger buffer is refused too.
    if (Qm1MeasureStream(stream, size) != static_cast<int64_t>(destSize)) return -1;
    return LzDecode(stream, size, dest, destSize) == static_cast<int64_t>(destSize) ? 0 : -1;
}

int IsQm1File(const void* file, size_t size) {
    return file && size >= QM1_MAGIC_SIZE && std::memcmp(file, QM1_MAGIC, QM1_MAGIC_SIZE) == 0 ? 1 : 0;
}

int64_t Qm1ImageSize(const void* file, size_t size) {
    if (!IsQm1File(file, size)) return -1;
    // IsQm1File has checked the size, so the subtraction can't wrap.
    int64_t decoded = Qm1MeasureStream(static_cast<const uint8_t*>(file) + QM1_MAGIC_SIZE, size - QM1_MAGIC_SIZE);
    return decoded < 0 ? -1 : decoded + QM1_MAGIC_SIZE;
}

int ReadQm1Image(const void* file, size_t size, const Qm1ReadOptions* options, Qm1Model** out) {
    if (out) *out = nullptr;
    if (!out || !IsQm1File(file, size)) return -1;
    const uint8_t* stream = static_cast<const uint8_t*>(file) + QM1_MAGIC_SIZE;
    size_t streamSize = size - QM1_MAGIC_SIZE;
    int64_t decoded = Qm1MeasureStream(stream, streamSize);
    if (decoded < 0) {
        LogText(u"QM1 LoadModel Error : 圧縮データのヘッダがファイルに収まっていません\n");
        return -1;
    }
    auto* image = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(decoded) + QM1_MAGIC_SIZE));
    if (!image) {
        LogText(u"QM1 LoadModel Error : 圧縮データを解凍するためのメモリ領域の確保に失敗しました\n");
        return -1;
    }
    // The magic's place is kept but zeroed, so decoded data starts at QM1_MAGIC_SIZE.
    std::memset(image, 0, QM1_MAGIC_SIZE);
    int result = -1;
    if (Qm1DecodeStream(stream, streamSize, image + QM1_MAGIC_SIZE, static_cast<size_t>(decoded)) != 0) {
        LogText(u"QM1 LoadModel Error : 圧縮データが壊れています\n");
    } else {
        result = ReadQm1DecodedImage(image, static_cast<size_t>(decoded) + QM1_MAGIC_SIZE, options, out);
    }
    // Freed on success too, so the model must not point into the image.
    QV_FREE(image);
    return result;
}
