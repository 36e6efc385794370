// Colour formats: their construction and presets, the shared memory-screen formats, packing
// and unpacking of pixel values, colour values for draw calls, half floats and the module's
// conversion tables.
#include <climits>
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/image/QvBaseImageLocal.h"
#include "platform/win32/QvHalfFloat.h"

// Builds the colour format records that describe how a pixel is laid out, and converts colours to
// and from pixel values through them. CreateColorFormat derives shifts, widths and the unused bits
// from the masks; the presets and the lazily built formats of MemImgColorFormat go through it, and
// PackColor and UnpackColor then work from the stored results. g_BaseImageState is the shared
// record: it holds the lookup tables, the cached formats, the target that draw colours are packed
// for, and the byte limit checked before pixels are allocated. The tables have to be initialised
// before GetBaseImageTables returns them, while the formats need no such call.
BaseImageState g_BaseImageState = {
    0, {}, 0, 1, 32, {}, {}, INT_MAX,
};

// ============================================================================================
// tables
// ============================================================================================
int InitializeBaseImageTables() {
    BaseImageState& s = g_BaseImageState;
    // Calls are not counted: a second initialisation without a terminate in between returns -1 and
    // leaves the tables alone.
    if (s.tablesReady) return -1;
    BaseImageTables& t = s.tables;
    // The index is the value plus 512, so sums from -512 to 767 can be clamped without a branch:
    // -20 sits at 492 and gives 0, 100 at 612 gives 100, 300 at 812 gives 255.
    for (int i = 0; i < 1280; ++i) t.clamp[i] = static_cast<uint8_t>(i < 512 ? 0 : i > 767 ? 255 : i - 512);
    for (int i = 0; i < 256; ++i) {
        // The offsets are taken out here, so y = 16 and u or v = 128 contribute zero, and smaller
        // inputs give negative entries.
        t.yToRgb[i] = (i - 16) * 19070;
        t.vToRed[i] = (i - 128) * 26148;
        t.uToGreen[i] = (i - 128) * -6406;
        t.vToGreen[i] = (i - 128) * -13320;
        t.uToBlue[i] = (i - 128) * 33062;
    }
    for (int f = 0; f < 256; ++f)
        for (int j = 0; j < 256; ++j) {
            // Truncating product of two 0-255 fractions: 128 and 128 give 16384 / 255 = 64, and
            // 255 leaves the other factor unchanged.
            t.multiply[f][j] = static_cast<uint8_t>(j * f / 255);
            // The second index is the divisor. Zero is given the result 0 instead of a division,
            // and quotients above 255 are capped: 64 over 128 gives 127, 200 over 100 gives 255.
            int quotient = j == 0 ? 0 : f * 255 / j;
            t.divide[f][j] = static_cast<uint8_t>(quotient > 255 ? 255 : quotient);
        }
    s.tablesReady = 1;
    return 0;
}

// Only the flag is cleared. The table contents stay in the global record until the next
// initialisation computes them again.
int TerminateBaseImageTables() {
    if (!g_BaseImageState.tablesReady) return -1;
    g_BaseImageState.tablesReady = 0;
    return 0;
}

const BaseImageTables* GetBaseImageTables() {
    return g_BaseImageState.tablesReady ? &g_BaseImageState.tables : nullptr;
}

// ============================================================================================
// colour formats
// ============================================================================================
namespace {
// Shift (trailing zeros) and width (consecutive ones from there) of a mask.
void MeasureMask(uint32_t mask, uint8_t* shift, uint8_t* width) {
    // __builtin_ctz is undefined for 0, so an absent channel leaves here with shift and width 0.
    if (mask == 0) {
        *shift = 0;
        *width = 0;
        return;
    }
    // For 0x07E0 the shift is 5 and the run of ones is 6 long. A mask with gaps is measured only
    // up to its first gap.
    int s = __builtin_ctz(mask);
    int w = 0;
    while (s + w < 32 && (mask >> (s + w) & 1u)) ++w;
    *shift = static_cast<uint8_t>(s);
    *width = static_cast<uint8_t>(w);
}

// The palette formats store their entries' layout in the masks; the index itself is 8 bits.
void MakeEightBitIndexFormat(COLORFORMAT* format) {
    // Built as a 32-bit format first so that the masks describe a palette entry; the size fields
    // are then overwritten for the one-byte index.
    CreateColorFormat(format, 32, 0xFF0000, 0xFF00, 0xFF, 0);
    format->bitsPerPixel = 8;
    format->pixelBytes = 1;
    format->paletteMax = 255;
}
}  // namespace

