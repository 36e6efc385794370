// The glyph cache: cell layout and capacity, lookup, and the rasterisation of glyphs into
// cells through GDI in batches (supersampled bitmaps reduced to coverage, edges grown around
// the glyph).
#include <bit>
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/font/QvFontGraphics.h"
#include "engine/font/QvFontLocal.h"

namespace {

// Keeps a font's glyphs as images in equal square cells and finds them again by character and
// variation selector. CacheGlyphs drives it: missing characters are rasterised into a work buffer,
// written to the next cell with their edge, entered in the lookup tables, and the changed cells
// are copied to the texture in one go. The image in memory holds every cell, so a lost texture can
// be refilled from it. SetUpGlyphCache must have succeeded before glyphs are cached, and cells are
// reused in rotation once the cache is full. Nothing here takes a lock.
const MAT2 kIdentityMatrix = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};

// For values of zero and above: 13 with step 8 gives 16, and 16 stays 16.
int RoundUp(int value, int step) { return (value + step - 1) / step * step; }

// These characters are cached with their advance but without an image, whatever the font draws for
// them.
bool IsImagelessSpace(uint32_t code) { return code == 0x20 || code == g_FontState.secondSpace; }

// ============================================================================================
// cell addressing
// ============================================================================================
uint8_t* CellPixels(GlyphCache* cache, int cell, int edgeHalf) {
    // Cells are numbered down each column, then on to the next: with 4 cells per column, cell 5 is
    // column 1, row 1. Consecutive cells are thus one tall rectangle, which TransferDirtyCells
    // relies on.
    int column = cell / cache->cellsPerColumn, row = cell % cache->cellsPerColumn;
    // The edge image of a cell lies at the same place in a second half, one image width to the
    // right.
    int x = column * cache->cellSide + (edgeHalf ? cache->imageWidth : 0);
    int byteX = cache->bits == 1 ? x / 8 : x;
    return cache->image + static_cast<size_t>(row) * cache->cellSide * cache->imagePitch + byteX;
}

void ClearCell(GlyphCache* cache, int cell, int edged) {
    int rowBytes = cache->bits == 1 ? (cache->cellSide + 7) / 8 : cache->cellSide;
    // Runs once for a plain font and twice for an edged one, since `edged` is 0 or 1.
    for (int half = 0; half <= edged; ++half) {
        uint8_t* p = CellPixels(cache, cell, half);
        for (int y = 0; y < cache->cellSide; ++y) std::memset(p + static_cast<size_t>(y) * cache->imagePitch, 0, rowBytes);
    }
}

void ForgetCellOccupant(GlyphCache* cache, int cell) {
    FontGlyph& old = cache->entries[cell];
    // A cell that was never filled has nothing registered under it.
    if (!old.inUse) return;
    if (old.code <= 0xFFFF && old.selector == 0) {
        // Zero means "not cached", as the table stores cell numbers plus one.
        cache->direct[old.code] = 0;
    } else {
        for (int i = 0; i < cache->longCount; ++i) {
            if (cache->longList[i] != cell) continue;
            // The last entry fills the gap; the list is searched in full, so its order doesn't
            // matter.
            cache->longList[i] = cache->longList[--cache->longCount];
            break;
        }
    }
    old.inUse = 0;
}

void MarkDirty(GlyphCache* cache, int cell) {
    // Only the lowest and highest changed cell are kept, with -1 for none. Unchanged cells between
    // them are copied along, which costs time but does no harm.
    if (cache->dirtyLow < 0 || cell < cache->dirtyLow) cache->dirtyLow = cell;
    if (cell > cache->dirtyHigh) cache->dirtyHigh = cell;
}

// ============================================================================================
// glyph images
// ============================================================================================
// A glyph as coverage (0-255) in the work buffer, before it is written into a cell.
struct GlyphImage {
    int width, height;      // inked box at the final size
    int drawX, drawY;       // from the pen and from the top of the text cell
    int advance;
    // Zero for blank glyphs, whose box and offsets are then zero as well while the advance still
    // holds.
    int inked;
};

// The format GetGlyphOutline is asked for, for the font's type and cache.
UINT OutlineFormatOf(const FontRecord* font) {
    // Supersampled fonts take plain bitmaps, because their coverage comes from counting bits in
    // blocks.
    if (font->quality > 1) return GGO_BITMAP;
    if (font->settings.fontType & FONTTYPE_ANTIALIASING)
        return font->cache.textureBits32 ? GGO_GRAY8_BITMAP : GGO_GRAY4_BITMAP;
    return GGO_BITMAP;
}

