// The draw screen: target selection, clear, draw area and present, and the start and end of the
// graphics system.
#include "engine/graphics/QvDrawScreen.h"

#include "engine/core/QvLog.h"
#include "engine/core/QvEngineState.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindowEngine.h"

namespace {
// The front screen is shown by a 32 ms window timer while it stays selected.
constexpr uintptr_t kFrontScreenTimerId = 0x7FFF;
constexpr UINT kFrontScreenTimerInterval = 32;

// Slot 0 is the one SelectDrawTarget sets; its size is drawScreenWidth by drawScreenHeight, and
// the draw area is clamped to it. TerminateGraphics resets the whole record.
struct DrawTargetState {
    // A graph number, a negative special screen, 0 for an unused slot, or -1 after
    // ForgetGraphAsDrawTarget took the slot's graph away.
    int target[8];
    int surface[8];
    int mipLevel[8];
    int requestedArea[4];
    int drawArea[4];
    int drawAreaEmpty;
    int drawScreenWidth, drawScreenHeight;
    int backgroundColour[4];
    int inFlip;
    int drawingLog;
    int drawCallCount;
};

// The settings outside `draw` outlive TerminateGraphics, except backend and running, so the vsync
// choice and refresh rate still hold when ChangeScreenMode starts graphics again.
struct GraphicsState {
    int backend;
    int running;
    int vsyncWait;       // 1 by default
    // Records that SetVSyncWait was called, because a chosen 0 cannot be told from the zero the
    // structure starts with.
    int vsyncSet;
    int presentCount;
    int refreshRate;     // 0 = not set
    DrawTargetState draw;
};
GraphicsState g_Graphics;

int ScreenWidth() { return GetScreenSettings().width; }
int ScreenHeight() { return GetScreenSettings().height; }

bool IsSpecialScreen(int screen) { return screen == -2 || screen == -3 || screen == -4 || screen == -16; }

// The back screen's buffer: the sub back buffer when it exists, else the main back buffer.
void ScreenTarget(ID3D11Texture2D** texture, ID3D11RenderTargetView** view) {
    if (GetSubBackBuffer()) {
        *texture = GetSubBackBuffer();
        *view = GetSubBackBufferTarget();
    } else {
        *texture = GetOutputWindowBackBuffer(0);
        *view = GetOutputWindowTarget(0);
    }
}

// Present step of the Direct3D 11 back-end.
int PresentD3D11() {
    if (!IsD3D11DeviceValid()) return -1;
    const bool windowMode = IsWindowModeOn() != 0;
    // Full screen shows the screen scaled to the display, which needs a source separate from the
    // back buffer.
    if (!windowMode && !GetSubBackBuffer()) CreateSubBackBuffer();
    FlushStandardVertices(-1);

    int slot = GetCurrentOutputWindow();
    ID3D11Texture2D* backBuffer = GetOutputWindowBackBuffer(slot);
    if (!backBuffer) return -1;
    D3D11_TEXTURE2D_DESC buffer{};
    backBuffer->GetDesc(&buffer);
    const RECT client = GetMainWindowClientScreenRect();
    int clientWidth = client.right - client.left, clientHeight = client.bottom - client.top;
    // A minimised window has an empty client area: its buffers stay as they are.
    if (windowMode && clientWidth > 0 && clientHeight > 0 &&
        (clientWidth != static_cast<int>(buffer.Width) || clientHeight != static_cast<int>(buffer.Height))) {
        // The drawn screen gets its own buffer before the swap chain takes the window's size, so
        // the screen keeps its size while the back buffer follows the window.
        CreateSubBackBuffer();
        if (ResizeOutputWindowBuffers(slot, clientWidth, clientHeight) == 0) {
            backBuffer = GetOutputWindowBackBuffer(slot);
            backBuffer->GetDesc(&buffer);
        }
    }

    // Without a sub back buffer the drawing went straight into the back buffer, and nothing has to
    // be copied.
    if (GetSubBackBuffer()) {
        RECT source{0, 0, ScreenWidth(), ScreenHeight()}, destination;
        if (windowMode && GetScreen320Emulation()) {
            // The emulated 320 x 240 screen fills a 640 x 480 window area.
            ComputeWindowedPresentRects(320, 240, 2.0, 2.0, clientWidth, clientHeight, 0, static_cast<int>(buffer.Width),
                                        static_cast<int>(buffer.Height), &source, &destination);
        } else if (windowMode) {
            double drawScaleX = 0, drawScaleY = 0;
            GetWindowDrawScale(&drawScaleX, &drawScaleY);
            ComputeWindowedPresentRects(ScreenWidth(), ScreenHeight(), drawScaleX, drawScaleY, clientWidth,
                                        clientHeight, IsMainWindowMaximised(), static_cast<int>(buffer.Width),
                                        static_cast<int>(buffer.Height), &source, &destination);
        } else {
            destination = ComputeFullscreenPresentRect(ScreenWidth(), ScreenHeight(), static_cast<int>(buffer.Width),
                                                       static_cast<int>(buffer.Height));
        }
        // Areas the picture does not reach get the background colour: a 640 x 480 screen on a 1920
        // x 1080 display leaves a bar of 240 pixels on each side. When the sizes are equal the
        // clear is skipped.
        if (static_cast<int>(buffer.Width) != ScreenWidth() || static_cast<int>(buffer.Height) != ScreenHeight()) {
            const int* c = g_Graphics.draw.backgroundColour;
            const float colour[4] = {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f};
            ClearRenderTarget(GetOutputWindowTarget(slot), colour);
        }
        if (source.right > source.left && source.bottom > source.top && destination.right > destination.left &&
            destination.bottom > destination.top)
            BlitTexture(GetSubBackBuffer(), GetSubBackBufferView(), &source, backBuffer, GetOutputWindowTarget(slot),
                        &destination, 1, 0);
    }

    IDXGISwapChain* chain = GetOutputWindowSwapChain(slot);
    // A sync interval of 1 waits for the vertical blank, 0 does not. A missing swap chain counts
    // as a failed present, so the states are still sent again before -1 is returned.
    HRESULT hr = chain ? chain->Present(g_Graphics.vsyncWait ? 1 : 0, 0) : E_FAIL;
    g_Graphics.presentCount++;
    // The blit and the present may leave other bindings on the device, so the drawing states are
    // sent again before the next draw, after a failure too.
    ReapplyAllStates();
    return FAILED(hr) ? -1 : 0;
}

void OnFrontScreenTimer(HWND window, UINT, uintptr_t, DWORD);

// Arming again with the same window and id replaces the running timer, so selecting the front
// screen repeatedly does not pile up timers.
void ArmFrontScreenTimer() {
    HWND window = GetMainWindowHandle();
    if (window && g_Win32.SetTimer)
        g_Win32.SetTimer(window, kFrontScreenTimerId, kFrontScreenTimerInterval,
                         reinterpret_cast<void*>(&OnFrontScreenTimer));
}

void StopFrontScreenTimer() {
    HWND window = GetMainWindowHandle();
    if (window && g_Win32.KillTimer) g_Win32.KillTimer(window, kFrontScreenTimerId);
}

// Shows what was drawn on the front screen so far, and keeps doing so every 32 ms while the
// front screen stays selected.
void OnFrontScreenTimer(HWND, UINT, uintptr_t, DWORD) {
    // Each tick is a one-shot: the timer is stopped before the present and armed again after it,
    // so a present slower than 32 ms does not stack up ticks.
    StopFrontScreenTimer();
    const DrawTargetState& d = g_Graphics.draw;
    // Returning without arming again is what ends the chain once another target is selected or
    // graphics stop.
    if (!g_Graphics.running || d.target[0] != SCREEN_FRONT || d.surface[0] != 0) return;
    if (GetWindowActiveFlag()) CopyBackToFront();
    ArmFrontScreenTimer();
}

// Draws the on-screen log over the frame on the whole screen, unblended at full brightness,
// and puts the draw area, blend mode and brightness back.
void DrawOnScreenLogOverFrame() {
    DrawTargetState& d = g_Graphics.draw;
    int area[4] = {d.drawArea[0], d.drawArea[1], d.drawArea[2], d.drawArea[3]};
    int blendMode, blendParameter, red, green, blue;
    GetBlendMode(&blendMode, &blendParameter);
    GetBrightness(&red, &green, &blue);
    SetDrawArea(0, 0, d.drawScreenWidth, d.drawScreenHeight);
    SetBlendMode(0, 255);
    SetBrightness(255, 255, 255);
    // While this is set PresentFrame returns 0 at once, so a present made by the log drawing
    // cannot start another log drawing.
    d.drawingLog = 1;
    CallDrawOnScreenLog(d.drawScreenWidth, d.drawScreenHeight);
    d.drawingLog = 0;
    SetBlendMode(blendMode, blendParameter);
    SetBrightness(red, green, blue);
    SetDrawArea(area[0], area[1], area[2], area[3]);
}
}  // namespace

