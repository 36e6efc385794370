// Strings drawn on the device's back buffer through the glyph cache graph, read back from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FontTestSupport.h"
#include "QvTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/font/QvFont.h"
#include "engine/font/QvFontLocal.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/image/QvBaseImage.h"
#include "engine/window/QvWindow.h"

namespace {

using fonttest::AdvanceOf;
using fonttest::GlyphPixels;
using Pixel = std::pair<int, int>;

// One engine for the suite; every test starts from a black back buffer.
class ScreenFonts : public ::testing::Test {
protected:
    // Window mode is chosen before the engine starts, so the start-up already runs windowed.
    static void SetUpTestSuite() {
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
    }
    static void TearDownTestSuite() { ShutdownEngine(); }
    // The target is selected before the clear because the clear acts on the current target. Black
    // matters: Covered() takes any other colour as something drawn.
    void SetUp() override {
        SetBackgroundColour(0, 0, 0, 255);
        ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
        ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    }
    // The engine is shared by the suite, so fonts and brightness left by one test would carry over
    // into the next.
    void TearDown() override {
        for (int handle : m_fonts) DeleteFontToHandle(handle);
        SetBrightness(255, 255, 255);
    }
    // Handles that were created are remembered for TearDown, so a test needn't delete its fonts,
    // even when an assertion ends it early.
    int MakeFont(int size, int fontType, int edgeSize = -1) {
        int handle = CreateFontToHandle(u"DejaVu Sans", size, -1, fontType, -1, edgeSize, 0, -1, 0);
        EXPECT_GE(handle, 0);
        if (handle >= 0) m_fonts.push_back(handle);
        return handle;
    }
    // The back buffer as 0xRRGGBB per pixel, after the batched draws went out.
    static std::vector<uint32_t> ReadBackBuffer(int* width) {
        FlushStandardVertices(-1);
        // The sub back buffer is read when there is one; otherwise the output window's own back
        // buffer holds the picture.
        ID3D11Texture2D* texture = GetSubBackBuffer() ? GetSubBackBuffer() : GetOutputWindowBackBuffer(0);
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        std::vector<uint32_t> raw(desc.Width * desc.Height);
        EXPECT_EQ(QvD3D11ReadSubresource(texture, 0, raw.data(), raw.size() * 4, desc.Width * 4), S_OK);
        // On a little-endian machine the bytes C8 64 32 FF load as 0xFF3264C8; swapping red and
        // blue and dropping alpha gives 0xC86432. With alpha kept, opaque black would not be zero
        // and would count as covered.
        for (uint32_t& p : raw) p = (p & 0xFF) << 16 | (p & 0xFF00) | (p >> 16 & 0xFF);  // RGBA in memory
        *width = static_cast<int>(desc.Width);
        return raw;
    }
    // Every pixel that is not black, with its colour.
    static std::vector<std::pair<Pixel, uint32_t>> Covered() {
        int width;
        std::vector<uint32_t> pixels = ReadBackBuffer(&width);
        std::vector<std::pair<Pixel, uint32_t>> out;
        // The index runs row by row: at a width of 640, index 1290 is x 10, y 2.
        for (size_t i = 0; i < pixels.size(); ++i)
            if (pixels[i]) out.push_back({{static_cast<int>(i) % width, static_cast<int>(i) / width}, pixels[i]});
        return out;
    }
    // The set orders positions by x first and then y, so its first element is the topmost pixel of
    // the leftmost column, which some tests rely on.
    static std::set<Pixel> Positions(const std::vector<std::pair<Pixel, uint32_t>>& covered) {
        std::set<Pixel> out;
        for (const auto& c : covered) out.insert(c.first);
        return out;
    }
    std::vector<int> m_fonts;
};

TEST_F(ScreenFonts, CacheIsAGraphOfTheDeviceSizedForTheScreen) {
    int handle = MakeFont(20, FONTTYPE_NORMAL);
    FontRecord* font = LookUpFont(handle);
    ASSERT_NE(font, nullptr);
    int width = 0, height = 0;
    ASSERT_EQ(GetGraphSize(font->cache.texture, &width, &height), 0) << "the cache texture is a graph handle";
    EXPECT_EQ(width, font->cache.imagePitch);
    EXPECT_EQ(height, font->cache.imageHeight);
    // 85 percent of 640 by 480 is 261120 pixels.
    EXPECT_GE(static_cast<int64_t>(width) * height, 640 * 480 * 85 / 100) << "sized to the screen share";
}

TEST_F(ScreenFonts, DrawnStringCoversItsGlyphsAtThePenPositions) {
    int handle = MakeFont(20, FONTTYPE_NORMAL);
    FontRecord* font = LookUpFont(handle);
    const int x = 30, y = 40;
    ASSERT_EQ(DrawTextWithFontN(x, y, u"Hg\nk", -1, MakeColorValue(255, 255, 255), handle), 0);
    // Half the font's vertical offset is taken off the pen's y, and the whole of it off the line
    // height. With an offset of 4, a cell height of 24 and y at 40, the lines would start at 38
    // and 58.
    int penY = y - font->verticalOffset / 2;
    int lineHeight = font->cellHeight - font->verticalOffset;
    std::set<Pixel> expected;
    for (Pixel p : GlyphPixels(font, u'H', x, penY)) expected.insert(p);
    // The second glyph starts at the first one's advance, not at the edge of its pixels, since the
    // two can differ.
    for (Pixel p : GlyphPixels(font, u'g', x + AdvanceOf(font, u'H'), penY)) expected.insert(p);
    for (Pixel p : GlyphPixels(font, u'k', x, penY + lineHeight)) expected.insert(p);  // the line feed
    ASSERT_FALSE(expected.empty());
    std::vector<std::pair<Pixel, uint32_t>> covered = Covered();
    EXPECT_EQ(Positions(covered), expected);
    for (const auto& c : covered) ASSERT_EQ(c.second, 0xFFFFFFu) << c.first.first << "," << c.first.second;
    // If y were the baseline, the H would begin well above it and this would fail.
    EXPECT_GE(expected.begin()->second, y - 1) << "(x, y) is the top-left, not the baseline";
}

TEST_F(ScreenFonts, ColourIsTheBrightnessAndTheSettingIsKept) {
    // A brightness unlike the text colour shows two things: the drawn pixels must not be tinted by
    // it, and it must be back in place after the draw.
    SetBrightness(10, 20, 30);
    int handle = MakeFont(20, FONTTYPE_NORMAL);
    ASSERT_EQ(DrawTextWithFontN(5, 5, u"M", -1, MakeColorValue(200, 100, 50), handle), 0);
    std::vector<std::pair<Pixel, uint32_t>> covered = Covered();
    ASSERT_FALSE(covered.empty());
    for (const auto& c : covered) ASSERT_EQ(c.second, 0xC86432u);
    int red, green, blue;
    GetBrightness(&red, &green, &blue);
    // Packs the three channels into one number so that a single comparison covers them.
    EXPECT_EQ(red * 65536 + green * 256 + blue, 10 * 65536 + 20 * 256 + 30);
}

TEST_F(ScreenFonts, EdgeIsDrawnFirstAndTheGlyphOverIt) {
    int handle = MakeFont(20, FONTTYPE_EDGE, 1);
    FontRecord* font = LookUpFont(handle);
    const int x = 20, y = 20;
    ASSERT_EQ(DrawTextWithFontN(x, y, u"H", -1, MakeColorValue(255, 0, 0), handle, MakeColorValue(0, 0, 255)), 0);
    std::set<Pixel> glyph;
    // The expected pixels use the same pen position as text without an edge, so the edge must not
    // shift the glyph.
    for (Pixel p : GlyphPixels(font, u'H', x, y - font->verticalOffset / 2)) glyph.insert(p);
    int edges = 0;
    for (const auto& c : Covered()) {
        if (glyph.count(c.first)) {
            ASSERT_EQ(c.second, 0xFF0000u) << "glyph pixels are the text colour";
        } else {
            ASSERT_EQ(c.second, 0x0000FFu) << "the rest is edge";
            ++edges;
        }
    }
    EXPECT_GT(edges, 0);
}

TEST_F(ScreenFonts, AntialiasedGlyphsBlendTheirCoverage) {
    int handle = MakeFont(24, FONTTYPE_ANTIALIASING);
    ASSERT_EQ(DrawTextWithFontN(10, 10, u"O", -1, MakeColorValue(255, 255, 255), handle), 0);
    int full = 0, partial = 0;
    for (const auto& c : Covered()) {
        // Fully covered pixels give 255 and those on the outline something between. Both kinds
        // must occur: a monochrome glyph would leave no partial ones.
        int r = c.second >> 16, g = c.second >> 8 & 0xFF, b = c.second & 0xFF;
        ASSERT_TRUE(r == g && g == b) << "white text on black stays grey";
        (r == 255 ? full : partial)++;
    }
    EXPECT_GT(full, 0);
    EXPECT_GT(partial, 0);
}

TEST_F(ScreenFonts, LostCacheTextureIsRebuiltFromTheBaseImage) {
    int handle = MakeFont(20, FONTTYPE_NORMAL);
    FontRecord* font = LookUpFont(handle);
    ASSERT_EQ(DrawTextWithFontN(10, 10, u"AB", -1, MakeColorValue(255, 255, 255), handle), 0);
    std::set<Pixel> first = Positions(Covered());
    // The graph is released directly, not through the font, so the font record still holds the old
    // handle and the next draw has to notice that it is dead.
    int lost = font->cache.texture;
    ASSERT_EQ(ReleaseGraph(lost), 0);
    ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    ASSERT_EQ(DrawTextWithFontN(10, 10, u"AB", -1, MakeColorValue(255, 255, 255), handle), 0);
    int width, height;
    EXPECT_EQ(GetGraphSize(font->cache.texture, &width, &height), 0) << "a new cache graph";
    EXPECT_EQ(Positions(Covered()), first) << "the cached glyphs came back without re-rasterising";
}

TEST_F(ScreenFonts, WithoutAnyFontTheBitmapGlyphsAreGraphs) {
    std::string config = qvtest::ScratchDirectory() + "/no-fonts-screen.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    const char* saved = std::getenv("FONTCONFIG_FILE");
    std::string savedValue = saved ? saved : "";
    // The order counts: the variable must be set before the configuration is reloaded, and the
    // fonts are reinitialised only then, so that they see the empty font list.
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
    QvGdiReloadFontConfiguration();
    ReinitializeFonts();
    // Counted after the reinitialisation, so graphs made or freed by that step don't disturb the
    // difference.
    int graphsBefore = GetGraphCount();
    EXPECT_EQ(DrawTextAt(5, 7, "Hi", MakeColorValue(255, 255, 255)), 0);
    EXPECT_EQ(GetGraphCount(), graphsBefore + 2) << "one graph per glyph drawn";
    std::set<Pixel> expected;
    const char text[] = "Hi";
    for (int i = 0; i < 2; ++i) {
        // Each glyph is 16 rows of one byte, with the highest bit leftmost. The second character
        // therefore starts 8 pixels on, at x 13.
        const uint8_t* rows = BuiltinFontGlyph(static_cast<uint8_t>(text[i]));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 8; ++x)
                if ((rows[y] >> (7 - x)) & 1) expected.insert({5 + i * 8 + x, 7 + y});
    }
    EXPECT_EQ(Positions(Covered()), expected);
    // The checks above use EXPECT, so a failed one still reaches this point and later tests get
    // their fonts back. A variable that was not set before is removed, not set to an empty value.
    if (saved) setenv("FONTCONFIG_FILE", savedValue.c_str(), 1);
    else unsetenv("FONTCONFIG_FILE");
    QvGdiReloadFontConfiguration();
    ReinitializeFonts();
}

