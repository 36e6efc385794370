// Graphs: the handle type, the shared pixel store and its texture tiles, format and size
// choice, uploads from base images, derived graphs, deletion and reloading.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/movie/QvMovie.h"
#include "engine/window/QvWindowLocal.h"

namespace {
constexpr int kMaxTilesPerAxis = 64;

struct GraphState {
    GraphCreateParams settings;
    int settingsReady;
    uint8_t* conversion;          // shared conversion buffer, grown on demand, never shrunk
    size_t conversionSize;
    int registeredTypes[6];
};
GraphState g_Graph;

void DefaultSettings(GraphCreateParams& p) {
    std::memset(&p, 0, sizeof p);
    p.transColour = 0x000000;
    p.alphaTestForOpaque = 1;
    p.mipLevels = 0;
    p.depthBits = 16;
}

GraphCreateParams& Settings() {
    if (!g_Graph.settingsReady) {
        DefaultSettings(g_Graph.settings);
        g_Graph.settingsReady = 1;
    }
    return g_Graph.settings;
}

int ScreenColourBits() {
    int bits = g_WindowState.settings.colorBits;
    return bits > 0 ? bits : 16;
}

uint8_t* ConversionBuffer(size_t size) {
    if (size <= g_Graph.conversionSize) return g_Graph.conversion;
    void* grown = QV_REALLOC(g_Graph.conversion, size);
    if (!grown) return nullptr;
    g_Graph.conversion = static_cast<uint8_t*>(grown);
    g_Graph.conversionSize = size;
    return g_Graph.conversion;
}

bool ImageHasAlpha(const BASEIMAGE* image) {
    const COLORFORMAT& f = image->format;
    if (f.blockFormat) return f.blockFormat != 1;
    if (f.channels) return f.channels == 4;
    if (f.alphaMask) return true;
    if (f.paletteMax >= 0 && f.bitsPerPixel <= 8) {
        for (int i = 0; i <= f.paletteMax && i < 256; ++i)
            if (f.palette[i].alpha != 0 && f.palette[i].alpha != 255) return true;
    }
    return false;
}
}  // namespace

// ============================================================================================
// creation settings
// ============================================================================================
GraphCreateParams CurrentGraphCreateParams() { return Settings(); }

int SetGraphTransColour(int red, int green, int blue) {
    if (ScreenColourBits() == 8) return 0;
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    Settings().transColour = static_cast<uint32_t>(clamp(red) << 16 | clamp(green) << 8 | clamp(blue));
    return 0;
}
int SetGraphColourBits(int bits) {
    if (bits != 0 && bits != 16 && bits != 32) return -1;
    Settings().colourBits = bits;
    return 0;
}
int SetGraphAlphaTestForOpaque(int on) {
    Settings().alphaTestForOpaque = on ? 1 : 0;
    return 0;
}
int SetGraphMipLevels(int levels) {
    Settings().mipLevels = levels < -1 ? -1 : levels;
    return 0;
}
int GetDeviceMaxTextureSize() { return IsD3D11DeviceValid() ? g_D3D11.maxTextureSize : 0; }
int SetGraphMaxTextureSize(int size) {
    if (size < 0) return -1;
    Settings().maxTextureSize = size;
    return 0;
}
int SetDrawableGraphAlpha(int on) {
    Settings().drawableAlpha = on ? 1 : 0;
    return 0;
}
int SetDrawableGraphDepth(int on, int bits) {
    if (bits != 16 && bits != 24 && bits != 32) return -1;
    Settings().drawableDepth = on ? 1 : 0;
    Settings().depthBits = bits;
    return 0;
}
int SetDrawableGraphMultisample(int count, int quality) {
    if (count < 0 || count > 32 || quality < 0) return -1;
    Settings().multisampleCount = count;
    Settings().multisampleQuality = quality;
    return 0;
}
int SetGraphCubeMap(int on) {
    Settings().cubeMap = on ? 1 : 0;
    return 0;
}

namespace {
bool ValidChannelFormat(int channels, int bitsPerChannel, int floatingPoint) {
    if (channels != 0 && channels != 1 && channels != 2 && channels != 4) return false;
    if (bitsPerChannel == 0) return true;
    return floatingPoint ? bitsPerChannel == 16 || bitsPerChannel == 32 : bitsPerChannel == 8 || bitsPerChannel == 16;
}
}  // namespace

int SetGraphChannelFormat(int channels, int bitsPerChannel, int floatingPoint) {
    if (!ValidChannelFormat(channels, bitsPerChannel, floatingPoint)) return -1;
    GraphCreateParams& p = Settings();
    p.channels = channels == 4 ? 0 : channels;
    p.channelBits = bitsPerChannel;
    p.floatingPoint = floatingPoint ? 1 : 0;
    return 0;
}
int SetDrawableGraphChannelFormat(int channels, int bitsPerChannel, int floatingPoint) {
    if (!ValidChannelFormat(channels, bitsPerChannel, floatingPoint)) return -1;
    GraphCreateParams& p = Settings();
    p.drawableChannels = channels == 4 ? 0 : channels;
    p.drawableChannelBits = bitsPerChannel;
    p.drawableFloat = floatingPoint ? 1 : 0;
    return 0;
}

// ============================================================================================
// formats and sizes
// ============================================================================================
int MipLevelSize(int width, int height, int level, int* levelWidth, int* levelHeight) {
    if (level < 0 || width < 1 || height < 1) return -1;
    for (int i = 0; i < level && (width > 1 || height > 1); ++i) {
        width /= 2;
        height /= 2;
    }
    if (levelWidth) *levelWidth = width < 1 ? 1 : width;
    if (levelHeight) *levelHeight = height < 1 ? 1 : height;
    return 0;
}

namespace {
int FullMipChain(int width, int height) {
    int levels = 1;
    while (width > 1 || height > 1) {
        width = width / 2 > 0 ? width / 2 : 1;
        height = height / 2 > 0 ? height / 2 : 1;
        ++levels;
    }
    return levels;
}

// Description of a graph made from `image` (null for empty and drawable graphs).
FormatDescription DescribeGraph(const GraphCreateParams& p, const BASEIMAGE* image, int hasAlphaImage, int width,
                                int height) {
    FormatDescription d{};
    d.hardware = 1;
    d.cubeMap = static_cast<uint8_t>(p.cubeMap ? 1 : 0);
    if (image) d.blockKind = image->format.blockFormat;
    if (p.drawable) {
        d.drawable = 1;
        d.alpha = static_cast<uint8_t>(p.drawableAlpha ? 1 : 0);
        d.alphaTest = 0;
        d.mipLevels = static_cast<uint8_t>(p.drawableMipLevels > 1 ? p.drawableMipLevels : 1);
        d.channels = static_cast<uint8_t>(p.drawableChannels);
        d.channelBits = static_cast<uint8_t>(p.drawableChannelBits);
        d.floatingPoint = static_cast<uint8_t>(p.drawableFloat ? 1 : 0);
        d.multisampleCount = static_cast<uint8_t>(p.multisampleCount);
        d.multisampleQuality = static_cast<uint8_t>(p.multisampleQuality);
        d.blockKind = 0;
    } else {
        bool alpha = (image && ImageHasAlpha(image)) || hasAlphaImage || (!image && !p.opaque);
        d.alpha = static_cast<uint8_t>(alpha ? 1 : 0);
        d.alphaTest = static_cast<uint8_t>(!alpha && p.alphaTestForOpaque ? 1 : 0);
        d.channels = static_cast<uint8_t>(p.channels);
        d.channelBits = static_cast<uint8_t>(p.channelBits);
        d.floatingPoint = static_cast<uint8_t>(p.floatingPoint ? 1 : 0);
        int levels = p.mipLevels == -1 ? FullMipChain(width, height) : p.mipLevels > 0 ? p.mipLevels : 1;
        d.mipLevels = static_cast<uint8_t>(levels > 255 ? 255 : levels);
    }
    int bits = p.colourBits ? p.colourBits : d.alpha ? 32 : ScreenColourBits();
    if (p.want32BitAlpha && !p.drawable) {
        bits = 32;
        d.alpha = 1;
        d.alphaTest = 0;
    }
    d.colourBits = static_cast<uint8_t>(bits);
    return d;
}
}  // namespace

