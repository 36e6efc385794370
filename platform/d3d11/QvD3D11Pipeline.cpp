// The drawing pipeline of the CPU device.
//
// Input assembly and vertex programs run in batches; primitives are clipped (near and far
// planes, and a guard band far outside the viewport for x and y), projected, snapped to 16.8
// fixed point and set up as integer edge functions and float interpolation planes, in chunks
// that are binned into 64 x 64 pixel tiles. Tiles are then drawn in parallel, each walking its
// bins in submission order, so results match a serial draw exactly. Inside a tile, 8 x 8
// blocks are classified against the edges and 2 x 2 quads are tested, depth-tested, collected
// into batches, shaded together and merged into the targets.
#if !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include <immintrin.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <type_traits>

#include "platform/d3d11/QvD3D11Internal.h"

namespace {

constexpr int kTileShift = 6;
constexpr int kTileSize = 1 << kTileShift;
constexpr int kChunkPrimitives = 2048;
// How far ahead a tile asks for the planes of the primitives it will draw (twice as far for
// their records).
constexpr uint32_t kPrimLookAhead = 4;
// Chunk size while every stage is split (QV_RASTER_SPLIT_ALL): small draws get several chunks.
constexpr int kSplitChunkPrimitives = 16;
constexpr int kMaxWorkers = QV_MAX_DRAWING_THREADS;
constexpr UINT kMaxDrawVertices = 1u << 24;
constexpr float kMinW = 1e-7f;
// Work below which a stage stays on the calling thread, and the work each further thread must
// have: waking a thread costs several microseconds of the kernel's time, more than a small
// stage. In vertex batches and in bounding-box pixels of the primitives.
constexpr int kVertexBatchesPerThread = 16;
constexpr size_t kAreaPerThread = 16384;


// QV_RASTER_SPLIT_ALL=1 in the environment splits every stage of every draw over the drawing
// threads, however small, and sets up primitives in small chunks: tests run with it to show that
// pictures do not depend on how the work was divided.
bool SplitAll() {
    static const bool split = std::getenv("QV_RASTER_SPLIT_ALL") && std::getenv("QV_RASTER_SPLIT_ALL")[0] == '1';
    return split;
}
int ChunkPrimitives() { return SplitAll() ? kSplitChunkPrimitives : kChunkPrimitives; }

// Threads worth using for `work` units when each should have `perThread`: 1 .. workers (every
// thread while every stage is split).
int ThreadsFor(size_t work, size_t perThread, int workers) {
    if (SplitAll()) return workers;
    return (int)std::clamp<size_t>(work / perThread, 1, (size_t)workers);
}

enum PrimitiveKind : uint8_t { PRIM_TRIANGLE = 0, PRIM_LINE = 1, PRIM_POINT = 2 };

// A projected vertex.
struct ScreenVertex {
    // x and y are converted back from X and Y, so the float planes and the integer edges describe
    // the same snapped position.
    float x, y, z, iw;   // pixels, depth, 1/w
    // One pixel is 256 units: 10.5 pixels is 2688.
    int32_t X, Y;        // 16.8 fixed point
};

// A primitive ready for rasterisation: one cache line, written once by set-up with streaming
// stores (the threads drawing tiles read it; the writer does not). What only shading needs lies
// in the chunk's plane array: a header (below), then 3 floats per varying.
struct alignas(64) Prim {
    int64_t c[3];                 // edge functions E = a X + b Y + c at pixel centres (X, Y in 1/256 pixel)
    int32_t a[3], b[3];
    int16_t minX, minY, maxX, maxY;   // inclusive pixel bounds, clipped (targets are at most 16384 wide)
    uint32_t planes;              // offset of the varying planes in the chunk, after the header
    uint8_t kind;
    uint8_t front;
    uint8_t small;                // extent below 64 pixels: edge values fit 32 bits
};
static_assert(sizeof(Prim) == 64, "a primitive record fills one cache line");

// The floats set-up stores just before a primitive's varying planes (a line's end points, in
// pixels, come before these).
struct PrimHeader {
    float refX, refY;             // reference point of the planes (a pixel centre)
    float z[3];                   // depth plane: value at ref, d/dx, d/dy
    float iw[3];                  // 1 / w plane
};
constexpr int kHeaderFloats = (int)(sizeof(PrimHeader) / sizeof(float));
constexpr int kLineFloats = 4;
inline PrimHeader HeaderOf(const float* planes) {
    PrimHeader h;
    std::memcpy(&h, planes - kHeaderFloats, sizeof h);
    return h;
}

// One chunk's set-up output, written by one thread: its own cache lines (the vectors' ends move
// with every primitive).
struct alignas(128) Chunk {
    std::vector<Prim> prims;                   // storage: the first primCount are this draw's
    size_t primCount = 0;
    std::vector<float> planes;                 // storage: the first planeCount are this draw's
    size_t planeCount = 0;
    // The bins, in one allocation of the chunk's own: binPrims[binStart[t] .. binStart[t + 1]) are
    // the primitives of tile t, in order. Set-up first records (tile, primitive) pairs.
    std::vector<uint32_t> pairTiles, pairPrims;
    std::vector<uint32_t> binStart;
    std::vector<uint32_t> binPrims;
    std::vector<float> clipped;                // scratch for clipping
    size_t binned = 0;                          // number of (primitive, tile) pairs
    size_t area = 0;                            // pixels of the primitives' bounding boxes
};

// One render target slot as the tile code sees it. base is null for an unbound slot and for a slot
// whose write mask is 0.
struct TargetOut {
    uint8_t* base;
    size_t pitch;
    const QvFormatInfo* format;
    D3D11_RENDER_TARGET_BLEND_DESC blend;
    int fastRgba8;   // 1 RGBA8, 2 BGRA8 written without blending and with a full mask
    bool unorm;
};

// A primitive that drew pixels of the tile whose shading waits for the end of the tile.
struct DeferredPrim {
    const Prim* prim;
    const float* planes;
};

struct alignas(128) Worker {
    QvPixelBatch batch;
    int batchFront;   // facing of the quads queued in the batch
    int quadX[QV_QUAD_BATCH], quadY[QV_QUAD_BATCH];
    uint32_t quadMask[QV_QUAD_BATCH];
    // Shading deferred to the end of the tile (DrawJob::deferShading): per pixel, four entries
    // per quad in quad order, the primitive that last passed the depth test there (1-based in
    // `deferred`, 0 for none). Entries are 0 again once the tile is shaded.
    alignas(32) uint32_t winner[kTileSize * kTileSize] = {};
    uint32_t touched[kTileSize / 2] = {};   // per quad row of the tile, the quads with entries
    std::vector<DeferredPrim> deferred;
    uint32_t currentId = 0;                 // the primitive being drawn, 0 until it passes somewhere
    int tileX = 0, tileY = 0;               // origin of the tile being drawn
};

// Everything a tile job needs; read-only while tiles are drawn.
struct DrawJob {
    int width, height;           // target size
    int clipX0, clipY0, clipX1, clipY1;   // pixel rectangle drawn (exclusive ends)
    int tilesX, tilesY;
    TargetOut targets[8];
    int targetCount;
    uint8_t* depthBase;
    size_t depthPitch;
    int depthBits;               // 16, 24, 32, or 0 without depth buffer
    bool depthTest, depthWrite;
    D3D11_COMPARISON_FUNC depthFunc;
    bool stencil;
    D3D11_DEPTH_STENCIL_DESC dsDesc;
    uint8_t stencilRef;
    float minZ, maxZ;
    const QvShaderProgram* ps;
    bool flushPerPrimitive;      // depth or stencil is written only after shading
    // Each pixel's colour is the last passing primitive's alone (no blending, whole write masks,
    // no discard, no stencil), so shading waits for the end of the tile and runs once per pixel.
    bool deferShading;
    QvShaderEnv psEnv;
    int varyings;                // varyings interpolated for the pixel program
    float blendFactor[4];
    bool anyBlend;
    Chunk* const* chunks;        // in submission order
    // While set-up and tiles run as one job set: chunk c once it is set up, null before.
    const std::atomic<const Chunk*>* readyChunks;
    size_t chunkCount;
    Worker* workers;
    const int* tileOrder;        // job index -> tile, busiest first; null: in order
};

std::atomic<bool> g_DeferShading{true};

// NaN fails the first comparison and gives 0, so the result always lies in 0 to 1.
inline float Saturate(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

namespace sse2 {
// The tile code is compiled twice from the same source. This macro picks the variant and the
// namespace keeps the two sets of symbols apart.
#define QV_RASTER_AVX2 0
#include "platform/d3d11/QvD3D11RasterTile.inl"
#undef QV_RASTER_AVX2
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,bmi,bmi2")
#endif
namespace avx2 {
// This copy sits inside the target attribute region, so the compiler may use AVX2, FMA and BMI
// here while the rest of the file keeps the base instruction set. It must be reached through the
// run-time check in TileDrawer.
#define QV_RASTER_AVX2 1
#include "platform/d3d11/QvD3D11RasterTile.inl"
#undef QV_RASTER_AVX2
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

QvJobFn TileDrawer() { return QvUseAvx2() ? avx2::DrawTile : sse2::DrawTile; }

}  // namespace

void QvD3D11DeferShading(bool defer) { g_DeferShading.store(defer); }

// ============================================================================================
// The rasteriser object: per-draw scratch that only grows
// ============================================================================================
struct QvRasteriser::Impl {
    std::vector<float> vertices;      // post-vertex-program vertices: 4 position floats + varyings
    int vertexStride = 4;
    std::vector<uint32_t> indexMap;   // per assembled vertex: index into `vertices`
    std::vector<uint32_t> fetchIds;   // vertex ids fetched, per shaded vertex
    std::vector<uint32_t> primitives; // assembled primitive vertex references
    // Chunks live with the thread that set them up: a thread rewrites the memory it wrote in the
    // last draw, instead of taking over cache lines another thread holds. chunks[c] is chunk c.
    std::deque<Chunk> threadChunks[kMaxWorkers];
    size_t threadChunksUsed[kMaxWorkers * 16] = {};   // per thread, 128 bytes apart
    std::vector<Chunk*> chunks;
    std::unique_ptr<std::atomic<const Chunk*>[]> readyChunks;
    size_t readyCapacity = 0;
    std::unique_ptr<Worker[]> workers{new Worker[kMaxWorkers]};
    std::vector<QvVertexBatch> vertexBatches;
    std::vector<uint32_t> assembled;
    std::vector<QvInputFetch> fetches;
    std::vector<int64_t> blockMin, blockMax;   // per block of indices read
    std::vector<uint32_t> tileCost;            // per tile: primitives binned to it
    std::vector<int> tileOrder;                // owner by owner, busiest first within each
    int tileStarts[kMaxWorkers + 1] = {};      // owner g's tiles: tileOrder[tileStarts[g] .. tileStarts[g + 1])
    int tileOwners = 0;                        // the thread count tileOrder was grouped for
    std::vector<uint8_t> blockOutside;
    std::unique_ptr<QvRectScratch, void (*)(QvRectScratch*)> rectScratch{QvNewRectScratch(), QvDeleteRectScratch};

    // setup parameters of the current draw
    struct Setup {
        // Draw writes this struct before any setup job starts; the jobs then only read it, which
        // lets them share it without locks.
        float vpX, vpY, vpW, vpH, vpMinZ, vpMaxZ;
        float guardX, guardY;
        bool depthClip;
        D3D11_CULL_MODE cull;
        bool frontCCW;
        bool wireframe;
        float depthBias, slopeBias, biasClamp;
        int depthBits;
        int clipX0, clipY0, clipX1, clipY1;
        int tilesX, tilesY;
        int varyings;     // varyings carried by vertices
        int stride;
        int kind;         // primitive kind
    } setup{};

    void SetupChunk(Chunk& chunk, const uint32_t* refs, size_t count, int perPrim);
    void EmitTriangle(Chunk& chunk, const float* v0, const float* v1, const float* v2);
    void EmitProjected(Chunk& chunk, const float* v0, const float* v1, const float* v2, ScreenVertex a, ScreenVertex b,
                       ScreenVertex c);
    void ClipAndEmit(Chunk& chunk, const uint32_t* refs);
    // Clip codes and projections of every vertex, over the drawing threads when there are many.
    void ComputeClipCodes(int workers);
    void ComputeClipCodes(size_t first, size_t end);
    std::vector<uint8_t> clipCodes;   // per vertex: the clip planes it lies outside of
    std::vector<ScreenVertex> projected;   // per vertex inside every plane: its projection
    void EmitLine(Chunk& chunk, const float* v0, const float* v1);
    void EmitPoint(Chunk& chunk, const float* v0);
    // Stores a primitive into the chunk and records the tiles it touches.
    void Bin(Chunk& chunk, const Prim& p);
};

QvRasteriser::QvRasteriser() : m_impl(new Impl()) {}
QvRasteriser::~QvRasteriser() = default;

namespace {
// Takes a clip-space vertex to pixels and viewport depth. Callers must first clip or reject w
// below kMinW, because of the division.
inline ScreenVertex Project(const QvRasteriser::Impl::Setup& s, const float* v) {
    float iw = 1.0f / v[3];
    ScreenVertex o;
    // Clipping keeps positions inside the guard band; the snap only tames non-finite input.
    QvSnapToViewport(v, iw, s.vpX, s.vpY, s.vpW, s.vpH, &o.X, &o.Y);
    o.x = (float)o.X * (1.0f / 256.0f);
    o.y = (float)o.Y * (1.0f / 256.0f);
    // Maps z/w from 0..1 to the viewport's depth range. With z = 0.5, w = 2 and a range of 0 to 1,
    // the depth is 0.25.
    o.z = s.vpMinZ + v[2] * iw * (s.vpMaxZ - s.vpMinZ);
    o.iw = iw;
    return o;
}

// Plane through three values at three points (relative to the reference point).
inline void Plane(double x0, double y0, double x1, double y1, double x2, double y2, double inv, double f0, double f1,
                  double f2, float out[3]) {
    // Solves the two edge equations by Cramer's rule; inv must be the reciprocal of their
    // determinant. For points (0,0), (2,0), (0,4) with values 1, 3, 5, inv is 1/8 and both
    // gradients come out as 1, so the value at (2,0) is 1 + 2 = 3.
    double dfdx = ((f1 - f0) * (y2 - y0) - (f2 - f0) * (y1 - y0)) * inv;
    double dfdy = ((f2 - f0) * (x1 - x0) - (f1 - f0) * (x2 - x0)) * inv;
    // Moves the value from the first point to the reference point, which is the origin of the
    // coordinates passed in.
    out[0] = (float)(f0 - dfdx * x0 - dfdy * y0);
    out[1] = (float)dfdx;
    out[2] = (float)dfdy;
}
}  // namespace

void QvRasteriser::Impl::Bin(Chunk& chunk, const Prim& p) {
    // Stored with streaming stores: from here on the primitive is only read by the tiles.
    if (chunk.primCount == chunk.prims.size()) chunk.prims.resize(std::max<size_t>(256, chunk.prims.size() * 2));
    const size_t index = chunk.primCount++;
    const __m128i* from = reinterpret_cast<const __m128i*>(&p);
    __m128i* to = reinterpret_cast<__m128i*>(&chunk.prims[index]);
    for (size_t k = 0; k < sizeof(Prim) / 16; ++k) _mm_stream_si128(to + k, _mm_load_si128(from + k));
    int tx0 = p.minX >> kTileShift, tx1 = p.maxX >> kTileShift;
    int ty0 = p.minY >> kTileShift, ty1 = p.maxY >> kTileShift;
    chunk.area += (size_t)(p.maxX - p.minX + 1) * (p.maxY - p.minY + 1);
    if (tx0 == tx1 && ty0 == ty1) {   // most primitives of a dense mesh: one tile
        chunk.pairTiles.push_back((uint32_t)(ty0 * setup.tilesX + tx0));
        chunk.pairPrims.push_back((uint32_t)index);
        ++chunk.binned;
        return;
    }
    for (int ty = ty0; ty <= ty1; ++ty)
        for (int tx = tx0; tx <= tx1; ++tx) {
            chunk.pairTiles.push_back((uint32_t)(ty * setup.tilesX + tx));
            chunk.pairPrims.push_back((uint32_t)index);
        }
    chunk.binned += (size_t)(tx1 - tx0 + 1) * (ty1 - ty0 + 1);
}

namespace {
// Whether a triangle's edges (its bounds set) have any pixel centre of its bounds inside.
__attribute__((noinline)) bool CoversAPixelCentre(const Prim& p) {
    for (int y = p.minY; y <= p.maxY; ++y)
        for (int x = p.minX; x <= p.maxX; ++x) {
            bool inside = true;
            for (int i = 0; i < 3; ++i)
                inside &= (int64_t)p.a[i] * (x * 256 + 128) + (int64_t)p.b[i] * (y * 256 + 128) + p.c[i] >= 0;
            if (inside) return true;
        }
    return false;
}

// What set-up stores of one primitive in the chunk's planes: (a line's end points,) the header,
// then 3 floats per varying; padded to whole 16-byte groups.
struct PlaneRecord {
    alignas(16) float f[kLineFloats + kHeaderFloats + 3 * QV_MAX_VARYINGS + 4];
    size_t count = 0;
    void Add(const float* v, size_t n) {
        std::memcpy(f + count, v, n * sizeof(float));
        count += n;
    }
};

// Appends a primitive's planes to the chunk with streaming stores, as its record (the threads
// drawing tiles read them; the writer does not, and need not wait for lines other cores hold);
// the primitive's varying planes start `header` floats into the record.
void AppendPlanes(Chunk& chunk, PlaneRecord& r, size_t header, Prim* p) {
    const size_t padded = (r.count + 3) & ~(size_t)3;
    std::fill(r.f + r.count, r.f + padded, 0.0f);
    if (chunk.planeCount + padded > chunk.planes.size())
        chunk.planes.resize(std::max({chunk.planes.size() * 2, chunk.planeCount + padded, (size_t)4096}));
    float* to = chunk.planes.data() + chunk.planeCount;
    if (reinterpret_cast<uintptr_t>(to) & 15) std::memcpy(to, r.f, padded * sizeof(float));   // never with malloc's alignment
    else
        for (size_t k = 0; k < padded; k += 4) _mm_stream_ps(to + k, _mm_load_ps(r.f + k));
    p->planes = (uint32_t)(chunk.planeCount + header);
    chunk.planeCount += padded;
}
}  // namespace

// Used for triangles cut by ClipAndEmit, whose new vertices have no entry in `projected`.
void QvRasteriser::Impl::EmitTriangle(Chunk& chunk, const float* v0, const float* v1, const float* v2) {
    EmitProjected(chunk, v0, v1, v2, Project(setup, v0), Project(setup, v1), Project(setup, v2));
}

void QvRasteriser::Impl::EmitProjected(Chunk& chunk, const float* v0, const float* v1, const float* v2, ScreenVertex a,
                                       ScreenVertex b, ScreenVertex c) {
    const Setup& s = setup;
    ScreenVertex sv[3] = {a, b, c};
    const float* src[3] = {v0, v1, v2};
    int64_t area = (int64_t)(sv[1].X - sv[0].X) * (sv[2].Y - sv[0].Y) - (int64_t)(sv[2].X - sv[0].X) * (sv[1].Y - sv[0].Y);
    if (area == 0) return;
    bool front = (area > 0) != s.frontCCW;
    if ((s.cull == D3D11_CULL_BACK && !front) || (s.cull == D3D11_CULL_FRONT && front)) return;
    if (s.wireframe) {
        EmitLine(chunk, v0, v1);
        EmitLine(chunk, v1, v2);
        EmitLine(chunk, v2, v0);
        return;
    }
    // 1 / the determinant of the planes below, started before the bounds and edges it does not
    // depend on. Positions are multiples of 1/256 below 2^16 pixels, so that determinant,
    // computed in double from them, is exactly |area| / 65536, and the quotient by a power of
    // two is the same double.
    const double inv = 65536.0 / (double)(area > 0 ? area : -area);
    if (area < 0) {   // make the inside positive for every edge
        std::swap(sv[1], sv[2]);
        std::swap(src[1], src[2]);
    }
    int minXs = std::min({sv[0].X, sv[1].X, sv[2].X}), maxXs = std::max({sv[0].X, sv[1].X, sv[2].X});
    int minYs = std::min({sv[0].Y, sv[1].Y, sv[2].Y}), maxYs = std::max({sv[0].Y, sv[1].Y, sv[2].Y});
    // Pixels whose centre (p * 256 + 128) may be inside.
    int minX = (int)((minXs - 128 + (1 << 20) * 256 + 255) / 256) - (1 << 20);
    int maxX = (int)((maxXs - 128 + (1 << 20) * 256) / 256) - (1 << 20);
    int minY = (int)((minYs - 128 + (1 << 20) * 256 + 255) / 256) - (1 << 20);
    int maxY = (int)((maxYs - 128 + (1 << 20) * 256) / 256) - (1 << 20);
    minX = std::max(minX, s.clipX0);
    minY = std::max(minY, s.clipY0);
    maxX = std::min(maxX, s.clipX1 - 1);
    maxY = std::min(maxY, s.clipY1 - 1);
    if (minX > maxX || minY > maxY) return;
    Prim p{};
    p.kind = PRIM_TRIANGLE;
    p.front = front;
    p.small = (maxXs - minXs) < 64 * 256 && (maxYs - minYs) < 64 * 256;
    p.minX = (int16_t)minX; p.minY = (int16_t)minY; p.maxX = (int16_t)maxX; p.maxY = (int16_t)maxY;
    for (int i = 0; i < 3; ++i) {
        const ScreenVertex& a = sv[i];
        const ScreenVertex& b = sv[(i + 1) % 3];
        int32_t dx = b.X - a.X, dy = b.Y - a.Y;
        p.a[i] = -dy;
        p.b[i] = dx;
        p.c[i] = (int64_t)dy * a.X - (int64_t)dx * a.Y;
        bool topLeft = (dy == 0 && dx > 0) || dy < 0;
        if (!topLeft) p.c[i] -= 1;
    }
    // A triangle of a few pixels' bounds (most of them in a dense mesh) is tested at those pixel
    // centres first: one that covers none needs no planes, bins or tiles.
    if ((maxX - minX + 1) * (maxY - minY + 1) <= 2 && !CoversAPixelCentre(p)) return;
    PrimHeader h;
    h.refX = (float)minX + 0.5f;
    h.refY = (float)minY + 0.5f;
    double x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        x[i] = (double)sv[i].x - h.refX;
        y[i] = (double)sv[i].y - h.refY;
    }
    Plane(x[0], y[0], x[1], y[1], x[2], y[2], inv, sv[0].z, sv[1].z, sv[2].z, h.z);
    Plane(x[0], y[0], x[1], y[1], x[2], y[2], inv, sv[0].iw, sv[1].iw, sv[2].iw, h.iw);
    if (s.depthBias != 0 || s.slopeBias != 0) {
        float r;
        if (s.depthBits == 32) {
            float zmax = std::max({std::fabs(sv[0].z), std::fabs(sv[1].z), std::fabs(sv[2].z)});
            int e;
            std::frexp(zmax, &e);
            r = std::ldexp(1.0f, e - 24);
        } else {
            r = std::ldexp(1.0f, -(s.depthBits ? s.depthBits : 24));
        }
        float bias = s.depthBias * r + s.slopeBias * std::max(std::fabs(h.z[1]), std::fabs(h.z[2]));
        if (s.biasClamp > 0) bias = std::min(bias, s.biasClamp);
        else if (s.biasClamp < 0) bias = std::max(bias, s.biasClamp);
        h.z[0] += bias;
    }
    // Varying planes in single precision: gradients relative to the triangle are well conditioned.
    PlaneRecord record;
    record.Add(reinterpret_cast<const float*>(&h), kHeaderFloats);
    float* out = record.f + kHeaderFloats;
    record.count += 3 * (size_t)s.varyings;
    const float ex1 = (float)(x[1] - x[0]), ey1 = (float)(y[1] - y[0]), ex2 = (float)(x[2] - x[0]), ey2 = (float)(y[2] - y[0]);
    const float finv = (float)inv, fx0 = (float)x[0], fy0 = (float)y[0];
    for (int v = 0; v < s.varyings; ++v) {
        float f0 = src[0][4 + v] * sv[0].iw, d1 = src[1][4 + v] * sv[1].iw - f0, d2 = src[2][4 + v] * sv[2].iw - f0;
        float dfdx = (d1 * ey2 - d2 * ey1) * finv;
        float dfdy = (d2 * ex1 - d1 * ex2) * finv;
        out[v * 3 + 0] = f0 - dfdx * fx0 - dfdy * fy0;
        out[v * 3 + 1] = dfdx;
        out[v * 3 + 2] = dfdy;
    }
    AppendPlanes(chunk, record, kHeaderFloats, &p);
    Bin(chunk, p);
}

void QvRasteriser::Impl::EmitLine(Chunk& chunk, const float* v0, const float* v1) {
    const Setup& s = setup;
    if (!(v0[3] > kMinW) || !(v1[3] > kMinW)) return;
    ScreenVertex a = Project(s, v0), b = Project(s, v1);
    float dx = b.x - a.x, dy = b.y - a.y;
    float len2 = dx * dx + dy * dy;
    if (len2 == 0) return;
    int minX = std::max((int)std::floor(std::min(a.x, b.x)) - 1, s.clipX0);
    int maxX = std::min((int)std::floor(std::max(a.x, b.x)) + 1, s.clipX1 - 1);
    int minY = std::max((int)std::floor(std::min(a.y, b.y)) - 1, s.clipY0);
    int maxY = std::min((int)std::floor(std::max(a.y, b.y)) + 1, s.clipY1 - 1);
    if (minX > maxX || minY > maxY) return;
    Prim p{};
    p.kind = PRIM_LINE;
    p.front = 1;
    p.minX = (int16_t)minX; p.minY = (int16_t)minY; p.maxX = (int16_t)maxX; p.maxY = (int16_t)maxY;
    PrimHeader h;
    h.refX = a.x;
    h.refY = a.y;
    // Values along the line: f(P) = f0 + (f1 - f0) * ((P - A) . d) / |d|^2.
    auto plane = [&](float f0, float f1, float out[3]) {
        out[0] = f0;
        out[1] = (f1 - f0) * dx / len2;
        out[2] = (f1 - f0) * dy / len2;
    };
    plane(a.z, b.z, h.z);
    plane(a.iw, b.iw, h.iw);
    const float ends[kLineFloats] = {a.x, a.y, b.x, b.y};
    PlaneRecord record;
    record.Add(ends, kLineFloats);
    record.Add(reinterpret_cast<const float*>(&h), kHeaderFloats);
    for (int v = 0; v < s.varyings; ++v) {
        float pl[3];
        plane(v0[4 + v] * a.iw, v1[4 + v] * b.iw, pl);
        record.Add(pl, 3);
    }
    AppendPlanes(chunk, record, kLineFloats + kHeaderFloats, &p);
    Bin(chunk, p);
}

void QvRasteriser::Impl::EmitPoint(Chunk& chunk, const float* v0) {
    const Setup& s = setup;
    if (!(v0[3] > kMinW)) return;
    if (s.depthClip && (v0[2] < 0 || v0[2] > v0[3])) return;
    ScreenVertex a = Project(s, v0);
    int px = (int)std::floor(a.x), py = (int)std::floor(a.y);
    if (px < s.clipX0 || px >= s.clipX1 || py < s.clipY0 || py >= s.clipY1) return;
    Prim p{};
    p.kind = PRIM_POINT;
    p.front = 1;
    p.minX = p.maxX = (int16_t)px;
    p.minY = p.maxY = (int16_t)py;
    PrimHeader h{};
    h.refX = (float)px + 0.5f;
    h.refY = (float)py + 0.5f;
    h.z[0] = a.z;
    h.iw[0] = a.iw;
    PlaneRecord record;
    record.Add(reinterpret_cast<const float*>(&h), kHeaderFloats);
    for (int v = 0; v < s.varyings; ++v) {
        float pl[3] = {v0[4 + v] * a.iw, 0, 0};
        record.Add(pl, 3);
    }
    AppendPlanes(chunk, record, kHeaderFloats, &p);
    Bin(chunk, p);
}

// Clips a triangle against w > 0, the depth range (when depth clip is on) and the guard band.
// Planes: 0 w > 0, 1-4 the guard band in x and y, 5-6 near and far (when depth clip is on).
// NaN lies outside every plane.
inline uint32_t ClipCode(const QvRasteriser::Impl::Setup& s, const float* v) {
    // The guard band is a limit on |x/w|, tested as guard * w - x >= 0 to avoid a division. With
    // guard 8, w = 1, x = 9, y = 0 and z = -0.5, bit 1 and, with depth clip on, bit 5 are set,
    // giving 34.
    float gx = s.guardX * v[3], gy = s.guardY * v[3];
    uint32_t code = (uint32_t)!(v[3] - kMinW >= 0) | (uint32_t)!(gx - v[0] >= 0) << 1 | (uint32_t)!(gx + v[0] >= 0) << 2 |
                    (uint32_t)!(gy - v[1] >= 0) << 3 | (uint32_t)!(gy + v[1] >= 0) << 4;
    if (s.depthClip) code |= (uint32_t)!(v[2] >= 0) << 5 | (uint32_t)!(v[3] - v[2] >= 0) << 6;
    return code;
}

void QvRasteriser::Impl::ComputeClipCodes(size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
        const float* v = vertices.data() + i * setup.stride;
        clipCodes[i] = (uint8_t)ClipCode(setup, v);
        if (!clipCodes[i]) projected[i] = Project(setup, v);   // shared by every triangle using it
    }
}

namespace {
constexpr size_t kClipCodeBlock = 1024;
// Runs `count` jobs over the vertices of a draw on up to `threads` threads, worker g taking the
// g-th of `owners` equal runs of them first: the stages that pass vertices on (the vertex
// programs, then the clip codes) give the same vertices to the same thread, frame after frame.
void RunOverVertices(QvJobFn job, void* user, int count, int owners, int threads) {
    owners = std::clamp(owners, 1, kMaxWorkers);
    int starts[kMaxWorkers + 1];
    for (int g = 0; g <= owners; ++g) starts[g] = (int)((int64_t)count * g / owners);
    QvRunGroupedJobs(job, user, 0, starts, owners, threads);
}

void RunClipCodeBlock(void* user, int index, int) {
    auto& m = *static_cast<QvRasteriser::Impl*>(user);
    size_t count = m.clipCodes.size(), first = (size_t)index * kClipCodeBlock;
    m.ComputeClipCodes(first, std::min(count, first + kClipCodeBlock));
}
}  // namespace

void QvRasteriser::Impl::ComputeClipCodes(int workers) {
    size_t count = vertices.size() / (size_t)setup.stride;
    clipCodes.resize(count);
    projected.resize(count);
    size_t blocks = (count + kClipCodeBlock - 1) / kClipCodeBlock;
    if (blocks > 1 && workers > 1) RunOverVertices(RunClipCodeBlock, this, (int)blocks, workers, workers);
    else ComputeClipCodes(0, count);
}

// A triangle takes one of three ways: inside all planes it goes on with its cached projections,
// outside one common plane it is dropped, and otherwise it is clipped and emitted as a fan.
void QvRasteriser::Impl::ClipAndEmit(Chunk& chunk, const uint32_t* refs) {
    const Setup& s = setup;
    const size_t vertexStride = (size_t)s.stride;
    const float* v0 = vertices.data() + refs[0] * vertexStride;
    const float* v1 = vertices.data() + refs[1] * vertexStride;
    const float* v2 = vertices.data() + refs[2] * vertexStride;
    uint32_t c0 = clipCodes[refs[0]], c1 = clipCodes[refs[1]], c2 = clipCodes[refs[2]];
    const int planes = s.depthClip ? 7 : 5;
    // Signed distance to a plane, positive inside. The numbering and formulas must match the bits
    // of ClipCode, since those bits decide which planes are clipped here.
    auto distance = [&](const float* v, int plane) -> float {
        switch (plane) {
        case 0: return v[3] - kMinW;
        case 1: return s.guardX * v[3] - v[0];
        case 2: return s.guardX * v[3] + v[0];
        case 3: return s.guardY * v[3] - v[1];
        case 4: return s.guardY * v[3] + v[1];
        case 5: return v[2];
        default: return v[3] - v[2];
        }
    };
    uint32_t out[3] = {c0, c1, c2};
    const float* tri[3] = {v0, v1, v2};
    if (!(out[0] | out[1] | out[2])) {
        EmitProjected(chunk, v0, v1, v2, projected[refs[0]], projected[refs[1]], projected[refs[2]]);
        return;
    }
    // A bit set in all three codes means the whole triangle is beyond that one plane. Vertices
    // outside different planes do not qualify, as the triangle may still cross the view.
    if (out[0] & out[1] & out[2]) return;
    // Sutherland-Hodgman in clip space over the polygon, vertices stored in chunk.clipped.
    const int stride = s.stride;
    // Clipping a convex polygon against a plane adds at most one vertex, so 3 + 7 = 10 is the most
    // expected, with two to spare. The buffer holds two such polygons, read and written in turn.
    const int maxVerts = 3 + planes + 2;
    std::vector<float>& buf = chunk.clipped;
    buf.resize((size_t)stride * maxVerts * 2);
    float* cur = buf.data();
    float* next = buf.data() + (size_t)stride * maxVerts;
    int n = 3;
    for (int i = 0; i < 3; ++i) std::memcpy(cur + i * stride, tri[i], sizeof(float) * stride);
    uint32_t anyOut = out[0] | out[1] | out[2];
    for (int pl = 0; pl < planes && n > 0; ++pl) {
        // Planes that no corner violates can be skipped: new vertices lie between existing ones
        // and cannot end up outside them.
        if (!(anyOut & (1u << pl))) continue;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const float* a = cur + i * stride;
            const float* b = cur + ((i + 1) % n) * stride;
            float da = distance(a, pl), db = distance(b, pl);
            bool ina = da >= 0, inb = db >= 0;
            // Each step keeps the edge's start if it is inside and then adds the crossing, which
            // preserves the vertex order and so the winding.
            if (ina) std::memcpy(next + (m++) * stride, a, sizeof(float) * stride);
            if (ina != inb && m < maxVerts) {
                // The two distances lie on different sides, so the divisor is not 0. With da = 3
                // and db = -1, t is 0.75.
                float t = da / (da - db);
                float* o = next + (m++) * stride;
                // Position and varyings are blended together, which is correct here because clip
                // space is still linear; after the division by w it would not be.
                for (int k = 0; k < stride; ++k) o[k] = a[k] + (b[k] - a[k]) * t;
            }
        }
        std::swap(cur, next);
        n = m;
    }
    // n vertices give n - 2 triangles, and fewer than three give none. cur points into
    // chunk.clipped, so nothing called from here may resize that buffer.
    for (int i = 1; i + 1 < n; ++i) EmitTriangle(chunk, cur, cur + i * stride, cur + (i + 1) * stride);
}

