// XInput over SDL game controllers and the multimedia joystick capabilities over SDL joysticks.
// XInput user indices are handed to Xbox-style controllers in the order they are first seen and
// kept until the controller is unplugged, as the system's own slot assignment does.
#include "platform/input/QvXInput.h"

#include <SDL.h>

#include <algorithm>
#include <mutex>

#include "platform/win32/QvKernel.h"
#include "platform/win32/QvLibraryRegistry.h"

namespace {

// ============================================================================================
// the four XInput slots
// ============================================================================================
struct XInputSlot {
    // The handle is owned by the slot: RefreshSlots opens and closes it, and null marks the slot
    // as free.
    SDL_GameController* controller;
    // SDL's id for this connection of the device. Device indices can shift when something is
    // unplugged, so the slot remembers this id instead.
    SDL_JoystickID instance;
    // Grows by one each time XInputGetState finds the pad different from the last reading, so a
    // caller can skip unchanged input by comparing numbers.
    DWORD packet;
    // The reading that the next XInputGetState call is compared with; all zero for a newly seated
    // pad.
    XINPUT_GAMEPAD last;
};

struct XInputState {
    // Held by both XInput entry points from the slot refresh to their last use of the slot
    // pointer, because a refresh on another thread could close the controller in between.
    std::mutex lock;
    XInputSlot slots[XUSER_MAX_COUNT];
};
XInputState& State() {
    // Static storage is zeroed before use, so all slots start out free. The object is built on the
    // first call.
    static XInputState state;
    return state;
}

// The controller check matters because a free slot has instance 0, which SDL can also give to a
// real device.
bool SlotHolds(const XInputSlot& slot, SDL_JoystickID instance) {
    return slot.controller && slot.instance == instance;
}

// Frees the slots of unplugged controllers and gives free slots to new Xbox-style controllers.
void RefreshSlots(XInputState& state) {
    // Unplugged pads are cleared first, so a pad found further down can take the freed slot in the
    // same call. The other slots don't move: if the pad in slot 0 goes, the one in slot 1 keeps
    // index 1 and the next new pad gets 0.
    for (XInputSlot& slot : state.slots) {
        if (slot.controller && !SDL_GameControllerGetAttached(slot.controller)) {
            SDL_GameControllerClose(slot.controller);
            // Also resets the packet number and last reading, so the next pad in this slot doesn't
            // inherit them.
            slot = XInputSlot{};
        }
    }
    int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        if (!QvIsXInputStyleDevice(index)) continue;
        SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
        bool seated = std::any_of(std::begin(state.slots), std::end(state.slots),
                                  [&](const XInputSlot& slot) { return SlotHolds(slot, instance); });
        // Without this check a pad that already has a slot would take another one on every
        // refresh.
        if (seated) continue;
        // The lowest free slot wins. With all four taken the pad gets none, and it is considered
        // again on later refreshes.
        for (XInputSlot& slot : state.slots) {
            if (slot.controller) continue;
            slot.controller = SDL_GameControllerOpen(index);
            if (slot.controller) slot.instance = instance;
            // Leaves the loop even if opening failed, so a device tries one slot per refresh. The
            // slot then stays free for the next device.
            break;
        }
    }
}

// Negating -32768 gives 32768, which doesn't fit in 16 bits, so that end is mapped to 32767.
int16_t InvertAxis(Sint16 value) { return static_cast<int16_t>(value == -32768 ? 32767 : -value); }
// Scales 0..32767 to 0..255, rounding down: 16384 * 255 / 32767 gives 127, and 32767 gives 255.
// The product is computed as int, where it fits, and negative readings are clamped to 0.
BYTE TriggerValue(Sint16 value) { return static_cast<BYTE>(std::clamp<int>(value, 0, 32767) * 255 / 32767); }

