// Image file loading: the decoder chain, the alpha-image companion load, and the decoders the
// engine does itself (BMP, TGA, DDS and the raw BGRA format).
#include <climits>
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/image/QvBaseImageLocal.h"

// ============================================================================================
// little-endian fields
// ============================================================================================
namespace {
inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Swaps rows i and height-1-i: bottom-up data becomes top-down.
int FlipRows(BASEIMAGE* image) {
    int64_t rowBytes = image->pitch;
    uint8_t* temp = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(rowBytes)));
    if (!temp) return -1;
    for (int y = 0; y < image->height / 2; ++y) {
        uint8_t* a = image->pixels + static_cast<int64_t>(y) * rowBytes;
        uint8_t* b = image->pixels + static_cast<int64_t>(image->height - 1 - y) * rowBytes;
        std::memcpy(temp, a, static_cast<size_t>(rowBytes));
        std::memcpy(a, b, static_cast<size_t>(rowBytes));
        std::memcpy(b, temp, static_cast<size_t>(rowBytes));
    }
    QV_FREE(temp);
    return 0;
}
}  // namespace

// ============================================================================================
// BMP
// ============================================================================================
namespace {
constexpr uint32_t kBmpRle8 = 1, kBmpRle4 = 2, kBmpBitFields = 3;

struct BmpHeader {
    int64_t streamSize;
    uint32_t pixelOffset;
    uint32_t infoSize;
    int32_t width;
    int32_t height;
    int bits;
    uint32_t compression;
    uint32_t colorsUsed;
    uint32_t masks[3];
};

// Reads the headers, the palette and the masks into `h` and the palette into `format`.
int ReadBmpHeader(const ImageStream& s, BmpHeader* h, COLORFORMAT* format) {
    uint8_t file[14], info[44];
    h->streamSize = ImageStreamBytesLeft(s);
    if (h->streamSize < 58 || !ImageStreamRead(s, file, 14) || file[0] != 'B' || file[1] != 'M') return -1;
    if (!ImageStreamRead(s, info, 44)) return -1;
    h->pixelOffset = Read32(file + 10);
    h->infoSize = Read32(info);
    h->width = static_cast<int32_t>(Read32(info + 4));
    h->height = static_cast<int32_t>(Read32(info + 8));
    h->bits = Read16(info + 14);
    h->compression = Read32(info + 16);
    h->colorsUsed = Read32(info + 32);
    // Core headers (12 bytes) lay their fields out differently.
    if (h->infoSize < 40 || h->infoSize > 1024) return -1;
    h->masks[0] = h->masks[1] = h->masks[2] = 0;
    std::memset(format->palette, 0, sizeof(format->palette));
    if (h->bits <= 8) {
        // The palette follows the information header, whatever its size.
        int entries = 1 << (h->bits > 0 ? h->bits : 1);
        if (h->colorsUsed > 0 && h->colorsUsed < static_cast<uint32_t>(entries)) entries = static_cast<int>(h->colorsUsed);
        uint8_t raw[256 * 4];
        if (ImageStreamSeek(s, 14 + static_cast<int64_t>(h->infoSize), 0) != 0 || !ImageStreamRead(s, raw, entries * 4u))
            return -1;
        for (int i = 0; i < entries; ++i) format->palette[i] = {raw[i * 4], raw[i * 4 + 1], raw[i * 4 + 2], 0};
    } else if (h->compression == kBmpBitFields) {
        uint8_t more[8];
        if (!ImageStreamRead(s, more, 8)) return -1;
        h->masks[0] = Read32(info + 40);
        h->masks[1] = Read32(more);
        h->masks[2] = Read32(more + 4);
    }
    return 0;
}

// The format of a 16- or 32-bit layout the decoder handles itself; -1 for the others.
int BmpDirectFormat(const BmpHeader& h, COLORFORMAT* format) {
    if (h.compression == 0) {
        if (h.bits == 16) return CreateColorFormat(format, 16, 0x7C00, 0x03E0, 0x001F, 0);
        if (h.bits == 24) return MakeFullColorFormat(format);
        if (h.bits == 32) return MakeARGB8Format(format);
        return -1;
    }
    if (h.compression != kBmpBitFields || (h.bits != 16 && h.bits != 32)) return -1;
    static const struct {
        int bits;
        uint32_t r, g, b;
    } kLayouts[] = {
        {16, 0x7C00, 0x03E0, 0x001F},
        {16, 0xF800, 0x07E0, 0x001F},
        {32, 0xFF0000, 0xFF00, 0xFF},
        {32, 0xFF000000, 0xFF0000, 0xFF00},
    };
    for (const auto& layout : kLayouts)
        if (layout.bits == h.bits && layout.r == h.masks[0] && layout.g == h.masks[1] && layout.b == h.masks[2])
            return CreateColorFormat(format, h.bits, layout.r, layout.g, layout.b, 0);
    return -1;
}

// Bit-field layouts the decoder has no direct format for (ARGB4444, 10-bit channels, any
// other masks) become 24-bit R8G8B8 rows, as the operating system's conversion into a 24-bit
// bitmap gives them: each channel is taken through its mask and brought to 8 bits by shifts
// (narrow channels shifted up with zero low bits, wide ones cut to their top 8 bits).
void ConvertBmpBitFields(const uint8_t* data, int64_t rowSize, const BmpHeader& h, BASEIMAGE* image) {
    COLORFORMAT source;
    CreateColorFormat(&source, h.bits, h.masks[0], h.masks[1], h.masks[2], 0);
    const uint32_t masks[3] = {source.redMask, source.greenMask, source.blueMask};
    const int shifts[3] = {source.redShift, source.greenShift, source.blueShift};
    const int widths[3] = {source.redBits, source.greenBits, source.blueBits};
    const int bytes = h.bits / 8;
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* in = data + static_cast<int64_t>(y) * rowSize;
        uint8_t* out = image->pixels + static_cast<int64_t>(y) * image->pitch;
        for (int x = 0; x < image->width; ++x, in += bytes, out += 3) {
            const uint32_t value = LoadPixelValue(in, bytes);
            for (int k = 0; k < 3; ++k) {
                uint64_t raw = (value & masks[k]) >> shifts[k];
                uint64_t level = widths[k] >= 8 ? raw >> (widths[k] - 8) : raw << (8 - widths[k]);
                // A mask with gaps holds more than its first run of bits: the top is kept.
                out[2 - k] = static_cast<uint8_t>(level > 255 ? 255 : level);
            }
        }
    }
}

