// The engine's clocks.
#pragma once
#include <cstdint>

struct DateData {
    int year, month, day, hour, minute, second;
};

// Milliseconds of the multimedia timer masked to 31 bits; -1 when the timer is missing.
int GetMillisecondCount();
// Microseconds from the performance counter (milliseconds x 1000 without one).
int64_t GetMicrosecondCount();
// The raw performance counter, or the millisecond timer without one.
int64_t GetSystemPerformanceCount();
// Exact integer scaling between milliseconds, counter ticks, microseconds and nanoseconds,
// truncated; 128-bit intermediates wherever the 64-bit product could overflow.
int64_t MillisecondsToPerformanceCount(int64_t milliseconds);
int64_t PerformanceCountToMicroseconds(int64_t count);
int64_t PerformanceCountToNanoseconds(int64_t count);
// Fills a DateData from the local time; returns 0.
int GetLocalDateTime(DateData* date);

// Performance counter set-up (start-up and the window's timer check).
void ClockSetPerformanceFrequency(int64_t frequency);
int64_t ClockGetPerformanceFrequency();
