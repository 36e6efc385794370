// DirectInput-shaped keyboard, mouse and game-controller devices over SDL: records, constants
// and interfaces as the engine's input subsystem calls them. Our own minimal definitions; the
// record sizes, flag values and result codes are the public DirectInput ones, interface and
// class ids are our own values.
#pragma once
#include "platform/win32/QvWinTypes.h"

// ---- results ----
#define DI_OK S_OK
#define DI_NOTATTACHED S_FALSE
#define DI_POLLEDDEVICE ((HRESULT)2)
#define DIERR_INVALIDPARAM E_INVALIDARG
#define DIERR_UNSUPPORTED E_NOTIMPL
#define DIERR_NOINTERFACE E_NOINTERFACE
#define DIERR_OTHERAPPHASPRIO ((HRESULT)0x80070005u)
#define DIERR_NOTINITIALIZED ((HRESULT)0x80070015u)
#define DIERR_ACQUIRED ((HRESULT)0x800700AAu)
#define DIERR_NOTACQUIRED ((HRESULT)0x8007000Cu)
#define DIERR_INPUTLOST ((HRESULT)0x8007001Eu)
#define DIERR_DEVICENOTREG ((HRESULT)0x80040154u)
#define DIERR_UNPLUGGED ((HRESULT)0x80040209u)
#define DIERR_BETADIRECTINPUTVERSION ((HRESULT)0x80070481u)
#define DIERR_OLDDIRECTINPUTVERSION ((HRESULT)0x8007047Eu)

// ---- enumeration and cooperation ----
#define DIDEVTYPE_JOYSTICK 4u      // version 7 device type of joysticks
#define DI8DEVCLASS_GAMECTRL 4u    // version 8 class of game controllers
#define DIEDFL_ATTACHEDONLY 1u
#define DIENUM_STOP 0
#define DIENUM_CONTINUE 1
#define DISCL_EXCLUSIVE 1u
#define DISCL_NONEXCLUSIVE 2u
#define DISCL_FOREGROUND 4u
#define DISCL_BACKGROUND 8u

// ---- device instance and capabilities ----
struct DIDEVICEINSTANCEW {
    DWORD dwSize;
    GUID guidInstance;
    GUID guidProduct;
    DWORD dwDevType;
    WCHAR tszInstanceName[260];
    WCHAR tszProductName[260];
    GUID guidFFDriver;
    WORD wUsagePage;
    WORD wUsage;
};
static_assert(sizeof(DIDEVICEINSTANCEW) == 1100, "device instance record");

#define DIDC_ATTACHED 0x1u
#define DIDC_POLLEDDEVICE 0x2u
#define DIDC_FORCEFEEDBACK 0x100u
struct DIDEVCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwDevType;
    DWORD dwAxes;
    DWORD dwButtons;
    DWORD dwPOVs;
    DWORD dwFFSamplePeriod;
    DWORD dwFFMinTimeResolution;
    DWORD dwFirmwareRevision;
    DWORD dwHardwareRevision;
    DWORD dwFFDriverVersion;
};
static_assert(sizeof(DIDEVCAPS) == 44, "device capabilities record");

// ---- data formats ----
struct DIOBJECTDATAFORMAT {
    const GUID* pguid;
    DWORD dwOfs;
    DWORD dwType;
    DWORD dwFlags;
};
#define DIDF_ABSAXIS 1u
#define DIDF_RELAXIS 2u
struct DIDATAFORMAT {
    DWORD dwSize;
    DWORD dwObjSize;
    DWORD dwFlags;
    DWORD dwDataSize;
    DWORD dwNumObjs;
    const DIOBJECTDATAFORMAT* rgodf;
};
// The standard formats: joystick (80-byte state, 44 objects), mouse (20 bytes, 11 objects),
// keyboard (256 bytes, one byte per key code).
extern const DIDATAFORMAT c_dfDIJoystick;
extern const DIDATAFORMAT c_dfDIMouse;
extern const DIDATAFORMAT c_dfDIKeyboard;

struct DIJOYSTATE {
    LONG lX, lY, lZ;
    LONG lRx, lRy, lRz;
    LONG rglSlider[2];
    DWORD rgdwPOV[4];   // hundredths of a degree clockwise from north; centred 0xFFFFFFFF
    BYTE rgbButtons[32];
};
static_assert(sizeof(DIJOYSTATE) == 80, "standard joystick state");
struct DIMOUSESTATE {
    LONG lX, lY, lZ;
    BYTE rgbButtons[8];
};
static_assert(sizeof(DIMOUSESTATE) == 20, "standard mouse state");