// RLE8 and RLE4 into one byte per pixel. Rows come in file order (bottom-up); runs and
// literals are clipped to the row, and decoding stops at the end of the data or the image.
void DecodeBmpRle(const uint8_t* data, int64_t size, bool fourBit, BASEIMAGE* image) {
    int64_t at = 0;
    int x = 0, y = 0;
    const int width = image->width, height = image->height;
    auto put = [&](int value) {
        if (x < width && y < height) image->pixels[static_cast<int64_t>(y) * image->pitch + x] = static_cast<uint8_t>(value);
        ++x;
    };
    while (at + 1 < size && y < height) {
        int count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count && x < width; ++i) put(fourBit ? (i % 2 ? value & 0xF : value >> 4) : value);
            continue;
        }
        if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return;
        } else if (value == 2) {
            if (at + 1 >= size) return;
            // Past the row's end is as good as at it (and keeps long delta chains in range).
            x = x + data[at] > width ? width : x + data[at];
            y += data[at + 1];
            at += 2;
        } else {
            int bytes = fourBit ? (value + 1) / 2 : value;
            if (at + bytes > size) return;
            for (int i = 0; i < value; ++i) {
                int literal = fourBit ? (i % 2 ? data[at + i / 2] & 0xF : data[at + i / 2] >> 4) : data[at + i];
                if (x < width) put(literal);
            }
            at += bytes + (bytes & 1);
        }
    }
}

// 1- and 4-bit rows expanded to one byte per pixel.
void ExpandBmpIndices(const uint8_t* data, int64_t rowSize, int bits, BASEIMAGE* image) {
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = data + static_cast<int64_t>(y) * rowSize;
        uint8_t* out = image->pixels + static_cast<int64_t>(y) * image->pitch;
        for (int x = 0; x < image->width; ++x)
            out[x] = bits == 1 ? static_cast<uint8_t>(row[x / 8] >> (7 - x % 8) & 1)
                               : static_cast<uint8_t>(x % 2 ? row[x / 2] & 0xF : row[x / 2] >> 4);
    }
}
}  // namespace

