// Glyph images, kerning, character coverage, placement and TextOut on the selected font, and
// the Uniscribe shaping calls over HarfBuzz.
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include FT_TRUETYPE_TAGS_H
#include FT_TRUETYPE_TABLES_H
#include FT_SYNTHESIS_H
#include FT_OUTLINE_H

#include "platform/gdi/QvGdiInternal.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Gives null both when QvGdiDcOf yields no context and when the DC has no font selected, so
// callers need one test for both. They take QvGdiLock before calling and keep it while they use
// the font.
QvGdiFont* SelectedFont(HGDIDC dc) {
    QvGdiDc* context = QvGdiDcOf(dc);
    return context ? context->font : nullptr;
}

// The comparison is exact, with no tolerance: a matrix off by 1/65536 counts as a transform, and
// its glyph image is then not kept for reuse.
bool IsIdentity(const MAT2& m) {
    return m.eM11.value == 1 && m.eM11.fract == 0 && m.eM22.value == 1 && m.eM22.fract == 0 && m.eM12.value == 0 &&
           m.eM12.fract == 0 && m.eM21.value == 0 && m.eM21.fract == 0;
}
// Builds a 16.16 value from a signed whole part and an unsigned fraction that adds upwards. For
// example, value -1 with fract 0x8000 gives -65536 + 32768 = -32768, which is -0.5.
FT_Fixed ToFixed(const FIXED& f) { return static_cast<FT_Fixed>(f.value) * 65536 + f.fract; }

// Loads and renders a glyph as GDI would draw it for the format: monochrome for GGO_BITMAP,
// 256 grey levels for the others (scaled down to the format's level count by the caller).
bool RenderGlyph(QvGdiFont* font, FT_UInt glyphIndex, bool monochrome, const MAT2& matrix) {
    FT_Face face = font->face;
    // The mono target hints the outline for one-bit output, so box and advance can differ from the
    // grey rendering of the same glyph. The two must therefore not stand in for each other.
    FT_Int32 flags = FT_LOAD_DEFAULT | (monochrome ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    if (FT_Load_Glyph(face, glyphIndex, flags) != 0) return false;
    FT_GlyphSlot slot = face->glyph;
    // Synthetic styles and the matrix work on outline points, so they have to come before
    // rendering. A glyph that loads as an embedded bitmap skips all three.
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        if (font->emboldened) FT_GlyphSlot_Embolden(slot);
        if (font->oblique) FT_GlyphSlot_Oblique(slot);
        if (!IsIdentity(matrix)) {
            // FT_Matrix is ordered xx, xy, yx, yy, and xy is what y contributes to x. In MAT2 that
            // is eM21, which is why eM21 comes before eM12 here.
            FT_Matrix m{ToFixed(matrix.eM11), ToFixed(matrix.eM21), ToFixed(matrix.eM12), ToFixed(matrix.eM22)};
            FT_Outline_Transform(&slot->outline, &m);
        }
    }
    return FT_Render_Glyph(slot, monochrome ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) == 0;
}

// A glyph without a single inked pixel (a space, or an outline too thin for the size).
bool HasInk(const FT_Bitmap& bitmap) {
    // Bytes that hold pixels in one row: a mono row packs eight pixels to a byte, so a width of 10
    // gives (10 + 7) / 8 = 2, while a grey row has one byte per pixel.
    unsigned rowBytes = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? (bitmap.width + 7) / 8 : bitmap.width;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        const uint8_t* p = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
        for (unsigned i = 0; i < rowBytes; ++i)
            if (p[i]) return true;
    }
    return false;
}

// The result is the highest value a pixel can take, so GGO_GRAY8_BITMAP spans 0 to 64, which is 65
// shades. Zero marks a format that is not grey, and GetGlyphOutlineW uses it to turn down unknown
// formats after letting GGO_METRICS and GGO_BITMAP through.
int LevelsOf(UINT format) {
    switch (format) {
    case GGO_GRAY2_BITMAP: return 4;
    case GGO_GRAY4_BITMAP: return 16;
    case GGO_GRAY8_BITMAP: return 64;
    default: return 0;
    }
}

}  // namespace

