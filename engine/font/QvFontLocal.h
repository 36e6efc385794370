// Font records, the glyph cache and the subsystem's state, shared by the font sources only.
#pragma once
#include <cstdint>

#include "engine/core/QvHandle.h"
#include "engine/font/QvFont.h"
#include "platform/gdi/QvGdi.h"

constexpr int FONT_CACHE_MAX_CELLS = 2024;
constexpr int FONT_CACHE_MIN_CELLS = 20;
constexpr int FONT_SUBSTITUTE_MAX = 8;
constexpr int FONT_STACK_TEXT_UNITS = 505;   // shorter strings are converted on the stack

// ============================================================================================
// settings and records
// ============================================================================================
struct FontSettings {
    char16_t faceName[FONT_FACE_NAME_MAX];
    int size;
    int thickness;
    int fontType;
    int charSet;        // the engine's character-set number, -1 for the system's
    int edgeSize;
    int italic;
};

// One cached glyph; the cell it lives in is its index in the cache's entry array.
struct FontGlyph {
    uint32_t code;
    uint32_t selector;      // variation selector, 0 for none
    int16_t drawX;          // from the pen to the image's left edge
    int16_t drawY;          // from the top of the text cell to the image's top edge
    int16_t width;
    int16_t height;
    int16_t advance;
    uint8_t hasImage;
    uint8_t inUse;
};

struct GlyphCache {
    int cellSide;               // cells are square
    int capacity;               // C
    int nextCell;               // round-robin
    int cellsPerColumn;
    int imageWidth;             // glyph half of the cache image (the edge half follows it)
    int imageHeight;
    int imagePitch;             // bytes per row of the whole image (glyph and edge halves)
    int bits;                   // 1 or 8 per pixel in memory caches; 8 (coverage) for textures
    uint8_t* image;             // memory cache, or the base image a texture is filled from
    int texture;                // -1 for a memory cache
    int textureBits32;
    int lost;
    FontGlyph* entries;         // one per cell
    int32_t* direct;            // 65536 cells + 1, 0 when not cached
    int32_t* longList;          // cells of glyphs above U+FFFF or with a selector
    int longCount;
    uint8_t* work;              // (cell side + 4)^2 bytes
    uint8_t* edgeWork;          // edged fonts: FontEdgeWorkSize(cell side) bytes for growing edges
    int workSize;
    uint8_t* outline;           // GetGlyphOutline buffer, grown as needed
    uint32_t outlineSize;
    int dirtyLow, dirtyHigh;    // cells written since the last texture transfer (-1: none)
};

struct FontKerningPair {
    uint32_t key;               // first << 16 | second
    int amount;
};

struct FontSubstitute {
    int handle;
    int x, y;
};

struct FontRecord {
    HandleInfo info;
    FontSettings settings;
    int quality;                // q: the GDI font is made at size x q
    int cellHeight;
    int maxWidth;
    int baseline;
    int verticalOffset;
    int spacing;
    int lineSpacing;            // -1: cell height minus vertical offset
    int charCodeFormat;         // -1: from the character set or the engine's narrow format
    int hasOutlines;
    int builtinBitmap;          // the built-in 8 x 16 font, no GDI font behind it
    HFONT gdiFont;
    char16_t usedFaceName[FONT_FACE_NAME_MAX];
    int gdiAscent;              // tmAscent of the GDI font (at size x q)
    uint16_t* rangeLow;         // Unicode ranges: first code and count, sorted
    uint16_t* rangeCount;
    int rangeTotal;
    FontKerningPair* kerning;   // sorted by key
    int kerningCount;
    FontSubstitute substitutes[FONT_SUBSTITUTE_MAX];
    int substituteCount;
    GlyphCache cache;
};

