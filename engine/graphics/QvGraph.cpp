// Graphs: the handle type, the creation settings, the shared pixel store and its draw
// information, derived graphs and deletion. Formats, textures, transfer, creation from images
// and reloading live in the QvGraph*.cpp files beside this one.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"
#include "engine/window/QvWindowEngine.h"

namespace {

// The one instance has static storage, so it starts zeroed: the settings count as not ready, and
// ConversionBuffer begins from a null buffer of size 0.
struct GraphState {
    GraphCreateParams settings;
    // Set by the first call of Settings(). TerminateGraphHandles leaves it alone, so chosen
    // settings outlast an end and a new start of the handle types.
    int settingsReady;
    uint8_t* conversion;          // shared conversion buffer, grown on demand, never shrunk
    size_t conversionSize;
    // Holds each type that InitializeGraphHandles registered itself, and 0 for one that was
    // already set up elsewhere. Only nonzero entries are ended again.
    int registeredTypes[6];
};
GraphState g_Graph;
}  // namespace

// Clearing the whole structure first turns every setting not named here off or to 0, which for
// maxTextureSize means the device's own limit. depthBits matters only once drawableDepth is
// switched on.
void DefaultSettings(GraphCreateParams& p) {
    std::memset(&p, 0, sizeof p);
    p.transColour = 0x000000;
    p.alphaTestForOpaque = 1;
    p.mipLevels = 0;
    p.depthBits = 16;
}

// Fills in the defaults on first use, so no start call has to come before the setters. The
// reference is to the live settings: writing through it changes later graphs, so callers that need
// one-off values copy the structure first.
GraphCreateParams& Settings() {
    if (!g_Graph.settingsReady) {
        DefaultSettings(g_Graph.settings);
        g_Graph.settingsReady = 1;
    }
    return g_Graph.settings;
}

int ScreenColourBits() {
    int bits = GetScreenSettings().colorBits;
    return bits > 0 ? bits : 16;
}

// A request that fits returns the existing buffer: after 2000 bytes, a request for 400 gets the
// same pointer. Growing may move the block, so a pointer from an earlier call must not be used
// after a later one. The fields change only after the allocation succeeded, so a failure keeps the
// old buffer and its size in step.
uint8_t* ConversionBuffer(size_t size) {
    if (size <= g_Graph.conversionSize) return g_Graph.conversion;
    void* grown = QV_REALLOC(g_Graph.conversion, size);
    if (!grown) return nullptr;
    g_Graph.conversion = static_cast<uint8_t*>(grown);
    g_Graph.conversionSize = size;
    return g_Graph.conversion;
}

// The first property that describes the format decides, in the order block format, channel count,
// alpha mask, palette. The later ones are then not looked at.
bool ImageHasAlpha(const BASEIMAGE* image) {
    const COLORFORMAT& f = image->format;
    if (f.blockFormat) return f.blockFormat != 1;
    if (f.channels) return f.channels == 4;
    if (f.alphaMask) return true;
    // Only a partly transparent palette entry counts as alpha. Entries of 0 and 255 alone give
    // false, while a single entry of 128 gives true. The limit of 256 keeps the loop inside an
    // 8-bit palette if paletteMax is larger.
    if (f.paletteMax >= 0 && f.bitsPerPixel <= 8) {
        for (int i = 0; i <= f.paletteMax && i < 256; ++i)
            if (f.palette[i].alpha != 0 && f.palette[i].alpha != 255) return true;
    }
    return false;
}

// ============================================================================================
// creation settings
// ============================================================================================
GraphCreateParams CurrentGraphCreateParams() { return Settings(); }

int SetGraphTransColour(int red, int green, int blue) {
    // On an 8-bit screen the call is accepted but changes nothing.
    if (ScreenColourBits() == 8) return 0;
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    // Each component is clamped first so that it cannot spill into its neighbour: (300, -5, 16)
    // becomes (255, 0, 16) and is stored as 0xFF0010.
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
int GetDeviceMaxTextureSize() { return IsD3D11DeviceValid() ? GetD3D11MaxTextureSize() : 0; }
// A size above the device's limit is accepted here, because PlanGraph lowers it to that limit when
// a graph is made.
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
    // The depth is checked even when the buffer is being switched off, so a call with on = 0 still
    // needs 16, 24 or 32 bits or it changes nothing.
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
// Zero bits pass with either number kind, since the size is then chosen elsewhere. Otherwise 16
// bits suit both kinds, 8 only integers and 32 only floating point: (2, 16, 1) passes, (4, 8, 1)
// and any three-channel layout fail.
bool ValidChannelFormat(int channels, int bitsPerChannel, int floatingPoint) {
    if (channels != 0 && channels != 1 && channels != 2 && channels != 4) return false;
    if (bitsPerChannel == 0) return true;
    return floatingPoint ? bitsPerChannel == 16 || bitsPerChannel == 32 : bitsPerChannel == 8 || bitsPerChannel == 16;
}
}  // namespace

