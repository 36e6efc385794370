// QVA archives: the archive table, opening (file-backed and in memory), name and path lookup,
// the per-file stream, directory search.
//
// An archive is outside data. Every offset and count read from it is checked against the
// decoded header block or the archive's size before it is used; a directory is entered only
// from the entry that names it and only when it names that directory as its parent, so a
// damaged table cannot make a walk loop.
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/file/QvArchive.h"
#include "engine/file/QvFileLocal.h"

namespace {

constexpr size_t kArchiveNameUnits = 520;
constexpr int kMaxDirectoryDepth = 256;
// A component converted to the archive's format: 1535 characters of at most 4 bytes.
constexpr size_t kNameBytesMax = 1536 * 4;
// The most an LZ block can expand its code bytes (a 4-byte code makes 8195 bytes) and the most
// a Huffman block can (one bit per byte).
constexpr uint64_t kLzExpansionMax = 2100;
constexpr uint64_t kHuffmanExpansionMax = 8;

struct ArchiveRecord {
    int userCount;
    char16_t name[kArchiveNameUnits];   // the file it was opened from; empty in memory
    ArchiveHeader header;
    int nameFormat;
    FileAccessRecord* file;             // file-backed archives
    uint8_t* image;                     // memory archives
    uint64_t imageSize;
    int imageCopied;
    uint64_t totalSize;                 // of the file or the image
    uint8_t* block;                     // the decoded header block
    uint64_t blockSize;
    int unscrambled;                    // nothing (left) to unscramble
    uint8_t key[ARCHIVE_KEY_BYTES];
    char keyString[ARCHIVE_KEY_STRING_MAX + 1];
    int keyLength;
    int index;                          // in the table
    mutable unsigned damageLogged;      // kinds of damage already logged (bit per kind)
};
ArchiveRecord* g_Archives[ARCHIVE_TABLE_MAX];

void Lock() {
    EnsureFileLayer();
    QV_LOCK(&g_FileState.lock);
}
void Unlock() { QV_UNLOCK(&g_FileState.lock); }

ArchiveRecord* ArchiveAt(int archive) {
    if (archive < 0 || archive >= ARCHIVE_TABLE_MAX) return nullptr;
    return g_Archives[archive];
}

bool AddOverflows(uint64_t a, uint64_t b, uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }

// ============================================================================================
// damage reports
// ============================================================================================
ArchiveDamageHandler g_DamageHandler;
void* g_DamageUser;

const char16_t* DamageText(ArchiveDamage kind) {
    switch (kind) {
        case ARCHIVE_DAMAGE_ENTRY_OUTSIDE_TABLE: return u"the entry lies outside the file table";
        case ARCHIVE_DAMAGE_NAME_OUTSIDE_BLOCK: return u"the entry's name lies outside the header block";
        case ARCHIVE_DAMAGE_DIRECTORY_LINK: return u"its directory table does not lead back to it (a loop or a bad offset)";
        case ARCHIVE_DAMAGE_FILE_DATA: return u"its stored bytes lie outside the archive or do not decode";
    }
    return u"damaged";
}

inline bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Reports damage at entry `entryIndex` of the directory `directory` (its first `length` units,
// separators around it dropped): to the handler when one is set, else to the log once per
// kind and archive.
void ReportDamage(const ArchiveRecord* a, ArchiveDamage kind, const char16_t* directory, size_t length, uint64_t entryIndex) {
    char16_t where[1024];
    size_t begin = 0;
    while (begin < length && IsSeparator(directory[begin])) ++begin;
    while (length > begin && IsSeparator(directory[length - 1])) --length;
    size_t units = length - begin < 1023 ? length - begin : 1023;
    std::memcpy(where, directory + begin, units * sizeof(char16_t));
    where[units] = 0;
    ArchiveDamageHandler handler = __atomic_load_n(&g_DamageHandler, __ATOMIC_ACQUIRE);
    if (handler) {
        ArchiveDamageReport report{a->index, kind, a->name, where, entryIndex, DamageText(kind)};
        handler(&report, __atomic_load_n(&g_DamageUser, __ATOMIC_ACQUIRE));
        return;
    }
    const unsigned bit = 1u << kind;
    if (__atomic_fetch_or(&a->damageLogged, bit, __ATOMIC_RELAXED) & bit) return;
    const int index = entryIndex > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(entryIndex);
    if (where[0])
        LogFormat(u"Damaged archive %s: entry %d of \"%s\": %s", a->name[0] ? a->name : u"(in memory)", index, where,
                  DamageText(kind));
    else
        LogFormat(u"Damaged archive %s: entry %d of the root: %s", a->name[0] ? a->name : u"(in memory)", index,
                  DamageText(kind));
}

// ============================================================================================
// the decoded header block
// ============================================================================================
bool FileEntryAt(const ArchiveRecord* a, uint64_t offset, ArchiveFileEntry* entry) {
    uint64_t start, end;
    if (AddOverflows(a->header.fileTableOffset, offset, &start) || AddOverflows(start, sizeof(*entry), &end) ||
        end > a->blockSize)
        return false;
    std::memcpy(entry, a->block + start, sizeof(*entry));
    return true;
}

bool DirEntryAt(const ArchiveRecord* a, uint64_t offset, ArchiveDirEntry* entry) {
    uint64_t start, end;
    if (AddOverflows(a->header.directoryTableOffset, offset, &start) || AddOverflows(start, sizeof(*entry), &end) ||
        end > a->blockSize)
        return false;
    std::memcpy(entry, a->block + start, sizeof(*entry));
    return true;
}

// The name entry at `offset`: its unit count, and pointers to its upper-case and stored forms.
struct NameView {
    uint16_t units;
    uint16_t parity;
    const uint8_t* upper;
    const uint8_t* stored;
};
bool NameAt(const ArchiveRecord* a, uint64_t offset, NameView* name) {
    if (offset > a->blockSize || a->blockSize - offset < 4) return false;
    const uint8_t* p = a->block + offset;
    std::memcpy(&name->units, p, 2);
    std::memcpy(&name->parity, p + 2, 2);
    if (a->blockSize - offset - 4 < static_cast<uint64_t>(name->units) * 8) return false;
    name->upper = p + 4;
    name->stored = p + 4 + name->units * 4;
    return true;
}

// Bytes of a zero-padded name before its terminating zero unit.
size_t NameBytes(const uint8_t* padded, size_t paddedBytes, int format) {
    size_t unit = static_cast<size_t>(CharCodeUnitSize(format));
    if (unit == 0 || unit > 4) unit = 1;
    size_t bytes = 0;
    while (bytes + unit <= paddedBytes) {
        bool zero = true;
        for (size_t i = 0; i < unit; ++i) zero = zero && padded[bytes + i] == 0;
        if (zero) break;
        bytes += unit;
    }
    return bytes;
}

// A name entry's form (padded upper-case bytes, unit count, parity) built from a UTF-16 name.
struct SearchName {
    uint8_t bytes[kNameBytesMax + 8];
    uint16_t units;
    uint16_t parity;
};
bool MakeSearchName(const ArchiveRecord* a, const char16_t* name, size_t length, SearchName* out) {
    char16_t component[1537];
    if (length > 1536) return false;
    std::memcpy(component, name, length * sizeof(char16_t));
    component[length] = 0;
    std::memset(out->bytes, 0, sizeof(out->bytes));
    if (length && !ConvertString(component, static_cast<ptrdiff_t>(length), CHARCODE_UTF16LE, out->bytes, kNameBytesMax + 4,
                                 a->nameFormat))
        return false;
    size_t bytes = NameBytes(out->bytes, kNameBytesMax + 4, a->nameFormat);
    ArchiveUpperCaseName(reinterpret_cast<char*>(out->bytes), bytes, a->nameFormat);
    uint32_t units = ArchiveNameUnits(bytes);
    if (units > 0xFFFF) return false;
    out->units = static_cast<uint16_t>(units);
    uint16_t parity = 0;
    for (size_t i = 0; i < bytes; ++i) parity = static_cast<uint16_t>(parity + out->bytes[i]);
    out->parity = parity;
    return true;
}

// The directory at `dirOffset`, checked to be the one its naming entry points at.
bool EnterDirectory(const ArchiveRecord* a, uint64_t dirOffset, uint64_t fromEntry, uint64_t fromDir, ArchiveDirEntry* dir) {
    if (!DirEntryAt(a, dirOffset, dir)) return false;
    if (dir->selfEntryOffset != fromEntry || dir->parentOffset != fromDir) return false;
    return dir->entryCount <= a->blockSize / sizeof(ArchiveFileEntry);
}

// Looks `name` up among a directory's entries; the entry's file-table offset, or false.
// Damaged entries met on the way are reported against `path` (the directory's own path, its
// first `pathLength` units).
bool FindInDirectory(const ArchiveRecord* a, const ArchiveDirEntry& dir, const SearchName& name, bool wantDirectory,
                     uint64_t* entryOffset, ArchiveFileEntry* entry, const char16_t* path, size_t pathLength) {
    for (uint64_t i = 0; i < dir.entryCount; ++i) {
        uint64_t offset = dir.firstEntryOffset + i * sizeof(ArchiveFileEntry);
        if (offset < dir.firstEntryOffset || !FileEntryAt(a, offset, entry)) {
            ReportDamage(a, ARCHIVE_DAMAGE_ENTRY_OUTSIDE_TABLE, path, pathLength, i);
            return false;
        }
        bool isDirectory = (entry->attributes & ARCHIVE_ATTRIBUTE_DIRECTORY) != 0;
        if (isDirectory != wantDirectory) continue;
        NameView view;
        if (!NameAt(a, entry->nameOffset, &view)) {
            ReportDamage(a, ARCHIVE_DAMAGE_NAME_OUTSIDE_BLOCK, path, pathLength, i);
            continue;
        }
        if (view.units != name.units || view.parity != name.parity) continue;
        if (std::memcmp(view.upper, name.bytes, static_cast<size_t>(name.units) * 4) != 0) continue;
        *entryOffset = offset;
        return true;
    }
    return false;
}

bool RootDirectory(const ArchiveRecord* a, ArchiveDirEntry* dir) {
    return DirEntryAt(a, 0, dir) && dir->entryCount <= a->blockSize / sizeof(ArchiveFileEntry);
}

// Walks `path` (UTF-16, '\' or '/') from the root. With `lastIsFile` the last component is a
// file: its entry and the directory holding it are returned; otherwise every component is a
// directory and the last one reached is returned in `dirOffset`/`dir`.
bool WalkPath(const ArchiveRecord* a, const char16_t* path, bool lastIsFile, uint64_t* dirOffset, ArchiveDirEntry* dir,
              uint64_t* entryOffset, ArchiveFileEntry* entry) {
    *dirOffset = 0;
    if (!RootDirectory(a, dir)) return false;
    int depth = 0;
    size_t i = 0;
    while (path[i] == u'\\' || path[i] == u'/') ++i;
    for (;;) {
        size_t start = i;
        while (path[i] && path[i] != u'\\' && path[i] != u'/') ++i;
        size_t length = i - start;
        while (path[i] == u'\\' || path[i] == u'/') ++i;
        bool last = path[i] == 0;
        if (length == 0) return !lastIsFile;
        const char16_t* component = path + start;
        if (last && lastIsFile) {
            SearchName name;
            return MakeSearchName(a, component, length, &name) &&
                   FindInDirectory(a, *dir, name, false, entryOffset, entry, path, start);
        }
        if (length == 1 && component[0] == u'.') {
        } else if (length == 2 && component[0] == u'.' && component[1] == u'.') {
            if (dir->parentOffset == ARCHIVE_NO_PARENT) return false;
            uint64_t parent = dir->parentOffset;
            if (!DirEntryAt(a, parent, dir)) return false;
            *dirOffset = parent;
        } else {
            SearchName name;
            uint64_t found;
            ArchiveFileEntry named;
            if (++depth > kMaxDirectoryDepth || !MakeSearchName(a, component, length, &name) ||
                !FindInDirectory(a, *dir, name, true, &found, &named, path, start))
                return false;
            uint64_t inner = named.dataOffset;
            const uint64_t namedIndex = (found - dir->firstEntryOffset) / sizeof(ArchiveFileEntry);
            if (!EnterDirectory(a, inner, found, *dirOffset, dir)) {
                ReportDamage(a, ARCHIVE_DAMAGE_DIRECTORY_LINK, path, start, namedIndex);
                return false;
            }
            *dirOffset = inner;
        }
        if (last) return true;
    }
}

// ============================================================================================
// keys
// ============================================================================================
// The upper-case bytes of a name entry (without its padding); false when the entry is bad.
bool UpperName(const ArchiveRecord* a, uint64_t nameOffset, const uint8_t** bytes, size_t* length) {
    NameView view;
    if (!NameAt(a, nameOffset, &view)) return false;
    *bytes = view.upper;
    *length = NameBytes(view.upper, static_cast<size_t>(view.units) * 4, a->nameFormat);
    return true;
}

// The key of a file: its name and its directories' names up to (not including) the root.
void FileKey(const ArchiveRecord* a, const ArchiveFileEntry& entry, uint64_t dirOffset, uint8_t key[ARCHIVE_KEY_BYTES]) {
    const uint8_t* names[kMaxDirectoryDepth + 1];
    size_t lengths[kMaxDirectoryDepth + 1];
    int count = 0;
    size_t total = 0;
    if (UpperName(a, entry.nameOffset, &names[0], &lengths[0])) total = lengths[count++];
    ArchiveDirEntry dir;
    while (count <= kMaxDirectoryDepth && total < ARCHIVE_KEY_MATERIAL_MAX && DirEntryAt(a, dirOffset, &dir) &&
           dir.parentOffset != ARCHIVE_NO_PARENT) {
        ArchiveFileEntry named;
        if (!FileEntryAt(a, dir.selfEntryOffset, &named) || !UpperName(a, named.nameOffset, &names[count], &lengths[count]))
            break;
        total += lengths[count++];
        dirOffset = dir.parentOffset;
    }
    ArchiveFileKey(a->keyString, static_cast<size_t>(a->keyLength), names, lengths, count, key);
}

// ============================================================================================
// stored bytes
// ============================================================================================
// How many bytes a file keeps in the data area, and the size before Huffman coding; false
// when the sizes contradict each other or promise more than the codes can expand to. The
// caller checks that the stored bytes lie inside the archive.
bool StoredLayout(const ArchiveRecord* a, const ArchiveFileEntry& entry, uint64_t* stored, uint64_t* beforeHuffman) {
    bool lz = entry.lzSize != ARCHIVE_NOT_CODED, huffman = entry.huffmanSize != ARCHIVE_NOT_CODED;
    uint64_t size = entry.dataSize;
    uint64_t l = lz ? entry.lzSize : size;
    if (lz && size / kLzExpansionMax > l) return false;
    *beforeHuffman = l;
    if (!huffman) {
        *stored = l;
        return true;
    }
    uint64_t h = static_cast<uint64_t>(a->header.huffmanKB) * 1024;
    if (a->header.huffmanKB == ARCHIVE_HUFFMAN_WHOLE || 2 * h >= l) {
        *stored = entry.huffmanSize;
        return l / kHuffmanExpansionMax <= entry.huffmanSize;
    }
    return (2 * h) / kHuffmanExpansionMax <= entry.huffmanSize && !AddOverflows(entry.huffmanSize, l - 2 * h, stored);
}

// Reads `size` bytes at `offset` of the archive through `file` (file-backed) or its image.
bool ReadAt(const ArchiveRecord* a, FileAccessRecord* file, uint64_t offset, uint64_t size, uint8_t* dest) {
    uint64_t end;
    if (AddOverflows(offset, size, &end) || end > a->totalSize) return false;
    if (!file) {
        std::memcpy(dest, a->image + offset, size);
        return true;
    }
    if (FileAccessSeek(file, static_cast<int64_t>(offset), STREAM_SEEK_SET) != 0 ||
        static_cast<uint64_t>(file->position) != offset)
        return false;
    return static_cast<uint64_t>(FileAccessReadBytes(dest, static_cast<int64_t>(size), file)) == size;
}

// Turns a file's stored bytes (already unscrambled) into its data; false on bad codes.
bool DecodeStored(const ArchiveRecord* a, const ArchiveFileEntry& entry, const uint8_t* stored, uint64_t beforeHuffman,
                  uint8_t* data) {
    bool lz = entry.lzSize != ARCHIVE_NOT_CODED, huffman = entry.huffmanSize != ARCHIVE_NOT_CODED;
    const uint64_t l = beforeHuffman;
    const uint8_t* lzInput = stored;
    uint8_t* expanded = nullptr;
    bool ok = true;
    if (huffman) {
        uint8_t* target = data;
        if (lz) target = expanded = static_cast<uint8_t*>(QV_ALLOC(l ? l : 1));
        if (!target) return false;
        uint64_t h = static_cast<uint64_t>(a->header.huffmanKB) * 1024;
        if (a->header.huffmanKB == ARCHIVE_HUFFMAN_WHOLE || 2 * h >= l) {
            ok = HuffmanDecode(stored, entry.huffmanSize, target, l) == static_cast<int64_t>(l);
        } else {
            // Head and tail were coded together; the middle is stored as it is.
            ok = HuffmanDecode(stored, entry.huffmanSize, target, 2 * h) == static_cast<int64_t>(2 * h);
            if (ok) {
                std::memmove(target + (l - h), target + h, h);
                std::memcpy(target + h, stored + entry.huffmanSize, l - 2 * h);
            }
        }
        lzInput = target;
    }
    if (ok && lz) ok = LzDecode(lzInput, l, data, entry.dataSize) == static_cast<int64_t>(entry.dataSize);
    if (ok && !lz && !huffman) std::memcpy(data, stored, entry.dataSize);
    QV_FREE(expanded);
    return ok;
}

// ============================================================================================
// opening and closing archives
// ============================================================================================
void FreeArchive(ArchiveRecord* a) {
    FileAccessClose(a->file);
    QV_FREE(a->block);
    if (a->imageCopied) QV_FREE(a->image);
    QV_FREE(a);
}

void SetKeyString(ArchiveRecord* a, const char* keyString) {
    const char* source = (keyString && *keyString) ? keyString : GetArchiveDefaultKeyString();
    size_t length = std::strlen(source);
    if (length > ARCHIVE_KEY_STRING_MAX) length = ARCHIVE_KEY_STRING_MAX;
    std::memcpy(a->keyString, source, length);
    a->keyString[length] = 0;
    a->keyLength = static_cast<int>(length);
    ScrambleKey(a->keyString, length, a->key);
}

// Checks the header, then decodes the header block; false (nothing kept) when either is bad.
bool LoadHeaderBlock(ArchiveRecord* a) {
    const ArchiveHeader& h = a->header;
    if (h.magic != ARCHIVE_MAGIC || h.version != ARCHIVE_VERSION) return false;
    a->unscrambled = (h.flags & ARCHIVE_FLAG_UNSCRAMBLED) ? 1 : 0;
    if (!ArchiveNameFormatAccepted(static_cast<int>(h.nameCodeFormat))) a->nameFormat = CHARCODE_SHIFTJIS;
    if (h.headerBlockOffset > a->totalSize || h.fileTableOffset > h.headerBlockSize ||
        h.directoryTableOffset > h.headerBlockSize || h.headerBlockSize < sizeof(ArchiveDirEntry))
        return false;
    a->blockSize = h.headerBlockSize;
    a->block = static_cast<uint8_t*>(QV_ALLOC(a->blockSize));
    if (!a->block) return false;
    bool ok;
    if (h.flags & ARCHIVE_FLAG_HEADER_RAW) {
        ok = ReadAt(a, a->file, h.headerBlockOffset, a->blockSize, a->block);
        if (ok && !a->unscrambled) ScrambleBytes(a->block, a->blockSize, a->key, 0);
    } else {
        // Huffman over LZ, stored from its offset to the end.
        uint64_t stored = a->totalSize - h.headerBlockOffset;
        auto* coded = static_cast<uint8_t*>(QV_ALLOC(stored ? stored : 1));
        uint8_t* expanded = nullptr;
        ok = coded && ReadAt(a, a->file, h.headerBlockOffset, stored, coded);
        if (ok && !a->unscrambled) ScrambleBytes(coded, stored, a->key, 0);
        int64_t lzBytes = ok ? HuffmanDecode(coded, stored, nullptr, 0) : -1;
        ok = lzBytes >= 0 && a->blockSize / kLzExpansionMax <= static_cast<uint64_t>(lzBytes);
        if (ok) ok = (expanded = static_cast<uint8_t*>(QV_ALLOC(lzBytes ? static_cast<uint64_t>(lzBytes) : 1))) != nullptr;
        if (ok) ok = HuffmanDecode(coded, stored, expanded, static_cast<uint64_t>(lzBytes)) == lzBytes;
        if (ok) ok = LzDecode(expanded, static_cast<uint64_t>(lzBytes), a->block, a->blockSize) == static_cast<int64_t>(a->blockSize);
        QV_FREE(expanded);
        QV_FREE(coded);
    }
    ArchiveDirEntry root;
    if (ok) ok = RootDirectory(a, &root);
    if (!ok) {
        QV_FREE(a->block);
        a->block = nullptr;
    }
    return ok;
}

// A free entry of the table (clearing unused archives when full), or -1.
int FreeArchiveIndex() {
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < ARCHIVE_TABLE_MAX; ++i)
            if (!g_Archives[i]) return i;
        if (pass == 0) CloseUnusedArchives();
    }
    return -1;
}

