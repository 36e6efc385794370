// Font handles: the manager, default settings, the default font, and font creation over GDI.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvEngineState.h"
#include "engine/font/QvFontGraphics.h"
#include "engine/font/QvFontLocal.h"
#include "engine/window/QvWindowEngine.h"
#include "platform/win32/QvKernel.h"

// Turns font requests into handles backed by GDI fonts, and keeps the defaults and the default
// font that stand in when a request leaves something out. A request is resolved into complete
// settings, gets a handle and record, then passes through the GDI side (font object, metrics,
// Unicode ranges, kerning) and lastly the glyph cache; an asynchronous request does the GDI work
// on a loading thread. The state shared by these steps is g_FontState: the bound GDI functions,
// the defaults and the current default handle. The default font is made on first use and replaced
// when the defaults no longer match it. GDI must be bound before a font is made and stay bound
// until the handles are released, since the release callback deletes GDI objects through it.
FontState g_FontState;

namespace {

constexpr int kMaxFontSize = 512;           // larger sizes are clamped (cache memory grows with the square)
const char16_t kDefaultFace[] = u"ＭＳ ゴシック";

// ============================================================================================
// GDI binding
// ============================================================================================
template <typename Function>
void Bind(HMODULE library, const char* name, Function* slot) {
    *slot = library ? reinterpret_cast<Function>(GetProcAddress(library, name)) : nullptr;
}

// Libraries already loaded are kept, so a repeated call doesn't add to their reference count. A
// missing library or entry point leaves a null slot instead of failing; GdiUsable later decides
// whether enough was found.
void BindGdiFunctions() {
    FontState& s = g_FontState;
    if (!s.gdiLibrary) s.gdiLibrary = LoadLibraryW(u"gdi32.dll");
    if (!s.uniscribeLibrary) s.uniscribeLibrary = LoadLibraryW(u"usp10.dll");
    FontGdiFunctions& f = s.gdi;
    Bind(s.gdiLibrary, "CreateFontW", &f.CreateFontW);
    Bind(s.gdiLibrary, "GetObjectW", &f.GetObjectW);
    Bind(s.gdiLibrary, "DeleteObject", &f.DeleteObject);
    Bind(s.gdiLibrary, "CreateCompatibleDC", &f.CreateCompatibleDC);
    Bind(s.gdiLibrary, "DeleteDC", &f.DeleteDC);
    Bind(s.gdiLibrary, "SelectObject", &f.SelectObject);
    Bind(s.gdiLibrary, "SetTextColor", &f.SetTextColor);
    Bind(s.gdiLibrary, "SetBkColor", &f.SetBkColor);
    Bind(s.gdiLibrary, "SetBkMode", &f.SetBkMode);
    Bind(s.gdiLibrary, "GetTextFaceW", &f.GetTextFaceW);
    Bind(s.gdiLibrary, "GetTextMetricsW", &f.GetTextMetricsW);
    Bind(s.gdiLibrary, "GetGlyphOutlineW", &f.GetGlyphOutlineW);
    Bind(s.gdiLibrary, "GetKerningPairsW", &f.GetKerningPairsW);
    Bind(s.gdiLibrary, "GetFontUnicodeRanges", &f.GetFontUnicodeRanges);
    Bind(s.gdiLibrary, "GetCharacterPlacementW", &f.GetCharacterPlacementW);
    Bind(s.gdiLibrary, "TextOutW", &f.TextOutW);
    Bind(s.gdiLibrary, "CreateDIBSection", &f.CreateDIBSection);
    Bind(s.uniscribeLibrary, "ScriptItemize", &f.ScriptItemize);
    Bind(s.uniscribeLibrary, "ScriptShape", &f.ScriptShape);
}

// Clears the function table along with the libraries, because its pointers would otherwise lead
// into unloaded code. Fonts have to be released first: ReleaseFontRecord skips DeleteObject once
// its slot is null.
void UnbindGdiFunctions() {
    FontState& s = g_FontState;
    if (s.gdiLibrary) FreeLibrary(s.gdiLibrary);
    if (s.uniscribeLibrary) FreeLibrary(s.uniscribeLibrary);
    s.gdiLibrary = s.uniscribeLibrary = nullptr;
    std::memset(&s.gdi, 0, sizeof(s.gdi));
}

// Names the functions font creation can't do without. GetTextFaceW, GetFontUnicodeRanges and
// GetKerningPairsW are left out because their callers test them for null and carry on without that
// information.
bool GdiUsable() {
    const FontGdiFunctions& f = g_FontState.gdi;
    return f.CreateFontW && f.GetObjectW && f.DeleteObject && f.CreateCompatibleDC && f.DeleteDC && f.SelectObject &&
           f.GetTextMetricsW && f.GetGlyphOutlineW && f.SetTextColor && f.SetBkColor && f.SetBkMode && f.TextOutW;
}

// ============================================================================================
// settings
// ============================================================================================
bool IsFontType(int type) {
    switch (type) {
    case FONTTYPE_NORMAL: case FONTTYPE_EDGE: case FONTTYPE_ANTIALIASING: case FONTTYPE_ANTIALIASING_EDGE:
    case FONTTYPE_ANTIALIASING_4X4: case FONTTYPE_ANTIALIASING_EDGE_4X4: case FONTTYPE_ANTIALIASING_8X8:
    case FONTTYPE_ANTIALIASING_EDGE_8X8:
        return true;
    default:
        return false;
    }
}

void SetFactoryDefaults() {
    FontSettings& d = g_FontState.defaults;
    std::memset(&d, 0, sizeof(d));
    d.size = 16;
    d.thickness = 6;
    d.fontType = -1;    // resolved against the antialiasing default
    d.charSet = -1;
    d.edgeSize = 1;
    d.italic = 0;
    g_FontState.cacheCount = 0;
    g_FontState.antialiasingDefault = 0;
}

// The engine's character-set numbers to GDI's; anything else means the system's.
int GdiCharsetOf(int charSet) {
    static const int kTable[] = {DEFAULT_CHARSET, SHIFTJIS_CHARSET, HANGEUL_CHARSET, CHINESEBIG5_CHARSET,
                                 GB2312_CHARSET, ANSI_CHARSET, ANSI_CHARSET, DEFAULT_CHARSET};
    // The system's number is range-checked again, so the table index stays within 0 to 7 whatever
    // GetCharset returns.
    if (charSet < 0 || charSet > 7) charSet = GetCharset();
    if (charSet < 0 || charSet > 7) return DEFAULT_CHARSET;
    return kTable[charSet];
}

// Fills `out` from creation arguments, unset ones (-1, null) taking the defaults.
void ResolveSettings(const char16_t* faceName, int size, int thickness, int fontType, int charSet, int edgeSize, int italic,
                     FontSettings* out) {
    const FontSettings& d = g_FontState.defaults;
    // Zeroing the whole struct matters beyond the terminator: SameSettings compares the full
    // faceName array, so leftover bytes after a short name would make equal settings look
    // different.
    std::memset(out, 0, sizeof(*out));
    const char16_t* face = faceName ? faceName : d.faceName;
    int i = 0;
    for (; i < FONT_FACE_NAME_MAX - 1 && face[i]; ++i) out->faceName[i] = face[i];
    out->faceName[i] = 0;
    // Only negative sizes take the default. Zero passes through and is refused later by
    // CreateGdiSideOfFont, while 600 becomes 512.
    out->size = size < 0 ? d.size : size;
    if (out->size > kMaxFontSize) out->size = kMaxFontSize;
    out->thickness = thickness < 0 ? d.thickness : std::min(thickness, 9);
    // The type is settled in three steps: the argument, then the default type, then the
    // antialiasing flag. With -1 in both of the first two, the flag alone picks between
    // FONTTYPE_ANTIALIASING and FONTTYPE_NORMAL.
    int type = fontType < 0 ? d.fontType : fontType;
    if (type < 0) type = g_FontState.antialiasingDefault ? FONTTYPE_ANTIALIASING : FONTTYPE_NORMAL;
    out->fontType = type;
    out->charSet = charSet < 0 ? d.charSet : charSet;
    // Types without the edge bit store 0 whatever was asked, so two edgeless fonts don't differ
    // merely by an edge size.
    out->edgeSize = (type & FONTTYPE_EDGE) ? (edgeSize < 0 ? d.edgeSize : edgeSize) : 0;
    // Italic has no unset value: any nonzero argument, -1 included, means italic. ResolveFont
    // therefore passes the default's own flag.
    out->italic = italic ? 1 : 0;
}

// ResolveFont uses this to tell whether the default font still fits the defaults. Any field added
// to FontSettings that affects the look of a font must be compared here too, or changing it will
// not replace the default font.
bool SameSettings(const FontSettings& a, const FontSettings& b) {
    return std::memcmp(a.faceName, b.faceName, sizeof(a.faceName)) == 0 && a.size == b.size &&
           a.thickness == b.thickness && a.fontType == b.fontType && a.charSet == b.charSet &&
           a.edgeSize == b.edgeSize && a.italic == b.italic;
}

// ============================================================================================
// handle type callbacks
// ============================================================================================
int ReleaseFontRecord(HandleInfo* info) {
    // The cast relies on the handle information being at the start of FontRecord.
    auto* font = reinterpret_cast<FontRecord*>(info);
    if (font->gdiFont && g_FontState.gdi.DeleteObject) g_FontState.gdi.DeleteObject(font->gdiFont);
    font->gdiFont = nullptr;
    ReleaseGlyphCache(&font->cache);
    QV_FREE(font->rangeLow);
    QV_FREE(font->rangeCount);
    QV_FREE(font->kerning);
    font->rangeLow = font->rangeCount = nullptr;
    font->kerning = nullptr;
    // Forgetting the handle here covers deletion by any route, so the next use of the default font
    // makes a new one.
    if (g_FontState.defaultFont == info->handle) g_FontState.defaultFont = -1;
    return 0;
}

// ============================================================================================
// creation steps
// ============================================================================================
HFONT CreateGdiFont(int height, int weight, int italic, int gdiCharset, const char16_t* face) {
    return g_FontState.gdi.CreateFontW(height, 0, 0, 0, weight, italic, 0, 0, gdiCharset, OUT_DEFAULT_PRECIS,
                                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
}

// The GDI font of creation step 3, with the arguments that worked written back; null (logged).
HFONT CreateGdiFontWithFallbacks(FontRecord* font, int height, int weight, int* italic, int* gdiCharset,
                                 const char16_t** face) {
    // A named font keeps its name and slant and only the character set is varied; failure is then
    // final. An unnamed one may lose its slant and character set, and finally its face name. The
    // values that worked are written back because the caller creates the font a second time at a
    // corrected height and must ask for the same thing.
    bool named = font->settings.faceName[0] != 0;
    *face = named ? font->settings.faceName : kDefaultFace;
    HFONT created = CreateGdiFont(height, weight, *italic, *gdiCharset, *face);
    if (created) return created;
    if (named) {
        for (int charset : {DEFAULT_CHARSET, SHIFTJIS_CHARSET}) {
            if ((created = CreateGdiFont(height, weight, *italic, charset, *face)) != nullptr) {
                *gdiCharset = charset;
                return created;
            }
        }
        LogText(u"指定のフォントの作成に失敗しました\n");
        return nullptr;
    }
    if ((created = CreateGdiFont(height, weight, 0, DEFAULT_CHARSET, *face)) != nullptr) {
        *italic = 0;
        *gdiCharset = DEFAULT_CHARSET;
        return created;
    }
    // The last try brings back the requested slant and character set but gives no face, leaving
    // the choice to GDI. The caller must then accept a null face.
    if ((created = CreateGdiFont(height, weight, *italic, *gdiCharset, nullptr)) != nullptr) {
        *face = nullptr;
        return created;
    }
    LogText(u"フォントの作成に失敗しました\n");
    return nullptr;
}

// A memory DC with the font selected; null after logging.
HGDIDC OpenFontDc(HFONT gdiFont, HGDIOBJ* previous) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    HGDIDC dc = gdi.CreateCompatibleDC(nullptr);
    if (!dc) {
        LogText(u"デバイスコンテキストの取得に失敗しました\n");
        return nullptr;
    }
    *previous = gdi.SelectObject(dc, gdiFont);
    return dc;
}

// Putting the earlier object back frees the font from the DC, which GDI requires before the font
// may be deleted.
void CloseFontDc(HGDIDC dc, HGDIOBJ previous) {
    g_FontState.gdi.SelectObject(dc, previous);
    g_FontState.gdi.DeleteDC(dc);
}

// Fills the record's parallel arrays of first characters and character counts, one entry per
// range. A platform that can't tell the ranges is no error: the result is 0 and the arrays aren't
// made. Only failed allocations give -1.
int ReadUnicodeRanges(FontRecord* font, HGDIDC dc) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    if (!gdi.GetFontUnicodeRanges) return 0;
    // With a null buffer GDI returns the number of bytes needed; the second call fills the buffer
    // and must report the same size, or its content is ignored.
    DWORD size = gdi.GetFontUnicodeRanges(dc, nullptr);
    if (size < offsetof(GLYPHSET, ranges)) return 0;
    auto* set = static_cast<GLYPHSET*>(QV_ALLOC(size));
    if (!set) {
        LogText(u"フォントが持つ文字の情報を格納するメモリの確保に失敗しました\n");
        return -1;
    }
    int result = 0;
    if (gdi.GetFontUnicodeRanges(dc, set) == size) {
        // Never trust the count beyond the bytes actually returned.
        DWORD ranges = std::min<DWORD>(set->cRanges, (size - offsetof(GLYPHSET, ranges)) / sizeof(WCRANGE));
        // The extra element keeps the request above zero bytes when there are no ranges. If just
        // one of the two allocations succeeds, it stays in the record and ReleaseFontRecord frees
        // it.
        font->rangeLow = static_cast<uint16_t*>(QV_ALLOC(sizeof(uint16_t) * (ranges + 1)));
        font->rangeCount = static_cast<uint16_t*>(QV_ALLOC(sizeof(uint16_t) * (ranges + 1)));
        if (!font->rangeLow || !font->rangeCount) {
            LogText(u"フォントが持つ文字の情報を格納するメモリの確保に失敗しました\n");
            result = -1;
        } else {
            for (DWORD i = 0; i < ranges; ++i) {
                font->rangeLow[i] = set->ranges[i].wcLow;
                font->rangeCount[i] = set->ranges[i].cGlyphs;
            }
            font->rangeTotal = static_cast<int>(ranges);
        }
    }
    QV_FREE(set);
    return result;
}

