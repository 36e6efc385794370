// Rasterisation rules: coverage, fill rule, snapping, clipping, depth, blending.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "QvD3D11TestUtil.h"

namespace {

// Draws small scenes through the Direct3D 11 calls and checks the pixels read back from the
// target, so the expected results are worked out by hand from pixel centres, blend equations or
// depth comparisons. A typical test makes a target, binds it, picks a shader program, sets the
// state under test, draws, then compares bytes. The mesh and edge tests go through CoverageCounts,
// which turns the red channel into a per-pixel draw counter, so both holes and double hits show
// up. Pipeline state stays on the shared context between draws, so a test that draws twice must
// undo or replace what it set. Googletest builds a new fixture for each test.
class RasterTest : public D3D11Test {
protected:
    // Counts how many times each pixel of a W x H target was drawn (additive blending of 1/255 red).
    std::vector<int> CoverageCounts(const std::vector<TestVertex>& vertices, D3D11_PRIMITIVE_TOPOLOGY topology, UINT w,
                                    UINT h, const std::vector<uint16_t>* indices = nullptr) {
        // The counter works because one step of an 8-bit channel is 1/255: with ONE + ONE blending
        // a pixel drawn twice goes 0, 1, 2 in its red byte. The target must start with zero red,
        // and counts stop at 255, where the channel saturates.
        ID3D11Texture2D* tex = nullptr;
        ID3D11RenderTargetView* rtv = MakeTarget(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
        Bind(rtv, w, h);
        UseProgram(0);
        SetBlend({TRUE, D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ONE,
                  D3D11_BLEND_OP_ADD, 15});
        // Works on a copy, as the colours are overwritten and callers reuse their vertices: one
        // test draws the same grid twice with different index lists.
        std::vector<TestVertex> coloured = vertices;
        for (TestVertex& v : coloured) {
            v.col[0] = 1.0f / 255.0f;
            // Green, blue and alpha add nothing, so only red carries the count. Any colour the
            // caller gave is lost; only the positions matter here.
            v.col[1] = v.col[2] = v.col[3] = 0;
        }
        Draw(coloured, topology, w, h, indices);
        std::vector<uint8_t> data = Read(tex);
        std::vector<int> counts(w * h);
        // Red is the first of four bytes in R8G8B8A8, and the indexing expects rows of w * 4 bytes
        // with no padding: pixel (2, 1) of a 64 wide target is at byte (64 + 2) * 4 = 264.
        for (UINT i = 0; i < w * h; ++i) counts[i] = data[i * 4];
        return counts;
    }
};

// Each pixel must be hit exactly once: a 2 would mean both triangles claimed a centre near the
// shared diagonal, a 0 that neither did.
TEST_F(RasterTest, SharedEdgesCoverEveryPixelOnce) {
    // Two triangles sharing a diagonal through pixel centres, and a mesh of strips and fans over
    // irregular vertices: no pixel may be drawn twice, and the closed areas have no holes.
    const UINT W = 64, H = 64;
    // Edges through pixel centres: the left and top edges own theirs, the right and bottom do not.
    std::vector<TestVertex> quad = {V(3.5f, 2.5f), V(60.5f, 2.5f), V(3.5f, 61.5f),
                                    V(60.5f, 2.5f), V(60.5f, 61.5f), V(3.5f, 61.5f)};
    std::vector<int> counts = CoverageCounts(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    for (UINT y = 0; y < H; ++y)
        for (UINT x = 0; x < W; ++x) {
            // Pixel 3 has its centre at 3.5, on the left edge, and is in; pixel 60 has its centre
            // at 60.5, on the right edge, and is out. Likewise row 2 is in and row 61 is out,
            // which leaves 57 x 59 covered pixels.
            int expected = (x >= 3 && x <= 59 && y >= 2 && y <= 60) ? 1 : 0;
            ASSERT_EQ(counts[y * W + x], expected) << x << "," << y;
        }
}

// Draws the upper half of one mesh as strips and the lower half as a list, then adds the two
// counts. Both halves use the same vertices along grid row 3, so the sum also checks the seam
// between two separate draws and two topologies.
TEST_F(RasterTest, MeshOfStripsAndFansHasNoDoubleOrMissingPixels) {
    const UINT W = 96, H = 96;
    // A 6 x 6 grid of jittered vertices (fixed pseudo-random offsets with sub-pixel parts).
    const int N = 6;
    std::vector<TestVertex> grid;
    uint32_t seed = 12345;
    auto jitter = [&] {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and a
        // failing pixel can be reproduced. The result uses bits from 16 up because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        // Gives offsets from -4.5 to just under 4.5 pixels. On the first call the seed becomes
        // 3554416254, its upper half is 54236, the remainder 236, and the offset (0.236 - 0.5) * 9
        // = -2.376. Cells are 13.33 pixels wide, so neighbours in a row stay at least 4.33 pixels
        // apart in x.
        return ((float)((seed >> 16) % 1000) / 1000.0f - 0.5f) * 9.0f;
    };
    for (int y = 0; y <= N; ++y)
        for (int x = 0; x <= N; ++x) {
            // Border vertices stay put so that the outline is an exact square from 8 to 88; the
            // final check depends on it. They also draw no random numbers, so a change to this
            // condition shifts the offsets of the later vertices.
            bool border = x == 0 || y == 0 || x == N || y == N;
            float px = 8.0f + x * 80.0f / N + (border ? 0 : jitter());
            float py = 8.0f + y * 80.0f / N + (border ? 0 : jitter());
            grid.push_back(V(px, py));
        }
    // Rows hold N + 1 vertices, one more than there are cells: at(2, 3) is 3 * 7 + 2 = 23. The
    // largest index is 48, well clear of the 0xffff cut value.
    auto at = [&](int x, int y) { return (uint16_t)(y * (N + 1) + x); };
    // Rows 0-2 as strips (with restart cuts), rows 3-5 as lists of fans around cell centres.
    std::vector<uint16_t> strip;
    // Each row zigzags between its upper and lower vertices: row 0 starts 0, 7, 1, 8 and its 14
    // indices make 12 triangles. This splits a cell from its lower left to its upper right corner,
    // the other diagonal from the list below.
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x <= N; ++x) {
            strip.push_back(at(x, y));
            strip.push_back(at(x, y + 1));
        }
        // 0xffff is the strip cut value for 16-bit indices. Without it the end of one row would be
        // joined to the start of the next by long triangles across the mesh, and those pixels
        // would count twice.
        strip.push_back(0xffff);
    }
    std::vector<int> a = CoverageCounts(grid, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, W, H, &strip);
    std::vector<uint16_t> fans;
    for (int y = 3; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            // fan around corner (x, y) over the quad: two triangles
            fans.insert(fans.end(), {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y), at(x + 1, y + 1), at(x, y + 1)});
        }
    std::vector<int> b = CoverageCounts(grid, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H, &fans);
    for (UINT i = 0; i < W * H; ++i) {
        // Each half was counted in a target of its own, so adding them gives what a single target
        // would have collected. A pixel on the seam may come from either half, but not from both.
        int total = a[i] + b[i];
        UINT x = i % W, y = i / W;
        // Tested before the exact value so that a double hit is reported as such; the equality
        // check below then catches holes and pixels outside the square.
        ASSERT_LE(total, 1) << x << "," << y;
        // The outline runs from 8.0 to 88.0, so the centres inside it are 8.5 to 87.5, pixels 8 to
        // 87.
        bool inside = x >= 8 && x < 88 && y >= 8 && y < 88;
        ASSERT_EQ(total, inside ? 1 : 0) << x << "," << y;
    }
}