// ============================================================================================
// glyph outlines
// ============================================================================================
DWORD GetGlyphOutlineW(HGDIDC dc, UINT character, UINT format, GLYPHMETRICS* metrics, DWORD bufferSize, LPVOID buffer,
                       const MAT2* matrix) {
    Lock lock(QvGdiLock());
    QvGdiFont* font = SelectedFont(dc);
    bool byIndex = format & GGO_GLYPH_INDEX;
    // The flag is taken off before any format comparison. For example, 0x86 becomes format 6
    // (GGO_GRAY8_BITMAP) with `character` read as a glyph index.
    format &= ~static_cast<UINT>(GGO_GLYPH_INDEX);
    if (!font || !matrix || !FT_IS_SCALABLE(font->face)) return GDI_ERROR;
    if (format != GGO_METRICS && format != GGO_BITMAP && LevelsOf(format) == 0) return GDI_ERROR;
    FT_UInt glyphIndex = byIndex ? character : FT_Get_Char_Index(font->face, character);
    // A caller's index can lie past the end of the font and is refused. A character lookup needs
    // no such test, as a missing character maps to glyph 0, which is then drawn like any other
    // glyph.
    if (byIndex && glyphIndex >= static_cast<FT_UInt>(font->face->num_glyphs)) return GDI_ERROR;

    bool monochrome = format == GGO_BITMAP;
    bool identity = IsIdentity(*matrix);
    // Callers often ask for the size first and the pixels next. The image still in the face's
    // glyph slot is reused when glyph and mono/grey mode match. GGO_METRICS counts as grey, so a
    // grey bitmap request after it needs no second rendering, but a GGO_BITMAP request does.
    if (!(identity && font->renderedValid && font->renderedGlyph == glyphIndex && font->renderedMonochrome == monochrome)) {
        // Rendering overwrites the slot even if it fails part way, so the old image is disowned
        // first. Otherwise a failure would leave the key describing pixels that are gone.
        font->renderedValid = false;
        if (!RenderGlyph(font, glyphIndex, monochrome, *matrix)) return GDI_ERROR;
        // The key holds no matrix, so an image made with a transform must not be kept: a later
        // identity request for the same glyph would pick it up.
        font->renderedValid = identity;
        font->renderedGlyph = glyphIndex;
        font->renderedMonochrome = monochrome;
    }
    const FT_Bitmap& bitmap = font->face->glyph->bitmap;
    bool empty = !HasInk(bitmap);
    GLYPHMETRICS gm{};
    // A glyph without ink reports a 1 x 1 box but needs 0 bytes of pixels, so a caller must go by
    // the returned size and not by the box.
    gm.gmBlackBoxX = empty ? 1 : bitmap.width;
    gm.gmBlackBoxY = empty ? 1 : bitmap.rows;
    gm.gmptGlyphOrigin.x = font->face->glyph->bitmap_left;
    gm.gmptGlyphOrigin.y = empty ? 0 : font->face->glyph->bitmap_top;
    // Advances are in 1/64 pixel; adding 32 before the shift rounds to the nearest pixel. For
    // example, 672 (10.5 pixels) gives 704 >> 6 = 11.
    gm.gmCellIncX = static_cast<int16_t>((font->face->glyph->advance.x + 32) >> 6);
    // FreeType's y axis points up, hence the change of sign.
    gm.gmCellIncY = static_cast<int16_t>(-((font->face->glyph->advance.y + 32) >> 6));
    if (metrics) *metrics = gm;
    if (format == GGO_METRICS) return 0;

    // Rows are padded to 4 bytes. A mono glyph 33 pixels wide takes (33 + 31) / 32 * 4 = 8 bytes
    // per row, and a grey one 5 pixels wide takes (5 + 3) / 4 * 4 = 8.
    DWORD pitch = monochrome ? (bitmap.width + 31) / 32 * 4 : (bitmap.width + 3) / 4 * 4;
    DWORD needed = empty ? 0 : pitch * bitmap.rows;
    if (!buffer || bufferSize == 0) return needed;
    if (bufferSize < needed) return GDI_ERROR;
    auto* out = static_cast<uint8_t*>(buffer);
    // Clears the padding at the row ends too, since the copy below writes just the pixel bytes.
    std::memset(out, 0, needed);
    int levels = LevelsOf(format);
    for (unsigned row = 0; row < (empty ? 0u : bitmap.rows); ++row) {
        // The output runs from the top row down. With a negative pitch the rows are stored bottom
        // first, so they are read from the far end of the buffer.
        const uint8_t* source = bitmap.pitch >= 0 ? bitmap.buffer + row * bitmap.pitch
                                                  : bitmap.buffer + (bitmap.rows - 1 - row) * -bitmap.pitch;
        uint8_t* target = out + row * pitch;
        if (monochrome) {
            std::memcpy(target, source, (bitmap.width + 7) / 8);
        } else {
            // Scales 0..255 to 0..levels with rounding. With 64 levels, 255 gives (16320 + 127) /
            // 255 = 64 and 128 gives (8192 + 127) / 255 = 32.
            for (unsigned x = 0; x < bitmap.width; ++x)
                target[x] = static_cast<uint8_t>((source[x] * levels + 127) / 255);
        }
    }
    return needed;
}

