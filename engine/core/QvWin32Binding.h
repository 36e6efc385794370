// The run-time binding of Win32 functions: every function the engine calls outside kernel32 is
// reached through this table, filled by library and function name.
#pragma once
#include "platform/win32/QvCom.h"
#include "platform/win32/QvKernel.h"
#include "platform/win32/QvUser32.h"
#include "platform/input/QvXInput.h"

struct Win32FunctionTable {
    // winmm.dll
    DWORD (*timeGetTime)();
    UINT (*timeBeginPeriod)(UINT);
    UINT (*timeEndPeriod)(UINT);
    UINT (*timeGetDevCaps)(TIMECAPS*, UINT);
    UINT (*joyGetDevCapsW)(uintptr_t, JOYCAPSW*, UINT);
    // kernel32.dll
    BOOL (*QueryPerformanceCounter)(LARGE_INTEGER*);
    BOOL (*QueryPerformanceFrequency)(LARGE_INTEGER*);
    DWORD (*GetCurrentDirectoryW)(DWORD, LPWSTR);
    BOOL (*SetCurrentDirectoryW)(LPCWSTR);
    BOOL (*GlobalMemoryStatusEx)(MEMORYSTATUSEX*);
    void (*GetSystemInfo)(SYSTEM_INFO*);
    BOOL (*GetVersionExW)(OSVERSIONINFOEXW*);
    void (*GetLocalTime)(SYSTEMTIME*);
    void (*OutputDebugStringW)(LPCWSTR);
    // ole32.dll
    HRESULT (*CoInitializeEx)(void*, DWORD);
    void (*CoUninitialize)();
    HRESULT (*CoCreateInstance)(REFCLSID, IUnknown*, DWORD, REFIID, void**);
    void (*CoTaskMemFree)(void*);
    // user32.dll
    ATOM (*RegisterClassExW)(const WNDCLASSEXW*);
    BOOL (*UnregisterClassW)(LPCWSTR, HINSTANCE);
    HWND (*CreateWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, void*);
    BOOL (*DestroyWindow)(HWND);
    BOOL (*ShowWindow)(HWND, int);
    BOOL (*UpdateWindow)(HWND);
    BOOL (*SetForegroundWindow)(HWND);
    HWND (*FindWindowW)(LPCWSTR, LPCWSTR);
    BOOL (*GetClientRect)(HWND, RECT*);
    BOOL (*GetWindowRect)(HWND, RECT*);
    BOOL (*ClientToScreen)(HWND, POINT*);
    BOOL (*AdjustWindowRectEx)(RECT*, DWORD, BOOL, DWORD);
    BOOL (*SetWindowPos)(HWND, HWND, int, int, int, int, UINT);
    LONG_PTR (*SetWindowLongPtrW)(HWND, int, LONG_PTR);
    uintptr_t (*SetTimer)(HWND, uintptr_t, UINT, void*);
    BOOL (*KillTimer)(HWND, uintptr_t);
    BOOL (*PeekMessageW)(MSG*, HWND, UINT, UINT, UINT);
    BOOL (*TranslateMessage)(const MSG*);
    LRESULT (*DispatchMessageW)(const MSG*);
    BOOL (*PostMessageW)(HWND, UINT, WPARAM, LPARAM);
    LRESULT (*SendMessageW)(HWND, UINT, WPARAM, LPARAM);
    void (*PostQuitMessage)(int);
    LRESULT (*DefWindowProcW)(HWND, UINT, WPARAM, LPARAM);
    HDC (*BeginPaint)(HWND, PAINTSTRUCT*);
    BOOL (*EndPaint)(HWND, const PAINTSTRUCT*);
    HMONITOR (*MonitorFromWindow)(HWND, DWORD);
    BOOL (*GetMonitorInfoW)(HMONITOR, MONITORINFO*);
    int (*GetSystemMetrics)(int);
    HICON (*LoadIconW)(HINSTANCE, LPCWSTR);
    HCURSOR (*LoadCursorW)(HINSTANCE, LPCWSTR);
    int (*ShowCursor)(BOOL);
    BOOL (*GetCursorPos)(POINT*);
    BOOL (*ClipCursor)(const RECT*);
    BOOL (*SystemParametersInfoW)(UINT, UINT, void*, UINT);
    BOOL (*GetKeyboardState)(BYTE*);
    // shcore.dll
    HRESULT (*SetProcessDpiAwareness)(int);
    HRESULT (*GetDpiForMonitor)(HMONITOR, int, UINT*, UINT*);
};

extern Win32FunctionTable g_Win32;

// Loads the libraries and fills the table once (later calls return at once); returns 0.
// A missing library or function leaves its pointers null.
int BindWin32Functions();
// Frees every loaded library and clears the table (the last step of shutdown).
int UnbindWin32Functions();
// 1 when the table is bound.
int IsWin32Bound();
