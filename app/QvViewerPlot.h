// The live plot: the seven values of the valid lines over the last 10 s, as a strip chart in two
// panels under the model (values 1 to 3, auto-scaled; the quaternion's four components in
// [-1, 1]), one colour per value with a legend, drawn with the engine's 2D drawing and default
// font into the frame being drawn.
#pragma once
#include <vector>

#include "app/QvViewerProtocol.h"

constexpr double kPlotSeconds = 10.0;

// The panels' places on the 640 x 480 screen (right and bottom exclusive).
struct PlotPanel {
    int left, top, right, bottom;
};
constexpr PlotPanel kPlotPanels[2] = {{10, 318, 630, 396}, {10, 400, 630, 478}};

struct PlotSample {
    double seconds;
    float values[7];
};

// The samples of the last 10 s (and a little more), oldest first in a ring.
struct PlotHistory {
    std::vector<PlotSample> ring;
    size_t first = 0, count = 0;
};

// Adds the values of a valid line received at `seconds` (never decreasing; an earlier time,
// such as a replay going round again, starts the history afresh).
void AddPlotSample(PlotHistory* history, double seconds, const SerialLine& line);

// Draws both panels for the 10 s up to the latest sample. Returns 0, or -1 when the engine
// refused a draw.
int DrawPlot(const PlotHistory& history);
