// Archives made by the writer and read back through the stream table, memory archives, and
// damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "DamagedArchives.h"
#include "FileTestUtil.h"
#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/file/QvArchive.h"
#include "engine/file/QvFile.h"
#include "platform/win32/QvFiles.h"
#include "tools/qvapack/QvArchiveWriter.h"

using filetest::Bytes;
using filetest::TempDirectory;
using filetest::Wide;

namespace {

// Entries made here get one fixed write time that falls in mid-June 2022, so no time zone shift
// can move it into another year. FindListsArchiveEntriesThenDots relies on this when it checks the
// year. The creation time keeps its default.
qvapack::PackEntry File(const std::string& path, Bytes data) {
    qvapack::PackEntry entry;
    entry.path = path;
    entry.data = std::move(data);
    entry.lastWriteTime = 133000000000000000ull;  // 2022
    return entry;
}

// The text has a period of 9 bytes that is nearly a period of 3, and its letters move up by 0, 1
// or 2 in turn every 4096 bytes. At i = 4096 the index is 4096 % 9 = 1, so 'b' plus 1 gives 'c'.
// The repeats offer matches to an LZ coder, while the shift keeps the data from being one single
// run.
Bytes Repetitive(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>("abcabcabd"[i % 9] + (i / 4096) % 3);
    return bytes;
}

// A failed build is reported with the writer's own message, but the function still returns
// whatever is in the buffer. EXPECT is used since ASSERT needs a function that returns void.
Bytes Pack(const std::vector<qvapack::PackEntry>& entries, const qvapack::PackOptions& options) {
    Bytes archive;
    std::string error;
    EXPECT_TRUE(qvapack::BuildArchive(entries, options, &archive, &error)) << error;
    return archive;
}

// The whole content of a path read through the stream table; isArchive goes to `inArchive`.
bool ReadThroughTable(const std::string& path, Bytes* content, int* inArchive = nullptr) {
    // False means only that the path could not be opened, and `content` and `inArchive` are then
    // left as they were.
    StreamHandle handle = StreamOpen(Wide(path).c_str());
    if (!handle) return false;
    if (inArchive) *inArchive = StreamIsArchive(handle);
    content->clear();
    uint8_t buffer[65536];
    size_t got;
    // The element size is 1, so the result counts bytes. The error value has to be tested apart
    // from 0 because size_t has no negative values. An error ends the loop just as the end of the
    // file does and the function still returns true, so callers have to compare the content to
    // notice a short read.
    while ((got = StreamRead(buffer, 1, sizeof(buffer), handle)) > 0 && got != STREAM_READ_ERROR)
        content->insert(content->end(), buffer, buffer + got);
    StreamClose(handle);
    return true;
}

// Every archive file gives its memory back once nobody uses it.
class Archive : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so archives that no stream uses are let go
    // while the temporary directory still exists. The key string is global to the process and
    // would otherwise carry over into the next test.
    void TearDown() override {
        CloseUnusedArchives();
        SetArchiveKeyString(nullptr);
    }
    // googletest builds a new fixture object for each test, so each one works with a TempDirectory
    // object of its own.
    TempDirectory dir;
};

// ============================================================================================
// round trips
// ============================================================================================
struct RoundTripCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores only.
    const char* name;
    qvapack::PackOptions options;
};

