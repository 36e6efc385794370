// The QM1 reader: a decoded file image into a Qm1Model.
//
// A QM1 image comes from outside, so nothing in it is trusted: every offset is checked to lie
// inside the image with its whole record, every count against the bytes its records need,
// every reference against the list it points into (it must be the offset of a record of that
// list, and the index stored there must lead back to the same record), every string to end
// inside the string table, and every index against the array it selects. Lists must not visit
// a record twice. What the model needs in memory is bounded by a multiple of the image size, so
// a small file cannot ask for gigabytes. A refused file is logged with what was wrong.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/model/QvQm1Format.h"
#include "engine/model/QvQm1Local.h"

namespace {

// ============================================================================================
// reader state
// ============================================================================================
// Memory a model may take beyond its image: this many times the image, plus a fixed allowance.
constexpr uint64_t kMemoryPerImageByte = 64;
// With the factor above, an image of 1,000,000 bytes may use 64,000,000 + 67,108,864 = 131,108,864
// bytes. The fixed part gives small files room for tables such as the (set, frame) table, whose
// size grows with the product of two counts and so can far exceed the bytes that describe it.
constexpr uint64_t kMemoryAllowance = 64ull << 20;
// A request that does not fit in the rest of the current chunk gets a block of its own when it is
// larger than a quarter of this, 65,536 bytes. A smaller one opens a new chunk, so a switch made
// for it abandons fewer than 65,536 bytes of the old one.
constexpr size_t kArenaChunk = 256 * 1024;
// Entries of the per-(set, frame) animation table.
constexpr uint64_t kMaxAnimationTable = 1ull << 26;
// Skinned list vertices keep their bone-table position in one byte.
constexpr int kMaxListBones = 256;
// Limits both the weights per position of a frame and the bones per vertex of a free-bone list. It
// keeps the strides derived from them small: 256 pairs of 8 bytes after a 12-byte position make at
// most 2060 bytes per position.
constexpr int kMaxBoneWeights = 256;

// What WalkList learned about one linked list, kept so that Resolve can test references against
// it. An entry of offsets is 0 until its record has been seen; that works as a mark because record
// offsets start at QM1_MAGIC_SIZE. The array is heap memory outside the model's arena, so it has
// to be freed separately.
struct ListWalk {
    int count;
    int32_t* offsets;          // record offset per array index
};

struct Reader {
    const uint8_t* image;
    size_t size;
    const Qm1ReadOptions* options;
    Qm1Model* model;
    uint64_t memoryUsed;
    uint64_t memoryLimit;
    uint8_t* chunk;             // bump allocation inside the current arena chunk
    size_t chunkLeft;
    int stringFormat;
    int narrowFormat;
    int32_t stringTable;
    int32_t stringTableSize;
    ListWalk frames, materials, textures, meshes, lights, lists, shapes, shapeMeshes, bodies, joints, sets;
    int32_t skinBoneFirst, keySetFirst, keySetStride, animationFirst, animationStride;
    Qm1Crew* crew;              // shares the bulk of the work; null: all on this thread
};

// ============================================================================================
// work in parallel
// ============================================================================================
// Elements per task when a long array is filled in parallel.
constexpr int64_t kChunk = 16384;

int64_t ChunksOf(int64_t count) { return (count + kChunk - 1) / kChunk; }

// Runs work(i) for i in [0, tasks) on the reader's crew.
template <typename Work>
void Parallel(Reader& r, int64_t tasks, Work&& work) {
    Qm1CrewRun(r.crew, static_cast<int>(tasks), [](void* context, int i) { (*static_cast<Work*>(context))(i); }, &work);
}
// Runs work(begin, end) over [0, count) in chunks on the reader's crew.
template <typename Work>
void ParallelChunks(Reader& r, int64_t count, Work&& work) {
    Parallel(r, ChunksOf(count), [&](int t) {
        const int64_t begin = t * kChunk;
        work(begin, std::min(count, begin + kChunk));
    });
}

// The smallest index at which a parallel check failed (INT32_MAX: none).
struct FirstFailure {
    std::atomic<int> index{INT32_MAX};
    void Note(int i) {
        for (int seen = index.load(); i < seen && !index.compare_exchange_weak(seen, i);) {
        }
    }
    bool Any() const { return index.load() != INT32_MAX; }
};

// Logs why the file is refused and returns -1.
int Fail(const char16_t* format, ...) {
    // Returning -1 lets a caller log and leave in one statement, as in return Fail(...). Nothing
    // is released here: the model and the walks are freed by ReadQm1DecodedImage, so a function
    // that holds temporary memory must free it itself before it leaves.
    char16_t detail[512];
    va_list args;
    va_start(args, format);
    FormatStringWideV(detail, 512, format, args);
    va_end(args);
    LogFormat(u"QM1 LoadModel Error : %s", detail);
    return -1;
}

// ============================================================================================
// bounded access
// ============================================================================================
bool Has(const Reader& r, int64_t offset, int64_t length) {
    // Comparing length with size - offset, rather than offset + length with size, leaves no sum
    // that could overflow. In an image of 100 bytes, offset 96 with length 4 passes and length 5
    // does not; offset 100 passes with length 0 alone.
    return offset >= 0 && length >= 0 && static_cast<uint64_t>(offset) <= r.size &&
           static_cast<uint64_t>(length) <= r.size - static_cast<uint64_t>(offset);
}
// Unchecked reads: callers check the record or block first.
int32_t I32(const Reader& r, int64_t offset) {
    // Records may start at any byte of the image, so the value is copied out instead of being read
    // through a cast pointer, which would need an aligned address. The same holds for the 16-bit
    // and float readers below.
    int32_t v;
    std::memcpy(&v, r.image + offset, 4);
    return v;
}
uint16_t U16(const Reader& r, int64_t offset) {
    uint16_t v;
    std::memcpy(&v, r.image + offset, 2);
    return v;
}
uint8_t U8(const Reader& r, int64_t offset) { return r.image[offset]; }
float F32(const Reader& r, int64_t offset) {
    float v;
    std::memcpy(&v, r.image + offset, 4);
    return v;
}
Vector3 Vec3At(const Reader& r, int64_t offset) { return {F32(r, offset), F32(r, offset + 4), F32(r, offset + 8)}; }
Qm1Color ColorAt(const Reader& r, int64_t offset) {
    return {F32(r, offset), F32(r, offset + 4), F32(r, offset + 8), F32(r, offset + 12)};
}

// A forward reader over one data block; running past the image clears ok and yields zeros.
struct Cursor {
    // The end is the end of the image, not of the block, because blocks store no length. A cursor
    // therefore keeps reads inside the image but does not notice when a block runs into its
    // neighbour; the values read still need their own range checks.
    const uint8_t* p;
    const uint8_t* end;
    bool ok;
};
// Offset 0 means no data and gives a failed cursor, as does a negative offset. An offset equal to
// the image size is accepted and gives a cursor with no bytes left, which is enough for a block
// that turns out to be empty.
Cursor CursorAt(const Reader& r, int32_t offset) {
    if (offset <= 0 || static_cast<size_t>(offset) > r.size) return {nullptr, nullptr, false};
    return {r.image + offset, r.image + r.size, true};
}
// Failure sticks: after one refused request each later one returns null too, even a request for
// zero bytes. Callers can thus make several reads in a row and test the last pointer or ok once.
// On a cursor still in order, a request for zero bytes returns a real pointer.
const uint8_t* Take(Cursor& c, uint64_t bytes) {
    if (!c.ok || bytes > static_cast<uint64_t>(c.end - c.p)) {
        c.ok = false;
        return nullptr;
    }
    const uint8_t* at = c.p;
    c.p += bytes;
    return at;
}
// Widths 1 and 2 are put together from bytes, low byte first, so bytes 0x34 0x12 give 0x1234; any
// other width is read as 4 bytes. A 0 can be a stored value or the result of running out, and ok
// is what tells them apart.
uint32_t TakeUnsigned(Cursor& c, int width) {
    const uint8_t* p = Take(c, static_cast<uint64_t>(width));
    if (!p) return 0;
    if (width == 1) return p[0];
    if (width == 2) return static_cast<uint32_t>(p[0] | (p[1] << 8));
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Reads `count` unsigned values of `width` bytes into `out`, checking the block once.
template <typename T>
bool TakeArray(Cursor& c, int width, uint64_t count, T* out) {
    // One bounds check covers the whole block, which keeps tests out of the loops below; the
    // branch on width likewise sits outside them. Four-byte values go through memcpy because the
    // block need not be aligned. On failure out is left untouched, so callers must not use it
    // then.
    const uint8_t* p = Take(c, count * static_cast<uint64_t>(width));
    if (!p) return false;
    if (width == 1) {
        for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<T>(p[i]);
    } else if (width == 2) {
        for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<T>(p[i * 2] | (p[i * 2 + 1] << 8));
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, p + i * 4, 4);
            out[i] = static_cast<T>(v);
        }
    }
    return true;
}

// The largest of n values (0 for none); a plain loop the compiler can vectorise.
template <typename T>
T Largest(const T* values, int n) {
    // Starting from 0 suits the unsigned types it is used with. Since an empty array also gives 0,
    // callers test the count first: with no vertices, 0 would otherwise look like an index that is
    // out of range.
    T largest = 0;
    for (int i = 0; i < n; ++i) largest = values[i] > largest ? values[i] : largest;
    return largest;
}

