// Rebuilding the graphics system for a new window mode or screen mode, the emulated 320 x 240
// screen, the front screen's timer and the on-screen log.
#include <chrono>
#include <thread>

#include "GraphicsTestSupport.h"
#include "engine/core/QvLog.h"
#include "engine/system/QvOnScreenLog.h"
#include "engine/system/QvSystemLocal.h"
#include "engine/core/QvEngineStateLocal.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraph.h"
#include "engine/window/QvWindowLocal.h"
#include "platform/win32/QvUser32.h"

namespace {
using qvgfx::Rgba;

// Blocks the test thread without pumping messages, so a timer that falls due meanwhile stays
// unserved until the next PumpWindowMessages.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each test rebuilds graphics, so each gets an engine of its own.
class Rebuild : public qvgfx::RunningBackend {
protected:
    // These empty hooks hide the ones of the same name in RunningBackend. SetUp and TearDown start
    // and stop the engine instead, so a mode left behind by one test cannot reach the next.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override { ASSERT_EQ(qvgfx::StartEngine(), 0); }
    void TearDown() override {
        // The base class cleans up first, while the engine still runs. The window and screen mode
        // are set after ShutdownEngine, so they are plain settings for the next start and rebuild
        // nothing here.
        qvgfx::RunningBackend::TearDown();
        ShutdownEngine();
        QvD3D11ClearTestHooks();
        g_SystemState.initialising = 0;
        ChangeWindowMode(1);
        SetScreenMode(640, 480, 32, 0);
        SetBackgroundColour(0, 0, 0, 0);
    }
    // A failed ASSERT in here leaves this helper alone; the calling test goes on.
    static void ExpectClient(int width, int height) {
        int w = 0, h = 0;
        ASSERT_EQ(GetWindowClientSize(&w, &h), 0);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
    }
};

TEST_F(Rebuild, WindowModeChangeRestylesTheWindowAndRebuildsGraphics) {
    HWND window = GetMainWindowHandle();
    int graph = MakeGraph(16, 16);
    ASSERT_NE(graph, -1);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);

    ASSERT_EQ(ChangeWindowMode(0), 0);
    EXPECT_EQ(GetMainWindowHandle(), window) << "the window is kept";
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), static_cast<DWORD>(WS_POPUP));
    // rcMonitor is the whole monitor and not its work area, so the borderless window has to cover
    // the taskbar as well. The same structure serves below to check the centring.
    MONITORINFO monitor{sizeof(MONITORINFO), {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor));
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window, &outer));
    EXPECT_EQ(outer.left, monitor.rcMonitor.left);
    EXPECT_EQ(outer.right, monitor.rcMonitor.right);
    EXPECT_EQ(outer.bottom, monitor.rcMonitor.bottom);
    int width = 0, height = 0;
    EXPECT_EQ(GetGraphSize(graph, &width, &height), -1) << "graph handles do not survive the rebuild";
    // SCREEN_BACK is a fixed screen and not a graph handle, so it can stay selected across the
    // rebuild. GraphTargetFallsBackToTheFrontScreen covers a target that cannot.
    EXPECT_EQ(GetDrawTarget(), SCREEN_BACK);
    EXPECT_TRUE(qvgfx::InOrder(qvtest::ReadLog(), {"ウインドウモードフラグが倒されました", "画面モード変更処理を開始します",
                                                   "[フルスクリーンモード 640x480]", "画面モード変更処理は正常に終了しました"}));
    ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    EXPECT_EQ(PresentFrame(), 0);

    // Back to a window: the windowed style, the screen's client size, centred again.
    ASSERT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(GetMainWindowHandle(), window);
    EXPECT_NE(GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, 0);
    ExpectClient(640, 480);
    ASSERT_TRUE(GetWindowRect(window, &outer));
    // The centring uses the outer width, borders included. On a monitor 1920 wide starting at 0,
    // an outer width of 656 gives (1920 - 656) / 2 = 632.
    EXPECT_EQ(outer.left, monitor.rcMonitor.left + (monitor.rcMonitor.right - monitor.rcMonitor.left - (outer.right - outer.left)) / 2);
    EXPECT_EQ(GetDrawTarget(), SCREEN_BACK);
    EXPECT_EQ(PresentFrame(), 0);
    D3D11_TEXTURE2D_DESC desc{};
    // The back buffer has to follow the client size again and not keep the size of the
    // monitor-filling window.
    GetOutputWindowBackBuffer(0)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 640u);
    EXPECT_EQ(ChangeWindowMode(1), 0) << "the same mode again changes nothing";
}

