// The GDI font stand-in against FreeType's own numbers and bitmaps for the same face and size.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "platform/gdi/QvGdi.h"

namespace {

// Drives a GDI-style font API and compares its results with numbers and bitmaps taken straight
// from FreeType. Most tests build a SelectedFont, which creates a font, selects it into a memory
// DC and opens the very file and face index the font resolved to, so both sides work from one
// face. Expected values are then computed from the face's tables or rendered glyphs and checked
// against what the DC reports. Other tests cover DIB sections, a configuration without fonts and a
// kerning table parser fed malformed bytes. Font configuration is process-wide state, so the test
// that replaces it has to put it back.
const MAT2 kIdentity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
const char16_t* const kGothic = u"ＭＳ ゴシック";
const char16_t* const kLatin = u"DejaVu Sans";

// The sign of the height picks its meaning: a positive value sets the full cell, ascent plus
// descent, while a negative one sets the em size. Tests that compare with FreeType sizes therefore
// pass negative heights.
HFONT MakeFont(int height, const char16_t* face, int charSet = DEFAULT_CHARSET) {
    return CreateFontW(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, charSet, 0, 0, 0, 0, face);
}

// A memory DC with a font selected, and the same face opened directly through FreeType.
class SelectedFont {
public:
    // The DC is created before the early return because the destructor deletes it unconditionally.
    // When no font was made, the FreeType handles stay null, so a test must assert on the font
    // before it uses face().
    SelectedFont(int height, const char16_t* face) {
        font = MakeFont(height, face);
        dc = CreateCompatibleDC(nullptr);
        if (!font) return;
        previous = SelectObject(dc, font);
        int index = 0;
        // A font file may be a collection holding several faces, so the index has to travel with
        // the path to open the same face.
        const char* file = QvGdiFontFile(font, &index);
        FT_Init_FreeType(&library);
        FT_New_Face(library, file, index, &face_);
        // With the Unicode charmap selected, FT_Get_Char_Index takes code points directly.
        FT_Select_Charmap(face_, FT_ENCODING_UNICODE);
    }
    ~SelectedFont() {
        // The old font goes back into the DC first, because an object that is still selected
        // cannot be deleted, and the DeleteObject check below would fail.
        if (font) SelectObject(dc, previous);
        DeleteDC(dc);
        if (font) {
            EXPECT_TRUE(DeleteObject(font));
        }
        // The face is released before its library: FT_Done_FreeType also destroys the faces it
        // still owns, so the opposite order would release the face twice.
        if (face_) FT_Done_Face(face_);
        if (library) FT_Done_FreeType(library);
    }
    FT_Face face() const { return face_; }
    HFONT font = nullptr;
    HGDIDC dc = nullptr;
    HGDIOBJ previous = nullptr;

private:
    FT_Library library = nullptr;
    FT_Face face_ = nullptr;
};

std::string FamilyOf(HGDIDC dc) {
    char16_t name[64];
    int length = GetTextFaceW(dc, 64, name);
    return std::string(name, name + length);  // ASCII family names only in these tests
}

// ============================================================================================
// face matching and metrics
// ============================================================================================
TEST(GdiFontMatch, JapaneseGothicStandsInForTheDefaultFace) {
    SelectedFont f(16, kGothic);
    ASSERT_NE(f.font, nullptr);
    std::string family = FamilyOf(f.dc);
    EXPECT_TRUE(family.find("Gothic") != std::string::npos || family.find("CJK") != std::string::npos) << family;
    EXPECT_NE(FT_Get_Char_Index(f.face(), 0x3042), 0u) << "the face covers hiragana";
}

// The made-up name can match nothing, which leaves the character set to steer the choice. FreeType
// returns glyph index 0 for a character the face lacks, so a nonzero index for U+3042 shows that
// the face covers Japanese.
TEST(GdiFontMatch, UnknownFaceGetsTheBestMatchForTheCharacterSet) {
    HFONT font = MakeFont(16, u"No Such Face 12345", SHIFTJIS_CHARSET);
    ASSERT_NE(font, nullptr);
    int index = 0;
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(library, QvGdiFontFile(font, &index), index, &face), 0);
    EXPECT_NE(FT_Get_Char_Index(face, 0x3042), 0u) << "a Japanese face for the Shift-JIS character set";
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    DeleteObject(font);
}

