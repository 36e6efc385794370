// Joypads and the mouse device at input start-up, on re-activation and at shutdown, with SDL's
// virtual joysticks standing in for attached controllers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "engine/system/QvSystem.h"
#include "engine/system/QvSystemLocal.h"
#include "engine/core/QvEngineStateLocal.h"
#include "engine/input/QvInput.h"
#include "engine/input/QvJoypad.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindow.h"
#include "platform/input/QvDirectInput.h"
#include "platform/input/QvXInput.h"

namespace {

// Starts the engine with chosen virtual controllers attached and checks which pads it records,
// what it logs and how it handles the DirectInput objects behind them. A test attaches its devices
// and sets faults, hooks or missing libraries first and calls Start() afterwards, because the pads
// are enumerated during engine start-up. It then reads the global pad table through Pad() and the
// log text through Log(). TearDown() shuts the engine down, expects no live DirectInput objects
// and resets the process-wide switches, so that one test does not influence the next. The
// parameterised suites reuse this fixture and run one body over a table of faults or missing
// libraries.
const char* const kXboxName = "Controller (XBOX 360 For Windows)";

// Converts through a fixed buffer of 1024 bytes; the longest name compared here is 259 one-byte
// characters, which fits with its terminator.
std::string Utf8(const char16_t* text) {
    char out[1024];
    QvUtf16ToUtf8(text, out, sizeof(out));
    return out;
}

// Attaches a virtual device; returns its SDL device index.
int AttachXbox360() {
    // Zero-initialised so that the fields not set below, SDL's optional callbacks among them, stay
    // empty. SDL checks the version field, so it has to be filled in.
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = 0x045E;
    desc.product_id = 0x028E;
    desc.name = "Xbox 360 Controller";
    return SDL_JoystickAttachVirtualEx(&desc);
}

// Differs from AttachXbox360() only in product id and name, so a test can have two distinct Xbox
// controllers attached at once.
int AttachXboxOne() {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = 0x045E;
    desc.product_id = 0x02EA;
    desc.name = "Xbox One Controller";
    return SDL_JoystickAttachVirtualEx(&desc);
}

// Attaches a device that is not an Xbox controller and returns its SDL device index, negative on
// failure. The defaults give it X, Y and Z axes; passing 2 axes makes a pad without Z.
int AttachJoystick(const char* name, int axes = 3, int buttons = 10, int hats = 1) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    // The type and the ids below keep this device apart from the Xbox ones: the tests expect it as
    // a DirectInput pad with xinputIndex -1.
    desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
    desc.naxes = static_cast<Uint16>(axes);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.nhats = static_cast<Uint16>(hats);
    desc.vendor_id = 0x1234;
    desc.product_id = 0x5678;
    desc.name = name;
    return SDL_JoystickAttachVirtualEx(&desc);
}

void DetachAllVirtualDevices() {
    // Runs from the highest index down because detaching a device moves the later ones forward.
    // Counting up with two devices, detaching index 0 would move the second to index 0 and the
    // loop would step past it.
    for (int index = SDL_NumJoysticks() - 1; index >= 0; --index)
        if (SDL_JoystickIsVirtual(index)) SDL_JoystickDetachVirtual(index);
}

// Fills in the header that GetProperty needs and reads one axis property into the structure around
// it. header must be the leading diph member of that structure and size the size of the whole
// structure: 24 bytes for DIPROPRANGE and 20 for DIPROPDWORD, of which the header is 16.
HRESULT ReadAxisProperty(IDirectInputDeviceW* device, REFGUIDPROP property, DWORD offset, DIPROPHEADER* header,
                         DWORD size) {
    header->dwSize = size;
    header->dwHeaderSize = sizeof(DIPROPHEADER);
    header->dwObj = offset;
    // Makes dwObj a byte offset into the device's data format. Each axis is a 4-byte LONG, so 0, 4
    // and 8 select X, Y and Z.
    header->dwHow = DIPH_BYOFFSET;
    return device->GetProperty(property, header);
}

