// The stream function table: the archive-aware implementation (slot table, archive path
// resolution), the plain one straight over the operating-system files, the StreamOps over the
// table and over memory, and the "File" handle type.
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvHandle.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/file/QvFileLocal.h"

// Opens, reads and searches files through a replaceable function table, so a path can be served
// from disk or from an archive named after one of its directories. The Stream shorthands call
// whatever g_StreamFunctions holds. In the archive-aware table an open resolves the path, fills a
// slot and returns a tagged slot number, which later calls turn back into the slot. StreamOps puts
// one read interface over that table and over memory blocks. Opens, closes and path resolution
// share the state and lock kept here, and EnsureFileLayer must create that lock before it is
// taken.
FileState g_FileState = {0, 0, 0, {}, {}, 0, 0, {}, 0, -1};

namespace {

// The tag keeps slot 0 from producing handle 0, which means failure: slot 0 becomes 0xF0000000 and
// slot 5 becomes 0xF0000005.
constexpr StreamHandle kSlotTag = 0xF0000000u;
constexpr StreamHandle kSlotMask = 0x0FFFFFFFu;
constexpr size_t kFullPathUnits = 4096;
constexpr int kFindSlotMax = 1024;
// Passed to InitializeHandleType as the size of one "File" record. FileHandleRecord may grow up to
// this size, and the static_assert below stops the build beyond it.
constexpr int kFileHandleRecordBytes = 176;
constexpr size_t kDirectoryUnits = 2048;

// One open file of the archive-aware layer.
struct OpenFileSlot {
    // Selects which fields are valid: `archive` and `stream` when set, `file` when clear.
    int inArchive;
    FileAccessRecord* file;     // an operating-system file
    // The slot keeps one user of this archive from open to close, so the archive counts as in use
    // for as long as the stream exists.
    int archive;                // index in the archive table
    ArchiveStream* stream;      // a file inside that archive
};
OpenFileSlot* g_Slots[FILE_SLOT_MAX];

// One directory search of the archive-aware layer.
struct FindSlot {
    // Reserves the entry. LayerFindFirst looks for a clear flag under the lock, and FindSlotOf
    // rejects entries where it is clear.
    int used;
    int inArchive;
    int archive;
    ArchiveFind* archiveFind;
    int64_t osFind;
};
FindSlot g_Finds[kFindSlotMax];

// A "File" handle: a stream of the table or a memory block.
struct FileHandleRecord {
    // Must stay the first member, because DeleteFileHandle casts the HandleInfo pointer straight
    // to the whole record.
    HandleInfo info;
    StreamHandle stream;
    int memoryBacked;
    int ownsData;               // `data` is this handle's own copy
    void* data;
    void (*release)(void* data);
};
static_assert(sizeof(FileHandleRecord) <= kFileHandleRecordBytes, "the File record fits its registered size");

OpenFileSlot* SlotOf(StreamHandle handle) {
    // StreamHandle has 64 bits, so the inverted mask also covers the upper half. A value passes
    // when bits 28 to 31 are set and everything above them is zero, which rejects 0 and small
    // integers.
    if ((handle & ~kSlotMask) != kSlotTag) return nullptr;
    StreamHandle index = handle & kSlotMask;
    if (index >= static_cast<StreamHandle>(FILE_SLOT_MAX)) return nullptr;
    // Null for a slot that is closed, so callers need one null test for both malformed and closed
    // handles.
    return g_Slots[index];
}

// ============================================================================================
// the archive-aware table
// ============================================================================================
// Opens `path` from the archive that holds it; false when there is none or it lacks the file.
bool OpenInArchive(OpenFileSlot* slot, const char16_t* path) {
    char16_t inner[kFullPathUnits];
    // A successful resolution has already taken one user of the archive. Each way out below must
    // either store the archive in the slot, for LayerClose to release, or give the user back.
    int archive = ResolveArchivePath(path, inner, sizeof(inner));
    if (archive < 0) return false;
    ArchiveStream* stream = ArchiveStreamOpen(archive, inner);
    if (!stream) {
        ArchiveReleaseUser(archive);
        return false;
    }
    slot->inArchive = 1;
    slot->archive = archive;
    slot->stream = stream;
    return true;
}

bool OpenOnDisk(OpenFileSlot* slot, const char16_t* path) {
    // On failure the slot is left with a null `file` and inArchive still 0, so OpenInArchive can
    // then be tried on the same slot.
    slot->file = FileAccessOpen(path);
    return slot->file != nullptr;
}

// Picks a free slot, tries the two sources in the configured order and publishes the slot once one
// of them has opened. The cache, blocking and asynchronous flags are ignored. Returns 0 for a null
// path, a full table, lack of memory or a file found in neither place.
StreamHandle LayerOpen(const char16_t* path, int, int, int) {
    if (!path) return 0;
    EnsureFileLayer();
    // Held until the slot is stored, because the chosen index is not marked as taken before then
    // and another open could pick the same one.
    QV_LOCK(&g_FileState.lock);
    if (g_FileState.openCount >= FILE_SLOT_MAX) {
        QV_UNLOCK(&g_FileState.lock);
        LogText(u"同時に開けるファイルの数が限界を超えました\n");
        return 0;
    }
    // Every slot below the hint is in use, so the search can start there. With slots 0 to 4 open
    // the hint is 5; closing 2 lowers it to 2, the next open takes 2 and sets it to 3, and the one
    // after skips 3 and 4 and takes 5.
    int index = g_FileState.lowestFreeSlot;
    while (index < FILE_SLOT_MAX && g_Slots[index]) ++index;
    if (index >= FILE_SLOT_MAX) {  // the hint is only a lower bound
        for (index = 0; index < FILE_SLOT_MAX && g_Slots[index]; ++index) {
        }
    }
    // Zeroed memory makes the slot a disk slot with no file until a source fills it in.
    auto* slot = static_cast<OpenFileSlot*>(QV_CALLOC(sizeof(OpenFileSlot)));
    if (!slot) {
        QV_UNLOCK(&g_FileState.lock);
        LogText(u"ファイルの情報を格納するメモリの確保に失敗しました\n");
        return 0;
    }
    // Zero is a valid archive index, so "no archive" has to be set explicitly.
    slot->archive = -1;
    // The second source is tried only when the first one fails, so a file present in both places
    // comes from the preferred one.
    bool opened = g_FileState.settings.diskFirst ? (OpenOnDisk(slot, path) || OpenInArchive(slot, path))
                                                 : (OpenInArchive(slot, path) || OpenOnDisk(slot, path));
    if (!opened) {
        QV_FREE(slot);
        QV_UNLOCK(&g_FileState.lock);
        return 0;
    }
    g_Slots[index] = slot;
    g_FileState.lowestFreeSlot = index + 1;
    ++g_FileState.openCount;
    QV_UNLOCK(&g_FileState.lock);
    return static_cast<StreamHandle>(index) | kSlotTag;
}

// Undoes LayerOpen under the same lock: closes the source, clears the table entry, then frees the
// slot. Returns -1 for a handle that is not open.
int LayerClose(StreamHandle handle) {
    EnsureFileLayer();
    QV_LOCK(&g_FileState.lock);
    OpenFileSlot* slot = SlotOf(handle);
    if (!slot) {
        QV_UNLOCK(&g_FileState.lock);
        return -1;
    }
    if (slot->inArchive) {
        // The stream is closed before its user is given back, so the archive still counts as in
        // use while the stream exists.
        ArchiveStreamClose(slot->stream);
        ArchiveReleaseUser(slot->archive);
    } else {
        FileAccessClose(slot->file);
    }
    int index = static_cast<int>(handle & kSlotMask);
    g_Slots[index] = nullptr;
    QV_FREE(slot);
    // Keeps the hint at or below the lowest free slot; closing a higher slot must leave it alone.
    if (index < g_FileState.lowestFreeSlot) g_FileState.lowestFreeSlot = index;
    --g_FileState.openCount;
    QV_UNLOCK(&g_FileState.lock);
    return 0;
}

// Tell, seek, read and eof look the slot up without taking the lock, so a handle must not be
// closed on one thread while another is still using it.
int64_t LayerTell(StreamHandle handle) {
    OpenFileSlot* slot = SlotOf(handle);
    if (!slot) return -1;
    return slot->inArchive ? ArchiveStreamTell(slot->stream) : FileAccessTell(slot->file);
}

int LayerSeek(StreamHandle handle, int64_t offset, int origin) {
    OpenFileSlot* slot = SlotOf(handle);
    if (!slot) return -1;
    return slot->inArchive ? ArchiveStreamSeek(slot->stream, offset, origin) : FileAccessSeek(slot->file, offset, origin);
}

size_t LayerRead(void* dest, size_t elementSize, size_t count, StreamHandle handle) {
    OpenFileSlot* slot = SlotOf(handle);
    if (!slot) return STREAM_READ_ERROR;
    if (!slot->inArchive) return FileAccessRead(dest, elementSize, count, slot->file);
    // Guards the divisions below against a zero element size.
    if (elementSize == 0) return 0;
    // Limits the count so that the byte total fits a signed 64-bit value. For 4-byte elements the
    // limit is 2305843009213693951.
    uint64_t limit = static_cast<uint64_t>(INT64_MAX) / elementSize;
    if (count > limit) count = static_cast<size_t>(limit);
    int64_t bytes = ArchiveStreamRead(dest, static_cast<int64_t>(count * elementSize), slot->stream);
    // The archive stream counts bytes while the table counts whole elements, so 10 bytes read as
    // 4-byte elements are reported as 2.
    return static_cast<size_t>(bytes) / elementSize;
}

int LayerEof(StreamHandle handle) {
    OpenFileSlot* slot = SlotOf(handle);
    if (!slot) return -1;
    return slot->inArchive ? ArchiveStreamEof(slot->stream) : FileAccessEof(slot->file);
}

int LayerIdleCheck(StreamHandle handle) { return SlotOf(handle) ? 1 : -1; }

int LayerIsArchive(StreamHandle handle) {
    OpenFileSlot* slot = SlotOf(handle);
    if (!slot) return -1;
    return slot->inArchive ? 1 : 0;
}

int ChangeDir(const char16_t* path) { return FileAccessChangeDir(path); }
// This entry receives no size, so the caller's buffer must hold the full 2048 units, or 4096
// bytes.
int GetDir(char16_t* dest) { return FileAccessGetDir(dest, kDirectoryUnits * sizeof(char16_t)); }
int GetDirBounded(char16_t* dest, size_t destBytes) { return FileAccessGetDir(dest, destBytes); }

FindSlot* FindSlotOf(int64_t find) {
    // Find handles are plain indices without a tag, so 0 is a valid handle and failure has to be
    // -1.
    if (find < 0 || find >= kFindSlotMax || !g_Finds[find].used) return nullptr;
    return &g_Finds[find];
}

// Reserves a search slot, then asks the archive holding the pattern's directory and falls back to
// the disk when that has no match. The results of one search come from a single source and are not
// merged. The diskFirst setting plays no part here.
int64_t LayerFindFirst(const char16_t* pattern, FileInfo* info) {
    if (!pattern) return -1;
    EnsureFileLayer();
    QV_LOCK(&g_FileState.lock);
    int index = 0;
    while (index < kFindSlotMax && g_Finds[index].used) ++index;
    if (index == kFindSlotMax) {
        QV_UNLOCK(&g_FileState.lock);
        return -1;
    }
    FindSlot* slot = &g_Finds[index];
    *slot = FindSlot{1, 0, -1, nullptr, -1};
    char16_t inner[kFullPathUnits];
    int archive = ResolveArchivePath(pattern, inner, sizeof(inner));
    if (archive >= 0) {
        slot->archiveFind = ArchiveFindFirst(archive, inner, info);
        if (slot->archiveFind) {
            slot->inArchive = 1;
            // The user taken by ResolveArchivePath now belongs to the search and is given back by
            // LayerFindClose.
            slot->archive = archive;
        } else {
            // No match inside the archive: its user is returned at once, and the search goes on to
            // the disk.
            ArchiveReleaseUser(archive);
        }
    }
    if (!slot->inArchive) slot->osFind = FileAccessFindFirst(pattern, info);
    // Neither source matched, so the reserved slot is freed again and the caller gets -1.
    if (!slot->inArchive && slot->osFind == -1) slot->used = 0;
    QV_UNLOCK(&g_FileState.lock);
    return slot->used ? index : -1;
}

int LayerFindNext(int64_t find, FileInfo* info) {
    FindSlot* slot = FindSlotOf(find);
    if (!slot) return -1;
    return slot->inArchive ? ArchiveFindNext(slot->archiveFind, info) : FileAccessFindNext(slot->osFind, info);
}

// Releases the search before the archive's user, as LayerClose does for streams. An unknown handle
// is ignored and still gives 0.
int LayerFindClose(int64_t find) {
    EnsureFileLayer();
    QV_LOCK(&g_FileState.lock);
    FindSlot* slot = FindSlotOf(find);
    if (slot) {
        if (slot->inArchive) {
            ArchiveFindClose(slot->archiveFind);
            ArchiveReleaseUser(slot->archive);
        } else {
            FileAccessFindClose(slot->osFind);
        }
        slot->used = 0;
    }
    QV_UNLOCK(&g_FileState.lock);
    return 0;
}

const StreamFunctionTable kArchiveAwareTable = {
    LayerOpen, LayerClose, LayerTell, LayerSeek, LayerRead, LayerEof, LayerIdleCheck, LayerIsArchive,
    ChangeDir, GetDir, GetDirBounded, LayerFindFirst, LayerFindNext, LayerFindClose,
};

// ============================================================================================
// the plain table: handles are FileAccessRecord addresses
// ============================================================================================
FileAccessRecord* RecordOf(StreamHandle handle) { return reinterpret_cast<FileAccessRecord*>(static_cast<uintptr_t>(handle)); }

StreamHandle PlainOpen(const char16_t* path, int, int, int) {
    // A failed open gives a null record and therefore handle 0, which is the table's failure
    // value.
    return static_cast<StreamHandle>(reinterpret_cast<uintptr_t>(FileAccessOpen(path)));
}
// Zero is the one bad handle the plain functions detect; any other value is used as a record
// address, so it must come from PlainOpen and still be open. The test also turns the 0 that
// FileAccessClose returns for null into -1.
int PlainClose(StreamHandle handle) { return handle ? FileAccessClose(RecordOf(handle)) : -1; }
int64_t PlainTell(StreamHandle handle) { return handle ? FileAccessTell(RecordOf(handle)) : -1; }
int PlainSeek(StreamHandle handle, int64_t offset, int origin) {
    return handle ? FileAccessSeek(RecordOf(handle), offset, origin) : -1;
}
size_t PlainRead(void* dest, size_t elementSize, size_t count, StreamHandle handle) {
    return handle ? FileAccessRead(dest, elementSize, count, RecordOf(handle)) : STREAM_READ_ERROR;
}
int PlainEof(StreamHandle handle) { return handle ? FileAccessEof(RecordOf(handle)) : -1; }
int PlainIdleCheck(StreamHandle handle) { return handle ? 1 : -1; }
int PlainIsArchive(StreamHandle handle) { return handle ? 0 : -1; }

const StreamFunctionTable kPlainTable = {
    PlainOpen, PlainClose, PlainTell, PlainSeek, PlainRead, PlainEof, PlainIdleCheck, PlainIsArchive,
    ChangeDir, GetDir, GetDirBounded, FileAccessFindFirst, FileAccessFindNext, FileAccessFindClose,
};

// ============================================================================================
// StreamOps over the table
// ============================================================================================
StreamHandle HandleOf(void* data) { return static_cast<StreamHandle>(reinterpret_cast<uintptr_t>(data)); }
// These adapters look up g_StreamFunctions at each call, so a newly installed table also applies
// to decoders that already hold FileStreamOps.
int64_t FileOpsTell(void* data) { return g_StreamFunctions.tell(HandleOf(data)); }
int FileOpsSeek(void* data, int64_t offset, int origin) { return g_StreamFunctions.seek(HandleOf(data), offset, origin); }
size_t FileOpsRead(void* dest, size_t elementSize, size_t count, void* data) {
    return g_StreamFunctions.read(dest, elementSize, count, HandleOf(data));
}
int FileOpsEof(void* data) { return g_StreamFunctions.eof(HandleOf(data)); }
int FileOpsIdleCheck(void* data) { return g_StreamFunctions.idleCheck(HandleOf(data)); }
int FileOpsClose(void* data) { return g_StreamFunctions.close(HandleOf(data)); }

// ============================================================================================
// StreamOps over memory
// ============================================================================================
int64_t MemoryTell(void* data) { return static_cast<MemoryStream*>(data)->position; }

// Clamps the target to 0..size instead of failing, so the result is 0 in every case. In a 100-byte
// stream, -10 from the end gives 90 and 500 from the start gives 100.
int MemorySeek(void* data, int64_t offset, int origin) {
    auto* stream = static_cast<MemoryStream*>(data);
    int64_t target;
    switch (origin) {
    case STREAM_SEEK_SET: target = offset; break;
    case STREAM_SEEK_CUR: target = stream->position + offset; break;
    case STREAM_SEEK_END: target = stream->size + offset; break;
    default: target = 0; break;
    }
    if (target < 0) target = 0;
    if (target > stream->size) target = stream->size;
    stream->position = target;
    // Cleared even when the target is the very end; the next read there sets it again.
    stream->endFlag = 0;
    return 0;
}

// Copies as many whole elements as remain. For 10 bytes read as 4-byte elements with count 5, the
// first call copies 8 bytes and returns 2, the second copies the last 2 bytes and returns 1, and
// the third returns 0 and sets the end flag.
size_t MemoryRead(void* dest, size_t elementSize, size_t count, void* data) {
    auto* stream = static_cast<MemoryStream*>(data);
    uint64_t left = static_cast<uint64_t>(stream->size - stream->position);
    // The end flag is raised by a read that starts at the end, not by the one that takes the last
    // bytes. This test comes first, so even a read of zero elements sets the flag there.
    if (left == 0) {
        stream->endFlag = 1;
        return 0;
    }
    if (elementSize == 0 || count == 0) return 0;
    uint64_t bytes;
    if (left < elementSize) {
        bytes = left;  // less than one element: the rest counts as one
        count = 1;
    } else {
        // Comparing by division avoids multiplying an arbitrarily large count; after the clamp the
        // product cannot exceed `left`.
        if (count > left / elementSize) count = static_cast<size_t>(left / elementSize);
        bytes = static_cast<uint64_t>(count) * elementSize;
    }
    std::memcpy(dest, static_cast<const uint8_t*>(stream->data) + stream->position, bytes);
    stream->position += static_cast<int64_t>(bytes);
    stream->endFlag = 0;
    return count;
}

int MemoryEof(void* data) { return static_cast<MemoryStream*>(data)->endFlag; }
int MemoryIdleCheck(void*) { return 1; }
// Frees the MemoryStream record itself; the block it reads from stays with its owner.
int MemoryClose(void* data) { return QV_FREE(data); }

// ============================================================================================
// the "File" handle type
// ============================================================================================
int DeleteFileHandle(HandleInfo* info) {
    // Registered as the delete callback of the "File" type. It gives back either the memory block
    // or the table stream, depending on memoryBacked.
    auto* record = reinterpret_cast<FileHandleRecord*>(info);
    if (record->memoryBacked) {
        // The callback runs before the block is freed, so it still sees the data intact.
        if (record->release) record->release(record->data);
        if (record->ownsData) QV_FREE(record->data);
        record->data = nullptr;
    } else if (record->stream) {
        // Closes through the table installed at this moment, which must be the one that opened the
        // stream.
        g_StreamFunctions.close(record->stream);
        record->stream = 0;
    }
    return 0;
}

}  // namespace

