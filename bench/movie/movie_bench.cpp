// 640 x 480 Theora movie decoding. Three figures, medians of interleaved rounds:
//  - frames per second through the movie stream (decode thread + conversion to 32-bit colour on
//    the caller's side, every frame shown in order), from memory;
//  - frames per second of libtheora's plain decode loop over the same bytes (Ogg pages, packets,
//    th_decode_packetin and th_decode_ycbcr_out, no colour conversion);
//  - the caller's time per shown frame while the movie is paced at 30 frames per second (the
//    decode thread works ahead; the caller converts the frame that is due).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

#include <string>
#include <theora/theoradec.h>

#include "engine/image/QvBaseImage.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvGraph.h"
#include "engine/movie/QvMovieLocal.h"
#include "engine/movie/QvTheoraLocal.h"
#include "engine/window/QvWindow.h"
#include "tests/movie/MovieTestFiles.h"

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of the whole process (both threads of the movie stream) and of the calling thread.
double ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}
// Leaves out the decode thread's work and any time the caller spends blocked.
double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// CallerMicrosPerFrame returns this type with other units: fps then holds wall microseconds per
// frame and cpuPerFrame holds CPU microseconds.
struct Figures {
    double fps;          // wall clock
    double cpuPerFrame;  // seconds of process CPU per frame
};

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty; with
// an even count the upper middle value is returned, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Our stream: open, then every frame shown in order.
Figures Ours(const movietest::Bytes& movie, int frames) {
    MemoryStream* memory = CreateMemoryStream(movie.data(), static_cast<int64_t>(movie.size()));
    const double cpu = ProcessCpu();
    const auto start = Clock::now();
    // Opening falls inside the timing, just as Peer counts its header packets and decoder set-up.
    TheoraStream* s = OpenTheoraStream(&MemoryStreamOps, memory, kTheoraDefaultStock, 1, 0, 0);
    if (!s) std::abort();
    for (int i = 0; i < frames; ++i) {
        GetTheoraStreamImage(s);
        // The opened stream already stands on the first frame, so 120 frames need 119 steps and
        // the last one is not stepped past.
        if (i + 1 < frames) StepTheoraStream(s, 1);
    }
    // Both clocks are read before anything is closed, so teardown is left out here as in Peer.
    const auto end = Clock::now();
    const double used = ProcessCpu() - cpu;
    CloseTheoraStream(s);
    // Closed after the movie stream, which reads through it.
    MemoryStreamOps.close(memory);
    return {frames / Seconds(start, end), used / frames};
}

// libtheora's own loop over the bytes in memory.
Figures Peer(const movietest::Bytes& movie) {
    const double cpu = ProcessCpu();
    const auto start = Clock::now();
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole movie goes into one buffer, so the loop below needs no refill: when no further
    // complete page comes out, the data is at its end.
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(movie.size()));
    std::copy(movie.begin(), movie.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(movie.size()));
    ogg_stream_state stream;
    bool streamReady = false;
    th_info info;
    th_comment comment;
    th_info_init(&info);
    th_comment_init(&comment);
    th_setup_info* setup = nullptr;
    th_dec_ctx* decoder = nullptr;
    ogg_page page;
    ogg_packet packet;
    int headers = 0, frames = 0;
    th_ycbcr_buffer picture;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (!streamReady) {
            // The first page's serial number selects the logical stream; pages carrying another
            // number are skipped.
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            streamReady = true;
        }
        if (ogg_page_serialno(&page) != stream.serialno) continue;
        ogg_stream_pagein(&stream, &page);
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            if (headers < 3) {
                // A positive result means a header packet was consumed. Theora puts three of them
                // before the first picture: identification, comment and setup.
                if (th_decode_headerin(&info, &comment, &setup, &packet) > 0) {
                    ++headers;
                    continue;
                }
                // Reached by a packet that is not a header; it falls through and is decoded as
                // picture data, and no later packet is tried as a header.
                headers = 3;
            }
            // Allocation has to wait for the first picture packet, because it needs the info and
            // setup filled in by the headers.
            if (!decoder) decoder = th_decode_alloc(&info, setup);
            th_decode_packetin(decoder, &packet, nullptr);
            // Only fills picture with pointers to the decoder's own planes, so no pixels are
            // converted in this figure.
            th_decode_ycbcr_out(decoder, picture);
            ++frames;
        }
    }
    const auto end = Clock::now();
    const double used = ProcessCpu() - cpu;
    th_decode_free(decoder);
    th_setup_free(setup);
    th_info_clear(&info);
    th_comment_clear(&comment);
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return {frames / Seconds(start, end), used / frames};
}

