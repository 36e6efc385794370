// QVA archives: the on-disk records, the LZ and Huffman codecs, the key-based scrambling, the
// archive table and the built-in (memory) archives. The stream layer (QvFile.h) reads archives
// transparently; this header is for the archive writer and for code that uses memory archives.
//
// Every decoder here takes untrusted input: sizes and offsets are checked before use, and bad
// input gives -1, never a read or write outside the given buffers.
#pragma once
#include <cstddef>
#include <cstdint>

// ============================================================================================
// file layout (all integers little-endian)
// ============================================================================================
constexpr uint16_t ARCHIVE_MAGIC = 0x5651;          // "QV"
constexpr uint16_t ARCHIVE_VERSION = 8;
constexpr uint32_t ARCHIVE_FLAG_UNSCRAMBLED = 0x1;  // nothing is scrambled
constexpr uint32_t ARCHIVE_FLAG_HEADER_RAW = 0x2;   // the header block is stored raw
constexpr uint8_t ARCHIVE_HUFFMAN_WHOLE = 255;      // huffmanKB: code whole files
constexpr uint64_t ARCHIVE_NOT_CODED = ~0ull;       // lzSize / huffmanSize of an uncoded file
constexpr uint64_t ARCHIVE_NO_PARENT = ~0ull;
constexpr uint64_t ARCHIVE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr int ARCHIVE_KEY_BYTES = 7;
constexpr int ARCHIVE_KEY_STRING_MAX = 63;
constexpr int ARCHIVE_KEY_MATERIAL_MAX = 2040;
constexpr int ARCHIVE_TABLE_MAX = 4096;

struct ArchiveHeader {
    uint16_t magic;
    uint16_t version;
    uint32_t headerBlockSize;
    uint64_t dataAreaOffset;
    uint64_t headerBlockOffset;
    uint64_t fileTableOffset;       // within the decoded header block
    uint64_t directoryTableOffset;  // within the decoded header block
    uint32_t nameCodeFormat;
    uint32_t flags;
    uint8_t huffmanKB;
    uint8_t reserved[15];
};
static_assert(sizeof(ArchiveHeader) == 64, "the archive header is 64 bytes");

struct ArchiveFileEntry {
    uint64_t nameOffset;            // of its name entry in the name table
    uint64_t attributes;            // 0x10: a directory
    uint64_t creationTime;          // Windows file times
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t dataOffset;            // file: in the data area; directory: its directory entry
    uint64_t dataSize;
    uint64_t lzSize;                // ARCHIVE_NOT_CODED when not LZ-compressed
    uint64_t huffmanSize;           // ARCHIVE_NOT_CODED when not Huffman-coded
};
static_assert(sizeof(ArchiveFileEntry) == 72, "a file entry is 72 bytes");

struct ArchiveDirEntry {
    uint64_t selfEntryOffset;       // file-table offset of the entry naming this directory
    uint64_t parentOffset;          // directory-table offset of the parent, ARCHIVE_NO_PARENT
    uint64_t entryCount;
    uint64_t firstEntryOffset;      // file-table offset of the first of its consecutive entries
};
static_assert(sizeof(ArchiveDirEntry) == 32, "a directory entry is 32 bytes");

// A name entry: uint16 unit count n, uint16 parity (16-bit sum of the upper-case name's bytes),
// the upper-case name in n * 4 bytes zero-padded, the stored-case name in another n * 4 bytes.
// Units for a name of `bytes` bytes (at least one zero byte follows it).
inline uint32_t ArchiveNameUnits(size_t bytes) { return static_cast<uint32_t>((bytes + 4) / 4); }

// Whether a name format value is one archives may use; others are read as Shift-JIS (932).
int ArchiveNameFormatAccepted(int format);
// Upper-cases 'a'-'z' of a name in the format, leaving multibyte characters' bytes alone.
void ArchiveUpperCaseName(char* name, size_t bytes, int format);

// ============================================================================================
// codecs
// ============================================================================================
// LZ block: uint32 decoded size, uint32 block size (header included), escape byte, code stream.
// Decodes into `dest` (room `destSize`); returns the decoded size, or -1 when the block is bad
// (sizes beyond the input or the room, a match before the output start or past the decoded
// size, a truncated stream). With a null `dest` returns the decoded size read from the header
// (-1 when the header itself does not fit `srcSize`).
int64_t LzDecode(const void* src, uint64_t srcSize, void* dest, uint64_t destSize);
// The code stream of an LZ block on its own (no header): decodes codeSize code bytes with the
// escape byte into exactly decodedSize bytes at dest, matches reaching no further back than
// dest; writes nothing at or past dest + destSize. Returns decodedSize, or -1 when the codes
// are damaged or do not give exactly decodedSize bytes.
int64_t LzDecodeCodes(const uint8_t* codes, uint64_t codeSize, uint8_t escape, void* dest, uint64_t decodedSize,
                      uint64_t destSize);

// Huffman block: bit-packed header (decoded size, encoded size, 256 counts) then the code
// stream. The encoded-size field is skipped; `srcSize` bounds the reading. Returns the decoded
// size, or -1 when the header runs past the input, the decoded size exceeds the room or what
// the input could hold, or the stream runs out. With a null `dest` returns the decoded size
// after checking the header.
int64_t HuffmanDecode(const void* src, uint64_t srcSize, void* dest, uint64_t destSize);

