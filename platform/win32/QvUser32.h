// user32-, winmm-, shcore- and ole32-shaped services over SDL2: windows, the message queue,
// timers, monitors, the keyboard state and DPI.
#pragma once
#include "platform/win32/QvWinTypes.h"

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};

// ---- messages ----
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_ERASEBKGND 0x0014u
#define WM_ENDSESSION 0x0016u
#define WM_ACTIVATEAPP 0x001Cu
#define WM_SETCURSOR 0x0020u
#define WM_DISPLAYCHANGE 0x007Eu
#define WM_NCHITTEST 0x0084u
#define WM_NCRBUTTONDOWN 0x00A4u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCHAR 0x0106u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_TIMER 0x0113u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_MBUTTONDOWN 0x0207u
#define WM_MBUTTONUP 0x0208u
#define WM_MOUSEWHEEL 0x020Au
#define WM_XBUTTONDOWN 0x020Bu
#define WM_XBUTTONUP 0x020Cu
#define WM_MOUSEHWHEEL 0x020Eu
#define WM_SIZING 0x0214u
#define WM_ENTERMENULOOP 0x0211u
#define WM_EXITMENULOOP 0x0212u
#define WM_MOVING 0x0216u
#define WM_ENTERSIZEMOVE 0x0231u
#define WM_EXITSIZEMOVE 0x0232u
#define WM_DROPFILES 0x0233u
#define WM_USER 0x0400u

#define SIZE_RESTORED 0u
#define SIZE_MINIMIZED 1u
#define SIZE_MAXIMIZED 2u
#define WA_INACTIVE 0u
#define WA_ACTIVE 1u
#define PM_NOREMOVE 0u
#define PM_REMOVE 1u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_MAXIMIZE 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9
#define CS_VREDRAW 0x1u
#define CS_HREDRAW 0x2u
#define WS_POPUP 0x80000000u
#define WS_VISIBLE 0x10000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_EX_TOPMOST 0x8u
#define WS_EX_TOOLWINDOW 0x80u
#define WS_EX_WINDOWEDGE 0x100u
#define WS_EX_LAYERED 0x80000u
#define MONITOR_DEFAULTTOPRIMARY 1u
#define MONITOR_DEFAULTTONEAREST 2u
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define SWP_NOSIZE 0x1u
#define SWP_NOMOVE 0x2u
#define SWP_NOZORDER 0x4u
#define SWP_FRAMECHANGED 0x20u
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SPI_SETSCREENSAVEACTIVE 0x0011u
#define SPIF_SENDCHANGE 0x2u
#define IDI_APPLICATION ((LPCWSTR)(uintptr_t)32512)
#define IDC_ARROW ((LPCWSTR)(uintptr_t)32512)

// ---- window classes and windows ----
// Returns a non-zero atom, or 0 when the class is already registered or the record is bad.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// Creates an SDL window for a registered class; sends WM_CREATE. Returns null on failure.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Sends WM_DESTROY, then destroys the SDL window. FALSE for a window that does not exist.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL ShowWindow(HWND window, int command);
BOOL UpdateWindow(HWND window);
BOOL SetForegroundWindow(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
// Finds a window of the class (and title, when given): one of this process, or a marker for a
// window held by another process of the same user (the double-start check).
HWND FindWindowW(LPCWSTR className, LPCWSTR title);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL ClientToScreen(HWND window, POINT* point);
BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle);
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// GWL_STYLE or GWL_EXSTYLE: the new value takes effect (frame, sizing, topmost) at once and the
// previous value is returned; 0 for another index or a window that does not exist. The client
// size follows from the outer size at the next SetWindowPos.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
// Returns the SDL window behind a window handle (for the graphics stand-ins), or null.
struct SDL_Window* QvSdlWindowFromHwnd(HWND window);

// ---- messages ----
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT remove);
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// Every `milliseconds` (10 at least) a WM_TIMER with wParam = id comes through the owning
// thread's queue (at most one waiting at a time); DispatchMessageW calls `callback` (a
// void (HWND, UINT, uintptr_t id, DWORD time) function) instead of the window procedure when one
// is given. Setting an existing (window, id) restarts it. Returns non-zero (a window's timer 1, a
// thread timer its id), 0 for a window that does not exist.
uintptr_t SetTimer(HWND window, uintptr_t id, UINT milliseconds, void* callback);
// Stops the timer and drops its waiting WM_TIMER; FALSE when no such timer runs.
BOOL KillTimer(HWND window, uintptr_t id);

// ---- monitors, metrics, cursor, system parameters ----
HMONITOR MonitorFromWindow(HWND window, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
int GetSystemMetrics(int index);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
int ShowCursor(BOOL show);
BOOL GetCursorPos(POINT* point);
BOOL ClipCursor(const RECT* rect);
BOOL SystemParametersInfoW(UINT action, UINT param, void* value, UINT winIni);
int GetDeviceBitsPerPixel();  // desktop colour depth (bits per pixel x planes)

// ---- keyboard ----
// The virtual-key state of this thread's windows (bit 7 = held), 256 bytes.
BOOL GetKeyboardState(BYTE* keys);
// Virtual key of an SDL scancode, or 0.
int QvVirtualKeyFromScancode(int scancode);

// ---- winmm ----
DWORD timeGetTime();
UINT timeBeginPeriod(UINT period);
UINT timeEndPeriod(UINT period);
struct TIMECAPS { UINT wPeriodMin; UINT wPeriodMax; };
UINT timeGetDevCaps(TIMECAPS* caps, UINT size);

// ---- shcore ----
HRESULT SetProcessDpiAwareness(int value);
HRESULT GetDpiForMonitor(HMONITOR monitor, int type, UINT* dpiX, UINT* dpiY);

// ---- ole32 ----
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// ---- test hooks ----
// Sets the DPI reported for every monitor (0 returns to what the display says).
void QvTestSetMonitorDpi(UINT dpi);