// As with TakeUnsigned, running out yields a 0 that looks like data, so ok has to be tested after
// the group of reads this belongs to.
float TakeFloat(Cursor& c) {
    const uint8_t* p = Take(c, 4);
    if (!p) return 0.0f;
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// ============================================================================================
// memory
// ============================================================================================
// Zeroed memory from the model's arena, aligned to 16 bytes (never null for an empty array, so
// that copies of zero bytes have a real destination); null (logged) over the limit. A large
// block for an array the caller overwrites whole may be left uncleared.
enum class Fill { Zeroed, Overwritten };
void* Allocate(Reader& r, uint64_t bytes, Fill fill = Fill::Zeroed) {
    bytes = bytes == 0 ? 16 : (bytes + 15) & ~uint64_t{15};
    if (bytes > r.memoryLimit - r.memoryUsed) {
        Fail(u"the model needs more memory than a file of %lld bytes can describe", static_cast<long long>(r.size));
        return nullptr;
    }
    r.memoryUsed += bytes;
    if (bytes > r.chunkLeft) {
        size_t chunkSize = bytes > kArenaChunk / 4 ? static_cast<size_t>(bytes) : kArenaChunk;
        const bool own = chunkSize != kArenaChunk;
        auto* chunk = static_cast<uint8_t*>(own && fill == Fill::Overwritten
                                                ? QV_MEMAREA_ADD_UNCLEARED(chunkSize + 16, &r.model->areas)
                                                : QV_MEMAREA_ADD(chunkSize + 16, &r.model->areas));
        if (!chunk) return nullptr;
        uint8_t* aligned = chunk + ((16 - reinterpret_cast<uintptr_t>(chunk) % 16) % 16);
        if (chunkSize != kArenaChunk) return aligned;     // a large block of its own
        r.chunk = aligned;
        r.chunkLeft = chunkSize;
    }
    uint8_t* at = r.chunk;
    r.chunk += bytes;
    r.chunkLeft -= bytes;
    return at;
}
template <typename T>
T* AllocateArray(Reader& r, uint64_t count, uint64_t elementSize = sizeof(T)) {
    return static_cast<T*>(Allocate(r, count * elementSize));
}
// An array whose every byte the caller writes.
template <typename T>
T* AllocateOverwritten(Reader& r, uint64_t count, uint64_t elementSize = sizeof(T)) {
    return static_cast<T*>(Allocate(r, count * elementSize, Fill::Overwritten));
}

// ============================================================================================
// lists and references
// ============================================================================================
// Walks `count` linked records of `recordSize` bytes from `first`, storing each record's offset
// at its own index (read at indexField, or the position in the list when indexField < 0).
int WalkList(Reader& r, ListWalk* walk, int32_t count, int32_t first, int recordSize, int indexField,
             const char16_t* what) {
    walk->count = 0;
    walk->offsets = nullptr;
    // The division bounds the count without a product that could overflow: an image of 1000 bytes
    // can list at most 3 records of 300. It also bounds the offsets array and the number of steps
    // below by the image size, before memory is asked for.
    if (count < 0 || static_cast<uint64_t>(count) > r.size / static_cast<uint64_t>(recordSize))
        return Fail(u"%s count %d does not fit in the file", what, count);
    if (count == 0) return 0;
    // Zeroed memory is needed here, since a zero entry means that no record with this index has
    // been met. The array is attached to the walk at once, so a failure further down leaves it to
    // be freed with the other walks.
    auto* offsets = static_cast<int32_t*>(QV_CALLOC(static_cast<size_t>(count) * sizeof(int32_t)));
    if (!offsets) return Fail(u"no memory for the %s list", what);
    walk->offsets = offsets;
    walk->count = count;
    int32_t offset = first;
    for (int32_t i = 0; i < count; ++i) {
        // Has covers the whole record, so the functions that read records later take its fixed
        // fields without further checks. Fields that exist only under a flag, such as a frame's
        // pre-rotation, may lie beyond recordSize and are checked where they are read.
        if (offset < QM1_MAGIC_SIZE || !Has(r, offset, recordSize))
            return Fail(u"%s %d: record offset 0x%x is outside the file", what, i, offset);
        int32_t index = indexField >= 0 ? I32(r, offset + indexField) : i;
        if (index < 0 || index >= count) return Fail(u"%s %d: index %d is out of range", what, i, index);
        // A loop has to come back to an index that is already filled: with links 0, 1, 0 the third
        // step finds index 0 taken. When all count steps pass, the indices are exactly 0 to count
        // - 1, each once, so later code may use offsets[i] for any i in that range.
        if (offsets[index] != 0) return Fail(u"%s %d: index %d appears twice (the list loops or repeats)", what, i, index);
        offsets[index] = offset;
        // The link to the next record sits at byte 4 in each kind of walked record. The last
        // record's link is read but not followed, because count and not a null link ends the walk.
        offset = I32(r, offset + 4);
    }
    if (indexField < 0) {
        // Records without an index of their own: a list that loops visits an offset twice.
        auto* sorted = static_cast<int32_t*>(QV_ALLOC(static_cast<size_t>(count) * sizeof(int32_t)));
        if (!sorted) return Fail(u"no memory for the %s list", what);
        // Sorting brings equal offsets together, so 0x40, 0x90, 0x40 becomes 0x40, 0x40, 0x90 and
        // one pass finds the pair. It works on a copy because the position in offsets is the
        // record's index and must stay in list order.
        std::memcpy(sorted, offsets, static_cast<size_t>(count) * sizeof(int32_t));
        std::sort(sorted, sorted + count);
        bool repeated = std::adjacent_find(sorted, sorted + count) != sorted + count;
        QV_FREE(sorted);
        if (repeated) return Fail(u"the %s list visits a record twice", what);
    }
    return 0;
}

// Clearing the fields makes a second call harmless. Walks that were never filled come through here
// too, with a null array.
void FreeWalk(ListWalk* walk) {
    QV_FREE(walk->offsets);
    walk->offsets = nullptr;
    walk->count = 0;
}

// Converts a reference into an array index through the index stored in the target record.
// 0 gives -1 when `optional`; anything that is not a record of the list is refused.
int Resolve(const Reader& r, const ListWalk& walk, int32_t reference, int indexField, bool optional, int* index,
            const char16_t* what) {
    *index = -1;
    if (reference == 0 && optional) return 0;
    // The 64-bit sum keeps a reference near the top of the range from overflowing before Has can
    // refuse it. Four bytes are enough to check at this point, because a match in the walk proves
    // that WalkList has already checked the full record.
    if (reference >= QM1_MAGIC_SIZE && Has(r, reference + static_cast<int64_t>(indexField), 4)) {
        int32_t i = I32(r, reference + indexField);
        // A reference into the middle of a record may find a plausible number where it expects an
        // index, so the walk has the last word: if the record at 0x200 says index 3, offsets[3]
        // must be 0x200.
        if (i >= 0 && i < walk.count && walk.offsets[i] == reference) {
            *index = i;
            return 0;
        }
    }
    return Fail(u"%s refers to 0x%x, which is not one of its records", what, reference);
}

// References into records stored back to back: (reference - first) / stride.
int ResolvePacked(int32_t reference, int32_t first, int stride, int count, bool optional, int* index,
                  const char16_t* what) {
    *index = -1;
    if (reference == 0 && optional) return 0;
    // With first 0x100 and stride 40, reference 0x178 lies 120 bytes in and gives index 3, while
    // 0x17A leaves a remainder of 2 and is refused. The test of count must come first: the strides
    // from the header are checked only when there are records, and the remainder needs one that is
    // not 0.
    int64_t delta = static_cast<int64_t>(reference) - first;
    if (count > 0 && delta >= 0 && delta % stride == 0 && delta / stride < count) {
        *index = static_cast<int>(delta / stride);
        return 0;
    }
    return Fail(u"%s refers to 0x%x, which is not one of its records", what, reference);
}

// For numbers that the file stores as indices, where Resolve handles those stored as offsets. For
// an optional index -1 stands for none; other negative values are refused in either case.
int CheckIndex(int value, int count, bool optional, const char16_t* what) {
    if ((optional && value == -1) || (value >= 0 && value < count)) return 0;
    return Fail(u"%s %d is out of range (0-%d)", what, value, count - 1);
}

// A run [first, first + count) inside an array of `total`.
int CheckRun(int first, int count, int total, const char16_t* what) {
    // An empty run passes whatever first holds, including the -1 that callers put there for no
    // record. For the others, comparing count with total - first avoids a sum that could overflow:
    // from 3 with total 6, a count of 3 passes and 4 does not.
    if (count == 0) return 0;
    if (count > 0 && first >= 0 && first <= total && count <= total - first) return 0;
    return Fail(u"%s: %d from %d is outside the %d there are", what, count, first, total);
}

// ============================================================================================
// strings
// ============================================================================================
const char16_t kEmptyWide[1] = {0};
// Empty names point at these shared arrays and others into the arena, so the pointers of a Qm1Name
// are not to be freed one by one.
const char kEmptyNarrow[1] = {0};

// Reads a string reference (relative to the string table) into both forms. `optional` makes 0
// mean none (both pointers null).
int ReadName(Reader& r, int32_t reference, bool optional, Qm1Name* name, const char16_t* what) {
    // None and empty are different results. An optional reference of 0 gives two null pointers,
    // while a reference to a zero-length string gives the shared empty ones. A name that is not
    // optional therefore has non-null pointers after each successful return.
    name->wide = optional ? nullptr : kEmptyWide;
    name->narrow = optional ? nullptr : kEmptyNarrow;
    // For a name that is not optional, 0 is a real position, the first string of the table. It is
    // let through without a look-up only when the table is empty, where no position could pass the
    // next test.
    if ((reference == 0 && optional) || (reference == 0 && r.stringTableSize == 0)) return 0;
    if (reference < 0 || reference >= r.stringTableSize)
        return Fail(u"%s: string 0x%x is outside the string table", what, reference);
    const uint8_t* start = r.image + r.stringTable + reference;
    // The search stops at the end of the table and not of the image, so a last string without its
    // zero is refused instead of running on into whatever data follows.
    const void* terminator = std::memchr(start, 0, static_cast<size_t>(r.stringTableSize - reference));
    if (!terminator) return Fail(u"%s: string 0x%x has no terminator in the string table", what, reference);
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(terminator) - start);
    if (length == 0) {
        name->wide = kEmptyWide;
        name->narrow = kEmptyNarrow;
        return 0;
    }
    // Every source byte makes at most one UTF-16 unit and at most three narrow bytes.
    auto* wide = AllocateArray<char16_t>(r, length + 1);
    // A string of 4 source bytes reserves 5 UTF-16 units and 13 narrow bytes, terminators
    // included. That is the worst case for the conversion, so the real length need not be known
    // beforehand; the unused rest stays in the arena.
    auto* narrow = AllocateArray<char>(r, length * 3 + 1);
    if (!wide || !narrow) return -1;
    ConvertString(start, static_cast<ptrdiff_t>(length), r.stringFormat, wide, (length + 1) * 2, CHARCODE_UTF16LE);
    // When the file already uses the narrow encoding the bytes are copied as they are, and the
    // terminator is the zero Allocate left at narrow[length]. Otherwise the text is converted from
    // the wide form, which is why that one has to be filled first.
    if (r.narrowFormat == r.stringFormat) {
        std::memcpy(narrow, start, length);
    } else {
        ConvertString(wide, -1, CHARCODE_UTF16LE, narrow, length * 3 + 1, r.narrowFormat);
    }
    name->wide = wide;
    name->narrow = narrow;
    return 0;
}

// ============================================================================================
// frames
// ============================================================================================
int ReadChangeDescriptor(Reader& r, int64_t at, int32_t blockOffset, const uint32_t* block, int blockWords,
                         Qm1ChangeDescriptor* out, int* wordsNeeded, int frame) {
    // The file gives a first word, the offset of the fill words, a mask and a word count; the
    // offset becomes a pointer into the model's own copy of the change block. Across the calls for
    // all frames, wordsNeeded grows to the number of words that the largest descriptor reaches.
    out->firstWord = I32(r, at);
    int32_t fillOffset = I32(r, at + 4);
    out->mask = static_cast<uint32_t>(I32(r, at + 8));
    out->wordCount = I32(r, at + 12);
    // With both values limited to 2^26, the sums taken further down stay at or below 2^27 and fit
    // an int. A larger limit would have to keep that true.
    if (out->firstWord < 0 || out->wordCount < 0 || out->firstWord > (1 << 26) || out->wordCount > (1 << 26))
        return Fail(u"frame %d: change bits at word %d, %d words, are out of range", frame, out->firstWord, out->wordCount);
    out->fillWords = nullptr;
    if (out->wordCount > 0) {
        // The stored offset counts from the start of the image, so the block's own offset is taken
        // off: with the block at 0x400, fill words at 0x410 begin at word 4, and 3 of them need a
        // block of at least 7 words. A null block means the file has none, and then no fill words
        // are accepted.
        int64_t delta = static_cast<int64_t>(fillOffset) - blockOffset;
        if (!block || delta < 0 || delta % 4 != 0 || delta / 4 + out->wordCount > blockWords)
            return Fail(u"frame %d: change fill words at 0x%x are outside their block", frame, fillOffset);
        out->fillWords = block + delta / 4;
    }
    *wordsNeeded = std::max({*wordsNeeded, out->firstWord + 1, out->firstWord + out->wordCount});
    return 0;
}

// The position/normal block of one frame.
int ReadFrameGeometry(Reader& r, Qm1Frame* f) {
    f->positionStride = 12;
    if (f->positionCount == 0 && f->normalCount == 0) return 0;
    Cursor c = CursorAt(r, I32(r, r.frames.offsets[f->index] + QM1F_GEOMETRY));
    if (!c.ok) return Fail(u"frame %d: its vertex data offset is outside the file", f->index);
    int flags = f->geometryFlags;
    bool hasWeights = !(flags & QM1_GEOM_NO_WEIGHTS) && f->maxBoneWeights > 0;
    if (hasWeights) f->positionStride = 12 + 8 * f->maxBoneWeights;
    // Positions without weights are written whole; weight pairs after a position's last stay zero.
    f->positions = hasWeights ? AllocateArray<uint8_t>(r, static_cast<uint64_t>(f->positionCount), static_cast<uint64_t>(f->positionStride))
                              : AllocateOverwritten<uint8_t>(r, static_cast<uint64_t>(f->positionCount), 12);
    if (!f->positions && f->positionCount > 0) return -1;

    // 1. positions
    if (flags & QM1_GEOM_QUANTISED) {
        const uint8_t* p = Take(c, 24);
        const uint8_t* q = Take(c, static_cast<uint64_t>(f->positionCount) * 6);
        if (!q) return Fail(u"frame %d: %d quantised positions run past the file", f->index, f->positionCount);
        float range[6];
        std::memcpy(range, p, sizeof(range));
        ParallelChunks(r, f->positionCount, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const uint8_t* at = q + i * 6;
                float v[3];
                for (int axis = 0; axis < 3; ++axis) {
                    float u = static_cast<float>(at[axis * 2] | (at[axis * 2 + 1] << 8));
                    v[axis] = u * range[axis * 2 + 1] / QM1_QUANTISE_STEPS + range[axis * 2];
                }
                std::memcpy(f->positions + static_cast<size_t>(i) * f->positionStride, v, 12);
            }
        });
    } else {
        const uint8_t* p = Take(c, static_cast<uint64_t>(f->positionCount) * 12);
        if (!p) return Fail(u"frame %d: %d positions run past the file", f->index, f->positionCount);
        ParallelChunks(r, f->positionCount, [&](int64_t begin, int64_t end) {
            if (f->positionStride == 12) {
                std::memcpy(f->positions + begin * 12, p + begin * 12, static_cast<size_t>(end - begin) * 12);
            } else {
                for (int64_t i = begin; i < end; ++i)
                    std::memcpy(f->positions + static_cast<size_t>(i) * f->positionStride, p + i * 12, 12);
            }
        });
    }

    // 2. bone weights
    if (!(flags & QM1_GEOM_NO_WEIGHTS)) {
        int boneWidth = (flags & QM1_GEOM_WIDE_BONES) ? 2 : 1;
        int weightWidth = (flags & QM1_GEOM_WIDE_WEIGHTS) ? 2 : 1;
        uint32_t endMarker = boneWidth == 2 ? 0xFFFF : 0xFF;
        float weightScale = weightWidth == 2 ? 65535.0f : 255.0f;
        for (int i = 0; i < f->positionCount; ++i) {
            auto* pairs = reinterpret_cast<Qm1BoneWeight*>(f->positions + static_cast<size_t>(i) * f->positionStride + 12);
            int n = 0;
            float sum = 0.0f;
            while (n < f->maxBoneWeights) {
                uint32_t bone = TakeUnsigned(c, boneWidth);
                if (!c.ok) return Fail(u"frame %d: bone weights run past the file", f->index);
                if (bone == endMarker) break;
                uint32_t raw = TakeUnsigned(c, weightWidth);
                if (!c.ok) return Fail(u"frame %d: bone weights run past the file", f->index);
                if (static_cast<int>(bone) >= f->usedBoneCount)
                    return Fail(u"frame %d: position %d names bone %u of %d", f->index, i, bone, f->usedBoneCount);
                float weight = raw == endMarker ? 1.0f : static_cast<float>(raw) / weightScale;
                pairs[n].bone = static_cast<int>(bone);
                pairs[n].weight = weight;
                sum += weight;
                ++n;
            }
            if (n >= 2 && sum < 1.0f) pairs[n - 1].weight += 1.0f - sum;
        }
    }

    // 3. normals
    int form = flags & QM1_GEOM_NORMAL_FORM_MASK;
    // Normals read from the file are written whole below (tangents zero when the file has none).
    f->normals = form == 0 ? AllocateArray<Qm1Normal>(r, static_cast<uint64_t>(f->normalCount))
                           : AllocateOverwritten<Qm1Normal>(r, static_cast<uint64_t>(f->normalCount));
    if (!f->normals && f->normalCount > 0) return -1;
    if (flags & QM1_GEOM_TANGENTS) f->runtimeFlags |= QM1_FRAME_RUNTIME_TANGENTS;
    if (form == 0) return 0;
    int components = (flags & QM1_GEOM_TANGENTS) ? 9 : 3;
    int width = form == 1 ? 1 : form == 2 ? 2 : 4;
    const uint8_t* p = Take(c, static_cast<uint64_t>(f->normalCount) * components * width);
    if (!p) return Fail(u"frame %d: %d normals run past the file", f->index, f->normalCount);
    ParallelChunks(r, f->normalCount, [&](int64_t begin, int64_t end) {
        const uint8_t* in = p + begin * components * width;
        if (components < 9) std::memset(&f->normals[begin], 0, static_cast<size_t>(end - begin) * sizeof(Qm1Normal));
        for (int64_t i = begin; i < end; ++i) {
            float* out = &f->normals[i].normal.x;
            if (form == 3) {
                std::memcpy(out, in, static_cast<size_t>(components) * 4);
                in += components * 4;
                continue;
            }
            for (int k = 0; k < components; ++k, in += width) {
                if (form == 1) {
                    out[k] = static_cast<float>(static_cast<int8_t>(in[0])) / 127.0f;
                } else {
                    int16_t v;
                    std::memcpy(&v, in, 2);
                    out[k] = static_cast<float>(v) / 32767.0f;
                }
            }
        }
    });
    return 0;
}