TEST_F(ScreenFonts, ScreenModeChangeGivesTheDefaultFontANewCache) {
    // Drawing once before the change puts the default font and its cache to use, so the change has
    // something to replace.
    ASSERT_EQ(DrawTextAt(0, 0, "A", MakeColorValue(255, 255, 255)), 0);
    ASSERT_EQ(ChangeScreenMode(800, 600, -1, 0, -1), 0);
    // The handle is read after the mode change, since one taken earlier could name the font that
    // was replaced.
    FontRecord* font = LookUpFont(g_FontState.defaultFont);
    ASSERT_NE(font, nullptr) << "re-created by the graphics start-up";
    int width, height;
    EXPECT_EQ(GetGraphSize(font->cache.texture, &width, &height), 0);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    // This position lies outside 640 by 480, so the letter can only appear if the back buffer has
    // the new size.
    ASSERT_EQ(DrawTextAt(700, 500, "A", MakeColorValue(255, 255, 255)), 0);
    std::set<Pixel> covered = Positions(Covered());
    ASSERT_FALSE(covered.empty());
    EXPECT_GE(covered.begin()->first, 700);
    // Returns to the mode the suite started in, because the following tests share this engine.
    ASSERT_EQ(ChangeScreenMode(640, 480, -1, 0, -1), 0);
}

}  // namespace