TEST(GdiFontMatch, LongFaceNameIsCutToTheLogFontLimit) {
    // The 300 characters must come back as LF_FACESIZE - 1, that is 31 letters and a terminator.
    // GetObjectW returns the number of bytes it filled in, or 0 when the buffer cannot hold the
    // structure.
    std::u16string longName(300, u'x');
    HFONT font = MakeFont(16, longName.c_str());
    ASSERT_NE(font, nullptr);
    LOGFONTW logFont;
    ASSERT_EQ(GetObjectW(font, sizeof(logFont), &logFont), static_cast<int>(sizeof(LOGFONTW)));
    EXPECT_EQ(std::u16string(logFont.lfFaceName), std::u16string(LF_FACESIZE - 1, u'x'));
    EXPECT_EQ(GetObjectW(font, 4, &logFont), 0) << "short buffer";
    DeleteObject(font);
}

// Both signs of height are used with each face, so the cell branch and the em branch of the test
// are both exercised.
struct MetricsCase {
    int height;
    const char16_t* face;
};
class GdiMetrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(GdiMetrics, CellMetricsFollowTheWindowsTableScaled) {
    SelectedFont f(GetParam().height, GetParam().face);
    ASSERT_NE(f.font, nullptr);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(f.dc, &tm));
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f.face(), FT_SFNT_OS2));
    ASSERT_NE(os2, nullptr);
    double units = f.face()->units_per_EM, cell = os2->usWinAscent + os2->usWinDescent;
    int height = GetParam().height;
    // Converts either kind of height to an em size in pixels. With 1000 units per em, ascent 900
    // and descent 300, height 24 gives 24 * 1000 / 1200 = 20, and height -20 gives the same 20.
    // Both then have ascent 18, descent 6 and internal leading 4.
    double em = height > 0 ? height * units / cell : -height;
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    if (height > 0) {
        EXPECT_EQ(tm.tmHeight, height) << "a positive height asks for the cell";
        // For a cell height just the ascent is rounded, and the descent takes what is left. With
        // ascent 900 and descent 300, height 14 gives 10.5, rounded to 11, and leaves 3; rounding
        // both would give 11 + 4 = 15 and break the requested height.
        EXPECT_EQ(tm.tmAscent, std::lround(os2->usWinAscent * height / cell));
    } else {
        // For an em height there is no fixed total to keep, so ascent and descent are rounded
        // separately and the cell height is their sum.
        EXPECT_EQ(tm.tmAscent, std::lround(os2->usWinAscent * em / units));
        EXPECT_EQ(tm.tmDescent, std::lround(os2->usWinDescent * em / units));
    }
    EXPECT_EQ(tm.tmInternalLeading, tm.tmHeight - std::lround(em));
    EXPECT_EQ(tm.tmMaxCharWidth, std::lround(f.face()->max_advance_width * em / units));
    EXPECT_EQ(tm.tmAveCharWidth, std::lround(os2->xAvgCharWidth * em / units));
    EXPECT_GE(tm.tmExternalLeading, 0);
}
INSTANTIATE_TEST_SUITE_P(Sizes, GdiMetrics,
                         ::testing::Values(MetricsCase{16, kGothic}, MetricsCase{-16, kGothic}, MetricsCase{128, kGothic},
                                           MetricsCase{13, kLatin}, MetricsCase{-20, kLatin}));

TEST(GdiMetricsLimits, ZeroAndHugeHeightsAreUsable) {
    // A height of 0 must still produce a font of positive size. The two extremes, 1048576 in
    // either direction, must be cut down, since the cell may not exceed 32768.
    for (int height : {0, 1 << 20, -(1 << 20)}) {
        SelectedFont f(height, kLatin);
        ASSERT_NE(f.font, nullptr) << height;
        TEXTMETRICW tm;
        ASSERT_TRUE(GetTextMetricsW(f.dc, &tm));
        EXPECT_GT(tm.tmHeight, 0) << height;
        EXPECT_LE(tm.tmHeight, 16384 * 2) << height;
    }
}

