// The qm1conv program: its options and its errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Qm1TestUtil.h"

using namespace qm1test;
namespace fs = std::filesystem;

namespace {

// Runs the converter as a child process and judges it from outside, by its exit status, its
// messages and the files it leaves. A test writes small inputs into the fixture's temporary folder
// or takes installed sample models, passes a command line to Convert, and loads the result through
// ReadBack to compare geometry, names and textures. The expected statuses are 0 for a written
// model, 1 for an input that cannot be converted and 2 for a wrong command line. Tests share no
// files, since the folder is made before each test and removed after it.
struct ToolRun {
    int status;
    std::string output;     // standard output and standard error
};

// The string goes through a shell, which splits it at blanks, so paths in `arguments` must hold no
// blanks or shell characters. Folding standard error into the pipe lets one search cover both
// streams.
ToolRun Convert(const std::string& arguments) {
    std::string command = qvtest::BuiltProgram("tools/qm1conv") + " " + arguments + " 2>&1";
    // The -1 stays when the pipe cannot be opened, so it matches none of the statuses the tests
    // expect.
    ToolRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
    // The pipe has been read to its end by now, so the child cannot be stuck writing to a full
    // pipe while pclose waits for it. A death by signal gives -1, or 128 plus the signal if the
    // shell reports it, and either way the test fails.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A file that cannot be opened yields an empty vector rather than an error here, so callers check
// the returned pointer before using it.
ModelPtr ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ReadFile(file);
}

class Qm1ConvCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/qm1conv_cli_XXXXXX";
        // On failure this returns before dir_ is set, and gtest then skips the test body.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A one-triangle OBJ with a texture beside it, in a folder of its own.
        fs::create_directories(dir_ + "/src");
        // The largest x is 1, so after scaling the largest x equals the scale factor. Each unnamed
        // stream closes at the end of its statement, which puts the whole file on disk before the
        // converter starts.
        std::ofstream(dir_ + "/src/tri.obj") << "mtllib tri.mtl\no Triangle\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                                "vn 0 0 1\nusemtl paint\nf 1/1/1 2/2/1 3/3/1\n";
        std::ofstream(dir_ + "/src/tri.mtl") << "newmtl paint\nKd 1 0 0\nmap_Kd paint.png\n";
        // The tests expect this file to be copied or referenced although its bytes are no PNG, so
        // a conversion must not depend on decoding the picture.
        std::ofstream(dir_ + "/src/paint.png") << "not really a picture";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(Qm1ConvCli, HelpAndUsageErrors) {
    ToolRun help = Convert("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage: qm1conv INPUT OUTPUT.qm1"), std::string::npos);
    // In order: no arguments, one path, three paths, a negative scale, a scale that is no number,
    // an unknown encoding and an unknown option.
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
    // Both runs name the same output, so one check covers them.
    EXPECT_FALSE(fs::exists(dir_ + "/out.qm1"));
}

TEST_F(Qm1ConvCli, ScaleAndTextureCopies) {
    fs::create_directories(dir_ + "/out");
    ToolRun run = Convert(dir_ + "/src/tri.obj " + dir_ + "/out/tri.qm1 --scale 2.5 --quiet");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    ModelPtr m = ReadBack(dir_ + "/out/tri.qm1");
    ASSERT_TRUE(m);
    // Positions are read as stored, with no frame transform applied, so the scale has to be in the
    // coordinates themselves: 1 × 2.5 = 2.5.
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
    // The path starts at the model's folder: from out/ up one level, then down into src/.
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
    // Any frame may carry the name, so the test does not depend on how many frames the converter
    // makes or on their order.
    for (int f = 0; f < m->frameCount; ++f) found |= std::u16string(m->frames[f].name.wide) == u"本体";
    EXPECT_TRUE(found);

    std::ofstream(dir_ + "/src/emoji.obj") << "o smile😀\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    ToolRun refused = Convert(dir_ + "/src/emoji.obj " + dir_ + "/out/emoji.qm1 --names sjis");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("cannot be written in Shift-JIS"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(dir_ + "/out/emoji.qm1"));
    // The same input succeeds without the option, which shows that the encoding caused the refusal
    // and not the model.
    EXPECT_EQ(Convert(dir_ + "/src/emoji.obj " + dir_ + "/out/emoji.qm1").status, 0);     // UTF-8 holds it
}

// ============================================================================================
// third-party models that are partly unusable (Debian's assimp-testmodels)
// ============================================================================================
const char kTestModels[] = "/usr/share/assimp/models/";

struct PartialCase {
    const char* path;           // under the test models folder
    int status;
    int triangles;              // in the written file; -1 when nothing is written
    int textures;               // -1: not checked
    const char* text;           // in the converter's output
};