// Unscrambles every file of a memory image in place, directory by directory.
void UnscrambleImage(ArchiveRecord* a, uint64_t dirOffset, const ArchiveDirEntry& dir, int depth) {
    if (depth > kMaxDirectoryDepth) return;
    for (uint64_t i = 0; i < dir.entryCount; ++i) {
        uint64_t offset = dir.firstEntryOffset + i * sizeof(ArchiveFileEntry);
        ArchiveFileEntry entry;
        if (offset < dir.firstEntryOffset || !FileEntryAt(a, offset, &entry)) return;
        if (entry.attributes & ARCHIVE_ATTRIBUTE_DIRECTORY) {
            ArchiveDirEntry inner;
            if (EnterDirectory(a, entry.dataOffset, offset, dirOffset, &inner))
                UnscrambleImage(a, entry.dataOffset, inner, depth + 1);
            continue;
        }
        uint64_t stored, beforeHuffman, start, end;
        if (!StoredLayout(a, entry, &stored, &beforeHuffman) ||
            AddOverflows(a->header.dataAreaOffset, entry.dataOffset, &start) || AddOverflows(start, stored, &end) ||
            end > a->totalSize)
            continue;
        uint8_t key[ARCHIVE_KEY_BYTES];
        FileKey(a, entry, dirOffset, key);
        ScrambleBytes(a->image + start, stored, key, entry.dataSize);
    }
}

}  // namespace

