// The operating-system half of the file layer: plain synchronous reads of one file through the
// Win32 file calls, directory search, the current directory.
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvMemory.h"
#include "engine/file/QvFileLocal.h"
#include "platform/win32/QvFiles.h"
#include "platform/win32/QvKernel.h"

// ============================================================================================
// one file
// ============================================================================================
FileAccessRecord* FileAccessOpen(const char16_t* path) {
    if (!path) return nullptr;
    // Other readers may open the file at the same time, but writers are kept out while the handle
    // is open, which lets the size taken below stand for the record's lifetime.
    HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        CloseHandle(handle);
        return nullptr;
    }
    // Only the size and the handle are set below; the position and endFlag rely on the allocation
    // being zeroed.
    auto* file = static_cast<FileAccessRecord*>(QV_CALLOC(sizeof(FileAccessRecord)));
    if (!file) {
        CloseHandle(handle);
        return nullptr;
    }
    file->size = size.QuadPart;
    // The record now owns the handle, and FileAccessClose releases both.
    file->osHandle = handle;
    return file;
}

int FileAccessClose(FileAccessRecord* file) {
    // A null record is accepted and counts as closed.
    if (!file) return 0;
    CloseHandle(file->osHandle);
    QV_FREE(file);
    return 0;
}

int64_t FileAccessTell(FileAccessRecord* file) { return file->position; }

// Moves within 0 and the file size; targets outside are clamped rather than refused. In a file of
// 100 bytes, 10 past the end lands on 100, and 50 back from position 20 lands on 0. An unknown
// origin gives -1.
int FileAccessSeek(FileAccessRecord* file, int64_t offset, int origin) {
    int64_t target;
    switch (origin) {
    case STREAM_SEEK_SET: target = offset; break;
    case STREAM_SEEK_CUR: target = file->position + offset; break;
    case STREAM_SEEK_END: target = file->size + offset; break;
    default: return -1;
    }
    if (target < 0) target = 0;
    if (target > file->size) target = file->size;
    LARGE_INTEGER move;
    move.QuadPart = target;
    if (!SetFilePointerEx(file->osHandle, move, nullptr, FILE_BEGIN)) return -1;
    // The position is stored only after the system call succeeded, so the record and the handle's
    // own pointer keep agreeing.
    file->position = target;
    // Any successful seek clears the end mark, even one that lands on the end.
    file->endFlag = 0;
    return 0;
}

int64_t FileAccessReadBytes(void* dest, int64_t bytes, FileAccessRecord* file) {
    auto* out = static_cast<uint8_t*>(dest);
    int64_t total = 0;
    // One read per request; requests of 4 GiB and more go in pieces and stop at a short read.
    while (total < bytes) {
        int64_t left = bytes - total;
        // ReadFile takes a 32-bit count, so a larger remainder is cut to the largest DWORD and the
        // loop fetches the rest.
        DWORD piece = left > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(left);
        DWORD got = 0;
        // A failed read isn't reported separately: the caller gets the bytes read before it.
        // Neither does this function touch endFlag.
        if (!ReadFile(file->osHandle, out + total, piece, &got, nullptr)) break;
        total += got;
        if (got < piece) break;
    }
    file->position += total;
    return total;
}

size_t FileAccessRead(void* dest, size_t elementSize, size_t count, FileAccessRecord* file) {
    if (elementSize == 0) return 0;
    // Only whole elements count. With size 10, position 4 and elements of 4 bytes, one element is
    // left; after it the position is 8, and the last 2 bytes are not delivered here.
    uint64_t left = static_cast<uint64_t>(file->size - file->position) / elementSize;
    if (left == 0) {
        // The mark is set by a call that finds no whole element left, not by the read that reaches
        // the end, so a loop has to attempt one more read before FileAccessEof reports it.
        file->endFlag = 1;
        return 0;
    }
    // This clamp also keeps the byte count below from exceeding what remains in the file.
    if (count > left) count = static_cast<size_t>(left);
    if (count == 0) return 0;
    int64_t got = FileAccessReadBytes(dest, static_cast<int64_t>(count * elementSize), file);
    // After a short read an incomplete last element is left out of the result, although the
    // position has moved past its bytes.
    return static_cast<size_t>(got) / elementSize;
}

int FileAccessEof(FileAccessRecord* file) { return file->endFlag; }

// ============================================================================================
// times and directory search
// ============================================================================================
void FileTimeToDateData(uint64_t fileTime, DateData* date) {
    // Cleared first, so a time that can't be converted comes back as all zeros.
    std::memset(date, 0, sizeof(*date));
    FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    FILETIME local;
    SYSTEMTIME parts;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &parts)) return;
    date->year = parts.wYear;
    date->month = parts.wMonth;
    date->day = parts.wDay;
    date->hour = parts.wHour;
    date->minute = parts.wMinute;
    date->second = parts.wSecond;
}

namespace {
uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void FillFileInfo(const WIN32_FIND_DATAW& found, FileInfo* info) {
    // Callers that only want to know whether something matches may pass null.
    if (!info) return;
    std::memset(info, 0, sizeof(*info));
    StringCopyBoundedWide(info->name, sizeof(info->name), found.cFileName);
    info->isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    // The size arrives in two halves: high 1 and low 0 mean 4294967296 bytes.
    info->size = static_cast<int64_t>((static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
    FileTimeToDateData(FileTimeValue(found.ftCreationTime), &info->creationTime);
    FileTimeToDateData(FileTimeValue(found.ftLastWriteTime), &info->lastWriteTime);
}
}  // namespace

// Starts a search and already delivers the first match, so FileAccessFindNext begins with the
// second. A result other than -1 must go to FileAccessFindClose.
int64_t FileAccessFindFirst(const char16_t* pattern, FileInfo* info) {
    if (!pattern) return -1;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return -1;
    FillFileInfo(found, info);
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(find));
}

int FileAccessFindNext(int64_t find, FileInfo* info) {
    WIN32_FIND_DATAW found;
    // The end of the matches and a real error both give -1, and the info is then left as it was.
    if (!FindNextFileW(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(find)), &found)) return -1;
    FillFileInfo(found, info);
    return 0;
}

int FileAccessFindClose(int64_t find) {
    FindClose(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(find)));
    return 0;
}

// ============================================================================================
// current directory
// ============================================================================================
int FileAccessGetDir(char16_t* dest, size_t destBytes) {
    if (!dest || destBytes < sizeof(char16_t)) return -1;
    size_t units = destBytes / sizeof(char16_t);
    // On success the length excludes the terminator; when the buffer is too small Windows returns
    // the size needed, which is why a length of at least `units` is treated as failure below.
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(units), dest);
    if (length == 0 || length >= units) {
        dest[0] = 0;
        return -1;
    }
    for (DWORD i = 0; i < length; ++i)
        if (dest[i] == u'/') dest[i] = u'\\';
    return 0;
}

int FileAccessChangeDir(const char16_t* path) {
    if (!path) return -1;
    // The current directory belongs to the whole process, so this also changes what
    // ConvertFullPath puts in front of paths given without a base.
    return SetCurrentDirectoryW(path) ? 0 : -1;
}
