// Graph handles, draw settings and 2D drawing, checked through pixels read back from drawable
// graphs and against the blend formulas written out independently below.
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/window/QvWindow.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Channels are ints so that -1 can stand for "no pixel expected" and sums cannot wrap. Four ints
// have no padding between them, which lets the tests compare pixels with memcmp.
struct Rgba {
    int r, g, b, a;
};

// A width x height ARGB8 base image filled by `pixel(x, y)`.
BASEIMAGE MakeImage(int width, int height, const std::function<Rgba(int, int)>& pixel, bool opaque = false) {
    BASEIMAGE image{};
    EXPECT_EQ(opaque ? CreateXRGB8Image(width, height, &image) : CreateARGB8Image(width, height, &image), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgba c = pixel(x, y);
            WritePixel(&image, x, y, c.r, c.g, c.b, c.a);
        }
    return image;
}

// The base image is freed before the graph is used, so the graph has to hold its own pixels. The
// caller checks the result for -1 where it matters; TearDown deletes graphs that a test leaves.
int GraphOf(int width, int height, const std::function<Rgba(int, int)>& pixel, bool opaque = false) {
    BASEIMAGE image = MakeImage(width, height, pixel, opaque);
    int graph = CreateGraphFromBaseImage(&image, nullptr);
    FreeBaseImage(&image);
    return graph;
}

// Pixels of a drawable graph (R8G8B8A8), after drawing out the batch.
std::vector<Rgba> ReadGraph(int graph) {
    // Waiting draws have to reach the texture before it is read, so tests can call this straight
    // after drawing.
    FlushStandardVertices(-1);
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(GetGraphRenderTarget(graph, &texture, nullptr, nullptr), 0);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // The size comes from the texture itself, at 4 bytes per texel; graphs in other formats are
    // read with ReadTexels below.
    std::vector<uint32_t> raw(desc.Width * desc.Height);
    EXPECT_EQ(QvD3D11ReadSubresource(texture, 0, raw.data(), raw.size() * 4, desc.Width * 4), S_OK);
    std::vector<Rgba> pixels;
    for (uint32_t v : raw)
        pixels.push_back(Rgba{static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v >> 16 & 0xFF),
                              static_cast<int>(v >> 24)});
    return pixels;
}

// Encodes an 8-bit RGBA picture into memory, so tests can choose whether the bytes go to a file,
// an archive or a memory load.
Bytes EncodePng(int width, int height, const std::function<Rgba(int, int)>& pixel) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands `out` back through png_get_io_ptr, and the callback appends whatever piece it
    // is given. The address has to stay good until png_write_end returns.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One buffer is reused for the rows; libpng has taken what it needs when png_write_row
    // returns.
    std::vector<uint8_t> row(width * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgba c = pixel(x, y);
            row[x * 4] = static_cast<uint8_t>(c.r);
            row[x * 4 + 1] = static_cast<uint8_t>(c.g);
            row[x * 4 + 2] = static_cast<uint8_t>(c.b);
            row[x * 4 + 3] = static_cast<uint8_t>(c.a);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Binary mode matters on Windows, where a text stream would change line-feed bytes inside the
// picture. Files go into the working directory, and a file of the same name is replaced.
void WriteBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// An opaque picture whose neighbouring pixels differ, so tests can tell where a pixel came from:
// (3, 4) is (120, 240, 73).
Rgba Checker(int x, int y) { return Rgba{(x * 40) % 256, (y * 60) % 256, (x * 7 + y * 13) % 256, 255}; }

class Graphs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The window mode is set before the engine starts; the tests of this suite then share that
        // one engine.
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
    }
    static void TearDownTestSuite() { ShutdownEngine(); }
    void SetUp() override {
        // The engine outlives a single test, so each test begins by undoing what an earlier one
        // may have set: the draw target, the draw settings and the creation settings for graphs.
        SelectDrawTarget(SCREEN_BACK);
        ResetDrawSettings();
        SetGraphMaxTextureSize(0);
        SetGraphMipLevels(0);
        SetGraphColourBits(0);
    }
    void TearDown() override {
        // These settings shape graphs made later, so they are cleared here too, for tests that
        // stop before their own reset. The back screen is selected before the graphs go, so the
        // draw target is not one of them.
        SetUseAsyncLoad(0);
        SetGraphCubeMap(0);
        SetGraphChannelFormat(0, 0, 0);
        SetDrawableGraphChannelFormat(0, 0, 0);
        SelectDrawTarget(SCREEN_BACK);
        ReleaseAllGraphs();
    }
    // A drawable w x h target with alpha, cleared to `background`, selected for drawing.
    int Target(int w, int h, Rgba background = {0, 0, 0, 0}) {
        // The target stays selected, so the caller can draw at once. With the default background
        // an untouched pixel reads back as (0, 0, 0, 0).
        int target = MakeScreen(w, h, 1);
        EXPECT_NE(target, -1);
        EXPECT_EQ(FillGraph(target, background.r, background.g, background.b, background.a), 0);
        EXPECT_EQ(SelectDrawTarget(target), 0);
        return target;
    }
    // The pixels a graph shows when drawn alone at its own size onto a cleared target.
    std::vector<Rgba> Drawn(int graph) {
        int width = 0, height = 0;
        EXPECT_EQ(GetGraphSize(graph, &width, &height), 0);
        int target = Target(width, height);
        // The last argument, 0, draws the graph without transparency, so its colours arrive as
        // stored.
        EXPECT_EQ(DrawGraphAt(0, 0, graph, 0), 0);
        std::vector<Rgba> pixels = ReadGraph(target);
        // Deleting the selected target leaves the front screen selected. A test that goes on
        // drawing into a target of its own has to select it again after calling this.
        ReleaseGraph(target);
        return pixels;
    }
};

// The sizes are compared first, since memcmp is told the length of the first vector and would
// otherwise read past a shorter second one.
bool SamePixels(const std::vector<Rgba>& a, const std::vector<Rgba>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Rgba)) == 0;
}

// ============================================================================================
// sizes and formats
// ============================================================================================
TEST(GraphSizes, MipLevelsAndTextureTiles) {
    int w = 0, h = 0;
    EXPECT_EQ(MipLevelSize(5, 3, 2, &w, &h), 0);
    // Both sizes are packed into one number. Each level halves a side and stops at 1: 5 x 3
    // becomes 2 x 1 and then 1 x 1, hence 101; 64 x 16 at level 3 is 8 x 2, hence 802.
    EXPECT_EQ(w * 100 + h, 101);
    EXPECT_EQ(MipLevelSize(64, 16, 3, &w, &h), 0);
    EXPECT_EQ(w * 100 + h, 802);
    EXPECT_EQ(MipLevelSize(0, 3, 0, &w, &h), -1);
    EXPECT_EQ(MipLevelSize(4, 4, -1, &w, &h), -1);

    // A length to cover, the largest texture side, whether the image is made of blocks, and the
    // texture sides expected to cover it.
    struct Case {
        int length, maximum, block;
        std::vector<int> sizes;
    };
    // A length over the maximum is cut: 20000 takes one texture of 16384, and the remaining 3616
    // goes into 4096, the next power of two. A length that fits one texture keeps its own size,
    // and a length of 0 needs no texture.
    const Case cases[] = {
        {300, 16384, 0, {300}},          // no power-of-two padding
        {20000, 16384, 0, {16384, 4096}},
        {6, 4096, 1, {8}},              // block images round up to whole blocks
        {0, 16384, 0, {}},
    };
    for (const Case& c : cases) {
        int sizes[64];
        int n = SplitTextureSizes(c.length, c.maximum, c.block, sizes, 64);
        // Just the first n entries are compared, so an empty result matches an empty list and the
        // unset rest of the array is not read.
        EXPECT_EQ(std::vector<int>(sizes, sizes + n), c.sizes) << c.length;
    }
}

TEST(GraphSizes, FormatIndexFromDescription) {
    struct Case {
        const char* name;
        FormatDescription desc;
        int index;
    };
    // Builds a description from the few values that matter to a case. The defaults describe a
    // graph that is not drawable, not block-compressed, and has no special channel layout.
    auto d = [](int alpha, int alphaTest, int bits, int drawable = 0, int block = 0, int channels = 0, int fp = 0,
                int channelBits = 0) {
        FormatDescription f{};
        f.hardware = 1;
        f.alpha = static_cast<uint8_t>(alpha);
        f.alphaTest = static_cast<uint8_t>(alphaTest);
        f.colourBits = static_cast<uint8_t>(bits);
        f.drawable = static_cast<uint8_t>(drawable);
        f.blockKind = static_cast<uint8_t>(block);
        f.channels = static_cast<uint8_t>(channels);
        f.floatingPoint = static_cast<uint8_t>(fp);
        f.channelBits = static_cast<uint8_t>(channelBits);
        return f;
    };
    const Case cases[] = {
        {"16-bit opaque", d(0, 0, 16), 6},        {"32-bit alpha", d(1, 0, 32), 9},
        {"16-bit alpha test", d(0, 1, 16), 10},   {"DXT5", d(1, 0, 32, 0, 5), 16},
        {"8-bit palette alpha", d(1, 0, 8), 3},   {"drawable 32", d(0, 0, 32, 1), 36},
        {"drawable alpha", d(1, 0, 32, 1), 37},   {"drawable float 32", d(0, 0, 32, 1, 0, 0, 1, 32), 40},
        {"one-channel float 32", d(0, 0, 32, 0, 0, 1, 1, 32), 30},
        {"two-channel drawable 8", d(0, 0, 16, 1, 0, 2, 0, 8), 45},
    };
    // The index is a plain number that other code looks formats up by, so a change in numbering
    // shows up here by name.
    for (const Case& c : cases) EXPECT_EQ(FormatIndexOfDescription(c.desc), c.index) << c.name;
}