// ============================================================================================
// present rectangles
// ============================================================================================
void ComputeWindowedPresentRects(int screenWidth, int screenHeight, double scaleX, double scaleY, int clientWidth,
                                 int clientHeight, int maximised, int bufferWidth, int bufferHeight, RECT* source,
                                 RECT* destination) {
    int width = static_cast<int>(screenWidth * scaleX), height = static_cast<int>(screenHeight * scaleY);
    int left = 0, top = 0;
    if (maximised) {
        // Only a maximised window centres the picture: 640 wide in a client area 1920 wide starts
        // at 640. Otherwise it stays at the top-left corner.
        left = (clientWidth - width) / 2;
        top = (clientHeight - height) / 2;
    }
    RECT src{0, 0, screenWidth, screenHeight};
    RECT dst{left, top, left + width, top + height};
    // Cut to the back buffer, the source in proportion.
    if (dst.right > bufferWidth && dst.right > 0) {
        int excess = dst.right - bufferWidth;
        // The source loses the same share as the destination, so the picture is cut and not
        // squeezed. A screen 640 wide at scale 2 is 1280; in a buffer 960 wide the excess is 320,
        // and the source shrinks by 640 * 320 / 1280 = 160 to 480. The product is formed in 64
        // bits so that it cannot overflow.
        src.right -= static_cast<int>(static_cast<long long>(src.right) * excess / dst.right);
        dst.right = bufferWidth;
    }
    if (dst.bottom > bufferHeight && dst.bottom > 0) {
        int excess = dst.bottom - bufferHeight;
        src.bottom -= static_cast<int>(static_cast<long long>(src.bottom) * excess / dst.bottom);
        dst.bottom = bufferHeight;
    }
    *source = src;
    *destination = dst;
}

