// Private to the movie subsystem: the "Movie" handle record and its sound track.
#pragma once
#include "engine/core/QvHandle.h"
#include "engine/movie/QvMovie.h"
#include "engine/movie/QvTheora.h"
#include "engine/sound/QvSoundConvert.h"
#include "engine/sound/QvSoundPlay.h"

// The sound track streams through a ring that the mixer plays in a loop while the sound
// process thread refills the part behind it.
struct MovieSound {
    int active;                // a track is open and its ring exists
    SoundDecoder decoder;
    StreamHandle file;
    int blockAlign, rate;
    uint8_t* ring;
    int ringFrames;
    SoundPlayBuffer play;
    SoundPeriodicWork work;
    int64_t written;           // frames written into the ring since the last seek
    int64_t played;            // frames the mixer has taken since the last seek
    int64_t lastMixerFrame;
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
