// Base images: pixel buffers described by a colour format, their conversion and copying, and
// the loading of image files into them.
#pragma once
#include <cstddef>
#include <cstdint>

// ============================================================================================
// records
// ============================================================================================
// One palette entry, in the byte order of the pixel layouts (blue first).
struct PaletteEntry {
    uint8_t blue, green, red, alpha;
};

// How a pixel encodes its channels: bit masks, a palette, a channel layout or 4 x 4 blocks.
struct COLORFORMAT {
    uint8_t blockFormat;    // 0 plain; 1 BC1, 2 DXT2, 3 DXT3, 4 DXT4, 5 DXT5, 6 BC7, 7 BC7 sRGB
    uint8_t channels;       // per-channel formats only (0 for mask formats)
    uint8_t channelBits;    // per-channel formats only; 16 or 32 when floating point
    uint8_t isFloat;
    uint8_t pixelBytes;
    uint8_t bitsPerPixel;
    uint8_t unusedShift, unusedBits;
    uint8_t redBits, greenBits, blueBits, alphaBits;
    uint8_t redShift, greenShift, blueShift, alphaShift;
    uint32_t redMask, greenMask, blueMask, alphaMask;
    uint32_t unusedMask;    // every pixel bit that belongs to no channel
    int32_t paletteMax;     // highest palette index, 255 for palette formats
    PaletteEntry palette[256];
};
static_assert(sizeof(COLORFORMAT) == 1064, "the colour format record is 1064 bytes");

// An image in memory; rows run top to bottom. The image owns its pixels (tracked memory)
// unless it is a view made by SubImageView.
struct BASEIMAGE {
    COLORFORMAT format;
    int32_t width;
    int32_t height;
    int32_t pitch;          // bytes per row; 0 for block-compressed images
    uint8_t* pixels;
    int32_t mipLevels;      // 0 or 1 for a single level
    int32_t cubeMap;        // non-zero: six faces stored one after the other
};

// ============================================================================================
// module start and end
// ============================================================================================
// Builds the conversion tables; returns 0, or -1 when they are already built.
int InitializeBaseImageTables();
// Marks the tables released; returns 0, or -1 when they were not built.
int TerminateBaseImageTables();

// The conversion tables, valid after InitializeBaseImageTables.
struct BaseImageTables {
    uint8_t clamp[1280];            // clamp[i] = clamp(i - 512, 0, 255)
    int32_t yToRgb[256];            // limited-range BT.601, 14-bit fixed point
    int32_t vToRed[256];
    int32_t uToGreen[256];
    int32_t vToGreen[256];
    int32_t uToBlue[256];
    uint8_t multiply[256][256];     // [f][j] = j * f / 255
    uint8_t divide[256][256];       // [f][j] = min(f * 255 / j, 255), 0 for j = 0
};
// Returns the tables, or null before InitializeBaseImageTables.
const BaseImageTables* GetBaseImageTables();

// ============================================================================================
// colour formats
// ============================================================================================
// Fills `format` from bit masks (channels 0) or from a channel layout; returns 0, -1 for a
// null destination or a bit count outside 1..32.
int CreateColorFormat(COLORFORMAT* format, int bits, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                      uint32_t alphaMask, int channels = 0, int channelBits = 0, int isFloat = 0);
// The preset formats; each returns 0 (a null destination is ignored).
int MakeFullColorFormat(COLORFORMAT* format);   // 24-bit R8G8B8
int MakeARGB8Format(COLORFORMAT* format);
int MakeXRGB8Format(COLORFORMAT* format);
int MakeGrayPaletteFormat(COLORFORMAT* format); // 8-bit index, palette entry i = grey i
int MakePaletteFormat(COLORFORMAT* format);     // 8-bit index, palette left as it is

// The shared formats of memory-image screens: kind 0 (16-bit), 1 (32-bit), 2 (8-bit grey),
// 3 (16-bit grey). Built on first request, never freed; null for an unknown kind.
const COLORFORMAT* MemImgColorFormat(int kind, int withAlpha, int withPalette);

// The pixel value of (red, green, blue, alpha) in `format` (0-255 each); unused bits are ones.
// Palette formats give the nearest entry's index.
uint32_t PackColor(const COLORFORMAT* format, int red, int green, int blue, int alpha);
// The 0-255 channels of a pixel value; returns 0. Any output pointer may be null.
int UnpackColor(const COLORFORMAT* format, uint32_t value, int* red, int* green, int* blue, int* alpha);