int LoadBmp(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    const ImageStream& s = params->stream;
    BmpHeader h;
    COLORFORMAT format;
    std::memset(&format, 0, sizeof(format));
    if (ReadBmpHeader(s, &h, &format) != 0) return -1;
    if (h.width <= 0 || h.height == 0 || h.height == INT_MIN) return -1;
    bool topDown = h.height < 0;
    int height = topDown ? -h.height : h.height;

    bool indexed = false, throughMasks = false;
    int paletteMax = 255;
    if (h.compression == kBmpRle8 && h.bits == 8) indexed = true;
    else if (h.compression == kBmpRle4 && h.bits == 4) indexed = true;
    else if (h.compression == 0 && (h.bits == 1 || h.bits == 4 || h.bits == 8)) {
        indexed = true;
        if (h.bits < 8) paletteMax = 15;
    } else if (BmpDirectFormat(h, &format) != 0) {
        // Other bit-field layouts are converted through their masks; other compressions and
        // depths are not decoded on this platform.
        if (h.compression != kBmpBitFields || (h.bits != 16 && h.bits != 32)) return -1;
        throughMasks = true;
        MakeFullColorFormat(&format);
    }
    if (indexed) {
        MakePaletteFormat(&format);  // keeps the palette just read
        format.paletteMax = paletteMax;
    }

    const int64_t rowSize = ((static_cast<int64_t>(h.bits) * h.width + 7) / 8 + 3) & ~static_cast<int64_t>(3);
    // Indices are one byte each, in rows of a multiple of 4 bytes.
    const int64_t pitch = indexed        ? (static_cast<int64_t>(h.width) + 3) & ~static_cast<int64_t>(3)
                          : throughMasks ? (static_cast<int64_t>(h.width) * 3 + 3) & ~static_cast<int64_t>(3)
                                         : (h.bits == 32 ? static_cast<int64_t>(h.width) * 4 : rowSize);
    if (CheckedImageBytes(pitch, height) < 0 || CheckedImageBytes(rowSize, height) < 0) return -1;
    dest->format = format;
    dest->width = h.width;
    dest->height = height;
    dest->pitch = static_cast<int32_t>(pitch);
    if (formatOnly) return 0;

    if (h.pixelOffset > h.streamSize || ImageStreamSeek(s, h.pixelOffset, 0) != 0) return -1;
    const int64_t dataBytes = h.streamSize - h.pixelOffset;
    const bool compressed = h.compression == kBmpRle8 || h.compression == kBmpRle4;
    const int64_t needed = rowSize * (height - 1) + (static_cast<int64_t>(h.bits) * h.width + 7) / 8;
    if (!compressed && dataBytes < needed) return -1;
    if (AllocateImagePixels(dest, pitch * height) != 0) return Refuse(dest);

    if (compressed || h.bits < 8 || throughMasks) {
        // The data is read whole and decoded into the image.
        int64_t readBytes = compressed ? dataBytes : rowSize * height;
        if (readBytes > dataBytes) readBytes = dataBytes;
        uint8_t* data = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(readBytes > 0 ? readBytes : 1)));
        if (!data) return Refuse(dest);
        if (!ImageStreamRead(s, data, static_cast<size_t>(readBytes))) {
            QV_FREE(data);
            return Refuse(dest);
        }
        if (compressed) {
            std::memset(dest->pixels, 0, static_cast<size_t>(pitch * height));
            DecodeBmpRle(data, readBytes, h.compression == kBmpRle4, dest);
        } else if (throughMasks) {
            // The last row may lack its padding: it is converted from the bytes it has.
            std::memset(dest->pixels, 0, static_cast<size_t>(pitch * height));
            ConvertBmpBitFields(data, rowSize, h, dest);
        } else {
            std::memset(dest->pixels, 0, static_cast<size_t>(pitch * height));
            ExpandBmpIndices(data, rowSize, h.bits, dest);
        }
        QV_FREE(data);
    } else {
        // 8, 16, 24 and 32 bits: the rows are the image's rows (the last one may lack padding).
        int64_t readBytes = rowSize * height <= dataBytes ? rowSize * height : needed;
        if (!ImageStreamRead(s, dest->pixels, static_cast<size_t>(readBytes))) return Refuse(dest);
    }
    if (!topDown && FlipRows(dest) != 0) return Refuse(dest);

    if (h.bits == 32 && h.compression == 0 && g_BaseImageState.bmpZeroAlphaAsXRGB) {
        bool allZero = true;
        for (int y = 0; y < height && allZero; ++y) {
            const uint8_t* row = dest->pixels + static_cast<int64_t>(y) * pitch;
            for (int x = 0; x < h.width; ++x)
                if (row[x * 4 + 3] != 0) {
                    allZero = false;
                    break;
                }
        }
        if (allZero) MakeXRGB8Format(&dest->format);
    }
    return 0;
}

