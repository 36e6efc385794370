// The draw screen and the camera with the engine running: target selection, clear, draw area,
// present (resize, letterbox, minimise), the camera numbers and the frustum.
#include <cmath>
#include <cstdlib>

#include "GraphicsTestSupport.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvTransform.h"
#include "engine/window/QvWindowLocal.h"

namespace {
using qvgfx::Rgba;

// Fixture for the tests that need a running engine. Its SetUp starts nothing itself, so the base
// class must have the engine up already, and state such as window size or draw area can carry
// over; tests that change it put it back.
class DrawScreen : public qvgfx::RunningBackend {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test draws without
    // the back screen selected.
    void SetUp() override { ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0); }
    void TearDown() override {
        // Reset here so that a colour chosen by one test does not show up in the next one's
        // clears.
        SetBackgroundColour(0, 0, 0, 0);
        qvgfx::RunningBackend::TearDown();
    }
};

// Uses no fixture, so nothing here starts the engine. Each call has to notice that graphics are
// not running and answer -1; the null rectangle and the valid sizes show that the arguments are
// not the reason.
TEST(DrawScreenBeforeStart, RefusesWithoutGraphics) {
    EXPECT_EQ(SelectDrawTarget(SCREEN_BACK), -1);
    EXPECT_EQ(ClearDrawTarget(nullptr), -1);
    EXPECT_EQ(SetDrawArea(0, 0, 10, 10), -1);
    EXPECT_EQ(PresentFrame(), -1);
}

// Selecting the back screen presents only when the front screen was the target before, which the
// present counter makes visible.
TEST_F(DrawScreen, LeavingTheFrontScreenPresentsAndTheCameraFitsTheScreen) {
    ASSERT_EQ(SelectDrawTarget(SCREEN_FRONT), 0);
    int presents = GetPresentCount();
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    EXPECT_EQ(GetPresentCount(), presents + 1);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    EXPECT_EQ(GetPresentCount(), presents + 1);   // the back screen twice: no present
    // 7 names no screen or graph here. The refusal must leave the current target as it was, which
    // the next line checks.
    EXPECT_EQ(SelectDrawTarget(7), -1);
    EXPECT_EQ(GetDrawTarget(), SCREEN_BACK);

    // The camera is centred on the 640 x 480 screen and set back until the 480 units of height
    // fill a 60 degree field of view: 240 / tan(30 degrees) = 415.6922.
    const CameraState* camera = GetCameraState();
    EXPECT_NEAR(camera->position.x, 320.0, 1e-4);
    EXPECT_NEAR(camera->position.y, 240.0, 1e-4);
    EXPECT_NEAR(camera->position.z, -415.6922, 1e-3);
    const ProjectionSettings* projection = GetProjectionSettings();
    // The near plane is a tenth of the camera distance, and the far plane is that distance plus
    // 20000.
    EXPECT_NEAR(projection->nearZ, 41.56922, 1e-3);
    EXPECT_NEAR(projection->farZ, 20415.691, 1e-2);
    EXPECT_NEAR(projection->fov, 1.0471975803375244, 1e-12);
    int area[4];
    // The return value tells whether the area is empty: 0 means there is something to draw into.
    EXPECT_EQ(GetDrawArea(area), 0);
    EXPECT_EQ(area[2], 640);
    EXPECT_EQ(area[3], 480);
}

TEST_F(DrawScreen, ClearIgnoresTheRectangleAndUsesTheBackgroundColour) {
    // 300 is beyond a channel's range and must be stored as 255, not wrapped to 44.
    SetBackgroundColour(10, 20, 300, 40);
    RECT rectangle{10, 10, 20, 20};
    ASSERT_EQ(ClearDrawTarget(&rectangle), 0);
    // The screen lives in the sub back buffer when there is one, otherwise directly in the
    // window's back buffer, so the read has to choose in the same way.
    std::vector<uint32_t> pixels = Read(GetSubBackBuffer() ? GetSubBackBuffer() : GetOutputWindowBackBuffer(0));
    // Every 997th pixel is enough: the step is not a multiple of the 640 pixel row, so the samples
    // move across the columns. Nearly all lie outside the rectangle, and the first, at (0, 0),
    // already fails if the rectangle limited the clear.
    for (size_t i = 0; i < pixels.size(); i += 997) ASSERT_EQ(pixels[i], Rgba(10, 20, 255, 40)) << i;
}

