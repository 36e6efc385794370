// Private pieces of the QM1 reader shared by its files, its tests and its fuzz target.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/model/QvQm1.h"

// ---- the compressed stream after the magic ----
// Decoded size of the stream, or -1 when its header is cut or claims more bytes than the file has.
int64_t Qm1MeasureStream(const uint8_t* stream, size_t size);
// Decodes the stream into exactly destSize bytes; 0, or -1 when the stream is damaged or does not
// produce destSize bytes. Never writes outside dest nor reads outside the stream.
int Qm1DecodeStream(const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize);

// Runs task(context, i) for i in [0, count) on up to eight threads, the caller's among them, and
// returns when every task has run. Tasks must not depend on each other.
void Qm1RunParallel(int count, void (*task)(void* context, int index), void* context);

// Reads a decoded image (the magic's four bytes included at its start, not checked) into a new
// model; the same contract as ReadQm1Image after decompression.
int ReadQm1DecodedImage(const uint8_t* image, size_t size, const Qm1ReadOptions* options, Qm1Model** out);

// The two-byte scale header of packed keys: value = u × factor + offset.
void Qm1DecodeScaleHeader(uint8_t offsetByte, uint8_t factorByte, float* factor, float* offset);