// ---- properties ----
struct DIPROPHEADER {
    DWORD dwSize;
    DWORD dwHeaderSize;
    DWORD dwObj;
    DWORD dwHow;
};
#define DIPH_DEVICE 0u
#define DIPH_BYOFFSET 1u
struct DIPROPDWORD {
    DIPROPHEADER diph;
    DWORD dwData;
};
struct DIPROPRANGE {
    DIPROPHEADER diph;
    LONG lMin;
    LONG lMax;
};
// Property ids are small integers passed where a GUID reference is expected.
using REFGUIDPROP = const GUID*;
#define MAKEDIPROP(n) (reinterpret_cast<REFGUIDPROP>(static_cast<uintptr_t>(n)))
#define DIPROP_BUFFERSIZE MAKEDIPROP(1)
#define DIPROP_RANGE MAKEDIPROP(4)
#define DIPROP_DEADZONE MAKEDIPROP(5)
#define DIPROP_SATURATION MAKEDIPROP(6)

// ---- force-feedback effects ----
#define DIEFF_OBJECTOFFSETS 0x2u
#define DIEFF_CARTESIAN 0x10u
#define DIEFF_POLAR 0x20u
#define DIEB_NOTRIGGER 0xFFFFFFFFu
#define DI_FFNOMINALMAX 10000
#define DI_SECONDS 1000000u
struct DIENVELOPE {
    DWORD dwSize;
    DWORD dwAttackLevel;
    DWORD dwAttackTime;
    DWORD dwFadeLevel;
    DWORD dwFadeTime;
};
struct DIPERIODIC {
    DWORD dwMagnitude;
    LONG lOffset;
    DWORD dwPhase;
    DWORD dwPeriod;
};
struct DICONSTANTFORCE {
    LONG lMagnitude;
};
struct DIEFFECT {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwDuration;        // microseconds; INFINITE for ever
    DWORD dwSamplePeriod;
    DWORD dwGain;
    DWORD dwTriggerButton;
    DWORD dwTriggerRepeatInterval;
    DWORD cAxes;
    DWORD* rgdwAxes;
    LONG* rglDirection;
    DIENVELOPE* lpEnvelope;
    DWORD cbTypeSpecificParams;
    void* lpvTypeSpecificParams;
    DWORD dwStartDelay;
};

// ---- ids ----
extern const GUID GUID_SysKeyboard;
extern const GUID GUID_SysMouse;
extern const GUID GUID_ConstantForce;
extern const GUID GUID_Sine;
extern const IID IID_IDirectInput7W;
extern const IID IID_IDirectInput8W;
extern const IID IID_IDirectInputDevice7W;
extern const IID IID_IDirectInputDevice8W;
extern const IID IID_IDirectInputEffect;

// ---- interfaces ----
struct IDirectInputEffect : IUnknown {
    virtual HRESULT GetEffectGuid(GUID* guid) = 0;
    // Copies the stored parameters into the caller's record (its pointers must have room for
    // cAxes values, an envelope and cbTypeSpecificParams bytes when the effect has them).
    virtual HRESULT GetParameters(DIEFFECT* effect) = 0;
    virtual HRESULT Start(DWORD iterations, DWORD flags) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Download() = 0;
    virtual HRESULT Unload() = 0;
};

// One device interface serves both versions (the engine asks for the version 7 one through
// CreateDeviceEx or gets the version 8 one from CreateDevice).
struct IDirectInputDeviceW : IUnknown {
    virtual HRESULT GetCapabilities(DIDEVCAPS* caps) = 0;
    virtual HRESULT GetProperty(REFGUIDPROP property, DIPROPHEADER* header) = 0;
    virtual HRESULT SetProperty(REFGUIDPROP property, const DIPROPHEADER* header) = 0;
    virtual HRESULT Acquire() = 0;
    virtual HRESULT Unacquire() = 0;
    virtual HRESULT GetDeviceState(DWORD size, void* data) = 0;
    virtual HRESULT SetDataFormat(const DIDATAFORMAT* format) = 0;
    virtual HRESULT SetEventNotification(HANDLE event) = 0;
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;
    virtual HRESULT GetDeviceInfo(DIDEVICEINSTANCEW* instance) = 0;
    virtual HRESULT CreateEffect(REFGUID effectGuid, const DIEFFECT* effect, IDirectInputEffect** out,
                                 IUnknown* outer) = 0;
    virtual HRESULT Poll() = 0;
};
using IDirectInputDevice7W = IDirectInputDeviceW;
using IDirectInputDevice8W = IDirectInputDeviceW;

