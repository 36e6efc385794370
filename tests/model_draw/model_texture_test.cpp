// Model textures: which files a texture is read from, the white stand-in, how the images are
// prepared (normal maps from height maps, power-of-two sizes, the flip), when a texture counts
// as having alpha, and which failures fail the whole load.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ModelDrawFixture.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/image/QvBaseImage.h"

using namespace modeldraw;

namespace {

// ============================================================================================
// image files
// ============================================================================================
using Bytes = std::vector<uint8_t>;

// Copies the value in the host's byte order, which matches the little-endian BMP and DDS fields on
// a little-endian machine. Nothing checks the range: at + 4 must not exceed b.size().
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A w x h 32-bit BMP whose pixel (x, y), y from the top, is argbAt(x, y) as 0xAARRGGBB.
Bytes Bmp32(int w, int h, const std::function<uint32_t(int, int)>& argbAt) {
    // The pixel data starts at 54, after the 14-byte file header and the 40-byte info header. Four
    // bytes per pixel keep each row a multiple of four, so no row padding is needed. Fields not
    // set below stay zero, which includes the compression field (uncompressed).
    Bytes file(54 + static_cast<size_t>(w) * h * 4, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, static_cast<uint32_t>(file.size()));
    Put32(file, 10, 54);
    Put32(file, 14, 40);
    Put32(file, 18, static_cast<uint32_t>(w));
    Put32(file, 22, static_cast<uint32_t>(h));
    file[26] = 1;
    file[28] = 32;
    // A positive height means the rows are stored bottom-up, so file row y holds picture row h - 1
    // - y. With h = 4 the first row in the file is argbAt(x, 3).
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) Put32(file, 54 + (static_cast<size_t>(y) * w + x) * 4, argbAt(x, h - 1 - y));
    return file;
}