// Glyph index of a character above U+FFFF or of a variation sequence; -1 after logging.
int GlyphIndexOf(HGDIDC dc, uint32_t code, uint32_t selector) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    char16_t text[4];
    int units = 0;
    // Encodes the character and its selector as UTF-16. U+1F600 leaves 0xF600 after the
    // subtraction, giving 0xD83D and 0xDE00. Two pairs at most fill the four units exactly.
    for (uint32_t c : {code, selector}) {
        if (c == 0) continue;
        if (c >= 0x10000) {
            text[units++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            text[units++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            text[units++] = static_cast<char16_t>(c);
        }
    }
    // A character without a selector needs only its glyph index, which GetCharacterPlacement
    // supplies; a variation sequence has to be shaped by Uniscribe.
    if (selector == 0) {
        WCHAR glyphs[2] = {0, 0};
        GCP_RESULTSW results;
        std::memset(&results, 0, sizeof(results));
        results.lStructSize = sizeof(results);
        results.lpGlyphs = glyphs;
        results.nGlyphs = 2;
        if (!gdi.GetCharacterPlacementW || gdi.GetCharacterPlacementW(dc, text, units, 0, &results, GCP_GLYPHSHAPE) == 0) {
            LogText(u"Win32API GetCharacterPlacement が失敗しました\n");
            return -1;
        }
        return glyphs[0];
    }
    if (!gdi.ScriptItemize || !gdi.ScriptShape) {
        LogText(u"Win32API ScriptShape 又は Win32 ScriptItemize が使用できませんでした\n");
        return -1;
    }
    SCRIPT_ITEM items[4];
    int itemCount = 0;
    WORD glyphs[8], clusters[4];
    SCRIPT_VISATTR attributes[8];
    int glyphCount = 0;
    SCRIPT_CACHE scriptCache = nullptr;
    // The whole sequence is shaped with the analysis of the first item, and the first glyph
    // returned stands for the sequence.
    if (gdi.ScriptItemize(text, units, 4, nullptr, nullptr, items, &itemCount) != S_OK ||
        gdi.ScriptShape(dc, &scriptCache, text, units, 8, &items[0].a, glyphs, clusters, attributes, &glyphCount) != S_OK ||
        glyphCount < 1) {
        LogText(u"Win32API ScriptShape による異体字のグリフインデックスの取得に失敗しました\n");
        return -1;
    }
    return glyphs[0];
}

// Makes sure the outline buffer holds `size` bytes; 0 or -1 (logged).
int GrowOutlineBuffer(GlyphCache* cache, uint32_t size) {
    // The buffer only grows, so after the largest glyph no further allocation is needed.
    if (size <= cache->outlineSize) return 0;
    void* grown = QV_REALLOC(cache->outline, size);
    if (!grown) {
        LogText(u"アンチエイリアス文字取得用バッファの確保に失敗しました\n");
        return -1;
    }
    // The pointer is replaced only after success; a failed reallocation leaves the old buffer in
    // use with its old size.
    cache->outline = static_cast<uint8_t*>(grown);
    cache->outlineSize = size;
    return 0;
}

// Rasterises through GetGlyphOutline into the work buffer (clipped to `limit` pixels square).
int RasteriseOutlineGlyph(FontRecord* font, HGDIDC dc, uint32_t code, uint32_t selector, int limit, GlyphImage* out) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    GlyphCache* cache = &font->cache;
    UINT format = OutlineFormatOf(font);
    UINT character = code;
    // GetGlyphOutline takes a single UTF-16 unit as a character, so anything else is passed as a
    // glyph index with the matching flag.
    if (code > 0xFFFF || selector != 0) {
        int index = GlyphIndexOf(dc, code, selector);
        if (index < 0) return -1;
        character = static_cast<UINT>(index);
        format |= GGO_GLYPH_INDEX;
    }
    GLYPHMETRICS gm;
    // Without a buffer the call returns the bytes needed and fills the metrics. A size of 0 is a
    // valid answer for a blank glyph, whose advance is still wanted.
    DWORD size = gdi.GetGlyphOutlineW(dc, character, format, &gm, 0, nullptr, &kIdentityMatrix);
    if (size == GDI_ERROR) {
        LogText(u"Win32API GetGlyphOutline が失敗しました\n");
        return -1;
    }
    if (size > 0) {
        if (GrowOutlineBuffer(cache, size) != 0) return -1;
        if (gdi.GetGlyphOutlineW(dc, character, format, &gm, size, cache->outline, &kIdentityMatrix) == GDI_ERROR) {
            LogText(u"Win32API GetGlyphOutline が失敗しました\n");
            return -1;
        }
    }
    int q = font->quality;
    // The GDI font is `q` times as large as the text, so the advance is divided with rounding: 50
    // at quality 4 gives 52 / 4 = 13.
    out->advance = (gm.gmCellIncX + q / 2) / q;
    out->inked = size > 0 && !IsImagelessSpace(code);
    if (!out->inked) {
        out->width = out->height = out->drawX = out->drawY = 0;
        return 0;
    }
    int boxW = static_cast<int>(gm.gmBlackBoxX), boxH = static_cast<int>(gm.gmBlackBoxY);
    // The mask removes the glyph index flag, which would otherwise hide the format.
    int levels = (format & 0x7F) == GGO_GRAY8_BITMAP ? 64 : (format & 0x7F) == GGO_GRAY4_BITMAP ? 16 : 1;
    // Rows are padded to 4 bytes: a bitmap 33 pixels wide takes 8 bytes a row, a grey one 5 pixels
    // wide also takes 8.
    int pitch = levels == 1 ? (boxW + 31) / 32 * 4 : (boxW + 3) / 4 * 4;
    if (static_cast<int64_t>(pitch) * boxH > static_cast<int64_t>(size)) return -1;  // inconsistent answer
    const uint8_t* src = cache->outline;
    uint8_t* work = cache->work;

    if (q == 1) {
        // Clipping to `limit` keeps the glyph and its edge within the cell, even if the font's
        // metrics understate its size.
        int w = boxW < limit ? boxW : limit, h = boxH < limit ? boxH : limit;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = src + static_cast<size_t>(y) * pitch;
            for (int x = 0; x < w; ++x) {
                int value;
                // The leftmost pixel is the highest bit of its byte.
                if (levels == 1) value = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
                else if (levels == 16) value = g_FontState.levelToCoverage16[row[x] > 16 ? 16 : row[x]];
                else value = g_FontState.levelToCoverage64[row[x] > 64 ? 64 : row[x]];
                work[y * limit + x] = static_cast<uint8_t>(value);
            }
        }
        out->width = w;
        out->height = h;
        out->drawX = gm.gmptGlyphOrigin.x;
        // The origin is measured upwards from the baseline, so an ascent of 20 and an origin of 15
        // put the box 5 pixels below the top of the text cell. gdiAscent has to be current, which
        // CacheGlyphs sees to.
        out->drawY = font->gdiAscent - gm.gmptGlyphOrigin.y;
        return 0;
    }

    // Supersampled: blocks of q x q bitmap pixels, aligned to the final pixel grid, become one
    // coverage value.
    auto floorDiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int originX = gm.gmptGlyphOrigin.x, top = font->gdiAscent - gm.gmptGlyphOrigin.y;
    int cellX = floorDiv(originX, q), cellY = floorDiv(top, q);
    // The box's offset inside its first block, always 0 to q - 1: an origin of -3 at quality 4
    // gives cell -1 and offset 1.
    int subX = originX - cellX * q, subY = top - cellY * q;
    // The offset counts towards the size: offset 1 and a box of 10 at quality 4 cover 3 final
    // pixels.
    int w = (subX + boxW + q - 1) / q, h = (subY + boxH + q - 1) / q;
    if (w > limit) w = limit;
    if (h > limit) h = limit;
    // The blocks below add to what is there, so the buffer must start at zero.
    std::memset(work, 0, static_cast<size_t>(limit) * limit);
    // The set bits of `count` (at most 8) bitmap pixels from `start` on, read as one 16-bit window.
    auto bitsIn = [](const uint8_t* row, int start, int count) {
        int byte = start >> 3, shift = start & 7;
        unsigned window = static_cast<unsigned>(row[byte]) << 8;
        // The next byte is read only if the pixels reach into it, so the last bits of a row never
        // cause a read beyond it. Start 6 with 4 pixels needs it, as 6 + 4 is more than 8.
        if (shift + count > 8) window |= row[byte + 1];
        window = (window << shift) & 0xFFFFu;
        return std::popcount(window >> (16 - count));
    };
    for (int y = 0; y < boxH; ++y) {
        int outY = (subY + y) / q;
        if (outY >= h) break;
        const uint8_t* row = src + static_cast<size_t>(y) * pitch;
        uint8_t* sums = work + outY * limit;
        for (int outX = 0; outX < w; ++outX) {
            int start = outX * q - subX, end = start + q;
            // Blocks at the left and right border are trimmed to the box; the part outside holds
            // no ink and still counts in the area.
            if (start < 0) start = 0;
            if (end > boxW) end = boxW;
            // A block of 8 x 8 adds up to 64 at most, so the sums fit in a byte.
            if (end > start) sums[outX] = static_cast<uint8_t>(sums[outX] + bitsIn(row, start, end - start));
        }
    }
    int area = q * q;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            uint8_t& v = work[i * limit + j];
            // Scales the bit count to 0-255 with rounding: 8 of 16 bits give (2040 + 8) / 16 =
            // 128, and 16 of 16 give 255.
            v = static_cast<uint8_t>((v * 255 + area / 2) / area);
        }
    out->width = w;
    out->height = h;
    out->drawX = cellX;
    out->drawY = cellY;
    return 0;
}