void SetArchiveKeyString(const char* keyString) {
    Lock();
    size_t length = keyString ? std::strlen(keyString) : 0;
    if (length > ARCHIVE_KEY_STRING_MAX) length = ARCHIVE_KEY_STRING_MAX;
    if (length) std::memcpy(g_FileState.settings.keyString, keyString, length);
    g_FileState.settings.keyString[length] = 0;
    g_FileState.settings.keyLength = static_cast<int>(length);
    Unlock();
}

void SetArchiveDamageHandler(ArchiveDamageHandler handler, void* user) {
    __atomic_store_n(&g_DamageUser, user, __ATOMIC_RELEASE);
    __atomic_store_n(&g_DamageHandler, handler, __ATOMIC_RELEASE);
}

int OpenArchive(const char16_t* fileName) {
    if (!fileName || StringLengthWide(fileName) >= kArchiveNameUnits) return -1;
    Lock();
    for (int i = 0; i < ARCHIVE_TABLE_MAX; ++i) {
        ArchiveRecord* a = g_Archives[i];
        if (a && a->name[0] && StringCompareNoCaseWide(a->name, fileName) == 0) {
            ++a->userCount;
            Unlock();
            return i;
        }
    }
    int index = FreeArchiveIndex();
    FileAccessRecord* file = index >= 0 ? FileAccessOpen(fileName) : nullptr;
    if (!file) {
        Unlock();
        return -1;
    }
    auto* a = static_cast<ArchiveRecord*>(QV_CALLOC(sizeof(ArchiveRecord)));
    bool ok = a != nullptr;
    if (ok) {
        a->file = file;
        a->totalSize = static_cast<uint64_t>(file->size);
        StringCopyBoundedWide(a->name, sizeof(a->name), fileName);
        SetKeyString(a, g_FileState.settings.keyString);
        ok = ReadAt(a, file, 0, sizeof(ArchiveHeader), reinterpret_cast<uint8_t*>(&a->header));
        a->nameFormat = static_cast<int>(a->header.nameCodeFormat);
        ok = ok && LoadHeaderBlock(a);
    }
    if (!ok) {
        if (a) FreeArchive(a);
        else FileAccessClose(file);
        Unlock();
        return -1;
    }
    a->userCount = 1;
    a->index = index;
    g_Archives[index] = a;
    Unlock();
    return index;
}

