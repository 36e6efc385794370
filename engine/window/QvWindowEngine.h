// What the engine's other subsystems may ask of the main window and tell it. The window state
// stays private to engine/window; the floors above reach it through these calls.
#pragma once
#include "engine/window/QvWindow.h"

// ---- the window's calls up, registered by engine/system at start-up --------------------------
struct WindowUpwardCalls {
    int (*reacquireInputDevices)();       // after the window was activated again
    int (*rebuildScreenForWindowMode)();  // after the window took a new mode's style; 0 or -1
    int (*drawingToBackScreen)();         // 1 while drawing goes to the back screen
    int (*repaintFromScreen)();           // shows the back screen in the window again
    void (*inactiveHousekeeping)();       // the pump's work while the window waits inactive
    void (*resetKeyInput)();              // clears the key snapshot at window shutdown
};
// Copies the table; a null entry is skipped (its call does nothing and returns 0).
void RegisterWindowUpwardCalls(const WindowUpwardCalls& calls);

// ---- lifecycle (engine/system) ---------------------------------------------------------------
// Window-side start-up (creates and shows the main window); returns 0 or -1.
int WindowStartUp();
// Window-side shutdown (closes the window, unregisters the class); returns 0.
int WindowShutdown();
// One pump's message passes: peeks and dispatches the thread's messages, waits (repainting and
// housekeeping) while the window is inactive, runs a requested mode toggle and the queued
// activation changes. Returns 1 when the engine has no main window yet (nothing was done), else 0.
int RunWindowMessagePasses();
// 1 when the pump should wait for the window: it is inactive or minimised and no activation
// change, repaint, menu or size loop is under way, it is the engine's own window, and the quit
// flag is not set. Records when the wait began.
int BeginInactiveWindowWait();
// 1 while the main window is inactive or minimised.
int IsMainWindowInactive();
// The quit flag: 1 after WM_QUIT or a failed window creation; cleared by ClearWindowQuit.
int GetWindowQuitState();
void ClearWindowQuit();
// Marks the start of shutdown (the close message then ends the window without asking).
void MarkWindowShutdownBegun();
// 1 when the window's messages must still be pumped at shutdown (a window of the engine's own).
int WindowNeedsFinalPumping();
// Unregisters the window class, destroys a window of that class still left, and forgets the
// main window handle.
void ForgetMainWindow();
// Brings a full-screen window of the engine's own to the front.
void BringFullScreenWindowForward();

// ---- key presses ---------------------------------------------------------------------------
// Added to a taken press when a Shift key was held as it went down.
constexpr unsigned short kWindowShiftPress = 0x100;
// Takes the oldest key press the window's messages brought (its virtual key, plus
// kWindowShiftPress), repeats left out; 0 when none waits.
unsigned short TakeWindowKeyPress();

// ---- facts -----------------------------------------------------------------------------------
// The instance handle the main window was made with (null before start-up).
HINSTANCE GetMainWindowInstance();
// 1 once the main window was destroyed; 1 once its closing was posted; 1 while activated
// (minimised or not).
int IsMainWindowDestroyed();
int IsMainWindowClosePosted();
int IsMainWindowActivated();
// 1 when the engine runs in a window, 0 in full screen; 1 in no-window mode; 1 for a window
// given by the program.
int IsWindowModeOn();
int IsNoWindowMode();
int IsExternalWindow();

// ---- the screen the window is sized for (graphics writes it) ---------------------------------
struct ScreenSettings {
    int width, height, colorBits;
};
// The screen mode set (0 sizes and bits before any was set).
ScreenSettings GetScreenSettings();
// Stores the mode as given (SetGraphMode checks it first).
void StoreScreenSettings(const ScreenSettings& screen);
// The 320 x 240 screen shown doubled in a 640 x 480 window (set by the screen-mode change).
int GetScreen320Emulation();
void SetScreen320Emulation(int on);
// Windowed presentation: the scale the screen is shown at, the maximised flag and the client
// rectangle in screen coordinates.
void GetWindowDrawScale(double* x, double* y);
int IsMainWindowMaximised();
RECT GetMainWindowClientScreenRect();
// Marks a screen-mode change under way (the window then leaves its size to it).
void SetWindowModeChangeInProgress(int inProgress);
// Windowed mode: gives the main window the client size of the current screen (the window
// scale and the monitor's DPI applied; 640 x 480 for the emulated 320 x 240 screen), keeping its
// position. Returns 0, or -1 when there is no window of the engine's own to size.
int ApplyWindowSizeForScreen();
