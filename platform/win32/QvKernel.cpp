// kernel32 stand-in over POSIX: kernel objects behind HANDLEs, threads, events, time, memory.
#include "platform/win32/QvKernel.h"

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/win32/QvKernelObject.h"

// ============================================================================================
// kernel object table
// ============================================================================================
namespace {
// Gives Win32-style callers threads, events, waits, clocks, system facts, page memory and text
// conversion on top of POSIX and the C++ library. An event or thread is a reference-counted object
// whose address serves as its HANDLE; its constructor enters it in a global set, where
// CloseHandle, the waits and the event calls look it up. CloseHandle drops the creator's
// reference, while waits and running threads hold their own, so an object can outlive its handle.
// Page blocks have a separate side table, filled by VirtualAlloc and emptied by VirtualFree.
std::mutex g_objectsLock;
std::unordered_set<QvKernelObject*>& Objects() {
    // The set is allocated once and never deleted, so an object destroyed late in process exit,
    // after static destructors have begun, still finds it.
    static auto* objects = new std::unordered_set<QvKernelObject*>();
    return *objects;
}
// One code per thread, so a failure on one thread does not overwrite what another is about to
// read.
thread_local DWORD t_lastError = 0;
}  // namespace

QvKernelObject::QvKernelObject(Kind kind) : kind(kind) {
    std::lock_guard<std::mutex> lock(g_objectsLock);
    Objects().insert(this);
}

// Takes g_objectsLock, which is not recursive, so an object must not be deleted while that lock is
// held.
QvKernelObject::~QvKernelObject() {
    std::lock_guard<std::mutex> lock(g_objectsLock);
    Objects().erase(this);
}

// The set is searched by pointer value before anything is read through the pointer, so an unknown
// address is compared but not dereferenced. handleClosed hides an object that a wait or a running
// thread still keeps alive. No reference is added for the caller.
QvKernelObject* QvKernelObjectFromHandle(HANDLE handle, QvKernelObject::Kind kind) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return nullptr;
    std::lock_guard<std::mutex> lock(g_objectsLock);
    auto* object = static_cast<QvKernelObject*>(handle);
    if (!Objects().count(object) || object->handleClosed) return nullptr;
    if (kind != QvKernelObject::Kind::Any && object->kind != kind) return nullptr;
    return object;
}

BOOL CloseHandle(HANDLE handle) {
    QvKernelObject* object = QvKernelObjectFromHandle(handle, QvKernelObject::Kind::Any);
    if (!object) {
        t_lastError = 6;  // ERROR_INVALID_HANDLE
        return FALSE;
    }
    // When two closes have both passed the lookup, exchange lets just one of them go on to drop
    // the handle's reference.
    if (object->handleClosed.exchange(true)) {
        t_lastError = 6;
        return FALSE;
    }
    object->Close();
    // Closing the handle of a thread that still runs leaves the count at 1 or more, and the
    // deletion falls to whoever releases last.
    if (object->ReleaseReference()) delete object;
    return TRUE;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// ============================================================================================
// critical sections
// ============================================================================================
void InitializeCriticalSection(CRITICAL_SECTION* section) {
    // Recursive, so a thread already inside may enter again; it must then leave as often as it
    // entered. This call has to come before the first enter, which locks through impl.
    section->impl = new std::recursive_mutex();
}
void DeleteCriticalSection(CRITICAL_SECTION* section) {
    // No thread may still be inside the section here, since destroying a locked mutex is
    // undefined.
    delete static_cast<std::recursive_mutex*>(section->impl);
    section->impl = nullptr;
}
void EnterCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->impl)->lock();
}
void LeaveCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

// ============================================================================================
// events and waits
// ============================================================================================
namespace {
// A flag guarded by lock, with changed to wake the waiters. The flag persists, so a SetEvent that
// comes before the wait is not lost, but several sets before one wait merge into a single signal.
struct EventObject : QvKernelObject {
    std::mutex lock;
    std::condition_variable changed;
    bool manualReset;
    bool signalled;
    EventObject(bool manual, bool initial)
        : QvKernelObject(Kind::Event), manualReset(manual), signalled(initial) {}
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> guard(lock);
        auto ready = [&] { return signalled; };
        // INFINITE has to be split off, because as a plain number it would be a timeout of about
        // 49.7 days. A timeout of 0 takes the other branch and just polls the flag.
        if (milliseconds == INFINITE) {
            changed.wait(guard, ready);
        } else if (!changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        // The flag is cleared under the same lock that saw it set, so one SetEvent lets one waiter
        // through an auto-reset event. A manual-reset event stays set until ResetEvent.
        if (!manualReset) signalled = false;
        return WAIT_OBJECT_0;
    }
};
}  // namespace