void CloseArchive(int archive) { ArchiveReleaseUser(archive); }

int CloseUnusedArchives() {
    Lock();
    for (int i = 0; i < ARCHIVE_TABLE_MAX; ++i) {
        ArchiveRecord* a = g_Archives[i];
        if (!a || a->userCount >= 1) continue;
        FreeArchive(a);
        g_Archives[i] = nullptr;
        if (g_FileState.cachedArchive == i) g_FileState.cachedArchive = -1;
    }
    Unlock();
    return 0;
}

int ArchiveAddUser(int archive) {
    Lock();
    ArchiveRecord* a = ArchiveAt(archive);
    if (a) ++a->userCount;
    Unlock();
    return a ? 0 : -1;
}

void ArchiveReleaseUser(int archive) {
    Lock();
    ArchiveRecord* a = ArchiveAt(archive);
    if (a && a->userCount > 0) --a->userCount;
    Unlock();
}

int OpenMemoryArchive(void* image, size_t size, int copy, int keepScrambled, const char* keyString) {
    if (!image || size < sizeof(ArchiveHeader)) return -1;
    Lock();
    int index = FreeArchiveIndex();
    auto* a = index >= 0 ? static_cast<ArchiveRecord*>(QV_CALLOC(sizeof(ArchiveRecord))) : nullptr;
    bool ok = a != nullptr;
    if (ok) {
        SetKeyString(a, keyString);
        a->imageSize = a->totalSize = size;
        if (copy) {
            a->image = static_cast<uint8_t*>(QV_ALLOC(size));
            ok = a->image != nullptr;
            if (ok) std::memcpy(a->image, image, size);
            a->imageCopied = ok ? 1 : 0;
        } else {
            a->image = static_cast<uint8_t*>(image);
        }
    }
    if (ok) {
        std::memcpy(&a->header, a->image, sizeof(ArchiveHeader));
        a->nameFormat = CHARCODE_SHIFTJIS;
        ok = LoadHeaderBlock(a);
    }
    if (!ok) {
        if (a) FreeArchive(a);
        Unlock();
        return -1;
    }
    if (!a->unscrambled && (copy || !keepScrambled)) {
        ArchiveDirEntry root;
        RootDirectory(a, &root);
        UnscrambleImage(a, 0, root, 0);
        a->unscrambled = 1;
    }
    a->userCount = 1;
    a->index = index;
    g_Archives[index] = a;
    Unlock();
    return index;
}