int ReadFrames(Reader& r) {
    // This relies on what ReadModel prepared: the walks, the change blocks, the skin bone count
    // and the resolved bone references. Mesh, light and bone records have not been read at this
    // point; links to them need only their offsets.
    Qm1Model* m = r.model;
    m->frameCount = r.frames.count;
    m->frames = AllocateArray<Qm1Frame>(r, static_cast<uint64_t>(m->frameCount));
    if (!m->frames && m->frameCount > 0) return -1;
    for (int i = 0; i < m->frameCount; ++i) {
        Qm1Frame* f = &m->frames[i];
        int32_t at = r.frames.offsets[i];
        f->index = i;
        if (ReadName(r, I32(r, at + QM1F_NAME), false, &f->name, u"frame name") != 0) return -1;
        if (ReadChangeDescriptor(r, at + QM1F_DRAW_CHANGE, I32(r, QM1H_CHANGE_A_OFFSET), m->changeBlockA, m->changeWordsA,
                                 &f->drawChange, &m->drawChangeWords, i) != 0 ||
            ReadChangeDescriptor(r, at + QM1F_MATRIX_CHANGE, I32(r, QM1H_CHANGE_B_OFFSET), m->changeBlockB,
                                 m->changeWordsB, &f->matrixChange, &m->matrixChangeWords, i) != 0)
            return -1;
        f->kept48[0] = I32(r, at + QM1F_KEPT_48);
        f->kept48[1] = I32(r, at + QM1F_KEPT_48 + 4);
        const struct {
            int field;
            int* out;
            const char16_t* what;
        } links[] = {{QM1F_PARENT, &f->parent, u"frame parent"},
                     {QM1F_FIRST_CHILD, &f->firstChild, u"frame first child"},
                     {QM1F_LAST_CHILD, &f->lastChild, u"frame last child"},
                     {QM1F_PREV_SIBLING, &f->prevSibling, u"frame previous sibling"},
                     {QM1F_NEXT_SIBLING, &f->nextSibling, u"frame next sibling"}};
        // Links may point to frames with a higher index, since Resolve looks at the image and the
        // walk and not at frames already read. A link of 0 becomes -1. Whether the links agree
        // with one another is left to CheckHierarchy.
        for (const auto& link : links)
            if (Resolve(r, r.frames, I32(r, at + link.field), QM1F_INDEX, true, link.out, link.what) != 0) return -1;
        // With each parent before its children, one pass in index order meets a parent's result
        // before it is needed, and a chain of parents cannot loop because its index falls with
        // each step.
        if (f->parent >= i) return Fail(u"frame %d: its parent %d does not come before it", i, f->parent);
        f->translation = Vec3At(r, at + QM1F_TRANSLATION);
        f->scale = Vec3At(r, at + QM1F_SCALE);
        f->rotation = Vec3At(r, at + QM1F_ROTATION);
        f->rotationOrder = I32(r, at + QM1F_ROTATION_ORDER);   // an unknown order means no rotation
        f->quaternion = {F32(r, at + QM1F_QUATERNION), F32(r, at + QM1F_QUATERNION + 4), F32(r, at + QM1F_QUATERNION + 8),
                         F32(r, at + QM1F_QUATERNION + 12)};
        f->flags = I32(r, at + QM1F_FLAGS);
        f->noBoundsTest = I32(r, at + QM1F_NO_BOUNDS_TEST);
        f->kept140[0] = I32(r, at + QM1F_KEPT_140);
        f->kept140[1] = I32(r, at + QM1F_KEPT_140 + 4);
        f->meshCount = I32(r, at + QM1F_MESH_COUNT);
        if (Resolve(r, r.meshes, I32(r, at + QM1F_MESH_FIRST), QM1M_INDEX, true, &f->firstMesh, u"frame first mesh") != 0)
            return -1;
        // With a count of 0 the stored reference has no meaning, so it is replaced by -1 to give
        // an empty run one form. The skin bones below are treated the same way.
        if (f->meshCount == 0) f->firstMesh = -1;
        if (CheckRun(f->firstMesh, f->meshCount, r.meshes.count, u"frame meshes") != 0) return -1;
        f->boneCount = I32(r, at + QM1F_BONE_COUNT);
        if (ResolvePacked(I32(r, at + QM1F_BONE_FIRST), r.skinBoneFirst, QM1_SKIN_BONE_SIZE, m->skinBoneCount, true,
                          &f->firstBone, u"frame first skin bone") != 0)
            return -1;
        if (f->boneCount == 0) f->firstBone = -1;
        if (CheckRun(f->firstBone, f->boneCount, m->skinBoneCount, u"frame skin bones") != 0) return -1;
        f->usedBoneCount = I32(r, at + QM1F_USED_BONE_COUNT);
        if (f->usedBoneCount != 0) {
            // The frame's used bones are a slice of one shared table. With the table at 0x800, an
            // offset of 0x80C starts at entry 3. The slice points into m->boneRefs, whose entries
            // ReadModel has already turned from offsets into skin bone indices.
            int64_t delta = static_cast<int64_t>(I32(r, at + QM1F_USED_BONE_OFFSET)) - I32(r, QM1H_BONE_REF_OFFSET);
            if (f->usedBoneCount < 0 || delta < 0 || delta % 4 != 0 || delta / 4 + f->usedBoneCount > m->boneRefCount)
                return Fail(u"frame %d: its %d used bones are outside the bone reference table", i, f->usedBoneCount);
            f->usedBones = m->boneRefs + delta / 4;
        }
        if (Resolve(r, r.lights, I32(r, at + QM1F_LIGHT), QM1L_INDEX, true, &f->light, u"frame light") != 0) return -1;
        f->geometryFlags = U16(r, at + QM1F_GEOMETRY_FLAGS);
        f->maxBoneWeights = U16(r, at + QM1F_MAX_BONE_WEIGHTS);
        if (f->maxBoneWeights > kMaxBoneWeights)
            return Fail(u"frame %d: %d bone weights per position", i, f->maxBoneWeights);
        f->kept180[0] = I32(r, at + QM1F_KEPT_180);
        f->kept180[1] = I32(r, at + QM1F_KEPT_180 + 4);
        f->positionCount = I32(r, at + QM1F_POSITION_COUNT);
        f->normalCount = I32(r, at + QM1F_NORMAL_COUNT);
        if (f->positionCount < 0 || f->normalCount < 0)
            return Fail(u"frame %d: %d positions, %d normals", i, f->positionCount, f->normalCount);
        // WalkList vouched for QM1_FRAME_SIZE bytes of the record and no more. These two vectors
        // are present only under their flags, so their end is checked before they are read;
        // without the flag they stay zero.
        if (f->flags & QM1_FRAME_HAS_PRE_ROTATION) {
            if (!Has(r, at, QM1F_PRE_ROTATION + 12)) return Fail(u"frame %d: its pre-rotation is outside the file", i);
            f->preRotation = Vec3At(r, at + QM1F_PRE_ROTATION);
        }
        if (f->flags & QM1_FRAME_HAS_POST_ROTATION) {
            if (!Has(r, at, QM1F_POST_ROTATION + 12)) return Fail(u"frame %d: its post-rotation is outside the file", i);
            f->postRotation = Vec3At(r, at + QM1F_POST_ROTATION);
        }
        // This comes last because the geometry block can be decoded only with the flags, both
        // counts, the weights per position and the number of used bones set above.
        if (ReadFrameGeometry(r, f) != 0) return -1;
    }
    return 0;
}

// Child and sibling links: each chain of children must lead through frames of that parent and
// end, so that walks over the tree terminate.
int CheckHierarchy(Reader& r) {
    Qm1Model* m = r.model;
    // The pass with parent -1 follows the top-level frames, whose parent field is -1, and starts
    // at m->firstTopFrame, so that field has to be resolved before this runs.
    for (int parent = -1; parent < m->frameCount; ++parent) {
        int child = parent < 0 ? m->firstTopFrame : m->frames[parent].firstChild;
        for (int steps = 0; child >= 0; ++steps) {
            // A proper chain has at most frameCount members, so a further step proves a loop
            // through the sibling links. The parent test keeps chains apart: a frame has one
            // parent and cannot turn up among the children of another.
            if (steps >= m->frameCount || m->frames[child].parent != parent)
                return Fail(u"the children of frame %d do not form a proper list", parent);
            child = m->frames[child].nextSibling;
        }
    }
    return 0;
}

// ============================================================================================
// materials, textures, lights
// ============================================================================================
int ReadMaterials(Reader& r) {
    Qm1Model* m = r.model;
    m->materialCount = r.materials.count;
    m->materials = AllocateArray<Qm1Material>(r, static_cast<uint64_t>(m->materialCount));
    if (!m->materials && m->materialCount > 0) return -1;
    for (int i = 0; i < m->materialCount; ++i) {
        Qm1Material* mt = &m->materials[i];
        int32_t at = r.materials.offsets[i];
        mt->index = i;
        if (ReadName(r, I32(r, at + QM1MT_NAME), false, &mt->name, u"material name") != 0) return -1;
        mt->diffuse = ColorAt(r, at + QM1MT_DIFFUSE);
        mt->ambient = ColorAt(r, at + QM1MT_AMBIENT);
        mt->specular = ColorAt(r, at + QM1MT_SPECULAR);
        mt->emissive = ColorAt(r, at + QM1MT_EMISSIVE);
        mt->power = F32(r, at + QM1MT_POWER);
        for (int g = 0; g < QM1_MATERIAL_GROUPS; ++g) {
            int64_t group = at + QM1MT_LAYER_GROUPS + static_cast<int64_t>(g) * QM1MT_LAYER_GROUP_SIZE;
            mt->layerCount[g] = I32(r, group);
            // The layers are a fixed array inside the material, so the count has to be checked
            // before the loop writes to it. Texture numbers can be checked already, since
            // ReadModel sets textureCount before any material is read.
            if (mt->layerCount[g] < 0 || mt->layerCount[g] > QM1_MATERIAL_LAYERS)
                return Fail(u"material %d: %d texture layers", i, mt->layerCount[g]);
            for (int k = 0; k < mt->layerCount[g]; ++k) {
                int64_t layer = group + 4 + static_cast<int64_t>(k) * QM1MT_LAYER_SIZE;
                mt->layers[g][k] = {I32(r, layer), I32(r, layer + 4)};
                if (CheckIndex(mt->layers[g][k].texture, m->textureCount, true, u"material texture") != 0) return -1;
            }
        }
        mt->alphaTest = I32(r, at + QM1MT_ALPHA_TEST);
        mt->alphaFunc = I32(r, at + QM1MT_ALPHA_FUNC);
        mt->alphaRef = I32(r, at + QM1MT_ALPHA_REF);
        mt->blendMode = I32(r, at + QM1MT_BLEND_MODE);
        mt->blendParam = I32(r, at + QM1MT_BLEND_PARAM);
        // Toon data, or its defaults.
        mt->toonTexture[0] = mt->toonTexture[1] = -1;
        mt->toonMode[0] = 2;
        mt->toonMode[1] = 1;
        mt->outlineColor = {0.0f, 0.0f, 0.0f, 1.0f};
        mt->sphereTexture = -1;
        mt->sphereMode = 2;
        int32_t ext = I32(r, at + QM1MT_EXTENSION);
        // An offset of 0 means there is no such block and the defaults set above stay. A block
        // that is present replaces them all except the sphere map, which has a switch of its own.
        if (ext != 0) {
            if (ext < QM1_MAGIC_SIZE || !Has(r, ext, QM1_MATERIAL_EXTENSION_SIZE))
                return Fail(u"material %d: its toon data at 0x%x is outside the file", i, ext);
            mt->type = I32(r, ext);
            mt->toonTexture[0] = I32(r, ext + 4);
            mt->toonTexture[1] = I32(r, ext + 8);
            mt->toonMode[0] = I32(r, ext + 12);
            mt->toonMode[1] = I32(r, ext + 16);
            mt->outlineWidth = F32(r, ext + 20);
            mt->outlineColor = ColorAt(r, ext + 24);
            mt->outlineDotWidth = F32(r, ext + 40);
            // Byte 44 switches the sphere map on; when it is 0 the default mode and the texture -1
            // remain. The texture number is 16 bits and signed, so 0xFFFF becomes -1, which means
            // none.
            if (U8(r, ext + 44) != 0) {
                mt->sphereMode = U8(r, ext + 45);
                mt->sphereTexture = static_cast<int16_t>(U16(r, ext + 46));
            }
            if (CheckIndex(mt->toonTexture[0], m->textureCount, true, u"material toon texture") != 0 ||
                CheckIndex(mt->toonTexture[1], m->textureCount, true, u"material toon texture") != 0 ||
                CheckIndex(mt->sphereTexture, m->textureCount, true, u"material sphere-map texture") != 0)
                return -1;
        }
    }
    return 0;
}

int ReadTextures(Reader& r) {
    // Count and array were set up by ReadModel. Texture records carry no index, so a texture's
    // number is its position in the list, and that is the number materials use.
    Qm1Model* m = r.model;
    for (int i = 0; i < m->textureCount; ++i) {
        Qm1Texture* t = &m->textures[i];
        int32_t at = r.textures.offsets[i];
        if (ReadName(r, I32(r, at + QM1T_NAME), false, &t->name, u"texture name") != 0 ||
            ReadName(r, I32(r, at + QM1T_COLOUR_PATH), true, &t->colorPath, u"texture file") != 0 ||
            ReadName(r, I32(r, at + QM1T_ALPHA_PATH), true, &t->alphaPath, u"texture alpha file") != 0)
            return -1;
        t->isHeightMap = I32(r, at + QM1T_IS_HEIGHT_MAP);
        t->heightScale = F32(r, at + QM1T_HEIGHT_SCALE);
        // A comparison with NaN is false, so testing for not-greater-or-equal replaces NaN as
        // well, where a plain less-than would let it pass. Zero and negative scales are raised to
        // the same small positive value.
        if (!(t->heightScale >= 1e-6f)) t->heightScale = 1e-6f;    // NaN too
        t->addressU = I32(r, at + QM1T_ADDRESS_U);
        t->addressV = I32(r, at + QM1T_ADDRESS_V);
        t->filter = I32(r, at + QM1T_FILTER);
        t->flags = I32(r, at + QM1T_FLAGS);
        t->uvScaleU = t->uvScaleV = 1.0f;
        if (t->flags & QM1_TEXTURE_HAS_UV_SCALE) {
            t->uvScaleU = F32(r, at + QM1T_UV_SCALE);
            t->uvScaleV = F32(r, at + QM1T_UV_SCALE + 4);
        }
    }
    // Loaded after every record has been read, so a loader sees the whole table.
    return 0;
}

