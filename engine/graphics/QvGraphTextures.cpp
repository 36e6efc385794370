// Graphs: the device textures behind a shared image, made and released.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"

// ============================================================================================
// textures of a shared image
// ============================================================================================
void ReleaseTileTextures(SharedImage* shared) {
    // These counts must match the ones CreateTileTextures allocates with: a cube map with 3 mip
    // levels has 6 * 3 = 18 targets but only 3 depth views.
    const int faces = shared->formatDesc.cubeMap ? 6 : 1;
    for (int t = 0; t < shared->tileCount; ++t) {
        TileTextures* tex = shared->tiles[t].textures;
        // Creation that stopped early leaves later tiles without a record.
        if (!tex) continue;
        if (tex->targets) {
            for (int i = 0; i < faces * shared->mipLevels; ++i) {
                // The cache entry goes first, while the view still exists, so that no cached
                // pointer outlives it.
                ForgetCachedTarget(tex->targets[i]);
                D3D11Release(tex->targets[i]);
            }
            QV_FREE(tex->targets);
        }
        if (tex->depthViews) {
            for (int i = 0; i < shared->mipLevels; ++i) D3D11Release(tex->depthViews[i]);
            QV_FREE(tex->depthViews);
        }
        // Unbound before its release, so that the binding state does not keep a view that is about
        // to go.
        UnbindTexture(tex->view);
        D3D11Release(tex->view);
        D3D11Release(tex->texture);
        D3D11Release(tex->multisampleTexture);
        D3D11Release(tex->depthTexture);
        QV_FREE(tex);
        // Cleared so that a second call skips this tile instead of freeing it twice.
        shared->tiles[t].textures = nullptr;
    }
}