// The name is ignored: two calls with the same name give two separate events.
HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    return new EventObject(manualReset != 0, initialState != 0);
}

BOOL SetEvent(HANDLE handle) {
    auto* event = static_cast<EventObject*>(QvKernelObjectFromHandle(handle, QvKernelObject::Kind::Event));
    if (!event) return FALSE;
    std::lock_guard<std::mutex> guard(event->lock);
    event->signalled = true;
    // One wakeup is enough for auto reset, since the first waiter through clears the flag; manual
    // reset has to release all of them.
    if (event->manualReset) event->changed.notify_all(); else event->changed.notify_one();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto* event = static_cast<EventObject*>(QvKernelObjectFromHandle(handle, QvKernelObject::Kind::Event));
    if (!event) return FALSE;
    std::lock_guard<std::mutex> guard(event->lock);
    // A waiter that was woken but has not yet retaken the lock finds the flag down and goes back
    // to sleep, so a set followed at once by a reset may release nobody.
    event->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    QvKernelObject* object = QvKernelObjectFromHandle(handle, QvKernelObject::Kind::Any);
    if (!object) return WAIT_FAILED;
    // Keeps the object alive through the wait when another thread closes the handle meanwhile; the
    // release below may then be the last one and delete it.
    object->AddReference();
    DWORD result = object->Wait(milliseconds);
    if (object->ReleaseReference()) delete object;
    return result;
}

// ============================================================================================
// threads
// ============================================================================================
namespace {
// lock guards suspendCount, finished and exitCode, while changed announces both a resume and the
// end of the thread. id, start and parameter are set before the thread starts and only read
// afterwards. finished is never cleared, so waits on an ended thread return at once, however many
// there are.
struct ThreadObject : QvKernelObject {
    std::mutex lock;
    std::condition_variable changed;
    int suspendCount = 0;   // > 0 holds the thread; < 0 is a resume that arrived before its suspend
    bool finished = false;
    DWORD exitCode = 259;   // STILL_ACTIVE
    DWORD id = 0;
    LPTHREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;
    ThreadObject() : QvKernelObject(Kind::Thread) {}
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> guard(lock);
        auto done = [&] { return finished; };
        if (milliseconds == INFINITE) {
            changed.wait(guard, done);
            return WAIT_OBJECT_0;
        }
        return changed.wait_for(guard, std::chrono::milliseconds(milliseconds), done) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // Blocks on the object's own lock, so the caller must not hold it. It is called by the thread
    // the object stands for, at its start and from SuspendThread, and ResumeThread wakes it.
    void HoldWhileSuspended() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return suspendCount <= 0; });
    }
};

std::atomic<DWORD> g_nextThreadId{1000};
thread_local ThreadObject* t_currentThread = nullptr;
thread_local DWORD t_threadId = 0;

// Carries the exit code from ExitThread up to the handler in CreateThread, so the stack unwinds
// and destructors run before the thread is marked finished.
struct ThreadExit { DWORD code; };
}  // namespace

DWORD GetCurrentThreadId() {
    // Threads not started by CreateThread get their number on first request, from the same
    // counter, so the two kinds do not collide; 0 means none assigned yet.
    if (t_threadId == 0) t_threadId = g_nextThreadId++;
    return t_threadId;
}

