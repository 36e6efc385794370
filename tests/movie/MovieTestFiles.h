// Small Ogg Theora movies made with libtheora's encoder (and libvorbisenc for a sound track):
// colour bars, a square that moves one step per frame and the frame number written as eight
// black or white blocks along the bottom, so that a decoded frame tells which one it is.
#pragma once
#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace movietest {

using Bytes = std::vector<uint8_t>;

struct MovieSpec {
    int frameWidth = 64, frameHeight = 48;   // coded size, multiples of 16
    int pictureX = 0, pictureY = 0;
    int pictureWidth = 64, pictureHeight = 48;
    th_pixel_fmt format = TH_PF_420;
    int frames = 10;
    int fpsNumerator = 30, fpsDenominator = 1;
    int keyframeEvery = 8;
    int quality = 56;                        // 0-63
    int soundRate = 0;                       // 0: no sound track
    int soundChannels = 2;
    float soundGains[8] = {1, 1, 1, 1, 1, 1, 1, 1};   // per channel, in the file's channel order
    bool texture = false;                    // moving soft waves behind the bars (real decoding work)
};

struct Rgb {
    int r, g, b;
};

inline uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// The picture of frame `frame` at picture coordinates (x, y).
inline Rgb SourcePixel(const MovieSpec& spec, int frame, int x, int y) {
    const int w = spec.pictureWidth, h = spec.pictureHeight;
    const int bandTop = h - h / 6;
    if (y >= bandTop) {
        const int bit = x * 8 / w;
        const bool on = (frame >> (7 - bit)) & 1;
        return on ? Rgb{235, 235, 235} : Rgb{16, 16, 16};
    }
    const int squareSize = h / 4, squareX = (frame * 2) % (w - squareSize), squareY = h / 8;
    if (x >= squareX && x < squareX + squareSize && y >= squareY && y < squareY + squareSize) return Rgb{255, 255, 255};
    static const Rgb kBars[8] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                                 {192, 0, 192},   {192, 0, 0},   {0, 0, 192},   {20, 20, 20}};
    Rgb bar = kBars[x * 8 / w];
    if (spec.texture) {
        const double wave = 40 * std::sin(x * 0.11 + frame * 0.3) * std::cos(y * 0.07 - frame * 0.2) +
                            20 * std::sin((x + y) * 0.31 + frame * 0.5);
        const int d = static_cast<int>(wave);
        bar = {std::clamp(bar.r + d, 0, 255), std::clamp(bar.g + d, 0, 255), std::clamp(bar.b - d, 0, 255)};
    }
    return bar;
}

// The frame number read back from the blocks along the bottom of a decoded picture
// (`pixel(x, y)` gives the green channel).
template <class Pixel>
int ReadFrameNumber(const MovieSpec& spec, Pixel pixel) {
    const int w = spec.pictureWidth, h = spec.pictureHeight;
    const int y = h - h / 12;
    int number = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int x = (2 * bit + 1) * w / 16;
        number = number * 2 + (pixel(x, y) > 128 ? 1 : 0);
    }
    return number;
}

inline void WritePages(ogg_stream_state* stream, Bytes* out, bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(stream, &page) : ogg_stream_pageout(stream, &page)) {
        out->insert(out->end(), page.header, page.header + page.header_len);
        out->insert(out->end(), page.body, page.body + page.body_len);
    }
}

// The Y, U and V planes of a whole coded frame as the encoder is given them: the picture at its
// offset, grey around it, chroma averaged over each chroma sample's pixels.
struct FramePlanes {
    int chromaWidth = 0, chromaHeight = 0;
    std::vector<uint8_t> y, u, v;
};

inline void MakeFramePlanes(const MovieSpec& spec, int frame, FramePlanes* planes) {
    const int w = spec.frameWidth, h = spec.frameHeight;
    const int cw = spec.format == TH_PF_444 ? w : w / 2, ch = spec.format == TH_PF_420 ? h / 2 : h;
    planes->chromaWidth = cw;
    planes->chromaHeight = ch;
    planes->y.assign(w * h, 128);
    planes->u.assign(cw * ch, 128);
    planes->v.assign(cw * ch, 128);
    std::vector<double> sumU(cw * ch), sumV(cw * ch), count(cw * ch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int px = x - spec.pictureX, py = y - spec.pictureY;
            Rgb c{128, 128, 128};
            if (px >= 0 && py >= 0 && px < spec.pictureWidth && py < spec.pictureHeight) c = SourcePixel(spec, frame, px, py);
            planes->y[y * w + x] = Clamp(16 + (65.738 * c.r + 129.057 * c.g + 25.064 * c.b) / 256);
            const int ci = (y * ch / h) * cw + x * cw / w;
            sumU[ci] += 128 + (-37.945 * c.r - 74.494 * c.g + 112.439 * c.b) / 256;
            sumV[ci] += 128 + (112.439 * c.r - 94.154 * c.g - 18.285 * c.b) / 256;
            count[ci] += 1;
        }
    for (int i = 0; i < cw * ch; ++i) {
        planes->u[i] = Clamp(sumU[i] / count[i]);
        planes->v[i] = Clamp(sumV[i] / count[i]);
    }
}