TEST_F(RasterTest, MeshesOfPixelSizedTrianglesCoverEveryPixelOnce) {
    // Jittered grids with cells of about one pixel and smaller: many triangles cover one pixel
    // centre or none, and set-up may drop the ones that cover none, but never one that covers some.
    const UINT W = 48, H = 48;
    // The cells are 40 / 30 = 1.33 and 40 / 64 = 0.625 pixels wide. The finer mesh has 8192
    // triangles for 1600 pixels, so at least 6592 of them must cover no centre at all. Its 65 * 65
    // = 4225 vertices still fit 16-bit indices.
    const struct {
        int cells;
        float jitter;   // in cells, small enough that no triangle turns over
    } meshes[] = {{30, 0.2f}, {64, 0.2f}};
    for (const auto& mesh : meshes) {
        const int N = mesh.cells;
        const float cell = 40.0f / (float)N;
        std::vector<TestVertex> grid;
        // Seeded again for each mesh, so that adding or reordering meshes leaves the others'
        // vertices as they were.
        uint32_t seed = 777;
        auto jitter = [&] {
            seed = seed * 1103515245u + 12345u;
            // Scaled by the cell size: a vertex moves by at most 0.2 of a cell each way. In the
            // worst case a triangle keeps 0.6 * 0.6 - 0.4 * 0.4 = 0.2 of its original area, still
            // positive, so none turns over and overlaps its neighbour. Raising the jitter needs
            // this sum done again.
            return ((float)((seed >> 16) % 1000) / 1000.0f - 0.5f) * 2.0f * mesh.jitter * cell;
        };
        for (int y = 0; y <= N; ++y)
            for (int x = 0; x <= N; ++x) {
                bool border = x == 0 || y == 0 || x == N || y == N;
                grid.push_back(V(4.0f + x * cell + (border ? 0 : jitter()), 4.0f + y * cell + (border ? 0 : jitter())));
            }
        std::vector<uint16_t> list;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                // a is the cell's upper left vertex and b the one right below it. With 30 cells,
                // the first cell gives the triangles 0, 1, 31 and 1, 32, 31, which share the edge
                // from 1 to 31 and turn the same way.
                uint16_t a = (uint16_t)(y * (N + 1) + x), b = (uint16_t)(a + N + 1);
                list.insert(list.end(), {a, (uint16_t)(a + 1), b, (uint16_t)(a + 1), (uint16_t)(b + 1), b});
            }
        std::vector<int> counts = CoverageCounts(grid, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H, &list);
        for (UINT i = 0; i < W * H; ++i) {
            UINT x = i % W, y = i / W;
            bool inside = x >= 4 && x < 44 && y >= 4 && y < 44;
            // One message covers both meshes, so it names the cell count along with the pixel.
            ASSERT_EQ(counts[i], inside ? 1 : 0) << N << " cells: " << x << "," << y;
        }
    }
}

