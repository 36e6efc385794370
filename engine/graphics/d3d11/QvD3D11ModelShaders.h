// The model shader families of the Direct3D 11 back-end. The vertex family reads CB_Common
// (slot 0), CB_Base (slot 1: view, projection, the rigid world matrix) and the bone palette
// CB_LocalWorldMatrix (slot 3); the pixel family reads CB_Common and CB_PSBase and samples
// texture slot 0.
#pragma once

constexpr char kModelVertexFamily[] = "qv.model.vs";
constexpr char kModelPixelFamily[] = "qv.model.ps";
constexpr int kModelVertexShaderCount = 24;
constexpr int kModelPixelShaderCount = 8;

// Registers both families with the device's program registry (repeating it is harmless).
void RegisterModelShaderFamilies();
// The vertex key of a triangle-list kind (0 rigid, 1 four bones, 2 eight bones) and the colour
// sources; -1 for a kind outside 0-2. The pixel key is the alpha-test comparison (0 off, 1-7).
int ModelVertexShaderKey(int kind, int vertexDiffuse, int vertexSpecular, int specular);