// ============================================================================================
// TGA
// ============================================================================================
namespace {
// Expands `count` values (colour-map indices or whole pixels) into `out`.
inline void EmitTgaPixels(uint8_t* out, const uint8_t* values, int64_t count, bool mapped, const uint8_t (*map)[4],
                          int bytesPerPixel) {
    if (!mapped) {
        std::memcpy(out, values, static_cast<size_t>(count * bytesPerPixel));
        return;
    }
    for (int64_t i = 0; i < count; ++i, out += bytesPerPixel) std::memcpy(out, map[values[i]], static_cast<size_t>(bytesPerPixel));
}

inline void RepeatTgaPixel(uint8_t* out, const uint8_t* pixel, int64_t count, int bytesPerPixel) {
    if (bytesPerPixel == 4) {
        uint32_t v;
        std::memcpy(&v, pixel, 4);
        for (int64_t i = 0; i < count; ++i) std::memcpy(out + i * 4, &v, 4);
        return;
    }
    for (int64_t i = 0; i < count; ++i, out += bytesPerPixel) std::memcpy(out, pixel, static_cast<size_t>(bytesPerPixel));
}

// Run-length packets: a header h, count (h & 0x7F) + 1, one repeated value when bit 7 is set,
// else count literal values. Stops after `total` pixels; false when the data ends first.
bool DecodeTgaRle(const uint8_t* data, int64_t size, int64_t total, bool mapped, const uint8_t (*map)[4],
                  int bytesPerPixel, uint8_t* out) {
    const int valueBytes = mapped ? 1 : bytesPerPixel;
    int64_t at = 0, done = 0;
    while (done < total) {
        if (at >= size) return false;
        int packet = data[at++];
        int64_t count = (packet & 0x7F) + 1;
        if (count > total - done) count = total - done;
        if (packet & 0x80) {
            if (size - at < valueBytes) return false;
            const uint8_t* value = mapped ? map[data[at]] : data + at;
            RepeatTgaPixel(out + done * bytesPerPixel, value, count, bytesPerPixel);
            at += valueBytes;
        } else {
            int64_t bytes = ((packet & 0x7F) + 1) * static_cast<int64_t>(valueBytes);
            if (size - at < bytes) return false;
            EmitTgaPixels(out + done * bytesPerPixel, data + at, count, mapped, map, bytesPerPixel);
            at += bytes;
        }
        done += count;
    }
    return true;
}
}  // namespace

int LoadTga(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    const ImageStream& s = params->stream;
    int64_t size = ImageStreamBytesLeft(s);
    if (size < 18) return -1;
    int64_t dataEnd = size;
    if (size >= 18 + 26) {
        uint8_t footer[26];
        if (ImageStreamSeek(s, size - 26, 0) != 0 || !ImageStreamRead(s, footer, 26)) return -1;
        if (std::memcmp(footer + 8, "TRUEVISION-XFILE.\0", 18) == 0 && Read32(footer) == 0) dataEnd = size - 26;
        if (ImageStreamSeek(s, 0, 0) != 0) return -1;
    }
    uint8_t header[18];
    if (!ImageStreamRead(s, header, 18)) return -1;
    int idLength = header[0], mapType = header[1], type = header[2];
    int firstEntry = Read16(header + 3), mapLength = Read16(header + 5), mapEntryBits = header[7];
    int originX = Read16(header + 8), originY = Read16(header + 10);
    int width = Read16(header + 12), height = Read16(header + 14), depth = header[16], descriptor = header[17];

    if (type & ~0x0B) return -1;
    bool mapped = (type & 3) == 1, runLength = (type & 8) != 0;
    if ((type & 3) != 1 && (type & 3) != 2) return -1;
    if (originX != 0 || originY != 0 || width == 0 || height == 0 || width > 32768 || height > 32768) return -1;
    if (mapped && (mapType != 1 || depth != 8)) return -1;
    int pixelBits = mapped ? mapEntryBits : depth;
    if (pixelBits != 16 && pixelBits != 24 && pixelBits != 32) return -1;
    int bytesPerPixel = pixelBits / 8;

    COLORFORMAT format;
    if (pixelBits == 16) CreateColorFormat(&format, 16, 0x7C00, 0x03E0, 0x001F, 0);
    else if (pixelBits == 24) MakeFullColorFormat(&format);
    else MakeARGB8Format(&format);
    int64_t pitch = static_cast<int64_t>(width) * bytesPerPixel;
    if (CheckedImageBytes(pitch, height) < 0) return -1;
    dest->format = format;
    dest->width = width;
    dest->height = height;
    dest->pitch = static_cast<int32_t>(pitch);
    if (formatOnly) return 0;

    if (ImageStreamSeek(s, 18 + idLength, 0) != 0) return -1;
    // The colour map: entries at positions from the first entry on; only the first 256
    // positions can be addressed by 8-bit indices.
    uint8_t map[256][4] = {};
    if (mapType == 1) {
        int entryBytes = (mapEntryBits + 7) / 8;
        int64_t mapBytes = static_cast<int64_t>(mapLength) * entryBytes;
        if (18 + idLength + mapBytes > dataEnd) return -1;
        if (mapped) {
            if (entryBytes != bytesPerPixel) return -1;
            uint8_t entry[4];
            for (int i = 0; i < mapLength; ++i) {
                if (!ImageStreamRead(s, entry, static_cast<size_t>(entryBytes))) return -1;
                if (firstEntry + i < 256) std::memcpy(map[firstEntry + i], entry, static_cast<size_t>(entryBytes));
            }
        } else if (ImageStreamSeek(s, mapBytes, 1) != 0) {
            return -1;
        }
    }
    int64_t position = ImageStreamTell(s);
    if (position < 0 || position > dataEnd) return -1;
    const int64_t available = dataEnd - position;
    const int64_t total = static_cast<int64_t>(width) * height;
    const int64_t plainBytes = total * (mapped ? 1 : bytesPerPixel);
    if (!runLength && available < plainBytes) return -1;
    if (AllocateImagePixels(dest, pitch * height) != 0) return Refuse(dest);

    if (!runLength && !mapped) {
        // Stored pixels are the image's pixels: one read.
        if (!ImageStreamRead(s, dest->pixels, static_cast<size_t>(plainBytes))) return Refuse(dest);
    } else {
        // Indices or packets are read whole and expanded.
        const int64_t readBytes = runLength ? available : plainBytes;
        uint8_t* data = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(readBytes > 0 ? readBytes : 1)));
        if (!data) return Refuse(dest);
        bool decoded = ImageStreamRead(s, data, static_cast<size_t>(readBytes));
        if (decoded && runLength) decoded = DecodeTgaRle(data, readBytes, total, mapped, map, bytesPerPixel, dest->pixels);
        else if (decoded) EmitTgaPixels(dest->pixels, data, total, true, map, bytesPerPixel);
        QV_FREE(data);
        if (!decoded) return Refuse(dest);
    }

    if (descriptor & 0x10) {
        BASEIMAGE& image = *dest;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = image.pixels + static_cast<int64_t>(y) * pitch;
            for (int x = 0; x < width / 2; ++x) {
                uint8_t t[4];
                std::memcpy(t, row + x * bytesPerPixel, static_cast<size_t>(bytesPerPixel));
                std::memcpy(row + x * bytesPerPixel, row + (width - 1 - x) * bytesPerPixel, static_cast<size_t>(bytesPerPixel));
                std::memcpy(row + (width - 1 - x) * bytesPerPixel, t, static_cast<size_t>(bytesPerPixel));
            }
        }
    }
    if (!(descriptor & 0x20) && FlipRows(dest) != 0) return Refuse(dest);
    return 0;
}

