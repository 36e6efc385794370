// Files: the process-wide stream function table every engine read goes through, the
// six-operation StreamOps read interface (over the table or over a memory block), the path
// functions and temporary files.
//
// Engine paths are wide (UTF-16) strings with '\' separators; '/' is accepted wherever a
// separator is. On this platform an absolute path has no drive: a leading separator is the
// file-system root. A path whose directory has an archive beside it ("<dir>.qva") is read from
// that archive without the caller noticing, except through isArchive.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/QvClock.h"

// An open file of the stream table; 0 means none. The archive-aware table hands out slot
// numbers with the high tag bits set; the plain table hands out record addresses.
using StreamHandle = uint64_t;

// read's result for a handle that is not open.
constexpr size_t STREAM_READ_ERROR = static_cast<size_t>(-1);

// seek origins
constexpr int STREAM_SEEK_SET = 0;
constexpr int STREAM_SEEK_CUR = 1;
constexpr int STREAM_SEEK_END = 2;

// The simultaneous-open limit of the archive-aware table.
constexpr int FILE_SLOT_MAX = 32768;

// One directory entry found by findFirst/findNext.
struct FileInfo {
    char16_t name[260];
    int isDirectory;
    int64_t size;
    DateData creationTime;      // local time
    DateData lastWriteTime;
};

// ============================================================================================
// the stream function table
// ============================================================================================
struct StreamFunctionTable {
    // path, use-cache flag, blocking flag, asynchronous flag (the engine passes 0, 1, 0);
    // returns the handle, 0 on failure.
    StreamHandle (*open)(const char16_t* path, int useCache, int block, int async);
    int (*close)(StreamHandle handle);                              // 0 / -1
    int64_t (*tell)(StreamHandle handle);                           // position, -1 bad handle
    int (*seek)(StreamHandle handle, int64_t offset, int origin);   // 0 / -1
    // Whole elements read; STREAM_READ_ERROR for a bad handle.
    size_t (*read)(void* dest, size_t elementSize, size_t count, StreamHandle handle);
    int (*eof)(StreamHandle handle);        // non-zero once a read hit the end, -1 bad handle
    int (*idleCheck)(StreamHandle handle);  // 1 (reads are synchronous), -1 bad handle
    int (*isArchive)(StreamHandle handle);  // 1 in an archive, 0 a plain file, -1 bad handle
    int (*changeDir)(const char16_t* path);                         // 0 / -1
    int (*getDir)(char16_t* dest);          // dest must hold 2048 units
    int (*getDirBounded)(char16_t* dest, size_t destBytes);
    // Find handle, or -1 when nothing matches; `info` may be null.
    int64_t (*findFirst)(const char16_t* pattern, FileInfo* info);
    int (*findNext)(int64_t find, FileInfo* info);                  // 0, -1 when no more
    int (*findClose)(int64_t find);                                 // 0
};

// The table in use (the archive-aware one until something else is installed).
extern StreamFunctionTable g_StreamFunctions;

// With null installs the archive-aware table (or the plain one when archives are switched
// off); otherwise installs a copy of `table`, an application's own operations. Returns 0.
int InstallStreamFunctions(const StreamFunctionTable* table);
// Archives off (1): the next InstallStreamFunctions(null) installs the plain table. Returns 0.
int SetArchiveFree(int archiveFree);

// Shorthands for the table in use, with the engine's open flags.
StreamHandle StreamOpen(const char16_t* path);
int StreamClose(StreamHandle handle);
int64_t StreamTell(StreamHandle handle);
int StreamSeek(StreamHandle handle, int64_t offset, int origin);
size_t StreamRead(void* dest, size_t elementSize, size_t count, StreamHandle handle);
int StreamEof(StreamHandle handle);
int StreamIsArchive(StreamHandle handle);

// ============================================================================================
// StreamOps: what decoders read through
// ============================================================================================
struct StreamOps {
    int64_t (*tell)(void* data);
    int (*seek)(void* data, int64_t offset, int origin);
    size_t (*read)(void* dest, size_t elementSize, size_t count, void* data);
    int (*eof)(void* data);
    int (*idleCheck)(void* data);
    int (*close)(void* data);
};

// Over the stream table: data is a StreamHandle (StreamHandleToData).
extern StreamOps FileStreamOps;
// Over a MemoryStream. A read with less than one element left copies the rest and counts it
// as one element; seeking with an unknown origin means offset 0 from the start.
extern StreamOps MemoryStreamOps;

inline void* StreamHandleToData(StreamHandle handle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }

struct MemoryStream {
    const void* data;
    int64_t size;
    int64_t position;
    int endFlag;
};
// A stream over `size` bytes at `data` (not copied; the data must outlive the stream), to be
// released by MemoryStreamOps.close; null when memory runs out or size is negative.
MemoryStream* CreateMemoryStream(const void* data, int64_t size);

// ============================================================================================
// set-up
// ============================================================================================
// Registers the "File" handle type and fills the StreamOps; -1 when already initialised.
int InitializeFileAccess();
// Releases the "File" handle type; -1 when not initialised.
int TerminateFileAccess();
// Closes the archives nobody uses and the archive layer's lock (engine shutdown).
int TerminateArchiveAccess();

// ============================================================================================
// paths
// ============================================================================================
// Absolute form of `path` against `base` (the current directory when null; a null path gives
// the base): "." and ".." resolved, '\' separators, no trailing separator. Returns 0, or -1
// when the result does not fit, a component is longer than 1535 units or an argument is null.
int ConvertFullPath(const char16_t* path, char16_t* dest, size_t destBytes, const char16_t* base);
int ConvertFullPath(const char* path, char* dest, size_t destBytes, const char* base);
// Splits at the last '\', '/' or ':'; either destination may be null. Returns 0 / -1.
int SplitDirAndFileName(const char16_t* path, char16_t* fileName, size_t fileNameBytes, char16_t* dir, size_t dirBytes);
int SplitDirAndFileName(const char* path, char* fileName, size_t fileNameBytes, char* dir, size_t dirBytes);
// Splits the file name at its last '.'; each part at most 255 units. Returns 0 / -1.
int SplitBaseAndExtension(const char16_t* path, char16_t* base, size_t baseBytes, char16_t* extension, size_t extensionBytes);
int SplitBaseAndExtension(const char* path, char* base, size_t baseBytes, char* extension, size_t extensionBytes);
// `file` relative to the directory `base` ("..\" steps as needed). Returns 0 / -1.
int MakeRelativePath(const char16_t* file, const char16_t* base, char16_t* dest, size_t destBytes);
int MakeRelativePath(const char* file, const char* base, char* dest, size_t destBytes);

// Creates a new empty file in the temporary directory (name "tmp..." plus "." and the
// extension when given), open for writing; its full name goes to `name`. Returns the
// operating-system handle, null on failure.
void* OpenTemporaryFile(char16_t* name, size_t nameBytes, const char16_t* extension);
