// A swap chain on a real X window (Xvfb): what Present shows is read back from the X server,
// before and after ResizeBuffers. The offscreen video driver the tests normally run under shows
// nothing by design, so the check runs in a child copy of this program on its own Xvfb display.
// Skipped when Xvfb is not installed.
#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/d3d11/QvD3D11.h"
#include "platform/win32/QvUser32.h"

namespace {

const char* const kChildVariable = "QV_PRESENT_WINDOW_CHILD";
const char* const kXvfb = "/usr/bin/Xvfb";


// Starts a program with its standard output (and, when asked, its error output) on a pipe.
pid_t Spawn(const std::vector<std::string>& arguments, int* output, bool withErrors) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        if (withErrors) {
            dup2(fds[1], 2);
        } else {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        close(fds[0]);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    *output = fds[0];
    return pid;
}

std::string ReadUntil(int fd, bool lineOnly) {
    std::string text;
    char c;
    while (read(fd, &c, 1) == 1 && !(lineOnly && c == '\n')) text += c;
    return text;
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- reading the window back from the X server ----
// libX11 is already loaded by SDL's X11 driver; the test binds the few calls it needs at run
// time rather than linking the library into every test program.
struct XCalls {
    decltype(&XGetImage) getImage = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;
    bool Bind() {
        void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!library) library = dlopen("libX11.so.6", RTLD_NOW);
        if (!library) return false;
        getImage = reinterpret_cast<decltype(getImage)>(dlsym(library, "XGetImage"));
        sync = reinterpret_cast<decltype(sync)>(dlsym(library, "XSync"));
        setErrorHandler = reinterpret_cast<decltype(setErrorHandler)>(dlsym(library, "XSetErrorHandler"));
        return getImage && sync && setErrorHandler;
    }
};

int IgnoreXError(Display*, XErrorEvent*) { return 0; }   // an unmapped window: retried later

int Shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// The window's pixels as 0xRRGGBB, row by row; empty when the server refused.
std::vector<uint32_t> ReadWindow(const XCalls& x, SDL_Window* window, int width, int height) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
    x.sync(info.info.x11.display, False);
    XImage* image = x.getImage(info.info.x11.display, info.info.x11.window, 0, 0, (unsigned)width, (unsigned)height,
                               AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<uint32_t> pixels((size_t)width * height);
    int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
    for (int y = 0; y < height; ++y)
        for (int xx = 0; xx < width; ++xx) {
            unsigned long p = image->f.get_pixel(image, xx, y);
            pixels[(size_t)y * width + xx] = (uint32_t)((((p & image->red_mask) >> rs) << 16) |
                                                        (((p & image->green_mask) >> gs) << 8) |
                                                        ((p & image->blue_mask) >> bs));
        }
    image->f.destroy_image(image);
    return pixels;
}

// The picture every step presents: `background` everywhere, `corner` in the top-left 8 x 8
// block (which proves rows and columns are not flipped), written through the device.
struct Step {
    const char* name;
    UINT width, height;
    DXGI_FORMAT format;
    uint32_t background, corner;   // 0xRRGGBB
};

uint32_t Expected(const Step& step, int x, int y) { return x < 8 && y < 8 ? step.corner : step.background; }

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", value);
    return text;
}

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

void PumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Draws the step's picture into buffer 0, presents it and waits (up to two seconds) for the
// X server to show it. Returns an empty text on success, else what the window showed.
std::string PresentAndCheck(ID3D11Device* device, IDXGISwapChain1* chain, SDL_Window* sdl, const XCalls& x,
                            const Step& step) {
    ID3D11Texture2D* buffer = nullptr;
    if (chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&buffer)) != S_OK) return "no buffer";
    ID3D11RenderTargetView* view = nullptr;
    if (device->CreateRenderTargetView(buffer, nullptr, &view) != S_OK) {
        buffer->Release();
        return "no target view";
    }
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    auto channel = [](uint32_t rgb, int shift) { return (float)((rgb >> shift) & 0xff) / 255.0f; };
    const float colour[4] = {channel(step.background, 16), channel(step.background, 8), channel(step.background, 0), 1};
    context->ClearRenderTargetView(view, colour);
    bool bgra = step.format == DXGI_FORMAT_B8G8R8A8_UNORM;
    uint8_t r = (uint8_t)(step.corner >> 16), g = (uint8_t)(step.corner >> 8), b = (uint8_t)step.corner;
    std::vector<uint8_t> block(8 * 8 * 4);
    for (size_t i = 0; i < block.size(); i += 4) {
        block[i] = bgra ? b : r;
        block[i + 1] = g;
        block[i + 2] = bgra ? r : b;
        block[i + 3] = 255;
    }
    D3D11_BOX box{0, 0, 0, 8, 8, 1};
    context->UpdateSubresource(buffer, 0, &box, block.data(), 8 * 4, 0);
    view->Release();
    context->Release();
    buffer->Release();   // ResizeBuffers needs buffer 0 unreferenced

    std::string seen = "nothing read";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        if (chain->Present(0, 0) != S_OK) return "Present failed";
        PumpMessages();
        std::vector<uint32_t> pixels = ReadWindow(x, sdl, (int)step.width, (int)step.height);
        if (!pixels.empty()) {
            seen.clear();
            for (int y = 0; y < (int)step.height && seen.empty(); ++y)
                for (int xx = 0; xx < (int)step.width && seen.empty(); ++xx) {
                    uint32_t got = pixels[(size_t)y * step.width + xx];
                    if (got != Expected(step, xx, y))
                        seen = "(" + std::to_string(xx) + ", " + std::to_string(y) + ") shows " + Hex(got) +
                               ", expected " + Hex(Expected(step, xx, y));
                }
            if (seen.empty()) return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
}

