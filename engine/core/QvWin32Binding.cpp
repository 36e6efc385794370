// Fills the Win32 function table from the libraries, by name, once.
#include "engine/core/QvWin32Binding.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Loads five system libraries and looks up each function by its export name, storing the addresses
// in one global table that callers use directly. The first caller does the work under a mutex
// while others wait; later callers see the bound flag and return without locking. The loaded
// modules are remembered so that unbinding can free them, after which the table is all null and a
// new bind may start afresh.
Win32FunctionTable g_Win32;

namespace {

struct BindingState {
    // Set last with release order and read with acquire order, so a thread that sees 1 also sees
    // the filled table.
    std::atomic<int> bound;
    // Threads that start together (a loading crew) would otherwise bind side by side, clearing
    // the table while another reads it and losing the modules past the list's end.
    std::mutex lock;
    // One slot per loaded library, kept for FreeLibrary. Five are in use; a ninth would load but
    // not be recorded, so enlarge the array before passing eight.
    HMODULE modules[8];
    int moduleCount;
};
BindingState g_BindingState;

HMODULE LoadNamed(const char16_t* name) {
    HMODULE module = LoadLibraryW(name);
    if (module && g_BindingState.moduleCount < 8) g_BindingState.modules[g_BindingState.moduleCount++] = module;
    return module;
}

// Function is deduced from the slot, so the address is cast to exactly the signature declared in
// the table. A wrong declaration there is not caught here.
template <typename Function>
void Bind(HMODULE module, Function*& slot, const char* name) {
    slot = module ? reinterpret_cast<Function*>(GetProcAddress(module, name)) : nullptr;
}
// The field name doubles as the export name, so renaming a table field makes its lookup fail and
// leaves it null.
#define QV_BIND(module, function) Bind(module, g_Win32.function, #function)

}  // namespace

int IsWin32Bound() { return g_BindingState.bound.load(std::memory_order_acquire); }

int BindWin32Functions() {
    if (g_BindingState.bound.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> hold(g_BindingState.lock);
    // Checked again because another thread may have finished binding while this one waited for the
    // lock.
    if (g_BindingState.bound.load(std::memory_order_relaxed)) return 0;
    std::memset(&g_Win32, 0, sizeof(g_Win32));

    HMODULE winmm = LoadNamed(u"winmm.dll");
    QV_BIND(winmm, timeGetTime);
    QV_BIND(winmm, timeBeginPeriod);
    QV_BIND(winmm, timeEndPeriod);
    QV_BIND(winmm, timeGetDevCaps);
    QV_BIND(winmm, joyGetDevCapsW);

    HMODULE kernel32 = LoadNamed(u"kernel32.dll");
    QV_BIND(kernel32, QueryPerformanceCounter);
    QV_BIND(kernel32, QueryPerformanceFrequency);
    QV_BIND(kernel32, GetCurrentDirectoryW);
    QV_BIND(kernel32, SetCurrentDirectoryW);
    QV_BIND(kernel32, GlobalMemoryStatusEx);
    QV_BIND(kernel32, GetSystemInfo);
    QV_BIND(kernel32, GetVersionExW);
    QV_BIND(kernel32, GetLocalTime);
    QV_BIND(kernel32, OutputDebugStringW);

    HMODULE ole32 = LoadNamed(u"ole32.dll");
    QV_BIND(ole32, CoInitializeEx);
    QV_BIND(ole32, CoUninitialize);
    QV_BIND(ole32, CoCreateInstance);
    QV_BIND(ole32, CoTaskMemFree);

    HMODULE user32 = LoadNamed(u"user32.dll");
    QV_BIND(user32, RegisterClassExW);
    QV_BIND(user32, UnregisterClassW);
    QV_BIND(user32, CreateWindowExW);
    QV_BIND(user32, DestroyWindow);
    QV_BIND(user32, ShowWindow);
    QV_BIND(user32, UpdateWindow);
    QV_BIND(user32, SetForegroundWindow);
    QV_BIND(user32, FindWindowW);
    QV_BIND(user32, GetClientRect);
    QV_BIND(user32, GetWindowRect);
    QV_BIND(user32, ClientToScreen);
    QV_BIND(user32, AdjustWindowRectEx);
    QV_BIND(user32, SetWindowPos);
    QV_BIND(user32, SetWindowLongPtrW);
    QV_BIND(user32, SetTimer);
    QV_BIND(user32, KillTimer);
    QV_BIND(user32, PeekMessageW);
    QV_BIND(user32, TranslateMessage);
    QV_BIND(user32, DispatchMessageW);
    QV_BIND(user32, PostMessageW);
    QV_BIND(user32, SendMessageW);
    QV_BIND(user32, PostQuitMessage);
    QV_BIND(user32, DefWindowProcW);
    QV_BIND(user32, BeginPaint);
    QV_BIND(user32, EndPaint);
    QV_BIND(user32, MonitorFromWindow);
    QV_BIND(user32, GetMonitorInfoW);
    QV_BIND(user32, GetSystemMetrics);
    QV_BIND(user32, LoadIconW);
    QV_BIND(user32, LoadCursorW);
    QV_BIND(user32, ShowCursor);
    QV_BIND(user32, GetCursorPos);
    QV_BIND(user32, ClipCursor);
    QV_BIND(user32, SystemParametersInfoW);
    QV_BIND(user32, GetKeyboardState);

    // Older Windows lacks these functions, so callers must test both pointers for null before
    // using them.
    HMODULE shcore = LoadNamed(u"shcore.dll");
    QV_BIND(shcore, SetProcessDpiAwareness);
    QV_BIND(shcore, GetDpiForMonitor);

    // Must follow the last lookup: once this is visible, other threads skip the lock and use the
    // table.
    g_BindingState.bound.store(1, std::memory_order_release);
    // Declared system-DPI aware right after the first binding, when the function exists.
    if (g_Win32.SetProcessDpiAwareness) g_Win32.SetProcessDpiAwareness(1);
    return 0;
}

// Takes no lock, so no other thread may be binding or calling through the table at this point.
int UnbindWin32Functions() {
    for (int i = 0; i < g_BindingState.moduleCount; ++i) FreeLibrary(g_BindingState.modules[i]);
    // Forgets the freed modules, so a second call frees nothing twice and a later bind fills the
    // list from the start.
    g_BindingState.moduleCount = 0;
    std::memset(&g_Win32, 0, sizeof(g_Win32));
    g_BindingState.bound = 0;
    return 0;
}