// Rasterises with TextOut into a grey DIB (fonts without outlines).
int RasteriseTextOutGlyph(FontRecord* font, HGDIDC dc, uint32_t code, int limit, GlyphImage* out) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    int side = font->cache.cellSide;
    char16_t text[2];
    int units = 1;
    if (code >= 0x10000) {
        text[0] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        text[1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        units = 2;
    } else {
        text[0] = static_cast<char16_t>(code);
    }
    // A grey palette: index = brightness.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[256];
    } info;
    std::memset(&info, 0, sizeof(info));
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    // The bitmap is as large as a whole cell; the negative height below makes its first row the
    // top one, matching the scan order.
    info.header.biWidth = side;
    info.header.biHeight = -side;
    info.header.biPlanes = 1;
    info.header.biBitCount = 8;
    info.header.biCompression = BI_RGB;
    for (int i = 0; i < 256; ++i)
        info.colors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    void* bits = nullptr;
    HBITMAP dib = gdi.CreateDIBSection ? gdi.CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS,
                                                              &bits, nullptr, 0)
                                       : nullptr;
    if (!dib || !bits) {
        LogText(u"フォントキャッシュ用の DIB の作成に失敗しました in CFont\n");
        return -1;
    }
    // The old bitmap is kept, because a bitmap can't be deleted while it is selected into a DC.
    HGDIOBJ previous = gdi.SelectObject(dc, dib);
    gdi.SetTextColor(dc, RGB(255, 255, 255));
    gdi.SetBkColor(dc, RGB(0, 0, 0));
    gdi.SetBkMode(dc, OPAQUE);
    gdi.TextOutW(dc, 0, 0, text, units);
    int advance = 0;
    GCP_RESULTSW results;
    std::memset(&results, 0, sizeof(results));
    int dx[2] = {0, 0};
    results.lStructSize = sizeof(results);
    results.lpDx = dx;
    results.nGlyphs = 2;
    // The advance comes from the placement results and stays 0 when the function is absent or
    // fails.
    if (gdi.GetCharacterPlacementW && gdi.GetCharacterPlacementW(dc, text, units, 0, &results, 0) != 0) advance = dx[0];
    const uint8_t* pixels = static_cast<const uint8_t*>(bits);
    // DIB rows are padded to 4 bytes, so a side of 18 gives a pitch of 20.
    int pitch = RoundUp(side, 4);
    // The box starts inverted, and `right` still being -1 after the scan means that no pixel was
    // lit.
    int left = side, right = -1, topRow = side, bottom = -1;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (pixels[y * pitch + x]) {
                if (x < left) left = x;
                if (x > right) right = x;
                if (y < topRow) topRow = y;
                if (y > bottom) bottom = y;
            }
    out->advance = advance;
    out->inked = right >= 0 && !IsImagelessSpace(code);
    out->width = out->height = out->drawX = out->drawY = 0;
    if (out->inked) {
        int w = right - left + 1, h = bottom - topRow + 1;
        if (w > limit) w = limit;
        if (h > limit) h = limit;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The box's corner moves to the start of the work buffer, so that WriteCell can
                // treat both rasterisers alike.
                int v = pixels[(topRow + y) * pitch + left + x];
                // Monochrome types keep hard edges, as GDI's monochrome text would.
                if (font->settings.fontType == FONTTYPE_NORMAL || font->settings.fontType == FONTTYPE_EDGE)
                    v = v >= 128 ? 255 : 0;
                font->cache.work[y * limit + x] = static_cast<uint8_t>(v);
            }
        out->width = w;
        out->height = h;
        out->drawX = left;
        out->drawY = topRow;
    }
    gdi.SelectObject(dc, previous);
    gdi.DeleteObject(dib);
    return 0;
}

