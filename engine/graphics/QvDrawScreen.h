// The draw screen: which screen drawing goes to, clearing it, the draw area, and presenting the
// finished frame; graphics start and end with the engine.
#pragma once
#include "platform/win32/QvWinTypes.h"

constexpr int SCREEN_BACK = -2;
constexpr int SCREEN_FRONT = -4;

// Selects the screen of render-target slot 0 and resets the camera and transforms to fit it.
// Returns 0, or -1 before graphics start or for a value that is no screen (graph handles are
// refused until graphs exist).
int SelectDrawTarget(int screen);
// Clears every selected target (the whole target: the rectangle is not used on this back-end)
// to the background colour and the depth buffer to 1. Returns 0, -1 before graphics start.
int ClearDrawTarget(const RECT* rectangle);
// Restricts drawing to a rectangle (ordered and clamped to the target; an empty one skips
// drawing). Returns 0, or -1 when slot 0 holds no valid target.
int SetDrawArea(int x1, int y1, int x2, int y2);
// Shows the frame. Returns 0, or -1 when the engine is not running, an end was requested or the
// present failed.
int PresentFrame();
// PresentFrame keeping the back screen's content in full screen. Returns as PresentFrame.
int CopyBackToFront();
// Vertical-sync waiting (on by default); -1 without change once start-up is complete.
int SetVSyncWait(int wait);
// The colour of every clear (red, green, blue, alpha 0-255, clamped). Returns 0.
int SetBackgroundColour(int red, int green, int blue, int alpha);

// Screen size, colour bits (0 = 16; 8, 16 or 32) and refresh rate. Before start-up only
// stored (0). Afterwards the graphics system is rebuilt: 0 when the screen now has the requested
// mode, -2 when it fell back to 640 x 480, -1 for bad values or when the change failed.
// While the 320 x 240 emulation is on, width and height are taken as 320 x 240.
int SetScreenMode(int width, int height, int colorBits, int refreshRate);
// Rebuilds the graphics system for a new mode (-1 keeps a value), falling back to the previous
// mode, then 640 x 480 at 16 and at 32 bits (a 320 x 240 mode that cannot be had is first tried
// as 640 x 480: during start-up as the emulated 320 x 240 screen). In windowed mode the window's
// client size follows the screen. Returns 0, or -1 when every attempt failed.
int ChangeScreenMode(int width, int height, int colorBits, int force, int refreshRate);

// The selected target, its size and the draw area (left, top, right, bottom; right and bottom
// exclusive); GetDrawArea returns 1 when the area is empty, else 0.
int GetDrawTarget();
int GetBackgroundColour(int rgba[4]);
int GetDrawTargetSize(int* width, int* height);
int GetDrawArea(int area[4]);
// Number of presents made since graphics started (tests and statistics).
int GetPresentCount();
// 1 while graphics run; 1 while PresentFrame runs (nothing may wait for the window then).
int IsGraphicsRunning();
int IsPresentingFrame();
// Shows the current screen in the main window again (the window's repaint): the back-end
// present without the on-screen log. Returns 0, or -1 when graphics are not running.
int RepaintWindowFromScreen();
// 1 while the 320 x 240 screen is emulated (drawn at 320 x 240, shown doubled).
int IsScreen320Emulated();

// Where the screen goes in the back buffer of a windowed main window: the screen scaled by the
// window scale at the client's top-left (centred while maximised), cut to the back buffer with
// the source cut in proportion. Pure arithmetic.
void ComputeWindowedPresentRects(int screenWidth, int screenHeight, double scaleX, double scaleY, int clientWidth,
                                 int clientHeight, int maximised, int bufferWidth, int bufferHeight, RECT* source,
                                 RECT* destination);
// The screen fitted into a full-screen display of displayWidth x displayHeight, centred.
RECT ComputeFullscreenPresentRect(int screenWidth, int screenHeight, int displayWidth, int displayHeight);

// Engine start-up and shutdown: start the back-end, clear and present six times, select the
// front screen. InitializeGraphics returns 0 or -1 (logged); TerminateGraphics returns 0.
int InitializeGraphics();
int TerminateGraphics();
// The back-end in use (BACKEND_D3D11 while running, BACKEND_SOFTWARE when none is).
int GetGraphicsBackend();