// ============================================================================================
// DDS
// ============================================================================================
namespace {
constexpr int kDdsMaxMipLevels = 32;

// A Direct3D format number in the four-character-code field.
bool DdsNumberedFormat(uint32_t code, COLORFORMAT* f) {
    switch (code) {
        case 20: CreateColorFormat(f, 24, 0xFF0000, 0xFF00, 0xFF, 0); return true;
        case 21: CreateColorFormat(f, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000); return true;
        case 22: CreateColorFormat(f, 32, 0xFF0000, 0xFF00, 0xFF, 0); return true;
        case 23: CreateColorFormat(f, 16, 0xF800, 0x07E0, 0x001F, 0); return true;
        case 24: CreateColorFormat(f, 16, 0x7C00, 0x03E0, 0x001F, 0); return true;
        case 25: CreateColorFormat(f, 16, 0x7C00, 0x03E0, 0x001F, 0x8000); return true;
        case 26: CreateColorFormat(f, 16, 0x0F00, 0x00F0, 0x000F, 0xF000); return true;
        case 27: CreateColorFormat(f, 8, 0xE0, 0x1C, 0x03, 0); return true;
        case 29: CreateColorFormat(f, 16, 0xE0, 0x1C, 0x03, 0xFF00); return true;
        case 30: CreateColorFormat(f, 16, 0x0F00, 0x00F0, 0x000F, 0); return true;
        case 31: CreateColorFormat(f, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000); return true;
        case 32: CreateColorFormat(f, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000); return true;
        case 33: CreateColorFormat(f, 32, 0xFF, 0xFF00, 0xFF0000, 0); return true;
        case 35: CreateColorFormat(f, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000); return true;
        case 34: CreateColorFormat(f, 0, 0, 0, 0, 0, 2, 16, 0); return true;
        case 36: CreateColorFormat(f, 0, 0, 0, 0, 0, 4, 16, 0); return true;
        case 81: CreateColorFormat(f, 0, 0, 0, 0, 0, 1, 16, 0); return true;
        case 111: CreateColorFormat(f, 0, 0, 0, 0, 0, 1, 16, 1); return true;
        case 112: CreateColorFormat(f, 0, 0, 0, 0, 0, 2, 16, 1); return true;
        case 113: CreateColorFormat(f, 0, 0, 0, 0, 0, 4, 16, 1); return true;
        case 114: CreateColorFormat(f, 0, 0, 0, 0, 0, 1, 32, 1); return true;
        case 115: CreateColorFormat(f, 0, 0, 0, 0, 0, 2, 32, 1); return true;
        case 116: CreateColorFormat(f, 0, 0, 0, 0, 0, 4, 32, 1); return true;
        default: return false;
    }
}

inline uint32_t FourCC(const char* code) { return Read32(reinterpret_cast<const uint8_t*>(code)); }
}  // namespace