// ============================================================================================
// creation, deletion, bad input
// ============================================================================================
TEST_F(Graphs, CreationRefusesBadSizesAndHandles) {
    EXPECT_EQ(MakeGraph(0, 10), -1);
    EXPECT_EQ(MakeGraph(10, -1), -1);
    EXPECT_EQ(MakeScreen(20000, 16, 0), -1);   // a drawable graph must fit one texture
    EXPECT_EQ(CreateGraphFromBaseImage(nullptr, nullptr), -1);
    EXPECT_EQ(LoadGraph(u"no such file.png"), -1);
    // A file that exists but holds 64 equal bytes gets past opening and fails in the decoders,
    // unlike the missing file above.
    WriteBytes("not an image.bin", Bytes(64, 7));
    EXPECT_EQ(LoadGraph(u"not an image.bin"), -1);   // offered to movies, which refuse it

    int graph = MakeGraph(8, 8);
    ASSERT_NE(graph, -1);
    // The handle is kept after the release on purpose, so that the loop can check a handle that
    // used to be good beside numbers that were not made here.
    ASSERT_EQ(ReleaseGraph(graph), 0);
    for (int bad : {graph, -1, 0, 12345}) {
        EXPECT_EQ(DrawGraphAt(0, 0, bad, 1), -1) << bad;
        EXPECT_EQ(DrawGraphStretched(0, 0, 4, 4, bad, 1), -1) << bad;
        // The null outputs are allowed for a good graph, so -1 here comes from the handle and not
        // from the missing pointers.
        EXPECT_EQ(GetGraphSize(bad, nullptr, nullptr), -1) << bad;
        EXPECT_EQ(FillGraph(bad, 1, 2, 3, 4), -1) << bad;
        EXPECT_EQ(SelectDrawTarget(bad), -1) << bad;
    }
    // The handle is good this time; what is refused is its kind.
    int plain = MakeGraph(8, 8);
    EXPECT_EQ(SelectDrawTarget(plain), -1);   // not drawable
}

TEST_F(Graphs, LargeImagesSplitIntoTilesAndMipChains) {
    SetGraphMaxTextureSize(16);
    int graph = GraphOf(40, 10, Checker);
    ASSERT_NE(graph, -1);
    SharedImage* shared = LookUpGraph(graph)->sharedImage;
    // 40 columns with textures of at most 16 need 16 + 16 + 8, so three tiles. The last uses 8
    // columns of a texture 16 wide, which is why used and texture width are kept apart.
    ASSERT_EQ(shared->tileCount, 3);
    EXPECT_EQ(shared->tiles[2].textureWidth, 16);
    EXPECT_EQ(shared->tiles[2].usedWidth, 8);
    // One draw rectangle for each tile.
    EXPECT_EQ(LookUpGraph(graph)->drawInfoCount, 3);

    // Drawn at its own size the tiles meet without a seam.
    SetGraphMaxTextureSize(0);
    // The size limit had to be lifted before this call: a drawable graph must fit one texture, and
    // 48 columns do not fit 16.
    int target = Target(48, 12);
    EXPECT_EQ(DrawGraphAt(2, 1, graph, 0), 0);
    std::vector<Rgba> pixels = ReadGraph(target);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 40; ++x) {
            // The graph was drawn at (2, 1), so its pixel (x, y) is read at (x + 2, y + 1). The
            // columns around 16 and 32 are where a seam would show.
            Rgba want = Checker(x, y), got = pixels[(y + 1) * 48 + x + 2];
            // Red, green and blue are packed into one number so that a single assertion covers
            // them; alpha is not compared.
            ASSERT_EQ(got.r * 65536 + got.g * 256 + got.b, want.r * 65536 + want.g * 256 + want.b) << x << "," << y;
        }

    SetGraphMipLevels(-1);
    int mipped = GraphOf(300, 200, Checker);
    ASSERT_NE(mipped, -1);
    // -1 asks for the full chain. The longer side sets its length: 300, 150, 75, 37, 18, 9, 4, 2,
    // 1 are nine levels.
    EXPECT_EQ(LookUpGraph(mipped)->sharedImage->mipLevels, 9);
    EXPECT_EQ(LookUpGraph(mipped)->sharedImage->tileCount, 1);
}

TEST_F(Graphs, DeletionKeepsSharedPixelsAndNotifies) {
    int source = GraphOf(8, 8, Checker);
    // The part has a handle of its own but shares the source's pixels, which therefore have to
    // outlast the source's handle.
    int part = MakeSubGraph(2, 2, 4, 4, source);
    ASSERT_NE(part, -1);
    // 6 + 4 = 10 runs past the 8 pixels of the source.
    EXPECT_EQ(MakeSubGraph(6, 6, 4, 4, source), -1);   // outside the source
    int deleted = 0;
    // Deleting the graph writes 1 through this pointer, so the variable has to live as long as the
    // graph or be withdrawn first.
    SetGraphDeletedNotify(source, &deleted);
    ASSERT_EQ(ReleaseGraph(source), 0);
    EXPECT_EQ(deleted, 1);

    int target = Target(4, 4);
    ASSERT_EQ(DrawGraphAt(0, 0, part, 0), 0);
    std::vector<Rgba> pixels = ReadGraph(target);
    // The part starts at (2, 2), so its pixel (1, 2) is the source's pixel (3, 4).
    Rgba want = Checker(3, 4);
    EXPECT_EQ(pixels[2 * 4 + 1].r, want.r);
    EXPECT_EQ(pixels[2 * 4 + 1].g, want.g);

    // Deleting the draw target falls back to the front screen.
    ReleaseGraph(target);
    EXPECT_EQ(GetDrawTarget(), SCREEN_FRONT);
}

TEST_F(Graphs, GraphIsNotDrawnOntoItself) {
    int target = Target(8, 8);
    EXPECT_EQ(DrawGraphAt(0, 0, target, 0), -1);
    // The view has a different handle but lies in the target's own texture. Comparing handles
    // would not catch it; the shared image has to be compared.
    int view = MakeSubGraph(0, 0, 4, 4, target);
    EXPECT_EQ(DrawGraphAt(0, 0, view, 0), -1);
}

TEST_F(Graphs, PngFromArchiveMatchesLooseFile) {
    // The alpha varies from 100 to 220, so a loader that lost or changed it would be noticed as
    // well as one that mixed up the colours.
    Bytes png = EncodePng(5, 3, [](int x, int y) { return Rgba{x * 50, y * 80, 200, 100 + x * 30}; });
    WriteBytes("loose.png", png);
    Bytes archive;
    std::string error;
    qvapack::PackEntry entry;
    // The path inside the archive. LoadGraph then finds the picture as "PACK/pic.png", with the
    // archive's name taking the place of a folder.
    entry.path = "pic.png";
    entry.data = png;
    ASSERT_TRUE(qvapack::BuildArchive({entry}, qvapack::PackOptions{}, &archive, &error)) << error;
    WriteBytes("PACK.qva", archive);

    int loose = LoadGraph(u"loose.png"), packed = LoadGraph(u"PACK/pic.png"), memory = LoadGraphFromMemory(png.data(), png.size());
    ASSERT_NE(loose, -1);
    ASSERT_NE(packed, -1);
    ASSERT_NE(memory, -1);
    std::vector<std::vector<Rgba>> pictures;
    for (int graph : {loose, packed, memory}) {
        int target = Target(5, 3);
        DrawGraphAt(0, 0, graph, 0);
        pictures.push_back(ReadGraph(target));
    }
    // The loose file is the reference for the other two, compared with memcmp because any
    // difference at all is a failure.
    for (size_t i = 0; i < pictures[0].size(); ++i) {
        EXPECT_EQ(std::memcmp(&pictures[0][i], &pictures[1][i], sizeof(Rgba)), 0) << i;
        EXPECT_EQ(std::memcmp(&pictures[0][i], &pictures[2][i], sizeof(Rgba)), 0) << i;
    }
    // Pixel 4 of the first row has red 4 * 50 = 200 and blue 200. This ties the three equal
    // pictures to the encoded one, since they could otherwise agree on a wrong picture.
    EXPECT_EQ(pictures[0][4].r, 200);
    EXPECT_EQ(pictures[0][4].b, 200);
}