// A writable copy that is ready without set-up: LayerOpen, LayerClose and the find functions
// create the layer themselves when they need it.
StreamFunctionTable g_StreamFunctions = kArchiveAwareTable;

StreamOps FileStreamOps = {FileOpsTell, FileOpsSeek, FileOpsRead, FileOpsEof, FileOpsIdleCheck, FileOpsClose};
StreamOps MemoryStreamOps = {MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck, MemoryClose};

// ============================================================================================
// set-up
// ============================================================================================
void EnsureFileLayer() {
    // Makes repeated calls cheap, so each entry point that takes the lock can call this first.
    if (g_FileState.layerReady) return;
    TracedCriticalSectionInit(&g_FileState.lock);
    g_FileState.layerReady = 1;
    // Index 0 is a real archive, so an empty cache has to be -1.
    g_FileState.cachedArchive = -1;
    // Set each time the layer is created, so a value stored before that is overwritten.
    g_FileState.settings.keepCase = 1;
    CloseUnusedArchives();
}

int InstallStreamFunctions(const StreamFunctionTable* table) {
    // The table is copied, so the caller's structure need not stay alive. Handles differ between
    // tables, so streams and searches opened through the old one should be closed before
    // switching.
    if (table) g_StreamFunctions = *table;
    else g_StreamFunctions = g_FileState.archiveFree ? kPlainTable : kArchiveAwareTable;
    return 0;
}

