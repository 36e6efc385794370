// GDI fonts over FreeType and fontconfig. One lock guards every object: FreeType faces are not
// safe to share between threads, and GDI objects may be used from any thread.
#include "platform/gdi/QvGdi.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_SYNTHESIS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/gdi/QvGdiInternal.h"
#include "platform/win32/QvLibraryRegistry.h"

namespace {

// Limit for the size of lfHeight in either direction, applied in SetUpFontSize before any
// arithmetic is done on it.
constexpr int kMaxPixelHeight = 16384;
constexpr int kDefaultEmHeight = 12;  // what a height of 0 asks for

// Recursive, so a thread that already holds it through QvGdiLock can call the functions below,
// which lock it again, without deadlocking.
std::recursive_mutex g_GdiLock;
FT_Library g_FreeType = nullptr;
// Null means "not loaded yet": FontConfiguration fills it on demand and
// QvGdiReloadFontConfiguration resets it to null to force a new load.
FcConfig* g_FontConfig = nullptr;
// Handles are plain pointers, so they are looked up in these sets before being dereferenced. A
// value that is not in the set is rejected without its memory being touched.
std::unordered_set<QvGdiObject*> g_LiveObjects;
std::unordered_set<QvGdiDc*> g_LiveDcs;

// ============================================================================================
// strings
// ============================================================================================
std::string ToUtf8(const char16_t* text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair into one code point and skips its second half: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The test on i + 1 comes first so that a high
        // surrogate at the end does not read past the text.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so the replacement
            // character is written instead.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: U+30B4 becomes E3 82 B4.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Needs a non-null, zero-terminated string; MatchFace checks the pointer before calling.
std::u16string ToUtf16(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        // The lead byte tells how many continuation bytes follow, for example 2 for 0xE3. The mask
        // on the next line then strips the length bits, leaving 5, 4 or 3 payload bits for 1, 2 or
        // 3 extra bytes.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) c &= 0x3F >> extra;
        ++p;
        // Stops at the first byte that is not a continuation byte. The terminating zero is one of
        // those, so a sequence cut short at the end of the string cannot carry the loop past it.
        for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) c = (c << 6) | (*p & 0x3F);
        if (c >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // which splits into D83D and DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Looks for kana or CJK ideographs. Chinese names use the ideographs too, so MatchFace relies on
// this only when the charset has not named a language. Full-width Latin letters do not count: "ＭＳ
// 明朝" qualifies through its last two characters.
bool HasJapaneseText(const char16_t* name) {
    for (; *name; ++name) {
        char16_t c = *name;
        if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
    }
    return false;
}

// ============================================================================================
// face matching
// ============================================================================================
// Windows face names that ship with Japanese Windows, and the installed faces made to stand in
// for them (same metrics, same character coverage).
struct FaceAlias {
    const char16_t* windowsName;
    // In order of preference. MatchFace adds all three without testing for null, so every slot has
    // to be filled.
    const char* families[3];
};
// Each face is listed under its full-width and its ASCII spelling because MatchFace compares names
// exactly. Case counts as well, so "ms gothic" finds no row here.
const FaceAlias kFaceAliases[] = {
    {u"ＭＳ ゴシック", {"IPAGothic", "Noto Sans Mono CJK JP", "Noto Sans CJK JP"}},
    {u"MS Gothic", {"IPAGothic", "Noto Sans Mono CJK JP", "Noto Sans CJK JP"}},
    {u"ＭＳ Ｐゴシック", {"IPAPGothic", "Noto Sans CJK JP", "IPAGothic"}},
    {u"MS PGothic", {"IPAPGothic", "Noto Sans CJK JP", "IPAGothic"}},
    {u"ＭＳ 明朝", {"IPAMincho", "Noto Serif CJK JP", "IPAGothic"}},
    {u"MS Mincho", {"IPAMincho", "Noto Serif CJK JP", "IPAGothic"}},
};

const char* LanguageOfCharset(int charSet) {
    switch (charSet) {
    case SHIFTJIS_CHARSET: return "ja";
    case HANGEUL_CHARSET: return "ko";
    case GB2312_CHARSET: return "zh-cn";
    case CHINESEBIG5_CHARSET: return "zh-tw";
    default: return nullptr;
    }
}

// The caller must hold g_GdiLock. A failed load leaves the pointer null, so the next call tries
// again.
FcConfig* FontConfiguration() {
    if (!g_FontConfig) g_FontConfig = FcInitLoadConfigAndFonts();
    return g_FontConfig;
}

FT_Library FreeType() {
    if (!g_FreeType && FT_Init_FreeType(&g_FreeType) != 0) g_FreeType = nullptr;
    return g_FreeType;
}

// The defaults matter: MatchFace does not check whether fontconfig reports an index, weight or
// slant, and a missing property leaves the value here in place.
struct FaceMatch {
    std::string file;
    int index = 0;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
    std::u16string family;
};

// Turns the request into a fontconfig pattern and takes the closest installed font. Closest is not
// exact: an unknown family still normally yields some face, and the weight and slant returned let
// CreateFontIndirectW decide what to simulate.
bool MatchFace(const LOGFONTW& logFont, FaceMatch* match) {
    FcConfig* config = FontConfiguration();
    if (!config) return false;
    FcPattern* pattern = FcPatternCreate();
    char16_t name[LF_FACESIZE];
    // Works on a copy so that a name filling the whole array can be terminated without changing
    // the caller's structure.
    std::memcpy(name, logFont.lfFaceName, sizeof(name));
    name[LF_FACESIZE - 1] = 0;
    size_t nameLength = std::char_traits<char16_t>::length(name);
    if (nameLength) {
        std::string utf8 = ToUtf8(name, nameLength);
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(utf8.c_str()));
        for (const FaceAlias& alias : kFaceAliases) {
            if (std::u16string_view(alias.windowsName) != std::u16string_view(name, nameLength)) continue;
            for (const char* family : alias.families)
                FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
        }
    }
    // An explicit charset decides the language; the script of the face name is only a fallback.
    const char* language = LanguageOfCharset(logFont.lfCharSet);
    if (!language && nameLength && HasJapaneseText(name)) language = "ja";
    if (language) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
    // Zero or less means "no preference" and becomes normal weight. The result is on the 1-1000
    // OpenType scale, which fontconfig does not use, hence the conversion on the next line.
    int weight = logFont.lfWeight <= 0 ? FW_NORMAL : std::min<int>(logFont.lfWeight, 1000);
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(pattern, FC_SLANT, logFont.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // Fontconfig expects both substitution steps before FcFontMatch: first the configured rules
    // and aliases, then defaults for whatever is still unset.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!found) return false;
    FcChar8* file = nullptr;
    // The string belongs to the found pattern, so it has to be copied into match before that
    // pattern is destroyed below.
    bool ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch && file;
    if (ok) {
        match->file = reinterpret_cast<const char*>(file);
        FcPatternGetInteger(found, FC_INDEX, 0, &match->index);
        FcPatternGetInteger(found, FC_WEIGHT, 0, &match->weight);
        FcPatternGetInteger(found, FC_SLANT, 0, &match->slant);
        FcChar8* family = nullptr;
        if (FcPatternGetString(found, FC_FAMILY, 0, &family) == FcResultMatch && family)
            match->family = ToUtf16(reinterpret_cast<const char*>(family));
    }
    FcPatternDestroy(found);
    return ok;
}

// Halves go upward for negative values too: 2.5 gives 3 and -2.5 gives -2.
int Round(double value) { return static_cast<int>(std::floor(value + 0.5)); }

// ============================================================================================
// font creation
// ============================================================================================
bool SetUpFontSize(QvGdiFont* font) {
    FT_Face face = font->face;
    // The sign selects the meaning: positive is the cell height (ascent plus descent), negative is
    // the em height. Clamping before the sign is flipped also keeps the later negation from
    // overflowing on the smallest int.
    int height = font->logFont.lfHeight;
    if (height > kMaxPixelHeight) height = kMaxPixelHeight;
    if (height < -kMaxPixelHeight) height = -kMaxPixelHeight;
    if (height == 0) height = -kDefaultEmHeight;

    if (!FT_IS_SCALABLE(face)) {
        // A bitmap face: the strike nearest to the request.
        if (face->num_fixed_sizes <= 0) return false;
        // Cell and em requests are treated alike here. The strict comparison keeps the earlier
        // strike on a tie: with heights 12 and 16 and a request of 14, the 12 stays.
        int wanted = height < 0 ? -height : height, best = 0;
        for (int i = 1; i < face->num_fixed_sizes; ++i)
            if (std::abs(face->available_sizes[i].height - wanted) < std::abs(face->available_sizes[best].height - wanted))
                best = i;
        if (FT_Select_Size(face, best) != 0) return false;
        TEXTMETRICW& tm = font->metrics;
        // FreeType gives these in 1/64 pixel, and adding 63 before the shift rounds up: 705
        // becomes 768 / 64 = 12. The descender is negative below the baseline, so its sign is
        // flipped.
        tm.tmAscent = static_cast<LONG>((face->size->metrics.ascender + 63) >> 6);
        tm.tmDescent = static_cast<LONG>((-face->size->metrics.descender + 63) >> 6);
        tm.tmHeight = tm.tmAscent + tm.tmDescent;
        tm.tmMaxCharWidth = static_cast<LONG>((face->size->metrics.max_advance + 63) >> 6);
        tm.tmAveCharWidth = std::max<LONG>(1, tm.tmMaxCharWidth / 2);
        font->emPixels = face->available_sizes[best].height;
        // A bitmap strike has no outline units to convert to pixels.
        font->scale = 0;
        return true;
    }

    int units = face->units_per_EM > 0 ? face->units_per_EM : 1000;
    // Starting values for faces without the tables read below. winDescent is stored as a positive
    // depth while hheaDescent keeps its negative sign, which the external leading formula relies
    // on.
    int winAscent = face->ascender, winDescent = -face->descender, averageWidth = 0;
    int hheaAscent = face->ascender, hheaDescent = face->descender, lineGap = 0;
    // FreeType marks a missing OS/2 table with version 0xFFFF, so a non-null pointer alone is not
    // enough.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) {
        if (os2->usWinAscent + os2->usWinDescent > 0) {
            winAscent = os2->usWinAscent;
            winDescent = os2->usWinDescent;
        }
        averageWidth = os2->xAvgCharWidth;
    }
    if (auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA))) {
        hheaAscent = hhea->Ascender;
        hheaDescent = hhea->Descender;
        lineGap = hhea->Line_Gap;
    }
    // The cell height is a divisor below, so an empty one is replaced by the em size.
    int cellUnits = winAscent + winDescent;
    if (cellUnits <= 0) cellUnits = units;

