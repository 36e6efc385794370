// The platform libraries built outside platform/win32 (graphics, input, sound...), listed in
// QvPlatformModules.cpp, and the registry that finds every built-in library by name.
#pragma once
#include "platform/win32/QvLibraryRegistry.h"

// Returns the list of extra libraries and its length.
const QvPlatformLibrary* const* QvPlatformModules(size_t* count);
// Returns the library of that file name (case-insensitive, with or without ".dll"), or null
// when no such library is built in or the environment variable QV_MISSING_LIBRARIES names it.
const QvPlatformLibrary* QvFindPlatformLibrary(const char* fileName);
