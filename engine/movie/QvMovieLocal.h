// Private to the movie subsystem: the "Movie" handle record and its sound track.
#pragma once
#include "engine/core/QvHandle.h"
#include "engine/movie/QvMovie.h"
#include "engine/movie/QvTheora.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundConvert.h"
#include "engine/sound/QvSoundPlay.h"

// The sound track streams through a ring that the output plays in a loop (the engine's mixer
// or a DirectSound buffer) while the sound process thread refills the part behind it. A track
// of 3 to 8 channels is down-mixed to stereo as it is decoded.
struct MovieSound {
    int active;                // a track is open and its ring exists
    SoundDecoder decoder;
    StreamHandle file;
    int blockAlign, rate;      // of the ring: 16-bit, 1 or 2 channels
    SoundStreamRing* ring;
    int ringFrames;
    int ringStart;             // ring frame of the track's position at the last seek
    SoundPeriodicWork work;
    int64_t written;           // frames written into the ring since the last seek
    int64_t played;            // frames the output has taken since the last seek
    int64_t lastMixerFrame;    // ring frame the output stood at when `played` was counted
    int64_t dataEnd;           // frames of real sound written when the track ended, -1 before
};

struct MovieRecord {
    HandleInfo header;
    TheoraStream* theora;
    StreamHandle videoFile;
    int graph;
    double framesPerSecond;
    int frameCount;
    int playing, loop;
    // The clock: playing time = baseMs + time since the start (the sound's frames while the
    // sound track runs, the system clock otherwise).
    int64_t baseMs;
    int64_t startMicros;
    int soundClock;            // 1 while the sound track sets the pace
    int64_t pausedMs;
    MovieSound sound;
};

// The record of a graph's movie, or null.
MovieRecord* LookUpMovieOfGraph(int graph);
// The playing time in milliseconds by the movie's clock.
int64_t MovieTimeMs(MovieRecord* movie);
