// Two-dimensional drawing: validation and the 2D transform switch in front, then each texture
// tile of a graph (or the box) becomes two triangles in the batched standard vertex buffer, so
// that runs of draws with equal state cost one device draw.
#include "engine/graphics/QvDraw2D.h"

#include <cmath>

#include "engine/core/QvLog.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"
#include "engine/image/QvBaseImage.h"

namespace {
// A position in draw-target pixels with the texture coordinate shown there. The emit functions
// take four corners row by row, as TileDrawInfo::vertex holds them: index 1 is the right edge,
// index 2 the bottom edge.
struct QuadCorner {
    float x, y, u, v;
};

struct ClipRect {
    float x1, y1, x2, y2;
};

// Room for one quad of `layout`: the batch is drawn out first when six more vertices would
// reach its capacity.
void* ReserveQuad(int layout) {
    // Vertices of this layout that fit in 65536 bytes: a stride of 28 would give 2340.
    const int capacity = 65536 / kStandardVertexStrides[layout];
    // The test also flushes when the quad would fill the batch exactly: at a capacity of 2340,
    // 2328 pending vertices still take six more, 2334 do not.
    if (GetPendingStandardVertices() + 6 >= capacity) FlushStandardVertices(-1);
    return ReserveStandardVertices(layout, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, 6);
}

// Two triangles (top-left, top-right, bottom-left) and (bottom-right, bottom-left, top-right)
// from corners given top-left, top-right, bottom-left, bottom-right.
void EmitTexturedQuad(const QuadCorner c[4], uint32_t colour) {
    auto* v = static_cast<Vertex2DTex*>(ReserveQuad(LAYOUT_VERTEX2D_TEX));
    if (!v) return;
    const float z = GetDrawZ();
    static const int kOrder[6] = {0, 1, 2, 3, 2, 1};
    for (int i = 0; i < 6; ++i) {
        const QuadCorner& k = c[kOrder[i]];
        v[i] = Vertex2DTex{k.x, k.y, z, 1.0f, colour, k.u, k.v};
    }
}

// The blend graph in force for a draw: its record, with its texture on stage 1 and the
// dissolve constants set (the batch is drawn out first when they change). Null when none.
struct BlendVertex {
    // Written straight into the memory reserved for LAYOUT_VERTEX2D_BLEND, so the fields must keep
    // the order and size of that layout. u1 and v1 address the blend graph on stage 1.
    float x, y, z, rhw;
    uint32_t colour, specular;
    float u, v, u1, v1;
};

const GraphRecord* PrepareBlendGraph() {
    int graph = -1, ratio = 0, border = 255;
    GetBlendGraphSettings(&graph, &ratio, &border);
    const GraphRecord* b = graph != -1 ? LookUpGraph(graph) : nullptr;
    if (!b) return nullptr;
    float* constants = CommonFloats(CB_PSBase, kPSBaseBlendGraph);
    const float wantRatio = static_cast<float>(ratio) / 255.0f, wantBorder = static_cast<float>(border) / 255.0f;
    // Queued quads were made for the old constants, which are read when the batch is drawn, so the
    // flush has to come before the writes. Comparing first lets draws with equal settings share a
    // batch. A ratio of 128 becomes about 0.502.
    if (constants[0] != wantRatio || constants[1] != wantBorder) {
        FlushStandardVertices(-1);
        constants[0] = wantRatio;
        constants[1] = wantBorder;
        MarkCommonDirty(CB_PSBase);
    }
    D3D11_SetTexture(1, b->drawInfo[0].tile->textures->view);
    D3D11_SetSamplerFilter(1, D3D11_FILTER_MIN_MAG_MIP_POINT);
    D3D11_SetSamplerAddress(1, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP);
    return b;
}

// As EmitTexturedQuad with second coordinates from the blend graph at the same position
// relative to the drawn graph (graphX, graphY per corner).
void EmitBlendQuad(const QuadCorner c[4], const float graphX[4], const float graphY[4], uint32_t colour,
                   const GraphRecord* blend) {
    auto* v = static_cast<BlendVertex*>(ReserveQuad(LAYOUT_VERTEX2D_BLEND));
    if (!v) return;
    const TextureTile* tile = blend->drawInfo[0].tile;
    const float z = GetDrawZ();
    static const int kOrder[6] = {0, 1, 2, 3, 2, 1};
    for (int i = 0; i < 6; ++i) {
        const int k = kOrder[i];
        // The blend graph may start inside its texture, hence the xF and yF offsets: at xF 64, a
        // corner 32 pixels into the drawn graph on a texture 256 wide gets (64 + 32) / 256 =
        // 0.375.
        v[i] = BlendVertex{c[k].x, c[k].y, z, 1.0f, colour, 0, c[k].u, c[k].v,
                           (blend->xF + graphX[k]) / static_cast<float>(tile->textureWidth),
                           (blend->yF + graphY[k]) / static_cast<float>(tile->textureHeight)};
    }
}

// The alpha kind of the pixel format sets at most one of the two alpha flags: kind 1 gives texture
// alpha, kind 2 the alpha test, other kinds neither. The callers pass `unscaled` for draws that
// map one texel to one pixel.
int GraphDrawFlags(const GraphRecord* g, int transparent, int unscaled) {
    int kind = FormatIndexAlphaKind(g->sharedImage->formatIndex);
    return DRAWFLAG_TEXTURED | (transparent ? DRAWFLAG_TRANSPARENT : 0) | (kind == 1 ? DRAWFLAG_TEXTURE_ALPHA : 0) |
           (kind == 2 ? DRAWFLAG_TEXTURE_ALPHATEST : 0) | (unscaled ? DRAWFLAG_UNSCALED : 0);
}

// The front-end checks shared by the graph draws. Returns the graph, or null with *result set
// (0 when nothing is to be drawn, -1 for a refusal).
GraphRecord* BeginGraphDraw(int graph, int area[4], int* result) {
    *result = -1;
    if (!IsD3D11DeviceValid()) return nullptr;
    GraphRecord* g = LookUpGraph(graph);
    if (!g) return nullptr;
    // The six faces of a cube map are sampled by direction, not drawn as a picture.
    if (g->sharedImage->formatDesc.cubeMap) {
        LogText(u"キューブマップのグラフィックは２Ｄ描画できません\n");
        return nullptr;
    }
    // A graph that shows a movie first takes the frame that is due.
    if (g->sharedImage->linkedHandle != -1) {
        // The record is looked up and tested again after the refresh, so a pointer from before it
        // is not used.
        RefreshMovieGraphs(&graph, 1);
        g = LookUpGraph(graph);
        if (!g) return nullptr;
    }
    if (GetDrawArea(area) != 0) {
        *result = 0;
        return nullptr;
    }
    // Sampling the target being drawn is undefined: a graph (or one sharing its pixels) is not
    // drawn onto itself.
    int target = GetDrawTarget();
    // Special screens have negative numbers and are not looked up. Comparing the shared image, not
    // the graph number, also catches a sub graph cut from the target.
    GraphRecord* targetGraph = target >= 0 ? LookUpGraph(target) : nullptr;
    if (targetGraph && targetGraph->sharedImage == g->sharedImage) {
        LogText(u"描画先のグラフィックを自分自身に描画することはできません\n");
        return nullptr;
    }
    int blendGraph = -1, ratio = 0, border = 0;
    GetBlendGraphSettings(&blendGraph, &ratio, &border);
    if (blendGraph != -1) {
        GraphRecord* b = LookUpGraph(blendGraph);
        // The second texture coordinates run over the whole drawn graph, so the blend graph must
        // be at least as large both ways: a 64 x 64 one is refused for a 100 x 50 graph because 64
        // < 100.
        if (b && (b->width < g->width || b->height < g->height)) return nullptr;
    }
    Use2DTransform();
    g = LookUpGraph(graph);
    *result = 0;
    return g;
}

// The graph at (x, y) at its own size, optionally mirrored, cut to `clip`: a clamped edge
// moves its texture coordinate by the same share of the tile, so one texel stays one pixel.
void DrawGraphClipped(float x, float y, const GraphRecord* g, int flags, const ClipRect& clip, int flipX, int flipY) {
    const float gx2 = x + g->widthF, gy2 = y + g->heightF;
    // Touching the clip edge counts as outside, because right and bottom are exclusive: x = 640
    // with clip.x2 = 640 draws nothing.
    if (gx2 <= clip.x1 || gy2 <= clip.y1 || x >= clip.x2 || y >= clip.y2) return;
    const bool inside = x >= clip.x1 && y >= clip.y1 && gx2 <= clip.x2 && gy2 <= clip.y2;
    const uint32_t colour = GetDrawColour();
    const GraphRecord* blend = PrepareBlendGraph();
    for (int i = 0; i < g->drawInfoCount; ++i) {
        const TileDrawInfo& info = g->drawInfo[i];
        float x1, x2, y1, y2, u1, u2, v1, v2;
        // Mirroring turns each tile over and also moves it to the opposite end of the graph. In a
        // graph 300 wide drawn at 0, the tile from 256 to 300 lands on 0 to 44, its left side
        // showing the texture coordinate of its old right edge.
        if (flipX) {
            x1 = x + g->widthF - info.vertex[1].x;
            x2 = x + g->widthF - info.vertex[0].x;
            u1 = info.vertex[1].u;
            u2 = info.vertex[0].u;
        } else {
            x1 = x + info.vertex[0].x;
            x2 = x + info.vertex[1].x;
            u1 = info.vertex[0].u;
            u2 = info.vertex[1].u;
        }
        if (flipY) {
            y1 = y + g->heightF - info.vertex[2].y;
            y2 = y + g->heightF - info.vertex[0].y;
            v1 = info.vertex[2].v;
            v2 = info.vertex[0].v;
        } else {
            y1 = y + info.vertex[0].y;
            y2 = y + info.vertex[2].y;
            v1 = info.vertex[0].v;
            v2 = info.vertex[2].v;
        }
        if (!inside) {
            // Texture change per pixel, taken before an edge moves so that both clamps on an axis
            // use the uncut slope. A tile from 0 to 64 with u from 0 to 1, cut at 16, starts at u
            // = 0.25.
            const float du = (u2 - u1) / (x2 - x1), dv = (v2 - v1) / (y2 - y1);
            if (x1 < clip.x1) {
                u1 += (clip.x1 - x1) * du;
                x1 = clip.x1;
            }
            if (x2 > clip.x2) {
                u2 -= (x2 - clip.x2) * du;
                x2 = clip.x2;
            }
            if (y1 < clip.y1) {
                v1 += (clip.y1 - y1) * dv;
                y1 = clip.y1;
            }
            if (y2 > clip.y2) {
                v2 -= (y2 - clip.y2) * dv;
                y2 = clip.y2;
            }
            // A tile lying wholly outside the clip has had one edge pulled past the other: 256 to
            // 300 against clip.x2 = 200 leaves x2 below x1.
            if (x2 <= x1 || y2 <= y1) continue;
        }
        ApplyDrawSettings(flags, info.tile->textures->view);
        const QuadCorner c[4] = {{x1, y1, u1, v1}, {x2, y1, u2, v1}, {x1, y2, u1, v2}, {x2, y2, u2, v2}};
        if (blend) {
            // Offsets are measured on the target from the graph's top-left corner, so a mirrored
            // picture is still combined with an unmirrored blend graph.
            const float gx[4] = {x1 - x, x2 - x, x1 - x, x2 - x}, gy[4] = {y1 - y, y1 - y, y2 - y, y2 - y};
            EmitBlendQuad(c, gx, gy, colour, blend);
        } else {
            EmitTexturedQuad(c, colour);
        }
    }
}

ClipRect AreaClip(const int area[4]) {
    return ClipRect{static_cast<float>(area[0]), static_cast<float>(area[1]), static_cast<float>(area[2]),
                    static_cast<float>(area[3])};
}

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Point of the quadrilateral (top-left, top-right, bottom-right, bottom-left) at (s, t).
void QuadPoint(const float q[8], float s, float t, float* x, float* y) {
    // Interpolates along the top and bottom edges by s, then between those two points by t. For
    // corners (0,0), (100,0), (200,100), (0,100), s = t = 0.5 gives x = 50 on top and 100 at the
    // bottom, so the point is (75, 50).
    float topX = q[0] + (q[2] - q[0]) * s, topY = q[1] + (q[3] - q[1]) * s;
    float bottomX = q[6] + (q[4] - q[6]) * s, bottomY = q[7] + (q[5] - q[7]) * s;
    *x = topX + (bottomX - topX) * t;
    *y = topY + (bottomY - topY) * t;
}

// Grid steps for a non-parallelogram quadrilateral: finer as it grows against the screen.
int QuadGridSteps(const float q[8]) {
    int width = 0, height = 0;
    GetDrawTargetSize(&width, &height);
    double diagonal = std::sqrt(static_cast<double>(width) * width + static_cast<double>(height) * height);
    double extent = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            double dx = q[i * 2] - q[j * 2], dy = q[i * 2 + 1] - q[j * 2 + 1];
            double d = std::sqrt(dx * dx + dy * dy);
            if (d > extent) extent = d;
        }
    // Share of the target's diagonal. At 640 x 480 the diagonal is 800, so an extent of 500 gives
    // 0.625 and 16 steps, while 400 gives 0.5 and 8. A target without size counts as 1.0, which
    // also means 16 steps.
    double share = diagonal > 0 ? extent / diagonal : 1.0;
    return share > 2.0 ? 32 : share > 1.0 ? 24 : share > 0.6 ? 16 : share > 0.1 ? 8 : share > 0.05 ? 4 : 2;
}
}  // namespace