// ============================================================================================
// kerning pairs
// ============================================================================================
namespace {
// Travels through QvParseKernTable as its user pointer. It owns nothing: the map and the pair list
// must outlive the parse, and ReadKerningPairs keeps both alive for that long.
struct KernCollector {
    std::unordered_multimap<FT_UInt, WORD>* charactersOfGlyph;
    std::vector<KERNINGPAIR>* pairs;
    double scale;
};

// Turns one glyph pair into character pairs by crossing both character lists: a left glyph with 2
// characters and a right one with 3 give 6 pairs. A glyph that no character maps to gives none.
void CollectKernPair(void* user, uint32_t left, uint32_t right, int value) {
    auto* collector = static_cast<KernCollector*>(user);
    // Rounds to the nearest whole amount, with halves going up for negative values too. At scale
    // 0.5, a value of -3 gives floor(-1.5 + 0.5) = -1.
    int amount = static_cast<int>(std::floor(value * collector->scale + 0.5));
    auto lefts = collector->charactersOfGlyph->equal_range(left);
    for (auto l = lefts.first; l != lefts.second; ++l) {
        auto rights = collector->charactersOfGlyph->equal_range(right);
        for (auto r = rights.first; r != rights.second; ++r)
            collector->pairs->push_back(KERNINGPAIR{l->second, r->second, amount});
    }
}

void ReadKerningPairs(QvGdiFont* font) {
    // Set before anything can fail, so a font without a usable table is looked at once and then
    // keeps reporting no pairs.
    font->kerningRead = true;
    FT_Face face = font->face;
    if (!FT_IS_SFNT(face) || font->scale <= 0) return;
    FT_ULong length = 0;
    // With a null buffer and length 0, FreeType just reports the table's size; the second call
    // reads the data.
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) != 0 || length == 0) return;
    std::vector<uint8_t> table(length);
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, table.data(), &length) != 0) return;
    // The table pairs glyphs; GDI reports characters, so every character of a glyph takes part.
    std::unordered_multimap<FT_UInt, WORD> charactersOfGlyph;
    FT_UInt glyph = 0;
    // FT_Get_Next_Char signals the end by setting the glyph to 0. Characters above 0xFFFF are left
    // out because KERNINGPAIR holds 16-bit characters.
    for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0 && c <= 0xFFFF; c = FT_Get_Next_Char(face, c, &glyph))
        charactersOfGlyph.emplace(glyph, static_cast<WORD>(c));
    KernCollector collector{&charactersOfGlyph, &font->kerning, font->scale};
    // The return value is not needed: pairs emitted before a malformed part are already in
    // font->kerning and stay there.
    QvParseKernTable(table.data(), table.size(), CollectKernPair, &collector);
}
}  // namespace

