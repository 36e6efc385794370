// Private to the graphics front end: the graph record, its shared pixel store and the texture
// tiles behind it, and the helpers the drawing code uses.
#pragma once
#include "engine/core/QvHandle.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"

// ============================================================================================
// records
// ============================================================================================
struct TileTextures {
    ID3D11Texture2D* multisampleTexture;
    ID3D11Texture2D* texture;
    ID3D11ShaderResourceView* view;
    ID3D11RenderTargetView** targets;        // one per face and mip level (drawable graphs)
    ID3D11Texture2D* depthTexture;
    ID3D11DepthStencilView** depthViews;     // one per mip level
};

struct TextureTile {
    TileTextures* textures;
    int x, y;                 // position inside the image
    int usedWidth, usedHeight;
    int textureWidth, textureHeight;
};

struct TileVertex {
    float x, y, u, v;
};

struct TileDrawInfo {
    int destX, destY;
    float destXF, destYF;
    int sourceX, sourceY;
    float sourceXF, sourceYF;
    int width, height;
    float widthF, heightF;
    TileVertex vertex[4];     // top-left, top-right, bottom-left, bottom-right
    int onUpperLeftSide[4];
    TextureTile* tile;
};

// 19 bytes from which the format index is derived (0 = no).
struct FormatDescription {
    uint8_t hardware, alpha, drawable, cubeMap, blockKind, mipLevels, alphaTest, floatingPoint, colourBits,
        channels, channelBits, multisampleCount, multisampleQuality;
    uint8_t reserved[6];
};
static_assert(sizeof(FormatDescription) == 19, "the format description is 19 bytes");

struct SharedImage {
    int refCount;
    int formatIndex;
    FormatDescription formatDesc;
    uint32_t transColour;
    int imageWidth, imageHeight;
    int hasDepthBuffer, depthBitsIndex;
    int restored;
    int linkedHandle;
    int mipLevels;
    int multisampleCount, multisampleQuality;
    int tileCount;
    TextureTile tiles[1];     // tileCount entries
};

enum GraphSourceKind : int { GRAPH_SOURCE_NONE, GRAPH_SOURCE_FILE, GRAPH_SOURCE_MEMORY, GRAPH_SOURCE_IMAGE };

// Where a graph's pixels came from; the source is kept as a copy so that a reload never reads
// memory the caller has since freed.
struct GraphRestoreInfo {
    int refCount;
    int kind;
    char16_t* path;
    void* memory;
    int64_t memorySize;
    BASEIMAGE image, alphaImage;
    int hasImage, hasAlphaImage;
    int imageX, imageY;       // where a transferred image went in the shared image,
    int clip[4];              // cut to this rectangle (x1, y1, x2, y2); the whole image when loaded
};

struct GraphCreateParams {
    uint32_t transColour;
    int colourBits;
    int floatingPoint, channels, channelBits;
    int alphaTestForOpaque;
    int cubeMap;
    int want32BitAlpha;
    int drawable, drawableAlpha, drawableFloat, drawableChannels, drawableChannelBits, drawableMipLevels;
    int drawableDepth, depthBits;
    int multisampleCount, multisampleQuality;
    int mipLevels;
    int maxTextureSize;
    int userTexture;
    int opaque;               // an empty graph whose pixels will have no alpha (a movie's)
};

struct GraphRecord {
    HandleInfo header;
    int* deletedNotify;
    GraphRestoreInfo* restoreInfo;
    int lastTransferX, lastTransferY;
    SharedImage* sharedImage;
    int x, y;
    float xF, yF;
    int width, height;
    float widthF, heightF;
    int deleteOnRestore;
    int drawInfoCount;
    TileDrawInfo drawInfo[4];   // grows past four through ResizeHandleRecord
};

// ============================================================================================
// helpers shared with the drawing code
// ============================================================================================
// The record of a valid graph that is not loading, or null.
GraphRecord* LookUpGraph(int graph);
// Before a draw samples graphs: each of the `count` graphs that shows a movie takes the frame
// that is due (queued 2D draws are sent first). Entries that are not graphs are passed over.
void RefreshMovieGraphs(const int* graphs, int count);
// Format index of a description (see the table in QvGraph.cpp), -1 when none applies.
int FormatIndexOfDescription(const FormatDescription& desc);
// The format role of an index, -1 for indices without a Direct3D 11 format.
int FormatRoleOfIndex(int index);
// 1 when the index stores an alpha channel, 2 when it is an alpha-test format, else 0.
int FormatIndexAlphaKind(int index);
// Tile lengths along one axis; returns their number (at most `capacity`), 0 for a length
// below 1.
int SplitTextureSizes(int length, int maximum, int blockCompressed, int* sizes, int capacity);
// Current creation settings.
GraphCreateParams CurrentGraphCreateParams();
// From a loading thread: an image file decoded into a graph on that thread, its device work
// done by the main thread (which the caller waits for). The graph is ready when this returns.
// Returns the handle, or -1 (logged as LoadGraph does) when the file does not decode, the graph
// cannot be made or the caller is no loading thread.
int LoadGraphOnLoadingThread(const char16_t* path);
// From a loading thread: CreateGraphFromBaseImage made there, ready when this returns. Returns
// the handle, or -1 for an unusable image, a graph that cannot be made or a caller that is no
// loading thread.
int CreateGraphFromBaseImageOnLoadingThread(const BASEIMAGE* image, const BASEIMAGE* alphaImage);
// A new graph of width x height with the given settings (empty, or a drawable screen with
// params.drawable). With viaAsyncLoad the textures are made by a loading thread and the handle
// is returned at once, still loading. Returns the handle, or -1 (logged) for sizes or settings
// no graph can have.
int AllocateGraph(const GraphCreateParams& params, int width, int height, int viaAsyncLoad);
// Sizes and formats the textures of `handle` (a graph without pixels yet) for an image and
// its optional alpha image, as a graph made from them would have, and makes them (main
// thread). Returns 0, or -1 (logged) for an unusable image or a graph that cannot be made;
// whatever was made then belongs to the handle, which the caller deletes.
int BuildGraphForImage(const GraphCreateParams& params, int handle, const BASEIMAGE* image, const BASEIMAGE* alphaImage);
// Cuts `count` cells of cellWidth x cellHeight (across a row, row by row) from a ready graph
// into `handles`, each sharing its pixels. Returns 0, or -1 with no cell kept.
int CutGraphIntoCells(int whole, int count, int across, int cellWidth, int cellHeight, int* handles);
// A drawable graph's first render-target view and texture (null when it is not drawable).
int GetGraphRenderTarget(int graph, ID3D11Texture2D** texture, ID3D11RenderTargetView** view,
                         ID3D11DepthStencilView** depth);
// The draw screen's notice that a graph is going away (reselects the front screen when the
// graph is the target).
void ForgetGraphAsDrawTarget(int graph);
