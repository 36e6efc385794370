// The software mixer: every playing buffer summed into the accumulator with its gains (and
// resampled by linear interpolation when its rate differs from the device's), then the limiter,
// then the device's sample format.
#include <cmath>
#include <cstring>

#include "engine/core/QvMemory.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundLocal.h"

// Turns the list of playing buffers into device samples. MixOutput takes playLock and cuts a
// request into chunks that fit the accumulator; MixChunk adds the buffers through MixBuffer, which
// picks a mixer by channels, sample size and rate, and then limits and stores the frames. Each
// buffer keeps its position and the limiter its release state between chunks, so chunks must be
// mixed in time order. StartPlayingSoundBuffer and StopPlayingSoundBuffer change the list under
// the same lock.
int16_t SineTable16[65536];
int16_t ByteToSample16[256];

// The tables hold zeros until this has run, and 8-bit buffers and beep tones would then come out
// silent.
void BuildSoundTables() {
    const double kTwoPi = 6.283185307179586476925;
    for (int i = 0; i < 65536; ++i)
        SineTable16[i] = static_cast<int16_t>(std::sin(kTwoPi * i / 65536.0) * 16384.0);
    // The factor 257 spreads 0 to 255 over the whole 16-bit range: 0 becomes -32768, 128 becomes
    // 128 and 255 becomes 32767.
    for (int k = 0; k < 256; ++k) ByteToSample16[k] = static_cast<int16_t>(k * 257 - 32768);
}