// Takes the temporary directory and the clean-up from Archive and adds the parameter, so each case
// starts without archives left over from the one before.
class ArchiveRoundTrip : public Archive, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ArchiveRoundTrip, EveryFileReadsBackThroughTheTable) {
    const qvapack::PackOptions& options = GetParam().options;
    // Despite its name this is also true for UTF-16. What counts is whether the format can hold
    // the accented letters of the last entry, which Shift-JIS cannot.
    const bool utf8Names = options.nameFormat == CHARCODE_UTF8 || options.nameFormat == CHARCODE_UTF16LE;
    // The sizes reach the edges of the reading code: nothing at all, a single byte, 70000 bytes
    // that need more than one pass of the 65536-byte buffer in ReadThroughTable, and nested
    // directories. The 2000-byte file stays under 2 KiB, which partial Huffman coding with
    // huffmanKB 1 treats as one block.
    std::vector<qvapack::PackEntry> entries = {
        File("empty", {}),
        File("one", {'x'}),
        File("noise.bin", filetest::NoiseBytes(70000, 1)),
        File("sub/repeat.txt", Repetitive(300000)),
        File("sub/deeper/two-kib.bin", Repetitive(2000)),
        File("テクスチャ/画像.bin", filetest::TextBytes("日本語の名前")),
    };
    if (utf8Names) entries.push_back(File("données/été.txt", filetest::TextBytes("accents")));
    filetest::WriteBytes(dir / "data.qva", Pack(entries, options));
    // The reader has to know the writer's key string before the first open of the archive.
    // TearDown takes it away again.
    if (!options.keyString.empty()) SetArchiveKeyString(options.keyString.c_str());
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        Bytes content;
        // Starting from -1 shows that the helper really stored an answer, as neither 0 nor 1 could
        // be mistaken for it.
        int inArchive = -1;
        ASSERT_TRUE(ReadThroughTable(dir / ("data/" + entry.path), &content, &inArchive));
        EXPECT_EQ(inArchive, 1);
        EXPECT_EQ(content, entry.data);
    }
    // Names are looked up without regard to case.
    Bytes content;
    // The path also mixes both kinds of separator. Only the opening is checked, since the loop has
    // already compared the bytes.
    EXPECT_TRUE(ReadThroughTable(dir.Path() + "/data/SUB\\Repeat.TXT", &content));
}

// Sets every option the cases vary in one call, so that each case fits on one line. Options not
// named here keep the writer's defaults.
qvapack::PackOptions Options(bool lz, bool huffman, int huffmanKB, bool scramble, const char* key, bool headerRaw,
                             int nameFormat) {
    qvapack::PackOptions options;
    options.lz = lz;
    options.huffman = huffman;
    options.huffmanKB = huffmanKB;
    options.scramble = scramble;
    options.keyString = key;
    options.headerRaw = headerRaw;
    options.nameFormat = nameFormat;
    return options;
}

// Covers both codecs alone, together and switched off, partial Huffman coding with and without LZ,
// raw and coded header blocks, and three name formats. The keys "abc" and "abcd" lie on either
// side of four characters, the length below which ScrambleKey adds the default key string.
INSTANTIATE_TEST_SUITE_P(
    Options, ArchiveRoundTrip,
    ::testing::Values(RoundTripCase{"lz", Options(true, false, 255, true, "", false, CHARCODE_UTF8)},
                      RoundTripCase{"raw", Options(false, false, 255, true, "", true, CHARCODE_UTF8)},
                      RoundTripCase{"huffman", Options(false, true, 255, true, "", false, CHARCODE_UTF8)},
                      RoundTripCase{"lzHuffman", Options(true, true, 255, false, "", false, CHARCODE_UTF8)},
                      RoundTripCase{"partialHuffman", Options(false, true, 1, true, "", false, CHARCODE_UTF8)},
                      RoundTripCase{"lzPartialHuffman", Options(true, true, 2, true, "", false, CHARCODE_UTF8)},
                      RoundTripCase{"key3", Options(true, false, 255, true, "abc", false, CHARCODE_UTF8)},
                      RoundTripCase{"key4", Options(true, false, 255, true, "abcd", true, CHARCODE_UTF8)},
                      RoundTripCase{"shiftJisNames", Options(true, true, 255, true, "", false, CHARCODE_SHIFTJIS)},
                      RoundTripCase{"utf16Names", Options(true, false, 255, true, "", false, CHARCODE_UTF16LE)}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(Archive, FileLargerThanFourMebibytesRoundTrips) {
    // The extra 12345 bytes keep the size from being a whole number of mebibytes, so the last
    // piece of any even division is a short one.
    Bytes big = Repetitive(4 * 1024 * 1024 + 12345);
    // Every 7919th byte is overwritten with a value taken from its offset, which breaks up the
    // long repeats. Offset 7919 gets 7919 >> 8 = 30 and offset 15838 gets 61.
    for (size_t i = 0; i < big.size(); i += 7919) big[i] = static_cast<uint8_t>(i >> 8);
    filetest::WriteBytes(dir / "big.qva", Pack({File("large.bin", big)}, Options(true, true, 64, true, "", false, CHARCODE_UTF8)));
    Bytes content;
    ASSERT_TRUE(ReadThroughTable(dir / "big/large.bin", &content));
    EXPECT_TRUE(content == big);
}

// Raw scrambled files are read from disk in blocks and unscrambled block by block: reads
// that start or end inside a key period or a block, or span several blocks, give the bytes.
TEST_F(Archive, RawScrambledReadsAtAnyOffsetAndLength) {
    constexpr size_t kSize = 2 * 1048576 + 12345;  // the reader's blocks are 1 MiB
    const Bytes data = filetest::NoiseBytes(kSize, 4);
    // With both codecs off the file is stored as it is, only scrambled, which is the case that is
    // read block by block.
    filetest::WriteBytes(dir / "raw.qva", Pack({File("raw.bin", data)}, Options(false, false, 255, true, "", false, CHARCODE_UTF8)));
    StreamHandle handle = StreamOpen(Wide(dir / "raw/raw.bin").c_str());
    ASSERT_TRUE(handle);
    ASSERT_EQ(StreamIsArchive(handle), 1);
    // The third case takes 3 bytes from the first block and 7 from the second. The fourth ends at
    // byte 2097168, which is 16 bytes into the third block.
    struct Case {
        int64_t offset;
        size_t length;
    } cases[] = {
        {0, kSize},                  // the whole file, whole blocks and a short last one
        {3, 9},                      // inside one key period and past it
        {1048573, 10},               // across the first block's end
        {5, 2 * 1048576 + 11},       // from mid period over two whole blocks
        {kSize - 11, 100},           // past the end: only the last bytes come
    };
    Bytes got(kSize + 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        ASSERT_EQ(StreamSeek(handle, c.offset, STREAM_SEEK_SET), 0);
        // A read is cut at the end of the file. The last case starts 11 bytes before the end and
        // asks for 100, so 11 are expected.
        size_t expected = std::min(c.length, data.size() - static_cast<size_t>(c.offset));
        ASSERT_EQ(StreamRead(got.data(), 1, c.length, handle), expected);
        // The buffer is shared by all cases and still holds older bytes after the first `expected`
        // ones, so only those are compared.
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(expected), data.begin() + c.offset));
    }
    StreamClose(handle);
}