// Paced at 30 fps: the caller's time per shown frame in microseconds, wall clock and the
// calling thread's CPU time.
Figures CallerMicrosPerFrame(const movietest::Bytes& movie, int frames) {
    MemoryStream* memory = CreateMemoryStream(movie.data(), static_cast<int64_t>(movie.size()));
    TheoraStream* s = OpenTheoraStream(&MemoryStreamOps, memory, kTheoraDefaultStock, 1, 0, 0);
    if (!s) std::abort();
    std::vector<double> costs, cpuCosts;
    auto due = Clock::now();
    // The first frame needs no step, so the loop begins at 1 and 90 frames give 89 samples.
    for (int i = 1; i < frames; ++i) {
        // Each deadline is derived from the previous deadline, not from the current time, so a
        // slow frame does not shift the later ones.
        due += std::chrono::microseconds(33333);
        // Spinning instead of sleeping keeps the thread running and starts the step close to its
        // deadline. The clocks are read afterwards, so the wait is not counted.
        while (Clock::now() < due) {
        }
        const double cpu = ThreadCpu();
        const auto a = Clock::now();
        StepTheoraStream(s, 1);
        GetTheoraStreamImage(s);
        costs.push_back(Seconds(a, Clock::now()) * 1e6);
        cpuCosts.push_back((ThreadCpu() - cpu) * 1e6);
    }
    CloseTheoraStream(s);
    MemoryStreamOps.close(memory);
    return {Median(costs), Median(cpuCosts)};
}
// The 4:2:0 conversion alone: thread CPU microseconds per 640 x 480 frame.
double ConversionMicros() {
    TheoraFrameStock entry{};
    // In 4:2:0 the chroma has half the resolution both ways: 320 x 240 positions of two bytes
    // each. A chroma row is therefore 640 bytes long, which is the uvStride set below, although
    // uvWidth is 320.
    std::vector<uint8_t> y(640 * 480), uv(320 * 240 * 2);
    // i * 7 alone would repeat every 256 bytes once cut to 8 bits; the shifted term changes the
    // pattern every 512 bytes, so i = 512 gives 1 where i = 0 gives 0.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
    entry.valid = 1;
    // The entry only borrows the planes; both vectors live until the function returns.
    entry.yPlane = y.data();
    entry.uvPlane = uv.data();
    entry.yWidth = entry.yStride = 640;
    entry.yHeight = 480;
    entry.uvWidth = 320;
    entry.uvHeight = 240;
    entry.uvStride = 640;
    BASEIMAGE image{};
    CreateXRGB8Image(640, 480, &image);
    std::vector<double> times;
    for (int round = 0; round < 15; ++round) {
        const double cpu = ThreadCpu();
        // Twenty conversions per sample make the interval long compared with the clock reads; the
        // sum is divided by 20 again below.
        for (int i = 0; i < 20; ++i) ConvertTheoraFrame(&entry, 1, 1, 0, 0, &image);
        times.push_back((ThreadCpu() - cpu) / 20 * 1e6);
    }
    FreeBaseImage(&image);
    return Median(times);
}
// Through a graph in the running engine, paced at 30 fps: the main thread's CPU microseconds
// per shown frame for bringing the graph up to date (step, conversion, texture transfer).
double GraphMicrosPerFrame(const movietest::Bytes& movie, int frames) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. The process
    // then stays in the new folder, which is why the relative file names below work.
    char pattern[] = "/tmp/qv-bench-movie-XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0) return -1;
    FILE* file = std::fopen("movie.ogv", "wb");
    if (!file) return -1;
    std::fwrite(movie.data(), 1, movie.size(), file);
    std::fclose(file);
    // A driver already chosen in the environment is kept. Both variables have to be set before the
    // engine starts.
    if (!getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    ChangeWindowMode(1);
    if (InitializeEngine() != 0) return -1;
    const int graph = LoadGraph(u"movie.ogv");
    // Gives null when the graph has no movie behind it; like the other failures here, that makes
    // the result -1.
    MovieRecord* record = LookUpMovieOfGraph(graph);
    if (!record) return -1;
    const int handle = record->header.handle;
    PlayMovieGraph(graph, 1);
    std::vector<double> costs;
    // Starts at a value no real frame has, so the first frame shown also yields a sample.
    int lastFrame = -1;
    auto due = Clock::now();
    while (static_cast<int>(costs.size()) < frames) {
        // Refreshing every 5 ms is more often than the movie's frames change, at about 33 ms each,
        // so most refreshes find the same frame and are dropped below.
        due += std::chrono::milliseconds(5);
        while (Clock::now() < due) {
        }
        // Messages are handled before the clock is read, so their cost stays out of the samples.
        PumpWindowMessages();
        const double cpu = ThreadCpu();
        RefreshMovieOfGraph(handle);
        const double used = ThreadCpu() - cpu;
        const int frame = TellMovieGraphFrame(graph);
        if (frame != lastFrame) costs.push_back(used * 1e6);   // only refreshes that showed a new frame
        lastFrame = frame;
    }
    ShutdownEngine();
    std::remove("movie.ogv");
    std::remove("Log.txt");
    return Median(costs);
}
}  // namespace