// ============================================================================================
// graph draws
// ============================================================================================
int DrawGraphAt(int x, int y, int graph, int transparent) {
    int area[4], result;
    GraphRecord* g = BeginGraphDraw(graph, area, &result);
    if (!g) return result;
    DrawGraphClipped(static_cast<float>(x), static_cast<float>(y), g, GraphDrawFlags(g, transparent, 1),
                     AreaClip(area), 0, 0);
    return 0;
}

int DrawGraphStretchedF(float x1, float y1, float x2, float y2, int graph, int transparent) {
    int area[4], result;
    GraphRecord* g = BeginGraphDraw(graph, area, &result);
    if (!g) return result;
    if (x1 == x2 || y1 == y2) return 0;
    // The scale carries the sign of the direction, which is how flipping works: a graph 100 wide
    // drawn from x1 = 300 to x2 = 100 has sx = -2, so its left edge lands on 300 and its right
    // edge on 100.
    const float sx = (x2 - x1) / g->widthF, sy = (y2 - y1) / g->heightF;
    const int flags = GraphDrawFlags(g, transparent, 0);
    const uint32_t colour = GetDrawColour();
    const GraphRecord* blend = PrepareBlendGraph();
    for (int i = 0; i < g->drawInfoCount; ++i) {
        const TileDrawInfo& info = g->drawInfo[i];
        QuadCorner c[4];
        float gx[4], gy[4];
        for (int k = 0; k < 4; ++k) {
            c[k] = QuadCorner{x1 + info.vertex[k].x * sx, y1 + info.vertex[k].y * sy, info.vertex[k].u,
                              info.vertex[k].v};
            gx[k] = info.vertex[k].x;
            gy[k] = info.vertex[k].y;
        }
        ApplyDrawSettings(flags, info.tile->textures->view);
        if (blend) EmitBlendQuad(c, gx, gy, colour, blend);
        else EmitTexturedQuad(c, colour);
    }
    return 0;
}

