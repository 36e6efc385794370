// The main window: mode, settings made before start-up, and queries.
#pragma once
#include "platform/win32/QvWinTypes.h"

// 1 for a window, 0 for full screen. Before start-up it only records the choice; returns 0 or -1.
int ChangeWindowMode(int windowed);
// Settings read at start-up (call before InitializeEngine).
int SetMainWindowText(const char16_t* title);
int SetMainWindowClassName(const char16_t* className);
int SetDoubleStartValidFlag(int allowed);
int SetWindowStyleMode(int index);
int SetWindowSizeChangeEnableFlag(int allowed);
int SetAlwaysRunFlag(int);  // accepted for compatibility; the engine never runs in the background
int SetGraphMode(int width, int height, int colorBits);

// The main window, or null.
HWND GetMainWindowHandle();
// 1 while the main window is active and not minimised.
int GetWindowActiveFlag();
int GetWindowMinimizedFlag();
// The current client size of the main window.
int GetWindowClientSize(int* width, int* height);
// The draw screen size (640 x 480 unless changed).
int GetDrawScreenSize(int* width, int* height);