int SetArchiveFree(int archiveFree) {
    // Just records the choice; the table in use stays until InstallStreamFunctions is called with
    // null.
    g_FileState.archiveFree = archiveFree ? 1 : 0;
    return 0;
}

int InitializeFileAccess() {
    if (g_FileState.initialised) return -1;
    LogText(u"ファイルアクセス処理の初期化...");
    EnsureFileLayer();
    if (InitializeHandleType(HANDLETYPE_FILE, kFileHandleRecordBytes, FILE_SLOT_MAX, nullptr, DeleteFileHandle, u"File") != 0) {
        LogText(u"失敗\n");
        // `initialised` is still 0 here, so a failed registration can be tried again.
        return -1;
    }
    // Both structures are writable globals, so initialising puts the built-in functions back even
    // if an entry was changed.
    FileStreamOps = StreamOps{FileOpsTell, FileOpsSeek, FileOpsRead, FileOpsEof, FileOpsIdleCheck, FileOpsClose};
    MemoryStreamOps = StreamOps{MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck, MemoryClose};
    LogText(u"成功\n");
    g_FileState.initialised = 1;
    return 0;
}

int TerminateFileAccess() {
    if (!g_FileState.initialised) return -1;
    // Ends the handle type but leaves the layer and its lock in place; TerminateArchiveAccess
    // takes those down separately.
    TerminateHandleType(HANDLETYPE_FILE);
    g_FileState.initialised = 0;
    return 0;
}

