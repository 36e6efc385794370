// Engine lifecycle: the engine lock, start-up and shutdown order, the message pump and the
// fatal exit (the flags every floor reads are engine/core/QvEngineState.h).
#include "engine/system/QvSystem.h"

#include <cpuid.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/char/QvChar.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/movie/QvMovie.h"
#include "engine/model/QvModel.h"
#include "engine/core/QvMemory.h"
#include "engine/system/QvSystemLocal.h"
#include "engine/system/QvOnScreenLog.h"
#include "engine/core/QvThread.h"
#include "engine/file/QvFile.h"
#include "engine/image/QvBaseImage.h"
#include "engine/font/QvFont.h"
#include "engine/input/QvInput.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundConvert.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindowEngine.h"

StartUpState g_StartUpState;

// ============================================================================================
// engine lock: fair (first come, first served) and re-entrant
// ============================================================================================
namespace {
constexpr int kLockWaitSlots = 4096;

struct EngineLockState {
    TracedCriticalSection guard;
    HANDLE events[kLockWaitSlots];
    DWORD waitingThreads[kLockWaitSlots];
    int waitingCount;
    DWORD owner;          // (DWORD)-1 when free
    int held;
    int depth;
};
EngineLockState g_EngineLock;
constexpr DWORD kNoOwner = 0xFFFFFFFFu;

// The lock's own life: threads that enter at once on first use must agree on one guard and
// one event table, so the phase moves absent -> building -> ready by compare-and-swap and
// latecomers wait for the builder instead of building a second set.
enum EngineLockPhase { kLockAbsent = 0, kLockBuilding = 1, kLockReady = 2 };
std::atomic<int> g_EngineLockPhase{kLockAbsent};

bool EngineLockReady() { return g_EngineLockPhase.load(std::memory_order_acquire) == kLockReady; }

void CreateEngineLock() {
    for (;;) {
        int phase = g_EngineLockPhase.load(std::memory_order_acquire);
        if (phase == kLockReady) return;
        if (phase == kLockAbsent &&
            g_EngineLockPhase.compare_exchange_strong(phase, kLockBuilding, std::memory_order_acq_rel))
            break;
        Sleep(0);  // another thread is building (or tearing down) the lock
    }
    TracedCriticalSectionInit(&g_EngineLock.guard);
    for (HANDLE& event : g_EngineLock.events) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_EngineLock.waitingCount = 0;
    g_EngineLock.owner = kNoOwner;
    g_EngineLock.held = 0;
    g_EngineLock.depth = 0;
    g_EngineLockPhase.store(kLockReady, std::memory_order_release);
}

void DestroyEngineLock() {
    int phase = kLockReady;
    if (!g_EngineLockPhase.compare_exchange_strong(phase, kLockBuilding, std::memory_order_acq_rel))
        return;
    for (HANDLE& event : g_EngineLock.events) {
        CloseHandle(event);
        event = nullptr;
    }
    TracedCriticalSectionDelete(&g_EngineLock.guard);
    g_EngineLockPhase.store(kLockAbsent, std::memory_order_release);
}

// Takes the lock for the caller; the guard is held on entry and released here.
void TakeEngineLock(DWORD self) {
    g_EngineLock.depth++;
    g_EngineLock.held = 1;
    g_EngineLock.owner = self;
    QV_UNLOCK(&g_EngineLock.guard);
}
}  // namespace

void EnterEngineLock() {
    CreateEngineLock();
    DWORD self = GetCurrentThreadId();
    for (;;) {
        QV_LOCK(&g_EngineLock.guard);
        EngineLockState& lock = g_EngineLock;
        if (!lock.held && (lock.waitingCount == 0 || lock.owner == self)) {
            TakeEngineLock(self);
            return;
        }
        if (!lock.held && lock.waitingThreads[0] == self) {
            // First in the queue: leave the table; the others move up, our event goes last.
            HANDLE event = lock.events[0];
            for (int i = 1; i < lock.waitingCount; ++i) {
                lock.waitingThreads[i - 1] = lock.waitingThreads[i];
                lock.events[i - 1] = lock.events[i];
            }
            lock.waitingCount--;
            lock.events[lock.waitingCount] = event;
            TakeEngineLock(self);
            return;
        }
        if (lock.held && lock.owner == self) {
            TakeEngineLock(self);
            return;
        }
        if (lock.waitingCount >= kLockWaitSlots) {
            QV_UNLOCK(&lock.guard);
            Sleep(1);
            continue;
        }
        int slot = lock.waitingCount;
        bool queued = false;
        for (int i = 0; i < lock.waitingCount; ++i)
            if (lock.waitingThreads[i] == self) {
                slot = i;
                queued = true;
            }
        if (!queued) {
            lock.waitingThreads[slot] = self;
            lock.waitingCount++;
        }
        HANDLE event = lock.events[slot];
        QV_UNLOCK(&lock.guard);
        WaitForSingleObject(event, INFINITE);
        ResetEvent(event);
    }
}

