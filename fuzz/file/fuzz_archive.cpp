// An arbitrary archive image, opened from memory (names read as Shift-JIS, files unscrambled
// in place) and from a file, with every directory searched and every file read to its end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/file/QvArchive.h"
#include "engine/file/QvFile.h"

namespace {

// Paths are built from the archive's root, such as "a\b", and passed down the recursion. The depth
// limit, nine levels counting the root, bounds the walk if damaged directory records lead back to
// themselves.
void ReadEverything(int archive, const std::u16string& directory, int depth) {
    if (depth > 8) return;
    FileInfo info;
    std::u16string pattern = directory.empty() ? u"*" : directory + u"\\*";
    ArchiveFind* find = ArchiveFindFirst(archive, pattern.c_str(), &info);
    if (!find) return;
    int entries = 0;
    do {
        std::u16string name = info.name;
        // Here continue jumps to the loop condition, so skipped entries still count towards the 64
        // and the search still advances.
        if (name == u"." || name == u".." || name.empty()) continue;
        std::u16string path = directory.empty() ? name : directory + u"\\" + name;
        if (info.isDirectory) {
            ReadEverything(archive, path, depth + 1);
        } else if (ArchiveStream* stream = OpenArchiveFile(archive, path.c_str())) {
            uint8_t buffer[4096];
            while (ReadArchiveFile(stream, buffer, sizeof(buffer)) > 0) {
            }
            CloseArchiveFile(stream);
        }
    } while (++entries < 64 && ArchiveFindNext(find, &info) == 0);
    ArchiveFindClose(find);
}

// The process id keeps fuzzers running side by side from overwriting each other's file; within one
// process each input reuses the same path.
const std::string& ScratchPath() {
    static const std::string path = "/tmp/fuzz_archive_" + std::to_string(getpid()) + ".qva";
    return path;
}

// Damage reports are taken here rather than written to the log on every input.
void CountDamage(const ArchiveDamageReport* report, void* user) {
    if (report->problem && report->directory) ++*static_cast<size_t*>(user);
}
size_t g_DamageReports;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetArchiveDamageHandler(CountDamage, &g_DamageReports);
    // The archive works on this writable copy, which must outlive it. The original bytes stay
    // unchanged for the file written below.
    std::vector<uint8_t> image(data, data + size);
    int archive = OpenMemoryArchive(image.data(), image.size(), 0, 0, nullptr);
    if (archive >= 0) {
        ReadEverything(archive, u"", 0);
        CloseArchive(archive);
    }
    CloseUnusedArchives();

    if (FILE* file = std::fopen(ScratchPath().c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        // Closing flushes the buffered bytes, so the archive opened next sees the full image.
        std::fclose(file);
        std::u16string path;
        // The path is plain ASCII, so widening each char gives valid UTF-16.
        for (char c : ScratchPath()) path += static_cast<char16_t>(c);
        archive = OpenArchive(path.c_str());
        if (archive >= 0) {
            ReadEverything(archive, u"", 0);
            CloseArchive(archive);
        }
        CloseUnusedArchives();
    }
    return 0;
}