const PartialCase kPartialCases[] = {
    {"glTF2/IncorrectVertexArrays/Cube.gltf", 0, 46, -1, "qm1conv: warning: left out 70 lines\n"},
    {"glTF2/IncorrectVertexArrays/Cube.gltf", 0, 46, -1, "qm1conv: warning: left out 4 meshes without triangles\n"},
    {"STL/triangle_with_empty_solid.stl", 0, 1, -1, "qm1conv: warning: left out 1 meshes without triangles\n"},
    {"MD5/SimpleCube.md5mesh", 0, 12, 0, "names no file; the material stays untextured"},
    {"RAW/WithColor.raw", 1, -1, -1, "WithColor.raw: the importer failed (signal 11)\n"},
    {"OpenGEX/empty_camera.ogex", 1, -1, -1, "empty_camera.ogex: the importer failed (signal 6)\n"},
    {"OBJ/box.obj", 0, 12, -1, ", bounds 1\u00d71\u00d71\n"},
};

TEST_F(Qm1ConvCli, PartlyUnusableModelsKeepWhatCanBeKept) {
    for (const PartialCase& c : kPartialCases) {
        std::string path = std::string(kTestModels) + c.path;
        // GTEST_SKIP leaves the whole test, so one missing model also ends the rows after it.
        if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed (scripts/setup installs assimp-testmodels)";
        std::string out = dir_ + "/out.qm1";
        // Without this, a row that expects no file would find the one from the row before, as
        // WithColor.raw would after SimpleCube.
        fs::remove(out);
        ToolRun run = Convert(path + " " + out);
        EXPECT_EQ(run.status, c.status) << c.path << "\n" << run.output;
        EXPECT_NE(run.output.find(c.text), std::string::npos) << c.path << "\n" << run.output;
        if (c.triangles < 0) {
            EXPECT_FALSE(fs::exists(out)) << c.path;
            continue;
        }
        ModelPtr m = ReadBack(out);
        ASSERT_TRUE(m) << c.path;
        int triangles = 0;
        for (int i = 0; i < m->meshCount; ++i) triangles += m->meshes[i].faceCount;
        EXPECT_EQ(triangles, c.triangles) << c.path;
        if (c.textures >= 0) {
            EXPECT_EQ(m->textureCount, c.textures) << c.path;
        }
    }
}

// A crash inside the importer leaves neither a new output nor a temporary file behind, and an
// older output stays as it was.
TEST_F(Qm1ConvCli, FailedConversionLeavesTheOldOutputWhole) {
    std::string crashing = std::string(kTestModels) + "RAW/WithColor.raw";
    if (!fs::exists(crashing)) GTEST_SKIP() << crashing << " is not installed (scripts/setup installs assimp-testmodels)";
    fs::create_directories(dir_ + "/out");
    std::ofstream(dir_ + "/out/model.qm1") << "the previous model";
    // The two inputs fail in different ways: one crashes the importer, the other is a material
    // file with no model in it.
    for (const std::string& input : {crashing, dir_ + "/src/tri.mtl"}) {
        ToolRun run = Convert(input + " " + dir_ + "/out/model.qm1");
        EXPECT_EQ(run.status, 1) << input << "\n" << run.output;
        std::ifstream in(dir_ + "/out/model.qm1");
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "the previous model") << input;
        // Any other name in the folder would be a leftover temporary file.
        for (const auto& entry : fs::directory_iterator(dir_ + "/out"))
            EXPECT_EQ(entry.path().filename(), "model.qm1") << input;
    }
}

// Files that hold no model: noise under model extensions and a point cloud.
TEST_F(Qm1ConvCli, FilesWithoutTrianglesAreErrors) {
    std::string noise;
    uint32_t seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        // The fixed seed and the wrap at 32 bits give the same bytes on every run. The top byte is
        // taken because the low bits of such a generator repeat after short periods. The first
        // step gives 3554416254, so the first byte is 211.
        seed = seed * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(seed >> 24));
    }
    for (const char* name : {"noise.obj", "noise.gltf", "noise.glb", "noise.ase"}) std::ofstream(dir_ + "/" + name, std::ios::binary) << noise;
    std::ofstream(dir_ + "/cloud.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1\np 1 2 3 4\n";
    // All three corners coincide, so the face has no area and must not count as a triangle.
    std::ofstream(dir_ + "/flat.obj") << "v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 3\n";
    for (const char* name : {"noise.obj", "noise.gltf", "noise.glb", "noise.ase", "cloud.obj", "flat.obj"}) {
        ToolRun run = Convert(dir_ + "/" + name + " " + dir_ + "/out.qm1");
        EXPECT_EQ(run.status, 1) << name << "\n" << run.output;
        EXPECT_FALSE(fs::exists(dir_ + "/out.qm1")) << name;
    }
    ToolRun cloud = Convert(dir_ + "/cloud.obj " + dir_ + "/out.qm1");
    EXPECT_NE(cloud.output.find("qm1conv: " + dir_ + "/cloud.obj: no triangles to convert\n"), std::string::npos) << cloud.output;
}

