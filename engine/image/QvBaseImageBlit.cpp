// Copies between images: format-converting blits (with dedicated loops for the common
// layouts), scaled copies and the 2 x 2 reduction used for mip levels.
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/image/QvBaseImageLocal.h"

// ============================================================================================
// channel conversion
// ============================================================================================
namespace {
// The common form between two layouts: DecodeSource fills it and EncodeDest writes it out. The
// fields are 32 bits wide so that EncodeDest can shift an 8-bit channel up to the top byte of a
// pixel without overflowing a signed int.
struct Channels {
    uint32_t r, g, b, a;  // 8 bits each
};

// Colour channels change width by shifts (new low bits zero). Alpha replicates its bits when
// it widens, so that an opaque 1- or 4-bit alpha stays opaque at 8 bits.
inline uint32_t WidenColour(uint32_t raw, int width) {
    // A missing colour channel reads as 0, whereas WidenAlpha gives 255 for a missing alpha.
    if (width == 0) return 0;
    // A 5-bit 31 becomes 31 << 3 = 248, and Narrow turns 248 back into 31, so a colour keeps its
    // value when it goes to 8 bits and back at the same width. Channels wider than 8 bits lose
    // their low bits.
    return width <= 8 ? raw << (8 - width) : raw >> (width - 8);
}
inline uint32_t WidenAlpha(uint32_t raw, int width) {
    if (width >= 8) return raw >> (width - 8);
    if (width == 0) return 255;
    uint32_t out = 0;
    // Repeats the bits until at least 8 are filled, then the shift below drops the surplus. With
    // width 3 and raw 5 (101), three rounds give the nine bits 101101101; the shift is 3 * 3 - 8 =
    // 1, which leaves 10110110 = 182. Width 4 fills exactly 8 bits, so 0xA becomes 0xAA with no
    // shift.
    for (int filled = 0; filled < 8; filled += width) out = out << width | raw;
    return (out >> (((8 + width - 1) / width) * width - 8)) & 0xFF;
}
// The inverse of WidenColour, also used for alpha. Narrowing truncates and does not round;
// widening past 8 bits puts zeros below, so 255 in a 10-bit channel becomes 1020, not 1023.
inline uint32_t Narrow(uint32_t value8, int width) {
    if (width == 0) return 0;
    return width <= 8 ? value8 >> (8 - width) : value8 << (width - 8);
}

// A one-byte format whose paletteMax is 0 does not count as indexed; its pixels are then decoded
// through the channel masks like wider ones.
inline bool IsIndexed(const COLORFORMAT& f) { return f.pixelBytes == 1 && f.paletteMax > 0; }

// Turns a raw pixel value into 8-bit channels. The masks must describe the format, so per-channel
// layouts have to be turned away before this is called, as ConvertPixelsBlit does.
Channels DecodeSource(const COLORFORMAT& f, uint32_t raw) {
    if (IsIndexed(f)) {
        const PaletteEntry& e = f.palette[raw & 0xFF];
        // The palette's alpha bytes count only when the format has an alpha mask; otherwise every
        // entry is opaque, whatever its alpha byte holds.
        return {e.red, e.green, e.blue, f.alphaMask ? e.alpha : 255u};
    }
    Channels c;
    c.r = WidenColour((raw & f.redMask) >> f.redShift, f.redBits);
    c.g = WidenColour((raw & f.greenMask) >> f.greenShift, f.greenBits);
    c.b = WidenColour((raw & f.blueMask) >> f.blueShift, f.blueBits);
    c.a = f.alphaMask ? WidenAlpha((raw & f.alphaMask) >> f.alphaShift, f.alphaBits) : 255;
    return c;
}

// Builds the destination pixel value from 8-bit channels. For an indexed destination PackColor
// picks the palette entry and the alpha is dropped. For example, pure red in a 5-6-5 layout with
// red at bit 11 is 255 >> 3 = 31, shifted to 0xF800.
uint32_t EncodeDest(const COLORFORMAT& f, const Channels& c) {
    if (IsIndexed(f)) return PackColor(&f, static_cast<int>(c.r), static_cast<int>(c.g), static_cast<int>(c.b), 255);
    uint32_t value = Narrow(c.r, f.redBits) << f.redShift | Narrow(c.g, f.greenBits) << f.greenShift |
                     Narrow(c.b, f.blueBits) << f.blueShift;
    if (f.alphaMask) value |= Narrow(c.a, f.alphaBits) << f.alphaShift;
    // Bits that belong to no channel are written as ones, matching PackColor, so the spare byte of
    // a 32-bit format without alpha becomes 0xFF.
    return value | f.unusedMask;
}

// Compares all 256 entries with their alpha bytes, including entries above paletteMax. A
// difference in an unused entry therefore also rules out the plain row copy.
bool SamePalette(const COLORFORMAT& a, const COLORFORMAT& b) {
    return std::memcmp(a.palette, b.palette, sizeof(a.palette)) == 0;
}

// ============================================================================================
// dedicated loops
// ============================================================================================
// Layouts whose channels are whole bytes: the byte index of each (-1 when absent).
struct ByteLayout {
    int r, g, b, a;
    bool valid;
};
// Sorts out whether a 3- or 4-byte format can be copied by moving bytes. A result that is not
// valid is no error: the caller then takes a slower path.
ByteLayout ByteLayoutOf(const COLORFORMAT& f) {
    ByteLayout layout = {-1, -1, -1, -1, false};
    if (f.blockFormat || f.channels || IsIndexed(f) || (f.pixelBytes != 3 && f.pixelBytes != 4)) return layout;
    // The index is -2 for a channel that is not exactly one aligned byte, which keeps it apart
    // from the -1 of an absent alpha. A mask of 0x00FF0000 with shift 16 gives byte 2; a 10-bit
    // channel gives -2 and makes the layout invalid.
    auto byteOf = [](uint32_t mask, int shift) { return mask == 0xFFu << shift && shift % 8 == 0 ? shift / 8 : -2; };
    layout.r = byteOf(f.redMask, f.redShift);
    layout.g = byteOf(f.greenMask, f.greenShift);
    layout.b = byteOf(f.blueMask, f.blueShift);
    layout.a = f.alphaMask ? byteOf(f.alphaMask, f.alphaShift) : -1;
    layout.valid = layout.r >= 0 && layout.g >= 0 && layout.b >= 0 && layout.a >= -1;
    return layout;
}

// The two common layouts: B, G, R in bytes 0-2 (24-bit, or 32-bit with alpha or unused in 3).
void Copy24To32(uint8_t* dest, int destPitch, const uint8_t* source, int sourcePitch, int width, int height,
                uint32_t fill) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = source + static_cast<int64_t>(y) * sourcePitch;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        int x = 0;
        // Four bytes loaded per pixel; the last pixel of a row is done alone so as not to read
        // past the source row.
        for (; x + 1 < width; ++x) {
            uint32_t v;
            std::memcpy(&v, s + x * 3, 4);
            // The top byte of the load is the blue of the next pixel, so it has to be masked off
            // before the fill goes in.
            v = (v & 0xFFFFFF) | fill;
            std::memcpy(d + x * 4, &v, 4);
        }
        for (; x < width; ++x) {
            uint32_t v = static_cast<uint32_t>(s[x * 3] | s[x * 3 + 1] << 8 | s[x * 3 + 2] << 16) | fill;
            std::memcpy(d + x * 4, &v, 4);
        }
    }
}