// Writes the glyph (from the work buffer, `limit` pixels per row) and its edge into a cell.
void WriteCell(FontRecord* font, int cell, const GlyphImage& glyph, int limit) {
    GlyphCache* cache = &font->cache;
    int edge = (font->settings.fontType & FONTTYPE_EDGE) ? font->settings.edgeSize : 0;
    int edged = (font->settings.fontType & FONTTYPE_EDGE) != 0;
    // Cleared even for blank glyphs, since a reused cell still shows its former occupant. The bit
    // and edge writers need it too: they only add to existing pixels.
    ClearCell(cache, cell, edged);
    if (!glyph.inked) return;
    uint8_t* target = CellPixels(cache, cell, 0);
    for (int y = 0; y < glyph.height; ++y) {
        const uint8_t* source = cache->work + y * limit;
        // The glyph is inset by the edge size on both axes, which leaves the border free for the
        // edge image of the same cell.
        uint8_t* row = target + static_cast<size_t>(y + edge) * cache->imagePitch;
        if (cache->bits == 8) {
            std::memcpy(row + edge, source, static_cast<size_t>(glyph.width));
            continue;
        }
        // One-bit cells take coverage from 128 up as set. Pixel 10 of a row is bit 0x20 of byte 1.
        for (int x = 0; x < glyph.width; ++x)
            if (source[x] >= 128) row[(x + edge) >> 3] |= static_cast<uint8_t>(0x80 >> ((x + edge) & 7));
    }
    if (!edged || edge <= 0) return;
    // The grown image starts at the cell's corner without an inset, because its size already
    // includes the border on every side.
    GrowGlyphEdge(cache->work, limit, glyph.width, glyph.height, edge, CellPixels(cache, cell, 1), cache->imagePitch,
                  cache->edgeWork);
}

// Binary search over the font's ranges, which must be ascending and must not overlap. A range with
// low 0x20 and count 3 covers 0x20 to 0x22.
bool OutsideUnicodeRanges(const FontRecord* font, uint32_t code) {
    if (code > 0xFFFF) return false;  // the ranges describe U+0000 to U+FFFF only
    int low = 0, high = font->rangeTotal - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        if (code < font->rangeLow[middle]) high = middle - 1;
        else if (code >= static_cast<uint32_t>(font->rangeLow[middle]) + font->rangeCount[middle]) low = middle + 1;
        else return false;
    }
    return true;
}

