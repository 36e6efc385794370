// Font handles, the glyph cache and string drawing, read back from the software draw target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FontTestSupport.h"
#include "QvTestSupport.h"
#include "engine/char/QvChar.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvHandle.h"
#include "engine/system/QvSystem.h"
#include "engine/core/QvThread.h"
#include "engine/font/QvFont.h"
#include "engine/font/QvFontGraphics.h"
#include "engine/font/QvFontLocal.h"
#include "engine/window/QvWindow.h"

namespace {

using fonttest::AdvanceOf;
using fonttest::GlyphPixels;

// Checks font code in two ways. The size, edge and built-in bitmap functions run without an engine
// and are compared with worked values or a slow reference result. The other tests start the engine
// for each test, let it draw into a 320 x 120 buffer in memory, and compare that buffer, the font
// record and its glyph cache with what the settings imply. Fonts are reached by integer handles,
// so many tests look a handle up again after an operation to see whether it still resolves. Tests
// that change the default size, the cache count or the fontconfig setting put them back, because
// these are shared by the whole process.
constexpr int kWidth = 320, kHeight = 120;
constexpr unsigned kWhite = 0xFFFFFFFFu;

// ============================================================================================
// sizes and capacities (no engine needed)
// ============================================================================================
TEST(FontCacheSizes, CellSideRoundsWidthToEightAndHeightToEven) {
    // The side is the larger of the rounded width and the rounded height, with the edge added on
    // both sides before rounding. For 12 x 25 with edge 2 the glyph needs 16 x 29: the width stays
    // 16, the height becomes 30, so the side is 30. For 9 x 17 the height wins as well, 18 against
    // 16.
    struct Case {
        int maxWidth, cellHeight, edge, side;
    } cases[] = {{20, 17, 0, 24}, {9, 17, 0, 18}, {20, 17, 1, 24}, {12, 25, 2, 30}, {1, 1, 0, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(FontCellSide(c.maxWidth, c.cellHeight, c.edge), c.side) << c.maxWidth << "x" << c.cellHeight << " edge " << c.edge;
}

TEST(FontCacheSizes, MemoryCapacityFollowsTheCellAreaWithinLimits) {
    // With count 0 the capacity is 0x50000 divided by the cell's area: side 16 gives 327680 / 256
    // = 1280 cells. The result is held between 20 and 2024, so side 512 (one cell by area) is
    // raised to 20 and side 4 (20480 cells) is cut to 2024. A set count replaces the area rule but
    // keeps the minimum, so 5 becomes 20.
    struct Case {
        int side, count, capacity;
    } cases[] = {{16, 0, 0x50000 / 256}, {24, 0, 0x50000 / 576}, {512, 0, 20}, {4, 0, 2024}, {16, 5, 20}, {16, 300, 300}};
    for (const Case& c : cases) EXPECT_EQ(FontMemoryCacheCapacity(c.side, c.count), c.capacity) << c.side << " " << c.count;
}

TEST(FontCacheSizes, TextureCacheDoublesUntilItCoversTheScreenShare) {
    // In the first row 85 % of 640 x 480 is 261120 pixels; 512 x 512 has 262144 and is just
    // enough, giving 1024 cells of side 16. In the last row the small screen would be covered
    // early, but 256 x 128 holds only 8 cells of side 64, so the texture doubles once more to hold
    // 16.
    struct Case {
        int side, screenW, screenH, maxTexture, edged, count;
        int width, height, capacity;
    } cases[] = {
        {16, 640, 480, 8192, 0, 0, 512, 512, 1024},     // 85 % of the screen reached at 512 x 512
        {32, 640, 480, 8192, 0, 0, 512, 512, 256},
        {16, 640, 480, 256, 1, 0, 128, 256, 128},       // edged: width limited to half the maximum
        {8, 8192, 8192, 8192, 0, 0, 512, 256, 2024},    // more than 2023 cells: stop at 2024
        {16, 640, 480, 8192, 0, 100, 256, 128, 100},    // a set count decides instead of the screen
        {64, 64, 64, 8192, 0, 0, 256, 256, 16},         // at least 10 cells
    };
    for (const Case& c : cases) {
        int width, height, capacity;
        // Width, height and capacity come back through the last three pointers. Capacity can be
        // less than the texture holds: with a set count of 100, 256 x 128 has room for 128 cells
        // but 100 is reported.
        FontTextureCacheSize(c.side, c.screenW, c.screenH, c.maxTexture, c.edged, c.count, &width, &height, &capacity);
        EXPECT_EQ(width, c.width) << "side " << c.side;
        EXPECT_EQ(height, c.height) << "side " << c.side;
        EXPECT_EQ(capacity, c.capacity) << "side " << c.side;
    }
}

// Every edge pixel is the highest coverage within a disc of reach edge^2 + edge around it; the
// glyph has empty rows, a lone pixel at a corner and grey values, so a missing rectangle of
// the disc, a skipped row or a clipped border shows.
TEST(FontEdges, EdgeIsTheHighestCoverageWithinTheDisc) {
    // The pitch is wider than the glyph, so code that steps rows by the width, or reads past it,
    // picks up the 77s and fails the comparison.
    constexpr int kW = 7, kH = 6, kPitch = 9;
    const uint8_t glyph[kH][kPitch] = {
        {255, 0, 0, 0, 0, 0, 0, 77, 77},   // the last two columns lie outside the glyph
        {0, 0, 0, 0, 0, 0, 0, 77, 77},
        {0, 0, 0, 0, 0, 0, 0, 77, 77},
        {0, 0, 40, 200, 40, 0, 0, 77, 77},
        {0, 0, 0, 90, 0, 0, 0, 77, 77},
        {0, 0, 0, 0, 0, 0, 130, 77, 77},
    };
    for (int edge = 1; edge <= 5; ++edge) {
        // The grown glyph gains the edge on all four sides. With edge 1 the reach is 2, so a
        // diagonal neighbour (1 + 1) counts and the disc is a full 3 x 3 square; with edge 2 the
        // reach is 6, so (2, 1) at 5 counts and (2, 2) at 8 does not.
        const int w = kW + 2 * edge, h = kH + 2 * edge, reach = edge * edge + edge;
        // The result starts at zero, so places no ink reaches compare equal. The scratch buffer is
        // sized from the grown width, not the glyph's own.
        std::vector<uint8_t> got(w * h, 0), scratch(FontEdgeWorkSize(w)), want(w * h, 0);
        GrowGlyphEdge(&glyph[0][0], kPitch, kW, kH, edge, got.data(), w, scratch.data());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int dy = -edge; dy <= edge; ++dy)
                    for (int dx = -edge; dx <= edge; ++dx) {
                        // Output pixel (edge, edge) lies over glyph pixel (0, 0), hence the shift
                        // by the edge before the disc offset is added.
                        int sx = x - edge + dx, sy = y - edge + dy;
                        if (dx * dx + dy * dy > reach || sx < 0 || sy < 0 || sx >= kW || sy >= kH) continue;
                        want[y * w + x] = std::max(want[y * w + x], glyph[sy][sx]);
                    }
        EXPECT_EQ(got, want) << "edge " << edge;
    }
}

// ============================================================================================
// the engine with a software draw target
// ============================================================================================
class Fonts : public ::testing::Test {
protected:
    // The target is set only once the engine is up. It is given the vector's own storage and a row
    // pitch of kWidth pixels, so the vector must not be resized while the target is in use.
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
        pixels.assign(kWidth * kHeight, 0);
        SetFontSoftwareDrawTarget(pixels.data(), kWidth, kHeight, kWidth);
    }
    // The target is detached while the buffer still exists. The cache count and default size go
    // back to 0 and 16, since some tests change them and others count on those values.
    void TearDown() override {
        SetFontSoftwareDrawTarget(nullptr, 0, 0, 0);
        SetFontCacheCount(0);
        SetDefaultFontSize(16);
        ShutdownEngine();
    }
    // Overwrites in place, so the address given to the draw target stays valid.
    void Clear() { std::fill(pixels.begin(), pixels.end(), 0u); }
    // Counts pixels that are not zero. Ink drawn in black would not be counted, so the tests draw
    // in white or with a red edge.
    int Inked() const {
        int n = 0;
        for (uint32_t p : pixels) n += p != 0;
        return n;
    }
    // Gives null for a handle that no longer resolves; check the result before reading a field
    // when the handle may be gone.
    static FontRecord* Record(int handle) { return LookUpFont(handle); }
    // One value per pixel, row after row, as 0xRRGGBB with the top byte zero: opaque white
    // 0xFFFFFFFF is read back as 0xFFFFFF.
    std::vector<uint32_t> pixels;
};

TEST_F(Fonts, EmptyStringDrawsNothingAndCreatesNoFont) {
    EXPECT_EQ(DrawTextAt(0, 0, "", kWhite), 0);
    EXPECT_EQ(DrawTextAt(0, 0, nullptr, kWhite), 0);
    // The draw must return before it asks for the default font, otherwise an empty string would
    // pay for creating one and leave a live handle.
    EXPECT_EQ(g_FontState.defaultFont, -1);
    EXPECT_EQ(GetHandleManager(HANDLETYPE_FONT)->liveCount, 0);
}

TEST_F(Fonts, FirstDrawCreatesTheDefaultFontWithTheDefaultSettings) {
    ASSERT_EQ(DrawTextAt(0, 0, "A", kWhite), 0);
    FontRecord* font = Record(g_FontState.defaultFont);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->settings.size, 16);
    EXPECT_EQ(font->settings.thickness, 6);
    EXPECT_EQ(font->settings.fontType, FONTTYPE_NORMAL);
    EXPECT_EQ(font->settings.faceName[0], 0) << "the system's default face";
    EXPECT_FALSE(font->builtinBitmap);
    EXPECT_GT(Inked(), 0);
    // The size names the em: the leading correction made the GDI font's em 16 pixels.
    HGDIDC dc = CreateCompatibleDC(nullptr);
    // The previous object is kept so that it can be selected back before the context is deleted;
    // the font belongs to the engine's record and must not stay selected in this context.
    HGDIOBJ old = SelectObject(dc, font->gdiFont);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    EXPECT_NEAR(tm.tmHeight - tm.tmInternalLeading, 16, 1);
    // The cell is one pixel taller than the height GDI reports, while the em check above subtracts
    // the internal leading from that height.
    EXPECT_EQ(font->cellHeight, tm.tmHeight + 1);
    SelectObject(dc, old);
    DeleteDC(dc);

