// Link statistics of the viewer: frames without a valid line by cause, the time from request to
// answer, and the short line of link health shown on screen.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/QvViewerProtocol.h"

struct LinkStatistics {
    long outcomes[POLL_OUTCOME_COUNT];  // polls by outcome (POLL_VALID included)
    // Answer times in 10 µs buckets up to 1 s; longer ones land in the last bucket. The maximum
    // is kept exactly.
    std::vector<uint32_t> answerBuckets;
    long answers;
    long long maxAnswerMicroseconds;
    // The on-screen rates, taken over windows of about a second.
    double windowStartSeconds;
    long windowValid, windowInvalid;
    double validPerSecond, invalidShare;
    long long medianShownMicroseconds;
    bool windowMeasured;
};

// A record with nothing counted; the window starts at `nowSeconds`.
void ResetLinkStatistics(LinkStatistics* stats, double nowSeconds);

// Counts one poll's outcome (a PollOutcome; other values are ignored) and, when not negative,
// its request-to-answer time. `nowSeconds` advances the on-screen window.
void CountPoll(LinkStatistics* stats, int outcome, long long answerMicroseconds, double nowSeconds);

// The answer time below which `fraction` (0..1) of the answers fall, in microseconds, to the
// bucket's 10 µs (the exact maximum for the top answer); -1 when no answer was timed.
long long AnswerPercentile(const LinkStatistics& stats, double fraction);

// The on-screen line: valid-line rate, share of invalid lines and median answer time. Returns
// its length, or -1 when it does not fit `size`.
int FormatLinkLine(const LinkStatistics& stats, char* out, size_t size);

// The figures added to --stats: frames without a valid line by cause and the answer times.
void PrintLinkStatistics(const LinkStatistics& stats, FILE* out);
