// The engine log: "Log.txt" in the current directory, one timed, indented line per step.
#pragma once
#include <cstdarg>

// Every call is safe from any thread. Text is written as given; LogFormat appends a line feed.
// All return 0, except the error-code variants, which return -1.
int LogText(const char16_t* text);
int LogTextNarrow(const char* text);
int LogTextShiftJis(const char* text);
int LogFormat(const char16_t* format, ...);
int LogFormatV(const char16_t* format, va_list args);
// A Shift-JIS format, formatted into at most 2048 bytes; a line feed is appended.
int LogFormatShiftJis(const char* format, ...);
int LogErrorCode(int errorCode, const char16_t* text);
int LogErrorCodeFormat(int errorCode, const char16_t* format, ...);
int LogIndent();
int LogUnindent();

// Creates the file afresh (byte-order mark only); returns 0, or -1 when it cannot be created.
int OpenLogFile();
int CloseLogFile();
// 1 once the log file was created in this run (it may be closed again), 0 while it never could
// be (a read-only current folder): nothing logged has been kept then.
int WasLogFileCreated();

// The last error stored by LogErrorCode / SetLastEngineError.
int GetLastEngineErrorCode();
const char16_t* GetLastEngineErrorMessage();

// Stores a last error without writing it (SetLastEngineError).
void SetLastEngineErrorText(int code, const char16_t* text);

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
