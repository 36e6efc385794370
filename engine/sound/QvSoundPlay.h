// Playing buffers and streaming work for the subsystems above sound (a movie's sound track):
// the buffer the mixer reads, the work the sound process thread runs, and the two locks that
// guard them. The sound system's state stays private to engine/sound.
#pragma once
#include <cstdint>

#include "engine/core/QvHandle.h"

// One sound buffer as the mixer sees it. `data` holds endFrame frames of interleaved PCM.
struct SoundPlayBuffer {
    const void* data;
    int channels;           // 1 or 2
    int bits;               // 8 (unsigned) or 16 (signed)
    int rate;               // sampling rate of the data
    int frequencyOverride;  // playback rate instead of `rate`; 0 for none
    int64_t frame;          // current frame
    uint32_t fraction;      // position between `frame` and the next, in 1/2^32 of a frame
    int64_t endFrame;
    int loop;               // wrap to frame 0 at the end instead of stopping
    int startDelay;         // output frames to wait before the first sample
    float volume;           // 1.0 = unchanged
    float pan;              // -1.0 full left ... 1.0 full right
    int playing;            // 1 while in the playing list
    HandleList playNode;
};

// Work the sound process thread runs every 10 ms (streaming refills, for example).
struct SoundPeriodicWork {
    void (*run)(void* data);
    void* data;
    HandleList node;
};

// Puts a buffer into the playing list (no effect when it already plays); 0, or -1 when the
// sound system is not started or the buffer's format is not 1-2 channels of 8 or 16 bits.
int StartPlayingSoundBuffer(SoundPlayBuffer* buffer);
// Takes a buffer out of the playing list; 0 (also when it was not playing).
int StopPlayingSoundBuffer(SoundPlayBuffer* buffer);
// Streaming work (under the handle lock) and other periodic work (under the periodic lock)
// for the sound process thread; add returns 0, or -1 when the sound system is not started.
int AddSoundStreamWork(SoundPeriodicWork* work);
int AddSoundPeriodicWork(SoundPeriodicWork* work);
int RemoveSoundWork(SoundPeriodicWork* work);
// The lock the mixer holds while it reads the playing buffers' positions.
void LockSoundPlay();
void UnlockSoundPlay();
// The lock the streaming work runs under.
void LockSoundHandles();
void UnlockSoundHandles();
// 1 when the sound system is started (on either output).
int IsSoundStarted();