// A 4 x 4 DDS of one block in `fourCC` (DXT1: 8 bytes, others 16), all zero.
Bytes Dds4x4(const char* fourCC) {
    // One block covers all 4 x 4 pixels, so the file is 128 + 8 = 136 bytes for DXT1 and 144 for
    // the other formats. In a zeroed DXT5 block the alpha endpoints are zero too, so its pixels
    // are fully clear.
    const bool bc1 = std::strcmp(fourCC, "DXT1") == 0;
    Bytes file(4 + 124 + (bc1 ? 8 : 16), 0);
    std::memcpy(&file[0], "DDS ", 4);
    Put32(file, 4, 124);
    // The header flags announce the caps, height, width and pixel format fields, which are the
    // ones filled in below.
    Put32(file, 8, 0x1007);
    Put32(file, 12, 4);     // height
    Put32(file, 16, 4);     // width
    Put32(file, 4 + 72, 32);
    Put32(file, 4 + 76, 4); // the pixel format is a four-character code
    std::memcpy(&file[4 + 80], fourCC, 4);
    Put32(file, 4 + 104, 0x1000);
    return file;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a caller loads it. A failed open or write is not reported here; it shows up
// later as a texture that cannot be read.
void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

// Binary mode keeps the bytes untranslated. A file that cannot be opened yields an empty vector.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A 24-bit BMP in memory (written through the fixture's writer and read back).
Bytes Bmp24(int w, int h, const std::function<uint32_t(int, int)>& colourAt) {
    // Each call overwrites the same scratch file in the working directory. The returned bytes are
    // a separate copy, so earlier results stay valid.
    WriteBmpPattern("scratch.bmp", w, h, colourAt);
    return ReadBytes("scratch.bmp");
}

// Packs the colour as 0xRRGGBB and drops alpha; a test that cares about alpha has to call
// ReadPixel itself. A failed read, such as a coordinate outside the image, is recorded as a test
// failure but does not stop the test.
uint32_t PixelAt(BASEIMAGE& image, int x, int y) {
    int r = 0, g = 0, b = 0, a = 0;
    EXPECT_EQ(ReadPixel(&image, x, y, &r, &g, &b, &a), 0) << x << "," << y;
    return static_cast<uint32_t>(r << 16 | g << 8 | b);
}

// ============================================================================================
// the fixture
// ============================================================================================
class ModelTextures : public ModelSystem {
protected:
    void TearDown() override {
        // Switched off before the base class cleans up, so that neither the clean-up nor a
        // following test runs in asynchronous mode, even if a test ended early.
        SetUseAsyncLoad(0);
        ModelSystem::TearDown();
    }
    // A folder of its own per case, so that no file of another case is found.
    std::string Folder(const std::string& name) {
        // The result of mkdir is ignored, so a name used twice in one test gives the same folder
        // with its old files still in it. That is why the loops number their folders.
        const std::string folder = m_folder + "/" + name;
        mkdir(folder.c_str(), 0700);
        return folder;
    }
    // An empty alpha path means that no alpha file is named. The loader may still pick up an alpha
    // file by its name, as the wood_a.bmp case shows.
    static qm1w::Texture Texture(const std::string& colour, const std::string& alpha = "", int flags = 0) {
        qm1w::Texture t;
        t.name = "wood";
        t.colorPath = colour;
        t.alphaPath = alpha;
        t.flags = flags;
        return t;
    }
    int LoadTextured(const qm1w::Texture& texture, const std::string& folder) {
        qm1w::Model m = TexturedModel(texture.colorPath.c_str());
        // TexturedModel only takes the colour path, so the whole texture entry is replaced to
        // bring in the alpha path and the flags. The model file goes into the same folder as the
        // images, because texture paths are looked up beside the model.
        m.textures[0] = texture;
        return Load(m, folder + "/model.qm1");
    }
    // The record is dereferenced without a check, so the handle must first be asserted valid. The
    // reference points into the loaded model's data and must not be used after DeleteModel.
    static const ModelTexture& TextureOf(int model) { return GetModelRecord(model)->base->textures[0]; }
    static std::pair<int, int> GraphSize(int graph) {
        // Starting from -1 means that a query which leaves the outputs untouched cannot pass for a
        // real size.
        int w = -1, h = -1;
        GetGraphSize(graph, &w, &h);
        return {w, h};
    }
    // Runs the image preparation on files in memory; the images are freed at the end of the test.
    int Prepare(const Bytes* colour, const Bytes* alpha, int heightMap, float scale, int flip) {
        // A null vector is passed on as a null pointer with size 0, meaning "no such file".
        // Results seen in these tests are 0 for success, -1 when there is no input at all and -2
        // when a file does not decode. After a success, call FreeImages before the next Prepare,
        // since both calls write to the same two members.
        return QM1CreateTextureColorBaseImage(colour ? colour->data() : nullptr,
                                              colour ? static_cast<int64_t>(colour->size()) : 0,
                                              alpha ? alpha->data() : nullptr,
                                              alpha ? static_cast<int64_t>(alpha->size()) : 0, heightMap, scale, flip,
                                              &m_colour, &m_alpha);
    }
    void FreeImages() {
        FreeBaseImage(&m_colour);
        FreeBaseImage(&m_alpha);
    }
    // Runs even when a failed ASSERT leaves the test body early. It comes after TearDown and often
    // after a test has already freed the images, so FreeBaseImage has to accept an image that is
    // already empty.
    ~ModelTextures() override { FreeImages(); }

    // Zero-initialised, so that the destructor can free them in tests that do not call Prepare.
    BASEIMAGE m_colour{}, m_alpha{};
};

// ============================================================================================
// where the files come from
// ============================================================================================
TEST_F(ModelTextures, FilesBesideTheModel) {
    const struct Case {
        const char* name;
        std::vector<const char*> onDisk;    // written as 4 x 4 images
        const char* alphaPath;
        bool replacement;
        int usesAlpha;
        int width, height;
        const char* logged;                 // a line the load logs, or null
    } cases[] = {
        {"wood.bin for a missing wood.bmp", {"wood.bin"}, "", false, 0, 4, 4, nullptr},
        {"neither: the white 8 x 8 stand-in", {}, "", true, 0, 8, 8, nullptr},
        {"wood_a.bmp without an alpha path", {"wood.bmp", "wood_a.bmp"}, "", false, 1, 4, 4, nullptr},
        {"no alpha file at all", {"wood.bmp"}, "", false, 0, 4, 4, nullptr},
        {"a named alpha file", {"wood.bmp", "mask.bmp"}, "mask.bmp", false, 1, 4, 4, nullptr},
        // The 8 x 8 stand-in takes the alpha's place, and the 4 x 4 colour is scaled to it.
        {"a named alpha file that is missing", {"wood.bmp"}, "mask.bmp", true, 1, 8, 8,
         "Load Texture Error : Alpha Channel Image : Read Error : "},
    };
    int round = 0;
    for (const Case& c : cases) {
        qvtest::LogCapture log;
        const std::string folder = Folder("files" + std::to_string(round++));
        // The content is a BMP whatever the extension, so wood.bin loads only because the loader
        // goes by content. The same picture serves as alpha file, and none of its channels is 255,
        // so it is not fully opaque.
        for (const char* file : c.onDisk) WriteBmp(folder + "/" + file, 200, 100, 50);
        const int model = LoadTextured(Texture("wood.bmp", c.alphaPath), folder);
        ASSERT_GE(model, 0) << c.name;
        const ModelTexture& texture = TextureOf(model);
        ASSERT_GE(texture.graph, 0) << c.name;
        EXPECT_EQ(texture.usedReplacement, c.replacement ? 1 : 0) << c.name;
        EXPECT_EQ(texture.usesAlpha, c.usesAlpha) << c.name;
        // The flag on the texture has to reach the mesh as well, since it decides whether the mesh
        // is treated as semi-transparent.
        EXPECT_EQ(IsMeshSemiTransparent(model, 0), c.usesAlpha) << c.name;
        EXPECT_EQ(GraphSize(texture.graph), std::make_pair(c.width, c.height)) << c.name;
        const std::string text = log.Text();
        if (c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << ": " << text;
            // The message must also name the missing file; for the mask case that is mask.bmp.
            EXPECT_NE(text.find(c.alphaPath), std::string::npos) << c.name << ": " << text;
        }
        EXPECT_EQ(text.find("Error 1"), std::string::npos) << c.name << ": " << text;
        DeleteModel(model);
    }
}

// The stand-in is an ordinary TGA file to the image loader: 8 x 8, every pixel opaque white.
TEST_F(ModelTextures, StandInDecodesToOpaqueWhite) {
    // No input at all gives -1, distinct from the -2 for input that does not decode.
    ASSERT_EQ(Prepare(nullptr, nullptr, 0, 1, 0), -1) << "nothing to decode";
    const std::string folder = Folder("stand-in");
    const int model = LoadTextured(Texture("gone.png"), folder);
    ASSERT_GE(model, 0);
    ASSERT_EQ(TextureOf(model).usedReplacement, 1);
    const GraphRecord* graph = LookUpGraph(TextureOf(model).graph);
    ASSERT_NE(graph, nullptr);
    // The graph keeps its source image for restoring, so the decoded pixels can be checked here
    // without reading the texture back from the device.
    const GraphRestoreInfo* source = graph->restoreInfo;
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source->hasImage);
    // Copied out of the const record because ReadPixel is given a mutable pointer. The copy is not
    // freed: the image still belongs to the graph.
    BASEIMAGE image = source->image;
    ASSERT_EQ(image.width, 8);
    ASSERT_EQ(image.height, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int r, g, b, a;
            // ReadPixel is called directly because PixelAt would hide the alpha value.
            ASSERT_EQ(ReadPixel(&image, x, y, &r, &g, &b, &a), 0);
            EXPECT_TRUE(r == 255 && g == 255 && b == 255 && a == 255) << x << "," << y;
        }
}

