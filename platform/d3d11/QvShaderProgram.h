// Shader programs of the CPU device, written in C++ and compiled into the program.
//
// A shader "bytecode" blob (QvShaderBlob) names a registered program family and a variant key;
// CreateVertexShader / CreatePixelShader / CreateGeometryShader look the family up and ask it for
// the variant. Families are usually template instantiations over their key.
//
// Programs work on batches in structure-of-arrays form, so that their loops vectorise:
// - a vertex program receives up to QV_VERTEX_BATCH vertices: its input registers (one per
//   declared input semantic, always four floats; missing components are 0, 0, 0, 1) and writes
//   the clip-space position and its scalar varyings;
// - a pixel program receives up to QV_QUAD_BATCH 2 x 2 quads (pixel i of quad q is lane 4q + i,
//   in the order (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)) with perspective-correct
//   varyings, and writes one float4 colour per render target; it may discard pixels. Pixels of a
//   quad outside the primitive still run (helper pixels) so that differences across the quad give
//   derivatives; their results are thrown away.
// Vertex lanes past the batch's count hold stale but finite values, quad lanes past the
// quad count likewise: programs may compute them freely (whole SIMD groups) or stop at the count.
#pragma once
#include <cstdint>

#include "platform/d3d11/QvD3D11.h"

constexpr int QV_VERTEX_BATCH = 64;
constexpr int QV_QUAD_BATCH = 16;
constexpr int QV_PIXEL_BATCH = QV_QUAD_BATCH * 4;
constexpr int QV_MAX_VS_INPUTS = 16;
constexpr int QV_MAX_VARYINGS = 32;
constexpr int QV_MAX_TARGETS = 8;
constexpr int QV_CONSTANT_SLOTS = 14;
constexpr int QV_TEXTURE_SLOTS = 16;   // texture slots a program can sample (of the 128 bindable)
constexpr int QV_SAMPLER_SLOTS = 16;
constexpr int QV_MAX_GS_OUTPUT = 48;   // vertices a geometry program may emit per triangle

enum QvShaderStage : int { QV_STAGE_VERTEX = 1, QV_STAGE_PIXEL = 2, QV_STAGE_GEOMETRY = 3 };

// One input of a vertex program: its semantic; the register is its index in the input list.
struct QvShaderInput {
    const char* semantic;
    UINT semanticIndex;
};

struct QvTextureBinding;   // opaque: a bound shader-resource view
struct QvSamplerBinding;   // opaque: a bound sampler state

// What a program can read: constant buffers by slot, textures and samplers by slot.
struct QvShaderEnv {
    const uint8_t* constants[QV_CONSTANT_SLOTS];   // null when nothing is bound
    UINT constantBytes[QV_CONSTANT_SLOTS];
    const QvTextureBinding* textures[QV_TEXTURE_SLOTS];
    const QvSamplerBinding* samplers[QV_SAMPLER_SLOTS];
};

// Returns the constant buffer of a slot as floats when it holds at least `bytes` bytes, else a
// block of zeros of at least that size (up to 64 KiB), so a program never reads past a buffer.
const float* QvConstants(const QvShaderEnv& env, int slot, UINT bytes);

struct QvVertexBatch {
    int count;
    alignas(16) float in[QV_MAX_VS_INPUTS][4][QV_VERTEX_BATCH];
    alignas(16) float position[4][QV_VERTEX_BATCH];
    alignas(16) float out[QV_MAX_VARYINGS][QV_VERTEX_BATCH];
};

struct QvPixelBatch {
    int quadCount;
    int frontFacing;                  // 1 when the primitive faces the viewer
    uint64_t discardMask;             // bit (4q + i) set by the program to discard that pixel
    alignas(16) float x[QV_PIXEL_BATCH];   // pixel centre (x + 0.5)
    alignas(16) float y[QV_PIXEL_BATCH];
    alignas(16) float z[QV_PIXEL_BATCH];   // interpolated depth
    alignas(16) float in[QV_MAX_VARYINGS][QV_PIXEL_BATCH];
    alignas(16) float out[QV_MAX_TARGETS][4][QV_PIXEL_BATCH];
};

