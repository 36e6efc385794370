// Every platform library built outside platform/win32. Add a line when a library lands.
#include "platform/modules/QvPlatformModules.h"

#include "platform/audio/QvAudio.h"
#include "platform/d3d11/QvD3D11.h"
#include "platform/dxgi/QvDxgi.h"
#include "platform/gdi/QvGdi.h"
#include "platform/input/QvDirectInput.h"
#include "platform/input/QvXInput.h"
#include "platform/media/QvMediaFoundation.h"

const QvPlatformLibrary* const* QvPlatformModules(size_t* count) {
    // One library per line, so that each new one is a line of its own.
    static const QvPlatformLibrary* const kModules[] = {
        QvD3D11Library(),
        QvDxgiLibrary(),
        QvXInputLibrary(0),
        QvXInputLibrary(1),
        QvXInputLibrary(2),
        QvDirectInputLibrary(),
        QvDirectInput8Library(),
        QvMmDevApiLibrary(),
        QvDirectSoundLibrary(),
        QvMfPlatLibrary(),
        QvMfReadWriteLibrary(),
        QvAcmLibrary(),
        QvGdi32Library(),
        QvUsp10Library(),
    };
    *count = sizeof(kModules) / sizeof(kModules[0]);
    return kModules;
}