// ============================================================================================
// preparing the images
// ============================================================================================
TEST_F(ModelTextures, SizesBecomePowersOfTwoWithinHalfTheDevicesLargestTexture) {
    const int deviceMaximum = g_D3D11.maxTextureSize;
    const struct {
        // The usable limit is half of maximum. With 4096 it is 2048, so 300 x 200 rounds up to 512
        // x 256; with 512 it is 256, so the width of 300 is cut to 256 while 200 still rounds up
        // to 256. Sizes that are already powers of two stay, and 5 x 3 becomes 8 x 4.
        int maximum, width, height, expectedWidth, expectedHeight;
    } cases[] = {
        {4096, 300, 200, 512, 256},
        {512, 300, 200, 256, 256},
        {4096, 64, 32, 64, 32},
        {4096, 5, 3, 8, 4},
    };
    // Left half red, right half blue: nearest-texel scaling keeps the colours exact.
    auto halves = [](int w) { return [w](int x, int) { return x < w / 2 ? 0xFF0000u : 0x0000FFu; }; };
    int round = 0;
    for (const auto& c : cases) {
        // Set before both the load and the direct Prepare call below, because the limit has to
        // apply to each of them.
        g_D3D11.maxTextureSize = c.maximum;
        const std::string folder = Folder("size" + std::to_string(round++));
        WriteBmpPattern(folder + "/wood.bmp", c.width, c.height, halves(c.width));
        const int model = LoadTextured(Texture("wood.bmp"), folder);
        // A failed load becomes the size -1 x -1, so it is reported as a mismatch and TextureOf is
        // not called on an invalid handle.
        const auto size = model >= 0 ? GraphSize(TextureOf(model).graph) : std::make_pair(-1, -1);
        EXPECT_EQ(size, std::make_pair(c.expectedWidth, c.expectedHeight)) << c.width << " x " << c.height;

        const Bytes file = Bmp24(c.width, c.height, halves(c.width));
        ASSERT_EQ(Prepare(&file, nullptr, 0, 1, 0), 0);
        EXPECT_EQ(m_colour.width, c.expectedWidth);
        // Opposite corners lie in different halves, so they show that the whole picture was scaled
        // and not cropped. For width 5 the halves are columns 0-1 red and 2-4 blue.
        EXPECT_EQ(PixelAt(m_colour, 0, 0), 0xFF0000u);
        EXPECT_EQ(PixelAt(m_colour, m_colour.width - 1, m_colour.height - 1), 0x0000FFu);
        FreeImages();
        if (model >= 0) DeleteModel(model);
    }
    // The device limit is global state, so the real value is put back for the tests that follow.
    g_D3D11.maxTextureSize = deviceMaximum;
}

