// The qm1conv program: its options and its errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Qm1TestUtil.h"

using namespace qm1test;
namespace fs = std::filesystem;

namespace {

// The exit code is kept only when the shell ended normally. If the pipe could not be opened or the
// shell did not exit by itself, status is -1, which matches none of the codes 0, 1 and 2 the tests
// expect.
struct ToolRun {
    int status;
    std::string output;     // standard output and standard error
};

// The arguments are pasted into a shell command unquoted: spaces separate them, an empty string
// passes none, and a path containing spaces would be split.
ToolRun Convert(const std::string& arguments) {
    std::string command = qvtest::BuiltProgram("tools/qm1conv") + " " + arguments + " 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads to end of file before pclose, since closing early could cut off a program that is
    // still writing.
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
    int status = pclose(pipe);
    // pclose returns a wait status, not the exit code, so it has to be unpacked before comparing.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ModelPtr ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ReadFile(file);
}

// Each test gets a new folder, so checks that an output file is absent cannot be upset by another
// test's files.
class Qm1ConvCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qm1conv_cli_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A one-triangle OBJ with a texture beside it, in a folder of its own.
        fs::create_directories(dir_ + "/src");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the converter runs.
        std::ofstream(dir_ + "/src/tri.obj") << "mtllib tri.mtl\no Triangle\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                                "vn 0 0 1\nusemtl paint\nf 1/1/1 2/2/1 3/3/1\n";
        std::ofstream(dir_ + "/src/tri.mtl") << "newmtl paint\nKd 1 0 0\nmap_Kd paint.png\n";
        // Conversions with this file must still succeed, so they cannot depend on decoding the
        // picture.
        std::ofstream(dir_ + "/src/paint.png") << "not really a picture";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(Qm1ConvCli, HelpAndUsageErrors) {
    ToolRun help = Convert("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage: qm1conv INPUT OUTPUT.qm1"), std::string::npos);
    // Wrong argument counts, bad option values and an unknown option all exit with 2; failed
    // conversions exit with 1.
    for (const char* bad : {"", "only-one", "a b c", "--scale -1 a b", "--scale x a b", "--names latin1 a b", "--frobnicate a b"}) {
        ToolRun run = Convert(bad);
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_NE(run.output.find("usage:"), std::string::npos) << bad;
    }
}

TEST_F(Qm1ConvCli, UnreadableInputIsAnErrorThatNamesTheFile) {
    ToolRun missing = Convert(dir_ + "/nothing.obj " + dir_ + "/out.qm1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot read " + dir_ + "/nothing.obj"), std::string::npos) << missing.output;
    std::ofstream(dir_ + "/garbage.fbx") << "this is no model at all";
    ToolRun garbage = Convert(dir_ + "/garbage.fbx " + dir_ + "/out.qm1");
    EXPECT_EQ(garbage.status, 1) << garbage.output;
    // Both failed runs name the same output, so one check covers both.
    EXPECT_FALSE(fs::exists(dir_ + "/out.qm1"));
}

TEST_F(Qm1ConvCli, ScaleAndTextureCopies) {
    fs::create_directories(dir_ + "/out");
    ToolRun run = Convert(dir_ + "/src/tri.obj " + dir_ + "/out/tri.qm1 --scale 2.5 --quiet");
    ASSERT_EQ(run.status, 0) << run.output;
    // Standard error is captured too, so quiet also means no warnings.
    EXPECT_EQ(run.output, "");
    ModelPtr m = ReadBack(dir_ + "/out/tri.qm1");
    ASSERT_TRUE(m);
    // The source's largest x is 1, so scaling by 2.5 gives 2.5, whichever frame holds the
    // triangle.
    float largest = 0;
    for (int f = 0; f < m->frameCount; ++f)
        for (int p = 0; p < m->frames[f].positionCount; ++p) largest = std::max(largest, Qm1Position(m->frames[f], p)->x);
    EXPECT_FLOAT_EQ(largest, 2.5f);
    ASSERT_EQ(m->textureCount, 1);
    EXPECT_STREQ(m->textures[0].colorPath.narrow, "paint.png");
    EXPECT_TRUE(fs::exists(dir_ + "/out/paint.png"));
}

TEST_F(Qm1ConvCli, ReferencedTexturesArePathsFromTheOutputFolder) {
    fs::create_directories(dir_ + "/out");
    ToolRun run = Convert(dir_ + "/src/tri.obj " + dir_ + "/out/tri.qm1 --textures reference");
    ASSERT_EQ(run.status, 0) << run.output;
    ModelPtr m = ReadBack(dir_ + "/out/tri.qm1");
    ASSERT_TRUE(m);
    // From out, one step up reaches the test folder, then src holds the picture.
    EXPECT_STREQ(m->textures[0].colorPath.narrow, "../src/paint.png");
    EXPECT_FALSE(fs::exists(dir_ + "/out/paint.png"));
}

TEST_F(Qm1ConvCli, NamesShiftJisHoldsJapaneseAndRefusesWhatItCannot) {
    fs::create_directories(dir_ + "/out");
    std::ofstream(dir_ + "/src/named.obj") << "o 本体\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    ToolRun run = Convert(dir_ + "/src/named.obj " + dir_ + "/out/named.qm1 --names sjis");
    ASSERT_EQ(run.status, 0) << run.output;
    ModelPtr m = ReadBack(dir_ + "/out/named.qm1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->stringEncoding, QM1_STRINGS_SHIFTJIS);
    bool found = false;
    for (int f = 0; f < m->frameCount; ++f) found |= std::u16string(m->frames[f].name.wide) == u"本体";
    EXPECT_TRUE(found);

    std::ofstream(dir_ + "/src/emoji.obj") << "o smile😀\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    ToolRun refused = Convert(dir_ + "/src/emoji.obj " + dir_ + "/out/emoji.qm1 --names sjis");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("cannot be written in Shift-JIS"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(dir_ + "/out/emoji.qm1"));
    // The same input succeeds without the option, which ties the refusal above to the encoding.
    EXPECT_EQ(Convert(dir_ + "/src/emoji.obj " + dir_ + "/out/emoji.qm1").status, 0);     // UTF-8 holds it
}

}  // namespace
