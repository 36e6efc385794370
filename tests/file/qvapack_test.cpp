// The qvapack program: help, pack/list/extract round trips, bad usage, and archives whose
// names would lead outside the extraction directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "DamagedArchives.h"
#include "FileTestUtil.h"
#include "engine/file/QvArchive.h"
#include "tools/qvapack/QvArchiveWriter.h"

using filetest::Bytes;
using filetest::TempDirectory;

namespace {

// Runs the built qvapack program as a child process and judges it by its exit code, its printed
// text and the files it leaves on disk. Each test works in its own temporary directory and passes
// whole command lines through one helper, which hands back the result in this struct. The codes
// tell failures apart: 2 for a malformed command line, 1 for a command that could not be carried
// out in full, 0 for success. Archives that pack would not produce are made by changing the bytes
// of a built image or taken from the shared damage cases.
struct ToolRun {
    int exitCode;
    std::string output;  // standard output and error
};

// Each argument is wrapped in single quotes for the shell, so spaces and non-ASCII names pass
// unchanged, but an argument must not itself contain a single quote. The exit code stays -1 when
// the pipe cannot be opened or the program ends by a signal, which no expected code matches.
ToolRun Qvapack(const std::vector<std::string>& arguments) {
    std::string command = "'" + qvtest::BuiltProgram("tools/qvapack/qvapack") + "'";
    for (const std::string& a : arguments) command += " '" + a + "'";
    command += " 2>&1";
    ToolRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, got);
    // The pipe is drained to its end first, so the program can't stall on a full pipe or lose its
    // output. pclose returns a wait status, not the exit code, hence the macros.
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Qvapack, HelpAndBadUsage) {
    ToolRun help = Qvapack({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("usage: qvapack pack"), std::string::npos);
    // In turn: no command, an unknown command, pack without a directory, a rejected Huffman size,
    // an unknown name encoding and list without an archive.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"unpack", "x"}, {"pack"}, {"pack", "d", "--huffman-kb", "300"}, {"pack", "d", "--names", "ebcdic"}, {"list"}}) {
        ToolRun run = Qvapack(arguments);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find("usage:"), std::string::npos);
    }
    TempDirectory dir;
    // These command lines are well formed and fail only because the path does not exist, so the
    // code is 1 and not 2.
    ToolRun missing = Qvapack({"pack", dir / "none"});
    EXPECT_EQ(missing.exitCode, 1);
    ToolRun notArchive = Qvapack({"list", dir / "none.qva"});
    EXPECT_EQ(notArchive.exitCode, 1);
}