using QvVertexMain = void (*)(const QvShaderEnv& env, QvVertexBatch& batch);
using QvPixelMain = void (*)(const QvShaderEnv& env, QvPixelBatch& batch);
// Receives one triangle: three vertices of 4 position floats followed by the input varyings
// (vertex `stride` floats apart); writes triangles (a list) of 4 + outputVaryings floats per
// vertex into `out` and returns the number of vertices written (a multiple of 3, at most
// QV_MAX_GS_OUTPUT).
using QvGeometryMain = int (*)(const QvShaderEnv& env, const float* in, int stride, float* out);

// What a simple pixel program computes, declared by the program so that the device may produce
// the same pixels without running it (8-bit targets, screen-aligned rectangles):
//   colour = the four varyings from `colourVarying` (or 1, 1, 1, 1 when it is -1), times the
//   texel of texture slot 0 through sampler 0 at (u, v) = varyings `uvVarying`, `uvVarying` + 1
//   when `textured` (with the texel's alpha only when `textureAlpha`).
// It describes the program only where varying `unitVarying` is 1 at every vertex (-1: always);
// a program that declares one must compute exactly that there, and never discard.
struct QvPixelRecipe {
    int colourVarying;
    int textured;
    int uvVarying;
    int textureAlpha;
    int unitVarying;
};

struct QvShaderProgram {
    QvShaderStage stage;
    const char* name;                 // for diagnostics
    // vertex stage
    const QvShaderInput* inputs;
    int inputCount;                   // at most QV_MAX_VS_INPUTS
    QvVertexMain vertexMain;
    // all stages: scalar varyings written (vertex, geometry) or read (pixel)
    int varyingCount;                 // at most QV_MAX_VARYINGS
    // pixel stage
    QvPixelMain pixelMain;
    int targetCount;                  // render targets written, outputs 0 .. targetCount - 1
    int mayDiscard;                   // 1 when the program can discard (depth is written after it)
    // geometry stage
    QvGeometryMain geometryMain;
    // pixel stage, optional: what the program computes, when it is that simple
    const QvPixelRecipe* recipe = nullptr;
};

// A family returns the program of a variant key, or null for a key it does not have.
using QvShaderVariantFn = const QvShaderProgram* (*)(uint32_t key);

// Registers a program family; returns 0, or -1 when the name is empty, longer than 55 bytes,
// already registered with another function, or the registry is full (1024 families).
int QvRegisterShaderFamily(const char* name, QvShaderVariantFn variant);

// The "bytecode" handed to CreateXxxShader: a family name and a variant key.
struct QvShaderBlob {
    char magic[4];     // "QVSB"
    uint32_t key;
    char name[56];     // NUL-terminated family name
};
// Fills a blob; returns 0, or -1 when the name does not fit.
int QvMakeShaderBlob(QvShaderBlob* blob, const char* family, uint32_t key);
// Returns the program a blob names, or null for a malformed blob, an unknown family or key.
const QvShaderProgram* QvFindShaderProgram(const void* bytecode, SIZE_T length);

// ---- texture sampling for programs ----
// Samples the texture of `textureSlot` through the sampler of `samplerSlot` for `quadCount`
// quads (4 lanes each, in quad order). u, v (and w for 3D and cube textures, and the array slice
// for 2D arrays) are per lane; the mip level is chosen once per quad from the differences across
// it, plus `lodBias` and the sampler's bias, within its LOD range. Writes r, g, b, a per lane. A
// missing texture reads (0, 0, 0, 0); a missing sampler uses point filtering with clamping.
void QvSampleQuads(const QvShaderEnv& env, int textureSlot, int samplerSlot, int quadCount,
                   const float* u, const float* v, const float* w, float lodBias,
                   float* r, float* g, float* b, float* a);
// Samples `count` independent lanes at an explicit level of detail (vertex programs, blits).
void QvSampleLevel(const QvShaderEnv& env, int textureSlot, int samplerSlot, int count,
                   const float* u, const float* v, const float* w, float lod,
                   float* r, float* g, float* b, float* a);
