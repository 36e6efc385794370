// Sound files made for the tests: Ogg Vorbis encoded here with libvorbisenc (comments chosen by
// the test), other containers with the ffmpeg program, and independent decodes of both (the
// libvorbisfile library called directly, the ffmpeg program's raw output).
#pragma once
#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace soundtest {

using Bytes = std::vector<uint8_t>;

// A deterministic signal: a chirp on the left, a different tone on the right, and a tone of
// its own on every further channel.
inline float TestSignal(int64_t frame, int channel, int rate) {
    double t = static_cast<double>(frame) / rate;
    if (channel >= 2) return static_cast<float>(0.2 * std::sin(2 * M_PI * (500 + 250 * channel) * t));
    return channel == 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * (300 + 200 * t) * t))
                        : static_cast<float>(0.3 * std::sin(2 * M_PI * 1100 * t));
}

// An Ogg Vorbis file of `frames` frames with the given user comments ("KEY=value").
inline Bytes EncodeVorbis(int64_t frames, int channels, int rate, const std::vector<std::string>& comments = {}) {
    vorbis_info info;
    vorbis_info_init(&info);
    vorbis_encode_init_vbr(&info, channels, rate, 0.4f);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    for (const std::string& c : comments) vorbis_comment_add(&comment, c.c_str());
    vorbis_dsp_state dsp;
    vorbis_block block;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1234);
    Bytes out;
    auto writePage = [&out](const ogg_page& page) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    };
    ogg_packet header, headerComment, headerCode;
    vorbis_analysis_headerout(&dsp, &comment, &header, &headerComment, &headerCode);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &headerComment);
    ogg_stream_packetin(&stream, &headerCode);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page)) writePage(page);
    int64_t done = 0;
    bool ended = false;
    while (!ended) {
        int64_t chunk = frames - done < 1024 ? frames - done : 1024;
        if (chunk > 0) {
            float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(chunk));
            for (int64_t i = 0; i < chunk; ++i)
                for (int c = 0; c < channels; ++c) buffer[c][i] = TestSignal(done + i, c, rate);
            vorbis_analysis_wrote(&dsp, static_cast<int>(chunk));
            done += chunk;
        } else {
            vorbis_analysis_wrote(&dsp, 0);
        }
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page)) {
                    writePage(page);
                    if (ogg_page_eos(&page)) ended = true;
                }
            }
        }
        if (chunk == 0 && !ended) {
            while (ogg_stream_flush(&stream, &page)) writePage(page);
            ended = true;
        }
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// libvorbisfile over memory, called directly: the whole file as `word`-byte samples.
struct MemoryReader {
    const Bytes* data;
    size_t at;
};
inline size_t MemoryRead(void* dest, size_t size, size_t count, void* source) {
    auto* m = static_cast<MemoryReader*>(source);
    size_t bytes = size * count;
    if (bytes > m->data->size() - m->at) bytes = m->data->size() - m->at;
    std::memcpy(dest, m->data->data() + m->at, bytes);
    m->at += bytes;
    return size ? bytes / size : 0;
}
inline int MemorySeek(void* source, ogg_int64_t offset, int whence) {
    auto* m = static_cast<MemoryReader*>(source);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(m->at) : static_cast<int64_t>(m->data->size());
    int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(m->data->size())) return -1;
    m->at = static_cast<size_t>(target);
    return 0;
}
inline long MemoryTell(void* source) { return static_cast<long>(static_cast<MemoryReader*>(source)->at); }

inline Bytes ReferenceVorbisDecode(const Bytes& file, int word = 2) {
    MemoryReader reader{&file, 0};
    OggVorbis_File vf;
    const ov_callbacks callbacks = {MemoryRead, MemorySeek, nullptr, MemoryTell};
    Bytes out;
    if (ov_open_callbacks(&reader, &vf, nullptr, 0, callbacks) != 0) return out;
    char buffer[4096];
    int section = 0;
    long got;
    while ((got = ov_read(&vf, buffer, sizeof(buffer), 0, word, word == 2 ? 1 : 0, &section)) != 0)
        if (got > 0) out.insert(out.end(), buffer, buffer + got);
    ov_clear(&vf);
    return out;
}

// ---- files made and decoded by the ffmpeg program ----
inline bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") == 0; }

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes RunForOutput(const std::string& command) {
    Bytes out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.insert(out.end(), buffer, buffer + got);
    pclose(pipe);
    return out;
}

// One file to make: name, ffmpeg codec arguments, rate, channels.
struct MediaFile {
    const char* file;
    const char* codec;
    int rate;
    int channels;
};

// Encodes `seconds` of a two-tone signal into every file with one run of the ffmpeg program
// (starting it is the slow part); true on success.
inline bool MakeWithFfmpeg(const std::vector<MediaFile>& files, double seconds) {
    char source[256];
    std::snprintf(source, sizeof(source), "aevalsrc=0.5*sin(2*PI*(300+200*t)*t)|0.3*sin(2*PI*1100*t):s=48000:d=%g", seconds);
    std::string command = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"") + source + "\"";
    for (const MediaFile& f : files)
        command += " -ac " + std::to_string(f.channels) + " -ar " + std::to_string(f.rate) + " " + f.codec + " \"" + f.file + "\"";
    return std::system(command.c_str()) == 0;
}

// The ffmpeg program's decodes of the files (the first audio stream of each) as interleaved
// signed 16-bit samples, from one run.
inline std::vector<Bytes> DecodeWithFfmpeg(const std::vector<std::string>& paths) {
    std::string command = "ffmpeg -hide_banner -loglevel error -y";
    for (const std::string& path : paths) command += " -i \"" + path + "\"";
    for (size_t i = 0; i < paths.size(); ++i)
        command += " -map " + std::to_string(i) + ":a:0 -f s16le -acodec pcm_s16le \"" + paths[i] + ".s16\"";
    std::vector<Bytes> decoded(paths.size());
    if (std::system(command.c_str()) != 0) return decoded;
    for (size_t i = 0; i < paths.size(); ++i) decoded[i] = ReadFile(paths[i] + ".s16");
    return decoded;
}

}  // namespace soundtest