int FormatIndexOfDescription(const FormatDescription& d) {
    if (d.blockKind >= 1 && d.blockKind <= 11) return 11 + d.blockKind;
    int channels = d.channels ? d.channels : 4;
    if (channels == 1 || channels == 2) {
        bool wide = d.channelBits ? (d.floatingPoint ? d.channelBits >= 32 : d.channelBits >= 16)
                                  : (d.floatingPoint ? d.colourBits >= 32 * channels : d.colourBits >= 16 * channels);
        int base = channels == 1 ? (d.drawable ? 41 : 27) : (d.drawable ? 45 : 31);
        return base + (d.floatingPoint ? 2 : 0) + (wide ? 1 : 0);
    }
    if (channels != 4) return -1;
    if (!d.drawable && (d.colourBits == 4 || d.colourBits == 8))
        return (d.colourBits == 4 ? 0 : 1) + (d.alpha ? 2 : d.alphaTest ? 4 : 0);
    if (d.drawable) {
        if (d.floatingPoint) return d.channelBits == 32 || d.colourBits == 128 ? 40 : 39;
        if (d.channelBits > 8) return 38;
        if (d.alpha || d.alphaTest) return 37;
        return d.colourBits == 16 ? 35 : 36;
    }
    if (d.floatingPoint) return d.channelBits == 32 || d.colourBits == 128 ? 26 : 25;
    if (d.channelBits > 8) return 24;
    return (d.colourBits == 16 ? 6 : 7) + (d.alpha ? 2 : d.alphaTest ? 4 : 0);
}

int FormatRoleOfIndex(int index) {
    static const int kRoles[49] = {
        FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN, FORMAT_SCREEN,
        FORMAT_COLOR16, FORMAT_COLOR32, FORMAT_ALPHA16, FORMAT_ALPHA32, FORMAT_ALPHATEST16, FORMAT_ALPHATEST32,
        FORMAT_DXT1, FORMAT_DXT2, FORMAT_DXT3, FORMAT_DXT4, FORMAT_DXT5, FORMAT_BC7, FORMAT_BC7_SRGB,
        -1, -1, -1, -1, -1,
        FORMAT_ABGR_I16, FORMAT_ABGR_F16, FORMAT_ABGR_F32,
        FORMAT_ONE_I8, FORMAT_ONE_I16, FORMAT_ONE_F16, FORMAT_ONE_F32,
        FORMAT_TWO_I8, FORMAT_TWO_I16, FORMAT_TWO_F16, FORMAT_TWO_F32,
        FORMAT_DRAW16, FORMAT_DRAW32, FORMAT_DRAW32_ALPHA,
        FORMAT_DRAW_ABGR_I16, FORMAT_DRAW_ABGR_F16, FORMAT_DRAW_ABGR_F32,
        FORMAT_DRAW_ONE_I8, FORMAT_DRAW_ONE_I16, FORMAT_DRAW_ONE_F16, FORMAT_DRAW_ONE_F32,
        FORMAT_DRAW_TWO_I8, FORMAT_DRAW_TWO_I16, FORMAT_DRAW_TWO_F16, FORMAT_DRAW_TWO_F32,
    };
    return index >= 0 && index < 49 ? kRoles[index] : -1;
}

int FormatIndexAlphaKind(int index) {
    switch (index) {
    case 2: case 3: case 8: case 9: case 37: case 24: case 25: case 26: case 38: case 39: case 40:
    case 13: case 14: case 15: case 16: case 17: case 18:
        return 1;
    case 4: case 5: case 10: case 11: case 12:
        return 2;
    default:
        return 0;
    }
}

int SplitTextureSizes(int length, int maximum, int blockCompressed, int* sizes, int capacity) {
    if (length < 1 || maximum < 1 || capacity < 1) return 0;
    const int step = blockCompressed ? 4 : 1;
    if (length <= maximum) {
        sizes[0] = blockCompressed ? (length + 3) / 4 * 4 : length;
        return 1;
    }
    int count = 0, remaining = length, f = maximum;
    for (;;) {
        if (count == capacity) return 0;
        // A remainder close to a smaller tile ends the row with a tile twice that size.
        if (f < maximum && static_cast<int64_t>(remaining) * 4 > static_cast<int64_t>(f) * 3) {
            sizes[count++] = f * 2;
            remaining = 0;
            break;
        }
        sizes[count++] = f;
        remaining -= f;
        if (remaining <= 0) break;
        while (f > remaining && f > step) f /= 2;
    }
    if (remaining > 0) return 0;
    if (count >= 2 && sizes[count - 1] == sizes[count - 2] && sizes[count - 1] * 2 <= maximum) {
        sizes[count - 2] *= 2;
        --count;
    }
    return count;
}

