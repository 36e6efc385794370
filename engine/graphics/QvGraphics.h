// The graphics system's front end: which back-end draws, and its start and end with the engine.
#pragma once
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"

// Chooses and starts the back-end (Direct3D 11; this platform has no other). Returns 0, or -1
// after logging why graphics cannot start.
int InitializeGraphics();
// Ends the back-end and releases everything it made. Returns 0; safe when not started.
int TerminateGraphics();
// The back-end in use (BACKEND_D3D11 while running, BACKEND_SOFTWARE when none is).
int GetGraphicsBackend();