void Copy32To24(uint8_t* dest, int destPitch, const uint8_t* source, int sourcePitch, int width, int height) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = source + static_cast<int64_t>(y) * sourcePitch;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        int x = 0;
        for (; x + 1 < width; ++x) {
            uint32_t v;
            std::memcpy(&v, s + x * 4, 4);
            std::memcpy(d + x * 3, &v, 4);  // the fourth byte is overwritten by the next pixel
        }
        // The last pixel writes just its three bytes, because a fourth would land beyond the row,
        // in padding or in pixels outside the rectangle.
        for (; x < width; ++x) std::memcpy(d + x * 3, s + x * 4, 3);
    }
}

// Reorders whole-byte channels between any two valid ByteLayouts. It builds each pixel in a small
// buffer first, so one loop serves 3- and 4-byte destinations.
void CopyBytePermuted(uint8_t* dest, int destPitch, const ByteLayout& dl, int destBytes, uint32_t destUnused,
                      const uint8_t* source, int sourcePitch, const ByteLayout& sl, int sourceBytes, int width,
                      int height) {
    uint8_t fill[4];
    std::memcpy(fill, &destUnused, 4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = source + static_cast<int64_t>(y) * sourcePitch;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        for (int x = 0; x < width; ++x, s += sourceBytes, d += destBytes) {
            // Starting from the unused-bit pattern gives a spare destination byte its ones; the
            // channel writes then replace the bytes that carry data.
            uint8_t px[4] = {fill[0], fill[1], fill[2], fill[3]};
            px[dl.r] = s[sl.r];
            px[dl.g] = s[sl.g];
            px[dl.b] = s[sl.b];
            // A source without alpha counts as opaque, the same rule DecodeSource follows.
            if (dl.a >= 0) px[dl.a] = sl.a >= 0 ? s[sl.a] : 0xFF;
            std::memcpy(d, px, static_cast<size_t>(destBytes));
        }
    }
}