TEST_F(DrawScreen, DrawAreaIsOrderedAndClamped) {
    // The corners as passed in, the area expected back, and the value GetDrawArea should return (1
    // for an area with no width or height).
    struct Case {
        int x1, y1, x2, y2;
        int area[4];
        int empty;
    };
    // Corners in the wrong order are swapped, so (100, 50)-(10, 5) becomes (10, 5)-(100, 50), and
    // values off the screen are cut to 0..640 and 0..480. Zero width is accepted and kept as an
    // empty area, not treated as an error.
    const Case cases[] = {
        {100, 50, 10, 5, {10, 5, 100, 50}, 0},
        {0, 0, 0, 480, {0, 0, 0, 480}, 1},
        {-20, -30, 700, 500, {0, 0, 640, 480}, 0},
        {30, 30, 30, 40, {30, 30, 30, 40}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2);
        ASSERT_EQ(SetDrawArea(c.x1, c.y1, c.x2, c.y2), 0);
        int area[4];
        EXPECT_EQ(GetDrawArea(area), c.empty);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(area[i], c.area[i]);
        // The viewport is compared only for areas that have a size; for the first case it starts
        // at x = 10 and is 100 - 10 = 90 wide.
        if (!c.empty) {
            const D3D11_VIEWPORT* viewport = D3D11_GetViewport();
            EXPECT_EQ(viewport->TopLeftX, c.area[0]);
            EXPECT_EQ(viewport->Width, c.area[2] - c.area[0]);
        }
    }
    // Back to the whole screen, because the draw area would otherwise stay cut down for later
    // tests.
    SetDrawArea(0, 0, 640, 480);
}

TEST_F(DrawScreen, PresentRectangles) {
    // Height is the limit here: 1080 / 480 = 2.25, so the picture is 640 * 2.25 = 1440 wide,
    // leaving (1920 - 1440) / 2 = 240 on each side.
    EXPECT_TRUE(ComputeFullscreenPresentRect(640, 480, 1920, 1080).left == 240);
    RECT letterbox = ComputeFullscreenPresentRect(640, 480, 1920, 1080);
    EXPECT_EQ(letterbox.top, 0);
    EXPECT_EQ(letterbox.right, 1680);
    EXPECT_EQ(letterbox.bottom, 1080);
    // Width is the limit here: a scale of 2 gives 960 rows, and (1024 - 960) / 2 = 32 is left at
    // the top and at the bottom.
    RECT pillar = ComputeFullscreenPresentRect(640, 480, 1280, 1024);   // wider than tall: bars above and below
    EXPECT_EQ(pillar.left, 0);
    EXPECT_EQ(pillar.top, 32);
    EXPECT_EQ(pillar.right, 1280);
    EXPECT_EQ(pillar.bottom, 992);

    RECT source, destination;
    // 640 x 480 at a scale of 1.25 is exactly 800 x 600, so nothing is cut and the source stays
    // whole.
    ComputeWindowedPresentRects(640, 480, 1.25, 1.25, 800, 600, 0, 800, 600, &source, &destination);
    EXPECT_EQ(destination.right, 800);
    EXPECT_EQ(destination.bottom, 600);
    EXPECT_EQ(source.right, 640);
    // The 1 after the client size marks a maximised window. The picture keeps its size and is
    // centred: (1000 - 640) / 2 = 180 and (700 - 480) / 2 = 110.
    ComputeWindowedPresentRects(640, 480, 1.0, 1.0, 1000, 700, 1, 1000, 700, &source, &destination);
    EXPECT_EQ(destination.left, 180);   // maximised: centred
    EXPECT_EQ(destination.top, 110);
    // Wider than the buffer: cut, and the source in proportion.
    ComputeWindowedPresentRects(640, 480, 2.0, 1.0, 1000, 480, 0, 1000, 480, &source, &destination);
    EXPECT_EQ(destination.right, 1000);
    // At a scale of 2 the picture is 1280 wide, 280 more than fits. The source loses the same
    // share, 640 * 280 / 1280 = 140, and ends at 500, so the visible part is not squeezed.
    EXPECT_EQ(source.right, 640 - 640 * 280 / 1280);
}

