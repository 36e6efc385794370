// GDI-shaped fonts, memory device contexts and DIB sections over FreeType and fontconfig, and
// the two Uniscribe calls the font code shapes with, over HarfBuzz. Units, record layouts and
// results follow GDI: pixel sizes, rows padded to 4 bytes, GDI_ERROR on failure.
#pragma once
#include "platform/win32/QvWinTypes.h"

struct QvGdiObject;   // opaque: fonts and bitmaps
struct QvGdiDc;       // opaque: memory device contexts
using HGDIOBJ = QvGdiObject*;
using HFONT = QvGdiObject*;
using HBITMAP = QvGdiObject*;
using HGDIDC = QvGdiDc*;
using COLORREF = DWORD;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GDI_ERROR 0xFFFFFFFFu
#define LF_FACESIZE 32

#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_BOLD 700

#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SHIFTJIS_CHARSET 128
#define HANGEUL_CHARSET 129
#define GB2312_CHARSET 134
#define CHINESEBIG5_CHARSET 136

#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define NONANTIALIASED_QUALITY 3
#define ANTIALIASED_QUALITY 4
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1

#define GGO_METRICS 0
#define GGO_BITMAP 1
#define GGO_GRAY2_BITMAP 4
#define GGO_GRAY4_BITMAP 5
#define GGO_GRAY8_BITMAP 6
#define GGO_GLYPH_INDEX 0x80

#define OPAQUE 2
#define TRANSPARENT 1
#define BI_RGB 0
#define DIB_RGB_COLORS 0
#define GCP_GLYPHSHAPE 0x0010

struct LOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTW) == 92, "LOGFONTW layout");

struct TEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
};

struct FIXED {
    WORD fract;
    int16_t value;
};
struct MAT2 {
    FIXED eM11, eM12, eM21, eM22;
};
struct GLYPHMETRICS {
    UINT gmBlackBoxX;
    UINT gmBlackBoxY;
    POINT gmptGlyphOrigin;
    int16_t gmCellIncX;
    int16_t gmCellIncY;
};
struct KERNINGPAIR {
    WORD wFirst;
    WORD wSecond;
    int iKernAmount;
};
struct WCRANGE {
    WCHAR wcLow;
    uint16_t cGlyphs;
};
struct GLYPHSET {
    DWORD cbThis;
    DWORD flAccel;
    DWORD cGlyphsSupported;
    DWORD cRanges;
    WCRANGE ranges[1];
};
struct GCP_RESULTSW {
    DWORD lStructSize;
    LPWSTR lpOutString;
    UINT* lpOrder;
    int* lpDx;
    int* lpCaretPos;
    LPSTR lpClass;
    LPWSTR lpGlyphs;
    UINT nGlyphs;
    int nMaxFit;
};
struct RGBQUAD {
    BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

// ---- fonts ----
// A font of the given LOGFONT; the face is matched by fontconfig (a face that is not installed
// gets the best match for the character set's language). Null when no font is installed or the
// record is null. Heights above 16384 pixels in magnitude are clamped to it.
HFONT CreateFontIndirectW(const LOGFONTW* logFont);
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName);
// Copies the object's LOGFONTW (fonts) into `buffer`; returns the bytes copied, or the size
// needed when `buffer` is null; 0 for a bad object or a short buffer.
int GetObjectW(HGDIOBJ object, int size, void* buffer);
// Releases a font or bitmap not selected into a DC; FALSE otherwise.
BOOL DeleteObject(HGDIOBJ object);

// ---- device contexts ----
// A memory DC (the reference DC is ignored); it starts with no font and a 1 x 1 bitmap.
HGDIDC CreateCompatibleDC(HGDIDC reference);
BOOL DeleteDC(HGDIDC dc);
// Selects a font or bitmap; returns the object of that kind selected before, null on failure.
HGDIOBJ SelectObject(HGDIDC dc, HGDIOBJ object);
COLORREF SetTextColor(HGDIDC dc, COLORREF color);
COLORREF SetBkColor(HGDIDC dc, COLORREF color);
int SetBkMode(HGDIDC dc, int mode);
// Writes the face name actually matched (at most `count` units with the terminator); returns
// the units written without the terminator, 0 on failure.
int GetTextFaceW(HGDIDC dc, int count, LPWSTR name);

