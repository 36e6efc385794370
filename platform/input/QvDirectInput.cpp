// DirectInput over SDL: the system keyboard and mouse, and every SDL joystick as a game
// controller (Xbox-style pads under the names the system gives them, so that a program can tell
// them from their XInput twins). Force-feedback effects play through SDL haptic where the device
// has it.
#include "platform/input/QvDirectInput.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/QvXInput.h"
#include "platform/win32/QvCom.h"
#include "platform/win32/QvKernel.h"
#include "platform/win32/QvLibraryRegistry.h"
#include "platform/win32/QvUser32.h"

// ============================================================================================
// ids and standard data formats
// ============================================================================================
const GUID GUID_SysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID GUID_SysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID GUID_ConstantForce = {0x13541C20, 0x8E33, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}};
const GUID GUID_Sine = {0x13541C23, 0x8E33, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}};
const IID IID_IDirectInput7W = {0x51564901, 0, 0, {'Q', 'V', 'D', 'I', 'N', 'P', 'U', '7'}};
const IID IID_IDirectInput8W = {0x51564902, 0, 0, {'Q', 'V', 'D', 'I', 'N', 'P', 'U', '8'}};
const IID IID_IDirectInputDevice7W = {0x51564903, 0, 0, {'Q', 'V', 'D', 'I', 'D', 'E', 'V', '7'}};
const IID IID_IDirectInputDevice8W = {0x51564904, 0, 0, {'Q', 'V', 'D', 'I', 'D', 'E', 'V', '8'}};
const IID IID_IDirectInputEffect = {0x51564905, 0, 0, {'Q', 'V', 'D', 'I', 'E', 'F', 'F', 'T'}};