// Alt+Enter asks for the other mode; the next pump switches, rebuilding graphics from inside
// the pump, and only when switching is allowed.
TEST_F(Rebuild, AltEnterTogglesTheWindowModeWhenAllowed) {
    HWND window = GetMainWindowHandle();
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    // The refused round comes first and leaves the window mode at 1, so the allowed round starts
    // from a window too and ends at 0.
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        g_WindowState.settings.modeChangeAllowed = allowed;
        // WM_SYSCHAR with character 13 is Enter pressed while Alt is down. It is posted, not sent,
        // so it has to come through the queue that the pump empties.
        ASSERT_TRUE(PostMessageW(window, WM_SYSCHAR, 13, 0));
        ASSERT_EQ(PumpWindowMessages(), 0);   // handles the key
        ASSERT_EQ(PumpWindowMessages(), 0);   // switches
        EXPECT_EQ(g_WindowState.settings.windowMode, allowed ? 0 : 1);
        // Graphics were rebuilt inside the pump, and the pump still has to clear its own marker on
        // the way out; left set, it would make later calls look nested.
        EXPECT_EQ(g_SystemState.inPump, 0);
        EXPECT_EQ(GetDrawTarget(), SCREEN_BACK);
        EXPECT_EQ(PresentFrame(), 0);
    }
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), static_cast<DWORD>(WS_POPUP));
    // TearDown does not reset this setting, so it is put back here.
    g_WindowState.settings.modeChangeAllowed = 0;
}

TEST_F(Rebuild, GraphTargetFallsBackToTheFrontScreen) {
    int screen = MakeScreen(64, 64, 0);
    ASSERT_NE(screen, -1);
    // The selected graph is deleted by the rebuild, so its handle cannot be selected again
    // afterwards and the front screen takes its place.
    ASSERT_EQ(SelectDrawTarget(screen), 0);
    ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
    EXPECT_EQ(GetDrawTarget(), SCREEN_FRONT);
    ExpectClient(800, 600);
}

TEST_F(Rebuild, ResizedWindowShowsTheNewScreenAtItsScale) {
    HWND window = GetMainWindowHandle();
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window, &outer));
    // The user makes the window half as big again.
    SetWindowPos(window, nullptr, 0, 0, (outer.right - outer.left) + 320, (outer.bottom - outer.top) + 240,
                 SWP_NOMOVE | SWP_NOZORDER);
    // The low word is the width and the high word the height: 960 x 720 is 640 x 480 times 1.5.
    // The message is sent, so it has been handled before the mode changes. The new 800 x 600
    // screen keeps that scale and needs a client area of 1200 x 900.
    SendMessageW(window, WM_SIZE, SIZE_RESTORED, static_cast<LPARAM>(720) << 16 | 960);
    ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
    ExpectClient(1200, 900);
    RECT moved{};
    ASSERT_TRUE(GetWindowRect(window, &moved));
    EXPECT_EQ(moved.left, outer.left) << "the window stays where it is";
    EXPECT_EQ(moved.top, outer.top);
}

