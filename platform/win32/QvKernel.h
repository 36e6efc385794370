// kernel32-shaped services: threads, events, critical sections, time, memory, system
// information, the current directory and debugger output.
#pragma once
#include <string>

#include "platform/win32/QvWinTypes.h"

// ---- critical sections (recursive) ----
struct CRITICAL_SECTION { void* impl; };
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// ---- events and waits ----
// Returns an event handle (manual or automatic reset), or null.
HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
// Waits for an event or a thread; returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Closes any kernel handle (event, thread, file, serial port). Returns FALSE for a bad handle.
BOOL CloseHandle(HANDLE handle);

// ---- threads ----
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
#define CREATE_SUSPENDED 0x4u
// Starts a thread (held before its first instruction when CREATE_SUSPENDED); returns its handle.
HANDLE CreateThread(void* security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId);
// Returns the previous suspend count, or 0xFFFFFFFF for a bad handle.
DWORD ResumeThread(HANDLE thread);
// Suspends a thread; only the calling thread can suspend itself on this platform.
DWORD SuspendThread(HANDLE thread);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
BOOL SetThreadPriority(HANDLE thread, int priority);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
void ExitThread(DWORD exitCode);
void Sleep(DWORD milliseconds);
[[noreturn]] void ExitProcess(UINT exitCode);

// ---- time ----
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD GetTickCount();
struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* time);

// ---- system information and memory ----
struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    uintptr_t dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
void GetSystemInfo(SYSTEM_INFO* info);
struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys, ullAvailPhys, ullTotalPageFile, ullAvailPageFile;
    ULONGLONG ullTotalVirtual, ullAvailVirtual, ullAvailExtendedVirtual;
};
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor, wServicePackMinor, wSuiteMask;
    BYTE wProductType, wReserved;
};
// Describes this platform as Windows 10 (10.0) with the kernel's release as build number.
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_RELEASE 0x8000u
#define MEM_LARGE_PAGES 0x20000000u
#define PAGE_READWRITE 0x04u
// Page-granular memory straight from the system; returns null on failure. MEM_LARGE_PAGES asks
// for the system's large pages where it grants them on request (a hint here, never a failure).
void* VirtualAlloc(void* address, SIZE_T size, DWORD allocationType, DWORD protect);
// Releases a whole VirtualAlloc block (MEM_RELEASE with size 0).
BOOL VirtualFree(void* address, SIZE_T size, DWORD freeType);
// Makes every processor running a thread of this process drain its write queue (a full memory
// barrier on each of them), so that one thread can order itself against others that use no
// barriers of their own.
void FlushProcessWriteBuffers();

// ---- current directory, modules, debugger output, errors ----
// Returns the length written (without terminator), or the size needed when the buffer is too small.
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);
HMODULE GetModuleHandleW(LPCWSTR name);
// Debugger output: written to standard error only when QV_DEBUG_OUTPUT is set to 1.
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
DWORD GetLastError();
void SetLastError(DWORD error);
int MulDiv(int number, int numerator, int denominator);

// ---- run-time library binding ----
// Finds a built-in platform library by name; null (and last error 126) when it is missing.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR functionName);
BOOL FreeLibrary(HMODULE module);

// UTF-16 <-> UTF-8 helpers for the platform's own boundaries (the OS speaks UTF-8).
// Both always terminate the output when size > 0 and return the length written.
size_t QvUtf16ToUtf8(const char16_t* text, char* out, size_t outSize);
size_t QvUtf8ToUtf16(const char* text, char16_t* out, size_t outSize);
// The UTF-8 form of a whole UTF-16 text ("" for null), for handing to the operating system.
std::string QvUtf8Text(const char16_t* text);

// Nominal processor speed in MHz (0 when unknown).
DWORD QvGetProcessorMegahertz();
