// Fonts: font handles over GDI fonts, a glyph cache per font, and string drawing.
#pragma once
#include <cstdint>

constexpr int DEFAULT_FONT_HANDLE = -2;
constexpr int FONT_MAX_COUNT = 40;
constexpr int FONT_FACE_NAME_MAX = 256;     // UTF-16 units, terminator included

constexpr int FONTTYPE_NORMAL = 0x00;
constexpr int FONTTYPE_EDGE = 0x01;
constexpr int FONTTYPE_ANTIALIASING = 0x02;
constexpr int FONTTYPE_ANTIALIASING_EDGE = 0x03;
constexpr int FONTTYPE_ANTIALIASING_4X4 = 0x12;
constexpr int FONTTYPE_ANTIALIASING_EDGE_4X4 = 0x13;
constexpr int FONTTYPE_ANTIALIASING_8X8 = 0x22;
constexpr int FONTTYPE_ANTIALIASING_EDGE_8X8 = 0x23;

// ---- manager ----
// Registers the "Font" handle type and runs the font re-initialisation; 0 or -1.
int InitializeFontManager();
// Deletes every font handle and the type; 0.
int TerminateFontManager();
// Deletes every font handle and re-creates the default font (with its previous settings) when
// one existed; 0 or -1.
int ReinitializeFonts();
// Graphics start-up and shutdown. After a (re)start the running font manager re-initialises, so
// every font gets its cache on the new device; before the end the fonts give up their graphs.
// Both do nothing while the font manager is not running; 0 or -1.
int ReinitializeFontsForGraphics();
int ReleaseFontGraphics();

// ---- default settings (used by the default font and by unset creation arguments) ----
// Each returns 0, or -1 for a value out of range (the setting is then unchanged).
int SetDefaultFontFace(const char16_t* faceName);   // null or empty: the system's default face
int SetDefaultFontSize(int size);                   // 1 .. 4096 pixels
int SetDefaultFontThickness(int thickness);         // 0 .. 9
int SetDefaultFontType(int fontType);               // one of the FONTTYPE_ values
int SetDefaultFontCharSet(int charSet);             // -1 for the system's
int SetDefaultFontAntialiasing(int enabled);        // default type 2 instead of 0
// Cells per glyph cache for fonts created afterwards (0 for the automatic rule); 0 or -1.
int SetFontCacheCount(int count);

// ---- handles ----
// A font handle, or -1 (logged). Null face, -1 size, thickness, type, character set or edge
// size take the defaults; a face name longer than 255 units is cut. With `async` the handle is
// counted as loading until its creation ends.
int CreateFontToHandle(const char16_t* faceName, int size, int thickness, int fontType, int charSet, int edgeSize,
                       int italic, int requestedHandle, int async);
// 0, or -1 for an invalid handle.
int DeleteFontToHandle(int fontHandle);
// Extra advance after every character, and the line height of line feeds (-1: the cell's);
// 0 or -1 for an invalid handle.
int SetFontSpaceToHandle(int spacing, int fontHandle);
int SetFontLineSpaceToHandle(int lineSpacing, int fontHandle);
// The character format of the font's narrow strings (a CHARCODE_ value, -1 to clear); 0 or -1.
int SetFontCharCodeFormatToHandle(int format, int fontHandle);
// Adds `substitute` to the fonts tried for characters the font lacks, drawn moved by (x, y);
// 0 or -1 for invalid handles, a font given as its own substitute or a full list.
int AddFontSubstituteToHandle(int fontHandle, int substitute, int x, int y);
// The height of the font's text cell (line height without spacing), or -1.
int GetFontSizeToHandle(int fontHandle);

// ---- drawing ----
// Draws narrow-format text with the default font, (x, y) being the top-left corner of the text;
// 0, or -1 when no font can be used. A null or empty string returns 0 and creates nothing.
int DrawTextAt(int x, int y, const char* text, unsigned color, unsigned edgeColor = 0);
// As DrawTextAt with a font (-2 for the default font); the string is in the font's format.
int DrawTextWithFont(int x, int y, const char* text, unsigned color, int fontHandle, unsigned edgeColor = 0,
                     int vertical = 0);
// The UTF-16 form: at most `count` units (negative: up to the terminator).
int DrawTextWithFontN(int x, int y, const char16_t* text, int count, unsigned color, int fontHandle,
                      unsigned edgeColor = 0, int vertical = 0);
