// The graphics system's calls up and the graph facts the subsystems above it ask for.
#include "engine/graphics/QvGraphicsEngine.h"

#include "engine/graphics/QvGraphLocal.h"

namespace {
GraphicsUpwardCalls g_GraphicsUpwardCalls;
}  // namespace

void RegisterGraphicsUpwardCalls(const GraphicsUpwardCalls& calls) { g_GraphicsUpwardCalls = calls; }

// ============================================================================================
// the calls up
// ============================================================================================
int CallOpenMovieForGraph(const char16_t* path, int graph) {
    return g_GraphicsUpwardCalls.openMovieForGraph ? g_GraphicsUpwardCalls.openMovieForGraph(path, graph) : -1;
}
void CallRefreshMovie(int movieHandle) {
    if (g_GraphicsUpwardCalls.refreshMovie) g_GraphicsUpwardCalls.refreshMovie(movieHandle);
}
void CallShowMovieFrameAgain(int movieHandle) {
    if (g_GraphicsUpwardCalls.showMovieFrameAgain) g_GraphicsUpwardCalls.showMovieFrameAgain(movieHandle);
}
int CallReleaseModels() { return g_GraphicsUpwardCalls.releaseModels ? g_GraphicsUpwardCalls.releaseModels() : 0; }
int CallReleaseFontGraphics() {
    return g_GraphicsUpwardCalls.releaseFontGraphics ? g_GraphicsUpwardCalls.releaseFontGraphics() : 0;
}
int CallReinitializeFonts() {
    return g_GraphicsUpwardCalls.reinitializeFonts ? g_GraphicsUpwardCalls.reinitializeFonts() : 0;
}
int CallOnScreenLogEnabled() {
    return g_GraphicsUpwardCalls.onScreenLogEnabled ? g_GraphicsUpwardCalls.onScreenLogEnabled() : 0;
}
int CallDrawOnScreenLog(int screenWidth, int screenHeight) {
    return g_GraphicsUpwardCalls.drawOnScreenLog ? g_GraphicsUpwardCalls.drawOnScreenLog(screenWidth, screenHeight) : 0;
}

// ============================================================================================
// graphs for movies and models
// ============================================================================================
int GetGraphLinkedHandle(int graph) {
    const GraphRecord* g = LookUpGraph(graph);
    return g && g->sharedImage ? g->sharedImage->linkedHandle : -1;
}

int LinkGraphToHandle(int graph, int handle) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g || !g->sharedImage) return -1;
    g->sharedImage->linkedHandle = handle;
    return 0;
}

int UnlinkGraphFromHandle(int graph, int handle) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g || !g->sharedImage || g->sharedImage->linkedHandle != handle) return -1;
    g->sharedImage->linkedHandle = -1;
    return 0;
}

ID3D11ShaderResourceView* GetGraphFirstTextureView(int graph) {
    const GraphRecord* record = graph >= 0 ? LookUpGraph(graph) : nullptr;
    if (!record || !record->sharedImage || !record->sharedImage->tiles[0].textures) return nullptr;
    return record->sharedImage->tiles[0].textures->view;
}

// Prepared images always fit unless graphs were limited below the device's largest texture
// (SetGraphMaxTextureSize) or a tiny block-compressed image was padded to whole blocks.
int GraphFitsOneTexture(int graph) {
    const GraphRecord* record = LookUpGraph(graph);
    const SharedImage* image = record ? record->sharedImage : nullptr;
    return image && image->tileCount == 1 && image->tiles[0].usedWidth == image->tiles[0].textureWidth &&
           image->tiles[0].usedHeight == image->tiles[0].textureHeight;
}

// A 32-bit texture without alpha takes the frames as they are converted, with no copy to
// reorder them, and always a single level: a chain of levels would be rebuilt every frame.
int AllocateMovieFrameGraph(int width, int height) {
    GraphCreateParams params = CurrentGraphCreateParams();
    params.drawable = 0;
    params.want32BitAlpha = 0;
    params.opaque = 1;
    params.colourBits = 32;
    params.alphaTestForOpaque = 0;
    params.floatingPoint = params.channels = params.channelBits = params.cubeMap = 0;
    params.mipLevels = 1;
    return AllocateGraph(params, width, height, 0);
}

int AllocateChannelGraph(int width, int height, int channels) {
    GraphCreateParams params = CurrentGraphCreateParams();
    params.drawable = 0;
    params.cubeMap = 0;
    params.opaque = 0;
    params.floatingPoint = 0;
    params.channels = channels;
    params.channelBits = 8;
    params.mipLevels = 1;
    return AllocateGraph(params, width, height, 0);
}