// Normal = normalise(-t s, -u s, s^2) with t and u the height steps to the right and down
// (wrapping), stored as (n + 1) x 127.5.
TEST_F(ModelTextures, GreyHeightMapsBecomeNormalMaps) {
    const struct {
        const char* name;
        // Heights count as fractions of 255, so a step from 0 to 255 is 1. For "across" at x = 0
        // the red part is (-0.7071 + 1) x 127.5 = 37.3, cut to 37 = 0x25, and blue is 1.7071 x
        // 127.5 = 217.7, cut to 0xD9. A zero component gives 127.5, cut to 0x7F. At scale 2 red is
        // (-0.4472 + 1) x 127.5 = 70.5, cut to 0x46.
        uint8_t heights[2][2];      // [y][x]
        float scale;
        uint32_t expected[2][2];
    } cases[] = {
        {"flat", {{90, 90}, {90, 90}}, 1, {{0x7F7FFF, 0x7F7FFF}, {0x7F7FFF, 0x7F7FFF}}},
        // Rising to the right: (-1, 0, 1)/sqrt 2 at x = 0, and the wrap back down at x = 1.
        {"across", {{0, 255}, {0, 255}}, 1, {{0x257FD9, 0xD97FD9}, {0x257FD9, 0xD97FD9}}},
        {"down", {{0, 0}, {255, 255}}, 1, {{0x7F25D9, 0x7F25D9}, {0x7FD9D9, 0x7FD9D9}}},
        // Scale 2: (-2, 0, 4)/sqrt 20.
        {"across, scale 2", {{0, 255}, {0, 255}}, 2, {{0x467FF1, 0xB87FF1}, {0x467FF1, 0xB87FF1}}},
    };
    for (const auto& c : cases) {
        // Multiplying by 0x010101 repeats the height in red, green and blue, which makes the pixel
        // grey: 90 becomes 0x5A5A5A. A 2 x 2 image is already a power of two, so no scaling
        // disturbs the heights.
        const Bytes file = Bmp24(2, 2, [&](int x, int y) { return c.heights[y][x] * 0x010101u; });
        ASSERT_EQ(Prepare(&file, nullptr, 1, c.scale, 0), 0) << c.name;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                EXPECT_EQ(PixelAt(m_colour, x, y), c.expected[y][x]) << c.name << " at " << x << "," << y << std::hex;
        EXPECT_EQ(m_colour.format.alphaMask, 0u) << "a normal map has no alpha";
        FreeImages();
    }
    // One coloured pixel: the image is no height map and stays as it is.
    const Bytes coloured = Bmp24(2, 2, [](int x, int y) { return x == 1 && y == 1 ? 0x102030u : 0x808080u; });
    // The height map flag is set here too, so only the one coloured pixel at (1, 1) prevents the
    // conversion.
    ASSERT_EQ(Prepare(&coloured, nullptr, 1, 1, 0), 0);
    EXPECT_EQ(PixelAt(m_colour, 0, 0), 0x808080u);
    EXPECT_EQ(PixelAt(m_colour, 1, 1), 0x102030u);
}