// A 320 x 240 device that cannot be had: during start-up the screen stays 320 x 240 and is shown
// doubled; afterwards the screen becomes 640 x 480, which SetScreenMode reports as the fallback.
TEST_F(Rebuild, Unavailable320x240Screen) {
    // The first two fields are what a case sets up. The others are the value SetScreenMode
    // returns, the emulation flag, and the screen and client widths afterwards.
    struct Case {
        int duringStartUp, colorBits;
        int result, emulated, screenWidth, clientWidth;
    };
    // A windowed fallback counts as the 640 x 480 fallback (-2) only at 16 bits.
    const Case cases[] = {{1, 32, 0, 1, 320, 640}, {0, 16, -2, 0, 640, 640}, {0, 32, -1, 0, 640, 640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.duringStartUp ? "during start-up, " : "after start-up, ") << c.colorBits);
        // Starting from 800 x 600 makes the 320 x 240 request a real change in each case, whatever
        // the case before left behind.
        ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
        g_SystemState.initialising = c.duringStartUp;
        // Armed after the 800 x 600 change, so the failure hits the device made for 320 x 240 and
        // is not used up earlier.
        QvD3D11FailNthCreation(QV_CREATE_DEVICE, 1);
        EXPECT_EQ(SetScreenMode(320, 240, c.colorBits, 0), c.result);
        g_SystemState.initialising = 0;
        EXPECT_EQ(IsScreen320Emulated(), c.emulated);
        EXPECT_EQ(g_WindowState.settings.screenWidth, c.screenWidth);
        // Both expected sizes are 4:3, so the height follows from the width: 640 * 3 / 4 = 480.
        ExpectClient(c.clientWidth, c.clientWidth * 3 / 4);
        if (!c.emulated) continue;

        // Drawn at 320 x 240, shown at 640 x 480.
        ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
        int width = 0, height = 0;
        GetDrawTargetSize(&width, &height);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        EXPECT_EQ(SetScreenMode(1024, 768, 32, 0), 0) << "taken as 320 x 240 while emulated";
        EXPECT_EQ(g_WindowState.settings.screenWidth, 320);
        SetBackgroundColour(0, 255, 0, 255);
        ASSERT_EQ(PresentFrame(), 0);   // the window's buffer grows to 640 x 480
        // While emulated, drawing goes to a separate 320 x 240 buffer, which a present then
        // stretches into the window's buffer.
        ASSERT_NE(GetSubBackBuffer(), nullptr);
        ASSERT_EQ(ClearDrawTarget(nullptr), 0);
        // Red covers the left half of the small buffer, columns 0 to 159, which doubling turns
        // into columns 0 to 319 of the window. The cleared background stays green on the right.
        ID3D11Texture2D* red = MakeTexture(160, 240);
        Fill(TargetOf(red), 1, 0, 0, 1);
        RECT half{0, 0, 160, 240};
        BlitTexture(red, ViewOf(red), nullptr, GetSubBackBuffer(), GetSubBackBufferTarget(), &half, 0, 0);
        ASSERT_EQ(PresentFrame(), 0);
        std::vector<uint32_t> pixels = Read(GetOutputWindowBackBuffer(0));
        ASSERT_EQ(pixels.size(), 640u * 480u);
        // Window pixel (100, 400) comes from (50, 200) in the small buffer, inside the red half;
        // (600, 400) comes from (300, 200), outside it.
        EXPECT_EQ(pixels[400 * 640 + 100], Rgba(255, 0, 0, 255));
        EXPECT_EQ(pixels[400 * 640 + 600], Rgba(0, 255, 0, 255));
        EXPECT_EQ(pixels[470 * 640 + 420], Rgba(0, 255, 0, 255)) << "the bottom-right quarter is drawn too";

        // The next start asks for a device again.
        ShutdownEngine();
        EXPECT_EQ(IsScreen320Emulated(), 0);
        // The loop and TearDown both expect a running engine, so it is started again before the
        // next case.
        ASSERT_EQ(qvgfx::StartEngine(), 0);
    }
}

