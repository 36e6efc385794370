// The graphics system's public face: the draw screen, the transforms and the back-end.
#pragma once
#include "engine/graphics/QvDraw2D.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
