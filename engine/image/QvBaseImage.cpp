// Base images: creation and release, per-pixel access, fills, views, in-place reordering,
// alpha classification, premultiplication and the size of stored data.
#include <climits>
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/image/QvBaseImageLocal.h"

// ============================================================================================
// creation and release
// ============================================================================================
int CreateImageLike(int width, int height, const COLORFORMAT* format, BASEIMAGE* image) {
    // The image is cleared before format is copied, so format must not point into image. Any
    // pixels the image already held are overwritten here without being freed; call FreeBaseImage
    // first when reusing one.
    if (!image || !format) return -1;
    std::memset(image, 0, sizeof(*image));
    if (width <= 0 || height <= 0) return -1;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, and (15 + 3) & ~3
    // gives a pitch of 16. The product is formed in 64 bits so that a large width cannot overflow
    // it.
    int64_t pitch = (static_cast<int64_t>(width) * format->pixelBytes + 3) & ~static_cast<int64_t>(3);
    int64_t bytes = CheckedImageBytes(pitch, height);
    image->format = *format;
    image->width = width;
    image->height = height;
    image->pitch = static_cast<int32_t>(pitch > INT_MAX ? 0 : pitch);
    // On failure the header is zeroed again, so the caller is not left with a size and format that
    // have no pixels behind them.
    if (bytes < 0 || AllocateImagePixels(image, bytes) != 0) {
        std::memset(image, 0, sizeof(*image));
        return -1;
    }
    return 0;
}

int CreateARGB8Image(int width, int height, BASEIMAGE* image) {
    COLORFORMAT format;
    MakeARGB8Format(&format);
    return CreateImageLike(width, height, &format, image);
}

int CreateXRGB8Image(int width, int height, BASEIMAGE* image) {
    COLORFORMAT format;
    MakeXRGB8Format(&format);
    return CreateImageLike(width, height, &format, image);
}

int FreeBaseImage(BASEIMAGE* image) {
    // A null image counts as success. Clearing the whole record also drops the pixel pointer, so a
    // second call finds nothing to free.
    if (!image) return 0;
    if (image->pixels) QV_FREE(image->pixels);
    std::memset(image, 0, sizeof(*image));
    return 0;
}

// ============================================================================================
// per-pixel access
// ============================================================================================
namespace {
// Block-compressed images become plain ARGB8 before any pixel is touched.
int EnsurePlain(BASEIMAGE* image) {
    // Returns 0 when the image is already plain. Otherwise the conversion rewrites the image
    // itself, so callers run this before they take pixel sizes or row addresses from it.
    if (image->format.blockFormat == 0) return 0;
    return DecompressBlockImage(image, 1);
}

bool Inside(const BASEIMAGE* image, int x, int y) {
    // Null pixels count as outside, so the pixel accessors need no separate test for an image
    // without storage.
    return image->pixels && x >= 0 && y >= 0 && x < image->width && y < image->height;
}

float ReadChannelValue(const uint8_t* p, const COLORFORMAT& f) {
    // 16 bits means a half float; any other width is read as a 4-byte float. The memcpy avoids
    // relying on the alignment of p.
    if (f.channelBits == 16) {
        uint16_t half;
        std::memcpy(&half, p, 2);
        return HalfToFloat(half);
    }
    float value;
    std::memcpy(&value, p, 4);
    return value;
}

void WriteChannelValue(uint8_t* p, const COLORFORMAT& f, float value) {
    if (f.channelBits == 16) {
        uint16_t half = FloatToHalf(value);
        std::memcpy(p, &half, 2);
    } else {
        std::memcpy(p, &value, 4);
    }
}

// Integer per-channel formats (8, 16 or 32 bits per channel).
uint32_t ReadIntegerChannel(const uint8_t* p, int bits) {
    if (bits == 8) return p[0];
    // 16-bit channels are assembled low byte first, whatever the alignment of p.
    if (bits == 16) return static_cast<uint32_t>(p[0] | p[1] << 8);
    return LoadPixelValue(p, 4);
}
}  // namespace