    TEXTMETRICW& tm = font->metrics;
    double em;
    if (height > 0) {
        // A cell height: the em is chosen so that ascent + descent equals the request.
        em = static_cast<double>(height) * units / cellUnits;
        // The descent is the remainder, so the two always add up to the request. With equal parts
        // and a height of 15, rounding each would give 8 + 8 = 16; this gives 8 + 7.
        tm.tmAscent = Round(static_cast<double>(winAscent) * height / cellUnits);
        tm.tmDescent = height - tm.tmAscent;
    } else {
        // The em is fixed and the cell follows from it. For 2048 units per em, ascent 1800 and
        // descent 400, a height of -20 gives 18 and 4, so a cell of 22 and an internal leading of
        // 2.
        em = -height;
        tm.tmAscent = Round(winAscent * em / units);
        tm.tmDescent = Round(winDescent * em / units);
    }
    // Pixels per font unit, used below to convert the leading and the widths.
    font->scale = em / units;
    font->emPixels = Round(em);
    tm.tmHeight = tm.tmAscent + tm.tmDescent;
    tm.tmInternalLeading = std::max<LONG>(0, tm.tmHeight - font->emPixels);
    // The line gap counts only as far as the cell has not already absorbed it. With a gap of 300,
    // a cell of 2200 and hhea values of 1600 and -400, 300 - (2200 - 2000) leaves 100 units. A
    // negative result becomes 0.
    int extraUnits = lineGap - (cellUnits - (hheaAscent - hheaDescent));
    tm.tmExternalLeading = std::max(0, Round(extraUnits * font->scale));
    tm.tmAveCharWidth = Round((averageWidth > 0 ? averageWidth : face->max_advance_width / 2) * font->scale);
    tm.tmMaxCharWidth = Round(face->max_advance_width * font->scale);
    // The size is passed in 1/64 pixel so a fractional em survives: 20.48 becomes 1311. At 72 dpi
    // one point is one pixel, so no further conversion is needed.
    FT_F26Dot6 size = static_cast<FT_F26Dot6>(std::llround(em * 64));
    return FT_Set_Char_Size(face, 0, std::max<FT_F26Dot6>(size, 1), 72, 72) == 0;
}

