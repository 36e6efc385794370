// Base images: per-pixel access, fills, views, reordering, alpha classification, data sizes,
// format-converting and scaled copies, block decompression, premultiplication and YUV.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QvTestSupport.h"
#include "engine/image/QvBaseImage.h"

namespace {

// An image freed at the end of the test.
struct OwnedImage {
    // Zeroed, so that the destructor finds a null pixel pointer when a test stops before creating
    // the image.
    BASEIMAGE image{};
    ~OwnedImage() { FreeBaseImage(&image); }
    BASEIMAGE* operator->() { return &image; }
    BASEIMAGE* get() { return &image; }
};

// Reads the stored bytes without going through ReadPixel, so a test can see unused bits and
// channel order. It fits only formats with four bytes a pixel. memcpy avoids any alignment or
// aliasing trouble with the byte buffer.
uint32_t Pixel32(const BASEIMAGE& image, int x, int y) {
    uint32_t v;
    std::memcpy(&v, image.pixels + y * image.pitch + x * 4, 4);
    return v;
}

struct Rgba {
    int r, g, b, a;
};
Rgba Read(BASEIMAGE* image, int x, int y) {
    // Starts at -1, which no 8-bit channel can hold, so a channel that was not written shows up in
    // the comparison.
    Rgba c{-1, -1, -1, -1};
    EXPECT_EQ(ReadPixel(image, x, y, &c.r, &c.g, &c.b, &c.a), 0);
    return c;
}

TEST(BaseImage, CreateAndPixelAccess) {
    OwnedImage image;
    ASSERT_EQ(CreateARGB8Image(5, 3, image.get()), 0);
    EXPECT_EQ(image->pitch, 20);
    ASSERT_EQ(WritePixel(image.get(), 4, 2, 10, 20, 30, 40), 0);
    // Alpha is the top byte, then red, green and blue: 40, 10, 20, 30 are 0x28, 0x0A, 0x14, 0x1E.
    EXPECT_EQ(Pixel32(image.image, 4, 2), 0x280A141Eu);
    Rgba c = Read(image.get(), 4, 2);
    EXPECT_EQ(c.r, 10);
    EXPECT_EQ(c.a, 40);
    int r;
    // For a width of 5 the last valid x is 4. Coordinates outside the image are refused, not
    // clamped.
    EXPECT_EQ(ReadPixel(image.get(), 5, 0, &r, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ReadPixel(image.get(), 0, -1, &r, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(WritePixel(image.get(), 0, 3, 0, 0, 0, 0), -1);

    // A format's pitch is rounded to 4 bytes.
    OwnedImage rgb;
    COLORFORMAT full;
    MakeFullColorFormat(&full);
    ASSERT_EQ(CreateImageLike(5, 2, &full, rgb.get()), 0);
    // Five pixels of three bytes take 15, rounded up to 16.
    EXPECT_EQ(rgb->pitch, 16);
    EXPECT_EQ(CreateARGB8Image(0, 4, rgb.get()), -1);
    EXPECT_EQ(rgb->pixels, nullptr);
    EXPECT_EQ(CreateARGB8Image(70000, 70000, rgb.get()), -1);  // beyond the int range
}

TEST(BaseImage, FloatChannelPixels) {
    COLORFORMAT half4;
    // Four channels of 16-bit floating point, eight bytes a pixel, with no colour masks.
    CreateColorFormat(&half4, 0, 0, 0, 0, 0, 4, 16, 1);
    OwnedImage image;
    ASSERT_EQ(CreateImageLike(2, 2, &half4, image.get()), 0);
    ASSERT_EQ(WritePixel(image.get(), 1, 1, 255, 0, 51, 255), 0);
    uint16_t halves[4];
    // Pixel (1, 1) starts one pitch down and eight bytes in.
    std::memcpy(halves, image->pixels + image->pitch + 8, 8);
    // 0x3C00 is 1.0 in half precision, so the 0 to 255 range is stored as 0 to 1.
    EXPECT_EQ(halves[0], 0x3C00);
    EXPECT_EQ(halves[1], 0);
    Rgba c = Read(image.get(), 1, 1);
    EXPECT_EQ(c.r, 255);
    // 51 / 255 is 0.2, which half precision cannot hold exactly, so the value read back may be off
    // by one.
    EXPECT_NEAR(c.b, 51, 1);
}

TEST(BaseImage, FillImageRectClipsToTheImage) {
    OwnedImage image;
    ASSERT_EQ(CreateXRGB8Image(6, 4, image.get()), 0);
    // Alpha 0 is passed, yet the pixels below read 0xFF000000: this format keeps its unused top
    // byte at ones.
    ASSERT_EQ(FillImage(image.get(), 0, 0, 0, 0), 0);
    // Columns -5 to 94 are cut to 0 to 5, and rows 1 and 2 are filled.
    EXPECT_EQ(FillImageRect(image.get(), -5, 1, 100, 2, 255, 0, 0, 0), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(Pixel32(image.image, x, y), (y == 1 || y == 2) ? 0xFFFF0000u : 0xFF000000u) << x << "," << y;
    struct Refused {
        int x, y, w, h;
    };
    // Rectangles that cover no pixel are refused. The last one spans columns -3 to -1 and so ends
    // just before the image.
    for (Refused c : {Refused{6, 0, 1, 1}, Refused{0, 4, 1, 1}, Refused{0, 0, 0, 1}, Refused{0, 0, 1, -1},
                      Refused{-3, 0, 3, 1}})
        EXPECT_EQ(FillImageRect(image.get(), c.x, c.y, c.w, c.h, 1, 1, 1, 1), -1) << c.x << "," << c.y;
    // The 9 x 9 area is cut to the single corner pixel. Unlike a fill, clearing zeroes the unused
    // byte as well.
    EXPECT_EQ(ClearImageRect(image.get(), 5, 3, 9, 9), 0);
    EXPECT_EQ(Pixel32(image.image, 5, 3), 0u);
    EXPECT_EQ(Pixel32(image.image, 4, 3), 0xFF000000u);

    // One-byte images take the red value in every byte.
    OwnedImage grey;
    COLORFORMAT palette;
    MakeGrayPaletteFormat(&palette);
    ASSERT_EQ(CreateImageLike(3, 3, &palette, grey.get()), 0);
    FillImage(grey.get(), 77, 1, 2, 3);
    EXPECT_EQ(grey->pixels[grey->pitch * 2 + 2], 77);
}

TEST(BaseImage, SubImageViewSharesPixels) {
    OwnedImage image;
    ASSERT_EQ(CreateARGB8Image(8, 8, image.get()), 0);
    // A plain BASEIMAGE, not an OwnedImage: the view borrows the pixels, and freeing it too would
    // release them twice.
    BASEIMAGE view;
    // The arguments are left, top, right and bottom, with right and bottom exclusive: 6 - 2 is 4
    // wide and 8 - 3 is 5 high.
    ASSERT_EQ(SubImageView(2, 3, 6, 8, image.get(), &view), 0);
    EXPECT_EQ(view.width, 4);
    EXPECT_EQ(view.height, 5);
    EXPECT_EQ(view.pixels, image->pixels + 2 * 4 + 3 * image->pitch);
    WritePixel(&view, 0, 0, 1, 2, 3, 4);
    EXPECT_EQ(Read(image.get(), 2, 3).g, 2);
    // A view that reaches outside is refused and not clipped, unlike a fill; so is an empty one
    // with left equal to right.
    EXPECT_EQ(SubImageView(0, 0, 9, 8, image.get(), &view), -1);
    EXPECT_EQ(SubImageView(3, 0, 3, 8, image.get(), &view), -1);
    EXPECT_EQ(SubImageView(-1, 0, 3, 8, image.get(), &view), -1);
}

TEST(BaseImage, MirrorAndHalfTurn) {
    OwnedImage image;
    ASSERT_EQ(CreateARGB8Image(3, 3, image.get()), 0);
    // Each pixel stores its own coordinates in red and green, so its origin can be read after a
    // move.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) WritePixel(image.get(), x, y, x, y, 0, 255);
    ASSERT_EQ(MirrorImageRows(image.get()), 0);
    EXPECT_EQ(Read(image.get(), 0, 1).r, 2);
    EXPECT_EQ(Read(image.get(), 1, 1).r, 1);
    // A second mirror restores the first order, so the half turn below starts from the original
    // picture.
    ASSERT_EQ(MirrorImageRows(image.get()), 0);
    ASSERT_EQ(RotateImageHalfTurn(image.get()), 0);
    // Every pixel moves to (w-1-x, h-1-y), the middle row of an odd height included.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            Rgba c = Read(image.get(), x, y);
            EXPECT_EQ(c.r, 2 - x);
            EXPECT_EQ(c.g, 2 - y);
        }
    // A zeroed image has no pixels to reorder and is refused.
    BASEIMAGE empty{};
    EXPECT_EQ(MirrorImageRows(&empty), -1);
}

TEST(BaseImage, CheckImageAlpha) {
    OwnedImage image;
    ASSERT_EQ(CreateARGB8Image(4, 2, image.get()), 0);
    FillImage(image.get(), 9, 9, 9, 255);
    // The results are 0 for a format without alpha, 1 when each pixel is opaque, 2 when alpha is
    // either 0 or 255, and 3 as soon as one value lies between. The two writes below step the same
    // image from 1 to 2 to 3.
    EXPECT_EQ(CheckImageAlpha(image.get()), 1);
    WritePixel(image.get(), 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(CheckImageAlpha(image.get()), 2);
    WritePixel(image.get(), 3, 0, 0, 0, 0, 128);
    EXPECT_EQ(CheckImageAlpha(image.get()), 3);
    OwnedImage xrgb;
    ASSERT_EQ(CreateXRGB8Image(2, 2, xrgb.get()), 0);
    EXPECT_EQ(CheckImageAlpha(xrgb.get()), 0);
    // Palette images classify through their entries' alpha.
    COLORFORMAT palette;
    MakeGrayPaletteFormat(&palette);
    // The grey palette format is given an alpha channel by hand, because without one the image
    // would be classified as having no alpha.
    palette.alphaMask = 0xFF000000;
    palette.alphaBits = 8;
    palette.alphaShift = 24;
    for (auto& e : palette.palette) e.alpha = 255;
    palette.palette[5].alpha = 0;
    OwnedImage indexed;
    ASSERT_EQ(CreateImageLike(2, 1, &palette, indexed.get()), 0);
    // Entry 4 is opaque and entry 5 transparent, so these two pixels together give class 2.
    indexed->pixels[0] = 4;
    indexed->pixels[1] = 5;
    EXPECT_EQ(CheckImageAlpha(indexed.get()), 2);
    BASEIMAGE block{};
    // Block-compressed pixels cannot be read one by one, so the check refuses them.
    block.format.blockFormat = 1;
    EXPECT_EQ(CheckImageAlpha(&block), -1);
}

TEST(BaseImage, ImageDataSize) {
    BASEIMAGE image{};
    MakeARGB8Format(&image.format);
    image.format.blockFormat = 1;
    image.width = image.height = 256;
    image.mipLevels = 3;
    // Block format 1 takes 8 bytes for each 4 x 4 block: 64 * 64 * 8 = 32768, then a quarter of
    // that for each smaller level.
    EXPECT_EQ(ImageDataSize(&image), 32768 + 8192 + 2048);
    image.format.blockFormat = 5;
    image.mipLevels = 0;
    // Format 5 takes 16 bytes a block, so 64 * 64 * 16. A level count of 0 is treated as one
    // level.
    EXPECT_EQ(ImageDataSize(&image), 65536);
    // Small levels still hold one whole block.
    image.width = image.height = 4;
    image.mipLevels = 3;
    // Levels of 4 x 4, 2 x 2 and 1 x 1 pixels occupy one 16-byte block each.
    EXPECT_EQ(ImageDataSize(&image), 48);
    // An unknown block format has no block size, so the result is -1.
    image.format.blockFormat = 9;
    EXPECT_EQ(ImageDataSize(&image), -1);
    BASEIMAGE plain{};
    MakeARGB8Format(&plain.format);
    plain.width = 8;
    plain.height = 4;
    // Wider than the 32 bytes that eight pixels need; the size follows the pitch, 40 * 4, and not
    // the width.
    plain.pitch = 40;
    EXPECT_EQ(ImageDataSize(&plain), 160);
}

TEST(BaseImage, MaxPaletteIndexUsed) {
    COLORFORMAT palette;
    MakeGrayPaletteFormat(&palette);
    OwnedImage indexed;
    ASSERT_EQ(CreateImageLike(3, 2, &palette, indexed.get()), 0);
    // Clears the padding too, so the only nonzero bytes are the two set below.
    std::memset(indexed->pixels, 0, indexed->pitch * 2);
    // The last pixel of the last row, so a scan that stops early would miss it.
    indexed->pixels[indexed->pitch + 2] = 41;
    indexed->pixels[3] = 200;  // row padding is not a pixel
    EXPECT_EQ(MaxPaletteIndexUsed(indexed.get()), 41);
    OwnedImage argb;
    ASSERT_EQ(CreateARGB8Image(1, 1, argb.get()), 0);
    // An image without a palette has no indexes to report.
    EXPECT_EQ(MaxPaletteIndexUsed(argb.get()), -1);
}

// ConvertPixelsBlit between every pair of common layouts agrees with ReadPixel followed by
// WritePixel to within the narrower format's precision.
TEST(BaseImage, ConvertPixelsBlitAgreesWithPixelAccess) {
    std::vector<COLORFORMAT> formats(7);
    MakeARGB8Format(&formats[0]);
    MakeXRGB8Format(&formats[1]);
    MakeFullColorFormat(&formats[2]);
    // The two 16-bit layouts sit at positions 3 and 4, which the tolerance below relies on;
    // position 1 is checked for its unused byte. Changing the order means changing those tests.
    CreateColorFormat(&formats[3], 16, 0xF800, 0x07E0, 0x001F, 0);
    CreateColorFormat(&formats[4], 16, 0x7C00, 0x03E0, 0x001F, 0x8000);
    CreateColorFormat(&formats[5], 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
    MakeGrayPaletteFormat(&formats[6]);
    const int w = 13, h = 5;
    for (size_t si = 0; si < formats.size(); ++si) {
        OwnedImage source;
        ASSERT_EQ(CreateImageLike(w, h, &formats[si], source.get()), 0);
        // The steps keep red and green in range without wrapping (12 * 19 = 228, 4 * 50 = 200).
        // Alpha is only 0 or 255, so the one-bit alpha of the 1-5-5-5 layout can hold it.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) WritePixel(source.get(), x, y, x * 19 % 256, y * 50, (x * y * 7) % 256, x % 2 ? 255 : 0);
        for (size_t di = 0; di < formats.size(); ++di) {
            SCOPED_TRACE(testing::Message() << "source " << si << " dest " << di);
            OwnedImage blitted, reference;
            ASSERT_EQ(CreateImageLike(w, h, &formats[di], blitted.get()), 0);
            ASSERT_EQ(CreateImageLike(w, h, &formats[di], reference.get()), 0);
            ASSERT_EQ(BlitImage(0, 0, w, h, 0, 0, blitted.get(), source.get()), 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The reference starts from what the source really stores, not from the
                    // pattern, so precision lost when writing the source affects both results
                    // alike.
                    Rgba c = Read(source.get(), x, y);
                    WritePixel(reference.get(), x, y, c.r, c.g, c.b, c.a);
                }
            // Five bits give 32 levels, 8 apart in the 0 to 255 range, so conversions with a
            // 16-bit format on either side may differ by one level.
            int tolerance = (si >= 3 && si <= 4) || (di >= 3 && di <= 4) ? 8 : 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    Rgba got = Read(blitted.get(), x, y), want = Read(reference.get(), x, y);
                    ASSERT_NEAR(got.r, want.r, tolerance) << x << "," << y;
                    ASSERT_NEAR(got.g, want.g, tolerance) << x << "," << y;
                    ASSERT_NEAR(got.b, want.b, tolerance) << x << "," << y;
                    // Alpha is compared only when both formats carry it; when the destination has
                    // none there is nothing to compare.
                    if (formats[di].alphaMask && formats[si].alphaMask) {
                        ASSERT_NEAR(got.a, want.a, tolerance) << x << "," << y;
                    } else if (formats[di].alphaMask) {
                        ASSERT_EQ(got.a, 255) << "alpha from a source without alpha is opaque";
                    }
                }
            // Unused destination bits are ones.
            if (di == 1) {
                EXPECT_EQ(Pixel32(blitted.image, 3, 2) >> 24, 0xFFu);
            }
        }
    }
}

TEST(BaseImage, BlitClipsBothImages) {
    OwnedImage dest, source;
    ASSERT_EQ(CreateARGB8Image(4, 4, dest.get()), 0);
    ASSERT_EQ(CreateARGB8Image(3, 3, source.get()), 0);
    FillImage(dest.get(), 0, 0, 0, 0);
    FillImage(source.get(), 255, 255, 255, 255);
    WritePixel(source.get(), 1, 1, 10, 20, 30, 40);
    // Negative destination origin: moves the source origin along; right edge cut to 4.
    ASSERT_EQ(BlitImage(-1, 2, 10, 10, 0, 0, dest.get(), source.get()), 0);
    // Destination column 0 takes source column 1, so two columns of the three-wide source remain.
    // Rows 2 and 3 take source rows 0 and 1, which puts the marked source pixel (1, 1) at (0, 3).
    EXPECT_EQ(Pixel32(dest.image, 0, 2), 0xFFFFFFFFu);
    EXPECT_EQ(Pixel32(dest.image, 0, 3), 0x280A141Eu);
    // Column 2 would need source column 3, which does not exist, so it keeps its old value.
    EXPECT_EQ(Pixel32(dest.image, 2, 2), 0u);
    EXPECT_EQ(Pixel32(dest.image, 0, 1), 0u);
    // A copy clipped away entirely is a success, whereas a fill that covers nothing is refused.
    EXPECT_EQ(BlitImage(5, 0, 2, 2, 0, 0, dest.get(), source.get()), 0);  // nothing left
}

TEST(BaseImage, ColorKeyAndAlphaSource) {
    COLORFORMAT rgb, argb, grey;
    MakeFullColorFormat(&rgb);
    MakeARGB8Format(&argb);
    MakeGrayPaletteFormat(&grey);
    const uint8_t source[3 * 3] = {0x00, 0xFF, 0x00, 0x10, 0x20, 0x30, 0x00, 0xFF, 0x00};  // B, G, R
    uint32_t dest[3] = {0x11111111, 0x22222222, 0x33333333};
    ASSERT_EQ(ConvertPixelsBlit(reinterpret_cast<uint8_t*>(dest), 12, &argb, source, 9, &rgb, 3, 1, nullptr, 0,
                                nullptr, CONVERT_BLIT_COLOR_KEY, 0x00FF00),
              0);
    // With the colour key flag a matching pixel is still written, but with alpha 0; the other
    // pixel becomes opaque.
    EXPECT_EQ(dest[0], 0x0000FF00u);
    EXPECT_EQ(dest[1], 0xFF302010u);
    uint32_t kept[3] = {0x11111111, 0x22222222, 0x33333333};
    ConvertPixelsBlit(reinterpret_cast<uint8_t*>(kept), 12, &argb, source, 9, &rgb, 3, 1, nullptr, 0, nullptr,
                      CONVERT_BLIT_TRANSPARENT, 0x00FF00);
    // With the transparent flag a matching pixel is skipped, so the destination keeps its earlier
    // value.
    EXPECT_EQ(kept[0], 0x11111111u);
    EXPECT_EQ(kept[2], 0x33333333u);
    const uint8_t alpha[3] = {7, 128, 250};
    // Alpha now comes from a separate one-byte image with a pitch of 3, while the colours still
    // come from the source: 128 becomes the 0x80 on top of 302010.
    ConvertPixelsBlit(reinterpret_cast<uint8_t*>(dest), 12, &argb, source, 9, &rgb, 3, 1, alpha, 3, &grey);
    EXPECT_EQ(dest[0] >> 24, 7u);
    EXPECT_EQ(dest[1], 0x80302010u);
}

TEST(BaseImage, PaletteReindexAndFourBitPacking) {
    COLORFORMAT a, b;
    // Zeroed first, so that fields and entries which nobody sets do not hold leftover stack data.
    std::memset(&a, 0, sizeof(a));
    std::memset(&b, 0, sizeof(b));
    MakePaletteFormat(&a);
    MakePaletteFormat(&b);
    a.palette[1] = {0, 0, 255, 0};
    a.palette[2] = {0, 255, 0, 0};
    b.palette[7] = {0, 255, 0, 0};
    // Slightly off the source's 255 on purpose: there is no exact match, so index 1 has to find
    // the nearest entry, 9. Index 2 matches entry 7 exactly.
    b.palette[9] = {0, 0, 250, 0};
    const uint8_t source[4] = {1, 2, 0, 2};
    uint8_t dest[4] = {};
    ASSERT_EQ(ConvertPixelsBlit(dest, 4, &b, source, 4, &a, 4, 1), 0);
    EXPECT_EQ(dest[0], 9);
    EXPECT_EQ(dest[1], 7);
    EXPECT_EQ(dest[2], 0);
    // Into 4 bits: two pixels a byte, the second in the high nibble.
    COLORFORMAT nibble = a;
    // The colours are the same as in the source palette, so the indexes stay as they are and only
    // the packing changes.
    nibble.bitsPerPixel = 4;
    nibble.paletteMax = 15;
    uint8_t packed[2] = {};
    ASSERT_EQ(ConvertPixelsBlit(packed, 2, &nibble, source, 4, &a, 4, 1), 0);
    // Pixels 1 and 2 give 1 | 2 << 4 = 0x21, and pixels 0 and 2 give 0x20.
    EXPECT_EQ(packed[0], 0x21);
    EXPECT_EQ(packed[1], 0x20);
}

TEST(BaseImage, ScaleBlit) {
    OwnedImage source, dest;
    ASSERT_EQ(CreateARGB8Image(2, 2, source.get()), 0);
    ASSERT_EQ(CreateARGB8Image(4, 4, dest.get()), 0);
    WritePixel(source.get(), 0, 0, 0, 0, 0, 255);
    WritePixel(source.get(), 1, 0, 200, 0, 0, 255);
    WritePixel(source.get(), 0, 1, 0, 200, 0, 255);
    WritePixel(source.get(), 1, 1, 200, 200, 0, 255);
    ASSERT_EQ(ScaleBlitImage(0, 0, 2, 2, source.get(), 0, 0, 4, 4, dest.get(), 0), 0);
    // With the last argument 0 the nearest source pixel is taken: destination columns 0 and 1 come
    // from source column 0, and columns 2 and 3 from column 1.
    EXPECT_EQ(Read(dest.get(), 1, 1).r, 0);
    EXPECT_EQ(Read(dest.get(), 2, 1).r, 200);
    EXPECT_EQ(Read(dest.get(), 3, 3).g, 200);
    ASSERT_EQ(ScaleBlitImage(0, 0, 2, 2, source.get(), 0, 0, 4, 4, dest.get(), 1), 0);
    // Halfway between the two columns; the right column repeats at the edge.
    EXPECT_NEAR(Read(dest.get(), 1, 0).r, 100, 2);
    // Column 3 maps to 1.5 in the source, past the last column centre, so both neighbours are
    // column 1 and the value stays 200. Column 1 maps to 0.5 and gives (0 + 200) / 2.
    EXPECT_NEAR(Read(dest.get(), 3, 0).r, 200, 2);
    EXPECT_NEAR(Read(dest.get(), 1, 1).g, 100, 2);
    // Scaling does not clip: a source area wider than the image is refused, and so is a
    // destination with no width.
    EXPECT_EQ(ScaleBlitImage(0, 0, 3, 2, source.get(), 0, 0, 4, 4, dest.get(), 0), -1);
    EXPECT_EQ(ScaleBlitImage(0, 0, 2, 2, source.get(), 2, 2, 2, 4, dest.get(), 0), -1);
}

TEST(BaseImage, HalfScaleBlit) {
    COLORFORMAT argb, r5g6b5;
    MakeARGB8Format(&argb);
    CreateColorFormat(&r5g6b5, 16, 0xF800, 0x07E0, 0x001F, 0);
    const uint32_t source[4] = {0xFF000000, 0xFF040000, 0x00000008, 0x00080000};  // 2 x 2
    uint32_t dest = 0;
    ASSERT_EQ(HalfScaleBlit(reinterpret_cast<uint8_t*>(&dest), 4, reinterpret_cast<const uint8_t*>(source), 8, 0, 0, 0,
                            0, 2, 2, &argb),
              0);
    // Each channel is the truncated mean of four pixels: alpha 510 / 4 = 127 (0x7F), red (4 + 8) /
    // 4 = 3, blue 8 / 4 = 2.
    EXPECT_EQ(dest, 0x7F030002u);
    // One pixel high: pairs averaged.
    uint32_t row = 0;
    ASSERT_EQ(HalfScaleBlit(reinterpret_cast<uint8_t*>(&row), 4, reinterpret_cast<const uint8_t*>(source), 8, 0, 0, 0,
                            0, 2, 1, &argb),
              0);
    // Only the first row counts: red 4 / 2 = 2 and alpha stays 255.
    EXPECT_EQ(row, 0xFF020000u);
    // An odd width leaves a column without a partner and is refused; so is the three-byte format
    // below.
    EXPECT_EQ(HalfScaleBlit(reinterpret_cast<uint8_t*>(&dest), 4, reinterpret_cast<const uint8_t*>(source), 8, 0, 0, 0,
                            0, 3, 2, &argb),
              -1);
    COLORFORMAT rgb;
    MakeFullColorFormat(&rgb);
    EXPECT_EQ(HalfScaleBlit(reinterpret_cast<uint8_t*>(&dest), 4, reinterpret_cast<const uint8_t*>(source), 8, 0, 0, 0,
                            0, 2, 2, &rgb),
              -1);
    const uint16_t small[2] = {0xF800, 0x0000};
    uint16_t half = 0;
    ASSERT_EQ(HalfScaleBlit(reinterpret_cast<uint8_t*>(&half), 2, reinterpret_cast<const uint8_t*>(small), 4, 0, 0, 0,
                            0, 2, 1, &r5g6b5),
              0);
    // Red 31 halves to 15 in its five bits, and 15 << 11 is 0x7800. Channels must be averaged
    // apart, or bits would run into the neighbour.
    EXPECT_EQ(half, 0x7800);
}

TEST(BaseImage, DecompressBlocks) {
    // BC1: red and blue endpoints; red > blue as 5-6-5 values selects four colours.
    const uint8_t bc1[8] = {0x00, 0xF8, 0x1F, 0x00, 0b11100100, 0, 0, 0xFF};
    // A writable copy, because the image holds a pointer to non-const pixels.
    uint8_t bc1Storage[8];
    std::memcpy(bc1Storage, bc1, 8);
    BASEIMAGE image{};
    MakeARGB8Format(&image.format);
    image.format.blockFormat = 1;
    image.width = image.height = 4;
    image.pixels = bc1Storage;
    // On success the image points at newly decoded pixels instead of the stack array, which is why
    // it can be freed further down.
    ASSERT_EQ(DecompressBlockImage(&image, 0), 0);
    EXPECT_EQ(image.format.blockFormat, 0);
    EXPECT_EQ(image.pitch, 16);
    EXPECT_EQ(Pixel32(image, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(Pixel32(image, 1, 0), 0xFF0000FFu);
    // The blends are made per channel: 2 * 255 / 3 = 170 (0xAA) for red and 255 / 3 = 85 (0x55)
    // for blue.
    EXPECT_EQ(Pixel32(image, 2, 0), 0xFFAA0055u);  // two thirds red
    EXPECT_EQ(Pixel32(image, 3, 0), 0xFF5500AAu);
    EXPECT_EQ(Pixel32(image, 0, 3), 0xFF5500AAu);
    FreeBaseImage(&image);

    // Three-colour mode: the fourth entry is transparent black.
    const uint8_t bc1Transparent[8] = {0x1F, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};
    BASEIMAGE three{};
    MakeARGB8Format(&three.format);
    three.format.blockFormat = 1;
    three.width = three.height = 4;
    std::vector<uint8_t> storage(bc1Transparent, bc1Transparent + 8);
    three.pixels = storage.data();
    ASSERT_EQ(DecompressBlockImage(&three, 0), 0);
    EXPECT_EQ(Pixel32(three, 2, 2), 0u);
    FreeBaseImage(&three);

    // DXT5 alpha: eight levels between 255 and 0; index 2 everywhere is (6 * 255 + 0) / 7.
    uint8_t dxt5[16] = {255, 0, 0x92, 0x24, 0x49, 0x92, 0x24, 0x49, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    BASEIMAGE five{};
    MakeARGB8Format(&five.format);
    five.format.blockFormat = 5;
    five.width = five.height = 4;
    five.pixels = dxt5;
    ASSERT_EQ(DecompressBlockImage(&five, 0), 0);
    // 1530 / 7 is 218.57, and the fraction is dropped.
    EXPECT_EQ(Pixel32(five, 0, 0) >> 24, 218u);
    EXPECT_EQ(Pixel32(five, 0, 0) & 0xFFFFFF, 0xFFFFFFu);
    FreeBaseImage(&five);

    // DXT3 explicit alpha: nibble 0x8 of pixel 0 is 0x88.
    uint8_t dxt3[16] = {0x08, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    BASEIMAGE explicitAlpha{};
    MakeARGB8Format(&explicitAlpha.format);
    explicitAlpha.format.blockFormat = 3;
    // Smaller than a block, yet the data still holds a whole one; the result keeps the 2 x 2 size
    // and drops the other pixels.
    explicitAlpha.width = 2;
    explicitAlpha.height = 2;
    explicitAlpha.pixels = dxt3;
    ASSERT_EQ(DecompressBlockImage(&explicitAlpha, 0), 0);
    EXPECT_EQ(explicitAlpha.width, 2);
    // A 4-bit alpha is repeated into both halves of the byte, so 8 becomes 0x88 and 0 stays 0.
    EXPECT_EQ(Pixel32(explicitAlpha, 0, 0), 0x88000000u);
    EXPECT_EQ(Pixel32(explicitAlpha, 1, 0), 0x00000000u);
    FreeBaseImage(&explicitAlpha);

    BASEIMAGE bc7{};
    bc7.format.blockFormat = 6;
    bc7.width = bc7.height = 4;
    // Borrowed only to give the image some pixels. The format is refused, so nothing is allocated
    // and there is nothing to free.
    bc7.pixels = dxt3;
    EXPECT_EQ(DecompressBlockImage(&bc7, 0), -1);
}

TEST(BaseImage, PremultiplyAlpha) {
    OwnedImage image;
    COLORFORMAT a4r4g4b4;
    CreateColorFormat(&a4r4g4b4, 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
    ASSERT_EQ(CreateImageLike(2, 1, &a4r4g4b4, image.get()), 0);
    const uint16_t pixels[2] = {0x8FFF, 0xF0F0};
    std::memcpy(image->pixels, pixels, 4);
    ASSERT_EQ(PremultiplyAlphaImage(image.get()), 0);
    // The two-byte source is replaced by a four-byte image, since the products need more than four
    // bits a channel.
    EXPECT_EQ(image->format.pixelBytes, 4);
    // Alpha 8 widens to 0x88 = 136, and each colour becomes 240 * 136 / 255 = 128 = 0x80. The
    // second pixel has full alpha, so its green stays 0xF0.
    EXPECT_EQ(Pixel32(image.image, 0, 0), 0x88808080u);  // colours widen by shifts: 0xF becomes 0xF0
    EXPECT_EQ(Pixel32(image.image, 1, 0), 0xFF00F000u);
    OwnedImage opaque;
    ASSERT_EQ(CreateXRGB8Image(1, 1, opaque.get()), 0);
    FillImage(opaque.get(), 10, 20, 30, 0);
    ASSERT_EQ(PremultiplyAlphaImage(opaque.get()), 0);
    // Without an alpha channel the colours are left alone and the top byte is ones, whatever alpha
    // the fill was given.
    EXPECT_EQ(Pixel32(opaque.image, 0, 0), 0xFF0A141Eu);
}

TEST(BaseImage, YuvConversions) {
    // Two pixels of YUY2: Y 0 and 255 with neutral chroma, then saturated red chroma.
    const uint8_t yuy2[8] = {0, 128, 255, 128, 76, 85, 76, 255};
    uint8_t out[4 * 4];
    ASSERT_EQ(YuvToXRGB(YUV_YUY2, yuy2, 2, 2, out, 8), 0);
    // The output is four bytes a pixel in the order blue, green, red and a byte of ones, with a
    // pitch of 8 here.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[4], 255);
    EXPECT_EQ(out[6], 255);
    EXPECT_EQ(out[8 + 2], 254);   // red from V = 255: 76 + 1.402 * 127
    // 76 + 1.772 * (85 - 128) comes out slightly below zero.
    EXPECT_EQ(out[8 + 0], 0);     // blue clamps at 0
    // The same picture through every layout gives the same pixels.
    const int w = 4, h = 2;
    uint8_t yPlane[8], uPlane[4], vPlane[4];
    for (int i = 0; i < 8; ++i) yPlane[i] = static_cast<uint8_t>(30 * i);
    for (int i = 0; i < 4; ++i) {
        uPlane[i] = static_cast<uint8_t>(60 + 40 * i);
        vPlane[i] = static_cast<uint8_t>(200 - 30 * i);
    }
    // Chroma per 2 x 1 pixels (packed), resampled for the planar layouts from pixel pairs of row 0.
    uint8_t packed[16];
    // Both rows get the same chroma. The planar layouts keep one chroma pair for each 2 x 2
    // pixels, so rows with different chroma could not be the same picture there.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            uint8_t* p = packed + y * w * 2 + x * 2;
            p[0] = yPlane[y * w + x];
            p[1] = uPlane[x / 2];
            p[2] = yPlane[y * w + x + 1];
            p[3] = vPlane[x / 2];
        }
    // Eight Y bytes and four chroma bytes, one and a half bytes a pixel.
    uint8_t nv12[12], yv12[12];
    std::memcpy(nv12, yPlane, 8);
    std::memcpy(yv12, yPlane, 8);
    for (int i = 0; i < 2; ++i) {
        // NV12 alternates U and V, while YV12 stores the V values first and then the U values.
        // Swapping the two would exchange the red and blue shifts.
        nv12[8 + 2 * i] = uPlane[i];
        nv12[9 + 2 * i] = vPlane[i];
        yv12[8 + i] = vPlane[i];
        yv12[10 + i] = uPlane[i];
    }
    uint8_t a[32], b[32], c[32];
    ASSERT_EQ(YuvToXRGB(YUV_YUY2, packed, w, h, a, 16), 0);
    ASSERT_EQ(YuvToXRGB(YUV_NV12, nv12, w, h, b, 16), 0);
    ASSERT_EQ(YuvToXRGB(YUV_YV12, yv12, w, h, c, 16), 0);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    EXPECT_EQ(std::memcmp(a, c, 32), 0);
    // Planes: the Y plane and interleaved U, V.
    uint8_t planes[16];
    ASSERT_EQ(YuvToPlanes(YUV_YV12, yv12, w, h, planes), 0);
    // The plane output has the same arrangement as NV12, so that buffer serves as the expected
    // result.
    EXPECT_EQ(std::memcmp(planes, nv12, 12), 0);
    uint8_t packedPlanes[16];
    ASSERT_EQ(YuvToPlanes(YUV_YUY2, packed, w, h, packedPlanes), 0);
    EXPECT_EQ(std::memcmp(packedPlanes, yPlane, 8), 0);
    EXPECT_EQ(packedPlanes[8], uPlane[0]);
    EXPECT_EQ(packedPlanes[9], vPlane[0]);
    // Packed input has chroma for each row, so the planes need 8 bytes of Y and 8 of chroma,
    // against 12 in all for the planar layouts.
    EXPECT_EQ(YuvPlanesSize(YUV_YUY2, w, h), 16);
    // Chroma is shared by pairs of pixels, so an odd width is refused.
    EXPECT_EQ(YuvToXRGB(YUV_NV12, nv12, 3, 2, a, 16), -1);
}

}  // namespace
