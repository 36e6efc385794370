// The Windows-shaped stand-ins the engine relies on: library binding, kernel objects and the
// serial port's time-out rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/QvFiles.h"
#include "platform/win32/QvHalfFloat.h"
#include "platform/win32/QvKernel.h"
#include "platform/win32/QvUser32.h"

namespace {

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// wait.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// ---- library binding ----
TEST(LibraryRegistry, FindsLibrariesAndFunctionsByName) {
    HMODULE user32 = LoadLibraryW(u"user32.dll");
    ASSERT_NE(user32, nullptr);
    // GetProcAddress yields a generic function pointer, so both sides are cast to void* to compare
    // addresses: the lookup has to return the very function linked into this program.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(user32, "PeekMessageW")), reinterpret_cast<void*>(&PeekMessageW));
    EXPECT_EQ(GetProcAddress(user32, "NoSuchFunction"), nullptr);
    // Read straight after the failed lookup, since a later call may overwrite the last error. 127
    // is ERROR_PROC_NOT_FOUND; the 126 further down is ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetLastError(), 127u);
    FreeLibrary(user32);
    HMODULE upper = LoadLibraryA("WINMM");  // case and extension do not matter
    EXPECT_NE(upper, nullptr);
    FreeLibrary(upper);
    EXPECT_EQ(LoadLibraryW(u"nosuch.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
}

TEST(LibraryRegistry, MissingSwitchHidesALibrary) {
    // The list mixes case, leaves the extension off one entry and has a space after the comma, so
    // its entries must match as loosely as the names given to LoadLibrary.
    setenv("QV_MISSING_LIBRARIES", "shcore.dll, WINMM", 1);
    EXPECT_EQ(LoadLibraryW(u"shcore.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(u"winmm.dll"), nullptr);
    HMODULE user32 = LoadLibraryW(u"user32.dll");
    EXPECT_NE(user32, nullptr);
    FreeLibrary(user32);
    // The variable belongs to the whole process and would hide these libraries from later tests.
    // Loading shcore afterwards also shows that the earlier refusal is not remembered.
    unsetenv("QV_MISSING_LIBRARIES");
    HMODULE shcore = LoadLibraryW(u"shcore.dll");
    EXPECT_NE(shcore, nullptr);
    FreeLibrary(shcore);
}

// ---- kernel objects ----
TEST(Kernel, SuspendedThreadStartsOnResume) {
    // Static because a lambda passed as a plain function pointer cannot capture. The initialiser
    // runs only once per process, hence the separate reset for repeated runs.
    static std::atomic<int> ran{0};
    ran = 0;
    HANDLE thread = CreateThread(nullptr, 0, [](void*) -> DWORD { ran = 1; return 7; }, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // The 50 ms give a thread that ignored CREATE_SUSPENDED time to run and set the flag.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    // ResumeThread returns the suspend count from before the call: 1 drops to 0 and the thread
    // starts.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(CloseHandle(thread));  // already closed
}

TEST(Kernel, EventsResetManuallyOrAutomatically) {
    // The second argument selects manual reset and the third the initial state, so this event
    // starts unsignalled and the automatic one starts signalled.
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    // A manual-reset event stays signalled after a wait, whereas the first successful wait on the
    // automatic one consumes its signal and the second times out.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    CloseHandle(manual);
    CloseHandle(automatic);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(nullptr));
}

TEST(Kernel, MulDivRoundsHalfAwayFromZero) {
    EXPECT_EQ(MulDiv(10, 3, 4), 8);    // 7.5
    EXPECT_EQ(MulDiv(-10, 3, 4), -8);
    EXPECT_EQ(MulDiv(7, 1, 2), 4);
    EXPECT_EQ(MulDiv(5, 1, 0), -1);
    // 2147483647 * 2 = 4294967294 does not fit a signed 32-bit result, so it gives -1, the same
    // value as a zero divisor.
    EXPECT_EQ(MulDiv(0x7FFFFFFF, 2, 1), -1);  // overflow
}

TEST(Kernel, VirtualMemoryRoundTrip) {
    void* block = VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(block, nullptr);
    // Writes to the whole mebibyte, so that a page reserved but not committed would fault here.
    std::memset(block, 0xAB, 1 << 20);
    // MEM_RELEASE takes a size of 0 and gives back the entire reservation, which is why a second
    // release has nothing to find.
    EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(block, 0, MEM_RELEASE));
}

// ---- serial ports ----
TEST(SerialPath, DeviceNames) {
    struct Case {
        const char* name;
        const char* path;  // null: refused
    };
    // COM numbers start at 1 and ttyS numbers at 0, so COM19 becomes ttyS18 and COM0 has no
    // counterpart. Trailing characters after the number refuse the name instead of being dropped.
    const Case cases[] = {{"COM1", "/dev/ttyS0"}, {"COM19", "/dev/ttyS18"}, {"com3", "/dev/ttyS2"},
                          {"ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/7", "/dev/pts/7"}, {"COM0", nullptr},
                          {"COM3x", nullptr}, {"../etc/passwd", "../etc/passwd"}, {"..", nullptr}, {"", nullptr}};
    for (const Case& c : cases) {
        char path[64];
        bool ok = QvSerialDevicePath(c.name, path, sizeof(path));
        if (c.path) {
            EXPECT_TRUE(ok) << c.name;
            // The buffer is compared only after success, as it is not initialised beforehand.
            if (ok) {
                EXPECT_STREQ(path, c.path) << c.name;
            }
        } else {
            EXPECT_FALSE(ok) << c.name;
        }
    }
}

// A pseudo-terminal pair: the test writes on `master`, the port is opened on the slave.
struct PseudoTerminal {
    int master = -1;
    std::string slave;
    // The slave can be opened only after grantpt and unlockpt. Raw mode turns off echo, line
    // buffering and character translation, which would otherwise hold bytes back until a newline
    // or alter them. ptsname returns a static buffer, so the name is copied into the string.
    PseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        termios settings;
        tcgetattr(master, &settings);
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
        slave = ptsname(master);
    }
    ~PseudoTerminal() { close(master); }
};

// Returns INVALID_HANDLE_VALUE if the port cannot be opened, which callers assert on. A refused
// setting is recorded as a test failure, but the handle is still returned.
HANDLE OpenPort(const std::string& path, DWORD readTotal) {
    HANDLE port = CreateFileA(("\\\\.\\" + path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return port;
    DCB dcb{};
    // Fills the block first, so that the fields not set below keep the port's current values.
    GetCommState(port, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    EXPECT_TRUE(SetCommState(port, &dcb));
    // The read limit is a constant with a zero per-byte multiplier, so with readTotal 100 a
    // request for 75 bytes waits no longer than one for a single byte. Writes get a constant 100
    // ms.
    COMMTIMEOUTS timeouts{0, 0, readTotal, 0, 100};
    EXPECT_TRUE(SetCommTimeouts(port, &timeouts));
    return port;
}

TEST(SerialPort, ReadReturnsEverythingOrWhatCameWithinTheTimeOut) {
    PseudoTerminal pty;
    HANDLE port = OpenPort(pty.slave, 100);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char buffer[80];
    DWORD read = 0;

    // All requested bytes already there: returns at once.
    ASSERT_EQ(write(pty.master, "0123456789", 10), 10);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(port, buffer, 10, &read, nullptr));
    EXPECT_EQ(read, 10u);
    // The bound lies well below the 100 ms time-out, so a read that waited it out would fail.
    EXPECT_LT(MillisecondsSince(start), 50.0);

    // Bytes trickling in: gathered until the count is reached.
    std::thread writer([&] {
        // Five writes of two bytes make up the 10 requested in roughly 50 ms, inside the 100 ms
        // limit. A read that returned on the first arrival would report only 2.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)!write(pty.master, "ab", 2);
        }
    });
    EXPECT_TRUE(ReadFile(port, buffer, 10, &read, nullptr));
    writer.join();
    EXPECT_EQ(read, 10u);

    // Fewer bytes than asked for: returned after the total time-out, with what came.
    ASSERT_EQ(write(pty.master, "xyz", 3), 3);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(port, buffer, 75, &read, nullptr));
    double waited = MillisecondsSince(start);
    EXPECT_EQ(read, 3u);
    // The lower bound allows for a slightly early timer, the upper one for a busy machine.
    EXPECT_GE(waited, 95.0);
    EXPECT_LT(waited, 600.0);

    // Nothing at all: no bytes, still a successful read.
    EXPECT_TRUE(ReadFile(port, buffer, 1, &read, nullptr));
    // The count still held 3 from the previous read, so this also shows that an empty read resets
    // it.
    EXPECT_EQ(read, 0u);
    CloseHandle(port);
}

TEST(SerialPort, WritesReachTheOtherEnd) {
    PseudoTerminal pty;
    HANDLE port = OpenPort(pty.slave, 100);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(port, "D", 1, &written, nullptr));
    EXPECT_EQ(written, 1u);
    char got = 0;
    // This is the POSIX call on the master end; it blocks until a byte arrives.
    ASSERT_EQ(read(pty.master, &got, 1), 1);
    EXPECT_EQ(got, 'D');
    CloseHandle(port);
}

TEST(SerialPort, BadHandlesAndSettingsAreRefused) {
    DWORD count = 0;
    char byte;
    EXPECT_FALSE(ReadFile(nullptr, &byte, 1, &count, nullptr));
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(nullptr, &dcb));
    PseudoTerminal pty;
    HANDLE port = OpenPort(pty.slave, 100);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    GetCommState(port, &dcb);
    dcb.BaudRate = 123;  // no such rate
    EXPECT_FALSE(SetCommState(port, &dcb));
    // Restores a valid rate, so that the next refusal can only come from the byte size.
    dcb.BaudRate = 115200;
    dcb.ByteSize = 9;
    EXPECT_FALSE(SetCommState(port, &dcb));
    CloseHandle(port);
}

}  // namespace