// ============================================================================================
// exact positions
// ============================================================================================
TEST_F(Graphs, DrawsLandOnExactPixels) {
    const Rgba red{255, 0, 0, 255};
    int dot = GraphOf(1, 1, [&](int, int) { return red; });
    int grid = GraphOf(4, 4, [](int x, int y) { return Rgba{x * 60 + 10, y * 60 + 10, 0, 255}; });
    // A case is a draw call and a function giving the pixel expected at each position of the 12 x
    // 12 target.
    struct Case {
        const char* name;
        std::function<void()> draw;
        std::function<Rgba(int, int)> expected;   // {-1} where the background stays
    };
    const Rgba none{-1, -1, -1, -1};
    // The same formula as the graph's own pixels, so an expectation is written as the texel that
    // should land at a position.
    auto gridAt = [](int x, int y) { return Rgba{x * 60 + 10, y * 60 + 10, 0, 255}; };
    // Flips are worth tracing. "Stretched mirrored" goes from x = 6 back to 2, so pixel 5 shows
    // column 0 and pixel 2 shows column 3. "Part flipped" takes columns 1 and 2: pixel 7 shows 1 +
    // 8 - 7 = 2 and pixel 8 shows 1.
    const Case cases[] = {
        {"one pixel", [&] { DrawGraphAt(5, 3, dot, 0); },
         [&](int x, int y) { return x == 5 && y == 3 ? red : none; }},
        {"at point", [&] { DrawGraphAt(2, 1, grid, 0); },
         [&](int x, int y) { return x >= 2 && x < 6 && y >= 1 && y < 5 ? gridAt(x - 2, y - 1) : none; }},
        {"stretched x2", [&] { DrawGraphStretched(1, 1, 9, 9, grid, 0); },
         [&](int x, int y) { return x >= 1 && x < 9 && y >= 1 && y < 9 ? gridAt((x - 1) / 2, (y - 1) / 2) : none; }},
        {"stretched mirrored", [&] { DrawGraphStretched(6, 0, 2, 4, grid, 0); },
         [&](int x, int y) { return x >= 2 && x < 6 && y < 4 ? gridAt(5 - x, y) : none; }},
        {"part", [&] { DrawGraphPart(7, 7, 1, 2, 2, 2, grid, 0, 0, 0); },
         [&](int x, int y) { return x >= 7 && x < 9 && y >= 7 && y < 9 ? gridAt(x - 6, y - 5) : none; }},
        {"part flipped", [&] { DrawGraphPart(7, 7, 1, 2, 2, 2, grid, 0, 1, 1); },
         [&](int x, int y) { return x >= 7 && x < 9 && y >= 7 && y < 9 ? gridAt(1 + 8 - x, 2 + 8 - y) : none; }},
        {"part stretched", [&] { DrawGraphPartStretched(0, 0, 4, 4, 2, 2, 2, 2, grid, 0); },
         [&](int x, int y) { return x < 4 && y < 4 ? gridAt(2 + x / 2, 2 + y / 2) : none; }},
        {"clipped left", [&] { DrawGraphAt(-2, 0, grid, 0); },
         [&](int x, int y) { return x < 2 && y < 4 ? gridAt(x + 2, y) : none; }},
        {"quad axis-aligned", [&] { DrawGraphQuad(3, 3, 7, 3, 7, 7, 3, 7, grid, 0); },
         [&](int x, int y) { return x >= 3 && x < 7 && y >= 3 && y < 7 ? gridAt(x - 3, y - 3) : none; }},
    };
    for (const Case& c : cases) {
        // A fresh cleared target keeps what one case drew out of the next, and anything drawn
        // outside the expected rectangle shows.
        int target = Target(12, 12);
        c.draw();
        std::vector<Rgba> pixels = ReadGraph(target);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) {
                Rgba want = c.expected(x, y), got = pixels[y * 12 + x];
                // The marker for "background stays" becomes the transparent black that Target
                // clears to.
                if (want.r < 0) want = Rgba{0, 0, 0, 0};
                // No tolerance: at these sizes point sampling has to hit exact texels, and an
                // offset of half a pixel would give a neighbour's colour.
                ASSERT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
                    << c.name << " at " << x << "," << y << ": got " << got.r << "," << got.g << "," << got.b << ","
                    << got.a << " want " << want.r << "," << want.g << "," << want.b << "," << want.a;
            }
        ReleaseGraph(target);
    }
    // A part with no width is refused, and so is one that leaves the graph: 3 + 2 = 5 is past its
    // 4 columns.
    EXPECT_EQ(DrawGraphPartStretched(0, 0, 4, 4, 0, 0, 0, 2, grid, 0), -1);
    EXPECT_EQ(DrawGraphPartStretched(0, 0, 4, 4, 3, 3, 2, 2, grid, 0), -1);
}

TEST_F(Graphs, PartWithBilinearFilterStaysInsideItsRectangle) {
    // With one colour everywhere, blending between texels cannot be seen. What remains visible is
    // the area covered, which has to stay 3 x 3 although the filter reads neighbouring texels.
    int grid = GraphOf(8, 8, [](int, int) { return Rgba{255, 255, 255, 255}; });
    int target = Target(16, 16);
    SetDrawFilter(DRAWMODE_BILINEAR);
    DrawGraphPart(4, 4, 2, 2, 3, 3, grid, 0, 0, 0);
    std::vector<Rgba> pixels = ReadGraph(target);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            bool inside = x >= 4 && x < 7 && y >= 4 && y < 7;
            EXPECT_EQ(pixels[y * 16 + x].r, inside ? 255 : 0) << x << "," << y;
        }
}

// The corners are given in the wrong order and the brightness lowers red alone. Red becomes 200 *
// 128 / 255, about 100, while green and blue keep 100 and 50.
TEST_F(Graphs, FillBoxOrdersClampsAndUsesBrightness) {
    int target = Target(40, 48);
    SetBrightness(128, 255, 255);
    EXPECT_EQ(FillBox(30, 40, 10, 20, MakeColorValue(200, 100, 50)), 0);
    EXPECT_EQ(FillBox(5, 5, 5, 30, MakeColorValue(255, 255, 255)), 0);   // no width: nothing
    std::vector<Rgba> pixels = ReadGraph(target);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 40; ++x) {
            // The right and bottom edges are not part of the box: it covers columns 10 to 29 and
            // rows 20 to 39.
            bool inside = x >= 10 && x < 30 && y >= 20 && y < 40;
            const Rgba& p = pixels[y * 40 + x];
            if (inside)
                ASSERT_TRUE(p.r == 100 && p.g == 100 && p.b == 50 && p.a == 255) << x << "," << y;
            else
                ASSERT_EQ(p.r + p.g + p.b + p.a, 0) << x << "," << y;
        }
}

TEST_F(Graphs, FillGraphAndRectangles) {
    int target = MakeScreen(8, 8, 1);
    ASSERT_EQ(FillGraph(target, 10, 20, 30, 40), 0);
    // 6 + 4 = 10 exceeds the width of 8. A rectangle that does not fit is refused and not clipped.
    EXPECT_EQ(FillGraphRect(target, 6, 0, 4, 2, 1, 1, 1, 1), -1);   // past the right edge
    EXPECT_EQ(FillGraphRect(target, 0, 0, 0, 2, 1, 1, 1, 1), -1);
    SetBrightness(10, 10, 10);   // a fill is its colour, whatever the brightness
    // Colour values are clamped: 300 becomes 255 and -5 becomes 0, while 128 and the alpha of 77
    // pass unchanged.
    ASSERT_EQ(FillGraphRect(target, 2, 3, 4, 2, 300, 128, -5, 77), 0);
    std::vector<Rgba> pixels = ReadGraph(target);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
            const Rgba& p = pixels[y * 8 + x];
            Rgba want = inside ? Rgba{255, 128, 0, 77} : Rgba{10, 20, 30, 40};
            ASSERT_TRUE(p.r == want.r && p.g == want.g && p.b == want.b && p.a == want.a) << x << "," << y;
        }
    // Filling a drawable graph needs it as render target for a moment, yet the target selected
    // before the fill has to be back afterwards.
    EXPECT_EQ(GetDrawTarget(), SCREEN_BACK);   // the draw state came back

    // A plain graph is filled through a transfer.
    int plain = MakeGraph(4, 4);
    ASSERT_EQ(FillGraphRect(plain, 1, 1, 2, 2, 0, 255, 0, 255), 0);
    int view = Target(4, 4);
    // Drawing does use the brightness, so the 10 set above has to go before the filled graph is
    // drawn for checking.
    SetBrightness(255, 255, 255);
    DrawGraphAt(0, 0, plain, 0);
    pixels = ReadGraph(view);
    // Pixel (1, 1) is the first one inside the filled square, and (0, 0) lies just outside it.
    EXPECT_EQ(pixels[1 * 4 + 1].g, 255);
    EXPECT_EQ(pixels[0].g, 0);
}

// ============================================================================================
// blend modes and draw settings
// ============================================================================================
// What each blend mode writes, from its meaning: S source colour, A source alpha (texel alpha
// times the blend parameter), D and DA what the target held.
struct Blend {
    double r, g, b, a;
};
using BlendFormula = std::function<Blend(Blend s, double A, Blend d)>;

// Stands for what an 8-bit target does with a result outside its range. It is applied once, to the
// finished result.
double Clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
// Applies a function to the three colours and hands the alpha through, since the formulas treat
// alpha separately.
Blend Each(Blend s, const std::function<double(double)>& f) { return Blend{f(s.r), f(s.g), f(s.b), s.a}; }
// Scales the colour until its strongest channel is 1: (0.2, 0.4, 0.1) becomes (0.5, 1, 0.25).
// Black and greys become white, which also keeps the division away from zero.
Blend FullValue(Blend s) {
    double high = std::max(s.r, std::max(s.g, s.b)), low = std::min(s.r, std::min(s.g, s.b));
    if (high <= 0 || high == low) return Blend{1, 1, 1, s.a};
    return Blend{s.r / high, s.g / high, s.b / high, s.a};
}
// The source alpha is weighted by itself, just as the colours are, hence A * A. With A = 0.5 over
// an opaque target the alpha becomes 0.25 + 0.5 = 0.75.
Blend Over(Blend s, double A, Blend d) {   // s A + d (1 - A), alpha likewise
    return Blend{s.r * A + d.r * (1 - A), s.g * A + d.g * (1 - A), s.b * A + d.b * (1 - A), A * A + d.a * (1 - A)};
}
// The target keeps its full weight, so the sum may exceed 1.
Blend AddOf(Blend s, double A, Blend d) { return Blend{s.r * A + d.r, s.g * A + d.g, s.b * A + d.b, A * A + d.a}; }
// The colour already contains A, so the source enters with weight 1 and the alpha counts once.
// With A = 0.5 over an opaque target the alpha is 0.5 + 0.5 = 1, where Over gives 0.75.
Blend Premultiplied(Blend s, double A, Blend d, int op) {   // s already times A; op 1 add, -1 reverse subtract, 0 over
    if (op == 0) return Blend{s.r + d.r * (1 - A), s.g + d.g * (1 - A), s.b + d.b * (1 - A), A + d.a * (1 - A)};
    if (op == 1) return Blend{s.r + d.r, s.g + d.g, s.b + d.b, A + d.a};
    return Blend{d.r - s.r, d.g - s.g, d.b - s.b, d.a - A};
}

