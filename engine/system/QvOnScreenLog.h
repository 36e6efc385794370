// The on-screen log: lines drawn over the frame with the engine's font, the one piece of the
// log that needs graphics and fonts, so it lives on the floor that knows them.
#pragma once

// The on-screen log: reset at start-up (fails with -1 unless the main window exists and the
// graphics device is ready) and released at shutdown.
int ResetOnScreenLog(int windowExists, int graphicsReady);
int ReleaseOnScreenLog();
// Shows (non-zero) or hides the on-screen log; -1 before it was reset, else 0.
int SetOnScreenLogEnabled(int enabled);
int IsOnScreenLogEnabled();
// Adds a line (cut to 254 units, at the first line feed); once 80 lines are held the oldest
// goes. -1 before the log was reset or for a null text, else 0.
int AddOnScreenLogLine(const char16_t* text);
// The rectangle the log is drawn in (left, top, right, bottom); an empty one means the whole
// draw screen. Returns 0.
int SetOnScreenLogArea(int left, int top, int right, int bottom);
// Draws the lines that fit into the log's rectangle on a screen of the given size, one font
// size apart from its top-left corner, white with a black edge; the log's font is made on first
// use (and again after a graphics rebuild took it). Returns 0, or -1 when the font cannot be made.
int DrawOnScreenLog(int screenWidth, int screenHeight);
