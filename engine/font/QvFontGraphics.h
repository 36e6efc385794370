// What the font code needs from the graphics front end, in one place: whether glyph caches can
// live in textures, the cache texture itself, and the drawing of a glyph. Until graph handles
// exist every cache is a memory cache and glyphs are drawn into the software draw target.
#pragma once
#include <cstdint>

// 1 when caches are textures (a hardware device is running), 0 for memory caches.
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
// The red, green and blue of a colour value of the current screen.
void FontGraphics_SplitColor(unsigned color, int* red, int* green, int* blue);

// The software draw target memory-cache glyphs are drawn into: 32-bit 0x00RRGGBB pixels,
// `pitch` in pixels. Null detaches it (glyphs are then cached but not shown).
void SetFontSoftwareDrawTarget(uint32_t* pixels, int width, int height, int pitch);
