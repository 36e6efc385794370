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
    // Records are copied in and out: the tables need not be aligned in the image.
    template <typename Record>
    Record At(uint64_t offset) {
        Record record;
        std::memcpy(&record, Block() + offset, sizeof(record));
        return record;
    }
    template <typename Record, typename Edit>
    void Patch(uint64_t offset, Edit edit) {
        Record record = At<Record>(offset);
        edit(record);
        std::memcpy(Block() + offset, &record, sizeof(record));
    }
    ArchiveDirEntry Directory(uint64_t offset) { return At<ArchiveDirEntry>(Header().directoryTableOffset + offset); }
    ArchiveFileEntry FileEntry(uint64_t offset) { return At<ArchiveFileEntry>(Header().fileTableOffset + offset); }
    template <typename Edit>
    void PatchDirectory(uint64_t offset, Edit edit) {
        Patch<ArchiveDirEntry>(Header().directoryTableOffset + offset, edit);
    }
    template <typename Edit>
    void PatchFileEntry(uint64_t offset, Edit edit) {
        Patch<ArchiveFileEntry>(Header().fileTableOffset + offset, edit);
    }
    // The file-table offset of the entry whose upper-case name is `upper`.
    uint64_t EntryOffset(const std::string& upper) {
        const ArchiveHeader header = Header();
        for (uint64_t offset = 0; header.fileTableOffset + offset + sizeof(ArchiveFileEntry) <= header.directoryTableOffset;
             offset += sizeof(ArchiveFileEntry)) {
            const uint8_t* name = Block() + FileEntry(offset).nameOffset + 4;
            if (std::string(reinterpret_cast<const char*>(name)) == upper) return offset;
        }
        ADD_FAILURE() << "no entry " << upper;
        return 0;
    }
    // Its index among the entries of the root.
    uint64_t RootIndex(const std::string& upper) {
        return (EntryOffset(upper) - Directory(0).firstEntryOffset) / sizeof(ArchiveFileEntry);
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
        const uint64_t pastTheTable = a.Header().directoryTableOffset - a.Header().fileTableOffset;
        a.PatchDirectory(0, [&](ArchiveDirEntry& root) { root.firstEntryOffset = pastTheTable; });
        cases.push_back({"root entries beyond the file table", a.image, {}, ARCHIVE_DAMAGE_ENTRY_OUTSIDE_TABLE, 0, false});
    }
    {
        PatchableArchive a;
        uint64_t index = a.RootIndex("A.TXT");
        a.PatchFileEntry(a.EntryOffset("A.TXT"), [](ArchiveFileEntry& e) { e.nameOffset = 0x7FFFFFF0; });
        cases.push_back({"a name beyond the header block", a.image, {"b.txt", "sub/", "sub/c.txt"},
                         ARCHIVE_DAMAGE_NAME_OUTSIDE_BLOCK, index, false});
    }
    {
        PatchableArchive a;
        uint64_t index = a.RootIndex("SUB");
        // "sub" leads back to the root.
        a.PatchFileEntry(a.EntryOffset("SUB"), [](ArchiveFileEntry& e) { e.dataOffset = 0; });
        cases.push_back({"a directory looping to the root", a.image, {"a.txt", "b.txt", "sub/"},
                         ARCHIVE_DAMAGE_DIRECTORY_LINK, index, false});
    }
    {
        PatchableArchive a;
        uint64_t index = a.RootIndex("B.TXT");
        a.PatchFileEntry(a.EntryOffset("B.TXT"), [](ArchiveFileEntry& e) { e.dataOffset = 1ull << 40; });
        cases.push_back({"file data beyond the archive", a.image, {"a.txt", "b.txt", "sub/", "sub/c.txt"},
                         ARCHIVE_DAMAGE_FILE_DATA, index, true});
    }
    return cases;
}

}  // namespace filetest