// Textures that are not where the model says: found ignoring case, by file name beside the
// model or in a textures folder beside or above it, and from an absolute Windows path.
TEST_F(Qm1ConvCli, TexturesAreFoundWhereUsersKeepThem) {
    const struct {
        const char* stated;     // in the material file (the model is in src/models/)
        const char* file;       // where the picture really is, under the test folder
    } cases[] = {
        {"PAINT.png", "src/models/paint.png"},
        {"maps/Paint.png", "src/models/Maps/paint.PNG"},
        {"images/paint.png", "src/models/paint.png"},
        {"paint.png", "src/models/Textures/paint.png"},
        {"../art/paint.png", "src/textures/paint.png"},
        {"D:\\work\\art\\paint.png", "src/Textures/paint.png"},
    };
    for (const auto& c : cases) {
        // A picture left from an earlier case could be found in place of this one's. Both
        // spellings of the textures folder are removed because they are separate folders where
        // file names are case-sensitive.
        fs::remove_all(dir_ + "/src/models");
        fs::remove_all(dir_ + "/src/textures");
        fs::remove_all(dir_ + "/src/Textures");
        fs::create_directories(dir_ + "/src/models");
        fs::create_directories(fs::path(dir_ + "/" + c.file).parent_path());
        std::ofstream(dir_ + "/" + c.file) << "picture";
        std::ofstream(dir_ + "/src/models/tri.obj") << "mtllib tri.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl paint\nf 1/1 2/1 3/1\n";
        std::ofstream(dir_ + "/src/models/tri.mtl") << "newmtl paint\nKd 1 1 1\nmap_Kd " << c.stated << "\n";
        fs::remove_all(dir_ + "/out");
        fs::create_directories(dir_ + "/out");
        ToolRun run = Convert(dir_ + "/src/models/tri.obj " + dir_ + "/out/tri.qm1");
        ASSERT_EQ(run.status, 0) << c.stated << "\n" << run.output;
        std::string taken = fs::canonical(dir_ + "/" + c.file).string();
        // This message shows that the picture was found by searching and not at the stated path.
        EXPECT_NE(run.output.find("taking "), std::string::npos) << c.stated << "\n" << run.output;
        ModelPtr m = ReadBack(dir_ + "/out/tri.qm1");
        ASSERT_TRUE(m) << c.stated;
        ASSERT_EQ(m->textureCount, 1) << c.stated;
        std::string copied = dir_ + "/out/" + m->textures[0].colorPath.narrow;
        EXPECT_TRUE(fs::exists(copied)) << c.stated << " → " << copied;
        // The copy keeps the name found on disk, not the one in the material: "maps/Paint.png"
        // ends up as paint.PNG.
        EXPECT_EQ(fs::path(copied).filename(), fs::path(taken).filename()) << c.stated;
    }
}

// --fit brings models of very different units to the same size; the summary gives the bounds.
TEST_F(Qm1ConvCli, FitScalesTheLargestSideToTheSize) {
    // The largest side of tiny is 0.002 along x, so the factor is 150 / 0.002 = 75000 and the
    // sides become 150, 75 and 37.5. For huge it is 8000 along y, so 150 / 8000 = 0.01875 turns
    // 4000, 8000 and 2000 into 75, 150 and 37.5.
    std::ofstream(dir_ + "/tiny.obj") << "v 0 0 0\nv 0.002 0 0\nv 0 0.001 0.0005\nf 1 2 3\n";
    std::ofstream(dir_ + "/huge.obj") << "v -4000 0 0\nv 0 8000 0\nv 0 0 2000\nf 1 2 3\n";
    const struct {
        const char* name;
        const char* bounds;
    } cases[] = {{"tiny", "bounds 150\u00d775\u00d737.5\n"}, {"huge", "bounds 75\u00d7150\u00d737.5\n"}};
    for (const auto& c : cases) {
        std::string out = dir_ + "/" + c.name + ".qm1";
        ToolRun run = Convert(dir_ + "/" + c.name + ".obj " + out + " --fit 150");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.bounds), std::string::npos) << run.output;
        ModelPtr m = ReadBack(out);
        ASSERT_TRUE(m);
        // The bounds start inside out, so the first position replaces both.
        Vector3 low{1e30f, 1e30f, 1e30f}, high{-1e30f, -1e30f, -1e30f};
        for (int f = 0; f < m->frameCount; ++f)
            for (int p = 0; p < m->frames[f].positionCount; ++p) {
                const Vector3& v = *Qm1Position(m->frames[f], p);
                low = {std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
                high = {std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z)};
            }
        // Measured from the written positions, apart from the printed summary; the tolerance
        // allows for float rounding.
        EXPECT_NEAR(std::max({high.x - low.x, high.y - low.y, high.z - low.z}), 150.0f, 1e-3f) << c.name;
    }
    // A size of zero, and --fit together with --scale, count as wrong usage, hence 2 and not 1.
    EXPECT_EQ(Convert(dir_ + "/tiny.obj " + dir_ + "/x.qm1 --fit 0").status, 2);
    EXPECT_EQ(Convert(dir_ + "/tiny.obj " + dir_ + "/x.qm1 --fit 10 --scale 2").status, 2);
}

}  // namespace