int LoadTextures(Reader& r) {
    // ReadModel runs this as its last step, so the callback is not called for a file that fails a
    // check. Without options or a callback the model is returned with its texture names alone. The
    // first failure stops the loop and the whole model is then freed.
    if (!r.options || !r.options->loadTexture) return 0;
    for (int i = 0; i < r.model->textureCount; ++i) {
        const Qm1Texture* t = &r.model->textures[i];
        if (r.options->loadTexture(r.options->loaderUser, t, i) != 0) {
            LogFormat(u"QM1 LoadModel Error : Txture Load Error : %s", t->name.wide);
            return -1;
        }
    }
    return 0;
}

int ReadLights(Reader& r) {
    Qm1Model* m = r.model;
    m->lightCount = r.lights.count;
    m->lights = AllocateArray<Qm1Light>(r, static_cast<uint64_t>(m->lightCount));
    if (!m->lights && m->lightCount > 0) return -1;
    for (int i = 0; i < m->lightCount; ++i) {
        Qm1Light* l = &m->lights[i];
        int32_t at = r.lights.offsets[i];
        l->index = i;
        if (ReadName(r, I32(r, at + QM1L_NAME), false, &l->name, u"light name") != 0) return -1;
        // The light stores its frame as an index, with -1 for none, while a frame refers to its
        // light by offset. The two directions are checked separately, and this function does not
        // compare them.
        l->frame = I32(r, at + QM1L_FRAME);
        if (CheckIndex(l->frame, m->frameCount, true, u"light frame") != 0) return -1;
        l->type = I32(r, at + QM1L_TYPE);
        l->diffuse = ColorAt(r, at + QM1L_DIFFUSE);
        l->specular = ColorAt(r, at + QM1L_SPECULAR);
        l->ambient = ColorAt(r, at + QM1L_AMBIENT);
        for (int k = 0; k < 7; ++k) l->params[k] = F32(r, at + QM1L_PARAMS + 4 * k);
    }
    return 0;
}

// ============================================================================================
// meshes
// ============================================================================================
int ReadMeshVertices(Reader& r, Qm1Mesh* mesh, const Qm1Frame& frame) {
    int n = mesh->vertexCount;
    // Every vertex is written whole below, each by the task that reads it.
    mesh->vertices = AllocateOverwritten<uint8_t>(r, static_cast<uint64_t>(n), static_cast<uint64_t>(mesh->vertexSize));
    if (!mesh->vertices) return n > 0 ? -1 : 0;
    if (n == 0) return 0;
    Cursor c = CursorAt(r, I32(r, r.meshes.offsets[mesh->index] + QM1M_VERTICES));
    if (!c.ok) return Fail(u"mesh %d: its vertex data offset is outside the file", mesh->index);
    int flags = mesh->vertexFlags;
    const int widths[4] = {0, 1, 2, 4};
    auto vertex = [&](int i) { return reinterpret_cast<Qm1MeshVertex*>(mesh->vertices + static_cast<size_t>(i) * mesh->vertexSize); };
    uint32_t sharedDiffuse = 0, sharedSpecular = 0;
    if (flags & QM1_VTX_SHARED_COLOURS) {
        sharedDiffuse = TakeUnsigned(c, 4);
        sharedSpecular = TakeUnsigned(c, 4);
    }
    int positionWidth = widths[flags & 3];
    int normalWidth = widths[(flags >> QM1_VTX_NORMAL_WIDTH_SHIFT) & 3];
    // Position indices, then normal indices, each checked against its frame array.
    const uint8_t* indexBlocks[2];
    for (int pass = 0; pass < 2; ++pass) {
        int width = pass == 0 ? positionWidth : normalWidth;
        indexBlocks[pass] = Take(c, static_cast<uint64_t>(n) * width);
        if (!indexBlocks[pass] && width > 0) return Fail(u"mesh %d: its vertex indices run past the file", mesh->index);
    }
    if (!c.ok) return Fail(u"mesh %d: its vertex indices run past the file", mesh->index);
    const uint8_t* colours = (flags & QM1_VTX_SHARED_COLOURS) ? nullptr : Take(c, static_cast<uint64_t>(n) * 8);
    int valuesPerVertex = mesh->uvSets * 2;
    bool packed = flags & QM1_VTX_PACKED_UV;
    const int uvBytes = valuesPerVertex * (packed ? 2 : 4);
    const uint8_t* uv = Take(c, static_cast<uint64_t>(n) * uvBytes);
    if (!uv && valuesPerVertex > 0) return Fail(u"mesh %d: its texture coordinates run past the file", mesh->index);
    const uint8_t* bits = nullptr;
    if (flags & QM1_VTX_OUTLINE_BITS) {
        bits = Take(c, (static_cast<uint64_t>(n) + 7) / 8);
        if (!bits) return Fail(u"mesh %d: its outline bits run past the file", mesh->index);
    }
    if (!c.ok) return Fail(u"mesh %d: its vertex data runs past the file", mesh->index);

    FirstFailure bad[2];
    int keep = std::min(2, mesh->uvComponents);
    ParallelChunks(r, n, [&](int64_t begin, int64_t end) {
        std::memset(vertex(static_cast<int>(begin)), 0, static_cast<size_t>(end - begin) * mesh->vertexSize);
        for (int pass = 0; pass < 2; ++pass) {
            const int width = pass == 0 ? positionWidth : normalWidth;
            const uint8_t* p = indexBlocks[pass];
            const uint32_t limit = static_cast<uint32_t>(pass == 0 ? frame.positionCount : frame.normalCount);
            for (int64_t i = begin; i < end; ++i) {
                uint32_t v = 0;
                if (width == 1) v = p[i];
                else if (width == 2) v = static_cast<uint32_t>(p[i * 2] | (p[i * 2 + 1] << 8));
                else if (width == 4) std::memcpy(&v, p + i * 4, 4);
                if (v >= limit) {
                    bad[pass].Note(static_cast<int>(i));
                    break;
                }
                if (pass == 0) vertex(static_cast<int>(i))->positionIndex = static_cast<int>(v);
                else vertex(static_cast<int>(i))->normalIndex = static_cast<int>(v);
            }
        }
        for (int64_t i = begin; i < end; ++i) {
            Qm1MeshVertex* v = vertex(static_cast<int>(i));
            if (colours) {
                std::memcpy(&v->diffuse, colours + i * 8, 4);
                std::memcpy(&v->specular, colours + i * 8 + 4, 4);
            } else {
                v->diffuse = sharedDiffuse;
                v->specular = sharedSpecular;
            }
            auto* uvs = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(v) + QM1_MESH_VERTEX_FIXED_SIZE);
            const uint8_t* in = uv + i * uvBytes;
            for (int set = 0; set < mesh->uvSets; ++set) {
                for (int k = 0; k < 2; ++k) {
                    float value;
                    if (packed) {
                        value = static_cast<float>(in[0] | (in[1] << 8)) / 65535.0f;
                        in += 2;
                    } else {
                        std::memcpy(&value, in, 4);
                        in += 4;
                    }
                    if (k < keep) uvs[set * mesh->uvComponents + k] = value;
                }
            }
            if (bits) v->outline = (bits[i >> 3] >> (i & 7)) & 1 ? 0.0f : 1.0f;
        }
    });
    for (int pass = 0; pass < 2; ++pass) {
        if (!bad[pass].Any()) continue;
        const int i = bad[pass].index.load();
        const int width = pass == 0 ? positionWidth : normalWidth;
        uint32_t v = width == 1 ? indexBlocks[pass][i] : width == 2 ? static_cast<uint32_t>(indexBlocks[pass][i * 2] | (indexBlocks[pass][i * 2 + 1] << 8)) : 0;
        if (width == 4) std::memcpy(&v, indexBlocks[pass] + static_cast<size_t>(i) * 4, 4);
        const int limit = pass == 0 ? frame.positionCount : frame.normalCount;
        return Fail(u"mesh %d: vertex %d uses %s %u of %d", mesh->index, i, pass == 0 ? u"position" : u"normal", v, limit);
    }
    if (!c.ok) return Fail(u"mesh %d: its vertex data runs past the file", mesh->index);
    return 0;
}

int ReadMeshes(Reader& r) {
    Qm1Model* m = r.model;
    for (int i = 0; i < m->meshCount; ++i) {
        Qm1Mesh* mesh = &m->meshes[i];
        int32_t at = r.meshes.offsets[i];
        mesh->index = i;
        if (Resolve(r, r.frames, I32(r, at + QM1M_FRAME), QM1F_INDEX, false, &mesh->frame, u"mesh frame") != 0 ||
            // Drawing takes every mesh's material: a mesh without one is refused.
            Resolve(r, r.materials, I32(r, at + QM1M_MATERIAL), QM1MT_INDEX, false, &mesh->material, u"mesh material") != 0 ||
            Resolve(r, r.lists, I32(r, at + QM1M_LIST_FIRST), QM1TL_INDEX, true, &mesh->firstList, u"mesh first triangle list") != 0)
            return -1;
        mesh->drawWord = I32(r, at + QM1M_DRAW_WORD);
        mesh->drawMask = static_cast<uint32_t>(I32(r, at + QM1M_DRAW_MASK));
        mesh->drawWordCount = I32(r, at + QM1M_DRAW_WORD_COUNT);
        if (mesh->drawWord < 0 || mesh->drawWord > (1 << 26))
            return Fail(u"mesh %d: change bit word %d is out of range", i, mesh->drawWord);
        m->drawChangeWords = std::max(m->drawChangeWords, mesh->drawWord + 1);
        mesh->useVertexDiffuse = I32(r, at + QM1M_USE_DIFFUSE);
        mesh->useVertexSpecular = I32(r, at + QM1M_USE_SPECULAR);
        mesh->hasTranslucentVertex = U8(r, at + QM1M_HAS_TRANSLUCENT_VERTEX);
        mesh->shapeDeformed = U8(r, at + QM1M_SHAPE_DEFORMED);
        mesh->listCount = I32(r, at + QM1M_LIST_COUNT);
        if (mesh->listCount == 0) mesh->firstList = -1;
        if (CheckRun(mesh->firstList, mesh->listCount, r.lists.count, u"mesh triangle lists") != 0) return -1;
        mesh->visible = U8(r, at + QM1M_VISIBLE);
        mesh->cullMode = U8(r, at + QM1M_CULL_MODE);
        mesh->uvSets = U8(r, at + QM1M_UV_SETS);
        mesh->uvComponents = U8(r, at + QM1M_UV_COMPONENTS);
        if (mesh->uvSets > 0 && mesh->uvComponents < 2)
            return Fail(u"mesh %d: %d components per texture coordinate", i, mesh->uvComponents);
        mesh->vertexFlags = I32(r, at + QM1M_VERTEX_FLAGS);
        mesh->vertexCount = I32(r, at + QM1M_VERTEX_COUNT);
        mesh->fileFaceCount = I32(r, at + QM1M_FACE_COUNT);
        if (mesh->vertexCount < 0) return Fail(u"mesh %d: %d vertices", i, mesh->vertexCount);
        mesh->vertexSize = QM1_MESH_VERTEX_FIXED_SIZE + 4 * mesh->uvSets * mesh->uvComponents;
        if (ReadMeshVertices(r, mesh, m->frames[mesh->frame]) != 0) return -1;
    }
    // Each frame's run of meshes must be its own.
    for (int f = 0; f < m->frameCount; ++f)
        for (int k = 0; k < m->frames[f].meshCount; ++k)
            if (m->meshes[m->frames[f].firstMesh + k].frame != f)
                return Fail(u"frame %d lists mesh %d, which belongs to frame %d", f, m->frames[f].firstMesh + k,
                            m->meshes[m->frames[f].firstMesh + k].frame);
    return 0;
}