// Stores the font's kerning pairs sorted by a combined key. As with the ranges, a missing function
// or a font without pairs counts as success; only failed allocations give -1.
int ReadKerningPairs(FontRecord* font, HGDIDC dc) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    if (!gdi.GetKerningPairsW) return 0;
    DWORD count = gdi.GetKerningPairsW(dc, 0, nullptr);
    if (count == 0) return 0;
    auto* pairs = static_cast<KERNINGPAIR*>(QV_ALLOC(sizeof(KERNINGPAIR) * count));
    if (!pairs) {
        LogText(u"カーニングペア情報を一時的に格納するメモリの確保に失敗しました in CFont\n");
        return -1;
    }
    // The count is taken again from the filling call, so only entries that GDI actually wrote are
    // converted.
    count = gdi.GetKerningPairsW(dc, count, pairs);
    font->kerning = static_cast<FontKerningPair*>(QV_ALLOC(sizeof(FontKerningPair) * (count + 1)));
    if (!font->kerning) {
        QV_FREE(pairs);
        LogText(u"カーニングペア情報を格納するメモリの確保に失敗しました in CFont\n");
        return -1;
    }
    int q = font->quality;
    for (DWORD i = 0; i < count; ++i) {
        // The first character fills the upper 16 bits and the second the lower: 'A' (0x41) before
        // 'V' (0x56) gives 0x00410056. Sorting by this key groups the pairs by first character.
        font->kerning[i].key = (static_cast<uint32_t>(pairs[i].wFirst) << 16) | pairs[i].wSecond;
        // GDI measured a font enlarged by the quality factor, so amounts are scaled back down. At
        // quality 4, an amount of 7 gives (1 + 7) / 4 = 2, and -6 gives -5 / 4, truncated to -1.
        font->kerning[i].amount = (q / 4 + pairs[i].iKernAmount) / q;
    }
    font->kerningCount = static_cast<int>(count);
    std::sort(font->kerning, font->kerning + count,
              [](const FontKerningPair& a, const FontKerningPair& b) { return a.key < b.key; });
    QV_FREE(pairs);
    return 0;
}