int DrawGraphStretched(int x1, int y1, int x2, int y2, int graph, int transparent) {
    return DrawGraphStretchedF(static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                               static_cast<float>(y2), graph, transparent);
}

int DrawGraphQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graph,
                  int transparent) {
    int area[4], result;
    GraphRecord* g = BeginGraphDraw(graph, area, &result);
    if (!g) return result;
    const float q[8] = {x1, y1, x2, y2, x3, y3, x4, y4};   // top-left, top-right, bottom-right, bottom-left
    auto near = [](float a, float b) { return std::fabs(a - b) <= 1.0f; };
    // Opposite sides must agree within a pixel in both components; (0,0), (100,0), (120,50),
    // (20,50) passes. Such a mapping is linear, so one quad per tile is enough. Other shapes would
    // show a kink along the diagonal between two large triangles, hence the grid.
    const bool parallelogram = near(x2 - x1, x3 - x4) && near(y2 - y1, y3 - y4) && near(x4 - x1, x3 - x2) &&
                               near(y4 - y1, y3 - y2);
    const int steps = parallelogram ? 1 : QuadGridSteps(q);
    const int flags = GraphDrawFlags(g, transparent, 0);
    const uint32_t colour = GetDrawColour();
    const GraphRecord* blend = PrepareBlendGraph();
    for (int i = 0; i < g->drawInfoCount; ++i) {
        const TileDrawInfo& info = g->drawInfo[i];
        const float tw = static_cast<float>(info.tile->textureWidth), th = static_cast<float>(info.tile->textureHeight);
        // The tile's span as fractions of the whole graph, so that tiles side by side share their
        // edge points on the quadrilateral. In a graph 300 wide, a tile from 256 to 300 spans
        // about 0.853 to 1.
        float s1 = info.vertex[0].x / g->widthF, s2 = info.vertex[1].x / g->widthF;
        float t1 = info.vertex[0].y / g->heightF, t2 = info.vertex[2].y / g->heightF;
        float u1 = info.vertex[0].u, u2 = info.vertex[1].u, v1 = info.vertex[0].v, v2 = info.vertex[2].v;
        if (parallelogram) {
            // A sixteenth of a texel inwards keeps the edge texels from bleeding in.
            u1 += 0.0625f / tw;
            u2 -= 0.0625f / tw;
            v1 += 0.0625f / th;
            v2 -= 0.0625f / th;
        }
        ApplyDrawSettings(flags, info.tile->textures->view);
        for (int gy = 0; gy < steps; ++gy)
            for (int gx = 0; gx < steps; ++gx) {
                // The end of one cell and the start of the next come from the same division, so
                // neighbouring cells meet at identical points and leave no cracks.
                float a0 = static_cast<float>(gx) / steps, a1 = static_cast<float>(gx + 1) / steps;
                float b0 = static_cast<float>(gy) / steps, b1 = static_cast<float>(gy + 1) / steps;
                QuadCorner c[4];
                float graphX[4], graphY[4];   // the corner's place in the graph, for the blend graph
                const float as[4] = {a0, a1, a0, a1}, bs[4] = {b0, b0, b1, b1};
                for (int k = 0; k < 4; ++k) {
                    const float s = s1 + (s2 - s1) * as[k], t = t1 + (t2 - t1) * bs[k];
                    QuadPoint(q, s, t, &c[k].x, &c[k].y);
                    c[k].u = u1 + (u2 - u1) * as[k];
                    c[k].v = v1 + (v2 - v1) * bs[k];
                    graphX[k] = s * g->widthF;
                    graphY[k] = t * g->heightF;
                }
                if (blend) EmitBlendQuad(c, graphX, graphY, colour, blend);
                else EmitTexturedQuad(c, colour);
            }
    }
    return 0;
}

