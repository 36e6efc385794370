#include "platform/win32/QvLibraryRegistry.h"
const QvPlatformLibrary* QvFindPlatformLibrary(const char*) { return nullptr; }