DWORD GetKerningPairsW(HGDIDC dc, DWORD count, KERNINGPAIR* pairs) {
    Lock lock(QvGdiLock());
    QvGdiFont* font = SelectedFont(dc);
    if (!font) return 0;
    // The table is parsed on the first request, and later calls, including the usual
    // count-then-fill pair, read the stored list.
    if (!font->kerningRead) ReadKerningPairs(font);
    DWORD total = static_cast<DWORD>(font->kerning.size());
    if (count == 0 || !pairs) return total;
    DWORD copied = std::min(count, total);
    std::copy(font->kerning.begin(), font->kerning.begin() + copied, pairs);
    return copied;
}

// ============================================================================================
// coverage and placement
// ============================================================================================
DWORD GetFontUnicodeRanges(HGDIDC dc, GLYPHSET* glyphSet) {
    Lock lock(QvGdiLock());
    QvGdiFont* font = SelectedFont(dc);
    if (!font) return 0;
    std::vector<WCRANGE> ranges;
    DWORD supported = 0;
    FT_UInt glyph = 0;
    for (FT_ULong c = FT_Get_First_Char(font->face, &glyph); glyph != 0 && c <= 0xFFFF;
         c = FT_Get_Next_Char(font->face, c, &glyph)) {
        ++supported;
        // FreeType lists characters in ascending order, so comparing with the last range is
        // enough. Characters 0x41, 0x42, 0x43 and 0x61 become the ranges (0x41, 3) and (0x61, 1).
        // The cap keeps the 16-bit count from wrapping.
        if (!ranges.empty() && ranges.back().wcLow + ranges.back().cGlyphs == c && ranges.back().cGlyphs < 0xFFFF)
            ++ranges.back().cGlyphs;
        else
            ranges.push_back(WCRANGE{static_cast<WCHAR>(c), 1});
    }
    // Four DWORDs come before the ranges and each range takes 4 bytes, so three ranges need 16 +
    // 12 = 28 bytes. No buffer length is passed in, so the caller must first ask for this size
    // with a null set.
    DWORD size = static_cast<DWORD>(offsetof(GLYPHSET, ranges) + ranges.size() * sizeof(WCRANGE));
    if (!glyphSet) return size;
    glyphSet->cbThis = size;
    glyphSet->flAccel = 0;
    glyphSet->cGlyphsSupported = supported;
    glyphSet->cRanges = static_cast<DWORD>(ranges.size());
    std::copy(ranges.begin(), ranges.end(), glyphSet->ranges);
    return size;
}

DWORD GetCharacterPlacementW(HGDIDC dc, LPCWSTR text, int count, int, GCP_RESULTSW* results, DWORD) {
    Lock lock(QvGdiLock());
    QvGdiFont* font = SelectedFont(dc);
    if (!font || !text || count <= 0 || !results) return 0;
    // Loading glyphs below replaces the slot's contents, so the image kept for GetGlyphOutlineW no
    // longer holds.
    font->renderedValid = false;
    int width = 0;
    UINT written = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair into one character. For D83D DE00 this is 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. An unpaired surrogate is looked up as it stands.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        FT_UInt glyph = FT_Get_Char_Index(font->face, c);
        int advance = 0;
        if (FT_Load_Glyph(font->face, glyph, FT_LOAD_DEFAULT) == 0) advance = (font->face->glyph->advance.x + 32) >> 6;
        // On entry nGlyphs is the capacity of the caller's arrays. Glyphs beyond it are not
        // stored, but their advances still count towards the returned width.
        if (written < results->nGlyphs) {
            if (results->lpGlyphs) results->lpGlyphs[written] = static_cast<WCHAR>(glyph);
            if (results->lpDx) results->lpDx[written] = advance;
            ++written;
        }
        width += advance;
    }
    // From here nGlyphs is the number stored, so a caller reusing the record must set the capacity
    // again. A surrogate pair takes one entry, which can make it smaller than `count`.
    results->nGlyphs = written;
    results->nMaxFit = static_cast<int>(written);
    // A height of 20 and a width of 300 come back as 0x0014012C. Each half keeps 16 bits.
    return (static_cast<DWORD>(font->metrics.tmHeight & 0xFFFF) << 16) | (width & 0xFFFF);
}

