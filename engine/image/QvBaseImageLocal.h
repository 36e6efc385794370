// Internals of the image subsystem shared by its modules: the global state record, the
// decoder chain's parameters and the stream helpers the decoders read through.
#pragma once
#include <cstdint>

#include "engine/image/QvBaseImage.h"
#include "engine/image/QvImageStream.h"

// ============================================================================================
// global state
// ============================================================================================
struct BaseImageState {
    int tablesReady;
    BaseImageTables tables;
    int bmpZeroAlphaAsXRGB;
    int colorValueHardware;        // MakeColorValue packs for the hardware renderer
    int memoryScreenBits;          // 16 or 32 otherwise
    int memImgBuilt[4][3];         // kind x (plain, alpha, palette)
    COLORFORMAT memImgFormats[4][3];
    // The largest pixel buffer a decoder may allocate (a bound for fuzzing; the int range
    // otherwise).
    int64_t maxImageBytes;
};
extern BaseImageState g_BaseImageState;

// ============================================================================================
// format helpers
// ============================================================================================
inline bool IsPaletteFormat(const COLORFORMAT& f) {
    return f.blockFormat == 0 && f.channels == 0 && f.pixelBytes == 1 && f.paletteMax > 0;
}
inline bool IsMaskFormat(const COLORFORMAT& f) { return f.blockFormat == 0 && f.channels == 0; }
// Same pixel layout (palettes not compared).
bool SameMaskLayout(const COLORFORMAT& a, const COLORFORMAT& b);
// The pixel value at `p` for a 1- to 4-byte format (little-endian).
inline uint32_t LoadPixelValue(const uint8_t* p, int bytes) {
    switch (bytes) {
        case 1: return p[0];
        case 2: return static_cast<uint32_t>(p[0] | p[1] << 8);
        case 3: return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
        default: return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
}
inline void StorePixelValue(uint8_t* p, int bytes, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    if (bytes >= 2) p[1] = static_cast<uint8_t>(value >> 8);
    if (bytes >= 3) p[2] = static_cast<uint8_t>(value >> 16);
    if (bytes >= 4) p[3] = static_cast<uint8_t>(value >> 24);
}
// Size arithmetic on untrusted fields: the product or sum of non-negative values, or -1 when
// an operand is negative or the result leaves the 64-bit range. A -1 operand stays -1, so a
// chain of these needs one check at its end.
inline int64_t CheckedProduct(int64_t a, int64_t b) {
    int64_t result;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result)) return -1;
    return result;
}
inline int64_t CheckedSum(int64_t a, int64_t b) {
    int64_t result;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &result)) return -1;
    return result;
}
// Bytes of width x height pixels at `pitch`, or -1 when a side is not positive or the total
// exceeds the int range or the decoder limit.
int64_t CheckedImageBytes(int64_t pitch, int64_t height);
// Allocates the pixels of `image` (pitch x height, not zeroed); 0, or -1 (logged) when the
// size is refused or memory runs out.
int AllocateImagePixels(BASEIMAGE* image, int64_t bytes);
// Gives up a half-built image so that the decoder chain can move on; returns -1.
inline int Refuse(BASEIMAGE* image) {
    FreeBaseImage(image);
    return -1;
}

// ============================================================================================
// image loading
// ============================================================================================
struct ImageLoadParams;
using ImageLoader = int (*)(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);

struct ImageLoadParams {
    ImageLoader userLoaders[10];
    int userLoaderCount;
    int formatOnly;
    StreamHandle (*open)(const char16_t* path, int useCache, int block, int async);
    int (*close)(StreamHandle handle);
    const StreamOps* fileOps;
    const StreamOps* memoryOps;
    ImageStream stream;     // the stream being decoded
};

int LoadBmp(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
int LoadJpeg(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
int LoadPng(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
int LoadTga(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
int LoadDds(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
int LoadTiff(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
int LoadBgraRaw(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly);
// The Exif block of a JPEG: its length, copied to `dest` when `size` is large enough; -1 when
// the stream is not a JPEG or has none.
int ReadJpegExif(ImageLoadParams* params, uint8_t* dest, int size);
