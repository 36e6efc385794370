// The registration tables: the calls the floors below make up into the subsystems above them,
// filled here, by the one floor that knows every subsystem, as a renderer's import table is.
#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvEngineState.h"
#include "engine/core/QvMemory.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvGraphicsEngine.h"
#include "engine/input/QvInput.h"
#include "engine/model/QvModel.h"
#include "engine/movie/QvMovie.h"
#include "engine/sound/QvSound.h"
#include "engine/system/QvOnScreenLog.h"
#include "engine/system/QvSystemLocal.h"
#include "engine/window/QvWindowEngine.h"

namespace {
// The window's mode changed: the graphics system is built again for it (every graphics handle
// is lost).
int RebuildScreenForWindowMode() { return IsGraphicsRunning() ? ChangeScreenMode(-1, -1, -1, 1, -1) : 0; }
int DrawingToBackScreen() { return GetDrawTarget() == SCREEN_BACK ? 1 : 0; }

// Housekeeping while the window waits inactive.
void InactiveHousekeeping() {
    TrackedMemoryTick();
    RunSoundFrameWork();
    ProcessMainThreadRequests();
}
}  // namespace

void RegisterUpwardCalls() {
    RegisterEngineSystemCalls(EngineSystemCalls{SystemPumpBody, SystemWaitWhileWindowInactive});
    RegisterWindowUpwardCalls(WindowUpwardCalls{ReacquireInputDevices, RebuildScreenForWindowMode, DrawingToBackScreen,
                                                RepaintWindowFromScreen, InactiveHousekeeping, ResetKeyInput});
    RegisterGraphicsUpwardCalls(GraphicsUpwardCalls{OpenMovieForGraph, RefreshMovieOfGraph, ShowMovieFrameAgain,
                                                    ReleaseAllModels, ReleaseFontGraphics, ReinitializeFontsForGraphics,
                                                    IsOnScreenLogEnabled, DrawOnScreenLog});
}