// ============================================================================================
// glyph bitmaps
// ============================================================================================
struct FormatCase {
    UINT format;
    // FreeType's 0 to 255 coverage is scaled to 0 through this value, so 16 means seventeen
    // distinct grey values.
    int levels;  // highest level; 1 for the monochrome bitmap
};
class GdiGlyphBitmap : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GdiGlyphBitmap, MatchesFreeTypesRenderingOfTheSameGlyph) {
    const FormatCase& c = GetParam();
    SelectedFont f(-24, kGothic);
    ASSERT_NE(f.font, nullptr);
    // FT_Set_Pixel_Sizes sets the em size, which is why the font is created with -24; a height of
    // +24 would describe the cell and give a different glyph scale.
    ASSERT_EQ(FT_Set_Pixel_Sizes(f.face(), 0, 24), 0);
    for (char32_t ch : {U'A', U'g', U'あ', U'漢'}) {
        GLYPHMETRICS gm;
        // A null buffer with size 0 asks for the number of bytes needed, and the metrics are
        // filled in by the same call.
        DWORD size = GetGlyphOutlineW(f.dc, ch, c.format, &gm, 0, nullptr, &kIdentity);
        ASSERT_NE(size, GDI_ERROR);
        bool mono = c.format == GGO_BITMAP;
        // The load target selects the hinting and the render mode the rasteriser. They have to
        // agree, or the reference outline would be hinted for the wrong kind of bitmap.
        ASSERT_EQ(FT_Load_Char(f.face(), ch, mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL), 0);
        ASSERT_EQ(FT_Render_Glyph(f.face()->glyph, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL), 0);
        // This bitmap belongs to the face's single glyph slot and is replaced by the next load, so
        // it may be used only within this pass of the loop.
        const FT_Bitmap& reference = f.face()->glyph->bitmap;
        EXPECT_EQ(gm.gmBlackBoxX, reference.width);
        EXPECT_EQ(gm.gmBlackBoxY, reference.rows);
        EXPECT_EQ(gm.gmptGlyphOrigin.x, f.face()->glyph->bitmap_left);
        EXPECT_EQ(gm.gmptGlyphOrigin.y, f.face()->glyph->bitmap_top) << "y grows upward from the baseline";
        // The advance is in 1/64 pixel, and adding 32 before the shift rounds to the nearest
        // pixel: 790 gives 822 >> 6 = 12, and 800, exactly 12.5, gives 13.
        EXPECT_EQ(gm.gmCellIncX, (f.face()->glyph->advance.x + 32) >> 6);
        // Rows are padded to a multiple of 4 bytes. A 17 pixel row takes 4 bytes in monochrome and
        // 20 in grey; a 33 pixel monochrome row takes 8.
        DWORD pitch = mono ? (reference.width + 31) / 32 * 4 : (reference.width + 3) / 4 * 4;
        ASSERT_EQ(size, pitch * reference.rows) << "rows padded to 4 bytes";

        // The eight spare bytes hold a marker value, so a write just past the reported size shows
        // up in the check after the call.
        std::vector<uint8_t> buffer(size + 8, 0xCD);
        ASSERT_EQ(GetGlyphOutlineW(f.dc, ch, c.format, &gm, size, buffer.data(), &kIdentity), size);
        EXPECT_EQ(buffer[size], 0xCD) << "nothing written past the size";
        std::set<int> seen;
        for (unsigned y = 0; y < reference.rows; ++y) {
            // FreeType has its own row pitch, which need not equal the padded one, so the two
            // buffers are stepped separately.
            const uint8_t* row = reference.buffer + y * reference.pitch;
            // Runs over the whole padded row, counting bits for monochrome and bytes for grey, so
            // the padding beyond the glyph's width is also required to be zero.
            for (unsigned x = 0; x < pitch * (mono ? 8 : 1); ++x) {
                // The highest bit of a monochrome byte is its leftmost pixel, so x = 0 reads bit 7
                // and x = 9 reads bit 6 of the second byte.
                int got = mono ? (buffer[y * pitch + x / 8] >> (7 - x % 8)) & 1 : buffer[y * pitch + x];
                int expected = 0;
                // Grey coverage is scaled with rounding to the nearest level. At 16 levels, 255
                // gives 4207 / 255 = 16, 8 gives 255 / 255 = 1, and 7 gives 239 / 255 = 0.
                if (x < reference.width)
                    expected = mono ? (row[x / 8] >> (7 - x % 8)) & 1 : (row[x] * c.levels + 127) / 255;
                ASSERT_EQ(got, expected) << "U+" << std::hex << static_cast<int>(ch) << " at " << x << "," << y;
                seen.insert(got);
            }
        }
        // The set is ordered, so its last element is the brightest value found in this glyph.
        EXPECT_EQ(*seen.rbegin(), c.levels) << "full coverage reaches the top level";
    }
}
INSTANTIATE_TEST_SUITE_P(Formats, GdiGlyphBitmap,
                         ::testing::Values(FormatCase{GGO_BITMAP, 1}, FormatCase{GGO_GRAY4_BITMAP, 16},
                                           FormatCase{GGO_GRAY8_BITMAP, 64}));

