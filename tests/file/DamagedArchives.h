// Small archives with one fault in their tables, made by the writer and then patched: the
// archive and qvapack suites read them.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "engine/file/QvArchive.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace filetest {

// An unscrambled archive with its header block stored raw, so that its tables can be patched
// in place: a.txt, b.txt and sub/c.txt.
struct PatchableArchive {
    Bytes image;

    PatchableArchive() {
        std::vector<qvapack::PackEntry> entries(3);
        entries[0].path = "a.txt";
        entries[0].data = {'a', 'a'};
        entries[1].path = "b.txt";
        entries[1].data = Bytes(300, 'b');
        entries[2].path = "sub/c.txt";
        entries[2].data = {'c'};
        qvapack::PackOptions options;
        options.scramble = false;
        options.headerRaw = true;
        std::string error;
        EXPECT_TRUE(qvapack::BuildArchive(entries, options, &image, &error)) << error;
    }
    ArchiveHeader Header() const {
        ArchiveHeader header;
        std::memcpy(&header, image.data(), sizeof(header));
        return header;
    }
    uint8_t* Block() { return image.data() + Header().headerBlockOffset; }
    ArchiveDirEntry* Directory(uint64_t offset) {
        return reinterpret_cast<ArchiveDirEntry*>(Block() + Header().directoryTableOffset + offset);
    }
    ArchiveFileEntry* FileEntry(uint64_t offset) {
        return reinterpret_cast<ArchiveFileEntry*>(Block() + Header().fileTableOffset + offset);
    }
    // The file-table offset of the entry whose upper-case name is `upper`.
    uint64_t EntryOffset(const std::string& upper) {
        const ArchiveHeader header = Header();
        for (uint64_t offset = 0; header.fileTableOffset + offset + sizeof(ArchiveFileEntry) <= header.directoryTableOffset;
             offset += sizeof(ArchiveFileEntry)) {
            const uint8_t* name = Block() + FileEntry(offset)->nameOffset + 4;
            if (std::string(reinterpret_cast<const char*>(name)) == upper) return offset;
        }
        ADD_FAILURE() << "no entry " << upper;
        return 0;
    }
    // Its index among the entries of the root.
    uint64_t RootIndex(const std::string& upper) {
        return (EntryOffset(upper) - Directory(0)->firstEntryOffset) / sizeof(ArchiveFileEntry);
    }
};

// One fault each, with what a reader still finds and what it must report.
struct DamageCase {
    const char* name;
    Bytes image;
    std::vector<std::string> listed;  // paths still listed, '/'-separated, directories with '/'
    ArchiveDamage kind;
    uint64_t entryIndex;              // in the root
    bool onlyWhenRead;                // reported only when the file's data is read
};

inline std::vector<DamageCase> DamageCases() {
    std::vector<DamageCase> cases;
    {
        PatchableArchive a;
        ArchiveDirEntry* root = a.Directory(0);
        root->firstEntryOffset = a.Header().directoryTableOffset - a.Header().fileTableOffset;  // just past the table
        cases.push_back({"root entries beyond the file table", a.image, {}, ARCHIVE_DAMAGE_ENTRY_OUTSIDE_TABLE, 0, false});
    }
    {
        PatchableArchive a;
        uint64_t index = a.RootIndex("A.TXT");
        a.FileEntry(a.EntryOffset("A.TXT"))->nameOffset = 0x7FFFFFF0;
        cases.push_back({"a name beyond the header block", a.image, {"b.txt", "sub/", "sub/c.txt"},
                         ARCHIVE_DAMAGE_NAME_OUTSIDE_BLOCK, index, false});
    }
    {
        PatchableArchive a;
        uint64_t index = a.RootIndex("SUB");
        a.FileEntry(a.EntryOffset("SUB"))->dataOffset = 0;  // "sub" leads back to the root
        cases.push_back({"a directory looping to the root", a.image, {"a.txt", "b.txt", "sub/"},
                         ARCHIVE_DAMAGE_DIRECTORY_LINK, index, false});
    }
    {
        PatchableArchive a;
        uint64_t index = a.RootIndex("B.TXT");
        a.FileEntry(a.EntryOffset("B.TXT"))->dataOffset = 1ull << 40;
        cases.push_back({"file data beyond the archive", a.image, {"a.txt", "b.txt", "sub/", "sub/c.txt"},
                         ARCHIVE_DAMAGE_FILE_DATA, index, true});
    }
    return cases;
}

}  // namespace filetest