int ArchiveFileLocation(int archive, const void* name, int nameFormat, uint64_t* offset, uint64_t* size) {
    ArchiveRecord* a = ArchiveAt(archive);
    if (!a || !a->image || !name) return -1;
    size_t units = ConvertString(name, -1, nameFormat, nullptr, 0, CHARCODE_UTF16LE);
    if (!units) return -1;
    auto* path = static_cast<char16_t*>(QV_ALLOC(units));
    if (!path) return -1;
    ConvertString(name, -1, nameFormat, path, units, CHARCODE_UTF16LE);
    uint64_t dirOffset, entryOffset;
    ArchiveDirEntry dir;
    ArchiveFileEntry entry;
    bool found = WalkPath(a, path, true, &dirOffset, &dir, &entryOffset, &entry);
    QV_FREE(path);
    if (!found) return -1;
    uint64_t start;
    if (AddOverflows(a->header.dataAreaOffset, entry.dataOffset, &start)) return -1;
    if (offset) *offset = start;
    if (size) *size = entry.dataSize;
    return 0;
}

const void* ArchiveImage(int archive) {
    ArchiveRecord* a = ArchiveAt(archive);
    return a ? a->image : nullptr;
}

// ============================================================================================
// streams
// ============================================================================================
struct ArchiveStream {
    int archive;
    ArchiveFileEntry entry;
    uint64_t dataStart;         // absolute offset of the stored bytes
    uint8_t* decoded;           // coded files: the whole data
    FileAccessRecord* file;     // raw files of file-backed archives
    int unscrambled;
    uint8_t key[ARCHIVE_KEY_BYTES];
    int endFlag;
    int64_t position;
};

