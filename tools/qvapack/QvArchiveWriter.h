// Writing QVA archives and their codecs: the LZ encoder (hash chains with a one-step lazy
// match), the Huffman encoder (the engine's own tree), scrambling, and the archive builder.
// Everything here produces exactly what the engine's readers (engine/file/QvArchive.h) accept.
// Tool code: it uses the standard library and reports errors as text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvapack {

using Bytes = std::vector<uint8_t>;

// ============================================================================================
// codecs
// ============================================================================================
// An LZ block of `size` bytes (at most 4 GiB - 1) that LzDecode turns back into them.
// `effort` (1-9) trades speed for size: it bounds how many earlier matches each position tries.
// `escape` (0-255) fixes the escape byte; -1 takes the rarest byte value of the data.
Bytes LzEncode(const uint8_t* data, size_t size, int effort = 6, int escape = -1);
// A Huffman block of `size` bytes that HuffmanDecode turns back into them.
Bytes HuffmanEncode(const uint8_t* data, size_t size);

// ============================================================================================
// archives
// ============================================================================================
struct PackOptions {
    bool lz = true;                 // LZ-compress files (kept only when smaller)
    bool huffman = false;           // Huffman-code files (kept only when smaller)
    int huffmanKB = 255;            // 255: whole files; else only the first and last KiB
    bool scramble = true;
    std::string keyString;          // empty: the engine's default key string
    bool headerRaw = false;         // store the header block without coding it
    int nameFormat = 65001;         // character format of the names (65001 UTF-8, 932 Shift-JIS...)
    int lzEffort = 6;
};

// One file or directory to pack. Paths are relative, '/'-separated and in UTF-8; a file's
// directories need no entries of their own (missing ones are made).
struct PackEntry {
    std::string path;
    bool isDirectory = false;
    Bytes data;
    uint64_t creationTime = 0;      // Windows file times (100 ns since 1601, UTC)
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
};

// Progress of a long job: what is being done and how far (0-1).
using Progress = std::function<void(const std::string& item, double fraction)>;

// Builds an archive image. Returns false (with `error` set) when a name cannot be written in
// the name format or the options are out of range.
bool BuildArchive(const std::vector<PackEntry>& entries, const PackOptions& options, Bytes* archive, std::string* error,
                  const Progress& progress = nullptr);

// Reads every file and directory below `directory` (sorted by name) into entries.
bool CollectDirectory(const std::string& directory, std::vector<PackEntry>* entries, std::string* error);

// Writes `bytes` to `path` through a temporary file in the same directory, so that a failure
// never leaves a half-written file behind.
bool WriteWholeFile(const std::string& path, const Bytes& bytes, std::string* error);

}  // namespace qvapack
