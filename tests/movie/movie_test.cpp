// Theora movies: streams decoded frame by frame against the encoder's input, seeking and
// stepping, damaged files, and movies played through graph handles with and without sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MovieTestFiles.h"
#include "QvTestSupport.h"
#include "engine/core/QvHandle.h"
#include "engine/system/QvSystem.h"
#include "engine/graphics/QvDraw2D.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11Local.h"
#include "engine/model/QvModel.h"
#include "engine/model/QvModelLocal.h"
#include "engine/movie/QvMovieLocal.h"
#include "engine/movie/QvTheoraLocal.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundLocal.h"
#include "engine/window/QvWindow.h"
#include "platform/audio/QvAudio.h"
#include "tools/qm1conv/QvQm1Writer.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {
using movietest::Bytes;
using movietest::MovieSpec;

// One engine serves the whole test program: the global environment below starts it before the
// first test and shuts it down after the last. A test that changes engine-wide state, such as the
// sound system, therefore has to put it back for the tests that follow.
class MovieEngine : public ::testing::Environment {
public:
    void SetUp() override {
        // Comes first because the tests write their movies under relative names, and LogSince
        // looks for Log.txt in the scratch directory.
        qvtest::EnterScratchDirectory();
        ChangeWindowMode(1);
        // A fatal failure in a global SetUp makes googletest skip the tests, so none of them runs
        // against an engine that did not start.
        ASSERT_EQ(InitializeEngine(), 0);
    }
    void TearDown() override { ShutdownEngine(); }
};
::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new MovieEngine);

// The ASSERT leaves just this helper, not the calling test. A caller goes on after a failed open
// and notices it when loading the file fails.
void WriteBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes ReadBytes(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    return bytes;
}

// What the engine logs from its creation on.
class LogSince {
public:
    // Keeps the length of the log at this moment. Text() reads the file again and cuts off that
    // many bytes, so messages of earlier tests cannot satisfy or spoil a check. The log must not
    // shrink in between, since substr throws when the start lies past the end.
    LogSince() : start_(qvtest::ReadLog(Path()).size()) {}
    std::string Text() const { return qvtest::ReadLog(Path()).substr(start_); }

private:
    static std::string Path() { return qvtest::ScratchDirectory() + "/Log.txt"; }
    size_t start_;
};

// A stream over a copy of the bytes, closed with the stream.
struct OpenedStream {
    // Held here so that the memory stream's data outlives both streams, whether or not
    // CreateMemoryStream copies it.
    Bytes bytes;
    MemoryStream* memory = nullptr;
    TheoraStream* stream = nullptr;
    explicit OpenedStream(Bytes data) : bytes(std::move(data)) {
        memory = CreateMemoryStream(bytes.data(), static_cast<int64_t>(bytes.size()));
        // The 1 after the stock size opens the stream without plane graphs; the plane graph test
        // passes 0 there to get them. The result is null for a refused file, which the damaged
        // file tests rely on.
        stream = OpenTheoraStream(&MemoryStreamOps, memory, kTheoraDefaultStock, 1, 0, 0);
    }
    // The Theora stream goes first because it reads through the memory stream. Closing it does not
    // close the memory stream, so that is done here as well. This also runs after a refused open,
    // with `stream` null.
    ~OpenedStream() {
        CloseTheoraStream(stream);
        MemoryStreamOps.close(memory);
    }
};

// Pixels are four bytes in the order blue, green, red and a fourth byte, and `pitch` is the
// distance between rows in bytes, so green is byte 1.
int Green(const BASEIMAGE* image, int x, int y) { return image->pixels[y * image->pitch + x * 4 + 1]; }

// Samples the middle of the eight blocks, most significant bit first. In a 64 x 48 picture these
// are x = 4, 12, ... 60 at y = 44, inside the band that starts at row 40. Frame 5 has blocks 5 and
// 7 white, giving 4 + 1. Eight bits tell frames apart up to 255, so the movies here stay shorter
// than that.
int FrameNumber(const MovieSpec& spec, const BASEIMAGE* image) {
    return movietest::ReadFrameNumber(spec, [&](int x, int y) { return Green(image, x, y); });
}

// Mean absolute difference per channel between a decoded frame and the colours of the planes
// the encoder was given for it.
double MeanError(const MovieSpec& spec, int frame, const BASEIMAGE* image) {
    // The comparison uses the encoder's input planes and not SourcePixel's colours. Detail lost by
    // averaging chroma is thus already in the expected value, and what remains is compression loss
    // and rounding.
    movietest::FramePlanes planes;
    movietest::MakeFramePlanes(spec, frame, &planes);
    double total = 0;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const uint8_t* p = image->pixels + y * image->pitch + x * 4;
            movietest::Rgb c = movietest::PlanesPixel(spec, planes, x, y);
            total += std::abs(p[2] - c.r) + std::abs(p[1] - c.g) + std::abs(p[0] - c.b);
        }
    return total / (3.0 * image->width * image->height);
}

// ============================================================================================
// streams
// ============================================================================================
struct FormatCase {
    const char* name;
    th_pixel_fmt format;
    // The picture rectangle has to lie inside the coded frame, whose sides are multiples of 16. An
    // odd offset shifts the pairing of pixels with chroma: in 4:2:0 at pictureX 3, picture column
    // 0 takes chroma column 1 alone, while columns 1 and 2 share chroma column 2.
    int frameWidth, frameHeight, pictureX, pictureY, pictureWidth, pictureHeight;
};

TEST(TheoraStreamTest, FramesMatchTheEncoderInputInEveryLayout) {
    const FormatCase cases[] = {
        {"4:2:0 whole frame", TH_PF_420, 64, 48, 0, 0, 64, 48},
        {"4:2:0 picture at even offsets", TH_PF_420, 80, 64, 8, 6, 64, 48},
        {"4:2:0 picture at odd offsets", TH_PF_420, 80, 64, 3, 5, 61, 45},
        {"4:2:0 odd picture size at even offsets", TH_PF_420, 80, 64, 2, 4, 61, 45},
        {"4:2:2 whole frame", TH_PF_422, 64, 48, 0, 0, 64, 48},
        {"4:2:2 picture at odd offsets", TH_PF_422, 80, 64, 5, 3, 63, 47},
        {"4:4:4 whole frame", TH_PF_444, 64, 48, 0, 0, 64, 48},
        {"4:4:4 picture at offsets", TH_PF_444, 80, 64, 7, 9, 64, 48},
    };
    // Each layout gets a movie of its own, and the trace names the layout in a failure message.
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.format = c.format;
        spec.frameWidth = c.frameWidth;
        spec.frameHeight = c.frameHeight;
        spec.pictureX = c.pictureX;
        spec.pictureY = c.pictureY;
        spec.pictureWidth = c.pictureWidth;
        spec.pictureHeight = c.pictureHeight;
        spec.frames = 12;
        spec.fpsNumerator = 25;
        OpenedStream opened(movietest::MakeMovie(spec));
        ASSERT_NE(opened.stream, nullptr);
        double fps = 0;
        int frames = 0, width = 0, height = 0;
        ASSERT_EQ(GetTheoraStreamInfo(opened.stream, &fps, &frames, &width, &height), 0);
        EXPECT_DOUBLE_EQ(fps, 25.0);
        EXPECT_EQ(frames, 12);
        EXPECT_EQ(width, c.pictureWidth);
        EXPECT_EQ(height, c.pictureHeight);
        // The order goes forward twice and then back. With a keyframe forced at least every 8
        // frames, frame 11 needs decoding from an earlier keyframe, and frame 2 cannot be reached
        // by simply decoding on from 11.
        for (int frame : {0, 5, 11, 2}) {
            ASSERT_EQ(SeekTheoraStream(opened.stream, frame), 0);
            const BASEIMAGE* image = GetTheoraStreamImage(opened.stream);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(FrameNumber(spec, image), frame);
            // The limit is an average over all pixels and channels on the 0-255 scale. It leaves
            // room for lossy coding, but not for shifted chroma or a neighbouring frame, which the
            // frame number check guards against too.
            EXPECT_LT(MeanError(spec, frame, image), 4.0) << "frame " << frame;
        }
    }
}