// ============================================================================================
// skin bones and triangle lists
// ============================================================================================
int ReadSkinBones(Reader& r) {
    // The users of a bone are the (frame, slot) pairs in which frames list it among their used
    // bones. They either come from the file's table, copied by ReadModel, or are rebuilt from the
    // frames, and the bones' user offsets decide which.
    Qm1Model* m = r.model;
    int32_t userTable = I32(r, QM1H_BONE_USER_OFFSET);
    bool anyUserOffset = false;
    for (int i = 0; i < m->skinBoneCount; ++i) {
        Qm1SkinBone* b = &m->skinBones[i];
        int64_t at = r.skinBoneFirst + static_cast<int64_t>(i) * QM1_SKIN_BONE_SIZE;
        b->index = i;
        b->frame = I32(r, at + QM1B_FRAME);
        if (CheckIndex(b->frame, m->frameCount, false, u"skin bone frame") != 0) return -1;
        std::memcpy(&b->offsetMatrix, r.image + at + QM1B_OFFSET_MATRIX, sizeof(Affine34));
        b->translationOnly = I32(r, at + QM1B_TRANSLATION_ONLY);
        b->userCount = I32(r, at + QM1B_USER_COUNT);
        if (b->userCount < 0) return Fail(u"skin bone %d: %d users", i, b->userCount);
        int32_t userOffset = I32(r, at + QM1B_USER_OFFSET);
        b->firstUser = -1;
        if (userOffset != 0) {
            anyUserOffset = true;
            int64_t delta = static_cast<int64_t>(userOffset) - userTable;
            // The start is measured from the file's user table and has to fall on an entry, and
            // the bone's whole run has to end inside the table. The entries themselves are checked
            // further down, once it is clear that the table is used.
            if (delta < 0 || delta % QM1_BONE_USER_SIZE != 0 || delta / QM1_BONE_USER_SIZE + b->userCount > m->boneUserCount)
                return Fail(u"skin bone %d: its users are outside the bone-user table", i);
            b->firstUser = static_cast<int>(delta / QM1_BONE_USER_SIZE);
        }
    }
    // Each bone in a frame's run has to name that frame in turn. The check follows the loop above
    // because it needs the frame field of all bones.
    for (int f = 0; f < m->frameCount; ++f)
        for (int k = 0; k < m->frames[f].boneCount; ++k)
            if (m->skinBones[m->frames[f].firstBone + k].frame != f)
                return Fail(u"frame %d lists skin bone %d, whose bone is frame %d", f, m->frames[f].firstBone + k,
                            m->skinBones[m->frames[f].firstBone + k].frame);
    // One stored offset is enough for the file's table to count as present. Each bone with users
    // then needs an offset of its own, since the lists are not rebuilt for some bones only.
    if (anyUserOffset) {
        for (int i = 0; i < m->skinBoneCount; ++i)
            if (m->skinBones[i].firstUser < 0 && m->skinBones[i].userCount > 0)
                return Fail(u"skin bone %d has %d users and no place for them", i, m->skinBones[i].userCount);
        for (int u = 0; u < m->boneUserCount; ++u) {
            const Qm1BoneUser& user = m->boneUsers[u];
            // The order matters: the slot's limit is read from the frame that the entry names, so
            // the frame index has to be known to be in range first.
            if (CheckIndex(user.frame, m->frameCount, false, u"bone user frame") != 0) return -1;
            if (CheckIndex(user.slot, m->frames[user.frame].usedBoneCount, false, u"bone user slot") != 0) return -1;
        }
        return 0;
    }
    // No user offsets in the file: build the lists from the frames' used bones.
    uint64_t total = 0;
    for (int i = 0; i < m->skinBoneCount; ++i) total += static_cast<uint64_t>(m->skinBones[i].userCount);
    m->boneUsers = AllocateArray<Qm1BoneUser>(r, total);
    if (!m->boneUsers && total > 0) return -1;
    m->boneUserCount = static_cast<int>(total);
    // Turns counts into starts: counts 2, 0, 3 give starts 0, 2, 2 and a table of 5. Each count
    // then goes back to 0 and serves in the next loop as the number of users placed so far.
    int next = 0;
    for (int i = 0; i < m->skinBoneCount; ++i) {
        m->skinBones[i].firstUser = next;
        next += m->skinBones[i].userCount;
        m->skinBones[i].userCount = 0;
    }
    for (int f = 0; f < m->frameCount; ++f) {
        const Qm1Frame& frame = m->frames[f];
        for (int slot = 0; slot < frame.usedBoneCount; ++slot) {
            // The used bones are skin bone indices that were range-checked when ReadModel resolved
            // the reference table, so this access needs no test.
            Qm1SkinBone* b = &m->skinBones[frame.usedBones[slot]];
            // A bone's room ends where the next bone's begins, or at the end of the table for the
            // last one. Without this limit, a file that states too small a count would let one
            // bone write over the users of the next.
            int room = (b + 1 < m->skinBones + m->skinBoneCount ? b[1].firstUser : m->boneUserCount) - b->firstUser;
            if (b->userCount >= room) return Fail(u"skin bone %d has more users than it counts", b->index);
            m->boneUsers[b->firstUser + b->userCount++] = {f, slot};
        }
    }
    return 0;
}

// The last case is for vertices with a free number of bones: (weight, bone) data of 8 bytes per
// bone after the fixed part, rounded to 16. For 3 bones, 24 + 47 = 71 is masked to 64. The result
// is at least 32 + 8 times maxBones, so pairs that start at byte 24 fit.
int ListStride(int kind, int maxBones) {
    switch (kind) {
        case QM1_LIST_RIGID: return static_cast<int>(sizeof(Qm1RigidVertex));
        case QM1_LIST_4BONE: return static_cast<int>(sizeof(Qm1Skin4Vertex));
        case QM1_LIST_8BONE: return static_cast<int>(sizeof(Qm1Skin8Vertex));
        default: return (maxBones * 8 + 47) & ~15;
    }
}

// Where a triangle list's two arrays are in the file, and their largest values once read.
struct ListSource {
    const uint8_t* refs;
    const uint8_t* indices;
    int refWidth, indexWidth;
    int* refsOut;
    uint16_t* indicesOut;
    uint32_t largestRef;
    int largestIndex;
};
int ReadTriangleListRecords(Reader& r, ListSource* sources);

int ReadTriangleLists(Reader& r) {
    Qm1Model* m = r.model;
    m->listCount = r.lists.count;
    m->lists = AllocateArray<Qm1TriangleList>(r, static_cast<uint64_t>(m->listCount));
    if (!m->lists && m->listCount > 0) return -1;
    auto* sources = static_cast<ListSource*>(QV_CALLOC(sizeof(ListSource) * static_cast<size_t>(m->listCount + 1)));
    if (!sources) return Fail(u"no memory for %d triangle lists", m->listCount);
    const int result = ReadTriangleListRecords(r, sources);
    QV_FREE(sources);
    return result;
}

int ReadTriangleListRecords(Reader& r, ListSource* sources) {
    Qm1Model* m = r.model;
    for (int i = 0; i < m->listCount; ++i) {
        Qm1TriangleList* l = &m->lists[i];
        int32_t at = r.lists.offsets[i];
        l->index = i;
        if (Resolve(r, r.meshes, I32(r, at + QM1TL_MESH), QM1M_INDEX, false, &l->mesh, u"triangle list mesh") != 0) return -1;
        const Qm1Mesh& mesh = m->meshes[l->mesh];
        const Qm1Frame& frame = m->frames[mesh.frame];
        l->kind = U16(r, at + QM1TL_KIND);
        l->flags = U16(r, at + QM1TL_FLAGS);
        l->vertexCount = U16(r, at + QM1TL_VERTEX_COUNT);
        l->indexCount = U16(r, at + QM1TL_INDEX_COUNT);
        int refWidthCode = l->flags & QM1_LIST_REF_WIDTH_MASK;
        int indexWidthCode = (l->flags >> QM1_LIST_INDEX_WIDTH_SHIFT) & 3;
        if (l->kind >= QM1_LIST_KINDS || refWidthCode > 2 || indexWidthCode > 1 || l->indexCount % 3 != 0)
            return Fail(u"triangle list %d: kind %d, flags 0x%x, %d indices", i, l->kind, l->flags, l->indexCount);
        Cursor c = CursorAt(r, I32(r, at + QM1TL_DATA));
        if (!c.ok) return Fail(u"triangle list %d: its data offset is outside the file", i);
        if (l->kind == QM1_LIST_4BONE || l->kind == QM1_LIST_8BONE) {
            l->boneCount = static_cast<int>(TakeUnsigned(c, 2));
            if (l->boneCount > kMaxListBones) return Fail(u"triangle list %d: %d bones in its table", i, l->boneCount);
            auto* bones = AllocateArray<uint16_t>(r, static_cast<uint64_t>(l->boneCount));
            if (!bones && l->boneCount > 0) return -1;
            for (int k = 0; k < l->boneCount; ++k) {
                bones[k] = static_cast<uint16_t>(TakeUnsigned(c, 2));
                if (c.ok && bones[k] >= frame.usedBoneCount)
                    return Fail(u"triangle list %d: bone slot %d of a frame with %d bones", i, bones[k], frame.usedBoneCount);
            }
            l->bones = bones;
        } else if (l->kind == QM1_LIST_FREE_BONE) {
            l->maxBones = static_cast<int>(TakeUnsigned(c, 2));
            if (l->maxBones > kMaxBoneWeights) return Fail(u"triangle list %d: %d bones per vertex", i, l->maxBones);
        }
        auto* refs = AllocateOverwritten<int>(r, static_cast<uint64_t>(l->vertexCount));
        auto* indices = AllocateOverwritten<uint16_t>(r, static_cast<uint64_t>(l->indexCount));
        if ((!refs && l->vertexCount > 0) || (!indices && l->indexCount > 0)) return -1;
        // The two arrays are converted below, in parallel; here their bytes are only found.
        const int refWidth = refWidthCode == 0 ? 1 : refWidthCode == 1 ? 2 : 4;
        const int indexWidth = indexWidthCode == 0 ? 1 : 2;
        const uint8_t* refBytes = Take(c, static_cast<uint64_t>(l->vertexCount) * refWidth);
        const uint8_t* indexBytes = Take(c, static_cast<uint64_t>(l->indexCount) * indexWidth);
        if (!refBytes || !indexBytes || !c.ok) return Fail(u"triangle list %d: its data runs past the file", i);
        l->vertexRefs = refs;
        l->indices = indices;
        l->vertexStride = ListStride(l->kind, l->maxBones);
        m->listVertexCount[l->kind] += l->vertexCount;
        sources[i] = {refBytes, indexBytes, refWidth, indexWidth, refs, indices, 0, 0};
    }
    // Both arrays of every list at once, each with its largest value for the checks.
    Parallel(r, m->listCount, [&](int i) {
        Qm1TriangleList* l = &m->lists[i];
        ListSource& source = sources[i];
        Cursor refCursor{source.refs, source.refs + static_cast<int64_t>(l->vertexCount) * source.refWidth, true};
        Cursor indexCursor{source.indices, source.indices + static_cast<int64_t>(l->indexCount) * source.indexWidth, true};
        TakeArray(refCursor, source.refWidth, static_cast<uint64_t>(l->vertexCount), source.refsOut);
        TakeArray(indexCursor, source.indexWidth, static_cast<uint64_t>(l->indexCount), source.indicesOut);
        // References are stored as read (unsigned), so a negative int here came from a huge value.
        source.largestRef = static_cast<uint32_t>(Largest(reinterpret_cast<const uint32_t*>(source.refsOut), l->vertexCount));
        source.largestIndex = Largest(source.indicesOut, l->indexCount);
    });
    for (int i = 0; i < m->listCount; ++i) {
        const Qm1TriangleList& l = m->lists[i];
        const Qm1Mesh& mesh = m->meshes[l.mesh];
        if (l.vertexCount > 0 && sources[i].largestRef >= static_cast<uint32_t>(mesh.vertexCount))
            return Fail(u"triangle list %d: vertex %u of a mesh with %d", i, sources[i].largestRef, mesh.vertexCount);
        if (l.indexCount > 0 && sources[i].largestIndex >= l.vertexCount)
            return Fail(u"triangle list %d: index %d of %d vertices", i, sources[i].largestIndex, l.vertexCount);
    }
    for (int i = 0; i < m->meshCount; ++i)
        for (int k = 0; k < m->meshes[i].listCount; ++k)
            if (m->lists[m->meshes[i].firstList + k].mesh != i)
                return Fail(u"mesh %d lists triangle list %d of mesh %d", i, m->meshes[i].firstList + k,
                            m->lists[m->meshes[i].firstList + k].mesh);
    return 0;
}

// ============================================================================================
// shapes and physics
// ============================================================================================
int ReadShapes(Reader& r) {
    // A header offset of 0 means the model has no shapes, and the arrays and counts stay empty.
    // Meshes and frames have to be read before this; key sets that aim at a shape are checked
    // later against the shapeCount set here.
    Qm1Model* m = r.model;
    int32_t header = I32(r, QM1H_SHAPE_HEADER);
    if (header == 0) return 0;
    if (header < QM1_MAGIC_SIZE || !Has(r, header, QM1_SHAPE_HEADER_SIZE))
        return Fail(u"the shape header at 0x%x is outside the file", header);
    if (WalkList(r, &r.shapes, I32(r, header + QM1SH_COUNT), I32(r, header + QM1SH_FIRST), QM1_SHAPE_SIZE, QM1S_INDEX,
                 u"shape") != 0 ||
        WalkList(r, &r.shapeMeshes, I32(r, header + QM1SH_MESH_COUNT), I32(r, header + QM1SH_MESH_FIRST),
                 QM1_SHAPE_MESH_SIZE, QM1SM_INDEX, u"shape mesh") != 0)
        return -1;
    m->shapeTotalVertices = I32(r, header + QM1SH_TOTAL_VERTICES);
    m->shapeKept[0] = I32(r, header + QM1SH_KEPT_40);
    for (int k = 0; k < 4; ++k) m->shapeKept[k + 1] = I32(r, header + QM1SH_KEPT_48 + 4 * k);
    int entrySize = I32(r, header + QM1SH_ENTRY_SIZE);
    m->shapeCount = r.shapes.count;
    m->shapeMeshCount = r.shapeMeshes.count;
    m->shapes = AllocateArray<Qm1Shape>(r, static_cast<uint64_t>(m->shapeCount));
    m->shapeMeshes = AllocateArray<Qm1ShapeMesh>(r, static_cast<uint64_t>(m->shapeMeshCount));
    if ((!m->shapes && m->shapeCount > 0) || (!m->shapeMeshes && m->shapeMeshCount > 0)) return -1;
    for (int i = 0; i < m->shapeMeshCount; ++i) {
        Qm1ShapeMesh* sm = &m->shapeMeshes[i];
        int32_t at = r.shapeMeshes.offsets[i];
        sm->index = i;
        if (Resolve(r, r.meshes, I32(r, at + QM1SM_MESH), QM1M_INDEX, false, &sm->mesh, u"shape mesh") != 0) return -1;
        sm->vertexCount = I32(r, at + QM1SM_VERTEX_COUNT);
        // The file states the size of a vertex entry, which may be larger than the part that is
        // read. It must hold at least that part, an index and two vectors, and the extra bytes are
        // stepped over.
        if (sm->vertexCount < 0 || (sm->vertexCount > 0 && entrySize < QM1_SHAPE_VERTEX_MIN_SIZE))
            return Fail(u"shape mesh %d: %d vertices of %d bytes", i, sm->vertexCount, entrySize);
        if (sm->vertexCount == 0) continue;
        int32_t data = I32(r, at + QM1SM_VERTICES);
        // The last entry needs only the part that is read, not the full stride. With 3 entries,
        // two strides plus the minimum size have to fit in the image.
        if (data < QM1_MAGIC_SIZE ||
            !Has(r, data, static_cast<int64_t>(sm->vertexCount - 1) * entrySize + QM1_SHAPE_VERTEX_MIN_SIZE))
            return Fail(u"shape mesh %d: its vertices are outside the file", i);
        sm->vertices = AllocateArray<Qm1ShapeVertex>(r, static_cast<uint64_t>(sm->vertexCount));
        if (!sm->vertices) return -1;
        for (int k = 0; k < sm->vertexCount; ++k) {
            int64_t v = data + static_cast<int64_t>(k) * entrySize;
            sm->vertices[k] = {I32(r, v), Vec3At(r, v + 4), Vec3At(r, v + 16)};
            if (CheckIndex(sm->vertices[k].meshVertex, m->meshes[sm->mesh].vertexCount, false, u"shape vertex") != 0)
                return -1;
        }
    }
    for (int i = 0; i < m->shapeCount; ++i) {
        Qm1Shape* s = &m->shapes[i];
        int32_t at = r.shapes.offsets[i];
        s->index = i;
        if (ReadName(r, I32(r, at + QM1S_NAME), false, &s->name, u"shape name") != 0 ||
            Resolve(r, r.frames, I32(r, at + QM1S_FRAME), QM1F_INDEX, true, &s->frame, u"shape frame") != 0 ||
            Resolve(r, r.shapeMeshes, I32(r, at + QM1S_MESH_FIRST), QM1SM_INDEX, true, &s->firstShapeMesh,
                    u"shape first mesh") != 0)
            return -1;
        s->kept = I32(r, at + QM1S_KEPT);
    }
    // Each frame's pair (shape count, first shape).
    for (int f = 0; f < m->frameCount; ++f) {
        // Frames were read before the shapes were walked, so their shape runs are filled in now.
        // The frame refers to a separate pair outside its own record, which is why the pair's
        // place is checked here.
        Qm1Frame* frame = &m->frames[f];
        frame->firstShape = -1;
        int32_t pair = I32(r, r.frames.offsets[f] + QM1F_SHAPES);
        if (pair == 0) continue;
        if (pair < QM1_MAGIC_SIZE || !Has(r, pair, 8)) return Fail(u"frame %d: its shape list is outside the file", f);
        frame->shapeCount = I32(r, pair);
        if (Resolve(r, r.shapes, I32(r, pair + 4), QM1S_INDEX, true, &frame->firstShape, u"frame first shape") != 0 ||
            CheckRun(frame->firstShape, frame->shapeCount, m->shapeCount, u"frame shapes") != 0)
            return -1;
    }
    return 0;
}