int TerminateArchiveAccess() {
    if (!g_FileState.layerReady) return 0;
    CloseUnusedArchives();
    g_FileState.cachedArchive = -1;
    // A later open, close or search finds the flag clear and creates the layer again through
    // EnsureFileLayer.
    g_FileState.layerReady = 0;
    TracedCriticalSectionDelete(&g_FileState.lock);
    return 0;
}

MemoryStream* CreateMemoryStream(const void* data, int64_t size) {
    // A null block is accepted with size 0, which gives an empty stream whose first read returns 0
    // and sets the end flag.
    if (size < 0 || (!data && size)) return nullptr;
    // Zeroed memory starts the stream at position 0 with the end flag clear.
    auto* stream = static_cast<MemoryStream*>(QV_CALLOC(sizeof(MemoryStream)));
    if (!stream) return nullptr;
    stream->data = data;
    stream->size = size;
    return stream;
}

// ============================================================================================
// shorthands
// ============================================================================================
StreamHandle StreamOpen(const char16_t* path) { return g_StreamFunctions.open(path, 0, 1, 0); }
int StreamClose(StreamHandle handle) { return g_StreamFunctions.close(handle); }
int64_t StreamTell(StreamHandle handle) { return g_StreamFunctions.tell(handle); }
int StreamSeek(StreamHandle handle, int64_t offset, int origin) { return g_StreamFunctions.seek(handle, offset, origin); }
size_t StreamRead(void* dest, size_t elementSize, size_t count, StreamHandle handle) {
    return g_StreamFunctions.read(dest, elementSize, count, handle);
}
int StreamEof(StreamHandle handle) { return g_StreamFunctions.eof(handle); }
int StreamIsArchive(StreamHandle handle) { return g_StreamFunctions.isArchive(handle); }

