// What the subsystems above graphics (movies, fonts, models, engine/system) may use of it
// beyond the drawing calls, and the table of calls graphics makes up into them. The graph
// records and the back-end state stay private to engine/graphics.
#pragma once
#include "engine/graphics/QvGraph.h"
#include "platform/d3d11/QvD3D11.h"

// ---- the calls up, registered by engine/system at start-up -----------------------------------
struct GraphicsUpwardCalls {
    // Movies behind graph handles: a file no image decoder takes may be a movie (returns the
    // graph showing it, or -1); a graph's movie takes the frame that is due; a movie's frame is
    // shown again after a device rebuild.
    int (*openMovieForGraph)(const char16_t* path, int graph);
    void (*refreshMovie)(int movieHandle);
    void (*showMovieFrameAgain)(int movieHandle);
    // The screen's rebuild: models and font textures are released before the device goes and
    // fonts are made again after it is back.
    int (*releaseModels)();
    int (*releaseFontGraphics)();
    int (*reinitializeFonts)();
    // The on-screen log drawn over every presented frame while it is enabled.
    int (*onScreenLogEnabled)();
    int (*drawOnScreenLog)(int screenWidth, int screenHeight);
};
// Copies the table; a null entry is skipped (its call does nothing; a movie cannot be opened).
void RegisterGraphicsUpwardCalls(const GraphicsUpwardCalls& calls);

// ---- graphs for movies and models ------------------------------------------------------------
// The handle a graph is linked to (the movie it shows), -1 for none or for no usable graph.
int GetGraphLinkedHandle(int graph);
// Links the graph to the handle (deleting the graph then deletes that handle); 0, or -1 for no
// usable graph.
int LinkGraphToHandle(int graph, int handle);
// Unlinks the graph when it is linked to that handle; 0, or -1 when it was not.
int UnlinkGraphFromHandle(int graph, int handle);
// The view of the graph's first texture tile, null for no usable graph or no texture.
ID3D11ShaderResourceView* GetGraphFirstTextureView(int graph);
// 1 when the graph's coordinates address one texture holding exactly the image, else 0.
int GraphFitsOneTexture(int graph);
// A single-level 32-bit graph without alpha for a movie's frames, made at once; the handle or
// -1 (logged).
int AllocateMovieFrameGraph(int width, int height);
// A single-level graph of 1 or 2 channels of 8 bits (a plane for a shader), made at once; the
// handle or -1 (logged).
int AllocateChannelGraph(int width, int height, int channels);
// Before a draw samples graphs: each of the `count` graphs that shows a movie takes the frame
// that is due (queued 2D draws are sent first). Entries that are not graphs are passed over.
void RefreshMovieGraphs(const int* graphs, int count);
// From a loading thread: CreateGraphFromBaseImage made there, ready when this returns. Returns
// the handle, or -1 for an unusable image, a graph that cannot be made or a caller that is no
// loading thread.
int CreateGraphFromBaseImageOnLoadingThread(const BASEIMAGE* image, const BASEIMAGE* alphaImage);