int ReadPhysics(Reader& r) {
    Qm1Model* m = r.model;
    int32_t header = I32(r, QM1H_PHYSICS_HEADER);
    // Skipping physics on request leaves the same state as a file without it: hasPhysics 0 and
    // both arrays empty. The section is then not checked either, so damage in it does not refuse
    // the file.
    if (header == 0 || (r.options && (r.options->flags & QM1_READ_NO_PHYSICS))) return 0;
    if (header < QM1_MAGIC_SIZE || !Has(r, header, QM1_PHYSICS_HEADER_SIZE))
        return Fail(u"the physics header at 0x%x is outside the file", header);
    m->hasPhysics = 1;
    m->physicsKept = I32(r, header + QM1PH_KEPT);
    if (WalkList(r, &r.bodies, I32(r, header + QM1PH_BODY_COUNT), I32(r, header + QM1PH_BODY_FIRST), QM1_RIGID_BODY_SIZE,
                 QM1RB_INDEX, u"rigid body") != 0 ||
        WalkList(r, &r.joints, I32(r, header + QM1PH_JOINT_COUNT), I32(r, header + QM1PH_JOINT_FIRST), QM1_JOINT_SIZE,
                 QM1J_INDEX, u"joint") != 0)
        return -1;
    m->rigidBodyCount = r.bodies.count;
    m->jointCount = r.joints.count;
    m->rigidBodies = AllocateArray<Qm1RigidBody>(r, static_cast<uint64_t>(m->rigidBodyCount));
    m->joints = AllocateArray<Qm1Joint>(r, static_cast<uint64_t>(m->jointCount));
    if ((!m->rigidBodies && m->rigidBodyCount > 0) || (!m->joints && m->jointCount > 0)) return -1;
    for (int i = 0; i < m->rigidBodyCount; ++i) {
        Qm1RigidBody* b = &m->rigidBodies[i];
        int32_t at = r.bodies.offsets[i];
        b->index = i;
        if (ReadName(r, I32(r, at + QM1RB_NAME), false, &b->name, u"rigid body name") != 0 ||
            Resolve(r, r.frames, I32(r, at + QM1RB_FRAME), QM1F_INDEX, true, &b->frame, u"rigid body frame") != 0)
            return -1;
        // These blocks are copied byte for byte and their sizes come from the model struct, so its
        // arrays have to keep the layout of the file record.
        std::memcpy(b->floatsA, r.image + at + QM1RB_FLOATS_A, sizeof(b->floatsA));
        std::memcpy(b->ints, r.image + at + QM1RB_INTS, sizeof(b->ints));
        std::memcpy(b->floatsB, r.image + at + QM1RB_FLOATS_B, sizeof(b->floatsB));
    }
    for (int i = 0; i < m->jointCount; ++i) {
        Qm1Joint* j = &m->joints[i];
        int32_t at = r.joints.offsets[i];
        j->index = i;
        // A joint's two bodies are resolved separately and each may be 0, which becomes -1 for an
        // end without a body.
        if (ReadName(r, I32(r, at + QM1J_NAME), false, &j->name, u"joint name") != 0 ||
            Resolve(r, r.bodies, I32(r, at + QM1J_BODIES), QM1RB_INDEX, true, &j->bodies[0], u"joint body") != 0 ||
            Resolve(r, r.bodies, I32(r, at + QM1J_BODIES + 4), QM1RB_INDEX, true, &j->bodies[1], u"joint body") != 0)
            return -1;
        std::memcpy(j->vectors, r.image + at + QM1J_VECTORS, sizeof(j->vectors));
    }
    return 0;
}

// ============================================================================================
// animation
// ============================================================================================
float PowerOfTen(int exponent) {
    // Holds exponents from -31 to 31 and does no check of its own. Its caller passes a five-bit
    // number with a sign for the offset and a value from -7 to 7 for the factor, so both stay
    // inside the tables.
    static const float kPowers[32] = {1e0f,  1e1f,  1e2f,  1e3f,  1e4f,  1e5f,  1e6f,  1e7f,  1e8f,  1e9f,  1e10f,
                                      1e11f, 1e12f, 1e13f, 1e14f, 1e15f, 1e16f, 1e17f, 1e18f, 1e19f, 1e20f, 1e21f,
                                      1e22f, 1e23f, 1e24f, 1e25f, 1e26f, 1e27f, 1e28f, 1e29f, 1e30f, 1e31f};
    static const float kInverse[32] = {1e-0f,  1e-1f,  1e-2f,  1e-3f,  1e-4f,  1e-5f,  1e-6f,  1e-7f,
                                       1e-8f,  1e-9f,  1e-10f, 1e-11f, 1e-12f, 1e-13f, 1e-14f, 1e-15f,
                                       1e-16f, 1e-17f, 1e-18f, 1e-19f, 1e-20f, 1e-21f, 1e-22f, 1e-23f,
                                       1e-24f, 1e-25f, 1e-26f, 1e-27f, 1e-28f, 1e-29f, 1e-30f, 1e-31f};
    return exponent >= 0 ? kPowers[exponent] : kInverse[-exponent];
}

int ReadKeySet(Reader& r, Qm1KeySet* k, int64_t at, int index) {
    // A key set's data holds a shape index if it aims at a shape, then the key count, then either
    // key times or a start and a step, then the values. Each part is read only if the flags and
    // kinds call for it, so all of them have to be known before the first byte is taken.
    k->keyKind = U8(r, at + QM1K_KIND);
    k->targetKind = U8(r, at + QM1K_TARGET);
    k->flags = U16(r, at + QM1K_FLAGS);
    k->components = Qm1KeyComponents(k->keyKind);
    k->timeStep = 1.0f;
    // An ignored scale set keeps its kinds and flags but has no keys, times or values. Its entry
    // stays in the array, so the key set indices of the animations still fit. Its data is not
    // looked at.
    bool ignored = r.options && (r.options->flags & QM1_READ_IGNORE_SCALE) && k->targetKind >= QM1_TARGET_SCALE_FIRST &&
                   k->targetKind <= QM1_TARGET_SCALE_LAST;
    if (ignored) return 0;
    Cursor c = CursorAt(r, I32(r, at + QM1K_DATA));
    if (!c.ok) return Fail(u"key set %d: its data offset is outside the file", index);
    int flags = k->flags;
    if (k->targetKind == QM1_TARGET_SHAPE) {
        k->targetIndex = static_cast<int>(TakeUnsigned(c, 2));
        if (c.ok && CheckIndex(k->targetIndex, r.model->shapeCount, false, u"key set shape") != 0) return -1;
    }
    // A single key has neither a stored count nor any time data. Otherwise the count takes 1, 2 or
    // 4 bytes; the byte flag is tested before the 16-bit one and so wins if both are set.
    uint32_t count;
    if (flags & QM1_KEY_SINGLE) {
        count = 1;
    } else {
        count = TakeUnsigned(c, (flags & QM1_KEY_COUNT_BYTE) ? 1 : (flags & QM1_KEY_COUNT_UINT16) ? 2 : 4);
        // keyCount is an int, so a count beyond its range is refused before the cast below would
        // turn it negative.
        if (count > 0x7FFFFFFF) return Fail(u"key set %d: %u keys", index, count);
        if (!(flags & QM1_KEY_EVEN_TIMES)) {
            // A time per key follows: the count cannot exceed the bytes left.
            int timeWidth = (flags & QM1_KEY_PACKED_TIMES) ? 2 : 4;
            const uint8_t* header = (flags & QM1_KEY_PACKED_TIMES) ? Take(c, 2) : nullptr;
            const uint8_t* p = Take(c, static_cast<uint64_t>(count) * timeWidth);
            if (!p) return Fail(u"key set %d: %u key times run past the file", index, count);
            auto* times = AllocateArray<float>(r, count);
            if (!times && count > 0) return -1;
            float d = 1.0f, e = 0.0f;
            // Only packed times carry the two-byte header. A factor of 0.5 with an offset of 0
            // turns a stored 60 into 30. Unpacked times are copied as floats and d and e are not
            // used.
            if (header) Qm1DecodeScaleHeader(header[0], header[1], &d, &e);
            for (uint32_t i = 0; i < count; ++i) {
                if (timeWidth == 2) {
                    times[i] = static_cast<float>(p[i * 2] | (p[i * 2 + 1] << 8)) * d + e;
                } else {
                    std::memcpy(&times[i], p + i * 4, 4);
                }
            }
            k->times = times;
        } else {
            // Evenly spaced keys store a start and a step in place of a list, and times stays
            // null. Start and step choose their form independently, so a zero start can go with a
            // float step. If the data runs out here, the test of ok below catches it.
            if (flags & QM1_KEY_START_ZERO) k->startTime = 0.0f;
            else if (flags & QM1_KEY_START_UINT16) k->startTime = static_cast<float>(TakeUnsigned(c, 2));
            else k->startTime = TakeFloat(c);
            k->timeStep = (flags & QM1_KEY_STEP_UINT16) ? static_cast<float>(TakeUnsigned(c, 2)) : TakeFloat(c);
        }
    }
    if (!c.ok) return Fail(u"key set %d: its key header runs past the file", index);
    k->keyCount = static_cast<int>(count);
    // A kind without components has no value block. Its key count and times are kept, and values
    // stays null.
    if (k->components == 0) return 0;
    uint64_t valueCount = static_cast<uint64_t>(count) * k->components;
    auto* values = AllocateArray<float>(r, valueCount);
    if (!values && valueCount > 0) return -1;
    if (flags & QM1_KEY_PACKED_VALUES) {
        // Packed angles span a full turn, so that form is accepted for three-component and single
        // values alone. Quaternions and four-component values may be packed through a factor and
        // offset, and other kinds not at all.
        bool angle = flags & (QM1_KEY_SIGNED_ANGLES | QM1_KEY_UNSIGNED_ANGLES);
        bool angleKind = k->keyKind == QM1_KEYS_VECTOR3 || k->keyKind == QM1_KEYS_SCALAR;
        bool packable = angleKind || k->keyKind == QM1_KEYS_QUATERNION || k->keyKind == QM1_KEYS_VECTOR4;
        if (!packable || (angle && !angleKind))
            return Fail(u"key set %d: kind %d cannot hold packed values (flags 0x%x)", index, k->keyKind, flags);
        float d = 1.0f, e = 0.0f;
        // Angles have a fixed range and so no scale header. Looking for one would shift all values
        // that follow by two bytes.
        if (!angle) {
            const uint8_t* header = Take(c, 2);
            if (header) Qm1DecodeScaleHeader(header[0], header[1], &d, &e);
        }
        const uint8_t* p = Take(c, valueCount * 2);
        if (!p) return Fail(u"key set %d: %d keys of values run past the file", index, k->keyCount);
        const float twoPi = 6.2831855f, pi = 3.1415927f;
        for (uint64_t i = 0; i < valueCount; ++i) {
            float u = static_cast<float>(p[i * 2] | (p[i * 2 + 1] << 8));
            // Signed angles run from -pi at 0 to pi at 65535, unsigned ones from 0 to two pi. For
            // 32768 the signed form gives just above 0 and the unsigned form just above pi. If
            // both flags are set, the signed form is used.
            if (flags & QM1_KEY_SIGNED_ANGLES) values[i] = u * twoPi / 65535.0f - pi;
            else if (flags & QM1_KEY_UNSIGNED_ANGLES) values[i] = u * twoPi / 65535.0f;
            else values[i] = u * d + e;
        }
    } else {
        const uint8_t* p = Take(c, valueCount * 4);
        if (!p) return Fail(u"key set %d: %d keys of values run past the file", index, k->keyCount);
        std::memcpy(values, p, valueCount * 4);
    }
    k->values = values;
    return 0;
}