ArchiveStream* ArchiveStreamOpen(int archive, const char16_t* innerPath) {
    ArchiveRecord* a = ArchiveAt(archive);
    if (!a || !innerPath) return nullptr;
    uint64_t dirOffset, entryOffset;
    ArchiveDirEntry dir;
    ArchiveFileEntry entry;
    if (!WalkPath(a, innerPath, true, &dirOffset, &dir, &entryOffset, &entry)) return nullptr;
    // Damage to the file's data is reported against the directory part of the path.
    size_t directoryLength = StringLengthWide(innerPath);
    while (directoryLength > 0 && !IsSeparator(innerPath[directoryLength - 1])) --directoryLength;
    const uint64_t entryIndex = (entryOffset - dir.firstEntryOffset) / sizeof(ArchiveFileEntry);
    uint64_t stored, beforeHuffman, start, end;
    if (!StoredLayout(a, entry, &stored, &beforeHuffman) || AddOverflows(a->header.dataAreaOffset, entry.dataOffset, &start) ||
        AddOverflows(start, stored, &end) || end > a->totalSize || entry.dataSize > static_cast<uint64_t>(INT64_MAX)) {
        ReportDamage(a, ARCHIVE_DAMAGE_FILE_DATA, innerPath, directoryLength, entryIndex);
        return nullptr;
    }

    auto* stream = static_cast<ArchiveStream*>(QV_CALLOC(sizeof(ArchiveStream)));
    if (!stream) return nullptr;
    stream->archive = archive;
    stream->entry = entry;
    stream->dataStart = start;
    stream->unscrambled = a->unscrambled;
    if (!a->unscrambled) FileKey(a, entry, dirOffset, stream->key);
    bool coded = entry.lzSize != ARCHIVE_NOT_CODED || entry.huffmanSize != ARCHIVE_NOT_CODED;
    if (!coded) {
        if (a->file) {
            // Raw files are read as asked, each stream through a handle of its own so that
            // streams never share a file position.
            stream->file = FileAccessOpen(a->name);
            if (!stream->file) {
                QV_FREE(stream);
                return nullptr;
            }
        }
        return stream;
    }

    // Coded files are decoded whole, once; their bytes are read through the archive's own
    // handle under the layer's lock.
    bool ok = true;
    const uint8_t* storedBytes = nullptr;
    uint8_t* copy = nullptr;
    if (a->file || !a->unscrambled) {
        copy = static_cast<uint8_t*>(QV_ALLOC(stored ? stored : 1));
        if (copy) {
            Lock();
            ok = ReadAt(a, a->file, start, stored, copy);
            Unlock();
        }
        ok = ok && copy;
        if (ok && !a->unscrambled) ScrambleBytes(copy, stored, stream->key, entry.dataSize);
        storedBytes = copy;
    } else {
        storedBytes = a->image + start;
    }
    if (ok) ok = (stream->decoded = static_cast<uint8_t*>(QV_ALLOC(entry.dataSize ? entry.dataSize : 1))) != nullptr;
    if (ok) {
        ok = DecodeStored(a, entry, storedBytes, beforeHuffman, stream->decoded);
        if (!ok) ReportDamage(a, ARCHIVE_DAMAGE_FILE_DATA, innerPath, directoryLength, entryIndex);
    }
    QV_FREE(copy);
    if (!ok) {
        QV_FREE(stream->decoded);
        QV_FREE(stream);
        return nullptr;
    }
    return stream;
}

