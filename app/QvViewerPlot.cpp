// The strip chart of the seven values.
#include "app/QvViewerPlot.h"

#include <cmath>
#include <cstdio>

#include "engine/font/QvFont.h"
#include "engine/graphics/QvDraw2D.h"
#include "engine/image/QvBaseImage.h"

namespace {

// At about 150 lines a second 10 s hold 1500 samples; room for faster links too.
constexpr size_t kRingSize = 8192;
// One column of the chart spans this many pixels: each value is one box per column, from the
// lowest to the highest value in it (joined to the column before), so that no sample is lost
// between pixels and the chart costs a few hundred boxes per value.
constexpr int kColumnPixels = 2;

struct Trace {
    const char* name;
    int red, green, blue;
};
const Trace kTraces[7] = {{"v1", 255, 90, 90},   {"v2", 90, 220, 90},  {"v3", 100, 150, 255}, {"qx", 255, 210, 0},
                          {"qy", 255, 80, 255}, {"qz", 0, 220, 220}, {"qw", 255, 255, 255}};

const PlotSample& SampleAt(const PlotHistory& history, size_t index) {
    return history.ring[(history.first + index) % history.ring.size()];
}

// The pixel row of `value` in a panel showing [low, high] (high at the top).
int RowOf(const PlotPanel& panel, double value, double low, double high) {
    const double inner = static_cast<double>(panel.bottom - panel.top - 3);
    double share = high > low ? (value - low) / (high - low) : 0.5;
    if (!(share >= 0)) share = 0;  // also NaN
    if (share > 1) share = 1;
    return panel.bottom - 2 - static_cast<int>(std::lround(share * inner));
}

int DrawFrameOf(const PlotPanel& panel) {
    const uint32_t grey = MakeColorValue(110, 110, 110);
    int result = 0;
    result |= FillBox(panel.left, panel.top, panel.right, panel.top + 1, grey);
    result |= FillBox(panel.left, panel.bottom - 1, panel.right, panel.bottom, grey);
    result |= FillBox(panel.left, panel.top, panel.left + 1, panel.bottom, grey);
    result |= FillBox(panel.right - 1, panel.top, panel.right, panel.bottom, grey);
    return result;
}

// Draws values [firstValue, firstValue + valueCount) of the samples from `begin` on in the panel.
int DrawTraces(const PlotHistory& history, size_t begin, double endSeconds, const PlotPanel& panel, int firstValue,
               int valueCount, double low, double high) {
    const int columns = (panel.right - panel.left - 2) / kColumnPixels;
    const double secondsPerColumn = kPlotSeconds / columns;
    const double startSeconds = endSeconds - kPlotSeconds;
    int result = 0;
    for (int v = firstValue; v < firstValue + valueCount; ++v) {
        const uint32_t colour = MakeColorValue(kTraces[v].red, kTraces[v].green, kTraces[v].blue);
        // The column being gathered, its lowest and highest rows, the last row of the column
        // before it (the box reaches it, so that the trace has no breaks) and of the last sample.
        int column = -1, columnBottom = 0, columnTop = 0, joinRow = -1, lastRow = -1;
        auto flush = [&]() {
            if (column < 0) return;
            int top = columnTop, bottom = columnBottom;
            if (joinRow >= 0 && joinRow < top) top = joinRow;
            if (joinRow > bottom) bottom = joinRow;
            const int x = panel.left + 1 + column * kColumnPixels;
            result |= FillBox(x, top, x + kColumnPixels, bottom + 1, colour);
        };
        for (size_t i = begin; i < history.count; ++i) {
            const PlotSample& sample = SampleAt(history, i);
            int at = static_cast<int>(std::floor((sample.seconds - startSeconds) / secondsPerColumn));
            if (at < 0) at = 0;
            if (at >= columns) at = columns - 1;
            const int row = RowOf(panel, sample.values[v], low, high);
            if (at != column) {
                flush();
                joinRow = lastRow;
                column = at;
                columnBottom = columnTop = row;
            } else {
                if (row > columnBottom) columnBottom = row;
                if (row < columnTop) columnTop = row;
            }
            lastRow = row;
        }
        flush();
    }
    return result;
}

}  // namespace