// ============================================================================================
// one buffer into the accumulator
// ============================================================================================
namespace {

// Both sample sizes come out on the 16-bit scale, so the gains need not know the size. The index
// counts samples, not frames.
template <int Bits>
inline float SampleAt(const void* data, int64_t index) {
    if constexpr (Bits == 16) return static_cast<const int16_t*>(data)[index];
    else return ByteToSample16[static_cast<const uint8_t*>(data)[index]];
}

// Frames played one to one. Returns 0 when the buffer ran out without a loop.
template <int Channels, int Bits>
int MixDirect(SoundPlayBuffer& buffer, float* accumulator, int from, int frames, float leftGain, float rightGain) {
    int64_t frame = buffer.frame;
    const int64_t end = buffer.endFrame;
    const void* data = buffer.data;
    for (int i = from; i < frames;) {
        if (frame >= end) {
            if (!buffer.loop) return 0;
            frame = 0;
        }
        int64_t run = end - frame;
        // A run stops at the buffer's end or the chunk's: from frame 90 of 100, a looping buffer
        // asked for 25 frames gives 10, wraps, and gives 15.
        if (run > frames - i) run = frames - i;
        float* out = accumulator + 2 * i;
        for (int64_t k = 0; k < run; ++k) {
            int64_t at = (frame + k) * Channels;
            float left = SampleAt<Bits>(data, at);
            float right = Channels == 2 ? SampleAt<Bits>(data, at + 1) : left;
            out[2 * k] += left * leftGain;
            out[2 * k + 1] += right * rightGain;
        }
        frame += run;
        i += static_cast<int>(run);
    }
    buffer.frame = frame;
    // A buffer that ends exactly with the chunk already counts as run out, while a looping one may
    // keep frame equal to end and wrap at the next call.
    return frame >= end && !buffer.loop ? 0 : 1;
}

// Frames resampled with `step` (32.32 fixed point) by linear interpolation between the current
// frame and the next; after the end frame the next is frame 0 when looping, else silence.
// Returns 0 when the buffer ran out without a loop.
template <int Channels, int Bits>
int MixResampled(SoundPlayBuffer& buffer, float* accumulator, int from, int frames, float leftGain, float rightGain,
                 uint64_t step) {
    const int64_t end = buffer.endFrame;
    const void* data = buffer.data;
    constexpr float kFractionScale = 1.0f / 4294967296.0f;
    // Whole frames sit in the upper 32 bits and the fraction in the lower, so one addition of step
    // advances both.
    uint64_t position = (static_cast<uint64_t>(buffer.frame) << 32) | buffer.fraction;
    const uint64_t endPosition = static_cast<uint64_t>(end) << 32;
    // Positions below this one have both neighbours inside the data.
    const uint64_t lastInner = static_cast<uint64_t>(end - 1) << 32;
    for (int i = from; i < frames;) {
        if (position >= endPosition) {
            if (!buffer.loop) return 0;
            // The remainder keeps the overshoot, so the loop stays in time: with 100 frames,
            // position 100.5 goes on at 0.5.
            position %= endPosition;
        }
        // The run is the distance to lastInner divided by step, rounded up: from 0 in a buffer of
        // 100 frames with a step of 0.5 it is 99 / 0.5 = 198 output frames, the last read at 98.5.
        if (position < lastInner) {
            // Whole run without edge checks.
            uint64_t run = (lastInner - position + step - 1) / step;
            if (run > static_cast<uint64_t>(frames - i)) run = static_cast<uint64_t>(frames - i);
            float* out = accumulator + 2 * i;
            for (uint64_t k = 0; k < run; ++k) {
                int64_t at = static_cast<int64_t>(position >> 32) * Channels;
                float weight = static_cast<float>(static_cast<uint32_t>(position)) * kFractionScale;
                float left0 = SampleAt<Bits>(data, at);
                float left = left0 + (SampleAt<Bits>(data, at + Channels) - left0) * weight;
                float right = left;
                if constexpr (Channels == 2) {
                    float right0 = SampleAt<Bits>(data, at + 1);
                    right = right0 + (SampleAt<Bits>(data, at + 3) - right0) * weight;
                }
                out[2 * k] += left * leftGain;
                out[2 * k + 1] += right * rightGain;
                position += step;
            }
            i += static_cast<int>(run);
            continue;
        }
        // The last frame: its neighbour is frame 0 or silence.
        int64_t at = static_cast<int64_t>(position >> 32) * Channels;
        float weight = static_cast<float>(static_cast<uint32_t>(position)) * kFractionScale;
        float left0 = SampleAt<Bits>(data, at);
        // The frame after the last lies outside the data and is not read. A buffer of one frame
        // has lastInner 0 and takes this path for every output frame.
        float left1 = buffer.loop ? SampleAt<Bits>(data, 0) : 0.0f;
        float left = left0 + (left1 - left0) * weight;
        float right = left;
        if constexpr (Channels == 2) {
            float right0 = SampleAt<Bits>(data, at + 1);
            float right1 = buffer.loop ? SampleAt<Bits>(data, 1) : 0.0f;
            right = right0 + (right1 - right0) * weight;
        }
        accumulator[2 * i] += left * leftGain;
        accumulator[2 * i + 1] += right * rightGain;
        position += step;
        ++i;
    }
    // Checked again after the loop, so the stored position lies below the end and a buffer that
    // has just run out stops with this chunk.
    if (position >= endPosition) {
        if (!buffer.loop) return 0;
        position %= endPosition;
    }
    buffer.frame = static_cast<int64_t>(position >> 32);
    buffer.fraction = static_cast<uint32_t>(position);
    return 1;
}

using DirectMixer = int (*)(SoundPlayBuffer&, float*, int, int, float, float);
using ResampledMixer = int (*)(SoundPlayBuffer&, float*, int, int, float, float, uint64_t);
// Indexed by (channels - 1) * 2 + (bits == 16).
const DirectMixer kDirectMixers[4] = {MixDirect<1, 8>, MixDirect<1, 16>, MixDirect<2, 8>, MixDirect<2, 16>};
// StartPlayingSoundBuffer admits only 1 or 2 channels and 8 or 16 bits, which keeps the index
// within 0 to 3; 16-bit stereo is (2 - 1) * 2 + 1 = 3.
const ResampledMixer kResampledMixers[4] = {MixResampled<1, 8>, MixResampled<1, 16>, MixResampled<2, 8>,
                                            MixResampled<2, 16>};

// Returns 0 when the buffer stopped.
int MixBuffer(SoundPlayBuffer& buffer, float* accumulator, int frames, int deviceRate, int floatOutput) {
    int from = 0;
    // The delay counts device frames and may span chunks: 300 with chunks of 256 skips one whole
    // chunk, then starts at frame 44 of the next.
    if (buffer.startDelay > 0) {
        int wait = buffer.startDelay < frames ? buffer.startDelay : frames;
        buffer.startDelay -= wait;
        from = wait;
        if (from >= frames) return 1;
    }
    // The mixers rely on an end above 0: MixResampled takes a remainder by it and subtracts 1 from
    // it.
    if (buffer.endFrame <= 0 || !buffer.data) return 0;
    float leftGain = buffer.volume, rightGain = buffer.volume;
    // Panning only lowers the far side: a pan of 0.5 halves the left gain and leaves the right at
    // full volume.
    if (buffer.pan > 0.0f) leftGain *= 1.0f - buffer.pan;
    if (buffer.pan < 0.0f) rightGain *= 1.0f + buffer.pan;
    if (floatOutput) {
        leftGain *= 1.0f / 32768.0f;
        rightGain *= 1.0f / 32768.0f;
    }
    int kind = (buffer.channels - 1) * 2 + (buffer.bits == 16 ? 1 : 0);
    int rate = buffer.frequencyOverride > 0 ? buffer.frequencyOverride : buffer.rate;
    // A fraction left over from an earlier rate keeps the buffer on the resampler, with a step of
    // exactly one frame; MixDirect would ignore it.
    if (rate == deviceRate && buffer.fraction == 0)
        return kDirectMixers[kind](buffer, accumulator, from, frames, leftGain, rightGain);
    // For 44100 Hz on a 48000 Hz device the step is 3946001203, or 0.91875 of a frame.
    uint64_t step = (static_cast<uint64_t>(rate) << 32) / static_cast<uint64_t>(deviceRate);
    return kResampledMixers[kind](buffer, accumulator, from, frames, leftGain, rightGain, step);
}

// ============================================================================================
// limiter and output
// ============================================================================================
// Brings a frame that passes the limit back to it and releases the gain linearly to 1.0 over
// the release length. The clip gain is taken against the unscaled frame, so a clip while the
// gain is still releasing lands exactly on the limit.
inline void LimitFrame(SoundLimiter& limiter, float& left, float& right, float upper, float lower) {
    float gain = 1.0f;
    if (limiter.active) {
        limiter.framesSinceClip++;
        if (limiter.framesSinceClip >= limiter.releaseFrames) {
            limiter.active = 0;
        } else {
            // With clipGain 0.5 and releaseFrames 24000, the gain is back at 0.75 after 12000
            // frames, and the limiter goes idle at 24000.
            gain = (1.0f - limiter.clipGain) * static_cast<float>(limiter.framesSinceClip) /
                       static_cast<float>(limiter.releaseFrames) + limiter.clipGain;
        }
    }
    float scaled = left * gain;
    if (scaled > upper || scaled < lower) {
        // The limit passed has the same sign as left, so the gain is positive: 2.0 against 1.0
        // gives 0.5.
        gain = (scaled > upper ? upper : lower) / left;
        limiter.clipGain = gain;
        limiter.framesSinceClip = 0;
        limiter.active = 1;
    }
    // The right side is tested with the gain the left may just have lowered. Both sides then share
    // the final gain, which keeps the balance between them.
    scaled = right * gain;
    if (scaled > upper || scaled < lower) {
        gain = (scaled > upper ? upper : lower) / right;
        limiter.clipGain = gain;
        limiter.framesSinceClip = 0;
        limiter.active = 1;
    }
    left *= gain;
    right *= gain;
}

inline int32_t ToInteger16(float value) {
    // The cast drops the fraction towards zero; the clamp takes in values that rounding in the
    // limiter can leave just outside.
    int32_t sample = static_cast<int32_t>(value);
    return sample > 32767 ? 32767 : sample < -32768 ? -32768 : sample;
}

// A 16-bit value in an integer container of `bytes` bytes, in its high bits.
inline void StoreInteger(uint8_t* to, int32_t sample, int bytes) {
    switch (bytes) {
        case 2: {
            int16_t value = static_cast<int16_t>(sample);
            std::memcpy(to, &value, 2);
            break;
        }
        case 3:
            to[0] = 0;
            to[1] = static_cast<uint8_t>(sample);
            to[2] = static_cast<uint8_t>(sample >> 8);
            break;
        case 4: {
            // Shifted as unsigned, because shifting a negative signed value left is not defined in
            // every C++ standard; 1 becomes 65536.
            int32_t value = static_cast<int32_t>(static_cast<uint32_t>(sample) << 16);
            std::memcpy(to, &value, 4);
            break;
        }
        default:
            break;
    }
}

// Mixes at most bufferFrames frames (the accumulator's size).
void MixChunk(uint8_t* left, uint8_t* right, int stride, int frames) {
    SoundSystemState& s = g_SoundState;
    float* accumulator = s.mixAccumulator;
    std::memset(accumulator, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    int deviceRate = static_cast<int>(s.outputFormat.Format.nSamplesPerSec);
    for (HandleList* node = s.playingHead.next; node != &s.playingTail;) {
        // Taken before mixing, because the node may be unlinked below.
        HandleList* next = node->next;
        auto* buffer = static_cast<SoundPlayBuffer*>(node->data);
        if (!MixBuffer(*buffer, accumulator, frames, deviceRate, s.floatOutput)) {
            // Ran out: the buffer stops and waits at its start.
            RemoveHandleList(node);
            buffer->playing = 0;
            buffer->frame = 0;
            buffer->fraction = 0;
        }
        node = next;
    }

    if (s.floatOutput) {
        for (int i = 0; i < frames; ++i) {
            float l = accumulator[2 * i], r = accumulator[2 * i + 1];
            // An active limiter must see the quiet frames too, since its release advances by one
            // step per call.
            if (s.limiter.active || l > 1.0f || l < -1.0f || r > 1.0f || r < -1.0f)
                LimitFrame(s.limiter, l, r, 1.0f, -1.0f);
            std::memcpy(left + static_cast<size_t>(i) * stride, &l, 4);
            std::memcpy(right + static_cast<size_t>(i) * stride, &r, 4);
        }
    } else {
        int bytes = s.outputFormat.Format.wBitsPerSample / 8;
        for (int i = 0; i < frames; ++i) {
            float l = accumulator[2 * i], r = accumulator[2 * i + 1];
            if (s.limiter.active || l > 32767.0f || l < -32768.0f || r > 32767.0f || r < -32768.0f)
                LimitFrame(s.limiter, l, r, 32767.0f, -32768.0f);
            StoreInteger(left + static_cast<size_t>(i) * stride, ToInteger16(l), bytes);
            StoreInteger(right + static_cast<size_t>(i) * stride, ToInteger16(r), bytes);
        }
    }
    s.mixedFrames += frames;
}

}  // namespace

// Returns -1 when the mixer is not set up or an argument is unusable, and 0 when no frames are
// asked for. The lock is held across all chunks, so no buffer starts or stops through the public
// calls in between.
int MixOutput(void* left, void* right, int stride, int frames) {
    SoundSystemState& s = g_SoundState;
    if (!s.softwareMixing || !s.mixAccumulator || !left || !right || stride <= 0) return -1;
    if (frames <= 0) return 0;
    QV_LOCK(&s.playLock);
    auto* leftBytes = static_cast<uint8_t*>(left);
    auto* rightBytes = static_cast<uint8_t*>(right);
    for (int done = 0; done < frames;) {
        int chunk = frames - done;
        if (chunk > static_cast<int>(s.bufferFrames)) chunk = static_cast<int>(s.bufferFrames);
        MixChunk(leftBytes + static_cast<size_t>(done) * stride, rightBytes + static_cast<size_t>(done) * stride,
                 stride, chunk);
        done += chunk;
    }
    QV_UNLOCK(&s.playLock);
    return 0;
}

// ============================================================================================
// the mixer without a device
// ============================================================================================
int StartSoundMixerWithoutDevice(int deviceRate, int floatOutput, int containerBits, uint32_t bufferFrames) {
    SoundSystemState& s = g_SoundState;
    // Refuses while the full system or this mode is up, because the reset below would wipe its
    // locks and pointers.
    if (s.initialised || s.locksReady || deviceRate <= 0 || bufferFrames == 0) return -1;
    ResetSoundState();
    s.mixAccumulator = static_cast<float*>(QV_CALLOC(sizeof(float) * 2 * bufferFrames));
    if (!s.mixAccumulator) return -1;
    // Only the playing list and its lock are prepared here, so the handle lock and the work lists
    // are not for use in this mode.
    TracedCriticalSectionInit(&s.playLock);
    InitializeHandleList(&s.playingHead, &s.playingTail);
    s.locksReady = 1;
    s.softwareMixing = 1;
    s.floatOutput = floatOutput ? 1 : 0;
    WAVEFORMATEX& format = s.outputFormat.Format;
    format.nChannels = 2;
    format.nSamplesPerSec = static_cast<DWORD>(deviceRate);
    format.wBitsPerSample = static_cast<WORD>(floatOutput ? 32 : containerBits);
    format.nBlockAlign = static_cast<WORD>(2 * format.wBitsPerSample / 8);
    s.bufferFrames = bufferFrames;
    s.limiter.releaseFrames = deviceRate / 2;
    BuildSoundTables();
    return 0;
}

// Does nothing while the full system runs, whose EndSequence frees the same fields. Without a
// successful start before it, it just clears the record.
void EndSoundMixerWithoutDevice() {
    SoundSystemState& s = g_SoundState;
    if (s.initialised) return;
    if (s.mixAccumulator) QV_FREE(s.mixAccumulator);
    if (s.locksReady) TracedCriticalSectionDelete(&s.playLock);
    ResetSoundState();
}

// ============================================================================================
// the playing list
// ============================================================================================
int StartPlayingSoundBuffer(SoundPlayBuffer* buffer) {
    SoundSystemState& s = g_SoundState;
    if (!s.locksReady || !buffer) return -1;
    // MixBuffer derives its mixer and step from these fields without checking them, so bad values
    // are turned away here. A frequencyOverride of 0 means the buffer's own rate.
    if ((buffer->channels != 1 && buffer->channels != 2) || (buffer->bits != 8 && buffer->bits != 16) ||
        buffer->rate <= 0 || buffer->frequencyOverride < 0)
        return -1;
    QV_LOCK(&s.playLock);
    // A buffer has one list node, so a second start leaves the list alone. The position is
    // untouched, and a stopped buffer goes on where it was.
    if (!buffer->playing) {
        InsertHandleList(&s.playingHead, &buffer->playNode, -1, buffer);
        buffer->playing = 1;
    }
    QV_UNLOCK(&s.playLock);
    return 0;
}

// Once this returns the mixer no longer reads the buffer, so its data may be freed after the call,
// not before. Stopping an idle or null buffer is no error.
int StopPlayingSoundBuffer(SoundPlayBuffer* buffer) {
    SoundSystemState& s = g_SoundState;
    if (!s.locksReady || !buffer) return 0;
    QV_LOCK(&s.playLock);
    if (buffer->playing) {
        RemoveHandleList(&buffer->playNode);
        buffer->playing = 0;
    }
    QV_UNLOCK(&s.playLock);
    return 0;
}

// ============================================================================================
// locks and facts for the subsystems above
// ============================================================================================
void LockSoundPlay() { QV_LOCK(&g_SoundState.playLock); }
void UnlockSoundPlay() { QV_UNLOCK(&g_SoundState.playLock); }
void LockSoundHandles() { QV_LOCK(&g_SoundState.handleLock); }
void UnlockSoundHandles() { QV_UNLOCK(&g_SoundState.handleLock); }
// Stays 0 for the mixer without a device, which leaves initialised at 0.
int IsSoundStarted() { return g_SoundState.initialised ? 1 : 0; }