// Sources of one or two bytes per pixel go through a table of every possible value.
int CopyThroughTable(uint8_t* dest, int destPitch, const COLORFORMAT& df, const uint8_t* source, int sourcePitch,
                     const COLORFORMAT& sf, int width, int height) {
    int entries = sf.pixelBytes == 1 ? 256 : 65536;
    // 256 entries take 1 KB and 65536 take 256 KB. On failure nothing has been written yet, so the
    // caller can still fall back to CopyPerPixel.
    uint32_t* table = static_cast<uint32_t*>(QV_ALLOC(sizeof(uint32_t) * entries));
    if (!table) return -1;
    for (int i = 0; i < entries; ++i) table[i] = EncodeDest(df, DecodeSource(sf, static_cast<uint32_t>(i)));
    int db = df.pixelBytes;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = source + static_cast<int64_t>(y) * sourcePitch;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        if (sf.pixelBytes == 1) {
            for (int x = 0; x < width; ++x) StorePixelValue(d + x * db, db, table[s[x]]);
        } else {
            // Pixels are put together from two bytes, low byte first, so the source needs no
            // 2-byte alignment.
            for (int x = 0; x < width; ++x) StorePixelValue(d + x * db, db, table[s[2 * x] | s[2 * x + 1] << 8]);
        }
    }
    QV_FREE(table);
    return 0;
}

// 8-bit indices into a 4-bit destination: two pixels a byte, the second in the high nibble.
void PackToNibbles(uint8_t* dest, int destPitch, const COLORFORMAT& df, const uint8_t* source, int sourcePitch,
                   const COLORFORMAT& sf, int width, int height) {
    uint8_t map[256];
    for (int i = 0; i < 256; ++i) {
        Channels c = DecodeSource(sf, static_cast<uint32_t>(i));
        // An indexed source is matched by colour through PackColor. Any other one-byte source is
        // taken as an index already, and its low four bits are kept.
        map[i] = static_cast<uint8_t>(IsIndexed(sf) ? PackColor(&df, c.r, c.g, c.b, 255) & 0x0F : i & 0x0F);
    }
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = source + static_cast<int64_t>(y) * sourcePitch;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        for (int x = 0; x < width; x += 2) {
            uint8_t low = map[s[x]];
            // With an odd width the last byte holds one pixel of the rectangle, so its high nibble
            // is read back and kept. A width of 5 writes bytes 0 to 2 and leaves the upper half of
            // byte 2 unchanged.
            uint8_t high = x + 1 < width ? map[s[x + 1]] : static_cast<uint8_t>(d[x / 2] >> 4);
            d[x / 2] = static_cast<uint8_t>(low | high << 4);
        }
    }
}