RECT ComputeFullscreenPresentRect(int screenWidth, int screenHeight, int displayWidth, int displayHeight) {
    if (screenWidth <= 0 || screenHeight <= 0) return RECT{0, 0, displayWidth, displayHeight};
    // Fits the height first, then the width if that came out too wide, keeping the aspect ratio.
    // 640 x 480 on 1920 x 1080 becomes 1440 x 1080 with left = 240; on 1280 x 1024 the first try
    // gives 1365, so it becomes 1280 x 960 with top = 32.
    int width = displayHeight * screenWidth / screenHeight, height = displayHeight;
    if (width >= displayWidth) {
        width = displayWidth;
        height = displayWidth * screenHeight / screenWidth;
    }
    int left = (displayWidth - width) / 2, top = (displayHeight - height) / 2;
    return RECT{left, top, left + width, top + height};
}

// ============================================================================================
// target, clear, area, present
// ============================================================================================
int SelectDrawTarget(int screen) {
    DrawTargetState& d = g_Graphics.draw;
    if (!g_Graphics.running) return -1;
    WaitWhileWindowInactive();
    if (!g_Graphics.running) return -1;   // the wait may have ended the engine
    // The graph's views are resolved into locals before the target state is changed, so a refused
    // graph leaves the old target selected.
    ID3D11Texture2D* graphTexture = nullptr;
    ID3D11RenderTargetView* graphView = nullptr;
    ID3D11DepthStencilView* graphDepth = nullptr;
    int graphWidth = 0, graphHeight = 0;
    if (!IsSpecialScreen(screen)) {
        // A graph is a target only when it was made drawable.
        if (GetGraphRenderTarget(screen, &graphTexture, &graphView, &graphDepth) != 0) return -1;
        GetGraphSize(screen, &graphWidth, &graphHeight);
    }
    // What was drawn on the front screen is shown before leaving it, while target[0] still names
    // it. Selecting the front screen again does this too.
    if (d.target[0] == SCREEN_FRONT) CopyBackToFront();
    d.target[0] = screen;
    d.surface[0] = 0;
    d.mipLevel[0] = 0;
    d.drawScreenWidth = graphView ? graphWidth : ScreenWidth();
    d.drawScreenHeight = graphView ? graphHeight : ScreenHeight();

    // Queued vertices belong to the old target and must be drawn before a new one is bound.
    FlushStandardVertices(-1);
    // Direct3D 11 does not allow a texture to be read and rendered to at once, so no stage may
    // still hold the texture that becomes the target.
    for (int stage = 0; stage < kStateTextureStages; ++stage) D3D11_SetTexture(stage, nullptr);
    if (graphView) {
        D3D11_SetRenderTarget(0, graphTexture, graphView);
        D3D11_SetDepthStencilView(graphDepth);
    } else {
        ID3D11Texture2D* texture = nullptr;
        ID3D11RenderTargetView* view = nullptr;
        ScreenTarget(&texture, &view);
        D3D11_SetRenderTarget(0, texture, view);
        D3D11_SetDepthStencilView(GetDepthBufferView());
    }

    // SetDrawArea clamps to the draw screen size and checks target[0], so both must be stored
    // before this call.
    SetDrawArea(0, 0, d.drawScreenWidth, d.drawScreenHeight);
    ResetTransformsForTarget(d.drawScreenWidth, d.drawScreenHeight);
    if (screen == SCREEN_FRONT) ArmFrontScreenTimer();
    return 0;
}