TEST_F(Rebuild, FrontScreenIsShownByItsTimer) {
    ASSERT_EQ(GetDrawTarget(), SCREEN_FRONT);   // as start-up leaves it
    // Counts are compared with this value, since start-up may have presented already.
    int presents = GetPresentCount();
    SleepMs(50);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(GetPresentCount(), presents + 1) << "one present per due timer, however late";
    SleepMs(50);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(GetPresentCount(), presents + 2) << "the timer is armed again";

    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);   // leaving the front screen presents once
    // Read after the switch, so that the one present made on leaving the front screen is not
    // counted.
    presents = GetPresentCount();
    SleepMs(50);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(GetPresentCount(), presents) << "the back screen is shown only by PresentFrame";
}

TEST_F(Rebuild, OnScreenLogIsDrawnOverTheFrame) {
    EXPECT_EQ(AddOnScreenLogLine(nullptr), -1);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    SetBackgroundColour(0, 0, 255, 255);
    // The half-strength blend and the draw area starting at row 10 are there to get in the log's
    // way. Pure white found above row 8 shows that the log is drawn with neither of them.
    ASSERT_EQ(SetBlendMode(1, 128), 0);
    ASSERT_EQ(SetDrawArea(10, 10, 100, 100), 0);
    for (const char16_t* line : {u"ＷＷＷＷ", u"ＷＷＷＷ", u"ＷＷＷＷ"}) ASSERT_EQ(AddOnScreenLogLine(line), 0);
    ASSERT_EQ(SetOnScreenLogArea(0, 0, 640, 32), 0);   // room for two of the three lines
    ASSERT_EQ(SetOnScreenLogEnabled(1), 0);

    // Finds the first and last row holding a pure white pixel, or -1 for both when there is none.
    // One hit settles a row, hence the break.
    auto whiteRows = [&]() {
        ID3D11Texture2D* screen = GetSubBackBuffer() ? GetSubBackBuffer() : GetOutputWindowBackBuffer(0);
        std::vector<uint32_t> pixels = Read(screen);
        int first = -1, last = -1;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                if (pixels[y * 640 + x] == Rgba(255, 255, 255, 255)) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
        return std::pair<int, int>{first, last};
    };
    ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    ASSERT_EQ(PresentFrame(), 0);
    auto [first, last] = whiteRows();
    EXPECT_GE(first, 0) << "white text at the top";
    EXPECT_LT(first, 8);
    EXPECT_GE(last, 16) << "the second line is drawn";
    EXPECT_LT(last, 34) << "the third line does not fit the area";

    // What the frame had set is back.
    int area[4];
    EXPECT_EQ(GetDrawArea(area), 0);
    EXPECT_EQ(area[0], 10);
    EXPECT_EQ(area[3], 100);
    int mode = 0, parameter = 0;
    GetBlendMode(&mode, &parameter);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(parameter, 128);

    // A rebuild takes the log's font; the log makes it again.
    ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    ASSERT_EQ(PresentFrame(), 0);
    std::vector<uint32_t> pixels = Read(GetSubBackBuffer() ? GetSubBackBuffer() : GetOutputWindowBackBuffer(0));
    bool white = false;
    // The first 800 * 16 pixels are the top 16 rows of the wider screen; the search stops at the
    // first white one.
    for (int i = 0; i < 800 * 16 && !white; ++i) white = pixels[i] == Rgba(255, 255, 255, 255);
    EXPECT_TRUE(white);

    ASSERT_EQ(SetOnScreenLogEnabled(0), 0);
    SetBackgroundColour(0, 0, 255, 255);
    ASSERT_EQ(ClearDrawTarget(nullptr), 0);
    ASSERT_EQ(PresentFrame(), 0);
    pixels = Read(GetSubBackBuffer() ? GetSubBackBuffer() : GetOutputWindowBackBuffer(0));
    // Pixel (8, 8) lies where the log's first line was drawn, so plain background there means that
    // no text is left.
    EXPECT_EQ(pixels[8 * 800 + 8], Rgba(0, 0, 255, 255));
    // Neither this test's teardown nor the rebuild is relied on to undo the blend mode set above.
    SetBlendMode(0, 255);
}

}  // namespace