// ============================================================================================
// textures of a shared image
// ============================================================================================
namespace {
void ReleaseTileTextures(SharedImage* shared) {
    const int faces = shared->formatDesc.cubeMap ? 6 : 1;
    for (int t = 0; t < shared->tileCount; ++t) {
        TileTextures* tex = shared->tiles[t].textures;
        if (!tex) continue;
        if (tex->targets) {
            for (int i = 0; i < faces * shared->mipLevels; ++i) {
                ForgetCachedTarget(tex->targets[i]);
                D3D11Release(tex->targets[i]);
            }
            QV_FREE(tex->targets);
        }
        if (tex->depthViews) {
            for (int i = 0; i < shared->mipLevels; ++i) D3D11Release(tex->depthViews[i]);
            QV_FREE(tex->depthViews);
        }
        for (int stage = 0; stage < kStateTextureStages; ++stage)
            if (g_D3D11.device && g_D3D11.cache.textures[stage] == tex->view) D3D11_SetTexture(stage, nullptr);
        D3D11Release(tex->view);
        D3D11Release(tex->texture);
        D3D11Release(tex->multisampleTexture);
        D3D11Release(tex->depthTexture);
        QV_FREE(tex);
        shared->tiles[t].textures = nullptr;
    }
}

// Creates the textures of every tile; with viaMainThread (a loading thread) each device call is
// made by the main thread. Partly made textures are left for ReleaseTileTextures.
int CreateTileTextures(SharedImage* shared, int viaMainThread) {
    const FormatTable* table = GetD3D11FormatTable();
    int role = FormatRoleOfIndex(shared->formatIndex);
    DXGI_FORMAT format = role >= 0 ? table->role[role] : DXGI_FORMAT_UNKNOWN;
    if (format == DXGI_FORMAT_UNKNOWN) {
        LogText(u"指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
        return -1;
    }
    const FormatDescription& d = shared->formatDesc;
    const int faces = d.cubeMap ? 6 : 1;
    UINT samples = static_cast<UINT>(shared->multisampleCount > 1 ? shared->multisampleCount : 1);
    UINT quality = static_cast<UINT>(shared->multisampleQuality);
    if (d.drawable && samples > 1 && !d.cubeMap) D3D11Device_CheckMultisample(format, &samples, &quality, viaMainThread);
    if (d.cubeMap) samples = 1;   // a cube map has no multisampled form
    if (samples <= 1) quality = 0;
    shared->multisampleCount = static_cast<int>(samples);
    shared->multisampleQuality = static_cast<int>(quality);
    const bool multisampled = d.drawable && samples > 1;

    for (int t = 0; t < shared->tileCount; ++t) {
        TextureTile& tile = shared->tiles[t];
        auto* tex = static_cast<TileTextures*>(QV_CALLOC(sizeof(TileTextures)));
        if (!tex) return -1;
        tile.textures = tex;
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = static_cast<UINT>(tile.textureWidth);
        desc.Height = static_cast<UINT>(tile.textureHeight);
        desc.MipLevels = static_cast<UINT>(shared->mipLevels);
        desc.ArraySize = static_cast<UINT>(faces);
        desc.Format = format;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.MiscFlags = d.cubeMap ? D3D11_RESOURCE_MISC_TEXTURECUBE : 0;
        if (multisampled) {
            desc.SampleDesc = {samples, quality};
            desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
            if (FAILED(D3D11Device_CreateTexture2D(&desc, nullptr, &tex->multisampleTexture, viaMainThread))) {
                tex->multisampleTexture = nullptr;
                LogText(u"マルチサンプルテクスチャの作成に失敗しました\n");
                return -1;
            }
        }
        desc.SampleDesc = {1, 0};
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | (d.drawable ? D3D11_BIND_RENDER_TARGET : 0);
        if (FAILED(D3D11Device_CreateTexture2D(&desc, nullptr, &tex->texture, viaMainThread))) {
            tex->texture = nullptr;
            LogText(u"テクスチャの作成に失敗しました\n");
            return -1;
        }
        if (d.drawable) {
            int views = faces * shared->mipLevels;
            tex->targets = static_cast<ID3D11RenderTargetView**>(QV_CALLOC(sizeof(void*) * views));
            if (!tex->targets) {
                LogText(u"テクスチャ用レンダーターゲットビューのアドレスを保存するためのメモリの確保に失敗しました\n");
                return -1;
            }
            for (int face = 0; face < faces; ++face)
                for (int level = 0; level < shared->mipLevels; ++level) {
                    D3D11_RENDER_TARGET_VIEW_DESC rt{};
                    rt.Format = format;
                    if (d.cubeMap) {
                        rt.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
                        rt.Texture2DArray = {static_cast<UINT>(level), static_cast<UINT>(face), 1};
                    } else if (multisampled) {
                        rt.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DMS;
                    } else {
                        rt.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
                        rt.Texture2D.MipSlice = static_cast<UINT>(level);
                    }
                    ID3D11Texture2D* target = multisampled ? tex->multisampleTexture : tex->texture;
                    ID3D11RenderTargetView*& view = tex->targets[face * shared->mipLevels + level];
                    if (FAILED(D3D11Device_CreateRenderTargetView(target, &rt, &view, viaMainThread))) {
                        view = nullptr;
                        LogFormat(u"テクスチャ用レンダーターゲットビューの作成に失敗しました  Format:%d  SizeX:%d  SizeY:%d \n",
                                  static_cast<int>(format), tile.textureWidth, tile.textureHeight);
                        return -1;
                    }
                }
            if (multisampled || shared->hasDepthBuffer) {
                D3D11_TEXTURE2D_DESC depth = desc;
                depth.ArraySize = 1;
                depth.MiscFlags = 0;
                depth.Format = table->depthTexture[shared->depthBitsIndex];
                depth.SampleDesc = {samples, quality};
                depth.BindFlags = D3D11_BIND_DEPTH_STENCIL;
                if (FAILED(D3D11Device_CreateTexture2D(&depth, nullptr, &tex->depthTexture, viaMainThread))) {
                    tex->depthTexture = nullptr;
                    LogText(u"書き込み専用マルチサンプル深度テクスチャの作成に失敗しました\n");
                    return -1;
                }
                tex->depthViews =
                    static_cast<ID3D11DepthStencilView**>(QV_CALLOC(sizeof(void*) * shared->mipLevels));
                if (!tex->depthViews) {
                    LogText(u"深度バッファ用深度ステンシルビューのアドレスを保存するためのメモリの確保に失敗しました\n");
                    return -1;
                }
                for (int level = 0; level < shared->mipLevels; ++level) {
                    D3D11_DEPTH_STENCIL_VIEW_DESC ds{};
                    ds.Format = table->depth[shared->depthBitsIndex];
                    if (multisampled) {
                        ds.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DMS;
                    } else {
                        ds.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
                        ds.Texture2D.MipSlice = static_cast<UINT>(level);
                    }
                    if (FAILED(D3D11Device_CreateDepthStencilView(tex->depthTexture, &ds, &tex->depthViews[level], viaMainThread))) {
                        tex->depthViews[level] = nullptr;
                        LogText(u"深度バッファ用深度ステンシルビューの作成に失敗しました\n");
                        return -1;
                    }
                }
            }
        }
        D3D11_SHADER_RESOURCE_VIEW_DESC sr{};
        sr.Format = format;
        if (d.cubeMap) {
            sr.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
            sr.TextureCube = {0, static_cast<UINT>(shared->mipLevels)};
        } else {
            sr.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            sr.Texture2D = {0, static_cast<UINT>(shared->mipLevels)};
        }
        if (FAILED(D3D11Device_CreateShaderResourceView(tex->texture, &sr, &tex->view, viaMainThread))) {
            tex->view = nullptr;
            LogFormat(u"テクスチャ用シェーダーリソースビューの作成に失敗しました  Format:%d  SizeX:%d  SizeY:%d \n",
                      static_cast<int>(format), tile.textureWidth, tile.textureHeight);
            return -1;
        }
        if (d.drawable) {
            const float clear[4] = {0, 0, 0, 0};
            for (int i = 0; i < faces * shared->mipLevels; ++i)
                D3D11Context_ClearRenderTargetView(tex->targets[i], clear, viaMainThread);
            if (tex->depthViews)
                for (int level = 0; level < shared->mipLevels; ++level)
                    D3D11Context_ClearDepthStencilView(tex->depthViews[level], D3D11_CLEAR_DEPTH, 1.0f, 0, viaMainThread);
        }
    }
    return 0;
}

// ============================================================================================
// draw information
// ============================================================================================
int BuildDrawInfo(int handle) {
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    if (!g) return -1;
    SharedImage* shared = g->sharedImage;
    int count = 0;
    for (int t = 0; t < shared->tileCount; ++t) {
        const TextureTile& tile = shared->tiles[t];
        float left = tile.x > g->xF ? static_cast<float>(tile.x) : g->xF;
        float right = static_cast<float>(tile.x + tile.usedWidth) < g->xF + g->widthF
                          ? static_cast<float>(tile.x + tile.usedWidth) : g->xF + g->widthF;
        float top = tile.y > g->yF ? static_cast<float>(tile.y) : g->yF;
        float bottom = static_cast<float>(tile.y + tile.usedHeight) < g->yF + g->heightF
                           ? static_cast<float>(tile.y + tile.usedHeight) : g->yF + g->heightF;
        if (right > left && bottom > top) ++count;
    }
    if (count == 0) {
        LogText(u"テクスチャ描画情報の作成に失敗しました\n");
        return -1;
    }
    if (count > 4) {
        int size = static_cast<int>(sizeof(GraphRecord) + sizeof(TileDrawInfo) * (count - 4));
        if (ResizeHandleRecord(handle, size) != 0) {
            LogText(u"画像描画情報格納用メモリの確保に失敗しました\n");
            return -1;
        }
        g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    }
    g->drawInfoCount = 0;
    for (int t = 0; t < shared->tileCount; ++t) {
        TextureTile& tile = shared->tiles[t];
        float left = tile.x > g->xF ? static_cast<float>(tile.x) : g->xF;
        float right = static_cast<float>(tile.x + tile.usedWidth) < g->xF + g->widthF
                          ? static_cast<float>(tile.x + tile.usedWidth) : g->xF + g->widthF;
        float top = tile.y > g->yF ? static_cast<float>(tile.y) : g->yF;
        float bottom = static_cast<float>(tile.y + tile.usedHeight) < g->yF + g->heightF
                           ? static_cast<float>(tile.y + tile.usedHeight) : g->yF + g->heightF;
        if (!(right > left && bottom > top)) continue;
        TileDrawInfo& info = g->drawInfo[g->drawInfoCount++];
        info.tile = &tile;
        info.destXF = left - g->xF;
        info.destYF = top - g->yF;
        info.destX = static_cast<int>(info.destXF);
        info.destY = static_cast<int>(info.destYF);
        info.sourceXF = left - static_cast<float>(tile.x);
        info.sourceYF = top - static_cast<float>(tile.y);
        info.sourceX = static_cast<int>(info.sourceXF);
        info.sourceY = static_cast<int>(info.sourceYF);
        info.widthF = right - left;
        info.heightF = bottom - top;
        info.width = static_cast<int>(info.widthF);
        info.height = static_cast<int>(info.heightF);
        // A covered edge that ends inside a texel takes the whole texel.
        auto texelEnd = [](float start, float size, int limit) {
            float end = start + size;
            float whole = static_cast<float>(static_cast<int>(end));
            if (end - whole > 0.01f) end = whole + 1.0f;
            return end > static_cast<float>(limit) ? static_cast<float>(limit) : end;
        };
        const float tw = static_cast<float>(tile.textureWidth), th = static_cast<float>(tile.textureHeight);
        float u1 = info.sourceXF / tw, v1 = info.sourceYF / th;
        float u2 = texelEnd(info.sourceXF, info.widthF, tile.textureWidth) / tw;
        float v2 = texelEnd(info.sourceYF, info.heightF, tile.textureHeight) / th;
        float x1 = info.destXF, y1 = info.destYF, x2 = info.destXF + info.widthF, y2 = info.destYF + info.heightF;
        info.vertex[0] = {x1, y1, u1, v1};
        info.vertex[1] = {x2, y1, u2, v1};
        info.vertex[2] = {x1, y2, u1, v2};
        info.vertex[3] = {x2, y2, u2, v2};
        for (int i = 0; i < 4; ++i)
            info.onUpperLeftSide[i] = info.vertex[i].y <= g->heightF - info.vertex[i].x * g->heightF / g->widthF;
    }
    return 0;
}

void ReleaseRestoreInfo(GraphRestoreInfo*& info) {
    if (!info) return;
    if (--info->refCount <= 0) {
        if (info->path) QV_FREE(info->path);
        if (info->memory) QV_FREE(info->memory);
        if (info->hasImage) FreeBaseImage(&info->image);
        if (info->hasAlphaImage) FreeBaseImage(&info->alphaImage);
        QV_FREE(info);
    }
    info = nullptr;
}

int GraphTerm(HandleInfo* record) {
    auto* g = reinterpret_cast<GraphRecord*>(record);
    ForgetGraphAsDrawTarget(record->handle);
    SharedImage* shared = g->sharedImage;
    if (shared && --shared->refCount <= 0) {
        if (shared->linkedHandle != -1) DeleteHandle(shared->linkedHandle);
        if (g_D3D11.device) FlushStandardVertices(-1);
        ReleaseTileTextures(shared);
        QV_FREE(shared);
    }
    g->sharedImage = nullptr;
    ReleaseRestoreInfo(g->restoreInfo);
    if (g->deletedNotify) *g->deletedNotify = 1;
    return 0;
}

void FreeSharedImage(SharedImage* shared) {
    if (!shared) return;
    ReleaseTileTextures(shared);
    QV_FREE(shared);
}

// Format and texture tiles of a graph, decided before anything is allocated.
struct GraphPlan {
    FormatDescription desc;
    int formatIndex;
    int columns[kMaxTilesPerAxis], rows[kMaxTilesPerAxis];
    int columnCount, rowCount;
};

// Plans a graph of width x height for `image` (null: empty graph or drawable screen). Returns
// 0, or -1 (logged) when no graph of that size and kind can be made.
int PlanGraph(const GraphCreateParams& p, int width, int height, const BASEIMAGE* image, int hasAlphaImage,
              GraphPlan* plan) {
    if (!IsD3D11DeviceValid()) {
        LogText(u"グラフィックを作成できる状態ではありません\n");
        return -1;
    }
    if (width < 1 || height < 1) {
        LogFormat(u"グラフィックのサイズが不正です  SizeX:%d  SizeY:%d\n", width, height);
        return -1;
    }
    plan->desc = DescribeGraph(p, image, hasAlphaImage, width, height);
    plan->formatIndex = FormatIndexOfDescription(plan->desc);
    int maximum = p.maxTextureSize > 0 ? p.maxTextureSize : g_D3D11.maxTextureSize;
    if (maximum > g_D3D11.maxTextureSize) maximum = g_D3D11.maxTextureSize;
    int block = plan->desc.blockKind != 0;
    plan->columnCount = SplitTextureSizes(width, maximum, block, plan->columns, kMaxTilesPerAxis);
    plan->rowCount = SplitTextureSizes(height, maximum, block, plan->rows, kMaxTilesPerAxis);
    if (plan->columnCount == 0 || plan->rowCount == 0) {
        LogFormat(u"グラフィックのサイズが大きすぎます  SizeX:%d  SizeY:%d\n", width, height);
        return -1;
    }
    if (plan->desc.drawable && (plan->columnCount > 1 || plan->rowCount > 1)) {
        LogFormat(u"描画可能グラフィックは最大テクスチャサイズ( %d )を超えられません  SizeX:%d  SizeY:%d\n", maximum,
                  width, height);
        return -1;
    }
    // Every face of a cube map is one square texture.
    if (plan->desc.cubeMap && (width != height || plan->columnCount > 1 || plan->rowCount > 1)) {
        LogFormat(u"キューブマップのグラフィックは一枚の正方形テクスチャでなければなりません  SizeX:%d  SizeY:%d\n", width,
                  height);
        return -1;
    }
    return 0;
}

// Makes the shared image of a planned graph with its textures into *out. With viaMainThread (a
// loading thread) the device work is done by the main thread. Returns 0, or -1 (logged); *out
// is then null, or, from a loading thread, the partly made image for the main thread to free.
int BuildSharedImage(const GraphCreateParams& p, int width, int height, const GraphPlan& plan, int viaMainThread,
                     SharedImage** out) {
    *out = nullptr;
    const int tileCount = plan.columnCount * plan.rowCount;
    auto* shared = static_cast<SharedImage*>(QV_CALLOC(sizeof(SharedImage) + sizeof(TextureTile) * (tileCount - 1)));
    if (!shared) {
        LogText(u"グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
        return -1;
    }
    shared->refCount = 1;
    shared->formatIndex = plan.formatIndex;
    shared->formatDesc = plan.desc;
    shared->transColour = p.transColour;
    shared->imageWidth = width;
    shared->imageHeight = height;
    shared->linkedHandle = -1;
    shared->mipLevels = plan.desc.mipLevels > 0 ? plan.desc.mipLevels : 1;
    shared->multisampleCount = p.drawable ? p.multisampleCount : 0;
    shared->multisampleQuality = p.drawable ? p.multisampleQuality : 0;
    if (p.drawable && p.drawableDepth) {
        shared->hasDepthBuffer = 1;
        shared->depthBitsIndex = p.depthBits == 24 ? 1 : p.depthBits == 32 ? 2 : 0;
    }
    shared->tileCount = tileCount;
    int y = 0;
    for (int r = 0; r < plan.rowCount; ++r) {
        int x = 0;
        for (int c = 0; c < plan.columnCount; ++c) {
            TextureTile& tile = shared->tiles[r * plan.columnCount + c];
            tile.x = x;
            tile.y = y;
            tile.textureWidth = plan.columns[c];
            tile.textureHeight = plan.rows[r];
            tile.usedWidth = width - x < plan.columns[c] ? width - x : plan.columns[c];
            tile.usedHeight = height - y < plan.rows[r] ? height - y : plan.rows[r];
            x += plan.columns[c];
        }
        y += plan.rows[r];
    }
    if (CreateTileTextures(shared, viaMainThread) != 0) {
        // Releasing device objects is main-thread work too.
        if (viaMainThread) *out = shared;
        else FreeSharedImage(shared);
        return -1;
    }
    *out = shared;
    return 0;
}

// Gives a graph handle its shared image (main thread). Returns 0, or -1 when the draw
// information cannot be built; the image then belongs to the graph, which the caller deletes.
int AttachSharedImage(int handle, SharedImage* shared) {
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    if (!g) return -1;
    g->sharedImage = shared;
    g->x = g->y = 0;
    g->xF = g->yF = 0;
    g->width = shared->imageWidth;
    g->height = shared->imageHeight;
    g->widthF = static_cast<float>(shared->imageWidth);
    g->heightF = static_cast<float>(shared->imageHeight);
    return BuildDrawInfo(handle);
}

// A new graph handle for a planned graph, made at once (main thread).
int CreatePlannedGraph(const GraphCreateParams& p, int width, int height, const GraphPlan& plan) {
    int handle = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    if (handle == -1) return -1;
    SharedImage* shared = nullptr;
    if (BuildSharedImage(p, width, height, plan, 0, &shared) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    if (AttachSharedImage(handle, shared) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

// ============================================================================================
// uploads
// ============================================================================================
// The base-image description of a texture format we convert into (-1 for formats without one).
int ColourFormatOfDxgi(DXGI_FORMAT format, COLORFORMAT* out) {
    switch (format) {
    case DXGI_FORMAT_R8G8B8A8_UNORM: return CreateColorFormat(out, 32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000);
    case DXGI_FORMAT_B8G8R8A8_UNORM: return CreateColorFormat(out, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
    case DXGI_FORMAT_B8G8R8X8_UNORM: return CreateColorFormat(out, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    case DXGI_FORMAT_B5G6R5_UNORM: return CreateColorFormat(out, 16, 0xF800, 0x07E0, 0x001F, 0);
    case DXGI_FORMAT_B5G5R5A1_UNORM: return CreateColorFormat(out, 16, 0x7C00, 0x03E0, 0x001F, 0x8000);
    case DXGI_FORMAT_B4G4R4A4_UNORM: return CreateColorFormat(out, 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
    default: return -1;
    }
}

// Whether pixels of format `a` are texels of format `b` byte for byte.
bool SameTexelLayout(const COLORFORMAT& a, const COLORFORMAT& b) {
    return !a.blockFormat && !b.blockFormat && !a.channels && !b.channels && a.pixelBytes == b.pixelBytes &&
           a.bitsPerPixel == b.bitsPerPixel && a.paletteMax <= 0 && b.paletteMax <= 0 && a.redMask == b.redMask &&
           a.greenMask == b.greenMask && a.blueMask == b.blueMask && a.alphaMask == b.alphaMask;
}

bool IsBlockDxgi(DXGI_FORMAT f) {
    return f == DXGI_FORMAT_BC1_UNORM || f == DXGI_FORMAT_BC2_UNORM || f == DXGI_FORMAT_BC3_UNORM ||
           f == DXGI_FORMAT_BC7_UNORM || f == DXGI_FORMAT_BC7_UNORM_SRGB;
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
    switch (format) {
    case DXGI_FORMAT_R8_UNORM: return 1;
    case DXGI_FORMAT_R8G8_UNORM: case DXGI_FORMAT_R16_UNORM: case DXGI_FORMAT_R16_FLOAT: return 2;
    case DXGI_FORMAT_R16G16_UNORM: case DXGI_FORMAT_R16G16_FLOAT: case DXGI_FORMAT_R32_FLOAT: return 4;
    case DXGI_FORMAT_R16G16B16A16_UNORM: case DXGI_FORMAT_R16G16B16A16_FLOAT: case DXGI_FORMAT_R32G32_FLOAT: return 8;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: return 16;
    default: return 0;
    }
}

// IEEE half-precision bits of a value in 0-1 (rounded to nearest).
uint16_t HalfOfUnit(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 0x3C00;
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    int exponent = static_cast<int>(bits >> 23 & 0xFF) - 127 + 15;
    uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent <= 0) {   // below the smallest normal half: a denormal
        if (exponent < -10) return 0;
        mantissa |= 0x800000;
        const int shift = 14 - exponent;
        return static_cast<uint16_t>((mantissa + (1u << (shift - 1))) >> shift);
    }
    uint32_t half = static_cast<uint32_t>(exponent) << 10 | mantissa >> 13;
    if (mantissa & 0x1000) ++half;   // rounding may carry into the exponent, which stays correct
    return static_cast<uint16_t>(half);
}

// Writes w x h ARGB8 pixels (bytes blue, green, red, alpha) as texels of `format`: channels in
// the order red, green, blue, alpha, as many as the format has.
void WriteTexelsFromArgb(DXGI_FORMAT format, uint8_t* dest, int destPitch, const uint8_t* argb, int argbPitch, int w,
                         int h) {
    const int texelBytes = ArgbFilledTexelBytes(format);
    int channels = 4;
    switch (format) {
    case DXGI_FORMAT_R8_UNORM: case DXGI_FORMAT_R16_UNORM: case DXGI_FORMAT_R16_FLOAT: case DXGI_FORMAT_R32_FLOAT:
        channels = 1;
        break;
    case DXGI_FORMAT_R8G8_UNORM: case DXGI_FORMAT_R16G16_UNORM: case DXGI_FORMAT_R16G16_FLOAT: case DXGI_FORMAT_R32G32_FLOAT:
        channels = 2;
        break;
    default: break;
    }
    const int channelBytes = texelBytes / channels;
    const bool floating = format == DXGI_FORMAT_R16_FLOAT || format == DXGI_FORMAT_R16G16_FLOAT ||
                          format == DXGI_FORMAT_R16G16B16A16_FLOAT || format == DXGI_FORMAT_R32_FLOAT ||
                          format == DXGI_FORMAT_R32G32_FLOAT || format == DXGI_FORMAT_R32G32B32A32_FLOAT;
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
    if (image->format.blockFormat && IsBlockDxgi(format)) {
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
    }
    if (ownBuffer) QV_FREE(ownBuffer);
    if (image == &unpacked) FreeBaseImage(&unpacked);
    return result;
}

GraphRestoreInfo* NewRestoreInfo(int kind) {
    auto* info = static_cast<GraphRestoreInfo*>(QV_CALLOC(sizeof(GraphRestoreInfo)));
    if (info) {
        info->refCount = 1;
        info->kind = kind;
        info->clip[2] = info->clip[3] = 0x7FFFFFFF;
    }
    return info;
}

int CopyBaseImage(const BASEIMAGE* source, BASEIMAGE* dest) {
    int64_t size = ImageDataSize(source);
    if (source->cubeMap) size *= 6;
    if (size <= 0) return -1;
    *dest = *source;
    dest->pixels = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(size)));
    if (!dest->pixels) return -1;
    std::memcpy(dest->pixels, source->pixels, static_cast<size_t>(size));
    return 0;
}

bool ValidImage(const BASEIMAGE* image) {
    return image && image->pixels && image->width > 0 && image->height > 0 &&
           (image->format.blockFormat || image->pitch >= image->width * image->format.pixelBytes);
}

// The alpha image that may go with `image` (null when it is unusable).
const BASEIMAGE* UsableAlpha(const BASEIMAGE* image, const BASEIMAGE* alpha) {
    if (!alpha || !ValidImage(alpha) || alpha->width < image->width || alpha->height < image->height) return nullptr;
    if (alpha->cubeMap != image->cubeMap || alpha->format.blockFormat) return nullptr;
    return alpha;
}

// A graph for a decoded image pair, filled with it (main thread).
int GraphFromImages(const BASEIMAGE* image, const BASEIMAGE* alpha) {
    if (!ValidImage(image)) return -1;
    alpha = UsableAlpha(image, alpha);
    GraphCreateParams p = Settings();
    GraphPlan plan;
    if (PlanGraph(p, image->width, image->height, image, alpha != nullptr, &plan) != 0) return -1;
    int handle = CreatePlannedGraph(p, image->width, image->height, plan);
    if (handle == -1) return -1;
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    const int clip[4] = {0, 0, image->width, image->height};
    if (TransferToShared(g->sharedImage, image, alpha, 0, 0, clip, 1, 0) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

int LoadSourceImages(const GraphRestoreInfo* info, BASEIMAGE* image, BASEIMAGE* alpha, int* hasAlpha) {
    *hasAlpha = 0;
    if (info->kind == GRAPH_SOURCE_FILE) {
        if (LoadBaseImage(info->path, nullptr, 0, 0, 0, 0, image) != 0) return -1;
        return 0;
    }
    if (info->kind == GRAPH_SOURCE_MEMORY) {
        if (LoadBaseImage(nullptr, info->memory, info->memorySize, 1, 0, 0, image) != 0) return -1;
        return 0;
    }
    if (info->kind == GRAPH_SOURCE_IMAGE && info->hasImage) {
        if (CopyBaseImage(&info->image, image) != 0) return -1;
        if (info->hasAlphaImage && CopyBaseImage(&info->alphaImage, alpha) == 0) *hasAlpha = 1;
        return 0;
    }
    return -1;
}

void LogSourceLoadFailure(const GraphRestoreInfo* info) {
    if (info->kind == GRAPH_SOURCE_FILE && info->path)
        LogFormat(u"Image File Load Error : %s\n", info->path);
    else
        LogText(u"メモリからの画像データのローができませんでした\n");
}

// Restore information keeping copies of an image pair (null when memory runs out).
GraphRestoreInfo* ImageRestoreInfo(const BASEIMAGE* image, const BASEIMAGE* alpha) {
    GraphRestoreInfo* info = NewRestoreInfo(GRAPH_SOURCE_IMAGE);
    if (!info) return nullptr;
    info->hasImage = CopyBaseImage(image, &info->image) == 0;
    if (alpha) info->hasAlphaImage = CopyBaseImage(alpha, &info->alphaImage) == 0;
    if (!info->hasImage || (alpha && !info->hasAlphaImage)) {
        ReleaseRestoreInfo(info);
        return nullptr;
    }
    return info;
}

GraphRestoreInfo* FileRestoreInfo(const char16_t* path) {
    GraphRestoreInfo* info = NewRestoreInfo(GRAPH_SOURCE_FILE);
    if (!info) return nullptr;
    size_t length = 0;
    while (path[length]) ++length;
    info->path = static_cast<char16_t*>(QV_ALLOC((length + 1) * sizeof(char16_t)));
    if (!info->path) {
        ReleaseRestoreInfo(info);
        return nullptr;
    }
    std::memcpy(info->path, path, (length + 1) * sizeof(char16_t));
    return info;
}

GraphRestoreInfo* MemoryRestoreInfo(const void* data, int64_t size) {
    GraphRestoreInfo* info = NewRestoreInfo(GRAPH_SOURCE_MEMORY);
    if (!info) return nullptr;
    info->memory = QV_ALLOC(static_cast<size_t>(size));
    if (!info->memory) {
        ReleaseRestoreInfo(info);
        return nullptr;
    }
    std::memcpy(info->memory, data, static_cast<size_t>(size));
    info->memorySize = size;
    return info;
}

// ============================================================================================
// asynchronous loads
// ============================================================================================
// One graph made by a loading thread: decoded from its source (or empty), its textures made and
// filled there, then handed to its handle by the main thread.
struct GraphLoad {
    int handle;
    GraphCreateParams params;
    int width, height;            // empty graphs
    GraphRestoreInfo* source;     // null for empty graphs; becomes the graph's restore information
    SharedImage* shared;
    int built;                    // textures made and filled
    int decodeFailed;
};

bool UseAsyncLoad() { return GetUseAsyncLoad() && GetAsyncLoadThreadCount() > 0; }

int FinishGraphLoad(void* data) {
    auto* load = static_cast<GraphLoad*>(data);
    bool ok = load->built && AttachSharedImage(load->handle, load->shared) == 0;
    if (ok) {
        reinterpret_cast<GraphRecord*>(LookUpHandle(load->handle))->restoreInfo = load->source;
        load->source = nullptr;
    } else {
        // An attached image goes with the handle; one that never got there is freed here.
        if (!load->built) FreeSharedImage(load->shared);
        // A movie needs a graph of its own picture size, which this handle cannot become once
        // handed out: movies open only through loads made at once.
        if (load->decodeFailed && load->source) LogSourceLoadFailure(load->source);
    }
    ReleaseRestoreInfo(load->source);
    DecrementAsyncLoadCount(load->handle);
    if (!ok) DeleteHandle(load->handle);
    QV_FREE(load);
    return 0;
}

void RunGraphLoad(void* data) {
    auto* load = static_cast<GraphLoad*>(data);
    BASEIMAGE image{}, alpha{};
    int hasAlpha = 0;
    const BASEIMAGE* pixels = nullptr;
    const BASEIMAGE* alphaPixels = nullptr;
    int width = load->width, height = load->height;
    if (load->source) {
        if (LoadSourceImages(load->source, &image, &alpha, &hasAlpha) != 0 || !ValidImage(&image)) {
            load->decodeFailed = 1;
        } else {
            pixels = &image;
            alphaPixels = hasAlpha ? UsableAlpha(&image, &alpha) : nullptr;
            width = image.width;
            height = image.height;
        }
    }
    GraphPlan plan;
    if (!load->decodeFailed && PlanGraph(load->params, width, height, pixels, alphaPixels != nullptr, &plan) == 0 &&
        BuildSharedImage(load->params, width, height, plan, 1, &load->shared) == 0) {
        const int clip[4] = {0, 0, width, height};
        load->built = !pixels || TransferToShared(load->shared, pixels, alphaPixels, 0, 0, clip, 1, 1) == 0;
    }
    if (image.pixels) FreeBaseImage(&image);
    if (hasAlpha) FreeBaseImage(&alpha);
    RunOnMainThread(FinishGraphLoad, load);
}

void DiscardGraphLoad(void* data) {
    auto* load = static_cast<GraphLoad*>(data);
    ReleaseRestoreInfo(load->source);
    QV_FREE(load);
}

// Queues a graph load and returns its handle, loading; -1 (source released) on failure.
int QueueGraphLoad(const GraphCreateParams& p, int width, int height, GraphRestoreInfo* source) {
    auto* load = static_cast<GraphLoad*>(QV_CALLOC(sizeof(GraphLoad)));
    int handle = load ? CreateHandle(HANDLETYPE_GRAPH, 1, -1) : -1;
    if (handle == -1) {
        if (load) QV_FREE(load);
        ReleaseRestoreInfo(source);
        return -1;
    }
    load->handle = handle;
    load->params = p;
    load->width = width;
    load->height = height;
    load->source = source;
    if (QueueHandleAsyncLoad(handle, RunGraphLoad, DiscardGraphLoad, load) < 0) {
        DiscardGraphLoad(load);
        DecrementAsyncLoadCount(handle);
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}
}  // namespace

namespace {
// A graph made on the calling loading thread from `source` (released here on failure); the
// main thread does its device work and hands it over. Returns the ready handle or -1.
int MakeGraphOnLoadingThread(GraphRestoreInfo* source) {
    GraphCreateParams params;
    auto readSettings = [](void* data) {
        *static_cast<GraphCreateParams*>(data) = Settings();
        return 0;
    };
    if (!source || RunOnMainThread(readSettings, &params) != 0) {
        ReleaseRestoreInfo(source);
        return -1;
    }
    auto* load = static_cast<GraphLoad*>(QV_CALLOC(sizeof(GraphLoad)));
    const int handle = load ? CreateHandle(HANDLETYPE_GRAPH, 1, -1) : -1;
    if (handle == -1) {
        if (load) QV_FREE(load);
        ReleaseRestoreInfo(source);
        return -1;
    }
    load->handle = handle;
    load->params = params;
    load->source = source;
    // The main thread hands the graph its image, or deletes the handle when the load failed.
    RunGraphLoad(load);
    return IsHandleAsyncLoading(handle) == 0 ? handle : -1;
}
}  // namespace

int LoadGraphOnLoadingThread(const char16_t* path) {
    if (!path || !IsAsyncLoadThread()) return -1;
    return MakeGraphOnLoadingThread(FileRestoreInfo(path));
}

int CreateGraphFromBaseImageOnLoadingThread(const BASEIMAGE* image, const BASEIMAGE* alphaImage) {
    if (!IsAsyncLoadThread() || !ValidImage(image)) return -1;
    return MakeGraphOnLoadingThread(ImageRestoreInfo(image, UsableAlpha(image, alphaImage)));
}

int AllocateGraph(const GraphCreateParams& params, int width, int height, int viaAsyncLoad) {
    GraphPlan plan;
    if (PlanGraph(params, width, height, nullptr, 0, &plan) != 0) return -1;
    if (viaAsyncLoad && GetAsyncLoadThreadCount() > 0) return QueueGraphLoad(params, width, height, nullptr);
    return CreatePlannedGraph(params, width, height, plan);
}

int BuildGraphForImage(const GraphCreateParams& params, int handle, const BASEIMAGE* image, const BASEIMAGE* alphaImage) {
    if (!ValidImage(image)) return -1;
    alphaImage = UsableAlpha(image, alphaImage);
    GraphPlan plan;
    SharedImage* shared = nullptr;
    if (PlanGraph(params, image->width, image->height, image, alphaImage != nullptr, &plan) != 0 ||
        BuildSharedImage(params, image->width, image->height, plan, 0, &shared) != 0)
        return -1;
    return AttachSharedImage(handle, shared);
}

// ============================================================================================
// public functions
// ============================================================================================
GraphRecord* LookUpGraph(int graph) {
    if (((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return nullptr;
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(graph));
    if (!g || g->header.asyncLoadCount > 0 || !g->sharedImage) return nullptr;
    return g;
}

void RefreshMovieGraphs(const int* graphs, int count) {
    for (int i = 0; graphs && i < count; ++i) {
        const GraphRecord* g = LookUpGraph(graphs[i]);
        if (g && g->sharedImage->linkedHandle != -1) RefreshMovieOfGraph(g->sharedImage->linkedHandle);
    }
}

namespace {
// LoadGraph made on this thread whatever the asynchronous-load setting says.
int LoadGraphAtOnce(const char16_t* path) {
    BASEIMAGE image{};
    if (LoadBaseImage(path, nullptr, 0, 0, 0, 0, &image) != 0) {
        // Not an image: perhaps a movie.
        const int movieGraph = OpenMovieForGraph(path, -1);
        if (movieGraph == -1) LogFormat(u"Image File Load Error : %s\n", path);
        return movieGraph;
    }
    int handle = GraphFromImages(&image, nullptr);
    FreeBaseImage(&image);
    if (handle == -1) return -1;
    reinterpret_cast<GraphRecord*>(LookUpHandle(handle))->restoreInfo = FileRestoreInfo(path);
    return handle;
}
}  // namespace

int LoadGraph(const char16_t* path) {
    if (!path) return -1;
    if (UseAsyncLoad()) {
        GraphRestoreInfo* source = FileRestoreInfo(path);
        return source ? QueueGraphLoad(Settings(), 0, 0, source) : -1;
    }
    return LoadGraphAtOnce(path);
}

int LoadGraphFromMemory(const void* data, int64_t size) {
    if (!data || size <= 0) return -1;
    if (UseAsyncLoad()) {
        GraphRestoreInfo* source = MemoryRestoreInfo(data, size);
        return source ? QueueGraphLoad(Settings(), 0, 0, source) : -1;
    }
    BASEIMAGE image{};
    if (LoadBaseImage(nullptr, data, size, 1, 0, 0, &image) != 0) {
        LogText(u"メモリからの画像データのローができませんでした\n");
        return -1;
    }
    int handle = GraphFromImages(&image, nullptr);
    FreeBaseImage(&image);
    if (handle == -1) return -1;
    reinterpret_cast<GraphRecord*>(LookUpHandle(handle))->restoreInfo = MemoryRestoreInfo(data, size);
    return handle;
}

int CreateGraphFromBaseImage(const BASEIMAGE* image, const BASEIMAGE* alphaImage) {
    if (!ValidImage(image)) return -1;
    alphaImage = UsableAlpha(image, alphaImage);
    if (UseAsyncLoad()) {
        GraphRestoreInfo* source = ImageRestoreInfo(image, alphaImage);
        return source ? QueueGraphLoad(Settings(), 0, 0, source) : -1;
    }
    int handle = GraphFromImages(image, alphaImage);
    if (handle == -1) return -1;
    reinterpret_cast<GraphRecord*>(LookUpHandle(handle))->restoreInfo = ImageRestoreInfo(image, alphaImage);
    return handle;
}

int MakeGraph(int width, int height) {
    GraphCreateParams p = Settings();
    p.drawable = 0;
    p.want32BitAlpha = 1;
    return AllocateGraph(p, width, height, UseAsyncLoad());
}

int MakeScreen(int width, int height, int withAlpha) {
    GraphCreateParams p = Settings();
    p.drawable = 1;
    p.drawableAlpha = withAlpha ? 1 : 0;
    return AllocateGraph(p, width, height, UseAsyncLoad());
}

int IsGraphLoading(int graph) {
    if (((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return -1;
    return IsHandleAsyncLoading(graph);
}

int WaitGraphLoaded(int graph) {
    if (((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return -1;
    return WaitHandleAsyncLoad(graph);
}

int MakeSubGraph(int x, int y, int width, int height, int sourceGraph) {
    GraphRecord* source = LookUpGraph(sourceGraph);
    if (!source) return -1;
    if (width < 1 || height < 1 || x < 0 || y < 0 || x + width > source->width || y + height > source->height) {
        LogFormat(u"派生グラフィックの矩形が元のグラフィックの外にあります  x:%d y:%d w:%d h:%d\n", x, y, width, height);
        return -1;
    }
    int handle = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    if (handle == -1) return -1;
    source = LookUpGraph(sourceGraph);   // the table may have moved records
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    g->sharedImage = source->sharedImage;
    g->sharedImage->refCount++;
    g->restoreInfo = source->restoreInfo;
    if (g->restoreInfo) g->restoreInfo->refCount++;
    g->x = source->x + x;
    g->y = source->y + y;
    g->xF = source->xF + static_cast<float>(x);
    g->yF = source->yF + static_cast<float>(y);
    g->width = width;
    g->height = height;
    g->widthF = static_cast<float>(width);
    g->heightF = static_cast<float>(height);
    if (BuildDrawInfo(handle) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

int LoadDivGraph(const char16_t* path, int count, int across, int down, int cellWidth, int cellHeight, int* handles) {
    if (!handles || count < 1 || across < 1 || down < 1 || cellWidth < 1 || cellHeight < 1 || count > across * down)
        return -1;
    // The cells are cut from the loaded image, so it is loaded at once.
    if (!path) return -1;
    int whole = LoadGraphAtOnce(path);
    if (whole == -1) return -1;
    int width = 0, height = 0;
    GetGraphSize(whole, &width, &height);
    if (static_cast<int64_t>(across) * cellWidth > width || static_cast<int64_t>(down) * cellHeight > height) {
        LogText(u"分割数と分割サイズが画像の大きさを超えています\n");
        ReleaseGraph(whole);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        handles[i] = MakeSubGraph(i % across * cellWidth, i / across * cellHeight, cellWidth, cellHeight, whole);
        if (handles[i] == -1) {
            for (int j = 0; j < i; ++j) ReleaseGraph(handles[j]);
            ReleaseGraph(whole);
            return -1;
        }
    }
    ReleaseGraph(whole);   // the cells keep the pixels
    return 0;
}

int TransferImageToGraph(const BASEIMAGE* image, const BASEIMAGE* alphaImage, int x, int y, int graph,
                         int useTransColour) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g) return -1;
    if (!ValidImage(image)) return -1;
    if (alphaImage && UsableAlpha(image, alphaImage) != alphaImage) return -1;
    if (x >= g->width || y >= g->height || x + image->width <= 0 || y + image->height <= 0) return -1;
    g->lastTransferX = x;
    g->lastTransferY = y;
    const int clip[4] = {g->x, g->y, g->x + g->width, g->y + g->height};
    if (TransferToShared(g->sharedImage, image, alphaImage, g->x + x, g->y + y, clip, useTransColour, 0) != 0)
        return -1;
    // A movie's graph gets its frame from the movie again after a reload; a copy of every frame
    // shown would cost as much as showing it.
    if (g->sharedImage->linkedHandle != -1) return 0;
    // A reload brings back what was transferred last, where it went.
    GraphRestoreInfo* info = ImageRestoreInfo(image, alphaImage);
    if (info) {
        info->imageX = g->x + x;
        info->imageY = g->y + y;
        for (int i = 0; i < 4; ++i) info->clip[i] = clip[i];
    }
    ReleaseRestoreInfo(g->restoreInfo);
    g->restoreInfo = info;
    return 0;
}

int ReleaseGraph(int graph) {
    if (((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return -1;
    return DeleteHandle(graph);
}

int ReleaseAllGraphs() {
    DeleteAllHandles(HANDLETYPE_GRAPH, nullptr);
    return 0;
}

int SetGraphDeletedNotify(int graph, int* flag) {
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(graph));
    if (!g || ((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return -1;
    g->deletedNotify = flag;
    return 0;
}

int GetGraphSize(int graph, int* width, int* height) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g) return -1;
    if (width) *width = g->width;
    if (height) *height = g->height;
    return 0;
}

int GetGraphCount() {
    HandleManager* manager = GetHandleManager(HANDLETYPE_GRAPH);
    return manager && manager->initialised ? manager->liveCount : 0;
}

int GetGraphRenderTarget(int graph, ID3D11Texture2D** texture, ID3D11RenderTargetView** view,
                         ID3D11DepthStencilView** depth) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g || !g->sharedImage->formatDesc.drawable) return -1;
    TileTextures* tex = g->sharedImage->tiles[0].textures;
    if (!tex || !tex->targets) return -1;
    if (texture) *texture = tex->multisampleTexture ? tex->multisampleTexture : tex->texture;
    if (view) *view = tex->targets[0];
    if (depth) *depth = tex->depthViews ? tex->depthViews[0] : nullptr;
    return 0;
}

int RestoreGraphs() {
    HandleManager* manager = GetHandleManager(HANDLETYPE_GRAPH);
    if (!manager || !manager->initialised) return 0;
    LogText(u"グラフィックを復帰します\n");
    DeleteAllHandles(HANDLETYPE_GRAPH, [](HandleInfo* r) { return reinterpret_cast<GraphRecord*>(r)->deleteOnRestore ? 0 : 1; });
    for (HandleList* n = manager->listHead.next; n && n != &manager->listTail; n = n->next) {
        auto* g = static_cast<GraphRecord*>(n->data);
        if (g && g->sharedImage) g->sharedImage->restored = 0;
    }
    // Graphs of one source follow one another in the list: their source is loaded once.
    const GraphRestoreInfo* loadedFrom = nullptr;
    BASEIMAGE image{}, alpha{};
    int hasAlpha = 0, loaded = 0;
    auto releaseLoaded = [&] {
        if (loaded) FreeBaseImage(&image);
        if (hasAlpha) FreeBaseImage(&alpha);
        loaded = hasAlpha = 0;
        loadedFrom = nullptr;
    };
    for (HandleList* n = manager->listHead.next; n && n != &manager->listTail; n = n->next) {
        auto* g = static_cast<GraphRecord*>(n->data);
        if (g && g->sharedImage && !g->sharedImage->restored && g->sharedImage->linkedHandle != -1) {
            ShowMovieFrameAgain(g->sharedImage->linkedHandle);
            g->sharedImage->restored = 1;
            continue;
        }
        if (!g || g->header.asyncLoadCount > 0 || !g->sharedImage || !g->restoreInfo || g->sharedImage->restored)
            continue;
        const GraphRestoreInfo* info = g->restoreInfo;
        if (info != loadedFrom) {
            releaseLoaded();
            if (LoadSourceImages(info, &image, &alpha, &hasAlpha) != 0) {
                LogSourceLoadFailure(info);
                continue;
            }
            loaded = 1;
            loadedFrom = info;
        }
        SharedImage* shared = g->sharedImage;
        int clip[4] = {info->clip[0], info->clip[1], info->clip[2], info->clip[3]};
        if (clip[2] > shared->imageWidth) clip[2] = shared->imageWidth;
        if (clip[3] > shared->imageHeight) clip[3] = shared->imageHeight;
        TransferToShared(shared, &image, hasAlpha ? &alpha : nullptr, info->imageX, info->imageY, clip, 1, 0);
        shared->restored = 1;
    }
    releaseLoaded();
    LogText(u"グラフィックの復帰が完了しました\n");
    return 0;
}

// ============================================================================================
// start and end
// ============================================================================================
int InitializeGraphHandles() {
    struct TypeEntry {
        int type, recordSize, maxCount;
        HandleTermCallback term;
        const char16_t* name;
    };
    const TypeEntry types[6] = {
        {HANDLETYPE_GRAPH, static_cast<int>(sizeof(GraphRecord)), kGraphMaxCount, GraphTerm, u"Graph"},
        {HANDLETYPE_SHADER, static_cast<int>(sizeof(HandleInfo)), 4096, nullptr, u"Shader"},
        {HANDLETYPE_SHADER_CONSTANT_BUFFER, static_cast<int>(sizeof(HandleInfo)), 32768, nullptr, u"ShaderConstantBuffer"},
        {HANDLETYPE_VERTEX_BUFFER, static_cast<int>(sizeof(HandleInfo)), 16384, nullptr, u"VertexBuffer"},
        {HANDLETYPE_INDEX_BUFFER, static_cast<int>(sizeof(HandleInfo)), 16384, nullptr, u"IndexBuffer"},
        {HANDLETYPE_SHADOWMAP, static_cast<int>(sizeof(HandleInfo)), 8192, nullptr, u"ShadowMap"},
    };
    for (int i = 0; i < 6; ++i) {
        HandleManager* manager = GetHandleManager(types[i].type);
        g_Graph.registeredTypes[i] = 0;
        if (manager && manager->initialised) continue;   // set up by its own subsystem
        if (InitializeHandleType(types[i].type, types[i].recordSize, types[i].maxCount, nullptr, types[i].term,
                                 types[i].name) != 0)
            return -1;
        g_Graph.registeredTypes[i] = types[i].type;
    }
    return 0;
}

int TerminateGraphHandles() {
    for (int i = 5; i >= 0; --i)
        if (g_Graph.registeredTypes[i]) {
            TerminateHandleType(g_Graph.registeredTypes[i]);
            g_Graph.registeredTypes[i] = 0;
        }
    if (g_Graph.conversion) QV_FREE(g_Graph.conversion);
    g_Graph.conversion = nullptr;
    g_Graph.conversionSize = 0;
    return 0;
}