void QvRasteriser::Impl::SetupChunk(Chunk& chunk, const uint32_t* refs, size_t count, int perPrim) {
    chunk.primCount = 0;
    chunk.planeCount = 0;
    chunk.binned = 0;
    chunk.area = 0;
    size_t tiles = (size_t)setup.tilesX * setup.tilesY;
    chunk.pairTiles.clear();
    chunk.pairPrims.clear();
    const float* base = vertices.data();
    const size_t stride = (size_t)setup.stride;
    for (size_t i = 0; i + perPrim <= count; i += perPrim) {
        const float* v0 = base + refs[i] * stride;
        if (perPrim == 3) {
            ClipAndEmit(chunk, refs + i);
        } else if (perPrim == 2) {
            const float* v1 = base + refs[i + 1] * stride;
            // Lines: clip against near/far by dropping; guard band clipping is not needed for lines.
            if (setup.depthClip && ((v0[2] < 0 && v1[2] < 0) || (v0[2] > v0[3] && v1[2] > v1[3]))) continue;
            EmitLine(chunk, v0, v1);
        } else {
            EmitPoint(chunk, v0);
        }
    }
    _mm_sfence();   // the streamed primitives are in memory before the chunk is handed on
    // Counting sort of the pairs by tile; primitives stay in submission order inside each bin.
    chunk.binStart.assign(tiles + 1, 0);
    for (uint32_t t : chunk.pairTiles) ++chunk.binStart[t + 1];
    for (size_t t = 0; t < tiles; ++t) chunk.binStart[t + 1] += chunk.binStart[t];
    chunk.binPrims.resize(chunk.pairPrims.size());
    for (size_t i = 0; i < chunk.pairTiles.size(); ++i) chunk.binPrims[chunk.binStart[chunk.pairTiles[i]]++] = chunk.pairPrims[i];
    // Each start was moved to its bin's end: move them back.
    for (size_t t = tiles; t > 0; --t) chunk.binStart[t] = chunk.binStart[t - 1];
    chunk.binStart[0] = 0;
}

