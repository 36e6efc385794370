// Private to the graphics front end: the graph record, its shared pixel store and the texture
// tiles behind it, and the helpers the drawing code uses.
#pragma once
#include "engine/core/QvHandle.h"
#include "engine/graphics/QvGraphicsEngine.h"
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
// The registered calls up (QvGraphicsEngine.h); each does nothing (returns 0, or -1 for the
// movie opening) when none was registered.
int CallOpenMovieForGraph(const char16_t* path, int graph);
void CallRefreshMovie(int movieHandle);
void CallShowMovieFrameAgain(int movieHandle);
int CallReleaseModels();
int CallReleaseFontGraphics();
int CallReinitializeFonts();
int CallOnScreenLogEnabled();
int CallDrawOnScreenLog(int screenWidth, int screenHeight);

// ============================================================================================
// shared by the graph files (QvGraph.cpp, QvGraphFormats.cpp, QvGraphTextures.cpp,
// QvGraphTransfer.cpp, QvGraphCreate.cpp, QvGraphRestore.cpp)
// ============================================================================================
constexpr int kMaxTilesPerAxis = 64;

// A graph's format and its split into texture tiles, chosen before anything is made.
struct GraphPlan {
    FormatDescription desc;
    int formatIndex;
    int columns[kMaxTilesPerAxis], rows[kMaxTilesPerAxis];
    int columnCount, rowCount;
};

// The creation settings later graphs are made with (defaults on first use).
GraphCreateParams& Settings();
// The screen's colour depth (16 before one was set).
int ScreenColourBits();
// The shared conversion buffer grown to at least `size` bytes (null when memory runs out).
uint8_t* ConversionBuffer(size_t size);
// Whether the image carries alpha other than fully opaque.
bool ImageHasAlpha(const BASEIMAGE* image);
// Description of a graph made from `image` (null for empty and drawable graphs).
FormatDescription DescribeGraph(const GraphCreateParams& p, const BASEIMAGE* image, int hasAlphaImage, int width,
                                int height);
// Creates the textures of every tile; with viaMainThread (a loading thread) each device call is
// made by the main thread. Partly made textures are left for ReleaseTileTextures.
int CreateTileTextures(SharedImage* shared, int viaMainThread);
// Releases every tile's textures (the tiles stay).
void ReleaseTileTextures(SharedImage* shared);
// Drops one reference to the restore information and clears the pointer.
void ReleaseRestoreInfo(GraphRestoreInfo*& info);
// Frees a shared image with its textures and tiles (null is ignored).
void FreeSharedImage(SharedImage* shared);
// Plans a graph of width x height for `image` (null: empty graph or drawable screen). Returns
// 0, or -1 (logged) when no graph of that size and kind can be made.
int PlanGraph(const GraphCreateParams& p, int width, int height, const BASEIMAGE* image, int hasAlphaImage,
              GraphPlan* plan);
// Makes the shared image of a planned graph with its textures into *out. With viaMainThread (a
// loading thread) the device work is done by the main thread. Returns 0, or -1 (logged); *out
// is then null, or, from a loading thread, the partly made image for the main thread to free.
int BuildSharedImage(const GraphCreateParams& p, int width, int height, const GraphPlan& plan, int viaMainThread,
                     SharedImage** out);
// Gives a graph handle its shared image (main thread). Returns 0, or -1 when the draw
// information cannot be built; the image then belongs to the graph, which the caller deletes.
int AttachSharedImage(int handle, SharedImage* shared);
// A new graph handle for a planned graph, made at once (main thread).
int CreatePlannedGraph(const GraphCreateParams& p, int width, int height, const GraphPlan& plan);
// Copies `image` into the shared image with its top-left at (imageX, imageY), limited to the
// rectangle clip (x1, y1, x2, y2 in image coordinates). A cube-map image fills each face from
// its own face, any other image fills every face. From a loading thread (viaMainThread) the
// conversion buffer is this call's own and the uploads are made by the main thread.
int TransferToShared(SharedImage* shared, const BASEIMAGE* image, const BASEIMAGE* alpha, int imageX, int imageY,
                     const int clip[4], int useTransColour, int viaMainThread);
// Whether the image has pixels, a size and a format a graph can be made from.
bool ValidImage(const BASEIMAGE* image);
// The alpha image that may go with `image` (null when it is unusable).
const BASEIMAGE* UsableAlpha(const BASEIMAGE* image, const BASEIMAGE* alpha);
// A graph for a decoded image pair, filled with it (main thread).
int GraphFromImages(const BASEIMAGE* image, const BASEIMAGE* alpha);
// Decodes the images a restore information names into image (and alpha); 0 or -1.
int LoadSourceImages(const GraphRestoreInfo* info, BASEIMAGE* image, BASEIMAGE* alpha, int* hasAlpha);
// Logs that the source of a restore information could not be decoded.
void LogSourceLoadFailure(const GraphRestoreInfo* info);
// Restore information keeping copies of an image pair (null when memory runs out).
GraphRestoreInfo* ImageRestoreInfo(const BASEIMAGE* image, const BASEIMAGE* alpha);
// Restore information naming a file (null when memory runs out).
GraphRestoreInfo* FileRestoreInfo(const char16_t* path);
// Restore information keeping a copy of an encoded image in memory (null when memory runs out).
GraphRestoreInfo* MemoryRestoreInfo(const void* data, int64_t size);
// Queues a graph load and returns its handle, loading; -1 (source released) on failure.
int QueueGraphLoad(const GraphCreateParams& p, int width, int height, GraphRestoreInfo* source);
// Whether graphs are made by the loading threads (asynchronous loading is on and threads exist).
bool UseAsyncLoad();
