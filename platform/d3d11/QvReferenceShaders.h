// A reference shader family of the CPU device: per-vertex lit, optionally textured 3D geometry.
// Used by the device's own tests and benchmark, and as an example of writing programs for it.
#pragma once
#include "platform/d3d11/QvShaderProgram.h"

// Constant buffer of slot 0 for "qv.ref.lit.vs" (row vectors: clip = (x, y, z, 1) x worldViewProj).
struct QvReferenceLitConstants {
    float worldViewProj[16];
    float normalMatrix[12];   // three rows of float4: normal' = (nx, ny, nz) x rows
    float lightDirection[4];  // unit vector towards the light, in the space of normal'
    float lightColour[4];
    float ambient[4];
    float material[4];
};

// Registers "qv.ref.lit.vs" (key 0: inputs POSITION float3, NORMAL float3, TEXCOORD float2;
// varyings u, v, r, g, b, a) and "qv.ref.lit.ps" (key 0: colour only; key 1: colour times the
// texture of slot 0 through sampler 0). Returns 0.
int QvRegisterReferenceShaders();
