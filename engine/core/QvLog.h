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
