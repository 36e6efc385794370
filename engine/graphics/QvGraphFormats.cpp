// Graphs: the format chosen for a graph, mip levels, and the split of a large image into
// texture tiles.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"

// ============================================================================================
// formats and sizes
// ============================================================================================
int MipLevelSize(int width, int height, int level, int* levelWidth, int* levelHeight) {
    if (level < 0 || width < 1 || height < 1) return -1;
    // Stops once both sides are down to 1 or less, so a huge level costs no extra passes. The
    // shorter side may reach 0 on the way: 8x2 at level 3 goes 4x1, 2x0, 1x0, and the clamps below
    // make it 1x1.
    for (int i = 0; i < level && (width > 1 || height > 1); ++i) {
        width /= 2;
        height /= 2;
    }
    if (levelWidth) *levelWidth = width < 1 ? 1 : width;
    if (levelHeight) *levelHeight = height < 1 ? 1 : height;
    return 0;
}

// Counts the full-size level too, so 256x64 gives 9. Each side is held at 1 while the longer one
// goes on halving.
int FullMipChain(int width, int height) {
    int levels = 1;
    while (width > 1 || height > 1) {
        width = width / 2 > 0 ? width / 2 : 1;
        height = height / 2 > 0 ? height / 2 : 1;
        ++levels;
    }
    return levels;
}

// Description of a graph made from `image` (null for empty and drawable graphs).
FormatDescription DescribeGraph(const GraphCreateParams& p, const BASEIMAGE* image, int hasAlphaImage, int width,
                                int height) {
    FormatDescription d{};
    d.hardware = 1;
    d.cubeMap = static_cast<uint8_t>(p.cubeMap ? 1 : 0);
    if (image) d.blockKind = image->format.blockFormat;
    if (p.drawable) {
        d.drawable = 1;
        d.alpha = static_cast<uint8_t>(p.drawableAlpha ? 1 : 0);
        d.alphaTest = 0;
        d.mipLevels = static_cast<uint8_t>(p.drawableMipLevels > 1 ? p.drawableMipLevels : 1);
        d.channels = static_cast<uint8_t>(p.drawableChannels);
        d.channelBits = static_cast<uint8_t>(p.drawableChannelBits);
        d.floatingPoint = static_cast<uint8_t>(p.drawableFloat ? 1 : 0);
        d.multisampleCount = static_cast<uint8_t>(p.multisampleCount);
        d.multisampleQuality = static_cast<uint8_t>(p.multisampleQuality);
        // Drawable graphs drop the block kind taken from the image above; left set, it would win
        // over every other test in FormatIndexOfDescription.
        d.blockKind = 0;
    } else {
        // An empty graph counts as having alpha unless it was declared opaque, since there are no
        // pixels to judge by.
        bool alpha = (image && ImageHasAlpha(image)) || hasAlphaImage || (!image && !p.opaque);
        d.alpha = static_cast<uint8_t>(alpha ? 1 : 0);
        d.alphaTest = static_cast<uint8_t>(!alpha && p.alphaTestForOpaque ? 1 : 0);
        d.channels = static_cast<uint8_t>(p.channels);
        d.channelBits = static_cast<uint8_t>(p.channelBits);
        d.floatingPoint = static_cast<uint8_t>(p.floatingPoint ? 1 : 0);
        // -1 asks for the whole chain; 0 and other negative values mean a single level.
        int levels = p.mipLevels == -1 ? FullMipChain(width, height) : p.mipLevels > 0 ? p.mipLevels : 1;
        d.mipLevels = static_cast<uint8_t>(levels > 255 ? 255 : levels);
    }
    // An explicit depth wins, then alpha forces 32 bits, and only graphs without alpha follow the
    // screen.
    int bits = p.colourBits ? p.colourBits : d.alpha ? 32 : ScreenColourBits();
    // Overrides even an explicit colour depth, and clears the alpha test so that the two alpha
    // flags are not both set.
    if (p.want32BitAlpha && !p.drawable) {
        bits = 32;
        d.alpha = 1;
        d.alphaTest = 0;
    }
    d.colourBits = static_cast<uint8_t>(bits);
    return d;
}