// Fills the fields that do not depend on size. Weight, italic and charset echo the request, not
// the matched face, and the character range is the same for every font.
void FillRemainingMetrics(QvGdiFont* font) {
    TEXTMETRICW& tm = font->metrics;
    tm.tmWeight = font->logFont.lfWeight <= 0 ? FW_NORMAL : font->logFont.lfWeight;
    tm.tmItalic = font->logFont.lfItalic ? 1 : 0;
    tm.tmUnderlined = font->logFont.lfUnderline ? 1 : 0;
    tm.tmStruckOut = font->logFont.lfStrikeOut ? 1 : 0;
    tm.tmCharSet = font->logFont.lfCharSet;
    tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = 96;
    tm.tmFirstChar = 0x20;
    tm.tmLastChar = 0xFFFC;
    tm.tmDefaultChar = 0x1F;
    tm.tmBreakChar = 0x20;
    // GDI's bit 0 means "variable pitch"; bit 1 "has vector outlines"; bit 2 TrueType.
    tm.tmPitchAndFamily = (FT_IS_FIXED_WIDTH(font->face) ? 0 : 1) | (FT_IS_SCALABLE(font->face) ? 6 : 0);
}

}  // namespace

// ============================================================================================
// shared with the other files of this library
// ============================================================================================
std::recursive_mutex& QvGdiLock() { return g_GdiLock; }