// The GDI side of a font whose record has its settings: the GDI font, its metrics, Unicode ranges
// and kerning pairs; 0 or -1 (logged). Touches no graph, so a loading thread may run it.
int CreateGdiSideOfFont(FontRecord* font) {
    const FontGdiFunctions& gdi = g_FontState.gdi;
    if (!GdiUsable()) {
        LogText(u"フォントの作成に失敗しました\n");
        return -1;
    }
    if (IsMainWindowDestroyed()) return -1;
    FontSettings& s = font->settings;
    if (s.size <= 0) {
        LogFormat(u"フォントサイズ %d は使用できません", s.size);
        return -1;
    }
    // The second pass happens only when the first finds a font without outlines while antialiasing
    // was asked for. Everything derived from the type, quality first of all, is then worked out
    // again from the reduced type.
    for (int attempt = 0; attempt < 2; ++attempt) {
        font->quality = FontQualityOfType(s.fontType);
        int q = font->quality;
        // Thickness 0 to 9 maps onto GDI weights in hundreds, so the factory value 6 asks for
        // weight 600.
        int weight = s.thickness * 100;
        int italic = s.italic, gdiCharset = GdiCharsetOf(s.charSet);
        const char16_t* face = nullptr;
        HFONT gdiFont = CreateGdiFontWithFallbacks(font, s.size * q, weight, &italic, &gdiCharset, &face);
        if (!gdiFont) return -1;
        // Stored in the record at once, so that the failure returns below leave the font to
        // ReleaseFontRecord.
        font->gdiFont = gdiFont;
        LOGFONTW logFont;
        if (gdi.GetObjectW(gdiFont, sizeof(logFont), &logFont) == static_cast<int>(sizeof(logFont))) {
            std::memset(font->usedFaceName, 0, sizeof(font->usedFaceName));
            std::memcpy(font->usedFaceName, logFont.lfFaceName, sizeof(logFont.lfFaceName));
            font->usedFaceName[LF_FACESIZE - 1] = 0;
        }

        HGDIOBJ previous = nullptr;
        HGDIDC dc = OpenFontDc(gdiFont, &previous);
        if (!dc) return -1;
        TEXTMETRICW tm;
        gdi.GetTextMetricsW(dc, &tm);
        if (gdi.GetTextFaceW && face) {
            // The platform matches faces by name and likeness: say which face stands in.
            char16_t matched[FONT_FACE_NAME_MAX];
            if (gdi.GetTextFaceW(dc, FONT_FACE_NAME_MAX, matched) > 0 && StringCompareWide(matched, face) != 0)
                LogFormat(u"フォント %s の代わりに %s を使用します", face, matched);
        }
        // The size names the character height: make the font again so that its em, not its
        // cell, has that height, and keep half the growth as the vertical offset.
        int leading = tm.tmInternalLeading + tm.tmExternalLeading;
        font->verticalOffset = 0;
        // Both tests keep the division below valid: without leading there is nothing to correct,
        // and leading as large as the height would make the divisor zero or negative.
        if (leading > 0 && tm.tmHeight - leading > 0) {
            // For size 16 at quality 1, with a first font 16 high of which 3 is leading, this asks
            // for 16 * 16 / 13 = 19. If the new font is 19 high, verticalOffset becomes (19 - 16)
            // / 1 = 3. Should the larger font fail, the first one and its metrics stay in use.
            int height = static_cast<int>(static_cast<int64_t>(s.size) * q * tm.tmHeight / (tm.tmHeight - leading));
            HFONT larger = CreateGdiFont(height, weight, italic, gdiCharset, face);
            if (larger) {
                // The new font has to be selected before the old is deleted, as GDI fonts must not
                // be deleted while selected. `previous` still holds the DC's original object, so
                // closing works as before.
                gdi.SelectObject(dc, larger);
                gdi.DeleteObject(gdiFont);
                gdiFont = font->gdiFont = larger;
                TEXTMETRICW grown;
                gdi.GetTextMetricsW(dc, &grown);
                font->verticalOffset = (grown.tmHeight - tm.tmHeight) / q;
                tm = grown;
            }
        }
        // From here the metrics are brought back from the enlarged font to drawing size. The added
        // 1 makes up for the fraction the division drops: a height of 78 at quality 4 gives 19 + 1
        // = 20.
        font->cellHeight = tm.tmHeight / q + 1;
        // Upright glyphs get 4 pixels of slack, and italic ones 1.35 times that padded width to
        // make room for the slant. A width of 20 at quality 1 gives 24 upright and (2700 + 540) /
        // 100 = 32 italic.
        font->maxWidth = s.italic ? (tm.tmMaxCharWidth * 135 / q + 540) / 100 : tm.tmMaxCharWidth / q + 4;
        // Rounded to the nearest pixel: an ascent of 63 at quality 4 gives (63 + 2) / 4 = 16. The
        // unscaled ascent is kept beside it.
        font->baseline = (tm.tmAscent + q / 2) / q;
        font->gdiAscent = tm.tmAscent;
        const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
        GLYPHMETRICS gm;
        // Asks only for the metrics of a space, a cheap probe: GetGlyphOutlineW fails for fonts
        // that have no outlines, such as bitmap fonts.
        font->hasOutlines = gdi.GetGlyphOutlineW(dc, ' ', GGO_METRICS, &gm, 0, nullptr, &identity) != GDI_ERROR;
        if (!font->hasOutlines && (s.fontType & ~FONTTYPE_EDGE) != FONTTYPE_NORMAL && attempt == 0) {
            // TextOut draws such fonts without antialiasing: drop it, and the supersampling
            // size with it.
            CloseFontDc(dc, previous);
            gdi.DeleteObject(font->gdiFont);
            // Cleared so that a failure in the second pass doesn't make ReleaseFontRecord delete
            // the same GDI font again.
            font->gdiFont = nullptr;
            s.fontType &= FONTTYPE_EDGE;
            continue;
        }
        int result = ReadUnicodeRanges(font, dc);
        if (result == 0) result = ReadKerningPairs(font, dc);
        CloseFontDc(dc, previous);
        return result != 0 ? -1 : 0;
    }
    return -1;
}