// A blank glyph returns 0 bytes, which is a success and distinct from GDI_ERROR. Its box is still
// 1 by 1, so a caller must not work out a buffer size from the box.
TEST(GdiGlyphOutline, SpaceHasAOnePixelBoxAndNoBytes) {
    SelectedFont f(16, kGothic);
    GLYPHMETRICS gm;
    for (UINT format : {GGO_BITMAP, GGO_GRAY8_BITMAP}) {
        EXPECT_EQ(GetGlyphOutlineW(f.dc, ' ', format, &gm, 0, nullptr, &kIdentity), 0u);
        EXPECT_EQ(gm.gmBlackBoxX, 1u);
        EXPECT_EQ(gm.gmBlackBoxY, 1u);
        EXPECT_GT(gm.gmCellIncX, 0);
    }
}

TEST(GdiGlyphOutline, RefusesWhatGdiRefuses) {
    SelectedFont f(16, kGothic);
    GLYPHMETRICS gm;
    // Four bytes cannot hold the grey bitmap of this letter at 16 pixels, so the call must fail
    // instead of filling in part of it.
    uint8_t small[4];
    EXPECT_EQ(GetGlyphOutlineW(f.dc, 'A', GGO_BITMAP, &gm, 0, nullptr, nullptr), GDI_ERROR) << "no matrix";
    EXPECT_EQ(GetGlyphOutlineW(f.dc, 'A', 3, &gm, 0, nullptr, &kIdentity), GDI_ERROR) << "unknown format";
    EXPECT_EQ(GetGlyphOutlineW(f.dc, 'A', GGO_GRAY8_BITMAP, &gm, sizeof(small), small, &kIdentity), GDI_ERROR)
        << "buffer too small";
    EXPECT_EQ(GetGlyphOutlineW(f.dc, 0x7FFFFFF, GGO_GLYPH_INDEX | GGO_BITMAP, &gm, 0, nullptr, &kIdentity), GDI_ERROR)
        << "glyph index beyond the face";
    HGDIDC empty = CreateCompatibleDC(nullptr);
    EXPECT_EQ(GetGlyphOutlineW(empty, 'A', GGO_METRICS, &gm, 0, nullptr, &kIdentity), GDI_ERROR) << "no font selected";
    DeleteDC(empty);
}

// The index comes from FreeType's view of the file, so equal results also show that the DC numbers
// its glyphs exactly as the file does.
TEST(GdiGlyphOutline, GlyphIndexFlagAddressesTheSameGlyph) {
    SelectedFont f(-20, kGothic);
    GLYPHMETRICS byChar, byIndex;
    DWORD a = GetGlyphOutlineW(f.dc, 0x6F22, GGO_GRAY8_BITMAP, &byChar, 0, nullptr, &kIdentity);
    DWORD b = GetGlyphOutlineW(f.dc, FT_Get_Char_Index(f.face(), 0x6F22), GGO_GRAY8_BITMAP | GGO_GLYPH_INDEX, &byIndex, 0,
                               nullptr, &kIdentity);
    EXPECT_EQ(a, b);
    EXPECT_EQ(byChar.gmBlackBoxX, byIndex.gmBlackBoxX);
    EXPECT_EQ(byChar.gmptGlyphOrigin.y, byIndex.gmptGlyphOrigin.y);
}

