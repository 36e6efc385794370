// Graphs made for base images and bitmaps: the format a graph gets from its image, graphs of
// device-independent bitmaps in their layouts, and grids of graphs cut from one image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "QvTestSupport.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvHandle.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/window/QvWindow.h"
#include "platform/gdi/QvGdi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Alpha is left out on purpose: these tests compare what ends up visible, not what the target
// stores in its fourth channel.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Gives neighbouring pixels different colours, so a shifted or swapped picture shows. Pixel (5, 3)
// is (150, 150, 160); column 11 has red 330 % 256 = 74.
Rgb Pattern(int x, int y) { return Rgb{x * 30 % 256, y * 50 % 256, (x + y) * 20 % 256}; }

// The caller owns the image and frees it with FreeBaseImage. EXPECT is used because a function
// that returns a value cannot contain gtest's ASSERT macros.
BASEIMAGE PatternImage(int width, int height, bool opaque) {
    BASEIMAGE image{};
    EXPECT_EQ(opaque ? CreateXRGB8Image(width, height, &image) : CreateARGB8Image(width, height, &image), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = Pattern(x, y);
            WritePixel(&image, x, y, c.r, c.g, c.b, 255);
        }
    return image;
}

class GraphsFromImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The window mode is chosen before the engine starts, so graphics are built for a window
        // from the beginning.
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
    }
    static void TearDownTestSuite() { ShutdownEngine(); }
    void TearDown() override {
        // Asynchronous loading goes off first in case a test stopped early, and the back screen is
        // selected so that no graph is the draw target when the graphs are deleted.
        SetUseAsyncLoad(0);
        SelectDrawTarget(SCREEN_BACK);
        ReleaseAllGraphs();
    }
    // What a graph shows when drawn alone at (0, 0) onto a target of its size filled with
    // `background`: red, green, blue per pixel.
    std::vector<Rgb> Drawn(int graph, Rgb background = {0, 0, 0}) {
        int width = 0, height = 0;
        EXPECT_EQ(GetGraphSize(graph, &width, &height), 0);
        int target = MakeScreen(width, height, 1);
        // With asynchronous loading on, the new screen is itself still loading and could be
        // neither filled nor selected, so it is waited for.
        WaitGraphLoaded(target);
        EXPECT_EQ(FillGraph(target, background.r, background.g, background.b, 255), 0);
        EXPECT_EQ(SelectDrawTarget(target), 0);
        EXPECT_EQ(DrawGraphAt(0, 0, graph, 1), 0);
        // Draws collect in a vertex batch. Without this the texture would be read before the graph
        // had reached it.
        FlushStandardVertices(-1);
        ID3D11Texture2D* texture = nullptr;
        EXPECT_EQ(GetGraphRenderTarget(target, &texture, nullptr, nullptr), 0);
        std::vector<uint32_t> raw(static_cast<size_t>(width) * height);
        EXPECT_EQ(QvD3D11ReadSubresource(texture, 0, raw.data(), raw.size() * 4, static_cast<UINT>(width) * 4), S_OK);
        // Leaves a known target selected before the temporary one is deleted.
        SelectDrawTarget(SCREEN_BACK);
        ReleaseGraph(target);
        std::vector<Rgb> pixels;
        // Red is the lowest byte of a texel: 0xFF1E140A unpacks to (10, 20, 30), with the top
        // byte, alpha, dropped.
        for (uint32_t v : raw) pixels.push_back({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF)});
        return pixels;
    }
};

