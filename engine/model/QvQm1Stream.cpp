// The container around a QM1 image: the magic, then one stream in the archive's LZ format
// (a large one written in pieces, with their index after the stream, decoded in parallel).
#include <atomic>
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvThread.h"
#include "engine/file/QvArchive.h"
#include "engine/model/QvQm1Format.h"
#include "engine/model/QvQm1Local.h"

namespace {
// Recognises a QM1 file by its magic, checks the LZ stream behind it and unpacks that into a
// temporary image for the model reader. Measuring comes before decoding on each path, so a buffer
// is sized only from a length that passed the checks.
constexpr size_t kLzHeaderSize = 9;     // decoded size, block size, escape byte
// The longest match (8195 bytes) takes four code bytes, so no stream expands further than this;
// a larger claimed size is damage, refused before anything is allocated for it.
constexpr uint64_t kLzMaxExpansion = 2049;

uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ============================================================================================
// work in parallel
// ============================================================================================
// The most threads a crew has, the caller's own included.
constexpr int kMaxWorkers = QM1_CREW_MAX;
// Images from this size on are decoded and read by a crew.
constexpr size_t kParallelImageBytes = 2 * QM1_PIECE_BYTES;
// Spins a waiting thread makes before it gives its time slice away.
constexpr int kSpinsBeforeYield = 256;

constexpr uint64_t kTaskMask = (1ull << 24) - 1;

uint64_t TicketOf(uint64_t round, uint64_t count) { return round << 48 | count << 24; }

// Takes and runs tasks of the current round while there are any; false when there were none.
bool RunTasks(Qm1Crew* crew) {
    bool ran = false;
    for (;;) {
        uint64_t ticket = crew->ticket.load();
        if ((ticket & kTaskMask) >= (ticket >> 24 & kTaskMask)) return ran;
        ticket = crew->ticket.fetch_add(1);
        // A task taken is one of the round that is published: its task and context stay until
        // all of its tasks are done.
        if ((ticket & kTaskMask) >= (ticket >> 24 & kTaskMask)) return ran;
        crew->task(crew->context, static_cast<int>(ticket & kTaskMask));
        crew->completed.fetch_add(1);
        ran = true;
    }
}

// A worker: the first starts the others; each then runs tasks while a read is on and sleeps
// on the crew's event between reads.
void CrewWorker(EngineThread* self, void* data) {
    auto* crew = static_cast<Qm1Crew*>(data);
    if (self == &crew->threads[0])
        for (int i = 1; i < crew->wanted; ++i)
            if (EngineThreadCreate(&crew->threads[i], CrewWorker, crew) == 0) EngineThreadResume(&crew->threads[i]);
    for (;;) {
        WaitForSingleObject(crew->wake, INFINITE);
        int spins = 0;
        while (crew->active.load()) {
            if (RunTasks(crew)) spins = 0;
            else if (++spins > kSpinsBeforeYield) SleepMilliseconds(0);
        }
    }
}

// The crew of every read, and whether its threads were made.
Qm1Crew g_Crew;
std::atomic<int> g_CrewState{0};    // 0 not made, 1 being made, 2 made, -1 cannot be made

// Makes the crew's event and first worker once; false when that cannot be done.
bool CrewReady() {
    int state = g_CrewState.load();
    if (state == 2) return true;
    if (state == -1) return false;
    if (state == 1 || !g_CrewState.compare_exchange_strong(state, 1)) return false;   // another read is making it
    Qm1Crew& crew = g_Crew;
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const int processors = static_cast<int>(info.dwNumberOfProcessors);
    const int workers = processors > kMaxWorkers ? kMaxWorkers : processors;
    crew.wanted = workers - 1;
    crew.wake = crew.wanted > 0 ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (!crew.wake || EngineThreadCreate(&crew.threads[0], CrewWorker, &crew) != 0) {
        if (crew.wake) CloseHandle(crew.wake);
        crew.wake = nullptr;
        g_CrewState.store(-1);
        return false;
    }
    EngineThreadResume(&crew.threads[0]);
    g_CrewState.store(2);
    return true;
}

// ============================================================================================
// pieces
// ============================================================================================
struct PieceDecode {
    const uint8_t* codes;
    uint64_t codeSize;
    uint8_t escape;
    uint8_t* dest;
    uint64_t destSize;
    const uint8_t* index;       // count entries of (code offset, decoded offset)
    int count;
    std::atomic<int> failed;
};

void DecodePiece(void* context, int i) {
    auto* d = static_cast<PieceDecode*>(context);
    const uint64_t codeAt = ReadU32(d->index + i * QM1_PIECE_ENTRY);
    const uint64_t destAt = ReadU32(d->index + i * QM1_PIECE_ENTRY + 4);
    const uint64_t codeEnd = i + 1 < d->count ? ReadU32(d->index + (i + 1) * QM1_PIECE_ENTRY) : d->codeSize;
    const uint64_t destEnd = i + 1 < d->count ? ReadU32(d->index + (i + 1) * QM1_PIECE_ENTRY + 4) : d->destSize;
    const uint64_t length = destEnd - destAt;
    if (LzDecodeCodes(d->codes + codeAt, codeEnd - codeAt, d->escape, d->dest + destAt, length, length) !=
        static_cast<int64_t>(length))
        d->failed.store(1);
}

// Decodes an indexed stream piece by piece in parallel: 0, or -1 when it has no index, the
// index does not describe the stream, or a piece does not decode on its own (the caller then
// decodes the one stream). Each piece ends exactly where the next begins, in code and in
// output, and reaches back only into its own bytes, so the result is the one stream's.
int DecodePieces(Qm1Crew* crew, const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize) {
    const uint64_t blockSize = ReadU32(stream + 4);
    if (size - blockSize < static_cast<uint64_t>(QM1_PIECE_INDEX_HEADER) ||
        std::memcmp(stream + blockSize, QM1_PIECE_MAGIC, 4) != 0)
        return -1;
    const uint64_t count = ReadU32(stream + blockSize + 4);
    if (count < 2 || count > static_cast<uint64_t>(QM1_PIECES_MAX) ||
        count * QM1_PIECE_ENTRY > size - blockSize - QM1_PIECE_INDEX_HEADER)
        return -1;
    PieceDecode d{stream + kLzHeaderSize, blockSize - kLzHeaderSize, stream[8], dest, destSize,
                  stream + blockSize + QM1_PIECE_INDEX_HEADER, static_cast<int>(count), {0}};
    // Offsets start at 0 and rise strictly inside the code stream and the output.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t codeAt = ReadU32(d.index + i * QM1_PIECE_ENTRY), destAt = ReadU32(d.index + i * QM1_PIECE_ENTRY + 4);
        const uint64_t codeBefore = i ? ReadU32(d.index + (i - 1) * QM1_PIECE_ENTRY) : 0;
        const uint64_t destBefore = i ? ReadU32(d.index + (i - 1) * QM1_PIECE_ENTRY + 4) : 0;
        if (i == 0 ? codeAt != 0 || destAt != 0 : codeAt <= codeBefore || destAt <= destBefore) return -1;
        if (codeAt >= d.codeSize || destAt >= destSize) return -1;
    }
    Qm1CrewRun(crew, d.count, DecodePiece, &d);
    return d.failed.load() ? -1 : 0;
}
}  // namespace