// The 4:2:0 conversion of any planes equals the module's tables, entry for entry, also at the
// right and bottom edges of odd sizes: by the path the stream takes and by each vector path.
TEST(TheoraStreamTest, Conversion420EqualsTheTables) {
    const BaseImageTables* t = GetBaseImageTables();
    ASSERT_NE(t, nullptr);
    // Not a Theora420Path value: it selects ConvertTheoraFrame, which picks the path itself as it
    // does for a stream.
    constexpr int kChosenPath = -1;
    for (int path : {kChosenPath, int(THEORA_420_SSE2), int(THEORA_420_AVX2)})
    for (int size : {1, 7, 8, 9, 15, 16, 17, 37, 150}) {
        // The widths run from 9 to 158, with values on both sides of multiples of 8 and 16, so
        // that vector loops are left with remainders of different lengths. Height 1 gives a frame
        // with a single row of chroma.
        const int w = size + 8, h = size;
        // Rounded up, so that the last column or row of an odd size still has a chroma sample:
        // width 9 needs 5 samples.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<uint8_t> luma(w * h), chroma(cw * 2 * ch);
        uint32_t seed = 12345u + size;
        // A linear congruential generator with a fixed seed per size, so a failure can be
        // repeated. It returns the top byte because the low bits of such a generator repeat after
        // short periods.
        auto next = [&seed] { return static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24); };
        for (uint8_t& b : luma) b = next();
        for (uint8_t& b : chroma) b = next();
        // Full luma with full U and V pushes the sums for red and blue beyond 255, so the clamping
        // is exercised whatever the generator gives.
        luma[0] = 255, chroma[0] = 255, chroma[1] = 255;   // the extremes
        if (luma.size() > 1) luma[1] = 0;
        // The entry is filled by hand and borrows the vectors' memory, so it is not to be released
        // as a stock entry. U and V lie interleaved in one plane, hence a stride of two bytes per
        // chroma sample.
        TheoraFrameStock entry{};
        entry.yPlane = luma.data();
        entry.uvPlane = chroma.data();
        entry.yWidth = entry.yStride = w;
        entry.yHeight = h;
        entry.uvWidth = cw;
        entry.uvHeight = ch;
        entry.uvStride = cw * 2;
        BASEIMAGE image{};
        ASSERT_EQ(CreateXRGB8Image(w, h, &image), 0);
        if (path == kChosenPath) {
            ConvertTheoraFrame(&entry, 1, 1, 0, 0, &image);
        } else if (ConvertTheora420With(&entry, static_cast<Theora420Path>(path), &image) != 0) {
            // The image is created anew in each round, so this early exit has to free it too.
            FreeBaseImage(&image);
            continue;   // not on this processor
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The tables hold fixed-point values with 14 fractional bits. After the shift a
                // sum can be negative or above 255, and the added 512 turns it into a valid index
                // of the clamp table: -3 reads entry 509.
                const int yy = t->yToRgb[luma[y * w + x]];
                // Four pixels share a sample: pixel (5, 3) takes chroma column 2 of row 1, which
                // starts at byte 1 * cw * 2 + 4, with U first and V after it.
                const uint8_t* c = &chroma[(y / 2) * cw * 2 + (x / 2) * 2];
                const int r = t->clamp[((yy + t->vToRed[c[1]]) >> 14) + 512];
                const int g = t->clamp[((yy + t->uToGreen[c[0]] + t->vToGreen[c[1]]) >> 14) + 512];
                const int b = t->clamp[((yy + t->uToBlue[c[0]]) >> 14) + 512];
                const uint8_t* p = image.pixels + y * image.pitch + x * 4;
                ASSERT_EQ(p[0], b) << "path " << path << " size " << size << ": " << x << ", " << y;
                ASSERT_EQ(p[1], g) << size << ": " << x << ", " << y;
                ASSERT_EQ(p[2], r) << size << ": " << x << ", " << y;
                ASSERT_EQ(p[3], 255);
            }
        FreeBaseImage(&image);
    }
}

// Every vector path gives the tables' bytes for every luma, U and V value: a 512 x 512 frame
// whose 256 x 256 chroma samples hold each U, V pair, shown 64 times with the four pixels of
// each sample taking the next four luma values. A path this processor lacks is left out.
TEST(TheoraStreamTest, Conversion420PathsAgreeForEveryInput) {
    // The sizes make the coverage exact: 512 * 512 pixels in 64 passes are 16,777,216, which is
    // 256 * 256 * 256, so each combination of Y, U and V occurs once.
    constexpr int kSide = 512, kChroma = kSide / 2;
    std::vector<uint8_t> luma(kSide * kSide), chroma(kChroma * 2 * kChroma);
    for (int v = 0; v < kChroma; ++v)
        for (int u = 0; u < kChroma; ++u) {
            chroma[v * kChroma * 2 + u * 2] = static_cast<uint8_t>(u);
            chroma[v * kChroma * 2 + u * 2 + 1] = static_cast<uint8_t>(v);
        }
    TheoraFrameStock entry{};
    entry.yPlane = luma.data();
    entry.uvPlane = chroma.data();
    entry.yWidth = entry.yStride = kSide;
    entry.yHeight = kSide;
    entry.uvWidth = entry.uvHeight = kChroma;
    entry.uvStride = kChroma * 2;
    BASEIMAGE expected{}, got{};
    ASSERT_EQ(CreateXRGB8Image(kSide, kSide, &expected), 0);
    ASSERT_EQ(CreateXRGB8Image(kSide, kSide, &got), 0);
    const struct {
        Theora420Path path;
        const char* name;
    } paths[] = {{THEORA_420_SSE2, "SSE2"}, {THEORA_420_AVX2, "AVX2"}};
    // Pass 3 gives a chroma sample's four pixels the luma values 12 and 13 on the even row and 14
    // and 15 on the odd one; pass 63 ends at 255. The chroma stays the same throughout.
    for (int pass = 0; pass < 64; ++pass) {
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) luma[y * kSide + x] = static_cast<uint8_t>(pass * 4 + (y & 1) * 2 + (x & 1));
        // The table conversion is the yardstick and has to be redone in each pass, because the
        // luma has changed.
        ASSERT_EQ(ConvertTheora420With(&entry, THEORA_420_TABLES, &expected), 0);
        for (const auto& p : paths) {
            if (ConvertTheora420With(&entry, p.path, &got) != 0) {
                // A path that is missing refuses in all 64 passes, so it is reported in the first
                // one alone.
                if (pass == 0) std::printf("  %s conversion not available here\n", p.name);
                continue;
            }
            for (int y = 0; y < kSide; ++y) {
                // Rows are found by each image's own pitch. Comparing whole 32-bit pixels includes
                // the fourth byte in the check.
                const uint32_t* e = reinterpret_cast<const uint32_t*>(expected.pixels + y * expected.pitch);
                const uint32_t* g = reinterpret_cast<const uint32_t*>(got.pixels + y * got.pitch);
                for (int x = 0; x < kSide; ++x)
                    ASSERT_EQ(g[x], e[x]) << p.name << " Y " << int(luma[y * kSide + x]) << " U " << x / 2 << " V "
                                          << y / 2;
            }
        }
    }
    FreeBaseImage(&expected);
    FreeBaseImage(&got);
}

// Stepping and seeking treat the ends differently: a step counts on past the last frame from the
// start, while a seek outside the movie stops at the nearest end.
TEST(TheoraStreamTest, StepsWrapAndSeeksClamp) {
    MovieSpec spec;
    spec.frames = 100;
    spec.keyframeEvery = 16;
    spec.quality = 40;
    OpenedStream opened(movietest::MakeMovie(spec));
    TheoraStream* s = opened.stream;
    ASSERT_NE(s, nullptr);

    // 98 + 3 = 101, which in a movie of 100 frames is frame 1.
    SeekTheoraStream(s, 98);
    StepTheoraStream(s, 3);
    EXPECT_EQ(GetTheoraCurrentFrame(s), 1);
    EXPECT_EQ(FrameNumber(spec, GetTheoraStreamImage(s)), 1);

    SeekTheoraStream(s, 1000);
    EXPECT_EQ(GetTheoraCurrentFrame(s), 99);
    EXPECT_EQ(FrameNumber(spec, GetTheoraStreamImage(s)), 99);
    SeekTheoraStream(s, -5);
    EXPECT_EQ(GetTheoraCurrentFrame(s), 0);
    EXPECT_EQ(FrameNumber(spec, GetTheoraStreamImage(s)), 0);

    // The frame already wanted: the converted image stays as it is.
    SeekTheoraStream(s, 40);
    // Asking for the image is what converts it and sets imageValid. The second seek to the same
    // frame must not clear the flag, or the frame would be converted again for nothing.
    GetTheoraStreamImage(s);
    ASSERT_EQ(s->imageValid, 1);
    SeekTheoraStream(s, 40);
    EXPECT_EQ(s->imageValid, 1);
    EXPECT_EQ(UpdateTheoraOutputs(s, 1, 0, 0), 0);

    // A step of zero frames is refused with -1 and is not taken as a successful no-op.
    EXPECT_EQ(StepTheoraStream(s, 0), -1);
}