int ReadAnimation(Reader& r) {
    Qm1Model* m = r.model;
    // Key sets come first, although animations refer to them only by position. Shapes have to be
    // read before this, because a key set may name one.
    for (int i = 0; i < m->keySetCount; ++i)
        if (ReadKeySet(r, &m->keySets[i], r.keySetFirst + static_cast<int64_t>(i) * r.keySetStride, i) != 0) return -1;

    m->animationSetCount = r.sets.count;
    m->animationSets = AllocateArray<Qm1AnimationSet>(r, static_cast<uint64_t>(m->animationSetCount));
    if (!m->animationSets && m->animationSetCount > 0) return -1;
    // Animation records: index at +0, laid out back to back.
    ListWalk animations{m->animationCount, nullptr};
    // Animations lie back to back, but sets refer to one by offset and expect its stored index.
    // Listing their offsets as if they had been walked lets Resolve do that check. ReadModel has
    // checked that the last record fits, so the sums cannot overflow.
    if (m->animationCount > 0) {
        animations.offsets = static_cast<int32_t*>(QV_ALLOC(static_cast<size_t>(m->animationCount) * sizeof(int32_t)));
        if (!animations.offsets) return Fail(u"no memory for the animation list");
        for (int i = 0; i < m->animationCount; ++i) animations.offsets[i] = r.animationFirst + i * r.animationStride;
    }
    // From here on errors are kept in result instead of being returned at once, so that the
    // temporary offsets array is freed on each path at the end.
    int result = 0;
    for (int i = 0; i < m->animationSetCount && result == 0; ++i) {
        Qm1AnimationSet* s = &m->animationSets[i];
        int32_t at = r.sets.offsets[i];
        s->index = i;
        s->kept[0] = I32(r, at + QM1AS_KEPT);
        s->kept[1] = I32(r, at + QM1AS_KEPT + 4);
        int flags = I32(r, at + QM1AS_FLAGS);
        s->flag0 = flags & 1;
        s->flag1 = (flags >> 1) & 1;
        s->flag2 = (flags >> 2) & 1;
        if (ReadName(r, I32(r, at + QM1AS_NAME), false, &s->name, u"animation set name") != 0 ||
            Resolve(r, animations, I32(r, at + QM1AS_FIRST_ANIMATION), QM1A_INDEX, true, &s->firstAnimation,
                    u"animation set first animation") != 0)
            result = -1;
    }
    for (int i = 0; i < m->animationCount && result == 0; ++i) {
        Qm1Animation* a = &m->animations[i];
        int64_t at = animations.offsets[i];
        // The stored index has to equal the position. Resolve, used for the sets' first
        // animations, trusts the stored index only when it leads back to the same record, and this
        // check makes that hold for the whole array.
        a->index = I32(r, at + QM1A_INDEX);
        a->frame = I32(r, at + QM1A_FRAME);
        for (int k = 0; k < 3; ++k) a->kept[k] = I32(r, at + QM1A_KEPT + 4 * k);
        if (a->index != i) result = Fail(u"animation %d carries index %d", i, a->index);
        else if (Resolve(r, r.sets, I32(r, at + QM1A_SET), QM1AS_INDEX, false, &a->set, u"animation set") != 0 ||
                 CheckIndex(a->frame, m->frameCount, false, u"animation frame") != 0 ||
                 ResolvePacked(I32(r, at + QM1A_KEY_SET), r.keySetFirst, r.keySetStride, m->keySetCount, true, &a->keySet,
                               u"animation key set") != 0)
            result = -1;
        else
            m->animationTable[static_cast<size_t>(a->set) * m->frameCount + a->frame] = i;
    }
    // For each accepted animation the table entry at set times frameCount plus frame holds its
    // index: with 10 frames, set 2 and frame 3 use entry 23. Pairs without an animation keep the
    // -1 written by ReadModel, and if two animations share a pair the later one stays.
    QV_FREE(animations.offsets);
    return result;
}

// ============================================================================================
// derived data: bone users, faces, normals, list vertices
// ============================================================================================
// Fills the faces of list `l` from `face` on, numbered `number` within its mesh.
void FillListFaces(const Qm1TriangleList& l, uint16_t number, Qm1Face* face) {
    for (int t = 0; t < l.indexCount; t += 3, ++face) {
        face->listKind = static_cast<uint16_t>(l.kind);
        face->listNumber = number;
        for (int c = 0; c < 3; ++c) face->vertex[c] = l.vertexRefs[l.indices[t + c]];
    }
}

int BuildFaces(Reader& r) {
    Qm1Model* m = r.model;
    // Where each list's faces go in its mesh's array (the lists' triangles in order) and its
    // number within the mesh. A file may give meshes overlapping list ranges: a list then
    // fills faces in every mesh that names it, one mesh after another.
    const size_t lists = static_cast<size_t>(m->listCount) + 1;
    auto* firstFace = static_cast<Qm1Face**>(QV_CALLOC(sizeof(Qm1Face*) * lists));
    auto* numbers = static_cast<uint16_t*>(QV_CALLOC(sizeof(uint16_t) * lists));
    if (!firstFace || !numbers) {
        QV_FREE(firstFace);
        QV_FREE(numbers);
        return Fail(u"no memory for the faces of %d triangle lists", m->listCount);
    }
    bool overlapping = false;
    for (int i = 0; i < m->meshCount; ++i) {
        Qm1Mesh* mesh = &m->meshes[i];
        uint64_t triangles = 0;
        for (int k = 0; k < mesh->listCount; ++k) triangles += m->lists[mesh->firstList + k].indexCount / 3;
        mesh->faces = AllocateOverwritten<Qm1Face>(r, triangles);
        if (!mesh->faces && triangles > 0) {
            QV_FREE(firstFace);
            QV_FREE(numbers);
            return -1;
        }
        for (int k = 0; k < mesh->listCount; ++k) {
            const int list = mesh->firstList + k;
            if (firstFace[list]) overlapping = true;
            firstFace[list] = mesh->faces + mesh->faceCount;
            numbers[list] = static_cast<uint16_t>(k);
            mesh->faceCount += m->lists[list].indexCount / 3;
        }
    }
    if (overlapping) {
        for (int i = 0; i < m->meshCount; ++i) {
            Qm1Mesh* mesh = &m->meshes[i];
            Qm1Face* face = mesh->faces;
            for (int k = 0; k < mesh->listCount; ++k) {
                const Qm1TriangleList& l = m->lists[mesh->firstList + k];
                FillListFaces(l, static_cast<uint16_t>(k), face);
                face += l.indexCount / 3;
            }
        }
    } else {
        // Lists no mesh names have no faces.
        Parallel(r, m->listCount, [&](int i) {
            if (firstFace[i]) FillListFaces(m->lists[i], numbers[i], firstFace[i]);
        });
    }
    QV_FREE(firstFace);
    QV_FREE(numbers);
    return 0;
}

void RecomputeNormals(Qm1Model* m) {
    // Only the normal vectors are cleared, because the loop below adds to them. Tangent data in
    // the same entries is left as it was read.
    for (int f = 0; f < m->frameCount; ++f)
        for (int k = 0; k < m->frames[f].normalCount; ++k) m->frames[f].normals[k].normal = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < m->meshCount; ++i) {
        const Qm1Mesh& mesh = m->meshes[i];
        Qm1Frame& frame = m->frames[mesh.frame];
        for (int k = 0; k < mesh.faceCount; ++k) {
            const Qm1MeshVertex* v[3];
            for (int c = 0; c < 3; ++c) v[c] = Qm1Vertex(mesh, mesh.faces[k].vertex[c]);
            const Vector3 p0 = *Qm1Position(frame, v[0]->positionIndex);
            const Vector3 p1 = *Qm1Position(frame, v[1]->positionIndex);
            const Vector3 p2 = *Qm1Position(frame, v[2]->positionIndex);
            Vector3 e1, e2, n;
            Vec3Sub(&e1, p1, p0);
            Vec3Sub(&e2, p2, p0);
            Vec3Cross(&n, e1, e2);
            // Each face normal is normalised before it is added, so a large triangle counts no
            // more than a small one. The order of the two edges, p1 - p0 crossed with p2 - p0,
            // ties the direction to the winding of the corners.
            n = Vec3NormalizeChecked(n);
            // The sum goes to the normal entry a corner refers to, not to its position. Corners
            // that share an entry are smoothed together, and corners at the same position with
            // different entries keep a hard edge. The final loop brings the sums back to unit
            // length.
            for (int c = 0; c < 3; ++c) Vec3Add(&frame.normals[v[c]->normalIndex].normal, frame.normals[v[c]->normalIndex].normal, n);
        }
    }
    for (int f = 0; f < m->frameCount; ++f) {
        Qm1Frame& frame = m->frames[f];
        if (frame.normalCount == 0) continue;
        for (int k = 0; k < frame.normalCount; ++k) frame.normals[k].normal = Vec3NormalizeChecked(frame.normals[k].normal);
        // Marks frames whose normals no longer come from the file. Frames without normals are
        // passed over and do not get the flag.
        frame.runtimeFlags |= QM1_FRAME_RUNTIME_RECOMPUTED_NORMALS;
    }
}

// Fills one list's vertices from its mesh vertices, and its outline index list (whose room is
// made). Returns the bone that is missing from the list's table, or -1.
int FillListVertices(const Qm1Model* m, Qm1TriangleList* l) {
    const Qm1Mesh& mesh = m->meshes[l->mesh];
    const Qm1Frame& frame = m->frames[mesh.frame];
    auto* area = static_cast<uint8_t*>(l->vertices);
    std::memset(area, 0, static_cast<size_t>(l->vertexCount) * l->vertexStride);
    l->outlineIndexCount = 0;
    int weightsPerVertex = frame.positionStride > 12 ? frame.maxBoneWeights : 0;
    for (int k = 0; k < l->vertexCount; ++k) {
        uint8_t* out = area + static_cast<size_t>(k) * l->vertexStride;
        const Qm1MeshVertex* v = Qm1Vertex(mesh, l->vertexRefs[k]);
        std::memcpy(out, Qm1Position(frame, v->positionIndex), 12);
        std::memcpy(out + 12, &frame.normals[v->normalIndex].normal, 12);
        if (l->kind == QM1_LIST_RIGID || weightsPerVertex == 0) continue;
        const Qm1BoneWeight* pairs = Qm1PositionWeights(frame, v->positionIndex);
        if (l->kind == QM1_LIST_FREE_BONE) {
            int n = std::min(weightsPerVertex, l->maxBones);
            std::memcpy(out + 24, pairs, static_cast<size_t>(n) * sizeof(Qm1BoneWeight));
            continue;
        }
        int slots = l->kind == QM1_LIST_4BONE ? 4 : 8;
        uint8_t* bones = out + 24;
        auto* weights = reinterpret_cast<float*>(out + 24 + slots);
        for (int w = 0; w < std::min(weightsPerVertex, slots) && pairs[w].weight != 0.0f; ++w) {
            int slot = 0;
            while (slot < l->boneCount && l->bones[slot] != pairs[w].bone) ++slot;
            if (slot == l->boneCount) return pairs[w].bone;
            bones[w] = static_cast<uint8_t>(slot);
            std::memcpy(&weights[w], &pairs[w].weight, 4);
        }
    }
    // Outline triangles: all three vertices have an outline value (only meshes with outline
    // bits have any).
    if (!l->outlineIndices) return -1;
    auto* outline = const_cast<uint16_t*>(l->outlineIndices);
    for (int t = 0; t < l->indexCount; t += 3) {
        bool keep = true;
        for (int c = 0; c < 3; ++c) keep = keep && Qm1Vertex(mesh, l->vertexRefs[l->indices[t + c]])->outline >= 1e-4f;
        if (!keep) continue;
        for (int c = 0; c < 3; ++c) outline[l->outlineIndexCount++] = l->indices[t + c];
    }
    return -1;
}

// Each list's vertices and outline index list: the room made in list order, then filled in
// parallel.
int BuildListVertices(Reader& r) {
    Qm1Model* m = r.model;
    for (int i = 0; i < m->listCount; ++i) {
        Qm1TriangleList* l = &m->lists[i];
        // Cleared and filled by the list's own task.
        auto* area = AllocateOverwritten<uint8_t>(r, static_cast<uint64_t>(l->vertexCount), static_cast<uint64_t>(l->vertexStride));
        if (!area && l->vertexCount > 0) return -1;
        l->vertices = area;
        if (!(m->meshes[l->mesh].vertexFlags & QM1_VTX_OUTLINE_BITS)) continue;
        auto* outline = AllocateArray<uint16_t>(r, static_cast<uint64_t>(l->indexCount));
        if (!outline && l->indexCount > 0) return -1;
        l->outlineIndices = outline;
    }
    FirstFailure bad;
    Parallel(r, m->listCount, [&](int i) {
        if (FillListVertices(m, &m->lists[i]) >= 0) bad.Note(i);
    });
    if (bad.Any()) {
        // The first list that failed, filled again alone to name its bone.
        const int i = bad.index.load();
        return Fail(u"triangle list %d: a vertex uses bone %d, which is not in the list's table", i,
                    FillListVertices(m, &m->lists[i]));
    }
    return 0;
}

// ============================================================================================
// header and top level
// ============================================================================================
int CopyChangeBlock(Reader& r, int sizeField, int offsetField, uint32_t** block, int* words, const char16_t* what) {
    // The block is copied into the arena because the descriptors' fill pointers lead into it and
    // have to stay valid after the image is gone. A size that is not a multiple of 4 is cut to
    // whole words, so 10 bytes give 2 words. A size of 0 leaves the pointer null.
    int32_t size = I32(r, sizeField);
    int32_t offset = I32(r, offsetField);
    *words = 0;
    if (size == 0) return 0;
    if (size < 0 || offset < QM1_MAGIC_SIZE || !Has(r, offset, size))
        return Fail(u"change block %s (%d bytes at 0x%x) is outside the file", what, size, offset);
    *words = size / 4;
    *block = AllocateArray<uint32_t>(r, static_cast<uint64_t>(*words));
    if (!*block) return -1;
    std::memcpy(*block, r.image + offset, static_cast<size_t>(*words) * 4);
    return 0;
}