XINPUT_GAMEPAD ReadGamepad(SDL_GameController* controller) {
    struct ButtonBit {
        SDL_GameControllerButton button;
        WORD bit;
    };
    static const ButtonBit kButtons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, XINPUT_GAMEPAD_DPAD_UP},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, XINPUT_GAMEPAD_DPAD_DOWN},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, XINPUT_GAMEPAD_DPAD_LEFT},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, XINPUT_GAMEPAD_DPAD_RIGHT},
        {SDL_CONTROLLER_BUTTON_START, XINPUT_GAMEPAD_START},
        {SDL_CONTROLLER_BUTTON_BACK, XINPUT_GAMEPAD_BACK},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, XINPUT_GAMEPAD_LEFT_THUMB},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, XINPUT_GAMEPAD_RIGHT_THUMB},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, XINPUT_GAMEPAD_LEFT_SHOULDER},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, XINPUT_GAMEPAD_RIGHT_SHOULDER},
        {SDL_CONTROLLER_BUTTON_A, XINPUT_GAMEPAD_A},
        {SDL_CONTROLLER_BUTTON_B, XINPUT_GAMEPAD_B},
        {SDL_CONTROLLER_BUTTON_X, XINPUT_GAMEPAD_X},
        {SDL_CONTROLLER_BUTTON_Y, XINPUT_GAMEPAD_Y},
    };
    XINPUT_GAMEPAD pad{};
    for (const ButtonBit& entry : kButtons)
        if (SDL_GameControllerGetButton(controller, entry.button)) pad.wButtons |= entry.bit;
    pad.bLeftTrigger = TriggerValue(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    pad.bRightTrigger = TriggerValue(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    // SDL's stick Y grows downwards; XInput's grows upwards.
    pad.sThumbLX = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
    pad.sThumbLY = InvertAxis(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY));
    pad.sThumbRX = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
    pad.sThumbRY = InvertAxis(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTY));
    return pad;
}

// Compares field by field every value that ReadGamepad fills, so a new field in XINPUT_GAMEPAD
// must be added here too or its changes won't raise the packet number.
bool SamePad(const XINPUT_GAMEPAD& a, const XINPUT_GAMEPAD& b) {
    return a.wButtons == b.wButtons && a.bLeftTrigger == b.bLeftTrigger && a.bRightTrigger == b.bRightTrigger &&
           a.sThumbLX == b.sThumbLX && a.sThumbLY == b.sThumbLY && a.sThumbRX == b.sThumbRX &&
           a.sThumbRY == b.sThumbRY;
}

constexpr DWORD kErrorBadArguments = 160;

// The slot of a user index after a refresh, or null when nothing is plugged in there.
XInputSlot* ConnectedSlot(XInputState& state, DWORD userIndex) {
    // Checked before anything else because the index is used on the slot array below, and SDL's
    // controller calls need the subsystem running. Both cases reach the caller as "not connected".
    if (userIndex >= XUSER_MAX_COUNT || !QvEnsureJoystickSubsystem()) return nullptr;
    // Lets SDL take in pending device changes and input first, so that the refresh sees current
    // connections and the caller reads current buttons and axes.
    SDL_GameControllerUpdate();
    RefreshSlots(state);
    XInputSlot& slot = state.slots[userIndex];
    // The pointer refers into the shared state, so it may be used just while the caller holds the
    // lock.
    return slot.controller ? &slot : nullptr;
}

}  // namespace

// ============================================================================================
// shared with the DirectInput stand-in
// ============================================================================================
bool QvEnsureJoystickSubsystem() {
    static std::once_flag once;
    static bool ready = false;
    // The outcome of the first call is kept for the life of the process: if SDL refuses then,
    // later calls return false without trying again.
    std::call_once(once, [] {
        // Haptic support is optional: without it devices simply report no force feedback.
        ready = SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) == 0;
        if (ready) SDL_InitSubSystem(SDL_INIT_HAPTIC);
    });
    return ready;
}

int QvIsXInputStyleDevice(int deviceIndex) {
    // Takes a device index, not an instance id, and expects the joystick subsystem to be started.
    // Devices without an SDL controller mapping are turned away here.
    if (!SDL_IsGameController(deviceIndex)) return 0;
    SDL_GameControllerType type = SDL_GameControllerTypeForIndex(deviceIndex);
    return (type == SDL_CONTROLLER_TYPE_XBOX360 || type == SDL_CONTROLLER_TYPE_XBOXONE) ? 1 : 0;
}

// ============================================================================================
// XInput
// ============================================================================================
DWORD XInputGetState(DWORD userIndex, XINPUT_STATE* state) {
    if (!state) return kErrorBadArguments;
    XInputState& xinput = State();
    std::lock_guard<std::mutex> guard(xinput.lock);
    XInputSlot* slot = ConnectedSlot(xinput, userIndex);
    if (!slot) return ERROR_DEVICE_NOT_CONNECTED;
    XINPUT_GAMEPAD pad = ReadGamepad(slot->controller);
    // Pressing A changes wButtons from 0 to 0x1000 and moves the packet from 0 to 1; holding it
    // keeps 1, and releasing it gives 2. A new pad read at rest stays at 0.
    if (!SamePad(pad, slot->last)) ++slot->packet;
    slot->last = pad;
    state->dwPacketNumber = slot->packet;
    state->Gamepad = pad;
    return 0;
}

