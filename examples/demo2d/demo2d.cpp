// A 2D demo on the Qvora engine: graphs loaded from PNG files, the same picture drawn in five
// blend modes, and text in two fonts (`demo2d --help` for its options).
#include <cmath>
#include <cstdio>

#include "QvExampleRun.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/image/QvBaseImage.h"

namespace {

constexpr char kUsage[] =
    "usage: demo2d [options]\n"
    "Draws backdrop.png and ball.png (from the current folder) in five blend modes, with text\n"
    "in two fonts.\n\n" EXAMPLE_COMMON_OPTIONS;

// The blend modes shown, with the engine's mode numbers and the parameter each is drawn with.
struct BlendShown {
    int mode;
    int parameter;
    const char16_t* name;
};
constexpr BlendShown kBlends[] = {
    {0, 0, u"none"}, {1, 160, u"alpha"}, {2, 255, u"add"}, {3, 255, u"subtract"}, {4, 255, u"multiply"},
};

}  // namespace

int main(int argc, char** argv) {
    ExampleRun run;
    std::vector<const char*> rest;
    if (!ParseExampleOptions(argc, argv, kUsage, &run, &rest)) return run.helpShown ? 0 : 2;
    if (!rest.empty()) {
        std::fprintf(stderr, "demo2d: unexpected argument '%s'\n%s", rest[0], kUsage);
        return 2;
    }
    if (!StartExample(u"Qvora 2D demo", u"QvoraDemo2D")) return 1;

    const int backdrop = LoadGraph(u"backdrop.png");
    const int ball = LoadGraph(u"ball.png");
    if (backdrop < 0 || ball < 0) {
        std::fputs("demo2d: backdrop.png and ball.png must be in the current folder\n", stderr);
        ShutdownEngine();
        return 1;
    }
    const int title = CreateFontToHandle(u"DejaVu Sans", 30, -1, FONTTYPE_ANTIALIASING_EDGE, -1, 2, 0, -1, 0);
    const int label = CreateFontToHandle(u"IPAGothic", 16, -1, FONTTYPE_ANTIALIASING, -1, -1, 0, -1, 0);
    const unsigned white = MakeColorValue(255, 255, 255);
    const unsigned yellow = MakeColorValue(255, 230, 90);

    int ballWidth = 0, ballHeight = 0;
    GetGraphSize(ball, &ballWidth, &ballHeight);
    for (bool going = true; going; going = EndExampleFrame(&run)) {
        ClearDrawTarget(nullptr);
        SetBlendMode(0, 0);
        DrawGraphStretched(0, 0, 640, 480, backdrop, 0);
        DrawTextWithFontN(20, 16, u"Qvora 2D demo", -1, white, title, MakeColorValue(0, 0, 80));
        DrawTextWithFontN(20, 56, u"PNG の絵、五つの合成モード、二つのフォント", -1, yellow, label);

        // One column per blend mode: a white bar to blend over, and the ball drawn on it in
        // that mode, bobbing with the frame count.
        for (int i = 0; i < 5; ++i) {
            const int x = 40 + i * 120;
            const int bob = static_cast<int>(std::lround(10.0 * std::sin(0.1 * static_cast<double>(run.frames) + i)));
            SetBlendMode(0, 0);
            FillBox(x - 10, 190, x + ballWidth + 10, 230, MakeColorValue(200, 200, 200));
            SetBlendMode(kBlends[i].mode, kBlends[i].parameter);
            DrawGraphAt(x, 170 + bob, ball, 1);
            SetBlendMode(0, 0);
            DrawTextWithFontN(x, 300, kBlends[i].name, -1, white, label);
        }
        // The ball scaled up, in alpha blending, moving across the bottom.
        const int sweep = static_cast<int>(run.frames * 4 % 520);
        SetBlendMode(1, 255);
        DrawGraphStretched(sweep, 350, sweep + ballWidth * 2, 350 + ballHeight * 2, ball, 1);
    }

    DeleteFontToHandle(title);
    DeleteFontToHandle(label);
    ShutdownEngine();
    return 0;
}