// Does not lock: the caller must hold g_GdiLock for the lookup and for as long as it uses the
// result, because DeleteObject on another thread could free the font. Membership is tested before
// kind is read, since kind lies in the object's memory.
QvGdiFont* QvGdiFontOf(HGDIOBJ object) {
    if (!object || !g_LiveObjects.count(object) || object->kind != QvGdiObject::kFont) return nullptr;
    return static_cast<QvGdiFont*>(object);
}
QvGdiBitmap* QvGdiBitmapOf(HGDIOBJ object) {
    if (!object || !g_LiveObjects.count(object) || object->kind != QvGdiObject::kBitmap) return nullptr;
    return static_cast<QvGdiBitmap*>(object);
}
QvGdiDc* QvGdiDcOf(HGDIDC dc) { return dc && g_LiveDcs.count(dc) ? dc : nullptr; }
// Makes the object a valid handle and hands it to DeleteObject, which frees it with delete. The
// caller must hold the lock and have allocated it with new.
void QvGdiRegister(QvGdiObject* object) { g_LiveObjects.insert(object); }

// ============================================================================================
// fonts
// ============================================================================================
HFONT CreateFontIndirectW(const LOGFONTW* logFont) {
    if (!logFont) return nullptr;
    // Held through the whole creation, because the fontconfig and FreeType handles are created on
    // first use and shared.
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    FaceMatch match;
    if (!MatchFace(*logFont, &match)) return nullptr;
    FT_Library library = FreeType();
    if (!library) return nullptr;
    auto* font = new QvGdiFont;
    font->logFont = *logFont;
    // Terminates the stored copy, which GetObjectW later returns to callers.
    font->logFont.lfFaceName[LF_FACESIZE - 1] = 0;
    font->file = match.file;
    font->faceIndex = match.index;
    font->family = match.family;
    if (FT_New_Face(library, match.file.c_str(), match.index, &font->face) != 0) {
        delete font;
        return nullptr;
    }
    FT_Select_Charmap(font->face, FT_ENCODING_UNICODE);
    // The face lacks the asked weight or slant: draw it the way GDI simulates them.
    font->emboldened = logFont->lfWeight >= FW_BOLD && match.weight < FC_WEIGHT_DEMIBOLD;
    // Only an upright match is slanted artificially; a face that is already italic or oblique is
    // left as it is.
    font->oblique = logFont->lfItalic && match.slant == FC_SLANT_ROMAN;
    if (!SetUpFontSize(font)) {
        // The font is not in the live set yet, so nothing else will free it and the open face has
        // to be closed here.
        FT_Done_Face(font->face);
        font->face = nullptr;
        delete font;
        return nullptr;
    }
    FillRemainingMetrics(font);
    // Registered only once complete, so a half-built font can never be reached through a handle.
    g_LiveObjects.insert(font);
    return font;
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCWSTR faceName) {
    LOGFONTW logFont{};
    logFont.lfHeight = height;
    logFont.lfWidth = width;
    logFont.lfEscapement = escapement;
    logFont.lfOrientation = orientation;
    logFont.lfWeight = weight;
    // Compared with zero before narrowing, because a cast alone would turn a value such as 0x100
    // into 0 and lose the flag.
    logFont.lfItalic = static_cast<BYTE>(italic != 0);
    logFont.lfUnderline = static_cast<BYTE>(underline != 0);
    logFont.lfStrikeOut = static_cast<BYTE>(strikeOut != 0);
    logFont.lfCharSet = static_cast<BYTE>(charSet);
    logFont.lfOutPrecision = static_cast<BYTE>(outPrecision);
    logFont.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    logFont.lfQuality = static_cast<BYTE>(quality);
    logFont.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    // A null name leaves the zeroed array empty. MatchFace then adds no family, and the font is
    // chosen by language, weight and slant.
    if (faceName) {
        // GDI keeps at most LF_FACESIZE - 1 units of the name.
        for (int i = 0; i < LF_FACESIZE - 1 && faceName[i]; ++i) logFont.lfFaceName[i] = faceName[i];
    }
    return CreateFontIndirectW(&logFont);
}