// The colour value draw calls take for (red, green, blue) on the current screen.
uint32_t MakeColorValue(int red, int green, int blue);
// Splits a MakeColorValue result back into its channels; returns 0.
int SplitColorValue(uint32_t color, int* red, int* green, int* blue);
// a << 24 | r << 16 | g << 8 | b, each masked to 8 bits.
uint32_t PackARGB(int red, int green, int blue, int alpha);
// Tells MakeColorValue whether the hardware renderer draws (1) or memory images do (0), and
// the memory screen's depth (16 or 32). Returns 0.
int SetColorValueTarget(int hardware, int memoryScreenBits);

// Half-precision conversions without rounding; denormals become 0.
float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(float value);

// ============================================================================================
// images
// ============================================================================================
// Allocate a width x height image (pitch width x 4); 0, or -1 (logged) when the size is not
// positive, does not fit in an int or cannot be allocated. The destination is zeroed first.
int CreateARGB8Image(int width, int height, BASEIMAGE* image);
int CreateXRGB8Image(int width, int height, BASEIMAGE* image);
// An image in `format`'s layout with a 4-byte aligned pitch; 0 or -1 as above.
int CreateImageLike(int width, int height, const COLORFORMAT* format, BASEIMAGE* image);
// Frees the pixels and zeroes the record; null is ignored. Returns 0.
int FreeBaseImage(BASEIMAGE* image);

// Per-pixel access, 0-255 channels; -1 outside the image or when decompression fails.
int ReadPixel(BASEIMAGE* image, int x, int y, int* red, int* green, int* blue, int* alpha);
int WritePixel(BASEIMAGE* image, int x, int y, int red, int green, int blue, int alpha);

// Fills every pixel; 8-bit images get the red value in every byte. 0, or -1 for a
// block-compressed image that cannot be decompressed.
int FillImage(BASEIMAGE* image, int red, int green, int blue, int alpha);
// Fill / zero a rectangle clipped to the image; -1 when it lies entirely outside or is empty.
int FillImageRect(BASEIMAGE* image, int x, int y, int width, int height, int red, int green, int blue, int alpha);
int ClearImageRect(BASEIMAGE* image, int x, int y, int width, int height);

// A view of [x1, x2) x [y1, y2) sharing the source's pixels (never free it); -1 for a
// rectangle outside the source, a block-compressed source or one with mip levels.
int SubImageView(int x1, int y1, int x2, int y2, const BASEIMAGE* source, BASEIMAGE* view);

// In place; -1 for an empty image (and, for the half turn, a block-compressed one).
int MirrorImageRows(BASEIMAGE* image);
int RotateImageHalfTurn(BASEIMAGE* image);

// Copies a clipped rectangle converting formats; 0 (also when nothing is left after clipping),
// -1 when a block-compressed image cannot be decompressed.
int BlitImage(int destX, int destY, int width, int height, int sourceX, int sourceY, BASEIMAGE* dest,
              BASEIMAGE* source);

// Options of ConvertPixelsBlit.
enum : int {
    CONVERT_BLIT_COLOR_KEY = 1,     // source pixels of the key colour get alpha 0
    CONVERT_BLIT_TRANSPARENT = 2,   // source pixels of the key colour leave the destination as it is
};
// Copies width x height pixels from `source` (format `sourceFormat`) to `dest` (format
// `destFormat`); both pointers address the rectangle's top-left pixel. An alpha source, when
// given, supplies the destination alpha from its blue channel. `colorKey` is 0xRRGGBB.
// Returns 0, or -1 for a block-compressed or per-channel side or a non-positive size.
int ConvertPixelsBlit(uint8_t* dest, int destPitch, const COLORFORMAT* destFormat, const uint8_t* source,
                      int sourcePitch, const COLORFORMAT* sourceFormat, int width, int height,
                      const uint8_t* alphaSource = nullptr, int alphaPitch = 0,
                      const COLORFORMAT* alphaFormat = nullptr, int options = 0, uint32_t colorKey = 0);