// The GDI and Uniscribe calls, bound by library name; any may be null.
struct FontGdiFunctions {
    HFONT (*CreateFontW)(int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPCWSTR);
    int (*GetObjectW)(HGDIOBJ, int, void*);
    BOOL (*DeleteObject)(HGDIOBJ);
    HGDIDC (*CreateCompatibleDC)(HGDIDC);
    BOOL (*DeleteDC)(HGDIDC);
    HGDIOBJ (*SelectObject)(HGDIDC, HGDIOBJ);
    COLORREF (*SetTextColor)(HGDIDC, COLORREF);
    COLORREF (*SetBkColor)(HGDIDC, COLORREF);
    int (*SetBkMode)(HGDIDC, int);
    int (*GetTextFaceW)(HGDIDC, int, LPWSTR);
    BOOL (*GetTextMetricsW)(HGDIDC, TEXTMETRICW*);
    DWORD (*GetGlyphOutlineW)(HGDIDC, UINT, UINT, GLYPHMETRICS*, DWORD, LPVOID, const MAT2*);
    DWORD (*GetKerningPairsW)(HGDIDC, DWORD, KERNINGPAIR*);
    DWORD (*GetFontUnicodeRanges)(HGDIDC, GLYPHSET*);
    DWORD (*GetCharacterPlacementW)(HGDIDC, LPCWSTR, int, int, GCP_RESULTSW*, DWORD);
    BOOL (*TextOutW)(HGDIDC, int, int, LPCWSTR, int);
    HBITMAP (*CreateDIBSection)(HGDIDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
    HRESULT (*ScriptItemize)(const WCHAR*, int, int, const void*, const void*, SCRIPT_ITEM*, int*);
    HRESULT (*ScriptShape)(HGDIDC, SCRIPT_CACHE*, const WCHAR*, int, int, SCRIPT_ANALYSIS*, WORD*, WORD*,
                           SCRIPT_VISATTR*, int*);
};

struct FontState {
    int initialised;
    FontSettings defaults;
    int antialiasingDefault;
    int cacheCount;                 // 0: automatic
    int defaultFont;                // handle of the default font, -1 when none
    int defaultFontExisted;         // re-create it at re-initialisation
    FontGdiFunctions gdi;
    HMODULE gdiLibrary;
    HMODULE uniscribeLibrary;
    uint32_t secondSpace;           // U+3000, the image-less ideographic space
    uint8_t levelToCoverage16[17];  // GGO_GRAY4 level -> 0-255
    uint8_t levelToCoverage64[65];  // GGO_GRAY8 level -> 0-255
};

extern FontState g_FontState;

// ============================================================================================
// shared between the font sources
// ============================================================================================
// The record of a usable font handle (creation finished), or null.
FontRecord* LookUpFont(int fontHandle);
// Resolves -2 to the default font (creating it when needed); the record, or null.
FontRecord* ResolveFont(int fontHandle, int* resolvedHandle);
// Waits while the main window is inactive (returns at once without a window).
#include "engine/core/QvEngineState.h"  // WaitWhileWindowInactive

// Glyph cache (QvFontCache.cpp).
int FontQualityOfType(int fontType);
// Square cell side for the font's metrics and edge size.
int FontCellSide(int maxWidth, int cellHeight, int edgeSize);
// The size of a texture cache by the doubling rule, and its capacity.
void FontTextureCacheSize(int cellSide, int screenWidth, int screenHeight, int maxTextureSize, int edged, int cacheCount,
                          int* width, int* height, int* capacity);
// Memory-cache capacity: the set count, else 0x50000 / side^2, within 20 .. 2024.
int FontMemoryCacheCapacity(int cellSide, int cacheCount);
int SetUpGlyphCache(FontRecord* font);
void ReleaseGlyphCache(GlyphCache* cache);
// The cached glyph of (code, selector), or null.
FontGlyph* FindCachedGlyph(FontRecord* font, uint32_t code, uint32_t selector);
// Caches the glyphs of `codes` (pairs of code and selector) not yet cached, at most the cache's
// capacity; returns how many were added.
int CacheGlyphs(FontRecord* font, const uint32_t* codes, int count);
int RebuildLostCache(FontRecord* font);
// Grows a coverage glyph (width x height) by `edge` pixels in every direction into the edge image
// at `out` ((width + 2 edge) x (height + 2 edge), zero on entry): each pixel takes the highest
// coverage within a disc of reach edge^2 + edge around it. `scratch` holds
// FontEdgeWorkSize(width + 2 edge) bytes. Nothing is done for edge < 1.
void GrowGlyphEdge(const uint8_t* glyph, int glyphPitch, int width, int height, int edge, uint8_t* out, int outPitch,
                   uint8_t* scratch);
inline int FontEdgeWorkSize(int cellSide) { return 2 * cellSide * cellSide + cellSide; }
// The first byte of a cached glyph's cell (its edge half when asked) and the image's pitch.
const uint8_t* FontCellImage(FontRecord* font, const FontGlyph* glyph, int edgeHalf, int* pitch);

// Built-in bitmap font (QvFontBitmap.cpp): 8 x 16, 1 bit per pixel, 16 bytes per character.
const uint8_t* BuiltinFontGlyph(uint32_t code);
constexpr int BUILTIN_FONT_WIDTH = 8;
constexpr int BUILTIN_FONT_HEIGHT = 16;