int CreateColorFormat(COLORFORMAT* format, int bits, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                      uint32_t alphaMask, int channels, int channelBits, int isFloat) {
    if (!format) return -1;
    // Everything is cleared, the palette included, so a caller that wants to keep its entries must
    // save them first, as MakePaletteFormat does.
    std::memset(format, 0, sizeof(*format));
    // A channel format is described by count and width alone: bits and the masks are ignored and
    // stay zero in the record. Four channels of 16 bits give 8 bytes per pixel.
    if (channels != 0 && channelBits != 0) {
        format->channels = static_cast<uint8_t>(channels);
        format->channelBits = static_cast<uint8_t>(channelBits);
        format->isFloat = static_cast<uint8_t>(isFloat ? 1 : 0);
        format->pixelBytes = static_cast<uint8_t>(channels * channelBits / 8);
        return 0;
    }
    if (bits < 1 || bits > 32) return -1;
    format->bitsPerPixel = static_cast<uint8_t>(bits);
    format->pixelBytes = static_cast<uint8_t>(bits / 8);
    format->redMask = redMask;
    format->greenMask = greenMask;
    format->blueMask = blueMask;
    format->alphaMask = alphaMask;
    MeasureMask(redMask, &format->redShift, &format->redBits);
    MeasureMask(greenMask, &format->greenShift, &format->greenBits);
    MeasureMask(blueMask, &format->blueShift, &format->blueBits);
    MeasureMask(alphaMask, &format->alphaShift, &format->alphaBits);
    // Shifting a 32-bit one by 32 is undefined, hence the separate case for full-width pixels.
    uint32_t all = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // Bits no channel claims; PackColor sets them. XRGB8 yields 0xFF000000, 5-6-5 yields 0.
    format->unusedMask = all & ~(redMask | greenMask | blueMask | alphaMask);
    MeasureMask(format->unusedMask, &format->unusedShift, &format->unusedBits);
    return 0;
}