TEST(Qvapack, PackListAndExtractRoundTrip) {
    TempDirectory dir;
    dir.MakeDirectory("content");
    dir.MakeDirectory("content/モデル");
    // The inputs cover a file of no bytes, noise, one long run of a single byte, and a non-ASCII
    // directory name that has to survive each name encoding.
    filetest::WriteBytes(dir / "content/empty", {});
    filetest::WriteBytes(dir / "content/noise.bin", filetest::NoiseBytes(50000, 9));
    filetest::WriteBytes(dir / "content/モデル/3dtest.qm1", Bytes(20000, 'q'));
    struct Case {
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {{"--quiet"}},
        {{"--huffman", "--huffman-kb", "1", "--key", "abc", "--names", "sjis"}},
        {{"--no-lz", "--no-scramble", "--raw-header", "--names", "utf16", "--quiet"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.size() > 1 ? c.options[1] : c.options[0]);
        std::vector<std::string> pack = {"pack", dir / "content", dir / "out.qva"};
        pack.insert(pack.end(), c.options.begin(), c.options.end());
        ToolRun packed = Qvapack(pack);
        ASSERT_EQ(packed.exitCode, 0) << packed.output;
        // Only the second case has --key at index 3; in the third that place holds --names. The
        // key is found by position and its value repeated here, so reordering or changing the
        // case's options means changing this line too.
        std::vector<std::string> keyOption;
        if (c.options.size() > 4 && c.options[3] == "--key") keyOption = {"--key", "abc"};
        std::vector<std::string> list = {"list", dir / "out.qva"};
        list.insert(list.end(), keyOption.begin(), keyOption.end());
        ToolRun listed = Qvapack(list);
        ASSERT_EQ(listed.exitCode, 0) << listed.output;
        // The size is matched with its padding: seven spaces and five digits, then two spaces
        // before the name.
        EXPECT_NE(listed.output.find("       50000  noise.bin"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("モデル/3dtest.qm1"), std::string::npos) << listed.output;
        std::string target = dir / "extracted";
        // Removes what the previous pass extracted; otherwise old files could satisfy the
        // comparison below even if this extraction wrote nothing.
        std::system(("rm -rf '" + target + "'").c_str());
        std::vector<std::string> extract = {"extract", dir / "out.qva", target};
        extract.insert(extract.end(), keyOption.begin(), keyOption.end());
        ToolRun extracted = Qvapack(extract);
        ASSERT_EQ(extracted.exitCode, 0) << extracted.output;
        for (const char* name : {"empty", "noise.bin", "モデル/3dtest.qm1"})
            EXPECT_EQ(filetest::ReadBytes(target + "/" + name), filetest::ReadBytes(dir / (std::string("content/") + name))) << name;
    }
    // An archive scrambled with a key string does not open without it.
    ASSERT_EQ(Qvapack({"pack", dir / "content", dir / "keyed.qva", "--key", "secret", "--quiet"}).exitCode, 0);
    EXPECT_EQ(Qvapack({"list", dir / "keyed.qva"}).exitCode, 1);
    EXPECT_EQ(Qvapack({"list", dir / "keyed.qva", "--key", "secret"}).exitCode, 0);
}

TEST(Qvapack, ExtractKeepsNamesInsideTheTarget) {
    TempDirectory dir;
    // "x_y_z" becomes "../zz" in both the upper-case and the stored form of its name.
    qvapack::PackEntry entry;
    entry.path = "X_Y_Z";
    entry.data = {'!'};
    qvapack::PackOptions options;
    // Without scrambling and with a raw header the name stands in the image as plain bytes, so the
    // search below can find it.
    options.scramble = false;
    options.headerRaw = true;
    Bytes image;
    std::string error;
    ASSERT_TRUE(qvapack::BuildArchive({entry}, options, &image, &error));
    size_t replaced = 0;
    // The replacement is as long as the original, five bytes, so sizes and offsets elsewhere in
    // the image still hold.
    for (size_t at = 0; at + 5 <= image.size(); ++at) {
        if (std::memcmp(image.data() + at, "X_Y_Z", 5) == 0) {
            std::memcpy(image.data() + at, "../ZZ", 5);
            ++replaced;
        }
    }
    // The name is already upper case, so both stored forms match the search. Any other count would
    // mean the archive under test is not the one intended.
    ASSERT_EQ(replaced, 2u);
    filetest::WriteBytes(dir / "evil.qva", image);
    dir.MakeDirectory("inside");
    // The target lies one level below inside, so the rewritten name would resolve to inside/ZZ,
    // still within the temporary directory.
    ToolRun run = Qvapack({"extract", dir / "evil.qva", dir / "inside/target"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("unsafe name"), std::string::npos) << run.output;
    // The entry holds one byte, so a file written there would not read back empty.
    EXPECT_TRUE(filetest::ReadBytes(dir / "inside/ZZ").empty());
}

// Damaged tables: list and extract go on with what is sound, name each damaged entry and
// exit with 1.
TEST(Qvapack, DamagedTablesNameTheEntryAndFail) {
    // Indexed by the damage case's kind, so the order of the texts has to follow that numbering.
    const char* problems[] = {"", "the entry lies outside the file table", "the entry's name lies outside the header block",
                              "its directory table does not lead back to it", "its stored bytes lie outside the archive"};
    for (const filetest::DamageCase& c : filetest::DamageCases()) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        filetest::WriteBytes(dir / "d.qva", c.image);
        const std::string report = "damaged archive " + (dir / "d.qva") + ": entry " + std::to_string(c.entryIndex) +
                                   " of the root: " + problems[c.kind];
        ToolRun list = Qvapack({"list", dir / "d.qva"});
        // Damage marked onlyWhenRead does not show in the tables: list must succeed and stay
        // silent about it, while extract, which reads the data, must report it and fail.
        EXPECT_EQ(list.exitCode, c.onlyWhenRead ? 0 : 1) << list.output;
        EXPECT_EQ(list.output.find(report) != std::string::npos, !c.onlyWhenRead) << list.output;
        for (const std::string& path : c.listed) EXPECT_NE(list.output.find("  " + path + "\n"), std::string::npos) << path;

        ToolRun extract = Qvapack({"extract", dir / "d.qva", dir / "out"});
        EXPECT_EQ(extract.exitCode, 1) << extract.output;
        EXPECT_NE(extract.output.find(report), std::string::npos) << extract.output;
        for (const std::string& path : c.listed) {
            struct stat info;
            // Paths ending in a slash are directories and are not checked here. In an onlyWhenRead
            // case b.txt is listed but need not be extracted; the other listed files must still
            // arrive.
            bool expectFile = path.back() != '/' && !(c.onlyWhenRead && path == "b.txt");
            if (expectFile) {
                EXPECT_EQ(stat((dir / ("out/" + path)).c_str(), &info), 0) << path;
            }
        }
    }
}

}  // namespace
