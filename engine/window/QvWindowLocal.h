// Private to engine/window: the window state and its steps (the others use QvWindowEngine.h).
#pragma once
#include "engine/window/QvWindowEngine.h"
#include "platform/win32/QvUser32.h"

constexpr int kDeferredActivationCapacity = 512;

struct DeferredActivation {
    WPARAM wParam;
    LPARAM lParam;
    int isApplicationActivation;
    int isInternal;
};

struct WindowSettings {
    int windowMode;            // 0 full screen (default), 1 window
    int styleIndex;            // 0..11
    int sizable;
    int modeChangeAllowed;
    int doubleStartAllowed;
    int noWindow;
    int externalWindow;
    int closeRequestsOnly;
    int noQuitOnDestroy;
    int hidden;
    int minimisedStart;
    int noDpiAdjust;
    char16_t title[512];
    char16_t className[512];
    int titleSet;
    int classNameSet;
    double scaleX, scaleY;
    int screenWidth, screenHeight, colorBits;
    // The 320 x 240 screen shown doubled in a 640 x 480 window when no 320 x 240 device could be
    // had during start-up (set by the screen-mode change).
    int emulation320;
    int positionSet, positionX, positionY;
    int clientSizeSet, clientWidth, clientHeight;
    void (*activationCallback)(void* data);
    void* activationCallbackData;
    void (*modeChangedCallback)(void* data);
    void* modeChangedCallbackData;
};

constexpr int kWindowKeyPressCapacity = 64;

struct WindowState {
    WindowSettings settings;
    // runtime, cleared at window creation
    HINSTANCE instance;
    HWND mainWindow;
    DWORD mainThreadId;
    RECT windowRect;
    RECT clientScreenRect;
    int frameLeft, frameTop, frameRight, frameBottom;
    // The window scale the screen is shown at: the set scale times the monitor's DPI / 96 when
    // the window is made, then the client size over the screen size after every resize.
    double drawScaleX, drawScaleY;
    int maximised;
    int active;
    int minimised;
    int quit;
    int destroyed;
    int closePosted;
    int busy;
    int closeState;            // 0 running, 1 shutdown began, 4 the user asked to close
    int painting;
    int repaintPending;
    int lastRepaintTime;
    int inactiveSince;
    int modeToggleRequested;
    int modeChangeInProgress;
    int creating;
    int activationInProgress;
    int wheelSum, horizontalWheelSum;
    // Key presses as the window's messages brought them (virtual keys, oldest first, repeats
    // left out), so that a press shorter than a frame is not missed; kWindowShiftPress is added
    // when a Shift key was held. Which virtual keys the messages say are down.
    unsigned short keyPresses[kWindowKeyPressCapacity];
    int keyPressCount;
    unsigned char keysHeld[256];
    int classRegistered;
    int mmTimerPeriod;
    DeferredActivation deferred[kDeferredActivationCapacity];
    int deferredHead, deferredCount;
};
extern WindowState g_WindowState;

// Handles the activation changes queued while the pump ran.
void ProcessDeferredActivations();
// The window class name in use.
const char16_t* MainWindowClassName();
// The window procedure of the main window.
LRESULT MainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The registered calls up (engine/window/QvWindowEngine.h); each does nothing and returns 0
// when none was registered.
int CallReacquireInputDevices();
int CallRebuildScreenForWindowMode();
int CallDrawingToBackScreen();
int CallRepaintFromScreen();
void CallResetKeyInput();