// ============================================================================================
// kerning, coverage, placement, shaping
// ============================================================================================
TEST(GdiKerning, AvPairOfALatinFaceAtTheSelectedSize) {
    SelectedFont f(-32, kLatin);
    ASSERT_NE(f.font, nullptr);
    // A null array asks for the number of pairs; the second call fills an array of that size.
    DWORD count = GetKerningPairsW(f.dc, 0, nullptr);
    ASSERT_GT(count, 0u) << "the Latin face has a kerning table";
    std::vector<KERNINGPAIR> pairs(count);
    ASSERT_EQ(GetKerningPairsW(f.dc, count, pairs.data()), count);
    const KERNINGPAIR* av = nullptr;
    for (const KERNINGPAIR& p : pairs)
        if (p.wFirst == 'A' && p.wSecond == 'V') av = &p;
    ASSERT_NE(av, nullptr);
    FT_Vector unscaled;
    ASSERT_EQ(FT_Get_Kerning(f.face(), FT_Get_Char_Index(f.face(), 'A'), FT_Get_Char_Index(f.face(), 'V'),
                             FT_KERNING_UNSCALED, &unscaled), 0);
    EXPECT_LT(av->iKernAmount, 0);
    // Scales font units to pixels, with an exact half going upward. At 2048 units per em, -160
    // becomes -2.5 and floor(-2.0) gives -2, where lround would give -3. The factor 32 is the em
    // size chosen by the height -32.
    EXPECT_EQ(av->iKernAmount, static_cast<int>(std::floor(unscaled.x * 32.0 / f.face()->units_per_EM + 0.5)));
    // This call writes into the same array that av points into, so it has to come after the checks
    // on av.
    EXPECT_EQ(GetKerningPairsW(f.dc, 2, pairs.data()), 2u) << "at most the count asked for";
}

TEST(GdiUnicodeRanges, RangesCoverTheFacesCharactersBelowU10000) {
    SelectedFont f(16, kGothic);
    DWORD size = GetFontUnicodeRanges(f.dc, nullptr);
    ASSERT_GT(size, sizeof(GLYPHSET));
    // The structure ends in a range array of variable length, so it is laid over raw bytes of the
    // size the first call reported.
    std::vector<uint8_t> storage(size);
    auto* set = reinterpret_cast<GLYPHSET*>(storage.data());
    ASSERT_EQ(GetFontUnicodeRanges(f.dc, set), size);
    EXPECT_EQ(set->cbThis, size);
    // A 16 byte header is followed by 4 bytes for each range, so three ranges take 28 bytes.
    EXPECT_EQ(size, 16 + set->cRanges * 4);
    uint64_t total = 0;
    bool hasA = false, hasKana = false;
    for (DWORD i = 0; i < set->cRanges; ++i) {
        const WCRANGE& r = set->ranges[i];
        total += r.cGlyphs;
        // The sum is the exclusive end of the range, so 0x10000 itself is allowed: a range
        // starting at 0xFFF0 with 16 glyphs ends exactly there.
        EXPECT_LE(uint32_t(r.wcLow) + r.cGlyphs, 0x10000u);
        hasA |= r.wcLow <= 'A' && 'A' < r.wcLow + r.cGlyphs;
        hasKana |= r.wcLow <= 0x3042 && 0x3042 < r.wcLow + r.cGlyphs;
    }
    EXPECT_EQ(total, set->cGlyphsSupported);
    EXPECT_TRUE(hasA);
    EXPECT_TRUE(hasKana);
}

// The first character above U+FFFF that the face has (0 when none).
uint32_t FirstAstralCharacter(FT_Face face) {
    FT_UInt glyph = 0;
    // FreeType walks the charmap in ascending order and reports its end with glyph index 0, so the
    // first hit is also the lowest such character.
    for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph))
        if (c > 0xFFFF) return static_cast<uint32_t>(c);
    return 0;
}

TEST(GdiPlacement, SurrogatePairGivesTheGlyphOfTheCodePointAboveUffff) {
    SelectedFont f(16, kLatin);
    uint32_t c = FirstAstralCharacter(f.face());
    if (c == 0) GTEST_SKIP() << "the face has no character above U+FFFF";
    // Splits the code point into a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its upper
    // bits, 0x3D, give 0xD83D, and its low ten bits, 0x200, give 0xDE00.
    char16_t text[3] = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                        static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), u'A'};
    WCHAR glyphs[4] = {};
    GCP_RESULTSW results{};
    results.lStructSize = sizeof(results);
    results.lpGlyphs = glyphs;
    // Goes in as the capacity of the glyph array and comes back as the number of glyphs produced:
    // three code units become two glyphs, because the pair collapses into one.
    results.nGlyphs = 4;
    ASSERT_NE(GetCharacterPlacementW(f.dc, text, 3, 0, &results, GCP_GLYPHSHAPE), 0u);
    EXPECT_EQ(results.nGlyphs, 2u);
    EXPECT_EQ(glyphs[0], FT_Get_Char_Index(f.face(), c));
    EXPECT_EQ(glyphs[1], FT_Get_Char_Index(f.face(), 'A'));
}

