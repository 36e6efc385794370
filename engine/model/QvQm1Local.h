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
// The reader's crew of worker threads: made by the first large read and kept, idle on an event
// between reads (one read uses it at a time; another at the same time works alone). Each round
// runs task(context, i) for i in [0, count) on the caller and on whichever workers are awake,
// and returns when every task has run.
constexpr int QM1_CREW_MAX = 8;
struct Qm1Crew {
    EngineThread threads[QM1_CREW_MAX - 1];
    int wanted;                         // workers to start (the first starts the rest)
    HANDLE wake;                        // set while a read uses the crew
    std::atomic<int> inUse;
    std::atomic<int> active;
    // The round's tasks: bits 0-23 the next task, 24-47 the task count, 48-63 the round.
    std::atomic<uint64_t> ticket;
    std::atomic<int> completed;
    void (*task)(void* context, int index);
    void* context;
};
// The crew for a read of `imageBytes`: null (work alone) for a small image, when the crew is in
// use, or when no thread can be made.
Qm1Crew* Qm1CrewAcquire(size_t imageBytes);
// Gives the crew back (null is allowed); its workers go idle.
void Qm1CrewRelease(Qm1Crew* crew);
// One round of tasks that must not depend on each other. A null crew runs them on the caller,
// and so does a round of more than 2^24 - 1 tasks.
void Qm1CrewRun(Qm1Crew* crew, int count, void (*task)(void* context, int index), void* context);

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