// Caches one glyph into the next cell; 0 or -1.
int CacheOneGlyph(FontRecord* font, HGDIDC dc, uint32_t code, uint32_t selector) {
    GlyphCache* cache = &font->cache;
    // A character the font lacks is refused only if substitutes exist that might draw it; without
    // any, the font rasterises it itself. A refused character takes no cell.
    if (font->rangeTotal > 0 && font->substituteCount > 0 && OutsideUnicodeRanges(font, code)) return -1;
    int edge = (font->settings.fontType & FONTTYPE_EDGE) ? font->settings.edgeSize : 0;
    // The glyph's share of the cell: side 24 with an edge of 2 leaves 20 pixels.
    int limit = cache->cellSide - 2 * edge;
    if (limit < 1) return -1;
    GlyphImage glyph;
    int result = font->hasOutlines ? RasteriseOutlineGlyph(font, dc, code, selector, limit, &glyph)
                                   : RasteriseTextOutGlyph(font, dc, code, limit, &glyph);
    if (result != 0) return -1;

    // Rasterising is finished before the cell is touched, so a failed glyph doesn't cost the old
    // occupant its place.
    int cell = cache->nextCell;
    // The tables must drop the old character first, or a lookup would find it and draw the new
    // glyph's image.
    ForgetCellOccupant(cache, cell);
    WriteCell(font, cell, glyph, limit);
    FontGlyph& entry = cache->entries[cell];
    entry.code = code;
    entry.selector = selector;
    // The box is widened by the edge on all sides, so position and size describe the image
    // including its border.
    entry.drawX = static_cast<int16_t>(glyph.drawX - edge);
    entry.drawY = static_cast<int16_t>(glyph.drawY - edge);
    entry.width = static_cast<int16_t>(glyph.inked ? glyph.width + 2 * edge : 0);
    entry.height = static_cast<int16_t>(glyph.inked ? glyph.height + 2 * edge : 0);
    entry.advance = static_cast<int16_t>(glyph.advance);
    entry.hasImage = static_cast<uint8_t>(glyph.inked);
    entry.inUse = 1;
    // The number is stored plus one, to keep 0 free for "not cached".
    if (code <= 0xFFFF && selector == 0) cache->direct[code] = cell + 1;
    else cache->longList[cache->longCount++] = cell;
    MarkDirty(cache, cell);
    // After the last cell the first is reused, so glyphs leave in the order they came, however
    // often they are drawn.
    cache->nextCell = cell + 1 == cache->capacity ? 0 : cell + 1;
    return 0;
}

// Copies the changed cells of the base image into the cache texture, one rectangle per column
// (and half) of consecutive cells.
void TransferDirtyCells(GlyphCache* cache) {
    if (cache->texture < 0 || cache->dirtyLow < 0) return;
    const int perColumn = cache->cellsPerColumn;
    // Each pass covers the part of one column within the dirty range. With 4 cells per column and
    // cells 2 to 5 changed, rows 2-3 of column 0 go first, then rows 0-1 of column 1.
    for (int cell = cache->dirtyLow; cell <= cache->dirtyHigh;) {
        int column = cell / perColumn, firstRow = cell % perColumn;
        int lastCell = (column + 1) * perColumn - 1;
        if (lastCell > cache->dirtyHigh) lastCell = cache->dirtyHigh;
        int rows = lastCell - cell + 1;
        int x = column * cache->cellSide, y = firstRow * cache->cellSide, height = rows * cache->cellSide;
        // The texture path has 8 bits per pixel, so the x position is a byte offset as well.
        const uint8_t* source = cache->image + static_cast<size_t>(y) * cache->imagePitch + x;
        FontGraphics_UpdateCacheTexture(cache->texture, source, cache->imagePitch, x, y, cache->cellSide, height);
        // Only edged fonts have a pitch of two image widths, and their second half needs the same
        // rectangle.
        if (cache->imagePitch >= 2 * cache->imageWidth)
            FontGraphics_UpdateCacheTexture(cache->texture, source + cache->imageWidth, cache->imagePitch,
                                            x + cache->imageWidth, y, cache->cellSide, height);
        cell = lastCell + 1;
    }
    cache->dirtyLow = cache->dirtyHigh = -1;
}

}  // namespace

// ============================================================================================
// sizes
// ============================================================================================
int FontQualityOfType(int fontType) {
    // The high digit of the type selects supersampling: 0x12 and 0x13 give 4, 0x22 and 0x23 give
    // 8.
    switch (fontType & 0xF0) {
    case 0x10: return 4;
    case 0x20: return 8;
    default: return 1;
    }
}

// The cell is square, with the larger of the two rounded sizes as its side. A width of 17 and a
// height of 20 with edge 1 give 24 and 22, so 24.
int FontCellSide(int maxWidth, int cellHeight, int edgeSize) {
    int width = RoundUp(maxWidth + 2 * edgeSize, 8);
    int height = RoundUp(cellHeight + 2 * edgeSize, 2);
    return width > height ? width : height;
}

void FontTextureCacheSize(int cellSide, int screenWidth, int screenHeight, int maxTextureSize, int edged, int cacheCount,
                          int* width, int* height, int* capacity) {
    int w = 8, h = 8;
    // An edged cache places two images side by side in one texture, so each may use half the
    // permitted width.
    int widthLimit = edged ? maxTextureSize / 2 : maxTextureSize;
    if (widthLimit > 8192) widthLimit = 8192;
    // Without a requested count, the image grows until it covers 85 percent of the screen area and
    // holds at least 10 cells; 64-bit arithmetic avoids an overflow.
    int64_t screenShare = static_cast<int64_t>(screenWidth) * screenHeight * 85 / 100;
    int cells = 0;
    for (;;) {
        cells = (w / cellSide) * (h / cellSide);
        if (cells > FONT_CACHE_MAX_CELLS - 1) break;
        bool wantMore = cacheCount > 0 ? cells < cacheCount : (static_cast<int64_t>(w) * h < screenShare || cells < 10);
        if (!wantMore) break;
        // The height catches up before the width doubles, so the image stays square or twice as
        // wide until a limit is hit. For a side of 24 and 4 requested cells it grows to 64 x 32
        // with 2 cells, then to 64 x 64 with 4, and stops.
        if (h < maxTextureSize && h < w) h *= 2;
        else if (w * 2 <= widthLimit) w *= 2;
        else if (h * 2 <= maxTextureSize) h *= 2;
        else break;
    }
    *width = w;
    *height = h;
    int c = cells > FONT_CACHE_MAX_CELLS ? FONT_CACHE_MAX_CELLS : cells;
    // Doubling can yield more cells than requested; the surplus is left unused.
    if (cacheCount > 0 && cacheCount < c) c = cacheCount;
    *capacity = c;
}