// The position in the table is the mode number, so a formula has to be inserted where its mode
// stands. The formulas are written from the meaning of the modes and share nothing with the
// engine's own blend settings.
const BlendFormula kBlendFormulas[kBlendModeCount] = {
    /* 0 none (alpha texture: blended) */ [](Blend s, double A, Blend d) { return Over(s, A, d); },
    /* 1 alpha */ [](Blend s, double A, Blend d) { return Over(s, A, d); },
    /* 2 add */ [](Blend s, double A, Blend d) { return AddOf(s, A, d); },
    /* 3 subtract */ [](Blend s, double A, Blend d) { return Blend{d.r - s.r * A, d.g - s.g * A, d.b - s.b * A, d.a - A * A}; },
    /* 4 multiply */ [](Blend s, double A, Blend d) { return Blend{d.r * s.r, d.g * s.g, d.b * s.b, d.a * A}; },
    /* 5 add (second form) */ [](Blend s, double A, Blend d) { return AddOf(s, A, d); },
    /* 6 copy */ [](Blend s, double A, Blend) { return Blend{s.r, s.g, s.b, A}; },
    /* 7 copy */ [](Blend s, double A, Blend) { return Blend{s.r, s.g, s.b, A}; },
    /* 8 keep destination */ [](Blend, double, Blend d) { return d; },
    /* 9 inverse destination */ [](Blend s, double A, Blend d) { return Blend{s.r * (1 - d.r), s.g * (1 - d.g), s.b * (1 - d.b), A * (1 - d.a)}; },
    /* 10 inverted source over */ [](Blend s, double A, Blend d) { return Over(Each(s, [](double v) { return 1 - v; }), A, d); },
    /* 11 multiply fading with alpha */ [](Blend s, double A, Blend d) {
        // Moves the factor from 1 towards the source colour as alpha grows: at A = 0 the target
        // keeps its colour, at A = 1 it is multiplied by s, and s = 0.2 with A = 0.5 gives 0.6.
        Blend m = Each(s, [&](double v) { return 1 + (v - 1) * A; });
        return Blend{d.r * m.r, d.g * m.g, d.b * m.b, d.a * A}; },
    /* 12 full value over */ [](Blend s, double A, Blend d) { return Over(FullValue(s), A, d); },
    /* 13 full value added */ [](Blend s, double A, Blend d) { return AddOf(FullValue(s), A, d); },
    /* 14 overwrite */ [](Blend s, double A, Blend) { return Blend{s.r, s.g, s.b, A}; },
    /* 15 premultiplied over */ [](Blend s, double A, Blend d) { return Premultiplied(s, A, d, 0); },
    /* 16 reverse subtract */ [](Blend s, double A, Blend d) { return Blend{d.r - s.r * A, d.g - s.g * A, d.b - s.b * A, d.a - A * A}; },
    /* 17 premultiplying over */ [](Blend s, double A, Blend d) { return Premultiplied(Each(s, [&](double v) { return v * A; }), A, d, 0); },
    /* 18 premultiplying add */ [](Blend s, double A, Blend d) { return Premultiplied(Each(s, [&](double v) { return v * A; }), A, d, 1); },
    /* 19 premultiplying subtract */ [](Blend s, double A, Blend d) { return Premultiplied(Each(s, [&](double v) { return v * A; }), A, d, -1); },
    /* 20 premultiplying inverted over */ [](Blend s, double A, Blend d) { return Premultiplied(Each(s, [&](double v) { return (1 - v) * A; }), A, d, 0); },
    /* 21 premultiplying full value over */ [](Blend s, double A, Blend d) { return Premultiplied(Each(FullValue(s), [&](double v) { return v * A; }), A, d, 0); },
    /* 22 premultiplying full value add */ [](Blend s, double A, Blend d) { return Premultiplied(Each(FullValue(s), [&](double v) { return v * A; }), A, d, 1); },
    /* 23 clear */ [](Blend, double, Blend) { return Blend{0, 0, 0, 0}; },
    /* 24 premultiplied over */ [](Blend s, double A, Blend d) { return Premultiplied(s, A, d, 0); },
    /* 25 add keeping alpha */ [](Blend s, double, Blend d) { return Blend{s.r + d.r, s.g + d.g, s.b + d.b, d.a}; },
    /* 26 destination-weighted */ [](Blend s, double A, Blend d) { return Blend{s.r * d.r + d.r * (1 - A), s.g * d.g + d.g * (1 - A), s.b * d.b + d.b * (1 - A), d.a}; },
    /* 27 inverse source multiply */ [](Blend s, double A, Blend d) { return Blend{d.r * (1 - s.r), d.g * (1 - s.g), d.b * (1 - s.b), d.a * (1 - A)}; },
};

TEST_F(Graphs, EveryBlendModeMatchesItsFormula) {
    // Texels of varied colour and alpha over a background of varied colour and alpha.
    auto texel = [](int x, int y) { return Rgba{40 + x * 50, 200 - y * 40, 90 + (x * y) * 10, 60 + x * 45}; };
    // Both pictures stay inside 0 to 255 for the 4 x 4 positions, so no value wraps before it
    // reaches the formulas.
    auto background = [](int x, int y) { return Rgba{30 + y * 40, 100 + x * 30, 220 - x * 20, 80 + y * 40}; };
    int source = GraphOf(4, 4, texel);
    int backdrop = GraphOf(4, 4, background);
    for (int mode = 0; mode < kBlendModeCount; ++mode)
        for (int parameter : {255, 128, 40}) {
            // Each pair of mode and parameter gets its own target, since the result of one blend
            // would change what the next one finds there.
            int target = Target(4, 4);
            // Mode 14 writes the source with its alpha unchanged. A blending mode would mix the
            // backdrop with the cleared target, and the formulas would then start from a wrong D.
            SetBlendMode(14, 255);   // lay the background down exactly
            DrawGraphAt(0, 0, backdrop, 1);
            SetBlendMode(mode, parameter);
            ASSERT_EQ(DrawGraphAt(0, 0, source, 1), 0);
            std::vector<Rgba> pixels = ReadGraph(target);
            // Mode 0 ignores its parameter and draws at full strength, so the formula must not be
            // given the 128 or 40.
            const double p = mode == 0 ? 1.0 : parameter / 255.0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    Rgba t = texel(x, y), b = background(x, y);
                    Blend s{t.r / 255.0, t.g / 255.0, t.b / 255.0, t.a / 255.0};
                    Blend d{b.r / 255.0, b.g / 255.0, b.b / 255.0, b.a / 255.0};
                    // The effective alpha is the texel's alpha times the parameter: 60 / 255 * 128
                    // / 255 is about 0.118.
                    Blend want = kBlendFormulas[mode](s, s.a * p, d);
                    const Rgba& got = pixels[y * 4 + x];
                    // Two and a half steps of an 8-bit channel leave room for rounding in the
                    // texture, in the vertex colour and in the target.
                    const double tolerance = 2.5 / 255.0;
                    EXPECT_NEAR(got.r / 255.0, Clamp01(want.r), tolerance) << "mode " << mode << " p " << parameter << " at " << x << "," << y;
                    EXPECT_NEAR(got.g / 255.0, Clamp01(want.g), tolerance) << "mode " << mode << " p " << parameter << " at " << x << "," << y;
                    EXPECT_NEAR(got.b / 255.0, Clamp01(want.b), tolerance) << "mode " << mode << " p " << parameter << " at " << x << "," << y;
                    EXPECT_NEAR(got.a / 255.0, Clamp01(want.a), tolerance) << "mode " << mode << " p " << parameter << " at " << x << "," << y;
                }
            ReleaseGraph(target);
        }
}

TEST_F(Graphs, SettersClampAndDeriveTheVertexColour) {
    // The blend parameter travels as the alpha of the vertex colour. Mode 0 has to send 255,
    // whatever parameter it was given.
    SetBlendMode(1, 128);
    EXPECT_EQ(GetDrawColour() >> 24, 128u);
    SetBlendMode(0, 128);
    EXPECT_EQ(GetDrawColour() >> 24, 255u);
    SetBlendMode(1, 300);
    int mode = 0, parameter = 0;
    GetBlendMode(&mode, &parameter);
    EXPECT_EQ(parameter, 255);
    // Modes run from 0 to 27, so 28 is the first one refused; the parameter above was clamped
    // instead.
    EXPECT_EQ(SetBlendMode(28, 0), -1);
    SetBrightness(300, -4, 17);
    // The channels clamp to 255, 0 and 17, which are FF, 00 and 11 with red in the highest of the
    // three bytes.
    EXPECT_EQ(GetDrawColour() & 0xFFFFFF, 0xFF0011u);
    EXPECT_EQ(SetDrawFilter(3), -1);
    // Direct3D 11 numbers its comparison functions from 1 to 8, so 9 is none of them.
    EXPECT_EQ(SetAlphaTest(9, 0), -1);
}

