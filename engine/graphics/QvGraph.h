// Graphs: images addressed by handles whose pixels live in device textures. Graphs are loaded
// from image files (through the stream layer, so archives work), from memory or from base
// images, made empty or as drawable screens, derived from one another, and deleted.
#pragma once
#include <cstdint>

#include "engine/image/QvBaseImage.h"

// Maximum counts of the handle types the graphics system registers.
constexpr int kGraphMaxCount = 262144;

// ============================================================================================
// creation settings (copied into every creation)
// ============================================================================================
// Transparent colour of later graphs (0x00RRGGBB, black by default). Returns 0.
int SetGraphTransColour(int red, int green, int blue);
// Colour bit depth of later graphs: 0 (the screen's), 16 or 32; -1 for other values.
int SetGraphColourBits(int bits);
// Alpha test for images without an alpha channel (on by default). Returns 0.
int SetGraphAlphaTestForOpaque(int on);
// Mip levels of later graphs: -1 full chain, 0 or 1 one level, n levels. Returns 0.
int SetGraphMipLevels(int levels);
// Largest texture side of later graphs (0 = the device's). -1 for a negative size.
int SetGraphMaxTextureSize(int size);
// Largest texture side the running device takes (0 without a device).
int GetDeviceMaxTextureSize();
// Drawable screens: alpha channel, depth buffer (16, 24 or 32 bits) and multisampling.
// Each returns 0, -1 for an unusable value.
int SetDrawableGraphAlpha(int on);
int SetDrawableGraphDepth(int on, int bits);
int SetDrawableGraphMultisample(int count, int quality);
// Later graphs as cube maps (six square faces; an image that is not a cube map fills every
// face). Returns 0.
int SetGraphCubeMap(int on);
// Channel layout of later graphs, and of later drawable screens: 1, 2 or 4 channels (0 = 4),
// bits per channel (0 = from the colour depth; 8 or 16 integer, 16 or 32 floating point).
// Returns 0, or -1 (nothing changed) for another combination.
int SetGraphChannelFormat(int channels, int bitsPerChannel, int floatingPoint);
int SetDrawableGraphChannelFormat(int channels, int bitsPerChannel, int floatingPoint);

// ============================================================================================
// making and deleting graphs
// ============================================================================================
// The loaders below, MakeGraph and MakeScreen follow the engine's asynchronous-load setting
// (SetUseAsyncLoad): when it is on, the handle comes back at once and the graph is made by a
// loading thread; until it is done the graph is refused by every call but deletion (which
// waits for it) and the calls below. A load that fails there deletes the handle.
// 1 while the graph is still loading, 0 when it is ready, -1 for an invalid handle.
int IsGraphLoading(int graph);
// Returns 0 once the graph is no longer loading (also when its load failed and deleted it),
// -1 for an invalid handle.
int WaitGraphLoaded(int graph);

// Loads an image file (a file that is no image is offered to the movie layer). Returns a graph
// handle, or -1 (logged) for a missing or undecodable file or a null path.
int LoadGraph(const char16_t* path);
// Decodes an image held in memory. Returns a graph handle, or -1 for null or empty data.
int LoadGraphFromMemory(const void* data, int64_t size);
// A graph holding a copy of a base image (and an optional separate alpha image of the same
// size). Returns a graph handle, or -1 for a null or empty image.
int CreateGraphFromBaseImage(const BASEIMAGE* image, const BASEIMAGE* alphaImage);
// An empty (transparent black) 32-bit graph with alpha for later transfers. Returns a handle,
// or -1 for sizes below 1 or above what one graph can hold.
int MakeGraph(int width, int height);
// A drawable graph (a screen that drawing can target). Returns a handle, or -1 for sizes below
// 1 or sizes that need more than one texture.
int MakeScreen(int width, int height, int withAlpha);
// A graph sharing the pixels of a rectangle of another. Returns a handle, or -1 for an invalid
// source or a rectangle not inside it.
int MakeSubGraph(int x, int y, int width, int height, int sourceGraph);
// A grid of graphs (across x down, row by row) cut from an image file into `handles`
// (count entries), loaded at once whatever the asynchronous-load setting. Returns 0, or -1
// when the file fails or the grid is larger than the image.
int LoadDivGraph(const char16_t* path, int count, int across, int down, int cellWidth, int cellHeight, int* handles);
// Graphs made for base images and bitmaps (QvGraphFromImage.cpp).
struct GraphCreateParams;
struct BITMAPINFO;
// Makes into `handle` (a graph handle without pixels yet, or -1 for a new one) a graph sized and
// formatted for an image and its optional alpha image, as a graph made from them would be,
// with `params` (null: the current creation settings); its pixels stay empty for a transfer.
// Returns the handle, or -1 (logged, the handle deleted) for an unusable image or handle, or a
// graph that cannot be made.
int AllocateGraphForImage(const GraphCreateParams* params, int handle, const BASEIMAGE* image, const BASEIMAGE* alphaImage);
// A graph of a Windows device-independent bitmap: its header (with its palette or masks) and
// its rows apart, in any layout the BMP decoder reads. With useTransColour the transparent
// colour becomes alpha 0 in alpha-test formats. Returns a graph handle, or -1 for null or
// undecodable input.
int CreateDIBGraph(const BITMAPINFO* info, const void* bits, int useTransColour);
// A grid of graphs (across x down, row by row) cut from a base image into `handles` (count
// entries), sharing one copy of its pixels, made at once whatever the asynchronous-load
// setting. Returns 0, or -1 (no handles kept) for an unusable image or a grid larger than it.
int CreateDivGraphFromGraphImage(const BASEIMAGE* image, int count, int across, int down, int cellWidth, int cellHeight,
                                 int* handles);
// Copies a base image (and optional alpha image) into a graph at (x, y), cut to the graph.
// With useTransColour the transparent colour becomes alpha 0 in alpha-test formats. Returns 0,
// or -1 for an invalid graph or image, or a position outside the graph.
int TransferImageToGraph(const BASEIMAGE* image, const BASEIMAGE* alphaImage, int x, int y, int graph,
                         int useTransColour);
// Deletes a graph; its pixels live on while derived graphs use them. 0, or -1 when invalid.
int ReleaseGraph(int graph);
// Deletes every graph. Returns 0.
int ReleaseAllGraphs();
// The int that becomes 1 when the graph is deleted (null clears it). 0, or -1 when invalid.
int SetGraphDeletedNotify(int graph, int* flag);
// Size of a graph; 0, or -1 (nothing written) for an invalid graph.
int GetGraphSize(int graph, int* width, int* height);
// Number of live graphs.
int GetGraphCount();
// Size of mip level `level` of a width x height image (each side halved, at least 1). Returns
// 0, or -1 for a negative level or a size below 1.
int MipLevelSize(int width, int height, int level, int* levelWidth, int* levelHeight);
// Reloads every graph from where it came from (for a back-end that lost its textures). Returns 0.
int RestoreGraphs();

// ============================================================================================
// graphics start and end (called by the draw screen)
// ============================================================================================
int InitializeGraphHandles();
int TerminateGraphHandles();
