// Colour formats: construction from masks, presets, packing and unpacking, colour values for
// draw calls, half floats and the conversion tables.
#include <gtest/gtest.h>

#include <cstring>

#include "QvTestSupport.h"
#include "engine/image/QvBaseImage.h"

namespace {

// Whatever the four masks leave uncovered within the pixel width becomes the unused field. For
// 0x7C00, 0x03E0 and 0x001F the union is 0x7FFF, so a 16-bit pixel keeps 0x8000 as unused: shift
// 15, width 1. An absent channel has mask, shift and width 0.
TEST(ColorFormat, MasksGiveShiftsWidthsAndUnusedBits) {
    struct Case {
        int bits;
        uint32_t r, g, b, a;
        int redShift, redBits, greenBits, alphaShift, alphaBits;
        uint32_t unused;
        int unusedShift, unusedBits;
    };
    const Case cases[] = {
        {16, 0xF800, 0x07E0, 0x001F, 0, 11, 5, 6, 0, 0, 0, 0, 0},
        {16, 0x7C00, 0x03E0, 0x001F, 0, 10, 5, 5, 0, 0, 0x8000, 15, 1},
        {32, 0xFF0000, 0xFF00, 0xFF, 0, 16, 8, 8, 0, 0, 0xFF000000, 24, 8},
        {32, 0xFF000000, 0xFF0000, 0xFF00, 0, 24, 8, 8, 0, 0, 0xFF, 0, 8},
        {32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000, 0, 10, 10, 30, 2, 0, 0, 0},
        {8, 0xE0, 0x1C, 0x03, 0, 5, 3, 3, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The red mask differs in each row, so printing it is enough to tell which row failed.
        SCOPED_TRACE(c.r);
        COLORFORMAT f;
        ASSERT_EQ(CreateColorFormat(&f, c.bits, c.r, c.g, c.b, c.a), 0);
        EXPECT_EQ(f.pixelBytes, c.bits / 8);
        EXPECT_EQ(f.redShift, c.redShift);
        EXPECT_EQ(f.redBits, c.redBits);
        EXPECT_EQ(f.greenBits, c.greenBits);
        EXPECT_EQ(f.alphaShift, c.alphaShift);
        EXPECT_EQ(f.alphaBits, c.alphaBits);
        EXPECT_EQ(f.unusedMask, c.unused);
        EXPECT_EQ(f.unusedShift, c.unusedShift);
        EXPECT_EQ(f.unusedBits, c.unusedBits);
    }
    COLORFORMAT channel;
    // With zero bits and no masks, the size has to come from the channel arguments: 4 channels of
    // 16 bits make 64 bits, or 8 bytes, and the last 1 marks them as floating point.
    ASSERT_EQ(CreateColorFormat(&channel, 0, 0, 0, 0, 0, 4, 16, 1), 0);
    EXPECT_EQ(channel.pixelBytes, 8);
    EXPECT_EQ(channel.isFloat, 1);
    EXPECT_EQ(channel.redMask, 0u);
    EXPECT_EQ(CreateColorFormat(&channel, 33, 1, 2, 4, 0), -1);
}

// One COLORFORMAT is reused from preset to preset, so the checks also show that a preset
// overwrites what the one before left behind. XRGB8 after ARGB8 must clear alphaMask and turn the
// same 0xFF000000 into unused bits.
TEST(ColorFormat, Presets) {
    COLORFORMAT f;
    MakeFullColorFormat(&f);
    EXPECT_EQ(f.bitsPerPixel, 24);
    EXPECT_EQ(f.pixelBytes, 3);
    EXPECT_EQ(f.unusedMask, 0u);
    MakeARGB8Format(&f);
    EXPECT_EQ(f.alphaMask, 0xFF000000u);
    EXPECT_EQ(f.unusedMask, 0u);
    MakeXRGB8Format(&f);
    EXPECT_EQ(f.alphaMask, 0u);
    EXPECT_EQ(f.unusedMask, 0xFF000000u);
    MakeGrayPaletteFormat(&f);
    EXPECT_EQ(f.pixelBytes, 1);
    EXPECT_EQ(f.bitsPerPixel, 8);
    // A pixel here is a one-byte index, yet the masks reach up to bit 31: they describe the 32-bit
    // palette entries and not the pixel itself.
    EXPECT_EQ(f.redMask, 0xFF0000u);
    EXPECT_EQ(f.unusedMask, 0xFF000000u);
    EXPECT_EQ(f.paletteMax, 255);
    EXPECT_EQ(f.palette[200].red, 200);
    EXPECT_EQ(f.palette[200].blue, 200);
    EXPECT_EQ(f.palette[200].alpha, 0);
    // The palette preset keeps the entries already there.
    f.palette[7] = {1, 2, 3, 4};
    MakePaletteFormat(&f);
    EXPECT_EQ(f.palette[7].green, 2);
    EXPECT_EQ(f.paletteMax, 255);
}

TEST(ColorFormat, MemoryScreenFormats) {
    const COLORFORMAT* f = MemImgColorFormat(0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pixelBytes, 2);
    EXPECT_EQ(f->greenMask, 0x07E0u);
    // This alpha mask lies above bit 15, outside the two-byte pixel that the first call returned,
    // so the second argument selects a different layout.
    EXPECT_EQ(MemImgColorFormat(0, 1, 0)->alphaMask, 0xFF0000u);
    EXPECT_EQ(MemImgColorFormat(0, 0, 1)->pixelBytes, 1);
    EXPECT_EQ(MemImgColorFormat(1, 0, 0)->unusedMask, 0xFF000000u);
    EXPECT_EQ(MemImgColorFormat(1, 1, 0)->alphaMask, 0xFF000000u);
    EXPECT_EQ(MemImgColorFormat(2, 0, 0)->blueMask, 0xFFu);
    EXPECT_EQ(MemImgColorFormat(3, 0, 0)->redMask, 0xFFFFu);
    EXPECT_EQ(MemImgColorFormat(1, 0, 0), MemImgColorFormat(1, 0, 0));  // built once
    // An index past the known formats yields null, so a caller has to test the result before
    // reading through it.
    EXPECT_EQ(MemImgColorFormat(4, 0, 0), nullptr);
}

// Packing keeps the top bits of a channel: for the 4-bit format 0x10, 0x20, 0x30 and alpha 0xFF
// become 1, 2, 3 and F, giving 0xF123. Unpacking scales a field to 0-255 and drops the fraction: a
// 5-bit 16 gives 16 * 255 / 31 = 131, and a 4-bit alpha of 8 gives 136.
TEST(ColorFormat, PackAndUnpack) {
    COLORFORMAT r5g6b5, xrgb, argb, x1r5g5b5, a4r4g4b4;
    CreateColorFormat(&r5g6b5, 16, 0xF800, 0x07E0, 0x001F, 0);
    MakeXRGB8Format(&xrgb);
    MakeARGB8Format(&argb);
    CreateColorFormat(&x1r5g5b5, 16, 0x7C00, 0x03E0, 0x001F, 0);
    CreateColorFormat(&a4r4g4b4, 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
    struct PackCase {
        const COLORFORMAT* f;
        int r, g, b, a;
        uint32_t value;
    };
    const PackCase packs[] = {
        {&r5g6b5, 255, 255, 255, 0, 0xFFFF},
        {&r5g6b5, 0, 255, 0, 0, 0x07E0},
        {&xrgb, 1, 2, 3, 0, 0xFF010203},      // unused bits are ones
        {&argb, 1, 2, 3, 4, 0x04010203},
        {&x1r5g5b5, 0, 0, 0, 0, 0x8000},
        {&a4r4g4b4, 0x10, 0x20, 0x30, 0xFF, 0xF123},
    };
    for (const PackCase& c : packs) EXPECT_EQ(PackColor(c.f, c.r, c.g, c.b, c.a), c.value) << std::hex << c.value;

    struct UnpackCase {
        const COLORFORMAT* f;
        uint32_t value;
        int r, g, b, a;
    };
    const UnpackCase unpacks[] = {
        {&r5g6b5, 0x07E0, 0, 255, 0, 0},      // no alpha channel, scaled channels: alpha 0
        {&r5g6b5, 0xF81F, 255, 0, 255, 0},
        {&x1r5g5b5, 0x4210, 131, 131, 131, 0},
        {&argb, 0x80FF4020, 255, 64, 32, 128},
        {&xrgb, 0x00102030, 16, 32, 48, 255},  // 8-bit colours without alpha are opaque
        {&a4r4g4b4, 0x8F00, 255, 0, 0, 136},
    };
    for (const UnpackCase& c : unpacks) {
        int r, g, b, a;
        UnpackColor(c.f, c.value, &r, &g, &b, &a);
        EXPECT_EQ(r, c.r) << std::hex << c.value;
        EXPECT_EQ(g, c.g) << std::hex << c.value;
        EXPECT_EQ(b, c.b) << std::hex << c.value;
        EXPECT_EQ(a, c.a) << std::hex << c.value;
    }
}

TEST(ColorFormat, PalettePackPicksTheNearestLowestEntry) {
    COLORFORMAT f;
    // MakePaletteFormat leaves existing entries alone, so the struct must be cleared first or the
    // palette would hold indeterminate bytes.
    std::memset(&f, 0, sizeof(f));
    MakePaletteFormat(&f);
    for (auto& e : f.palette) e = {0, 0, 0, 0};
    f.palette[3] = {10, 10, 10, 0};
    f.palette[5] = {200, 100, 50, 0};
    f.palette[6] = {200, 100, 50, 0};  // a tie: the lower index wins
    // Entries are written blue, green, red, so {200, 100, 50} is red 50, green 100, blue 200. The
    // colour asked for is off by 2, 1 and 1 from entries 5 and 6 alike.
    EXPECT_EQ(PackColor(&f, 48, 101, 199, 255), 5u);
    EXPECT_EQ(PackColor(&f, 9, 11, 10, 255), 3u);
    // Black equals entry 0 and the other cleared entries exactly, so the lowest index is again the
    // answer.
    EXPECT_EQ(PackColor(&f, 0, 0, 0, 0), 0u);
}

TEST(ColorFormat, ColorValues) {
    // The target is global state that MakeColorValue and SplitColorValue read, so it has to be set
    // before either is called. The test puts it back to (1, 32) before it ends.
    SetColorValueTarget(1, 32);
    EXPECT_EQ(MakeColorValue(255, 255, 255), 0xFFFFFFFFu);
    EXPECT_EQ(MakeColorValue(255, 0, 0), 0xFFFF0000u);
    int r, g, b;
    SplitColorValue(0xFF102030, &r, &g, &b);
    EXPECT_EQ(r, 0x10);
    EXPECT_EQ(g, 0x20);
    EXPECT_EQ(b, 0x30);
    // Memory-image screens: 32-bit XRGB keeps its unused byte set; 16-bit packs 5-6-5.
    SetColorValueTarget(0, 32);
    EXPECT_EQ(MakeColorValue(255, 255, 255), 0xFFFFFFFFu);
    EXPECT_EQ(MakeColorValue(0x12, 0x34, 0x56), 0xFF123456u);
    SetColorValueTarget(0, 16);
    EXPECT_EQ(MakeColorValue(255, 0, 0), 0xF800u);
    SplitColorValue(0x07E0, &r, &g, &b);
    EXPECT_EQ(g, 255);
    EXPECT_EQ(r, 0);
    SetColorValueTarget(1, 32);
    // A channel is cut to its low 8 bits and not clamped: red 0x112 becomes 0x12, where clamping
    // would have given 0xFF.
    EXPECT_EQ(PackARGB(0x112, 0x34, 0x56, 0x78), 0x78123456u);
}

TEST(ColorFormat, HalfFloats) {
    struct Case {
        uint16_t half;
        float value;
    };
    // These values convert exactly both ways. 0x7BFF is the largest finite half: exponent 15 and
    // ten mantissa ones, (2 - 1/1024) * 32768 = 65504.
    const Case exact[] = {{0x3C00, 1.0f}, {0xC000, -2.0f}, {0x3800, 0.5f}, {0x7BFF, 65504.0f}, {0x0000, 0.0f}};
    for (const Case& c : exact) {
        EXPECT_EQ(HalfToFloat(c.half), c.value) << std::hex << c.half;
        EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
    }
    // The smallest normal half is 2^-14, about 0.000061. A smaller value such as this one becomes
    // zero and is not stored as a subnormal.
    EXPECT_EQ(FloatToHalf(1e-6f), 0);          // below the half range
    EXPECT_EQ(FloatToHalf(1.0009765625f), 0x3C01);
    EXPECT_EQ(FloatToHalf(1.00048828125f), 0x3C00);  // truncated, not rounded
    // A negative zero stays a zero; too large a value is infinity rather than a NaN.
    EXPECT_EQ(HalfToFloat(0x8000), 0.0f);
    // Infinity is an all-ones exponent with a zero mantissa; any mantissa bit left over from the
    // input would turn it into a NaN.
    EXPECT_EQ(FloatToHalf(100000.0f), 0x7C00);
    EXPECT_EQ(FloatToHalf(-70000.0f), 0xFC00);
}

TEST(ColorFormat, TablesAreBuiltOnce) {
    // Another test in the same process may have built the tables already, and a second
    // initialization returns -1, so it is called here just when they are absent.
    if (!GetBaseImageTables()) {
        ASSERT_EQ(InitializeBaseImageTables(), 0);
    }
    EXPECT_EQ(InitializeBaseImageTables(), -1);
    const BaseImageTables* t = GetBaseImageTables();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->clamp[0], 0);
    // The clamp table is indexed with a bias of 512, which lets negative sums be looked up: index
    // 0 stands for -512 and gives 0, index 1279 stands for 767 and gives 255.
    EXPECT_EQ(t->clamp[512 + 100], 100);
    EXPECT_EQ(t->clamp[1279], 255);
    EXPECT_EQ(t->yToRgb[16], 0);
    // Luma is offset by 16, so entry 235 holds 219 steps; the two chroma tables are centred on
    // 128, which makes entry 0 worth -128 steps.
    EXPECT_EQ(t->yToRgb[235], 219 * 19070);
    EXPECT_EQ(t->uToBlue[0], -128 * 33062);
    EXPECT_EQ(t->vToGreen[255], 127 * -13320);
    EXPECT_EQ(t->multiply[255][77], 77);
    EXPECT_EQ(t->multiply[128][255], 128);
    // Products are scaled back by 255 and cut: 128 * 128 / 255 = 64.25 gives 64. Division is the
    // reverse, 64 * 255 / 128 = 127.5 gives 127; 200 over 100 is capped at 255, and a zero divisor
    // gives 0.
    EXPECT_EQ(t->multiply[128][128], 64);
    EXPECT_EQ(t->divide[64][128], 127);
    EXPECT_EQ(t->divide[200][100], 255);
    EXPECT_EQ(t->divide[5][0], 0);
}

}  // namespace