// Runs in the child, on the Xvfb display: never run directly (it is disabled in normal runs).
TEST(PresentWindowChild, DISABLED_ShowsPresentedBuffer) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only as the child of PresentWindow";
    XCalls x;
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
    ASSERT_TRUE(x.Bind());
    x.setErrorHandler(IgnoreXError);

    const Step steps[] = {
        {"first frame", 160, 120, DXGI_FORMAT_R8G8B8A8_UNORM, 0x3399cc, 0xff2000},
        {"larger buffers", 200, 150, DXGI_FORMAT_R8G8B8A8_UNORM, 0x20c040, 0x0010f0},
        {"same size, other format", 200, 150, DXGI_FORMAT_B8G8R8A8_UNORM, 0xe05010, 0x10a0e0},
    };

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = u"QvPresentWindow";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    HWND window = CreateWindowExW(0, u"QvPresentWindow", u"present", WS_POPUP | WS_VISIBLE, 0, 0, (int)steps[0].width,
                                  (int)steps[0].height, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    PumpMessages();
    SDL_Window* sdl = QvSdlWindowFromHwnd(window);
    ASSERT_NE(sdl, nullptr);

    ID3D11Device* device = nullptr;
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                nullptr, nullptr),
              S_OK);
    IDXGIFactory2* factory = nullptr;
    ASSERT_EQ(CreateDXGIFactory2(0, IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)), S_OK);
    // Width and height 0: the chain takes the window's client size.
    DXGI_SWAP_CHAIN_DESC1 desc{0, 0, steps[0].format, FALSE, {1, 0}, DXGI_USAGE_RENDER_TARGET_OUTPUT, 2,
                               DXGI_SCALING_STRETCH, DXGI_SWAP_EFFECT_DISCARD, DXGI_ALPHA_MODE_UNSPECIFIED, 0};
    IDXGISwapChain1* chain = nullptr;
    ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window, &desc, nullptr, nullptr, &chain), S_OK);

    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (&step != &steps[0]) {
            // The window grows first; buffers of size 0 take its new client size.
            ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, (int)step.width, (int)step.height, 0));
            PumpMessages();
            ASSERT_EQ(chain->ResizeBuffers(0, 0, 0, step.format, 0), S_OK);
        }
        DXGI_SWAP_CHAIN_DESC1 got;
        ASSERT_EQ(chain->GetDesc1(&got), S_OK);
        ASSERT_EQ(got.Width, step.width);
        ASSERT_EQ(got.Height, step.height);
        EXPECT_EQ(PresentAndCheck(device, chain, sdl, x, step), "");
    }

    EXPECT_EQ(chain->Release(), 0u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_TRUE(DestroyWindow(window));
}

TEST(PresentWindow, XServerShowsPresentedBuffer) {
    if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb not installed";
    // Xvfb picks a free display and writes its number to the descriptor we give it.
    int serverOutput = -1;
    pid_t server = Spawn({kXvfb, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                         &serverOutput, false);
    ASSERT_GT(server, 0);
    struct Stop {
        pid_t pid;
        int fd;
        ~Stop() {
            kill(pid, SIGTERM);
            WaitExit(pid);
            close(fd);
        }
    } stopServer{server, serverOutput};
    std::string display = ":" + ReadUntil(serverOutput, true);
    ASSERT_GT(display.size(), 1u) << "Xvfb did not start";

    // The child: this program again, on that display with SDL's X11 driver, bounded in time.
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    setenv("DISPLAY", display.c_str(), 1);
    setenv(kChildVariable, "1", 1);
    const char* savedDriver = std::getenv("SDL_VIDEODRIVER");
    std::string driver = savedDriver ? savedDriver : "";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    int childOutput = -1;
    pid_t child = Spawn({"/usr/bin/timeout", "60", self, "--gtest_also_run_disabled_tests",
                         "--gtest_filter=PresentWindowChild.*"},
                        &childOutput, true);
    unsetenv(kChildVariable);
    unsetenv("DISPLAY");
    if (driver.empty()) {
        unsetenv("SDL_VIDEODRIVER");
    } else {
        setenv("SDL_VIDEODRIVER", driver.c_str(), 1);
    }
    ASSERT_GT(child, 0);
    std::string output = ReadUntil(childOutput, false);
    close(childOutput);
    EXPECT_EQ(WaitExit(child), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