int main(int argc, char** argv) {
    // Looked for in a pass of its own, so that --help wins wherever it stands and no movie is
    // made.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help") {
            std::printf("usage: bench_movie [rounds] [--stream-only]\n  Decodes a 640x480 Theora movie made on the spot through the movie\n"
                        "  stream and through libtheora's plain loop, and the caller's cost per frame at 30 fps.\n"
                        "  --stream-only: only the movie stream's rounds (for a profiler).\n");
            return 0;
        }
    bool streamOnly = false;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        // Any other argument is taken as the number of rounds; text that is not a number becomes 0
        // and is raised to 1.
        if (std::string(argv[i]) == "--stream-only") streamOnly = true;
        else rounds = std::max(1, std::atoi(argv[i]));
    }
    // Called directly because the stream and conversion measurements run before
    // GraphMicrosPerFrame starts the engine.
    InitializeBaseImageTables();
    movietest::MovieSpec spec;
    // Both sides are multiples of Theora's 16-pixel macroblocks, so frame and picture can be the
    // same size without cropping.
    spec.frameWidth = spec.pictureWidth = 640;
    spec.frameHeight = spec.pictureHeight = 480;
    spec.frames = 120;
    spec.keyframeEvery = 64;
    spec.quality = 48;
    spec.texture = true;
    const movietest::Bytes movie = movietest::MakeMovie(spec);
    std::printf("640x480 4:2:0, %d frames, %zu bytes\n", spec.frames, movie.size());
    if (streamOnly) {
        std::vector<double> fps, cpu;
        for (int r = 0; r < rounds; ++r) {
            const Figures o = Ours(movie, spec.frames);
            fps.push_back(o.fps);
            cpu.push_back(o.cpuPerFrame * 1e3);
        }
        std::printf("movie stream (decode + convert): %8.1f fps  %6.2f ms CPU per frame (medians of %d)\n", Median(fps),
                    Median(cpu), rounds);
        return 0;
    }
    std::vector<double> ours, peer, ratio, oursCpu, peerCpu, cpuRatio;
    for (int r = 0; r < rounds; ++r) {
        // Running the two sides back to back lets each round's ratio compare them under similar
        // machine load.
        const Figures o = Ours(movie, spec.frames), p = Peer(movie);
        ours.push_back(o.fps);
        peer.push_back(p.fps);
        // Turns frame rates into a ratio of times, hence peer over ours: 200 fps against
        // libtheora's 300 gives 1.50, meaning our stream takes half as long again.
        ratio.push_back(p.fps / o.fps);
        oursCpu.push_back(o.cpuPerFrame * 1e3);
        peerCpu.push_back(p.cpuPerFrame * 1e3);
        // These are already times, so ours goes on top; in both ratios a value above 1 means our
        // stream costs more, colour conversion included.
        cpuRatio.push_back(o.cpuPerFrame / p.cpuPerFrame);
    }
    std::printf("movie stream (decode + convert): %8.1f fps  %6.2f ms CPU per frame (medians of %d)\n", Median(ours),
                Median(oursCpu), rounds);
    std::printf("libtheora plain loop (decode):   %8.1f fps  %6.2f ms CPU per frame\n", Median(peer), Median(peerCpu));
    std::printf("ours / peer: wall time %.2f, CPU time %.2f (medians of per-round ratios)\n", Median(ratio),
                Median(cpuRatio));
    std::printf("4:2:0 conversion alone:          %7.0f us CPU per frame (median)\n", ConversionMicros());
    // Paced in real time, so 90 frames take about three seconds.
    const Figures caller = CallerMicrosPerFrame(movie, 90);
    std::printf("caller per shown frame at 30 fps: %7.0f us wall, %7.0f us CPU (medians)\n", caller.fps,
                caller.cpuPerFrame);
    // Comes last because it changes the working directory and starts and stops the engine.
    std::printf("graph refresh per shown frame:    %7.0f us CPU (median; step, conversion, texture transfer)\n",
                GraphMicrosPerFrame(movie, 60));
    return 0;
}