// ============================================================================================
// a graph for an image
// ============================================================================================
TEST_F(GraphsFromImages, AllocateGraphForImageTakesItsFormatFromTheImage) {
    BASEIMAGE withAlpha = PatternImage(12, 7, false), opaque = PatternImage(12, 7, true);
    BASEIMAGE dxt5{};
    MakeARGB8Format(&dxt5.format);
    dxt5.format.blockFormat = 5;
    dxt5.width = dxt5.height = 8;
    // An 8 x 8 block-compressed picture has four 4 x 4 blocks of 16 bytes. The vector owns them,
    // which is why this image is not given to FreeBaseImage below.
    std::vector<uint8_t> blocks(4 * 16, 0);
    dxt5.pixels = blocks.data();
    GraphCreateParams sixteenBitsNoTest = CurrentGraphCreateParams();
    sixteenBitsNoTest.colourBits = 16;
    // With the alpha test for opaque images switched off, the opaque image gets format 6 and not
    // an alpha-test format.
    sixteenBitsNoTest.alphaTestForOpaque = 0;
    struct Case {
        const char* name;
        const BASEIMAGE* image;
        const GraphCreateParams* params;
        int formatIndex;
    };
    const Case cases[] = {
        {"image with alpha", &withAlpha, nullptr, 9},         // 32 bits with alpha
        {"opaque image", &opaque, nullptr, 11},               // 32 bits, alpha test
        {"block-compressed image", &dxt5, nullptr, 16},       // DXT5 kept compressed
        {"opaque image, 16 bits, no test", &opaque, &sixteenBitsNoTest, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int graph = AllocateGraphForImage(c.params, -1, c.image, nullptr);
        ASSERT_NE(graph, -1);
        int width = 0, height = 0;
        GetGraphSize(graph, &width, &height);
        EXPECT_EQ(width, c.image->width);
        EXPECT_EQ(height, c.image->height);
        EXPECT_EQ(LookUpGraph(graph)->sharedImage->formatIndex, c.formatIndex);
        ReleaseGraph(graph);
    }

    // Made empty: nothing shows until a transfer fills it.
    int graph = AllocateGraphForImage(nullptr, -1, &withAlpha, nullptr);
    // The image has alpha, so its empty graph is transparent and the whole background shows
    // through.
    for (const Rgb& p : Drawn(graph, {10, 20, 30})) ASSERT_EQ(p, (Rgb{10, 20, 30}));
    ASSERT_EQ(TransferImageToGraph(&withAlpha, nullptr, 0, 0, graph, 0), 0);
    std::vector<Rgb> shown = Drawn(graph);
    // Row 3, column 5 of a picture 12 pixels wide.
    EXPECT_EQ(shown[3 * 12 + 5], Pattern(5, 3));

    FreeBaseImage(&withAlpha);
    FreeBaseImage(&opaque);
}

TEST_F(GraphsFromImages, AllocateGraphForImageFillsAGivenHandleOnlyWhenItHasNoPixels) {
    BASEIMAGE image = PatternImage(6, 5, false);
    // A bare graph handle: it exists but has no image yet, which is the state
    // AllocateGraphForImage accepts.
    int handle = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(AllocateGraphForImage(nullptr, handle, &image, nullptr), handle);
    EXPECT_EQ(AllocateGraphForImage(nullptr, handle, &image, nullptr), -1);   // it has pixels now
    EXPECT_EQ(GetGraphSize(handle, nullptr, nullptr), 0) << "a refused handle is left alone";
    // A number that belongs to no handle is refused and does not lead to a new graph.
    EXPECT_EQ(AllocateGraphForImage(nullptr, 12345, &image, nullptr), -1);

    // A handle taken for a graph that cannot be made is deleted, as with any creation.
    int other = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    // The missing image makes the creation fail after the handle was accepted, so the handle goes
    // too. The refusal above differs: there the handle already held a graph worth keeping.
    EXPECT_EQ(AllocateGraphForImage(nullptr, other, nullptr, nullptr), -1);
    EXPECT_EQ(LookUpHandle(other), nullptr);
    const int before = GetGraphCount();
    BASEIMAGE empty{};
    EXPECT_EQ(AllocateGraphForImage(nullptr, -1, &empty, nullptr), -1);
    // The count shows that a failed creation with no handle given leaves none behind.
    EXPECT_EQ(GetGraphCount(), before);
    FreeBaseImage(&image);
}

// ============================================================================================
// device-independent bitmaps
// ============================================================================================
// A bitmap of `bits` per pixel whose row y holds `row(y)`, with its header and colour table.
struct Dib {
    Bytes header;   // BITMAPINFOHEADER, then the palette or masks
    Bytes rows;
    // The pointer leads into `header`, so it is good while this Dib lives and its header is not
    // resized.
    const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(header.data()); }
};