int LoadDds(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    const ImageStream& s = params->stream;
    uint8_t magic[4];
    if (!ImageStreamRead(s, magic, 4) || std::memcmp(magic, "DDS", 3) != 0) return -1;
    uint8_t header[124];
    if (!ImageStreamRead(s, header, 4)) return -1;
    uint32_t headerSize = Read32(header);
    if (headerSize < 124 || headerSize > 4096) return -1;
    if (!ImageStreamRead(s, header + 4, 120) || ImageStreamSeek(s, headerSize - 124, 1) != 0) return -1;

    const uint32_t flags = Read32(header + 4);
    const uint32_t height = Read32(header + 8), width = Read32(header + 12);
    const uint32_t headerPitch = Read32(header + 16), mipCount = Read32(header + 24);
    const uint8_t* pf = header + 72;
    const uint32_t pfFlags = Read32(pf + 4), fourCC = Read32(pf + 8), rgbBits = Read32(pf + 12);
    const uint32_t caps = Read32(header + 104), caps2 = Read32(header + 108);
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) return -1;

    COLORFORMAT format;
    std::memset(&format, 0, sizeof(format));
    int blockBytes = 0;
    if (pfFlags == 4 && DdsNumberedFormat(fourCC, &format)) {
    } else if (!(pfFlags & 4)) {
        if (!(pfFlags & 0x40) || rgbBits % 8 || rgbBits < 8 || rgbBits > 32) return -1;
        uint32_t alphaMask = (pfFlags & 1) ? Read32(pf + 28) : 0;
        CreateColorFormat(&format, static_cast<int>(rgbBits), Read32(pf + 16), Read32(pf + 20), Read32(pf + 24),
                          alphaMask);
    } else {
        int block = 0;
        if (fourCC == FourCC("DXT1")) block = 1;
        else if (fourCC == FourCC("DXT2")) block = 2;
        else if (fourCC == FourCC("DXT3")) block = 3;
        else if (fourCC == FourCC("DXT4")) block = 4;
        else if (fourCC == FourCC("DXT5")) block = 5;
        else if (fourCC == FourCC("DX10")) {
            uint8_t extension[20];
            if (!ImageStreamRead(s, extension, 20)) return -1;
            uint32_t dxgiFormat = Read32(extension);
            if (dxgiFormat == 98) block = 6;
            else if (dxgiFormat == 99) block = 7;
            else return -1;
        } else {
            return -1;
        }
        MakeARGB8Format(&format);
        format.blockFormat = static_cast<uint8_t>(block);
        format.bitsPerPixel = static_cast<uint8_t>(block == 1 ? 4 : 8);
        blockBytes = block == 1 ? 8 : 16;
    }
    if (format.pixelBytes == 0 && blockBytes == 0) return -1;

    int levels = (flags & 0x20000) && (caps & 0x400000) && (caps & 0x8) ? static_cast<int>(mipCount) : 0;
    if (mipCount > kDdsMaxMipLevels && levels != 0) return -1;
    const int faces = (caps2 & 0x200) && (caps2 & 0xFC00) == 0xFC00 ? 6 : 1;

    int64_t pitch = 0;
    if (!blockBytes) {
        int64_t minimum = static_cast<int64_t>(width) * format.pixelBytes;
        pitch = (flags & 0x8) ? headerPitch : minimum;
        if (pitch < minimum || CheckedImageBytes(pitch, height) < 0) return -1;
    }
    dest->format = format;
    dest->width = static_cast<int32_t>(width);
    dest->height = static_cast<int32_t>(height);
    dest->pitch = static_cast<int32_t>(pitch);
    dest->mipLevels = levels;
    dest->cubeMap = faces == 6 ? 6 : 0;
    if (formatOnly) return 0;

    // Bytes of each level of one face, as the data lays them out.
    int64_t levelBytes[kDdsMaxMipLevels];
    const int count = levels >= 1 ? levels : 1;
    int64_t w = width, h = height;
    if (blockBytes && levels >= 1) {
        w = (w + 3) & ~3ll;
        h = (h + 3) & ~3ll;
    }
    // Every product is checked: the header's sides are up to 2^31 each, and a wrapped total
    // would let a huge image through with a small buffer.
    int64_t faceBytes = 0;
    for (int level = 0; level < count; ++level) {
        if (blockBytes) levelBytes[level] = CheckedProduct(CheckedProduct((w + 3) / 4, (h + 3) / 4), blockBytes);
        else levelBytes[level] = level == 0 ? CheckedProduct(pitch, h) : CheckedProduct(CheckedProduct(w, format.pixelBytes), h);
        if (levelBytes[level] < 0) return -1;
        faceBytes = CheckedSum(faceBytes, levelBytes[level]);
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    int64_t total = CheckedProduct(faceBytes, faces);
    if (total < 0 || CheckedImageBytes(total, 1) < 0) return -1;
    int64_t left = ImageStreamBytesLeft(s);
    if (left < 0) return -1;
    if (blockBytes || count == 1 || faces > 1) {
        if (left < total) return -1;
    } else if (left < levelBytes[0]) {
        return -1;
    }
    if (AllocateImagePixels(dest, total) != 0) return Refuse(dest);
    if (blockBytes || count == 1 || faces > 1) {
        if (!ImageStreamRead(s, dest->pixels, static_cast<size_t>(total))) return Refuse(dest);
        return 0;
    }
    // Plain mip levels one after another; a level missing after the first ends the chain.
    int64_t at = 0;
    for (int level = 0; level < count; ++level) {
        if (left - at < levelBytes[level]) {
            dest->mipLevels = level;
            break;
        }
        if (!ImageStreamRead(s, dest->pixels + at, static_cast<size_t>(levelBytes[level]))) return Refuse(dest);
        at += levelBytes[level];
    }
    return 0;
}