TEST_F(ModelTextures, FlipTurnsBothImagesUpsideDown) {
    // Each row gets its own colour: 0x40, 0x80, 0xC0 and 0x100. The last one carries into green,
    // which does no harm because the rows only have to differ.
    const Bytes colour = Bmp24(2, 4, [](int, int y) { return 0x000040u * (y + 1); });
    // Only the top row is white, so an alpha image flipped differently from the colour would be
    // noticed.
    const Bytes alpha = Bmp24(2, 4, [](int, int y) { return y == 0 ? 0xFFFFFFu : 0u; });
    for (int flip : {0, 1}) {
        ASSERT_EQ(Prepare(&colour, &alpha, 0, 1, flip), 0);
        for (int y = 0; y < 4; ++y) {
            // With the flip, row 0 shows source row 3 (0x000100) and the white alpha row ends up
            // in row 3.
            const int source = flip ? 3 - y : y;
            EXPECT_EQ(PixelAt(m_colour, 1, y), 0x000040u * (source + 1)) << "flip " << flip << " row " << y;
            EXPECT_EQ(PixelAt(m_alpha, 1, y), source == 0 ? 0xFFFFFFu : 0u) << "flip " << flip << " row " << y;
        }
        FreeImages();
    }
}

// Without a colour file the colour is white over the alpha image; the smaller image is
// scaled to the larger; files that do not decode are numbered errors of their own kind.
TEST_F(ModelTextures, ColourAndAlphaPairs) {
    const Bytes small = Bmp24(4, 4, [](int, int) { return 0x808080u; });
    const Bytes large = Bmp24(8, 8, [](int, int) { return 0x204060u; });
    const Bytes junk = {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'};

    // With no colour file the size is taken from the alpha image, and the colour is white rather
    // than the alpha image's grey 0x808080.
    ASSERT_EQ(Prepare(nullptr, &small, 0, 1, 0), 0);
    EXPECT_EQ(m_colour.width, 4);
    EXPECT_EQ(m_colour.height, 4);
    EXPECT_EQ(PixelAt(m_colour, 3, 3), 0xFFFFFFu);
    FreeImages();

    // Both orders are tried, because the 4 x 4 image must grow to 8 x 8 whether it is the colour
    // or the alpha.
    for (bool colourSmaller : {false, true}) {
        ASSERT_EQ(Prepare(colourSmaller ? &small : &large, colourSmaller ? &large : &small, 0, 1, 0), 0);
        EXPECT_EQ(m_colour.width, 8);
        EXPECT_EQ(m_alpha.width, 8);
        EXPECT_EQ(m_alpha.height, 8);
        FreeImages();
    }

    // Error 1 stands for the colour file and Error 2 for the alpha file. The second case fails
    // after the colour has decoded, so it also checks that the finished colour image is released.
    // The third shows that a good alpha file does not rescue a bad colour.
    const struct {
        const Bytes* colour;
        const Bytes* alpha;
        const char* logged;
    } errors[] = {
        {&junk, nullptr, "QM1CreateTextureColorBaseImage : Error 1"},
        {&small, &junk, "QM1CreateTextureColorBaseImage : Error 2"},
        {&junk, &small, "QM1CreateTextureColorBaseImage : Error 1"},
    };
    for (const auto& e : errors) {
        qvtest::LogCapture log;
        EXPECT_EQ(Prepare(e.colour, e.alpha, 0, 1, 0), -2) << e.logged;
        EXPECT_EQ(m_colour.pixels, nullptr) << "nothing is left allocated";
        EXPECT_EQ(m_alpha.pixels, nullptr);
        EXPECT_NE(log.Text().find(e.logged), std::string::npos) << log.Text();
    }
}

// ============================================================================================
// alpha
// ============================================================================================
TEST_F(ModelTextures, WhenATextureUsesAlpha) {
    // Even columns are opaque and odd columns have alpha a, so with a = 0xFF the image has an
    // alpha channel that is opaque throughout. The cases show that having the channel is not
    // enough: some pixel must be less than opaque.
    auto alpha = [](uint32_t a) { return [a](int x, int) { return (x % 2 ? a : 0xFFu) << 24 | 0x336699u; }; };
    const struct {
        const char* name;
        Bytes file;
        const char* extension;
        int flags;
        int usesAlpha;
    } cases[] = {
        {"24-bit: no alpha channel", Bmp24(4, 4, [](int, int) { return 0x336699u; }), "bmp", 0, 0},
        {"32-bit, all opaque", Bmp32(4, 4, alpha(0xFF)), "bmp", 0, 0},
        {"32-bit, opaque and clear", Bmp32(4, 4, alpha(0x00)), "bmp", 0, 1},
        {"32-bit, partly clear", Bmp32(4, 4, alpha(0x80)), "bmp", 0, 1},
        {"32-bit, alpha all zero", Bmp32(4, 4, [](int, int) { return 0x336699u; }), "bmp", 0, 1},
        {"32-bit, alpha all zero, read as opaque", Bmp32(4, 4, [](int, int) { return 0x336699u; }), "bmp",
         QM1_TEXTURE_OPAQUE_BMP, 0},
        {"BC1: never", Dds4x4("DXT1"), "dds", 0, 0},
        {"DXT5: always", Dds4x4("DXT5"), "dds", 0, 1},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string folder = Folder("alpha" + std::to_string(round++));
        const std::string name = std::string("wood.") + c.extension;
        WriteBytes(folder + "/" + name, c.file);
        const int model = LoadTextured(Texture(name, "", c.flags), folder);
        ASSERT_GE(model, 0) << c.name;
        EXPECT_EQ(TextureOf(model).usedReplacement, 0) << c.name;
        EXPECT_EQ(TextureOf(model).usesAlpha, c.usesAlpha) << c.name;
        DeleteModel(model);
    }
}

// The texture's opaque-BMP setting holds for its own decoding only: afterwards the switch is
// off again, whether the texture loaded or not.
TEST_F(ModelTextures, OpaqueBmpSwitchIsOffAfterTheTexture) {
    const Bytes zeroAlpha = Bmp32(2, 2, [](int, int) { return 0x336699u; });
    // Probes the switch by its effect: a 32-bit BMP with zero alpha is decoded directly, outside
    // any texture. If the switch is off the image keeps its alpha mask; if it is on the image is
    // read as opaque and the mask is 0.
    auto switchIsOff = [&] {
        BASEIMAGE image{};
        EXPECT_EQ(LoadBaseImage(nullptr, zeroAlpha.data(), static_cast<int64_t>(zeroAlpha.size()), 1, 0, 0, &image), 0);
        const bool off = image.format.alphaMask != 0;
        FreeBaseImage(&image);
        return off;
    };
    // Checked first, so that a switch left on by earlier code is not blamed on the loads below.
    ASSERT_TRUE(switchIsOff());
    const std::string good = Folder("switch-good"), bad = Folder("switch-bad");
    WriteBytes(good + "/wood.bmp", zeroAlpha);
    // The file has the BMP signature but ends after four bytes, so it can be opened and read, and
    // the failure comes in decoding. A missing file would take another path.
    WriteBytes(bad + "/wood.bmp", Bytes{'B', 'M', 0, 0});   // readable, but no image
    const int loaded = LoadTextured(Texture("wood.bmp", "", QM1_TEXTURE_OPAQUE_BMP), good);
    ASSERT_GE(loaded, 0);
    EXPECT_EQ(TextureOf(loaded).usesAlpha, 0) << "the switch was on while the texture decoded";
    EXPECT_TRUE(switchIsOff()) << "after a texture that loaded";

    // A file that does not decode costs the texture, not the model: the replacement is drawn.
    qvtest::LogCapture log;
    // The log capture starts after the good load, so the text examined below comes only from the
    // damaged texture and the probe after it.
    qm1w::Model m = TexturedModel("wood.bmp");
    m.textures[0] = Texture("wood.bmp", "", QM1_TEXTURE_OPAQUE_BMP);
    WriteModel(m, bad + "/model.qm1");
    const int damaged = LoadModelFile((bad + "/model.qm1").c_str());
    ASSERT_GE(damaged, 0) << "a damaged texture file does not fail the load";
    m_models.push_back(damaged);
    EXPECT_TRUE(switchIsOff()) << "after a texture that failed to decode";
    EXPECT_EQ(TextureOf(damaged).usedReplacement, 1);
    EXPECT_EQ(GraphSize(TextureOf(damaged).graph), std::make_pair(8, 8));
    const std::string text = log.Text();
    // Both lines are required: the decoder's numbered error, and the notice that wood.bmp could
    // not be read as an image and is drawn with the white replacement.
    for (const char* line : {"QM1CreateTextureColorBaseImage : Error 1",
                             "Load Texture : wood.bmp を画像として読めなかったため、白い代替テクスチャで描画します"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // This is the message for failing to create the texture's BASEIMAGE. It must not appear,
    // because the replacement takes over.
    EXPECT_EQ(text.find("Load Texture Error : テクスチャ用の BASEIMAGE の作成に失敗しました"), std::string::npos) << text;
}

// ============================================================================================
// on a loading thread
// ============================================================================================
TEST_F(ModelTextures, AsynchronousLoadPreparesTexturesTheSameWay) {
    const std::string folder = Folder("async");
    // The size is not a power of two and an alpha file is found by name, so scaling, alpha lookup
    // and matching the alpha's size to the colour all have to happen on the loading thread.
    WriteBmpPattern(folder + "/wood.bmp", 300, 200, [](int x, int) { return x < 150 ? 0xC83C1Eu : 0x1E3CC8u; });
    WriteBmp(folder + "/wood_a.bmp", 128, 128, 128);
    const std::string path = WriteModel(TexturedModel("wood.bmp"), folder + "/model.qm1");
    const int atOnce = LoadModelFile(path.c_str());
    ASSERT_GE(atOnce, 0);
    m_models.push_back(atOnce);
    // The frame drawn from the synchronous load is the reference for the asynchronous one.
    const std::vector<uint32_t> expected = DrawAndRead({atOnce});

    // The switch is on only around this one load, so that the drawing and checks afterwards run in
    // the normal mode.
    SetUseAsyncLoad(1);
    const int model = LoadModelFile(path.c_str());
    SetUseAsyncLoad(0);
    ASSERT_GE(model, 0);
    m_models.push_back(model);
    // The handle is returned before the load has finished. The record and its textures may be read
    // only after this wait, which returns 0 when the load succeeded.
    ASSERT_EQ(WaitHandleAsyncLoad(model), 0);
    ASSERT_NE(GetModelRecord(model), nullptr);
    const ModelTexture& texture = TextureOf(model);
    ASSERT_NE(LookUpGraph(texture.graph), nullptr);
    EXPECT_EQ(GraphSize(texture.graph), std::make_pair(512, 256));
    EXPECT_EQ(texture.usesAlpha, 1) << "wood_a.bmp was found";
    // Compares every pixel read back, so a difference in scaling, alpha or colour between the two
    // ways of loading shows up here.
    EXPECT_EQ(DrawAndRead({model}), expected);
}

}  // namespace