// Returns DIENUM_CONTINUE to go on, DIENUM_STOP to end the enumeration.
using LPDIENUMDEVICESCALLBACKW = BOOL (*)(const DIDEVICEINSTANCEW* instance, void* context);

struct IDirectInput7W : IUnknown {
    virtual HRESULT Initialize(HINSTANCE instance, DWORD version) = 0;
    virtual HRESULT EnumDevices(DWORD deviceType, LPDIENUMDEVICESCALLBACKW callback, void* context, DWORD flags) = 0;
    virtual HRESULT CreateDevice(REFGUID instance, IDirectInputDeviceW** device, IUnknown* outer) = 0;
    virtual HRESULT CreateDeviceEx(REFGUID instance, REFIID iid, void** device, IUnknown* outer) = 0;
};
struct IDirectInput8W : IUnknown {
    virtual HRESULT Initialize(HINSTANCE instance, DWORD version) = 0;
    virtual HRESULT EnumDevices(DWORD deviceClass, LPDIENUMDEVICESCALLBACKW callback, void* context, DWORD flags) = 0;
    virtual HRESULT CreateDevice(REFGUID instance, IDirectInputDeviceW** device, IUnknown* outer) = 0;
};

// ---- library entry points ----
// "dinput.dll": creates and initialises a version 7 interface (version 0x0700 up to 0x07FF).
HRESULT DirectInputCreateEx(HINSTANCE instance, DWORD version, REFIID iid, void** out, IUnknown* outer);
// "dinput8.dll": creates and initialises a version 8 interface (version 0x0800).
HRESULT DirectInput8Create(HINSTANCE instance, DWORD version, REFIID iid, void** out, IUnknown* outer);

struct QvPlatformLibrary;
// The two DirectInput libraries ("dinput.dll" serves version 7 out of the same code as
// "dinput8.dll" and loads only while that library is present).
const QvPlatformLibrary* QvDirectInputLibrary();
const QvPlatformLibrary* QvDirectInput8Library();

// ---- test hooks ----
// Calls a device refuses, for tests of the engine's fallbacks; matched by product name.
#define QV_DIFAULT_CREATE 0x001u            // CreateDevice / CreateDeviceEx
#define QV_DIFAULT_DATAFORMAT 0x002u
#define QV_DIFAULT_EXCLUSIVE 0x004u         // exclusive cooperative levels only
#define QV_DIFAULT_COOPERATIVE 0x008u       // every cooperative level
#define QV_DIFAULT_RANGE 0x010u             // the range property on every axis
#define QV_DIFAULT_DEADZONE 0x020u          // the dead-zone property on every axis
#define QV_DIFAULT_NOTIFY 0x040u
#define QV_DIFAULT_ACQUIRE_ONCE 0x080u      // the first acquisition of each device
#define QV_DIFAULT_ACQUIRE 0x100u           // every acquisition
#define QV_DIFAULT_EFFECT_SINE 0x200u
#define QV_DIFAULT_FORCEFEEDBACK 0x400u     // not a fault: the device plays effects without SDL haptic
#define QV_DIFAULT_POLLED 0x800u            // not a fault: notification answers DI_POLLEDDEVICE
// Sets the behaviour of every device whose product name is `productName` ("" or null clears all).
void QvTestSetDeviceFaults(const char* productName, DWORD faults);
// Called before each device is handed to an enumeration callback (null to remove), so a test can
// unplug a controller in the middle of a set-up.
void QvTestSetEnumerationHook(void (*hook)(int deviceIndex, void* context), void* context);
// Cooperative flags last set on a device, and how many Acquire / Unacquire calls it had.
struct QvTestDeviceCounters {
    DWORD cooperativeFlags;
    int acquires;
    int unacquires;
    int acquired;
    HANDLE event;
};
QvTestDeviceCounters QvTestGetDeviceCounters(IDirectInputDeviceW* device);
// Number of DirectInput devices and effects alive (created and not yet released).
int QvTestLiveDirectInputObjects();