// ============================================================================================
// fixture: devices are attached first, then the engine starts in its own log directory
// ============================================================================================
class Joypads : public ::testing::Test {
protected:
    // Leaves the engine stopped, since the test has to attach its devices before it calls Start().
    void SetUp() override {
        ASSERT_TRUE(QvEnsureJoystickSubsystem());
        // A real controller would take a pad number and upset the expected counts. TearDown()
        // still runs after a skip, so it has to cope with an engine that was not started.
        if (SDL_NumJoysticks() != 0) GTEST_SKIP() << "a real joystick is attached";
        ChangeWindowMode(1);
    }
    // The order matters: the object count means something only once the engine has let go of its
    // devices, and the virtual devices are detached after that. Some tests have already called
    // ShutdownEngine() themselves, so this may be the second call.
    void TearDown() override {
        ShutdownEngine();
        EXPECT_EQ(QvTestLiveDirectInputObjects(), 0) << "DirectInput objects left after shutdown";
        DetachAllVirtualDevices();
        // Faults, hook, background setting and environment variable all outlive an engine run.
        // Whatever a new test switches on in this way has to be put back here too, or later tests
        // in the same process inherit it.
        QvTestSetDeviceFaults("", 0);
        QvTestSetEnumerationHook(nullptr, nullptr);
        g_InputDevices.backgroundJoypads = 0;
        unsetenv("QV_MISSING_LIBRARIES");
    }
    // A failed ASSERT in here returns from Start() only, not from the calling test. That is why
    // the tests assert the pad count, or the device pointer, before they use a record.
    void Start() {
        ASSERT_EQ(InitializeEngine(), 0);
        ASSERT_EQ(PumpWindowMessages(), 0);
    }
    // The log with its CR LF line ends read as LF.
    std::string Log() const {
        // Read anew on each call, so a test can call ShutdownEngine() and then look for the lines
        // that the shutdown wrote.
        std::string text = log_.Text();
        std::string lines;
        for (char c : text)
            if (c != '\r') lines += c;
        return lines;
    }
    // Returns a reference into the live table, not a copy, and does not compare index with the pad
    // count. A device or effect pointer taken from it is valid only until the pads are set up
    // again or the engine shuts down.
    static const JoypadRecord& Pad(int index) { return g_JoypadState.pads[index]; }

    // A fixture member exists before SetUp() and until after TearDown(), so the capture spans both
    // start-up and shutdown.
    qvtest::LogCapture log_;
};

// The stick is attached first, so attachment order alone would make it pad 0. The count of 2 also
// covers the twin: had the Xbox controller been recorded a second time through DirectInput, it
// would be 3.
TEST_F(Joypads, XInputPadComesFirstAndItsDirectInputTwinIsSkipped) {
    AttachJoystick("Qv Stick", 3, 10, 1);
    AttachXbox360();
    Start();
    ASSERT_EQ(g_JoypadState.count, 2);

    const JoypadRecord& xinput = Pad(0);
    EXPECT_EQ(xinput.xinputIndex, 0);
    EXPECT_EQ(Utf8(xinput.instanceName), kXboxName);
    EXPECT_EQ(Utf8(xinput.productName), kXboxName);
    EXPECT_EQ(xinput.buttonCount, 16);
    // The ratio 0.35 on a 16-bit scale, cut to a whole number: 0.35 x 65536 = 22937.6, stored as
    // 22937.
    EXPECT_EQ(xinput.deadZone, 22937);
    EXPECT_DOUBLE_EQ(xinput.deadZoneRatio, 0.35);
    // A pad read through XInput holds no DirectInput device and therefore no effect objects
    // either.
    EXPECT_EQ(xinput.device, nullptr);
    EXPECT_EQ(xinput.motors[0].effect, nullptr);

    const JoypadRecord& stick = Pad(1);
    EXPECT_EQ(stick.xinputIndex, -1);
    EXPECT_EQ(Utf8(stick.productName), "Qv Stick");
    EXPECT_EQ(Utf8(stick.instanceName), "Qv Stick");
    EXPECT_EQ(stick.buttonCount, 10);
    EXPECT_EQ(stick.deadZone, 22937);
    // Fatal on failure, because the counters and the property reads below go through this pointer.
    ASSERT_NE(stick.device, nullptr);
    EXPECT_NE(stick.event, nullptr);
    // Both motors are set to full power even though this stick gets no effects.
    for (const JoypadMotor& motor : stick.motors) EXPECT_EQ(motor.power, 10000);
    QvTestDeviceCounters counters = QvTestGetDeviceCounters(stick.device);
    EXPECT_EQ(counters.cooperativeFlags, DISCL_EXCLUSIVE | DISCL_FOREGROUND);
    EXPECT_EQ(counters.acquired, 1);
    // The event registered with the device must be the very one kept in the record.
    EXPECT_EQ(counters.event, stick.event);

    // Range -1000..1000 and the dead zone in DirectInput's units on X, Y and Z.
    for (DWORD offset : {0u, 4u, 8u}) {
        DIPROPRANGE range{};
        ASSERT_EQ(ReadAxisProperty(stick.device, DIPROP_RANGE, offset, &range.diph, sizeof(range)), DI_OK);
        EXPECT_EQ(range.lMin, -1000);
        EXPECT_EQ(range.lMax, 1000);
        DIPROPDWORD deadZone{};
        ASSERT_EQ(ReadAxisProperty(stick.device, DIPROP_DEADZONE, offset, &deadZone.diph, sizeof(deadZone)), DI_OK);
        // DirectInput counts a dead zone in ten-thousandths of the range. The stored 22937
        // converts to 22937 / 65536 x 10000 = 3499.9, cut to 3499; converting the ratio directly
        // would have given 3500.
        EXPECT_EQ(deadZone.dwData, 3499u) << "axis at offset " << offset;
    }

    std::string log = Log();
    EXPECT_NE(log.find("ジョイパッドの初期化... \n"), std::string::npos) << log;
    EXPECT_NE(log.find("ジョイパッドナンバー 0 は Xbox360 Controller です\n"), std::string::npos) << log;
    // Logged once, for the stick alone: the twin is dropped before the line that reports a found
    // device.
    EXPECT_EQ(qvtest::CountOccurrences(log, "入力装置を見つけました\n"), 1u) << log;
    EXPECT_NE(log.find("\tDevice Instance Name : Qv Stick\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tDevice Product Name  : Qv Stick\n"), std::string::npos) << log;
    // Virtual devices have no motors: both effects are refused and the pad is kept.
    EXPECT_EQ(qvtest::CountOccurrences(log, "周期的エフェクトの作成に失敗しました。\n"), 2u) << log;
    EXPECT_EQ(qvtest::CountOccurrences(log, "ジョイパッドの追加は正常に終了しました\n"), 1u) << log;
    EXPECT_NE(log.find("ジョイパッドの初期化は正常に終了しました\n"), std::string::npos) << log;
    EXPECT_NE(log.find("マウスデバイスの初期化... 初期化成功\n"), std::string::npos) << log;
    // find() gives npos for a missing text, which would compare as the larger position. The checks
    // above establish that both lines are present, so this compares two real positions.
    EXPECT_LT(log.find("ジョイパッドナンバー 0"), log.find("入力装置を見つけました"))
        << "the XInput pad is looked for before the DirectInput ones";
    EXPECT_EQ(log.find("Device Product Name  : Controller"), std::string::npos) << "the twin was not skipped";
}