// Scaled copy of [x1, x2) x [y1, y2) of the source into the destination rectangle; -1 when
// either rectangle is empty or outside its image.
int ScaleBlitImage(int sourceX1, int sourceY1, int sourceX2, int sourceY2, BASEIMAGE* source, int destX1,
                   int destY1, int destX2, int destY2, BASEIMAGE* dest, int bilinear);

// 2 x 2 reduction of a sourceWidth x sourceHeight area for 16- and 32-bit mask formats; -1 for
// other formats or an odd size other than 1.
int HalfScaleBlit(uint8_t* dest, int destPitch, const uint8_t* source, int sourcePitch, int destX, int destY,
                  int sourceX, int sourceY, int sourceWidth, int sourceHeight, const COLORFORMAT* format);

// Converts a BC1-DXT5 image (every level of every face) to ARGB8; 0 (nothing to do for plain
// images), -1 for BC7 or when memory runs out (the image is left as it was).
int DecompressBlockImage(BASEIMAGE* image, int freeOld);
// Converts to premultiplied ARGB8; formats without alpha are left alone. 0 or -1.
int PremultiplyAlphaImage(BASEIMAGE* image);
// -1 block-compressed, 0 no alpha channel, 1 all opaque, 2 only 0 and opaque, 3 partial alpha.
int CheckImageAlpha(const BASEIMAGE* image);
// Bytes of every stored level of one face (levels halve width and height, block levels
// count whole 4 x 4 blocks); -1 for an unknown block format or a size beyond 64 bits.
int64_t ImageDataSize(const BASEIMAGE* image);
// Highest index used by an 8-bit image, -1 for other images.
int MaxPaletteIndexUsed(const BASEIMAGE* image);

// ============================================================================================
// YUV frames (full-range BT.601, 15-bit fixed point)
// ============================================================================================
enum : int { YUV_YUY2, YUV_UYVY, YUV_YVYU, YUV_NV12, YUV_NV11, YUV_YV12 };
// Writes width x height XRGB pixels (blue, green, red, 255) into rows of `destPitch`. Packed
// sources have rows of width x 2 bytes, planar ones width-byte Y rows. Width and height must
// be even (a multiple of 4 wide for NV11); returns 0, -1 otherwise or for an unknown format.
int YuvToXRGB(int yuvFormat, const uint8_t* source, int width, int height, uint8_t* dest, int destPitch);
// Writes a width x height Y plane followed by an interleaved U, V plane; 0 or -1 as above.
int YuvToPlanes(int yuvFormat, const uint8_t* source, int width, int height, uint8_t* dest);
// Bytes YuvToPlanes writes, -1 for an unknown format.
int64_t YuvPlanesSize(int yuvFormat, int width, int height);

// ============================================================================================
// image files
// ============================================================================================
// Decodes a file (wide path, read through the stream layer so archives work) or a memory
// block (fromMemory 1) into `dest`; the caller frees its pixels with FreeBaseImage. With
// mirror 1 the image is made plain and every row mirrored. makeDib is not supported on this
// platform and fails. Returns 0, or -1 when the file is missing or no decoder accepts it.
int LoadBaseImage(const char16_t* path, const void* memory, int64_t size, int fromMemory, int makeDib, int mirror,
                  BASEIMAGE* dest, void** dibInfo = nullptr, void** dibBits = nullptr);
// As LoadBaseImage with a path in the narrow-string format.
int LoadBaseImageNarrow(const char* path, const void* memory, int64_t size, int fromMemory, int makeDib,
                        int mirror, BASEIMAGE* dest, void** dibInfo = nullptr, void** dibBits = nullptr);
// Only the size and format: `dest` gets no pixels. 0 or -1.
int LoadBaseImageFormat(const char16_t* path, const void* memory, int64_t size, int fromMemory, BASEIMAGE* dest);
// The main image and an alpha image (mode 0: the file named like the main one with "_a"
// before the extension; mode 1: the alpha memory block). -1 when the main image fails, 0 when
// both loaded, 1 when only the main image did.
int LoadBaseImageWithAlpha(const char16_t* path, const void* memory, int64_t size, int fromMemory,
                           const char16_t* alphaPath, const void* alphaMemory, int64_t alphaSize, int alphaMode,
                           BASEIMAGE* dest, BASEIMAGE* alphaDest, int mirror);
// 32-bit BMPs whose alpha bytes are all 0 load as XRGB8 while this is on (off at start).
int SetBmpZeroAlphaAsXRGB(int on);