// The code tree both sides build from the 256 counts: nodes 0-255 are byte values, 256-510
// internal (510 the root), each internal node joining the two lightest parentless nodes.
struct HuffmanNode {
    uint64_t weight;
    int16_t parent;     // -1 for none
    int16_t child[2];   // -1 for leaves
};
void HuffmanBuildTree(const uint16_t counts[256], HuffmanNode nodes[511]);

// The 7-byte key of some key material; material shorter than 4 bytes is extended with the
// default key string first.
void ScrambleKey(const void* material, size_t length, uint8_t key[ARCHIVE_KEY_BYTES]);
// The key of a file: ScrambleKey of the key string, then the file's upper-case name, then the
// upper-case names of its enclosing directories from the innermost outwards (root excluded),
// all cut at ARCHIVE_KEY_MATERIAL_MAX bytes. names[0] is the file's own name.
void ArchiveFileKey(const char* keyString, size_t keyLength, const uint8_t* const* names, const size_t* nameBytes,
                    int nameCount, uint8_t key[ARCHIVE_KEY_BYTES]);
// XORs `size` bytes with the key starting at key phase `phase` (scrambles and unscrambles).
void ScrambleBytes(void* data, size_t size, const uint8_t key[ARCHIVE_KEY_BYTES], uint64_t phase);

// The key string used when an archive gives none (an engine setting; 8 ASCII characters by
// default). Setting null or "" restores the default; at most 63 bytes are kept.
void SetArchiveDefaultKeyString(const char* keyString);
const char* GetArchiveDefaultKeyString();

// The key string of archives opened from files from now on (an archive setting; null or ""
// means the default key string). At most 63 bytes are kept.
void SetArchiveKeyString(const char* keyString);

// Built-in data: base64 (no padding) whose first 6 characters hold the 4-byte little-endian
// length. Returns the decoded length, or -1 for a bad character, short text or too little
// room; `dest` may be `text` itself (decoding in place). A null `dest` returns the length.
int64_t Base64Unpack(const char* text, void* dest, size_t destSize);

// ============================================================================================
// the archive table
// ============================================================================================
// Opens a file-backed archive, or takes one more user of the one already open under the same
// name (without regard to case). Returns its index, or -1 when it is not a valid archive or
// the table is full.
int OpenArchive(const char16_t* fileName);
// Gives back the user taken by OpenArchive (never below 0); the archive stays open until the
// next CloseUnusedArchives.
void CloseArchive(int archive);
// Closes every archive without users. Returns 0.
int CloseUnusedArchives();

// Opens an archive image in memory (copied when `copy`; otherwise used in place and, unless
// `keepScrambled`, unscrambled in place once). Names are read as Shift-JIS. Returns the archive
// index, or -1.
int OpenMemoryArchive(void* image, size_t size, int copy, int keepScrambled, const char* keyString);
// Where a file's bytes lie in the image: offset and data size. `name` is in `nameFormat`.
// Returns 0, or -1 when the file is missing or the archive is not a memory archive.
int ArchiveFileLocation(int archive, const void* name, int nameFormat, uint64_t* offset, uint64_t* size);
// The image of a memory archive, or null.
const void* ArchiveImage(int archive);

// Directory search inside an archive: `pattern` (UTF-16) is a directory path from the root and
// a name pattern ('*' any run, '?' any one character, compared upper-cased). The entries come
// in table order, then "." and, below the root, "..". Null when nothing matches.
struct FileInfo;
struct ArchiveFind;
ArchiveFind* ArchiveFindFirst(int archive, const char16_t* pattern, FileInfo* info);
// 0, or -1 when there are no more.
int ArchiveFindNext(ArchiveFind* find, FileInfo* info);
void ArchiveFindClose(ArchiveFind* find);

// Damage found in an archive's tables while it is read. What is sound is still read: a
// damaged entry is left out, a directory whose table does not lead back to its entry is not
// entered. Each report names the directory (a path from the root, "" for the root) and the
// entry's index in it.
enum ArchiveDamage {
    ARCHIVE_DAMAGE_ENTRY_OUTSIDE_TABLE = 1,  // the directory's entries run past the file table
    ARCHIVE_DAMAGE_NAME_OUTSIDE_BLOCK,       // the entry's name lies outside the header block
    ARCHIVE_DAMAGE_DIRECTORY_LINK,           // its directory does not name it back (loop or bad offset)
    ARCHIVE_DAMAGE_FILE_DATA,                // a file's stored bytes lie outside the archive or do not decode
};
struct ArchiveDamageReport {
    int archive;
    ArchiveDamage kind;
    const char16_t* archiveName;    // the archive file; "" for a memory archive
    const char16_t* directory;
    uint64_t entryIndex;
    const char16_t* problem;        // the kind in words
};
using ArchiveDamageHandler = void (*)(const ArchiveDamageReport* report, void* user);
// With no handler (the default) the engine logs the first report of each kind for each
// archive; a handler receives every report instead (null restores logging).
void SetArchiveDamageHandler(ArchiveDamageHandler handler, void* user);

// Reading a file of an archive directly (the stream table does this for paths).
struct ArchiveStream;
// `path` (UTF-16) from the archive root; null when missing or undecodable.
ArchiveStream* OpenArchiveFile(int archive, const char16_t* path);
int64_t ReadArchiveFile(ArchiveStream* stream, void* dest, int64_t bytes);
int64_t ArchiveFileSize(ArchiveStream* stream);
void CloseArchiveFile(ArchiveStream* stream);
