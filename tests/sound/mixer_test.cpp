// The software mixer against a reference computed here in double precision: gains and pan,
// 8- and 16-bit data, mono and stereo, rates other than the device's, start delays, loops, the
// limiter, float and integer output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundLocal.h"

namespace {

constexpr int kDeviceRate = 48000;
// At 48000 Hz this is 20 ms. Some tests ask for more frames than this in one call.
constexpr uint32_t kBufferFrames = 960;

// The mixer as the play thread would have it, without a device or threads.
class Mixer : public ::testing::Test {
protected:
    // Called by the tests rather than by SetUp, because the output format differs between them and
    // even within one test.
    void SetUpMixer(bool floatOutput, int containerBits = 16) {
        ASSERT_EQ(StartSoundMixerWithoutDevice(kDeviceRate, floatOutput, containerBits, kBufferFrames), 0);
    }
    // Tests that loop over formats call this themselves, and the framework calls it once more at
    // the end, so ending a mixer that has already ended has to be accepted.
    void TearDown() override { EndSoundMixerWithoutDevice(); }
};

// ---- the reference ----
struct Voice {
    int channels = 1;
    int bits = 16;
    int rate = kDeviceRate;
    // 0 means that the voice plays at its own rate; another value replaces that rate.
    int frequencyOverride = 0;
    int frames = 2000;
    int loop = 0;
    // Counted in frames of the device, not of the voice.
    int startDelay = 0;
    float volume = 1.0f;
    float pan = 0.0f;
};

// A deterministic test signal: a ramp with a wobble, different on each channel, so that
// interpolation and channel order both show.
std::vector<uint8_t> MakeData(const Voice& voice) {
    int samples = voice.frames * voice.channels;
    std::vector<uint8_t> data(static_cast<size_t>(samples) * voice.bits / 8);
    for (int i = 0; i < samples; ++i) {
        int channel = i % voice.channels;
        // Sine and ramp together stay within about 0.75 of full scale, so the casts below cannot
        // overflow.
        double value = std::sin(i * 0.05 + channel) * 0.6 + (i % 37) / 37.0 * 0.3 - 0.15;
        if (voice.bits == 16) {
            // The second channel is inverted and half as loud, so swapped channels cannot pass for
            // the right ones.
            int16_t sample = static_cast<int16_t>(value * 32767 * (channel ? -0.5 : 1.0));
            std::memcpy(data.data() + 2 * i, &sample, 2);
        } else {
            data[static_cast<size_t>(i)] = static_cast<uint8_t>(128 + value * 127 * (channel ? -0.5 : 1.0));
        }
    }
    return data;
}

// A mono voice has one sample per frame, which is returned for either channel.
double SampleValue(const Voice& voice, const std::vector<uint8_t>& data, int frame, int channel) {
    int index = frame * voice.channels + (voice.channels == 2 ? channel : 0);
    if (voice.bits == 16) {
        int16_t sample;
        std::memcpy(&sample, data.data() + 2 * index, 2);
        return sample;
    }
    // The factor 257 spreads a byte over the whole 16-bit range: 0 gives -32768 and 255 gives
    // 65535 - 32768 = 32767. The middle byte 128 gives 128 and not 0, as in ByteToSample16.
    return data[static_cast<size_t>(index)] * 257.0 - 32768.0;
}

// Adds one voice to left/right (16-bit scale), as the mixer is meant to.
void ReferenceMix(const Voice& voice, const std::vector<uint8_t>& data, int frames, std::vector<double>& left,
                  std::vector<double>& right) {
    double leftGain = voice.volume, rightGain = voice.volume;
    // Pan weakens one side and never raises the other: 0.5 halves the left and leaves the right at
    // the voice's volume.
    if (voice.pan > 0) leftGain *= 1.0 - voice.pan;
    if (voice.pan < 0) rightGain *= 1.0 + voice.pan;
    int rate = voice.frequencyOverride ? voice.frequencyOverride : voice.rate;
    // Voice frames per device frame: 0.91875 for 44100 Hz, 2 for 96000 Hz.
    double step = static_cast<double>(rate) / kDeviceRate;
    double position = 0;
    for (int i = voice.startDelay; i < frames; ++i) {
        if (position >= voice.frames) {
            if (!voice.loop) break;
            // Subtracting instead of setting 0 keeps the fraction, so the loop does not drift: 77
            // frames at 32000 Hz advance by 2/3, reach 77.33 and go on from 0.33. One subtraction
            // is enough as long as the step is smaller than the voice.
            position -= voice.frames;
        }
        int frame = static_cast<int>(position);
        double weight = position - frame;
        for (int channel = 0; channel < 2; ++channel) {
            double s0 = SampleValue(voice, data, frame, channel);
            // The last frame has no right neighbour. It blends into the first frame when the voice
            // loops and into silence when it does not.
            double s1 = frame + 1 < voice.frames ? SampleValue(voice, data, frame + 1, channel)
                        : voice.loop             ? SampleValue(voice, data, 0, channel)
                                                 : 0.0;
            double value = s0 + (s1 - s0) * weight;
            (channel ? right : left)[static_cast<size_t>(i)] += value * (channel ? rightGain : leftGain);
        }
        position += step;
    }
}

struct MixCase {
    const char* name;
    std::vector<Voice> voices;
    int frames;
};

std::vector<MixCase> MixCases() {
    Voice mono;
    Voice stereo;
    stereo.channels = 2;
    Voice panRight = mono;
    panRight.pan = 0.5f;
    Voice panLeftFull = stereo;
    panLeftFull.pan = -1.0f;
    Voice quiet = stereo;
    quiet.volume = 0.25f;
    Voice byteMono = mono;
    byteMono.bits = 8;
    Voice byteStereoResampled = stereo;
    byteStereoResampled.bits = 8;
    byteStereoResampled.rate = 22050;
    Voice cd = stereo;
    cd.rate = 44100;
    Voice overridden = mono;
    overridden.frequencyOverride = 24000;
    Voice delayed = stereo;
    // With the chunks of RunMixer the calls end at frames 1, 480 and 1440, so this delay outlasts
    // two whole calls and runs out 754 frames into the third.
    delayed.startDelay = 1234;
    Voice shortLoop = stereo;
    shortLoop.frames = 100;
    shortLoop.loop = 1;
    Voice shortLoopResampled = mono;
    shortLoopResampled.frames = 77;
    shortLoopResampled.loop = 1;
    shortLoopResampled.rate = 32000;
    Voice ends = mono;
    ends.frames = 500;
    Voice endsResampled = stereo;
    endsResampled.frames = 500;
    // 500 frames at 11025 Hz last about 2177 device frames, so the end falls inside the 3000 of
    // the case.
    endsResampled.rate = 11025;
    // Quiet enough that their sum stays below the limiter.
    std::vector<Voice> several = {mono, panRight, byteStereoResampled, delayed};
    // Each signal peaks near 0.75 of full scale, so four of them at this volume reach about 0.75
    // together at the very most.
    for (Voice& voice : several) voice.volume = 0.25f;
    Voice fastLoop = mono;
    fastLoop.frames = 50;
    fastLoop.loop = 1;
    // The step is 2, so the 50 frames wrap every 25 device frames.
    fastLoop.rate = 96000;
    return {
        {"silence", {}, 2000},
        {"mono one to one", {mono}, 2000},
        {"pan 0.5 halves the left side", {panRight}, 1500},
        {"pan -1 silences the right side", {panLeftFull}, 1500},
        {"volume", {quiet}, 1500},
        {"8-bit widening", {byteMono}, 1500},
        {"8-bit stereo resampled", {byteStereoResampled}, 3000},
        {"44.1 kHz resampled", {cd}, 2100},
        {"frequency override", {overridden}, 3000},
        {"start delay across calls", {delayed}, 3000},
        {"loop wrap", {shortLoop}, 2500},
        {"loop wrap while resampling", {shortLoopResampled}, 2500},
        {"loop faster than the device", {fastLoop}, 2500},
        {"end without loop", {ends}, 1500},
        {"end without loop while resampling", {endsResampled}, 3000},
        {"several voices", several, 2500},
    };
}

// Runs one case through MixOutput in chunks of odd sizes (state must carry across calls) and
// returns the interleaved output.
template <typename Sample>
std::vector<Sample> RunMixer(const MixCase& mixCase, std::vector<std::vector<uint8_t>>& data,
                             std::vector<SoundPlayBuffer>& buffers) {
    // Sized before any address is taken. The mixer is given pointers to these elements, so the
    // vector must neither grow nor go away while they play, which is why the caller owns it.
    buffers.resize(mixCase.voices.size());
    data.clear();
    for (size_t v = 0; v < mixCase.voices.size(); ++v) {
        const Voice& voice = mixCase.voices[v];
        data.push_back(MakeData(voice));
        SoundPlayBuffer& buffer = buffers[v];
        std::memset(&buffer, 0, sizeof(buffer));
        // A later push_back may move the inner vectors, but a moved vector keeps its heap block,
        // so this pointer stays valid.
        buffer.data = data.back().data();
        buffer.channels = voice.channels;
        buffer.bits = voice.bits;
        buffer.rate = voice.rate;
        buffer.frequencyOverride = voice.frequencyOverride;
        buffer.endFrame = voice.frames;
        buffer.loop = voice.loop;
        buffer.startDelay = voice.startDelay;
        buffer.volume = voice.volume;
        buffer.pan = voice.pan;
    }
    // Started once all are filled in and before the first mix, so that the voices share the same
    // output frame 0.
    for (SoundPlayBuffer& buffer : buffers) EXPECT_EQ(StartPlayingSoundBuffer(&buffer), 0);
    // A gain still recovering from an earlier case would scale this one down.
    g_SoundState.limiter.active = 0;
    // Filled with 99 so that a frame the mixer failed to write shows, even where silence is
    // expected.
    std::vector<Sample> out(static_cast<size_t>(mixCase.frames) * 2, Sample(99));
    // The sizes range from a single frame to 2000, more than kBufferFrames, and split loops,
    // delays and ends at uneven places.
    static const int kChunks[] = {1, 479, 960, 333, 2000, 7};
    int done = 0;
    for (int c = 0; done < mixCase.frames; ++c) {
        int chunk = std::min(kChunks[c % 6], mixCase.frames - done);
        // The stride is in bytes from one frame to the next, 8 for float and 4 for 16-bit, so left
        // and right come out interleaved.
        EXPECT_EQ(MixOutput(&out[2 * done], &out[2 * done + 1], 2 * sizeof(Sample), chunk), 0);
        done += chunk;
    }
    return out;
}

TEST_F(Mixer, FloatOutputMatchesTheReference) {
    SetUpMixer(true);
    for (const MixCase& mixCase : MixCases()) {
        SCOPED_TRACE(mixCase.name);
        std::vector<std::vector<uint8_t>> data;
        std::vector<SoundPlayBuffer> buffers;
        std::vector<float> out = RunMixer<float>(mixCase, data, buffers);
        std::vector<double> left(mixCase.frames), right(mixCase.frames);
        for (size_t v = 0; v < mixCase.voices.size(); ++v)
            ReferenceMix(mixCase.voices[v], data[v], mixCase.frames, left, right);
        int mismatches = 0;
        for (int i = 0; i < mixCase.frames && mismatches < 5; ++i) {
            // Float output is the 16-bit scale divided by 32768. The allowance of 2e-5 is about
            // two thirds of one 16-bit step.
            if (std::fabs(out[2 * i] - left[i] / 32768.0) > 2e-5 || std::fabs(out[2 * i + 1] - right[i] / 32768.0) > 2e-5) {
                ADD_FAILURE() << "frame " << i << ": " << out[2 * i] << ", " << out[2 * i + 1] << " expected "
                              << left[i] / 32768.0 << ", " << right[i] / 32768.0;
                ++mismatches;
            }
        }
        for (size_t v = 0; v < mixCase.voices.size(); ++v) {
            const Voice& voice = mixCase.voices[v];
            int rate = voice.frequencyOverride ? voice.frequencyOverride : voice.rate;
            // A voice that uses its last frame exactly at the end of the run counts as finished:
            // 2000 < 2000 is false. The delayed voice has used 3000 - 1234 = 1766 of its 2000
            // frames and still plays.
            bool stillPlaying = voice.loop || double(mixCase.frames - voice.startDelay) * rate / kDeviceRate < voice.frames;
            EXPECT_EQ(buffers[v].playing, stillPlaying ? 1 : 0) << "voice " << v;
            // The buffers are destroyed at the end of this pass, so none may stay with the mixer.
            StopPlayingSoundBuffer(&buffers[v]);
        }
    }
}

TEST_F(Mixer, IntegerOutputMatchesTheReference) {
    SetUpMixer(false);
    for (const MixCase& mixCase : MixCases()) {
        SCOPED_TRACE(mixCase.name);
        std::vector<std::vector<uint8_t>> data;
        std::vector<SoundPlayBuffer> buffers;
        std::vector<int16_t> out = RunMixer<int16_t>(mixCase, data, buffers);
        std::vector<double> left(mixCase.frames), right(mixCase.frames);
        for (size_t v = 0; v < mixCase.voices.size(); ++v)
            ReferenceMix(mixCase.voices[v], data[v], mixCase.frames, left, right);
        int mismatches = 0;
        for (int i = 0; i < mixCase.frames && mismatches < 5; ++i) {
            // Truncated towards zero; the float sum may land a hair either side of an integer.
            if (std::fabs(out[2 * i] - std::trunc(left[i])) > 1.0 || std::fabs(out[2 * i + 1] - std::trunc(right[i])) > 1.0) {
                ADD_FAILURE() << "frame " << i << ": " << out[2 * i] << ", " << out[2 * i + 1] << " expected "
                              << left[i] << ", " << right[i];
                ++mismatches;
            }
        }
        for (SoundPlayBuffer& buffer : buffers) StopPlayingSoundBuffer(&buffer);
    }
}

TEST_F(Mixer, WithNothingPlayingEveryFrameIsSilent) {
    for (bool floatOutput : {true, false}) {
        SetUpMixer(floatOutput);
        std::vector<uint8_t> out(1000 * 8, 0xAB);
        ASSERT_EQ(MixOutput(out.data(), out.data() + 4, 8, 1000), 0);  // more than the accumulator holds
        // With 16-bit output the call above wrote 2 of every 4 bytes and left 0xAB in the gaps.
        // This second call, with a stride of 4, covers the first 4000 bytes without gaps.
        if (!floatOutput) {
            ASSERT_EQ(MixOutput(out.data(), out.data() + 2, 4, 1000), 0);
        }
        size_t written = floatOutput ? 8000 : 4000;
        for (size_t i = 0; i < written; ++i) ASSERT_EQ(out[i], 0) << "byte " << i;
        // Ends the mixer so that the next pass can start it with the other format.
        TearDown();
    }
}

// A constant level held by a looping buffer of one value.
struct ConstantVoice {
    std::vector<int16_t> samples;
    SoundPlayBuffer buffer;
    // buffer.data points into samples, so the object has to outlive its playing, and a copy would
    // still point at the samples of the original.
    ConstantVoice(int16_t value, float volume) : samples(64, value) {
        std::memset(&buffer, 0, sizeof(buffer));
        buffer.data = samples.data();
        buffer.channels = 1;
        buffer.bits = 16;
        buffer.rate = kDeviceRate;
        buffer.endFrame = 64;
        buffer.loop = 1;
        buffer.volume = volume;
    }
};

TEST_F(Mixer, LimiterClipsAndReleasesOverHalfASecond) {
    SetUpMixer(false);
    const double release = kDeviceRate / 2;
    // 40000 for one frame (20000 + 2 x 10000), then 10000 alone.
    ConstantVoice loud(20000, 1.0f), quiet(10000, 2.0f);
    ASSERT_EQ(StartPlayingSoundBuffer(&loud.buffer), 0);
    ASSERT_EQ(StartPlayingSoundBuffer(&quiet.buffer), 0);
    int16_t first[2];
    ASSERT_EQ(MixOutput(&first[0], &first[1], 4, 1), 0);
    EXPECT_EQ(first[0], 32767);
    // The gain that brings 40000 down to 32767, about 0.819.
    const double clipGain = 32767.0 / 40000.0;
    EXPECT_NEAR(g_SoundState.limiter.clipGain, clipGain, 1e-6);
    StopPlayingSoundBuffer(&loud.buffer);
    // Changed while the buffer is playing; the calls below have to mix with the new volume.
    quiet.buffer.volume = 1.0f;

    std::vector<int16_t> out(2 * 30000);
    for (int done = 0; done < 30000; done += 600)
        ASSERT_EQ(MixOutput(&out[2 * done], &out[2 * done + 1], 4, 600), 0);
    for (int n : {1, 100, 6000, 12000, 23999}) {
        // The gain rises in a straight line from clipGain to 1. 6000 frames are a quarter of the
        // release, so it is 0.819 + 0.181 * 0.25 = 0.864 and 10000 comes out near 8644. Frame n
        // sits at index n - 1 because the clipped frame went to the earlier call.
        double gain = (1.0 - clipGain) * n / release + clipGain;
        EXPECT_NEAR(out[2 * (n - 1)], 10000 * gain, 1.0) << "frame " << n << " after the clip";
    }
    for (int n : {24000, 24001, 30000}) EXPECT_EQ(out[2 * (n - 1)], 10000) << "frame " << n << " after the clip";
    EXPECT_EQ(g_SoundState.limiter.active, 0);
    StopPlayingSoundBuffer(&quiet.buffer);
}

TEST_F(Mixer, FloatLimiterHoldsBothSidesWithinOne) {
    SetUpMixer(true);
    ConstantVoice voice(-24576, 2.0f);  // -1.5 on both sides
    voice.buffer.pan = 0.5f;             // left -0.75, right -1.5
    ASSERT_EQ(StartPlayingSoundBuffer(&voice.buffer), 0);
    float out[2 * 100];
    ASSERT_EQ(MixOutput(&out[0], &out[1], 8, 100), 0);
    EXPECT_FLOAT_EQ(out[1], -1.0f);
    // One gain of 1 / 1.5 serves both sides, so the left goes from -0.75 to -0.5 although it was
    // within range, and the balance is kept.
    EXPECT_FLOAT_EQ(out[0], -0.5f);
    for (int i = 0; i < 100; ++i) {
        EXPECT_GE(out[2 * i + 1], -1.0f);
        EXPECT_LE(out[2 * i + 1], -0.99f);  // clipped again on every frame while the level holds
    }
    StopPlayingSoundBuffer(&voice.buffer);
}

TEST_F(Mixer, WideIntegerContainersCarryTheValueInTheirHighBits) {
    for (int bits : {24, 32}) {
        SetUpMixer(false, bits);
        ConstantVoice voice(-1234, 1.0f);
        ASSERT_EQ(StartPlayingSoundBuffer(&voice.buffer), 0);
        int bytes = bits / 8;
        std::vector<uint8_t> out(static_cast<size_t>(bytes) * 2 * 4);
        ASSERT_EQ(MixOutput(out.data(), out.data() + bytes, 2 * bytes, 4), 0);
        int32_t value = 0;
        std::memcpy(&value, out.data() + 2 * bytes, static_cast<size_t>(bytes));  // third sample: the second frame's left
        // Moves bit 23 up to the sign bit and back, since the copy filled just the low three
        // bytes: 0xFB2E00 becomes -315904, which is -1234 * 256.
        if (bits == 24) value = static_cast<int32_t>(static_cast<uint32_t>(value) << 8) >> 8;
        EXPECT_EQ(value, -1234 * (1 << (bits - 16))) << bits << "-bit";
        StopPlayingSoundBuffer(&voice.buffer);
        TearDown();
    }
}

TEST_F(Mixer, RefusesWithoutSoftwareMixingOrBadBuffers) {
    SetUpMixer(true);
    float out[8];
    EXPECT_EQ(MixOutput(nullptr, out, 8, 1), -1);
    // One field is wrong at a time, first the 3 channels and then the 24 bits, so each refusal has
    // a single cause.
    SoundPlayBuffer bad{};
    bad.channels = 3;
    bad.bits = 16;
    bad.rate = 44100;
    EXPECT_EQ(StartPlayingSoundBuffer(&bad), -1);
    bad.channels = 2;
    bad.bits = 24;
    EXPECT_EQ(StartPlayingSoundBuffer(&bad), -1);
    // The pointers of the next call are good, so its refusal comes from this flag alone.
    g_SoundState.softwareMixing = 0;
    EXPECT_EQ(MixOutput(out, out + 1, 8, 1), -1);
}

TEST(SoundTables, SineAndByteTables) {
    BuildSoundTables();
    // The 65536 entries make one full turn with a peak of 16384, so index 16384 is a quarter turn
    // and 49152 three quarters.
    EXPECT_EQ(SineTable16[0], 0);
    EXPECT_EQ(SineTable16[16384], 16384);
    EXPECT_EQ(SineTable16[49152], -16384);
    // The product is about 1.57 and the cast truncates it to 1; rounding would give 2.
    EXPECT_EQ(SineTable16[1], static_cast<int16_t>(std::sin(6.283185307179586 / 65536) * 16384));
    EXPECT_EQ(SineTable16[8192], 11585);  // 16384 / sqrt(2), truncated
    EXPECT_EQ(ByteToSample16[0], -32768);
    EXPECT_EQ(ByteToSample16[128], 128);
    EXPECT_EQ(ByteToSample16[255], 32767);
}

}  // namespace