// A negative height marks rows stored top row first, as bitmap headers define it. `table` holds
// the palette up to 8 bits per pixel and the channel masks at 16 bits.
Dib MakeDib(int width, int height, int bits, uint32_t compression, const Bytes& table, const Bytes& rows,
            uint32_t sizeImage = 0) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(bits);
    h.biCompression = compression;
    h.biSizeImage = sizeImage;
    // A palette entry takes 4 bytes, so a 24-byte table means 6 colours. Above 8 bits the table
    // holds masks, which are not counted as colours.
    h.biClrUsed = bits <= 8 ? static_cast<DWORD>(table.size() / 4) : 0;
    Dib dib;
    // The table has to follow the header without a gap, because readers of a BITMAPINFO look for
    // it there.
    dib.header.resize(sizeof(h) + table.size());
    std::memcpy(dib.header.data(), &h, sizeof(h));
    if (!table.empty()) std::memcpy(dib.header.data() + sizeof(h), table.data(), table.size());
    dib.rows = rows;
    return dib;
}

TEST_F(GraphsFromImages, CreateDIBGraphReadsEveryLayoutTheBmpDecoderDoes) {
    // 3 x 2 pictures; the expected colours top row first.
    const std::vector<Rgb> expected = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    // Bitmap rows are padded to a multiple of 4 bytes: three 24-bit pixels take 9 bytes and are
    // stored in 12. At 32 bits a row is 12 bytes already and needs no padding.
    Bytes bottomUp24 = {30, 20, 10, 60, 50, 40, 90, 80, 70, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
    Bytes topDown32 = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 30, 20, 10, 255, 60, 50, 40, 255, 90, 80, 70, 255};
    Bytes palette = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 30, 20, 10, 0, 60, 50, 40, 0, 90, 80, 70, 0};
    Bytes indices = {3, 4, 5, 0, 0, 1, 2, 0};   // bottom-up rows of 4 bytes
    // Keeps the top 5, 6 and 5 bits of red, green and blue. The dropped low bits are why the 565
    // case has a tolerance of 8: red 10 is stored as 1, which widens to about 8.
    auto rgb565 = [](Rgb c) { return static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3); };
    Bytes masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    Bytes rows565;
    // The bottom row is written first. Three 16-bit pixels are 6 bytes, so two zero bytes complete
    // each row.
    for (int y : {1, 0}) {
        for (int x = 0; x < 3; ++x) {
            uint16_t v = rgb565(expected[static_cast<size_t>(y * 3 + x)]);
            rows565.push_back(static_cast<uint8_t>(v));
            rows565.push_back(static_cast<uint8_t>(v >> 8));
        }
        rows565.insert(rows565.end(), {0, 0});
    }
    Bytes rle8 = {0, 3, 3, 4, 5, 0, 0, 0, 0, 3, 0, 1, 2, 0, 0, 1};   // bottom row, end of line, top row, end
    struct Case {
        const char* name;
        Dib dib;
        int tolerance;
    };
    const Case cases[] = {
        {"24-bit bottom-up", MakeDib(3, 2, 24, 0, {}, bottomUp24), 0},
        {"32-bit top-down", MakeDib(3, -2, 32, 0, {}, topDown32), 0},
        {"8-bit palette", MakeDib(3, 2, 8, 0, palette, indices), 0},
        {"16-bit 565 masks", MakeDib(3, 2, 16, 3, masks, rows565), 8},
        {"RLE8", MakeDib(3, 2, 8, 1, palette, rle8, static_cast<uint32_t>(rle8.size())), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int graph = CreateDIBGraph(c.dib.Info(), c.dib.rows.data(), 0);
        ASSERT_NE(graph, -1);
        std::vector<Rgb> shown = Drawn(graph);
        ASSERT_EQ(shown.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(shown[i].r, expected[i].r, c.tolerance) << i;
            EXPECT_NEAR(shown[i].g, expected[i].g, c.tolerance) << i;
            EXPECT_NEAR(shown[i].b, expected[i].b, c.tolerance) << i;
        }
        ReleaseGraph(graph);
    }

    // The transparent colour (black) drops out only when asked.
    Bytes withBlack = {0, 0, 0, 255, 255, 255, 0, 0, 0};
    // One row of three 24-bit pixels is 9 bytes, padded to 12.
    withBlack.resize(12, 0);
    Dib keyed = MakeDib(3, 1, 24, 0, {}, withBlack);
    int plain = CreateDIBGraph(keyed.Info(), keyed.rows.data(), 0);
    int transparent = CreateDIBGraph(keyed.Info(), keyed.rows.data(), 1);
    // The background (9, 9, 9) differs from both black and white, so a pixel that was dropped can
    // be told from one that was drawn.
    EXPECT_EQ(Drawn(plain, {9, 9, 9})[0], (Rgb{0, 0, 0}));
    EXPECT_EQ(Drawn(transparent, {9, 9, 9})[0], (Rgb{9, 9, 9}));
    EXPECT_EQ(Drawn(transparent, {9, 9, 9})[1], (Rgb{255, 255, 255}));

    // Bad input is refused: nothing given, run-length rows of unknown length, a core header.
    EXPECT_EQ(CreateDIBGraph(nullptr, bottomUp24.data(), 0), -1);
    EXPECT_EQ(CreateDIBGraph(keyed.Info(), nullptr, 0), -1);
    // The size argument is left out, so biSizeImage stays 0 and the length of the run-length data
    // is unknown.
    Dib noLength = MakeDib(3, 2, 8, 1, palette, rle8);
    EXPECT_EQ(CreateDIBGraph(noLength.Info(), noLength.rows.data(), 0), -1);
    Dib core = keyed;
    // 12 is the size of the older BITMAPCOREHEADER. The change is made in a copy, with the other
    // fields left as they were accepted above.
    reinterpret_cast<BITMAPINFOHEADER*>(core.header.data())->biSize = 12;
    EXPECT_EQ(CreateDIBGraph(core.Info(), core.rows.data(), 0), -1);
}