TEST_F(Graphs, AlphaTestFormatsUseTheTestUnlessBlendingIsNeeded) {
    // An opaque image in the default 16-bit colour depth gets an alpha-test format in which
    // the transparent colour (black) becomes transparent.
    int graph = GraphOf(4, 4, [](int x, int) { return x == 1 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255}; }, true);
    // Kind 2 is the alpha-test kind. The checks that follow mean nothing for a graph in another
    // format, hence the ASSERT.
    ASSERT_EQ(FormatIndexAlphaKind(LookUpGraph(graph)->sharedImage->formatIndex), 2);
    int target = Target(8, 8, Rgba{0, 0, 255, 255});
    DrawGraphAt(0, 0, graph, 1);
    // Copied, because the later draws change the state that the pointer shows.
    const AppliedDrawState applied = *GetAppliedDrawState();
    // At its own size the graph's texels are either fully visible or fully transparent, so the
    // test alone is enough and blending stays off.
    EXPECT_EQ(applied.blendRow, 0);
    EXPECT_EQ(applied.alphaTestFunc, D3D11_COMPARISON_GREATER);
    std::vector<Rgba> pixels = ReadGraph(target);
    EXPECT_EQ(pixels[1].b, 255);   // the transparent column keeps the background
    EXPECT_EQ(pixels[1].r, 0);
    EXPECT_EQ(pixels[0].r, 255);

    SetDrawFilter(DRAWMODE_BILINEAR);
    DrawGraphStretched(0, 0, 8, 8, graph, 1);
    // Bilinear stretching mixes visible and transparent texels into partial alpha at the edges. A
    // test could just keep or drop those pixels, so blending takes over and the test is switched
    // off.
    EXPECT_EQ(GetAppliedDrawState()->blendRow, 1);
    EXPECT_EQ(GetAppliedDrawState()->alphaTestFunc, 0);

    // An explicit alpha test discards by the given comparison.
    SetDrawFilter(DRAWMODE_POINT);
    // One texel on either side of the limit of 150: alpha 100 has to be discarded and 200 has to
    // pass.
    int faded = GraphOf(2, 1, [](int x, int) { return Rgba{255, 0, 0, x == 0 ? 100 : 200}; });
    int clean = Target(2, 1);
    SetAlphaTest(D3D11_COMPARISON_GREATER, 150);
    DrawGraphAt(0, 0, faded, 1);
    pixels = ReadGraph(clean);
    // The target was cleared to transparent black, so alpha 0 means that nothing was written here.
    EXPECT_EQ(pixels[0].a, 0);
    EXPECT_GT(pixels[1].r, 0);
}

TEST_F(Graphs, PointAndBilinearFilters) {
    int pair = GraphOf(2, 1, [](int x, int) { return x == 0 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255}; });
    // Indexed by the filter constants themselves, so it relies on DRAWMODE_POINT being 0 and
    // DRAWMODE_BILINEAR being 1.
    std::vector<int> rows[2];
    for (int filter : {DRAWMODE_POINT, DRAWMODE_BILINEAR}) {
        int target = Target(8, 1);
        SetDrawFilter(filter);
        DrawGraphStretched(0, 0, 8, 1, pair, 0);
        for (const Rgba& p : ReadGraph(target)) rows[filter].push_back(p.r);
        ReleaseGraph(target);
    }
    // Two texels over eight pixels: four pixels each, with a hard step in the middle.
    EXPECT_EQ(rows[0], (std::vector<int>{0, 0, 0, 0, 255, 255, 255, 255}));
    // Bilinear: clamped ends, a ramp in between.
    EXPECT_EQ(rows[1][0], 0);
    EXPECT_EQ(rows[1][7], 255);
    // Pixel x samples at (x + 0.5) / 4 texels, and the texel centres lie at 0.5 and 1.5. Pixel 1
    // falls at 0.375, before the first centre, and stays black; pixel 2 at 0.625 is the first of
    // the ramp, and pixel 5 at 1.375 is the last.
    for (int x = 2; x < 6; ++x) EXPECT_TRUE(rows[1][x] > 0 && rows[1][x] < 255) << x;
    for (int x = 1; x < 8; ++x) EXPECT_GE(rows[1][x], rows[1][x - 1]);
}

TEST_F(Graphs, BatchDrawsOutBeforeItFills) {
    int graph = GraphOf(2, 2, Checker);
    Target(64, 64);
    DrawGraphAt(0, 0, graph, 0);
    // Starts from an empty batch, so that the vertex counts below are this test's own.
    FlushStandardVertices(-1);
    // The positions stay below 60 and 50, so the 2 x 2 graph lies inside the target every time and
    // no draw is dropped. 389 draws of 6 vertices make 2334.
    for (int i = 0; i < 389; ++i) DrawGraphAt(i % 60, i % 50, graph, 0);
    EXPECT_EQ(GetPendingStandardVertices(), 2334);
    int calls = GetD3D11DrawCallCount();
    DrawGraphAt(1, 1, graph, 0);
    // The next 6 vertices would bring the batch to 2340. It is drawn out with one call first, and
    // the new rectangle starts the next batch.
    EXPECT_EQ(GetD3D11DrawCallCount(), calls + 1);
    EXPECT_EQ(GetPendingStandardVertices(), 6);
    // A brightness change alone keeps the batch going.
    SetBrightness(10, 20, 30);
    DrawGraphAt(2, 2, graph, 0);
    EXPECT_EQ(GetPendingStandardVertices(), 12);
}

TEST_F(Graphs, BlendGraphDissolvesByItsPattern) {
    int graph = GraphOf(8, 2, [](int, int) { return Rgba{255, 255, 255, 255}; });
    // The columns hold 16, 48, 80, 112, 144 and so on. With a ratio of 128 the first four are
    // below it and show the graph.
    int pattern = GraphOf(8, 2, [](int x, int) { return Rgba{x * 32 + 16, x * 32 + 16, x * 32 + 16, 255}; });
    int small = GraphOf(4, 2, Checker);
    // A number that is no graph is refused, whereas -1 below is the way to switch the blend graph
    // off.
    EXPECT_EQ(SetBlendGraph(12345, 0, 0), -1);
    // Every way of drawing the graph over the same rectangle dissolves it alike.
    const std::pair<const char*, std::function<int()>> draws[] = {
        {"at point", [&] { return DrawGraphAt(0, 0, graph, 1); }},
        {"stretched", [&] { return DrawGraphStretched(0, 0, 8, 2, graph, 1); }},
        {"quad", [&] { return DrawGraphQuad(0, 0, 8, 0, 8, 2, 0, 2, graph, 1); }},
        {"part", [&] { return DrawGraphPart(0, 0, 0, 0, 8, 2, graph, 1, 0, 0); }},
    };
    for (const auto& [name, draw] : draws) {
        int target = Target(8, 2);
        ASSERT_EQ(SetBlendGraph(pattern, 128, 1), 0);
        EXPECT_EQ(draw(), 0) << name;
        // The first draw may still be waiting in the batch when the blend graph is changed here
        // and cleared afterwards. The pixels are read after both, so that draw has to keep the
        // pattern it was made with.
        SetBlendGraph(small, 128, 1);
        EXPECT_EQ(draw(), -1) << name;   // a blend graph smaller than the graph
        SetBlendGraph(-1, 0, 0);
        std::vector<Rgba> pixels = ReadGraph(target);
        // Pattern values below the ratio show the graph, those above it keep the background.
        for (int x = 0; x < 8; ++x) EXPECT_EQ(pixels[x].r, x * 32 + 16 < 128 ? 255 : 0) << name << " " << x;
        ReleaseGraph(target);
    }
}

TEST_F(Graphs, ExtraRenderTargetsMakeModeZeroOverwrite) {
    int graph = GraphOf(4, 4, Checker, true);
    int target = Target(4, 4);
    int extra = MakeScreen(4, 4, 1);
    ID3D11Texture2D* texture = nullptr;
    ID3D11RenderTargetView* view = nullptr;
    ASSERT_EQ(GetGraphRenderTarget(extra, &texture, &view, nullptr), 0);
    // The last field is the blend row that has to be in use after the draw.
    struct Case {
        const char* name;
        bool extraBound;
        int transparent;
        int row;
    };
    const Case cases[] = {
        {"alone", false, 0, 0},
        {"beside another target", true, 0, 14},
        {"beside another target, blended", true, 1, 1},
    };
    // Switched off around the creation of this graph and back on after it, so that the setting
    // does not reach the graphs of later tests.
    SetGraphAlphaTestForOpaque(0);
    int blended = GraphOf(4, 4, [](int x, int y) { return Rgba{x * 60, y * 60, 0, 128}; });
    SetGraphAlphaTestForOpaque(1);
    for (const Case& c : cases) {
        // Slot 1 gets the second target or is emptied; slot 0 stays the target selected above.
        D3D11_SetRenderTarget(1, c.extraBound ? texture : nullptr, c.extraBound ? view : nullptr);
        ASSERT_EQ(DrawGraphAt(0, 0, c.transparent ? blended : graph, c.transparent), 0) << c.name;
        // Mode 0 without transparency normally runs with row 0. Beside another target it has to
        // run with row 14, the overwrite row, while a transparent draw keeps its ordinary row 1.
        EXPECT_EQ(GetAppliedDrawState()->blendRow, c.row) << c.name;
    }
    D3D11_SetRenderTarget(1, nullptr, nullptr);
    // The overwrite row writes the same pixels as no blending.
    SelectDrawTarget(target);
    // Clears what the three cases left, so that the comparison below sees one draw alone.
    FillGraph(target, 0, 0, 0, 0);
    D3D11_SetRenderTarget(1, texture, view);
    DrawGraphAt(0, 0, graph, 0);
    std::vector<Rgba> withExtra = ReadGraph(target);
    // Unbound before Drawn is called, which selects a target of its own and would otherwise draw
    // beside the extra one.
    D3D11_SetRenderTarget(1, nullptr, nullptr);
    EXPECT_TRUE(SamePixels(withExtra, Drawn(graph)));
}

