// Two-dimensional drawing on the current draw target: graphs at a point, stretched, mapped on
// quadrilaterals and in parts, filled boxes, and graphs filled with a colour. Coordinates are
// pixels of the draw target, x to the right and y downward. Every draw call returns 0 (also
// when the draw area is empty and nothing is drawn), or -1 for an invalid graph or no device.
#pragma once
#include <cstdint>

// The whole graph with its top-left corner at (x, y), at its own size.
int DrawGraphAt(int x, int y, int graph, int transparent);
// The graph stretched onto (x1, y1)-(x2, y2) (flipped when x2 < x1 or y2 < y1).
int DrawGraphStretched(int x1, int y1, int x2, int y2, int graph, int transparent);
int DrawGraphStretchedF(float x1, float y1, float x2, float y2, int graph, int transparent);
// The graph mapped onto a quadrilateral given top-left, top-right, bottom-right, bottom-left.
int DrawGraphQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graph,
                  int transparent);
// The rectangle (sourceX, sourceY, width, height) of the graph at (x, y) at its own size,
// optionally mirrored; nothing outside (x, y)-(x + width, y + height) is touched.
int DrawGraphPart(int x, int y, int sourceX, int sourceY, int width, int height, int graph, int transparent,
                  int flipX, int flipY);
// A rectangle of the graph stretched onto (x1, y1)-(x2, y2); -1 also for a width or height
// below 1 or a rectangle outside the graph.
int DrawGraphPartStretched(int x1, int y1, int x2, int y2, int sourceX, int sourceY, int width, int height,
                           int graph, int transparent);
// A box (right and bottom exclusive, corners in any order) in a colour value.
int FillBox(int x1, int y1, int x2, int y2, uint32_t colour);
// Sets every pixel of a graph, or of a rectangle of it, to one colour and alpha (each clamped
// to 0-255); -1 for an invalid graph or a rectangle that does not lie inside the graph.
int FillGraph(int graph, int red, int green, int blue, int alpha);
int FillGraphRect(int graph, int x, int y, int width, int height, int red, int green, int blue, int alpha);
