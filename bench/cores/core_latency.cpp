// Core-to-core latency: how long one processor takes to see a store of another, for every pair
// of the processors this process may run on, and the groups of processors that answer each other
// quickly (those sharing a last-level cache).
//
// Why: a drawing thread that reads what another one wrote pays this latency for every cache
// line. On a virtual machine the processors' placement on the host can put two "neighbouring"
// processors on different cache complexes, and move them while a benchmark runs; pinning a
// scaling run to processors of one group, measured just before, keeps that out of the figures.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

void PrintUsage() {
    std::printf(
        "Usage: core_latency [options]\n"
        "Measures the one-way latency between every pair of processors this process may run on\n"
        "(a cache line passed back and forth) and groups those that share a cache.\n"
        "  --cpus LIST     processors to measure, e.g. 0-3,8 (default: the affinity mask)\n"
        "  --rounds N      round trips per pair (default 50000)\n"
        "  --help          this text\n"
        "Prints the matrix in nanoseconds (row: the first processor) and one line per group:\n"
        "  group: 0 2 3\n");
}

// Parses "0-3,8" into processor numbers; false on anything else.
bool ParseCpuList(const char* text, std::vector<int>* cpus) {
    std::string list(text);
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(at, end - at);
        char* rest = nullptr;
        long first = std::strtol(item.c_str(), &rest, 10);
        long last = first;
        if (rest == item.c_str() || first < 0 || first >= CPU_SETSIZE) return false;
        if (*rest == '-') {
            const char* from = rest + 1;
            last = std::strtol(from, &rest, 10);
            if (rest == from || last < first || last >= CPU_SETSIZE) return false;
        }
        if (*rest != '\0') return false;
        for (long c = first; c <= last; ++c) cpus->push_back(static_cast<int>(c));
        at = end + 1;
    }
    std::sort(cpus->begin(), cpus->end());
    cpus->erase(std::unique(cpus->begin(), cpus->end()), cpus->end());
    return !cpus->empty();
}

bool Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

struct alignas(64) Line {
    std::atomic<long> value{0};
};

// One-way latency between two processors in nanoseconds (half a round trip), or a negative
// value when either cannot be used.
double MeasurePair(int first, int second, long rounds) {
    Line line;
    std::atomic<bool> pinned{true};
    std::thread partner([&] {
        if (!Pin(second)) {
            pinned = false;
            line.value.store(-1, std::memory_order_release);
            return;
        }
        for (long i = 0; i < rounds; ++i) {
            long wanted = 2 * i + 1;
            while (line.value.load(std::memory_order_acquire) != wanted) {
                if (line.value.load(std::memory_order_relaxed) < 0) return;
            }
            line.value.store(wanted + 1, std::memory_order_release);
        }
    });
    if (!Pin(first)) {
        line.value.store(-1, std::memory_order_release);
        partner.join();
        return -1.0;
    }
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds && pinned; ++i) {
        line.value.store(2 * i + 1, std::memory_order_release);
        while (line.value.load(std::memory_order_acquire) != 2 * i + 2) {
            if (!pinned) break;
        }
    }
    double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    partner.join();
    return pinned ? elapsed / static_cast<double>(rounds) / 2.0 : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> cpus;
    long rounds = 50000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
            if (!ParseCpuList(argv[++i], &cpus)) {
                std::fprintf(stderr, "core_latency: --cpus wants a list such as 0-3,8, not '%s'\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            char* rest = nullptr;
            rounds = std::strtol(argv[++i], &rest, 10);
            if (*rest != '\0' || rounds < 100 || rounds > 100000000) {
                std::fprintf(stderr, "core_latency: --rounds wants a number from 100 to 100000000, not '%s'\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "core_latency: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        std::fprintf(stderr, "core_latency: cannot read the affinity mask\n");
        return 1;
    }
    if (cpus.empty()) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
        }
    }
    for (int c : cpus) {
        if (!CPU_ISSET(c, &allowed)) {
            std::fprintf(stderr, "core_latency: processor %d is not in this process's affinity mask\n", c);
            return 2;
        }
    }
    if (cpus.size() < 2) {
        std::fprintf(stderr, "core_latency: needs at least two processors\n");
        return 2;
    }

    const size_t n = cpus.size();
    std::vector<double> latency(n * n, 0.0);
    std::printf("ns   ");
    for (int c : cpus) std::printf("%5d", c);
    std::printf("\n");
    for (size_t a = 0; a < n; ++a) {
        std::printf("%-5d", cpus[a]);
        for (size_t b = 0; b < n; ++b) {
            if (a == b) {
                std::printf("    -");
                continue;
            }
            latency[a * n + b] = MeasurePair(cpus[a], cpus[b], rounds);
            std::printf("%5.0f", latency[a * n + b]);
            std::fflush(stdout);
        }
        std::printf("\n");
    }

    // Groups: processors whose latency to each other (both ways) stays below 1.6 times the
    // fastest pair's, joined transitively.
    double fastest = 1e30;
    for (size_t i = 0; i < n * n; ++i) {
        if (latency[i] > 0) fastest = std::min(fastest, latency[i]);
    }
    double threshold = fastest * 1.6;
    std::vector<int> group(n, -1);
    int groups = 0;
    for (size_t a = 0; a < n; ++a) {
        if (group[a] >= 0) continue;
        group[a] = groups;
        std::vector<size_t> pending{a};
        while (!pending.empty()) {
            size_t x = pending.back();
            pending.pop_back();
            for (size_t y = 0; y < n; ++y) {
                if (group[y] >= 0 || x == y) continue;
                double there = latency[x * n + y], back = latency[y * n + x];
                if (there > 0 && back > 0 && std::max(there, back) < threshold) {
                    group[y] = groups;
                    pending.push_back(y);
                }
            }
        }
        ++groups;
    }
    std::printf("fastest pair: %.0f ns; groups below %.0f ns:\n", fastest, threshold);
    for (int g = 0; g < groups; ++g) {
        std::printf("group:");
        for (size_t a = 0; a < n; ++a) {
            if (group[a] == g) std::printf(" %d", cpus[a]);
        }
        std::printf("\n");
    }
    return 0;
}