namespace {
TEST(LibraryRegistry, GraphicsLibrariesAreBuiltIn) {
    for (const char16_t* name : {u"d3d11.dll", u"dxgi.dll"}) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        FreeLibrary(module);
    }
    HMODULE d3d11 = LoadLibraryW(u"d3d11.dll");
    EXPECT_NE(GetProcAddress(d3d11, "D3D11CreateDevice"), nullptr);
    FreeLibrary(d3d11);
    HMODULE dxgi = LoadLibraryW(u"dxgi.dll");
    EXPECT_NE(GetProcAddress(dxgi, "CreateDXGIFactory1"), nullptr);
    FreeLibrary(dxgi);
}
}  // namespace

// The one half-float converter: exact decoding of every class, nearest-even and truncating
// encoding.
TEST(HalfFloat, DecodesEveryClassAndEncodesBothWays) {
    struct Case {
        uint16_t half;
        float value;
    };
    // Covers one, a negative, the largest finite half, the smallest and largest subnormals (1 and
    // 1023 steps of 2^-24) and the smallest normal, 2^-14. Each is exact in both formats, so plain
    // equality holds in both directions.
    const Case exact[] = {{0x3C00, 1.0f}, {0xC000, -2.0f}, {0x7BFF, 65504.0f}, {0x0001, 5.9604645e-8f},
                          {0x03FF, 6.0975552e-5f}, {0x0400, 6.1035156e-5f}};
    for (const Case& c : exact) {
        EXPECT_EQ(QvHalfToFloat(c.half), c.value) << std::hex << c.half;
        EXPECT_EQ(QvFloatToHalf(c.value), c.half) << c.value;
    }
    EXPECT_TRUE(std::isinf(QvHalfToFloat(0x7C00)));
    EXPECT_TRUE(std::isnan(QvHalfToFloat(0x7E00)));
    // Halves near 1 are 2^-10 apart, and this value is 1 + 2^-11, midway between 0x3C00 and
    // 0x3C01.
    EXPECT_EQ(QvFloatToHalf(1.00048828125f), 0x3C00);     // a tie goes to the even half
    // 1 + 3 * 2^-11 lies midway between 0x3C01 and 0x3C02, so here the even neighbour is the upper
    // one, while truncation keeps the lower.
    EXPECT_EQ(QvFloatToHalf(1.00146484375f), 0x3C02);
    EXPECT_EQ(QvFloatToHalfTruncated(1.00146484375f), 0x3C01);
    // 1e-6 is about 16.8 steps of 2^-24, so a subnormal half could hold 16 of them; the truncating
    // encoder gives zero instead.
    EXPECT_EQ(QvFloatToHalfTruncated(1e-6f), 0);
    // Beyond the largest finite half, 65504, the rounding encoder gives infinity.
    EXPECT_EQ(QvFloatToHalf(100000.0f), 0x7C00);
}
