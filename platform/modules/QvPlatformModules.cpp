// Every platform library built outside platform/win32. Add a line when a library lands.
#include "platform/win32/QvPlatformModules.h"

#include "platform/audio/QvAudio.h"
#include "platform/d3d11/QvD3D11.h"
#include "platform/dxgi/QvDxgi.h"
#include "platform/media/QvMediaFoundation.h"

const QvPlatformLibrary* const* QvPlatformModules(size_t* count) {
    static const QvPlatformLibrary* const kModules[] = {QvD3D11Library(), QvDxgiLibrary(),
                                                         QvMmDevApiLibrary(), QvDirectSoundLibrary(),
                                                         QvMfPlatLibrary(), QvMfReadWriteLibrary(), QvAcmLibrary()};
    *count = sizeof(kModules) / sizeof(kModules[0]);
    return kModules;
}