namespace {

const GUID kObjectXAxis = {0xA36D02E0, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectYAxis = {0xA36D02E1, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectZAxis = {0xA36D02E2, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectRxAxis = {0xA36D02F4, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectRyAxis = {0xA36D02F5, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectRzAxis = {0xA36D02E3, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectSlider = {0xA36D02E4, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectPov = {0xA36D02F2, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kObjectKey = {0x55728220, 0xD33C, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// An object's type word holds its kind in the low byte and its instance number in the 16 bits
// above it. Setting all of those 16 bits means that any instance will do.
constexpr DWORD kAnyInstance = 0x00FFFF00u;
constexpr DWORD kTypeAxis = 0x03u;
constexpr DWORD kTypeButton = 0x0Cu;
constexpr DWORD kTypePov = 0x10u;
constexpr DWORD kTypeOptional = 0x80000000u;

// Backing storage for the object lists of the three standard formats. The c_df records below keep
// pointers into these arrays, so they have to live as long as the program.
struct StandardFormats {
    DIOBJECTDATAFORMAT joystick[44];
    DIOBJECTDATAFORMAT mouse[11];
    DIOBJECTDATAFORMAT keyboard[256];
};
// Builds the tables on first use. As a function-local static it is ready whenever the c_df
// initialisers call it. The offsets written here must match the record layouts that the Read
// functions of Device fill.
const StandardFormats& Formats() {
    static const StandardFormats formats = [] {
        StandardFormats f{};
        const GUID* axes[] = {&kObjectXAxis, &kObjectYAxis, &kObjectZAxis, &kObjectRxAxis,
                              &kObjectRyAxis, &kObjectRzAxis, &kObjectSlider, &kObjectSlider};
        int n = 0;
        // Eight axes of four bytes take offsets 0 to 31, four hats take 32 to 47 and 32 one-byte
        // buttons take 48 to 79. That gives the 44 objects and 80 bytes declared in
        // c_dfDIJoystick. CheckProperty relies on the axes coming first.
        for (int axis = 0; axis < 8; ++axis)
            f.joystick[n++] = {axes[axis], static_cast<DWORD>(axis * 4), kTypeAxis | kAnyInstance | kTypeOptional, 0};
        for (int pov = 0; pov < 4; ++pov)
            f.joystick[n++] = {&kObjectPov, static_cast<DWORD>(32 + pov * 4), kTypePov | kAnyInstance | kTypeOptional, 0};
        for (int button = 0; button < 32; ++button)
            f.joystick[n++] = {nullptr, static_cast<DWORD>(48 + button), kTypeButton | kAnyInstance | kTypeOptional, 0};
        n = 0;
        // Three axes fill bytes 0 to 11 and eight buttons fill 12 to 19, hence 11 objects and 20
        // bytes. X, Y and the first two buttons are required; the wheel axis and the other buttons
        // are marked optional.
        for (int axis = 0; axis < 3; ++axis)
            f.mouse[n++] = {axes[axis], static_cast<DWORD>(axis * 4), kTypeAxis | kAnyInstance | (axis == 2 ? kTypeOptional : 0), 0};
        for (int button = 0; button < 8; ++button)
            f.mouse[n++] = {nullptr, static_cast<DWORD>(12 + button), kTypeButton | kAnyInstance | (button >= 2 ? kTypeOptional : 0), 0};
        // A key is both the byte offset and the instance number. Key 0x1E, for example, gets
        // offset 30 and type word 0x80001E0C.
        for (int key = 0; key < 256; ++key)
            f.keyboard[key] = {&kObjectKey, static_cast<DWORD>(key), kTypeButton | kTypeOptional | (static_cast<DWORD>(key) << 8), 0};
        return f;
    }();
    return formats;
}

}  // namespace

// SetDataFormat compares a caller's byte size and object count with these records, and
// GetDeviceState then insists on the same byte size. The numbers must therefore stay in step with
// the tables built in Formats.
const DIDATAFORMAT c_dfDIJoystick = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), DIDF_ABSAXIS, 80, 44, Formats().joystick};
const DIDATAFORMAT c_dfDIMouse = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), DIDF_RELAXIS, 20, 11, Formats().mouse};
const DIDATAFORMAT c_dfDIKeyboard = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), 0, 256, 256, Formats().keyboard};

namespace {

// ============================================================================================
// shared state: test faults, exclusive owners, live objects
// ============================================================================================
struct DirectInputShared {
    // Guards the fault table and the exclusive owners. It is not recursive, so code that holds it
    // must not call FaultsFor, TakeExclusive or ReleaseExclusive.
    std::mutex lock;
    // Simulated failures as QV_DIFAULT bits, keyed by product name, so two devices with the same
    // name share one entry.
    std::map<std::string, DWORD> faults;
    // Maps a joystick's SDL instance id to the Device object that holds it exclusively. The
    // pointer is compared for identity and not dereferenced, and ReleaseExclusive removes it
    // before that Device is gone.
    std::map<SDL_JoystickID, const void*> exclusiveOwners;
    void (*enumerationHook)(int, void*) = nullptr;
    void* enumerationContext = nullptr;
    // Counts devices, effects and the DirectInput objects themselves: constructors add one and
    // destructors take it away, so a leaked reference shows up as a count that does not return to
    // its starting value.
    std::atomic<int> liveObjects{0};
};
DirectInputShared& Shared() {
    static DirectInputShared shared;
    return shared;
}

// Returns a copy of the bits, or 0 for a name without an entry. Devices ask again on each call, so
// a test can change the faults of a device that is already open.
DWORD FaultsFor(const std::string& productName) {
    DirectInputShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    auto found = shared.faults.find(productName);
    return found == shared.faults.end() ? 0 : found->second;
}

enum class DeviceKind { Keyboard, Mouse, Joystick };

// Joystick instance ids carry the SDL instance id; product ids carry vendor and product.
GUID JoystickInstanceGuid(SDL_JoystickID instance) {
    return GUID{static_cast<uint32_t>(instance), 0x5156, 0x4A53, {'Q', 'V', 'J', 'O', 'Y', 'S', 'T', 'K'}};
}
// Recognises the ids made by JoystickInstanceGuid by everything but Data1, which carries the
// instance id. CreateDevice needs this check before it may read Data1 as a joystick id. The
// constants must match in both functions.
bool IsJoystickInstanceGuid(const GUID& guid) {
    static const uint8_t kTail[8] = {'Q', 'V', 'J', 'O', 'Y', 'S', 'T', 'K'};
    return guid.Data2 == 0x5156 && guid.Data3 == 0x4A53 && std::memcmp(guid.Data4, kTail, 8) == 0;
}

// The name the system gives an Xbox-style pad in DirectInput; other devices keep their own.
std::string DirectInputProductName(int deviceIndex) {
    // The name chosen here is also the key for the fault table, both before a device is opened and
    // afterwards through productName_.
    if (QvIsXInputStyleDevice(deviceIndex)) {
        return SDL_GameControllerTypeForIndex(deviceIndex) == SDL_CONTROLLER_TYPE_XBOXONE
                   ? "Controller (Xbox One For Windows)"
                   : "Controller (XBOX 360 For Windows)";
    }
    const char* name = SDL_JoystickNameForIndex(deviceIndex);
    return name ? name : "Joystick";
}

// SDL device indices shift as devices come and go, while instance ids stay with a connection. An
// id kept by the program is therefore turned back into a current index just before opening.
// Returns -1 when no connected device has it.
int FindDeviceIndex(SDL_JoystickID instance) {
    int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index)
        if (SDL_JoystickGetDeviceInstanceID(index) == instance) return index;
    return -1;
}

DWORD JoystickDeviceType(int version8, bool gamepad) {
    if (!version8) return DIDEVTYPE_JOYSTICK;
    return gamepad ? 0x0115u : 0x0114u;  // game pad / joystick, standard subtype
}

void FillInstance(DIDEVICEINSTANCEW* out, const GUID& instance, const GUID& product, DWORD type,
                  const std::string& name, WORD usage) {
    // The whole record is cleared first, so fields not set below read as zero. dwSize is set here
    // as well, which means the caller's own value is not needed.
    std::memset(out, 0, sizeof(*out));
    out->dwSize = sizeof(*out);
    out->guidInstance = instance;
    out->guidProduct = product;
    out->dwDevType = type;
    // Longer names are cut to the record's 260 units (terminator included).
    QvUtf8ToUtf16(name.c_str(), out->tszInstanceName, 260);
    QvUtf8ToUtf16(name.c_str(), out->tszProductName, 260);
    out->wUsagePage = 1;
    out->wUsage = usage;
}

void FillJoystickInstance(DIDEVICEINSTANCEW* out, int deviceIndex, int version8) {
    SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(deviceIndex);
    // Vendor id in the low half, product id in the high half: vendor 0x1234 and product 0x5678
    // give 0x56781234. Two devices of the same model thus share a product GUID and differ in their
    // instance GUID.
    uint32_t ids = static_cast<uint32_t>(SDL_JoystickGetDeviceVendor(deviceIndex)) |
                   static_cast<uint32_t>(SDL_JoystickGetDeviceProduct(deviceIndex)) << 16;
    GUID product{ids, 0, 0, {0, 0, 'P', 'I', 'D', 'V', 'I', 'D'}};
    bool gamepad = SDL_IsGameController(deviceIndex) == SDL_TRUE;
    // On the HID generic desktop page, usage 5 is a game pad and 4 a joystick. The choice follows
    // SDL's controller mapping, as does the device type for version 8; version 7 reports both as a
    // joystick.
    FillInstance(out, JoystickInstanceGuid(instance), product, JoystickDeviceType(version8, gamepad),
                 DirectInputProductName(deviceIndex), gamepad ? 5 : 4);
}

// ============================================================================================
// keyboard: SDL scancodes (USB usages) to key scan codes
// ============================================================================================
struct ScanRow {
    SDL_Scancode scancode;
    BYTE key;
};
// Keys of the extended block have the high bit set on top of the scan code they share with another
// key: Return is 0x1C and keypad Enter 0x9C, left Ctrl 0x1D and right Ctrl 0x9D. A scancode
// without a row here is ignored by WatchKeyEvents.
const ScanRow kScanTable[] = {
    {SDL_SCANCODE_ESCAPE, 0x01}, {SDL_SCANCODE_1, 0x02}, {SDL_SCANCODE_2, 0x03}, {SDL_SCANCODE_3, 0x04},
    {SDL_SCANCODE_4, 0x05}, {SDL_SCANCODE_5, 0x06}, {SDL_SCANCODE_6, 0x07}, {SDL_SCANCODE_7, 0x08},
    {SDL_SCANCODE_8, 0x09}, {SDL_SCANCODE_9, 0x0A}, {SDL_SCANCODE_0, 0x0B}, {SDL_SCANCODE_MINUS, 0x0C},
    {SDL_SCANCODE_EQUALS, 0x0D}, {SDL_SCANCODE_BACKSPACE, 0x0E}, {SDL_SCANCODE_TAB, 0x0F},
    {SDL_SCANCODE_Q, 0x10}, {SDL_SCANCODE_W, 0x11}, {SDL_SCANCODE_E, 0x12}, {SDL_SCANCODE_R, 0x13},
    {SDL_SCANCODE_T, 0x14}, {SDL_SCANCODE_Y, 0x15}, {SDL_SCANCODE_U, 0x16}, {SDL_SCANCODE_I, 0x17},
    {SDL_SCANCODE_O, 0x18}, {SDL_SCANCODE_P, 0x19}, {SDL_SCANCODE_LEFTBRACKET, 0x1A},
    {SDL_SCANCODE_RIGHTBRACKET, 0x1B}, {SDL_SCANCODE_RETURN, 0x1C}, {SDL_SCANCODE_LCTRL, 0x1D},
    {SDL_SCANCODE_A, 0x1E}, {SDL_SCANCODE_S, 0x1F}, {SDL_SCANCODE_D, 0x20}, {SDL_SCANCODE_F, 0x21},
    {SDL_SCANCODE_G, 0x22}, {SDL_SCANCODE_H, 0x23}, {SDL_SCANCODE_J, 0x24}, {SDL_SCANCODE_K, 0x25},
    {SDL_SCANCODE_L, 0x26}, {SDL_SCANCODE_SEMICOLON, 0x27}, {SDL_SCANCODE_APOSTROPHE, 0x28},
    {SDL_SCANCODE_GRAVE, 0x29}, {SDL_SCANCODE_LSHIFT, 0x2A}, {SDL_SCANCODE_BACKSLASH, 0x2B},
    {SDL_SCANCODE_Z, 0x2C}, {SDL_SCANCODE_X, 0x2D}, {SDL_SCANCODE_C, 0x2E}, {SDL_SCANCODE_V, 0x2F},
    {SDL_SCANCODE_B, 0x30}, {SDL_SCANCODE_N, 0x31}, {SDL_SCANCODE_M, 0x32}, {SDL_SCANCODE_COMMA, 0x33},
    {SDL_SCANCODE_PERIOD, 0x34}, {SDL_SCANCODE_SLASH, 0x35}, {SDL_SCANCODE_RSHIFT, 0x36},
    {SDL_SCANCODE_KP_MULTIPLY, 0x37}, {SDL_SCANCODE_LALT, 0x38}, {SDL_SCANCODE_SPACE, 0x39},
    {SDL_SCANCODE_CAPSLOCK, 0x3A}, {SDL_SCANCODE_F1, 0x3B}, {SDL_SCANCODE_F2, 0x3C}, {SDL_SCANCODE_F3, 0x3D},
    {SDL_SCANCODE_F4, 0x3E}, {SDL_SCANCODE_F5, 0x3F}, {SDL_SCANCODE_F6, 0x40}, {SDL_SCANCODE_F7, 0x41},
    {SDL_SCANCODE_F8, 0x42}, {SDL_SCANCODE_F9, 0x43}, {SDL_SCANCODE_F10, 0x44},
    {SDL_SCANCODE_NUMLOCKCLEAR, 0x45}, {SDL_SCANCODE_SCROLLLOCK, 0x46}, {SDL_SCANCODE_KP_7, 0x47},
    {SDL_SCANCODE_KP_8, 0x48}, {SDL_SCANCODE_KP_9, 0x49}, {SDL_SCANCODE_KP_MINUS, 0x4A},
    {SDL_SCANCODE_KP_4, 0x4B}, {SDL_SCANCODE_KP_5, 0x4C}, {SDL_SCANCODE_KP_6, 0x4D},
    {SDL_SCANCODE_KP_PLUS, 0x4E}, {SDL_SCANCODE_KP_1, 0x4F}, {SDL_SCANCODE_KP_2, 0x50},
    {SDL_SCANCODE_KP_3, 0x51}, {SDL_SCANCODE_KP_0, 0x52}, {SDL_SCANCODE_KP_PERIOD, 0x53},
    {SDL_SCANCODE_NONUSBACKSLASH, 0x56}, {SDL_SCANCODE_F11, 0x57}, {SDL_SCANCODE_F12, 0x58},
    {SDL_SCANCODE_F13, 0x64}, {SDL_SCANCODE_F14, 0x65}, {SDL_SCANCODE_F15, 0x66},
    {SDL_SCANCODE_INTERNATIONAL2, 0x70}, {SDL_SCANCODE_INTERNATIONAL1, 0x73},
    {SDL_SCANCODE_INTERNATIONAL4, 0x79}, {SDL_SCANCODE_INTERNATIONAL5, 0x7B},
    {SDL_SCANCODE_INTERNATIONAL3, 0x7D}, {SDL_SCANCODE_KP_ENTER, 0x9C}, {SDL_SCANCODE_RCTRL, 0x9D},
    {SDL_SCANCODE_KP_DIVIDE, 0xB5}, {SDL_SCANCODE_PRINTSCREEN, 0xB7}, {SDL_SCANCODE_RALT, 0xB8},
    {SDL_SCANCODE_PAUSE, 0xC5}, {SDL_SCANCODE_HOME, 0xC7}, {SDL_SCANCODE_UP, 0xC8},
    {SDL_SCANCODE_PAGEUP, 0xC9}, {SDL_SCANCODE_LEFT, 0xCB}, {SDL_SCANCODE_RIGHT, 0xCD},
    {SDL_SCANCODE_END, 0xCF}, {SDL_SCANCODE_DOWN, 0xD0}, {SDL_SCANCODE_PAGEDOWN, 0xD1},
    {SDL_SCANCODE_INSERT, 0xD2}, {SDL_SCANCODE_DELETE, 0xD3}, {SDL_SCANCODE_LGUI, 0xDB},
    {SDL_SCANCODE_RGUI, 0xDC}, {SDL_SCANCODE_APPLICATION, 0xDD},
};

// The keys held, by key scan code, kept from SDL's key events as they are queued (so that
// events pushed by the desktop and by tests count alike).
struct KeyboardWatch {
    // One byte per key, 0x80 while held and 0x00 otherwise, which is the form GetDeviceState hands
    // out. The bytes are atomic because SDL runs an event watch on the thread that queues the
    // event, which may not be the one reading the state.
    std::atomic<uint8_t> keys[256];
};
KeyboardWatch& Keys() {
    // Starts out with all keys up. A key already held when the watch is installed shows as up
    // until SDL queues another key-down event for it.
    static KeyboardWatch watch{};
    return watch;
}

// Runs for each event SDL queues and lets other kinds pass. Key repeats arrive as further key-down
// events and store the same 0x80 again. SDL ignores the return value of a watch, so nothing is
// filtered out of the queue.
int WatchKeyEvents(void*, SDL_Event* event) {
    if (event->type != SDL_KEYDOWN && event->type != SDL_KEYUP) return 1;
    for (const ScanRow& row : kScanTable) {
        if (row.scancode != event->key.keysym.scancode) continue;
        Keys().keys[row.key].store(event->type == SDL_KEYDOWN ? 0x80 : 0x00);
        break;
    }
    return 1;
}

// Installs the watch once for the whole process, however many keyboard devices are made. It is not
// removed with a device, so the key states stay current between devices.
void StartKeyboardWatch() {
    static std::once_flag once;
    std::call_once(once, [] { SDL_AddEventWatch(WatchKeyEvents, nullptr); });
}

// ============================================================================================
// effects
// ============================================================================================
class Device;

constexpr DWORD kInfinite = 0xFFFFFFFFu;

// A stored effect; it plays through SDL haptic when its device has a haptic motor.
class Effect final : public QvComObject<IDirectInputEffect, IID_IDirectInputEffect> {
public:
    Effect(Device* device, const GUID& kind, const DIEFFECT& params, SDL_Haptic* haptic);
    ~Effect() override;
    HRESULT GetEffectGuid(GUID* guid) override {
        if (!guid) return DIERR_INVALIDPARAM;
        *guid = kind_;
        return DI_OK;
    }
    HRESULT GetParameters(DIEFFECT* out) override;
    HRESULT Start(DWORD iterations, DWORD flags) override;
    // Succeeds even when nothing was downloaded or there is no motor, so Unload can call it
    // without checking first.
    HRESULT Stop() override {
        if (haptic_ && hapticId_ >= 0) SDL_HapticStopEffect(haptic_, hapticId_);
        return DI_OK;
    }
    HRESULT Download() override;
    // Stops the effect before destroying it in SDL, then forgets the id. The reset to -1 makes a
    // second Unload harmless and lets Download upload the effect again.
    HRESULT Unload() override {
        Stop();
        if (haptic_ && hapticId_ >= 0) SDL_HapticDestroyEffect(haptic_, hapticId_);
        hapticId_ = -1;
        return DI_OK;
    }

private:
    // Translates the stored parameters into SDL's structure. The result has type 0 when the
    // type-specific data fits neither supported kind.
    SDL_HapticEffect HapticForm() const;

    // Holds a reference, taken in the constructor and dropped in the destructor. It also keeps
    // haptic_ valid, since the device closes that handle when it is destroyed.
    Device* device_;
    GUID kind_;
    DWORD flags_, duration_, samplePeriod_, gain_, triggerButton_, triggerRepeat_, startDelay_;
    std::vector<DWORD> axes_;
    std::vector<LONG> directions_;
    bool hasEnvelope_;
    DIENVELOPE envelope_{};
    std::vector<BYTE> typeSpecific_;
    SDL_Haptic* haptic_;
    // SDL's id for the uploaded effect; negative means not uploaded.
    int hapticId_ = -1;
};

// ============================================================================================
// devices
// ============================================================================================
class Device final : public QvComObject<IDirectInputDeviceW, IID_IDirectInputDevice8W, IID_IDirectInputDevice7W> {
public:
    // Keyboard and mouse are complete after construction. A joystick still needs OpenJoystick,
    // which fills in its identity, name and SDL handles.
    Device(DeviceKind kind, int version8) : kind_(kind), version8_(version8) {
        ++Shared().liveObjects;
        // Each axis starts with the range 0 to 65535, no dead zone, and saturation at 100 percent,
        // both given in hundredths of a percent.
        for (Axis& axis : axes_) axis = Axis{0, 65535, 0, 10000};
        if (kind == DeviceKind::Keyboard) {
            FillInstance(&instance_, GUID_SysKeyboard, GUID_SysKeyboard, version8 ? 0x0413u : 3u, "Keyboard", 6);
        } else if (kind == DeviceKind::Mouse) {
            FillInstance(&instance_, GUID_SysMouse, GUID_SysMouse, version8 ? 0x0112u : 2u, "Mouse", 2);
        }
        if (kind != DeviceKind::Joystick) productName_ = kind == DeviceKind::Keyboard ? "Keyboard" : "Mouse";
        if (kind == DeviceKind::Keyboard) StartKeyboardWatch();
    }
    ~Device() override {
        // Exclusive ownership is given up first, so that no entry with this object's address stays
        // in the shared map. The haptic handle was opened from the joystick and is closed before
        // it.
        ReleaseExclusive();
        if (haptic_) SDL_HapticClose(haptic_);
        if (joystick_) SDL_JoystickClose(joystick_);
        --Shared().liveObjects;
    }

    // Opens SDL's device `deviceIndex`; false when it is gone.
    bool OpenJoystick(int deviceIndex) {
        // On failure the object keeps a null joystick_ and an instance id of -1. The destructor
        // copes with that, so CreateDevice can simply release it.
        joystick_ = SDL_JoystickOpen(deviceIndex);
        if (!joystick_) return false;
        instanceId_ = SDL_JoystickInstanceID(joystick_);
        FillJoystickInstance(&instance_, deviceIndex, version8_);
        productName_ = DirectInputProductName(deviceIndex);
        // A motor is optional: if opening it fails, haptic_ stays null and the joystick still
        // opens.
        if (SDL_JoystickIsHaptic(joystick_) == SDL_TRUE) haptic_ = SDL_HapticOpenFromJoystick(joystick_);
        return true;
    }

    HRESULT GetCapabilities(DIDEVCAPS* caps) override {
        // The caller must fill in dwSize beforehand; a mismatch is refused and the record is left
        // untouched.
        if (!caps || caps->dwSize != sizeof(DIDEVCAPS)) return DIERR_INVALIDPARAM;
        DIDEVCAPS out{};
        out.dwSize = sizeof(out);
        out.dwDevType = instance_.dwDevType;
        switch (kind_) {
        case DeviceKind::Keyboard: out.dwFlags = DIDC_ATTACHED; out.dwButtons = 128; break;
        case DeviceKind::Mouse: out.dwFlags = DIDC_ATTACHED; out.dwAxes = 3; out.dwButtons = 5; break;
        case DeviceKind::Joystick:
            out.dwFlags = Attached() ? DIDC_ATTACHED : 0;
            if (HasForceFeedback()) out.dwFlags |= DIDC_FORCEFEEDBACK;
            out.dwAxes = static_cast<DWORD>(AxisCount());
            // SDL reports errors as negative counts, which are turned into 0 here before the cast
            // to an unsigned type.
            out.dwButtons = static_cast<DWORD>(std::max(0, SDL_JoystickNumButtons(joystick_)));
            out.dwPOVs = static_cast<DWORD>(std::clamp(SDL_JoystickNumHats(joystick_), 0, 4));
            break;
        }
        *caps = out;
        return DI_OK;
    }

    HRESULT GetProperty(REFGUIDPROP property, DIPROPHEADER* header) override {
        int axis = 0;
        HRESULT checked = CheckProperty(property, header, &axis);
        if (FAILED(checked)) return checked;
        // CheckProperty has already matched the property and the size of the record, which is what
        // permits the casts in these branches. For a query on the whole device it yields axis 0,
        // so that axis stands for all of them.
        if (property == DIPROP_BUFFERSIZE) {
            reinterpret_cast<DIPROPDWORD*>(header)->dwData = bufferSize_;
        } else if (property == DIPROP_RANGE) {
            auto* range = reinterpret_cast<DIPROPRANGE*>(header);
            range->lMin = axes_[axis].min;
            range->lMax = axes_[axis].max;
        } else if (property == DIPROP_DEADZONE) {
            reinterpret_cast<DIPROPDWORD*>(header)->dwData = axes_[axis].deadZone;
        } else {
            reinterpret_cast<DIPROPDWORD*>(header)->dwData = axes_[axis].saturation;
        }
        return DI_OK;
    }

    HRESULT SetProperty(REFGUIDPROP property, const DIPROPHEADER* header) override {
        int axis = 0;
        HRESULT checked = CheckProperty(property, header, &axis);
        if (FAILED(checked)) return checked;
        DWORD faults = FaultsFor(productName_);
        if (property == DIPROP_BUFFERSIZE) {
            // The buffer size can change only while the device is not acquired. Range, dead zone
            // and saturation have no such limit and take effect at the next GetDeviceState.
            if (acquired_) return DIERR_ACQUIRED;
            bufferSize_ = reinterpret_cast<const DIPROPDWORD*>(header)->dwData;
            return DI_OK;
        }
        // A setting for the whole device goes to all eight slots, not just the axes the joystick
        // has. ReadJoystick reports a missing axis at the centre of its range, so those slots need
        // the new range as well.
        int first = header->dwHow == DIPH_DEVICE ? 0 : axis;
        int last = header->dwHow == DIPH_DEVICE ? kAxisSlots - 1 : axis;
        if (property == DIPROP_RANGE) {
            const auto* range = reinterpret_cast<const DIPROPRANGE*>(header);
            if (faults & QV_DIFAULT_RANGE) return DIERR_UNSUPPORTED;
            // An empty or reversed range is refused, so the minimum stays below the maximum in
            // each slot.
            if (range->lMin >= range->lMax) return DIERR_INVALIDPARAM;
            for (int a = first; a <= last; ++a) axes_[a].min = range->lMin, axes_[a].max = range->lMax;
            return DI_OK;
        }
        DWORD value = reinterpret_cast<const DIPROPDWORD*>(header)->dwData;
        // Dead zone and saturation are in hundredths of a percent, so 10000 is the whole travel.
        if (value > 10000) return DIERR_INVALIDPARAM;
        if (property == DIPROP_DEADZONE) {
            if (faults & QV_DIFAULT_DEADZONE) return DIERR_UNSUPPORTED;
            for (int a = first; a <= last; ++a) axes_[a].deadZone = value;
        } else {
            for (int a = first; a <= last; ++a) axes_[a].saturation = value;
        }
        return DI_OK;
    }

    HRESULT Acquire() override {
        // A data format must have been set first, since GetDeviceState uses it to check the
        // caller's buffer.
        if (!format_) return DIERR_INVALIDPARAM;
        if (acquired_) return S_FALSE;
        if (kind_ == DeviceKind::Joystick && !Attached()) return DIERR_UNPLUGGED;
        DWORD faults = FaultsFor(productName_);
        if (faults & QV_DIFAULT_ACQUIRE) return DIERR_OTHERAPPHASPRIO;
        // This fault refuses the first attempt on each device object and lets later ones through,
        // which exercises a program's retry path.
        if ((faults & QV_DIFAULT_ACQUIRE_ONCE) && !acquireRefused_) {
            acquireRefused_ = true;
            return DIERR_OTHERAPPHASPRIO;
        }
        // Ownership is taken last, after the other checks that can fail, so a refused Acquire
        // leaves no entry in the map. The counter below goes up only on a real change of state,
        // not on the S_FALSE path.
        if ((cooperative_ & DISCL_EXCLUSIVE) && !TakeExclusive()) return DIERR_OTHERAPPHASPRIO;
        acquired_ = true;
        ++acquires_;
        return DI_OK;
    }

    HRESULT Unacquire() override {
        if (!acquired_) return S_FALSE;
        acquired_ = false;
        ++unacquires_;
        // Does nothing when the device was acquired without exclusivity, because then the map has
        // no entry for this object.
        ReleaseExclusive();
        return DI_OK;
    }

    HRESULT GetDeviceState(DWORD size, void* data) override {
        // The exact size match protects the casts below: 256 bytes for the keyboard, 20 for the
        // mouse and 80 for a joystick. A wrong size is reported even when the device is not
        // acquired.
        if (!data || !format_ || size != format_->dwDataSize) return DIERR_INVALIDPARAM;
        if (!acquired_) return DIERR_NOTACQUIRED;
        switch (kind_) {
        case DeviceKind::Keyboard: ReadKeyboard(static_cast<BYTE*>(data)); break;
        case DeviceKind::Mouse: ReadMouse(static_cast<DIMOUSESTATE*>(data)); break;
        case DeviceKind::Joystick:
            if (!Attached()) {
                // An unplugged joystick is unacquired here, which also frees its exclusive
                // ownership. The caller sees DIERR_INPUTLOST once; later calls return
                // DIERR_NOTACQUIRED until Acquire succeeds.
                Unacquire();
                return DIERR_INPUTLOST;
            }
            ReadJoystick(static_cast<DIJOYSTATE*>(data));
            break;
        }
        return DI_OK;
    }

    HRESULT SetDataFormat(const DIDATAFORMAT* format) override {
        if (!format || format->dwSize != sizeof(DIDATAFORMAT) || format->dwObjSize != sizeof(DIOBJECTDATAFORMAT))
            return DIERR_INVALIDPARAM;
        if (acquired_) return DIERR_ACQUIRED;
        if (FaultsFor(productName_) & QV_DIFAULT_DATAFORMAT) return DIERR_INVALIDPARAM;
        // Only the standard format of the device's kind is understood.
        const DIDATAFORMAT* own = kind_ == DeviceKind::Keyboard ? &c_dfDIKeyboard
                                  : kind_ == DeviceKind::Mouse  ? &c_dfDIMouse
                                                                : &c_dfDIJoystick;
        // Size and object count decide whether the caller's format is the standard one; the
        // individual entries are not compared.
        if (format->dwDataSize != own->dwDataSize || format->dwNumObjs != own->dwNumObjs || !format->rgodf)
            return DIERR_INVALIDPARAM;
        // Keeps the built-in record instead of the caller's pointer, so the caller's format need
        // not outlive this call.
        format_ = own;
        return DI_OK;
    }

    HRESULT SetEventNotification(HANDLE event) override {
        if (acquired_) return DIERR_ACQUIRED;
        DWORD faults = FaultsFor(productName_);
        if (faults & QV_DIFAULT_NOTIFY) return DIERR_UNSUPPORTED;
        event_ = event;
        // The event is stored in either case. With the polled fault set, a non-null event gets
        // DI_POLLEDDEVICE, which is a success code telling the program that it has to call Poll.
        return (event && (faults & QV_DIFAULT_POLLED)) ? DI_POLLEDDEVICE : DI_OK;
    }

    HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
        bool exclusive = flags & DISCL_EXCLUSIVE, nonExclusive = flags & DISCL_NONEXCLUSIVE;
        bool foreground = flags & DISCL_FOREGROUND, background = flags & DISCL_BACKGROUND;
        // Exactly one flag of each pair must be given. Passing both, or neither, makes the two
        // sides equal and is refused.
        if (exclusive == nonExclusive || foreground == background) return DIERR_INVALIDPARAM;
        if (acquired_) return DIERR_ACQUIRED;
        // The system keyboard cannot be taken exclusively in the background.
        if (kind_ == DeviceKind::Keyboard && exclusive && background) return DIERR_UNSUPPORTED;
        // A window is needed for exclusive or foreground access; a non-exclusive background device
        // may pass null.
        if ((exclusive || foreground) && (!window || !IsWindow(window))) return E_HANDLE_VALUE;
        DWORD faults = FaultsFor(productName_);
        if ((faults & QV_DIFAULT_COOPERATIVE) || (exclusive && (faults & QV_DIFAULT_EXCLUSIVE)))
            return DIERR_UNSUPPORTED;
        // Only recorded here. Exclusive access to a joystick is contended for in Acquire, so two
        // objects can both ask for it and the second one to acquire is refused.
        cooperative_ = flags;
        return DI_OK;
    }

    HRESULT GetDeviceInfo(DIDEVICEINSTANCEW* instance) override {
        if (!instance || instance->dwSize != sizeof(DIDEVICEINSTANCEW)) return DIERR_INVALIDPARAM;
        *instance = instance_;
        return DI_OK;
    }

    HRESULT CreateEffect(REFGUID effectGuid, const DIEFFECT* effect, IDirectInputEffect** out, IUnknown*) override {
        if (!out) return DIERR_INVALIDPARAM;
        *out = nullptr;
        // The output pointer has been cleared by now, so each failure from here on leaves the
        // caller with null.
        if (kind_ != DeviceKind::Joystick || !HasForceFeedback()) return DIERR_UNSUPPORTED;
        bool sine = effectGuid == GUID_Sine;
        if (!sine && !(effectGuid == GUID_ConstantForce)) return DIERR_DEVICENOTREG;
        if (sine && (FaultsFor(productName_) & QV_DIFAULT_EFFECT_SINE)) return DIERR_UNSUPPORTED;
        // Without a DIEFFECT the effect is created from zeros and has no type-specific data. On a
        // device with a motor, its Download then fails with DIERR_INVALIDPARAM.
        DIEFFECT params{};
        if (effect) {
            HRESULT checked = CheckEffect(*effect, sine);
            if (FAILED(checked)) return checked;
            params = *effect;
        }
        *out = new Effect(this, effectGuid, params, haptic_);
        return DI_OK;
    }

    // Reads nothing, because GetDeviceState refreshes the joystick itself. Unlike GetDeviceState,
    // it leaves an unplugged device acquired.
    HRESULT Poll() override {
        if (!acquired_) return DIERR_NOTACQUIRED;
        if (kind_ == DeviceKind::Joystick && !Attached()) return DIERR_INPUTLOST;
        return DI_OK;
    }

    QvTestDeviceCounters Counters() const {
        return QvTestDeviceCounters{cooperative_, acquires_, unacquires_, acquired_ ? 1 : 0, event_};
    }

private:
    static constexpr int kAxisSlots = 8;
    static constexpr HRESULT E_HANDLE_VALUE = static_cast<HRESULT>(0x80070006u);
    struct Axis {
        LONG min, max;
        DWORD deadZone, saturation;
    };

    bool Attached() const { return joystick_ && SDL_JoystickGetAttached(joystick_) == SDL_TRUE; }
    // The fault bit makes a device without a motor claim force feedback. Its effects can then be
    // created and started with success, but nothing is played.
    bool HasForceFeedback() const {
        return haptic_ || (FaultsFor(productName_) & QV_DIFAULT_FORCEFEEDBACK);
    }
    int AxisCount() const {
        if (kind_ == DeviceKind::Mouse) return 3;
        if (kind_ != DeviceKind::Joystick) return 0;
        // Axes beyond the eight slots are not exposed, and SDL's negative error value counts as
        // none.
        return std::clamp(SDL_JoystickNumAxes(joystick_), 0, kAxisSlots);
    }

    // The axis a property header names (by offset into the data format, or the whole device).
    HRESULT CheckProperty(REFGUIDPROP property, const DIPROPHEADER* header, int* axis) const {
        if (!header || header->dwHeaderSize != sizeof(DIPROPHEADER)) return DIERR_INVALIDPARAM;
        bool isRange = property == DIPROP_RANGE;
        if (!isRange && property != DIPROP_DEADZONE && property != DIPROP_SATURATION && property != DIPROP_BUFFERSIZE)
            return DIERR_UNSUPPORTED;
        if (header->dwSize != (isRange ? sizeof(DIPROPRANGE) : sizeof(DIPROPDWORD))) return DIERR_INVALIDPARAM;
        if (header->dwHow == DIPH_DEVICE) {
            // A header for the whole device must name object 0. The buffer size belongs to the
            // device, so it is allowed even without axes, as on the keyboard; the other properties
            // need at least one.
            if (header->dwObj != 0) return DIERR_INVALIDPARAM;
            if (property != DIPROP_BUFFERSIZE && AxisCount() == 0) return DIERR_UNSUPPORTED;
            *axis = 0;
            return DI_OK;
        }
        if (property == DIPROP_BUFFERSIZE || header->dwHow != DIPH_BYOFFSET) return DIERR_INVALIDPARAM;
        if (!format_) return DIERR_NOTINITIALIZED;
        // Axes sit at the first offsets of the joystick and mouse formats, four bytes each.
        DWORD offset = header->dwObj;
        // Offset 12 names axis 3, which exists only if the device has at least four axes. Offset
        // 10 is not on an axis boundary and is refused.
        if (offset % 4 != 0 || static_cast<int>(offset / 4) >= AxisCount()) return kObjectNotFound;
        *axis = static_cast<int>(offset / 4);
        return DI_OK;
    }

    HRESULT CheckEffect(const DIEFFECT& effect, bool sine) const {
        if (effect.dwSize != sizeof(DIEFFECT)) return DIERR_INVALIDPARAM;
        DWORD coordinates = effect.dwFlags & (DIEFF_CARTESIAN | DIEFF_POLAR | 0x40u /* spherical */);
        // Comparing the masked bits with each single flag rejects both a missing coordinate system
        // and a mix of several.
        if (coordinates != DIEFF_CARTESIAN && coordinates != DIEFF_POLAR && coordinates != 0x40u)
            return DIERR_INVALIDPARAM;
        if (effect.cAxes == 0 || effect.cAxes > 2 || !effect.rgdwAxes || !effect.rglDirection) return DIERR_INVALIDPARAM;
        // Axes given as offsets follow the same rule as in CheckProperty: a multiple of four, and
        // below the number of axes.
        if (effect.dwFlags & DIEFF_OBJECTOFFSETS) {
            if (!format_) return DIERR_NOTINITIALIZED;
            for (DWORD i = 0; i < effect.cAxes; ++i)
                if (effect.rgdwAxes[i] % 4 != 0 || static_cast<int>(effect.rgdwAxes[i] / 4) >= AxisCount())
                    return kObjectNotFound;
        }
        DWORD expected = sine ? sizeof(DIPERIODIC) : sizeof(DICONSTANTFORCE);
        // The size has to match the structure of the effect kind exactly. The Effect constructor
        // copies that many bytes, and HapticForm later uses the stored size to decide how to read
        // them.
        if (effect.cbTypeSpecificParams != expected || !effect.lpvTypeSpecificParams) return DIERR_INVALIDPARAM;
        if (effect.lpEnvelope && effect.lpEnvelope->dwSize != sizeof(DIENVELOPE)) return DIERR_INVALIDPARAM;
        if (effect.dwGain > 10000) return DIERR_INVALIDPARAM;
        return DI_OK;
    }

    // Arbitrates between Device objects of this process that share a joystick. An object that
    // already owns it succeeds again. Keyboard and mouse are granted without any record.
    bool TakeExclusive() {
        if (kind_ != DeviceKind::Joystick) return true;
        DirectInputShared& shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        auto owner = shared.exclusiveOwners.find(instanceId_);
        if (owner != shared.exclusiveOwners.end() && owner->second != this) return false;
        shared.exclusiveOwners[instanceId_] = this;
        return true;
    }
    void ReleaseExclusive() {
        if (kind_ != DeviceKind::Joystick) return;
        DirectInputShared& shared = Shared();
        std::lock_guard<std::mutex> guard(shared.lock);
        auto owner = shared.exclusiveOwners.find(instanceId_);
        // Erases the entry only if it is this object's own, so releasing one device cannot take
        // the joystick away from another that holds it.
        if (owner != shared.exclusiveOwners.end() && owner->second == this) shared.exclusiveOwners.erase(owner);
    }

    static void ReadKeyboard(BYTE* keys) {
        for (int key = 0; key < 256; ++key) keys[key] = Keys().keys[key].load();
    }
    static void ReadMouse(DIMOUSESTATE* out) {
        std::memset(out, 0, sizeof(*out));
        int dx = 0, dy = 0;
        // SDL returns the motion since the previous call and starts again from zero, so each read
        // uses up the movement. Two mouse devices read in turn would share it between them.
        SDL_GetRelativeMouseState(&dx, &dy);
        Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
        out->lX = dx;
        out->lY = dy;
        // DirectInput numbers the buttons left, right, middle, whereas SDL puts the middle button
        // second, so the masks are listed in DirectInput's order.
        static const Uint32 kOrder[] = {SDL_BUTTON_LMASK, SDL_BUTTON_RMASK, SDL_BUTTON_MMASK, SDL_BUTTON_X1MASK,
                                        SDL_BUTTON_X2MASK};
        for (int i = 0; i < 5; ++i) out->rgbButtons[i] = (buttons & kOrder[i]) ? 0x80 : 0;
    }
    void ReadJoystick(DIJOYSTATE* out) const {
        std::memset(out, 0, sizeof(*out));
        // Refreshes SDL's joystick state here, so that the values are current even if the program
        // has not pumped events since the last read.
        SDL_JoystickUpdate();
        // The order matches the axis offsets in Formats, so slot a is also the axis that
        // CheckProperty finds at offset 4a.
        LONG* slots[kAxisSlots] = {&out->lX, &out->lY, &out->lZ, &out->lRx, &out->lRy, &out->lRz,
                                   &out->rglSlider[0], &out->rglSlider[1]};
        for (int a = 0; a < kAxisSlots; ++a) {
            const Axis& axis = axes_[a];
            // For the default range 0 to 65535 this is 32767; for -1000 to 1000 it is 0.
            LONG centre = axis.min + (axis.max - axis.min) / 2;
            if (a >= AxisCount()) {
                *slots[a] = centre;
                continue;
            }
            // Inside the dead zone the axis reads centred; beyond saturation it reads full scale.
            double position = SDL_JoystickGetAxis(joystick_, a) / 32767.0;
            // SDL's lowest value is -32768, which divides to slightly below -1, so the magnitude
            // is capped at 1.
            double magnitude = std::min(1.0, std::abs(position));
            double dead = axis.deadZone / 10000.0, full = std::max(dead, axis.saturation / 10000.0);
            // The travel between dead zone and saturation is stretched over the full output. With
            // dead zone 2000, saturation 8000 and range -1000 to 1000, a raw 16384 is about 0.5,
            // scales to (0.5 - 0.2) / 0.6 = 0.5 and reads 500. If saturation does not exceed the
            // dead zone, any movement beyond it reads full scale, which also avoids a division by
            // zero.
            double scaled = magnitude <= dead ? 0.0 : (full <= dead ? 1.0 : std::min(1.0, (magnitude - dead) / (full - dead)));
            double half = (static_cast<double>(axis.max) - axis.min) / 2.0;
            *slots[a] = static_cast<LONG>(centre + (position < 0 ? -scaled : scaled) * half);
        }
        int hats = std::min(SDL_JoystickNumHats(joystick_), 4);
        // All four hats are first marked centred, so those the device lacks read as not pressed
        // and not as 0, which would mean up.
        for (int h = 0; h < 4; ++h) out->rgdwPOV[h] = 0xFFFFFFFFu;
        for (int h = 0; h < hats; ++h) out->rgdwPOV[h] = HatAngle(SDL_JoystickGetHat(joystick_, h));
        int buttons = std::min(SDL_JoystickNumButtons(joystick_), 32);
        for (int b = 0; b < buttons; ++b) out->rgbButtons[b] = SDL_JoystickGetButton(joystick_, b) ? 0x80 : 0;
    }
    // Angles are in hundredths of a degree, clockwise from up. The centred position, or any other
    // combination, gives all ones.
    static DWORD HatAngle(Uint8 hat) {
        switch (hat) {
        case SDL_HAT_UP: return 0;
        case SDL_HAT_RIGHTUP: return 4500;
        case SDL_HAT_RIGHT: return 9000;
        case SDL_HAT_RIGHTDOWN: return 13500;
        case SDL_HAT_DOWN: return 18000;
        case SDL_HAT_LEFTDOWN: return 22500;
        case SDL_HAT_LEFT: return 27000;
        case SDL_HAT_LEFTUP: return 31500;
        default: return 0xFFFFFFFFu;
        }
    }

    static constexpr HRESULT kObjectNotFound = static_cast<HRESULT>(0x80070002u);

    DeviceKind kind_;
    int version8_;
    DIDEVICEINSTANCEW instance_{};
    std::string productName_;
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID instanceId_ = -1;
    SDL_Haptic* haptic_ = nullptr;
    const DIDATAFORMAT* format_ = nullptr;
    DWORD cooperative_ = DISCL_NONEXCLUSIVE | DISCL_BACKGROUND;
    bool acquired_ = false;
    // Set once the acquire-once fault has been used; it is not reset, so the refusal happens a
    // single time in the life of this object.
    bool acquireRefused_ = false;
    HANDLE event_ = nullptr;
    DWORD bufferSize_ = 0;
    Axis axes_[kAxisSlots];
    int acquires_ = 0, unacquires_ = 0;
};

Effect::Effect(Device* device, const GUID& kind, const DIEFFECT& params, SDL_Haptic* haptic)
    : device_(device), kind_(kind), flags_(params.dwFlags), duration_(params.dwDuration),
      samplePeriod_(params.dwSamplePeriod), gain_(params.dwGain), triggerButton_(params.dwTriggerButton),
      triggerRepeat_(params.dwTriggerRepeatInterval), startDelay_(params.dwStartDelay),
      hasEnvelope_(params.lpEnvelope != nullptr), haptic_(haptic) {
    ++Shared().liveObjects;
    device_->AddRef();  // the device lives as long as its effects
    // The arrays, the envelope and the type-specific bytes are copied, so the caller may free its
    // DIEFFECT and all it points to as soon as CreateEffect returns.
    if (params.cAxes) {
        axes_.assign(params.rgdwAxes, params.rgdwAxes + params.cAxes);
        directions_.assign(params.rglDirection, params.rglDirection + params.cAxes);
    }
    if (hasEnvelope_) envelope_ = *params.lpEnvelope;
    const BYTE* specific = static_cast<const BYTE*>(params.lpvTypeSpecificParams);
    if (specific) typeSpecific_.assign(specific, specific + params.cbTypeSpecificParams);
}

Effect::~Effect() {
    // The effect has to leave SDL before the device reference is dropped, because that may be the
    // last one and would close the haptic handle that Unload uses.
    Unload();
    device_->Release();
    --Shared().liveObjects;
}

HRESULT Effect::GetParameters(DIEFFECT* out) {
    if (!out || out->dwSize != sizeof(DIEFFECT)) return DIERR_INVALIDPARAM;
    out->dwFlags = flags_;
    out->dwDuration = duration_;
    out->dwSamplePeriod = samplePeriod_;
    out->dwGain = gain_;
    out->dwTriggerButton = triggerButton_;
    out->dwTriggerRepeatInterval = triggerRepeat_;
    out->dwStartDelay = startDelay_;
    // The caller states the room in its arrays through cAxes, and through cbTypeSpecificParams
    // further down. Too little room is refused; otherwise both fields are set to the sizes
    // actually stored.
    if (out->cAxes < axes_.size() || (!axes_.empty() && (!out->rgdwAxes || !out->rglDirection)))
        return DIERR_INVALIDPARAM;
    out->cAxes = static_cast<DWORD>(axes_.size());
    std::copy(axes_.begin(), axes_.end(), out->rgdwAxes);
    std::copy(directions_.begin(), directions_.end(), out->rglDirection);
    // The envelope is optional: a caller that supplied a record gets its pointer set to null when
    // the effect has none.
    if (out->lpEnvelope) {
        if (hasEnvelope_) *out->lpEnvelope = envelope_;
        else out->lpEnvelope = nullptr;
    }
    if (out->cbTypeSpecificParams < typeSpecific_.size() || (!typeSpecific_.empty() && !out->lpvTypeSpecificParams))
        return DIERR_INVALIDPARAM;
    out->cbTypeSpecificParams = static_cast<DWORD>(typeSpecific_.size());
    if (!typeSpecific_.empty()) std::memcpy(out->lpvTypeSpecificParams, typeSpecific_.data(), typeSpecific_.size());
    return DI_OK;
}

SDL_HapticEffect Effect::HapticForm() const {
    // DirectInput gives times in microseconds and SDL takes milliseconds. 250000 becomes 250, and
    // anything longer is capped at 32767, so that it fits the 16-bit fields.
    auto milliseconds = [](DWORD microseconds) {
        return static_cast<Uint16>(std::min<DWORD>(microseconds / 1000, 0x7FFF));
    };
    auto level = [&](double nominal) {  // 0..10000 scaled by the gain into SDL's 0..32767
        // A magnitude of 5000 at full gain 10000 gives 16383, and at gain 5000 it gives 8191. The
        // clamp keeps larger inputs within the signed 16-bit result.
        return static_cast<Sint16>(std::clamp(nominal * gain_ / 10000.0 * 32767.0 / 10000.0, -32767.0, 32767.0));
    };
    SDL_HapticEffect form{};
    SDL_HapticDirection direction{};
    direction.type = (flags_ & DIEFF_CARTESIAN) ? SDL_HAPTIC_CARTESIAN : SDL_HAPTIC_POLAR;
    for (size_t i = 0; i < directions_.size() && i < 3; ++i) direction.dir[i] = directions_[i];
    // The infinite value must be caught before the division, which would otherwise turn it into a
    // finite 4294967 ms, a little over 71 minutes.
    Uint32 length = duration_ == kInfinite ? SDL_HAPTIC_INFINITY : duration_ / 1000;
    if (kind_ == GUID_Sine && typeSpecific_.size() == sizeof(DIPERIODIC)) {
        DIPERIODIC periodic;
        std::memcpy(&periodic, typeSpecific_.data(), sizeof(periodic));
        form.type = SDL_HAPTIC_SINE;
        form.periodic.direction = direction;
        form.periodic.length = length;
        form.periodic.delay = milliseconds(startDelay_);
        form.periodic.period = milliseconds(periodic.dwPeriod);
        form.periodic.magnitude = level(periodic.dwMagnitude);
        form.periodic.offset = level(periodic.lOffset);
        // Both sides count phase in hundredths of a degree. The modulo wraps whole turns, so 45000
        // becomes 9000, and keeps the value within 16 bits.
        form.periodic.phase = static_cast<Uint16>(periodic.dwPhase % 36000);
        if (hasEnvelope_) {
            form.periodic.attack_length = milliseconds(envelope_.dwAttackTime);
            form.periodic.attack_level = static_cast<Uint16>(level(envelope_.dwAttackLevel));
            form.periodic.fade_length = milliseconds(envelope_.dwFadeTime);
            form.periodic.fade_level = static_cast<Uint16>(level(envelope_.dwFadeLevel));
        }
    } else if (typeSpecific_.size() == sizeof(DICONSTANTFORCE)) {
        DICONSTANTFORCE constant;
        std::memcpy(&constant, typeSpecific_.data(), sizeof(constant));
        form.type = SDL_HAPTIC_CONSTANT;
        form.constant.direction = direction;
        form.constant.length = length;
        form.constant.delay = milliseconds(startDelay_);
        form.constant.level = level(constant.lMagnitude);
    }
    return form;
}

HRESULT Effect::Download() {
    if (!haptic_) return DI_OK;  // a device that plays effects without a motor of its own (tests)
    // Already uploaded, so repeated Start calls reuse the same SDL effect.
    if (hapticId_ >= 0) return DI_OK;
    SDL_HapticEffect form = HapticForm();
    if (form.type == 0) return DIERR_INVALIDPARAM;
    hapticId_ = SDL_HapticNewEffect(haptic_, &form);
    return hapticId_ >= 0 ? DI_OK : DIERR_UNSUPPORTED;
}

HRESULT Effect::Start(DWORD iterations, DWORD) {
    // Uploads on demand, so a program may start an effect without calling Download itself. After
    // success hapticId_ is valid whenever there is a motor.
    HRESULT loaded = Download();
    if (FAILED(loaded)) return loaded;
    if (haptic_ && SDL_HapticRunEffect(haptic_, hapticId_, iterations == kInfinite ? SDL_HAPTIC_INFINITY : iterations) != 0)
        return DIERR_INPUTLOST;
    return DI_OK;
}

// ============================================================================================
// the DirectInput interfaces (one core behind the version 7 and 8 faces)
// ============================================================================================
struct DirectInputCore {
    int version8;
    int initialised = 0;

    HRESULT Initialize(DWORD version) {
        // Version 8 accepts 0x0800 to 0x08FF, and version 7 accepts 0x0300 to 0x07FF. Lower
        // numbers count as too old and higher ones as too new, so asking version 8 for 0x0700
        // fails.
        if (version8 ? version < 0x0800 : version < 0x0300) return DIERR_OLDDIRECTINPUTVERSION;
        if (version8 ? version > 0x08FF : version > 0x07FF) return DIERR_BETADIRECTINPUTVERSION;
        if (!QvEnsureJoystickSubsystem()) return DIERR_NOTINITIALIZED;
        // Set only after the version check and the joystick subsystem have succeeded; EnumDevices
        // and CreateDevice refuse to work before that.
        initialised = 1;
        return DI_OK;
    }

    HRESULT EnumDevices(DWORD type, LPDIENUMDEVICESCALLBACKW callback, void* context, DWORD) {
        if (!initialised) return DIERR_NOTINITIALIZED;
        if (!callback) return DIERR_INVALIDPARAM;
        std::vector<DIDEVICEINSTANCEW> found;
        DIDEVICEINSTANCEW record;
        if (type == 0) {  // every device: keyboard and mouse first
            for (DeviceKind kind : {DeviceKind::Keyboard, DeviceKind::Mouse}) {
                // A temporary device on the stack supplies the record, so that enumeration and
                // GetDeviceInfo report the same data. Its destructor restores the live count at
                // the end of each pass.
                Device probe(kind, version8);
                // GetDeviceInfo rejects a record whose size is not filled in.
                record.dwSize = sizeof(record);
                probe.GetDeviceInfo(&record);
                found.push_back(record);
            }
        }
        if (type == 0 || type == DIDEVTYPE_JOYSTICK) {
            // Lets SDL notice devices plugged in or removed since the last update before they are
            // counted.
            SDL_JoystickUpdate();
            int count = SDL_NumJoysticks();
            for (int index = 0; index < count; ++index) {
                FillJoystickInstance(&record, index, version8);
                found.push_back(record);
            }
        }
        // The list is taken first; a device unplugged while the caller works on another is
        // still offered and then fails to open.
        for (size_t i = 0; i < found.size(); ++i) {
            void (*hook)(int, void*) = Shared().enumerationHook;
            // The hook gets the position in the collected list, not SDL's device index: when all
            // devices are listed, the first joystick is number 2. It runs before the callback, so
            // a test can unplug a device at that exact moment.
            if (hook) hook(static_cast<int>(i), Shared().enumerationContext);
            if (callback(&found[i], context) == DIENUM_STOP) break;
        }
        return DI_OK;
    }

    HRESULT CreateDevice(const GUID& guid, IDirectInputDeviceW** out) {
        if (!out) return DIERR_INVALIDPARAM;
        *out = nullptr;
        if (!initialised) return DIERR_NOTINITIALIZED;
        if (guid == GUID_SysKeyboard || guid == GUID_SysMouse) {
            *out = new Device(guid == GUID_SysKeyboard ? DeviceKind::Keyboard : DeviceKind::Mouse, version8);
            return DI_OK;
        }
        if (!IsJoystickInstanceGuid(guid)) return DIERR_DEVICENOTREG;
        // Instance ids found by an earlier enumeration are looked up again here, so a joystick
        // removed since then is reported as not registered.
        int index = FindDeviceIndex(static_cast<SDL_JoystickID>(guid.Data1));
        if (index < 0) return DIERR_DEVICENOTREG;
        if (FaultsFor(DirectInputProductName(index)) & QV_DIFAULT_CREATE) return DIERR_DEVICENOTREG;
        auto* device = new Device(DeviceKind::Joystick, version8);
        if (!device->OpenJoystick(index)) {
            // The joystick can still vanish between the lookup and the opening. The half-built
            // device is then released and the caller's pointer stays null.
            device->Release();
            return DIERR_DEVICENOTREG;
        }
        *out = device;
        return DI_OK;
    }
};

class DirectInput7 final : public QvComObject<IDirectInput7W, IID_IDirectInput7W> {
public:
    DirectInput7() { ++Shared().liveObjects; }
    ~DirectInput7() override { --Shared().liveObjects; }
    HRESULT Initialize(HINSTANCE, DWORD version) override { return core_.Initialize(version); }
    HRESULT EnumDevices(DWORD type, LPDIENUMDEVICESCALLBACKW callback, void* context, DWORD flags) override {
        return core_.EnumDevices(type, callback, context, flags);
    }
    HRESULT CreateDevice(REFGUID guid, IDirectInputDeviceW** device, IUnknown*) override {
        return core_.CreateDevice(guid, device);
    }
    HRESULT CreateDeviceEx(REFGUID guid, REFIID iid, void** device, IUnknown*) override {
        if (!device) return DIERR_INVALIDPARAM;
        *device = nullptr;
        // The plain CreateDevice has no interface id to check; here anything but the version 7
        // device interface is refused before a device is made.
        if (!(iid == IID_IDirectInputDevice7W)) return DIERR_NOINTERFACE;
        IDirectInputDeviceW* created = nullptr;
        HRESULT result = core_.CreateDevice(guid, &created);
        *device = created;
        return result;
    }

private:
    DirectInputCore core_{0};
};

class DirectInput8 final : public QvComObject<IDirectInput8W, IID_IDirectInput8W> {
public:
    DirectInput8() { ++Shared().liveObjects; }
    ~DirectInput8() override { --Shared().liveObjects; }
    HRESULT Initialize(HINSTANCE, DWORD version) override { return core_.Initialize(version); }
    HRESULT EnumDevices(DWORD deviceClass, LPDIENUMDEVICESCALLBACKW callback, void* context, DWORD flags) override {
        // Translates version 8's game controller class into the one device type that EnumDevices
        // of the core understands. Other values pass through, and 0 still means all devices.
        return core_.EnumDevices(deviceClass == DI8DEVCLASS_GAMECTRL ? DIDEVTYPE_JOYSTICK : deviceClass, callback,
                                 context, flags);
    }
    HRESULT CreateDevice(REFGUID guid, IDirectInputDeviceW** device, IUnknown*) override {
        return core_.CreateDevice(guid, device);
    }

private:
    DirectInputCore core_{1};
};

template <typename Object, typename Face>
HRESULT CreateInitialised(HINSTANCE instance, DWORD version, REFIID own, REFIID iid, void** out) {
    if (!out) return DIERR_INVALIDPARAM;
    *out = nullptr;
    if (!(iid == own)) return DIERR_NOINTERFACE;
    auto* created = new Object();
    // Initialises at once, so the caller receives an object that is ready for use. If the version
    // is refused, the new object is released and the output stays null.
    HRESULT result = created->Initialize(instance, version);
    if (FAILED(result)) {
        created->Release();
        return result;
    }
    *out = static_cast<Face*>(created);
    return DI_OK;
}

}  // namespace

// ============================================================================================
// library entry points, tables and test hooks
// ============================================================================================
HRESULT DirectInputCreateEx(HINSTANCE instance, DWORD version, REFIID iid, void** out, IUnknown*) {
    // Version 7 is served by the version 8 library's code: without it there is no DirectInput.
    if (QvPlatformLibraryMarkedMissing("dinput8.dll")) {
        if (out) *out = nullptr;
        return DIERR_DEVICENOTREG;
    }
    return CreateInitialised<DirectInput7, IDirectInput7W>(instance, version, IID_IDirectInput7W, iid, out);
}

HRESULT DirectInput8Create(HINSTANCE instance, DWORD version, REFIID iid, void** out, IUnknown*) {
    return CreateInitialised<DirectInput8, IDirectInput8W>(instance, version, IID_IDirectInput8W, iid, out);
}

const QvPlatformLibrary* QvDirectInputLibrary() {
    static const QvPlatformExport exports[] = {QV_EXPORT(DirectInputCreateEx)};
    // The table and its export list are static, so the returned pointer stays valid for the rest
    // of the program.
    static const QvPlatformLibrary library = {"dinput.dll", exports, sizeof exports / sizeof exports[0]};
    return &library;
}

const QvPlatformLibrary* QvDirectInput8Library() {
    static const QvPlatformExport exports[] = {QV_EXPORT(DirectInput8Create)};
    static const QvPlatformLibrary library = {"dinput8.dll", exports, sizeof exports / sizeof exports[0]};
    return &library;
}

void QvTestSetDeviceFaults(const char* productName, DWORD faults) {
    DirectInputShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    // A null or empty name clears the faults of all devices. Setting 0 for one name has the same
    // effect for that device alone.
    if (!productName || !*productName) {
        shared.faults.clear();
        return;
    }
    shared.faults[productName] = faults;
}

void QvTestSetEnumerationHook(void (*hook)(int deviceIndex, void* context), void* context) {
    Shared().enumerationHook = hook;
    Shared().enumerationContext = context;
}

QvTestDeviceCounters QvTestGetDeviceCounters(IDirectInputDeviceW* device) {
    if (!device) return QvTestDeviceCounters{};
    // The cast is valid only for devices made by CreateDevice in this library, not for another
    // implementation of the interface.
    return static_cast<Device*>(device)->Counters();
}

int QvTestLiveDirectInputObjects() { return Shared().liveObjects.load(); }