TEST(GdiShaping, VariationSequenceShapesToOneGlyphOfItsBase) {
    SelectedFont f(16, kGothic);
    const char16_t text[] = {u'葛', 0xDB40, 0xDD00};  // U+845B U+E0100
    SCRIPT_ITEM items[4];
    int itemCount = 0;
    ASSERT_EQ(ScriptItemize(text, 3, 4, nullptr, nullptr, items, &itemCount), S_OK);
    ASSERT_EQ(itemCount, 1);
    // The entry after the last real item marks the end of the text, which is why items[1] is read
    // although the count is 1.
    EXPECT_EQ(items[1].iCharPos, 3);
    WORD glyphs[8], clusters[3];
    SCRIPT_VISATTR attributes[8];
    int glyphCount = 0;
    // Starts out null, is shared by both shaping calls and is released at the end.
    SCRIPT_CACHE cache = nullptr;
    ASSERT_EQ(ScriptShape(f.dc, &cache, text, 3, 8, &items[0].a, glyphs, clusters, attributes, &glyphCount), S_OK);
    ASSERT_GE(glyphCount, 1);
    // FreeType returns 0 when the face has no special glyph for this sequence, and the selector is
    // then expected to leave the base character's ordinary glyph in place.
    FT_UInt variant = FT_Face_GetCharVariantIndex(f.face(), 0x845B, 0xE0100);
    EXPECT_EQ(glyphs[0], variant ? variant : FT_Get_Char_Index(f.face(), 0x845B));
    EXPECT_EQ(ScriptShape(f.dc, &cache, text, 3, 0, &items[0].a, glyphs, clusters, attributes, &glyphCount), E_INVALIDARG);
    ScriptFreeCache(&cache);
}