int FontMemoryCacheCapacity(int cellSide, int cacheCount) {
    // By default the cells share a fixed number of pixels, 327680: a side of 32 gives 320 cells,
    // before the limits below apply.
    int capacity = cacheCount > 0 ? cacheCount : 0x50000 / (cellSide * cellSide);
    if (capacity < FONT_CACHE_MIN_CELLS) capacity = FONT_CACHE_MIN_CELLS;
    if (capacity > FONT_CACHE_MAX_CELLS) capacity = FONT_CACHE_MAX_CELLS;
    return capacity;
}

// ============================================================================================
// edges
// ============================================================================================
// The disc is the union of the rectangles (2r + 1) x (2d(r) + 1), d(r) being the tallest reach
// whose rows are still r wide, so each rectangle is a horizontal then a vertical maximum. Rows
// are grown one pixel at a time from the narrowest rectangle needed to the widest, and empty
// glyph rows are skipped in both passes.
void GrowGlyphEdge(const uint8_t* glyph, int glyphPitch, int width, int height, int edge, uint8_t* out, int outPitch,
                   uint8_t* scratch) {
    if (edge < 1 || width < 1 || height < 1) return;
    const int grownWidth = width + 2 * edge, grownHeight = height + 2 * edge;
    // For edge 1 this is 2, which lets the diagonal neighbour in (1 + 1), so the edge is a full 3
    // x 3 block instead of a cross.
    const int reach = edge * edge + edge;  // rounder than a strict radius for small sizes
    uint8_t* rows = scratch;
    // The scratch memory holds two images of the grown width and the glyph's height, followed by
    // one flag byte per row.
    uint8_t* spare = scratch + static_cast<size_t>(grownWidth) * height;
    uint8_t* inked = spare + static_cast<size_t>(grownWidth) * height;
    for (int y = 0; y < height; ++y) {
        const uint8_t* source = glyph + static_cast<size_t>(y) * glyphPitch;
        uint8_t* row = rows + static_cast<size_t>(y) * grownWidth;
        // The margins must be zero, because the horizontal passes spread the ink into them.
        std::memset(row, 0, static_cast<size_t>(edge));
        std::memcpy(row + edge, source, static_cast<size_t>(width));
        std::memset(row + edge + width, 0, static_cast<size_t>(edge));
        uint8_t any = 0;
        for (int x = 0; x < width; ++x) any |= source[x];
        inked[y] = any;
    }
    auto tallestReach = [&](int halfWidth) {
        // For edge 2 the limit is 6: half-width 1 reaches 2 rows (4 + 1), half-width 2 only 1 row
        // (1 + 4). The union of 3 x 5 and 5 x 3 is a 5 x 5 square without its corners.
        int d = edge;
        while (d * d + halfWidth * halfWidth > reach) --d;
        return d;
    };
    // Narrower rectangles than this have the full height too and lie inside it. The start value of
    // 1 always fits, as edge * edge + 1 never exceeds the limit.
    int narrowest = 1;
    while ((narrowest + 1) * (narrowest + 1) + edge * edge <= reach) ++narrowest;
    int grownBy = 0;
    for (int halfWidth = narrowest; halfWidth <= edge; ++halfWidth) {
        // After n passes every pixel is the maximum of itself and n neighbours on each side; the
        // count carries over, so a wider rectangle only adds the missing passes.
        for (; grownBy < halfWidth; ++grownBy) {
            for (int y = 0; y < height; ++y) {
                if (!inked[y]) continue;
                const uint8_t* from = rows + static_cast<size_t>(y) * grownWidth;
                uint8_t* to = spare + static_cast<size_t>(y) * grownWidth;
                // The first and last pixel of a row have one neighbour only and are handled apart
                // from the loop.
                to[0] = from[0] > from[1] ? from[0] : from[1];
                for (int x = 1; x < grownWidth - 1; ++x) {
                    uint8_t m = from[x - 1] > from[x] ? from[x - 1] : from[x];
                    to[x] = m > from[x + 1] ? m : from[x + 1];
                }
                to[grownWidth - 1] = from[grownWidth - 1] > from[grownWidth - 2] ? from[grownWidth - 1] : from[grownWidth - 2];
            }
            uint8_t* swap = rows;
            // The result of a pass becomes the source of the next. Blank rows aren't copied and
            // hold leftovers in the spare image, so every later loop has to skip them as well.
            rows = spare;
            spare = swap;
        }
        int tall = tallestReach(halfWidth);
        // A rectangle as tall as the next, wider one adds nothing.
        if (halfWidth < edge && tallestReach(halfWidth + 1) == tall) continue;
        for (int y = 0; y < height; ++y) {
            if (!inked[y]) continue;
            const uint8_t* from = rows + static_cast<size_t>(y) * grownWidth;
            // Glyph row y lands on edge rows y + edge - tall .. y + edge + tall.
            for (int outY = y + edge - tall; outY <= y + edge + tall; ++outY) {
                if (outY < 0 || outY >= grownHeight) continue;
                uint8_t* to = out + static_cast<size_t>(outY) * outPitch;
                // Taking the larger value merges the rectangles of all rows and widths, and keeps
                // soft glyph borders soft. The target must be zero beforehand, which WriteCell
                // ensures through ClearCell.
                for (int x = 0; x < grownWidth; ++x) to[x] = to[x] > from[x] ? to[x] : from[x];
            }
        }
    }
}