int ReadPixel(BASEIMAGE* image, int x, int y, int* red, int* green, int* blue, int* alpha) {
    // Reading can modify the image: a block-compressed one is decompressed in place by the first
    // access, which is why the parameter is not const.
    if (!image || EnsurePlain(image) != 0 || !Inside(image, x, y)) return -1;
    const COLORFORMAT& f = image->format;
    const uint8_t* p = image->pixels + static_cast<int64_t>(y) * image->pitch + static_cast<int64_t>(x) * f.pixelBytes;
    // Channels the format lacks keep these defaults, so a one-channel image returns its value in
    // red, with green and blue 0 and alpha 255.
    int out[4] = {0, 0, 0, 255};
    if (f.channels != 0) {
        int step = f.channelBits / 8;
        for (int k = 0; k < f.channels && k < 4; ++k) {
            if (f.isFloat) {
                // Scales 1.0 to 255 and truncates, so 0.5 gives 127. There is no clamp: a stored
                // 2.0 comes back as 510.
                out[k] = static_cast<int>(ReadChannelValue(p + k * step, f) * 255.0f);
            } else {
                // The largest value of the channel maps to 255. For 16 bits the maximum is 65535,
                // so 32896 reads as 32896 * 255 / 65535 = 128. The 64-bit product leaves room for
                // 32-bit channels.
                uint64_t maximum = f.channelBits >= 32 ? 0xFFFFFFFFull : (1ull << f.channelBits) - 1;
                out[k] = static_cast<int>(ReadIntegerChannel(p + k * step, f.channelBits) * 255ull / maximum);
            }
        }
    } else if (f.pixelBytes == 1 && f.paletteMax > 0) {
        // The stored byte is an index, and the colour comes from the palette held in the format.
        const PaletteEntry& e = f.palette[p[0]];
        out[0] = e.red;
        out[1] = e.green;
        out[2] = e.blue;
        // A palette without an alpha channel is opaque, whatever its fourth bytes hold.
        out[3] = f.alphaMask ? e.alpha : 255;
    } else {
        UnpackColor(&f, LoadPixelValue(p, f.pixelBytes), &out[0], &out[1], &out[2], &out[3]);
        if (!f.alphaMask) out[3] = 255;
    }
    // Each output pointer may be null when the caller does not need that channel.
    if (red) *red = out[0];
    if (green) *green = out[1];
    if (blue) *blue = out[2];
    if (alpha) *alpha = out[3];
    return 0;
}

int WritePixel(BASEIMAGE* image, int x, int y, int red, int green, int blue, int alpha) {
    if (!image || EnsurePlain(image) != 0 || !Inside(image, x, y)) return -1;
    const COLORFORMAT& f = image->format;
    uint8_t* p = image->pixels + static_cast<int64_t>(y) * image->pitch + static_cast<int64_t>(x) * f.pixelBytes;
    if (f.channels != 0) {
        // Channels lie in memory in the order red, green, blue, alpha. A format with fewer than
        // four drops the values at the end.
        int values[4] = {red, green, blue, alpha};
        int step = f.channelBits / 8;
        for (int k = 0; k < f.channels && k < 4; ++k) {
            // Clamping keeps the scaling below within the channel's range: 300 is stored as 255,
            // and a negative value as 0.
            int v = values[k] < 0 ? 0 : values[k] > 255 ? 255 : values[k];
            if (f.isFloat) {
                WriteChannelValue(p + k * step, f, static_cast<float>(v) / 255.0f);
            } else {
                uint64_t maximum = f.channelBits >= 32 ? 0xFFFFFFFFull : (1ull << f.channelBits) - 1;
                // Inverse of the scaling in ReadPixel: 128 in a 16-bit channel becomes 128 * 65535
                // / 255 = 32896. The 8, 16 and 32-bit maxima are all multiples of 255, so integer
                // channels read back exactly what was written.
                StorePixelValue(p + k * step, step, static_cast<uint32_t>(v * maximum / 255));
            }
        }
        return 0;
    }
    StorePixelValue(p, f.pixelBytes, PackColor(&f, red, green, blue, alpha));
    return 0;
}