// ============================================================================================
// archive path resolution
// ============================================================================================
int ResolveArchivePath(const char16_t* path, char16_t* innerPath, size_t innerPathBytes) {
    char16_t full[kFullPathUnits];
    // Resolved against the current directory, so relative and absolute spellings of a path give
    // the same text for the cache comparison and the directory walk.
    if (ConvertFullPath(path, full, sizeof(full), nullptr) != 0) return -1;
    size_t length = StringLengthWide(full);
    const char16_t* extension = g_FileState.settings.extension[0] ? g_FileState.settings.extension : u"qva";
    // Done before the cache is compared or filled, so the stored prefix and later paths use the
    // same case.
    if (!g_FileState.settings.keepCase) StringToUpperWide(full);

    EnsureFileLayer();
    // LayerOpen and LayerFindFirst already hold this lock when they call here, so it must allow
    // the same thread to enter twice.
    QV_LOCK(&g_FileState.lock);
    int found = -1;
    size_t innerStart = 0;
    // The archive found last time, when the path lies below its directory.
    size_t prefix = static_cast<size_t>(g_FileState.cachedPrefixLength);
    // The length test must precede the access to full[prefix]. The separator test stops a cached
    // "\data" from matching "\database\a.png". ArchiveAddUser comes last because it takes a user,
    // which must happen only when the path matches; it fails when the archive is no longer open,
    // and the walk below takes over.
    if (g_FileState.cachedArchive >= 0 && prefix < length && (full[prefix] == u'\\' || full[prefix] == u'/') &&
        std::memcmp(full, g_FileState.cachedPrefix, prefix * sizeof(char16_t)) == 0 &&
        ArchiveAddUser(g_FileState.cachedArchive) == 0) {
        found = g_FileState.cachedArchive;
        innerStart = prefix + 1;
    }
    // Otherwise every directory from the root down: "<directory>.qva".
    size_t position = full[0] == u'\\' ? 1 : 0;
    char16_t candidate[kFullPathUnits + 8];
    size_t extensionLength = StringLengthWide(extension);
    // Tries each directory as an archive name, outermost first, and stops at the first that opens.
    // "\game\data\img\a.png" tries "\game.qva", then "\game\data.qva"; if that opens, `end` is 10,
    // the inner path starts at 11 and is "img\a.png".
    while (found < 0 && position < length) {
        size_t end = position;
        while (end < length && full[end] != u'\\') ++end;
        if (end == position || end == length) break;  // empty component, or the file name itself
        // Room is needed for the dot, the extension and the terminator: with "qva" that is `end`
        // plus 5 units.
        if (end + 1 + extensionLength + 1 > sizeof(candidate) / sizeof(char16_t)) break;
        std::memcpy(candidate, full, end * sizeof(char16_t));
        candidate[end] = u'.';
        // The extra unit copies the extension's terminator, which also ends the candidate name.
        std::memcpy(candidate + end + 1, extension, (extensionLength + 1) * sizeof(char16_t));
        int archive = OpenArchive(candidate);
        if (archive >= 0) {
            found = archive;
            innerStart = end + 1;
            // Stored without a terminator, since the comparison above goes by cachedPrefixLength.
            std::memcpy(g_FileState.cachedPrefix, full, end * sizeof(char16_t));
            g_FileState.cachedPrefixLength = static_cast<int>(end);
            g_FileState.cachedArchive = archive;
        }
        position = end + 1;
    }
    QV_UNLOCK(&g_FileState.lock);
    if (found < 0) return -1;
    size_t innerLength = length - innerStart;
    if ((innerLength + 1) * sizeof(char16_t) > innerPathBytes) {
        // The caller sees -1 and will not release anything, so the user taken for this archive is
        // given back here.
        ArchiveReleaseUser(found);
        return -1;
    }
    std::memcpy(innerPath, full + innerStart, innerLength * sizeof(char16_t));
    innerPath[innerLength] = 0;
    return found;
}