// ============================================================================================
// Draw
// ============================================================================================
namespace {
// Fills the resources a program sees from a stage's bindings.
void BuildEnv(const QvStageBindings& stage, QvShaderEnv& env) {
    // The env holds plain pointers into the bound objects, so it is valid only while the bindings
    // stay alive, which here means for the draw. An empty slot gets a null pointer and size 0.
    for (int i = 0; i < QV_CONSTANT_SLOTS; ++i) {
        QvResourceCore* core = QvCore(stage.constants[i].Get());
        env.constants[i] = core ? core->storage.data() : nullptr;
        env.constantBytes[i] = core ? core->width : 0;
    }
    for (int i = 0; i < QV_TEXTURE_SLOTS; ++i) {
        auto* view = static_cast<QvShaderResourceView*>(stage.views[i].Get());
        env.textures[i] = view ? &view->m_binding : nullptr;
        // Done on the calling thread while the env is built, before any program that reads the
        // texture is started.
        if (view && view->m_binding.core->format->kind == QV_KIND_BLOCK) QvRefreshDecoded(*view->m_binding.core);
    }
    for (int i = 0; i < QV_SAMPLER_SLOTS; ++i) {
        auto* sampler = static_cast<QvSamplerState*>(stage.samplers[i].Get());
        env.samplers[i] = sampler ? &sampler->m_binding : &QvDefaultSampler();
    }
}

// Shared by the vertex jobs and not changed while they run. Each batch index writes its own range
// of `out`, so the jobs do not overlap.
struct VertexJob {
    const QvShaderProgram* vs;
    const QvShaderEnv* env;
    const QvInputFetch* fetches;
    int fetchCount;
    const uint8_t* slotData[16];
    // Counted from the bind offset, just as slotData points there, not from the start of the
    // buffer.
    size_t slotSize[16];
    UINT slotStride[16];
    const uint32_t* ids;        // vertex ids to fetch (UINT32_MAX = out of range)
    size_t count;
    UINT instance;
    float* out;
    int stride;
    int varyings;
    QvVertexBatch* batches;     // one per worker
};

// Shades the vertices from index * QV_VERTEX_BATCH on: fetches inputs, runs the program on the
// whole batch, then stores the results. The last batch may be shorter.
void RunVertexBatch(void* user, int index, int worker) {
    const VertexJob& j = *static_cast<const VertexJob*>(user);
    QvVertexBatch& b = j.batches[worker];
    size_t first = (size_t)index * QV_VERTEX_BATCH;
    int n = (int)std::min<size_t>(QV_VERTEX_BATCH, j.count - first);
    b.count = n;
    for (int f = 0; f < j.fetchCount; ++f) {
        const QvInputFetch& fetch = j.fetches[f];
        for (int k = 0; k < n; ++k) {
            float v[4] = {0, 0, 0, 0};   // reads outside the buffer give zeros
            // Per-instance elements ignore the vertex id, so the whole batch reads the same
            // element.
            uint64_t id = fetch.perInstance ? j.instance : j.ids[first + k];
            const uint8_t* data = j.slotData[fetch.slot];
            uint64_t at = id * j.slotStride[fetch.slot] + fetch.offset;
            if (data && id != UINT32_MAX && at + fetch.size <= j.slotSize[fetch.slot]) fetch.fetch(data + at, v);
            // Inputs are laid out as register, component, vertex, so one component of all vertices
            // in the batch is contiguous.
            for (int c = 0; c < 4; ++c) b.in[fetch.reg][c][k] = v[c];
        }
    }
    j.vs->vertexMain(*j.env, b);
    for (int k = 0; k < n; ++k) {
        // Turns the batch layout back into interleaved vertices, position first and varyings from
        // float 4 on, as setup and clipping read them.
        float* o = j.out + (first + k) * j.stride;
        for (int c = 0; c < 4; ++c) o[c] = b.position[c][k];
        for (int v = 0; v < j.varyings; ++v) o[4 + v] = b.out[v][k];
    }
}

struct SetupJob {
    QvRasteriser::Impl* impl;
    const uint32_t* refs;
    size_t count;
    int perPrim;
};
void RunSetupChunk(void* user, int index, int worker) {
    const SetupJob& j = *static_cast<const SetupJob*>(user);
    const size_t indices = (size_t)ChunkPrimitives() * j.perPrim;
    size_t first = (size_t)index * indices;
    size_t n = std::min<size_t>(indices, j.count - first);
    QvRasteriser::Impl& m = *j.impl;
    size_t& used = m.threadChunksUsed[worker * 16];
    std::deque<Chunk>& own = m.threadChunks[worker];
    if (used == own.size()) own.emplace_back();
    Chunk& chunk = own[used++];
    m.chunks[index] = &chunk;
    m.SetupChunk(chunk, j.refs + first, n, j.perPrim);
    m.readyChunks[index].store(&chunk, std::memory_order_release);
}

// Matches the layout's elements to the vertex program's inputs (the layout may have been made
// for another program with a compatible signature).
bool MatchLayout(const QvInputLayout& layout, const QvShaderProgram& vs, std::vector<QvInputFetch>& out) {
    out.clear();
    // A layout made for this very program already carries its fetch list, so the search by
    // semantic is skipped.
    if (layout.m_program == &vs) {
        out = layout.m_fetches;
        return true;
    }
    for (int r = 0; r < vs.inputCount; ++r) {
        const QvShaderInput& in = vs.inputs[r];
        size_t i = 0;
        for (; i < layout.m_elements.size(); ++i)
            if (layout.m_semanticIndices[i] == in.semanticIndex && strcasecmp(layout.m_semantics[i].c_str(), in.semantic) == 0)
                break;
        // An input with no matching element fails the match, and Draw then skips the draw.
        if (i == layout.m_elements.size()) return false;
        const D3D11_INPUT_ELEMENT_DESC& e = layout.m_elements[i];
        QvInputFetch f{};
        // The register is the position of the input in the program's list, not of the element in
        // the layout.
        f.reg = r;
        f.slot = e.InputSlot;
        f.offset = e.AlignedByteOffset;
        f.fetch = QvFindVertexFetch(e.Format, &f.size);
        f.perInstance = e.InputSlotClass == D3D11_INPUT_PER_INSTANCE_DATA;
        out.push_back(f);
    }
    return true;
}
}  // namespace