int SetGraphChannelFormat(int channels, int bitsPerChannel, int floatingPoint) {
    if (!ValidChannelFormat(channels, bitsPerChannel, floatingPoint)) return -1;
    GraphCreateParams& p = Settings();
    // Four channels are stored as 0, the default, so both ways of asking for them read the same
    // later.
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
// draw information
// ============================================================================================
int BuildDrawInfo(int handle) {
    // Works in two passes over the tiles. The first only counts those the graph overlaps, so that
    // the record can be grown once; the second repeats the same tests and fills the entries. Both
    // passes must keep identical conditions, or entries would run past the space reserved.
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    if (!g) return -1;
    SharedImage* shared = g->sharedImage;
    int count = 0;
    for (int t = 0; t < shared->tileCount; ++t) {
        const TextureTile& tile = shared->tiles[t];
        // Intersects the tile's used area with the graph's rectangle, both in shared image
        // coordinates. For a tile at x = 256 using 100 columns and a graph at 300 that is 40 wide,
        // left is 300 and right is min(356, 340) = 340.
        float left = tile.x > g->xF ? static_cast<float>(tile.x) : g->xF;
        float right = static_cast<float>(tile.x + tile.usedWidth) < g->xF + g->widthF
                          ? static_cast<float>(tile.x + tile.usedWidth) : g->xF + g->widthF;
        float top = tile.y > g->yF ? static_cast<float>(tile.y) : g->yF;
        float bottom = static_cast<float>(tile.y + tile.usedHeight) < g->yF + g->heightF
                           ? static_cast<float>(tile.y + tile.usedHeight) : g->yF + g->heightF;
        // The comparison is strict, so a tile that merely touches the graph's edge gets no entry.
        if (right > left && bottom > top) ++count;
    }
    if (count == 0) {
        LogText(u"テクスチャ描画情報の作成に失敗しました\n");
        return -1;
    }
    if (count > 4) {
        // The record itself has room for four entries, so only the excess is added: six tiles need
        // space for two more.
        int size = static_cast<int>(sizeof(GraphRecord) + sizeof(TileDrawInfo) * (count - 4));
        if (ResizeHandleRecord(handle, size) != 0) {
            LogText(u"画像描画情報格納用メモリの確保に失敗しました\n");
            return -1;
        }
        // Resizing may move the record, which makes the old pointer stale. The shared image is a
        // separate allocation, so `shared` stays valid.
        g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    }
    // Starting from zero lets the function run again on the same graph, replacing the old entries.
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
        // Points into the shared image, so the entry is good only as long as that image lives. The
        // graph's own reference to it guarantees this.
        info.tile = &tile;
        // The destination is measured from the graph's corner and the source from the tile's. In
        // the example of a tile at 256 and a graph at 300, destXF is 0 and sourceXF is 44.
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
            // An end of 84.5 becomes 85, while 84.005 is within the tolerance for rounding errors
            // and stays. Only the texture coordinate is widened; the drawn size keeps its
            // fraction. The limit stops the result from passing the texture's edge, so the
            // coordinate never exceeds 1.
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
        // The corners go upper left, upper right, lower left, lower right.
        info.vertex[0] = {x1, y1, u1, v1};
        info.vertex[1] = {x2, y1, u2, v1};
        info.vertex[2] = {x1, y2, u1, v2};
        info.vertex[3] = {x2, y2, u2, v2};
        // Marks the corners on or above the diagonal from the graph's lower left to its upper
        // right. In a 100 x 50 graph the point (50, 25) lies on the line and counts, while (100,
        // 50) does not. widthF cannot be zero here, because a tile overlapped the graph.
        for (int i = 0; i < 4; ++i)
            info.onUpperLeftSide[i] = info.vertex[i].y <= g->heightF - info.vertex[i].x * g->heightF / g->widthF;
    }
    return 0;
}

// Drops one reference and frees the contents with the last one. The caller's pointer is cleared
// either way, so it cannot be released twice through the same variable. Null is accepted.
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

