// Internals shared by the QvFile modules: the operating-system file access below the stream
// table, the archive-aware layer's state, and what the archive module offers that layer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/QvThread.h"
#include "engine/file/QvArchive.h"
#include "engine/file/QvFile.h"

// ============================================================================================
// operating-system files (QvFileWin)
// ============================================================================================
struct FileAccessRecord {
    int endFlag;        // a read found no whole element left; cleared by a seek
    int64_t position;
    int64_t size;       // taken at open
    void* osHandle;
};

// Opens an existing file for reading (shared); null when it cannot be opened.
FileAccessRecord* FileAccessOpen(const char16_t* path);
// Closes the handle and frees the record; null is ignored. Returns 0.
int FileAccessClose(FileAccessRecord* file);
int64_t FileAccessTell(FileAccessRecord* file);
// Clamps the target to 0..size and clears the end flag; -1 for an unknown origin.
int FileAccessSeek(FileAccessRecord* file, int64_t offset, int origin);
// Whole elements read, limited to the whole elements left; none left sets the end flag.
size_t FileAccessRead(void* dest, size_t elementSize, size_t count, FileAccessRecord* file);
// Bytes read at the current position (no element rounding, no end flag); the position advances.
int64_t FileAccessReadBytes(void* dest, int64_t bytes, FileAccessRecord* file);
int FileAccessEof(FileAccessRecord* file);

// Directory search over the operating system: a find handle, or -1.
int64_t FileAccessFindFirst(const char16_t* pattern, FileInfo* info);
int FileAccessFindNext(int64_t find, FileInfo* info);
int FileAccessFindClose(int64_t find);

// The current directory, converted to UTF-16 with '\' separators; 0 / -1.
int FileAccessGetDir(char16_t* dest, size_t destBytes);
int FileAccessChangeDir(const char16_t* path);

// A Windows file time (100 ns since 1601, UTC) as a local DateData.
void FileTimeToDateData(uint64_t fileTime, DateData* date);

// ============================================================================================
// archive-aware layer state (QvFile)
// ============================================================================================
struct ArchiveSettings {
    int diskFirst;              // 1: plain files before archives
    char16_t extension[64];     // empty: "qva"
    int keepCase;               // always on here: the file system is case-sensitive
    char keyString[64];         // empty: the default key string
    int keyLength;
};

struct FileState {
    int initialised;            // InitializeFileAccess ran
    int layerReady;             // the archive-aware layer's lock exists
    int archiveFree;
    TracedCriticalSection lock; // slot table, counter, archive table and user counts
    ArchiveSettings settings;
    int openCount;
    int lowestFreeSlot;
    // The last archive found by path resolution: its directory's full path (upper-cased
    // unless case is kept), its length in units and its archive index; index -1 when none.
    char16_t cachedPrefix[4096];
    int cachedPrefixLength;
    int cachedArchive;
};
extern FileState g_FileState;

// Creates the layer's lock on first use; the caller then takes it.
void EnsureFileLayer();

// ============================================================================================
// archives as the stream layer sees them (QvArchive)
// ============================================================================================
struct ArchiveStream;

// Opens the file `innerPath` (UTF-16, relative to the archive root) of archive `archive`;
// null when the file is missing or cannot be decoded. Does not touch the user count.
ArchiveStream* ArchiveStreamOpen(int archive, const char16_t* innerPath);
void ArchiveStreamClose(ArchiveStream* stream);
int64_t ArchiveStreamRead(void* dest, int64_t bytes, ArchiveStream* stream);
int ArchiveStreamSeek(ArchiveStream* stream, int64_t offset, int origin);
int64_t ArchiveStreamTell(ArchiveStream* stream);
int ArchiveStreamEof(ArchiveStream* stream);

// Takes one user of an open archive (a cached resolution); -1 when the index is not open.
int ArchiveAddUser(int archive);
// Gives one user back (never below 0).
void ArchiveReleaseUser(int archive);

// Finds the archive that holds `path` (wide, any form): on success returns the archive index
// with one user taken and the path inside it in `innerPath`; -1 when no archive holds it.
int ResolveArchivePath(const char16_t* path, char16_t* innerPath, size_t innerPathBytes);