// ============================================================================================
// archives beside loose files
// ============================================================================================
TEST_F(Archive, ArchiveCopyWinsOverALooseFileAndMissingOnesFallBack) {
    // DATA.qva and the directory DATA answer to the same path prefix. Both hold x.txt with
    // different text, so the content shows which copy was opened, and StreamIsArchive has to agree
    // with it.
    filetest::WriteBytes(dir / "DATA.qva", Pack({File("x.txt", filetest::TextBytes("archived"))}, {}));
    dir.MakeDirectory("DATA");
    filetest::WriteBytes(dir / "DATA/x.txt", filetest::TextBytes("loose"));
    filetest::WriteBytes(dir / "DATA/only-loose.txt", filetest::TextBytes("only loose"));
    filetest::WriteBytes(dir / "plain.txt", filetest::TextBytes("plain"));
    struct Case {
        std::string path;
        std::string content;
        int inArchive;
    };
    const Case cases[] = {
        {"DATA/x.txt", "archived", 1},
        {"DATA/only-loose.txt", "only loose", 0},
        {"plain.txt", "plain", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Bytes content;
        int inArchive = -1;
        ASSERT_TRUE(ReadThroughTable(dir / c.path, &content, &inArchive));
        EXPECT_EQ(content, filetest::TextBytes(c.content));
        EXPECT_EQ(inArchive, c.inArchive);
    }
    Bytes content;
    // With the name in neither place, the open itself has to fail.
    EXPECT_FALSE(ReadThroughTable(dir / "DATA/nothing.txt", &content));
}

TEST_F(Archive, PathThroughAMissingDirectoryFails) {
    // The name FILE exists in the root and in DIR2 with different content, so a lookup that drops
    // or mixes up a directory is noticed.
    filetest::WriteBytes(dir / "data.qva", Pack({File("FILE", {'f'}), File("DIR2/FILE", {'g'})}, {}));
    Bytes content;
    // DIR does not exist, and the root's FILE must not be returned in its place.
    EXPECT_FALSE(ReadThroughTable(dir / "data/DIR/FILE", &content));
    // FILE is a file, so nothing can be looked up below it.
    EXPECT_FALSE(ReadThroughTable(dir / "data/FILE/x", &content));
    EXPECT_FALSE(ReadThroughTable(dir / "data/DIR2", &content));  // a directory is not a file
    // The ".." leads from DIR2 back to the archive's root, so the answer is 'f' from the root and
    // not 'g' from DIR2.
    ASSERT_TRUE(ReadThroughTable(dir / "data/DIR2/../FILE", &content));
    EXPECT_EQ(content, Bytes{'f'});
}

TEST_F(Archive, ArchiveReplacedAfterCleanUpIsReadAfresh) {
    filetest::WriteBytes(dir / "data.qva", Pack({File("a", {'1'})}, {}));
    Bytes content;
    ASSERT_TRUE(ReadThroughTable(dir / "data/a", &content));
    EXPECT_EQ(content, Bytes{'1'});
    // Closing a stream need not drop its archive, so this call comes before the file is replaced.
    // Both versions hold one byte under the same name, so only the content can tell a stale
    // archive from the new one.
    CloseUnusedArchives();
    filetest::WriteBytes(dir / "data.qva", Pack({File("a", {'2'})}, {}));
    ASSERT_TRUE(ReadThroughTable(dir / "data/a", &content));
    EXPECT_EQ(content, Bytes{'2'});
}

TEST_F(Archive, SeekClampsAndTheEndFlagFollowsReads) {
    Bytes data = Repetitive(100);
    // Stored and coded files must behave alike, so the same steps run on both.
    for (bool lz : {false, true}) {
        SCOPED_TRACE(lz ? "coded" : "raw");
        filetest::WriteBytes(dir / "s.qva", Pack({File("f", data)}, Options(lz, false, 255, true, "", false, CHARCODE_UTF8)));
        StreamHandle handle = StreamOpen(Wide(dir / "s/f").c_str());
        ASSERT_NE(handle, 0u);
        // A seek before the start or past the end succeeds and stops at the limit: -5 gives
        // position 0, and 500 gives 100, the size of the file.
        EXPECT_EQ(StreamSeek(handle, -5, STREAM_SEEK_SET), 0);
        EXPECT_EQ(StreamTell(handle), 0);
        EXPECT_EQ(StreamSeek(handle, 500, STREAM_SEEK_SET), 0);
        EXPECT_EQ(StreamTell(handle), 100);
        uint8_t buffer[8];
        // The end flag is raised by a read that finds nothing left, and the next successful seek
        // takes it down again.
        EXPECT_EQ(StreamRead(buffer, 1, 8, handle), 0u);
        EXPECT_NE(StreamEof(handle), 0);
        EXPECT_EQ(StreamSeek(handle, -3, STREAM_SEEK_END), 0);
        EXPECT_EQ(StreamEof(handle), 0);
        // Three bytes left: an 8-byte element does not fit, and the bytes are consumed.
        EXPECT_EQ(StreamRead(buffer, 8, 1, handle), 0u);
        // An absolute seek makes the next check independent of where the failed read left the
        // position. Two elements of 4 bytes then move it from 10 to 18.
        EXPECT_EQ(StreamSeek(handle, 10, STREAM_SEEK_SET), 0);
        EXPECT_EQ(StreamRead(buffer, 4, 2, handle), 2u);
        EXPECT_EQ(std::memcmp(buffer, data.data() + 10, 8), 0);
        EXPECT_EQ(StreamTell(handle), 18);
        StreamClose(handle);
        // The second pass writes s.qva anew, so the archive of the first must be gone by then.
        CloseUnusedArchives();
    }
}

TEST_F(Archive, FindListsArchiveEntriesThenDots) {
    filetest::WriteBytes(dir / "data.qva",
                         Pack({File("sub/b.txt", {'b'}), File("sub/a.png", {'a', 'a'}), File("sub/inner/c.txt", {})}, {}));
    FileInfo info;
    // The first call already fills `info`, hence the do loop. The next call returns 0 as long as
    // it has delivered another entry.
    int64_t find = g_StreamFunctions.findFirst(Wide(dir / "data/sub/*").c_str(), &info);
    ASSERT_NE(find, -1);
    std::vector<std::string> names;
    do {
        names.push_back(filetest::Narrow(info.name) + (info.isDirectory ? "/" : ""));
        if (names.back() == "a.png") {
            EXPECT_EQ(info.size, 2);
            EXPECT_EQ(info.lastWriteTime.year, 2022);
        }
    } while (g_StreamFunctions.findNext(find, &info) == 0);
    g_StreamFunctions.findClose(find);
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "a.png", "inner/", "./", "../"}));  // table order

    // The pattern is in upper case and the name is in lower case. Only b.txt fits, so the dots are
    // left out too and the next call reports the end.
    find = g_StreamFunctions.findFirst(Wide(dir / "data/sub/*.TXT").c_str(), &info);
    ASSERT_NE(find, -1);
    EXPECT_EQ(filetest::Narrow(info.name), "b.txt");
    EXPECT_EQ(g_StreamFunctions.findNext(find, &info), -1);
    g_StreamFunctions.findClose(find);
    // A directory that does not exist gives -1 at once, and there is no find handle to close.
    EXPECT_EQ(g_StreamFunctions.findFirst(Wide(dir / "data/nodir/*").c_str(), &info), -1);
}