// Registered as the clean-up callback of graph handles. Several graphs may share one image, so the
// textures go only with the last reference. The image pointer can be null, as for a handle deleted
// before its pixels were attached.
int GraphTerm(HandleInfo* record) {
    auto* g = reinterpret_cast<GraphRecord*>(record);
    ForgetGraphAsDrawTarget(record->handle);
    SharedImage* shared = g->sharedImage;
    if (shared && --shared->refCount <= 0) {
        // -1 means no linked handle, and any other value is deleted along with the image.
        if (shared->linkedHandle != -1) DeleteHandle(shared->linkedHandle);
        // The flush comes before the textures are released, so that vertices still waiting to be
        // drawn do not lose them.
        if (HasD3D11Device()) FlushStandardVertices(-1);
        ReleaseTileTextures(shared);
        QV_FREE(shared);
    }
    g->sharedImage = nullptr;
    ReleaseRestoreInfo(g->restoreInfo);
    // The flag is written through a stored pointer, so the caller's int must outlive the graph or
    // be taken back with a null.
    if (g->deletedNotify) *g->deletedNotify = 1;
    return 0;
}

// Frees the image whatever its reference count says, so it is meant only for one that no graph
// refers to yet. GraphTerm handles attached images.
void FreeSharedImage(SharedImage* shared) {
    if (!shared) return;
    ReleaseTileTextures(shared);
    QV_FREE(shared);
}