// Both controllers must come through XInput alone. The log uses the same Xbox360 wording for the
// Xbox One pad, so the two differ there only by number.
TEST_F(Joypads, XboxOneTwinIsSkippedToo) {
    AttachXboxOne();
    AttachXbox360();
    Start();
    ASSERT_EQ(g_JoypadState.count, 2);
    EXPECT_EQ(Pad(0).xinputIndex, 0);
    EXPECT_EQ(Pad(1).xinputIndex, 1);
    std::string log = Log();
    EXPECT_NE(log.find("ジョイパッドナンバー 1 は Xbox360 Controller です\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("入力装置を見つけました"), std::string::npos) << "a twin was not skipped\n" << log;
}

// The twin is skipped only when XInput serves the controller. Without XInput the same device has
// to arrive through DirectInput, or it would be lost altogether.
TEST_F(Joypads, XboxControllerWithoutXInputIsADirectInputPad) {
    // Set before Start(), which loads the libraries. All three names are withheld so that XInput
    // cannot load under another one.
    setenv("QV_MISSING_LIBRARIES", "xinput1_4.dll,xinput1_3.dll,xinput9_1_0.dll", 1);
    AttachXbox360();
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    EXPECT_EQ(Pad(0).xinputIndex, -1);
    // The DirectInput name differs from the "Xbox 360 Controller" given to SDL at attachment.
    EXPECT_EQ(Utf8(Pad(0).productName), kXboxName);
    EXPECT_NE(Pad(0).device, nullptr);
    std::string log = Log();
    EXPECT_NE(log.find("失敗、XInputは使用しません\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Device Product Name  : Controller (XBOX 360 For Windows)\n"), std::string::npos) << log;
}

// ============================================================================================
// a controller that refuses a step: skipped, or kept without what it refused
// ============================================================================================
struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique in the table and contain only
    // letters, digits and underscores.
    const char* label;
    DWORD faults;
    // Whether the faulty controller still gets a pad record.
    bool added;
    // Lines expected exactly once each, written without the line end that the test adds.
    std::vector<std::string> logLines;
    DWORD cooperativeFlags;  // of an added pad
};
class JoypadRefusal : public Joypads, public ::testing::WithParamInterface<RefusalCase> {};

// The faulty controller is attached first, so the good one can be recorded only if the enumeration
// carries on after the fault. The good one is therefore the last record: index 1 when the faulty
// pad is kept, index 0 when it is dropped.
TEST_P(JoypadRefusal, EnumerationGoesOnPastTheController) {
    const RefusalCase& c = GetParam();
    AttachJoystick("Qv Faulty");
    AttachJoystick("Qv Good");
    // Faults are bound to a device name, which leaves "Qv Good" unaffected.
    QvTestSetDeviceFaults("Qv Faulty", c.faults);
    Start();
    ASSERT_EQ(g_JoypadState.count, c.added ? 2 : 1);
    EXPECT_EQ(Utf8(Pad(g_JoypadState.count - 1).productName), "Qv Good");
    if (c.added) {
        EXPECT_EQ(Utf8(Pad(0).productName), "Qv Faulty");
        EXPECT_EQ(QvTestGetDeviceCounters(Pad(0).device).cooperativeFlags, c.cooperativeFlags);
        EXPECT_EQ(QvTestGetDeviceCounters(Pad(0).device).acquired, 1);
    }
    std::string log = Log();
    // Exactly one occurrence shows that the message was written for the faulty controller and not
    // for the good one as well.
    for (const std::string& line : c.logLines) EXPECT_EQ(qvtest::CountOccurrences(log, line + "\n"), 1u) << line << "\n" << log;
    EXPECT_EQ(qvtest::CountOccurrences(log, "ジョイパッドの追加は正常に終了しました\n"), c.added ? 2u : 1u) << log;
}

// The names give the numeric values of the flag pairs: exclusive 1 + foreground 4 = 5, and
// non-exclusive 2 + background 8 = 10.
constexpr DWORD kFiveExclusiveForeground = DISCL_EXCLUSIVE | DISCL_FOREGROUND;
constexpr DWORD kTenNonExclusiveBackground = DISCL_NONEXCLUSIVE | DISCL_BACKGROUND;

// The first four faults drop the pad and the rest keep it. Where exclusive access, the cooperative
// level or the first acquisition is refused, the pad ends up non-exclusive in the background (10)
// instead of exclusive in the foreground (5). A refused range or dead zone costs only that setting
// and leaves the access level at 5.
INSTANTIATE_TEST_SUITE_P(
    Steps, JoypadRefusal,
    ::testing::Values(
        RefusalCase{"Create", QV_DIFAULT_CREATE, false, {"入力装置の取得に失敗しました"}, 0},
        RefusalCase{"DataFormat", QV_DIFAULT_DATAFORMAT, false,
                    {"ジョイパッドデバイスではありませんでした、又は設定に失敗しました"}, 0},
        RefusalCase{"Notification", QV_DIFAULT_NOTIFY, false, {"ジョイパッドイベントのセットアップが失敗しました"}, 0},
        RefusalCase{"Acquire", QV_DIFAULT_ACQUIRE, false, {"ジョイパッドのアクセス権の取得に失敗しました"}, 0},
        RefusalCase{"AcquireOnce", QV_DIFAULT_ACQUIRE_ONCE, true, {}, kTenNonExclusiveBackground},
        RefusalCase{"Exclusive", QV_DIFAULT_EXCLUSIVE, true, {}, kTenNonExclusiveBackground},
        RefusalCase{"Cooperative", QV_DIFAULT_COOPERATIVE, true,
                    {"ジョイパッドデバイスの協調レベルの設定に失敗しました"}, kTenNonExclusiveBackground},
        RefusalCase{"Range", QV_DIFAULT_RANGE, true,
                    {"ジョイパッドデバイスのＸ軸関係の設定に失敗しました",
                     "ジョイパッドデバイスのＹ軸関係の設定に失敗しました"},
                    kFiveExclusiveForeground},
        RefusalCase{"DeadZone", QV_DIFAULT_DEADZONE, true,
                    {"ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました",
                     "ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました"},
                    kFiveExclusiveForeground},
        RefusalCase{"PolledDevice", QV_DIFAULT_POLLED, true, {}, kFiveExclusiveForeground}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// The keyboard and mouse devices: a refusal drops the device and start-up goes on.
struct SystemDeviceCase {
    const char* label;
    // The test compares this with "Keyboard" and takes anything else to mean the mouse, so a third
    // kind of device would need a change there.
    const char* device;
    DWORD faults;
    // These lines need only be present; unlike the controller table, this one does not count them.
    std::vector<std::string> logLines;
};
class SystemDeviceRefusal : public Joypads, public ::testing::WithParamInterface<SystemDeviceCase> {};

// Checks both sides of the refusal: the named device's pointer is null while the other device was
// still created. The closing DirectInput line shows that set-up ran to its end.
TEST_P(SystemDeviceRefusal, DeviceIsDroppedAndStartUpGoesOn) {
    const SystemDeviceCase& c = GetParam();
    QvTestSetDeviceFaults(c.device, c.faults);
    Start();
    bool keyboard = std::string(c.device) == "Keyboard";
    EXPECT_EQ(keyboard ? g_InputDevices.keyboardDevice : g_InputDevices.mouseDevice, nullptr);
    EXPECT_NE(keyboard ? g_InputDevices.mouseDevice : g_InputDevices.keyboardDevice, nullptr);
    std::string log = Log();
    for (const std::string& line : c.logLines) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("DirectInput 関連の初期化は正常に終了しました\n"), std::string::npos) << log;
}

// The progress text and its outcome share one log line, so several entries match the two together.
// A refused notification logs a line of its own about the event, so there the event line and the
// device failure are matched separately.
INSTANTIATE_TEST_SUITE_P(
    Devices, SystemDeviceRefusal,
    ::testing::Values(
        SystemDeviceCase{"MouseFormat", "Mouse", QV_DIFAULT_DATAFORMAT, {"マウスデバイスの初期化... マウスデバイスの取得に失敗しました"}},
        SystemDeviceCase{"MouseCooperation", "Mouse", QV_DIFAULT_COOPERATIVE, {"マウスデバイスの初期化... マウスデバイスの取得に失敗しました"}},
        SystemDeviceCase{"KeyboardFormat", "Keyboard", QV_DIFAULT_DATAFORMAT, {"キーボードデバイスの初期化... キーボードデバイスの取得に失敗しました"}},
        SystemDeviceCase{"KeyboardNotification", "Keyboard", QV_DIFAULT_NOTIFY,
                         {"キーボードイベントのセットアップが失敗しました", "キーボードデバイスの取得に失敗しました"}},
        SystemDeviceCase{"KeyboardAcquire", "Keyboard", QV_DIFAULT_ACQUIRE, {"キーボードデバイスの取得に失敗しました"}}),
    [](const ::testing::TestParamInfo<SystemDeviceCase>& info) { return std::string(info.param.label); });

TEST_F(Joypads, TwoAxisPadSetsNoZAxisSilently) {
    AttachJoystick("Qv Flat", 2, 4, 0);
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    std::string log = Log();
    // The searched text leaves out the axis letter, so a complaint about X, Y or Z would be found
    // alike.
    EXPECT_EQ(log.find("軸関係の設定に失敗しました"), std::string::npos) << log;
    EXPECT_EQ(log.find("無効ゾーンの設定に失敗しました"), std::string::npos) << log;
}

// ============================================================================================
// force-feedback effects
// ============================================================================================
TEST_F(Joypads, MotorEffectsCarryTheirParameters) {
    AttachJoystick("Qv Rumble", 2, 4, 0);
    // Unlike the other switches, this one adds something: it gives the virtual device the motors
    // it otherwise lacks, so that effects can be created.
    QvTestSetDeviceFaults("Qv Rumble", QV_DIFAULT_FORCEFEEDBACK);
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    EXPECT_EQ(Log().find("エフェクトの作成に失敗しました"), std::string::npos);
    // motors[0] holds the constant force and motors[1] the sine wave.
    IDirectInputEffect* sine = Pad(0).motors[1].effect;
    IDirectInputEffect* constant = Pad(0).motors[0].effect;
    ASSERT_NE(sine, nullptr);
    ASSERT_NE(constant, nullptr);

    // The start values 99 and 7 differ from the expected ones, so a GetParameters() that wrote
    // nothing would be noticed.
    DWORD axes[2] = {99, 99};
    LONG directions[2] = {7, 7};
    DIENVELOPE envelope{};
    DIPERIODIC periodic{};
    DIEFFECT effect{};
    // GetParameters() needs the sizes, the axis count and the buffers from the caller, and writes
    // through these pointers.
    effect.dwSize = sizeof(effect);
    effect.cAxes = 2;
    effect.rgdwAxes = axes;
    effect.rglDirection = directions;
    effect.lpEnvelope = &envelope;
    effect.cbTypeSpecificParams = sizeof(periodic);
    effect.lpvTypeSpecificParams = &periodic;
    ASSERT_EQ(sine->GetParameters(&effect), DI_OK);
    EXPECT_EQ(effect.dwFlags, DIEFF_POLAR | DIEFF_OBJECTOFFSETS);
    // The value of INFINITE: the effect plays until it is stopped.
    EXPECT_EQ(effect.dwDuration, 0xFFFFFFFFu);
    EXPECT_EQ(effect.dwSamplePeriod, 0u);
    EXPECT_EQ(effect.dwGain, 10000u);
    EXPECT_EQ(effect.dwTriggerButton, DIEB_NOTRIGGER);
    EXPECT_EQ(effect.dwStartDelay, 0u);
    // With DIEFF_OBJECTOFFSETS the axes are byte offsets, 0 for X and 4 for Y.
    EXPECT_EQ(axes[0], 0u);
    EXPECT_EQ(axes[1], 4u);
    EXPECT_EQ(directions[0], 0);
    ASSERT_NE(effect.lpEnvelope, nullptr);
    // DirectInput times are in microseconds: half a second of attack, one second of fade and,
    // below, a period of one and a half seconds.
    EXPECT_EQ(envelope.dwAttackTime, 500000u);
    EXPECT_EQ(envelope.dwFadeTime, 1000000u);
    EXPECT_EQ(envelope.dwAttackLevel, 0u);
    EXPECT_EQ(envelope.dwFadeLevel, 0u);
    EXPECT_EQ(periodic.dwMagnitude, 10000u);
    EXPECT_EQ(periodic.lOffset, 0);
    EXPECT_EQ(periodic.dwPhase, 0u);
    EXPECT_EQ(periodic.dwPeriod, 1500000u);

    DICONSTANTFORCE force{};
    effect.cbTypeSpecificParams = sizeof(force);
    effect.lpvTypeSpecificParams = &force;
    // Set to a real envelope again, so that the null expected below can only have come from
    // GetParameters(): the constant force has no envelope.
    effect.lpEnvelope = &envelope;
    ASSERT_EQ(constant->GetParameters(&effect), DI_OK);
    EXPECT_EQ(effect.dwFlags, DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS);
    EXPECT_EQ(effect.lpEnvelope, nullptr);
    EXPECT_EQ(force.lMagnitude, 10000);
}

TEST_F(Joypads, RefusedEffectLeavesTheOtherMotor) {
    AttachJoystick("Qv Rumble", 2, 4, 0);
    // Gives the device motors but refuses the sine effect, which tells one failed effect apart
    // from a device without force feedback. The failure line appears once here, against twice for
    // a stick without motors.
    QvTestSetDeviceFaults("Qv Rumble", QV_DIFAULT_FORCEFEEDBACK | QV_DIFAULT_EFFECT_SINE);
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    EXPECT_EQ(Pad(0).motors[1].effect, nullptr);
    EXPECT_NE(Pad(0).motors[0].effect, nullptr);
    EXPECT_EQ(qvtest::CountOccurrences(Log(), "周期的エフェクトの作成に失敗しました。\n"), 1u);
}

TEST_F(Joypads, BackgroundUseTakesNonExclusiveLevelsAndNoEffects) {
    g_InputDevices.backgroundJoypads = 1;  // a setting: kept across input start-up
    AttachJoystick("Qv Rumble", 2, 4, 0);
    // The device has motors, so the missing effects below follow from the background setting.
    // DirectInput force feedback needs exclusive access, which background use does not take.
    QvTestSetDeviceFaults("Qv Rumble", QV_DIFAULT_FORCEFEEDBACK);
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    EXPECT_EQ(Pad(0).motors[0].effect, nullptr);
    EXPECT_EQ(Pad(0).motors[1].effect, nullptr);
    EXPECT_EQ(QvTestGetDeviceCounters(Pad(0).device).cooperativeFlags, kTenNonExclusiveBackground);
}

// ============================================================================================
// how many
// ============================================================================================
TEST_F(Joypads, SixteenthPadEndsTheEnumeration) {
    std::vector<std::string> names;
    // One more than the 16 pads that can be recorded.
    for (int i = 1; i <= 17; ++i) names.push_back("Qv Pad " + std::to_string(i));
    for (const std::string& name : names) ASSERT_GE(AttachJoystick(name.c_str()), 0);
    Start();
    ASSERT_EQ(g_JoypadState.count, 16);
    EXPECT_EQ(Utf8(Pad(15).productName), "Qv Pad 16");
    std::string log = Log();
    EXPECT_EQ(log.find("Qv Pad 17"), std::string::npos) << "the 17th controller was looked at";
    // Sixteen found lines, not seventeen: the enumeration stops when the table is full instead of
    // going on and rejecting the rest.
    EXPECT_EQ(qvtest::CountOccurrences(log, "入力装置を見つけました\n"), 16u);
}

// The Xbox controller takes one of the 16 places and leaves 15, so of the sixteen sticks number 15
// lands in the last record and number 16 is left out.
TEST_F(Joypads, XInputPadsCountTowardsTheSixteen) {
    AttachXbox360();
    for (int i = 1; i <= 16; ++i) AttachJoystick(("Qv Pad " + std::to_string(i)).c_str());
    Start();
    ASSERT_EQ(g_JoypadState.count, 16);
    EXPECT_EQ(Pad(0).xinputIndex, 0);
    EXPECT_EQ(Utf8(Pad(15).productName), "Qv Pad 15");
}

TEST_F(Joypads, LongProductNamesAreCut) {
    std::string longName(300, 'N');
    AttachJoystick(longName.c_str());
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    // DirectInput's name fields hold 260 characters (MAX_PATH), so 259 of the 300 remain beside
    // the terminator.
    EXPECT_EQ(Utf8(Pad(0).productName), std::string(259, 'N'));
    EXPECT_EQ(Utf8(Pad(0).instanceName), std::string(259, 'N'));
}

// ============================================================================================
// without DirectInput, and with version 8 only
// ============================================================================================
struct LibraryCase {
    const char* label;
    const char* missing;
    // Matched as they stand; the entries carry their own line ends, unlike those of the refusal
    // tables.
    std::vector<std::string> logLines;
    int expectedPads;
};
class JoypadLibraries : public Joypads, public ::testing::WithParamInterface<LibraryCase> {};

// The same three controllers are attached in each case and only the route to them changes. Without
// DirectInput all three are counted by the multimedia interface; with version 8 alone, one comes
// through XInput and two through DirectInput, again 3.
TEST_P(JoypadLibraries, PadsAreFoundThroughWhatLoads) {
    const LibraryCase& c = GetParam();
    setenv("QV_MISSING_LIBRARIES", c.missing, 1);
    AttachJoystick("Qv Z and R", 4, 6, 0);
    AttachJoystick("Qv Flat", 2, 4, 0);
    AttachXbox360();
    Start();
    EXPECT_EQ(g_JoypadState.count, c.expectedPads);
    std::string log = Log();
    for (const std::string& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, JoypadLibraries,
    ::testing::Values(
        // Version 7 lives in the version 8 library's code: without that library there is no
        // DirectInput and the multimedia interface counts every joystick.
        LibraryCase{"NoDirectInput", "dinput8.dll",
                    {"DirectInput7 の取得中... 失敗\n", "DirectInput8 の取得を試みます...失敗\n",
                     "DirectInput を使用しません。\n", "パッドの数は 3 個です\n", "入力関連の初期化をしました\n"},
                    3},
        LibraryCase{"VersionEightOnly", "dinput.dll",
                    {"DirectInput7 の取得中... 失敗\n", "DirectInput8 の取得を試みます...成功\n",
                     "ジョイパッドナンバー 0 は Xbox360 Controller です\n", "Device Product Name  : Qv Flat\n",
                     "DirectInput 関連の初期化は正常に終了しました\n"},
                    3}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.label); });

TEST_F(Joypads, MultimediaPadsRecordTheirCapabilities) {
    setenv("QV_MISSING_LIBRARIES", "dinput8.dll", 1);
    AttachJoystick("Qv Z and R", 4, 6, 0);
    AttachJoystick("Qv Flat", 2, 4, 0);
    Start();
    ASSERT_EQ(g_JoypadState.count, 2);
    // Set for the four-axis stick, and 0 for the two-axis one below.
    EXPECT_EQ(Pad(0).hasZAndR, 1);
    EXPECT_EQ(Pad(0).multimediaCaps & (JOYCAPS_HASZ | JOYCAPS_HASR), JOYCAPS_HASZ | JOYCAPS_HASR);
    EXPECT_EQ(Pad(0).buttonCount, 6);
    EXPECT_EQ(Pad(1).hasZAndR, 0);
    // The multimedia route starts with the same default dead zone as the other two.
    EXPECT_EQ(Pad(1).deadZone, 22937);
    EXPECT_EQ(Pad(1).xinputIndex, -1);
    // Nothing is held, so there is nothing to release or re-acquire.
    EXPECT_EQ(ReleaseJoypads(), -1);
    EXPECT_EQ(SetUpJoypads(), -1);
    // Called here and not left to TearDown(), because the line checked next is written during
    // shutdown.
    ShutdownEngine();
    EXPECT_NE(Log().find("入力関連の終了処理... 完了\n"), std::string::npos);
}

// ============================================================================================
// unplugging, re-activation, a second set-up and the release at shutdown
// ============================================================================================
TEST_F(Joypads, ControllerUnpluggedDuringSetUpIsSkipped) {
    AttachJoystick("Qv First");
    AttachJoystick("Qv Leaving");
    AttachJoystick("Qv Last");
    // Pull the second controller out just before the set-up gets to it.
    QvTestSetEnumerationHook([](int index, void*) {
        // The hook receives the index of the device about to be set up. Detaching index 1 also
        // moves "Qv Last" from SDL index 2 to 1, so the test shows that the device after the gap
        // is not lost either.
        if (index == 1) SDL_JoystickDetachVirtual(1);
    }, nullptr);
    Start();
    ASSERT_EQ(g_JoypadState.count, 2);
    EXPECT_EQ(Utf8(Pad(0).productName), "Qv First");
    EXPECT_EQ(Utf8(Pad(1).productName), "Qv Last");
    EXPECT_NE(Log().find("入力装置の取得に失敗しました\n"), std::string::npos);
}

TEST_F(Joypads, ActivationReacquiresPadsAndKeyboard) {
    AttachJoystick("Qv Stick");
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    IDirectInputDeviceW* pad = Pad(0).device;
    ASSERT_NE(g_InputDevices.keyboardDevice, nullptr);
    // The counters are compared as differences from here on, because start-up has already acquired
    // both devices.
    QvTestDeviceCounters padBefore = QvTestGetDeviceCounters(pad);
    QvTestDeviceCounters keyboardBefore = QvTestGetDeviceCounters(g_InputDevices.keyboardDevice);

    // The system sends the activation messages straight to the window procedure.
    HWND window = GetMainWindowHandle();
    SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
    ASSERT_EQ(GetWindowActiveFlag(), 0);
    EXPECT_EQ(QvTestGetDeviceCounters(pad).acquires, padBefore.acquires) << "deactivation re-acquires nothing";
    SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    ASSERT_EQ(GetWindowActiveFlag(), 1);

    QvTestDeviceCounters padAfter = QvTestGetDeviceCounters(pad);
    // One activation gives exactly one release followed by one acquisition, and the access level
    // stays as it was.
    EXPECT_EQ(padAfter.unacquires, padBefore.unacquires + 1);
    EXPECT_EQ(padAfter.acquires, padBefore.acquires + 1);
    EXPECT_EQ(padAfter.acquired, 1);
    EXPECT_EQ(padAfter.cooperativeFlags, kFiveExclusiveForeground);
    QvTestDeviceCounters keyboardAfter = QvTestGetDeviceCounters(g_InputDevices.keyboardDevice);
    EXPECT_EQ(keyboardAfter.unacquires, keyboardBefore.unacquires + 1);
    EXPECT_EQ(keyboardAfter.acquired, 1);
}

TEST_F(Joypads, ControllerUnpluggedBetweenActivationsStaysHeldUntilRelease) {
    AttachJoystick("Qv Stick");
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    DetachAllVirtualDevices();
    // Returns 0 although the pad can no longer be acquired. The record and its device stay, and a
    // second attempt behaves the same way.
    ASSERT_EQ(ReacquireInputDevices(), 0);
    EXPECT_EQ(QvTestGetDeviceCounters(Pad(0).device).acquired, 0);
    ASSERT_EQ(ReacquireInputDevices(), 0);
    // A new set-up no longer finds it; the old device was released.
    ASSERT_EQ(SetUpJoypads(), 0);
    EXPECT_EQ(g_JoypadState.count, 0);
}

TEST_F(Joypads, SetUpAgainReleasesThePreviousSet) {
    AttachJoystick("Qv Stick");
    AttachJoystick("Qv Other");
    Start();
    ASSERT_EQ(g_JoypadState.count, 2);
    // Setting up again must release the old devices as well as create new ones; if it kept them,
    // this total would grow.
    int live = QvTestLiveDirectInputObjects();
    ASSERT_EQ(SetUpJoypads(), 0);
    EXPECT_EQ(g_JoypadState.count, 2);
    EXPECT_EQ(QvTestLiveDirectInputObjects(), live);
}

TEST_F(Joypads, ShutdownReleasesEveryDevice) {
    AttachJoystick("Qv Rumble");
    QvTestSetDeviceFaults("Qv Rumble", QV_DIFAULT_FORCEFEEDBACK);
    Start();
    ASSERT_EQ(g_JoypadState.count, 1);
    // Makes sure that the shutdown has an effect to release besides the device itself.
    ASSERT_NE(Pad(0).motors[0].effect, nullptr);
    EXPECT_GT(QvTestLiveDirectInputObjects(), 0);
    ShutdownEngine();
    EXPECT_EQ(QvTestLiveDirectInputObjects(), 0);
    EXPECT_EQ(g_JoypadState.count, 0);
    EXPECT_EQ(g_InputDevices.mouseDevice, nullptr);
    EXPECT_NE(Log().find("DirectInput 関連の終了処理... 完了\n"), std::string::npos);
}

// ============================================================================================
// the platform's pads as the engine sees them
// ============================================================================================
TEST_F(Joypads, XInputReadsTheControllerWithUpwardSticks) {
    // The engine is not started here: XInputGetState() is called directly on the attached
    // controller.
    int index = AttachXbox360();
    ASSERT_GE(index, 0);
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    ASSERT_NE(joystick, nullptr);
    // Drive the raw inputs that SDL's controller mapping binds to A, left stick Y and the right
    // trigger.
    SDL_GameController* controller = SDL_GameControllerOpen(index);
    ASSERT_NE(controller, nullptr);
    // The raw button and axis numbers are looked up in SDL's mapping, so the test does not depend
    // on a fixed layout.
    SDL_GameControllerButtonBind a = SDL_GameControllerGetBindForButton(controller, SDL_CONTROLLER_BUTTON_A);
    SDL_GameControllerButtonBind leftY = SDL_GameControllerGetBindForAxis(controller, SDL_CONTROLLER_AXIS_LEFTY);
    SDL_GameControllerButtonBind trigger = SDL_GameControllerGetBindForAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    ASSERT_EQ(a.bindType, SDL_CONTROLLER_BINDTYPE_BUTTON);
    ASSERT_EQ(leftY.bindType, SDL_CONTROLLER_BINDTYPE_AXIS);
    ASSERT_EQ(trigger.bindType, SDL_CONTROLLER_BINDTYPE_AXIS);
    SDL_JoystickSetVirtualButton(joystick, a.value.button, 1);
    // SDL's Y axis grows downwards and XInput's upwards, so the sign is turned. -32768 would
    // become 32768, which a 16-bit value cannot hold, hence the 32767 expected below.
    SDL_JoystickSetVirtualAxis(joystick, leftY.value.axis, -32768);  // pushed fully up
    SDL_JoystickSetVirtualAxis(joystick, trigger.value.axis, 32767);
    // Values set on a virtual joystick take effect at the next update.
    SDL_JoystickUpdate();
    XINPUT_STATE state{};
    ASSERT_EQ(XInputGetState(0, &state), 0u);
    EXPECT_EQ(state.Gamepad.wButtons, XINPUT_GAMEPAD_A);
    EXPECT_EQ(state.Gamepad.sThumbLY, 32767);
    EXPECT_EQ(state.Gamepad.bRightTrigger, 255);
    EXPECT_EQ(XInputGetState(1, &state), ERROR_DEVICE_NOT_CONNECTED);
    // XInput has four slots, 0 to 3, so index 4 lies outside them, while index 1 is a valid slot
    // with nothing attached.
    EXPECT_EQ(XInputGetState(4, &state), ERROR_DEVICE_NOT_CONNECTED);
    SDL_GameControllerClose(controller);
    SDL_JoystickClose(joystick);
}

TEST_F(Joypads, KeyboardDeviceServesOlderSystems) {
    Start();
    ASSERT_NE(g_InputDevices.keyboardDevice, nullptr);
    // Saved because the version is overwritten to steer IsKeyDown() to the DirectInput keyboard.
    // The checks in between are EXPECTs, which do not leave the test early, so the restoring line
    // at the end is reached even when one fails.
    int version = g_SystemState.windowsVersion;
    g_SystemState.windowsVersion = 263;  // XP reads the DirectInput keyboard
    qvtest::PushKey(SDL_SCANCODE_SPACE, true);
    SDL_Delay(2);
    EXPECT_EQ(IsKeyDown(KEY_INPUT_SPACE), 1);
    EXPECT_EQ(IsKeyDown(KEY_INPUT_ESCAPE), 0);
    qvtest::PushKey(SDL_SCANCODE_SPACE, false);
    SDL_Delay(2);
    EXPECT_EQ(IsKeyDown(KEY_INPUT_SPACE), 0);
    g_SystemState.windowsVersion = version;
}

}  // namespace
