// Block-compressed images (BC1, DXT2/DXT3, DXT4/DXT5) decoded to ARGB8.
#include <climits>
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/image/QvBaseImageLocal.h"

namespace {
// Member order is blue, green, red, alpha so that a texel can be copied byte for byte into an
// ARGB8 pixel.
struct Rgba {
    uint8_t b, g, r, a;
};

// Widens 5- and 6-bit channels to 8 by repeating their top bits in the low ones, so full scale
// stays full: 31 gives 248 + 7 = 255, and 16 gives 128 + 4 = 132.
Rgba Expand565(uint16_t v) {
    int r = v >> 11 & 0x1F, g = v >> 5 & 0x3F, b = v & 0x1F;
    return {static_cast<uint8_t>(b << 3 | b >> 2), static_cast<uint8_t>(g << 2 | g >> 4),
            static_cast<uint8_t>(r << 3 | r >> 2), 255};
}

// Weighted mean of two colours, truncated; wx + wy must equal divisor to stay within 0-255. Alpha
// comes out opaque, and the alpha decoders overwrite it later for DXT2 to DXT5.
Rgba Mix(const Rgba& x, const Rgba& y, int wx, int wy, int divisor) {
    return {static_cast<uint8_t>((x.b * wx + y.b * wy) / divisor), static_cast<uint8_t>((x.g * wx + y.g * wy) / divisor),
            static_cast<uint8_t>((x.r * wx + y.r * wy) / divisor), 255};
}

// The 16 colours of a colour block; `allowThreeColour` is true for BC1, where endpoint order
// selects the mode with a transparent fourth entry.
void DecodeColourBlock(const uint8_t* block, bool allowThreeColour, Rgba out[16]) {
    uint16_t c0 = static_cast<uint16_t>(block[0] | block[1] << 8);
    uint16_t c1 = static_cast<uint16_t>(block[2] | block[3] << 8);
    Rgba colours[4];
    colours[0] = Expand565(c0);
    colours[1] = Expand565(c1);
    // With three colours not allowed, the endpoint order is ignored and the block always has four
    // opaque colours. For BC1, equal endpoints take the other branch, so index 3 is transparent
    // black there.
    if (c0 > c1 || !allowThreeColour) {
        colours[2] = Mix(colours[0], colours[1], 2, 1, 3);
        colours[3] = Mix(colours[0], colours[1], 1, 2, 3);
    } else {
        colours[2] = Mix(colours[0], colours[1], 1, 1, 2);
        colours[3] = {0, 0, 0, 0};
    }
    uint32_t indices = static_cast<uint32_t>(block[4]) | static_cast<uint32_t>(block[5]) << 8 |
                       static_cast<uint32_t>(block[6]) << 16 | static_cast<uint32_t>(block[7]) << 24;
    // Two bits per pixel, lowest first and row by row: pixel 5 uses bits 10 and 11.
    for (int i = 0; i < 16; ++i) out[i] = colours[indices >> (2 * i) & 3];
}

// Replaces only the alpha of texels already filled, so it must run after DecodeColourBlock, which
// writes all four bytes.
void DecodeExplicitAlpha(const uint8_t* block, Rgba out[16]) {
    for (int i = 0; i < 16; ++i) {
        int nibble = block[i / 2] >> (4 * (i & 1)) & 0xF;
        // 17 spreads 0-15 evenly over 0-255: 8 becomes 136 and 15 becomes 255.
        out[i].a = static_cast<uint8_t>(nibble * 17);
    }
}

// Like the explicit variant, this must follow the colour decoding. The order of the two end values
// selects eight interpolated levels, or six plus fixed 0 and 255.
void DecodeInterpolatedAlpha(const uint8_t* block, Rgba out[16]) {
    int a0 = block[0], a1 = block[1];
    int levels[8] = {a0, a1};
    if (a0 > a1) {
        // With a0 = 255 and a1 = 0, level 2 is 6 * 255 / 7 = 218 and level 7 is 36.
        for (int i = 1; i <= 6; ++i) levels[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (int i = 1; i <= 4; ++i) levels[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        levels[6] = 0;
        levels[7] = 255;
    }
    uint64_t bits = 0;
    // The sixteen 3-bit indices straddle byte borders, so the six bytes are first joined into one
    // 48-bit value.
    for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) out[i].a = static_cast<uint8_t>(levels[bits >> (3 * i) & 7]);
}

// Decodes one level of `width` x `height` pixels whose blocks cover `blocksWide` x
// `blocksHigh`; returns the bytes of block data consumed.
int64_t DecodeLevel(int blockFormat, const uint8_t* source, int blocksWide, int blocksHigh, int width, int height,
                    uint8_t* dest, int64_t destPitch) {
    int blockBytes = blockFormat == 1 ? 8 : 16;
    Rgba texels[16];
    for (int by = 0; by < blocksHigh; ++by)
        for (int bx = 0; bx < blocksWide; ++bx) {
            const uint8_t* block = source + (static_cast<int64_t>(by) * blocksWide + bx) * blockBytes;
            if (blockFormat == 1) {
                DecodeColourBlock(block, true, texels);
            } else {
                // The 16-byte formats store alpha in the first 8 bytes and colour in the last 8.
                DecodeColourBlock(block + 8, false, texels);
                if (blockFormat <= 3) DecodeExplicitAlpha(block, texels);
                else DecodeInterpolatedAlpha(block, texels);
            }
            for (int ty = 0; ty < 4; ++ty) {
                int y = by * 4 + ty;
                // Blocks at the right and bottom edges may reach past the level; those texels are
                // dropped. At width 5 the second block supplies only its first column.
                if (y >= height) break;
                for (int tx = 0; tx < 4; ++tx) {
                    int x = bx * 4 + tx;
                    if (x >= width) break;
                    std::memcpy(dest + y * destPitch + static_cast<int64_t>(x) * 4, &texels[ty * 4 + tx], 4);
                }
            }
        }
    return static_cast<int64_t>(blocksWide) * blocksHigh * blockBytes;
}
}  // namespace

// Every level of every face is decoded; levels follow one another with pitch width x 4.
int DecompressBlockImage(BASEIMAGE* image, int freeOld) {
    if (!image) return -1;
    int blockFormat = image->format.blockFormat;
    if (blockFormat == 0) return 0;
    // BC7 (6 and 7) is refused here, before anything is allocated or changed.
    if (blockFormat > 5 || !image->pixels || image->width <= 0 || image->height <= 0) return -1;

    int faces = image->cubeMap ? 6 : 1;
    int levels = image->mipLevels >= 2 ? image->mipLevels : 1;
    // Sizes in 64 bits: a side near the int range makes width x 4 and the face products
    // overflow an int long before the total is refused.
    BASEIMAGE plain = *image;
    // The copy keeps size, level count and cube flag, so ImageDataSize measures one face's whole
    // level chain as ARGB8.
    MakeARGB8Format(&plain.format);
    const int64_t pitch = static_cast<int64_t>(image->width) * 4;
    plain.pitch = static_cast<int32_t>(pitch > INT_MAX ? 0 : pitch);
    int64_t faceBytes = pitch > INT_MAX ? -1 : ImageDataSize(&plain);
    int64_t total = CheckedProduct(faceBytes, faces);
    if (faceBytes <= 0 || total < 0 || CheckedImageBytes(total, 1) < 0) {
        LogText(u"ブロック圧縮イメージの展開先が大きすぎます\n");
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(total)));
    if (!out) {
        LogText(u"ブロック圧縮イメージの展開用メモリの確保に失敗しました\n");
        return -1;
    }