// The window grown to 800 x 600: its scale follows the size, and the next present keeps the
// 640 x 480 screen in the sub back buffer and shows it stretched over the resized back buffer.
TEST_F(DrawScreen, PresentAfterAResizeStretchesTheScreen) {
    WindowState& w = g_WindowState;
    HWND window = GetMainWindowHandle();
    RECT outer{};
    GetWindowRect(window, &outer);
    // Sets the outer size from the wanted client size by adding the frame, which is the outer size
    // less 640 x 480. The outer rectangle is read once, while the client is still 640 x 480, so
    // the same sum works for the way back. SendMessageW returns after the window procedure has
    // run, so the scales can be checked at once.
    auto resizeClient = [&](int width, int height) {
        SetWindowPos(window, nullptr, outer.left, outer.top, width + (outer.right - outer.left) - 640,
                     height + (outer.bottom - outer.top) - 480, SWP_NOMOVE | SWP_NOZORDER);
        SendMessageW(window, WM_SIZE, SIZE_RESTORED, static_cast<LPARAM>(height) << 16 | width);
    };
    resizeClient(800, 600);
    EXPECT_DOUBLE_EQ(w.drawScaleX, 1.25);
    EXPECT_DOUBLE_EQ(w.drawScaleY, 1.25);

    SetBackgroundColour(0, 255, 0, 255);
    ASSERT_EQ(PresentFrame(), 0);   // makes the sub back buffer and resizes
    ASSERT_NE(GetSubBackBuffer(), nullptr);
    // Drawing must now go to the 640 x 480 screen and not to the resized back buffer.
    EXPECT_EQ(D3D11_GetRenderTarget(0), GetSubBackBufferTarget());
    ClearDrawTarget(nullptr);      // the screen (sub back buffer) is green
    // A red left half, drawn straight into the screen.
    ID3D11Texture2D* red = MakeTexture(320, 480);
    Fill(TargetOf(red), 1, 0, 0, 1);
    // In screen coordinates; stretched by 1.25, the red half ends at x = 400 in the window.
    RECT half{0, 0, 320, 480};
    BlitTexture(red, ViewOf(red), nullptr, GetSubBackBuffer(), GetSubBackBufferTarget(), &half, 0, 0);
    ASSERT_EQ(PresentFrame(), 0);
    D3D11_TEXTURE2D_DESC desc{};
    GetOutputWindowBackBuffer(0)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 800u);
    EXPECT_EQ(desc.Height, 600u);
    std::vector<uint32_t> pixels = Read(GetOutputWindowBackBuffer(0));
    // Pixels are stored row by row, 800 to a row. On row 300, x = 100 comes from 100 / 1.25 = 80
    // in the red half and x = 700 from 560 in the green half.
    EXPECT_EQ(pixels[300 * 800 + 100], Rgba(255, 0, 0, 255));
    EXPECT_EQ(pixels[300 * 800 + 700], Rgba(0, 255, 0, 255));
    // Bilinear: the seam at x = 400 mixes the two.
    uint32_t seam = pixels[300 * 800 + 400];
    // The pixel's centre, 400.5 / 1.25 = 320.4, falls between the last red texel's centre at 319.5
    // and the first green one's at 320.5, so both channels are above zero.
    EXPECT_GT(qvgfx::Channel(seam, 0), 0);
    EXPECT_GT(qvgfx::Channel(seam, 1), 0);

    // Minimised: an empty client area leaves the buffers alone; presents go on.
    RECT savedClient = w.clientScreenRect;
    // The stored rectangle is emptied directly instead of minimising the window, so the real one
    // must be put back before the next resize.
    w.clientScreenRect = RECT{0, 0, 0, 0};
    ASSERT_EQ(PresentFrame(), 0);
    GetOutputWindowBackBuffer(0)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 800u);

    w.clientScreenRect = savedClient;
    // Returns the window to 640 x 480 for the tests that follow; the buffer itself shrinks only at
    // the next present.
    resizeClient(640, 480);
    EXPECT_DOUBLE_EQ(w.drawScaleX, 1.0);
    ASSERT_EQ(PresentFrame(), 0);
    GetOutputWindowBackBuffer(0)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 640u);
}

TEST_F(DrawScreen, VSyncWaitIsFixedOnceStarted) { EXPECT_EQ(SetVSyncWait(0), -1); }