// ============================================================================================
// DIB sections and TextOut
// ============================================================================================
TEST(GdiTextOut, WhiteOnBlackIntoAGreyDibCoversTheGlyphsBox) {
    SelectedFont f(16, kGothic);
    // BITMAPINFO declares room for a single colour, so the header and the full 256 entry palette
    // are given their own storage.
    std::vector<uint8_t> infoStorage(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* info = reinterpret_cast<BITMAPINFO*>(infoStorage.data());
    // The negative height makes the bitmap top-down, so row 0 of the bits is the top row, as the
    // pixel loop below assumes.
    info->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 18, -18, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
    // Entry i is grey level i, which lets the pixel bytes be read directly as brightness.
    for (int i = 0; i < 256; ++i)
        info->bmiColors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(f.dc, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(dib, nullptr);
    HGDIOBJ old = SelectObject(f.dc, dib);
    SetTextColor(f.dc, RGB(255, 255, 255));
    SetBkColor(f.dc, RGB(0, 0, 0));
    SetBkMode(f.dc, OPAQUE);
    ASSERT_TRUE(TextOutW(f.dc, 0, 0, u"田", 1));
    GLYPHMETRICS gm;
    ASSERT_NE(GetGlyphOutlineW(f.dc, u'田', GGO_METRICS, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
    TEXTMETRICW tm;
    GetTextMetricsW(f.dc, &tm);
    const int pitch = 20;  // 18 pixels padded to 4 bytes
    auto* pixels = static_cast<uint8_t*>(bits);
    int inked = 0, outside = 0;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) {
            // Text drawn at 0,0 has its cell top at row 0 and its baseline at tmAscent. With
            // ascent 14, origin y 13 and box height 14, the glyph fills rows 1 to 14.
            bool inBox = x >= gm.gmptGlyphOrigin.x && x < gm.gmptGlyphOrigin.x + int(gm.gmBlackBoxX) &&
                         y >= tm.tmAscent - gm.gmptGlyphOrigin.y && y < tm.tmAscent - gm.gmptGlyphOrigin.y + int(gm.gmBlackBoxY);
            // Counts pixels brighter than about half coverage, so faint edge pixels affect neither
            // total.
            if (pixels[y * pitch + x] > 128) (inBox ? inked : outside)++;
        }
    EXPECT_GT(inked, 10);
    EXPECT_EQ(outside, 0);
    EXPECT_FALSE(DeleteObject(dib)) << "still selected";
    SelectObject(f.dc, old);
    EXPECT_TRUE(DeleteObject(dib));
}

TEST(GdiDib, RefusesFormatsItDoesNotDraw) {
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 8, 8, 1, 16, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    // The depth is changed before the width is zeroed, so the second refusal cannot come from the
    // 16 bit format.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biWidth = 0;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(DeleteObject(nullptr), FALSE);
}

// ============================================================================================
// no font installed
// ============================================================================================
TEST(GdiNoFonts, EmptyConfigurationCreatesNoFontAndNothingCrashes) {
    std::string config = qvtest::ScratchDirectory() + "/empty-fonts.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // configuration is reloaded.
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n";
    const char* saved = std::getenv("FONTCONFIG_FILE");
    // The value is copied because setenv may invalidate the pointer from getenv; after that, saved
    // serves just to tell whether the variable was set.
    std::string savedValue = saved ? saved : "";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
    QvGdiReloadFontConfiguration();
    // These checks use EXPECT, which does not leave the test on failure, so the environment is
    // restored for the tests that run after this one.
    EXPECT_EQ(MakeFont(16, kGothic), nullptr);
    EXPECT_EQ(MakeFont(16, nullptr), nullptr);
    if (saved) setenv("FONTCONFIG_FILE", savedValue.c_str(), 1);
    else unsetenv("FONTCONFIG_FILE");
    // Changing the variable alone is not enough: the configuration has to be loaded again before
    // fonts can be found.
    QvGdiReloadFontConfiguration();
    HFONT font = MakeFont(16, kGothic);
    EXPECT_NE(font, nullptr) << "fonts are found again";
    DeleteObject(font);
}

// ============================================================================================
// the kerning table reader on malformed tables
// ============================================================================================
void CountPair(void* user, uint32_t, uint32_t, int) { ++*static_cast<int*>(user); }

// The claimed pair count and subtable length are independent of the pairs really appended, so the
// header can be made to lie. An honest length is 14 bytes of subtable header plus 6 for each pair.
// Each pair is left glyph 1, right glyph 2 and the value 0xFFF0, which is -16.
std::vector<uint8_t> KernTable(uint16_t pairCount, uint16_t subtableLength, size_t pairsPresent) {
    std::vector<uint8_t> t = {0, 0, 0, 1,                       // version 0, one subtable
                              0, 0, uint8_t(subtableLength >> 8), uint8_t(subtableLength), 0, 1,  // format 0, horizontal
                              uint8_t(pairCount >> 8), uint8_t(pairCount), 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < pairsPresent; ++i) t.insert(t.end(), {0, 1, 0, 2, 0xFF, 0xF0});
    return t;
}

TEST(GdiKernTable, MalformedTablesAreReadOnlyWithinTheirSize) {
    struct Case {
        const char* name;
        std::vector<uint8_t> table;
        // The number of pairs read, or -1 for a broken table. A table that declares no subtables
        // is valid and gives 0.
        int result;
        // Pairs may already have been delivered when the reader gives up: a claimed count of 1000
        // with two pairs present delivers both and then returns -1. A caller must not take -1 to
        // mean that its callback never ran.
        int emitted;
    } cases[] = {
        {"well formed", KernTable(2, 14 + 12, 2), 2, 2},
        {"count beyond the data", KernTable(1000, 14 + 12, 2), -1, 2},
        {"subtable length beyond the table", KernTable(2, 60000, 2), 2, 2},
        {"subtable length below its header", {0x0A, 0, 1, 0, 0x10, 0, 0, 4, 0, 1, 0}, -1, 0},
        {"header cut", {0, 0, 0, 1, 0, 0}, -1, 0},
        {"too short", {0, 0}, -1, 0},
        {"no subtables", {0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        // The counter is reset for each table, since the callback increments it through the user
        // pointer.
        int emitted = 0;
        EXPECT_EQ(QvParseKernTable(c.table.data(), c.table.size(), CountPair, &emitted), c.result) << c.name;
        EXPECT_EQ(emitted, c.emitted) << c.name;
    }
}

}  // namespace