int ClearDrawTarget(const RECT*) {
    if (!g_Graphics.running || !IsD3D11DeviceValid()) return -1;
    DrawTargetState& d = g_Graphics.draw;
    FlushStandardVertices(-1);
    const float colour[4] = {d.backgroundColour[0] / 255.0f, d.backgroundColour[1] / 255.0f,
                             d.backgroundColour[2] / 255.0f, d.backgroundColour[3] / 255.0f};
    ID3D11Texture2D* texture = nullptr;
    ID3D11RenderTargetView* view = nullptr;
    ScreenTarget(&texture, &view);
    ID3D11RenderTargetView* graphView = nullptr;
    ID3D11DepthStencilView* graphDepth = nullptr;
    // A graph target is cleared by itself, with its depth buffer if it has one; 1.0 is the far end
    // of the depth range.
    if (!IsSpecialScreen(d.target[0]) && GetGraphRenderTarget(d.target[0], nullptr, &graphView, &graphDepth) == 0) {
        ClearRenderTarget(graphView, colour);
        if (graphDepth) ClearDepthBuffer(graphDepth, 1.0f);
        return 0;
    }
    for (int slot = 0; slot < 8; ++slot)
        if (d.target[slot] && IsSpecialScreen(d.target[slot]) && view) {
            ClearRenderTarget(view, colour);
            ClearDepthBuffer(GetDepthBufferView(), 1.0f);
            break;   // one buffer behind every special screen
        }
    return 0;
}

int SetDrawArea(int x1, int y1, int x2, int y2) {
    DrawTargetState& d = g_Graphics.draw;
    if (!g_Graphics.running) return -1;
    if (!IsSpecialScreen(d.target[0]) && GetGraphRenderTarget(d.target[0], nullptr, nullptr, nullptr) != 0) return -1;
    // Vertices already queued were meant for the old viewport, so they are drawn before it
    // changes.
    FlushStandardVertices(-1);
    d.requestedArea[0] = x1;
    d.requestedArea[1] = y1;
    d.requestedArea[2] = x2;
    d.requestedArea[3] = y2;
    int width = d.drawScreenWidth, height = d.drawScreenHeight;
    if (x1 > x2) {
        int swap = x1;
        x1 = x2;
        x2 = swap;
    }
    if (y1 > y2) {
        int swap = y1;
        y1 = y2;
        y2 = swap;
    }
    auto clamp = [](int v, int high) { return v < 0 ? 0 : v > high ? high : v; };
    // The upper limit is the size itself, since right and bottom are exclusive: -50 to 700 on a
    // target 640 wide becomes 0 to 640, and 700 to 800 becomes 640 to 640, which is empty.
    d.drawArea[0] = clamp(x1, width);
    d.drawArea[1] = clamp(y1, height);
    d.drawArea[2] = clamp(x2, width);
    d.drawArea[3] = clamp(y2, height);
    d.drawAreaEmpty = d.drawArea[0] >= d.drawArea[2] || d.drawArea[1] >= d.drawArea[3];
    SetDrawAreaTransform(d.drawArea[0], d.drawArea[1], d.drawArea[2], d.drawArea[3]);
    // An empty area is accepted, but the viewport keeps its former rectangle; drawing code has to
    // ask GetDrawArea and draw nothing, as the 2D draws do.
    if (d.drawAreaEmpty) return 0;
    D3D11_SetViewport(D3D11_VIEWPORT{static_cast<float>(d.drawArea[0]), static_cast<float>(d.drawArea[1]),
                                     static_cast<float>(d.drawArea[2] - d.drawArea[0]),
                                     static_cast<float>(d.drawArea[3] - d.drawArea[1]), 0.0f, 1.0f});
    return 0;
}