// ============================================================================================
// DIB sections and TextOut
// ============================================================================================
HBITMAP CreateDIBSection(HGDIDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
    if (!info || usage != DIB_RGB_COLORS) return nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biCompression != BI_RGB || (h.biBitCount != 8 && h.biBitCount != 32) || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biWidth > 32768 || std::abs(h.biHeight) > 32768)
        return nullptr;
    Lock lock(QvGdiLock());
    auto* bitmap = new QvGdiBitmap;
    bitmap->width = h.biWidth;
    bitmap->height = std::abs(h.biHeight);
    // A positive height means the bottom row comes first in memory; a negative one means top-down.
    // PixelAt hides the difference from the drawing code.
    bitmap->bottomUp = h.biHeight > 0;
    bitmap->bitCount = h.biBitCount;
    // Width 5 gives 8 bytes per row at 8 bits and 20 at 32 bits. The size limits above keep this
    // product within int.
    bitmap->pitch = (bitmap->width * bitmap->bitCount / 8 + 3) / 4 * 4;
    bitmap->pixels.assign(static_cast<size_t>(bitmap->pitch) * bitmap->height, 0);
    if (h.biBitCount == 8) {
        // A biClrUsed of 0 stands for a full table, so the caller must then supply 256 colours
        // after the header.
        int colours = h.biClrUsed ? std::min<int>(h.biClrUsed, 256) : 256;
        for (int i = 0; i < colours; ++i) bitmap->palette[i] = info->bmiColors[i];
    }
    QvGdiRegister(bitmap);
    // The caller draws straight into this vector's storage, so the pixel vector must not be
    // resized while the bitmap lives.
    if (bits) *bits = bitmap->pixels.data();
    return bitmap;
}

namespace {
// Does no range check, so callers test x and y first. In a bottom-up bitmap of height 10, y = 0 is
// stored row 9.
uint8_t* PixelAt(QvGdiBitmap* bitmap, int x, int y) {
    int row = bitmap->bottomUp ? bitmap->height - 1 - y : y;
    return bitmap->pixels.data() + static_cast<size_t>(row) * bitmap->pitch + x * (bitmap->bitCount / 8);
}

// The palette entry nearest to a colour (8-bit DIBs).
uint8_t NearestIndex(const QvGdiBitmap* bitmap, COLORREF color) {
    int best = 0, bestDistance = 1 << 30;
    for (int i = 0; i < 256; ++i) {
        const RGBQUAD& p = bitmap->palette[i];
        int dr = p.rgbRed - static_cast<int>(color & 0xFF), dg = p.rgbGreen - static_cast<int>((color >> 8) & 0xFF),
            db = p.rgbBlue - static_cast<int>((color >> 16) & 0xFF);
        int distance = dr * dr + dg * dg + db * db;
        // The strict comparison lets the lowest index win when several entries are equally near,
        // such as duplicate colours.
        if (distance < bestDistance) bestDistance = distance, best = i;
    }
    return static_cast<uint8_t>(best);
}

// Clips to the bitmap and blends the colour over `background`. Zero coverage leaves the pixel
// untouched, so the empty parts of a glyph's box do not overwrite what lies beneath.
void PutPixel(QvGdiBitmap* bitmap, int x, int y, COLORREF color, int coverage, COLORREF background) {
    if (x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height || coverage <= 0) return;
    auto mix = [&](int shift) {
        int fore = (color >> shift) & 0xFF, back = (background >> shift) & 0xFF;
        // At coverage 255 the result is exactly the text colour. Black on white at 128 gives 255 +
        // (-255 * 128) / 255 = 127.
        return back + (fore - back) * coverage / 255;
    };
    COLORREF mixed = RGB(mix(0), mix(8), mix(16));
    uint8_t* p = PixelAt(bitmap, x, y);
    if (bitmap->bitCount == 8) {
        *p = NearestIndex(bitmap, mixed);
    } else {
        // COLORREF keeps red in its low byte while the DIB stores blue first, so the bytes are
        // written in reverse.
        p[0] = static_cast<uint8_t>(mixed >> 16);
        p[1] = static_cast<uint8_t>(mixed >> 8);
        p[2] = static_cast<uint8_t>(mixed);
        p[3] = 0;
    }
}
}  // namespace