// The general loop: every pixel through 8-bit channels, with the colour key and the separate
// alpha source applied.
void CopyPerPixel(uint8_t* dest, int destPitch, const COLORFORMAT& df, const uint8_t* source, int sourcePitch,
                  const COLORFORMAT& sf, int width, int height, const uint8_t* alphaSource, int alphaPitch,
                  const COLORFORMAT* alphaFormat, int options, uint32_t colorKey) {
    bool keyed = (options & (CONVERT_BLIT_COLOR_KEY | CONVERT_BLIT_TRANSPARENT)) != 0;
    // The key compared at the source's own precision.
    Channels key = DecodeSource(sf, 0);
    if (keyed) {
        // Palette colours have the full 8 bits, so the key is compared as given, and every entry
        // of that colour matches. For other sources the key goes through the pixel format and
        // back, so it loses the same low bits as the pixels: in 5-6-5 a key red of 255 compares as
        // 248.
        if (IsIndexed(sf)) key = {colorKey >> 16 & 0xFF, colorKey >> 8 & 0xFF, colorKey & 0xFF, 0};
        else key = DecodeSource(sf, PackColor(&sf, static_cast<int>(colorKey >> 16 & 0xFF),
                                              static_cast<int>(colorKey >> 8 & 0xFF), static_cast<int>(colorKey & 0xFF), 0));
    }
    int sb = sf.pixelBytes, db = df.pixelBytes;
    int ab = alphaFormat ? alphaFormat->pixelBytes : 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = source + static_cast<int64_t>(y) * sourcePitch;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        const uint8_t* as = alphaSource ? alphaSource + static_cast<int64_t>(y) * alphaPitch : nullptr;
        for (int x = 0; x < width; ++x) {
            Channels c = DecodeSource(sf, LoadPixelValue(s + x * sb, sb));
            // Only the colours are compared; the alpha of the source pixel plays no part in the
            // match.
            if (keyed && c.r == key.r && c.g == key.g && c.b == key.b) {
                // When both options are set this one wins, and the destination pixel is not
                // touched at all.
                if (options & CONVERT_BLIT_TRANSPARENT) continue;
                // The key colour itself is still written, with alpha 0. The separate alpha source
                // is not consulted for such a pixel.
                c.a = 0;
            } else if (as) {
                c.a = DecodeSource(*alphaFormat, LoadPixelValue(as + x * ab, ab)).b;
            }
            StorePixelValue(d + x * db, db, EncodeDest(df, c));
        }
    }
}
}  // namespace

// ============================================================================================
// ConvertPixelsBlit
// ============================================================================================
int ConvertPixelsBlit(uint8_t* dest, int destPitch, const COLORFORMAT* destFormat, const uint8_t* source,
                      int sourcePitch, const COLORFORMAT* sourceFormat, int width, int height,
                      const uint8_t* alphaSource, int alphaPitch, const COLORFORMAT* alphaFormat, int options,
                      uint32_t colorKey) {
    // The checks run from general to special, and the later paths rely on the earlier ones:
    // per-channel formats may leave only through the identical-format copy, and the loops after it
    // decode by mask or palette.
    if (!dest || !source || !destFormat || !sourceFormat || width <= 0 || height <= 0) return -1;
    const COLORFORMAT& df = *destFormat;
    const COLORFORMAT& sf = *sourceFormat;
    if (df.blockFormat || sf.blockFormat) return -1;
    if (alphaSource && (!alphaFormat || alphaFormat->blockFormat || alphaFormat->channels ||
                        alphaFormat->pixelBytes < 1 || alphaFormat->pixelBytes > 4))
        return -1;
    // A plain copy has neither colour key nor separate alpha. Only then may the dedicated loops
    // run, since CopyPerPixel alone applies those two.
    bool plainCopy = !alphaSource && (options & (CONVERT_BLIT_COLOR_KEY | CONVERT_BLIT_TRANSPARENT)) == 0;

    // Identical formats: row copies.
    if (plainCopy && SameMaskLayout(df, sf) && (!IsIndexed(sf) || SamePalette(df, sf) || df.paletteMax <= 0) &&
        df.bitsPerPixel >= 8) {
        // Only the bytes of the rectangle are moved, so row padding and neighbouring pixels stay
        // as they are. Formats under 8 bits per pixel are excluded above because their row length
        // is not width times pixelBytes.
        size_t rowBytes = static_cast<size_t>(width) * sf.pixelBytes;
        for (int y = 0; y < height; ++y)
            std::memmove(dest + static_cast<int64_t>(y) * destPitch, source + static_cast<int64_t>(y) * sourcePitch,
                         rowBytes);
        return 0;
    }
    if (df.channels || sf.channels) return -1;  // per-channel layouts convert only to themselves
    if (sf.pixelBytes < 1 || sf.pixelBytes > 4) return -1;

    if (df.bitsPerPixel == 4) {
        if (sf.pixelBytes != 1 || !plainCopy) return -1;
        PackToNibbles(dest, destPitch, df, source, sourcePitch, sf, width, height);
        return 0;
    }
    if (df.pixelBytes < 1 || df.pixelBytes > 4) return -1;

    if (plainCopy) {
        ByteLayout sl = ByteLayoutOf(sf), dl = ByteLayoutOf(df);
        if (sl.valid && dl.valid) {
            bool standardSource = sl.b == 0 && sl.g == 1 && sl.r == 2;
            bool standardDest = dl.b == 0 && dl.g == 1 && dl.r == 2;
            if (standardSource && standardDest && sf.pixelBytes == 3 && df.pixelBytes == 4) {
                // A destination with alpha becomes opaque. Without alpha the top byte follows the
                // unused mask, so both cases normally give 0xFF there.
                uint32_t fill = dl.a == 3 ? 0xFF000000u : (df.unusedMask & 0xFF000000u);
                Copy24To32(dest, destPitch, source, sourcePitch, width, height, fill);
            } else if (standardSource && standardDest && sf.pixelBytes == 4 && df.pixelBytes == 3) {
                Copy32To24(dest, destPitch, source, sourcePitch, width, height);
            } else {
                CopyBytePermuted(dest, destPitch, dl, df.pixelBytes, df.unusedMask, source, sourcePitch, sl,
                                 sf.pixelBytes, width, height);
            }
            return 0;
        }
        // Palette and 16-bit sources: a table when the image is large enough to pay for it.
        if (sf.pixelBytes == 1 || (sf.pixelBytes == 2 && static_cast<int64_t>(width) * height >= 16384)) {
            // The table costs 65536 conversions for a 16-bit source, hence the threshold of 16384
            // pixels, for example 128 x 128. Smaller images and a failed table allocation go on to
            // CopyPerPixel, which uses the same decode and encode steps and gives the same pixels.
            if (CopyThroughTable(dest, destPitch, df, source, sourcePitch, sf, width, height) == 0) return 0;
        }
    }
    CopyPerPixel(dest, destPitch, df, source, sourcePitch, sf, width, height, alphaSource, alphaPitch, alphaFormat,
                 options, colorKey);
    return 0;
}

