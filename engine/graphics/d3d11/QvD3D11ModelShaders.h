// The model shader families of the Direct3D 11 back-end. The vertex family reads CB_Common
// (slot 0), CB_Base (slot 1: view, projection, the rigid world matrix), CB_OtherMatrix (slot 2:
// the texture-coordinate matrix), the bone palette CB_LocalWorldMatrix (slot 3) and the model
// constants (slot 4); the pixel family reads CB_Common, CB_PSBase and the model constants and
// samples texture slots 0 to 5.
#pragma once

constexpr char kModelVertexFamily[] = "qv.model.vs";
constexpr char kModelPixelFamily[] = "qv.model.ps";

// The vertex programs: lit per vertex (24 keys), lit per pixel (24), toon outline (3).
constexpr int kModelVertexLitKeys = 24;
constexpr int kModelVertexPixelLitBase = 24;
constexpr int kModelVertexOutlineBase = 48;
constexpr int kModelVertexShaderCount = 51;
// The pixel programs: lit per vertex (32 keys), lit per pixel (32), toon outline (8).
constexpr int kModelPixelPixelLitBase = 32;
constexpr int kModelPixelOutlineBase = 64;
constexpr int kModelPixelShaderCount = 72;

// The model constants (slot 4 of both stages), in floats.
constexpr int kModelConstantBytes = 48;
constexpr int kModelConstOutlineColour = 0;   // rgba
constexpr int kModelConstOutlineWidth = 4;    // world units
constexpr int kModelConstToonType = 5;        // 0 none, 1 or 2
constexpr int kModelConstSphereMode = 6;      // 0 none, 1 multiply, 2 add
constexpr int kModelConstBump = 7;            // 1 with a normal map in slot 1
constexpr int kModelConstSpecular = 8;        // 1 with specular on

// Registers both families with the device's program registry (repeating it is harmless).
void RegisterModelShaderFamilies();
// Vertex keys of a triangle-list kind (0 rigid, 1 four bones, 2 eight bones). Lit per vertex:
// by the colour sources and specular. Lit per pixel: by the colour sources and whether the
// vertices carry tangents. Outline: by kind alone. Each gives -1 for a kind outside 0-2.
int ModelVertexShaderKey(int kind, int vertexDiffuse, int vertexSpecular, int specular);
int ModelPixelLitVertexShaderKey(int kind, int vertexDiffuse, int vertexSpecular, int tangents);
int ModelOutlineVertexShaderKey(int kind);
// Pixel keys: the alpha-test comparison (0 off, 1-7) and the second diffuse layer's blend (0
// none, else its layer blend mode + 1, 1-3); -1 for values outside those ranges.
int ModelPixelShaderKey(int pixelLit, int alphaTest, int layerBlend);
int ModelOutlinePixelShaderKey(int alphaTest);