Qm1Crew* Qm1CrewAcquire(size_t imageBytes) {
    if (imageBytes < kParallelImageBytes || !CrewReady()) return nullptr;
    int free = 0;
    if (!g_Crew.inUse.compare_exchange_strong(free, 1)) return nullptr;
    g_Crew.active.store(1);
    SetEvent(g_Crew.wake);
    return &g_Crew;
}

void Qm1CrewRelease(Qm1Crew* crew) {
    if (!crew) return;
    crew->active.store(0);
    ResetEvent(crew->wake);
    crew->inUse.store(0);
}

void Qm1CrewRun(Qm1Crew* crew, int count, void (*task)(void* context, int index), void* context) {
    if (!crew || static_cast<uint64_t>(count) > kTaskMask) {
        for (int i = 0; i < count; ++i) task(context, i);
        return;
    }
    crew->task = task;
    crew->context = context;
    crew->completed.store(0);
    const uint64_t round = (crew->ticket.load() >> 48) + 1;
    crew->ticket.store(TicketOf(round & 0xFFFF, static_cast<uint64_t>(count)));   // publishes the round
    RunTasks(crew);
    int spins = 0;
    while (crew->completed.load() < count)
        if (++spins > kSpinsBeforeYield) SleepMilliseconds(0);
}