// The colour the encoder's input planes give picture pixel (x, y) (limited-range BT.601).
inline Rgb PlanesPixel(const MovieSpec& spec, const FramePlanes& planes, int x, int y) {
    const int fx = x + spec.pictureX, fy = y + spec.pictureY;
    const int w = spec.frameWidth, h = spec.frameHeight;
    const int ci = (fy * planes.chromaHeight / h) * planes.chromaWidth + fx * planes.chromaWidth / w;
    const double yy = 1.164 * (planes.y[fy * w + fx] - 16), u = planes.u[ci] - 128.0, v = planes.v[ci] - 128.0;
    return Rgb{Clamp(yy + 1.596 * v), Clamp(yy - 0.391 * u - 0.813 * v), Clamp(yy + 2.018 * u)};
}

// Encodes the movie; empty when the encoder refuses the settings.
inline Bytes MakeMovie(const MovieSpec& spec) {
    Bytes out;
    th_info info;
    th_info_init(&info);
    info.frame_width = spec.frameWidth;
    info.frame_height = spec.frameHeight;
    info.pic_width = spec.pictureWidth;
    info.pic_height = spec.pictureHeight;
    info.pic_x = spec.pictureX;
    info.pic_y = spec.pictureY;
    info.fps_numerator = spec.fpsNumerator;
    info.fps_denominator = spec.fpsDenominator;
    info.aspect_numerator = info.aspect_denominator = 1;
    info.colorspace = TH_CS_UNSPECIFIED;
    info.pixel_fmt = spec.format;
    info.quality = spec.quality;
    info.target_bitrate = 0;
    info.keyframe_granule_shift = 6;
    th_enc_ctx* encoder = th_encode_alloc(&info);
    th_info_clear(&info);
    if (!encoder) return out;
    int keyEvery = spec.keyframeEvery;
    th_encode_ctl(encoder, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &keyEvery, sizeof(keyEvery));

    ogg_stream_state video, audio;
    ogg_stream_init(&video, 0x1234);
    ogg_packet packet;
    th_comment comment;
    th_comment_init(&comment);
    bool first = true;
    Bytes laterHeaders;
    ogg_stream_state* audioStream = nullptr;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    // Video headers: the first alone on the first page, the others after every first page.
    while (th_encode_flushheader(encoder, &comment, &packet) > 0) {
        ogg_stream_packetin(&video, &packet);
        if (first) WritePages(&video, &out, true);
        first = false;
    }
    th_comment_clear(&comment);
    if (spec.soundRate > 0) {
        vorbis_info_init(&vi);
        vorbis_encode_init_vbr(&vi, spec.soundChannels, spec.soundRate, 0.3f);
        vorbis_comment_init(&vc);
        vorbis_analysis_init(&vd, &vi);
        vorbis_block_init(&vd, &vb);
        ogg_stream_init(&audio, 0x5678);
        audioStream = &audio;
        ogg_packet id, com, code;
        vorbis_analysis_headerout(&vd, &vc, &id, &com, &code);
        ogg_stream_packetin(&audio, &id);
        WritePages(&audio, &out, true);
        ogg_stream_packetin(&audio, &com);
        ogg_stream_packetin(&audio, &code);
    }
    WritePages(&video, &out, true);
    if (audioStream) WritePages(audioStream, &out, true);

    const int w = spec.frameWidth, h = spec.frameHeight;
    FramePlanes planes;
    int64_t soundDone = 0;
    for (int f = 0; f < spec.frames; ++f) {
        MakeFramePlanes(spec, f, &planes);
        const int cw = planes.chromaWidth, ch = planes.chromaHeight;
        std::vector<uint8_t>& planeY = planes.y;
        std::vector<uint8_t>& planeU = planes.u;
        std::vector<uint8_t>& planeV = planes.v;
        th_ycbcr_buffer buffer;
        buffer[0] = {w, h, w, planeY.data()};
        buffer[1] = {cw, ch, cw, planeU.data()};
        buffer[2] = {cw, ch, cw, planeV.data()};
        th_encode_ycbcr_in(encoder, buffer);
        while (th_encode_packetout(encoder, f == spec.frames - 1, &packet) > 0) ogg_stream_packetin(&video, &packet);
        WritePages(&video, &out, f == spec.frames - 1);

        if (audioStream) {
            // The sound up to the end of this frame: a 440 Hz tone.
            const int64_t until =
                static_cast<int64_t>(f + 1) * spec.fpsDenominator * spec.soundRate / spec.fpsNumerator;
            const int n = static_cast<int>(until - soundDone);
            if (n > 0) {
                float** pcm = vorbis_analysis_buffer(&vd, n);
                for (int i = 0; i < n; ++i) {
                    const float v = 0.5f * std::sin(2 * 3.14159265f * 440.0f * (soundDone + i) / spec.soundRate);
                    for (int c = 0; c < spec.soundChannels; ++c) pcm[c][i] = v * spec.soundGains[c];
                }
                vorbis_analysis_wrote(&vd, n);
                soundDone = until;
            }
            if (f == spec.frames - 1) vorbis_analysis_wrote(&vd, 0);
            while (vorbis_analysis_blockout(&vd, &vb) == 1) {
                vorbis_analysis(&vb, nullptr);
                vorbis_bitrate_addblock(&vb);
                ogg_packet op;
                while (vorbis_bitrate_flushpacket(&vd, &op)) ogg_stream_packetin(audioStream, &op);
            }
            WritePages(audioStream, &out, f == spec.frames - 1);
        }
    }
    th_encode_free(encoder);
    ogg_stream_clear(&video);
    if (audioStream) {
        ogg_stream_clear(audioStream);
        vorbis_block_clear(&vb);
        vorbis_dsp_clear(&vd);
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
    }
    return out;
}

}  // namespace movietest
