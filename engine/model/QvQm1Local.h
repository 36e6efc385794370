// Private pieces of the QM1 reader shared by its files, its tests and its fuzz target.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/core/QvThread.h"

#include "engine/model/QvQm1.h"

// ---- the compressed stream after the magic ----
// Decoded size of the stream, or -1 when its header is cut or claims more bytes than the file has.
int64_t Qm1MeasureStream(const uint8_t* stream, size_t size);
// Decodes the stream into exactly destSize bytes; 0, or -1 when the stream is damaged or does not
// produce destSize bytes. Never writes outside dest nor reads outside the stream.
int Qm1DecodeStream(const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize);

// ---- work in parallel ----
// A crew of worker threads kept for one read: each round runs task(context, i) for i in
// [0, count) on the caller and on whichever workers are ready, and returns when every task has
// run. The first worker starts the others, so the caller goes on at once.
constexpr int QM1_CREW_MAX = 8;
struct Qm1Crew {
    EngineThread threads[QM1_CREW_MAX - 1];
    int wanted = 0;                     // workers to start (the first starts the rest)
    int started = 0;                    // written by the first worker before it runs any round
    // The round's tasks: bits 0-23 the next task, 24-47 the task count, 48-63 the round.
    std::atomic<uint64_t> ticket{0};
    std::atomic<int> completed{0};
    std::atomic<int> dismissed{0};
    void (*task)(void* context, int index) = nullptr;
    void* context = nullptr;
};
// Starts up to workers - 1 threads (fewer on a machine with fewer processors; none when threads
// cannot be made, and the caller then runs every task itself).
void Qm1CrewStart(Qm1Crew* crew, int workers);
// One round of at most 2^24 - 1 tasks; they must not depend on each other. A null crew runs
// them on the caller.
void Qm1CrewRun(Qm1Crew* crew, int count, void (*task)(void* context, int index), void* context);
// Ends the workers; the crew may be started again.
void Qm1CrewStop(Qm1Crew* crew);

// Qm1DecodeStream with the pieces decoded by `crew` (null: on the caller).
int Qm1DecodeStreamWith(Qm1Crew* crew, const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize);

// Reads a decoded image (the magic's four bytes included at its start, not checked) into a new
// model; the same contract as ReadQm1Image after decompression.
int ReadQm1DecodedImage(const uint8_t* image, size_t size, const Qm1ReadOptions* options, Qm1Model** out);
// The same with the bulk of the work shared by `crew` (null: all on the caller).
int ReadQm1DecodedImageWith(Qm1Crew* crew, const uint8_t* image, size_t size, const Qm1ReadOptions* options,
                            Qm1Model** out);

// The two-byte scale header of packed keys: value = u × factor + offset.
void Qm1DecodeScaleHeader(uint8_t offsetByte, uint8_t factorByte, float* factor, float* offset);