// The tests run from most to least specific: block kind, then one or two channels, then
// four-channel formats. The numbers returned are positions in kRoles, so both must change
// together.
int FormatIndexOfDescription(const FormatDescription& d) {
    if (d.blockKind >= 1 && d.blockKind <= 11) return 11 + d.blockKind;
    int channels = d.channels ? d.channels : 4;
    if (channels == 1 || channels == 2) {
        // Bits per channel decide when given; otherwise the total depth is compared with what all
        // channels need. Two integer channels at 16 bits in total are therefore narrow, at 32
        // wide.
        bool wide = d.channelBits ? (d.floatingPoint ? d.channelBits >= 32 : d.channelBits >= 16)
                                  : (d.floatingPoint ? d.colourBits >= 32 * channels : d.colourBits >= 16 * channels);
        // Each group of four runs narrow integer, wide integer, narrow float, wide float. A
        // drawable two-channel float with 32 bits per channel gives 45 + 2 + 1 = 48.
        int base = channels == 1 ? (d.drawable ? 41 : 27) : (d.drawable ? 45 : 31);
        return base + (d.floatingPoint ? 2 : 0) + (wide ? 1 : 0);
    }
    if (channels != 4) return -1;
    if (!d.drawable && (d.colourBits == 4 || d.colourBits == 8))
        return (d.colourBits == 4 ? 0 : 1) + (d.alpha ? 2 : d.alphaTest ? 4 : 0);
    if (d.drawable) {
        // Float is tested before channel bits, or a 16-bit float target would be taken for the
        // integer format 38.
        if (d.floatingPoint) return d.channelBits == 32 || d.colourBits == 128 ? 40 : 39;
        if (d.channelBits > 8) return 38;
        if (d.alpha || d.alphaTest) return 37;
        return d.colourBits == 16 ? 35 : 36;
    }
    if (d.floatingPoint) return d.channelBits == 32 || d.colourBits == 128 ? 26 : 25;
    if (d.channelBits > 8) return 24;
    // Any depth other than 16 counts as 32 here: 32 bits with alpha test gives 7 + 4 = 11.
    return (d.colourBits == 16 ? 6 : 7) + (d.alpha ? 2 : d.alphaTest ? 4 : 0);
}

int FormatRoleOfIndex(int index) {
    static const int kRoles[49] = {
        FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN,
        FORMAT_COLOR16, FORMAT_COLOR32, FORMAT_ALPHA16, FORMAT_ALPHA32, FORMAT_ALPHATEST16, FORMAT_ALPHATEST32,
        FORMAT_DXT1, FORMAT_DXT2, FORMAT_DXT3, FORMAT_DXT4, FORMAT_DXT5, FORMAT_BC7, FORMAT_BC7_SRGB,
        -1, -1, -1, -1, -1,
        FORMAT_ABGR_I16, FORMAT_ABGR_F16, FORMAT_ABGR_F32,
        FORMAT_ONE_I8, FORMAT_ONE_I16, FORMAT_ONE_F16, FORMAT_ONE_F32,
        FORMAT_TWO_I8, FORMAT_TWO_I16, FORMAT_TWO_F16, FORMAT_TWO_F32,
        FORMAT_DRAW16, FORMAT_DRAW32, FORMAT_DRAW32_ALPHA,
        FORMAT_DRAW_ABGR_I16, FORMAT_DRAW_ABGR_F16, FORMAT_DRAW_ABGR_F32,
        FORMAT_DRAW_ONE_I8, FORMAT_DRAW_ONE_I16, FORMAT_DRAW_ONE_F16, FORMAT_DRAW_ONE_F32,
        FORMAT_DRAW_TWO_I8, FORMAT_DRAW_TWO_I16, FORMAT_DRAW_TWO_F16, FORMAT_DRAW_TWO_F32,
    };
    // The range check also passes on the -1 of a description that matched no format.
    return index >= 0 && index < 49 ? kRoles[index] : -1;
}

int FormatIndexAlphaKind(int index) {
    switch (index) {
    case 2: case 3: case 8: case 9: case 37: case 24: case 25: case 26: case 38: case 39: case 40:
    case 13: case 14: case 15: case 16: case 17: case 18:
        return 1;
    case 4: case 5: case 10: case 11: case 12:
        return 2;
    default:
        return 0;
    }
}

// Lays down tiles of the maximum size, then covers what is left with a smaller one. The sizes may
// add up to more than the length, so callers must track the used part separately.
int SplitTextureSizes(int length, int maximum, int blockCompressed, int* sizes, int capacity) {
    if (length < 1 || maximum < 1 || capacity < 1) return 0;
    const int step = blockCompressed ? 4 : 1;
    if (length <= maximum) {
        // Block formats need whole 4-texel blocks: a length of 10 becomes 12.
        sizes[0] = blockCompressed ? (length + 3) / 4 * 4 : length;
        return 1;
    }
    int count = 0, remaining = length, f = maximum;
    for (;;) {
        // Running out of room gives 0 rather than a split that covers only part of the length.
        if (count == capacity) return 0;
        // A remainder close to a smaller tile ends the row with a tile twice that size.
        if (f < maximum && static_cast<int64_t>(remaining) * 4 > static_cast<int64_t>(f) * 3) {
            // For length 600 and maximum 512, 88 remain after the first tile and f drops to 64; 88
            // * 4 exceeds 64 * 3, so one tile of 128 ends the row.
            sizes[count++] = f * 2;
            remaining = 0;
            break;
        }
        sizes[count++] = f;
        remaining -= f;
        // Can fall below zero with block formats, where a remainder of 1 to 3 still takes a tile
        // of 4.
        if (remaining <= 0) break;
        while (f > remaining && f > step) f /= 2;
    }
    if (remaining > 0) return 0;
    if (count >= 2 && sizes[count - 1] == sizes[count - 2] && sizes[count - 1] * 2 <= maximum) {
        sizes[count - 2] *= 2;
        --count;
    }
    return count;
}