// ============================================================================================
// camera
// ============================================================================================
TEST_F(DrawScreen, PlaceCameraNumbers) {
    // An unturned camera at z = -600 gives a view that only moves the world by +600. Vectors are
    // rows, so the shift sits in row 3.
    ASSERT_EQ(PlaceCamera(Vector3{0, 0, -600}, 0, 0, 0), 0);
    const Matrix4D* view = GetViewTransformD();
    Matrix4D translation;
    MatrixIdentityD(&translation);
    translation.m[3][2] = 600.0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(view->m[r][c], translation.m[r][c], 1e-9) << r << "," << c;

    ASSERT_EQ(PlaceCamera(Vector3{0, 0, 0}, 0.5f, 0, 0), 0);
    // Column 2 of the view holds the view direction: (0, -sin 0.5, cos 0.5).
    EXPECT_NEAR(view->m[1][2], -std::sin(0.5), 1e-7);
    EXPECT_NEAR(view->m[2][2], std::cos(0.5), 1e-7);
    EXPECT_NEAR(GetCameraState()->target.y, -std::sin(0.5), 1e-7);

    // The view pointer refers to the live matrix, so a copy is needed to tell whether the refused
    // calls changed it.
    Matrix4D before = *view;
    // No view can be built when eye and target coincide, when the up vector is parallel to the
    // line of sight, or when a coordinate is not a number. Each is refused with -1 and the old
    // view stays, bit for bit.
    EXPECT_EQ(PlaceCameraLookAt(Vector3D{1, 2, 3}, Vector3D{1, 2, 3}, Vector3D{0, 1, 0}), -1);
    EXPECT_EQ(PlaceCameraLookAt(Vector3D{0, 0, 0}, Vector3D{0, 5, 0}, Vector3D{0, 1, 0}), -1);
    EXPECT_EQ(PlaceCamera(Vector3{0, NAN, 0}, 0, 0, 0), -1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(view->m[r][c], before.m[r][c]);
    EXPECT_NE(qvtest::ReadLog().find("PlaceCameraLookAt: "), std::string::npos);
}

// Counts on the default camera at (320, 240, -415.69), from which one world unit at z = 0 covers
// one pixel.
TEST_F(DrawScreen, WorldAndScreenRoundTrips) {
    Vector3D centre = WorldToScreen(320, 240, 0);
    EXPECT_NEAR(centre.x, 320, 1e-3);
    EXPECT_NEAR(centre.y, 240, 1e-3);
    EXPECT_GT(centre.z, 0.0);
    EXPECT_LT(centre.z, 1.0);
    EXPECT_NEAR(WorldToScreen(420, 240, 0).x, 420, 1e-3);
    EXPECT_NEAR(WorldToScreen(320, 340, 0).y, 140, 1e-3);   // y grows upward in the world
    // Depth 0 is the near plane, so the point lies 41.57 in front of the camera, at about z =
    // -374.12.
    Vector3D nearPoint = ScreenToWorld(320, 240, 0);
    EXPECT_NEAR(nearPoint.x, 320, 1e-3);
    EXPECT_NEAR(nearPoint.y, 240, 1e-3);
    EXPECT_NEAR(nearPoint.z, -415.6922 + 41.56922, 1e-2);
    // The last point projects to about x = 860, beyond the 640 pixel screen, so the round trip
    // also shows that screen positions are not clamped.
    for (const Vector3D& p : {Vector3D{100, 50, 0}, Vector3D{-30, 400, 250}, Vector3D{600, 10, -200}}) {
        Vector3D screen = WorldToScreen(p.x, p.y, p.z);
        Vector3D back = ScreenToWorld(screen.x, screen.y, screen.z);
        EXPECT_NEAR(back.x, p.x, 1e-4);
        EXPECT_NEAR(back.y, p.y, 1e-4);
        EXPECT_NEAR(back.z, p.z, 1e-4);
    }
}

TEST_F(DrawScreen, BoxesInsideStraddlingAndOutsideTheView) {
    // Builds the eight corners by counting: bit 0 of the index picks x, bit 1 y and bit 2 z, so
    // corner 5 is (x1, y0, z1).
    auto box = [](float x0, float y0, float z0, float x1, float y1, float z1) {
        std::vector<Vector3> c;
        for (int i = 0; i < 8; ++i) c.push_back(Vector3{(i & 1) ? x1 : x0, (i & 2) ? y1 : y0, (i & 4) ? z1 : z0});
        return c;
    };
    struct Case {
        const char* what;
        std::vector<Vector3> corners;
        int outside;
    };
    // With the default camera the near plane is at about z = -374 and the far plane at about z =
    // 20000. The last box has every corner out of view but surrounds it, so corners may count as
    // outside only when they all lie beyond the same plane.
    const Case cases[] = {
        {"around the origin", box(300, 220, -10, 340, 260, 10), 0},
        {"straddling the near plane", box(310, 230, -400, 330, 250, -300), 0},
        {"behind the camera", box(300, 220, -1000, 340, 260, -900), 1},
        {"beyond the far plane", box(300, 220, 30000, 340, 260, 31000), 1},
        {"far to the left", box(-5000, 220, 0, -4000, 260, 10), 1},
        {"bigger than the view", box(-10000, -10000, -10, 10000, 10000, 10), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(BoxOutsideView(c.corners.data()), c.outside) << c.what;
}

}  // namespace

namespace {
// Screen-mode changes rebuild the whole graphics system, so they get an engine of their own.
class ScreenMode : public ::testing::Test {
protected:
    // The engine goes down first, so that the final SetScreenMode only stores the default mode for
    // the next test and rebuilds nothing.
    void TearDown() override {
        ShutdownEngine();
        QvD3D11ClearTestHooks();
        unsetenv("QV_MISSING_LIBRARIES");
        SetScreenMode(640, 480, 32, 0);
    }
};

TEST_F(ScreenMode, ValuesAreCheckedAndStoredBeforeStartUp) {
    // A depth of 24 bits and a width of 0 are refused, while a depth of 0 is accepted and stored
    // as 16.
    EXPECT_EQ(SetScreenMode(800, 600, 24, 0), -1);
    EXPECT_EQ(SetScreenMode(0, 600, 16, 0), -1);
    EXPECT_EQ(SetScreenMode(1024, 768, 0, 0), 0);
    EXPECT_EQ(g_WindowState.settings.screenWidth, 1024);
    EXPECT_EQ(g_WindowState.settings.colorBits, 16);
}

TEST_F(ScreenMode, ChangeAfterStartUpRebuildsGraphicsAndFallsBack) {
    ASSERT_EQ(qvgfx::StartEngine(), 0);
    ASSERT_EQ(SelectDrawTarget(SCREEN_BACK), 0);
    ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
    // The old graphics objects must be down to zero before the new mode is set up, which the order
    // of the log lines shows.
    EXPECT_TRUE(qvgfx::InOrder(qvtest::ReadLog(), {"画面モード変更処理を開始します", "Direct3D11 のオブジェクト合計数 : 0",
                                                   "[ウインドウモード 800x600]", "画面モード変更処理は正常に終了しました"}));
    EXPECT_EQ(GetDrawTarget(), SCREEN_BACK);
    int width = 0, height = 0;
    GetDrawTargetSize(&width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    // The window's client area follows the new screen, so the swap chain is made at the size it
    // is shown at and no sub back buffer is needed, also after a present.
    int clientWidth = 0, clientHeight = 0;
    ASSERT_EQ(GetWindowClientSize(&clientWidth, &clientHeight), 0);
    EXPECT_EQ(clientWidth, 800);
    EXPECT_EQ(clientHeight, 600);
    ASSERT_EQ(PresentFrame(), 0);
    EXPECT_EQ(GetSubBackBuffer(), nullptr);
    D3D11_TEXTURE2D_DESC desc{};
    GetOutputWindowBackBuffer(0)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 800u);
    EXPECT_EQ(desc.Height, 600u);
    EXPECT_EQ(SetScreenMode(800, 600, 32, 0), 0);   // nothing to change

    // The new mode's device is refused once: the previous mode comes back, and that is not
    // what was asked for.
    QvD3D11FailNthCreation(QV_CREATE_DEVICE, 1);
    // Only the first device creation fails, so the second one, for the previous 800 x 600 mode,
    // succeeds. The call still returns -1 although graphics are running.
    EXPECT_EQ(SetScreenMode(1024, 768, 32, 0), -1);
    EXPECT_EQ(g_WindowState.settings.screenWidth, 800);
    EXPECT_EQ(IsD3D11DeviceValid(), 1);

    // Nothing can start: graphics end up not running, with the line that says so.
    setenv("QV_MISSING_LIBRARIES", "d3d11.dll", 1);
    // With the library missing, the return to the old mode fails as well; the object total of 0
    // below shows that the failed attempts left nothing behind.
    EXPECT_EQ(SetScreenMode(1024, 768, 32, 0), -1);
    EXPECT_NE(qvtest::ReadLog().find("予期せぬ画面モード変更不能現象が起きました2"), std::string::npos);
    EXPECT_EQ(IsD3D11DeviceValid(), 0);
    EXPECT_EQ(GetD3D11ObjectTotal(), 0);
    unsetenv("QV_MISSING_LIBRARIES");
    // Graphics can be brought back from the stopped state by a mode change alone, without
    // restarting the engine.
    EXPECT_EQ(ChangeScreenMode(640, 480, 32, 1, 0), 0);
    EXPECT_EQ(IsD3D11DeviceValid(), 1);
}
}  // namespace