// Replaces the image by an ARGB8 copy of its width x height pixels; further mip levels or cube
// faces are not carried over. The image must own its pixels, because the old ones are freed here,
// so a SubImageView result must not be passed in.
int ConvertImageToARGB8(BASEIMAGE* image) {
    BASEIMAGE converted;
    if (CreateARGB8Image(image->width, image->height, &converted) != 0) return -1;
    if (ConvertPixelsBlit(converted.pixels, converted.pitch, &converted.format, image->pixels, image->pitch,
                          &image->format, image->width, image->height) != 0) {
        FreeBaseImage(&converted);
        return -1;
    }
    // The old pixels go only after the conversion has succeeded, so a failure leaves the image
    // unchanged. The assignment then hands the new pixels to the caller's record, and `converted`
    // must not be freed.
    FreeBaseImage(image);
    *image = converted;
    return 0;
}

// ============================================================================================
// BlitImage
// ============================================================================================
int BlitImage(int destX, int destY, int width, int height, int sourceX, int sourceY, BASEIMAGE* dest,
              BASEIMAGE* source) {
    if (!dest || !source || !dest->pixels || !source->pixels) return -1;
    // Block-compressed images are converted in place and stay converted for the caller. This has
    // to come before the format, pitch and pixels are read below.
    if (DecompressBlockImage(dest, 1) != 0 || DecompressBlockImage(source, 1) != 0) return -1;
    // Clipping works in 64 bits so that sums such as dx + w cannot overflow for extreme arguments.
    int64_t dx = destX, dy = destY, sx = sourceX, sy = sourceY, w = width, h = height;
    // Each left or top cut moves the other side along, so pixels keep their pairing. With destX
    // -3, sourceX -5 and width 20, this step gives w 17 and sx -2; the source step then gives w
    // 15, dx 2 and sx 0, and source column 0 does belong at -3 + 5 = 2.
    if (dx < 0) { w += dx; sx -= dx; dx = 0; }
    if (dy < 0) { h += dy; sy -= dy; dy = 0; }
    if (sx < 0) { w += sx; dx -= sx; sx = 0; }
    if (sy < 0) { h += sy; dy -= sy; sy = 0; }
    if (dx + w > dest->width) w = dest->width - dx;
    if (dy + h > dest->height) h = dest->height - dy;
    if (sx + w > source->width) w = source->width - sx;
    if (sy + h > source->height) h = source->height - sy;
    // Must come before the call below, which reports a non-positive size as an error, while a blit
    // clipped away completely counts as success.
    if (w <= 0 || h <= 0) return 0;
    const COLORFORMAT& df = dest->format;
    const COLORFORMAT& sf = source->format;
    // A 4-bit destination row holds two pixels a byte.
    int64_t destOffset = df.bitsPerPixel == 4 ? dx / 2 : dx * df.pixelBytes;
    return ConvertPixelsBlit(dest->pixels + dy * dest->pitch + destOffset, dest->pitch, &df,
                             source->pixels + sy * source->pitch + sx * sf.pixelBytes, source->pitch, &sf,
                             static_cast<int>(w), static_cast<int>(h));
}