int DrawGraphPart(int x, int y, int sourceX, int sourceY, int width, int height, int graph, int transparent,
                  int flipX, int flipY) {
    int area[4], result;
    GraphRecord* g = BeginGraphDraw(graph, area, &result);
    if (!g) return result;
    if (width < 1 || height < 1) return 0;
    // The part is cut out by clipping the whole graph to the destination rectangle.
    ClipRect clip = AreaClip(area);
    if (x > clip.x1) clip.x1 = static_cast<float>(x);
    if (y > clip.y1) clip.y1 = static_cast<float>(y);
    if (x + width < clip.x2) clip.x2 = static_cast<float>(x + width);
    if (y + height < clip.y2) clip.y2 = static_cast<float>(y + height);
    if (clip.x2 <= clip.x1 || clip.y2 <= clip.y1) return 0;
    // Places the whole graph so that the wanted part falls on the clip. Unmirrored, x = 100 and
    // sourceX = 32 give an origin of 68. Mirrored, with a graph 256 wide and a part 64 wide, the
    // origin is 100 - 256 + 32 + 64 = -60, and source column 32 ends up at the right edge, 164.
    int originX = flipX ? x - g->width + sourceX + width : x - sourceX;
    int originY = flipY ? y - g->height + sourceY + height : y - sourceY;
    DrawGraphClipped(static_cast<float>(originX), static_cast<float>(originY), g, GraphDrawFlags(g, transparent, 1),
                     clip, flipX, flipY);
    return 0;
}

