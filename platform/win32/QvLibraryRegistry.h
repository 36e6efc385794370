// The built-in platform libraries' export tables, and the name rules they are found by.
#pragma once
#include "platform/win32/QvWinTypes.h"

// A platform library's export table: its file name as the engine names it ("d3d11.dll") and
// its functions. Returned by each platform module's table function.
struct QvPlatformLibrary {
    const char* fileName;
    const QvPlatformExport* exports;
    size_t exportCount;
};

// The libraries platform/win32 provides itself (kernel32, user32, shcore; winmm and ole32 are
// put together in platform/modules) and their number; the registry in platform/modules finds
// them and every other one by name.
const QvPlatformLibrary* QvWin32Libraries(size_t* count);
// 1 when the environment variable QV_MISSING_LIBRARIES ("xinput1_4.dll,d3d11.dll") names the
// library, so that the fallbacks for a machine without it can be exercised; 0 for null.
int QvPlatformLibraryMarkedMissing(const char* fileName);
// 1 when both name the same library ("D3D11" and "d3d11.dll"), case-insensitive; 0 for null.
int QvSameLibraryName(const char* a, const char* b);