int PresentFrame() {
    DrawTargetState& d = g_Graphics.draw;
    d.inFlip = 1;
    // Reached when the log drawing itself asks for a present; the outer call still has inFlip set
    // and clears it when it finishes.
    if (d.drawingLog) return 0;
    int result = -1;
    if (IsEngineInitialized() && !IsEngineEndRequested() && g_Graphics.running) {
        if (CallOnScreenLogEnabled()) DrawOnScreenLogOverFrame();
        result = PresentD3D11();
    }
    d.drawCallCount = 0;
    d.inFlip = 0;
    return result;
}

int CopyBackToFront() {
    // PresentD3D11 would create this buffer too, but the on-screen log is drawn before that, so
    // the buffer has to exist earlier.
    if (!IsWindowModeOn() && IsD3D11DeviceValid()) CreateSubBackBuffer();
    return PresentFrame();
}

int SetVSyncWait(int wait) {
    if (IsEngineInitialized()) return -1;
    g_Graphics.vsyncWait = wait ? 1 : 0;
    g_Graphics.vsyncSet = 1;
    return 0;
}

int SetBackgroundColour(int red, int green, int blue, int alpha) {
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    int* c = g_Graphics.draw.backgroundColour;
    c[0] = clamp(red);
    c[1] = clamp(green);
    c[2] = clamp(blue);
    c[3] = clamp(alpha);
    return 0;
}

int GetBackgroundColour(int rgba[4]) {
    for (int i = 0; i < 4; ++i) rgba[i] = g_Graphics.draw.backgroundColour[i];
    return 0;
}
int GetDrawTarget() { return g_Graphics.draw.target[0]; }
int GetDrawTargetSize(int* width, int* height) {
    if (width) *width = g_Graphics.draw.drawScreenWidth;
    if (height) *height = g_Graphics.draw.drawScreenHeight;
    return 0;
}
int GetDrawArea(int area[4]) {
    for (int i = 0; i < 4; ++i) area[i] = g_Graphics.draw.drawArea[i];
    return g_Graphics.draw.drawAreaEmpty;
}
int GetPresentCount() { return g_Graphics.presentCount; }
int IsGraphicsRunning() { return g_Graphics.running; }
int IsPresentingFrame() { return g_Graphics.draw.inFlip; }
int IsScreen320Emulated() { return GetScreen320Emulation(); }

int RepaintWindowFromScreen() {
    DrawTargetState& d = g_Graphics.draw;
    // A repaint arriving in the middle of a present is refused rather than nested. Unlike
    // PresentFrame, this path draws no on-screen log over the picture.
    if (!g_Graphics.running || d.inFlip) return -1;
    d.inFlip = 1;
    int result = PresentD3D11();
    d.inFlip = 0;
    return result;
}

