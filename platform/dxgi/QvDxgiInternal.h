// Private links between the DXGI objects and the CPU device.
#pragma once
#include "platform/d3d11/QvD3D11.h"

// Creates the one adapter (the CPU rasteriser) with a fresh factory as its parent.
HRESULT QvCreateDefaultAdapter(IDXGIAdapter** adapter);
// True when the adapter is one of ours.
bool QvIsOurAdapter(IDXGIAdapter* adapter);