// ============================================================================================
// scaled copies
// ============================================================================================
namespace {
// Rectangles are half open, so x2 may equal the width and y2 the height, but an empty or reversed
// rectangle is refused.
bool RectInside(const BASEIMAGE* image, int x1, int y1, int x2, int y2) {
    return image && image->pixels && x1 >= 0 && y1 >= 0 && x1 < x2 && y1 < y2 && x2 <= image->width &&
           y2 <= image->height;
}
}  // namespace

// A bilinear neighbour beyond the right column or the bottom row repeats the edge pixel.
int ScaleBlitImage(int sourceX1, int sourceY1, int sourceX2, int sourceY2, BASEIMAGE* source, int destX1,
                   int destY1, int destX2, int destY2, BASEIMAGE* dest, int bilinear) {
    if (!RectInside(source, sourceX1, sourceY1, sourceX2, sourceY2) || !RectInside(dest, destX1, destY1, destX2, destY2))
        return -1;
    int sw = sourceX2 - sourceX1, sh = sourceY2 - sourceY1;
    int dw = destX2 - destX1, dh = destY2 - destY1;
    // Without scaling the blit gives an exact copy and can use the dedicated loops, so `bilinear`
    // has no effect here.
    if (sw == dw && sh == dh) return BlitImage(destX1, destY1, dw, dh, sourceX1, sourceY1, dest, source);
    if (DecompressBlockImage(dest, 1) != 0 || DecompressBlockImage(source, 1) != 0) return -1;
    // Source positions are 16.16 fixed point. Scaling 3 columns to 2 gives a step of 98304, or
    // 1.5, and samples at 0 and 1.5. The division rounds down, so the last position stays inside
    // the source rectangle.
    int64_t stepX = (static_cast<int64_t>(sw) << 16) / dw;
    int64_t stepY = (static_cast<int64_t>(sh) << 16) / dh;
    int64_t fy16 = static_cast<int64_t>(sourceY1) << 16;
    for (int y = destY1; y < destY2; ++y, fy16 += stepY) {
        int sy = static_cast<int>(fy16 >> 16);
        int64_t fx16 = static_cast<int64_t>(sourceX1) << 16;
        for (int x = destX1; x < destX2; ++x, fx16 += stepX) {
            int sx = static_cast<int>(fx16 >> 16);
            int c[4];
            if (!bilinear) {
                ReadPixel(source, sx, sy, &c[0], &c[1], &c[2], &c[3]);
            } else {
                // The limit is the image, not the source rectangle, so the last column of a
                // rectangle may blend with the pixel just right of it.
                int sx1 = sx + 1 < source->width ? sx + 1 : sx;
                int sy1 = sy + 1 < source->height ? sy + 1 : sy;
                int p[4][4];
                ReadPixel(source, sx, sy, &p[0][0], &p[0][1], &p[0][2], &p[0][3]);
                ReadPixel(source, sx1, sy, &p[1][0], &p[1][1], &p[1][2], &p[1][3]);
                ReadPixel(source, sx, sy1, &p[2][0], &p[2][1], &p[2][2], &p[2][3]);
                ReadPixel(source, sx1, sy1, &p[3][0], &p[3][1], &p[3][2], &p[3][3]);
                int64_t fx = fx16 & 0xFFFF, fy = fy16 & 0xFFFF;
                // Rounding down keeps the four weights together below 65536, so a channel cannot
                // exceed 255. At fx = fy = 0 the first weight is 65534 and the others are 0, which
                // turns a channel value of 200 into 199.
                int64_t weights[4] = {((0xFFFF - fx) * (0xFFFF - fy)) >> 16, (fx * (0xFFFF - fy)) >> 16,
                                      ((0xFFFF - fx) * fy) >> 16, (fx * fy) >> 16};
                for (int k = 0; k < 4; ++k) {
                    int64_t sum = 0;
                    for (int n = 0; n < 4; ++n) sum += p[n][k] * weights[n];
                    c[k] = static_cast<int>(sum >> 16);
                }
            }
            WritePixel(dest, x, y, c[0], c[1], c[2], c[3]);
        }
    }
    return 0;
}