// ============================================================================================
// raw BGRA
// ============================================================================================
int LoadBgraRaw(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    const ImageStream& s = params->stream;
    uint8_t header[16];
    if (!ImageStreamRead(s, header, 16) || std::memcmp(header, "BGRA", 4) != 0) return -1;
    uint32_t depth = Read32(header + 4);
    if (depth != 0x08080808u && depth != 0x10101010u) return -1;
    int64_t width = static_cast<int32_t>(Read32(header + 8)), height = static_cast<int32_t>(Read32(header + 12));
    if (width <= 0 || height <= 0 || CheckedImageBytes(width * 4, height) < 0) return -1;
    MakeARGB8Format(&dest->format);
    dest->width = static_cast<int32_t>(width);
    dest->height = static_cast<int32_t>(height);
    dest->pitch = static_cast<int32_t>(width * 4);
    if (formatOnly) return 0;
    const bool wide = depth == 0x10101010u;
    int64_t left = ImageStreamBytesLeft(s);
    if (left < width * height * (wide ? 8 : 4)) return -1;
    if (AllocateImagePixels(dest, width * 4 * height) != 0) return Refuse(dest);
    if (!wide) {
        if (!ImageStreamRead(s, dest->pixels, static_cast<size_t>(width * 4 * height))) return Refuse(dest);
        return 0;
    }
    uint8_t* row = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(width * 8)));
    if (!row) return Refuse(dest);
    for (int64_t y = 0; y < height; ++y) {
        if (!ImageStreamRead(s, row, static_cast<size_t>(width * 8))) {
            QV_FREE(row);
            return Refuse(dest);
        }
        uint8_t* out = dest->pixels + y * width * 4;
        for (int64_t i = 0; i < width * 4; ++i) out[i] = row[i * 2 + 1];
    }
    QV_FREE(row);
    return 0;
}

// ============================================================================================
// the chain
// ============================================================================================
namespace {
const ImageLoader kBuiltInLoaders[] = {LoadBmp, LoadJpeg, LoadPng, LoadTga, LoadDds, LoadTiff, LoadBgraRaw};

// Offers the stream to each decoder until one accepts it.
int RunDecoderChain(ImageLoadParams* params, BASEIMAGE* image) {
    for (int i = 0; i < params->userLoaderCount; ++i) {
        ImageStreamSeek(params->stream, 0, 0);
        std::memset(image, 0, sizeof(*image));
        if (params->userLoaders[i](params, image, params->formatOnly) == 0) return 0;
    }
    for (ImageLoader loader : kBuiltInLoaders) {
        ImageStreamSeek(params->stream, 0, 0);
        std::memset(image, 0, sizeof(*image));
        if (loader(params, image, params->formatOnly) == 0) return 0;
    }
    std::memset(image, 0, sizeof(*image));
    return -1;
}

// From memory: a memory stream over the block (no copy). From a file: the stream table, so
// that archives are searched.
int OpenImageStream(const char16_t* path, const void* memory, int64_t size, int fromMemory, ImageLoadParams* params) {
    params->open = g_StreamFunctions.open;
    params->close = g_StreamFunctions.close;
    params->fileOps = &FileStreamOps;
    params->memoryOps = &MemoryStreamOps;
    if (fromMemory) {
        if (!memory || size < 0) return -1;
        MemoryStream* stream = CreateMemoryStream(memory, size);
        if (!stream) return -1;
        params->stream = {params->memoryOps, stream};
        return 0;
    }
    if (!path || !params->open) return -1;
    StreamHandle handle = params->open(path, 0, 1, 0);
    if (handle == 0) return -1;
    params->stream = {params->fileOps, StreamHandleToData(handle)};
    return 0;
}

void CloseImageStream(ImageLoadParams* params) { params->stream.ops->close(params->stream.data); }

int LoadImage(const char16_t* path, const void* memory, int64_t size, int fromMemory, int formatOnly, BASEIMAGE* dest) {
    if (!dest) return -1;
    ImageLoadParams params;
    std::memset(&params, 0, sizeof(params));
    params.formatOnly = formatOnly;
    if (OpenImageStream(path, memory, size, fromMemory, &params) != 0) return -1;
    BASEIMAGE image;
    int result = RunDecoderChain(&params, &image);
    CloseImageStream(&params);
    if (result != 0) return -1;
    *dest = image;
    return 0;
}
}  // namespace