int GetObjectW(HGDIOBJ object, int size, void* buffer) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    QvGdiFont* font = QvGdiFontOf(object);
    // Only fonts are described; a bitmap gives 0 like an invalid handle. A null buffer asks for
    // the size needed, and a buffer that is too small gets nothing rather than a partial copy.
    if (!font) return 0;
    if (!buffer) return sizeof(LOGFONTW);
    if (size < static_cast<int>(sizeof(LOGFONTW))) return 0;
    std::memcpy(buffer, &font->logFont, sizeof(LOGFONTW));
    return sizeof(LOGFONTW);
}

BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    if (!object || !g_LiveObjects.count(object)) return FALSE;
    // An object still selected in a DC is refused, as the DC would keep a dangling pointer. Every
    // DC is scanned because one object may be selected into several at once.
    for (QvGdiDc* dc : g_LiveDcs)
        if (dc->font == object || dc->bitmap == object) return FALSE;
    g_LiveObjects.erase(object);
    if (QvGdiFont* font = static_cast<QvGdiFont*>(object->kind == QvGdiObject::kFont ? object : nullptr)) {
        // The shaper is released while the face is still open, and both go before the font that
        // holds them.
        if (font->shaper) QvGdiReleaseShaper(font);
        if (font->face) FT_Done_Face(font->face);
        delete font;
    } else {
        // Whatever is not a font is deleted as a bitmap, so a new kind of object needs its own
        // branch here.
        delete static_cast<QvGdiBitmap*>(object);
    }
    return TRUE;
}

void QvGdiReloadFontConfiguration() {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    // Existing fonts are unaffected, since each keeps its own file name and open face. The next
    // MatchFace loads the configuration again.
    if (g_FontConfig) FcConfigDestroy(g_FontConfig);
    g_FontConfig = nullptr;
}

const char* QvGdiFontFile(HFONT object, int* faceIndex) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    QvGdiFont* font = QvGdiFontOf(object);
    if (!font) return nullptr;
    if (faceIndex) *faceIndex = font->faceIndex;
    // Points into the font object, so it is valid only until that font is deleted.
    return font->file.c_str();
}

// ============================================================================================
// device contexts
// ============================================================================================
HGDIDC CreateCompatibleDC(HGDIDC) {
    // The source DC is ignored: each new DC starts from QvGdiDc's own defaults.
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    auto* dc = new QvGdiDc;
    g_LiveDcs.insert(dc);
    return dc;
}

BOOL DeleteDC(HGDIDC dc) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    if (!QvGdiDcOf(dc)) return FALSE;
    // The selected font and bitmap are not deleted. Removing the DC from the set is what allows
    // DeleteObject to accept them again.
    g_LiveDcs.erase(dc);
    delete dc;
    return TRUE;
}

