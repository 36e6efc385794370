// The log's text formatting: printf-style UTF-16 formats (%s takes UTF-16 text, %S narrow text)
// and narrow-to-wide conversion of log text.
#pragma once
#include <cstdarg>
#include <cstddef>

// Formats into at most `units` characters plus a terminator; returns the length written.
int LogFormatToBuffer(char16_t* out, size_t units, const char16_t* format, va_list args);
// Converts narrow engine text to UTF-16 within `units` (terminator included).
void LogNarrowToWide(const char* text, char16_t* out, size_t units);