    int first = g_FontState.defaultFont;
    DrawTextAt(0, 0, "B", kWhite);
    EXPECT_EQ(g_FontState.defaultFont, first) << "reused while the settings stay";
    SetDefaultFontSize(20);
    DrawTextAt(0, 0, "B", kWhite);
    // The new handle must differ from the old one, so that a kept copy of the old handle fails its
    // lookup instead of finding the new font.
    EXPECT_NE(g_FontState.defaultFont, first) << "re-created when they change";
    EXPECT_EQ(Record(g_FontState.defaultFont)->settings.size, 20);
    EXPECT_EQ(LookUpFont(first), nullptr);
}

TEST_F(Fonts, FortyFirstFontFailsWithTheHandleLimitMessage) {
    qvtest::LogCapture log;
    std::vector<int> handles;
    // The arguments are the same each time, yet each call must take up a handle of its own;
    // sharing equal fonts would keep the limit from being reached.
    for (int i = 0; i < FONT_MAX_COUNT; ++i) {
        int handle = CreateFontToHandle(nullptr, 12, -1, -1, -1, -1, 0, -1, 0);
        ASSERT_NE(handle, -1) << i;
        handles.push_back(handle);
    }
    EXPECT_EQ(CreateFontToHandle(nullptr, 12, -1, -1, -1, -1, 0, -1, 0), -1);
    // The message carries the limit as a number, so changing FONT_MAX_COUNT also means changing
    // the text expected here.
    EXPECT_NE(log.Text().find("Fontハンドルの数が限界数( 40 )に達していて"), std::string::npos) << log.Text();
    for (int handle : handles) EXPECT_EQ(DeleteFontToHandle(handle), 0);
}