// ============================================================================================
// start and end
// ============================================================================================
int InitializeGraphics() {
    GraphicsState& g = g_Graphics;
    if (g.running) return 0;
    ScreenSettings settings = GetScreenSettings();
    // A size that was not set becomes 640 x 480, and is stored because ScreenWidth and
    // ScreenHeight read the stored settings.
    if (settings.width <= 0 || settings.height <= 0) {
        settings.width = 640;
        settings.height = 480;
    }
    if (settings.colorBits == 0) settings.colorBits = 16;
    StoreScreenSettings(settings);
    if (!g.vsyncSet) g.vsyncWait = 1;

    // Direct3D 11 first. The Direct3D 9 and software back-ends do not exist on this platform,
    // so its failure ends graphics start-up.
    if (InitializeGraphHandles() != 0) return -1;
    ResetDrawSettings();
    g.backend = BACKEND_D3D11;
    if (InitializeD3D11Backend() != 0) {
        TerminateGraphHandles();
        g.backend = BACKEND_SOFTWARE;
        LogText(u"Direct3D 11 の初期化に失敗しました　この環境には他の描画方式がありません\n");
        return -1;
    }
    // Must come before the calls below: SetDrawArea and ClearDrawTarget return -1 while graphics
    // are not running.
    g.running = 1;
    ResetDeviceState();
    InvalidateSentTransforms();

    // Draw settings: the front screen with the whole screen as draw area.
    DrawTargetState& d = g.draw;
    for (int slot = 0; slot < 8; ++slot) d.target[slot] = d.surface[slot] = d.mipLevel[slot] = 0;
    // Stored directly instead of through SelectDrawTarget, so no front-screen timer is armed and
    // nothing is presented at this point.
    d.target[0] = SCREEN_FRONT;
    d.drawScreenWidth = ScreenWidth();
    d.drawScreenHeight = ScreenHeight();
    d.inFlip = d.drawingLog = d.drawCallCount = 0;
    SetDrawArea(0, 0, d.drawScreenWidth, d.drawScreenHeight);
    ResetTransformsForTarget(d.drawScreenWidth, d.drawScreenHeight);

    if (InitializeD3D11Late() != 0) {
        TerminateGraphics();
        return -1;
    }
    // A swap chain may cycle through more than one buffer, so a single clear and present might not
    // reach them all. inFlip is set by hand because PresentD3D11 is called without PresentFrame.
    for (int pass = 0; pass < 6; ++pass) {
        d.inFlip = 1;
        ClearDrawTarget(nullptr);
        PresentD3D11();
        d.inFlip = 0;
    }
    CallReinitializeFonts();
    return 0;
}

int TerminateGraphics() {
    GraphicsState& g = g_Graphics;
    if (!g.running && !IsD3D11DeviceValid()) return 0;
    StopFrontScreenTimer();
    // Models and font graphics go before the graph handles, and those before the device, so each
    // is released while what it rests on still exists.
    CallReleaseModels();
    CallReleaseFontGraphics();
    TerminateGraphHandles();
    TerminateD3D11Backend();
    g.running = 0;
    g.backend = BACKEND_SOFTWARE;
    g.draw = DrawTargetState{};
    return 0;
}

void ForgetGraphAsDrawTarget(int graph) {
    DrawTargetState& d = g_Graphics.draw;
    if (!g_Graphics.running) return;
    // Selecting the front screen draws out the vertices queued for the graph and binds another
    // target in its place.
    if (d.target[0] == graph) SelectDrawTarget(SCREEN_FRONT);
    for (int slot = 1; slot < 8; ++slot)
        if (d.target[slot] == graph) {
            FlushStandardVertices(-1);
            D3D11_SetRenderTarget(slot, nullptr, nullptr);
            d.target[slot] = -1;
            d.surface[slot] = 0;
            d.mipLevel[slot] = 0;
        }
}

int GetGraphicsBackend() { return g_Graphics.backend; }

// ============================================================================================
// screen mode
// ============================================================================================
namespace {
struct ScreenMode {
    int width, height, colorBits, refreshRate;
};

ScreenMode CurrentMode() {
    const ScreenSettings s = GetScreenSettings();
    return ScreenMode{s.width, s.height, s.colorBits, g_Graphics.refreshRate};
}

void StoreMode(const ScreenMode& mode) {
    StoreScreenSettings(ScreenSettings{mode.width, mode.height, mode.colorBits});
    g_Graphics.refreshRate = mode.refreshRate;
}

bool ValidColourBits(int bits) { return bits == 8 || bits == 16 || bits == 32; }

// One attempt of a mode change: the mode is stored, a window gets the client size of the new
// screen (so the swap chain is made at the size it is shown at), and graphics start.
bool StartGraphicsInMode(const ScreenMode& mode) {
    // The mode is stored first because InitializeGraphics takes the size and colour depth from the
    // stored settings.
    StoreMode(mode);
    if (IsWindowModeOn()) ApplyWindowSizeForScreen();
    return InitializeGraphics() == 0;
}
}  // namespace

