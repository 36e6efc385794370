// String drawing: the text is decoded into code points (surrogate pairs joined, variation
// selectors attached to their character), missing glyphs are cached in one batch, and each
// glyph is drawn from its cell at the pen, which then moves by the advance, the font's extra
// spacing and the kerning of the pair.
#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/font/QvFontGraphics.h"
#include "engine/font/QvFontLocal.h"

namespace {

// ============================================================================================
// text formats and decoding
// ============================================================================================
int CodePageOfCharset(int charSet) {
    // A charset without a case gives -1, which sends TextFormatOf on to the system's default
    // narrow format.
    switch (charSet) {
    case CHARSET_SHIFTJIS: return CHARCODE_SHIFTJIS;
    case CHARSET_HANGEUL: return CHARCODE_UHC;
    case CHARSET_BIG5: return CHARCODE_BIG5;
    case CHARSET_GB2312: return CHARCODE_GB2312;
    case CHARSET_WINDOWS_1252: return CHARCODE_WINDOWS_1252;
    case CHARSET_ISO_8859_15: return CHARCODE_ISO_8859_15;
    case CHARSET_UTF8: return CHARCODE_UTF8;
    default: return -1;
    }
}

// The format of a font's narrow strings; for the default font before it exists, the format it
// will have.
int TextFormatOf(const FontRecord* font) {
    // A format set on the font itself wins over its charset; a negative value means none was set.
    if (font && font->charCodeFormat >= 0) return font->charCodeFormat;
    int charSet = font ? font->settings.charSet : g_FontState.defaults.charSet;
    int codePage = CodePageOfCharset(charSet);
    return codePage > 0 ? codePage : GetDefaultNarrowCharCodeFormat();
}

bool IsVariationSelector(uint32_t code) { return code >= 0xE0100 && code <= 0xE01EF; }

// Decodes at most `units` UTF-16 units (a terminator ends them) into (code, selector) pairs;
// broken surrogates are dropped. Returns the number of characters.
int DecodeText(const char16_t* text, int units, uint32_t* pairs) {
    // Each unit yields at most one pair, so `pairs` needs room for 2 * `units` values and no more.
    int count = 0;
    for (int i = 0; i < units && text[i]; ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The bounds test comes first so that a high surrogate in the last unit never reads
            // past the end. Only the high half is dropped here; the next unit is then decoded on
            // its own.
            if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) continue;
            // For example D842 DFB7 gives 0x10000 + (0x42 << 10) + 0x3B7 = 0x20BB7.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            continue;
        }
        if (IsVariationSelector(code)) {
            // A selector is kept only when it follows a character that has none yet and is not a
            // line break. Otherwise it is dropped, so it never becomes a character of its own.
            if (count > 0 && pairs[count * 2 - 1] == 0 && pairs[count * 2 - 2] != '\n') pairs[count * 2 - 1] = code;
            continue;
        }
        pairs[count * 2] = code;
        pairs[count * 2 + 1] = 0;
        ++count;
    }
    return count;
}

// Binary search, so the kerning table must be sorted by ascending key. The key holds the first
// character in its upper 16 bits and the second in the lower: 'A' then 'V' is 0x00410056.
// Characters above 0xFFFF do not fit and get no kerning.
int KerningAmount(const FontRecord* font, uint32_t first, uint32_t second) {
    if (font->kerningCount == 0 || first > 0xFFFF || second > 0xFFFF) return 0;
    uint32_t key = (first << 16) | second;
    int low = 0, high = font->kerningCount - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        if (font->kerning[middle].key < key) low = middle + 1;
        else if (font->kerning[middle].key > key) high = middle - 1;
        else return font->kerning[middle].amount;
    }
    return 0;
}

// ============================================================================================
// drawing one glyph
// ============================================================================================
struct Rgb {
    int red, green, blue;
};