HANDLE CreateThread(void*, SIZE_T, LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags, DWORD* threadId) {
    auto* thread = new ThreadObject();
    thread->start = start;
    thread->parameter = parameter;
    // Assigned by the creator rather than the new thread, so it can be reported through threadId
    // without waiting for the thread to run.
    thread->id = g_nextThreadId++;
    thread->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    // Taken before the start, raising the count to 2: the thread may finish and release before
    // this function has returned the handle.
    thread->AddReference();  // the running thread's own reference
    try {
        std::thread([thread] {
            // Both thread-locals are set before the routine runs, so GetCurrentThread and
            // GetCurrentThreadId inside it agree with the handle and id the creator received.
            t_currentThread = thread;
            t_threadId = thread->id;
            // With CREATE_SUSPENDED the count is 1 and the thread stops here until ResumeThread
            // brings it to 0.
            thread->HoldWhileSuspended();
            DWORD code = 0;
            try {
                code = thread->start(thread->parameter);
            } catch (const ThreadExit& exit) {
                code = exit.code;
            }
            {
                // exitCode and finished change under one lock, so whoever has seen the thread
                // finish also reads its final code.
                std::lock_guard<std::mutex> guard(thread->lock);
                thread->exitCode = code;
                thread->finished = true;
            }
            // The notification must come before the release, because after that the object may
            // already be deleted by the handle's owner.
            thread->changed.notify_all();
            if (thread->ReleaseReference()) delete thread;
        }).detach();
    } catch (...) {
        // The std::thread constructor throws when no thread can be started. The caller has not
        // received the handle yet, so the object is deleted outright.
        thread->ReleaseReference();
        delete thread;
        t_lastError = 8;  // ERROR_NOT_ENOUGH_MEMORY
        return nullptr;
    }
    if (threadId) *threadId = thread->id;
    return thread;
}

DWORD ResumeThread(HANDLE handle) {
    auto* thread = static_cast<ThreadObject*>(QvKernelObjectFromHandle(handle, QvKernelObject::Kind::Thread));
    if (!thread) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> guard(thread->lock);
    // A thread created suspended has 1 here: the call returns 1 and lets it run. With 0 the count
    // drops to -1 and the call returns 0; the next SuspendThread raises it to 0 and does not
    // block.
    int previous = thread->suspendCount;
    // A resume that overtakes the thread's own suspend is kept, so the suspend then passes
    // straight through instead of holding the thread forever.
    thread->suspendCount--;
    // Threads waiting for the end share this condition variable with the held thread, so
    // notify_one could wake the wrong one.
    thread->changed.notify_all();
    return previous > 0 ? static_cast<DWORD>(previous) : 0;
}

DWORD SuspendThread(HANDLE handle) {
    // The calling thread can always suspend itself, as through a pseudo-handle, even when the
    // creator has already closed the real one.
    ThreadObject* thread = (t_currentThread && handle == t_currentThread) ? t_currentThread : nullptr;
    if (!thread) return 0xFFFFFFFFu;
    int previous;
    {
        // The inner scope gives the lock back before HoldWhileSuspended takes it again; the mutex
        // is not recursive, so keeping it would deadlock. A resume arriving in between is kept in
        // the count.
        std::lock_guard<std::mutex> guard(thread->lock);
        previous = thread->suspendCount++;
    }
    thread->HoldWhileSuspended();
    return previous > 0 ? static_cast<DWORD>(previous) : 0;
}

// Adds no reference, so the result needs no CloseHandle. It is null on a thread that CreateThread
// did not start, and SuspendThread then reports failure.
HANDLE GetCurrentThread() { return t_currentThread; }

BOOL SetThreadPriority(HANDLE, int) { return TRUE; }  // scheduling priority needs privileges here

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
    auto* thread = static_cast<ThreadObject*>(QvKernelObjectFromHandle(handle, QvKernelObject::Kind::Thread));
    if (!thread || !exitCode) return FALSE;
    // Gives 259 while the thread runs. A routine may also return 259 itself, so a wait is the sure
    // test for the end.
    std::lock_guard<std::mutex> guard(thread->lock);
    *exitCode = thread->exitCode;
    return TRUE;
}

// Needs a thread started by CreateThread, where the exception is caught; on another thread, with
// no handler of its own, it would end the process. A catch (...) inside the routine must rethrow
// it.
void ExitThread(DWORD exitCode) { throw ThreadExit{exitCode}; }

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        // Zero offers the processor to other ready threads without a timed sleep.
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void ExitProcess(UINT exitCode) {
    // _Exit runs no atexit handlers or static destructors and need not flush streams, so buffered
    // output has to be written first.
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(exitCode));
}