TEST(TheoraStreamTest, PlayingFrameByFrameRunsThroughTheEndAndWraps) {
    MovieSpec spec;
    spec.frames = 40;
    spec.keyframeEvery = 7;
    spec.quality = 40;
    OpenedStream opened(movietest::MakeMovie(spec));
    ASSERT_NE(opened.stream, nullptr);
    // 100 steps in a movie of 40 frames cross the end twice. Step 0 reads the image before any
    // seek, so it also checks that a freshly opened stream stands at frame 0.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(FrameNumber(spec, GetTheoraStreamImage(opened.stream)), i % 40) << "step " << i;
        StepTheoraStream(opened.stream, 1);
    }
    // Skipping ahead by several frames at a time, also by more than the stock holds and
    // across the end.
    SeekTheoraStream(opened.stream, 0);
    int expected = 0;
    // The frames reached are 9, 18, 27, 36, 5, 30, 33, 26, 25, 26 and 8. The fifth, eighth, ninth
    // and last steps cross the end, and the step by 39 lands one frame before where it began.
    for (int count : {9, 9, 9, 9, 9, 25, 3, 33, 39, 1, 22}) {
        StepTheoraStream(opened.stream, count);
        expected = (expected + count) % 40;
        ASSERT_EQ(GetTheoraCurrentFrame(opened.stream), expected);
        ASSERT_EQ(FrameNumber(spec, GetTheoraStreamImage(opened.stream)), expected) << "step by " << count;
    }
}

// A movie shorter than the stock (also what a damaged file leaves of one): once it holds every
// frame the decode thread rests, where it used to go round the file for ever.
TEST(TheoraStreamTest, MovieShorterThanTheStockLetsTheDecodeThreadRest) {
    MovieSpec spec;
    spec.frames = 6;
    OpenedStream opened(movietest::MakeMovie(spec));
    ASSERT_NE(opened.stream, nullptr);
    TheoraStream* s = opened.stream;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(FrameNumber(spec, GetTheoraStreamImage(s)), i % 6) << "step " << i;
        StepTheoraStream(s, 1);
    }
    int state = -1;
    for (int wait = 0; wait < 2000 && state != THEORA_CAUGHT_UP; ++wait) {
        SleepMilliseconds(1);
        QV_LOCK(&s->lock);
        state = s->threadState;
        QV_UNLOCK(&s->lock);
    }
    EXPECT_EQ(state, THEORA_CAUGHT_UP);
    EXPECT_EQ(FrameNumber(spec, GetTheoraStreamImage(s)), 2);
}

// Rewrites the CRC of the Ogg page that starts at `at`.
void FixPageChecksum(Bytes& bytes, size_t at) {
    // An Ogg page has a 27-byte header whose last byte counts the segments, then one length byte
    // per segment, then the body. The ogg_page merely points into `bytes`, so the new checksum is
    // written straight into the file data. Without it libogg would discard an altered page, and
    // the change would not reach the Theora code.
    ogg_page page;
    const int segments = bytes[at + 26];
    page.header = bytes.data() + at;
    page.header_len = 27 + segments;
    long body = 0;
    for (int i = 0; i < segments; ++i) body += bytes[at + 27 + i];
    page.body = bytes.data() + at + page.header_len;
    page.body_len = body;
    ogg_page_checksum_set(&page);
}

// The whole page from its first header byte. The first page of a movie has one segment with the
// 42-byte identification header: 27 + 1 + 42 = 70. The caller must ensure that the header and the
// segment table at `at` lie inside `bytes`.
size_t PageSize(const Bytes& bytes, size_t at) {
    const int segments = bytes[at + 26];
    size_t body = 0;
    for (int i = 0; i < segments; ++i) body += bytes[at + 27 + i];
    return 27 + segments + body;
}