// ============================================================================================
// fills
// ============================================================================================
namespace {
void FillRow(uint8_t* row, int pixelBytes, uint32_t value, int count) {
    switch (pixelBytes) {
        case 1: std::memset(row, static_cast<int>(value & 0xFF), static_cast<size_t>(count)); break;
        case 2: {
            uint16_t v = static_cast<uint16_t>(value);
            for (int i = 0; i < count; ++i) std::memcpy(row + i * 2, &v, 2);
            break;
        }
        case 3:
            // No integer type is 3 bytes wide, and a 4-byte store would spill into the next pixel,
            // or past the row at its end.
            for (int i = 0; i < count; ++i) StorePixelValue(row + i * 3, 3, value);
            break;
        // This writes 4 bytes per pixel, so wider pixels must not get here; FillClipped sends
        // those through WritePixel instead.
        default:
            for (int i = 0; i < count; ++i) std::memcpy(row + i * 4, &value, 4);
            break;
    }
}

// Fills the already clipped rectangle; per-channel formats go pixel by pixel.
void FillClipped(BASEIMAGE* image, int x, int y, int width, int height, int red, int green, int blue, int alpha) {
    const COLORFORMAT& f = image->format;
    if (f.channels != 0 || f.pixelBytes > 4) {
        for (int j = y; j < y + height; ++j)
            for (int i = x; i < x + width; ++i) WritePixel(image, i, j, red, green, blue, alpha);
        return;
    }
    // In one-byte images red is the byte to store, and the other components are ignored. For a
    // paletted image, red 3 therefore fills with palette index 3 rather than with a matching
    // colour.
    uint32_t value = f.pixelBytes == 1 ? static_cast<uint32_t>(red & 0xFF) : PackColor(&f, red, green, blue, alpha);
    for (int j = y; j < y + height; ++j)
        FillRow(image->pixels + static_cast<int64_t>(j) * image->pitch + static_cast<int64_t>(x) * f.pixelBytes,
                f.pixelBytes, value, width);
}

// Clips a rectangle to the image; false when nothing is left.
bool ClipRect(const BASEIMAGE* image, int* x, int* y, int* width, int* height) {
    if (*x >= image->width || *y >= image->height || *width <= 0 || *height <= 0) return false;
    // The far edges are computed in 64 bits because x + width can exceed an int. With an image 10
    // wide, x = -5 and width = 20 give the span -5 to 15, clipped to x = 0 and width = 10.
    int64_t x1 = *x, y1 = *y, x2 = x1 + *width, y2 = y1 + *height;
    if (x1 < 0) x1 = 0;
    if (y1 < 0) y1 = 0;
    if (x2 > image->width) x2 = image->width;
    if (y2 > image->height) y2 = image->height;
    // Catches rectangles wholly left of or above the image, which pass the first test: x = -10
    // with width 5 ends at -5, before the clipped start of 0. The caller's values are still
    // untouched at this point.
    if (x2 <= x1 || y2 <= y1) return false;
    *x = static_cast<int>(x1);
    *y = static_cast<int>(y1);
    *width = static_cast<int>(x2 - x1);
    *height = static_cast<int>(y2 - y1);
    return true;
}
}  // namespace

int FillImage(BASEIMAGE* image, int red, int green, int blue, int alpha) {
    if (!image || EnsurePlain(image) != 0) return -1;
    // An image without pixels is nothing to fill and succeeds here, whereas FillImageRect and
    // ClearImageRect return -1 for it.
    if (!image->pixels) return 0;
    FillClipped(image, 0, 0, image->width, image->height, red, green, blue, alpha);
    return 0;
}

int FillImageRect(BASEIMAGE* image, int x, int y, int width, int height, int red, int green, int blue, int alpha) {
    if (!image || !image->pixels || EnsurePlain(image) != 0) return -1;
    // A rectangle that misses the image entirely is reported as -1, not as an empty success; one
    // that overlaps it partly is filled where it overlaps.
    if (!ClipRect(image, &x, &y, &width, &height)) return -1;
    FillClipped(image, x, y, width, height, red, green, blue, alpha);
    return 0;
}

int ClearImageRect(BASEIMAGE* image, int x, int y, int width, int height) {
    if (!image || !image->pixels || EnsurePlain(image) != 0) return -1;
    if (!ClipRect(image, &x, &y, &width, &height)) return -1;
    // Taken after EnsurePlain, since decompression changes the pixel size. The clear writes zero
    // bytes in any format, so a paletted image gets index 0, whatever colour that entry holds.
    int pixelBytes = image->format.pixelBytes;
    for (int j = y; j < y + height; ++j)
        std::memset(image->pixels + static_cast<int64_t>(j) * image->pitch + static_cast<int64_t>(x) * pixelBytes, 0,
                    static_cast<size_t>(width) * pixelBytes);
    return 0;
}