int ReadModel(Reader& r) {
    Qm1Model* m = r.model;
    // This one check covers the many header fields read here and in the functions below, which
    // take them from fixed offsets without testing again.
    if (!Has(r, 0, QM1_HEADER_SIZE)) return Fail(u"the file is too short for its header (%lld bytes)", static_cast<long long>(r.size));
    m->kept08 = I32(r, QM1H_KEPT_08);
    m->keptA4 = I32(r, QM1H_KEPT_A4);
    m->keptA8 = I32(r, QM1H_KEPT_A8);
    m->sortByMaterial = U8(r, QM1H_SORT_BY_MATERIAL);
    m->stringEncoding = U8(r, QM1H_STRING_ENCODING);
    for (int k = 0; k < 14; ++k) m->headerTotals[k] = I32(r, QM1H_TOTAL_RIGID_VERTICES + 4 * k);
    if (m->stringEncoding > QM1_STRINGS_UTF8) return Fail(u"unknown string encoding %d", m->stringEncoding);
    // The encoding was checked just above, so the two-way choice covers what can arrive here. Both
    // formats have to be known before the first name is read.
    r.stringFormat = m->stringEncoding == QM1_STRINGS_UTF8 ? CHARCODE_UTF8 : CHARCODE_SHIFTJIS;
    r.narrowFormat = GetDefaultNarrowCharCodeFormat();
    r.stringTableSize = I32(r, QM1H_STRING_TABLE_SIZE);
    r.stringTable = I32(r, QM1H_STRING_TABLE_OFFSET);
    // An empty table may have any offset, since nothing is read from it. ReadName relies on this
    // check and tests only whether a reference lies inside the table.
    if (r.stringTableSize < 0 || (r.stringTableSize > 0 && (r.stringTable < QM1_MAGIC_SIZE || !Has(r, r.stringTable, r.stringTableSize))))
        return Fail(u"the string table (%d bytes at 0x%x) is outside the file", r.stringTableSize, r.stringTable);

    // Every list first, so that references between kinds can be checked in any order.
    if (WalkList(r, &r.frames, I32(r, QM1H_FRAME_COUNT), I32(r, QM1H_FRAME_FIRST), QM1_FRAME_SIZE, QM1F_INDEX, u"frame") != 0 ||
        WalkList(r, &r.materials, I32(r, QM1H_MATERIAL_COUNT), I32(r, QM1H_MATERIAL_FIRST), QM1_MATERIAL_SIZE, QM1MT_INDEX,
                 u"material") != 0 ||
        WalkList(r, &r.textures, I32(r, QM1H_TEXTURE_COUNT), I32(r, QM1H_TEXTURE_FIRST), QM1_TEXTURE_SIZE, -1, u"texture") != 0 ||
        WalkList(r, &r.meshes, I32(r, QM1H_MESH_COUNT), I32(r, QM1H_MESH_FIRST), QM1_MESH_SIZE, QM1M_INDEX, u"mesh") != 0 ||
        WalkList(r, &r.lights, I32(r, QM1H_LIGHT_COUNT), I32(r, QM1H_LIGHT_FIRST), QM1_LIGHT_SIZE, QM1L_INDEX, u"light") != 0 ||
        WalkList(r, &r.lists, I32(r, QM1H_TRIANGLE_LIST_COUNT), I32(r, QM1H_TRIANGLE_LIST_FIRST), QM1_TRIANGLE_LIST_SIZE,
                 QM1TL_INDEX, u"triangle list") != 0 ||
        WalkList(r, &r.sets, I32(r, QM1H_ANIMATION_SET_COUNT), I32(r, QM1H_ANIMATION_SET_FIRST), QM1_ANIMATION_SET_SIZE,
                 QM1AS_INDEX, u"animation set") != 0)
        return -1;

    // Tables and back-to-back records.
    m->skinBoneCount = I32(r, QM1H_SKIN_BONE_COUNT);
    // The product is taken in 64 bits so that a large count cannot wrap to a small size and pass.
    // The same form is used for the other tables below.
    r.skinBoneFirst = I32(r, QM1H_SKIN_BONE_FIRST);
    if (m->skinBoneCount < 0 ||
        (m->skinBoneCount > 0 && (r.skinBoneFirst < QM1_MAGIC_SIZE ||
                                  !Has(r, r.skinBoneFirst, static_cast<int64_t>(m->skinBoneCount) * QM1_SKIN_BONE_SIZE))))
        return Fail(u"%d skin bones at 0x%x do not fit in the file", m->skinBoneCount, r.skinBoneFirst);
    m->boneRefCount = I32(r, QM1H_BONE_REF_COUNT);
    int32_t refTable = I32(r, QM1H_BONE_REF_OFFSET);
    if (m->boneRefCount < 0 ||
        (m->boneRefCount > 0 && (refTable < QM1_MAGIC_SIZE || !Has(r, refTable, static_cast<int64_t>(m->boneRefCount) * 4))))
        return Fail(u"the skin-bone reference table (%d entries at 0x%x) is outside the file", m->boneRefCount, refTable);
    m->boneRefs = AllocateArray<int>(r, static_cast<uint64_t>(m->boneRefCount));
    if (!m->boneRefs && m->boneRefCount > 0) return -1;
    // Resolved before the frames are read, because each frame takes a slice of this array as its
    // used bones. No entry may be empty, so each becomes a valid skin bone index.
    for (int i = 0; i < m->boneRefCount; ++i)
        if (ResolvePacked(I32(r, refTable + 4 * static_cast<int64_t>(i)), r.skinBoneFirst, QM1_SKIN_BONE_SIZE,
                          m->skinBoneCount, false, &m->boneRefs[i], u"skin-bone reference") != 0)
            return -1;
    m->boneUserCount = I32(r, QM1H_BONE_USER_COUNT);
    int32_t userTable = I32(r, QM1H_BONE_USER_OFFSET);
    if (m->boneUserCount < 0 ||
        (m->boneUserCount > 0 && (userTable < QM1_MAGIC_SIZE ||
                                  !Has(r, userTable, static_cast<int64_t>(m->boneUserCount) * QM1_BONE_USER_SIZE))))
        return Fail(u"the bone-user table (%d entries at 0x%x) is outside the file", m->boneUserCount, userTable);
    m->boneUsers = AllocateArray<Qm1BoneUser>(r, static_cast<uint64_t>(m->boneUserCount));
    if (!m->boneUsers && m->boneUserCount > 0) return -1;
    // Copied as stored, with its contents not yet checked. ReadSkinBones checks them against the
    // frames if the file's table is used, and otherwise puts a new table in its place.
    if (m->boneUserCount > 0) std::memcpy(m->boneUsers, r.image + userTable, static_cast<size_t>(m->boneUserCount) * 8);

    m->keySetCount = I32(r, QM1H_KEY_SET_COUNT);
    // The file states its own record size, which may be larger than the part that is read; extra
    // bytes are stepped over. A smaller size is refused. As the last record needs only the known
    // part, the total is (count - 1) strides plus one known record. Animations follow the same
    // rule.
    r.keySetStride = I32(r, QM1H_KEY_SET_SIZE);
    r.keySetFirst = I32(r, QM1H_KEY_SET_FIRST);
    if (m->keySetCount < 0 || (m->keySetCount > 0 && (r.keySetStride < QM1_KEY_SET_SIZE || r.keySetFirst < QM1_MAGIC_SIZE ||
                                                      !Has(r, r.keySetFirst, static_cast<int64_t>(m->keySetCount - 1) * r.keySetStride + QM1_KEY_SET_SIZE))))
        return Fail(u"%d key sets of %d bytes at 0x%x do not fit in the file", m->keySetCount, r.keySetStride, r.keySetFirst);
    m->animationCount = I32(r, QM1H_ANIMATION_COUNT);
    r.animationStride = I32(r, QM1H_ANIMATION_SIZE);
    r.animationFirst = I32(r, QM1H_ANIMATION_FIRST);
    if (m->animationCount < 0 ||
        (m->animationCount > 0 && (r.animationStride < QM1_ANIMATION_SIZE || r.animationFirst < QM1_MAGIC_SIZE ||
                                   !Has(r, r.animationFirst, static_cast<int64_t>(m->animationCount - 1) * r.animationStride + QM1_ANIMATION_SIZE))))
        return Fail(u"%d animations of %d bytes at 0x%x do not fit in the file", m->animationCount, r.animationStride, r.animationFirst);

    // Arrays whose records are read later but referred to by counts early.
    m->meshCount = r.meshes.count;
    m->textureCount = r.textures.count;
    m->meshes = AllocateArray<Qm1Mesh>(r, static_cast<uint64_t>(m->meshCount));
    m->textures = AllocateArray<Qm1Texture>(r, static_cast<uint64_t>(m->textureCount));
    m->skinBones = AllocateArray<Qm1SkinBone>(r, static_cast<uint64_t>(m->skinBoneCount));
    m->keySets = AllocateArray<Qm1KeySet>(r, static_cast<uint64_t>(m->keySetCount));
    m->animations = AllocateArray<Qm1Animation>(r, static_cast<uint64_t>(m->animationCount));
    if ((!m->meshes && m->meshCount > 0) || (!m->textures && m->textureCount > 0) || (!m->skinBones && m->skinBoneCount > 0) ||
        (!m->keySets && m->keySetCount > 0) || (!m->animations && m->animationCount > 0))
        return -1;
    // The table has one int for each pair of set and frame. The limit of 2^26 entries is reached,
    // for example, by 4,096 sets over 16,384 frames, which would take 256 MiB; the memory limit in
    // Allocate applies on top and can refuse far smaller tables.
    uint64_t tableEntries = static_cast<uint64_t>(r.sets.count) * static_cast<uint64_t>(r.frames.count);
    if (tableEntries > kMaxAnimationTable)
        return Fail(u"%d animation sets over %d frames are too many", r.sets.count, r.frames.count);
    m->animationTable = AllocateArray<int>(r, tableEntries);
    if (!m->animationTable && tableEntries > 0) return -1;
    // Index 0 is a valid animation, so the zeros from Allocate cannot stand for none and each
    // entry is set to -1. ReadAnimation then fills in the pairs that exist.
    for (uint64_t i = 0; i < tableEntries; ++i) m->animationTable[i] = -1;

    if (CopyChangeBlock(r, QM1H_CHANGE_A_SIZE, QM1H_CHANGE_A_OFFSET, &m->changeBlockA, &m->changeWordsA, u"A") != 0 ||
        CopyChangeBlock(r, QM1H_CHANGE_B_SIZE, QM1H_CHANGE_B_OFFSET, &m->changeBlockB, &m->changeWordsB, u"B") != 0)
        return -1;
    // Has to come before ReadFrames and ReadMeshes, which raise both values to the largest word
    // they meet. Starting from 1 leaves at least one word even in a model without frames or
    // meshes.
    m->drawChangeWords = m->matrixChangeWords = 1;

    m->topFrameCount = I32(r, QM1H_TOP_FRAME_COUNT);
    // Resolved ahead of ReadFrames, since the walk is all it takes. CheckHierarchy then starts
    // from firstTopFrame.
    if (Resolve(r, r.frames, I32(r, QM1H_TOP_FRAME_FIRST), QM1F_INDEX, true, &m->firstTopFrame, u"first top-level frame") != 0 ||
        Resolve(r, r.frames, I32(r, QM1H_TOP_FRAME_LAST), QM1F_INDEX, true, &m->lastTopFrame, u"last top-level frame") != 0)
        return -1;
    if (m->topFrameCount < 0 || m->topFrameCount > r.frames.count)
        return Fail(u"%d top-level frames of %d", m->topFrameCount, r.frames.count);

    // The records, in the order the model base is built.
    if (ReadFrames(r) != 0 || CheckHierarchy(r) != 0 || ReadMaterials(r) != 0 || ReadTextures(r) != 0 || ReadMeshes(r) != 0 ||
        ReadLights(r) != 0 || ReadShapes(r) != 0 || ReadPhysics(r) != 0 || ReadSkinBones(r) != 0 ||
        ReadTriangleLists(r) != 0 || ReadAnimation(r) != 0)
        return -1;
    // Faces need the triangle lists, recomputed normals need the faces, and list vertices copy the
    // normals, so these steps cannot change places.
    if (BuildFaces(r) != 0) return -1;
    bool recompute = r.options && (r.options->flags & QM1_READ_RECOMPUTE_NORMALS);
    // Normals are recomputed on request, or when some frame has normals to fill but stores none.
    // One such frame is enough to run RecomputeNormals over the whole model, so the stored normals
    // of the other frames are replaced too.
    for (int f = 0; f < m->frameCount && !recompute; ++f)
        recompute = m->frames[f].normalCount > 0 && (m->frames[f].geometryFlags & QM1_GEOM_NORMAL_FORM_MASK) == 0;
    if (recompute) RecomputeNormals(m);
    if (BuildListVertices(r) != 0) return -1;
    return LoadTextures(r);
}

}  // namespace

// ============================================================================================
// public entry points
// ============================================================================================
void Qm1DecodeScaleHeader(uint8_t offsetByte, uint8_t factorByte, float* factor, float* offset) {
    // The top bit stands for an offset of exactly 0. It needs its own code because the other form
    // is a signed power of ten and cannot give 0.
    if (offsetByte & 0x80) {
        *offset = 0.0f;
    } else {
        // The low five bits are the exponent, bit 0x20 makes it negative and bit 0x40 makes the
        // value negative: 0x02 gives 100, 0x22 gives 0.01 and 0x42 gives -100.
        int k = offsetByte & 0x1F;
        float magnitude = PowerOfTen((offsetByte & 0x20) ? -k : k);
        *offset = (offsetByte & 0x40) ? -magnitude : magnitude;
    }
    // The high half is the exponent and the low half a factor from 0 to 15. Exponent codes 0 to 7
    // stand for themselves, and 8 to 15 for 0 to -7: 0x23 gives 3 × 100 = 300, 0x93 gives 3 × 0.1
    // = 0.3, and 0x83 gives 3 just as 0x03 does.
    int n = factorByte >> 4;
    *factor = static_cast<float>(factorByte & 0x0F) * PowerOfTen(n < 8 ? n : -(n - 8));
}

int ReadQm1DecodedImage(const uint8_t* image, size_t size, const Qm1ReadOptions* options, Qm1Model** out) {
    Qm1Crew* crew = Qm1CrewAcquire(size);
    const int result = ReadQm1DecodedImageWith(crew, image, size, options, out);
    Qm1CrewRelease(crew);
    return result;
}

int ReadQm1DecodedImageWith(Qm1Crew* crew, const uint8_t* image, size_t size, const Qm1ReadOptions* options,
                            Qm1Model** out) {
    *out = nullptr;
    if (size > 0x7FFFFFFF) {
        LogText(u"QM1 LoadModel Error : the image is larger than 2 GiB\n");
        return -1;
    }
    Reader r{};
    r.image = image;
    r.size = size;
    r.options = options;
    r.crew = crew;
    r.memoryLimit = kMemoryAllowance + kMemoryPerImageByte * size;
    r.model = static_cast<Qm1Model*>(QV_CALLOC(sizeof(Qm1Model)));
    if (!r.model) return -1;
    int result = ReadModel(r);
    for (ListWalk* walk : {&r.frames, &r.materials, &r.textures, &r.meshes, &r.lights, &r.lists, &r.shapes, &r.shapeMeshes,
                           &r.bodies, &r.joints, &r.sets})
        FreeWalk(walk);
    if (result != 0) {
        FreeQm1Model(r.model);
        return -1;
    }
    *out = r.model;
    return 0;
}

// Arrays, names and change blocks live in the arena and go with it in one call; no walk over the
// model is needed. The areas have to go first, because their list is stored in the model itself.
// After this, pointers taken from the model are no longer valid. A null model is accepted.
int FreeQm1Model(Qm1Model* model) {
    if (!model) return 0;
    MemAreaListFreeAll(&model->areas);
    QV_FREE(model);
    return 0;
}