// Averages blocks of source pixels channel by channel, without letting alpha weight the colours.
// Neither area is checked against its buffer, so the caller must make sure both fit.
int HalfScaleBlit(uint8_t* dest, int destPitch, const uint8_t* source, int sourcePitch, int destX, int destY,
                  int sourceX, int sourceY, int sourceWidth, int sourceHeight, const COLORFORMAT* format) {
    if (!dest || !source || !format || format->blockFormat || format->channels || IsIndexed(*format)) return -1;
    int bytes = format->pixelBytes;
    if (bytes != 2 && bytes != 4) return -1;
    if (sourceWidth <= 0 || sourceHeight <= 0) return -1;
    if ((sourceWidth != 1 && sourceWidth % 2) || (sourceHeight != 1 && sourceHeight % 2)) return -1;
    // A side of length 1 cannot be halved and is kept, so the end of a mip chain still works: 8 x
    // 1 becomes 4 x 1 from pairs, and 1 x 1 is copied with shift 0.
    int stepX = sourceWidth == 1 ? 1 : 2, stepY = sourceHeight == 1 ? 1 : 2;
    int outW = sourceWidth / stepX, outH = sourceHeight / stepY;
    int samples = stepX * stepY, shift = samples == 4 ? 2 : samples == 2 ? 1 : 0;
    const uint32_t masks[4] = {format->redMask, format->greenMask, format->blueMask, format->alphaMask};
    const int shifts[4] = {format->redShift, format->greenShift, format->blueShift, format->alphaShift};
    for (int y = 0; y < outH; ++y) {
        const uint8_t* row0 = source + static_cast<int64_t>(sourceY + y * stepY) * sourcePitch;
        const uint8_t* row1 = row0 + (stepY == 2 ? sourcePitch : 0);
        uint8_t* out = dest + static_cast<int64_t>(destY + y) * destPitch;
        for (int x = 0; x < outW; ++x) {
            int sx = sourceX + x * stepX;
            // Slots are filled in order through n, so the first n entries are valid and n equals
            // `samples`.
            uint32_t v[4] = {LoadPixelValue(row0 + sx * bytes, bytes), 0, 0, 0};
            int n = 1;
            if (stepX == 2) v[n++] = LoadPixelValue(row0 + (sx + 1) * bytes, bytes);
            if (stepY == 2) {
                v[n++] = LoadPixelValue(row1 + sx * bytes, bytes);
                if (stepX == 2) v[n++] = LoadPixelValue(row1 + (sx + 1) * bytes, bytes);
            }
            // Starts with the unused bits set, as EncodeDest does; the averaged channels are then
            // added into their own masks.
            uint32_t result = format->unusedMask;
            for (int k = 0; k < 4; ++k) {
                if (!masks[k]) continue;
                // The sum is 64 bits wide, so four samples of even a very wide channel cannot
                // overflow it. The average rounds down: 255, 255, 254 and 254 add up to 1018, and
                // 1018 >> 2 = 254.
                uint64_t sum = 0;
                for (int i = 0; i < n; ++i) sum += (v[i] & masks[k]) >> shifts[k];
                result |= static_cast<uint32_t>(((sum >> shift) << shifts[k]) & masks[k]);
            }
            StorePixelValue(out + (destX + x) * bytes, bytes, result);
        }
    }
    return 0;
}
