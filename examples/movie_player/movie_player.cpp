// A movie player on the Qvora engine: plays an Ogg Theora file, with its Vorbis sound track
// when it has one, scaled to the window with its aspect kept (`movie_player --help` for its
// options). Space pauses and resumes, Escape ends; without --loop the player ends with the movie.
#include <cstdio>
#include <cstring>

#include "QvExampleRun.h"
#include "engine/char/QvChar.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/image/QvBaseImage.h"
#include "engine/movie/QvMovie.h"

namespace {

constexpr char kUsage[] =
    "usage: movie_player MOVIE.ogv [options]\n"
    "Plays an Ogg Theora movie with its Vorbis sound track; Space pauses, Escape ends.\n\n"
    "  --loop             start again at the end (else the player ends with the movie)\n" EXAMPLE_COMMON_OPTIONS;
constexpr int kScreenWidth = 640, kScreenHeight = 480, kTextRows = 24;

// The largest rectangle of the movie's shape that fits the screen below the text line.
void FitRectangle(int width, int height, int* x1, int* y1, int* x2, int* y2) {
    const int room = kScreenHeight - kTextRows;
    int w = kScreenWidth, h = height * kScreenWidth / width;
    if (h > room) {
        h = room;
        w = width * room / height;
    }
    *x1 = (kScreenWidth - w) / 2;
    *y1 = kTextRows + (room - h) / 2;
    *x2 = *x1 + w;
    *y2 = *y1 + h;
}

}  // namespace

int main(int argc, char** argv) {
    ExampleRun run;
    std::vector<const char*> rest;
    if (!ParseExampleOptions(argc, argv, kUsage, &run, &rest)) return run.helpShown ? 0 : 2;
    const char* path = nullptr;
    bool loop = false, unexpected = false;
    for (const char* argument : rest) {
        if (std::strcmp(argument, "--loop") == 0) loop = true;
        else if (argument[0] != '-' && !path) path = argument;
        else unexpected = true;
    }
    if (!path || unexpected) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!StartExample(u"Qvora movie player", u"QvoraMoviePlayer")) return 1;

    // Paths reach the engine as UTF-16; the command line is UTF-8.
    char16_t widePath[4096];
    const int movie = ConvertString(path, -1, CHARCODE_UTF8, widePath, sizeof(widePath), CHARCODE_UTF16LE) > 0
                          ? LoadGraph(widePath) : -1;
    int width = 0, height = 0;
    if (movie < 0 || GetGraphSize(movie, &width, &height) != 0 || PlayMovieGraph(movie, loop ? 1 : 0) != 0) {
        std::fprintf(stderr, "movie_player: %s is not a movie the engine can play (see Log.txt)\n", path);
        ShutdownEngine();
        return 1;
    }
    int x1, y1, x2, y2;
    FitRectangle(width, height, &x1, &y1, &x2, &y2);
    const unsigned white = MakeColorValue(255, 255, 255);
    const int total = GetMovieGraphTotalTime(movie);
    bool spaceWasDown = false, paused = false;
    for (bool going = true; going; going = EndExampleFrame(&run)) {
        const bool spaceDown = IsKeyDown(KEY_INPUT_SPACE) != 0;
        if (spaceDown && !spaceWasDown) {
            paused = !paused;
            if (paused) PauseMovieGraph(movie);
            else PlayMovieGraph(movie, loop ? 1 : 0);
        }
        spaceWasDown = spaceDown;

        ClearDrawTarget(nullptr);
        DrawGraphStretched(x1, y1, x2, y2, movie, 0);
        char text[256];
        std::snprintf(text, sizeof(text), "%s  %d.%01d / %d.%01d s  frame %d%s", path, TellMovieGraph(movie) / 1000,
                      TellMovieGraph(movie) % 1000 / 100, total / 1000, total % 1000 / 100, TellMovieGraphFrame(movie),
                      paused ? "  paused" : "");
        DrawTextAt(10, 4, text, white);
        run.lastFrame = !paused && GetMovieGraphState(movie) == 0;  // the movie ended
    }
    std::printf("played to %d ms of %d\n", TellMovieGraph(movie), total);
    ReleaseGraph(movie);
    ShutdownEngine();
    return 0;
}
