// Path functions: full paths, splitting, relative paths, temporary files. Each works on wide
// (UTF-16) and on narrow strings; narrow strings are stepped a whole character at a time so
// that a double-byte character whose second byte looks like '\' is never split.
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvMemory.h"
#include "engine/file/QvFileLocal.h"
#include "platform/win32/QvFiles.h"
#include "platform/win32/QvKernel.h"

namespace {

// Resolves, splits and relates path strings through templates shared by wide and narrow text;
// PathText supplies what differs, the step to the next character and the current directory. A path
// is resolved by a PathBuilder, which gathers the components of the base and then of the path in a
// heap buffer, and CopyOut hands the finished text to the caller. The relative path code resolves
// both its inputs this way before walking them side by side. Destination sizes are passed in
// bytes, while lengths inside the templates count units. OpenTemporaryFile returns an open Win32
// handle that the caller has to close.
constexpr size_t kComponentMaxUnits = 1535;
// Buffer size in bytes: 1536 wide units or 3072 narrow ones. MakeRelativePathOf adds the same
// number as units, as headroom for the directory put in front of a relative input.
constexpr size_t kBaseDirectoryBytes = 3072;
// Longer base names and extensions are cut to this length by SplitBaseAndExtensionOf, without an
// error.
constexpr size_t kSplitPartMaxUnits = 255;

// ============================================================================================
// the two string kinds
// ============================================================================================
template <typename Unit>
struct PathText;

template <>
struct PathText<char16_t> {
    // Surrogate halves never equal a separator, so units can be stepped one at a time.
    static size_t Step(const char16_t*) { return 1; }
    static int CurrentDirectory(char16_t* dest, size_t destBytes) { return FileAccessGetDir(dest, destBytes); }
};

template <>
struct PathText<char> {
    static size_t Step(const char* p) {
        // A length of zero or less still counts as one byte, because the loops that add this step
        // would otherwise stand still.
        int bytes = CharByteLength(p, GetDefaultNarrowCharCodeFormat());
        return bytes > 0 ? static_cast<size_t>(bytes) : 1;
    }
    static int CurrentDirectory(char* dest, size_t destBytes) {
        // The directory is fetched as UTF-16 and then converted to the default narrow format; if
        // either step fails the result is -1.
        char16_t wide[kBaseDirectoryBytes / sizeof(char16_t)];
        if (FileAccessGetDir(wide, sizeof(wide)) != 0) return -1;
        return ConvertString(wide, -1, CHARCODE_UTF16LE, dest, destBytes, GetDefaultNarrowCharCodeFormat()) ? 0 : -1;
    }
};

template <typename Unit>
inline bool IsSeparator(Unit c) { return c == '\\' || c == '/'; }

template <typename Unit>
size_t Length(const Unit* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Copies `count` units and a terminator when they fit in `destBytes`; false (with the
// destination emptied) otherwise. A null destination is skipped.
template <typename Unit>
bool CopyOut(Unit* dest, size_t destBytes, const Unit* src, size_t count) {
    if (!dest) return true;
    // A trailing odd byte of a wide buffer is dropped by the division, so 7 bytes give room for 3
    // units.
    size_t room = destBytes / sizeof(Unit);
    // With no room even for a terminator, nothing can be written and the destination stays as it
    // was.
    if (room == 0) return false;
    // The terminator needs its own unit: 4 characters fit in 5 units but not in 4.
    if (count + 1 > room) {
        dest[0] = 0;
        return false;
    }
    // Source and destination may overlap, since a caller can pass the path's own buffer as a
    // destination; memcpy would not allow that.
    std::memmove(dest, src, count * sizeof(Unit));
    dest[count] = 0;
    return true;
}

// ============================================================================================
// full paths
// ============================================================================================
// An output path being built: an optional root separator, then components joined by '\'.
template <typename Unit>
struct PathBuilder {
    Unit* text;
    size_t capacity;    // units, terminator included
    size_t length;
    size_t rootLength;  // 1 after a leading separator: ".." never removes it

    // Adds one component, resolving "." and ".." at once, so the text held so far is already
    // reduced. It returns false when the component is too long or the buffer is full, and the text
    // is then unchanged.
    bool Append(const Unit* component, size_t units) {
        if (units > kComponentMaxUnits) return false;
        if (units == 1 && component[0] == '.') return true;
        if (units == 2 && component[0] == '.' && component[1] == '.') {
            // Back to the last separator, found going forward so that the second byte of a
            // double-byte character is never taken for a backslash.
            size_t lastSeparator = rootLength;
            for (size_t i = rootLength; i < length; i += PathText<Unit>::Step(text + i))
                if (text[i] == '\\') lastSeparator = i;
            // Cutting at the last separator drops one component: "a\b" becomes "a", and a further
            // ".." leaves the empty text. With a leading separator "\a" becomes "\", and more ".."
            // components change nothing, because the search starts at rootLength.
            length = lastSeparator;
            text[length] = 0;
            return true;
        }
        // A separator is counted only when a component already stands after the root: "\" plus "a"
        // needs 3 units with the terminator, "\a" plus "b" needs 5.
        size_t needed = length + (length > rootLength ? 1 : 0) + units + 1;
        if (needed > capacity) return false;
        if (length > rootLength) text[length++] = '\\';
        std::memcpy(text + length, component, units * sizeof(Unit));
        length += units;
        text[length] = 0;
        return true;
    }

    // Adds every component of `path`; a leading separator restarts at the root.
    bool AppendPath(const Unit* path) {
        size_t i = 0;
        // Runs of separators count as one, '/' is written back as '\', and a trailing separator
        // leaves no trace, because only the components between separators reach Append.
        if (IsSeparator(path[0])) {
            text[0] = '\\';
            text[1] = 0;
            length = rootLength = 1;
            while (IsSeparator(path[i])) ++i;
        }
        while (path[i]) {
            size_t start = i;
            while (path[i] && !IsSeparator(path[i])) i += PathText<Unit>::Step(path + i);
            if (i > start && !Append(path + start, i - start)) return false;
            while (IsSeparator(path[i])) ++i;
        }
        return true;
    }
};

template <typename Unit>
int ConvertFullPathOf(const Unit* path, Unit* dest, size_t destBytes, const Unit* base) {
    // Writes the resolved path and returns 0 or -1. Base "a\b" with path "..\c" gives "a\c": the
    // base's two components go in, ".." removes "b", then "c" follows. A result that doesn't fit
    // leaves the destination empty, whereas a failed current directory or allocation leaves it
    // untouched.
    if (!dest) return -1;
    Unit currentDirectory[kBaseDirectoryBytes / sizeof(Unit)];
    if (!base) {
        if (PathText<Unit>::CurrentDirectory(currentDirectory, sizeof(currentDirectory)) != 0) return -1;
        base = currentDirectory;
    }
    // A null path acts as an empty one, so the result is the base itself in reduced form.
    static const Unit kEmpty[1] = {0};
    if (!path) path = kEmpty;
    // Built apart from `dest`, which may be the same buffer as `path`.
    size_t capacity = Length(base) + Length(path) + 2;
    // The capacity allows for both texts, one separator between them and the terminator; resolving
    // "." and ".." or repeated separators can only shorten the result.
    auto* text = static_cast<Unit*>(QV_ALLOC(capacity * sizeof(Unit)));
    if (!text) return -1;
    text[0] = 0;
    PathBuilder<Unit> builder{text, capacity, 0, 0};
    // A path with a leading separator skips the base altogether; otherwise the base must go in
    // first, so that ".." in the path can remove its components.
    bool fits = (IsSeparator(path[0]) || builder.AppendPath(base)) && builder.AppendPath(path);
    if (fits) fits = CopyOut(dest, destBytes, text, builder.length);
    QV_FREE(text);
    return fits ? 0 : -1;
}

// ============================================================================================
// splitting
// ============================================================================================
// Index just past the last separator (or ':' when `colon`); 0 when there is none.
template <typename Unit>
size_t FileNameStart(const Unit* path, bool colon) {
    size_t start = 0;
    for (size_t i = 0; path[i];) {
        // Separators are tested at character starts only, which is why the step follows the test.
        // "a\b.txt" gives 2.
        if (IsSeparator(path[i]) || (colon && path[i] == ':')) start = i + 1;
        i += PathText<Unit>::Step(path + i);
    }
    return start;
}

template <typename Unit>
int SplitDirAndFileNameOf(const Unit* path, Unit* fileName, size_t fileNameBytes, Unit* dir, size_t dirBytes) {
    if (!path) return -1;
    size_t start = FileNameStart(path, true);
    size_t length = Length(path);
    // Both parts are attempted even if the first doesn't fit, so a single -1 can come with one
    // usable part. Either destination may be null to skip it.
    bool fits = CopyOut(fileName, fileNameBytes, path + start, length - start);
    // The separator itself belongs to neither part: "a\b.txt" has start 2 and gives "a" and
    // "b.txt". Without a separator the directory is empty.
    fits = CopyOut(dir, dirBytes, path, start ? start - 1 : 0) && fits;
    return fits ? 0 : -1;
}

template <typename Unit>
int SplitBaseAndExtensionOf(const Unit* path, Unit* base, size_t baseBytes, Unit* extension, size_t extensionBytes) {
    if (!path) return -1;
    const Unit* name = path + FileNameStart(path, false);
    size_t length = Length(name);
    // Starting at the end means "no dot": the whole name is then the base and the extension is
    // empty.
    size_t dot = length;
    for (size_t i = 0; name[i];) {
        // The last dot wins, so "a.tar.gz" splits into "a.tar" and "gz", and ".x" into an empty
        // base and "x".
        if (name[i] == '.') dot = i;
        i += PathText<Unit>::Step(name + i);
    }
    size_t baseUnits = dot, extensionUnits = dot < length ? length - dot - 1 : 0;
    if (baseUnits > kSplitPartMaxUnits) baseUnits = kSplitPartMaxUnits;
    if (extensionUnits > kSplitPartMaxUnits) extensionUnits = kSplitPartMaxUnits;
    bool fits = CopyOut(base, baseBytes, name, baseUnits);
    fits = CopyOut(extension, extensionBytes, dot < length ? name + dot + 1 : name + length, extensionUnits) && fits;
    return fits ? 0 : -1;
}

// ============================================================================================
// relative paths
// ============================================================================================
// Where the next component of a '\'-separated full path starts and ends.
template <typename Unit>
bool NextComponent(const Unit* path, size_t* position, size_t* start, size_t* end) {
    // The position moves past the component found, so repeated calls walk the path. When no
    // component is left, false is returned and the three outputs keep their values.
    size_t i = *position;
    while (IsSeparator(path[i])) ++i;
    if (!path[i]) return false;
    *start = i;
    while (path[i] && !IsSeparator(path[i])) i += PathText<Unit>::Step(path + i);
    *end = *position = i;
    return true;
}

template <typename Unit>
int MakeRelativePathOf(const Unit* file, const Unit* base, Unit* dest, size_t destBytes) {
    if (!file || !base || !dest) return -1;
    size_t fileCapacity = Length(file) + kBaseDirectoryBytes;
    size_t baseCapacity = Length(base) + kBaseDirectoryBytes;
    // One block holds both full paths, the base's starting after the file's capacity, so a single
    // free releases them.
    auto* fullFile = static_cast<Unit*>(QV_ALLOC((fileCapacity + baseCapacity) * sizeof(Unit)));
    if (!fullFile) return -1;
    Unit* fullBase = fullFile + fileCapacity;
    int result = -1;
    if (ConvertFullPathOf(file, fullFile, fileCapacity * sizeof(Unit), static_cast<const Unit*>(nullptr)) == 0 &&
        ConvertFullPathOf(base, fullBase, baseCapacity * sizeof(Unit), static_cast<const Unit*>(nullptr)) == 0) {
        // Skip the components both share; the file's last component is its name, never shared.
        size_t nameStart = FileNameStart(fullFile, false);
        size_t filePosition = 0, basePosition = 0, fileStart = 0, fileEnd = 0, baseStart = 0, baseEnd = 0;
        size_t fileRest = 0, baseRest = 0;
        for (;;) {
            // Both positions are remembered before each step, so that after a break they still
            // stand in front of the first components that differ.
            fileRest = filePosition;
            baseRest = basePosition;
            // Stopping at the file's name keeps it in the result even when the base has an equal
            // component there: file "\a\f" against base "\a\f" gives "..\f".
            if (!NextComponent(fullFile, &filePosition, &fileStart, &fileEnd) || fileStart >= nameStart) break;
            if (!NextComponent(fullBase, &basePosition, &baseStart, &baseEnd)) break;
            // Lengths are compared first, so "ab" and "abc" never match on their common start; the
            // units themselves must be identical.
            if (fileEnd - fileStart != baseEnd - baseStart ||
                std::memcmp(fullFile + fileStart, fullBase + baseStart, (fileEnd - fileStart) * sizeof(Unit)) != 0)
                break;
        }
        size_t room = destBytes / sizeof(Unit);
        size_t used = 0;
        bool fits = room > 0;
        size_t ignored;
        // One "..\" is written for every component the base has left. File "\a\b\f.txt" against
        // base "\a\c" shares "a", leaves "c" for one "..\", and ends as "..\b\f.txt".
        for (size_t position = baseRest; fits && NextComponent(fullBase, &position, &ignored, &ignored);) {
            // The strict comparison keeps one unit free for the terminator.
            fits = used + 3 < room;
            if (fits) {
                dest[used++] = '.';
                dest[used++] = '.';
                dest[used++] = '\\';
            }
        }
        // The file's remaining directories and its name.
        size_t restStart = fileRest;
        while (IsSeparator(fullFile[restStart])) ++restStart;
        size_t restLength = Length(fullFile + restStart);
        fits = fits && used + restLength < room;
        if (fits) {
            std::memcpy(dest + used, fullFile + restStart, restLength * sizeof(Unit));
            used += restLength;
            dest[used] = 0;
            result = 0;
        } else if (room) {
            dest[0] = 0;
        }
    }
    QV_FREE(fullFile);
    return result;
}

}  // namespace

int ConvertFullPath(const char16_t* path, char16_t* dest, size_t destBytes, const char16_t* base) {
    return ConvertFullPathOf(path, dest, destBytes, base);
}
int ConvertFullPath(const char* path, char* dest, size_t destBytes, const char* base) {
    return ConvertFullPathOf(path, dest, destBytes, base);
}
int SplitDirAndFileName(const char16_t* path, char16_t* fileName, size_t fileNameBytes, char16_t* dir, size_t dirBytes) {
    return SplitDirAndFileNameOf(path, fileName, fileNameBytes, dir, dirBytes);
}
int SplitDirAndFileName(const char* path, char* fileName, size_t fileNameBytes, char* dir, size_t dirBytes) {
    return SplitDirAndFileNameOf(path, fileName, fileNameBytes, dir, dirBytes);
}
int SplitBaseAndExtension(const char16_t* path, char16_t* base, size_t baseBytes, char16_t* extension, size_t extensionBytes) {
    return SplitBaseAndExtensionOf(path, base, baseBytes, extension, extensionBytes);
}
int SplitBaseAndExtension(const char* path, char* base, size_t baseBytes, char* extension, size_t extensionBytes) {
    return SplitBaseAndExtensionOf(path, base, baseBytes, extension, extensionBytes);
}
int MakeRelativePath(const char16_t* file, const char16_t* base, char16_t* dest, size_t destBytes) {
    return MakeRelativePathOf(file, base, dest, destBytes);
}
int MakeRelativePath(const char* file, const char* base, char* dest, size_t destBytes) {
    return MakeRelativePathOf(file, base, dest, destBytes);
}

// ============================================================================================
// temporary files
// ============================================================================================
void* OpenTemporaryFile(char16_t* name, size_t nameBytes, const char16_t* extension) {
    if (!name) return nullptr;
    char16_t directory[kBaseDirectoryBytes / sizeof(char16_t)];
    // One unit less than the buffer is offered, and the next check refuses a length that would
    // leave no space for an added separator and its terminator.
    DWORD length = GetTempPathW(static_cast<DWORD>(sizeof(directory) / sizeof(char16_t) - 1), directory);
    if (length == 0 || length >= sizeof(directory) / sizeof(char16_t) - 1) return nullptr;
    if (!IsSeparator(directory[length - 1])) {
        directory[length++] = u'\\';
        directory[length] = 0;
    }
    char16_t unique[MAX_PATH];
    // With a unique number of 0, Windows picks an unused name and creates an empty file to reserve
    // it, so from here on a file exists that the failure path must remove.
    if (!GetTempFileNameW(directory, u"tmp", 0, unique)) return nullptr;
    char16_t full[kBaseDirectoryBytes / sizeof(char16_t)];
    if (ConvertFullPath(unique, full, sizeof(full), nullptr) != 0) {
        DeleteFileW(unique);
        return nullptr;
    }
    if (extension) {
        // The name with the extension is the file; the placeholder that reserved it goes.
        DeleteFileW(unique);
        StringAppendBoundedWide(full, sizeof(full), u".");
        StringAppendBoundedWide(full, sizeof(full), extension);
    }
    DeleteFileW(full);
    // The share mode of 0 keeps others from opening the file until the returned handle is closed.
    // Closing it doesn't delete the file.
    HANDLE file = CreateFileW(full, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // A caller that can't receive the name couldn't find the file again, so the file is closed and
    // deleted; the handle must go first, as it shares no delete access.
    if (!CopyOut(name, nameBytes, full, Length(full))) {
        CloseHandle(file);
        DeleteFileW(full);
        return nullptr;
    }
    return file;
}