TEST_F(RasterTest, TopLeftRuleOnEdgesThroughPixelCentres) {
    // A square whose edges pass exactly through pixel centres 0.5 and 2.5: the top and left
    // edges own their pixels, the bottom and right edges do not.
    const UINT W = 4, H = 4;
    std::vector<TestVertex> square = {V(0.5f, 0.5f), V(2.5f, 0.5f), V(0.5f, 2.5f),
                                      V(2.5f, 0.5f), V(2.5f, 2.5f), V(0.5f, 2.5f)};
    std::vector<int> counts = CoverageCounts(square, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    // Pixels 0 and 1 have centres 0.5 and 1.5; the first lies on the left or top edge and counts.
    // Pixel 2 has its centre at 2.5, on the right or bottom edge, and does not.
    const int expected[16] = {1, 1, 0, 0,
                              1, 1, 0, 0,
                              0, 0, 0, 0,
                              0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(counts[i], expected[i]) << i;
    // Winding does not change ownership.
    std::vector<TestVertex> reversed = {square[0], square[2], square[1], square[3], square[5], square[4]};
    counts = CoverageCounts(reversed, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(counts[i], expected[i]) << i;
    // A bottom edge that is horizontal is not a top edge: a triangle pointing up loses it.
    std::vector<TestVertex> up = {V(1.5f, 0.0f), V(3.5f, 2.5f), V(-0.5f, 2.5f)};
    counts = CoverageCounts(up, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(counts[2 * 4 + x], 0) << x;
    EXPECT_EQ(counts[1 * 4 + 1], 1);
}

TEST_F(RasterTest, PositionsSnapToSubpixels) {
    // A left edge at x = 1.5 + d: with d below half a sub-pixel (1/512) it snaps onto the centre
    // of pixel 1, which the left edge then owns; one sub-pixel further it does not.
    const UINT W = 4, H = 2;
    struct Case { float offset; int pixel1Covered; };
    // Positions are kept to 1/256 of a pixel. An offset of 1/1024 is a quarter of that and rounds
    // to nothing, so the edge sits on the centre of pixel 1 and owns it. An offset of +1/256 moves
    // the edge to 1.5039, past the centre, and the pixel is lost; -1/256 moves it to 1.4961 and
    // the pixel stays.
    const Case cases[] = {{0.0f, 1}, {1.0f / 1024.0f, 1}, {-1.0f / 1024.0f, 1}, {1.0f / 256.0f, 0}, {-1.0f / 256.0f, 1}};
    for (const Case& c : cases) {
        float x = 1.5f + c.offset;
        std::vector<TestVertex> quad = {V(x, 0), V(4, 0), V(x, 2), V(4, 0), V(4, 2), V(x, 2)};
        std::vector<int> counts = CoverageCounts(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
        EXPECT_EQ(counts[1], c.pixel1Covered) << c.offset;
        // The neighbours are controls: centre 2.5 is right of the edge in all five cases and
        // centre 0.5 is left of it, so only pixel 1 can change.
        EXPECT_EQ(counts[2], 1) << c.offset;
        EXPECT_EQ(counts[0], 0) << c.offset;
    }
}

TEST_F(RasterTest, NearAndFarPlanesClipUnlessDepthClipIsOff) {
    // Full-target quad whose depth runs from -0.5 at the top to 1.5 at the bottom (w = 1):
    // only the middle rows are inside 0 <= z <= 1.
    const UINT W = 8, H = 8;
    // A new target is made for each setting, so rows drawn by one pass cannot be mistaken for the
    // other's. No depth view is bound, which leaves depth clipping as the only thing that can
    // remove rows.
    for (BOOL depthClip : {TRUE, FALSE}) {
        ID3D11Texture2D* tex = nullptr;
        ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
        Bind(rtv, W, H);
        SetRasterizer(D3D11_CULL_NONE, depthClip);
        UseProgram(0);
        std::vector<TestVertex> quad = {V(0, 0, -0.5f), V(8, 0, -0.5f), V(0, 8, 1.5f),
                                        V(8, 0, -0.5f), V(8, 8, 1.5f), V(0, 8, 1.5f)};
        Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
        std::vector<uint8_t> data = Read(tex);
        for (UINT y = 0; y < H; ++y) {
            // Depth at a row centre is -0.5 + 2 * (y + 0.5) / 8. Row 1 gives -0.125 and is
            // clipped, row 2 gives 0.125, row 5 gives 0.875, and row 6 gives 1.125 and is clipped.
            bool expected = !depthClip || (y >= 2 && y <= 5);
            EXPECT_EQ(data[(y * W) * 4] == 255, expected) << "row " << y << " clip " << depthClip;
        }
    }
}

// Guards the order of clipping and projection: the triangle has to be cut at the near plane before
// the divide by w, since a negative w turns a point to the opposite side of the screen.
TEST_F(RasterTest, TriangleCrossingTheEyePlaneDrawsOnlyItsVisiblePart) {
    // A floor triangle (view y = -0.5) reaching behind the eye: w is the view depth and
    // z = w - 0.1, so the near plane is at depth 0.1. Projected without clipping, the vertex
    // behind the eye would land in the upper half; clipped, the floor covers rows 12 to 15 of a
    // 16 x 16 target (view depth 1 projects to y = -0.5, row 12) and nothing above.
    const UINT W = 16, H = 16;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, W, H);
    UseProgram(0);
    // Positions are given directly in clip space, with w as the view depth. The vertex at depth -1
    // would divide to y = -0.5 / -1 = +0.5, in the upper half. Since z is w - 0.1, it is below w
    // everywhere and the far plane never cuts.
    auto floor = [](float x, float depth) { return TestVertex{{x, -0.5f, depth - 0.1f, depth}, {1, 1, 1, 1}, {0, 0}}; };
    std::vector<TestVertex> tri = {floor(-1, 1), floor(1, 1), floor(0, -1)};
    D3D11_BUFFER_DESC desc{(UINT)(tri.size() * sizeof(TestVertex)), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init{tri.data(), 0, 0};
    ID3D11Buffer* vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&desc, &init, &vb), S_OK);
    UINT stride = sizeof(TestVertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->Draw(3, 0);
    Keep(vb);
    std::vector<uint8_t> data = Read(tex);
    // The full width is lit because the floor's half width at depth d is (1 + d) / 2, which
    // divides to (1 + d) / (2d): 1 at depth 1 and 1.5 at depth 0.5, where the floor leaves the
    // bottom of the screen. Perspective thus pushes both slanted sides to the target's edges or
    // beyond.
    for (UINT y = 0; y < H; ++y)
        for (UINT x = 0; x < W; ++x) ASSERT_EQ(data[(y * W + x) * 4] != 0, y >= 12) << x << "," << y;
}

// Draws the same three corners in both directions under each cull mode, so a difference in the
// result can only come from the winding.
TEST_F(RasterTest, CullingFollowsWindingAndFrontFace) {
    const UINT W = 4, H = 4;
    // Clockwise on screen (y down) is the front face by default.
    std::vector<TestVertex> clockwise = {V(0, 0), V(4, 0), V(0, 4)};
    std::vector<TestVertex> counter = {V(0, 0), V(0, 4), V(4, 0)};
    // The two flags say whether the clockwise and the counter-clockwise triangle should appear
    // under that cull mode.
    struct Case { D3D11_CULL_MODE cull; bool cwDrawn, ccwDrawn; };
    for (Case c : {Case{D3D11_CULL_NONE, true, true}, Case{D3D11_CULL_BACK, true, false}, Case{D3D11_CULL_FRONT, false, true}}) {
        for (int winding = 0; winding < 2; ++winding) {
            ID3D11Texture2D* tex = nullptr;
            ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
            Bind(rtv, W, H);
            SetRasterizer(c.cull);
            UseProgram(0);
            Draw(winding == 0 ? clockwise : counter, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
            // The centre of pixel (0, 0) is inside both triangles, so one pixel is enough. The
            // mask keeps red, the lowest byte of the value.
            bool drawn = (Pixel(tex, 0, 0) & 0xff) != 0;
            EXPECT_EQ(drawn, winding == 0 ? c.cwDrawn : c.ccwDrawn) << c.cull << " " << winding;
        }
    }
}

TEST_F(RasterTest, PerspectiveCorrectInterpolation) {
    // A quad receding in depth: w = 1 at the left edge and 4 at the right. The colour varies
    // linearly in world space, so at the screen middle it is not the screen-space average.
    const UINT W = 64, H = 4;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R32G32B32A32_FLOAT, &tex);
    Bind(rtv, W, H);
    UseProgram(0);
    // Multiplying by w cancels the later divide, so each corner lands on the given screen position
    // while keeping its own w. Depth becomes 0.5 at every corner and has no part in the result.
    auto vtx = [](float ndcX, float ndcY, float w, float red) {
        return TestVertex{{ndcX * w, ndcY * w, 0.5f * w, w}, {red, 0, 0, 1}, {0, 0}};
    };
    // Both triangles carry the same w and red along each vertical side, so the result depends on x
    // alone and must not show the diagonal.
    std::vector<TestVertex> quad = {vtx(-1, 1, 1, 0), vtx(1, 1, 4, 1), vtx(-1, -1, 1, 0),
                                    vtx(1, 1, 4, 1), vtx(1, -1, 4, 1), vtx(-1, -1, 1, 0)};
    D3D11_BUFFER_DESC desc{(UINT)(quad.size() * sizeof(TestVertex)), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init{quad.data(), 0, 0};
    ID3D11Buffer* vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&desc, &init, &vb), S_OK);
    UINT stride = sizeof(TestVertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->Draw(6, 0);
    Keep(vb);
    std::vector<uint8_t> data = Read(tex);
    for (UINT x : {0u, 16u, 31u, 47u, 63u}) {
        float s = ((float)x + 0.5f) / (float)W;              // screen fraction
        // Red / w and 1 / w are the quantities linear on screen, and their quotient is the colour.
        // Halfway across, (0.5 / 4) / (0.5 + 0.125) = 0.2, where plain screen interpolation would
        // give 0.5.
        float expected = (s / 4.0f) / ((1 - s) + s / 4.0f);  // perspective-correct red
        float red;
        // Reads row 1; a pixel is four floats, so 16 bytes, with red first. The float target keeps
        // the value precise enough for a tolerance of 1e-4, which an 8-bit channel could not
        // resolve.
        std::memcpy(&red, data.data() + (size_t)(1 * W + x) * 16, 4);
        EXPECT_NEAR(red, expected, 1e-4f) << x;
    }
}

// Runs 5 operations x 17 source factors x 4 destination factors, 340 draws in all, and compares
// each channel with the blend equation computed on the CPU.
TEST_F(RasterTest, EveryBlendFactorAgainstComputedValues) {
    // Source (0.8, 0.4, 0.2, 0.6), destination (0.25, 0.5, 0.75, 0.5), blend factor
    // (0.3, 0.6, 0.9, 0.2), second source (0.1, 0.2, 0.3, 0.4); float target, so no clamping.
    const float src[4] = {0.8f, 0.4f, 0.2f, 0.6f}, dst[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    struct FactorCase { D3D11_BLEND blend; float value[4]; };
    // Values are per channel in R, G, B, A order, worked out from the colours above; changing src
    // or dst means redoing them. SRC_ALPHA_SAT is min(0.6, 1 - 0.5) = 0.5 for colour and 1 for
    // alpha. The blend factor and the second source are not set in this test, so their rows must
    // agree with what SetBlend and program 4 supply.
    const FactorCase factors[] = {
        {D3D11_BLEND_ZERO, {0, 0, 0, 0}},
        {D3D11_BLEND_ONE, {1, 1, 1, 1}},
        {D3D11_BLEND_SRC_COLOR, {0.8f, 0.4f, 0.2f, 0.6f}},
        {D3D11_BLEND_INV_SRC_COLOR, {0.2f, 0.6f, 0.8f, 0.4f}},
        {D3D11_BLEND_SRC_ALPHA, {0.6f, 0.6f, 0.6f, 0.6f}},
        {D3D11_BLEND_INV_SRC_ALPHA, {0.4f, 0.4f, 0.4f, 0.4f}},
        {D3D11_BLEND_DEST_ALPHA, {0.5f, 0.5f, 0.5f, 0.5f}},
        {D3D11_BLEND_INV_DEST_ALPHA, {0.5f, 0.5f, 0.5f, 0.5f}},
        {D3D11_BLEND_DEST_COLOR, {0.25f, 0.5f, 0.75f, 0.5f}},
        {D3D11_BLEND_INV_DEST_COLOR, {0.75f, 0.5f, 0.25f, 0.5f}},
        {D3D11_BLEND_SRC_ALPHA_SAT, {0.5f, 0.5f, 0.5f, 1.0f}},
        {D3D11_BLEND_BLEND_FACTOR, {0.3f, 0.6f, 0.9f, 0.2f}},
        {D3D11_BLEND_INV_BLEND_FACTOR, {0.7f, 0.4f, 0.1f, 0.8f}},
        {D3D11_BLEND_SRC1_COLOR, {0.1f, 0.2f, 0.3f, 0.4f}},
        {D3D11_BLEND_INV_SRC1_COLOR, {0.9f, 0.8f, 0.7f, 0.6f}},
        {D3D11_BLEND_SRC1_ALPHA, {0.4f, 0.4f, 0.4f, 0.4f}},
        {D3D11_BLEND_INV_SRC1_ALPHA, {0.6f, 0.6f, 0.6f, 0.6f}},
    };
    // For the three arithmetic operations apply receives source and destination already multiplied
    // by their factors; for MIN and MAX it receives them unscaled.
    struct OpCase { D3D11_BLEND_OP op; float (*apply)(float s, float d); };
    const OpCase ops[] = {
        {D3D11_BLEND_OP_ADD, [](float s, float d) { return s + d; }},
        {D3D11_BLEND_OP_SUBTRACT, [](float s, float d) { return s - d; }},
        {D3D11_BLEND_OP_REV_SUBTRACT, [](float s, float d) { return d - s; }},
        {D3D11_BLEND_OP_MIN, [](float s, float d) { return std::min(s, d); }},
        {D3D11_BLEND_OP_MAX, [](float s, float d) { return std::max(s, d); }},
    };
    // Direct3D 11 refuses the _COLOR factors in the alpha half of a blend description, so a state
    // using one there could not be created.
    auto colourOnly = [](D3D11_BLEND b) {
        return b == D3D11_BLEND_SRC_COLOR || b == D3D11_BLEND_INV_SRC_COLOR || b == D3D11_BLEND_DEST_COLOR ||
               b == D3D11_BLEND_INV_DEST_COLOR || b == D3D11_BLEND_SRC1_COLOR || b == D3D11_BLEND_INV_SRC1_COLOR;
    };
    const UINT W = 2, H = 2;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R32G32B32A32_FLOAT, &tex);
    UseProgram(4);
    std::vector<TestVertex> quad = {V(0, 0, 0.5f, src[0], src[1], src[2], src[3]), V(2, 0, 0.5f, src[0], src[1], src[2], src[3]),
                                    V(0, 2, 0.5f, src[0], src[1], src[2], src[3]), V(2, 0, 0.5f, src[0], src[1], src[2], src[3]),
                                    V(2, 2, 0.5f, src[0], src[1], src[2], src[3]), V(0, 2, 0.5f, src[0], src[1], src[2], src[3])};
    for (const OpCase& op : ops) {
        for (const FactorCase& fs : factors) {
            // The destination factors are picked by position: ZERO, ONE, INV_SRC_ALPHA and
            // DEST_COLOR. Inserting a row in the table above changes which ones are tested.
            for (const FactorCase& fd : {factors[0], factors[1], factors[5], factors[8]}) {
                // Blending reads what is already in the target, so it has to be reset before each
                // draw; otherwise one result would be the next destination.
                context->ClearRenderTargetView(rtv, dst);
                Bind(rtv, W, H);
                // Alpha uses the same factor when it may, else ONE.
                D3D11_BLEND fsa = colourOnly(fs.blend) ? D3D11_BLEND_ONE : fs.blend;
                D3D11_BLEND fda = colourOnly(fd.blend) ? D3D11_BLEND_ONE : fd.blend;
                SetBlend({TRUE, fs.blend, fd.blend, op.op, fsa, fda, op.op, 15});
                Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
                float out[4];
                // The copy happens within a single statement, so a vector returned by value is
                // still alive while its bytes are read. The first 16 bytes are the four channels
                // of pixel (0, 0).
                std::memcpy(out, Read(tex).data(), 16);
                for (int c = 0; c < 4; ++c) {
                    // Mirrors the replacement of colour factors by ONE in the alpha half. For ADD
                    // with SRC_ALPHA and INV_SRC_ALPHA, red is 0.8 * 0.6 + 0.25 * 0.4 = 0.58 and
                    // alpha is 0.6 * 0.6 + 0.5 * 0.4 = 0.56.
                    float f = c < 3 ? fs.value[c] : (colourOnly(fs.blend) ? 1.0f : fs.value[3]);
                    float g = c < 3 ? fd.value[c] : (colourOnly(fd.blend) ? 1.0f : fd.value[3]);
                    // MIN and MAX ignore the factors.
                    float expected = (op.op == D3D11_BLEND_OP_MIN || op.op == D3D11_BLEND_OP_MAX)
                                         ? op.apply(src[c], dst[c])
                                         : op.apply(src[c] * f, dst[c] * g);
                    ASSERT_NEAR(out[c], expected, 1e-5f) << "op " << op.op << " src " << fs.blend << " dst " << fd.blend << " c " << c;
                }
            }
        }
    }
}

TEST_F(RasterTest, BlendingOnUnormTargetsClampsAndHonoursWriteMasks) {
    const UINT W = 2, H = 2;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    const float dst[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // 0.5 is 127.5 steps and is stored as 128. Blending must start from that stored value: blue
    // becomes 128 + 63.75 = 191.75, rounded to 192, whereas an exact 0.5 would have led to 191.25
    // and 191.
    context->ClearRenderTargetView(rtv, dst);
    Bind(rtv, W, H);
    UseProgram(0);
    SetBlend({TRUE, D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_ADD,
              D3D11_COLOR_WRITE_ENABLE_RED | D3D11_COLOR_WRITE_ENABLE_BLUE});
    std::vector<TestVertex> quad = {V(0, 0, 0.5f, 0.75f, 0.75f, 0.25f, 1), V(2, 0, 0.5f, 0.75f, 0.75f, 0.25f, 1),
                                    V(0, 2, 0.5f, 0.75f, 0.75f, 0.25f, 1), V(2, 0, 0.5f, 0.75f, 0.75f, 0.25f, 1),
                                    V(2, 2, 0.5f, 0.75f, 0.75f, 0.25f, 1), V(0, 2, 0.5f, 0.75f, 0.75f, 0.25f, 1)};
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    uint32_t p = Pixel(tex, 1, 1);
    EXPECT_EQ(p & 0xff, 255u);            // 0.5 + 0.75 saturates
    EXPECT_EQ((p >> 8) & 0xff, 128u);     // green masked: unchanged
    EXPECT_EQ((p >> 16) & 0xff, 192u);    // 128/255 + 0.25
    EXPECT_EQ(p >> 24, 128u);             // alpha masked
}

TEST_F(RasterTest, EveryDepthFormatAndComparison) {
    // Depth cleared to 0.5; a quad at 0.25, 0.5 or 0.75 is drawn when it passes the test.
    const UINT W = 4, H = 4;
    // The flags say whether a quad nearer than, equal to or beyond the stored depth passes.
    struct FuncCase { D3D11_COMPARISON_FUNC func; bool less, equal, greater; };
    const FuncCase funcs[] = {
        {D3D11_COMPARISON_NEVER, false, false, false},      {D3D11_COMPARISON_LESS, true, false, false},
        {D3D11_COMPARISON_EQUAL, false, true, false},       {D3D11_COMPARISON_LESS_EQUAL, true, true, false},
        {D3D11_COMPARISON_GREATER, false, false, true},     {D3D11_COMPARISON_NOT_EQUAL, true, false, true},
        {D3D11_COMPARISON_GREATER_EQUAL, false, true, true}, {D3D11_COMPARISON_ALWAYS, true, true, true},
    };
    for (DXGI_FORMAT format : {DXGI_FORMAT_D16_UNORM, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D32_FLOAT}) {
        for (const FuncCase& f : funcs) {
            for (float z : {0.25f, 0.5f, 0.75f}) {
                ID3D11Texture2D* tex = nullptr;
                ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
                ID3D11DepthStencilView* dsv = MakeDepth(W, H, format);
                // The equal cases need the clear and the draw to convert depth in the same way. In
                // 16 bits 0.5 is 32767.5, halfway between two codes, so if the two rounded
                // differently EQUAL would fail at 0.5.
                context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 0.5f, 0);
                Bind(rtv, W, H, dsv);
                SetDepth(TRUE, f.func);
                UseProgram(0);
                std::vector<TestVertex> quad = {V(0, 0, z), V(4, 0, z), V(0, 4, z), V(4, 0, z), V(4, 4, z), V(0, 4, z)};
                Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
                // The nested choice turns z into one of the three flags. Comparing floats with ==
                // is exact here, as 0.25, 0.5 and 0.75 are all representable.
                bool expected = z < 0.5f ? f.less : z == 0.5f ? f.equal : f.greater;
                EXPECT_EQ((Pixel(tex, 2, 2) & 0xff) != 0, expected) << format << " func " << f.func << " z " << z;
            }
        }
    }
}

TEST_F(RasterTest, DepthWriteKeepsTheNearestSurface) {
    const UINT W = 8, H = 8;
    for (DXGI_FORMAT format : {DXGI_FORMAT_D16_UNORM, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D32_FLOAT}) {
        ID3D11Texture2D* tex = nullptr;
        ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
        // The test does not clear the depth itself, so the first quad passes LESS only if
        // MakeDepth's buffer starts with a depth beyond 0.3.
        ID3D11DepthStencilView* dsv = MakeDepth(W, H, format);
        Bind(rtv, W, H, dsv);
        SetDepth(TRUE, D3D11_COMPARISON_LESS);
        UseProgram(0);
        auto quad = [](float z, float r, float g) {
            return std::vector<TestVertex>{V(0, 0, z, r, g, 0), V(8, 0, z, r, g, 0), V(0, 8, z, r, g, 0),
                                           V(8, 0, z, r, g, 0), V(8, 8, z, r, g, 0), V(0, 8, z, r, g, 0)};
        };
        Draw(quad(0.3f, 1, 0), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);   // red, near
        Draw(quad(0.6f, 0, 1), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);   // green, behind
        // Red reads as 0x0000ff because it is the lowest byte. The green quad at 0.6 fails LESS
        // against the stored 0.3; had the first draw not written depth, green would show.
        EXPECT_EQ(Pixel(tex, 3, 3) & 0xffffff, 0x0000ffu) << format;
        // Depth bias pushes an equal surface behind: with a positive bias it fails LESS_EQUAL.
        SetDepth(TRUE, D3D11_COMPARISON_LESS_EQUAL);
        // Without the bias the black quad at the same 0.3 would pass LESS_EQUAL, so red surviving
        // shows that the bias was added. It also has to leave the stored depth alone for the next
        // step.
        SetRasterizer(D3D11_CULL_NONE, TRUE, 100);
        Draw(quad(0.3f, 0, 0), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
        EXPECT_EQ(Pixel(tex, 3, 3) & 0xffffff, 0x0000ffu) << format;
        // The opposite sign brings the same quad nearer, so it passes and the pixel turns black.
        // Together the two draws fix the direction of the bias in each depth format.
        SetRasterizer(D3D11_CULL_NONE, TRUE, -100);
        Draw(quad(0.3f, 0, 0), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
        EXPECT_EQ(Pixel(tex, 3, 3) & 0xffffff, 0u) << format;
    }
}

TEST_F(RasterTest, OddSizedTargetsAreDrawnToTheirLastPixel) {
    // Quads hang over the last column and row of odd sizes; nothing outside may be touched.
    for (DXGI_FORMAT depthFormat : {DXGI_FORMAT_D16_UNORM, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D32_FLOAT}) {
        // With 5 x 3 pixels, column 4 and row 2 have no partner, so code working on pairs or 2 x 2
        // blocks reaches its edge case in both directions. The three depth formats also differ in
        // size: 16 bits a pixel against 32.
        const UINT W = 5, H = 3;
        ID3D11Texture2D* tex = nullptr;
        ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
        ID3D11DepthStencilView* dsv = MakeDepth(W, H, depthFormat);
        Bind(rtv, W, H, dsv);
        SetDepth(TRUE, D3D11_COMPARISON_LESS);
        UseProgram(0);
        Draw({V(0, 0), V(5, 0), V(0, 3), V(5, 0), V(5, 3), V(0, 3)}, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
        std::vector<uint8_t> data = Read(tex);
        for (UINT i = 0; i < W * H; ++i) EXPECT_EQ(data[i * 4], 255) << depthFormat << " pixel " << i;
    }
}

TEST_F(RasterTest, DepthOneKeepsTheStencilBits) {
    // Depth 1.0 is the largest 24-bit value; it must not spill into the stencil byte.
    const UINT W = 2, H = 2;
    // Makes the depth texture by hand because its raw bytes are read back below, and MakeDepth
    // hands out only a view.
    ID3D11Texture2D* depth = MakeTexture(W, H, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL);
    ID3D11DepthStencilView* dsv = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
    Keep(dsv);
    // Depth starts at 0, so the 0xffffff expected after the draw can only have come from the quad.
    context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0x5a);
    ID3D11RenderTargetView* rtv = MakeTarget(W, H);
    Bind(rtv, W, H, dsv);
    SetDepth(TRUE, D3D11_COMPARISON_ALWAYS);
    UseProgram(0);
    Draw({V(0, 0, 1.0f), V(2, 0, 1.0f), V(0, 2, 1.0f), V(2, 0, 1.0f), V(2, 2, 1.0f), V(0, 2, 1.0f)},
         D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    uint32_t value;
    std::memcpy(&value, Read(depth).data(), 4);
    // The stencil is the top byte and depth the lower 24 bits. Scaling 1.0 by 2^24 instead of 2^24
    // - 1 would give 0x1000000, and the carry would turn stencil 0x5a into 0x5b.
    EXPECT_EQ(value, 0x5affffffu);
    // Only the depth flag is given, so the stencil argument 0 must be ignored and 0x5a kept.
    context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
    std::memcpy(&value, Read(depth).data(), 4);
    EXPECT_EQ(value, 0x5affffffu);
}

TEST_F(RasterTest, DiscardedPixelsWriteNeitherColourNorDepth) {
    const UINT W = 4, H = 4;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    ID3D11DepthStencilView* dsv = MakeDepth(W, H, DXGI_FORMAT_D32_FLOAT);
    Bind(rtv, W, H, dsv);
    SetDepth(TRUE, D3D11_COMPARISON_LESS);
    // Program 2 is used for the first quad only; the second is drawn with program 0, which does
    // not discard.
    UseProgram(2);
    // Left half alpha 0 (discarded), right half alpha 1.
    std::vector<TestVertex> left = {V(0, 0, 0.2f, 1, 0, 0, 0), V(2, 0, 0.2f, 1, 0, 0, 0), V(0, 4, 0.2f, 1, 0, 0, 0),
                                    V(2, 0, 0.2f, 1, 0, 0, 0), V(2, 4, 0.2f, 1, 0, 0, 0), V(0, 4, 0.2f, 1, 0, 0, 0)};
    Draw(left, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    UseProgram(0);
    std::vector<TestVertex> full = {V(0, 0, 0.5f, 0, 1, 0), V(4, 0, 0.5f, 0, 1, 0), V(0, 4, 0.5f, 0, 1, 0),
                                    V(4, 0, 0.5f, 0, 1, 0), V(4, 4, 0.5f, 0, 1, 0), V(0, 4, 0.5f, 0, 1, 0)};
    Draw(full, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    EXPECT_EQ(Pixel(tex, 0, 0) & 0xffffff, 0x00ff00u);   // the discarded pixel left depth untouched
}

TEST_F(RasterTest, ScissorAndViewportLimitDrawing) {
    const UINT W = 8, H = 8;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, W, H);
    // The second TRUE is ScissorEnable; without it the rectangle set below has no effect. Culling
    // is off, so the winding does not matter.
    D3D11_RASTERIZER_DESC rs{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, TRUE, FALSE, FALSE};
    ID3D11RasterizerState* state = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&rs, &state), S_OK);
    context->RSSetState(Keep(state));
    // Left, top, right, bottom, with right and bottom exclusive: columns 2 to 4 and rows 1 and 2,
    // six pixels in all.
    D3D11_RECT scissor{2, 1, 5, 3};
    context->RSSetScissorRects(1, &scissor);
    UseProgram(0);
    // Reaches 4 pixels past the target on each side, so the shape itself limits nothing and
    // drawing outside the target is tried too.
    std::vector<TestVertex> quad = {V(-4, -4), V(12, -4), V(-4, 12), V(12, -4), V(12, 12), V(-4, 12)};
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    std::vector<uint8_t> data = Read(tex);
    for (UINT y = 0; y < H; ++y)
        for (UINT x = 0; x < W; ++x)
            EXPECT_EQ(data[(y * W + x) * 4] != 0, x >= 2 && x < 5 && y >= 1 && y < 3) << x << "," << y;
}

TEST_F(RasterTest, LinesAndPointsLightTheirPixels) {
    const UINT W = 8, H = 8;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, W, H);
    UseProgram(0);
    Draw({V(0.5f, 2.5f), V(6.5f, 2.5f)}, D3D11_PRIMITIVE_TOPOLOGY_LINELIST, W, H);
    Draw({V(4.5f, 6.5f), V(1.5f, 5.5f)}, D3D11_PRIMITIVE_TOPOLOGY_POINTLIST, W, H);
    std::vector<uint8_t> data = Read(tex);
    // The line ends on the centre of pixel 6, which stays dark: a line does not light its last
    // pixel, so that joined segments do not draw the shared one twice.
    for (UINT x = 0; x < W; ++x) EXPECT_EQ(data[(2 * W + x) * 4] != 0, x < 6) << x;
    EXPECT_NE(data[(6 * W + 4) * 4], 0);
    EXPECT_NE(data[(5 * W + 1) * 4], 0);
    // The neighbour of the second point stays empty, so a point is not spread over the pixel to
    // its right.
    EXPECT_EQ(data[(5 * W + 2) * 4], 0);
}

TEST_F(RasterTest, GeometryProgramsAndWireframe) {
    const UINT W = 8, H = 4;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, W, H);
    UseProgram(0);
    QvShaderBlob blob = TestBlob("t.gs", 0);
    ID3D11GeometryShader* gs = nullptr;
    ASSERT_EQ(device->CreateGeometryShader(&blob, sizeof blob, nullptr, &gs), S_OK);
    context->GSSetShader(Keep(gs), nullptr, 0);
    // A square over the left half; the program adds its copy over the right half.
    Draw({V(0, 0), V(4, 0), V(0, 4), V(4, 0), V(4, 4), V(0, 4)}, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    std::vector<uint8_t> data = Read(tex);
    // The drawn square reaches only x = 4, so columns 4 to 7 can be lit only by the triangles the
    // geometry program adds.
    for (UINT x = 0; x < W; ++x) EXPECT_NE(data[(2 * W + x) * 4], 0) << x;
    // The shader stays bound until it is replaced, and would otherwise add copies to the wireframe
    // triangle below.
    context->GSSetShader(nullptr, nullptr, 0);
    // Wireframe draws the edges only: the middle of a large triangle stays empty.
    const UINT S = 16;
    rtv = MakeTarget(S, S, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, S, S);
    D3D11_RASTERIZER_DESC rs{D3D11_FILL_WIREFRAME, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* state = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&rs, &state), S_OK);
    context->RSSetState(Keep(state));
    Draw({V(1.5f, 1.5f), V(14.5f, 1.5f), V(1.5f, 14.5f)}, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, S, S);
    data = Read(tex);
    EXPECT_NE(data[(1 * S + 8) * 4], 0);    // top edge
    EXPECT_NE(data[(8 * S + 1) * 4], 0);    // left edge
    // The centre (5.5, 5.5) is inside the triangle, as 5.5 + 5.5 = 11 is less than the 16 of the
    // slanted edge, yet far from all three edges. A solid fill would light it.
    EXPECT_EQ(data[(5 * S + 5) * 4], 0);    // inside
}

TEST_F(RasterTest, NonFiniteAndHugePositionsDoNotCrash) {
    const UINT W = 8, H = 8;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    ID3D11DepthStencilView* dsv = MakeDepth(W, H, DXGI_FORMAT_D32_FLOAT);
    Bind(rtv, W, H, dsv);
    SetDepth(TRUE, D3D11_COMPARISON_LESS);
    UseProgram(1);   // samples a missing texture: reads zeros
    const float nan = std::nanf(""), inf = INFINITY;
    // Three groups of three: a NaN position, infinities with a tiny w, and a huge but finite
    // triangle. In the second group -1e30 / 1e-30 is -1e60, beyond the range of a float, so the
    // divide itself overflows.
    std::vector<TestVertex> bad = {
        TestVertex{{nan, 0, 0.5f, 1}, {1, 1, 1, 1}, {nan, 0}}, TestVertex{{1, 0, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}},
        TestVertex{{0, 1, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}},
        TestVertex{{inf, -inf, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}}, TestVertex{{1e30f, 1, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}},
        TestVertex{{-1e30f, -1e30f, 0.5f, 1e-30f}, {1, 1, 1, 1}, {inf, 0}},
        TestVertex{{-1, -1, 0.5f, 1}, {1, 1, 1, 1}, {1e30f, -1e30f}}, TestVertex{{1e6f, -1, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}},
        TestVertex{{-1, 1e6f, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}},
    };
    D3D11_BUFFER_DESC desc{(UINT)(bad.size() * sizeof(TestVertex)), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init{bad.data(), 0, 0};
    ID3D11Buffer* vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&desc, &init, &vb), S_OK);
    UINT stride = sizeof(TestVertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    Keep(vb);
    // The same nine vertices are regrouped by each topology: 3 triangles, 7 strip triangles, 4
    // lines with one vertex left over, or 9 points. Bad values therefore meet good ones in many
    // combinations. These draws need only return; their pixels are not checked.
    for (D3D11_PRIMITIVE_TOPOLOGY t : {D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP,
                                       D3D11_PRIMITIVE_TOPOLOGY_LINELIST, D3D11_PRIMITIVE_TOPOLOGY_POINTLIST}) {
        context->IASetPrimitiveTopology(t);
        context->Draw((UINT)bad.size(), 0);
    }
    // The huge but finite triangle (-1, -1) .. (1e6, -1) .. (-1, 1e6) covers the whole target.
    context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
    // Program 0 gives the plain vertex colour, white, so the checks do not depend on texture
    // reads.
    UseProgram(0);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Starts at vertex 6, the third group. All nine vertices have a depth of 0.5 before the
    // divide, so without the depth clear above an earlier draw could have left 0.5 behind, and
    // LESS rejects equal depth.
    context->Draw(3, 6);
    EXPECT_EQ(Pixel(tex, 0, 0), 0xffffffffu);
    EXPECT_EQ(Pixel(tex, 7, 7), 0xffffffffu);
}

TEST_F(RasterTest, ThirtyTwoBitIndicesWithBaseVertexAndStripCuts) {
    const UINT W = 4, H = 4;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, W, H);
    UseProgram(0);
    // Vertices 0-2 are far away; 3-6 the target's left and right halves as a strip.
    std::vector<TestVertex> vertices = {V(-9, -9), V(-8, -9), V(-9, -8), V(0, 0), V(2, 0), V(0, 4), V(2, 4)};
    Draw(vertices, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, W, H);   // binds the buffer (and draws the far strip)
    // Adding 3 turns 0, 1, 2, 3 into vertices 3 to 6, the strip (0, 0), (2, 0), (0, 4), (2, 4).
    // The cut value is recognised before the base is added, and the last three indices repeat the
    // strip's first triangle.
    const uint32_t indices[] = {0, 1, 2, 3, 0xffffffffu, 0, 1, 2};   // with base vertex 3: a strip over x 0..2
    D3D11_BUFFER_DESC desc{sizeof indices, D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init{indices, 0, 0};
    ID3D11Buffer* ib = nullptr;
    ASSERT_EQ(device->CreateBuffer(&desc, &init, &ib), S_OK);
    context->IASetIndexBuffer(Keep(ib), DXGI_FORMAT_R32_UINT, 0);
    const float black[4] = {0, 0, 0, 0};
    // The helper's draw ran through all seven vertices as one strip and left pixels behind, so the
    // target is cleared before the indexed draw is judged.
    context->ClearRenderTargetView(rtv, black);
    context->DrawIndexed(8, 0, 3);
    std::vector<uint8_t> data = Read(tex);
    for (UINT y = 0; y < H; ++y)
        for (UINT x = 0; x < W; ++x) EXPECT_EQ(data[(y * W + x) * 4] != 0, x < 2) << x << "," << y;
    // A negative base vertex reaches back: indices 3..6 with base -3 are vertices 0..3 (far away).
    context->ClearRenderTargetView(rtv, black);
    context->DrawIndexed(3, 5, -3);   // indices 0, 1, 2 -> vertices -3.. : outside the buffer, zeros
    EXPECT_EQ(Pixel(tex, 1, 1), 0u);
}

TEST_F(RasterTest, IndependentBlendPerTarget) {
    const UINT W = 2, H = 2;
    ID3D11Texture2D *t0 = nullptr, *t1 = nullptr;
    ID3D11RenderTargetView* r0 = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &t0);
    ID3D11RenderTargetView* r1 = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &t1);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    context->ClearRenderTargetView(r0, grey);
    context->ClearRenderTargetView(r1, grey);
    Bind(r0, W, H);
    ID3D11RenderTargetView* both[2] = {r0, r1};
    // Comes after Bind, which is given only r0; this call puts both views in place.
    context->OMSetRenderTargets(2, both, nullptr);
    D3D11_BLEND_DESC desc{};
    // Without this flag target 1 would take the settings of RenderTarget[0] and its own entry
    // would be ignored.
    desc.IndependentBlendEnable = TRUE;
    desc.RenderTarget[0] = {TRUE, D3D11_BLEND_ONE, D3D11_BLEND_ONE, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ONE,
                            D3D11_BLEND_OP_ADD, 15};
    // Blending is off here, so red is replaced rather than added, and the mask keeps the other
    // three channels at their cleared 128.
    desc.RenderTarget[1] = {FALSE, D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ZERO,
                            D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_RED};
    ID3D11BlendState* state = nullptr;
    ASSERT_EQ(device->CreateBlendState(&desc, &state), S_OK);
    context->OMSetBlendState(Keep(state), nullptr, 0xffffffffu);
    UseProgram(3);   // target 0: colour, target 1: 1 - colour
    std::vector<TestVertex> quad = {V(0, 0, 0.5f, 0.25f, 0, 0, 0), V(2, 0, 0.5f, 0.25f, 0, 0, 0), V(0, 2, 0.5f, 0.25f, 0, 0, 0),
                                    V(2, 0, 0.5f, 0.25f, 0, 0, 0), V(2, 2, 0.5f, 0.25f, 0, 0, 0), V(0, 2, 0.5f, 0.25f, 0, 0, 0)};
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    // Read from the top byte down as A, B, G, R. Red is 128 + 63.75 = 191.75, rounded to 192 or
    // 0xc0. In target 1 the replaced red is 0.75 * 255 = 191.25, rounded to 191 or 0xbf, so the
    // two results also tell adding from replacing.
    EXPECT_EQ(Pixel(t0, 1, 1), 0x808080c0u);   // red 128/255 + 0.25 added, others unchanged (+0)
    EXPECT_EQ(Pixel(t1, 1, 1), 0x808080bfu);   // red replaced by 0.75, the rest masked
}

TEST_F(RasterTest, TwoTargetsReceiveTheirOwnOutputs) {
    const UINT W = 2, H = 2;
    ID3D11Texture2D *t0 = nullptr, *t1 = nullptr;
    ID3D11RenderTargetView* r0 = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &t0);
    ID3D11RenderTargetView* r1 = MakeTarget(W, H, DXGI_FORMAT_B8G8R8A8_UNORM, &t1);
    ID3D11RenderTargetView* both[2] = {r0, r1};
    Bind(r0, W, H);
    context->OMSetRenderTargets(2, both, nullptr);
    UseProgram(3);
    std::vector<TestVertex> quad = {V(0, 0, 0.5f, 1, 0, 0, 1), V(2, 0, 0.5f, 1, 0, 0, 1), V(0, 2, 0.5f, 1, 0, 0, 1),
                                    V(2, 0, 0.5f, 1, 0, 0, 1), V(2, 2, 0.5f, 1, 0, 0, 1), V(0, 2, 0.5f, 1, 0, 0, 1)};
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    EXPECT_EQ(Pixel(t0, 1, 1), 0xff0000ffu);
    // The same program output is laid out by each target's own format: the 1s in green and blue
    // fill the two lowest bytes here, while a target in R, G, B, A order would read 0x00ffff00.
    EXPECT_EQ(Pixel(t1, 1, 1), 0x0000ffffu);   // (0, 1, 1, 0) stored as B, G, R, A bytes
}

// Takes away one piece of state at a time and checks the same pixel after each draw, so the first
// failed check points to the state that was not handled.
TEST_F(RasterTest, DrawsWithMissingOrBadStateDrawNothing) {
    const UINT W = 4, H = 4;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    std::vector<TestVertex> quad = {V(0, 0), V(4, 0), V(0, 4), V(4, 0), V(4, 4), V(0, 4)};
    // No shaders at all.
    Bind(rtv, W, H);
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    EXPECT_EQ(Pixel(tex, 1, 1), 0u);
    // No viewport.
    UseProgram(0);
    // A count of zero unbinds the viewports; the Bind call further down brings one back for the
    // next step.
    context->RSSetViewports(0, nullptr);
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    EXPECT_EQ(Pixel(tex, 1, 1), 0u);
    // An undefined topology.
    Bind(rtv, W, H);
    Draw(quad, D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED, W, H);
    EXPECT_EQ(Pixel(tex, 1, 1), 0u);
    // An indexed draw without an index buffer.
    context->IASetIndexBuffer(nullptr, DXGI_FORMAT_R16_UINT, 0);
    context->DrawIndexed(6, 0, 0);
    EXPECT_EQ(Pixel(tex, 1, 1), 0u);
    // Out-of-range slots are ignored without harm.
    ID3D11Buffer* none = nullptr;
    // Slots 13 and 14 are asked for, but the last constant buffer slot is 13, so the range starts
    // inside and ends outside. The sampler call starts at 16, one past the last slot, with a null
    // array. The check is simply that the calls return.
    context->VSSetConstantBuffers(13, 2, &none);
    context->PSSetSamplers(16, 1, nullptr);
    context->IASetVertexBuffers(15, 2, &none, nullptr, nullptr);
}

TEST_F(RasterTest, IndicesPastTheVertexBufferFetchZeros) {
    // Vertex 7 does not exist: the triangle using it gets position (0, 0, 0, 0), which is
    // clipped away; the valid triangle still draws and nothing reads outside the buffer.
    const UINT W = 4, H = 4;
    ID3D11Texture2D* tex = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &tex);
    Bind(rtv, W, H);
    UseProgram(0);
    // Only three vertices exist. Index 7 is just past the end and 60000 far past it, each mixed
    // with valid indices, so the fetch has to be checked per vertex and not per draw.
    std::vector<uint16_t> indices = {0, 1, 2, 0, 7, 2, 60000, 1, 2};
    Draw({V(0, 0), V(4, 0), V(0, 4)}, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H, &indices);
    EXPECT_EQ(Pixel(tex, 0, 0) & 0xff, 0xffu);
    // Pixel (3, 3) is outside the one valid triangle, as 3.5 + 3.5 is more than 4, so a colour
    // here would come from a triangle with a missing vertex.
    EXPECT_EQ(Pixel(tex, 3, 3), 0u);
    // Reads past the index buffer give index 0: a draw of 12 indices from a 9-index buffer.
    context->DrawIndexed(12, 0, 0);
}

}  // namespace