namespace {

// A scrambled file's key phase at the stream's position.
uint64_t StoredPhase(const ArchiveStream* stream) {
    return stream->entry.dataSize + static_cast<uint64_t>(stream->position);
}

// Reads `bytes` stored bytes of a raw file from the stream's own handle, at its current
// position, into `dest`, unscrambled; returns the bytes read (fewer on a short read).
// Scrambled bytes are read in blocks that stay in the processor's cache and unscrambled
// right after each read, so the data is not walked a second time from memory. Smaller blocks
// (128-256 KiB) measured slower: each read is a system call, and those cost more than the
// cache misses they save.
int64_t ReadRawStored(void* dest, int64_t bytes, const ArchiveStream* stream) {
    if (stream->unscrambled) return FileAccessReadBytes(dest, bytes, stream->file);
    constexpr int64_t kBlock = 1024 * 1024;
    auto* out = static_cast<uint8_t*>(dest);
    uint64_t phase = StoredPhase(stream);
    int64_t total = 0;
    while (total < bytes) {
        int64_t want = bytes - total < kBlock ? bytes - total : kBlock;
        int64_t got = FileAccessReadBytes(out + total, want, stream->file);
        if (got <= 0) break;
        ScrambleBytes(out + total, static_cast<size_t>(got), stream->key, phase + static_cast<uint64_t>(total));
        total += got;
        if (got < want) break;
    }
    return total;
}

}  // namespace

void ArchiveStreamClose(ArchiveStream* stream) {
    if (!stream) return;
    FileAccessClose(stream->file);
    QV_FREE(stream->decoded);
    QV_FREE(stream);
}

int64_t ArchiveStreamRead(void* dest, int64_t bytes, ArchiveStream* stream) {
    if (stream->endFlag || bytes <= 0) return 0;
    int64_t size = static_cast<int64_t>(stream->entry.dataSize);
    if (stream->position == size) {
        stream->endFlag = 1;
        return 0;
    }
    int64_t n = bytes < size - stream->position ? bytes : size - stream->position;
    if (stream->decoded) {
        std::memcpy(dest, stream->decoded + stream->position, static_cast<size_t>(n));
    } else {
        ArchiveRecord* a = ArchiveAt(stream->archive);
        if (!a) return 0;
        uint64_t offset = stream->dataStart + static_cast<uint64_t>(stream->position);
        if (stream->file) {
            if (static_cast<uint64_t>(stream->file->position) != offset &&
                FileAccessSeek(stream->file, static_cast<int64_t>(offset), STREAM_SEEK_SET) != 0)
                return 0;
            n = ReadRawStored(dest, n, stream);
        } else {
            std::memcpy(dest, a->image + offset, static_cast<size_t>(n));
            if (!stream->unscrambled) ScrambleBytes(dest, static_cast<size_t>(n), stream->key, StoredPhase(stream));
        }
    }
    stream->position += n;
    stream->endFlag = 0;
    return n;
}

int ArchiveStreamSeek(ArchiveStream* stream, int64_t offset, int origin) {
    int64_t size = static_cast<int64_t>(stream->entry.dataSize);
    int64_t target = origin == STREAM_SEEK_CUR ? stream->position + offset : origin == STREAM_SEEK_END ? size + offset : offset;
    if (target < 0) target = 0;
    if (target > size) target = size;
    stream->position = target;
    stream->endFlag = 0;
    return 0;
}

int64_t ArchiveStreamTell(ArchiveStream* stream) { return stream->position; }
int ArchiveStreamEof(ArchiveStream* stream) { return stream->endFlag ? -1 : 0; }

ArchiveStream* OpenArchiveFile(int archive, const char16_t* path) { return ArchiveStreamOpen(archive, path); }
int64_t ReadArchiveFile(ArchiveStream* stream, void* dest, int64_t bytes) {
    return stream ? ArchiveStreamRead(dest, bytes, stream) : -1;
}
int64_t ArchiveFileSize(ArchiveStream* stream) { return stream ? static_cast<int64_t>(stream->entry.dataSize) : -1; }
void CloseArchiveFile(ArchiveStream* stream) { ArchiveStreamClose(stream); }

