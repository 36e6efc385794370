// Graphs: the transfer of base-image pixels into the textures of a shared image (converted,
// padded, alpha merged, mip levels made), directly or from an ARGB8 copy.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"
#include "platform/win32/QvHalfFloat.h"

// ============================================================================================
// uploads
// ============================================================================================
namespace {
// The base-image description of a texture format we convert into (-1 for formats without one).
int ColourFormatOfDxgi(DXGI_FORMAT format, COLORFORMAT* out) {
    const D3D11FormatFacts* f = GetD3D11FormatFacts(format);
    if (!f || !f->maskBits) return -1;
    return CreateColorFormat(out, f->maskBits, f->redMask, f->greenMask, f->blueMask, f->alphaMask);
}

// Whether pixels of format `a` are texels of format `b` byte for byte.
bool SameTexelLayout(const COLORFORMAT& a, const COLORFORMAT& b) {
    return !a.blockFormat && !b.blockFormat && !a.channels && !b.channels && a.pixelBytes == b.pixelBytes &&
           a.bitsPerPixel == b.bitsPerPixel && a.paletteMax <= 0 && b.paletteMax <= 0 && a.redMask == b.redMask &&
           a.greenMask == b.greenMask && a.blueMask == b.blueMask && a.alphaMask == b.alphaMask;
}

bool IsBlockDxgi(DXGI_FORMAT format) {
    const D3D11FormatFacts* f = GetD3D11FormatFacts(format);
    return f && f->blockCompressed;
}

// 2 x 2 box reduction of an ARGB8 buffer (odd edges repeat their last texel).
void HalveArgb(const uint8_t* source, int width, int height, uint8_t* dest, int destWidth, int destHeight) {
    for (int y = 0; y < destHeight; ++y)
        for (int x = 0; x < destWidth; ++x) {
            int x0 = x * 2 < width ? x * 2 : width - 1, y0 = y * 2 < height ? y * 2 : height - 1;
            int x1 = x0 + 1 < width ? x0 + 1 : x0, y1 = y0 + 1 < height ? y0 + 1 : y0;
            for (int c = 0; c < 4; ++c) {
                int sum = source[(y0 * width + x0) * 4 + c] + source[(y0 * width + x1) * 4 + c] +
                          source[(y1 * width + x0) * 4 + c] + source[(y1 * width + x1) * 4 + c];
                dest[(y * destWidth + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
            }
        }
}

// Bytes per texel of the formats filled from an ARGB8 buffer by WriteTexelsFromArgb (wide and
// one- or two-channel formats), 0 for others.
int ArgbFilledTexelBytes(DXGI_FORMAT format) {
    const D3D11FormatFacts* f = GetD3D11FormatFacts(format);
    return f && !f->blockCompressed && !f->depthStencil && !f->maskBits ? f->texelBytes : 0;
}

// IEEE half-precision bits of a value in 0-1 (rounded to nearest).
uint16_t HalfOfUnit(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 0x3C00;
    return QvFloatToHalf(value);
}

// Writes w x h ARGB8 pixels (bytes blue, green, red, alpha) as texels of `format`: channels in
// the order red, green, blue, alpha, as many as the format has.
void WriteTexelsFromArgb(DXGI_FORMAT format, uint8_t* dest, int destPitch, const uint8_t* argb, int argbPitch, int w,
                         int h) {
    const int texelBytes = ArgbFilledTexelBytes(format);
    const D3D11FormatFacts* facts = GetD3D11FormatFacts(format);
    const int channels = facts ? facts->channels : 4;
    const int channelBytes = texelBytes / channels;
    const bool floating = facts && facts->floatingPoint;
    static const int kByteOfChannel[4] = {2, 1, 0, 3};   // red, green, blue, alpha in an ARGB8 pixel
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = argb + static_cast<size_t>(y) * argbPitch;
        uint8_t* out = dest + static_cast<size_t>(y) * destPitch;
        for (int x = 0; x < w; ++x, in += 4)
            for (int c = 0; c < channels; ++c, out += channelBytes) {
                const uint8_t value = in[kByteOfChannel[c]];
                if (channelBytes == 1) {
                    *out = value;
                } else if (!floating) {   // 16-bit unorm: v * 65535 / 255
                    const uint16_t wide = static_cast<uint16_t>(value * 257);
                    std::memcpy(out, &wide, 2);
                } else if (channelBytes == 2) {
                    const uint16_t half = HalfOfUnit(static_cast<float>(value) / 255.0f);
                    std::memcpy(out, &half, 2);
                } else {
                    const float single = static_cast<float>(value) / 255.0f;
                    std::memcpy(out, &single, 4);
                }
            }
    }
}

// Block-compressed data goes up as it is, whole tiles only: every face and mip level the
// image has. Returns 0, or -1 (logged) when the image does not cover the one tile exactly.
int UploadBlocks(SharedImage* shared, const BASEIMAGE* image, int imageX, int imageY, int faces, int64_t faceStride,
                 int viaMainThread) {
    int result = 0;
    for (int t = 0; t < shared->tileCount; ++t) {
        TextureTile& tile = shared->tiles[t];
        bool whole = shared->tileCount == 1 && imageX == 0 && imageY == 0 && image->width == shared->imageWidth &&
                     image->height == shared->imageHeight;
        if (!whole) {
            LogText(u"DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n");
            result = -1;
            continue;
        }
        int blockBytes = image->format.blockFormat == 1 ? 8 : 16;
        int levels = image->mipLevels > 1 ? image->mipLevels : 1;
        for (int face = 0; face < faces; ++face) {
            const uint8_t* data = image->pixels + faceStride * face;
            for (int level = 0; level < shared->mipLevels && level < levels; ++level) {
                int w, h;
                MipLevelSize(image->width, image->height, level, &w, &h);
                int pitch = (w + 3) / 4 * blockBytes;
                D3D11Context_UpdateSubresource(tile.textures->texture,
                                               static_cast<UINT>(face * shared->mipLevels + level), nullptr, data,
                                               static_cast<UINT>(pitch), 0, viaMainThread);
                data += static_cast<size_t>(pitch) * ((h + 3) / 4);
            }
        }
    }
    return result;
}

// Level by level: converts the bw x bh ARGB8 pixels at the start of `buffer` into the tile's
// texels at (bx, by) of one face and uploads them, then reduces the ARGB pixels for the next
// level. `buffer` holds the level, room for the next one (levelBytes / 2 + 16) and the texels.
void UploadArgbLevels(const SharedImage* shared, const TextureTile& tile, int face, DXGI_FORMAT format, bool direct,
                      const COLORFORMAT& tileFormat, const COLORFORMAT& argb, int texelBytes, uint8_t* buffer,
                      size_t levelBytes, size_t halfBytes, int bx, int by, int bw, int bh, int viaMainThread) {
    uint8_t* level = buffer;
    uint8_t* next = buffer + levelBytes;
    uint8_t* converted = next + halfBytes;
    int lw = bw, lh = bh;
    for (int l = 0; l < shared->mipLevels; ++l) {
        int texW, texH;
        MipLevelSize(tile.textureWidth, tile.textureHeight, l, &texW, &texH);
        int ox = bx >> l, oy = by >> l;
        if (ox >= texW || oy >= texH) break;
        int uw = lw < texW - ox ? lw : texW - ox, uh = lh < texH - oy ? lh : texH - oy;
        if (uw < 1) uw = 1;
        if (uh < 1) uh = 1;
        int convertedPitch = uw * texelBytes;
        if (direct)
            ConvertPixelsBlit(converted, convertedPitch, &tileFormat, level, lw * 4, &argb, uw, uh);
        else
            WriteTexelsFromArgb(format, converted, convertedPitch, level, lw * 4, uw, uh);
        D3D11_BOX box{static_cast<UINT>(ox), static_cast<UINT>(oy), 0, static_cast<UINT>(ox + uw),
                      static_cast<UINT>(oy + uh), 1};
        D3D11Context_UpdateSubresource(tile.textures->texture, static_cast<UINT>(face * shared->mipLevels + l),
                                       &box, converted, static_cast<UINT>(convertedPitch), 0, viaMainThread);
        if (l + 1 == shared->mipLevels) break;
        int nw = lw / 2 > 0 ? lw / 2 : 1, nh = lh / 2 > 0 ? lh / 2 : 1;
        HalveArgb(level, lw, lh, next, nw, nh);
        uint8_t* swap = level;
        level = next;
        next = swap;
        lw = nw;
        lh = nh;
    }
}

}  // namespace

// Copies `image` into the shared image with its top-left at (imageX, imageY), limited to the
// rectangle clip (x1, y1, x2, y2 in image coordinates). A cube-map image fills each face from
// its own face, any other image fills every face. From a loading thread (viaMainThread) the
// conversion buffer is this call's own and the uploads are made by the main thread.
int TransferToShared(SharedImage* shared, const BASEIMAGE* image, const BASEIMAGE* alpha, int imageX, int imageY,
                     const int clip[4], int useTransColour, int viaMainThread) {
    const FormatTable* table = GetD3D11FormatTable();
    int role = FormatRoleOfIndex(shared->formatIndex);
    DXGI_FORMAT format = role >= 0 ? table->role[role] : DXGI_FORMAT_UNKNOWN;
    int x1 = imageX > clip[0] ? imageX : clip[0], y1 = imageY > clip[1] ? imageY : clip[1];
    int x2 = imageX + image->width < clip[2] ? imageX + image->width : clip[2];
    int y2 = imageY + image->height < clip[3] ? imageY + image->height : clip[3];
    if (x2 <= x1 || y2 <= y1) return -1;
    // Queued draws may sample the texture as it was; a loading graph has never been drawn.
    if (!viaMainThread) FlushStandardVertices(-1);
    const int faces = shared->formatDesc.cubeMap ? 6 : 1;
    const int64_t faceStride = image->cubeMap ? ImageDataSize(image) : 0;
    const int64_t alphaFaceStride = alpha && alpha->cubeMap ? ImageDataSize(alpha) : 0;
    if (faceStride < 0 || alphaFaceStride < 0) return -1;

    // Block-compressed data goes up as it is, whole tiles only.
    if (image->format.blockFormat && IsBlockDxgi(format))
        return UploadBlocks(shared, image, imageX, imageY, faces, faceStride, viaMainThread);

    // Block data into a non-block texture: unpack a copy first.
    BASEIMAGE unpacked{};
    if (image->format.blockFormat) {
        if (image->cubeMap) return -1;   // cube faces only go up block-compressed
        unpacked = *image;
        int64_t size = ImageDataSize(image);
        if (size <= 0) return -1;
        unpacked.pixels = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(size)));
        if (!unpacked.pixels) return -1;
        std::memcpy(unpacked.pixels, image->pixels, static_cast<size_t>(size));
        if (DecompressBlockImage(&unpacked, 1) != 0) {
            FreeBaseImage(&unpacked);
            return -1;
        }
        image = &unpacked;
    }

    COLORFORMAT tileFormat, argb;
    MakeARGB8Format(&argb);
    const bool mips = shared->mipLevels > 1;
    // Formats of the base-image conversion take the pixels directly; wide and one- or
    // two-channel formats are written from an ARGB8 copy.
    const bool direct = ColourFormatOfDxgi(format, &tileFormat) == 0;
    const int texelBytes = direct ? tileFormat.pixelBytes : ArgbFilledTexelBytes(format);
    if (texelBytes == 0) {
        LogFormat(u"このフォーマットのテクスチャには画像を転送できません  Format:%d\n", static_cast<int>(format));
        if (image == &unpacked) FreeBaseImage(&unpacked);
        return -1;
    }
    const bool viaArgb = mips || !direct;
    const int alphaTestFormat = FormatIndexAlphaKind(shared->formatIndex) == 2;
    const int options = alphaTestFormat && useTransColour ? CONVERT_BLIT_COLOR_KEY : 0;
    uint8_t* ownBuffer = nullptr;
    int result = 0;
    for (int t = 0; t < shared->tileCount && result == 0; ++t) {
        TextureTile& tile = shared->tiles[t];
        int rx1 = x1 > tile.x ? x1 : tile.x, ry1 = y1 > tile.y ? y1 : tile.y;
        int rx2 = x2 < tile.x + tile.usedWidth ? x2 : tile.x + tile.usedWidth;
        int ry2 = y2 < tile.y + tile.usedHeight ? y2 : tile.y + tile.usedHeight;
        if (rx2 <= rx1 || ry2 <= ry1) continue;
        int w = rx2 - rx1, h = ry2 - ry1;
        // One texel short of the texture edge: repeat the last column and row into it.
        int padX = rx2 - tile.x == tile.textureWidth - 1 ? 1 : 0;
        int padY = ry2 - tile.y == tile.textureHeight - 1 ? 1 : 0;
        int bw = w + padX, bh = h + padY;
        const COLORFORMAT* bufferFormat = viaArgb ? &argb : &tileFormat;
        int pixelBytes = bufferFormat->pixelBytes;
        if (!viaArgb && !alpha && options == 0 && padX == 0 && padY == 0 && SameTexelLayout(image->format, tileFormat)) {
            // The texels are already the image's bytes (a movie frame each time it is shown): they
            // go up without a converted copy.
            const D3D11_BOX box{static_cast<UINT>(rx1 - tile.x), static_cast<UINT>(ry1 - tile.y), 0,
                                static_cast<UINT>(rx2 - tile.x), static_cast<UINT>(ry2 - tile.y), 1};
            for (int face = 0; face < faces; ++face)
                D3D11Context_UpdateSubresource(tile.textures->texture, static_cast<UINT>(face * shared->mipLevels), &box,
                                               image->pixels + faceStride * face +
                                                   static_cast<size_t>(ry1 - imageY) * image->pitch +
                                                   static_cast<size_t>(rx1 - imageX) * pixelBytes,
                                               static_cast<UINT>(image->pitch), 0, viaMainThread);
            continue;
        }
        // Layout: [level ARGB][next level ARGB][texels]; without the ARGB step only the texels.
        const size_t levelBytes = static_cast<size_t>(bw) * bh * 4;
        const size_t halfBytes = levelBytes / 2 + 16;
        const size_t texelArea = static_cast<size_t>(bw) * bh * texelBytes;
        const size_t needed = viaArgb ? levelBytes + halfBytes + texelArea : texelArea;
        uint8_t* buffer;
        if (viaMainThread) {
            if (ownBuffer) QV_FREE(ownBuffer);
            buffer = ownBuffer = static_cast<uint8_t*>(QV_ALLOC(needed));
        } else {
            buffer = ConversionBuffer(needed);
        }
        if (!buffer) {
            LogText(u"テクスチャに画像を転送するためのメモリの確保に失敗しました[Graphics_D3D11_BltBmpOrBaseImageToGraph3_NoMipMapBlt]\n");
            result = -1;
            break;
        }
        const int bx = rx1 - tile.x, by = ry1 - tile.y;
        for (int face = 0; face < faces && result == 0; ++face) {
            int pitch = bw * pixelBytes;
            const uint8_t* source = image->pixels + faceStride * face +
                                    static_cast<size_t>(ry1 - imageY) * image->pitch +
                                    static_cast<size_t>(rx1 - imageX) * image->format.pixelBytes;
            const uint8_t* alphaSource =
                alpha ? alpha->pixels + alphaFaceStride * face + static_cast<size_t>(ry1 - imageY) * alpha->pitch +
                            static_cast<size_t>(rx1 - imageX) * alpha->format.pixelBytes
                      : nullptr;
            if (ConvertPixelsBlit(buffer, pitch, bufferFormat, source, image->pitch, &image->format, w, h, alphaSource,
                                  alpha ? alpha->pitch : 0, alpha ? &alpha->format : nullptr, options,
                                  shared->transColour) != 0) {
                result = -1;
                break;
            }
            if (padX)
                for (int y = 0; y < h; ++y)
                    std::memcpy(buffer + y * pitch + w * pixelBytes, buffer + y * pitch + (w - 1) * pixelBytes,
                                static_cast<size_t>(pixelBytes));
            if (padY) std::memcpy(buffer + h * pitch, buffer + (h - 1) * pitch, static_cast<size_t>(pitch));

            if (!viaArgb) {
                D3D11_BOX box{static_cast<UINT>(bx), static_cast<UINT>(by), 0, static_cast<UINT>(bx + bw),
                              static_cast<UINT>(by + bh), 1};
                D3D11Context_UpdateSubresource(tile.textures->texture, static_cast<UINT>(face * shared->mipLevels), &box,
                                               buffer, static_cast<UINT>(pitch), 0, viaMainThread);
                continue;
            }
            // Level by level: convert and upload, then reduce the ARGB buffer for the next one.
            UploadArgbLevels(shared, tile, face, format, direct, tileFormat, argb, texelBytes, buffer, levelBytes,
                             halfBytes, bx, by, bw, bh, viaMainThread);
        }
    }
    if (ownBuffer) QV_FREE(ownBuffer);
    if (image == &unpacked) FreeBaseImage(&unpacked);
    return result;
}