int LoadBaseImage(const char16_t* path, const void* memory, int64_t size, int fromMemory, int makeDib, int mirror,
                  BASEIMAGE* dest, void** dibInfo, void** dibBits) {
    if (makeDib) {
        // Windows bitmaps have no counterpart for the window code of this platform.
        if (dibInfo) *dibInfo = nullptr;
        if (dibBits) *dibBits = nullptr;
        LogText(u"このプラットフォームでは DIB の作成に対応していません\n");
        return -1;
    }
    BASEIMAGE image;
    if (LoadImage(path, memory, size, fromMemory, 0, &image) != 0) return -1;
    if (mirror && (DecompressBlockImage(&image, 1) != 0 || MirrorImageRows(&image) != 0)) {
        FreeBaseImage(&image);
        return -1;
    }
    if (dest) *dest = image;
    else FreeBaseImage(&image);
    return 0;
}

int LoadBaseImageNarrow(const char* path, const void* memory, int64_t size, int fromMemory, int makeDib, int mirror,
                        BASEIMAGE* dest, void** dibInfo, void** dibBits) {
    char16_t wide[2048];
    wide[0] = 0;
    if (!fromMemory) {
        if (!path) return -1;
        if (ConvertString(path, -1, GetDefaultNarrowCharCodeFormat(), wide, sizeof(wide),
                          GetDefaultWideCharCodeFormat()) == 0)
            return -1;
    }
    return LoadBaseImage(fromMemory ? nullptr : wide, memory, size, fromMemory, makeDib, mirror, dest, dibInfo, dibBits);
}

int LoadBaseImageFormat(const char16_t* path, const void* memory, int64_t size, int fromMemory, BASEIMAGE* dest) {
    return LoadImage(path, memory, size, fromMemory, 1, dest);
}

int LoadBaseImageWithAlpha(const char16_t* path, const void* memory, int64_t size, int fromMemory,
                           const char16_t* alphaPath, const void* alphaMemory, int64_t alphaSize, int alphaMode,
                           BASEIMAGE* dest, BASEIMAGE* alphaDest, int mirror) {
    if (LoadBaseImage(path, memory, size, fromMemory, 0, mirror, dest) != 0) return -1;
    if (!alphaDest) return 1;
    int result = -1;
    if (alphaMode == 0) {
        // A given alpha path is used as it is; otherwise tex.png -> tex_a.png, the extension
        // looked for in the file name only.
        if (alphaPath) return LoadBaseImage(alphaPath, nullptr, 0, 0, 0, mirror, alphaDest) == 0 ? 0 : 1;
        const char16_t* name = path;
        if (!name) return 1;
        char16_t derived[2048];
        size_t length = StringLengthWide(name);
        if (length + 3 > sizeof(derived) / sizeof(derived[0])) return 1;
        size_t dot = length;
        for (size_t i = length; i > 0; --i) {
            char16_t c = name[i - 1];
            if (c == u'\\' || c == u'/' || c == u':') break;
            if (c == u'.') {
                dot = i - 1;
                break;
            }
        }
        std::memcpy(derived, name, dot * sizeof(char16_t));
        derived[dot] = u'_';
        derived[dot + 1] = u'a';
        std::memcpy(derived + dot + 2, name + dot, (length - dot + 1) * sizeof(char16_t));
        result = LoadBaseImage(derived, nullptr, 0, 0, 0, mirror, alphaDest);
    } else if (alphaMode == 1) {
        result = LoadBaseImage(nullptr, alphaMemory, alphaSize, 1, 0, mirror, alphaDest);
    } else {
        return 1;
    }
    return result == 0 ? 0 : 1;
}

int SetBmpZeroAlphaAsXRGB(int on) {
    g_BaseImageState.bmpZeroAlphaAsXRGB = on ? 1 : 0;
    return 0;
}
