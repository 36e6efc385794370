// The mixer at the size the play thread uses it: 64 voices mixed into 10 ms of a 48 kHz stereo
// device buffer per call. "cpu_share_%" is the share of one core that real-time playback costs.
// The 16-bit pair runs the same voices (stereo, device rate, no resampling) through MixOutput
// and through SDL_MixAudioFormat, the usual way to sum PCM with SDL.
// The Vorbis group decodes one 10-second stereo file to the end: through the decoder over the
// stream layer (a memory stream and a file stream), and with libvorbisfile called directly on
// the same bytes in memory.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/file/QvFile.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundConvert.h"
#include "engine/sound/QvSoundLocal.h"
// The tests' file maker: libvorbisenc and libvorbisfile over memory.
#include "tests/sound/SoundTestFiles.h"

namespace {

constexpr int kDeviceRate = 48000;
constexpr int kFramesPerCall = 480;  // 10 ms
constexpr int kVoices = 64;
constexpr int kVoiceFrames = 48000;

struct VoiceSet {
    std::vector<std::vector<int16_t>> data16;
    std::vector<std::vector<uint8_t>> data8;
    std::vector<SoundPlayBuffer> buffers;
};

// Voices with rates from 8 kHz to 96 kHz, mono and stereo, 8- and 16-bit, all looping.
void MakeMixedVoices(VoiceSet& set) {
    static const int kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 16000};
    set.buffers.assign(kVoices, SoundPlayBuffer{});
    set.data16.resize(kVoices);
    set.data8.resize(kVoices);
    for (int v = 0; v < kVoices; ++v) {
        SoundPlayBuffer& b = set.buffers[static_cast<size_t>(v)];
        b.channels = 1 + (v & 1);
        b.bits = (v % 4 == 3) ? 8 : 16;
        b.rate = kRates[v % 8];
        b.endFrame = kVoiceFrames;
        b.loop = 1;
        b.volume = 0.5f / kVoices;
        b.pan = ((v % 5) - 2) * 0.3f;
        size_t samples = static_cast<size_t>(kVoiceFrames) * b.channels;
        if (b.bits == 16) {
            set.data16[static_cast<size_t>(v)].resize(samples);
            for (size_t i = 0; i < samples; ++i)
                set.data16[static_cast<size_t>(v)][i] = static_cast<int16_t>(std::sin(i * 0.01 * (v + 1)) * 20000);
            b.data = set.data16[static_cast<size_t>(v)].data();
        } else {
            set.data8[static_cast<size_t>(v)].resize(samples);
            for (size_t i = 0; i < samples; ++i)
                set.data8[static_cast<size_t>(v)][i] = static_cast<uint8_t>(128 + std::sin(i * 0.01 * (v + 1)) * 100);
            b.data = set.data8[static_cast<size_t>(v)].data();
        }
    }
}

// Stereo 16-bit voices at the device rate.
void MakeDirectVoices(VoiceSet& set) {
    set.buffers.assign(kVoices, SoundPlayBuffer{});
    set.data16.resize(kVoices);
    for (int v = 0; v < kVoices; ++v) {
        SoundPlayBuffer& b = set.buffers[static_cast<size_t>(v)];
        b.channels = 2;
        b.bits = 16;
        b.rate = kDeviceRate;
        b.endFrame = kVoiceFrames;
        b.loop = 1;
        b.volume = 1.0f;
        auto& data = set.data16[static_cast<size_t>(v)];
        data.resize(static_cast<size_t>(kVoiceFrames) * 2);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(std::sin(i * 0.01 * (v + 1)) * 400);
        b.data = data.data();
    }
}

void PlayAll(VoiceSet& set) {
    for (SoundPlayBuffer& b : set.buffers) StartPlayingSoundBuffer(&b);
}

void ReportShare(benchmark::State& state) {
    // Seconds of CPU per second of sound, as a percentage of one core: the counter's rate is
    // (seconds of sound / 100) per CPU second, inverted.
    state.counters["cpu_share_%"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFramesPerCall / kDeviceRate / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * kFramesPerCall * kVoices);
}

void BM_MixOutput64ResampledFloat(benchmark::State& state) {
    StartSoundMixerWithoutDevice(kDeviceRate, 1, 32, kFramesPerCall * 2);
    VoiceSet set;
    MakeMixedVoices(set);
    PlayAll(set);
    std::vector<float> out(kFramesPerCall * 2);
    for (auto _ : state) {
        MixOutput(&out[0], &out[1], 8, kFramesPerCall);
        benchmark::DoNotOptimize(out.data());
    }
    ReportShare(state);
    EndSoundMixerWithoutDevice();
}
BENCHMARK(BM_MixOutput64ResampledFloat);