// ============================================================================================
// set-up and release
// ============================================================================================
int SetUpGlyphCache(FontRecord* font) {
    // Fixes the cell size, then picks a texture-backed image or one in memory only, and allocates
    // the tables. On -1, whatever was allocated by then stays recorded in the cache structure.
    GlyphCache* cache = &font->cache;
    int edged = (font->settings.fontType & FONTTYPE_EDGE) != 0;
    int edge = edged ? font->settings.edgeSize : 0;
    cache->cellSide = FontCellSide(font->maxWidth, font->cellHeight, edge);
    cache->texture = -1;
    cache->dirtyLow = cache->dirtyHigh = -1;
    int antialiased = (font->settings.fontType & FONTTYPE_ANTIALIASING) || font->quality > 1;

    if (FontGraphics_TexturePathActive()) {
        int screenWidth, screenHeight, width, height, capacity;
        FontGraphics_ScreenSize(&screenWidth, &screenHeight);
        FontTextureCacheSize(cache->cellSide, screenWidth, screenHeight, FontGraphics_MaxTextureSize(), edged,
                             g_FontState.cacheCount, &width, &height, &capacity);
        cache->bits = 8;
        cache->imageWidth = width;
        cache->imageHeight = height;
        // Both halves share each row, the glyph images on the left and the edge images on the
        // right.
        cache->imagePitch = width * (edged ? 2 : 1);
        cache->image = static_cast<uint8_t*>(QV_CALLOC(static_cast<size_t>(cache->imagePitch) * height));
        if (!cache->image) {
            LogText(u"文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
            return -1;
        }
        cache->texture = FontGraphics_CreateCacheTexture(cache->imagePitch, height, antialiased);
        if (cache->texture >= 0) {
            // Set only once the texture exists: it decides which grey format OutlineFormatOf
            // requests, and RebuildLostCache uses it to create a like texture.
            cache->textureBits32 = antialiased;
            cache->capacity = capacity;
            cache->cellsPerColumn = height / cache->cellSide;
        } else {
            LogText(u"テクスチャ文字キャッシュの作成に失敗しました\n");
            // A texture that can't be made isn't fatal. The image with the texture's layout is
            // dropped, and the block below lays out a cache in memory instead.
            QV_FREE(cache->image);
            cache->image = nullptr;
        }
    }
    if (cache->texture < 0) {
        cache->capacity = FontMemoryCacheCapacity(cache->cellSide, g_FontState.cacheCount);
        // Only the plain type uses one bit per pixel; it has no edge, so one-bit rows never
        // contain a second half.
        cache->bits = font->settings.fontType == FONTTYPE_NORMAL ? 1 : 8;
        // All cells stand in a single column, so a cell's x position is always 0 in its half.
        cache->cellsPerColumn = cache->capacity;
        cache->imageWidth = cache->cellSide;
        cache->imageHeight = cache->cellSide * cache->capacity;
        int rowPixels = cache->imageWidth * (edged ? 2 : 1);
        // Rows are rounded up to 4 bytes: a one-bit row of 18 pixels needs 3 bytes and gets 4.
        cache->imagePitch = RoundUp(cache->bits == 1 ? (rowPixels + 7) / 8 : rowPixels, 4);
        cache->image = static_cast<uint8_t*>(QV_CALLOC(static_cast<size_t>(cache->imagePitch) * cache->imageHeight));
        if (!cache->image) {
            LogText(u"フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle\n");
            return -1;
        }
    }
    cache->entries = static_cast<FontGlyph*>(QV_CALLOC(sizeof(FontGlyph) * cache->capacity));
    cache->longList = static_cast<int32_t*>(QV_CALLOC(sizeof(int32_t) * cache->capacity));
    // One entry for each value up to U+FFFF makes the common lookup a single array access, at the
    // cost of 256 KiB per font.
    cache->direct = static_cast<int32_t*>(QV_CALLOC(sizeof(int32_t) * 65536));
    if (!cache->entries || !cache->longList || !cache->direct) {
        LogText(u"メモリの確保に失敗しました in CFont\n");
        return -1;
    }
    // Rasterisers write at most `limit` squared bytes, and `limit` is never larger than the cell
    // side.
    cache->workSize = (cache->cellSide + 4) * (cache->cellSide + 4);
    cache->work = static_cast<uint8_t*>(QV_CALLOC(cache->workSize));
    if (edged) cache->edgeWork = static_cast<uint8_t*>(QV_ALLOC(FontEdgeWorkSize(cache->cellSide)));
    if (!cache->work || (edged && !cache->edgeWork)) {
        LogText(u"フォントの作業用バッファの作成に失敗しました\n");
        return -1;
    }
    return 0;
}

void ReleaseGlyphCache(GlyphCache* cache) {
    if (cache->texture >= 0) FontGraphics_DeleteCacheTexture(cache->texture);
    QV_FREE(cache->image);
    QV_FREE(cache->entries);
    QV_FREE(cache->longList);
    QV_FREE(cache->direct);
    QV_FREE(cache->work);
    QV_FREE(cache->edgeWork);
    QV_FREE(cache->outline);
    // With the pointers cleared, FindCachedGlyph sees no entries and finds nothing, and a later
    // set-up starts from zero.
    std::memset(cache, 0, sizeof(*cache));
    // Zero counts as a real texture here, so "none" has to be set explicitly after the clearing.
    cache->texture = -1;
}

int RebuildLostCache(FontRecord* font) {
    GlyphCache* cache = &font->cache;
    // Returns at once in the usual case, when neither the flag is set nor the graphics side
    // reports the texture as lost.
    if (!cache->lost && (cache->texture < 0 || !FontGraphics_CacheTextureLost(cache->texture))) return 0;
    int antialiased = cache->textureBits32;
    FontGraphics_DeleteCacheTexture(cache->texture);
    // The new texture has the size of the old one, so cell positions, entries and lookup tables
    // all stay valid.
    cache->texture = FontGraphics_CreateCacheTexture(cache->imagePitch, cache->imageHeight, antialiased);
    if (cache->texture < 0) return -1;
    cache->lost = 0;
    // Everything still cached comes back from the base image.
    FontGraphics_UpdateCacheTexture(cache->texture, cache->image, cache->imagePitch, 0, 0, cache->imagePitch,
                                    cache->imageHeight);
    return 0;
}

// ============================================================================================
// lookup and caching
// ============================================================================================
FontGlyph* FindCachedGlyph(FontRecord* font, uint32_t code, uint32_t selector) {
    GlyphCache* cache = &font->cache;
    // Without entries there is no cache to search, as after ReleaseGlyphCache.
    if (!cache->entries) return nullptr;
    if (code <= 0xFFFF && selector == 0) {
        int cell = cache->direct[code];
        return cell ? &cache->entries[cell - 1] : nullptr;
    }
    // Characters above U+FFFF and variation sequences are searched one by one; both code and
    // selector must match, since one base character can be cached in several variants.
    for (int i = 0; i < cache->longCount; ++i) {
        FontGlyph* entry = &cache->entries[cache->longList[i]];
        if (entry->code == code && entry->selector == selector) return entry;
    }
    return nullptr;
}

const uint8_t* FontCellImage(FontRecord* font, const FontGlyph* glyph, int edgeHalf, int* pitch) {
    GlyphCache* cache = &font->cache;
    *pitch = cache->imagePitch;
    // Both halves are drawn from the cell's corner: the glyph half holds the glyph inset by the
    // edge size, and the entry's box already includes that border.
    return CellPixels(cache, static_cast<int>(glyph - cache->entries), edgeHalf);
}

int CacheGlyphs(FontRecord* font, const uint32_t* codes, int count) {
    // Takes pairs of character and selector and returns how many glyphs were newly cached.
    // Failures to get a device context also give 0, so a caller has to look glyphs up again to
    // learn whether they exist.
    if (font->builtinBitmap || !font->gdiFont) return 0;
    // A warm cache is the common case: no DC is opened unless a glyph is missing.
    int missing = 0;
    for (int i = 0; i < count && !missing; ++i)
        missing = codes[i * 2] != '\n' && !FindCachedGlyph(font, codes[i * 2], codes[i * 2 + 1]);
    if (!missing) return 0;
    const FontGdiFunctions& gdi = g_FontState.gdi;
    HGDIDC dc = gdi.CreateCompatibleDC ? gdi.CreateCompatibleDC(nullptr) : nullptr;
    if (!dc) {
        LogText(u"テキストキャッシュサーフェスのデバイスコンテキストの取得に失敗しました\n");
        return 0;
    }
    HGDIOBJ previous = gdi.SelectObject(dc, font->gdiFont);
    TEXTMETRICW tm;
    if (!previous || !gdi.GetTextMetricsW(dc, &tm)) {
        gdi.DeleteDC(dc);
        LogText(u"テキストキャッシュサーフェスのデバイスコンテキストの取得に失敗しました\n");
        return 0;
    }
    // Refreshed for each batch, because the outline rasteriser derives the vertical position from
    // it.
    font->gdiAscent = tm.tmAscent;
    int added = 0;
    // Stopping at the capacity keeps one call from overwriting glyphs it has added itself.
    for (int i = 0; i < count && added < font->cache.capacity; ++i) {
        uint32_t code = codes[i * 2], selector = codes[i * 2 + 1];
        // Checked again for each character, so one that occurs twice in the text is rasterised
        // once. Line feeds have no glyph.
        if (code == '\n' || FindCachedGlyph(font, code, selector)) continue;
        if (CacheOneGlyph(font, dc, code, selector) == 0) ++added;
    }
    // Done once after the loop, so neighbouring new cells travel to the texture together.
    TransferDirtyCells(&font->cache);
    // The font must be deselected before the DC goes, as it belongs to the font record and is used
    // again.
    gdi.SelectObject(dc, previous);
    gdi.DeleteDC(dc);
    return added;
}