// ============================================================================================
// directory search
// ============================================================================================
struct ArchiveFind {
    int archive;
    uint64_t dirOffset;
    ArchiveDirEntry dir;
    uint64_t next;              // entries, then "." and ".."
    char16_t pattern[1540];     // upper-case
    char16_t directory[4096];   // as given, for damage reports
};

namespace {

// '*' any run (a row of them acts as one), '?' any one unit; otherwise exact.
bool PatternMatches(const char16_t* pattern, const char16_t* name) {
    const char16_t* starPattern = nullptr;
    const char16_t* starName = nullptr;
    while (*name) {
        if (*pattern == u'*') {
            while (*pattern == u'*') ++pattern;
            starPattern = pattern;
            starName = name;
        } else if (*pattern == u'?' || (*pattern && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == u'*') ++pattern;
    return *pattern == 0;
}

// Converts a padded name of the archive's format to UTF-16 (at most `units` units).
void WideName(const ArchiveRecord* a, const uint8_t* padded, size_t paddedBytes, char16_t* out, size_t units) {
    size_t bytes = NameBytes(padded, paddedBytes, a->nameFormat);
    uint8_t terminated[kNameBytesMax + 8] = {};
    if (bytes > kNameBytesMax) bytes = kNameBytesMax;
    std::memcpy(terminated, padded, bytes);
    if (!ConvertString(terminated, -1, a->nameFormat, out, units * sizeof(char16_t), CHARCODE_UTF16LE)) out[0] = 0;
}

// The next entry that matches, filled into `info`; false when there are no more.
bool NextMatch(ArchiveFind* find, FileInfo* info) {
    ArchiveRecord* a = ArchiveAt(find->archive);
    if (!a) return false;
    for (;;) {
        uint64_t index = find->next++;
        char16_t upper[kNameBytesMax + 4];
        FileInfo found;
        std::memset(&found, 0, sizeof(found));
        if (index < find->dir.entryCount) {
            ArchiveFileEntry entry;
            NameView view;
            uint64_t offset = find->dir.firstEntryOffset + index * sizeof(ArchiveFileEntry);
            const size_t directoryLength = StringLengthWide(find->directory);
            if (offset < find->dir.firstEntryOffset || !FileEntryAt(a, offset, &entry)) {
                // The rest of the directory's entries lie outside too: on to "." and "..".
                ReportDamage(a, ARCHIVE_DAMAGE_ENTRY_OUTSIDE_TABLE, find->directory, directoryLength, index);
                find->next = find->dir.entryCount;
                continue;
            }
            if (!NameAt(a, entry.nameOffset, &view)) {
                ReportDamage(a, ARCHIVE_DAMAGE_NAME_OUTSIDE_BLOCK, find->directory, directoryLength, index);
                continue;
            }
            WideName(a, view.upper, static_cast<size_t>(view.units) * 4, upper, kNameBytesMax + 4);
            if (!PatternMatches(find->pattern, upper)) continue;
            WideName(a, view.stored, static_cast<size_t>(view.units) * 4, found.name, 260);
            found.isDirectory = (entry.attributes & ARCHIVE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
            found.size = found.isDirectory ? 0 : static_cast<int64_t>(entry.dataSize);
            FileTimeToDateData(entry.creationTime, &found.creationTime);
            FileTimeToDateData(entry.lastWriteTime, &found.lastWriteTime);
        } else if (index == find->dir.entryCount ||
                   (index == find->dir.entryCount + 1 && find->dir.parentOffset != ARCHIVE_NO_PARENT)) {
            const char16_t* dots = index == find->dir.entryCount ? u"." : u"..";
            if (!PatternMatches(find->pattern, dots)) continue;
            StringCopyWide(found.name, dots);
            found.isDirectory = 1;
        } else {
            return false;
        }
        if (info) *info = found;
        return true;
    }
}

}  // namespace

ArchiveFind* ArchiveFindFirst(int archive, const char16_t* pattern, FileInfo* info) {
    ArchiveRecord* a = ArchiveAt(archive);
    if (!a || !pattern) return nullptr;
    // Directory part and name pattern, split at the last '\', '/' or ':'.
    size_t length = StringLengthWide(pattern);
    size_t split = length;
    while (split > 0 && pattern[split - 1] != u'\\' && pattern[split - 1] != u'/' && pattern[split - 1] != u':') --split;
    if (length - split >= 1540 || split >= 4096) return nullptr;
    char16_t directory[4096];
    std::memcpy(directory, pattern, split * sizeof(char16_t));
    directory[split] = 0;
    if (split > 0 && directory[split - 1] == u':') directory[split - 1] = 0;
    auto* find = static_cast<ArchiveFind*>(QV_CALLOC(sizeof(ArchiveFind)));
    if (!find) return nullptr;
    find->archive = archive;
    StringCopyWide(find->directory, directory);
    StringCopyWide(find->pattern, pattern + split);
    StringToUpperWide(find->pattern);
    StringToUpperWide(directory);
    uint64_t entryOffset;
    ArchiveFileEntry entry;
    if (!WalkPath(a, directory, false, &find->dirOffset, &find->dir, &entryOffset, &entry) || !NextMatch(find, info)) {
        QV_FREE(find);
        return nullptr;
    }
    return find;
}

int ArchiveFindNext(ArchiveFind* find, FileInfo* info) { return find && NextMatch(find, info) ? 0 : -1; }

void ArchiveFindClose(ArchiveFind* find) { QV_FREE(find); }