int64_t Qm1MeasureStream(const uint8_t* stream, size_t size) {
    if (!stream || size < kLzHeaderSize) return -1;
    uint64_t blockSize = ReadU32(stream + 4);
    // The lower bound also keeps the subtraction below from wrapping.
    if (blockSize < kLzHeaderSize || blockSize > size) return -1;
    int64_t decoded = LzDecode(stream, size, nullptr, 0);
    // A block size of 19 leaves 10 code bytes, so a decoded size above 20490 is refused.
    if (decoded < 0 || static_cast<uint64_t>(decoded) > (blockSize - kLzHeaderSize) * kLzMaxExpansion) return -1;
    return decoded;
}

int Qm1DecodeStreamWith(Qm1Crew* crew, const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize) {
    if (Qm1MeasureStream(stream, size) != static_cast<int64_t>(destSize)) return -1;
    if (DecodePieces(crew, stream, size, dest, destSize) == 0) return 0;
    return LzDecode(stream, size, dest, destSize) == static_cast<int64_t>(destSize) ? 0 : -1;
}

int Qm1DecodeStream(const uint8_t* stream, size_t size, uint8_t* dest, size_t destSize) {
    Qm1Crew* crew = Qm1CrewAcquire(destSize);
    int result = Qm1DecodeStreamWith(crew, stream, size, dest, destSize);
    Qm1CrewRelease(crew);
    return result;
}

int IsQm1File(const void* file, size_t size) {
    return file && size >= QM1_MAGIC_SIZE && std::memcmp(file, QM1_MAGIC, QM1_MAGIC_SIZE) == 0 ? 1 : 0;
}

int64_t Qm1ImageSize(const void* file, size_t size) {
    if (!IsQm1File(file, size)) return -1;
    // IsQm1File has checked the size, so the subtraction can't wrap.
    int64_t decoded = Qm1MeasureStream(static_cast<const uint8_t*>(file) + QM1_MAGIC_SIZE, size - QM1_MAGIC_SIZE);
    return decoded < 0 ? -1 : decoded + QM1_MAGIC_SIZE;
}

int ReadQm1Image(const void* file, size_t size, const Qm1ReadOptions* options, Qm1Model** out) {
    if (out) *out = nullptr;
    if (!out || !IsQm1File(file, size)) return -1;
    const uint8_t* stream = static_cast<const uint8_t*>(file) + QM1_MAGIC_SIZE;
    size_t streamSize = size - QM1_MAGIC_SIZE;
    int64_t decoded = Qm1MeasureStream(stream, streamSize);
    if (decoded < 0) {
        LogText(u"QM1 LoadModel Error : 圧縮データのヘッダがファイルに収まっていません\n");
        return -1;
    }
    auto* image = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(decoded) + QM1_MAGIC_SIZE));
    if (!image) {
        LogText(u"QM1 LoadModel Error : 圧縮データを解凍するためのメモリ領域の確保に失敗しました\n");
        return -1;
    }
    std::memset(image, 0, QM1_MAGIC_SIZE);
    // A large model is decoded and read with the crew.
    Qm1Crew* crew = Qm1CrewAcquire(static_cast<size_t>(decoded));
    int result = -1;
    if (Qm1DecodeStreamWith(crew, stream, streamSize, image + QM1_MAGIC_SIZE, static_cast<size_t>(decoded)) != 0) {
        LogText(u"QM1 LoadModel Error : 圧縮データが壊れています\n");
    } else {
        result = ReadQm1DecodedImageWith(crew, image, static_cast<size_t>(decoded) + QM1_MAGIC_SIZE, options, out);
    }
    Qm1CrewRelease(crew);
    QV_FREE(image);
    return result;
}
