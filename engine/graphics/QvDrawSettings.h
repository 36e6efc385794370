// Draw settings of two-dimensional drawing: blend mode and parameter, brightness, texture
// filter, alpha test, the depth of 2D vertices and the blend graph; and the snapshot that
// saves and restores them with the draw target and transforms as a block.
#pragma once
#include <cstdint>

#include "engine/math/QvMath.h"

constexpr int kBlendModeCount = 28;
enum DrawFilterMode : int { DRAWMODE_POINT = 0, DRAWMODE_BILINEAR = 1, DRAWMODE_ANISOTROPIC = 2 };

// Blend mode 0-27 (others are refused with -1) and its parameter (clamped to 0-255). Returns 0.
int SetBlendMode(int mode, int parameter);
int GetBlendMode(int* mode, int* parameter);
// Colour multiplied into every draw, each channel clamped to 0-255. Returns 0.
int SetBrightness(int red, int green, int blue);
int GetBrightness(int* red, int* green, int* blue);
// Texture filter (DrawFilterMode); -1 for other values.
int SetDrawFilter(int mode);
int GetDrawFilter();
// Largest anisotropy of the anisotropic filter (1-16, clamped). Returns 0.
int SetMaxAnisotropy(int value);
// Explicit alpha test: mode 0 off (the graph's own rule applies), 1-7 the comparisons never,
// less, equal, less-equal, greater, not-equal, greater-equal against `reference` (clamped to
// 0-255); -1 for other modes.
int SetAlphaTest(int mode, int reference);
// The z of 2D vertices (0.2 at start). Returns 0.
int SetDrawZ(float z);
float GetDrawZ();
// A second graph blended in by the blend-graph draws (-1 none): its pixels, as a dissolve
// pattern, fade the drawn graph by `ratio` (0-255) across `borderRange` (1-255). Returns 0,
// or -1 for an invalid graph.
int SetBlendGraph(int graph, int ratio, int borderRange);
// The blend graph in force (-1 when none or deleted), its ratio and border. Returns 0.
int GetBlendGraphSettings(int* graph, int* ratio, int* border);
// The vertex colour the settings give (bytes blue, green, red, alpha in memory).
uint32_t GetDrawColour();

struct DrawStateSnapshot {
    int hardware;
    int backgroundColour[4];
    int blendMode, blendParameter;
    int drawMode;
    int vsyncWait;
    int drawTarget;
    Matrix4D view;
    Matrix4D projection;
    Matrix4D world;
    int drawArea[4];
};
// Fill a snapshot from the current settings / re-apply one. Return 0, -1 for a null snapshot.
int SaveDrawState(DrawStateSnapshot* snapshot);
int RestoreDrawState(const DrawStateSnapshot* snapshot);

// Draw flags a draw passes to the state application.
enum DrawFlags : int {
    DRAWFLAG_TRANSPARENT = 0x1,
    DRAWFLAG_UNSCALED = 0x2,
    DRAWFLAG_UNTEXTURED_2D = 0x20,
    DRAWFLAG_FOG = 0x80,
    DRAWFLAG_SKIP_BLEND = 0x100,
    DRAWFLAG_LIGHTING = 0x200,
    DRAWFLAG_DEPTH_3D = 0x800,
    DRAWFLAG_STAGE_ADDRESSING = 0x1000,
    DRAWFLAG_CULLING = 0x4000,
    DRAWFLAG_TEXTURED = 0x8000,
    DRAWFLAG_TEXTURE_ALPHA = 0x10000,
    DRAWFLAG_TEXTURE_ALPHATEST = 0x20000,
};
// What the state application chose for the last draw (tests and statistics).
struct AppliedDrawState {
    int blendRow;
    int alphaBlend;
    int alphaTestFunc;
    int shaderClass;
    int flags;
};
// Sends the draw settings to the device for a draw with `flags` whose texture (stage 0) is
// `texture` (null for untextured draws). Returns 0, -1 without a device.
int ApplyDrawSettings(int flags, void* texture);
const AppliedDrawState* GetAppliedDrawState();
// Makes the next ApplyDrawSettings send everything again: for drawing that set device state of
// its own (models) in between. Never fails.
void ForgetAppliedDrawSettings();
// Blend-table row and pixel-shader class of a blend mode as the device draws it: blended or
// not by the alpha rule, with or without render targets bound beside slot 0.
int BlendRowOfMode(int mode, int alphaBlended, int extraTargets);
int ShaderClassOfRow(int row);
// Settings back to their defaults (graphics start).
void ResetDrawSettings();
