// Link statistics: counting poll outcomes and answer times, and reporting them.
#include "app/QvViewerStats.h"

#include <cmath>

namespace {
// Counts how polls of the device end and how long answers take, and turns both into text.
// CountPoll adds each poll to the running totals and to a window of at least one second; when the
// window closes, its rates are frozen for FormatLinkLine. Answer times go into a histogram, from
// which AnswerPercentile reads the median and p99 without storing single times.
// ResetLinkStatistics has to come first, since it sizes the histogram.
constexpr long long kBucketMicroseconds = 10;
constexpr size_t kBucketCount = 100001;  // 0 .. 1 s, the last one holding everything longer
constexpr double kWindowSeconds = 1.0;

bool IsInvalidOutcome(int outcome) { return outcome > POLL_VALID && outcome < POLL_OUTCOME_COUNT; }
}  // namespace

void ResetLinkStatistics(LinkStatistics* stats, double nowSeconds) {
    for (long& count : stats->outcomes) count = 0;
    stats->answerBuckets.assign(kBucketCount, 0);
    stats->answers = 0;
    // -1 stands for "no time yet", so that a first answer of 0 microseconds still becomes the
    // maximum.
    stats->maxAnswerMicroseconds = -1;
    stats->windowStartSeconds = nowSeconds;
    stats->windowValid = stats->windowInvalid = 0;
    stats->validPerSecond = stats->invalidShare = 0;
    stats->medianShownMicroseconds = -1;
    stats->windowMeasured = false;
}

void CountPoll(LinkStatistics* stats, int outcome, long long answerMicroseconds, double nowSeconds) {
    // An outcome outside the enum is dropped whole: its time is not counted and the window is not
    // checked.
    if (outcome < 0 || outcome >= POLL_OUTCOME_COUNT) return;
    stats->outcomes[outcome]++;
    if (outcome == POLL_VALID) stats->windowValid++;
    if (IsInvalidOutcome(outcome)) stats->windowInvalid++;
    // A negative time marks a poll without a timed answer; it counts as an outcome but stays out
    // of the histogram.
    if (answerMicroseconds >= 0) {
        // 12345 microseconds go to bucket 1234, which covers 12340 to 12349.
        size_t bucket = static_cast<size_t>(answerMicroseconds / kBucketMicroseconds);
        if (bucket >= kBucketCount) bucket = kBucketCount - 1;
        stats->answerBuckets[bucket]++;
        stats->answers++;
        if (answerMicroseconds > stats->maxAnswerMicroseconds) stats->maxAnswerMicroseconds = answerMicroseconds;
    }
    // The on-screen figures change once a window has passed, so that they can be read.
    const double elapsed = nowSeconds - stats->windowStartSeconds;
    if (elapsed >= kWindowSeconds) {
        const long polls = stats->windowValid + stats->windowInvalid;
        // The window closes on a counted poll, so it may have run past a second; dividing by the
        // true elapsed time corrects for that. With 30 valid and 10 invalid polls in 1.25 s the
        // figures are 24.0 per second and a share of 0.25.
        stats->validPerSecond = static_cast<double>(stats->windowValid) / elapsed;
        stats->invalidShare = polls ? static_cast<double>(stats->windowInvalid) / static_cast<double>(polls) : 0.0;
        // Unlike the two rates, the median covers the answers since the last reset, not just this
        // window.
        stats->medianShownMicroseconds = AnswerPercentile(*stats, 0.5);
        stats->windowMeasured = true;
        stats->windowStartSeconds = nowSeconds;
        stats->windowValid = stats->windowInvalid = 0;
    }
}

long long AnswerPercentile(const LinkStatistics& stats, double fraction) {
    if (stats.answers == 0 || stats.answerBuckets.size() != kBucketCount) return -1;
    // Written as a negation so that a NaN fraction also becomes 0.
    if (!(fraction > 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    // Nearest rank: the smallest time with at least that share of the answers at or below it.
    long rank = static_cast<long>(std::ceil(fraction * static_cast<double>(stats.answers)));
    if (rank < 1) rank = 1;
    // The last rank is known exactly, so it skips the buckets. With 5 answers the median has rank
    // ceil(2.5) = 3, but p99 has rank ceil(4.95) = 5 and returns the maximum.
    if (rank >= stats.answers) return stats.maxAnswerMicroseconds;
    long seen = 0;
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket) {
        seen += stats.answerBuckets[bucket];
        if (seen >= rank) {
            // The result is the lower edge of the bucket, so 12345 is reported as 12340, and a
            // rank that falls in the last bucket gives 1000000.
            const long long value = static_cast<long long>(bucket) * kBucketMicroseconds;
            return value < stats.maxAnswerMicroseconds ? value : stats.maxAnswerMicroseconds;
        }
    }
    return stats.maxAnswerMicroseconds;
}

int FormatLinkLine(const LinkStatistics& stats, char* out, size_t size) {
    int length;
    if (!stats.windowMeasured) {
        length = std::snprintf(out, size, "link: measuring...");
    } else if (stats.medianShownMicroseconds < 0) {
        length = std::snprintf(out, size, "link: %.1f valid lines/s, %.1f%% invalid, answer median -",
                               stats.validPerSecond, stats.invalidShare * 100.0);
    } else {
        length = std::snprintf(out, size, "link: %.1f valid lines/s, %.1f%% invalid, answer median %.2f ms",
                               stats.validPerSecond, stats.invalidShare * 100.0,
                               static_cast<double>(stats.medianShownMicroseconds) / 1000.0);
    }
    if (length < 0 || static_cast<size_t>(length) >= size) return -1;
    return length;
}

void PrintLinkStatistics(const LinkStatistics& stats, FILE* out) {
    std::fprintf(out,
                 "no line, time-out: %ld\nno line, short read: %ld\nno line, grammar: %ld\nno line, checksum: %ld\n",
                 stats.outcomes[POLL_TIMEOUT], stats.outcomes[POLL_SHORT], stats.outcomes[POLL_GRAMMAR],
                 stats.outcomes[POLL_CHECKSUM]);
    // Without this return the -1 markers would be divided and printed as times.
    if (stats.answers == 0) {
        std::fputs("answer ms: none (no answer was timed)\n", out);
        return;
    }
    std::fprintf(out, "answer ms median: %.3f\nanswer ms p99: %.3f\nanswer ms max: %.3f\n",
                 static_cast<double>(AnswerPercentile(stats, 0.5)) / 1000.0,
                 static_cast<double>(AnswerPercentile(stats, 0.99)) / 1000.0,
                 static_cast<double>(stats.maxAnswerMicroseconds) / 1000.0);
}