// ---- text queries on the selected font ----
BOOL GetTextMetricsW(HGDIDC dc, TEXTMETRICW* metrics);
// See GLYPHMETRICS: returns the bytes needed (buffer null or size 0), the bytes written, or
// GDI_ERROR for a bad DC, a missing matrix, an unknown format, a too small buffer, or a font
// without outlines.
DWORD GetGlyphOutlineW(HGDIDC dc, UINT character, UINT format, GLYPHMETRICS* metrics, DWORD bufferSize,
                       LPVOID buffer, const MAT2* matrix);
// Fills at most `count` pairs (count 0 or null pairs: returns how many there are).
DWORD GetKerningPairsW(HGDIDC dc, DWORD count, KERNINGPAIR* pairs);
// Fills the set when given; returns its size in bytes, 0 on failure.
DWORD GetFontUnicodeRanges(HGDIDC dc, GLYPHSET* glyphSet);
// Fills lpGlyphs (glyph indices, 0 for a missing character) and lpDx for the UTF-16 text;
// returns the text's width in the low 16 bits and its height in the high 16 bits, 0 on failure.
DWORD GetCharacterPlacementW(HGDIDC dc, LPCWSTR text, int count, int maxExtent, GCP_RESULTSW* results, DWORD flags);
// Draws the text with its cell's top-left at (x, y) into the selected 8- or 32-bit DIB section
// (opaque background when the mode says so).
BOOL TextOutW(HGDIDC dc, int x, int y, LPCWSTR text, int count);

// ---- DIB sections ----
// An uncompressed 8- or 32-bit DIB; *bits receives its zero-filled pixels. Null on bad input.
HBITMAP CreateDIBSection(HGDIDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);

// ---- Uniscribe ----
struct SCRIPT_ANALYSIS {
    WORD eScript;
    WORD flags;
    WORD state;
};
struct SCRIPT_ITEM {
    int iCharPos;
    SCRIPT_ANALYSIS a;
};
struct SCRIPT_VISATTR {
    WORD bits;
};
using SCRIPT_CACHE = void*;
#define E_OUTOFMEMORY_SCRIPT ((HRESULT)0x8007000Eu)
#define USP_E_SCRIPT_NOT_IN_FONT ((HRESULT)0x80040200u)
// Splits the text into runs; here one item for the whole text plus the end marker.
HRESULT ScriptItemize(const WCHAR* text, int count, int maxItems, const void* control, const void* state,
                      SCRIPT_ITEM* items, int* itemCount);
// Glyph indices of the run in the DC's font (variation sequences resolved), one cluster entry
// per UTF-16 unit; E_OUTOFMEMORY when more than maxGlyphs glyphs come out.
HRESULT ScriptShape(HGDIDC dc, SCRIPT_CACHE* cache, const WCHAR* text, int count, int maxGlyphs,
                    SCRIPT_ANALYSIS* analysis, WORD* glyphs, WORD* clusters, SCRIPT_VISATTR* attributes,
                    int* glyphCount);
HRESULT ScriptFreeCache(SCRIPT_CACHE* cache);

// ---- this platform's own ----
struct QvPlatformLibrary;
const QvPlatformLibrary* QvGdi32Library();
const QvPlatformLibrary* QvUsp10Library();
// Reloads the fontconfig configuration (FONTCONFIG_FILE and friends are read again), so that a
// test can run with no font installed. Fonts already created stay valid.
void QvGdiReloadFontConfiguration();
// The font file and face index behind a font (for tests comparing with FreeType directly);
// null for a bad font.
const char* QvGdiFontFile(HFONT font, int* faceIndex);

// Parses a TrueType 'kern' table (format 0 subtables of horizontal kerning) and calls `emit`
// for each pair of glyph indices with its amount in font units. Returns the number of pairs,
// or -1 when the table is malformed (pairs found before the fault are still emitted).
int QvParseKernTable(const uint8_t* table, size_t size, void (*emit)(void* user, uint32_t left, uint32_t right, int value),
                     void* user);
