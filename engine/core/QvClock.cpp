// Millisecond and high-resolution clocks with exact scaling.
#include "engine/core/QvClock.h"

#include "engine/core/QvWin32Binding.h"

namespace {
struct ClockState {
    // Set through ClockSetPerformanceFrequency, in ticks per second; while it is 0 the counter is
    // not read and the millisecond timer stands in.
    int64_t frequency;  // 0 = no performance counter
};
ClockState g_ClockState;

// value * multiplier / divisor, truncated, exact for every 64-bit input.
int64_t ScaleExact(int64_t value, int64_t multiplier, int64_t divisor) {
    // With no frequency set, the tick-to-time conversions end here and give 0 instead of dividing
    // by zero.
    if (divisor <= 0) return 0;
    // Widening before multiplying matters: at 10 MHz, ticks times 1000000 would overflow 64 bits
    // after about 10.7 days of counting.
    __int128 product = static_cast<__int128>(value) * multiplier;
    return static_cast<int64_t>(product / divisor);
}
}  // namespace

void ClockSetPerformanceFrequency(int64_t frequency) { g_ClockState.frequency = frequency; }
int64_t ClockGetPerformanceFrequency() { return g_ClockState.frequency; }

int GetMillisecondCount() {
    BindWin32Functions();
    if (!g_Win32.timeGetTime) return -1;
    // Dropping the top bit keeps the result non-negative, so -1 stays distinct; the value wraps to
    // 0 after about 24.8 days.
    return static_cast<int>(g_Win32.timeGetTime() & 0x7FFFFFFF);
}

int64_t GetSystemPerformanceCount() {
    BindWin32Functions();
    if (g_ClockState.frequency && g_Win32.QueryPerformanceCounter) {
        LARGE_INTEGER count;
        g_Win32.QueryPerformanceCounter(&count);
        return count.QuadPart;
    }
    return GetMillisecondCount();
}

int64_t GetMicrosecondCount() {
    BindWin32Functions();
    if (g_ClockState.frequency && g_Win32.QueryPerformanceCounter) {
        LARGE_INTEGER count;
        g_Win32.QueryPerformanceCounter(&count);
        // At 10 MHz, 25 ticks give 25000000 / 10000000, truncated to 2 microseconds.
        return ScaleExact(count.QuadPart, 1000000, g_ClockState.frequency);
    }
    return static_cast<int64_t>(GetMillisecondCount()) * 1000;
}

int64_t MillisecondsToPerformanceCount(int64_t milliseconds) {
    return ScaleExact(milliseconds, g_ClockState.frequency, 1000);
}

int64_t PerformanceCountToMicroseconds(int64_t count) {
    // Below 2^40 the 64-bit product cannot overflow for any realistic frequency divisor.
    if (count >= 0 && count < (int64_t(1) << 40) && g_ClockState.frequency > 0)
        return count * 1000000 / g_ClockState.frequency;
    return ScaleExact(count, 1000000, g_ClockState.frequency);
}

int64_t PerformanceCountToNanoseconds(int64_t count) {
    // The limit is lower than for microseconds because the factor is larger: 2^32 * 10^9 is about
    // 4.3e18, below the 64-bit maximum of about 9.2e18.
    if (count >= 0 && count < (int64_t(1) << 32) && g_ClockState.frequency > 0)
        return count * 1000000000 / g_ClockState.frequency;
    return ScaleExact(count, 1000000000, g_ClockState.frequency);
}

int GetLocalDateTime(DateData* date) {
    BindWin32Functions();
    // Zeroed first, so every field reads 0 if GetLocalTime is not bound.
    SYSTEMTIME now{};
    if (g_Win32.GetLocalTime) g_Win32.GetLocalTime(&now);
    date->year = now.wYear;
    date->month = now.wMonth;
    date->day = now.wDay;
    date->hour = now.wHour;
    date->minute = now.wMinute;
    date->second = now.wSecond;
    return 0;
}