// ============================================================================================
// time
// ============================================================================================
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Counts nanoseconds, matching the fixed frequency below; the two must change together. 2 s
    // and 5 ns give 2000000005. The monotonic clock does not jump when the wall clock is set.
    count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

DWORD GetTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned
    // subtraction of two readings still gives the right interval across one wrap.
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
}

void GetLocalTime(SYSTEMTIME* time) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0, so both need an offset, while its weekday
    // already starts with Sunday as 0, as in SYSTEMTIME.
    time->wYear = static_cast<WORD>(local.tm_year + 1900);
    time->wMonth = static_cast<WORD>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time->wDay = static_cast<WORD>(local.tm_mday);
    time->wHour = static_cast<WORD>(local.tm_hour);
    time->wMinute = static_cast<WORD>(local.tm_min);
    time->wSecond = static_cast<WORD>(local.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

// ============================================================================================
// system information and memory
// ============================================================================================
void GetSystemInfo(SYSTEM_INFO* info) {
    // The fields not set below, such as the address limits and processor level, are reported as 0.
    std::memset(info, 0, sizeof(*info));
    info->wProcessorArchitecture = 9;  // x64
    info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    info->dwNumberOfProcessors = static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN));
    // One bit per processor: 8 give 0xFF. Shifting a 64-bit value by 64 is undefined, so from 64
    // processors on the mask is simply full.
    info->dwActiveProcessorMask = (info->dwNumberOfProcessors >= 64) ? ~uintptr_t(0)
                                  : ((uintptr_t(1) << info->dwNumberOfProcessors) - 1);
    info->dwAllocationGranularity = 65536;
    info->dwProcessorType = 8664;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return FALSE;
    // sysinfo counts in blocks of mem_unit bytes; a unit of 0 is taken as one byte, so the totals
    // do not all collapse to 0.
    ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
    status->ullTotalPhys = si.totalram * unit;
    status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
    status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
    status->ullAvailPageFile = (si.freeram + si.freeswap) * unit;
    status->ullTotalVirtual = 1ull << 47;
    status->ullAvailVirtual = 1ull << 47;
    status->ullAvailExtendedVirtual = 0;
    // With 16 GB in total and 4 GB available this is 100 - 25 = 75. The test avoids dividing by
    // zero.
    status->dwMemoryLoad = status->ullTotalPhys
        ? static_cast<DWORD>(100 - status->ullAvailPhys * 100 / status->ullTotalPhys) : 0;
    return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
    // The whole structure is written, so the caller must pass a full OSVERSIONINFOEXW, whatever
    // size it has stored in it.
    std::memset(info, 0, sizeof(*info));
    info->dwOSVersionInfoSize = sizeof(*info);
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwPlatformId = 2;  // NT
    utsname name;
    if (uname(&name) == 0) {
        // Use the kernel release's numbers as the build: "6.1.0" -> 60100.
        int major = 0, minor = 0, patch = 0;
        std::sscanf(name.release, "%d.%d.%d", &major, &minor, &patch);
        // Numbers the scan does not find stay 0. The remainder keeps a large patch out of the
        // minor digits: "5.15.123" gives 50000 + 1500 + 23 = 51523.
        info->dwBuildNumber = static_cast<DWORD>(major * 10000 + minor * 100 + patch % 100);
    }
    return TRUE;
}

void* VirtualAlloc(void* address, SIZE_T size, DWORD allocationType, DWORD) {
    // A request for a given address fails, so part of an earlier reservation cannot be committed
    // later; a plain reserve already yields usable pages.
    if (address || !(allocationType & (MEM_COMMIT | MEM_RESERVE)) || size == 0) return nullptr;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (allocationType & MEM_LARGE_PAGES) madvise(block, size, MADV_HUGEPAGE);
    // Remember the size in front of nothing: munmap needs it, so keep a side table.
    QvRememberMapping(block, size);
    return block;
}