void LeaveEngineLock() {
    if (!EngineLockReady()) return;
    QV_LOCK(&g_EngineLock.guard);
    HANDLE wake = nullptr;
    if (g_EngineLock.depth > 0 && --g_EngineLock.depth == 0) {
        g_EngineLock.held = 0;
        g_EngineLock.owner = kNoOwner;
        if (g_EngineLock.waitingCount > 0) wake = g_EngineLock.events[0];
    }
    QV_UNLOCK(&g_EngineLock.guard);
    if (wake) {
        SetEvent(wake);
        Sleep(0);
    }
}

// ============================================================================================
// system information
// ============================================================================================
namespace {
int WindowsVersionCode(const OSVERSIONINFOEXW& info) {
    if (info.dwPlatformId != 2) return 1;
    if (info.dwMajorVersion >= 10) return 268;
    if (info.dwMajorVersion == 6) {
        static const int kCodes[] = {264, 265, 266, 267};
        return kCodes[info.dwMinorVersion > 3 ? 3 : info.dwMinorVersion];
    }
    if (info.dwMajorVersion == 5) return info.dwMinorVersion == 0 ? 262 : 263;
    return info.dwMajorVersion == 4 ? 261 : 260;
}

void LogSystemInformation() {
    LogFormat(u"Qvora Ver%s", u"3.22c");
    OSVERSIONINFOEXW version{};
    if (g_Win32.GetVersionExW) g_Win32.GetVersionExW(&version);
    const int windowsVersion = WindowsVersionCode(version);
    LogFormat(u"OS  Windows%s  ( Ver %d.%d  Build %d )", windowsVersion >= 268 ? u"10" : u"",
              static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
              static_cast<int>(version.dwBuildNumber));
    SYSTEM_INFO system{};
    if (g_Win32.GetSystemInfo) g_Win32.GetSystemInfo(&system);
    SetSystemFacts(windowsVersion, static_cast<int>(system.dwNumberOfProcessors));
    LogFormat(u"論理プロセッサの数 : %d", GetLogicalProcessorCount());

    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    char vendor[13] = {};
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
    }
    unsigned int features = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) features = edx;
    LogFormat(u"CPU名 : %S  動作速度 : %dMHz", vendor, static_cast<int>(QvGetProcessorMegahertz()));
    LogFormat(u"MMX : %s  SSE : %s  SSE2 : %s", (features & (1u << 23)) ? u"使用可能" : u"使用不可",
              (features & (1u << 25)) ? u"使用可能" : u"使用不可", (features & (1u << 26)) ? u"使用可能" : u"使用不可");
}
}  // namespace

// ============================================================================================
// shutdown
// ============================================================================================
void ReleaseSubsystems() {
    TerminateModelSystem();
    ReleaseOnScreenLog();
    TerminateFontManager();
    TerminateMovieSystem();
    TerminateGraphics();
    TerminateBaseImageTables();
    TerminateInput();
    EndSoundSystem();
    EndSoundDecoding();
    WindowShutdown();
    if (g_Win32.CoUninitialize) g_Win32.CoUninitialize();
}