int DrawGraphPartStretched(int x1, int y1, int x2, int y2, int sourceX, int sourceY, int width, int height,
                           int graph, int transparent) {
    if (width < 1 || height < 1 || !LookUpGraph(graph)) return -1;
    // The part becomes a temporary graph owned by this call. The draw's result is kept and the
    // graph released whether the draw succeeded or not.
    int part = MakeSubGraph(sourceX, sourceY, width, height, graph);
    if (part == -1) return -1;
    int result = DrawGraphStretched(x1, y1, x2, y2, part, transparent);
    ReleaseGraph(part);
    return result;
}

// ============================================================================================
// boxes and fills
// ============================================================================================
int FillBox(int x1, int y1, int x2, int y2, uint32_t colour) {
    if (!IsD3D11DeviceValid()) return -1;
    int area[4];
    if (GetDrawArea(area) != 0) return 0;
    if (x1 > x2) {
        int swap = x1;
        x1 = x2;
        x2 = swap;
    }
    if (y1 > y2) {
        int swap = y1;
        y1 = y2;
        y2 = swap;
    }
    if (x1 < area[0]) x1 = area[0];
    if (y1 < area[1]) y1 = area[1];
    if (x2 > area[2]) x2 = area[2];
    if (y2 > area[3]) y2 = area[3];
    if (x2 <= x1 || y2 <= y1) return 0;
    Use2DTransform();
    ApplyDrawSettings(DRAWFLAG_UNTEXTURED_2D, nullptr);
    int red = 0, green = 0, blue = 0, br = 0, bg = 0, bb = 0;
    SplitColorValue(colour, &red, &green, &blue);
    GetBrightness(&br, &bg, &bb);
    // Brightness scales the three colours, 200 at brightness 128 becoming 100, while the alpha
    // comes from the current draw colour and not from `colour`.
    uint32_t vertexColour = (GetDrawColour() & 0xFF000000u) | static_cast<uint32_t>(red * br / 255) << 16 |
                            static_cast<uint32_t>(green * bg / 255) << 8 | static_cast<uint32_t>(blue * bb / 255);
    auto* v = static_cast<Vertex2D*>(ReserveQuad(LAYOUT_VERTEX2D));
    if (!v) return -1;
    const float z = GetDrawZ();
    const float fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1), fx2 = static_cast<float>(x2),
                fy2 = static_cast<float>(y2);
    v[0] = Vertex2D{fx1, fy1, z, 1.0f, vertexColour};
    v[1] = Vertex2D{fx2, fy1, z, 1.0f, vertexColour};
    v[2] = Vertex2D{fx1, fy2, z, 1.0f, vertexColour};
    v[3] = Vertex2D{fx2, fy2, z, 1.0f, vertexColour};
    v[4] = v[2];
    v[5] = v[1];
    return 0;
}