// A screen-mode change ends graphics and starts them again: no graph outlives it.
TEST_F(Graphs, GraphicsRestartDeletesEveryGraph) {
    int graph = GraphOf(4, 4, Checker);
    int screen = MakeScreen(4, 4, 1);
    int deleted = 0;
    SetGraphDeletedNotify(graph, &deleted);
    SelectDrawTarget(screen);
    // Loads still under way when the mode changes end with their handles.
    WriteBytes("restart.png", EncodePng(8, 8, Checker));
    SetUseAsyncLoad(1);
    std::vector<int> loading;
    // The main thread does not pump between these calls and the mode change, so the loads cannot
    // have been completed by it.
    for (int i = 0; i < 16; ++i) loading.push_back(LoadGraph(u"restart.png"));
    SetUseAsyncLoad(0);
    ASSERT_EQ(ChangeScreenMode(-1, -1, -1, 1, -1), 0);
    // -1 means that no such graph exists, as opposed to 1 for loading and 0 for ready. The loop's
    // `graph` hides the outer one, which is checked further down.
    for (int graph : loading) EXPECT_EQ(IsGraphLoading(graph), -1);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(GetGraphCount(), 0);
    // The drawable graph that was selected is gone, so the draw target falls back to the front
    // screen.
    EXPECT_EQ(GetDrawTarget(), SCREEN_FRONT);
    EXPECT_EQ(DrawGraphAt(0, 0, graph, 0), -1);
    EXPECT_EQ(SelectDrawTarget(screen), -1);
    // Creation has to work again after the restart, not merely fail cleanly for old handles.
    EXPECT_NE(GraphOf(4, 4, Checker), -1);
}

TEST_F(Graphs, SnapshotRestoresTargetAndBlend) {
    int target = Target(8, 8);
    SetBlendMode(2, 99);
    DrawStateSnapshot snapshot;
    ASSERT_EQ(SaveDrawState(&snapshot), 0);
    // Both the target and the blend mode are changed, so that restoring has something to undo.
    SelectDrawTarget(SCREEN_BACK);
    SetBlendMode(0, 0);
    ASSERT_EQ(RestoreDrawState(&snapshot), 0);
    EXPECT_EQ(GetDrawTarget(), target);
    int mode = 0, parameter = 0;
    GetBlendMode(&mode, &parameter);
    // Mode and parameter packed into one number: 2 * 1000 + 99.
    EXPECT_EQ(mode * 1000 + parameter, 2099);
    EXPECT_EQ(SaveDrawState(nullptr), -1);
}

// ============================================================================================
// asynchronous loading
// ============================================================================================
// A pattern that differs from file to file.
Rgba FilePattern(int file, int x, int y) {
    // The file number shifts each channel, so a picture that ends up under another file's handle
    // is noticed. Alpha lies between 128 and 255, so no pixel is fully transparent.
    return Rgba{(x * 31 + file * 17) % 256, (y * 47 + file * 5) % 256, (x * y + file * 29) % 256, 128 + (x + y + file) % 128};
}

TEST_F(Graphs, AsynchronousLoadsMatchLoadsMadeAtOnce) {
    constexpr int kFiles = 40;
    std::vector<std::u16string> paths;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "async" + std::to_string(i) + ".png";
        // Sizes vary with the number too, from 3 x 2 up to 9 x 6, so a mix-up can show as a wrong
        // size as well as a wrong colour.
        WriteBytes(name, EncodePng(3 + i % 7, 2 + i % 5, [i](int x, int y) { return FilePattern(i, x, y); }));
        // Widening byte by byte is correct because these names are plain ASCII.
        paths.emplace_back(name.begin(), name.end());
    }
    Bytes memoryPng = EncodePng(6, 4, [](int x, int y) { return FilePattern(99, x, y); });
    BASEIMAGE image = MakeImage(5, 5, [](int x, int y) { return FilePattern(7, x, y); });

    // Loaded at once, these are the reference. The asynchronous list below is filled in the same
    // order, so equal positions hold the same picture.
    std::vector<int> sync;
    for (const std::u16string& path : paths) sync.push_back(LoadGraph(path.c_str()));
    sync.push_back(LoadGraphFromMemory(memoryPng.data(), memoryPng.size()));
    sync.push_back(CreateGraphFromBaseImage(&image, nullptr));

    SetUseAsyncLoad(1);
    std::vector<int> async;
    for (const std::u16string& path : paths) async.push_back(LoadGraph(path.c_str()));
    async.push_back(LoadGraphFromMemory(memoryPng.data(), memoryPng.size()));
    async.push_back(CreateGraphFromBaseImage(&image, nullptr));
    FreeBaseImage(&image);   // the load keeps its own copy
    // The bytes are zeroed in place, so the pending load comes out right only if it took a copy of
    // them.
    memoryPng.assign(memoryPng.size(), 0);
    int screen = MakeScreen(8, 8, 1);
    int cells[2];
    // Cutting needs the finished image, so this call does its work at once although asynchronous
    // loading is on. File 3 is 6 x 5, just wide enough for two cells of 3 x 2.
    EXPECT_EQ(LoadDivGraph(paths[3].c_str(), 2, 2, 1, 3, 2, cells), 0);   // cut at once
    EXPECT_EQ(GetGraphSize(cells[1], nullptr, nullptr), 0);
    // Affects new graphs alone: the loads already queued stay asynchronous, while the targets that
    // Drawn makes below are ready at once.
    SetUseAsyncLoad(0);

    // Nothing can be ready yet: the textures are made by this thread, which has not pumped.
    for (int graph : async) {
        ASSERT_NE(graph, -1);
        // The handle is good from the start, but until the load ends it can be neither drawn,
        // measured nor filled.
        EXPECT_EQ(IsGraphLoading(graph), 1);
        EXPECT_EQ(DrawGraphAt(0, 0, graph, 0), -1);
        EXPECT_EQ(GetGraphSize(graph, nullptr, nullptr), -1);
        EXPECT_EQ(FillGraph(graph, 1, 2, 3, 4), -1);
    }
    EXPECT_EQ(SelectDrawTarget(screen), -1);

    // The pump finishes them as the loading threads hand their device work over.
    for (int round = 0; round < 5000 && GetAsyncLoadRequestCount() > 0; ++round) PumpWindowMessages();
    for (int graph : async) ASSERT_EQ(WaitGraphLoaded(graph), 0);
    for (size_t i = 0; i < sync.size(); ++i) {
        ASSERT_EQ(IsGraphLoading(async[i]), 0) << i;
        EXPECT_TRUE(SamePixels(Drawn(sync[i]), Drawn(async[i]))) << "graph " << i;
    }
    ASSERT_EQ(WaitGraphLoaded(screen), 0);
    EXPECT_EQ(SelectDrawTarget(screen), 0);
    // The three answers are 1 for loading, 0 for ready and -1 for no such graph.
    EXPECT_EQ(IsGraphLoading(-1), -1);
}

TEST_F(Graphs, DeletingALoadingGraphWaitsOrCancelsIt) {
    WriteBytes("pending.png", EncodePng(16, 16, [](int x, int y) { return FilePattern(3, x, y); }));
    const int before = GetGraphCount();
    SetUseAsyncLoad(1);
    std::vector<int> graphs;
    // Sized before the loop, because the graphs keep pointers to its elements and growing the
    // vector would move them.
    std::vector<int> deleted(64, 0);
    for (int i = 0; i < 64; ++i) {
        graphs.push_back(LoadGraph(u"pending.png"));
        ASSERT_NE(graphs.back(), -1);
        SetGraphDeletedNotify(graphs.back(), &deleted[i]);
    }
    // Some loads are queued, some run and wait for this thread: deletion handles both.
    for (int i = 0; i < 64; i += 2) {
        EXPECT_EQ(ReleaseGraph(graphs[i]), 0) << i;
        // The flag is already set when ReleaseGraph returns: the deletion is complete by then and
        // not left for the loading thread.
        EXPECT_EQ(deleted[i], 1) << i;
        EXPECT_EQ(IsGraphLoading(graphs[i]), -1) << i;
    }
    for (int i = 1; i < 64; i += 2) EXPECT_EQ(WaitGraphLoaded(graphs[i]), 0);
    // Half of the 64 remain.
    EXPECT_EQ(GetGraphCount(), before + 32);
    for (int i = 1; i < 64; i += 2) {
        EXPECT_EQ(GetGraphSize(graphs[i], nullptr, nullptr), 0);
        SetGraphDeletedNotify(graphs[i], nullptr);   // the flags go out of scope with the test
    }

    // A load that fails deletes its handle when it ends.
    int missing = LoadGraph(u"no such picture.png");
    // The file is looked for later, so a missing one still yields a handle here, unlike a load
    // made at once.
    ASSERT_NE(missing, -1);
    // Waiting reports 0 although the load failed. The failure shows in the handle, which no longer
    // exists.
    EXPECT_EQ(WaitGraphLoaded(missing), 0);
    EXPECT_EQ(IsGraphLoading(missing), -1);
    // Sizes no graph can have are refused at once.
    EXPECT_EQ(MakeGraph(0, 4), -1);
    EXPECT_EQ(MakeScreen(20000, 4, 0), -1);
}

