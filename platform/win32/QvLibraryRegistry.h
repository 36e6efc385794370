// The built-in platform libraries that LoadLibraryW/GetProcAddress find by name.
#pragma once
#include "platform/win32/QvWinTypes.h"

// A platform library's export table: its file name as the engine names it ("d3d11.dll") and
// its functions. Returned by each platform module's table function.
struct QvPlatformLibrary {
    const char* fileName;
    const QvPlatformExport* exports;
    size_t exportCount;
};

// Returns the library of that file name (case-insensitive, with or without ".dll"), or null
// when no such library is built in or the environment variable QV_MISSING_LIBRARIES names it.
const QvPlatformLibrary* QvFindPlatformLibrary(const char* fileName);
