// The allocation report of a program with known leaks, compared with the report the same program
// produced before small blocks had a path of their own (known_leaks_report.txt beside this file).
//
// The program starts from fresh heaps, so that its serial numbers start at 0. Two fields differ
// between any two runs of the same program and are masked on both sides: the heap time (the
// system clock in seconds) and the user address (where the system maps the heap).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/QvMemory.h"
#include "QvTestSupport.h"

namespace {

void Fill(void* block, size_t size, unsigned seed) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7);
}

// Allocates, resizes and releases in a fixed order and leaves a known set of blocks live; returns
// them so that the caller can release them after the report. The releases come last: a block
// placed in a hole left by an earlier release may be charged for the hole's spare bytes, and how
// many depends on the heap's layout, not on the program.
std::vector<void*> RunKnownLeakProgram() {
    const char* loader = "/home/dev/qvora/engine/model/QvModelLoader.cpp";
    const char* font = "font.cpp";
    const char* image = "engine/image/QvImageLoadPng.cpp";
    std::vector<void*> live;
    std::vector<void*> passing;
    // Small and medium blocks of many sizes; every third one is released at the end.
    for (unsigned i = 0; i < 60; ++i) {
        size_t size = 1 + (i * 53) % 700;
        void* block = TrackedAlloc(size, i % 2 ? loader : image, 100 + static_cast<int>(i));
        Fill(block, size, i);
        (i % 3 == 2 ? passing : live).push_back(block);
    }
    // Many blocks of one size, three in four released at the end in reverse order.
    for (unsigned i = 0; i < 40; ++i) {
        void* block = TrackedAlloc(32, loader, 900);
        Fill(block, 32, i);
        (i % 4 ? passing : live).push_back(block);
    }
    // Zero-filled, nameless with a negative line, and a line beyond 16 bits.
    live.push_back(TrackedCalloc(64, loader, 700));
    void* nameless = TrackedAlloc(3, nullptr, -5);
    Fill(nameless, 3, 4);
    live.push_back(nameless);
    void* farLine = TrackedAlloc(0, loader, 0x2ABCD);
    Fill(farLine, 1, 5);
    live.push_back(farLine);
    // Around the heap threshold and well past it.
    for (size_t size : {size_t{0x10000}, size_t{0x10001}, size_t{300000}}) {
        void* big = TrackedAlloc(size, image, 600);
        Fill(big, size, static_cast<unsigned>(size & 0xFF));
        live.push_back(big);
    }
    // Resized from nothing; shrunk in place; resized up through the small sizes, past them, and
    // back down.
    void* fromNothing = TrackedRealloc(nullptr, 64, font, 512);
    Fill(fromNothing, 64, 3);
    live.push_back(fromNothing);
    void* shrunk = TrackedAlloc(400, font, 510);
    Fill(shrunk, 400, 2);
    shrunk = TrackedRealloc(shrunk, 20, font, 511);
    live.push_back(shrunk);
    void* grown = TrackedAlloc(24, font, 500);
    Fill(grown, 24, 1);
    for (size_t size : {size_t{48}, size_t{300}, size_t{700}, size_t{5000}, size_t{100}}) {
        grown = TrackedRealloc(grown, size, font, 501);
        Fill(grown, size, static_cast<unsigned>(size));
    }
    live.push_back(grown);
    std::reverse(passing.begin(), passing.end());
    for (void* block : passing) TrackedFree(block);
    DumpTrackedAllocations();
    return live;
}

// The report with the run-dependent fields masked: each line's log prefix (milliseconds since the
// log opened), the heap time and the user address.
std::string MaskRunFields(const std::string& text) {
    std::string masked;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t digits = 0;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        if (digits && digits < line.size() && line[digits] == ':') line.replace(0, digits, "#");
        for (const char* field : {"time:", "addr:"}) {
            size_t length = std::strlen(field);
            for (size_t at = line.find(field); at != std::string::npos; at = line.find(field, at + length)) {
                for (size_t i = at + length; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) line[i] = '#';
            }
        }
        masked += line + "\n";
    }
    return masked;
}

// The block lines follow the heap's address order, which depends on where each block was placed;
// they are compared as a sorted list, every other line in place.
std::string SortBlockLines(const std::string& report) {
    std::vector<std::string> blocks;
    std::string others;
    std::istringstream lines(report);
    size_t blocksAt = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\tsize:") != std::string::npos) {
            if (blocksAt == std::string::npos) blocksAt = others.size();
            blocks.push_back(line + "\n");
        } else {
            others += line + "\n";
        }
    }
    std::sort(blocks.begin(), blocks.end());
    std::string sorted;
    for (const std::string& line : blocks) sorted += line;
    if (blocksAt == std::string::npos) blocksAt = others.size();
    return others.insert(blocksAt, sorted);
}

TEST(LeakReport, KnownLeaksReportAsBefore) {
    TerminateTrackedMemory();  // fresh heaps: serial numbers from 0
    std::string report;
    {
        qvtest::LogCapture log;
        std::vector<void*> live = RunKnownLeakProgram();
        report = MaskRunFields(log.Text());
        for (void* block : live) TrackedFree(block);
    }
    EXPECT_EQ(GetTrackedAllocCount(), 0);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
    TerminateTrackedMemory();

    std::string fixturePath = qvtest::SourceFile("tests/memory/known_leaks_report.txt");
    if (const char* write = std::getenv("QV_WRITE_LEAK_FIXTURE"); write && *write) {
        std::ofstream(fixturePath, std::ios::binary) << report;
    }
    std::ifstream fixture(fixturePath, std::ios::binary);
    ASSERT_TRUE(fixture) << fixturePath;
    std::stringstream expected;
    expected << fixture.rdbuf();
    EXPECT_EQ(SortBlockLines(report), SortBlockLines(expected.str()));
}

}  // namespace