void FlushProcessWriteBuffers() {
    // The kernel's expedited process barrier; where it is missing, changing the protection of a
    // touched page has the same effect, because every processor that may cache the page's
    // mapping has to be interrupted to drop it.
    static const bool expedited =
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    // The expedited command works only after the process has registered, which the static does
    // once. If either call fails, the page method below takes over.
    if (expedited && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
    static std::mutex lock;
    static void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    // Without the lock a second caller could set the page to PROT_NONE between this thread's
    // mprotect and its write, and the write would fault.
    std::lock_guard<std::mutex> guard(lock);
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    static_cast<volatile char*>(page)[0] = 1;
    mprotect(page, 4096, PROT_NONE);
}

BOOL VirtualFree(void* address, SIZE_T, DWORD freeType) {
    // Without MEM_RELEASE the pages stay mapped with their contents, and the call still reports
    // success.
    if (!(freeType & MEM_RELEASE)) return TRUE;
    // The entry goes before the unmapping: once unmapped, the address may be given to another
    // thread's VirtualAlloc, whose new entry would then be the one erased. An address that is not
    // the start of a recorded block gives 0.
    size_t size = QvForgetMapping(address);
    if (size == 0) return FALSE;
    return munmap(address, size) == 0 ? TRUE : FALSE;
}

// ============================================================================================
// current directory, debugger output, helpers
// ============================================================================================
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    char path[4096];
    if (!getcwd(path, sizeof(path))) return 0;
    char16_t wide[4096];
    size_t length = QvUtf8ToUtf16(path, wide, 4096);
    // The needed size includes the terminator but the success value does not: "/tmp" asks for 5
    // and returns 4.
    if (!buffer || bufferLength <= length) return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, wide, (length + 1) * sizeof(char16_t));
    return static_cast<DWORD>(length);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    if (!path) return FALSE;
    char narrow[4096];
    QvUtf16ToUtf8(path, narrow, sizeof(narrow));
    // Replacing single bytes after the conversion is sound, because a UTF-8 multi-byte sequence
    // never contains the backslash byte.
    for (char* c = narrow; *c; ++c) if (*c == '\\') *c = '/';
    return chdir(narrow) == 0 ? TRUE : FALSE;
}

HMODULE GetModuleHandleW(LPCWSTR) {
    // The variable's address is just a distinct non-null token; the name is ignored, so every call
    // returns the same one.
    static int processModule;
    return reinterpret_cast<HMODULE>(&processModule);
}

namespace {
bool DebugOutputWanted() {
    // The variable is read once, on first use, so later changes have no effect. Only its first
    // character counts.
    static const bool wanted = [] {
        const char* value = std::getenv("QV_DEBUG_OUTPUT");
        return value && value[0] == '1';
    }();
    return wanted;
}
}  // namespace

void OutputDebugStringW(LPCWSTR text) {
    if (!text || !DebugOutputWanted()) return;
    std::string narrow = QvUtf8Text(text);
    std::fwrite(narrow.data(), 1, narrow.size(), stderr);
}

void OutputDebugStringA(LPCSTR text) {
    if (text && DebugOutputWanted()) std::fputs(text, stderr);
}

// Rounds to nearest, halves away from zero, by adding half the divisor to the magnitude: 7 * 1 / 2
// becomes (7 + 1) / 2 = 4, and -7 gives -4. The product is formed in 64 bits and cannot overflow.
// -1 reports a zero denominator or a result outside int, but can also be a real result.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(number) * numerator;
    // Widened before the negation, since the lowest int has no positive counterpart in 32 bits.
    int64_t half = (denominator > 0 ? denominator : -static_cast<int64_t>(denominator)) / 2;
    bool negative = (product < 0) != (denominator < 0);
    int64_t magnitude = (product < 0 ? -product : product) + half;
    int64_t result = magnitude / (denominator > 0 ? denominator : -static_cast<int64_t>(denominator));
    if (negative) result = -result;
    if (result > INT32_MAX || result < INT32_MIN) return -1;
    return static_cast<int>(result);
}

