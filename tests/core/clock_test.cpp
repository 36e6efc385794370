// Exact scaling of the performance counter.
#include <gtest/gtest.h>

#include "engine/core/QvClock.h"

namespace {

// The 128-bit product keeps value * multiplier exact: 2^52 * 1000000 is about 4.5e21, past the
// 64-bit limit of 9.2e18. Division truncates, and a quotient too big for 64 bits is cut to its low
// 64 bits by the cast.
int64_t Exact(int64_t value, int64_t multiplier, int64_t divisor) {
    return static_cast<int64_t>(static_cast<__int128>(value) * multiplier / divisor);
}

class ClockScaling : public ::testing::TestWithParam<int64_t> {
protected:
    void SetUp() override {
        // The frequency is shared by the whole process, so the old value is kept and TearDown puts
        // it back for the tests that read the real clock.
        saved_ = ClockGetPerformanceFrequency();
        ClockSetPerformanceFrequency(GetParam());
    }
    void TearDown() override { ClockSetPerformanceFrequency(saved_); }
    int64_t saved_ = 0;
};

TEST_P(ClockScaling, ExactAroundTheOverflowThresholds) {
    const int64_t frequency = GetParam();
    const int64_t around[] = {int64_t(1) << 32, int64_t(1) << 40, int64_t(1) << 52, INT64_MAX / 2};
    for (int64_t centre : around) {
        for (int64_t delta = -3; delta <= 3; ++delta) {
            int64_t count = centre + delta;
            EXPECT_EQ(PerformanceCountToMicroseconds(count), Exact(count, 1000000, frequency)) << count;
            EXPECT_EQ(PerformanceCountToNanoseconds(count), Exact(count, 1000000000, frequency)) << count;
        }
    }
    // At 3579545 Hz this is 5369317.5 counts, expected as 5369317.
    EXPECT_EQ(MillisecondsToPerformanceCount(1500), Exact(1500, frequency, 1000));
    EXPECT_EQ(MillisecondsToPerformanceCount(int64_t(1) << 50), Exact(int64_t(1) << 50, frequency, 1000));
}

INSTANTIATE_TEST_SUITE_P(Frequencies, ClockScaling, ::testing::Values(1000000000LL, 3579545LL, 10000000LL, 2933437LL));

TEST(Clock, MillisecondsAreThirtyOneBitsAndAdvance) {
    int first = GetMillisecondCount();
    ASSERT_GE(first, 0);
    int64_t microFirst = GetMicrosecondCount();
    struct timespec pause { 0, 20 * 1000000 };
    nanosleep(&pause, nullptr);
    // Only a lower bound is checked, 5 ms under the 20 ms pause, since a busy machine may sleep
    // longer.
    EXPECT_GE(GetMillisecondCount() - first, 15);
    EXPECT_GE(GetMicrosecondCount() - microFirst, 15000);
}

TEST(Clock, LocalDateIsPlausible) {
    DateData date{};
    EXPECT_EQ(GetLocalDateTime(&date), 0);
    EXPECT_GE(date.year, 2024);
    EXPECT_GE(date.month, 1);
    EXPECT_LE(date.month, 12);
    EXPECT_GE(date.day, 1);
    EXPECT_LE(date.day, 31);
}

}  // namespace
