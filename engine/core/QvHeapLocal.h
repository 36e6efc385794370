// Tag layout helpers shared by the heap and its small-block pages: guard bytes, the words a tag
// is stamped with, the owner's name, and the faults that stop the program. Private to
// engine/core's heap files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/QvHeap.h"

// The few helpers every allocation and release runs through are folded into their callers.
#define QV_HEAP_HOT inline __attribute__((always_inline))

namespace heaptag {

constexpr uint64_t kHeapAlignment = 16;

inline uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// ---- 0xAA areas ----
constexpr uint64_t kGuardWord = 0xAAAAAAAAAAAAAAAAull;

alignas(16) constexpr uint8_t kGuard16[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                               0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

inline void FillGuard16(uint8_t* at) { std::memcpy(at, kGuard16, 16); }
inline bool IsGuard16(const uint8_t* at) {
    uint64_t a, b;
    std::memcpy(&a, at, 8);
    std::memcpy(&b, at + 8, 8);
    return a == kGuardWord && b == kGuardWord;
}
// The guard runs from the end of the requested bytes to 16 bytes past the 16-aligned end, so that
// even a one-byte overrun into the alignment padding is seen.
// For a multiple of 16 the two 16-byte runs are the same bytes, written and read once.
inline void FillUserGuard(uint8_t* user, uint64_t userSize) {
    FillGuard16(user + userSize);
    if (userSize & (kHeapAlignment - 1)) FillGuard16(user + AlignUp(userSize, kHeapAlignment));
}
inline bool IsUserGuardIntact(const uint8_t* user, uint64_t userSize) {
    if (!IsGuard16(user + userSize)) return false;
    return !(userSize & (kHeapAlignment - 1)) || IsGuard16(user + AlignUp(userSize, kHeapAlignment));
}
// The user area is found through userOffset, which shares the release cache line.
inline uint8_t* UserAreaOf(const MemTag* tag) {
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(tag)) + tag->userOffset;
}
inline bool AreTagGuardsIntact(const MemTag* tag) {
    return IsGuard16(tag->debugArea) && IsUserGuardIntact(UserAreaOf(tag), tag->userSize);
}

// The piece size a user area needs behind a tag whose user area starts `userOffset` bytes in.
inline uint64_t PieceSizeFor(uint64_t userOffset, uint64_t userSize) {
    return userOffset + AlignUp(userSize, kHeapAlignment) + HEAP_GUARD_SIZE;
}

// ---- tag words ----
// Neighbouring tag fields that are always written together are written as one 64-bit word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tag words are composed little-endian");
static_assert(offsetof(MemTag, serialLow) == 18 && offsetof(MemTag, serialHigh) == 20 &&
              offsetof(MemTag, kind) == 21 && offsetof(MemTag, reserved2) == 22, "name tail and serial word");
static_assert(offsetof(MemTag, flags) == 68 && offsetof(MemTag, alignShift) == 69 && offsetof(MemTag, fli) == 70 &&
              offsetof(MemTag, sli) == 71, "magic word");
static_assert(offsetof(MemTag, time) == 120 && offsetof(MemTag, line) == 122, "time, line and offset word");

inline void StoreWord(void* at, uint64_t value) { std::memcpy(at, &value, sizeof(value)); }
// Name bytes 16-17, serial number; the kind and reserved bytes zero.
inline void StoreSerialWord(MemTag* tag, uint16_t nameTail, uint32_t serial) {
    StoreWord(tag->name + 16, nameTail | uint64_t{serial & HEAP_SERIAL_MASK} << 16);
}
// MagicID, flags and alignment; the TLSF indices (meaningful only for free tags) become 0.
inline void StoreMagicWord(MemTag* tag, uint8_t flags, uint8_t alignShift) {
    StoreWord(&tag->magicId, HEAP_MAGIC_ID | uint64_t{flags} << 32 | uint64_t{alignShift} << 40);
}
inline void StoreTimeWord(MemTag* tag, uint16_t time, uint16_t line, uint32_t userOffset) {
    StoreWord(&tag->time, time | uint64_t{line} << 16 | uint64_t{userOffset} << 32);
}

// The last 17 characters of `file` with their terminator: 18 bytes, read as 16 + 2.
struct TagNameBytes {
    uint64_t low, high;
    uint16_t tail;
};
inline TagNameBytes LoadTagName(const char* at) {
    TagNameBytes bytes;
    std::memcpy(&bytes.low, at, 8);
    std::memcpy(&bytes.high, at + 8, 8);
    std::memcpy(&bytes.tail, at + 16, 2);
    return bytes;
}
// The name's first 16 bytes go to the tag; its last two come back, for the word they share with
// the serial number.
inline uint16_t StoreTagNameHead(char* to, const TagNameBytes& bytes) {
    std::memcpy(to, &bytes.low, 8);
    std::memcpy(to + 8, &bytes.high, 8);
    return bytes.tail;
}

// Names a tag after a path not seen last time; returns the name's last two bytes.
uint16_t CopyTagNameSlow(HeapNameCache* cache, MemTag* tag, const char* file);

// Names a tag after the caller's file (all but the last two bytes, which are returned). A path
// seen last time is only compared where its name was (the same 18 bytes, terminator included),
// not measured again.
QV_HEAP_HOT uint16_t CopyTagName(HeapNameCache* cache, MemTag* tag, const char* file) {
    if (file && file == cache->source) {
        TagNameBytes bytes = LoadTagName(file + cache->offset);
        TagNameBytes cached = LoadTagName(cache->bytes);
        if (bytes.low == cached.low && bytes.high == cached.high && bytes.tail == cached.tail) {
            return StoreTagNameHead(tag->name, bytes);
        }
    }
    return CopyTagNameSlow(cache, tag, file);
}

// ---- faults: each logs its message (and the tag, when there is one) and ends the process ----
[[noreturn]] void StopOnBadPointer();
[[noreturn]] void StopOnDamagedGuard(const MemTag* tag);
[[noreturn]] void StopOnSecondRelease(const MemTag* tag);

}  // namespace heaptag