size_t QvUtf16ToUtf8(const char16_t* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    size_t used = 0;
    for (size_t i = 0; text && text[i]; ++i) {
        uint32_t c = text[i];
        // Looking one unit ahead stays within the text, as that unit is at worst the terminator.
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form and becomes the replacement
            // character.
            c = 0xFFFD;
        }
        char bytes[4];
        size_t n;
        if (c < 0x80) { bytes[0] = static_cast<char>(c); n = 1; }
        else if (c < 0x800) { bytes[0] = static_cast<char>(0xC0 | (c >> 6)); bytes[1] = static_cast<char>(0x80 | (c & 0x3F)); n = 2; }
        else if (c < 0x10000) { bytes[0] = static_cast<char>(0xE0 | (c >> 12)); bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F)); bytes[2] = static_cast<char>(0x80 | (c & 0x3F)); n = 3; }
        else { bytes[0] = static_cast<char>(0xF0 | (c >> 18)); bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F)); bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F)); bytes[3] = static_cast<char>(0x80 | (c & 0x3F)); n = 4; }
        // Leaves room for the terminator and stops between characters, so shortened output does
        // not end in half a sequence.
        if (used + n >= outSize) break;
        std::memcpy(out + used, bytes, n);
        used += n;
    }
    out[used] = '\0';
    return used;
}

std::string QvUtf8Text(const char16_t* text) {
    if (!text) return std::string();
    // Three bytes per unit is the worst case, because a surrogate pair needs four for two units;
    // nothing is cut off.
    std::string out(std::char_traits<char16_t>::length(text) * 3 + 1, '\0');
    out.resize(QvUtf16ToUtf8(text, out.data(), out.size()));
    return out;
}

size_t QvUtf8ToUtf16(const char* text, char16_t* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    size_t used = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        uint32_t c;
        int extra;
        if (*s < 0x80) { c = *s; extra = 0; }
        else if ((*s & 0xE0) == 0xC0) { c = *s & 0x1F; extra = 1; }
        else if ((*s & 0xF0) == 0xE0) { c = *s & 0x0F; extra = 2; }
        else if ((*s & 0xF8) == 0xF0) { c = *s & 0x07; extra = 3; }
        else { c = 0xFFFD; extra = 0; }
        ++s;
        for (int k = 0; k < extra; ++k) {
            // The offending byte is not consumed and is decoded afresh: E2 41 gives U+FFFD and
            // then "A". The terminator fails this test too, so a cut-off sequence does not run
            // past the end.
            if ((*s & 0xC0) != 0x80) { c = 0xFFFD; break; }
            c = (c << 6) | (*s++ & 0x3F);
        }
        size_t need = c >= 0x10000 ? 2 : 1;
        // A surrogate pair is written whole or not at all, with one unit kept for the terminator.
        if (used + need >= outSize) break;
        if (c >= 0x10000) {
            c -= 0x10000;
            out[used++] = static_cast<char16_t>(0xD800 + (c >> 10));
            out[used++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out[used++] = static_cast<char16_t>(c);
        }
    }
    out[used] = 0;
    return used;
}

// ============================================================================================
// VirtualAlloc side table
// ============================================================================================
#include <unordered_map>
namespace {
std::mutex g_mappingsLock;
std::unordered_map<void*, size_t>& Mappings() {
    // Never deleted, so blocks can still be released while static objects are being destroyed.
    static auto* mappings = new std::unordered_map<void*, size_t>();
    return *mappings;
}
}  // namespace

void QvRememberMapping(void* block, size_t size) {
    std::lock_guard<std::mutex> guard(g_mappingsLock);
    Mappings()[block] = size;
}

size_t QvForgetMapping(void* block) {
    std::lock_guard<std::mutex> guard(g_mappingsLock);
    auto found = Mappings().find(block);
    // 0 can stand for "not found" because VirtualAlloc refuses empty blocks and so records none.
    if (found == Mappings().end()) return 0;
    size_t size = found->second;
    Mappings().erase(found);
    return size;
}

DWORD QvGetProcessorMegahertz() {
    FILE* info = std::fopen("/proc/cpuinfo", "r");
    if (!info) return 0;
    char line[256];
    double mhz = 0;
    while (std::fgets(line, sizeof(line), info)) {
        // The first matching line speaks for all processors. Without one the result stays 0, and
        // the fraction is cut: 2999.98 gives 2999.
        if (std::strncmp(line, "cpu MHz", 7) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon) mhz = std::atof(colon + 1);
            break;
        }
    }
    std::fclose(info);
    return static_cast<DWORD>(mhz);
}