void BM_MixOutput64Direct16(benchmark::State& state) {
    StartSoundMixerWithoutDevice(kDeviceRate, 0, 16, kFramesPerCall * 2);
    VoiceSet set;
    MakeDirectVoices(set);
    PlayAll(set);
    std::vector<int16_t> out(kFramesPerCall * 2);
    for (auto _ : state) {
        MixOutput(&out[0], &out[1], 4, kFramesPerCall);
        benchmark::DoNotOptimize(out.data());
    }
    ReportShare(state);
    EndSoundMixerWithoutDevice();
}
BENCHMARK(BM_MixOutput64Direct16);

// The same voices summed with SDL: silence, then one SDL_MixAudioFormat per voice, each
// picking up where it left off (wrapping like the loop).
void BM_SdlMixAudioFormat64Direct16(benchmark::State& state) {
    VoiceSet set;
    MakeDirectVoices(set);
    std::vector<int16_t> out(kFramesPerCall * 2);
    std::vector<int> position(kVoices, 0);
    const Uint32 bytes = kFramesPerCall * 4;
    for (auto _ : state) {
        std::memset(out.data(), 0, bytes);
        for (int v = 0; v < kVoices; ++v) {
            const int16_t* source = set.data16[static_cast<size_t>(v)].data() + 2 * position[static_cast<size_t>(v)];
            SDL_MixAudioFormat(reinterpret_cast<Uint8*>(out.data()), reinterpret_cast<const Uint8*>(source),
                               AUDIO_S16SYS, bytes, SDL_MIX_MAXVOLUME);
            position[static_cast<size_t>(v)] = (position[static_cast<size_t>(v)] + kFramesPerCall) % (kVoiceFrames - kFramesPerCall);
        }
        benchmark::DoNotOptimize(out.data());
    }
    ReportShare(state);
}
BENCHMARK(BM_SdlMixAudioFormat64Direct16);

// ============================================================================================
// Ogg Vorbis decoding
// ============================================================================================
const soundtest::Bytes& VorbisFile() {
    static const soundtest::Bytes file = soundtest::EncodeVorbis(441000, 2, 44100);
    return file;
}

int64_t DecodeToEnd(const StreamOps& ops, void* data) {
    SoundDecoder decoder{};
    if (OpenSoundDecoder(&decoder, &ops, data, DECODER_ONLY_VORBIS, 2) != 0) return 0;
    static uint8_t out[4096];
    int64_t total = 0, got;
    while ((got = ReadSoundDecoder(&decoder, out, sizeof(out))) > 0) total += got;
    CloseSoundDecoder(&decoder);
    return total;
}

void ReportDecoded(benchmark::State& state, int64_t bytes) {
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_VorbisDecoderMemoryStream(benchmark::State& state) {
    const soundtest::Bytes& file = VorbisFile();
    int64_t bytes = 0;
    for (auto _ : state) {
        MemoryStream* stream = CreateMemoryStream(file.data(), static_cast<int64_t>(file.size()));
        bytes = DecodeToEnd(MemoryStreamOps, stream);
        MemoryStreamOps.close(stream);
    }
    ReportDecoded(state, bytes);
}
BENCHMARK(BM_VorbisDecoderMemoryStream)->Unit(benchmark::kMillisecond);

void BM_VorbisDecoderFileStream(benchmark::State& state) {
    soundtest::WriteFile("/tmp/qv_bench_sound.ogg", VorbisFile());
    int64_t bytes = 0;
    for (auto _ : state) {
        StreamHandle handle = StreamOpen(u"/tmp/qv_bench_sound.ogg");
        bytes = DecodeToEnd(FileStreamOps, StreamHandleToData(handle));
        StreamClose(handle);
    }
    std::remove("/tmp/qv_bench_sound.ogg");
    ReportDecoded(state, bytes);
}
BENCHMARK(BM_VorbisDecoderFileStream)->Unit(benchmark::kMillisecond);

void BM_LibvorbisfileFromMemory(benchmark::State& state) {
    const soundtest::Bytes& file = VorbisFile();
    int64_t bytes = 0;
    for (auto _ : state) {
        soundtest::MemoryReader reader{&file, 0};
        OggVorbis_File vf;
        const ov_callbacks callbacks = {soundtest::MemoryRead, soundtest::MemorySeek, nullptr, soundtest::MemoryTell};
        if (ov_open_callbacks(&reader, &vf, nullptr, 0, callbacks) != 0) break;
        static char out[4096];
        int section = 0;
        long got;
        bytes = 0;
        while ((got = ov_read(&vf, out, sizeof(out), 0, 2, 1, &section)) > 0) bytes += got;
        ov_clear(&vf);
    }
    ReportDecoded(state, bytes);
}
BENCHMARK(BM_LibvorbisfileFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