BOOL TextOutW(HGDIDC dc, int x, int y, LPCWSTR text, int count) {
    Lock lock(QvGdiLock());
    QvGdiDc* context = QvGdiDcOf(dc);
    if (!context || !context->font || !context->bitmap || !text || count < 0) return FALSE;
    QvGdiFont* font = context->font;
    QvGdiBitmap* bitmap = context->bitmap;
    font->renderedValid = false;
    // `y` is the top of the cell, whereas glyph images are placed from the baseline. With y = 10
    // and an ascent of 16 the baseline is row 26, and a bitmap_top of 12 starts the image at row
    // 14.
    int penX = x, baseline = y + font->metrics.tmAscent;
    for (int i = 0; i < count; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        FT_UInt glyph = FT_Get_Char_Index(font->face, c);
        if (FT_Load_Glyph(font->face, glyph, FT_LOAD_DEFAULT) != 0) continue;
        FT_GlyphSlot slot = font->face->glyph;
        if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
            if (font->emboldened) FT_GlyphSlot_Embolden(slot);
            if (font->oblique) FT_GlyphSlot_Oblique(slot);
        }
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
        int advance = static_cast<int>((slot->advance.x + 32) >> 6);
        if (context->backMode == OPAQUE) {
            // Fills this character's cell before its ink goes on top. At coverage 255 the
            // background argument has no effect, so 0 will do.
            for (int row = y; row < y + font->metrics.tmHeight; ++row)
                for (int col = penX; col < penX + advance; ++col) PutPixel(bitmap, col, row, context->backColor, 255, 0);
        }
        const FT_Bitmap& image = slot->bitmap;
        for (unsigned row = 0; row < image.rows; ++row) {
            const uint8_t* source = image.buffer + static_cast<ptrdiff_t>(row) * image.pitch;
            for (unsigned col = 0; col < image.width; ++col) {
                // Mono pixels are packed with the leftmost in the high bit: column 10 is bit 5 of
                // byte 1. The bit is widened to 0 or 255 to share the blending with grey images.
                int coverage = image.pixel_mode == FT_PIXEL_MODE_MONO ? ((source[col >> 3] >> (7 - (col & 7))) & 1) * 255
                                                                       : source[col];
                int px = penX + slot->bitmap_left + static_cast<int>(col), py = baseline - slot->bitmap_top + static_cast<int>(row);
                // PutPixel clips as well, but the transparent case reads the pixel through PixelAt
                // before that, so the range must be checked here.
                if (px < 0 || py < 0 || px >= bitmap->width || py >= bitmap->height) continue;
                COLORREF under = context->backColor;
                // In transparent mode the edges blend with what is already in the bitmap, looked
                // up through the palette for 8-bit pixels.
                if (context->backMode != OPAQUE) {
                    uint8_t* p = PixelAt(bitmap, px, py);
                    under = bitmap->bitCount == 8 ? RGB(bitmap->palette[*p].rgbRed, bitmap->palette[*p].rgbGreen,
                                                        bitmap->palette[*p].rgbBlue)
                                                  : RGB(p[2], p[1], p[0]);
                }
                PutPixel(bitmap, px, py, context->textColor, coverage, under);
            }
        }
        penX += advance;
    }
    return TRUE;
}

