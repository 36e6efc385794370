// What the font code needs from the graphics front end, in one place: whether glyph caches can
// live in textures, the cache texture itself, and the drawing of a glyph. While the device runs caches are graph handles; with a software draw target attached (or no
// device) caches are memory caches drawn into that target.
#pragma once
#include <cstdint>

// 1 when caches are textures (the device runs and no software target is attached), else 0.
int FontGraphics_TexturePathActive();
// The largest texture side of the device, and the draw screen's size in pixels.
int FontGraphics_MaxTextureSize();
void FontGraphics_ScreenSize(int* width, int* height);
// The right edge of the current draw area (text starting at or beyond it draws nothing).
int FontGraphics_DrawAreaRight();

// A cache texture of that size with 32-bit (or 16-bit) pixels: a handle, or -1.
int FontGraphics_CreateCacheTexture(int width, int height, int bits32);
void FontGraphics_DeleteCacheTexture(int texture);
// 1 when the texture was lost with its device since it was made.
int FontGraphics_CacheTextureLost(int texture);
// Copies the rectangle of an 8-bit coverage image (0-255) into the texture as white pixels
// with that alpha; 0 or -1.
int FontGraphics_UpdateCacheTexture(int texture, const uint8_t* coverage, int pitch, int x, int y, int width, int height);
// Draws a rectangle of the cache texture at (x, y) with the colour as brightness; 0 or -1.
int FontGraphics_DrawCachePart(int texture, int sourceX, int sourceY, int width, int height, int x, int y, int red,
                               int green, int blue);

// Draws a glyph image from memory: `bits` 1 (leftmost pixel in the high bit) or 8 (coverage
// 0-255) per pixel, tinted with the colour. Pixels outside the draw target are skipped; 0.
int FontGraphics_DrawMemoryGlyph(const uint8_t* image, int bits, int pitch, int width, int height, int x, int y,
                                 int red, int green, int blue);
// Draws a character of the built-in 8 x 16 font (a graph per glyph on the device, else into the
// software target) tinted with the colour; 0, or -1 for a character it lacks or a failed graph.
int FontGraphics_DrawBuiltinGlyph(uint32_t code, int x, int y, int red, int green, int blue);
// Gives back the built-in font's glyph graphs and the transfer scratch (graphics shutdown).
void FontGraphics_ReleaseAll();
// The red, green and blue of a colour value of the current screen.
void FontGraphics_SplitColor(unsigned color, int* red, int* green, int* blue);

// The software draw target memory-cache glyphs are drawn into: 32-bit 0x00RRGGBB pixels,
// `pitch` in pixels. Null detaches it (glyphs are then cached but not shown).
void SetFontSoftwareDrawTarget(uint32_t* pixels, int width, int height, int pitch);
