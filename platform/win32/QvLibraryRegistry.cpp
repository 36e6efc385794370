// The libraries platform/win32 provides itself, and the name rules the library registry
// (platform/modules) finds libraries by.
#include "platform/win32/QvLibraryRegistry.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/QvCom.h"
#include "platform/win32/QvKernel.h"
#include "platform/win32/QvUser32.h"

namespace {

// ============================================================================================
// export tables of the libraries this folder provides
// ============================================================================================
const QvPlatformExport kKernel32Exports[] = {
    QV_EXPORT(QueryPerformanceCounter), QV_EXPORT(QueryPerformanceFrequency), QV_EXPORT(GetTickCount),
    QV_EXPORT(GetCurrentDirectoryW), QV_EXPORT(SetCurrentDirectoryW), QV_EXPORT(GlobalMemoryStatusEx),
    QV_EXPORT(GetSystemInfo), QV_EXPORT(GetVersionExW), QV_EXPORT(GetLocalTime), QV_EXPORT(OutputDebugStringW),
    QV_EXPORT(OutputDebugStringA), QV_EXPORT(Sleep), QV_EXPORT(CreateEventW), QV_EXPORT(SetEvent),
    QV_EXPORT(ResetEvent), QV_EXPORT(WaitForSingleObject), QV_EXPORT(CloseHandle), QV_EXPORT(CreateThread),
    QV_EXPORT(ResumeThread), QV_EXPORT(SuspendThread), QV_EXPORT(GetCurrentThreadId), QV_EXPORT(MulDiv),
    QV_EXPORT(VirtualAlloc), QV_EXPORT(VirtualFree), QV_EXPORT(GetLastError),
};
const QvPlatformExport kUser32Exports[] = {
    QV_EXPORT(RegisterClassExW), QV_EXPORT(UnregisterClassW), QV_EXPORT(CreateWindowExW), QV_EXPORT(DestroyWindow),
    QV_EXPORT(ShowWindow), QV_EXPORT(UpdateWindow), QV_EXPORT(SetForegroundWindow), QV_EXPORT(FindWindowW),
    QV_EXPORT(GetClientRect), QV_EXPORT(GetWindowRect), QV_EXPORT(ClientToScreen), QV_EXPORT(AdjustWindowRectEx),
    QV_EXPORT(SetWindowPos), QV_EXPORT(SetWindowTextW), QV_EXPORT(IsWindow), QV_EXPORT(SetWindowLongPtrW),
    QV_EXPORT(GetWindowLongPtrW),
    QV_EXPORT(PeekMessageW), QV_EXPORT(GetMessageW), QV_EXPORT(TranslateMessage), QV_EXPORT(DispatchMessageW),
    QV_EXPORT(PostMessageW), QV_EXPORT(PostThreadMessageW), QV_EXPORT(SendMessageW), QV_EXPORT(PostQuitMessage),
    QV_EXPORT(DefWindowProcW), QV_EXPORT(BeginPaint), QV_EXPORT(EndPaint), QV_EXPORT(SetTimer), QV_EXPORT(KillTimer),
    QV_EXPORT(MonitorFromWindow), QV_EXPORT(GetMonitorInfoW), QV_EXPORT(GetSystemMetrics), QV_EXPORT(LoadIconW),
    QV_EXPORT(LoadCursorW), QV_EXPORT(ShowCursor), QV_EXPORT(GetCursorPos), QV_EXPORT(ClipCursor),
    QV_EXPORT(SystemParametersInfoW), QV_EXPORT(GetKeyboardState),
};
const QvPlatformExport kShcoreExports[] = {
    QV_EXPORT(SetProcessDpiAwareness), QV_EXPORT(GetDpiForMonitor),
};

// N is deduced from the array, so an export can be added to a table without a count to keep in
// step.
template <size_t N>
constexpr QvPlatformLibrary Library(const char* name, const QvPlatformExport (&exports)[N]) {
    return QvPlatformLibrary{name, exports, N};
}

// The names are written as CanonicalName returns them, in lower case and with the suffix.
const QvPlatformLibrary kOwnLibraries[] = {
    Library("kernel32.dll", kKernel32Exports), Library("user32.dll", kUser32Exports),
    Library("shcore.dll", kShcoreExports),
};

// "D3D11" and "d3d11.dll" name the same library.
std::string CanonicalName(const char* name) {
    std::string out;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 0x7F.
    for (const char* c = name; *c; ++c) out += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    // The length test comes first so that size() - 4 cannot wrap below zero. "D3D11" becomes
    // "d3d11.dll" and "xinput1_4.dll" stays as it is. A directory in front of the name is kept, so
    // a path does not match a bare name.
    if (out.size() < 4 || out.compare(out.size() - 4, 4, ".dll") != 0) out += ".dll";
    return out;
}

// QV_MISSING_LIBRARIES="xinput1_4.dll,d3d11.dll" makes those libraries fail to load, so the
// fallbacks for a machine without them can be exercised.
bool MarkedMissing(const std::string& canonical) {
    // Read on each call, so a change to the variable counts from the next query on; when it is
    // unset nothing is marked missing.
    const char* list = std::getenv("QV_MISSING_LIBRARIES");
    if (!list) return false;
    std::string item;
    // The loop has no end condition because the terminator has to act like a comma first: the last
    // item is compared before the break.
    for (const char* c = list;; ++c) {
        if (*c == ',' || *c == '\0') {
            // Items pass through CanonicalName as well, so the list may say "D3D11" for
            // "d3d11.dll". Empty items, as from a doubled comma, are skipped.
            if (!item.empty() && CanonicalName(item.c_str()) == canonical) return true;
            item.clear();
            if (*c == '\0') break;
        } else if (*c != ' ') {
            // Spaces are dropped wherever they stand, so "a.dll, b.dll" works, but a listed name
            // cannot contain one.
            item += *c;
        }
    }
    return false;
}

}  // namespace

// ============================================================================================
// this folder's libraries and the name rules the registry uses
// ============================================================================================
const QvPlatformLibrary* QvWin32Libraries(size_t* count) {
    *count = sizeof(kOwnLibraries) / sizeof(kOwnLibraries[0]);
    // The table is static, so the pointer stays valid for the whole run and the caller must not
    // free it.
    return kOwnLibraries;
}

// A null name counts as not missing. The argument needs no preparation, since it is brought to
// canonical form before the list is searched.
int QvPlatformLibraryMarkedMissing(const char* fileName) {
    return fileName && MarkedMissing(CanonicalName(fileName)) ? 1 : 0;
}

// A null on either side gives 0, even when both are null, and the test runs before CanonicalName
// reads the text. "USER32" and "user32.dll" give 1.
int QvSameLibraryName(const char* a, const char* b) {
    return a && b && CanonicalName(a) == CanonicalName(b) ? 1 : 0;
}