// Creates the textures of every tile; with viaMainThread (a loading thread) each device call is
// made by the main thread. Partly made textures are left for ReleaseTileTextures.
int CreateTileTextures(SharedImage* shared, int viaMainThread) {
    const FormatTable* table = GetD3D11FormatTable();
    int role = FormatRoleOfIndex(shared->formatIndex);
    // A negative role would index outside the table, so it becomes the unknown format and ends in
    // the error below.
    DXGI_FORMAT format = role >= 0 ? table->role[role] : DXGI_FORMAT_UNKNOWN;
    if (format == DXGI_FORMAT_UNKNOWN) {
        LogText(u"指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
        return -1;
    }
    const FormatDescription& d = shared->formatDesc;
    const int faces = d.cubeMap ? 6 : 1;
    UINT samples = static_cast<UINT>(shared->multisampleCount > 1 ? shared->multisampleCount : 1);
    UINT quality = static_cast<UINT>(shared->multisampleQuality);
    // Count and quality are passed by address, so the check can replace the requested values with
    // others.
    if (d.drawable && samples > 1 && !d.cubeMap) D3D11Device_CheckMultisample(format, &samples, &quality, viaMainThread);
    if (d.cubeMap) samples = 1;   // a cube map has no multisampled form
    if (samples <= 1) quality = 0;
    // Written back so that the shared image describes the textures really made, not the ones asked
    // for: a request for 4 samples on a cube map is stored as 1 with quality 0.
    shared->multisampleCount = static_cast<int>(samples);
    shared->multisampleQuality = static_cast<int>(quality);
    const bool multisampled = d.drawable && samples > 1;

    for (int t = 0; t < shared->tileCount; ++t) {
        TextureTile& tile = shared->tiles[t];
        // Zeroed memory matters here: each pointer not yet filled reads as null. The record is
        // attached to the tile at once, so ReleaseTileTextures can reach whatever was made before
        // a failure.
        auto* tex = static_cast<TileTextures*>(QV_CALLOC(sizeof(TileTextures)));
        if (!tex) return -1;
        tile.textures = tex;
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = static_cast<UINT>(tile.textureWidth);
        desc.Height = static_cast<UINT>(tile.textureHeight);
        desc.MipLevels = static_cast<UINT>(shared->mipLevels);
        desc.ArraySize = static_cast<UINT>(faces);
        desc.Format = format;
        // Default usage allows the later UpdateSubresource calls by which TransferToShared fills
        // the texture; no initial data is given here.
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.MiscFlags = d.cubeMap ? D3D11_RESOURCE_MISC_TEXTURECUBE : 0;
        // A multisampled image has two textures: this one is drawn to, the plain one below is what
        // the shader view reads. D3D11 allows a multisampled texture one mip level only, so
        // mipLevels has to be 1 on this path.
        if (multisampled) {
            desc.SampleDesc = {samples, quality};
            desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
            if (FAILED(D3D11Device_CreateTexture2D(&desc, nullptr, &tex->multisampleTexture, viaMainThread))) {
                // Set back to null on failure so that the release code does not take a leftover
                // value for a live object.
                tex->multisampleTexture = nullptr;
                LogText(u"マルチサンプルテクスチャの作成に失敗しました\n");
                return -1;
            }
        }
        // The description is reused, so the sample count has to return to one for the plain
        // texture, which exists in both cases.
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
                        // One mip level and one array slice per view, so that a single cube face
                        // can be drawn to.
                        rt.Texture2DArray = {static_cast<UINT>(level), static_cast<UINT>(face), 1};
                    } else if (multisampled) {
                        rt.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DMS;
                    } else {
                        rt.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
                        rt.Texture2D.MipSlice = static_cast<UINT>(level);
                    }
                    ID3D11Texture2D* target = multisampled ? tex->multisampleTexture : tex->texture;
                    // Same order as D3D11 subresources, level by level within a face: with 4 mip
                    // levels, face 2 level 1 is entry 2 * 4 + 1 = 9.
                    ID3D11RenderTargetView*& view = tex->targets[face * shared->mipLevels + level];
                    if (FAILED(D3D11Device_CreateRenderTargetView(target, &rt, &view, viaMainThread))) {
                        view = nullptr;
                        LogFormat(u"テクスチャ用レンダーターゲットビューの作成に失敗しました  Format:%d  SizeX:%d  SizeY:%d \n",
                                  static_cast<int>(format), tile.textureWidth, tile.textureHeight);
                        return -1;
                    }
                }
            // Multisampled targets get a depth texture of their own even without hasDepthBuffer.
            if (multisampled || shared->hasDepthBuffer) {
                D3D11_TEXTURE2D_DESC depth = desc;
                // The copy still carries the cube map's six slices and cube flag. One slice
                // without the flag is enough, since the faces share the depth texture.
                depth.ArraySize = 1;
                depth.MiscFlags = 0;
                depth.Format = table->depthTexture[shared->depthBitsIndex];
                // desc was set back to one sample above, so the count is restored here: D3D11
                // requires depth and colour targets bound together to have equal sample counts.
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
                // One view per mip level, so that the depth has the same size as the target of
                // that level.
                for (int level = 0; level < shared->mipLevels; ++level) {
                    D3D11_DEPTH_STENCIL_VIEW_DESC ds{};
                    // Texture and view take their formats from two tables with the same index; an
                    // entry changed in one must stay compatible with the other.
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
        // The view is made on the plain texture, never on the multisampled one, and covers every
        // mip level from 0.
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
            // D3D11 leaves a texture made without initial data undefined, so each target starts as
            // transparent black.
            const float clear[4] = {0, 0, 0, 0};
            for (int i = 0; i < faces * shared->mipLevels; ++i)
                D3D11Context_ClearRenderTargetView(tex->targets[i], clear, viaMainThread);
            // Depth starts at 1.0, the far end of the range. The flag names depth only, so stencil
            // bits are not touched.
            if (tex->depthViews)
                for (int level = 0; level < shared->mipLevels; ++level)
                    D3D11Context_ClearDepthStencilView(tex->depthViews[level], D3D11_CLEAR_DEPTH, 1.0f, 0, viaMainThread);
        }
    }
    // Reached only when every tile has its textures and views; any failure has already returned
    // -1.
    return 0;
}