// The record of a handle just made, with its settings; null when the handle is gone.
FontRecord* PrepareFontRecord(int handle, const FontSettings& settings) {
    auto* font = reinterpret_cast<FontRecord*>(LookUpHandle(handle));
    if (!font) return nullptr;
    font->settings = settings;
    font->lineSpacing = -1;
    font->charCodeFormat = -1;
    font->cache.texture = -1;
    return font;
}

// ============================================================================================
// asynchronous creation
// ============================================================================================
// A queued creation runs the GDI side on a loading thread and hands the glyph cache (a graph on
// the device) to the main thread. A failed font is deleted when its load ends, its cache given
// back on the main thread first. The handle cannot vanish meanwhile: deletion waits for the load.
int SetUpGlyphCacheOnMainThread(void* data) { return SetUpGlyphCache(static_cast<FontRecord*>(data)); }

int ReleaseGlyphCacheOnMainThread(void* data) {
    ReleaseGlyphCache(&static_cast<FontRecord*>(data)->cache);
    return 0;
}

void RunFontCreationJob(void* data) {
    // The job carries the handle number instead of a record pointer. It looks the record up with
    // LookUpHandle because LookUpFont reports a font that is still loading as invalid.
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(data));
    auto* font = reinterpret_cast<FontRecord*>(LookUpHandle(handle));
    if (!font) return;
    int result = CreateGdiSideOfFont(font);
    if (result == 0) result = RunOnMainThread(SetUpGlyphCacheOnMainThread, font);
    if (result != 0) {
        RunOnMainThread(ReleaseGlyphCacheOnMainThread, font);
        // Set before the count is lowered, so the mark is already in place when the load ends.
        font->info.deleteWhenLoaded = 1;
    }
    // This must stay the last step: it ends the load, after which the font may be used or deleted
    // by others, so the record must not be touched below it.
    DecrementAsyncLoadCount(handle);
}