    const uint8_t* source = image->pixels;
    uint8_t* dest = out;
    for (int face = 0; face < faces; ++face) {
        // Block levels are laid out from the size rounded up to whole blocks when mipmapped.
        int64_t blockW = levels > 1 ? (static_cast<int64_t>(image->width) + 3) & ~3ll : image->width;
        // Block sizes are halved separately from pixel sizes because the two can diverge: width 9
        // starts at 12 and gives 3, 2, 1 blocks, while the pixel widths 9, 4, 2 would give 3, 1,
        // 1.
        int64_t blockH = levels > 1 ? (static_cast<int64_t>(image->height) + 3) & ~3ll : image->height;
        int w = image->width, h = image->height;
        for (int level = 0; level < levels; ++level) {
            // The source advances by whole blocks and the destination by exact pixels, so both
            // stand at the next level, or the next face after the last level.
            source += DecodeLevel(blockFormat, source, static_cast<int>((blockW + 3) / 4), static_cast<int>((blockH + 3) / 4),
                                  w, h, dest, static_cast<int64_t>(w) * 4);
            dest += static_cast<int64_t>(w) * 4 * h;
            blockW = blockW > 1 ? blockW / 2 : 1;
            blockH = blockH > 1 ? blockH / 2 : 1;
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
    }
    // The old pixels are released only once everything is decoded. With freeOld 0 the record still
    // switches to the new buffer, so the caller must have kept the old pointer.
    if (freeOld) QV_FREE(image->pixels);
    plain.pixels = out;
    *image = plain;
    return 0;
}
