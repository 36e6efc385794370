// Every platform library built outside platform/win32. Add a line when a library lands.
#include "platform/modules/QvPlatformModules.h"

#include "platform/audio/QvAudio.h"
#include "platform/d3d11/QvD3D11.h"
#include "platform/dxgi/QvDxgi.h"
#include "platform/gdi/QvGdi.h"
#include "platform/input/QvDirectInput.h"
#include "platform/input/QvXInput.h"
#include "platform/media/QvMediaFoundation.h"
#include "platform/win32/QvCom.h"
#include "platform/win32/QvUser32.h"

namespace {
// winmm joins the timer calls of platform/win32 with the joystick query of platform/input, and
// ole32 the COM start and memory of platform/win32 with the registry's CoCreateInstance, so
// their tables are put together here, where both halves are known.
const QvPlatformExport kWinmmExports[] = {
    QV_EXPORT(timeGetTime), QV_EXPORT(timeBeginPeriod), QV_EXPORT(timeEndPeriod), QV_EXPORT(timeGetDevCaps),
    QV_EXPORT(joyGetDevCapsW),
};
const QvPlatformExport kOle32Exports[] = {
    QV_EXPORT(CoInitializeEx), QV_EXPORT(CoUninitialize),
    QV_EXPORT(CoCreateInstance), QV_EXPORT(CoTaskMemAlloc), QV_EXPORT(CoTaskMemFree),
};
const QvPlatformLibrary kWinmmLibrary{"winmm.dll", kWinmmExports, sizeof(kWinmmExports) / sizeof(kWinmmExports[0])};
const QvPlatformLibrary kOle32Library{"ole32.dll", kOle32Exports, sizeof(kOle32Exports) / sizeof(kOle32Exports[0])};
}  // namespace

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
        &kWinmmLibrary,
        &kOle32Library,
    };
    *count = sizeof(kModules) / sizeof(kModules[0]);
    return kModules;
}