TEST(TheoraStreamTest, DamagedFilesAreRefusedOrStopCleanly) {
    MovieSpec spec;
    spec.frames = 60;
    spec.quality = 50;   // several data pages
    const Bytes good = movietest::MakeMovie(spec);
    ASSERT_GT(good.size(), 2000u);

    {
        Bytes notOgg = good;
        // Overwrites the "OggS" mark that starts the first page. Data that is not Ogg at all is
        // refused without a Theora message in the log, unlike the damaged headers below.
        std::memcpy(notOgg.data(), "RIFF", 4);
        LogSince log;
        OpenedStream opened(notOgg);
        EXPECT_EQ(opened.stream, nullptr);
        EXPECT_EQ(log.Text().find("Theora"), std::string::npos);
    }
    // The identification header: a picture wider than the frame, a zero frame rate.
    const size_t idPacket = 28;   // one segment on the first page
    ASSERT_EQ(std::memcmp(good.data() + idPacket, "\x80theora", 7), 0);
    struct Patch {
        const char* name;
        // Counted from the start of the file, so idPacket is already included.
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Numbers in the identification header are big-endian. The first patch makes the picture 256
    // pixels wide in a 64-pixel frame; the second moves it to x = 240. The last sets both frame
    // sizes to 65535 blocks of 16 pixels, over a million pixels a side.
    const Patch patches[] = {
        {"picture wider than the frame", idPacket + 14, {0x00, 0x01, 0x00}},
        {"picture beyond the frame's right edge", idPacket + 20, {0xF0}},
        {"zero frame rate", idPacket + 22, {0, 0, 0, 0}},
        {"huge frame", idPacket + 10, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.name);
        Bytes bad = good;
        std::memcpy(bad.data() + p.offset, p.bytes.data(), p.bytes.size());
        // The identification header is on the page at offset 0. With its checksum repaired, the
        // refusal must come from checking the values and not from a dropped page.
        FixPageChecksum(bad, 0);
        LogSince log;
        OpenedStream opened(bad);
        EXPECT_EQ(opened.stream, nullptr);
        EXPECT_NE(log.Text().find("Theora"), std::string::npos);
    }
    // Cut inside the headers: refused.
    for (size_t length : {size_t{10}, size_t{100}, size_t{500}}) {
        // The first page is 70 bytes long, so 10 bytes end inside it, while 100 and 500 end in the
        // headers that follow.
        OpenedStream opened(Bytes(good.begin(), good.begin() + length));
        EXPECT_EQ(opened.stream, nullptr) << length;
    }
    // Cut inside the frames, a page lost, bytes damaged: whatever opens plays through its
    // frames and beyond without reading outside them.
    std::vector<Bytes> damaged;
    // Has to stay the first entry: the loop below demands of index 0 that it opens.
    damaged.emplace_back(good.begin(), good.begin() + good.size() * 2 / 3);
    {
        size_t at = 0;
        std::vector<size_t> pages;
        // Walks from page to page by their sizes. The condition keeps the segment count at byte 26
        // of a page inside the data.
        while (at + 27 < good.size()) {
            pages.push_back(at);
            at += PageSize(good, at);
        }
        Bytes lost = good;
        // A page from the middle of the file lies among the frames, far behind the headers. Its
        // size is taken from `good`, because `lost` is the one being changed.
        const size_t victim = pages[pages.size() / 2];
        lost.erase(lost.begin() + victim, lost.begin() + victim + PageSize(good, victim));
        damaged.push_back(lost);
        Bytes flipped = good;
        // The first four pages are left alone, since the headers stand at the front; after that
        // every third page gets one byte changed in its middle. The checksum is set after the
        // change, so libogg accepts the page and the damage reaches the packet decoder.
        for (size_t p = 4; p < pages.size(); p += 3) {
            flipped[pages[p] + PageSize(good, pages[p]) / 2] ^= 0x5A;
            FixPageChecksum(flipped, pages[p]);
        }
        damaged.push_back(flipped);
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
        OpenedStream opened(damaged[i]);
        if (i == 0) {
            EXPECT_NE(opened.stream, nullptr) << "a file cut inside its frames keeps the frames before the cut";
        }
        // Refusing the file is an acceptable outcome for the lost page and the changed bytes. If
        // it opens, it has to play.
        if (!opened.stream) continue;
        int frames = 0;
        GetTheoraStreamInfo(opened.stream, nullptr, &frames, nullptr, nullptr);
        EXPECT_GT(frames, 0) << i;
        // Five steps more than there are frames take the stream over the end and into the
        // beginning again, past the damaged places. An image must be available at each step, even
        // where a frame could not be decoded properly.
        for (int step = 0; step < frames + 5; ++step) {
            ASSERT_NE(GetTheoraStreamImage(opened.stream), nullptr);
            StepTheoraStream(opened.stream, 1);
        }
        SeekTheoraStream(opened.stream, frames - 1);
        GetTheoraStreamImage(opened.stream);
    }
}

// A movie whose sound track keeps its header pages and nothing else, with a stretch of zero
// bytes longer than libvorbisfile's 64 KiB seek step before the video's data pages. Seeking
// such a track used to send libvorbisfile bisecting from offsets near 2^63 for ever.
Bytes WithSoundPagesLost(const MovieSpec& spec, size_t gap) {
    const Bytes movie = movietest::MakeMovie(spec);
    Bytes head, videoData;
    int soundPages = 0;
    for (size_t at = 0; at + 27 <= movie.size();) {
        const size_t length = PageSize(movie, at);
        const bool sound = movie[at + 14] == 0x78 && movie[at + 15] == 0x56;   // serial 0x5678
        int64_t granule = 0;
        for (int i = 0; i < 8; ++i) granule |= static_cast<int64_t>(movie[at + 6 + i]) << (8 * i);
        const auto page = movie.begin() + static_cast<long>(at);
        if (sound ? soundPages++ < 2 : granule == 0) head.insert(head.end(), page, page + static_cast<long>(length));
        else if (!sound) videoData.insert(videoData.end(), page, page + static_cast<long>(length));
        at += length;
    }
    head.resize(head.size() + gap, 0);
    head.insert(head.end(), videoData.begin(), videoData.end());
    return head;
}

TEST(TheoraStreamTest, SoundTrackWithoutSoundPagesEndsInsteadOfHanging) {
    MovieSpec spec;
    spec.frames = 30;
    spec.quality = 30;
    spec.soundRate = 22050;
    spec.soundChannels = 1;
    Bytes file = WithSoundPagesLost(spec, 70000);
    MemoryStream* memory = CreateMemoryStream(file.data(), static_cast<int64_t>(file.size()));
    SoundDecoder decoder{};
    if (OpenSoundDecoder(&decoder, &MemoryStreamOps, memory, DECODER_ONLY_VORBIS, 2) == 0) {
        uint8_t pcm[4096];
        for (int64_t frame : {int64_t{11025}, int64_t{0}, int64_t{22049}}) {
            SeekSoundDecoder(&decoder, frame);   // may fail, must return
            EXPECT_EQ(ReadSoundDecoder(&decoder, pcm, sizeof(pcm)), 0) << frame;
        }
        CloseSoundDecoder(&decoder);
    }
    MemoryStreamOps.close(memory);
}

// ============================================================================================
// movies through graphs
// ============================================================================================
// Draws the graph onto a drawable screen and reads the frame number back from it.
int DrawnFrameNumber(const MovieSpec& spec, int graph) {
    // A fresh target of the picture's size maps movie pixels one to one, so ReadFrameNumber's
    // coordinates hold without scaling.
    const int target = MakeScreen(spec.pictureWidth, spec.pictureHeight, 0);
    SelectDrawTarget(target);
    DrawGraphAt(0, 0, graph, 0);
    // Drawing may still be waiting in the vertex batch; it has to be sent before the texture is
    // read back.
    FlushStandardVertices(-1);
    ID3D11Texture2D* texture = nullptr;
    GetGraphRenderTarget(target, &texture, nullptr, nullptr);
    std::vector<uint32_t> raw(spec.pictureWidth * spec.pictureHeight);
    QvD3D11ReadSubresource(texture, 0, raw.data(), raw.size() * 4, spec.pictureWidth * 4);
    // The target is deselected before it is released, so that the engine does not go on drawing to
    // a deleted graph.
    SelectDrawTarget(SCREEN_BACK);
    ReleaseGraph(target);
    // In the little-endian 32-bit pixel, bits 8 to 15 are the green byte, the same channel that
    // Green reads.
    return movietest::ReadFrameNumber(spec, [&](int x, int y) { return (raw[y * spec.pictureWidth + x] >> 8) & 0xFF; });
}

// Pumps and draws the movie for `milliseconds`.
void PlayFor(int graph, int milliseconds) {
    // Milliseconds become microseconds in 64 bits. The loop can overrun the deadline but not
    // undercut it, which is why the tests can use the playing time as a lower bound.
    const int64_t end = GetMicrosecondCount() + milliseconds * 1000LL;
    while (GetMicrosecondCount() < end) {
        PumpWindowMessages();
        DrawGraphAt(0, 0, graph, 0);
        FlushStandardVertices(-1);
        SleepMilliseconds(5);
    }
}

// A field of a movie's sound track, read under the lock its refill runs under.
template <class T>
T UnderSoundLock(const T& field) {
    QV_LOCK(&g_SoundState.handleLock);
    const T value = field;
    QV_UNLOCK(&g_SoundState.handleLock);
    return value;
}

class MovieGraphs : public ::testing::Test {
protected:
    // Runs also after a failed ASSERT, so graphs a test did not release, and the movies behind
    // them, do not carry over into the next one.
    void TearDown() override { ReleaseAllGraphs(); }
};

// Writes the movie under `name` (ASCII) in the current folder and loads it as a graph.
int WriteAndLoadMovie(const char* name, const MovieSpec& spec) {
    WriteBytes(name, movietest::MakeMovie(spec));
    // Widens the name character by character, which is right for ASCII alone.
    const std::u16string path(name, name + std::strlen(name));
    return LoadGraph(path.c_str());
}

TEST_F(MovieGraphs, GraphShowsTheMovieAndObeysPlayPauseSeek) {
    MovieSpec spec;
    spec.frames = 60;
    spec.quality = 40;
    const int graph = WriteAndLoadMovie("plain.ogv", spec);
    ASSERT_NE(graph, -1);
    int width = 0, height = 0;
    GetGraphSize(graph, &width, &height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    EXPECT_EQ(GetMovieGraphState(graph), 0);
    // 60 frames at 30 per second last 2000 ms.
    EXPECT_EQ(GetMovieGraphTotalTime(graph), 2000);
    EXPECT_EQ(TellMovieGraph(graph), 0);
    EXPECT_EQ(DrawnFrameNumber(spec, graph), 0);
    EXPECT_EQ(LookUpMovieOfGraph(graph)->sound.active, 0);

    // The second argument is the loop flag: 0 plays once, 1 starts over at the end.
    ASSERT_EQ(PlayMovieGraph(graph, 0), 0);
    EXPECT_EQ(GetMovieGraphState(graph), 1);
    PlayFor(graph, 300);
    ASSERT_EQ(PauseMovieGraph(graph), 0);
    const int paused = TellMovieGraph(graph);
    EXPECT_GE(paused, 300);
    // A generous limit for slow machines that still lies before the end of the movie, so the pause
    // is certain to have happened while playing.
    EXPECT_LT(paused, 1500);
    const int shown = DrawnFrameNumber(spec, graph);
    EXPECT_EQ(shown, TellMovieGraphFrame(graph));
    // The frame due is the time rounded down to whole frames: 310 ms gives 310 * 30 / 1000 = 9.
    EXPECT_EQ(shown, paused * 30 / 1000);
    PlayFor(graph, 50);
    EXPECT_EQ(TellMovieGraph(graph), paused);

    ASSERT_EQ(SeekMovieGraph(graph, 1000), 0);
    EXPECT_EQ(TellMovieGraph(graph), 1000);
    EXPECT_EQ(DrawnFrameNumber(spec, graph), 30);
    SeekMovieGraph(graph, 100000);
    EXPECT_EQ(DrawnFrameNumber(spec, graph), 59);

    // A plain graph without a movie and an invalid handle are both answered with -1. The small
    // graph made here is left to TearDown.
    EXPECT_EQ(PlayMovieGraph(MakeGraph(4, 4), 0), -1);
    EXPECT_EQ(TellMovieGraph(-1), -1);
}

TEST_F(MovieGraphs, EndStopsOrLoops) {
    MovieSpec spec;
    spec.frames = 9;   // 300 ms
    spec.quality = 30;
    WriteBytes("short.ogv", movietest::MakeMovie(spec));
    // Both graphs come from the same file, yet each has its own movie with its own time and loop
    // setting.
    const int once = LoadGraph(u"short.ogv"), looped = LoadGraph(u"short.ogv");
    ASSERT_NE(once, -1);
    ASSERT_NE(looped, -1);
    PlayMovieGraph(once, 0);
    PlayMovieGraph(looped, 1);
    // 700 ms is more than twice the length of 300 ms: the first movie has long ended, while the
    // looped one is in a later round.
    const int64_t end = GetMicrosecondCount() + 700000;
    while (GetMicrosecondCount() < end) {
        PumpWindowMessages();
        DrawGraphAt(0, 0, once, 0);
        DrawGraphAt(0, 0, looped, 0);
        SleepMilliseconds(5);
    }
    EXPECT_EQ(GetMovieGraphState(once), 0);
    // An ended movie stays on its last frame, 8, while its time reads the full 300 ms, which by
    // the usual division would be frame 9.
    EXPECT_EQ(TellMovieGraphFrame(once), 8);
    EXPECT_EQ(TellMovieGraph(once), 300);
    EXPECT_EQ(GetMovieGraphState(looped), 1);
    EXPECT_LT(TellMovieGraph(looped), 300);
    // Playing an ended movie starts it again.
    PlayMovieGraph(once, 0);
    EXPECT_LT(TellMovieGraph(once), 100);
}

TEST_F(MovieGraphs, MovieWhoseSoundTrackIsLostPlaysToItsEndSilently) {
    MovieSpec spec;
    spec.frames = 9;   // 300 ms
    spec.quality = 30;
    spec.soundRate = 22050;
    spec.soundChannels = 1;
    WriteBytes("lost_sound.ogv", WithSoundPagesLost(spec, 70000));
    const int graph = LoadGraph(u"lost_sound.ogv");
    ASSERT_NE(graph, -1);
    PlayMovieGraph(graph, 0);
    SeekMovieGraph(graph, 100);
    PlayFor(graph, 500);
    EXPECT_EQ(GetMovieGraphState(graph), 0) << "the movie ended by the system clock";
    EXPECT_EQ(TellMovieGraphFrame(graph), 8);
    ReleaseGraph(graph);
}

TEST_F(MovieGraphs, SoundTrackPlaysThroughTheMixerAndSetsThePace) {
    MovieSpec spec;
    spec.frames = 45;
    spec.quality = 30;
    spec.soundRate = 48000;
    const int graph = WriteAndLoadMovie("sound.ogv", spec);
    ASSERT_NE(graph, -1);
    MovieRecord* movie = LookUpMovieOfGraph(graph);
    ASSERT_NE(movie, nullptr);
    ASSERT_EQ(movie->sound.active, 1);
    EXPECT_EQ(movie->sound.rate, 48000);
    PlayMovieGraph(graph, 0);
    PlayFor(graph, 400);
    EXPECT_EQ(movie->soundClock, 1);
    EXPECT_GT(UnderSoundLock(movie->sound.played), 0);
    const int now = TellMovieGraph(graph);
    EXPECT_GT(now, 0);
    EXPECT_LT(now, 1200);
    // The sound sets the pace: while the mixer takes nothing, the movie's time stands still
    // although the system clock runs on.
    PlaySoundStreamRing(movie->sound.ring, 0);
    const int stalled = TellMovieGraph(graph);
    PlayFor(graph, 150);
    EXPECT_EQ(TellMovieGraph(graph), stalled);
    PlaySoundStreamRing(movie->sound.ring, 1);
    // A seek takes the sound along.
    SeekMovieGraph(graph, 1000);
    EXPECT_GE(TellMovieGraph(graph), 1000);
    EXPECT_EQ(UnderSoundLock(movie->sound.dataEnd), 24000);   // the track's last half second
    EXPECT_EQ(UnderSoundLock(movie->sound.decoder.position) / movie->sound.blockAlign, 72000);
    PauseMovieGraph(graph);

    // Deleting the graph closes the movie and its sound.
    const int movieHandle = movie->header.handle;
    ReleaseGraph(graph);
    EXPECT_EQ(LookUpHandle(movieHandle), nullptr);
}

// ============================================================================================
// what the output plays, captured through SDL's disk driver
// ============================================================================================
// The sound system restarted on SDL's disk driver, which writes what the device plays into a
// file in real time; with `directSound` on the fallback output (the WASAPI library missing,
// DirectSound mixes). Take() ends it and reads the file; the destructor puts the usual output
// back.
class SoundCapture {
public:
    explicit SoundCapture(bool directSound)
        : path_(qvtest::ScratchDirectory() + (directSound ? "/capture_ds.raw" : "/capture_wasapi.raw")) {
        const char* driver = std::getenv("SDL_AUDIODRIVER");
        driver_ = driver ? driver : "";
        EndSoundSystem();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path_.c_str(), 1);
        if (directSound) setenv("QV_MISSING_LIBRARIES", "mmdevapi.dll", 1);
        started_ = StartSoundSystem() == 0 && g_SoundState.softwareMixing == (directSound ? 0 : 1);
        unsetenv("QV_MISSING_LIBRARIES");
        QvAudioGetStreamStats(&before_);
    }
    ~SoundCapture() {
        EndSoundSystem();
        if (driver_.empty()) unsetenv("SDL_AUDIODRIVER");
        else setenv("SDL_AUDIODRIVER", driver_.c_str(), 1);
        StartSoundSystem();
    }
    bool Started() const { return started_; }

    // Ends the sound system and returns what the device played, as stereo frames in -1 ... 1.
    std::vector<float> Take(int* rate, uint64_t* starvedCalls) {
        const WAVEFORMATEX format = g_SoundState.outputFormat.Format;
        const bool floats = g_SoundState.floatOutput != 0;
        QvAudioStreamStats after{};
        QvAudioGetStreamStats(&after);
        *starvedCalls = after.starvedCalls - before_.starvedCalls;
        EndSoundSystem();
        *rate = static_cast<int>(format.nSamplesPerSec);
        const Bytes raw = ReadBytes(path_);
        std::vector<float> frames;
        const size_t sampleBytes = floats ? 4 : 2, frameBytes = sampleBytes * format.nChannels;
        for (size_t at = 0; format.nChannels >= 2 && at + frameBytes <= raw.size(); at += frameBytes)
            for (int c = 0; c < 2; ++c) {
                if (floats) {
                    float value;
                    std::memcpy(&value, &raw[at + c * 4], 4);
                    frames.push_back(value);
                } else {
                    int16_t value;
                    std::memcpy(&value, &raw[at + c * 2], 2);
                    frames.push_back(value / 32768.0f);
                }
            }
        return frames;
    }

private:
    std::string path_, driver_;
    bool started_ = false;
    QvAudioStreamStats before_{};
};

// The stretch of a capture between its first and last frame that is not silent.
struct Heard {
    size_t first = 0, last = 0;   // frames
    size_t Frames() const { return last > first ? last - first : 0; }
};
Heard HeardPart(const std::vector<float>& frames) {
    Heard heard;
    const size_t n = frames.size() / 2;
    size_t f = 0;
    while (f < n && frames[2 * f] == 0 && frames[2 * f + 1] == 0) ++f;
    heard.first = f;
    size_t l = n;
    while (l > f && frames[2 * l - 2] == 0 && frames[2 * l - 1] == 0) --l;
    heard.last = l;
    return heard;
}

// Whether frame `f` lies in a run of at least 1 ms of exact silence: a device call that found
// nothing to play (the machine too loaded to wake the play thread in time) leaves one, and the
// level and pitch are measured on what was played around them.
std::vector<bool> SilentRuns(const std::vector<float>& frames, const Heard& heard, int rate) {
    std::vector<bool> silent(frames.size() / 2, false);
    const size_t length = static_cast<size_t>(rate / 1000);
    size_t runStart = heard.first;
    for (size_t f = heard.first; f <= heard.last; ++f) {
        const bool zero = f < heard.last && frames[2 * f] == 0 && frames[2 * f + 1] == 0;
        if (zero) continue;
        if (f - runStart >= length)
            for (size_t g = runStart; g < f; ++g) silent[g] = true;
        runStart = f + 1;
    }
    return silent;
}

double Rms(const std::vector<float>& frames, const Heard& heard, int channel, int rate) {
    const std::vector<bool> silent = SilentRuns(frames, heard, rate);
    double sum = 0;
    size_t counted = 0;
    for (size_t f = heard.first; f < heard.last; ++f) {
        if (silent[f]) continue;
        sum += static_cast<double>(frames[2 * f + channel]) * frames[2 * f + channel];
        ++counted;
    }
    return counted ? std::sqrt(sum / counted) : 0;
}

// The tone's frequency by its rising zero crossings.
double ToneFrequency(const std::vector<float>& frames, const Heard& heard, int channel, int rate) {
    const std::vector<bool> silent = SilentRuns(frames, heard, rate);
    int crossings = 0;
    size_t counted = 0;
    for (size_t f = heard.first + 1; f < heard.last; ++f) {
        if (silent[f] || silent[f - 1]) continue;
        ++counted;
        if (frames[2 * (f - 1) + channel] < 0 && frames[2 * f + channel] >= 0) ++crossings;
    }
    return counted ? crossings * static_cast<double>(rate) / counted : 0;
}

// Runs of at least `length` frames of exact silence on both sides inside the heard stretch.
int ZeroRuns(const std::vector<float>& frames, const Heard& heard, size_t length) {
    int runs = 0;
    size_t run = 0;
    for (size_t f = heard.first; f < heard.last; ++f) {
        if (frames[2 * f] == 0 && frames[2 * f + 1] == 0) {
            if (++run == length) ++runs;
        } else {
            run = 0;
        }
    }
    return runs;
}

double Decibels(double ratio) { return 20 * std::log10(ratio); }

MovieSpec ToneMovie(int frames, int rate, int channels) {
    MovieSpec spec;
    spec.frames = frames;
    spec.quality = 20;
    spec.soundRate = rate;
    spec.soundChannels = channels;
    return spec;
}

// The half-scale 440 Hz tone of the movie's track comes out of both outputs at its level and
// pitch, and for as long as the movie played; under DirectSound the track plays through a
// streaming secondary buffer and sets the movie's pace as the mixer does.
TEST_F(MovieGraphs, SoundTrackIsHeardOnBothOutputsAtItsLevelAndPace) {
    WriteBytes("tone.ogv", movietest::MakeMovie(ToneMovie(90, 44100, 2)));   // 3 s
    for (bool directSound : {false, true}) {
        SCOPED_TRACE(directSound ? "DirectSound" : "WASAPI");
        SoundCapture capture(directSound);
        ASSERT_TRUE(capture.Started());
        const int graph = LoadGraph(u"tone.ogv");
        ASSERT_NE(graph, -1);
        MovieRecord* movie = LookUpMovieOfGraph(graph);
        ASSERT_EQ(movie->sound.active, 1);
        PlayMovieGraph(graph, 0);
        const int64_t start = GetMicrosecondCount();
        PlayFor(graph, 1000);
        EXPECT_EQ(movie->soundClock, 1) << "the track sets the pace";
        PauseMovieGraph(graph);
        const double playedSeconds = (GetMicrosecondCount() - start) / 1e6;
        const int paused = TellMovieGraph(graph);
        PlayFor(graph, 100);
        EXPECT_EQ(TellMovieGraph(graph), paused) << "a paused movie's clock stands";
        ReleaseGraph(graph);
        int rate = 0;
        uint64_t starved = 0;
        const std::vector<float> frames = capture.Take(&rate, &starved);
        const Heard heard = HeardPart(frames);
        ASSERT_GT(heard.Frames(), static_cast<size_t>(rate / 4)) << "the track is heard";
        for (int channel = 0; channel < 2; ++channel) {
            EXPECT_NEAR(Decibels(Rms(frames, heard, channel, rate) / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << channel;
            EXPECT_NEAR(ToneFrequency(frames, heard, channel, rate), 440.0, 440.0 * 0.01) << channel;
        }
        // As much sound as the movie played (the device runs by its own clock, within the
        // dummy driver's pacing), and the movie's time went with it.
        EXPECT_NEAR(heard.Frames() / static_cast<double>(rate), playedSeconds, 0.25);
        EXPECT_NEAR(paused / 1000.0, heard.Frames() / static_cast<double>(rate), 0.25);
    }
}

// Under DirectSound the movie's clock follows the track as under the engine's mixer: it stands
// while the buffer is stopped, a seek takes the track along, and the movie ends at its end.
TEST_F(MovieGraphs, DirectSoundTrackSetsTheClockThroughSeeksAndTheEnd) {
    WriteBytes("directsound.ogv", movietest::MakeMovie(ToneMovie(90, 44100, 2)));   // 3 s
    EndSoundSystem();
    setenv("QV_MISSING_LIBRARIES", "mmdevapi.dll", 1);
    ASSERT_EQ(StartSoundSystem(), 0);
    unsetenv("QV_MISSING_LIBRARIES");
    ASSERT_EQ(g_SoundState.softwareMixing, 0);
    const int graph = LoadGraph(u"directsound.ogv");
    ASSERT_NE(graph, -1);
    MovieRecord* movie = LookUpMovieOfGraph(graph);
    ASSERT_EQ(movie->sound.active, 1);
    PlayMovieGraph(graph, 0);
    PlayFor(graph, 200);
    EXPECT_EQ(movie->soundClock, 1);
    EXPECT_GT(TellMovieGraph(graph), 0);
    PlaySoundStreamRing(movie->sound.ring, 0);
    const int stalled = TellMovieGraph(graph);
    PlayFor(graph, 150);
    EXPECT_EQ(TellMovieGraph(graph), stalled) << "no sound taken, no time passes";
    PlaySoundStreamRing(movie->sound.ring, 1);
    SeekMovieGraph(graph, 2600);
    EXPECT_GE(TellMovieGraph(graph), 2600);
    EXPECT_EQ(UnderSoundLock(movie->sound.dataEnd), 44100 * 4 / 10) << "the track's last 0.4 s after the seek";
    PlayFor(graph, 800);
    EXPECT_EQ(GetMovieGraphState(graph), 0) << "the movie ended with its track";
    EXPECT_EQ(TellMovieGraph(graph), 3000);
    ReleaseGraph(graph);
    EndSoundSystem();
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(g_SoundState.softwareMixing, 1);
}

// A 5.1 track plays as its stereo down-mix: left = FL + 0.707 (C + RL), right = FR + 0.707
// (C + RR), the LFE channel left out. The movie's clock is the track's.
TEST_F(MovieGraphs, SurroundTrackPlaysAsItsStereoDownMix) {
    MovieSpec spec = ToneMovie(45, 48000, 6);
    // Vorbis order: FL, C, FR, RL, RR, LFE. A loud LFE would be heard if it were mixed in.
    const float gains[6] = {0.4f, 0.3f, 0.0f, 0.2f, 0.1f, 1.0f};
    std::copy(gains, gains + 6, spec.soundGains);
    WriteBytes("surround.ogv", movietest::MakeMovie(spec));
    SoundCapture capture(false);
    ASSERT_TRUE(capture.Started());
    const int graph = LoadGraph(u"surround.ogv");
    ASSERT_NE(graph, -1);
    MovieRecord* movie = LookUpMovieOfGraph(graph);
    ASSERT_EQ(movie->sound.active, 1);
    EXPECT_EQ(movie->sound.blockAlign, 4) << "stereo";
    PlayMovieGraph(graph, 0);
    PlayFor(graph, 700);
    EXPECT_EQ(movie->soundClock, 1);
    ReleaseGraph(graph);
    int rate = 0;
    uint64_t starved = 0;
    const std::vector<float> frames = capture.Take(&rate, &starved);
    const Heard heard = HeardPart(frames);
    ASSERT_GT(heard.Frames(), static_cast<size_t>(rate / 4));
    const double h = std::sqrt(0.5), tone = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(Decibels(Rms(frames, heard, 0, rate) / (tone * (0.4 + h * 0.3 + h * 0.2))), 0.0, 0.5);
    EXPECT_NEAR(Decibels(Rms(frames, heard, 1, rate) / (tone * (0.0 + h * 0.3 + h * 0.1))), 0.0, 0.5);
    EXPECT_NEAR(ToneFrequency(frames, heard, 0, rate), 440.0, 440.0 * 0.01);
}

// Seeks while playing go from the old sound to the new without a period of silence between:
// no run of exact zeros of 1 ms or more anywhere in what was heard (a starved device call, when
// the machine is too loaded to wake the play thread in time, is the only excuse).
TEST_F(MovieGraphs, SeekStormLeavesNoSilenceBetweenOldAndNewSound) {
    WriteBytes("storm.ogv", movietest::MakeMovie(ToneMovie(90, 48000, 2)));   // 3 s
    for (bool directSound : {false, true}) {
        SCOPED_TRACE(directSound ? "DirectSound" : "WASAPI");
        SoundCapture capture(directSound);
        ASSERT_TRUE(capture.Started());
        const int graph = LoadGraph(u"storm.ogv");
        ASSERT_NE(graph, -1);
        PlayMovieGraph(graph, 0);
        PlayFor(graph, 100);
        for (int i = 0; i < 24; ++i) {
            SeekMovieGraph(graph, 200 + (i * 370) % 1500);
            PlayFor(graph, 20 + (i % 4) * 15);
        }
        PauseMovieGraph(graph);
        ReleaseGraph(graph);
        int rate = 0;
        uint64_t starved = 0;
        const std::vector<float> frames = capture.Take(&rate, &starved);
        const Heard heard = HeardPart(frames);
        ASSERT_GT(heard.Frames(), static_cast<size_t>(rate / 2));
        EXPECT_LE(ZeroRuns(frames, heard, static_cast<size_t>(rate / 1000)), static_cast<int>(starved));
    }
}

TEST_F(MovieGraphs, MovieInArchivePlaysLikeTheLooseFile) {
    MovieSpec spec;
    spec.frames = 20;
    spec.quality = 30;
    const Bytes movie = movietest::MakeMovie(spec);
    WriteBytes("loose.ogv", movie);
    qvapack::PackEntry entry;
    entry.path = "clip.ogv";
    entry.data = movie;
    Bytes archive;
    std::string error;
    ASSERT_TRUE(qvapack::BuildArchive({entry}, qvapack::PackOptions{}, &archive, &error)) << error;
    WriteBytes("MOVIES.qva", archive);
    // The archive is addressed like a folder: MOVIES.qva answers for the path MOVIES/.
    const int loose = LoadGraph(u"loose.ogv"), packed = LoadGraph(u"MOVIES/clip.ogv");
    ASSERT_NE(loose, -1);
    ASSERT_NE(packed, -1);
    // These times give frames 0, 12 and 18. At 633 ms the product is 18.99 frames, rounded down,
    // so this also catches rounding to the nearest frame.
    for (int ms : {0, 400, 633}) {
        SeekMovieGraph(loose, ms);
        SeekMovieGraph(packed, ms);
        const BASEIMAGE* a = GetTheoraStreamImage(LookUpMovieOfGraph(loose)->theora);
        const BASEIMAGE* b = GetTheoraStreamImage(LookUpMovieOfGraph(packed)->theora);
        EXPECT_EQ(std::memcmp(a->pixels, b->pixels, static_cast<size_t>(a->pitch) * a->height), 0) << ms;
        EXPECT_EQ(DrawnFrameNumber(spec, packed), ms * 30 / 1000);
    }
}

// Frames are not kept as the graph's reload source; a reload asks the movie for its frame.
TEST_F(MovieGraphs, ReloadedGraphGetsTheMovieFrameBack) {
    MovieSpec spec;
    spec.frames = 40;
    spec.quality = 30;
    const int graph = WriteAndLoadMovie("reload.ogv", spec);
    ASSERT_NE(graph, -1);
    SeekMovieGraph(graph, 1000);
    ASSERT_EQ(DrawnFrameNumber(spec, graph), 30);
    BASEIMAGE white{};
    ASSERT_EQ(CreateXRGB8Image(spec.pictureWidth, spec.pictureHeight, &white), 0);
    std::memset(white.pixels, 0xFF, static_cast<size_t>(white.pitch) * white.height);
    // Paints over the movie's picture without the movie knowing about it.
    ASSERT_EQ(TransferImageToGraph(&white, nullptr, 0, 0, graph, 0), 0);
    FreeBaseImage(&white);
    // White in all eight blocks reads as 255, a number this movie of 40 frames cannot produce, so
    // the white image is certain to be what is shown.
    ASSERT_EQ(DrawnFrameNumber(spec, graph), 255);   // paused: the frame is not sent again
    // If the graph kept its last image as the reload source, white would come back here; frame 30
    // shows that the movie supplied the picture.
    ASSERT_EQ(RestoreGraphs(), 0);
    EXPECT_EQ(DrawnFrameNumber(spec, graph), 30);
}

// A model whose one quad, facing the camera, is textured by `textureFile` across its whole
// face; the quad spans x -160 ... 160, y -120 ... 120 at z 0, fully lit by its emissive colour.
qm1w::Model MovieScreenModel(const char* textureFile) {
    qm1w::Model m;
    qm1w::Frame frame;
    frame.name = "screen";
    // The corners go round from the top left, and the texture coordinates below follow the same
    // order with v = 0 at the top, so the movie is neither mirrored nor upside down.
    frame.positions = {{-160, 120, 0}, {160, 120, 0}, {160, -120, 0}, {-160, -120, 0}};
    frame.normals = {{0, 0, -1}};
    qm1w::Material material;
    material.name = "movie";
    // Full emissive colour keeps the texture bright whatever the lights are, so black and white
    // blocks stay on their sides of the threshold of 128.
    material.emissive = {1, 1, 1, 1};
    material.texture = 0;
    material.blendMode = 1;
    m.materials = {material};
    m.textures = {{"movie", textureFile, "", 1, 1, 1}};
    qm1w::Mesh mesh;
    mesh.material = 0;
    mesh.uvSets = 1;
    const float uvs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    qm1w::TriangleList list;
    for (int i = 0; i < 4; ++i) {
        mesh.vertices.push_back({i, 0, 0xFFFFFFFF, 0, {uvs[i][0], uvs[i][1]}});
        list.vertexRefs.push_back(i);
    }
    // Two triangles share the diagonal from corner 0 to corner 2.
    list.indices = {0, 1, 2, 0, 2, 3};
    mesh.lists = {list};
    m.meshes = {mesh};
    m.frames = {frame};
    return m;
}

// Draws the model on the back screen and reads the frame number off the quad.
int ModelFrameNumber(const MovieSpec& spec, int model) {
    SelectDrawTarget(SCREEN_BACK);
    ClearDrawTarget(nullptr);
    // The camera stands on the side the quad's normal points to. WorldToScreen below depends on
    // this placement, so it must not change before the frame number is read.
    PlaceCamera(Vector3{0, 0, -600}, 0, 0, 0);
    EXPECT_EQ(DrawModel(model), 0);
    // The target bound on the device is the one the model was just drawn to. The pointer is
    // borrowed and not released here.
    ID3D11Texture2D* target = g_D3D11.cache.targetTextures[0];
    D3D11_TEXTURE2D_DESC desc{};
    target->GetDesc(&desc);
    std::vector<uint32_t> raw(desc.Width * desc.Height);
    EXPECT_EQ(QvD3D11ReadSubresource(target, 0, raw.data(), raw.size() * 4, 0), S_OK);
    return movietest::ReadFrameNumber(spec, [&](int x, int y) {
        // Goes from the middle of a picture pixel to the quad and then to the screen. For (4, 44)
        // in a 64 x 48 picture, u is 0.0703 and v 0.927, which is the world point (-137.5,
        // -102.5).
        const double u = (x + 0.5) / spec.pictureWidth, v = (y + 0.5) / spec.pictureHeight;
        const Vector3D at = WorldToScreen(-160 + 320 * u, 120 - 240 * v, 0);
        const int sx = static_cast<int>(at.x), sy = static_cast<int>(at.y);
        // A point off the screen counts as black, which keeps the read inside the buffer.
        if (sx < 0 || sy < 0 || sx >= static_cast<int>(desc.Width) || sy >= static_cast<int>(desc.Height)) return 0;
        return static_cast<int>((raw[static_cast<size_t>(sy) * desc.Width + sx] >> 8) & 0xFF);
    });
}

// A movie given as a model's texture: each draw of the model shows the frame that is due.
TEST_F(MovieGraphs, ModelTexturedByAMovieShowsTheFrameThatIsDue) {
    MovieSpec spec;
    spec.frames = 60;
    spec.quality = 40;
    WriteBytes("screen.ogv", movietest::MakeMovie(spec));
    std::string error;
    ASSERT_TRUE(qm1w::WriteQm1(MovieScreenModel("screen.ogv"), "screen.qm1", &error)) << error;
    const int model = LoadModelFile("screen.qm1");
    ASSERT_GE(model, 0);
    // The graph was made by the model loader and belongs to the model; the test merely uses it to
    // reach the movie.
    const int graph = GetModelRecord(model)->base->textures[0].graph;
    ASSERT_NE(LookUpMovieOfGraph(graph), nullptr);
    EXPECT_EQ(ModelFrameNumber(spec, model), 0);
    SeekMovieGraph(graph, 1000);
    EXPECT_EQ(ModelFrameNumber(spec, model), 30);
    SeekMovieGraph(graph, 500);
    EXPECT_EQ(ModelFrameNumber(spec, model), 15);
    // Playing, with nothing drawn meanwhile: the draw itself brings the frame up to the time.
    SeekMovieGraph(graph, 0);
    PlayMovieGraph(graph, 0);
    SleepMilliseconds(300);
    const int shown = ModelFrameNumber(spec, model);
    const int wanted = TellMovieGraphFrame(graph);
    PauseMovieGraph(graph);
    // 300 ms make frame 9 due; 8 allows for one frame of rounding.
    EXPECT_GE(shown, 8);
    EXPECT_EQ(shown, wanted);
    DeleteModel(model);
}

// The stock entry of the frame the stream shows, and a plane graph's texels.
const TheoraFrameStock* ShownEntry(TheoraStream* s) {
    // The stock can hold several decoded frames and entries no longer valid, so both the flag and
    // the frame number have to match. The result points into the stream's stock and is good until
    // the stream moves on.
    for (int i = 0; i < s->stockSize; ++i)
        if (s->stock[i].valid && s->stock[i].frame == s->wantedDataFrame) return &s->stock[i];
    return nullptr;
}
std::vector<uint8_t> PlaneTexels(int graph, int channels, int* width, int* height) {
    FlushStandardVertices(-1);
    // Reads the first tile alone, which is enough because these small planes fit one texture.
    ID3D11Texture2D* texture = LookUpGraph(graph)->sharedImage->tiles[0].textures->texture;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    *width = static_cast<int>(desc.Width);
    *height = static_cast<int>(desc.Height);
    // `channels` is also the number of bytes per texel: 1 for luma, 2 for the interleaved U and V.
    std::vector<uint8_t> raw(static_cast<size_t>(desc.Width) * desc.Height * channels);
    EXPECT_EQ(QvD3D11ReadSubresource(texture, 0, raw.data(), raw.size(), desc.Width * channels), S_OK);
    return raw;
}
// The luma and chroma graphs hold the plane bytes of the frame shown.
void ExpectPlanesOf(TheoraStream* s) {
    const TheoraFrameStock* entry = ShownEntry(s);
    ASSERT_NE(entry, nullptr);
    int yGraph = -1, uvGraph = -1;
    ASSERT_EQ(GetTheoraPlaneGraphs(s, &yGraph, &uvGraph), 0);
    ASSERT_NE(yGraph, -1);
    ASSERT_NE(uvGraph, -1);
    int w = 0, h = 0;
    std::vector<uint8_t> y = PlaneTexels(yGraph, 1, &w, &h);
    ASSERT_EQ(w, entry->yWidth);
    ASSERT_EQ(h, entry->yHeight);
    // Compared row by row, because a plane's stride may be larger than its width while the texels
    // read back are packed without gaps.
    for (int row = 0; row < h; ++row)
        ASSERT_EQ(0, std::memcmp(&y[static_cast<size_t>(row) * w], entry->yPlane + static_cast<size_t>(row) * entry->yStride, w))
            << "luma row " << row;
    std::vector<uint8_t> uv = PlaneTexels(uvGraph, 2, &w, &h);
    ASSERT_EQ(w, entry->uvWidth);
    ASSERT_EQ(h, entry->uvHeight);
    for (int row = 0; row < h; ++row)
        ASSERT_EQ(0, std::memcmp(&uv[static_cast<size_t>(row) * w * 2], entry->uvPlane + static_cast<size_t>(row) * entry->uvStride, w * 2))
            << "chroma row " << row;
}

// Plane graphs: made on first use with the planes of the frame shown, following steps, made
// again after someone deleted them, never made for a stream opened without them, and deleted
// with the stream.
TEST_F(MovieGraphs, PlaneGraphsHoldTheShownFramesPlanes) {
    MovieSpec spec;
    spec.frames = 30;
    spec.quality = 40;
    const Bytes movie = movietest::MakeMovie(spec);
    // Taken before the stream is opened, so that the counts below measure the stream's own graphs.
    const int graphsBefore = GetGraphCount();
    MemoryStream* memory = CreateMemoryStream(movie.data(), static_cast<int64_t>(movie.size()));
    TheoraStream* s = OpenTheoraStream(&MemoryStreamOps, memory, kTheoraDefaultStock, 0, 0, 0);
    ASSERT_NE(s, nullptr);
    ExpectPlanesOf(s);
    // One graph for luma and one for the interleaved chroma.
    EXPECT_EQ(GetGraphCount(), graphsBefore + 2);

    ASSERT_EQ(StepTheoraStream(s, 7), 0);
    // The flags ask for the image, then for the plane graphs. With the first at 0 the planes
    // follow the step without an RGB conversion.
    EXPECT_EQ(UpdateTheoraOutputs(s, 0, 1, 0), 0) << "the image was not asked for";
    ExpectPlanesOf(s);

    int yGraph = -1;
    GetTheoraPlaneGraphs(s, &yGraph, nullptr);
    ASSERT_EQ(ReleaseGraph(yGraph), 0);
    // The stream has to notice that its stored handle is dead and report -1; it does not make the
    // graph again until the update asks for the planes.
    GetTheoraPlaneGraphs(s, &yGraph, nullptr);
    EXPECT_EQ(yGraph, -1) << "deleted by someone else";
    UpdateTheoraOutputs(s, 0, 1, 0);
    ExpectPlanesOf(s);
    // Closed by hand, because the graph count has to be checked after the stream is gone.
    CloseTheoraStream(s);
    MemoryStreamOps.close(memory);
    EXPECT_EQ(GetGraphCount(), graphsBefore) << "the plane graphs go with the stream";

    OpenedStream without(movie);
    ASSERT_NE(without.stream, nullptr);
    // Even a request for all outputs makes no plane graphs for a stream opened without them.
    UpdateTheoraOutputs(without.stream, 1, 1, 1);
    // Starts at 0, so the -1 checked below must have been written by the call.
    int uvGraph = 0;
    GetTheoraPlaneGraphs(without.stream, &yGraph, &uvGraph);
    EXPECT_EQ(yGraph, -1);
    EXPECT_EQ(uvGraph, -1);
    EXPECT_EQ(GetGraphCount(), graphsBefore);
}

TEST_F(MovieGraphs, FileThatIsNeitherImageNorMovieFails) {
    WriteBytes("junk.ogv", Bytes(300, 0x42));
    LogSince log;
    // LoadGraph tries the file both as a movie and as an image before giving up, so the log must
    // hold an error from each attempt.
    EXPECT_EQ(LoadGraph(u"junk.ogv"), -1);
    EXPECT_NE(log.Text().find("ムービーファイルオープン処理時にエラーが発生しました"), std::string::npos);
    EXPECT_NE(log.Text().find("Image File Load Error"), std::string::npos);
}

}  // namespace