int MakeFullColorFormat(COLORFORMAT* format) {
    if (format) CreateColorFormat(format, 24, 0xFF0000, 0xFF00, 0xFF, 0);
    return 0;
}
int MakeARGB8Format(COLORFORMAT* format) {
    if (format) CreateColorFormat(format, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
    return 0;
}
int MakeXRGB8Format(COLORFORMAT* format) {
    if (format) CreateColorFormat(format, 32, 0xFF0000, 0xFF00, 0xFF, 0);
    return 0;
}
int MakeGrayPaletteFormat(COLORFORMAT* format) {
    if (!format) return 0;
    MakeEightBitIndexFormat(format);
    for (int i = 0; i < 256; ++i) {
        uint8_t grey = static_cast<uint8_t>(i);
        format->palette[i] = {grey, grey, grey, 0};
    }
    return 0;
}
int MakePaletteFormat(COLORFORMAT* format) {
    if (!format) return 0;
    PaletteEntry kept[256];
    // The existing entries are read back after the format is rebuilt, so the palette must hold
    // defined values before this call.
    std::memcpy(kept, format->palette, sizeof(kept));
    MakeEightBitIndexFormat(format);
    std::memcpy(format->palette, kept, sizeof(kept));
    return 0;
}

// Builds each shared format on first use and returns a pointer into the global record, so changing
// the result changes it for every user. withPalette takes precedence over withAlpha, and a kind
// outside 0 to 3 gives null.
const COLORFORMAT* MemImgColorFormat(int kind, int withAlpha, int withPalette) {
    if (kind < 0 || kind > 3) return nullptr;
    int variant = withPalette ? 2 : withAlpha ? 1 : 0;
    if (kind >= 2) variant = 0;  // the grey formats have one variant
    BaseImageState& s = g_BaseImageState;
    COLORFORMAT* format = &s.memImgFormats[kind][variant];
    if (s.memImgBuilt[kind][variant]) return format;
    switch (kind) {
        case 0:
            // The alpha variant keeps 5-6-5 in the low 16 bits and puts 8 bits of alpha above them
            // in a 32-bit pixel, which leaves the top byte unused.
            if (variant == 0) CreateColorFormat(format, 16, 0xF800, 0x07E0, 0x001F, 0);
            else if (variant == 1) CreateColorFormat(format, 32, 0xF800, 0x07E0, 0x001F, 0xFF0000);
            else {
                // The masks describe the 5-6-5 layout, while the pixel itself becomes a one-byte
                // index.
                CreateColorFormat(format, 16, 0xF800, 0x07E0, 0x001F, 0);
                format->bitsPerPixel = 8;
                format->pixelBytes = 1;
                format->paletteMax = 255;
            }
            break;
        case 1:
            if (variant == 0) MakeXRGB8Format(format);
            else if (variant == 1) MakeARGB8Format(format);
            else MakeEightBitIndexFormat(format);
            break;
        case 2: CreateColorFormat(format, 8, 0xFF, 0xFF, 0xFF, 0); break;
        default: CreateColorFormat(format, 16, 0xFFFF, 0xFFFF, 0xFFFF, 0); break;
    }
    s.memImgBuilt[kind][variant] = 1;
    return format;
}

bool SameMaskLayout(const COLORFORMAT& a, const COLORFORMAT& b) {
    // Shifts, widths and unusedMask are not compared because CreateColorFormat derives them from
    // the masks and the bit count.
    return a.blockFormat == b.blockFormat && a.channels == b.channels && a.channelBits == b.channelBits &&
           a.isFloat == b.isFloat && a.pixelBytes == b.pixelBytes && a.bitsPerPixel == b.bitsPerPixel &&
           a.redMask == b.redMask && a.greenMask == b.greenMask && a.blueMask == b.blueMask &&
           a.alphaMask == b.alphaMask;
}

// ============================================================================================
// packing and unpacking
// ============================================================================================
namespace {
// An 8-bit value in a channel of `width` bits: narrowing drops low bits, widening leaves the
// new low bits zero.
inline uint32_t ChannelBits(int value, int width) {
    // Values are wrapped to 8 bits, not clamped. 255 in 5 bits becomes 31, and in 16 bits 0xFF00.
    uint32_t v = static_cast<uint32_t>(value) & 0xFF;
    if (width == 0) return 0;
    return width <= 8 ? v >> (8 - width) : v << (width - 8);
}
// A channel of `width` bits scaled to 0-255.
inline int ScaleChannel(uint32_t raw, int width) {
    if (width == 0) return 0;
    // 64-bit arithmetic keeps raw * 255 from overflowing for wide channels. A 5-bit 16 becomes 16
    // * 255 / 31 = 131.
    uint64_t maximum = (width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1);
    return static_cast<int>(raw * 255ull / maximum);
}
}  // namespace

uint32_t PackColor(const COLORFORMAT* f, int red, int green, int blue, int alpha) {
    // A palette format gets the index of the entry with the smallest squared distance; alpha plays
    // no part, and on a tie the lowest index wins.
    if (f->pixelBytes == 1 && f->paletteMax > 0) {
        int best = 0;
        int bestDistance = INT_MAX;
        int last = f->paletteMax > 255 ? 255 : f->paletteMax;
        for (int i = 0; i <= last; ++i) {
            const PaletteEntry& e = f->palette[i];
            int dg = e.green - green, db = e.blue - blue, dr = e.red - red;
            int distance = dg * dg + db * db + dr * dr;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        return static_cast<uint32_t>(best);
    }
    // In 5-6-5, red 255, green 128 and blue 0 become 31 << 11 | 32 << 5 = 0xFC00.
    uint32_t value = ChannelBits(red, f->redBits) << f->redShift | ChannelBits(green, f->greenBits) << f->greenShift |
                     ChannelBits(blue, f->blueBits) << f->blueShift;
    if (f->alphaMask) value |= ChannelBits(alpha, f->alphaBits) << f->alphaShift;
    return value | f->unusedMask;
}

int UnpackColor(const COLORFORMAT* f, uint32_t value, int* red, int* green, int* blue, int* alpha) {
    int r, g, b, a;
    // Channels of exactly 8 bits need no scaling, so this branch avoids the divisions. Palette
    // formats have such masks too: the value is then read as a colour, and no index is looked up.
    if (f->redBits == 8 && f->greenBits == 8 && f->blueBits == 8) {
        r = static_cast<int>((value & f->redMask) >> f->redShift);
        g = static_cast<int>((value & f->greenMask) >> f->greenShift);
        b = static_cast<int>((value & f->blueMask) >> f->blueShift);
        // Without an alpha channel the colour is opaque.
        if (!f->alphaMask) a = 255;
        else if (f->alphaBits == 8) a = static_cast<int>((value & f->alphaMask) >> f->alphaShift);
        else a = ScaleChannel((value & f->alphaMask) >> f->alphaShift, f->alphaBits);
    } else {
        r = ScaleChannel((value & f->redMask) >> f->redShift, f->redBits);
        g = ScaleChannel((value & f->greenMask) >> f->greenShift, f->greenBits);
        b = ScaleChannel((value & f->blueMask) >> f->blueShift, f->blueBits);
        a = f->alphaMask ? ScaleChannel((value & f->alphaMask) >> f->alphaShift, f->alphaBits) : 0;
    }
    // Each output is optional; a null pointer skips that component.
    if (red) *red = r;
    if (green) *green = g;
    if (blue) *blue = b;
    if (alpha) *alpha = a;
    return 0;
}

// ============================================================================================
// colour values
// ============================================================================================
int SetColorValueTarget(int hardware, int memoryScreenBits) {
    g_BaseImageState.colorValueHardware = hardware ? 1 : 0;
    // Any depth other than 16 selects 32. Colour values made before a change of target keep their
    // old layout, so they must not be split afterwards.
    g_BaseImageState.memoryScreenBits = memoryScreenBits == 16 ? 16 : 32;
    return 0;
}

namespace {
const COLORFORMAT* MemoryScreenFormat() { return MemImgColorFormat(g_BaseImageState.memoryScreenBits == 16 ? 0 : 1, 0, 0); }
}  // namespace

uint32_t MakeColorValue(int red, int green, int blue) {
    if (g_BaseImageState.colorValueHardware)
        return 0xFF000000u | (static_cast<uint32_t>(red) & 0xFF) << 16 | (static_cast<uint32_t>(green) & 0xFF) << 8 |
               (static_cast<uint32_t>(blue) & 0xFF);
    // The plain screen formats have no alpha mask, so the 255 is dropped; for 32 bits the unused
    // top byte is still set by PackColor.
    return PackColor(MemoryScreenFormat(), red, green, blue, 255);
}

int SplitColorValue(uint32_t color, int* red, int* green, int* blue) {
    if (g_BaseImageState.colorValueHardware) {
        if (red) *red = static_cast<int>(color >> 16 & 0xFF);
        if (green) *green = static_cast<int>(color >> 8 & 0xFF);
        if (blue) *blue = static_cast<int>(color & 0xFF);
        return 0;
    }
    // A 16-bit screen value comes back only approximately: red 200 is stored as 25 and returns as
    // 25 * 255 / 31 = 205.
    return UnpackColor(MemoryScreenFormat(), color, red, green, blue, nullptr);
}

uint32_t PackARGB(int red, int green, int blue, int alpha) {
    return static_cast<uint32_t>(alpha & 0xFF) << 24 | static_cast<uint32_t>(red & 0xFF) << 16 |
           static_cast<uint32_t>(green & 0xFF) << 8 | static_cast<uint32_t>(blue & 0xFF);
}

// ============================================================================================
// half floats
// ============================================================================================
float HalfToFloat(uint16_t half) { return QvHalfToFloat(half); }

uint16_t FloatToHalf(float value) { return QvFloatToHalfTruncated(value); }

// ============================================================================================
// pixel buffers
// ============================================================================================
int64_t CheckedImageBytes(int64_t pitch, int64_t height) {
    if (pitch <= 0 || height <= 0) return -1;
    // With both factors within the int range the 64-bit product below cannot overflow.
    if (pitch > INT_MAX || height > INT_MAX) return -1;
    int64_t bytes = pitch * height;
    if (bytes > INT_MAX || bytes > g_BaseImageState.maxImageBytes) return -1;
    return bytes;
}

int AllocateImagePixels(BASEIMAGE* image, int64_t bytes) {
    // The limits are tested again here, so an error value of -1 passed on as a size is refused
    // too. Width and height must already be set, because the message prints them.
    if (bytes <= 0 || bytes > INT_MAX || bytes > g_BaseImageState.maxImageBytes) {
        LogFormat(u"画像のサイズが大きすぎます( %d x %d )", image->width, image->height);
        return -1;
    }
    image->pixels = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(bytes)));
    if (!image->pixels) {
        LogText(u"イメージを格納するメモリ領域の確保に失敗しました\n");
        return -1;
    }
    return 0;
}