TEST_F(Archive, UnknownNameFormatsAreReadAsShiftJis) {
    Bytes image = Pack({File("テスト.txt", {'t'})}, Options(true, false, 255, true, "", false, CHARCODE_SHIFTJIS));
    for (uint32_t format : {0u, 32765u}) {
        SCOPED_TRACE(format);
        // Only the format field in the header changes, while the stored names stay in Shift-JIS.
        // The lookup can therefore succeed only if the reader falls back to that format. The
        // second pass overwrites the value of the first in the same image.
        std::memcpy(image.data() + offsetof(ArchiveHeader, nameCodeFormat), &format, 4);
        filetest::WriteBytes(dir / "jp.qva", image);
        Bytes content;
        ASSERT_TRUE(ReadThroughTable(dir / "jp/テスト.txt", &content));
        EXPECT_EQ(content, Bytes{'t'});
        CloseUnusedArchives();
    }
}

TEST_F(Archive, PartialHuffmanCodesShortFilesWhole) {
    // With huffmanKB 1, a file of at most 2 KiB is one Huffman block; a longer one keeps its
    // middle as it is, after a block of its first and last KiB.
    Bytes shortFile = Repetitive(1500), longFile = Repetitive(5000);
    Bytes image = Pack({File("short", shortFile), File("long", longFile)}, Options(false, true, 1, false, "", true, CHARCODE_UTF8));
    ArchiveHeader header;
    std::memcpy(&header, image.data(), sizeof(header));
    for (const Bytes* data : {&shortFile, &longFile}) {
        // The options leave the header block raw and unscrambled, so the table can be read
        // straight from the image.
        const uint8_t* files = image.data() + header.headerBlockOffset + header.fileTableOffset;
        ArchiveFileEntry entry{};
        for (int i = 0; i < 3; ++i) {
            std::memcpy(&entry, files + i * sizeof(entry), sizeof(entry));
            // The two sizes, 1500 and 5000, differ, so the size alone finds the entry whatever its
            // place in the table. If none matches, the assertion after the loop stops the test.
            if (entry.dataSize == data->size()) break;
        }
        ASSERT_EQ(entry.dataSize, data->size());
        ASSERT_NE(entry.huffmanSize, ARCHIVE_NOT_CODED);
        const uint8_t* stored = image.data() + header.dataAreaOffset + entry.dataOffset;
        // The short file is coded whole and decodes to 1500 bytes. For the long one the block
        // holds only the first and last KiB, 2048 bytes. The decoder is called without an output
        // buffer and returns just this size.
        uint64_t expected = data == &shortFile ? data->size() : 2 * 1024;
        EXPECT_EQ(HuffmanDecode(stored, entry.huffmanSize, nullptr, 0), static_cast<int64_t>(expected));
    }
    filetest::WriteBytes(dir / "h.qva", image);
    Bytes content;
    ASSERT_TRUE(ReadThroughTable(dir / "h/long", &content));
    EXPECT_EQ(content, longFile);
}