// The edge is drawn before the body so that the body lies on top. A glyph without an image draws
// nothing, yet the caller still moves the pen by its advance.
void DrawCachedGlyph(FontRecord* font, const FontGlyph* glyph, int x, int y, Rgb text, Rgb edge) {
    if (!glyph->hasImage) return;
    GlyphCache* cache = &font->cache;
    int edged = (font->settings.fontType & FONTTYPE_EDGE) != 0;
    // The cell number is the glyph's index in the cache's entries, so `glyph` must belong to this
    // very font and not to the one it substitutes for.
    int cell = static_cast<int>(glyph - cache->entries);
    if (cache->texture >= 0) {
        // Cells fill the texture column by column: with 8 cells per column, cell 19 is column 2,
        // row 3, and with a cell side of 32 its image starts at (64, 96).
        int column = cell / cache->cellsPerColumn, row = cell % cache->cellsPerColumn;
        int sourceX = column * cache->cellSide, sourceY = row * cache->cellSide;
        // The edge image sits in the same cell, one image width to the right of the body.
        if (edged)
            FontGraphics_DrawCachePart(cache->texture, sourceX + cache->imageWidth, sourceY, glyph->width, glyph->height, x,
                                       y, edge.red, edge.green, edge.blue);
        FontGraphics_DrawCachePart(cache->texture, sourceX, sourceY, glyph->width, glyph->height, x, y, text.red,
                                   text.green, text.blue);
        return;
    }
    int pitch;
    if (edged) {
        const uint8_t* image = FontCellImage(font, glyph, 1, &pitch);
        FontGraphics_DrawMemoryGlyph(image, cache->bits, pitch, glyph->width, glyph->height, x, y, edge.red, edge.green,
                                     edge.blue);
    }
    const uint8_t* image = FontCellImage(font, glyph, 0, &pitch);
    FontGraphics_DrawMemoryGlyph(image, cache->bits, pitch, glyph->width, glyph->height, x, y, text.red, text.green,
                                 text.blue);
}

// The glyph of a character in a font, cached on demand; null when the font cannot supply it.
FontGlyph* GlyphOf(FontRecord* font, const uint32_t* pair) {
    FontGlyph* glyph = FindCachedGlyph(font, pair[0], pair[1]);
    // The lookup is repeated after caching because CacheGlyphs reports only a number, not the
    // entry.
    if (!glyph && CacheGlyphs(font, pair, 1) > 0) glyph = FindCachedGlyph(font, pair[0], pair[1]);
    return glyph;
}

int DrawDecodedText(FontRecord* font, int x, int y, const uint32_t* pairs, int count, unsigned color, unsigned edgeColor,
                    int vertical) {
    Rgb text, edge;
    FontGraphics_SplitColor(color, &text.red, &text.green, &text.blue);
    FontGraphics_SplitColor(edgeColor, &edge.red, &edge.green, &edge.blue);
    // The result is ignored: GlyphOf tries again for each character still missing, and substitutes
    // are tried after that.
    if (!font->builtinBitmap) CacheGlyphs(font, pairs, count);
    // Every horizontal line restarts at the same x, so a start at or beyond the right edge drops
    // the whole text. The glyphs have been cached by then all the same.
    if (!vertical && x >= FontGraphics_DrawAreaRight()) return 0;

    // (x, y) is the top-left of the text: the cell's top, lifted by half the leading the
    // re-created GDI font added above the characters.
    int penX = x, penY = y - font->verticalOffset / 2;
    const int startX = penX, startY = penY;
    // A negative line spacing selects the natural height without the added leading: a cell height
    // of 20 with an offset of 4 lifts the pen by 2 and gives lines of 16.
    int lineHeight = font->lineSpacing >= 0 ? font->lineSpacing : font->cellHeight - font->verticalOffset;
    for (int i = 0; i < count; ++i) {
        uint32_t code = pairs[i * 2];
        if (code == '\n') {
            // Vertical text runs downwards with its columns going from right to left, so a line
            // break returns to the top and moves x back.
            if (vertical) {
                penY = startY;
                penX -= lineHeight;
            } else {
                penX = startX;
                penY += lineHeight;
            }
            continue;
        }
        int advance;
        if (font->builtinBitmap) {
            // A character the built-in font lacks is skipped without moving the pen.
            if (!BuiltinFontGlyph(code)) continue;
            FontGraphics_DrawBuiltinGlyph(code, penX, penY, text.red, text.green, text.blue);
            advance = BUILTIN_FONT_WIDTH;
        } else {
            FontRecord* from = font;
            int offsetX = 0, offsetY = 0;
            FontGlyph* glyph = GlyphOf(font, &pairs[i * 2]);
            // Substitutes are tried in order until one supplies the glyph. Handles that no longer
            // resolve and the font itself are passed over, and a substitute's own substitutes are
            // not searched.
            for (int s = 0; !glyph && s < font->substituteCount; ++s) {
                FontRecord* substitute = LookUpFont(font->substitutes[s].handle);
                if (!substitute || substitute == font) continue;
                if ((glyph = GlyphOf(substitute, &pairs[i * 2])) != nullptr) {
                    from = substitute;
                    offsetX = font->substitutes[s].x;
                    offsetY = font->substitutes[s].y;
                }
            }
            if (!glyph) continue;  // no font has it: skipped, the rest is still drawn
            // The advance comes from the font that supplied the glyph, while spacing and kerning
            // below come from the requested font.
            advance = glyph->advance;
            DrawCachedGlyph(from, glyph, penX + glyph->drawX + offsetX, penY + glyph->drawY + offsetY, text, edge);
        }
        advance += font->spacing;
        // The last character has no successor and so gets no kerning.
        if (i + 1 < count) advance += KerningAmount(font, code, pairs[i * 2 + 2]);
        if (vertical) penY += advance;
        else penX += advance;
    }
    return 0;
}

