// Every platform library built outside platform/win32. Add a line when a library lands.
#include "platform/win32/QvPlatformModules.h"

const QvPlatformLibrary* const* QvPlatformModules(size_t* count) {
    static const QvPlatformLibrary* const kModules[] = {nullptr};
    *count = 0;
    return kModules;
}