TEST_F(Archive, OpenLimitIsThirtyTwoThousandSevenHundredSixtyEight) {
    filetest::WriteBytes(dir / "many.qva", Pack({File("f", Repetitive(64))}, {}));
    std::u16string path = Wide(dir / "many/f");
    // The capture has to exist before the open that is refused, since the message is searched for
    // in what it collected.
    qvtest::LogCapture log;
    std::vector<StreamHandle> handles;
    // Fills every slot with a handle on the same archived file. The assertion prints the number of
    // the open that failed.
    for (int i = 0; i < FILE_SLOT_MAX; ++i) {
        StreamHandle handle = StreamOpen(path.c_str());
        ASSERT_NE(handle, 0u) << i;
        handles.push_back(handle);
    }
    EXPECT_EQ(StreamOpen(path.c_str()), 0u);
    EXPECT_NE(log.Text().find("同時に開けるファイルの数が限界を超えました"), std::string::npos);
    // Closing one frees the lowest slot for the next open.
    StreamClose(handles[5]);
    StreamHandle again = StreamOpen(path.c_str());
    // The new handle has the same value as the closed one, so `handles` is again a list of open
    // handles and the last loop closes `again` through its element 5.
    EXPECT_EQ(again, handles[5]);
    for (StreamHandle handle : handles) StreamClose(handle);
}