TEST_F(Fonts, InvalidHandleIsLoggedAndRefused) {
    qvtest::LogCapture log;
    int handle = CreateFontToHandle(nullptr, 12, -1, -1, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(DeleteFontToHandle(handle), 0);
    // Three kinds of bad handle: one that was valid until deleted, a number that was not handed
    // out, and the -1 that a failed creation returns. Each draw logs the message once, which gives
    // the count of 3 below.
    for (int bad : {handle, 12345, -1}) EXPECT_EQ(DrawTextWithFont(0, 0, "A", kWhite, bad), -1) << bad;
    EXPECT_EQ(qvtest::CountOccurrences(log.Text(), "フォントハンドル値が異常です"), 3u);
    EXPECT_EQ(CreateFontToHandle(nullptr, 12, -1, 0x44, -1, -1, 0, -1, 0), -1) << "unknown font type";
}

TEST_F(Fonts, OutOfRangeSizesAndLongFaceNamesAreRefusedOrCut) {
    // Size 0 is refused, but -1 selects the default of 16, and an excessive size is cut to 512
    // instead of failing.
    struct Case {
        int size;
        int storedSize;  // -1: refused
    } cases[] = {{0, -1}, {-1, 16}, {100000, 512}, {1, 1}};
    for (const Case& c : cases) {
        int handle = CreateFontToHandle(nullptr, c.size, -1, -1, -1, -1, 0, -1, 0);
        if (c.storedSize < 0) {
            EXPECT_EQ(handle, -1) << c.size;
            continue;
        }
        ASSERT_GE(handle, 0) << c.size;
        EXPECT_EQ(Record(handle)->settings.size, c.storedSize);
        // At size 512 the letter is far larger than the 320 x 120 target, so this also checks that
        // clipping a glyph on several sides still counts as success.
        EXPECT_EQ(DrawTextWithFontN(0, 0, u"W", -1, kWhite, handle), 0) << c.size;
        DeleteFontToHandle(handle);
    }
    // 300 characters exceed the stored name. One place is kept for the terminator, which is why
    // FONT_FACE_NAME_MAX - 1 characters are expected.
    std::u16string longName(300, u'Q');
    int handle = CreateFontToHandle(longName.c_str(), 12, -1, -1, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0) << "an unknown face falls back to the best match";
    EXPECT_EQ(std::u16string(Record(handle)->settings.faceName), std::u16string(FONT_FACE_NAME_MAX - 1, u'Q'));
}

TEST_F(Fonts, DrawnStringCoversItsGlyphsAtThePenPositions) {
    int handle = CreateFontToHandle(u"DejaVu Sans", 20, -1, FONTTYPE_NORMAL, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0);
    FontRecord* font = Record(handle);
    const int x = 10, y = 30;
    ASSERT_EQ(DrawTextWithFontN(x, y, u"Hg\nk", -1, kWhite, handle), 0);
    // Half the vertical offset lifts the first line, and the whole offset is taken off each line's
    // height. With an offset of 4 and a cell height of 24 the pen starts 2 pixels above y and the
    // next line is 20 pixels lower.
    int penY = y - font->verticalOffset / 2;
    int lineHeight = font->cellHeight - font->verticalOffset;
    // The g is placed by H's advance alone. A pair with a kerning entry would not match here, so
    // choose letters without one when changing the text.
    std::vector<std::pair<int, int>> expected = GlyphPixels(font, u'H', x, penY);
    for (auto p : GlyphPixels(font, u'g', x + AdvanceOf(font, u'H'), penY)) expected.push_back(p);
    for (auto p : GlyphPixels(font, u'k', x, penY + lineHeight)) expected.push_back(p);  // the line feed
    std::vector<uint32_t> want(pixels.size(), 0);
    for (auto [px, py] : expected) want[py * kWidth + px] = 0xFFFFFF;
    // The whole buffer is compared, so stray ink fails the test just as missing ink does.
    EXPECT_EQ(pixels, want);
    EXPECT_GE(penY + font->baseline, y) << "(x, y) is the top-left, not the baseline";
}

TEST_F(Fonts, NothingIsDrawnFromTheRightEdgeOn) {
    // Column 320 is the first one outside the target. Drawing there still returns 0: being out of
    // view is not an error. The second draw starts at 317 and has three columns left to ink.
    EXPECT_EQ(DrawTextAt(kWidth, 0, "ABC", kWhite), 0);
    EXPECT_EQ(Inked(), 0);
    EXPECT_EQ(DrawTextAt(kWidth - 3, 0, "ABC", kWhite), 0);
    EXPECT_GT(Inked(), 0) << "text starting inside is clipped, not dropped";
}

TEST_F(Fonts, KernedPairMovesTheSecondGlyphByTheAmount) {
    int handle = CreateFontToHandle(u"DejaVu Sans", 32, -1, FONTTYPE_ANTIALIASING, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0);
    FontRecord* font = Record(handle);
    ASSERT_GT(font->kerningCount, 0);
    // Strictly ascending keys also rule out two entries for the same pair.
    for (int i = 1; i < font->kerningCount; ++i) ASSERT_LT(font->kerning[i - 1].key, font->kerning[i].key) << "sorted";
    // The key holds the first character in the upper 16 bits and the second in the lower, so the
    // pair A, V is 0x00410056. The amount stays 0 if the pair is absent, and the check for a
    // negative amount then stops the test.
    int amount = 0;
    for (int i = 0; i < font->kerningCount; ++i)
        if (font->kerning[i].key == ((uint32_t('A') << 16) | 'V')) amount = font->kerning[i].amount;
    ASSERT_LT(amount, 0);
    DrawTextWithFontN(0, 0, u"AV", -1, kWhite, handle);
    std::vector<uint32_t> together = pixels;
    Clear();
    DrawTextWithFontN(0, 0, u"A", -1, kWhite, handle);
    DrawTextWithFontN(AdvanceOf(font, u'A') + amount, 0, u"V", -1, kWhite, handle);
    // Antialiased edges blend where the glyphs meet: compare where only one glyph inks.
    int differing = 0;
    // A misplaced V shows up as pixels inked in one picture and empty in the other; differing
    // shades on pixels inked in both are not counted.
    for (size_t i = 0; i < pixels.size(); ++i) differing += (pixels[i] == 0) != (together[i] == 0);
    EXPECT_EQ(differing, 0);
}

TEST_F(Fonts, CacheReusesCellsRoundRobinAndRecachesEvictedGlyphs) {
    // Set before the font is created, because the font's capacity is checked straight after
    // creation. 20 is also the smallest capacity the size rules allow.
    SetFontCacheCount(20);
    int handle = CreateFontToHandle(nullptr, 12, -1, FONTTYPE_NORMAL, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0);
    FontRecord* font = Record(handle);
    ASSERT_EQ(font->cache.capacity, 20);
    std::u16string text;
    for (char16_t c = u'a'; c < u'a' + 25; ++c) text += c;  // 25 distinct letters
    ASSERT_EQ(DrawTextWithFontN(0, 0, text.c_str(), -1, kWhite, handle), 0);
    // a..t filled cells 0..19; u..y took cells 0..4 again.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(FindCachedGlyph(font, u'a' + i, 0), nullptr) << char('a' + i);
    for (int i = 5; i < 25; ++i) {
        FontGlyph* glyph = FindCachedGlyph(font, u'a' + i, 0);
        ASSERT_NE(glyph, nullptr) << char('a' + i);
        // An entry's position in the array is its cell number. The letter u has index 20 and lands
        // in cell 0, y has index 24 and lands in cell 4, so cell 5 is the next to be reused.
        EXPECT_EQ(glyph - font->cache.entries, i < 20 ? i : i - 20) << char('a' + i);
    }
    EXPECT_EQ(font->cache.nextCell, 5);
    Clear();
    ASSERT_EQ(DrawTextWithFontN(0, 0, u"a", -1, kWhite, handle), 0);
    EXPECT_GT(Inked(), 0);
    ASSERT_NE(FindCachedGlyph(font, u'a', 0), nullptr);
    // The letter a was evicted by u, so drawing it again has to rasterise it into the next cell,
    // 5, and not its former cell 0. That evicts f, which had index 5.
    EXPECT_EQ(FindCachedGlyph(font, u'a', 0) - font->cache.entries, 5);
    EXPECT_EQ(FindCachedGlyph(font, u'f', 0), nullptr) << "the occupant of cell 5 made room";
}

TEST_F(Fonts, CodePointsAboveUffffAndVariationSequencesUseTheEntryList) {
    int handle = CreateFontToHandle(u"DejaVu Sans", 20, -1, FONTTYPE_NORMAL, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0);
    FontRecord* font = Record(handle);
    // U+1D400 MATHEMATICAL BOLD CAPITAL A, a broken surrogate, then a variation sequence.
    const char16_t text[] = {0xD835, 0xDC00, 0xD800, u'x', u'A', 0xDB40, 0xDD00, 0};
    ASSERT_EQ(DrawTextWithFontN(0, 0, text, -1, kWhite, handle), 0);
    EXPECT_NE(FindCachedGlyph(font, 0x1D400, 0), nullptr);
    EXPECT_NE(FindCachedGlyph(font, u'x', 0), nullptr) << "the lone surrogate is dropped, the rest drawn";
    EXPECT_NE(FindCachedGlyph(font, u'A', 0xE0100), nullptr);
    EXPECT_EQ(FindCachedGlyph(font, u'A', 0), nullptr) << "the sequence is its own entry";
    // The two entries are U+1D400 and the A with its selector; the plain x is not counted here.
    EXPECT_EQ(font->cache.longCount, 2);
    EXPECT_EQ(font->cache.direct[0xD800], 0);
}

TEST_F(Fonts, BrokenNarrowStringsDrawWhatDecodes) {
    // Seen as UTF-8 these are a byte that is not allowed anywhere, a three-byte and a two-byte
    // sequence cut short, and continuation bytes with no lead. Each draw must return 0, even where
    // nothing can be decoded.
    for (const char* text : {"A\xFF", "A\xE3\x81", "A\xC3", "\x80\x80"}) {
        Clear();
        EXPECT_EQ(DrawTextAt(0, 0, text, kWhite), 0) << text;
    }
    Clear();
    DrawTextAt(0, 0, "A\xE3\x81", kWhite);
    EXPECT_GT(Inked(), 0) << "the A before the cut sequence";
}

// One font type and what its picture should show.
struct TypeCase {
    int type;
    bool edged;
    bool grey;  // coverage between 0 and full
};
class FontTypes : public Fonts, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(FontTypes, EveryTypeDrawsItsGlyphsAndEdges) {
    const TypeCase& c = GetParam();
    int handle = CreateFontToHandle(nullptr, 24, -1, c.type, -1, -1, 0, -1, 0);
    ASSERT_GE(handle, 0);
    FontRecord* font = Record(handle);
    // The upper four bits of the type choose the supersampling factor: 0x10 gives 4, 0x20 gives 8,
    // the rest give 1.
    EXPECT_EQ(font->quality, (c.type & 0xF0) == 0x10 ? 4 : (c.type & 0xF0) == 0x20 ? 8 : 1);
    EXPECT_EQ(font->settings.edgeSize, c.edged ? 1 : 0);
    ASSERT_EQ(DrawTextWithFontN(4, 4, u"Ag漢", -1, 0xFFFFFFFFu, handle, 0xFFFF0000u), 0);
    // Grey means red equal to green but neither empty nor full. In the edged types white blends
    // into red, which leaves the two channels unequal, so those pixels fall in none of the counts
    // and grey is expected only without an edge.
    int white = 0, red = 0, grey = 0;
    for (uint32_t p : pixels) {
        int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
        if (p == 0xFFFFFF) ++white;
        else if (r == 0xFF && g == 0) ++red;
        else if (p != 0 && r == g) ++grey;
    }
    EXPECT_GT(white, 20);
    EXPECT_EQ(red > 0, c.edged) << "edge drawn in the edge colour under the glyph";
    EXPECT_EQ(grey > 0, c.grey && !c.edged) << "antialiased types blend";
    // Supersampled glyphs come out at the font's size, not q times it.
    FontGlyph* glyph = FindCachedGlyph(font, u'漢', 0);
    ASSERT_NE(glyph, nullptr);
    // A glyph left at eight times its size would be about 192 pixels wide; the limit here is 26
    // without an edge and 28 with one.
    EXPECT_LE(glyph->width, 24 + 2 * font->settings.edgeSize + 2);
    // A full-width character advances by about the em, and the edge may move that by no more than
    // the tolerance.
    EXPECT_NEAR(glyph->advance, 24, 2);
}
INSTANTIATE_TEST_SUITE_P(AllTypes, FontTypes,
                         ::testing::Values(TypeCase{FONTTYPE_NORMAL, false, false}, TypeCase{FONTTYPE_EDGE, true, false},
                                           TypeCase{FONTTYPE_ANTIALIASING, false, true},
                                           TypeCase{FONTTYPE_ANTIALIASING_EDGE, true, true},
                                           TypeCase{FONTTYPE_ANTIALIASING_4X4, false, true},
                                           TypeCase{FONTTYPE_ANTIALIASING_EDGE_4X4, true, true},
                                           TypeCase{FONTTYPE_ANTIALIASING_8X8, false, true},
                                           TypeCase{FONTTYPE_ANTIALIASING_EDGE_8X8, true, true}));

TEST_F(Fonts, SubstituteSuppliesMissingCharactersAtItsOffset) {
    int latin = CreateFontToHandle(u"DejaVu Sans", 20, -1, FONTTYPE_NORMAL, -1, -1, 0, -1, 0);
    int japanese = CreateFontToHandle(nullptr, 20, -1, FONTTYPE_NORMAL, -1, -1, 0, -1, 0);
    ASSERT_GE(latin, 0);
    ASSERT_GE(japanese, 0);
    // The last two arguments shift the substitute's glyphs right by 3 and down by 2 when they are
    // drawn through the Latin font.
    ASSERT_EQ(AddFontSubstituteToHandle(latin, japanese, 3, 2), 0);
    EXPECT_EQ(AddFontSubstituteToHandle(latin, latin, 0, 0), -1) << "not its own substitute";
    ASSERT_EQ(DrawTextWithFontN(0, 0, u"あ", -1, kWhite, latin), 0);
    EXPECT_EQ(FindCachedGlyph(Record(latin), u'あ', 0), nullptr) << "outside the Latin face's ranges";
    // The glyph is cached in the font that supplied it, so a substitute's cache is shared by its
    // own draws and those made through another font.
    FontGlyph* glyph = FindCachedGlyph(Record(japanese), u'あ', 0);
    ASSERT_NE(glyph, nullptr);
    std::vector<uint32_t> viaSubstitute = pixels;
    Clear();
    // Through the substitute the pen keeps the Latin font's vertical offset. A direct draw
    // subtracts half the Japanese font's offset, so that half is added beforehand. With offsets 4
    // and 6, y is 2 - 2 + 3 = 3, and the draw lifts it to 0, the same row as 2 - 2.
    DrawTextWithFontN(3, 2 - Record(latin)->verticalOffset / 2 + Record(japanese)->verticalOffset / 2, u"あ", -1, kWhite,
                      japanese);
    EXPECT_EQ(viaSubstitute, pixels);
}

// An asynchronous font is made on a loading thread, its cache handed to the main thread: until
// the main thread serves that, the handle is loading and drawing with it is refused as invalid.
TEST_F(Fonts, AsynchronousFontIsInvalidUntilItsLoadEndsThenDrawsAsASynchronousOne) {
    qvtest::LogCapture log;
    // The last argument, 1, requests the asynchronous load; a valid handle is returned before the
    // font can be used.
    int handle = CreateFontToHandle(nullptr, 14, -1, FONTTYPE_ANTIALIASING_EDGE, -1, -1, 0, -1, 1);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(IsHandleAsyncLoading(handle), 1);
    EXPECT_EQ(DrawTextWithFont(0, 0, "A", kWhite, handle), -1);
    EXPECT_EQ(GetFontSizeToHandle(handle), -1);
    EXPECT_EQ(Inked(), 0);
    EXPECT_NE(log.Text().find("フォントハンドル値が異常です"), std::string::npos);

    ASSERT_EQ(WaitHandleAsyncLoad(handle), 0);
    EXPECT_EQ(IsHandleAsyncLoading(handle), 0);
    // The handle is ready before its loading thread has finished the request's bookkeeping.
    for (int round = 0; round < 5000 && GetAsyncLoadRequestCount() > 0; ++round) SleepMilliseconds(1);
    // The wait above gives up after 5000 rounds of at least 1 ms, so a request that does not
    // finish fails the test here instead of hanging it.
    EXPECT_EQ(GetAsyncLoadRequestCount(), 0);
    ASSERT_EQ(DrawTextWithFont(2, 2, "Ag", kWhite, handle, 0xFFFF0000u), 0);
    std::vector<uint32_t> drawn = pixels;
    Clear();
    // Made with the same arguments apart from the last, so the loading thread's font must match
    // this one pixel for pixel, edge included.
    int same = CreateFontToHandle(nullptr, 14, -1, FONTTYPE_ANTIALIASING_EDGE, -1, -1, 0, -1, 0);
    ASSERT_EQ(DrawTextWithFont(2, 2, "Ag", kWhite, same, 0xFFFF0000u), 0);
    EXPECT_GT(Inked(), 0);
    EXPECT_EQ(drawn, pixels);
}

// Several at once (the rasteriser is shared by the loading threads), some deleted while still
// loading and some left to the engine's shutdown: every deletion returns only after the load,
// and nothing is left behind.
TEST_F(Fonts, PendingAsynchronousFontsCanBeDeletedOrLeftToShutdown) {
    int handles[8];
    for (int i = 0; i < 8; ++i) {
        // Sizes 10 to 17 with edged and plain types in turn give the loading threads different
        // work at the same time.
        handles[i] = CreateFontToHandle(nullptr, 10 + i, -1, i % 2 ? FONTTYPE_EDGE : FONTTYPE_NORMAL, -1, -1, 0, -1, 1);
        ASSERT_GE(handles[i], 0);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(DeleteFontToHandle(handles[i]), 0);
        // -1 tells a handle that no longer exists from one that is loaded (0) or still loading
        // (1).
        EXPECT_EQ(IsHandleAsyncLoading(handles[i]), -1) << "deleted";
    }
    for (int i = 4; i < 6; ++i) {
        ASSERT_EQ(WaitHandleAsyncLoad(handles[i]), 0);
        EXPECT_EQ(DrawTextWithFont(0, 0, "x", kWhite, handles[i]), 0);
    }
    // handles 6 and 7 may still be loading when the engine shuts down in TearDown.
}

// A creation that fails on the loading thread deletes its handle when the load ends.
TEST_F(Fonts, FailedAsynchronousCreationDeletesTheHandle) {
    std::string config = qvtest::ScratchDirectory() + "/no-fonts-async.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
    const char* saved = std::getenv("FONTCONFIG_FILE");
    // The value is copied at once, since the pointer from getenv may no longer hold it after
    // setenv changes the same variable.
    std::string savedValue = saved ? saved : "";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
    // The new configuration lists no font directories. It takes effect through this reload, so the
    // variable has to be set first.
    QvGdiReloadFontConfiguration();
    qvtest::LogCapture log;
    int handle = CreateFontToHandle(u"DejaVu Sans", 16, -1, -1, -1, -1, 0, -1, 1);
    ASSERT_GE(handle, 0) << "returned at once";
    // The wait returns 0 although the creation failed: it reports that the load ended, not that it
    // worked. Callers learn of the failure because the handle no longer resolves.
    EXPECT_EQ(WaitHandleAsyncLoad(handle), 0);
    EXPECT_EQ(LookUpHandle(handle), nullptr);
    EXPECT_NE(log.Text().find("指定のフォントの作成に失敗しました"), std::string::npos);
    // An unset variable is removed again instead of being set to an empty string, which is a
    // different state. The reload must follow so that later tests find the system's fonts.
    if (saved) setenv("FONTCONFIG_FILE", savedValue.c_str(), 1);
    else unsetenv("FONTCONFIG_FILE");
    QvGdiReloadFontConfiguration();
}

TEST_F(Fonts, ReinitialisationDeletesFontsAndRecreatesTheDefaultOne) {
    qvtest::LogCapture log;
    int handle = CreateFontToHandle(nullptr, 14, -1, -1, -1, -1, 0, -1, 0);
    SetDefaultFontSize(18);
    DrawTextAt(0, 0, "A", kWhite);
    ASSERT_EQ(ReinitializeFonts(), 0);
    // Only the default font comes back, made from the current default settings; handles the
    // program created itself are gone and must be created again.
    EXPECT_EQ(LookUpFont(handle), nullptr);
    ASSERT_NE(LookUpFont(g_FontState.defaultFont), nullptr);
    EXPECT_EQ(Record(g_FontState.defaultFont)->settings.size, 18);
    EXPECT_NE(log.Text().find("フォントの初期化を行います"), std::string::npos);
    EXPECT_NE(log.Text().find("フォントの初期化は正常に終了しました"), std::string::npos);
}

TEST_F(Fonts, WithoutAnyFontTheBuiltinBitmapFontDraws) {
    std::string config = qvtest::ScratchDirectory() + "/no-fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
    const char* saved = std::getenv("FONTCONFIG_FILE");
    std::string savedValue = saved ? saved : "";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
    QvGdiReloadFontConfiguration();
    // An explicit creation fails when no face is found. Only the default font falls back to the
    // built-in bitmaps, so the next draw succeeds.
    EXPECT_EQ(CreateFontToHandle(nullptr, 16, -1, -1, -1, -1, 0, -1, 0), -1);
    EXPECT_EQ(DrawTextAt(5, 7, "Hi\x7F", kWhite), 0);
    FontRecord* font = Record(g_FontState.defaultFont);
    ASSERT_NE(font, nullptr);
    EXPECT_TRUE(font->builtinBitmap);
    // Each character is its 8 x 16 bitmap at the pen.
    std::vector<uint32_t> want(pixels.size(), 0);
    const char text[] = "Hi\x7F";
    for (int i = 0; i < 3; ++i) {
        // One byte per row, with the highest bit as the leftmost pixel. The characters stand 8
        // pixels apart from x = 5, so the i starts at x = 13, and its top row is at y = 7 with no
        // vertical offset applied.
        const uint8_t* rows = BuiltinFontGlyph(static_cast<uint8_t>(text[i]));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 8; ++x)
                if ((rows[y] >> (7 - x)) & 1) want[(7 + y) * kWidth + 5 + i * 8 + x] = 0xFFFFFF;
    }
    EXPECT_EQ(pixels, want);
    EXPECT_EQ(DrawTextAt(0, 0, "漢", kWhite), 0) << "characters it lacks are skipped";
    if (saved) setenv("FONTCONFIG_FILE", savedValue.c_str(), 1);
    else unsetenv("FONTCONFIG_FILE");
    QvGdiReloadFontConfiguration();
}

TEST(BuiltinFont, PrintableCharactersHaveDistinctInkedGlyphs) {
    // Starts after the space, which need not have any ink, and ends before 0x7F.
    for (int c = 0x21; c < 0x7F; ++c) {
        const uint8_t* glyph = BuiltinFontGlyph(c);
        ASSERT_NE(glyph, nullptr);
        int ink = 0;
        for (int y = 0; y < 16; ++y) ink += __builtin_popcount(glyph[y]);
        EXPECT_GT(ink, 0) << char(c);
        // Comparing each glyph with those before it covers every pair once. All 16 rows are
        // compared, so a single differing pixel is enough.
        for (int d = 0x21; d < c; ++d)
            EXPECT_NE(std::memcmp(glyph, BuiltinFontGlyph(d), 16), 0) << char(c) << " and " << char(d);
    }
    // The table covers codes up to 127; beyond it the lookup gives null, so callers must check
    // before reading rows.
    EXPECT_EQ(BuiltinFontGlyph(128), nullptr);
}

}  // namespace