FontRecord* FontForDrawing(int fontHandle) {
    WaitWhileWindowInactive();
    int handle;
    FontRecord* font = ResolveFont(fontHandle, &handle);
    if (!font) {
        LogText(u"フォントハンドル値が異常です\n");
        return nullptr;
    }
    // A lost cache must be rebuilt before any glyph is looked up; on failure the callers get null
    // and return -1.
    if (RebuildLostCache(font) != 0) return nullptr;
    return font;
}

int DrawWideText(FontRecord* font, int x, int y, const char16_t* text, int units, unsigned color, unsigned edgeColor,
                 int vertical) {
    uint32_t stackPairs[FONT_STACK_TEXT_UNITS * 2];
    uint32_t* pairs = stackPairs;
    // `units` excludes the terminator. Decoding never yields more pairs than units, so the heap
    // buffer of two values per unit always suffices.
    if (units >= FONT_STACK_TEXT_UNITS) {
        pairs = static_cast<uint32_t*>(QV_ALLOC(sizeof(uint32_t) * 2 * static_cast<size_t>(units)));
        if (!pairs) return -1;
    }
    int count = DecodeText(text, units, pairs);
    int result = DrawDecodedText(font, x, y, pairs, count, color, edgeColor, vertical);
    if (pairs != stackPairs) QV_FREE(pairs);
    return result;
}

}  // namespace

// ============================================================================================
// public calls
// ============================================================================================
int DrawTextWithFontN(int x, int y, const char16_t* text, int count, unsigned color, int fontHandle, unsigned edgeColor,
                      int vertical) {
    // A negative `count` means up to the terminator. It counts UTF-16 units, not characters, so a
    // limit that splits a surrogate pair loses that character.
    if (!text || count == 0 || !text[0]) return 0;
    int units = 0;
    while ((count < 0 || units < count) && text[units]) ++units;
    FontRecord* font = FontForDrawing(fontHandle);
    if (!font) return -1;
    return DrawWideText(font, x, y, text, units, color, edgeColor, vertical);
}

int DrawTextWithFont(int x, int y, const char* text, unsigned color, int fontHandle, unsigned edgeColor, int vertical) {
    if (!text) return 0;
    // The format is known before the font is resolved, so that an empty string creates nothing.
    const FontRecord* known = fontHandle == DEFAULT_FONT_HANDLE ? LookUpFont(g_FontState.defaultFont) : LookUpFont(fontHandle);
    // `known` may be null, for instance before the default font exists; the format then comes from
    // the default settings.
    int format = TextFormatOf(known);
    if (StringLength(format, text) == 0) return 0;
    FontRecord* font = FontForDrawing(fontHandle);
    if (!font) return -1;
    // Resolving may have created the default font, so the format is read again from the font that
    // will draw.
    format = TextFormatOf(font);

    char16_t stackText[FONT_STACK_TEXT_UNITS];
    char16_t* wide = stackText;
    // The first call only measures, in bytes and including the terminator; the second one writes.
    size_t needed = ConvertString(text, -1, format, nullptr, 0, CHARCODE_UTF16LE);
    if (needed == 0) return 0;
    if (needed > sizeof(stackText)) {
        wide = static_cast<char16_t*>(QV_ALLOC(needed));
        if (!wide) return -1;
    }
    ConvertString(text, -1, format, wide, needed, CHARCODE_UTF16LE);
    // "abc" needs 8 bytes, which is 4 units, or 3 without the terminator.
    int units = static_cast<int>(needed / sizeof(char16_t)) - 1;
    int result = DrawWideText(font, x, y, wide, units, color, edgeColor, vertical);
    if (wide != stackText) QV_FREE(wide);
    return result;
}

int DrawTextAt(int x, int y, const char* text, unsigned color, unsigned edgeColor) {
    return DrawTextWithFont(x, y, text, color, DEFAULT_FONT_HANDLE, edgeColor, 0);
}