TEST_F(Graphs, QueuedLoadsRunOrAreCancelledBeforeTheyStart) {
    // Hold every loading thread on one event, then queue one more load.
    struct Held {
        // A manual-reset event, as its second creation argument says, so a single SetEvent lets
        // all the held threads go.
        HANDLE release;
        // Atomic because the loading threads add to it while this thread reads it.
        std::atomic<int> started{0};
    } held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const int threads = GetAsyncLoadThreadCount();
    ASSERT_GT(threads, 0);
    // Reports that its thread is occupied and then blocks it until the event is set.
    auto hold = [](void* data) {
        auto* h = static_cast<Held*>(data);
        h->started++;
        WaitForSingleObject(h->release, INFINITE);
    };
    std::vector<int> ids;
    // One blocking load for each thread. Once all have started, no thread is free, so whatever is
    // queued next stays in the queue and can be cancelled with certainty.
    for (int i = 0; i < threads; ++i) ids.push_back(QueueAsyncLoad(hold, nullptr, &held));
    while (held.started < threads) SleepMilliseconds(1);
    int discarded = 0, ran = 0;
    // The arguments are the work, the function called when the load is dropped, and the data
    // passed to whichever of the two is used.
    int extra = QueueAsyncLoad([](void* data) { ++*static_cast<int*>(data); },
                               [](void*) {}, &ran);
    int cancelled = QueueAsyncLoad([](void*) {}, [](void* data) { ++*static_cast<int*>(data); }, &discarded);
    ASSERT_GE(extra, 0);
    // Cancelling reports 1 and calls the drop function before it returns, so `discarded` can be
    // checked at once.
    EXPECT_EQ(CancelAsyncLoad(cancelled), 1);
    EXPECT_EQ(discarded, 1);
    EXPECT_EQ(CancelAsyncLoad(cancelled), 0);   // gone already
    EXPECT_EQ(CancelAsyncLoad(ids[0]), 0);      // running: cannot be cancelled
    EXPECT_EQ(QueueAsyncLoad(nullptr, nullptr, nullptr), -1);
    // The counters and `held` live in this function, and the loads hold pointers to them. The
    // threads are released and the request count is waited down to zero before the function may
    // end.
    SetEvent(held.release);
    while (GetAsyncLoadRequestCount() > 0) SleepMilliseconds(1);
    // Read after the queue has emptied, so the loading thread is done with it. The load that was
    // not cancelled has run exactly once.
    EXPECT_EQ(ran, 1);
    CloseHandle(held.release);
}

// ============================================================================================
// cube maps and wide or narrow formats
// ============================================================================================
// Texel layouts of the formats graphs are stored in (channels of `bytes` each).
struct TexelLayout {
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    int channels, bytes;
    char kind;   // u unorm, h half, f float
};
const TexelLayout kLayouts[] = {
    {DXGI_FORMAT_R8_UNORM, 1, 1, 'u'},           {DXGI_FORMAT_R8G8_UNORM, 2, 1, 'u'},
    {DXGI_FORMAT_R8G8B8A8_UNORM, 4, 1, 'u'},     {DXGI_FORMAT_R16_UNORM, 1, 2, 'u'},
    {DXGI_FORMAT_R16G16_UNORM, 2, 2, 'u'},       {DXGI_FORMAT_R16G16B16A16_UNORM, 4, 2, 'u'},
    {DXGI_FORMAT_R16_FLOAT, 1, 2, 'h'},          {DXGI_FORMAT_R16G16_FLOAT, 2, 2, 'h'},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, 4, 2, 'h'}, {DXGI_FORMAT_R32_FLOAT, 1, 4, 'f'},
    {DXGI_FORMAT_R32G32_FLOAT, 2, 4, 'f'},       {DXGI_FORMAT_R32G32B32A32_FLOAT, 4, 4, 'f'},
};
// A format missing from the table gives 0, and the caller's buffer then comes out empty.
int TexelBytes(DXGI_FORMAT format) {
    for (const TexelLayout& l : kLayouts)
        if (l.format == format) return l.channels * l.bytes;
    return 0;
}

// The raw texels of one subresource of a graph's first tile.
std::vector<uint8_t> ReadTexels(int graph, int subresource, DXGI_FORMAT* format, int* width, int* height) {
    FlushStandardVertices(-1);
    // Reads the first tile alone, so it suits graphs small enough for one texture.
    ID3D11Texture2D* texture = LookUpGraph(graph)->sharedImage->tiles[0].textures->texture;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    const int mips = static_cast<int>(desc.MipLevels);
    int w = 0, h = 0;
    // Direct3D 11 numbers subresources as level + face * levels, so the remainder is the mip
    // level: with 3 levels, subresource 4 is level 1 of face 1.
    MipLevelSize(static_cast<int>(desc.Width), static_cast<int>(desc.Height), subresource % mips, &w, &h);
    const int texelBytes = TexelBytes(desc.Format);
    std::vector<uint8_t> raw(static_cast<size_t>(w) * h * texelBytes);
    // The rows are requested tightly packed, with no padding, so texel i can be found by its index
    // alone.
    EXPECT_EQ(QvD3D11ReadSubresource(texture, subresource, raw.data(), raw.size(), w * texelBytes), S_OK);
    *format = desc.Format;
    *width = w;
    *height = h;
    return raw;
}

// Half-precision bits to a float, written out from the format's definition.
float FloatOfHalf(uint16_t half) {
    // Exponent 0 means a subnormal, the mantissa times 2^-24. Otherwise 1024 is the hidden leading
    // bit: 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    const int exponent = half >> 10 & 0x1F, mantissa = half & 0x3FF;
    const double value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return static_cast<float>(half & 0x8000 ? -value : value);
}

// Channel values (0-1) of the texel at index i: red, green, blue, alpha as far as the format has them.
std::vector<double> Channels(const std::vector<uint8_t>& raw, DXGI_FORMAT format, int i) {
    for (const TexelLayout& l : kLayouts) {
        if (l.format != format) continue;
        std::vector<double> out;
        const uint8_t* texel = raw.data() + static_cast<size_t>(i) * l.channels * l.bytes;
        for (int c = 0; c < l.channels; ++c) {
            const uint8_t* p = texel + c * l.bytes;
            uint32_t bits = 0;
            // One, two or four bytes are copied into a cleared 32-bit number. On a little-endian
            // machine they become its low bytes, so the same line serves every channel size.
            std::memcpy(&bits, p, l.bytes);
            // Integer channels are divided by their largest value, 255 for one byte and 65535 for
            // two.
            if (l.kind == 'u') out.push_back(bits / (l.bytes == 1 ? 255.0 : 65535.0));
            else if (l.kind == 'h') out.push_back(FloatOfHalf(static_cast<uint16_t>(bits)));
            else {
                float f;
                std::memcpy(&f, p, 4);
                out.push_back(f);
            }
        }
        return out;
    }
    // Reports the failure without ending the test, as a function that returns a value cannot use
    // the fatal macros.
    ADD_FAILURE() << "unexpected format " << format;
    return {};
}

TEST_F(Graphs, TransfersFillWideAndNarrowFormats) {
    struct Case {
        int channels, bits, floating, mipChain;
    };
    const Case cases[] = {
        {4, 16, 0, 0}, {4, 16, 1, 0}, {4, 32, 1, 0}, {4, 32, 1, 1},
        {1, 8, 0, 0},  {1, 16, 0, 0}, {1, 16, 1, 0}, {1, 32, 1, 1},
        {2, 8, 0, 0},  {2, 16, 0, 0}, {2, 16, 1, 1}, {2, 32, 1, 0},
    };
    // The colours and alphas stay within 0 to 255 for the 4 x 3 picture, so nothing is clamped on
    // the way in.
    auto pixel = [](int x, int y) { return Rgba{x * 60 + 7, y * 50 + 3, 255 - x * 30, 40 + x * y * 10}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << (c.floating ? " float" : " integer")
                                        << (c.mipChain ? ", mips" : ""));
        // The format applies to graphs made after it, so it is set before the graph of each case.
        ASSERT_EQ(SetGraphChannelFormat(c.channels, c.bits, c.floating), 0);
        SetGraphMipLevels(c.mipChain ? -1 : 0);
        int graph = GraphOf(4, 3, pixel);
        ASSERT_NE(graph, -1);
        DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
        int w = 0, h = 0;
        std::vector<uint8_t> raw = ReadTexels(graph, 0, &format, &w, &h);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                std::vector<double> got = Channels(raw, format, y * w + x);
                Rgba p = pixel(x, y);
                const double want[4] = {p.r / 255.0, p.g / 255.0, p.b / 255.0, p.a / 255.0};
                // Compares as many channels as the format has: a one-channel graph is checked for
                // red alone. The tolerance is about half a step of an 8-bit channel, so a value
                // that is off by one is caught.
                for (size_t k = 0; k < got.size() && k < 4; ++k)
                    ASSERT_NEAR(got[k], want[k], 0.002) << "channel " << k << " at " << x << "," << y;
            }
        if (c.mipChain) {
            // The last level is the average of the whole picture.
            int mips = LookUpGraph(graph)->sharedImage->mipLevels;
            // A 4 x 3 picture has the levels 4 x 3, 2 x 1 and 1 x 1, so the last one holds a
            // single texel.
            raw = ReadTexels(graph, mips - 1, &format, &w, &h);
            ASSERT_EQ(w * h, 1);
            // Red averages (7 + 67 + 127 + 187) / 4 = 97, about 0.38. The low limit just tells a
            // level that was filled from one left black.
            EXPECT_GT(Channels(raw, format, 0)[0], 0.1);
        }
        ReleaseGraph(graph);
    }
    // Three channels are not offered, and neither are floating-point channels of 8 bits.
    EXPECT_EQ(SetGraphChannelFormat(3, 8, 0), -1);
    EXPECT_EQ(SetGraphChannelFormat(4, 8, 1), -1);

    // A four-channel floating-point graph draws like its 8-bit twin.
    SetGraphChannelFormat(0, 0, 0);
    SetGraphMipLevels(0);
    int plain = GraphOf(4, 3, pixel);
    // Set around this one creation, so that `plain` keeps the usual 8-bit format and the two
    // graphs differ in nothing else.
    SetGraphChannelFormat(4, 16, 1);
    int wide = GraphOf(4, 3, pixel);
    SetGraphChannelFormat(0, 0, 0);
    EXPECT_TRUE(SamePixels(Drawn(plain), Drawn(wide)));

    // Drawable screens in those formats are filled and drawn into.
    ASSERT_EQ(SetDrawableGraphChannelFormat(2, 32, 1), 0);
    int screen = MakeScreen(4, 4, 1);
    // Reset straight after the screen is made, or the targets of later draws would get two
    // channels as well.
    SetDrawableGraphChannelFormat(0, 0, 0);
    ASSERT_NE(screen, -1);
    ASSERT_EQ(FillGraph(screen, 51, 102, 0, 255), 0);
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    int w = 0, h = 0;
    std::vector<uint8_t> raw = ReadTexels(screen, 0, &format, &w, &h);
    // The format keeps red and green, so two values come back: 51 / 255 = 0.2 and 102 / 255 = 0.4.
    // Blue and alpha have no place in it.
    std::vector<double> filled = Channels(raw, format, 5);
    ASSERT_EQ(filled.size(), 2u);
    EXPECT_NEAR(filled[0], 0.2, 1e-6);
    EXPECT_NEAR(filled[1], 0.4, 1e-6);
}