// ---- the stages of a draw ----
namespace {
using Impl = QvRasteriser::Impl;
constexpr uint32_t kCut = UINT32_MAX;   // an assembled vertex that is a strip cut

// Fills the job's render targets and depth-stencil from the state (and marks the targets
// written); `width` and `height` receive the size of the bound views, 0 when none is bound.
void BindOutputs(const QvPipelineState& state, DrawJob& job, int* widthOut, int* heightOut) {
    int width = 0, height = 0;
    for (int t = 0; t < 8; ++t) {
        auto* view = static_cast<QvRenderTargetView*>(state.targets[t].Get());
        if (!view) continue;
        const QvTargetBinding& b = view->m_binding;
        QvResourceCore& core = *b.core;
        UINT sub = core.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D ? b.mip : b.mip + b.firstSlice * core.mipLevels;
        const QvSubresource& r = core.subresources[sub];
        TargetOut& o = job.targets[t];
        o.base = core.Data(sub) + (core.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D ? (size_t)b.firstSlice * r.slicePitch : 0);
        o.pitch = r.rowPitch;
        o.format = b.format;
        auto* blend = static_cast<QvBlendState*>(state.blend.Get());
        o.blend = (blend ? blend->m_desc : QvDefaultBlendDesc()).RenderTarget[t];
        bool plain = !o.blend.BlendEnable && o.blend.RenderTargetWriteMask == 15;
        o.fastRgba8 = plain ? (b.format->format == DXGI_FORMAT_R8G8B8A8_UNORM ? 1
                               : b.format->format == DXGI_FORMAT_B8G8R8A8_UNORM ? 2 : 0)
                            : 0;
        o.unorm = b.format->format != DXGI_FORMAT_R16G16B16A16_FLOAT && b.format->format != DXGI_FORMAT_R32G32B32A32_FLOAT &&
                  b.format->format != DXGI_FORMAT_R16_FLOAT && b.format->format != DXGI_FORMAT_R16G16_FLOAT &&
                  b.format->format != DXGI_FORMAT_R32_FLOAT && b.format->format != DXGI_FORMAT_R32G32_FLOAT;
        if (o.blend.RenderTargetWriteMask == 0) o.base = nullptr;
        job.targetCount = t + 1;
        width = (int)b.width;
        height = (int)b.height;
        core.MarkWritten();
    }
    auto* dsv = static_cast<QvDepthStencilView*>(state.depth.Get());
    auto* dsState = static_cast<QvDepthStencilState*>(state.depthStencil.Get());
    const D3D11_DEPTH_STENCIL_DESC& ds = dsState ? dsState->m_desc : QvDefaultDepthStencilDesc();
    if (dsv) {
        const QvTargetBinding& b = dsv->m_binding;
        QvResourceCore& core = *b.core;
        UINT sub = b.mip + b.firstSlice * core.mipLevels;
        job.depthBase = core.Data(sub);
        job.depthPitch = core.subresources[sub].rowPitch;
        job.depthBits = b.format->depthBits;
        width = (int)b.width;
        height = (int)b.height;
        job.depthTest = ds.DepthEnable != 0;
        job.depthWrite = ds.DepthEnable && ds.DepthWriteMask == D3D11_DEPTH_WRITE_MASK_ALL &&
                         !(dsv->m_desc.Flags & D3D11_DSV_READ_ONLY_DEPTH);
        job.depthFunc = ds.DepthFunc;
        job.stencil = ds.StencilEnable && job.depthBits == 24;
        job.dsDesc = ds;
        if (dsv->m_desc.Flags & D3D11_DSV_READ_ONLY_STENCIL) job.dsDesc.StencilWriteMask = 0;
        job.stencilRef = (uint8_t)state.stencilRef;
        if (!job.depthTest && !job.depthWrite && !job.stencil) job.depthBits = 0;
    }
    *widthOut = width;
    *heightOut = height;
}

// Fills the set-up parameters from the rasteriser state, the viewport and the scissor; false when
// no pixel can be drawn.
bool BindRasteriserState(const QvPipelineState& state, int width, int height, Impl::Setup& s) {
    auto* rsState = static_cast<QvRasterizerState*>(state.rasterizer.Get());
    const D3D11_RASTERIZER_DESC& rs = rsState ? rsState->m_desc : QvDefaultRasterizerDesc();
    const D3D11_VIEWPORT& vp = state.viewports[0];
    s.vpX = vp.TopLeftX; s.vpY = vp.TopLeftY; s.vpW = vp.Width; s.vpH = vp.Height;
    s.vpMinZ = vp.MinDepth; s.vpMaxZ = vp.MaxDepth;
    s.guardX = std::max(1.0f, 8192.0f / std::max(vp.Width * 0.5f, 1.0f));
    s.guardY = std::max(1.0f, 8192.0f / std::max(vp.Height * 0.5f, 1.0f));
    s.depthClip = rs.DepthClipEnable != 0;
    s.cull = rs.CullMode;
    s.frontCCW = rs.FrontCounterClockwise != 0;
    s.wireframe = rs.FillMode == D3D11_FILL_WIREFRAME;
    s.depthBias = (float)rs.DepthBias;
    s.slopeBias = rs.SlopeScaledDepthBias;
    s.biasClamp = rs.DepthBiasClamp;
    auto* dsv = static_cast<QvDepthStencilView*>(state.depth.Get());
    s.depthBits = dsv ? dsv->m_binding.format->depthBits : 0;
    // Pixels drawn: the target, the viewport (pixel centres inside it) and the scissor.
    s.clipX0 = std::max(0, (int)std::ceil(vp.TopLeftX - 0.5f));
    s.clipY0 = std::max(0, (int)std::ceil(vp.TopLeftY - 0.5f));
    s.clipX1 = std::min(width, (int)std::ceil(vp.TopLeftX + vp.Width - 0.5f));
    s.clipY1 = std::min(height, (int)std::ceil(vp.TopLeftY + vp.Height - 0.5f));
    if (rs.ScissorEnable) {
        if (state.scissorCount == 0) return false;
        const D3D11_RECT& r = state.scissors[0];
        s.clipX0 = std::max(s.clipX0, (int)r.left);
        s.clipY0 = std::max(s.clipY0, (int)r.top);
        s.clipX1 = std::min(s.clipX1, (int)r.right);
        s.clipY1 = std::min(s.clipY1, (int)r.bottom);
    }
    if (s.clipX0 >= s.clipX1 || s.clipY0 >= s.clipY1) return false;
    s.tilesX = (width + kTileSize - 1) / kTileSize;
    s.tilesY = (height + kTileSize - 1) / kTileSize;
    return true;
}

// The vertices that make one primitive of a topology, and whether it is a strip; false for a
// topology this device does not draw.
bool PrimitiveShape(D3D11_PRIMITIVE_TOPOLOGY topology, int* perPrim, bool* strip) {
    *strip = false;
    switch (topology) {
    case D3D11_PRIMITIVE_TOPOLOGY_POINTLIST: *perPrim = 1; return true;
    case D3D11_PRIMITIVE_TOPOLOGY_LINELIST: *perPrim = 2; return true;
    case D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP: *perPrim = 2; *strip = true; return true;
    case D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST: *perPrim = 3; return true;
    case D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP: *perPrim = 3; *strip = true; return true;
    default: return false;
    }
}

// Indices read in blocks of this many, over the drawing threads when there are several blocks.
constexpr UINT kIndexBlock = 4096;
constexpr uint32_t kOutOfRange = UINT32_MAX - 1;   // a raw id that reads as zeros

// Reading the indices of a call: raw ids (kCut at strip cuts, kOutOfRange for ids outside the
// 32-bit range) and, per block, the smallest and largest id and whether any was out of range.
struct IndexJob {
    const uint8_t* data;
    uint64_t bytes;        // of the index buffer
    uint64_t first;        // byte offset of the call's first index
    UINT size;             // 2 or 4
    UINT count;
    bool strip;
    INT baseVertex;
    uint32_t* raw;
    uint32_t* map;
    int64_t* minId;        // per block
    int64_t* maxId;
    uint8_t* outOfRange;   // per block
};

// The indices begin .. end of a call with their size fixed; `Checked` when some may lie past
// the index buffer (they read as 0). The job's fields are read once: the stores into raw and
// map could otherwise alias them.
template <UINT Size, bool Checked>
void ReadIndices(const IndexJob& j, UINT begin, UINT end, int64_t& minId, int64_t& maxId, bool& outside) {
    using Index = std::conditional_t<Size == 2, uint16_t, uint32_t>;
    const uint8_t* data = j.data;
    const uint64_t first = j.first, bytes = j.bytes;
    const uint32_t cutValue = Size == 2 ? 0xffffu : 0xffffffffu;
    const bool strip = j.strip;
    const int64_t baseVertex = j.baseVertex;
    uint32_t* raw = j.raw;
    uint32_t* map = j.map;
    for (UINT i = begin; i < end; ++i) {
        const uint64_t at = first + (uint64_t)i * Size;
        uint32_t value = 0;   // reads past the index buffer give 0
        if (!Checked || at + Size <= bytes) {
            Index v;
            std::memcpy(&v, data + at, Size);
            value = v;
        }
        if (strip && value == cutValue) { raw[i] = kCut; map[i] = kCut; continue; }
        const int64_t id = (int64_t)value + baseVertex;
        if (id < 0 || id > (int64_t)kOutOfRange - 1) {
            raw[i] = kOutOfRange;
            outside = true;
            continue;
        }
        raw[i] = (uint32_t)id;
        minId = std::min(minId, id);
        maxId = std::max(maxId, id);
    }
}

void ReadIndexBlock(void* user, int block, int) {
    const IndexJob& j = *static_cast<const IndexJob*>(user);
    const UINT begin = (UINT)block * kIndexBlock, end = std::min(j.count, begin + kIndexBlock);
    int64_t minId = INT64_MAX, maxId = INT64_MIN;
    bool outside = false;
    const bool whole = j.first + (uint64_t)end * j.size <= j.bytes;   // no index of the block past the buffer
    if (j.size == 2) {
        if (whole) ReadIndices<2, false>(j, begin, end, minId, maxId, outside);
        else ReadIndices<2, true>(j, begin, end, minId, maxId, outside);
    } else {
        if (whole) ReadIndices<4, false>(j, begin, end, minId, maxId, outside);
        else ReadIndices<4, true>(j, begin, end, minId, maxId, outside);
    }
    j.minId[block] = minId;
    j.maxId[block] = maxId;
    j.outOfRange[block] = outside;
}

// The place of every raw id inside the fetched range minId ..; out-of-range ids go to the one
// zero vertex behind it.
struct RangeMapJob {
    const uint32_t* raw;
    uint32_t* map;
    UINT count;
    int64_t minId;
    uint32_t zeroVertex;
};

void MapIndexBlock(void* user, int block, int) {
    const RangeMapJob& j = *static_cast<const RangeMapJob*>(user);
    const UINT begin = (UINT)block * kIndexBlock, end = std::min(j.count, begin + kIndexBlock);
    for (UINT i = begin; i < end; ++i) {
        uint32_t raw = j.raw[i];
        if (raw == kCut) continue;
        j.map[i] = raw == kOutOfRange ? j.zeroVertex : (uint32_t)(raw - j.minId);
    }
}

// Input assembly: the vertex ids to fetch (m.fetchIds, UINT32_MAX for a vertex that reads as
// zeros) and, per vertex of the call, its place among them (m.indexMap, kCut at strip cuts).
// False when the call is indexed and no index buffer is bound.
bool FetchVertexIds(Impl& m, const QvPipelineState& state, const QvDrawCall& call, bool strip, int workers) {
    m.fetchIds.clear();
    m.indexMap.resize(call.count);
    if (!call.indexed) {
        for (UINT i = 0; i < call.count; ++i) {
            uint64_t id = (uint64_t)call.start + i;
            m.fetchIds.push_back(id >= UINT32_MAX ? UINT32_MAX : (uint32_t)id);
            m.indexMap[i] = i;
        }
        return true;
    }
    QvResourceCore* ib = QvCore(state.indexBuffer.Get());
    if (!ib) return false;
    std::vector<uint32_t>& raw = m.primitives;   // reuse as scratch for raw ids
    raw.resize(call.count);
    const int blocks = (int)((call.count + kIndexBlock - 1) / kIndexBlock);
    m.blockMin.resize(blocks);
    m.blockMax.resize(blocks);
    m.blockOutside.resize(blocks);
    IndexJob read{ib->storage.data(), ib->width, 0, state.indexFormat == DXGI_FORMAT_R16_UINT ? 2u : 4u, call.count,
                  strip, call.baseVertex, raw.data(), m.indexMap.data(), m.blockMin.data(), m.blockMax.data(),
                  m.blockOutside.data()};
    read.first = (uint64_t)state.indexOffset + (uint64_t)call.start * read.size;
    const bool parallel = blocks > 1 && workers > 1;
    if (parallel) QvRunJobs(ReadIndexBlock, &read, blocks, workers);
    else for (int b = 0; b < blocks; ++b) ReadIndexBlock(&read, b, 0);
    int64_t minId = INT64_MAX, maxId = INT64_MIN;
    bool needsZero = false;
    for (int b = 0; b < blocks; ++b) {
        minId = std::min(minId, m.blockMin[b]);
        maxId = std::max(maxId, m.blockMax[b]);
        needsZero |= m.blockOutside[b] != 0;
    }
    bool range = maxId >= minId && (uint64_t)(maxId - minId) < std::max<uint64_t>(2ull * call.count, 4096);
    if (range) {
        // Every vertex of the range is shaded once, whether the indices use it or not.
        m.fetchIds.resize((size_t)(maxId - minId + 1));
        for (size_t k = 0; k < m.fetchIds.size(); ++k) m.fetchIds[k] = (uint32_t)(minId + (int64_t)k);
        RangeMapJob map{raw.data(), m.indexMap.data(), call.count, minId, (uint32_t)m.fetchIds.size()};
        if (parallel) QvRunJobs(MapIndexBlock, &map, blocks, workers);
        else for (int b = 0; b < blocks; ++b) MapIndexBlock(&map, b, 0);
        if (needsZero) m.fetchIds.push_back(UINT32_MAX);
    } else {
        // Scattered ids: one fetched vertex per index.
        for (UINT i = 0; i < call.count; ++i) {
            if (raw[i] == kCut) continue;
            m.indexMap[i] = (uint32_t)m.fetchIds.size();
            m.fetchIds.push_back(raw[i] == kOutOfRange ? UINT32_MAX : raw[i]);
        }
    }
    return true;
}

// Runs the vertex program over the fetched vertices into m.vertices (4 position floats and the
// varyings per vertex), in batches over the drawing threads when there are many.
void RunVertexPrograms(Impl& m, const QvPipelineState& state, const QvDrawCall& call, const QvShaderProgram* vs,
                       int workers) {
    QvShaderEnv vsEnv{};
    BuildEnv(state.vsStage, vsEnv);
    const int vsVaryings = vs->varyingCount;
    const int stride = 4 + vsVaryings;
    m.vertices.resize(m.fetchIds.size() * (size_t)stride);
    if ((int)m.vertexBatches.size() < workers) m.vertexBatches.resize(workers, QvVertexBatch{});
    VertexJob vj{};
    vj.vs = vs;
    vj.env = &vsEnv;
    vj.fetches = m.fetches.data();
    vj.fetchCount = (int)m.fetches.size();
    for (int slot = 0; slot < 16; ++slot) {
        QvResourceCore* vb = QvCore(state.vertexBuffers[slot].buffer.Get());
        vj.slotData[slot] = vb ? vb->storage.data() + std::min<size_t>(state.vertexBuffers[slot].offset, vb->width) : nullptr;
        vj.slotSize[slot] = vb ? vb->width - std::min<size_t>(state.vertexBuffers[slot].offset, vb->width) : 0;
        vj.slotStride[slot] = state.vertexBuffers[slot].stride;
    }
    vj.ids = m.fetchIds.data();
    vj.count = m.fetchIds.size();
    vj.instance = call.instance;
    vj.out = m.vertices.data();
    vj.stride = stride;
    vj.varyings = vsVaryings;
    vj.batches = m.vertexBatches.data();
    int vertexBatches = (int)((vj.count + QV_VERTEX_BATCH - 1) / QV_VERTEX_BATCH);
    const int threads = ThreadsFor((size_t)vertexBatches, kVertexBatchesPerThread, workers);
    if (threads > 1 && vertexBatches > 1) {
        RunOverVertices(RunVertexBatch, &vj, vertexBatches, workers, threads);
    } else {
        for (int i = 0; i < vertexBatches; ++i) RunVertexBatch(&vj, i, 0);
    }
}

// Primitive assembly: m.primitives receives perPrim vertex references per primitive (strips
// unrolled with their winding kept, primitives touching a cut dropped).
void AssemblePrimitives(Impl& m, const QvDrawCall& call, int perPrim, bool strip) {
    if (!strip) {
        // Lists have no cuts: the primitives are the vertices of the call, whole ones only.
        m.primitives.swap(m.indexMap);
        m.primitives.resize(call.count - call.count % perPrim);
        return;
    }
    std::vector<uint32_t>& assembled = m.assembled;
    assembled.clear();
    const std::vector<uint32_t>& map = m.indexMap;
    UINT runStart = 0;
    for (UINT i = 0; i <= call.count; ++i) {
        if (i < call.count && map[i] != kCut) continue;
        // a run [runStart, i) without cuts
        UINT n = i - runStart;
        for (UINT k = 0; n >= (UINT)perPrim && k + perPrim <= n; ++k) {
            const uint32_t* r = &map[runStart + k];
            if (perPrim == 2) {
                assembled.push_back(r[0]);
                assembled.push_back(r[1]);
            } else if (k & 1) {
                assembled.push_back(r[1]);
                assembled.push_back(r[0]);
                assembled.push_back(r[2]);
            } else {
                assembled.insert(assembled.end(), r, r + 3);
            }
        }
        runStart = i + 1;
    }
    m.primitives.swap(assembled);
}

// Runs the geometry program over every triangle; m.vertices and m.primitives then hold the
// triangle lists it emitted. Returns the varyings of its output.
int RunGeometryPrograms(Impl& m, const QvPipelineState& state, const QvShaderProgram* gs, int stride) {
    std::vector<uint32_t>& refs = m.primitives;
    QvShaderEnv gsEnv{};
    BuildEnv(state.gsStage, gsEnv);
    int outStride = 4 + gs->varyingCount;
    std::vector<float> out;
    std::vector<float> tri(3 * (size_t)stride);
    std::vector<float> emitted((size_t)QV_MAX_GS_OUTPUT * outStride);
    for (size_t i = 0; i + 3 <= refs.size(); i += 3) {
        for (int k = 0; k < 3; ++k)
            std::memcpy(&tri[(size_t)k * stride], &m.vertices[(size_t)refs[i + k] * stride], sizeof(float) * stride);
        int n = gs->geometryMain(gsEnv, tri.data(), stride, emitted.data());
        n = std::clamp(n - n % 3, 0, QV_MAX_GS_OUTPUT);
        out.insert(out.end(), emitted.begin(), emitted.begin() + (size_t)n * outStride);
    }
    m.vertices.swap(out);
    size_t count = m.vertices.size() / outStride;
    refs.resize(count);
    for (size_t i = 0; i < count; ++i) refs[i] = (uint32_t)i;
    return gs->varyingCount;
}

// Draws a triangle list of screen-aligned rectangles with integer blending; false (nothing
// drawn) when the draw is not one.
bool DrawAsRectangles(Impl& m, const QvPipelineState& state, const DrawJob& job, const QvShaderProgram* ps) {
    const Impl::Setup& s = m.setup;
    const std::vector<uint32_t>& refs = m.primitives;
    QvRectDraw rd{};
    rd.vertices = m.vertices.data();
    rd.stride = s.stride;
    rd.refs = refs.data();
    rd.triangles = refs.size() / 3;
    rd.vpX = s.vpX; rd.vpY = s.vpY; rd.vpW = s.vpW; rd.vpH = s.vpH;
    rd.guardX = s.guardX; rd.guardY = s.guardY;
    rd.depthClip = s.depthClip;
    rd.cull = s.cull;
    rd.frontCCW = s.frontCCW;
    rd.clipX0 = s.clipX0; rd.clipY0 = s.clipY0; rd.clipX1 = s.clipX1; rd.clipY1 = s.clipY1;
    rd.target = job.targets[0].base;
    rd.targetPitch = job.targets[0].pitch;
    rd.targetFormat = job.targets[0].format->format;
    rd.blend = job.targets[0].blend;
    for (int c = 0; c < 4; ++c) rd.blendFactor[c] = state.blendFactor[c];
    rd.recipe = ps->recipe;
    auto* view = static_cast<QvShaderResourceView*>(state.psStage.views[0].Get());
    rd.texture = view ? &view->m_binding : nullptr;
    auto* sampler = static_cast<QvSamplerState*>(state.psStage.samplers[0].Get());
    rd.sampler = sampler ? &sampler->m_binding : &QvDefaultSampler();
    return QvDrawRectangles(rd, *m.rectScratch);
}

// Set-up and binning of every primitive, in chunks over the drawing threads; returns the
// number of chunks (0 without primitives).
// Makes room for chunkCount chunks, none set up yet; returns chunkCount.
size_t PrepareChunks(Impl& m, size_t chunkCount) {
    m.chunks.resize(chunkCount);
    for (size_t& used : m.threadChunksUsed) used = 0;
    if (m.readyCapacity < chunkCount) {
        m.readyChunks.reset(new std::atomic<const Chunk*>[chunkCount]);
        m.readyCapacity = chunkCount;
    }
    for (size_t c = 0; c < chunkCount; ++c) m.readyChunks[c].store(nullptr, std::memory_order_relaxed);
    return chunkCount;
}

size_t ChunkCount(const Impl& m, int perPrim) {
    size_t primCount = m.primitives.size() / perPrim;
    return (primCount + ChunkPrimitives() - 1) / ChunkPrimitives();
}

size_t SetUpPrimitives(Impl& m, int perPrim, int workers) {
    size_t chunkCount = PrepareChunks(m, ChunkCount(m, perPrim));
    if (chunkCount == 0) return 0;
    SetupJob sj{&m, m.primitives.data(), m.primitives.size() / perPrim * perPrim, perPrim};
    if (chunkCount > 1) QvRunJobs(RunSetupChunk, &sj, (int)chunkCount, workers);
    else RunSetupChunk(&sj, 0, 0);
    return chunkCount;
}

// Draws the binned primitives tile by tile: over the drawing threads, or on this thread alone
// when the draw covers little.
// Fills what every tile of the draw reads.
void PrepareTileJob(Impl& m, const QvPipelineState& state, DrawJob& job, const QvShaderProgram* ps, int width, int height,
                    int varyings, size_t chunkCount) {
    const Impl::Setup& s = m.setup;
    const D3D11_VIEWPORT& vp = state.viewports[0];
    job.width = width;
    job.height = height;
    job.clipX0 = s.clipX0; job.clipY0 = s.clipY0; job.clipX1 = s.clipX1; job.clipY1 = s.clipY1;
    job.tilesX = s.tilesX;
    job.tilesY = s.tilesY;
    job.minZ = std::min(vp.MinDepth, vp.MaxDepth);
    job.maxZ = std::max(vp.MinDepth, vp.MaxDepth);
    job.ps = ps;
    job.flushPerPrimitive = ps && (ps->mayDiscard || job.stencil);
    // Without a depth test pixels are rarely drawn twice: deferring would only cost.
    job.deferShading = ps && !job.flushPerPrimitive && job.depthBits && job.depthTest && g_DeferShading.load(std::memory_order_relaxed);
    for (int t = 0; t < job.targetCount && job.deferShading; ++t)
        if (job.targets[t].base && (job.targets[t].blend.BlendEnable || job.targets[t].blend.RenderTargetWriteMask != 15))
            job.deferShading = false;
    if (ps) BuildEnv(state.psStage, job.psEnv);
    job.varyings = ps ? std::min(ps->varyingCount, varyings) : 0;
    if (ps && ps->varyingCount > varyings) {
        // The pixel program reads more than the vertex side writes: the rest reads 0.
        for (int v = varyings; v < ps->varyingCount; ++v)
            for (int w = 0; w < kMaxWorkers; ++w) std::fill(std::begin(m.workers[w].batch.in[v]), std::end(m.workers[w].batch.in[v]), 0.0f);
    }
    for (int c = 0; c < 4; ++c) job.blendFactor[c] = state.blendFactor[c];
    job.chunks = m.chunks.data();
    job.chunkCount = chunkCount;
    job.workers = m.workers.get();
}

// Orders the tiles for `owners` threads: grouped by the thread that owns their rows (the one
// that clears them), busiest first within a group by the last counts of primitives binned.
void OrderTiles(Impl& m, int tiles, int owners) {
    if ((int)m.tileCost.size() != tiles) m.tileCost.assign(tiles, 0);
    owners = QvRowOwnerCount(std::clamp(owners, 1, kMaxWorkers));
    const int height = m.setup.tilesY * kTileSize;
    auto owner = [&](int t) { return QvTargetRowOwner(t / m.setup.tilesX * kTileSize, height, owners); };
    m.tileOrder.resize(tiles);
    for (int t = 0; t < tiles; ++t) m.tileOrder[t] = t;
    std::stable_sort(m.tileOrder.begin(), m.tileOrder.end(), [&](int a, int b) {
        int oa = owner(a), ob = owner(b);
        return oa != ob ? oa < ob : m.tileCost[a] > m.tileCost[b];
    });
    std::fill(std::begin(m.tileStarts), std::end(m.tileStarts), tiles);
    for (int i = tiles - 1; i >= 0; --i) m.tileStarts[owner(m.tileOrder[i])] = i;
    for (int g = owners - 1; g >= 0; --g) m.tileStarts[g] = std::min(m.tileStarts[g], m.tileStarts[g + 1]);
    m.tileStarts[0] = 0;
    m.tileOwners = owners;
}

// Per tile, the primitives binned to it, then the order tiles are handed out in.
void CountTileCosts(Impl& m, size_t chunkCount, int tiles, int owners) {
    m.tileCost.assign(tiles, 0);
    for (size_t c = 0; c < chunkCount; ++c) {
        const Chunk& chunk = *m.chunks[c];
        for (int t = 0; t < tiles; ++t) m.tileCost[t] += chunk.binStart[t + 1] - chunk.binStart[t];
    }
    OrderTiles(m, tiles, owners);
}

// Draws the binned primitives tile by tile: over the drawing threads, or on this thread alone
// when the draw covers little.
void DrawTiles(Impl& m, DrawJob& job, size_t chunkCount, int workers) {
    const Impl::Setup& s = m.setup;
    size_t pairs = 0, area = 0;
    for (size_t c = 0; c < chunkCount; ++c) {
        pairs += m.chunks[c]->binned;
        area += m.chunks[c]->area;
    }
    if (pairs == 0) return;
    int tiles = s.tilesX * s.tilesY;
    QvJobFn drawTile = TileDrawer();
    // A draw of little area (text, small sprites) costs less than waking the workers.
    const int threads = ThreadsFor(area, kAreaPerThread, workers);
    if (threads <= 1 || pairs < 2) {
        for (int t = 0; t < tiles; ++t) drawTile(&job, t, 0);
        return;
    }
    // The busiest tiles are handed out first, so that no thread starts a long tile when the
    // others are nearly done. Each tile is drawn whole by one thread: the order changes no pixel.
    CountTileCosts(m, chunkCount, tiles, workers);
    job.tileOrder = m.tileOrder.data();
    QvRunGroupedJobs(drawTile, &job, 0, m.tileStarts, m.tileOwners, threads);
}

// Set-up and tiles of a large draw as one job set: the chunks are handed out first, then the
// tiles, and a tile takes each chunk as soon as it is set up (always in submission order), so
// the threads go on to tiles without waiting for the slowest chunk. Tiles are handed out
// busiest first by the counts of the draw before (a guess that changes no pixel).
struct SetUpAndDrawJob {
    SetupJob* setup;
    DrawJob* draw;
    int chunkCount;
    QvJobFn drawTile;
};

void RunSetUpOrTile(void* user, int index, int worker) {
    const SetUpAndDrawJob& j = *static_cast<const SetUpAndDrawJob*>(user);
    if (index < j.chunkCount) RunSetupChunk(j.setup, index, worker);
    else j.drawTile(j.draw, index - j.chunkCount, worker);
}

void SetUpAndDrawTiles(Impl& m, const QvPipelineState& state, DrawJob& job, const QvShaderProgram* ps, int width,
                       int height, int varyings, int perPrim, int workers) {
    size_t chunkCount = PrepareChunks(m, ChunkCount(m, perPrim));
    PrepareTileJob(m, state, job, ps, width, height, varyings, chunkCount);
    job.readyChunks = m.readyChunks.get();
    const int tiles = m.setup.tilesX * m.setup.tilesY;
    if ((int)m.tileOrder.size() != tiles || m.tileOwners != QvRowOwnerCount(workers)) OrderTiles(m, tiles, workers);
    job.tileOrder = m.tileOrder.data();
    SetupJob sj{&m, m.primitives.data(), m.primitives.size() / perPrim * perPrim, perPrim};
    SetUpAndDrawJob both{&sj, &job, (int)chunkCount, TileDrawer()};
    QvRunGroupedJobs(RunSetUpOrTile, &both, (int)chunkCount, m.tileStarts, m.tileOwners, workers);
    CountTileCosts(m, chunkCount, tiles, workers);
}
}  // namespace