HGDIOBJ SelectObject(HGDIDC dc, HGDIOBJ object) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    if (!QvGdiDcOf(dc)) return nullptr;
    if (QvGdiFont* font = QvGdiFontOf(object)) {
        // With nothing selected, the DC's stock value is returned in place of null, so a caller
        // can pass it back later to restore the initial state.
        HGDIOBJ previous = dc->font ? dc->font : dc->stockFont();
        dc->font = font;
        return previous;
    }
    if (QvGdiBitmap* bitmap = QvGdiBitmapOf(object)) {
        HGDIOBJ previous = dc->bitmap ? dc->bitmap : dc->stockBitmap();
        dc->bitmap = bitmap;
        return previous;
    }
    // Re-selecting what a DC started with (the value SelectObject handed out) deselects.
    if (object && object == dc->stockFont()) {
        // Null when no font was selected, so restoring twice returns null the second time.
        HGDIOBJ previous = dc->font;
        dc->font = nullptr;
        return previous;
    }
    if (object && object == dc->stockBitmap()) {
        HGDIOBJ previous = dc->bitmap;
        dc->bitmap = nullptr;
        return previous;
    }
    return nullptr;
}

COLORREF SetTextColor(HGDIDC dc, COLORREF color) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    if (!QvGdiDcOf(dc)) return 0xFFFFFFFFu;
    // The swap stores the new colour and leaves the old one in the parameter, which is then
    // returned.
    std::swap(dc->textColor, color);
    return color;
}
COLORREF SetBkColor(HGDIDC dc, COLORREF color) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    if (!QvGdiDcOf(dc)) return 0xFFFFFFFFu;
    std::swap(dc->backColor, color);
    return color;
}
int SetBkMode(HGDIDC dc, int mode) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    // Zero can signal failure because neither accepted mode is zero.
    if (!QvGdiDcOf(dc) || (mode != OPAQUE && mode != TRANSPARENT)) return 0;
    std::swap(dc->backMode, mode);
    return mode;
}

int GetTextFaceW(HGDIDC dc, int count, LPWSTR name) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    if (!QvGdiDcOf(dc) || !dc->font || !name || count <= 0) return 0;
    // count includes the terminating zero, so a longer name is cut: "IPAGothic" with a count of 5
    // gives "IPAG" and returns 4.
    int length = std::min<int>(count - 1, static_cast<int>(dc->font->family.size()));
    std::memcpy(name, dc->font->family.data(), length * sizeof(char16_t));
    name[length] = 0;
    return length;
}

BOOL GetTextMetricsW(HGDIDC dc, TEXTMETRICW* metrics) {
    std::lock_guard<std::recursive_mutex> lock(g_GdiLock);
    // The metrics were computed when the font was created. A DC without a selected font fails
    // here, as its stock font is not consulted.
    if (!QvGdiDcOf(dc) || !dc->font || !metrics) return FALSE;
    *metrics = dc->font->metrics;
    return TRUE;
}

// ============================================================================================
// the library tables
// ============================================================================================
const QvPlatformLibrary* QvGdi32Library() {
    // Static, so the returned pointer stays valid for the life of the program. A function has to
    // be listed here to be part of the "gdi32.dll" table; the count follows from the array size.
    static const QvPlatformExport exports[] = {
        QV_EXPORT(CreateFontW), QV_EXPORT(CreateFontIndirectW), QV_EXPORT(GetObjectW), QV_EXPORT(DeleteObject),
        QV_EXPORT(CreateCompatibleDC), QV_EXPORT(DeleteDC), QV_EXPORT(SelectObject), QV_EXPORT(SetTextColor),
        QV_EXPORT(SetBkColor), QV_EXPORT(SetBkMode), QV_EXPORT(GetTextFaceW), QV_EXPORT(GetTextMetricsW),
        QV_EXPORT(GetGlyphOutlineW), QV_EXPORT(GetKerningPairsW), QV_EXPORT(GetFontUnicodeRanges),
        QV_EXPORT(GetCharacterPlacementW), QV_EXPORT(TextOutW), QV_EXPORT(CreateDIBSection)};
    static const QvPlatformLibrary library{"gdi32.dll", exports, sizeof(exports) / sizeof(exports[0])};
    return &library;
}

const QvPlatformLibrary* QvUsp10Library() {
    static const QvPlatformExport exports[] = {QV_EXPORT(ScriptItemize), QV_EXPORT(ScriptShape),
                                               QV_EXPORT(ScriptFreeCache)};
    static const QvPlatformLibrary library{"usp10.dll", exports, sizeof(exports) / sizeof(exports[0])};
    return &library;
}