// ============================================================================================
// memory archives
// ============================================================================================
TEST_F(Archive, MemoryArchivesUnscrambleOnceOrOnEveryRead) {
    Bytes shader = filetest::TextBytes("float4 main() : SV_Target { return 1; }");
    qvapack::PackOptions options;
    // Without LZ the shader's bytes lie in the image as they are apart from the scrambling, so
    // they can be compared in place.
    options.lz = false;
    options.nameFormat = CHARCODE_SHIFTJIS;
    Bytes image = Pack({File("shaders/ps.bin", shader), File("packed.bin", Repetitive(3000))}, options);
    struct Case {
        int copy, keepScrambled;
        bool inPlaceIsPlain;
    };
    // In the first two cases the open itself unscrambles, on a copy or in the caller's buffer. In
    // the third the bytes stay scrambled and every read has to undo it.
    for (Case c : {Case{1, 0, true}, Case{0, 0, true}, Case{0, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "copy " << c.copy << " keep " << c.keepScrambled);
        // Each case gets a fresh buffer, as an archive opened without a copy may change the bytes
        // it is given. The buffer also has to live until the archive is closed.
        Bytes working = image;
        int archive = OpenMemoryArchive(working.data(), working.size(), c.copy, c.keepScrambled, nullptr);
        ASSERT_GE(archive, 0);
        uint64_t offset = 0, size = 0;
        ASSERT_EQ(ArchiveFileLocation(archive, "shaders\\ps.bin", CHARCODE_SHIFTJIS, &offset, &size), 0);
        EXPECT_EQ(size, shader.size());
        const uint8_t* inPlace = static_cast<const uint8_t*>(ArchiveImage(archive)) + offset;
        // Tests both ways: the bytes must equal the shader where they should be plain, and must
        // differ from it where the scrambling is kept.
        EXPECT_EQ(Bytes(inPlace, inPlace + size) == shader, c.inPlaceIsPlain);
        EXPECT_EQ(ArchiveFileLocation(archive, "shaders\\none.bin", CHARCODE_SHIFTJIS, &offset, &size), -1);
        // Whatever the image looks like in memory, reading through a stream has to give the plain
        // content.
        for (const char16_t* name : {u"shaders/ps.bin", u"packed.bin"}) {
            ArchiveStream* stream = OpenArchiveFile(archive, name);
            ASSERT_NE(stream, nullptr);
            Bytes content(static_cast<size_t>(ArchiveFileSize(stream)));
            EXPECT_EQ(ReadArchiveFile(stream, content.data(), static_cast<int64_t>(content.size())),
                      static_cast<int64_t>(content.size()));
            EXPECT_EQ(content, name[0] == u's' ? shader : Repetitive(3000));
            CloseArchiveFile(stream);
        }
        CloseArchive(archive);
        CloseUnusedArchives();
    }
    // A hundred zero bytes carry no archive signature, so the open is refused with -1 and no
    // archive handle is made.
    Bytes notAnArchive(100, 0);
    EXPECT_EQ(OpenMemoryArchive(notAnArchive.data(), notAnArchive.size(), 1, 0, nullptr), -1);
}

// ============================================================================================
// damaged archives
// ============================================================================================
// A file time with the top bit set is no time at all: the conversion refuses it (it used to
// overflow), and the archive still lists the entry, with zero dates.
TEST_F(Archive, FileTimesWithTheTopBitSetListWithZeroDates) {
    const FILETIME topBit{0xFFFFFFFFu, 0xFFFFFFFFu};
    const FILETIME largest{0xFFFFFFFFu, 0x7FFFFFFFu};
    // A FILETIME holds the low 32 bits first and the high 32 bits second, so the 64-bit value is
    // split by a cast and a shift.
    const FILETIME ordinary{static_cast<DWORD>(133000000000000000ull), static_cast<DWORD>(133000000000000000ull >> 32)};
    FILETIME local;
    EXPECT_FALSE(FileTimeToLocalFileTime(&topBit, &local));
    FileTimeToLocalFileTime(&largest, &local);  // refused or shifted, but never wrapped round
    EXPECT_TRUE(FileTimeToLocalFileTime(&ordinary, &local));

    qvapack::PackEntry entry = File("t.txt", {'t'});
    // One time has all bits set and the other only the top bit, so both ends of the refused range
    // are tried.
    entry.creationTime = 0xFFFFFFFFFFFFFFFFull;
    entry.lastWriteTime = 0x8000000000000000ull;
    filetest::WriteBytes(dir / "data.qva", Pack({entry}, {}));
    FileInfo info;
    int64_t find = g_StreamFunctions.findFirst(Wide(dir / "data/*.txt").c_str(), &info);
    ASSERT_NE(find, -1);
    EXPECT_EQ(filetest::Narrow(info.name), "t.txt");
    EXPECT_EQ(info.creationTime.year, 0);
    EXPECT_EQ(info.lastWriteTime.year, 0);
    g_StreamFunctions.findClose(find);
}

TEST_F(Archive, BadArchivesFallBackToTheLooseFile) {
    Bytes good = Pack({File("x", {'a'})}, {});
    // The three faults are a changed byte 0, a changed byte 2 and a file cut down to its first 40
    // bytes.
    Bytes wrongMagic = good, wrongVersion = good;
    wrongMagic[0] = 'X';
    wrongVersion[2] = 7;
    Bytes truncated(good.begin(), good.begin() + 40);
    dir.MakeDirectory("d");
    // The loose copy holds 'L' and the packed one 'a', so the content shows that the archive was
    // passed over.
    filetest::WriteBytes(dir / "d/x", {'L'});
    for (const Bytes* archive : {&wrongMagic, &wrongVersion, &truncated}) {
        filetest::WriteBytes(dir / "d.qva", *archive);
        Bytes content;
        int inArchive = -1;
        ASSERT_TRUE(ReadThroughTable(dir / "d/x", &content, &inArchive));
        EXPECT_EQ(content, Bytes{'L'});
        EXPECT_EQ(inArchive, 0);
    }
}

// Damaged tables: what is sound is still found, and each fault is reported with its entry.
struct HeardDamage {
    // One report as the test keeps it. The directory is converted to a string of its own, so
    // nothing here depends on the report staying valid after the handler returns.
    ArchiveDamage kind;
    std::string directory;
    uint64_t entryIndex;
};
// `user` is the pointer given to SetArchiveDamageHandler, here the vector that collects the
// reports.
void HearDamage(const ArchiveDamageReport* report, void* user) {
    static_cast<std::vector<HeardDamage>*>(user)->push_back(
        {report->kind, filetest::Narrow(report->directory), report->entryIndex});
}

// Every path the find operations list below `directory`, '/'-separated, directories with '/'.
void ListArchive(const std::string& archiveDirectory, const std::string& inner, std::vector<std::string>* listed) {
    // Each level of the recursion has its own `info` and find handle, so a listing can go on after
    // a subdirectory has been walked.
    FileInfo info;
    std::string pattern = archiveDirectory + (inner.empty() ? "" : "/" + inner) + "/*";
    int64_t find = g_StreamFunctions.findFirst(Wide(pattern).c_str(), &info);
    if (find == -1) return;
    do {
        std::string name = filetest::Narrow(info.name);
        // The find operations also return the dots. Following them would lead back to the same
        // directory or its parent, and the recursion would not end.
        if (name == "." || name == "..") continue;
        std::string path = inner.empty() ? name : inner + "/" + name;
        // A directory is added before its content, which gives the order of DamageCase::listed,
        // for example "sub/" and then "sub/c.txt".
        listed->push_back(path + (info.isDirectory ? "/" : ""));
        if (info.isDirectory) ListArchive(archiveDirectory, path, listed);
    } while (g_StreamFunctions.findNext(find, &info) == 0);
    g_StreamFunctions.findClose(find);
}

TEST_F(Archive, DamagedTablesAreReportedAndTheSoundPartsRead) {
    for (const filetest::DamageCase& c : filetest::DamageCases()) {
        SCOPED_TRACE(c.name);
        std::vector<HeardDamage> heard;
        SetArchiveDamageHandler(HearDamage, &heard);
        filetest::WriteBytes(dir / "d.qva", c.image);
        std::vector<std::string> listed;
        ListArchive(dir / "d", "", &listed);
        EXPECT_EQ(listed, c.listed);
        // A fault in the tables is heard during the listing. A fault in a file's data is not,
        // since listing does not read the data, and it has to wait for the read further down.
        EXPECT_EQ(heard.empty(), c.onlyWhenRead);
        Bytes content;
        for (const std::string& path : listed) {
            // Directories cannot be read as files, and b.txt is left out because in one case its
            // data is the damaged part.
            if (path.back() != '/' && path != "b.txt") {
                EXPECT_TRUE(ReadThroughTable(dir / ("d/" + path), &content)) << path;
            }
        }
        // No loose file stands in for b.txt, whose data lies beyond the archive.
        if (c.onlyWhenRead) {
            EXPECT_FALSE(ReadThroughTable(dir / "d/b.txt", &content));
        }
        ASSERT_FALSE(heard.empty());
        // More than one report may arrive, but all of them must name the one fault that was put
        // in, at its index in the root.
        for (const HeardDamage& h : heard) {
            EXPECT_EQ(h.kind, c.kind);
            EXPECT_EQ(h.directory, "");
            EXPECT_EQ(h.entryIndex, c.entryIndex);
        }
        // The handler points at `heard`, which ends with this pass, so it is removed first.
        SetArchiveDamageHandler(nullptr, nullptr);
        CloseUnusedArchives();
    }
}

TEST_F(Archive, DamageIsLoggedOncePerKind) {
    CloseLogFile();  // the next line starts a log of this test's own in its directory
    // Index 2 is the looping directory in the list that DamageCases builds, so changing the order
    // of that list changes what this test looks at.
    filetest::DamageCase looping = filetest::DamageCases()[2];
    filetest::WriteBytes(dir / "d.qva", looping.image);
    std::vector<std::string> listed;
    // Both listings meet the same fault, and the second must not add another line to the log.
    ListArchive(dir / "d", "", &listed);
    ListArchive(dir / "d", "", &listed);
    // Closes the log again so that the file is complete before it is read.
    CloseLogFile();
    Bytes log = filetest::ReadBytes(dir / "Log.txt");
    std::string text(log.begin(), log.end());
    const std::string line = "entry " + std::to_string(looping.entryIndex) +
                             " of the root: its directory table does not lead back to it";
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("Damaged archive"), std::string::npos);
    // Searching on from one character after the first hit finds any second copy of the line.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged twice";
}

TEST_F(Archive, DamagedBytesNeverCrashTheReader) {
    std::vector<qvapack::PackEntry> entries = {File("a/b.txt", Repetitive(3000)), File("c", filetest::NoiseBytes(500, 2)),
                                               File("a/d", {'d'})};
    for (bool headerRaw : {false, true}) {
        Bytes image = Pack(entries, Options(true, true, 1, true, "", headerRaw, CHARCODE_UTF8));
        // Steps through the whole image 13 bytes at a time. At each position one variant flips
        // four bits of the byte and the other cuts the file there, beginning with an empty file at
        // position 0.
        for (size_t at = 0; at < image.size(); at += 13) {
            for (int variant = 0; variant < 2; ++variant) {
                Bytes damaged = image;
                if (variant == 0) damaged[at] ^= 0x5A;
                else damaged.resize(at);
                filetest::WriteBytes(dir / "x.qva", damaged);
                Bytes content;
                // The results are ignored on purpose: a damaged file may fail to open or give
                // other bytes, as long as the reader comes back.
                for (const char* name : {"x/a/b.txt", "x/c", "x/a/d"}) ReadThroughTable(dir / name, &content);
                CloseUnusedArchives();
            }
        }
    }
}

}  // namespace