// ============================================================================================
// Uniscribe over HarfBuzz
// ============================================================================================
void QvGdiReleaseShaper(QvGdiFont* font) {
    // The shaper holds a reference to the FreeType face, which this gives back. HarfBuzz accepts
    // null here, so a font that was never shaped is fine, and clearing the field lets ScriptShape
    // build a new one.
    hb_font_destroy(static_cast<hb_font_t*>(font->shaper));
    font->shaper = nullptr;
}

HRESULT ScriptItemize(const WCHAR* text, int count, int maxItems, const void*, const void*, SCRIPT_ITEM* items,
                      int* itemCount) {
    // Two slots are needed even for a single run, as the end marker takes the second.
    if (!text || count <= 0 || !items || maxItems < 2) return E_INVALIDARG;
    // One run for the whole text: the shaper below finds the script itself.
    items[0] = SCRIPT_ITEM{0, SCRIPT_ANALYSIS{}};
    // The marker's position is the text length, so the run's length is the difference of the two
    // positions. It is not included in *itemCount.
    items[1] = SCRIPT_ITEM{count, SCRIPT_ANALYSIS{}};
    if (itemCount) *itemCount = 1;
    return S_OK;
}

HRESULT ScriptShape(HGDIDC dc, SCRIPT_CACHE*, const WCHAR* text, int count, int maxGlyphs, SCRIPT_ANALYSIS*,
                    WORD* glyphs, WORD* clusters, SCRIPT_VISATTR* attributes, int* glyphCount) {
    Lock lock(QvGdiLock());
    QvGdiFont* font = SelectedFont(dc);
    if (!font || !text || count <= 0 || !glyphs || !glyphCount || maxGlyphs <= 0) return E_INVALIDARG;
    font->renderedValid = false;
    // Made on first use and kept with the font, to be released by QvGdiReleaseShaper.
    if (!font->shaper) font->shaper = hb_ft_font_create_referenced(font->face);
    auto* hbFont = static_cast<hb_font_t*>(font->shaper);
    // Makes HarfBuzz take up the face's current size settings again instead of those it saw when
    // the shaper was created.
    hb_ft_font_changed(hbFont);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text), count, 0, count);
    // Fills in script, direction and language from the text, which hb_shape needs and
    // ScriptItemize does not supply.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(hbFont, buffer, nullptr, 0);
    unsigned int shaped = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &shaped);
    HRESULT result = S_OK;
    if (static_cast<int>(shaped) > maxGlyphs) {
        // The output arrays and *glyphCount are left untouched, so the caller can retry with more
        // room.
        result = E_OUTOFMEMORY;
    } else {
        for (unsigned i = 0; i < shaped; ++i) {
            // After shaping, `codepoint` holds a glyph index and no longer a character.
            glyphs[i] = static_cast<WORD>(info[i].codepoint);
            if (attributes) attributes[i].bits = 0;
        }
        if (clusters) {
            for (int unit = 0; unit < count; ++unit) clusters[unit] = 0;
            // Runs backwards so that the first glyph of a cluster is written last and wins: if
            // glyphs 2 and 3 both belong to unit 1, clusters[1] ends up as 2.
            for (unsigned i = shaped; i-- > 0;)
                if (info[i].cluster < static_cast<unsigned>(count)) clusters[info[i].cluster] = static_cast<WORD>(i);
        }
        *glyphCount = static_cast<int>(shaped);
    }
    hb_buffer_destroy(buffer);
    return result;
}

HRESULT ScriptFreeCache(SCRIPT_CACHE* cache) {
    // ScriptShape ignores its cache argument and keeps its state in the font, so there is nothing
    // to free here.
    if (cache) *cache = nullptr;
    return S_OK;
}