int ChangeScreenMode(int width, int height, int colorBits, int force, int refreshRate) {
    ScreenMode previous = CurrentMode();
    ScreenMode wanted{width == -1 ? previous.width : width, height == -1 ? previous.height : height,
                      colorBits == -1 ? previous.colorBits : colorBits,
                      refreshRate == -1 ? previous.refreshRate : refreshRate};
    FlushStandardVertices(-1);
    if (!force && wanted.width == previous.width && wanted.height == previous.height &&
        wanted.colorBits == previous.colorBits && wanted.refreshRate == previous.refreshRate)
        return 0;
    SetWindowModeChangeInProgress(1);
    LogText(u"画面モード変更処理を開始します\n");
    LogIndent();
    // Read before TerminateGraphics, which resets the target to 0.
    int previousTarget = g_Graphics.draw.target[0];
    if (g_Graphics.running) TerminateGraphics();

    bool started = StartGraphicsInMode(wanted);
    if (!started && wanted.width == 320 && wanted.height == 240) {
        // No 320 x 240 device: during start-up the 320 x 240 screen is kept and shown doubled in
        // a 640 x 480 window; afterwards the screen becomes 640 x 480.
        if (IsEngineInitialising()) {
            SetScreen320Emulation(1);
            started = StartGraphicsInMode(wanted);
            // The emulation is switched off again when it did not help, so the fallbacks below run
            // as ordinary screens.
            if (!started) SetScreen320Emulation(0);
        } else {
            started = StartGraphicsInMode(ScreenMode{640, 480, wanted.colorBits, wanted.refreshRate});
        }
    }
    // Tried in order until one starts. Starting in a fallback still counts as success and returns
    // 0, so a caller that needs the exact mode has to compare afterwards, as SetScreenMode does.
    const ScreenMode fallbacks[] = {previous, {640, 480, 16, 0}, {640, 480, 32, 0}};
    for (const ScreenMode& mode : fallbacks) {
        if (started) break;
        started = StartGraphicsInMode(mode);
    }
    LogUnindent();
    if (!started) {
        LogText(u"予期せぬ画面モード変更不能現象が起きました2\n");
        SetWindowModeChangeInProgress(0);
        return -1;
    }
    LogText(u"画面モード変更処理は正常に終了しました\n");
    SetWindowModeChangeInProgress(0);
    if (IsEngineInitialized()) PumpBody();
    // A graph target no longer exists after the rebuild (drawing stays on the front screen);
    // a special screen is selected again, the front screen with its timer.
    if (IsSpecialScreen(previousTarget)) SelectDrawTarget(previousTarget);
    for (int slot = 1; slot < 8; ++slot) g_Graphics.draw.target[slot] = 0;
    return 0;
}

int SetScreenMode(int width, int height, int colorBits, int refreshRate) {
    if (GetScreen320Emulation()) {
        width = 320;
        height = 240;
    } else if (width < 1 || height < 1) {
        return -1;
    }
    if (colorBits == 0) colorBits = 16;
    if (!ValidColourBits(colorBits)) return -1;
    // Before the engine is initialised the mode is merely stored; InitializeGraphics picks it up.
    if (!IsEngineInitialized()) {
        StoreMode(ScreenMode{width, height, colorBits, refreshRate});
        return 0;
    }
    ScreenMode remembered = CurrentMode();
    if (ChangeScreenMode(width, height, colorBits, 0, refreshRate) != 0) return -1;
    ScreenMode now = CurrentMode();
    bool windowed = IsWindowModeOn() != 0;
    // In full screen the size alone decides; a window must also match the colour depth and refresh
    // rate.
    if (now.width == width && now.height == height &&
        (!windowed || (now.colorBits == colorBits && now.refreshRate == refreshRate)))
        return 0;
    bool modeChanged = now.width != remembered.width || now.height != remembered.height ||
                       now.colorBits != remembered.colorBits || now.refreshRate != remembered.refreshRate;
    // -2 reports a landing on the 640 x 480 fallback. Asking for 1024 x 768 from 800 x 600 and
    // ending at 640 x 480 gives -2; falling back to an unchanged 800 x 600 gives -1. In a window,
    // -2 also requires 16 bits and refresh rate 0.
    if (modeChanged && now.width == 640 && now.height == 480 &&
        (!windowed || (now.colorBits == 16 && now.refreshRate == 0)))
        return -2;
    return -1;
}