namespace {
// Fills a width x height rectangle at (x, y) of the graph through a transfer.
int FillByTransfer(int graph, int x, int y, int width, int height, int red, int green, int blue, int alpha) {
    BASEIMAGE image{};
    if (CreateARGB8Image(width, height, &image) != 0) return -1;
    FillImage(&image, red, green, blue, alpha);
    int result = TransferImageToGraph(&image, nullptr, x, y, graph, 0);
    FreeBaseImage(&image);
    return result;
}

// A graph may be a part of a larger shared image. Clearing acts on the complete image, so without
// this test filling a 64 x 64 part of a 256 x 256 image would overwrite its neighbours.
bool CoversWholeImage(const GraphRecord* g) {
    return g->x == 0 && g->y == 0 && g->width == g->sharedImage->imageWidth &&
           g->height == g->sharedImage->imageHeight;
}
}  // namespace

int FillGraph(int graph, int red, int green, int blue, int alpha) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g) return -1;
    if (!IsD3D11DeviceValid()) return -1;
    red = Clamp255(red);
    green = Clamp255(green);
    blue = Clamp255(blue);
    alpha = Clamp255(alpha);
    // FillGraph and FillGraphRect hand work to each other, but this way only for a part of an
    // image and back only for a whole one, so the calls cannot go round.
    if (!CoversWholeImage(g)) return FillGraphRect(graph, 0, 0, g->width, g->height, red, green, blue, alpha);
    SharedImage* shared = g->sharedImage;
    if (shared->formatDesc.drawable) {
        FlushStandardVertices(-1);
        const float colour[4] = {red / 255.0f, green / 255.0f, blue / 255.0f, alpha / 255.0f};
        const int faces = shared->formatDesc.cubeMap ? 6 : 1;
        // Each tile has its own views, indexed face by face with mipLevels entries per face; face
        // 2 with 4 levels uses entry 8, the first one of that face.
        for (int t = 0; t < shared->tileCount; ++t)
            for (int face = 0; face < faces; ++face)
                ClearRenderTarget(shared->tiles[t].textures->targets[face * shared->mipLevels], colour);
        return 0;
    }
    return FillByTransfer(graph, 0, 0, g->width, g->height, red, green, blue, alpha);
}

