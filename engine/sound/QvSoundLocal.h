// Private to engine/sound: the sound system's state, the playing buffers the mixer reads, and the
// periodic work the sound process thread runs.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/core/QvHandle.h"
#include "engine/core/QvThread.h"
#include "engine/sound/QvSoundPlay.h"
#include "platform/audio/QvAudio.h"

struct SoundLimiter {
    int active;
    float clipGain;          // gain taken at the last clip
    int64_t framesSinceClip;
    int64_t releaseFrames;   // deviceRate / 2
};

constexpr int kBeepBufferCount = 3;
constexpr int kBeepRate = 44100;
constexpr int kBeepBytes = 44100;

struct SoundSystemState {
    int initialised;
    int requestedRate;
    int softwareMixing;
    int useDirectSound;
    WAVEFORMATEXTENSIBLE outputFormat;
    int floatOutput;
    int64_t latency;          // device buffer duration, 100 ns units
    uint32_t bufferFrames;
    float* mixAccumulator;    // bufferFrames x (left, right)
    SoundLimiter limiter;
    int64_t mixedFrames;      // frames written by MixOutput since start-up

    // locks: handles and their streaming, the playing list, the periodic list, the outputs
    int locksReady;
    TracedCriticalSection handleLock;
    TracedCriticalSection playLock;
    TracedCriticalSection periodicLock;
    TracedCriticalSection outputLock;
    HandleList playingHead, playingTail;
    HandleList streamHead, streamTail;      // run under handleLock
    HandleList periodicHead, periodicTail;  // run under periodicLock

    // WASAPI
    IMMDeviceEnumerator* enumerator;
    IMMDevice* device;
    IAudioClient* client;
    IAudioClock* clock;
    IAudioRenderClient* renderClient;
    std::atomic<int> playThreadRunning;   // polled by the play thread
    EngineThread playThread;
    // DirectSound
    IDirectSound8* directSound;
    IDirectSoundBuffer* primaryBuffer;

    // sound process thread
    EngineThread processThread;
    std::atomic<int> processStopRequested;  // polled by the sound process thread
    std::atomic<int> processFinished;       // set by it as it leaves

    // beep buffers: plain blocks under software mixing, DirectSound buffers otherwise
    SoundPlayBuffer beep[kBeepBufferCount];
    int16_t* beepData[kBeepBufferCount];
    IDirectSoundBuffer* beepDirectSound[kBeepBufferCount];
};
extern SoundSystemState g_SoundState;
// Clears the whole record to zero (only while no sound thread runs).
void ResetSoundState();

// Releases a COM object the sound system holds and forgets it.
template <class T>
void ReleaseCom(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// 65536 entries: sin(2 pi i / 65536) x 16384, truncated.
extern int16_t SineTable16[65536];
// 256 entries: unsigned 8-bit sample k as signed 16-bit, k x 257 - 32768.
extern int16_t ByteToSample16[256];
// Fills both tables.
void BuildSoundTables();

// Sets up the mixer alone, as if a device of this format had been opened (stereo, float or
// integer samples in containers of `containerBits`), without threads or a device: for tests
// and benchmarks, which call MixOutput themselves. 0, or -1 when the sound system is started
// or the accumulator cannot be allocated.
int StartSoundMixerWithoutDevice(int deviceRate, int floatOutput, int containerBits, uint32_t bufferFrames);
// Releases what StartSoundMixerWithoutDevice set up.
void EndSoundMixerWithoutDevice();

// One round of the sound process thread's work.
void RunSoundProcessStep();
