// The platform libraries built outside this folder (graphics, input, sound...), listed in
// platform/QvPlatformModules.cpp so that the registry can find them by name.
#pragma once
#include "platform/win32/QvLibraryRegistry.h"

// Returns the list of extra libraries and its length.
const QvPlatformLibrary* const* QvPlatformModules(size_t* count);