int FillGraphRect(int graph, int x, int y, int width, int height, int red, int green, int blue, int alpha) {
    GraphRecord* g = LookUpGraph(graph);
    if (!g) return -1;
    // Written as a subtraction so that a large x and width cannot overflow in a sum. In a graph
    // 100 wide, a part 40 wide may start at 60 but not at 61.
    if (width < 1 || height < 1 || x < 0 || y < 0 || x > g->width - width || y > g->height - height) return -1;
    if (!IsD3D11DeviceValid()) return -1;
    red = Clamp255(red);
    green = Clamp255(green);
    blue = Clamp255(blue);
    alpha = Clamp255(alpha);
    if (x == 0 && y == 0 && width == g->width && height == g->height && CoversWholeImage(g))
        return FillGraph(graph, red, green, blue, alpha);
    if (g->sharedImage->formatDesc.drawable && CoversWholeImage(g)) {
        // Overwrite colour and alpha with a box drawn into the graph; the brightness would
        // darken the fill, so it is lifted for the box.
        DrawStateSnapshot saved;
        // What is changed below has to be put back for the caller: the brightness from the three
        // locals, the rest through the snapshot, on the failure path too.
        SaveDrawState(&saved);
        int br = 255, bg = 255, bb = 255;
        GetBrightness(&br, &bg, &bb);
        SetBrightness(255, 255, 255);
        int result = SelectDrawTarget(graph);
        if (result == 0) {
            SetDrawArea(0, 0, g->width, g->height);
            SetBlendMode(14, alpha);
            result = FillBox(x, y, x + width, y + height, MakeColorValue(red, green, blue));
        }
        SetBrightness(br, bg, bb);
        RestoreDrawState(&saved);
        return result;
    }
    return FillByTransfer(graph, x, y, width, height, red, green, blue, alpha);
}