// The built-in 8 x 16 font as a font record (no GDI font behind it).
int SetUpBuiltinFont(int handle, const FontSettings& settings) {
    auto* font = reinterpret_cast<FontRecord*>(LookUpHandle(handle));
    if (!font) return -1;
    font->settings = settings;
    font->builtinBitmap = 1;
    font->quality = 1;
    font->cellHeight = BUILTIN_FONT_HEIGHT;
    font->maxWidth = BUILTIN_FONT_WIDTH;
    font->baseline = 13;
    font->lineSpacing = -1;
    font->charCodeFormat = -1;
    font->cache.texture = -1;
    return 0;
}

}  // namespace

// ============================================================================================
// shared with the other font sources
// ============================================================================================
FontRecord* LookUpFont(int fontHandle) {
    // The type bits are checked before the cast, since a handle of another kind would otherwise be
    // read as a FontRecord.
    if (fontHandle < 0 || ((fontHandle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_FONT) return nullptr;
    auto* font = reinterpret_cast<FontRecord*>(LookUpHandle(fontHandle));
    // A font still being made on a loading thread counts as invalid until its load ends.
    if (!font || IsHandleAsyncLoading(fontHandle) != 0) return nullptr;
    return font;
}

// Gives the record and the real handle behind a font argument. For DEFAULT_FONT_HANDLE it may
// initialise the manager and create or replace the default font, so record pointers to an earlier
// default font don't survive a change of defaults. After SetDefaultFontSize(24), for instance, the
// next call here makes the new font.
FontRecord* ResolveFont(int fontHandle, int* resolvedHandle) {
    if (fontHandle != DEFAULT_FONT_HANDLE) {
        *resolvedHandle = fontHandle;
        return LookUpFont(fontHandle);
    }
    if (!g_FontState.initialised && InitializeFontManager() != 0) return nullptr;
    FontSettings wanted;
    ResolveSettings(nullptr, -1, -1, -1, -1, -1, g_FontState.defaults.italic, &wanted);
    FontState& s = g_FontState;
    if (FontRecord* current = LookUpFont(s.defaultFont)) {
        // The built-in stand-in carries the settings it replaced, so it stays until they change.
        if (SameSettings(current->settings, wanted)) {
            *resolvedHandle = s.defaultFont;
            return current;
        }
        DeleteFontToHandle(s.defaultFont);
    }
    s.defaultFont = -1;
    WaitWhileWindowInactive();
    // The unset arguments resolve to the same values as `wanted`. Creation is synchronous because
    // the caller needs a usable record on return.
    int handle = CreateFontToHandle(nullptr, -1, -1, -1, -1, -1, wanted.italic, -1, 0);
    if (handle < 0) {
        // No GDI font at all: the built-in bitmap font stands in.
        handle = CreateHandle(HANDLETYPE_FONT, 0, -1);
        if (handle < 0) return nullptr;
        SetUpBuiltinFont(handle, wanted);
    }
    s.defaultFont = handle;
    // Remembered separately from the handle, so ReinitializeFonts knows to bring the default font
    // back after deleting it.
    s.defaultFontExisted = 1;
    *resolvedHandle = handle;
    return LookUpFont(handle);
}

// ============================================================================================
// manager
// ============================================================================================
int InitializeFontManager() {
    FontState& s = g_FontState;
    if (s.initialised) return 0;
    if (InitializeHandleType(HANDLETYPE_FONT, sizeof(FontRecord), FONT_MAX_COUNT, nullptr, ReleaseFontRecord, u"Font") != 0)
        return -1;
    static int defaultsSet = 0;
    if (!defaultsSet) {
        SetFactoryDefaults();
        defaultsSet = 1;
    }
    s.defaultFont = -1;
    s.secondSpace = 0x3000;
    // Spreads the coverage levels over 0 to 255 with rounding: level 8 of 16 gives (2040 + 8) / 16
    // = 128, and the top level gives exactly 255. The 64-level table works the same way.
    for (int level = 0; level <= 16; ++level) s.levelToCoverage16[level] = static_cast<uint8_t>((level * 255 + 8) / 16);
    for (int level = 0; level <= 64; ++level) s.levelToCoverage64[level] = static_cast<uint8_t>((level * 255 + 32) / 64);
    BindGdiFunctions();
    // Must be set before ReinitializeFonts, which calls this function when the manager isn't
    // initialised; the two would otherwise call each other without end.
    s.initialised = 1;
    return ReinitializeFonts();
}

int TerminateFontManager() {
    FontState& s = g_FontState;
    if (!s.initialised) return 0;
    // Handles go first, while DeleteObject is still bound for ReleaseFontRecord to call.
    TerminateHandleType(HANDLETYPE_FONT);
    FontGraphics_ReleaseAll();
    UnbindGdiFunctions();
    s.initialised = 0;
    s.defaultFont = -1;
    s.defaultFontExisted = 0;
    return 0;
}

// The check keeps a graphics restart from starting the font manager, which ReinitializeFonts would
// do by itself.
int ReinitializeFontsForGraphics() { return g_FontState.initialised ? ReinitializeFonts() : 0; }

int ReleaseFontGraphics() {
    if (!g_FontState.initialised) return 0;
    // Cache textures are graphs: they go with the graphics system and are marked lost by it;
    // the next drawing call or re-initialisation makes them anew.
    FontGraphics_ReleaseAll();
    return 0;
}

// Deletes every font handle, those made by callers included, so they have to create theirs again.
// Only the default font is rebuilt here, and only if one had been made before.
int ReinitializeFonts() {
    FontState& s = g_FontState;
    if (!s.initialised) return InitializeFontManager();
    LogText(u"フォントの初期化を行います\n");
    int recreate = s.defaultFontExisted;
    DeleteAllHandles(HANDLETYPE_FONT, nullptr);
    s.defaultFont = -1;
    if (recreate) {
        int handle;
        if (!ResolveFont(DEFAULT_FONT_HANDLE, &handle)) return -1;
    }
    LogText(u"フォントの初期化は正常に終了しました\n");
    return 0;
}

// ============================================================================================
// settings calls
// ============================================================================================
namespace {
FontSettings& Defaults() {
    static int ready = 0;
    if (!ready && !g_FontState.initialised) SetFactoryDefaults();
    ready = 1;
    return g_FontState.defaults;
}
}  // namespace

// A null name clears the setting, which makes font creation fall back to kDefaultFace. Longer
// names are cut to FONT_FACE_NAME_MAX - 1 characters, with the cleared array supplying the
// terminator.
int SetDefaultFontFace(const char16_t* faceName) {
    FontSettings& d = Defaults();
    std::memset(d.faceName, 0, sizeof(d.faceName));
    for (int i = 0; faceName && i < FONT_FACE_NAME_MAX - 1 && faceName[i]; ++i) d.faceName[i] = faceName[i];
    return 0;
}
int SetDefaultFontSize(int size) {
    // Out-of-range sizes are refused here, whereas a size given at creation is limited to the
    // maximum instead.
    if (size < 1 || size > kMaxFontSize) return -1;
    Defaults().size = size;
    return 0;
}
int SetDefaultFontThickness(int thickness) {
    if (thickness < 0 || thickness > 9) return -1;
    Defaults().thickness = thickness;
    return 0;
}
int SetDefaultFontType(int fontType) {
    // Negative types are refused as well, so once a type has been set, this call can't return to
    // the choice made by the antialiasing flag.
    if (!IsFontType(fontType)) return -1;
    Defaults().fontType = fontType;
    return 0;
}
int SetDefaultFontCharSet(int charSet) {
    // Values above 7 are stored as they are; GdiCharsetOf later treats them like -1 and uses the
    // system's character set.
    Defaults().charSet = charSet < 0 ? -1 : charSet;
    return 0;
}
int SetDefaultFontAntialiasing(int enabled) {
    Defaults();
    // Takes effect only where neither the creation argument nor the default names a type.
    g_FontState.antialiasingDefault = enabled ? 1 : 0;
    return 0;
}
int SetFontCacheCount(int count) {
    if (count < 0 || count > FONT_CACHE_MAX_CELLS) return -1;
    Defaults();
    g_FontState.cacheCount = count;
    return 0;
}

// ============================================================================================
// handles
// ============================================================================================
int CreateFontToHandle(const char16_t* faceName, int size, int thickness, int fontType, int charSet, int edgeSize,
                       int italic, int requestedHandle, int async) {
    WaitWhileWindowInactive();
    if (!g_FontState.initialised && InitializeFontManager() != 0) return -1;
    if (fontType >= 0 && !IsFontType(fontType)) {
        LogFormat(u"フォントタイプ %d は使用できません", fontType);
        return -1;
    }
    FontSettings settings;
    Defaults();
    ResolveSettings(faceName, size, thickness, fontType, charSet, edgeSize, italic, &settings);
    int handle = CreateHandle(HANDLETYPE_FONT, async ? 1 : 0, requestedHandle);
    if (handle < 0) return -1;
    FontRecord* font = PrepareFontRecord(handle, settings);
    if (!font) {
        DeleteHandle(handle);
        return -1;
    }
    if (async) {
        if (QueueHandleAsyncLoad(handle, RunFontCreationJob, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(handle))) >= 0)
            return handle;
        // No loading thread runs: the font is made here, counted as loading until it is done.
    }
    int result = CreateGdiSideOfFont(font);
    if (result == 0) result = SetUpGlyphCache(font);
    // Has to come before the DeleteHandle below: deletion waits for the load to end, and this
    // thread is the one that ends it.
    if (async) DecrementAsyncLoadCount(handle);
    if (result != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

// Works from the handle bits alone, without LookUpFont, so a font that is still loading can be
// deleted too.
int DeleteFontToHandle(int fontHandle) {
    if (((fontHandle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_FONT || fontHandle < 0) return -1;
    return DeleteHandle(fontHandle);
}

// Given DEFAULT_FONT_HANDLE, this and the setters below change the current default font's record,
// so the value is lost when that font is replaced.
int SetFontSpaceToHandle(int spacing, int fontHandle) {
    int handle;
    FontRecord* font = ResolveFont(fontHandle, &handle);
    if (!font) return -1;
    font->spacing = spacing;
    return 0;
}

int SetFontLineSpaceToHandle(int lineSpacing, int fontHandle) {
    int handle;
    FontRecord* font = ResolveFont(fontHandle, &handle);
    if (!font) return -1;
    // Zero is a real spacing; any negative value returns to the unset state.
    font->lineSpacing = lineSpacing < 0 ? -1 : lineSpacing;
    return 0;
}

int SetFontCharCodeFormatToHandle(int format, int fontHandle) {
    int handle;
    FontRecord* font = ResolveFont(fontHandle, &handle);
    // Negative formats mean unset and skip the check; others must be ones whose unit size is
    // known.
    if (!font || (format >= 0 && CharCodeUnitSize(format) < 0)) return -1;
    font->charCodeFormat = format < 0 ? -1 : format;
    return 0;
}

int AddFontSubstituteToHandle(int fontHandle, int substitute, int x, int y) {
    int handle, substituteHandle;
    FontRecord* font = ResolveFont(fontHandle, &handle);
    // Both arguments are resolved first, so a font can't become its own substitute even when one
    // side is given as DEFAULT_FONT_HANDLE. The substitute is kept as a handle, not a record
    // pointer.
    if (!font || !ResolveFont(substitute, &substituteHandle) || substituteHandle == handle ||
        font->substituteCount >= FONT_SUBSTITUTE_MAX)
        return -1;
    font->substitutes[font->substituteCount++] = FontSubstitute{substituteHandle, x, y};
    return 0;
}

int GetFontSizeToHandle(int fontHandle) {
    int handle;
    FontRecord* font = ResolveFont(fontHandle, &handle);
    // Returns the cell height, not the requested size: a font asked for at 16 whose GDI height
    // came out as 19 at quality 1 reports 20.
    return font ? font->cellHeight : -1;
}