namespace {
// Shutdown steps 2 to 5: release the subsystems, let the window go, unregister its class.
void ReleaseEverythingButTheLog() {
    ReleaseSubsystems();
    SetEngineInitialized(0);

    if (WindowNeedsFinalPumping()) {
        while (SystemPumpBody() == 0 && !GetWindowQuitState() && !IsMainWindowDestroyed()) {
        }
    }
    ForgetMainWindow();
}

// Shutdown step 6: directory, allocation report, log, heap, binding.
void FinalTeardown() {
    if (g_Win32.SetCurrentDirectoryW) g_Win32.SetCurrentDirectoryW(g_StartUpState.startDirectory);
    TerminateFileAccess();
    TerminateArchiveAccess();
    // The code-page tables live for the whole run; released before the report so that it
    // lists only what was really left behind.
    ReleaseCharCodeTables();
    DumpTrackedAllocations();
    CloseLogFile();
    TerminateTrackedMemory();
    UnbindWin32Functions();
}

int ShutdownBody() {
    if (!IsEngineInitialized()) return 0;
    BindWin32Functions();
    MarkWindowShutdownBegun();
    ReleaseEverythingButTheLog();
    FinalTeardown();
    return 0;
}

// ============================================================================================
// start-up
// ============================================================================================
// The failure message is written before the log is closed: a line written after closing would
// reopen the log and wipe the lines that explain the failure.
int StartUpFailed() {
    ReleaseEverythingButTheLog();
    LogUnindent();
    LogText(u"Qvoraの初期化処理失敗\n");
    SetEngineInitialising(0);
    FinalTeardown();
    return -1;
}

int StartUpBody() {
    if (IsEngineInitialized()) return 0;
    BindWin32Functions();
    ClearWindowQuit();
    SetEngineInitialising(1);
    ClearEngineEndRequest();

    SetDefaultCharFormats();
    InitializeCharModule();
    if (g_Win32.GetCurrentDirectoryW) g_Win32.GetCurrentDirectoryW(3072, g_StartUpState.startDirectory);
    OpenLogFile();
    LogText(u"Qvoraの初期化処理開始\n");
    LogIndent();

    if (!IsNoWindowMode()) {
        int desktopBits = GetDeviceBitsPerPixel();
        if ((desktopBits == 24 && IsWindowModeOn()) || GetScreenSettings().colorBits == 24) {
            LogText(u"Qvoraは２４ビットカラーモードに対応していません\n");
            LogUnindent();
            LogErrorCode(0x01010001, u"Qvoraの初期化処理失敗");
            SetEngineInitialising(0);
            return -1;
        }
    }

    // Every file the engine reads from here on goes through the stream table.
    InstallStreamFunctions(nullptr);
    if (InitializeFileAccess() != 0) return StartUpFailed();

    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    if (g_Win32.QueryPerformanceFrequency) g_Win32.QueryPerformanceFrequency(&frequency);
    ClockSetPerformanceFrequency(frequency.QuadPart);

    LogSystemInformation();
    if (g_Win32.CoInitializeEx) g_Win32.CoInitializeEx(nullptr, 0);

    if (WindowStartUp() != 0) return StartUpFailed();
    if (InitializeInput() != 0) return StartUpFailed();
    // A machine that cannot play sound still runs the program, silently.
    InitSoundDecoding();
    StartSoundSystem();
    InitializeBaseImageTables();
    if (InitializeGraphics() != 0) return StartUpFailed();
    InitializeMovieSystem();
    if (InitializeFontManager() != 0) return StartUpFailed();

    SetEngineInitialized(1);
    BringFullScreenWindowForward();
    ResetOnScreenLog(GetMainWindowHandle() != nullptr, IsGraphicsRunning());
    SelectDrawTarget(SCREEN_BACK);
    SelectDrawTarget(SCREEN_FRONT);
    if (InitializeModelSystem() != 0) return StartUpFailed();

    SetEngineInitialising(0);
    LogUnindent();
    LogText(u"Qvoraの初期化処理終了\n");
    return 0;
}
}  // namespace

// ============================================================================================
// the pump
// ============================================================================================
namespace {
void PerFrameSteps() {
    RunSoundFrameWork();
    if (!GetWindowQuitState()) ProcessMainThreadRequests();
    RefreshKeyboardState(0);
    TrackedMemoryTick();
}
}  // namespace

int SystemPumpBody() {
    if (g_StartUpState.reentryGuard) return 0;
    BindWin32Functions();
    // A window-mode toggle rebuilds graphics, which runs a pump pass of its own inside this one:
    // the outer pass must still count as inside the pump afterwards.
    int outerInPump = IsInsidePump();
    SetInsidePump(1);
    if (RunWindowMessagePasses() != 0) {
        SetInsidePump(outerInPump);
        return GetWindowQuitState() == 1 ? -1 : 0;
    }

    PerFrameSteps();
    SetInsidePump(outerInPump);
    return GetWindowQuitState() == 1 ? -1 : 0;
}

void SystemWaitWhileWindowInactive() {
    if (IsPresentingFrame() || !BeginInactiveWindowWait()) return;
    while (SystemPumpBody() == 0 && IsMainWindowInactive()) {
    }
}

// ============================================================================================
// public lifecycle calls
// ============================================================================================
int InitializeEngine() {
    RegisterUpwardCalls();
    if (IsEngineInitialized()) return 0;
    EnterEngineLock();
    int result = StartUpBody();
    LeaveEngineLock();
    return result;
}

int PumpWindowMessages() {
    RegisterUpwardCalls();
    EnterEngineLock();
    int result = SystemPumpBody();
    LeaveEngineLock();
    return result;
}

int ShutdownEngine() {
    RegisterUpwardCalls();
    if (!IsEngineInitialized()) return 0;
    EnterEngineLock();
    ShutdownBody();
    LeaveEngineLock();
    DestroyEngineLock();
    return 0;
}

void AbortWithError(const char16_t* message) {
    RegisterUpwardCalls();
    LogText(message ? message : u"");
    LogText(u"\n");
    ShutdownBody();
    DestroyEngineLock();
    ExitProcess(static_cast<UINT>(-1));
}

void AbortWithErrorFormat(const char16_t* format, ...) {
    char16_t message[1024];
    va_list args;
    va_start(args, format);
    FormatStringWideV(message, 1024, format, args);
    va_end(args);
    AbortWithError(message);
}