void AddPlotSample(PlotHistory* history, double seconds, const SerialLine& line) {
    if (history->ring.empty()) history->ring.resize(kRingSize);
    if (history->count > 0 && seconds < SampleAt(*history, history->count - 1).seconds) history->first = history->count = 0;
    PlotSample sample{seconds, {}};
    for (int v = 0; v < 7; ++v) sample.values[v] = line.values[v];
    if (history->count == history->ring.size()) {
        history->first = (history->first + 1) % history->ring.size();
        history->count--;
    }
    history->ring[(history->first + history->count) % history->ring.size()] = sample;
    history->count++;
    // Keep a little more than the plot shows.
    while (history->count > 1 && SampleAt(*history, 0).seconds < seconds - kPlotSeconds - 1.0) {
        history->first = (history->first + 1) % history->ring.size();
        history->count--;
    }
}

int DrawPlot(const PlotHistory& history) {
    int result = DrawFrameOf(kPlotPanels[0]) | DrawFrameOf(kPlotPanels[1]);
    if (history.count == 0) return result ? -1 : 0;
    const double endSeconds = SampleAt(history, history.count - 1).seconds;
    size_t begin = 0;
    while (begin < history.count && SampleAt(history, begin).seconds < endSeconds - kPlotSeconds) ++begin;

    // Values 1 to 3 share a scale from what is shown; a flat trace sits in the middle.
    double low = INFINITY, high = -INFINITY;
    for (size_t i = begin; i < history.count; ++i)
        for (int v = 0; v < 3; ++v) {
            const double value = SampleAt(history, i).values[v];
            if (!std::isfinite(value)) continue;
            if (value < low) low = value;
            if (value > high) high = value;
        }
    if (!(low <= high)) low = high = 0;
    if (high - low < 1e-6) {
        low -= 1;
        high += 1;
    }
    // A margin, so that the extremes show apart from the frame.
    const double margin = (high - low) * 0.08;
    low -= margin;
    high += margin;
    result |= DrawTraces(history, begin, endSeconds, kPlotPanels[0], 0, 3, low, high);
    result |= DrawTraces(history, begin, endSeconds, kPlotPanels[1], 3, 4, -1.08, 1.08);

    // The legend, and panel 1's range, in the top left corners, on black so that the traces
    // do not hide them.
    const uint32_t black = MakeColorValue(0, 0, 0);
    result |= FillBox(kPlotPanels[0].left + 1, kPlotPanels[0].top + 1, kPlotPanels[0].left + 230, kPlotPanels[0].top + 17, black);
    result |= FillBox(kPlotPanels[1].left + 1, kPlotPanels[1].top + 1, kPlotPanels[1].left + 100, kPlotPanels[1].top + 17, black);
    for (int panel = 0; panel < 2; ++panel) {
        int x = kPlotPanels[panel].left + 4;
        const int y = kPlotPanels[panel].top + 2;
        for (int v = panel == 0 ? 0 : 3; v < (panel == 0 ? 3 : 7); ++v) {
            result |= DrawTextAt(x, y, kTraces[v].name, MakeColorValue(kTraces[v].red, kTraces[v].green, kTraces[v].blue), 0) < 0;
            x += 24;
        }
    }
    char range[64];
    std::snprintf(range, sizeof(range), "%.3g .. %.3g", low + margin, high - margin);
    result |= DrawTextAt(kPlotPanels[0].left + 4 + 3 * 24 + 8, kPlotPanels[0].top + 2, range, MakeColorValue(160, 160, 160), 0) < 0;
    return result ? -1 : 0;
}