// ============================================================================================
// views and in-place reordering
// ============================================================================================
int SubImageView(int x1, int y1, int x2, int y2, const BASEIMAGE* source, BASEIMAGE* view) {
    if (!source || !view) return -1;
    // x2 and y2 are exclusive, so the view is x2 - x1 wide, and an empty rectangle is refused.
    if (x1 < 0 || y1 < 0 || x1 >= x2 || y1 >= y2 || x2 > source->width || y2 > source->height) return -1;
    // A block-compressed image has no byte address for a single pixel, and the view's one offset
    // and pitch can describe only one mip level.
    if (source->format.blockFormat != 0 || source->mipLevels > 1) return -1;
    *view = *source;
    view->width = x2 - x1;
    view->height = y2 - y1;
    // The view points into the source's pixels and keeps its pitch, so writes show in both. It
    // must not outlive the source or be passed to FreeBaseImage. With 4-byte pixels and a pitch of
    // 64, x1 = 2 and y1 = 3 start at byte 8 + 192 = 200.
    view->pixels = source->pixels + static_cast<int64_t>(x1) * source->format.pixelBytes +
                   static_cast<int64_t>(y1) * source->pitch;
    return 0;
}

namespace {
void SwapPixels(uint8_t* a, uint8_t* b, int bytes) {
    // The buffer limits a pixel to 16 bytes; both callers reject larger sizes before swapping.
    uint8_t t[16];
    std::memcpy(t, a, static_cast<size_t>(bytes));
    std::memcpy(a, b, static_cast<size_t>(bytes));
    std::memcpy(b, t, static_cast<size_t>(bytes));
}
}  // namespace

int MirrorImageRows(BASEIMAGE* image) {
    if (!image || !image->pixels || image->width <= 0 || image->height <= 0) return -1;
    if (EnsurePlain(image) != 0) return -1;
    int bytes = image->format.pixelBytes;
    if (bytes < 1 || bytes > 16) return -1;
    for (int y = 0; y < image->height; ++y) {
        uint8_t* row = image->pixels + static_cast<int64_t>(y) * image->pitch;
        // Each swap settles two pixels, so the loop stops halfway. A width of 5 swaps 0 with 4 and
        // 1 with 3, and leaves 2 in place.
        for (int x = 0; x < image->width / 2; ++x)
            SwapPixels(row + static_cast<int64_t>(x) * bytes, row + static_cast<int64_t>(image->width - 1 - x) * bytes,
                       bytes);
    }
    return 0;
}

// An odd middle row is reversed as well, so the result is the image turned by 180 degrees.
int RotateImageHalfTurn(BASEIMAGE* image) {
    if (!image || !image->pixels || image->width <= 0 || image->height <= 0) return -1;
    // Unlike MirrorImageRows, this refuses block-compressed images instead of decompressing them.
    if (image->format.blockFormat != 0) return -1;
    int bytes = image->format.pixelBytes;
    if (bytes < 1 || bytes > 16) return -1;
    int w = image->width, h = image->height;
    for (int i = 0; i < h / 2; ++i) {
        uint8_t* top = image->pixels + static_cast<int64_t>(i) * image->pitch;
        uint8_t* bottom = image->pixels + static_cast<int64_t>(h - 1 - i) * image->pitch;
        // Rows are swapped in pairs with x reversed, so the full width is walked: in a 3 x 2
        // image, (0,0) trades with (2,1).
        for (int x = 0; x < w; ++x)
            SwapPixels(top + static_cast<int64_t>(x) * bytes, bottom + static_cast<int64_t>(w - 1 - x) * bytes, bytes);
    }
    if (h % 2) {
        uint8_t* middle = image->pixels + static_cast<int64_t>(h / 2) * image->pitch;
        // Both pixels of a pair lie in this one row, so the loop covers half the width; going the
        // whole way would swap each pair back.
        for (int x = 0; x < w / 2; ++x)
            SwapPixels(middle + static_cast<int64_t>(x) * bytes, middle + static_cast<int64_t>(w - 1 - x) * bytes, bytes);
    }
    return 0;
}