DWORD XInputSetState(DWORD userIndex, XINPUT_VIBRATION* vibration) {
    if (!vibration) return kErrorBadArguments;
    XInputState& xinput = State();
    std::lock_guard<std::mutex> guard(xinput.lock);
    XInputSlot* slot = ConnectedSlot(xinput, userIndex);
    if (!slot) return ERROR_DEVICE_NOT_CONNECTED;
    // A pad without motors still answers success, as XInput does; the motors run until changed.
    SDL_GameControllerRumble(slot->controller, vibration->wLeftMotorSpeed, vibration->wRightMotorSpeed, 0xFFFFFFFFu);
    return 0;
}

const QvPlatformLibrary* QvXInputLibrary(int which) {
    // All three library names share this one table, so an export added here appears under each of
    // them.
    static const QvPlatformExport exports[] = {QV_EXPORT(XInputGetState), QV_EXPORT(XInputSetState)};
    static const QvPlatformLibrary libraries[] = {
        {"xinput1_4.dll", exports, sizeof exports / sizeof exports[0]},
        {"xinput1_3.dll", exports, sizeof exports / sizeof exports[0]},
        {"xinput9_1_0.dll", exports, sizeof exports / sizeof exports[0]},
    };
    // Valid values are 0 to 2, in table order; null past the end lets a caller count upwards until
    // it gets null.
    if (which < 0 || which >= static_cast<int>(sizeof libraries / sizeof libraries[0])) return nullptr;
    return &libraries[which];
}

// ============================================================================================
// multimedia joysticks
// ============================================================================================
UINT joyGetDevCapsW(uintptr_t id, JOYCAPSW* caps, UINT size) {
    // The size must match the record exactly. Since id is unsigned, a negative value passed by a
    // caller becomes huge and is refused here too.
    if (!caps || size != sizeof(JOYCAPSW) || id > 15) return JOYERR_PARMS;
    if (!QvEnsureJoystickSubsystem()) return MMSYSERR_NODRIVER;
    int index = static_cast<int>(id);
    // The id is used as SDL's device index over all joysticks, so it need not equal the XInput
    // user index of the same pad.
    if (index >= SDL_NumJoysticks()) return JOYERR_UNPLUGGED;
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    if (!joystick) return JOYERR_UNPLUGGED;
    // SDL reports failure as a negative count, which becomes 0. The upper bound of 6 also keeps
    // the loop over kAxisBits within its four entries.
    int axes = std::clamp(SDL_JoystickNumAxes(joystick), 0, 6);
    int buttons = std::clamp(SDL_JoystickNumButtons(joystick), 0, 32);
    int hats = SDL_JoystickNumHats(joystick);

    // Zeroed so that the axis minimums, registry key and driver name need no assignment. The
    // caller's record is written at the end, so it stays untouched on failure.
    JOYCAPSW out{};
    out.wMid = SDL_JoystickGetVendor(joystick);
    out.wPid = SDL_JoystickGetProduct(joystick);
    const char* name = SDL_JoystickName(joystick);
    // The name belongs to the open joystick, so it is converted before the close. The size passed
    // is in UTF-16 units (32), not bytes.
    QvUtf8ToUtf16(name ? name : "", out.szPname, sizeof(out.szPname) / sizeof(out.szPname[0]));
    out.wXmax = out.wYmax = out.wZmax = out.wRmax = out.wUmax = out.wVmax = 65535;
    out.wNumButtons = static_cast<UINT>(buttons);
    out.wPeriodMin = 10;
    out.wPeriodMax = 1000;
    // Axes beyond X and Y in the order Z, R, U, V, as the driver reports them.
    static const UINT kAxisBits[] = {JOYCAPS_HASZ, JOYCAPS_HASR, JOYCAPS_HASU, JOYCAPS_HASV};
    // With 4 axes the loop runs for 0 and 1 and sets Z and R (0x3); with 2 or fewer it sets
    // nothing.
    for (int extra = 0; extra + 2 < axes; ++extra) out.wCaps |= kAxisBits[extra];
    if (hats > 0) out.wCaps |= JOYCAPS_HASPOV;
    out.wMaxAxes = 6;
    out.wNumAxes = static_cast<UINT>(axes);
    out.wMaxButtons = 32;
    // SDL counts opens of a device, so this close doesn't disturb a controller held open in an
    // XInput slot.
    SDL_JoystickClose(joystick);
    *caps = out;
    return JOYERR_NOERROR;
}