// Format and texture tiles of a graph, decided before anything is allocated.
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
    const int deviceMaximum = GetD3D11MaxTextureSize();
    // The setting can only lower the limit: 0 uses the device's, 2048 on a device that takes 4096
    // gives 2048, and 8192 there gives 4096.
    int maximum = p.maxTextureSize > 0 ? p.maxTextureSize : deviceMaximum;
    if (maximum > deviceMaximum) maximum = deviceMaximum;
    int block = plan->desc.blockKind != 0;
    // Splits each axis on its own into texture sizes, at most kMaxTilesPerAxis of them. A count of
    // 0 reports that the side cannot be covered.
    plan->columnCount = SplitTextureSizes(width, maximum, block, plan->columns, kMaxTilesPerAxis);
    plan->rowCount = SplitTextureSizes(height, maximum, block, plan->rows, kMaxTilesPerAxis);
    if (plan->columnCount == 0 || plan->rowCount == 0) {
        LogFormat(u"グラフィックのサイズが大きすぎます  SizeX:%d  SizeY:%d\n", width, height);
        return -1;
    }
    // A drawable graph must be a single tile, because GetGraphRenderTarget hands out the target of
    // the first tile alone.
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
    // SharedImage already contains one tile, hence the minus one: three columns by two rows need
    // five more. PlanGraph refuses zero counts, so tileCount is at least 1.
    auto* shared = static_cast<SharedImage*>(QV_CALLOC(sizeof(SharedImage) + sizeof(TextureTile) * (tileCount - 1)));
    if (!shared) {
        LogText(u"グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
        return -1;
    }
    // This first reference belongs to the graph the image gets attached to. Derived graphs add
    // their own.
    shared->refCount = 1;
    shared->formatIndex = plan.formatIndex;
    shared->formatDesc = plan.desc;
    shared->transColour = p.transColour;
    shared->imageWidth = width;
    shared->imageHeight = height;
    // Must be set explicitly: GraphTerm would take a 0 for a linked handle and try to delete it.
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
            // Tiles are stored row by row, and x and y add up the texture sizes already placed.
            TextureTile& tile = shared->tiles[r * plan.columnCount + c];
            tile.x = x;
            tile.y = y;
            tile.textureWidth = plan.columns[c];
            tile.textureHeight = plan.rows[r];
            // The last tile in a row may be larger than what is left of the image. A width of 300
            // in columns of 256 and 64 gives a second tile at x = 256 that uses 44 of its 64
            // texels.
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
    // The image is attached before the draw information is built, so that deleting the handle
    // after a failure there also releases the image.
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
        // BuildSharedImage has already freed its image when it fails on the main thread, so only
        // the handle is left to remove.
        DeleteHandle(handle);
        return -1;
    }
    if (AttachSharedImage(handle, shared) != 0) {
        // The graph owns the image by now, and deleting the handle frees both through GraphTerm.
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

// ============================================================================================
// public functions
// ============================================================================================
GraphRecord* LookUpGraph(int graph) {
    // The gate for most calls here: it refuses other handle types, graphs still loading and graphs
    // without pixels. A non-null result therefore has a shared image, which callers use without a
    // check. The pointer must be looked up again after anything that creates handles or resizes
    // records.
    if (((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return nullptr;
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(graph));
    if (!g || g->header.asyncLoadCount > 0 || !g->sharedImage) return nullptr;
    return g;
}

void RefreshMovieGraphs(const int* graphs, int count) {
    for (int i = 0; graphs && i < count; ++i) {
        const GraphRecord* g = LookUpGraph(graphs[i]);
        if (g && g->sharedImage->linkedHandle != -1) CallRefreshMovie(g->sharedImage->linkedHandle);
    }
}

namespace {
// LoadGraph made on this thread whatever the asynchronous-load setting says.
int LoadGraphAtOnce(const char16_t* path) {
    BASEIMAGE image{};
    if (LoadBaseImage(path, nullptr, 0, 0, 0, 0, &image) != 0) {
        // Not an image: perhaps a movie.
        const int movieGraph = CallOpenMovieForGraph(path, -1);
        if (movieGraph == -1) LogFormat(u"Image File Load Error : %s\n", path);
        return movieGraph;
    }
    int handle = GraphFromImages(&image, nullptr);
    // GraphFromImages has finished with the decoded image by now, so it is freed before the result
    // is checked and neither path leaks it.
    FreeBaseImage(&image);
    if (handle == -1) return -1;
    // Recorded only once the graph exists. A null result here does not fail the load; the graph is
    // then merely without a source to reload from.
    reinterpret_cast<GraphRecord*>(LookUpHandle(handle))->restoreInfo = FileRestoreInfo(path);
    return handle;
}
}  // namespace

int LoadGraph(const char16_t* path) {
    if (!path) return -1;
    if (UseAsyncLoad()) {
        // The restore information doubles as the loading thread's input, so the load cannot be
        // queued without it.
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
    // Unlike LoadGraph, data that is no image ends here; there is no second try as a movie.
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
    // An unsuitable alpha image does not fail the call, because the result of UsableAlpha is used
    // in its place. TransferImageToGraph is stricter and returns -1.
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
    // Works on a copy, so the forced values below do not carry over to later graphs.
    GraphCreateParams p = Settings();
    p.drawable = 0;
    p.want32BitAlpha = 1;
    return AllocateGraph(p, width, height, UseAsyncLoad());
}

int MakeScreen(int width, int height, int withAlpha) {
    GraphCreateParams p = Settings();
    p.drawable = 1;
    // The argument takes the place of the SetDrawableGraphAlpha setting for this screen. Depth
    // buffer and multisampling still come from the settings.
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
    // The rectangle is relative to the source graph, even when that is itself derived, and may
    // reach its edge: in a source 100 wide, x = 60 with width 40 fits and x = 61 does not.
    if (width < 1 || height < 1 || x < 0 || y < 0 || x + width > source->width || y + height > source->height) {
        LogFormat(u"派生グラフィックの矩形が元のグラフィックの外にあります  x:%d y:%d w:%d h:%d\n", x, y, width, height);
        return -1;
    }
    int handle = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    if (handle == -1) return -1;
    source = LookUpGraph(sourceGraph);   // the table may have moved records
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    g->sharedImage = source->sharedImage;
    // No pixels are copied. The added reference keeps them alive after the source is deleted, and
    // it is taken before anything below can fail, so that DeleteHandle gives it back correctly.
    g->sharedImage->refCount++;
    g->restoreInfo = source->restoreInfo;
    if (g->restoreInfo) g->restoreInfo->refCount++;
    // Positions are kept relative to the shared image, so offsets add up: 20 inside a source that
    // starts at 100 gives 120.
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
    // count may be smaller than the grid, in which case only the first cells are wanted.
    if (!handles || count < 1 || across < 1 || down < 1 || cellWidth < 1 || cellHeight < 1 || count > across * down)
        return -1;
    // The cells are cut from the loaded image, so it is loaded at once.
    if (!path) return -1;
    int whole = LoadGraphAtOnce(path);
    if (whole == -1) return -1;
    // The zeros matter if the size cannot be read: any grid is then larger than the image, so the
    // check below releases the graph and fails.
    int width = 0, height = 0;
    GetGraphSize(whole, &width, &height);
    // Multiplying in 64 bits keeps large grids from wrapping round to a size that seems to fit.
    // The image may be larger than the grid, but not smaller: five cells of 100 do not fit in 480.
    if (static_cast<int64_t>(across) * cellWidth > width || static_cast<int64_t>(down) * cellHeight > height) {
        LogText(u"分割数と分割サイズが画像の大きさを超えています\n");
        ReleaseGraph(whole);
        return -1;
    }
    const int result = CutGraphIntoCells(whole, count, across, cellWidth, cellHeight, handles);
    ReleaseGraph(whole);   // the cells keep the pixels
    return result;
}

int TransferImageToGraph(const BASEIMAGE* image, const BASEIMAGE* alphaImage, int x, int y, int graph,
                         int useTransColour) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g) return -1;
    if (!ValidImage(image)) return -1;
    if (alphaImage && UsableAlpha(image, alphaImage) != alphaImage) return -1;
    // Refuses only an image that misses the graph completely. One 30 wide at x = -10 still covers
    // 20 columns and passes; at x = -30 nothing is left.
    if (x >= g->width || y >= g->height || x + image->width <= 0 || y + image->height <= 0) return -1;
    g->lastTransferX = x;
    g->lastTransferY = y;
    // Left, top, right and bottom in shared image coordinates. Without this limit, a transfer into
    // a derived graph would spill over pixels that belong to its neighbours.
    const int clip[4] = {g->x, g->y, g->x + g->width, g->y + g->height};
    if (TransferToShared(g->sharedImage, image, alphaImage, g->x + x, g->y + y, clip, useTransColour, 0) != 0)
        return -1;
    // A movie's graph gets its frame from the movie again after a reload; a copy of every frame
    // shown would cost as much as showing it.
    if (g->sharedImage->linkedHandle != -1) return 0;
    // A reload brings back what was transferred last, where it went.
    GraphRestoreInfo* info = ImageRestoreInfo(image, alphaImage);
    if (info) {
        // Position and clip are stored in shared image coordinates, as they were passed to
        // TransferToShared above.
        info->imageX = g->x + x;
        info->imageY = g->y + y;
        for (int i = 0; i < 4; ++i) info->clip[i] = clip[i];
    }
    // Gives up only this graph's reference, so graphs derived earlier keep the old information. If
    // the copy could not be made, info is null and the graph is left without a reload source.
    ReleaseRestoreInfo(g->restoreInfo);
    g->restoreInfo = info;
    return 0;
}

int ReleaseGraph(int graph) {
    if (((graph >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_GRAPH) return -1;
    // Does not go through LookUpGraph, so a graph that is still loading can be deleted too.
    return DeleteHandle(graph);
}

int ReleaseAllGraphs() {
    DeleteAllHandles(HANDLETYPE_GRAPH, nullptr);
    return 0;
}

int SetGraphDeletedNotify(int graph, int* flag) {
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(graph));
    // The type must match before the flag is stored: the other types registered here have records
    // of only a HandleInfo, with no such field.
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
    // Gives 0 before the graph type is initialised, so it may be called at any time.
    return manager && manager->initialised ? manager->liveCount : 0;
}

int GetGraphRenderTarget(int graph, ID3D11Texture2D** texture, ID3D11RenderTargetView** view,
                         ID3D11DepthStencilView** depth) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g || !g->sharedImage->formatDesc.drawable) return -1;
    // The first tile is the whole graph, since PlanGraph refuses drawable graphs of more than one
    // texture.
    TileTextures* tex = g->sharedImage->tiles[0].textures;
    if (!tex || !tex->targets) return -1;
    // With multisampling, drawing goes to the multisampled texture, so that one is returned. No
    // reference is added to any of the three objects, so the caller must not release them, and
    // they last only as long as the graph's image.
    if (texture) *texture = tex->multisampleTexture ? tex->multisampleTexture : tex->texture;
    if (view) *view = tex->targets[0];
    if (depth) *depth = tex->depthViews ? tex->depthViews[0] : nullptr;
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
        // Cleared before the check, so a type skipped below stays 0 and TerminateGraphHandles
        // leaves it to its owner.
        g_Graph.registeredTypes[i] = 0;
        if (manager && manager->initialised) continue;   // set up by its own subsystem
        // On failure the types registered so far stay recorded, so TerminateGraphHandles can still
        // undo them.
        if (InitializeHandleType(types[i].type, types[i].recordSize, types[i].maxCount, nullptr, types[i].term,
                                 types[i].name) != 0)
            return -1;
        g_Graph.registeredTypes[i] = types[i].type;
    }
    return 0;
}

int TerminateGraphHandles() {
    // Ends the types in the reverse of their registration order. Clearing each entry makes a
    // second call harmless.
    for (int i = 5; i >= 0; --i)
        if (g_Graph.registeredTypes[i]) {
            TerminateHandleType(g_Graph.registeredTypes[i]);
            g_Graph.registeredTypes[i] = 0;
        }
    if (g_Graph.conversion) QV_FREE(g_Graph.conversion);
    // Pointer and size must be reset together: with the old size left, ConversionBuffer would
    // answer a small request after a restart with null instead of allocating.
    g_Graph.conversion = nullptr;
    g_Graph.conversionSize = 0;
    return 0;
}