// ============================================================================================
// alpha, palette use and data size
// ============================================================================================
int CheckImageAlpha(const BASEIMAGE* image) {
    // Returns 0 for no alpha channel or no pixels, 1 when every pixel is opaque, 2 when alpha is
    // only ever zero or full with at least one zero, 3 when some pixel is in between, and -1 for a
    // null or block-compressed image.
    if (!image) return -1;
    const COLORFORMAT& f = image->format;
    if (f.blockFormat != 0) return -1;
    if (!f.alphaMask || !image->pixels) return 0;
    bool palette = f.pixelBytes == 1 && f.paletteMax > 0;
    // Full alpha depends on the channel's width: 1 bit gives 1, 4 bits give 15. Shifting a 32-bit
    // value by 32 is undefined, hence the separate case.
    uint32_t maximum = palette ? 255 : (f.alphaBits >= 32 ? 0xFFFFFFFFu : (1u << f.alphaBits) - 1);
    int result = 1;
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->pixels + static_cast<int64_t>(y) * image->pitch;
        for (int x = 0; x < image->width; ++x) {
            uint32_t a = palette ? f.palette[row[x]].alpha
                                 : (LoadPixelValue(row + static_cast<int64_t>(x) * f.pixelBytes, f.pixelBytes) &
                                    f.alphaMask) >> f.alphaShift;
            if (a == maximum) continue;
            // One partial value settles the answer, so the scan ends here; a zero must keep
            // scanning, because a partial value may still follow.
            if (a != 0) return 3;
            result = 2;
        }
    }
    return result;
}

int MaxPaletteIndexUsed(const BASEIMAGE* image) {
    // Any one-byte image without per-channel data is accepted, even if its format has no palette
    // entries.
    if (!image || !image->pixels || image->format.blockFormat != 0 || image->format.channels != 0 ||
        image->format.pixelBytes != 1)
        return -1;
    int highest = 0;
    // 255 is the highest possible index, so no further rows are read once it has been found.
    for (int y = 0; y < image->height && highest < 255; ++y) {
        const uint8_t* row = image->pixels + static_cast<int64_t>(y) * image->pitch;
        for (int x = 0; x < image->width; ++x)
            if (row[x] > highest) highest = row[x];
    }
    return highest;
}

// Levels are laid out as the loaders store them: each level halves width and height (never
// below 1); block levels count whole 4 x 4 blocks.
int64_t ImageDataSize(const BASEIMAGE* image) {
    if (!image) return -1;
    const COLORFORMAT& f = image->format;
    int blockBytes = 0;
    if (f.blockFormat == 1) blockBytes = 8;
    else if (f.blockFormat >= 2 && f.blockFormat <= 7) blockBytes = 16;
    else if (f.blockFormat != 0) return -1;
    int levels = image->mipLevels >= 2 ? image->mipLevels : 1;
    int64_t w = image->width, h = image->height;
    if (blockBytes && levels > 1) {
        w = (w + 3) & ~3ll;
        h = (h + 3) & ~3ll;
    }
    int64_t total = 0;
    for (int level = 0; level < levels; ++level) {
        int64_t bytes = blockBytes ? CheckedProduct(CheckedProduct((w + 3) / 4, (h + 3) / 4), blockBytes)
                        : level == 0 ? CheckedProduct(image->pitch, h)
                                     : CheckedProduct(CheckedProduct(w, f.pixelBytes), h);
        total = CheckedSum(total, bytes);
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    return total;  // -1 when the sizes do not fit in 64 bits
}

// ============================================================================================
// premultiplied alpha
// ============================================================================================
int ConvertImageToARGB8(BASEIMAGE* image);  // QvBaseImageBlit.cpp

int PremultiplyAlphaImage(BASEIMAGE* image) {
    if (!image || !image->pixels) return -1;
    if (EnsurePlain(image) != 0) return -1;
    // Without an alpha channel there is nothing to multiply by, so the image keeps its format and
    // the call succeeds.
    if (!image->format.alphaMask) return 0;
    COLORFORMAT argb;
    MakeARGB8Format(&argb);
    // The loop below assumes 4-byte pixels with alpha in the last byte, so any other layout is
    // converted first, and the image stays ARGB8 afterwards.
    if (!SameMaskLayout(image->format, argb) && ConvertImageToARGB8(image) != 0) return -1;
    const BaseImageTables* tables = GetBaseImageTables();
    for (int y = 0; y < image->height; ++y) {
        uint8_t* p = image->pixels + static_cast<int64_t>(y) * image->pitch;
        for (int x = 0; x < image->width; ++x, p += 4) {
            // Alpha itself is left unchanged, and nothing in the image records the multiplication,
            // so a second call darkens it again. By the division, colour 200 at alpha 128 becomes
            // 25600 / 255 = 100, and a repeat would make it 50. The division stands in when the
            // tables are unavailable.
            int a = p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = tables ? tables->multiply[p[k]][a] : static_cast<uint8_t>(a * p[k] / 255);
        }
    }
    return 0;
}