TEST_F(Graphs, CubeMapGraphsFillEveryFace) {
    ASSERT_EQ(SetGraphCubeMap(1), 0);
    // A plain image goes to all six faces.
    int plain = GraphOf(4, 4, Checker);
    ASSERT_NE(plain, -1);
    EXPECT_EQ(GraphOf(4, 2, Checker), -1);   // faces are square
    // A cube-map image gives each face its own picture.
    BASEIMAGE cube{};
    // The six faces are stacked in one image 24 rows high, so row y of a face is image row face *
    // 4 + y.
    ASSERT_EQ(CreateARGB8Image(4, 4 * 6, &cube), 0);
    for (int face = 0; face < 6; ++face)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) WritePixel(&cube, x, face * 4 + y, face * 40, x * 50, y * 60, 255);
    // A cube-map image states the height of one face, while its pixels hold all six.
    cube.height = 4;
    cube.cubeMap = 1;
    int faces = CreateGraphFromBaseImage(&cube, nullptr);
    // The image was created with 24 rows, so its height is put back before it is freed.
    cube.height = 24;
    FreeBaseImage(&cube);
    ASSERT_NE(faces, -1);
    SetDrawableGraphMultisample(4, 0);   // not for cube maps: ignored
    int screen = MakeScreen(8, 8, 1);
    SetDrawableGraphMultisample(0, 0);
    // Reset before the checks, because Target further down needs an ordinary flat screen.
    SetGraphCubeMap(0);

    for (int face = 0; face < 6; ++face) {
        DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
        int w = 0, h = 0;
        // These graphs have one mip level, so the subresource number is the face number.
        std::vector<uint8_t> a = ReadTexels(plain, face, &format, &w, &h);
        std::vector<uint8_t> b = ReadTexels(faces, face, &format, &w, &h);
        for (int i = 0; i < 16; ++i) {
            Rgba want = Checker(i % 4, i / 4);
            std::vector<double> got = Channels(a, format, i);
            ASSERT_NEAR(got[0] * 255, want.r, 0.5) << face << " " << i;
            ASSERT_NEAR(got[2] * 255, want.b, 0.5) << face << " " << i;
            got = Channels(b, format, i);
            // Red tells the faces apart, 40 steps each, so face 3 has to read 120; green counts
            // the columns and shows a mirrored face.
            ASSERT_NEAR(got[0] * 255, face * 40, 0.5) << face << " " << i;
            ASSERT_NEAR(got[1] * 255, i % 4 * 50, 0.5) << face << " " << i;
        }
    }
    // Every face of a drawable cube map is filled; none is drawn as a flat picture.
    ASSERT_NE(screen, -1);
    ASSERT_EQ(FillGraph(screen, 0, 255, 0, 255), 0);
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    int w = 0, h = 0;
    // Subresource 5 is the last face, which a fill that stopped early would leave untouched.
    std::vector<uint8_t> raw = ReadTexels(screen, 5, &format, &w, &h);
    ASSERT_EQ(Channels(raw, format, 0).size(), 4u);
    EXPECT_NEAR(Channels(raw, format, 0)[1], 1.0, 1e-6);
    Target(8, 8);
    // Refused although the target is flat and the handle is good: a cube map has no single picture
    // to draw.
    EXPECT_EQ(DrawGraphAt(0, 0, plain, 0), -1);
}

// ============================================================================================
// reloading
// ============================================================================================
// Overwrites every texel of a graph's textures with zeros, as a lost device would leave them.
void WipeTextures(int graph) {
    // Draws still waiting may use these textures, so they are carried out before the pixels are
    // overwritten.
    FlushStandardVertices(-1);
    SharedImage* shared = LookUpGraph(graph)->sharedImage;
    for (int t = 0; t < shared->tileCount; ++t) {
        const TextureTile& tile = shared->tiles[t];
        // 16 bytes is the size of four 32-bit channels. Narrower formats read fewer bytes from
        // each row, so one zeroed buffer fits them all.
        const int pitch = tile.textureWidth * 16;   // room for the widest texel
        std::vector<uint8_t> zeros(static_cast<size_t>(pitch) * tile.textureHeight);
        // With no box given, the update covers the whole of subresource 0, the top mip level of
        // the tile.
        D3D11Context_UpdateSubresource(tile.textures->texture, 0, nullptr, zeros.data(), pitch, 0, 0);
    }
}

TEST_F(Graphs, RestoreGraphsReloadsEverySourceIntoTheSameHandles) {
    auto pattern = [](int x, int y) { return FilePattern(11, x, y); };
    WriteBytes("restore.png", EncodePng(6, 5, pattern));
    WriteBytes("vanishing.png", EncodePng(3, 3, pattern));
    Bytes png = EncodePng(4, 4, [](int x, int y) { return FilePattern(12, x, y); });
    BASEIMAGE image = MakeImage(5, 3, [](int x, int y) { return FilePattern(13, x, y); });
    BASEIMAGE patch = MakeImage(2, 2, [](int x, int y) { return FilePattern(14, x, y); });

    SetGraphMaxTextureSize(4);   // the file graph spans several tiles
    int file = LoadGraph(u"restore.png");
    SetGraphMaxTextureSize(0);
    // Shares the pixels of `file`, so it has no source of its own and can come back only through
    // the graph it was cut from.
    int part = MakeSubGraph(1, 1, 4, 3, file);
    int memory = LoadGraphFromMemory(png.data(), png.size());
    int fromImage = CreateGraphFromBaseImage(&image, nullptr);
    int patched = MakeGraph(4, 4);
    // Puts the 2 x 2 patch at (1, 2) of an empty graph. Reloading has to repeat this transfer to
    // the same place, since the graph was not made from a picture.
    ASSERT_EQ(TransferImageToGraph(&patch, nullptr, 1, 2, patched, 0), 0);
    int cells[4];
    ASSERT_EQ(LoadDivGraph(u"restore.png", 4, 2, 2, 3, 2, cells), 0);
    int vanishing = LoadGraph(u"vanishing.png");
    // Freed before anything is restored, so the engine has to rebuild these graphs from copies of
    // its own.
    FreeBaseImage(&image);
    FreeBaseImage(&patch);

    // The graph whose file will disappear stands last, so that the comparison loop can leave it
    // out.
    const std::vector<int> graphs = {file, part, memory, fromImage, patched, cells[0], cells[3], vanishing};
    std::vector<std::vector<Rgba>> before;
    for (int graph : graphs) {
        ASSERT_NE(graph, -1);
        // Kept as pictures drawn on a target, which also shows later that the handles can still be
        // drawn.
        before.push_back(Drawn(graph));
    }
    for (int graph : graphs) WipeTextures(graph);
    // Makes sure that the wipe really changed something; otherwise the comparisons below would
    // pass without any reload.
    EXPECT_FALSE(SamePixels(Drawn(file), before[0]));
    // Removed after the graph was loaded and before it is restored, so the reload finds no file.
    std::remove("vanishing.png");

    // One missing source does not make the whole call fail: it reports 0 and the other graphs come
    // back.
    ASSERT_EQ(RestoreGraphs(), 0);
    for (size_t i = 0; i + 1 < graphs.size(); ++i) EXPECT_TRUE(SamePixels(Drawn(graphs[i]), before[i])) << "graph " << i;
    // A source that is gone leaves its graph empty but valid.
    std::vector<Rgba> empty = Drawn(vanishing);
    // Alpha is left out of the sum; what matters is that no colour of the old picture is there.
    for (const Rgba& p : empty) EXPECT_EQ(p.r + p.g + p.b, 0);
}
}  // namespace
