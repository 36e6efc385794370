// YUV frames of the movie code: conversion to XRGB and to a Y plane plus an interleaved U, V
// plane. Full-range BT.601 in 15-bit fixed point.
#include <cstring>

#include "engine/image/QvBaseImageLocal.h"

namespace {
constexpr int kUToBlue = 58064;    // 1.772
constexpr int kUToGreen = 11272;   // 0.344
constexpr int kVToGreen = 23396;   // 0.714
constexpr int kVToRed = 45940;     // 1.402

// Clamping comes before the shift because a negative sum, or one of 256 and up, would wrap in the
// cast to a byte. The shift drops the fraction, so nothing is rounded up.
inline uint8_t ClampFixed(int value) {
    if (value <= 0) return 0;
    if (value >= 255 * 32768) return 255;
    return static_cast<uint8_t>(value >> 15);
}

// Bytes go out as blue, green, red, 255. For y = 100, u = 128, v = 228 the chroma offsets are 0
// and 100, which gives blue 100, green 28 and red 240.
inline void StoreXRGB(uint8_t* p, int y, int u, int v) {
    int base = y << 15;
    p[0] = ClampFixed(base + kUToBlue * (u - 128));
    p[1] = ClampFixed(base - kUToGreen * (u - 128) - kVToGreen * (v - 128));
    p[2] = ClampFixed(base + kVToRed * (v - 128));
    p[3] = 255;
}

// Byte positions of Y0, U, Y1, V within a packed 4-byte group.
struct PackedLayout {
    int y0, u, y1, v;
};
// Doubles as the packed-or-planar test for both converters; on false `layout` is left unset and
// must not be read.
bool PackedLayoutOf(int format, PackedLayout* layout) {
    switch (format) {
        case YUV_YUY2: *layout = {0, 1, 2, 3}; return true;
        case YUV_UYVY: *layout = {1, 0, 3, 2}; return true;
        case YUV_YVYU: *layout = {0, 3, 2, 1}; return true;
        default: return false;
    }
}

// Chroma is shared by pixel pairs, and by two rows in NV12 and YV12, so odd sides would leave a
// partial group. NV11 shares one U, V pair among four pixels of a row.
bool SizeAccepted(int format, int width, int height) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2) return false;
    return format != YUV_NV11 || width % 4 == 0;
}
}  // namespace

// The sides are not checked here. A 4 x 2 frame takes 16 bytes packed and 12 in the other formats.
int64_t YuvPlanesSize(int format, int width, int height) {
    int64_t luma = static_cast<int64_t>(width) * height;
    switch (format) {
        case YUV_YUY2:
        case YUV_UYVY:
        case YUV_YVYU: return luma * 2;
        case YUV_NV12:
        case YUV_YV12:
        case YUV_NV11: return luma + luma / 2;
        default: return -1;
    }
}

// Source rows are tightly packed, so `source` must hold YuvPlanesSize bytes. Only the destination
// has a pitch, which needs at least width * 4 bytes per row.
int YuvToXRGB(int format, const uint8_t* source, int width, int height, uint8_t* dest, int destPitch) {
    if (!source || !dest || !SizeAccepted(format, width, height)) return -1;
    const int64_t luma = static_cast<int64_t>(width) * height;
    PackedLayout packed;
    if (PackedLayoutOf(format, &packed)) {
        for (int y = 0; y < height; ++y) {
            const uint8_t* s = source + static_cast<int64_t>(y) * width * 2;
            uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
            for (int x = 0; x < width; x += 2, s += 4, d += 8) {
                StoreXRGB(d, s[packed.y0], s[packed.u], s[packed.v]);
                StoreXRGB(d + 4, s[packed.y1], s[packed.u], s[packed.v]);
            }
        }
        return 0;
    }
    const uint8_t* yPlane = source;
    for (int y = 0; y < height; ++y) {
        const uint8_t* ys = yPlane + static_cast<int64_t>(y) * width;
        uint8_t* d = dest + static_cast<int64_t>(y) * destPitch;
        for (int x = 0; x < width; ++x) {
            int u, v;
            if (format == YUV_NV12) {
                // Two rows share one chroma row of `width` bytes. With width 8, pixel x = 5, y = 3
                // reads its pair at luma + 8 + 4.
                const uint8_t* uv = source + luma + static_cast<int64_t>(y / 2) * width + (x / 2) * 2;
                u = uv[0];
                v = uv[1];
            } else if (format == YUV_NV11) {
                // Every row has its own chroma, width / 2 bytes long; x = 5 falls in the second
                // group of four, at byte 2.
                const uint8_t* uv = source + luma + static_cast<int64_t>(y) * (width / 2) + (x / 4) * 2;
                u = uv[0];
                v = uv[1];
            } else if (format == YUV_YV12) {
                int64_t chroma = static_cast<int64_t>(y / 2) * (width / 2) + x / 2;
                v = source[luma + chroma];
                u = source[luma + luma / 4 + chroma];
            } else {
                // Reached at the first pixel, before anything is written to `dest`.
                return -1;
            }
            StoreXRGB(d + x * 4, ys[x], u, v);
        }
    }
    return 0;
}

// Chroma is rearranged but never resampled, so the size of the second plane follows the format:
// `dest` needs luma * 2 bytes for packed input and luma * 3 / 2 for the rest.
int YuvToPlanes(int format, const uint8_t* source, int width, int height, uint8_t* dest) {
    if (!source || !dest || !SizeAccepted(format, width, height)) return -1;
    const int64_t luma = static_cast<int64_t>(width) * height;
    uint8_t* uvOut = dest + luma;
    PackedLayout packed;
    if (PackedLayoutOf(format, &packed)) {
        for (int y = 0; y < height; ++y) {
            const uint8_t* s = source + static_cast<int64_t>(y) * width * 2;
            uint8_t* yd = dest + static_cast<int64_t>(y) * width;
            uint8_t* uvd = uvOut + static_cast<int64_t>(y) * width;
            for (int x = 0; x < width; x += 2, s += 4) {
                yd[x] = s[packed.y0];
                yd[x + 1] = s[packed.y1];
                uvd[x] = s[packed.u];
                uvd[x + 1] = s[packed.v];
            }
        }
        return 0;
    }
    // Y is copied before the format is checked, so `dest` has already changed when an unlisted
    // format returns -1.
    std::memcpy(dest, source, static_cast<size_t>(luma));
    switch (format) {
        case YUV_NV12:
        case YUV_NV11: std::memcpy(uvOut, source + luma, static_cast<size_t>(luma / 2)); return 0;
        case YUV_YV12: {
            const uint8_t* vPlane = source + luma;
            const uint8_t* uPlane = vPlane + luma / 4;
            // YV12 stores V ahead of U, while the output pairs put U first.
            for (int64_t i = 0; i < luma / 4; ++i) {
                uvOut[2 * i] = uPlane[i];
                uvOut[2 * i + 1] = vPlane[i];
            }
            return 0;
        }
        default: return -1;
    }
}
