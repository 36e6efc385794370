// The stream table over plain files, the two StreamOps, and the path functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FileTestUtil.h"
#include "engine/char/QvChar.h"
#include "engine/file/QvFile.h"
#include "platform/win32/QvKernel.h"

using filetest::Bytes;
using filetest::TempDirectory;
using filetest::Wide;

namespace {

// Each byte is the digit of its own offset, so a read from the wrong position shows up in the
// data: position 5 must give '5'.
const Bytes kTenBytes = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// ============================================================================================
// plain files through the table
// ============================================================================================
TEST(FileStream, ReadsAPlainFileThroughTheTable) {
    TempDirectory dir;
    filetest::WriteBytes(dir / "plain.bin", kTenBytes);
    StreamHandle handle = StreamOpen(Wide(dir / "plain.bin").c_str());
    // Zero is what a failed open returns. The assertion stops the test here because all later
    // calls need a live handle.
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(StreamIsArchive(handle), 0);
    EXPECT_EQ(g_StreamFunctions.idleCheck(handle), 1);
    uint8_t buffer[16] = {};
    // The result counts elements, not bytes: two elements of three bytes return 2, while the
    // position moves on by 6.
    EXPECT_EQ(StreamRead(buffer, 3, 2, handle), 2u);
    EXPECT_EQ(std::memcmp(buffer, "012345", 6), 0);
    EXPECT_EQ(StreamTell(handle), 6);
    // Four of the ten bytes are left after the first read, so a request for 16 returns 4.
    EXPECT_EQ(StreamRead(buffer, 1, 16, handle), 4u);
    // The short read has reached the end but does not raise the flag. Only the next read, which
    // gets nothing, does. This differs from C's feof, which is already set after a short fread.
    EXPECT_EQ(StreamEof(handle), 0);
    EXPECT_EQ(StreamRead(buffer, 1, 1, handle), 0u);
    EXPECT_NE(StreamEof(handle), 0);
    EXPECT_EQ(StreamClose(handle), 0);
}

TEST(FileStream, MissingFileFailsToOpen) {
    TempDirectory dir;
    EXPECT_EQ(StreamOpen(Wide(dir / "none.bin").c_str()), 0u);
    // A null path gives the same result as a missing file, so callers have one value to test for.
    EXPECT_EQ(StreamOpen(nullptr), 0u);
}

TEST(FileStream, BadHandlesAreRefused) {
    TempDirectory dir;
    filetest::WriteBytes(dir / "closed.bin", kTenBytes);
    // This handle is kept after its close as a stale value. No other stream is opened before the
    // loop, so the same value cannot have been given out again.
    StreamHandle closed = StreamOpen(Wide(dir / "closed.bin").c_str());
    ASSERT_NE(closed, 0u);
    StreamClose(closed);
    // The last value does not fit in 32 bits. Cut to 32 bits it would be 0xF0000000, so a check
    // that drops the upper half would be looking at a different handle.
    for (StreamHandle handle : {StreamHandle{0}, closed, StreamHandle{12345}, StreamHandle{0xF0000000u | 40000u},
                                StreamHandle{0x1F0000000ull}}) {
        SCOPED_TRACE(handle);
        uint8_t byte;
        EXPECT_EQ(StreamTell(handle), -1);
        EXPECT_EQ(StreamSeek(handle, 0, STREAM_SEEK_SET), -1);
        // Read reports a bad handle with its own constant because a count of 0 is an ordinary
        // result at the end of the data. The other calls use -1.
        EXPECT_EQ(StreamRead(&byte, 1, 1, handle), STREAM_READ_ERROR);
        EXPECT_EQ(StreamEof(handle), -1);
        EXPECT_EQ(g_StreamFunctions.idleCheck(handle), -1);
        EXPECT_EQ(StreamIsArchive(handle), -1);
        EXPECT_EQ(StreamClose(handle), -1);
    }
}

TEST(FileStream, OpensAFileWhoseNameDiffersInCase) {
    TempDirectory dir;
    dir.MakeDirectory("Data");
    filetest::WriteBytes(dir / "Data/Tex.PNG", kTenBytes);
    // Both the directory and the file name differ in case from what was written, and the
    // separators are backslashes, so every part added to the directory's path has to be matched
    // without regard to case.
    StreamHandle handle = StreamOpen(Wide(dir.Path() + "\\data\\tex.png").c_str());
    ASSERT_NE(handle, 0u);
    uint8_t buffer[10];
    EXPECT_EQ(StreamRead(buffer, 1, 10, handle), 10u);
    StreamClose(handle);
}

TEST(FileStream, FindListsTheMatchingFiles) {
    TempDirectory dir;
    filetest::WriteBytes(dir / "a.png", kTenBytes);
    // The three files have different sizes (10, 3 and 1), so the size in a find result shows which
    // file it describes.
    filetest::WriteBytes(dir / "b.PNG", Bytes(3));
    filetest::WriteBytes(dir / "c.txt", Bytes(1));
    FileInfo info;
    // The lower-case pattern is expected to match b.PNG too. A successful findFirst already fills
    // info with the first match, which is why the loop below handles info before it calls
    // findNext.
    int64_t find = g_StreamFunctions.findFirst(Wide(dir / "*.png").c_str(), &info);
    ASSERT_NE(find, -1);
    std::vector<std::string> names;
    do {
        names.push_back(filetest::Narrow(info.name));
        EXPECT_EQ(info.isDirectory, 0);
        EXPECT_EQ(info.size, names.back() == "a.png" ? 10 : 3);
        EXPECT_GE(info.lastWriteTime.year, 2000);
    } while (g_StreamFunctions.findNext(find, &info) == 0);
    EXPECT_EQ(g_StreamFunctions.findClose(find), 0);
    // The order in which the files are listed is not part of the contract, so the names are sorted
    // before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.PNG"}));
    // A pattern without matches gives -1, so there is no find handle to close here.
    EXPECT_EQ(g_StreamFunctions.findFirst(Wide(dir / "*.bmp").c_str(), &info), -1);
}

TEST(FileStream, CurrentDirectoryRoundTrips) {
    TempDirectory dir;
    dir.MakeDirectory("sub");
    char16_t before[2048];
    ASSERT_EQ(g_StreamFunctions.getDir(before), 0);
    // Paths start at the root with a backslash and carry no drive letter.
    EXPECT_EQ(before[0], u'\\');
    // The name is relative, so this only works while the temporary directory is the current one,
    // since that is where MakeDirectory put "sub".
    ASSERT_EQ(g_StreamFunctions.changeDir(u"sub"), 0);
    char16_t after[2048];
    // The bound is in bytes, not characters: 2048 units of two bytes make 4096.
    ASSERT_EQ(g_StreamFunctions.getDirBounded(after, sizeof(after)), 0);
    EXPECT_EQ(std::u16string(after), std::u16string(before) + u"\\sub");
    // Four bytes hold one character and the terminator, which is too little for a path ending in
    // "\sub". The call must refuse instead of cutting the path.
    EXPECT_EQ(g_StreamFunctions.getDirBounded(after, 4), -1);
    // The current directory belongs to the whole process, so it is put back before the next test
    // runs.
    ASSERT_EQ(g_StreamFunctions.changeDir(before), 0);
}

TEST(FileStream, TemporaryFileIsNewAndCarriesItsExtension) {
    char16_t name[1024];
    // The size is in bytes and the extension is passed without its dot. The call adds the dot, as
    // the check for ".wav" shows.
    void* file = OpenTemporaryFile(name, sizeof(name), u"wav");
    ASSERT_NE(file, nullptr);
    std::string path = filetest::Narrow(name);
    EXPECT_EQ(path.substr(path.size() - 4), ".wav");
    EXPECT_NE(path.find("\\tmp"), std::string::npos);
    CloseHandle(file);
    // The name comes back with backslashes, while ReadBytes and std::remove are given a path with
    // forward slashes.
    for (char& c : path)
        if (c == '\\') c = '/';
    EXPECT_EQ(filetest::ReadBytes(path).size(), 0u);
    std::remove(path.c_str());
    EXPECT_EQ(OpenTemporaryFile(name, 8, nullptr), nullptr);  // the name does not fit
}

// ============================================================================================
// both StreamOps kinds
// ============================================================================================
// A StreamOps with its data over the ten bytes, as a file stream or a memory stream.
struct OpenedStream {
    // The function table to call through. Its functions take the data pointer below in place of a
    // StreamHandle.
    StreamOps* ops;
    // Comes from StreamHandleToData or CreateMemoryStream and is given back through ops->close.
    // Null means that the maker failed.
    void* data;
};
using StreamMaker = std::function<OpenedStream(TempDirectory&)>;

// Opens through the table, then swaps the handle for the data behind it so that the test can call
// FileStreamOps directly. The handle itself is not returned, so the caller closes through the ops.
OpenedStream MakeFileStream(TempDirectory& dir) {
    filetest::WriteBytes(dir / "ten.bin", kTenBytes);
    StreamHandle handle = StreamOpen(Wide(dir / "ten.bin").c_str());
    return {&FileStreamOps, StreamHandleToData(handle)};
}
// The directory is unused but keeps the signature equal to StreamMaker. The bytes are a constant
// of the file and so outlive the stream.
OpenedStream MakeMemoryStream(TempDirectory&) {
    return {&MemoryStreamOps, CreateMemoryStream(kTenBytes.data(), static_cast<int64_t>(kTenBytes.size()))};
}

class BothStreamKinds : public ::testing::TestWithParam<StreamMaker> {};

// Runs once for each maker, so file and memory streams have to agree on clamping, on the end flag
// and on return values.
TEST_P(BothStreamKinds, SeekClampsToTheDataAndClearsTheEndFlag) {
    TempDirectory dir;
    OpenedStream s = GetParam()(dir);
    ASSERT_NE(s.data, nullptr);
    struct Case {
        int64_t offset;
        int origin;
        int64_t position;
    };
    // The rows run in order on one stream, and the STREAM_SEEK_CUR rows start from where the row
    // before ended: 4 + 3 = 7, then 7 - 100 stops at 0. From the end, 10 - 2 = 8. Moving a row
    // changes the expected positions.
    const Case cases[] = {
        {-5, STREAM_SEEK_SET, 0}, {4, STREAM_SEEK_SET, 4}, {3, STREAM_SEEK_CUR, 7}, {-100, STREAM_SEEK_CUR, 0},
        {-2, STREAM_SEEK_END, 8}, {25, STREAM_SEEK_SET, 10}, {1, STREAM_SEEK_END, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        // A seek outside the data still succeeds. It stops at 0 or 10 instead of failing.
        EXPECT_EQ(s.ops->seek(s.data, c.offset, c.origin), 0);
        EXPECT_EQ(s.ops->tell(s.data), c.position);
    }
    uint8_t byte;
    // The last row left the position at 10, so this read gets nothing and raises the end flag that
    // the next seek must clear.
    EXPECT_EQ(s.ops->read(&byte, 1, 1, s.data), 0u);
    EXPECT_NE(s.ops->eof(s.data), 0);
    EXPECT_EQ(s.ops->seek(s.data, 9, STREAM_SEEK_SET), 0);
    EXPECT_EQ(s.ops->eof(s.data), 0);
    // Reading the last byte succeeds from position 9, which shows that the cleared flag does not
    // block later reads.
    EXPECT_EQ(s.ops->read(&byte, 1, 1, s.data), 1u);
    EXPECT_EQ(byte, '9');
    EXPECT_EQ(s.ops->idleCheck(s.data), 1);
    EXPECT_EQ(s.ops->close(s.data), 0);
}

// A maker added here runs through the whole suite. It has to present the ten bytes of kTenBytes,
// because the expected positions and the final '9' depend on them.
INSTANTIATE_TEST_SUITE_P(Kinds, BothStreamKinds, ::testing::Values(StreamMaker(MakeFileStream), StreamMaker(MakeMemoryStream)));

TEST(StreamOps, ShortLastElementDiffersBetweenFileAndMemory) {
    TempDirectory dir;
    OpenedStream file = MakeFileStream(dir);
    OpenedStream memory = MakeMemoryStream(dir);
    uint8_t buffer[8] = {};
    // Position 5 leaves five bytes, which is less than the one element of eight bytes requested
    // below.
    for (OpenedStream s : {file, memory}) s.ops->seek(s.data, 5, STREAM_SEEK_SET);
    // The file stream only reads whole elements.
    EXPECT_EQ(file.ops->read(buffer, 8, 1, file.data), 0u);
    EXPECT_NE(file.ops->eof(file.data), 0);
    // The five bytes that did not make a whole element are not consumed: the position stays where
    // the seek put it, although the end flag is set.
    EXPECT_EQ(file.ops->tell(file.data), 5);
    // The memory stream hands out the rest as one element.
    EXPECT_EQ(memory.ops->read(buffer, 8, 1, memory.data), 1u);
    EXPECT_EQ(std::memcmp(buffer, "56789", 5), 0);
    // The read returned something, so the end flag stays down even though the position is now 10.
    EXPECT_EQ(memory.ops->eof(memory.data), 0);
    EXPECT_EQ(memory.ops->tell(memory.data), 10);
    file.ops->close(file.data);
    memory.ops->close(memory.data);
}

TEST(StreamOps, MemoryStreamTakesAnUnknownOriginAsTheStart) {
    MemoryStream* stream = CreateMemoryStream(kTenBytes.data(), 10);
    MemoryStreamOps.seek(stream, 6, STREAM_SEEK_SET);
    // 7 is none of the three origins. The stream goes to 0 and ignores the offset. The seek to 6
    // before it matters: without it, a call that did nothing would also leave the position at 0.
    EXPECT_EQ(MemoryStreamOps.seek(stream, 6, 7), 0);
    EXPECT_EQ(MemoryStreamOps.tell(stream), 0);
    MemoryStreamOps.close(stream);
    // A negative size is refused with null, before there is any stream to close.
    EXPECT_EQ(CreateMemoryStream(kTenBytes.data(), -1), nullptr);
}

// ============================================================================================
// paths
// ============================================================================================
TEST(FilePath, ConvertFullPathResolvesAgainstTheBase) {
    struct Case {
        const char16_t* path;
        const char16_t* expected;
    };
    // All rows use the base \A\B\C\. In the first, the two ".." drop C and B, which leaves
    // \A\x.txt. A path that starts with a separator ignores the base, ".." at the root stays
    // there, and doubled or trailing separators vanish.
    const Case cases[] = {
        {u"..\\..\\x.txt", u"\\A\\x.txt"},
        {u"\\y", u"\\y"},
        {u"/p/./q/../r", u"\\p\\r"},
        {u"\\..\\..", u"\\"},
        {u"..\\..\\..\\..\\z", u"\\z"},
        {u"d/e/", u"\\A\\B\\C\\d\\e"},
        {u"d//e", u"\\A\\B\\C\\d\\e"},
        {u"//server/share", u"\\server\\share"},
        {u".", u"\\A\\B\\C"},
        {u"C:\\x", u"\\A\\B\\C\\C:\\x"},  // no drives here: "C:" is a name
        {nullptr, u"\\A\\B\\C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(filetest::Narrow(c.path ? c.path : u"(null)"));
        char16_t out[256];
        ASSERT_EQ(ConvertFullPath(c.path, out, sizeof(out), u"\\A\\B\\C\\"), 0);
        EXPECT_EQ(std::u16string(out), c.expected);
    }
}

TEST(FilePath, ConvertFullPathRefusesWhatDoesNotFit) {
    char16_t out[16];
    // The root separator, 16 letters and the terminator need 18 units, and out has 16.
    EXPECT_EQ(ConvertFullPath(u"abcdefghijklmnop", out, sizeof(out), u"\\"), -1);
    // A refused call leaves an empty string, not the part that did fit.
    EXPECT_EQ(out[0], 0);
    // The buffer of 4096 units has ample room, so it is the length of the single component that
    // decides: 1536 units are refused and 1535 are accepted.
    std::u16string longComponent(1536, u'a');
    std::vector<char16_t> big(4096);
    EXPECT_EQ(ConvertFullPath(longComponent.c_str(), big.data(), big.size() * 2, u"\\"), -1);
    longComponent.pop_back();
    EXPECT_EQ(ConvertFullPath(longComponent.c_str(), big.data(), big.size() * 2, u"\\"), 0);
}

TEST(FilePath, ConvertFullPathUsesTheCurrentDirectory) {
    TempDirectory dir;
    char16_t out[1024];
    // A null base stands for the current directory, which is expected to be the temporary one.
    ASSERT_EQ(ConvertFullPath(u"f.txt", out, sizeof(out), nullptr), 0);
    std::string expected = dir.Path() + "/f.txt";
    for (char& c : expected)
        if (c == '/') c = '\\';
    EXPECT_EQ(filetest::Narrow(out), expected);
}

TEST(FilePath, NarrowPathsStepOverDoubleByteCharacters) {
    // The narrow character format is global state, so the old value is kept and set again at the
    // end.
    int previous = GetDefaultNarrowCharCodeFormat();
    SetCharFormat(CHARCODE_SHIFTJIS);
    // 0x83 0x5C is one Shift-JIS character whose second byte is '\'.
    char out[64];
    // The first character is one component that ".." removes, and the second is appended to \A. If
    // the byte 0x5C counted as a separator, the character would be torn in two and ".." would
    // remove the wrong part.
    ASSERT_EQ(ConvertFullPath("\x83\x5C\\..\\\x83\x5C", out, sizeof(out), "\\A"), 0);
    EXPECT_STREQ(out, "\\A\\\x83\x5C");
    char name[16], directory[16];
    // The split has to fall on the backslash after "d", not on the last 0x5C byte, which belongs
    // to the name.
    ASSERT_EQ(SplitDirAndFileName("d\\\x83\x5C", name, sizeof(name), directory, sizeof(directory)), 0);
    EXPECT_STREQ(name, "\x83\x5C");
    EXPECT_STREQ(directory, "d");
    SetCharFormat(previous);
}

TEST(FilePath, SplitBaseAndExtension) {
    struct Case {
        const char16_t* path;
        const char16_t* base;
        const char16_t* extension;
    };
    // The last dot after the last separator decides, and the dot itself goes to neither part. A
    // dot in a directory name does not count, so "dir.x\file" has no extension.
    const Case cases[] = {
        {u"a.b.c", u"a.b", u"c"},
        {u"abc", u"abc", u""},
        {u"dir.x\\file", u"file", u""},
        {u"d/e.png", u"e", u"png"},
        {u".hidden", u"", u"hidden"},
        {u"trail.", u"trail", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(filetest::Narrow(c.path));
        char16_t base[256], extension[256];
        ASSERT_EQ(SplitBaseAndExtension(c.path, base, sizeof(base), extension, sizeof(extension)), 0);
        EXPECT_EQ(std::u16string(base), c.base);
        EXPECT_EQ(std::u16string(extension), c.extension);
    }
    // Each part keeps at most 255 units.
    std::u16string longName(300, u'n');
    char16_t base[512];
    // The buffer could hold 511 units, so the cut to 255 is the function's own limit. A part the
    // caller does not want is passed as null with size 0.
    SplitBaseAndExtension(longName.c_str(), base, sizeof(base), nullptr, 0);
    EXPECT_EQ(std::u16string(base).size(), 255u);
}

TEST(FilePath, SplitDirAndFileName) {
    struct Case {
        const char16_t* path;
        const char16_t* directory;
        const char16_t* name;
    };
    // The last separator belongs to neither part, and a colon separates as well. Without a
    // separator the directory is empty, and with a trailing one the name is.
    const Case cases[] = {
        {u"\\a\\b\\c.txt", u"\\a\\b", u"c.txt"},
        {u"a/b", u"a", u"b"},
        {u"plain", u"", u"plain"},
        {u"x:y", u"x", u"y"},
        {u"dir\\", u"dir", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(filetest::Narrow(c.path));
        char16_t directory[64], name[64];
        // The name and its size come before the directory in the argument list, the reverse of the
        // order in the table above.
        ASSERT_EQ(SplitDirAndFileName(c.path, name, sizeof(name), directory, sizeof(directory)), 0);
        EXPECT_EQ(std::u16string(directory), c.directory);
        EXPECT_EQ(std::u16string(name), c.name);
    }
}

TEST(FilePath, MakeRelativePath) {
    struct Case {
        const char16_t* file;
        const char16_t* base;
        const char16_t* expected;
    };
    // The base is a directory. From \A\C the common part is \A, so one ".." leaves C and B\f.txt
    // follows. With nothing in common, as from \X\Y, the path climbs to the root first. Forward
    // slashes compare equal to backslashes.
    const Case cases[] = {
        {u"\\A\\B\\f.txt", u"\\A\\C", u"..\\B\\f.txt"},
        {u"\\A\\B\\f.txt", u"\\A\\B", u"f.txt"},
        {u"\\A\\B\\f.txt", u"\\A\\B\\C\\D", u"..\\..\\f.txt"},
        {u"/A/B/f.txt", u"\\A", u"B\\f.txt"},
        {u"\\A\\f", u"\\X\\Y", u"..\\..\\A\\f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(filetest::Narrow(c.file) + " from " + filetest::Narrow(c.base));
        char16_t out[256];
        ASSERT_EQ(MakeRelativePath(c.file, c.base, out, sizeof(out)), 0);
        EXPECT_EQ(std::u16string(out), c.expected);
    }
    char16_t tiny[4];
    // The result "..\A\B\f.txt" has 12 characters and a terminator, while tiny holds 4 units.
    EXPECT_EQ(MakeRelativePath(u"\\A\\B\\f.txt", u"\\X", tiny, sizeof(tiny)), -1);
}

}  // namespace