int QvRowOwnerCount(int threads) { return threads >= 1 && threads <= 4 ? threads : 1; }

int QvTargetRowOwner(int y, int height, int threads) {
    if (threads <= 1 || height <= 0 || y <= 0) return 0;
    const int tileRows = (height + kTileSize - 1) / kTileSize;
    const int row = std::min(y / kTileSize, tileRows - 1);
    return (int)((int64_t)row * threads / tileRows);
}

void QvRasteriser::Draw(const QvPipelineState& state, const QvDrawCall& call) {
    Impl& m = *m_impl;
    auto* vsObject = static_cast<QvVertexShader*>(state.vs.Get());
    if (!vsObject || state.viewportCount == 0 || call.count > kMaxDrawVertices) return;
    const QvShaderProgram* vs = vsObject->m_program;
    auto* psObject = static_cast<QvPixelShader*>(state.ps.Get());
    const QvShaderProgram* ps = psObject ? psObject->m_program : nullptr;
    auto* gsObject = static_cast<QvGeometryShader*>(state.gs.Get());
    const QvShaderProgram* gs = gsObject ? gsObject->m_program : nullptr;

    DrawJob job{};
    int width = 0, height = 0;
    BindOutputs(state, job, &width, &height);
    if (width == 0 || height == 0) return;   // nothing to draw into
    if (ps && !job.targetCount && !job.depthBits) return;
    if (!BindRasteriserState(state, width, height, m.setup)) return;
    int perPrim;
    bool strip;
    if (!PrimitiveShape(state.topology, &perPrim, &strip)) return;
    m.fetches.clear();
    if (vs->inputCount > 0) {
        auto* layout = static_cast<QvInputLayout*>(state.layout.Get());
        if (!layout || !MatchLayout(*layout, *vs, m.fetches)) return;
    }
    // Read once: every stage of this draw sizes its per-thread scratch by it.
    const int workers = std::min(QvWorkerCount(), kMaxWorkers);
    if (!FetchVertexIds(m, state, call, strip, workers) || m.fetchIds.empty()) return;
    RunVertexPrograms(m, state, call, vs, workers);
    AssemblePrimitives(m, call, perPrim, strip);
    int varyings = vs->varyingCount;
    if (gs && perPrim == 3) varyings = RunGeometryPrograms(m, state, gs, 4 + vs->varyingCount);
    m.setup.varyings = varyings;
    m.setup.stride = 4 + varyings;
    if (perPrim == 3 && !gs && ps && ps->recipe && job.targetCount == 1 && !job.depthBits && !m.setup.wireframe &&
        ps->varyingCount <= varyings && DrawAsRectangles(m, state, job, ps))
        return;
    if (perPrim == 3) m.ComputeClipCodes(workers);
    if (workers > 1 && ChunkCount(m, perPrim) > 1) {
        SetUpAndDrawTiles(m, state, job, ps, width, height, varyings, perPrim, workers);
        return;
    }
    size_t chunkCount = SetUpPrimitives(m, perPrim, workers);
    if (chunkCount == 0) return;
    PrepareTileJob(m, state, job, ps, width, height, varyings, chunkCount);
    DrawTiles(m, job, chunkCount, workers);
}
