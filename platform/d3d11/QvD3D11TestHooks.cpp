// Test hooks of the CPU device: failures injected into creations, format refusals, and a count
// of context calls so that tests can see which calls reach the device.
#include <atomic>

#include "platform/d3d11/QvD3D11.h"

// Lets tests steer the CPU device through global state that it consults. A test arms a countdown
// for one creation kind, and the matching creation path asks QvD3D11InjectedFailure whether to
// fail. Format refusals form a small table whose bits are masked out of support queries.
uint64_t g_QvContextCallCount = 0;
bool g_QvDiscardDraws = false;

void QvD3D11DiscardDraws(bool discard) { g_QvDiscardDraws = discard; }

namespace {
std::atomic<int> g_FailCountdown[QV_CREATE_KIND_COUNT];
std::atomic<int> g_AnyArmed{0};
constexpr int kMaxRefusals = 16;
struct Refusal {
    DXGI_FORMAT format;
    UINT bits;
};
Refusal g_Refusals[kMaxRefusals];
std::atomic<int> g_RefusalCount{0};
}  // namespace

void QvD3D11FailNthCreation(QvCreationKind kind, int nth) {
    // An unknown kind is ignored, so the index below stays within the table.
    if (kind < 0 || kind >= QV_CREATE_KIND_COUNT) return;
    g_FailCountdown[kind] = nth > 0 ? nth : 0;
    int armed = 0;
    for (auto& countdown : g_FailCountdown) armed |= countdown.load() > 0;
    g_AnyArmed = armed;
}

bool QvD3D11InjectedFailure(QvCreationKind kind) {
    if (!g_AnyArmed.load(std::memory_order_relaxed)) return false;
    int left = g_FailCountdown[kind].load();
    if (left <= 0) return false;
    // With nth = 3 the countdown goes 3, 2, 1: the first two calls return false, the third returns
    // true and leaves 0, so later calls succeed.
    g_FailCountdown[kind] = left - 1;
    return left == 1;
}

void QvD3D11RefuseFormatSupport(DXGI_FORMAT format, UINT bits) {
    int count = g_RefusalCount;
    for (int i = 0; i < count; ++i)
        if (g_Refusals[i].format == format) {
            g_Refusals[i].bits = bits;
            return;
        }
    if (count >= kMaxRefusals || bits == 0) return;
    // The entry is written before the count grows, so a reader never counts an unfilled slot.
    g_Refusals[count] = Refusal{format, bits};
    g_RefusalCount = count + 1;
}

UINT QvD3D11FilterFormatSupport(DXGI_FORMAT format, UINT support) {
    int count = g_RefusalCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
        if (g_Refusals[i].format == format) support &= ~g_Refusals[i].bits;
    return support;
}

void QvD3D11ClearTestHooks() {
    for (auto& countdown : g_FailCountdown) countdown = 0;
    g_AnyArmed = 0;
    g_RefusalCount = 0;
}

uint64_t QvD3D11ContextCallCount() { return g_QvContextCallCount; }