// ============================================================================================
// a grid of graphs from one image
// ============================================================================================
TEST_F(GraphsFromImages, CreateDivGraphFromGraphImageCutsCellsSharingOneImage) {
    BASEIMAGE image = PatternImage(9, 8, false);
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "asynchronous loads on" : "loads at once");
        SetUseAsyncLoad(async);
        int cells[5] = {-1, -1, -1, -1, -1};
        // Cuts five cells of 3 x 4 out of a 3 x 2 grid, so the sixth place stays unused. The cells
        // are looked up straight away, without waiting, in both loading modes.
        ASSERT_EQ(CreateDivGraphFromGraphImage(&image, 5, 3, 2, 3, 4, cells), 0);
        const SharedImage* shared = LookUpGraph(cells[0])->sharedImage;
        EXPECT_EQ(shared->refCount, 5) << "the whole graph is gone, its cells share its pixels";
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(LookUpGraph(cells[i])->sharedImage, shared);
            int width = 0, height = 0;
            GetGraphSize(cells[i], &width, &height);
            // Width and height packed into one number: 3 x 4 gives 34.
            EXPECT_EQ(width * 10 + height, 34);
            // Cells run along the rows of the grid: cell 4 is column 1 of row 1, so it starts at
            // (3, 4) in the image.
            const int left = i % 3 * 3, top = i / 3 * 4;
            std::vector<Rgb> shown = Drawn(cells[i]);
            EXPECT_EQ(shown[0], Pattern(left, top)) << i;
            // Index 2 * 3 + 1 is column 1 of row 2 in a cell 3 pixels wide.
            EXPECT_EQ(shown[2 * 3 + 1], Pattern(left + 1, top + 2)) << i;
        }
        for (int cell : cells) ReleaseGraph(cell);
    }
    SetUseAsyncLoad(0);

    const int before = GetGraphCount();
    int cells[4] = {-1, -1, -1, -1};
    EXPECT_EQ(CreateDivGraphFromGraphImage(&image, 4, 4, 1, 3, 4, cells), -1);   // 12 columns of a 9-wide image
    EXPECT_EQ(CreateDivGraphFromGraphImage(&image, 5, 2, 2, 3, 4, cells), -1);   // more cells than the grid
    EXPECT_EQ(CreateDivGraphFromGraphImage(nullptr, 1, 1, 1, 3, 4, cells), -1);
    // Refused calls must leave no cells and no whole graph behind.
    EXPECT_EQ(GetGraphCount(), before);
    FreeBaseImage(&image);
}

}  // namespace
