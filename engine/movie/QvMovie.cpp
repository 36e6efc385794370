// Movies through graph handles: the "Movie" handle type, opening a file as a movie with a graph
// that shows it, the clock that decides which frame is due, and the sound track streamed
// through the engine's mixer.
#include <cstring>

#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvGraphicsEngine.h"
#include "engine/movie/QvMovieLocal.h"

namespace {
constexpr int kMovieMaxCount = 100;
// Room kept free in the sound ring so that the refill never writes where the output reads.
constexpr int kRingGuardFrames = 1024;
// The ring holds a second of sound, and never less than this.
constexpr int kMinRingFrames = 16384;
// Frames decoded per write into the ring, and the first frames after a seek.
constexpr int kRefillChunkFrames = 1024;
constexpr int kRestartFrames = 2048;

struct MovieSystemState {
    int initialised;
};
MovieSystemState g_MovieState;

MovieRecord* LookUpMovie(int handle) {
    if (((handle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_MOVIE) return nullptr;
    return reinterpret_cast<MovieRecord*>(LookUpHandle(handle));
}

// ============================================================================================
// sound track
// ============================================================================================
// Frames the output has taken since the last seek when it stands at ring frame `frame` (the
// ring is refilled often enough that it never laps the last look).
int64_t PlayedFramesAt(const MovieSound* s, int64_t frame) {
    return s->played + (frame - s->lastMixerFrame + s->ringFrames) % s->ringFrames;
}

int64_t PlayedFrames(MovieSound* s) { return PlayedFramesAt(s, GetSoundStreamRingFrame(s->ring)); }

// Counts what the output took since the last look into `played` (under the handle lock).
void TakePlayedFrames(MovieSound* s) {
    const int64_t frame = GetSoundStreamRingFrame(s->ring);
    s->played = PlayedFramesAt(s, frame);
    s->lastMixerFrame = frame;
}

// The ring frame that holds the track's frame `written` frames after the last seek.
int RingFrameOf(const MovieSound* s, int64_t written) {
    return static_cast<int>((s->ringStart + written) % s->ringFrames);
}

// Decodes up to `frames` frames into `pcm`, silence after the end of the track (noting where
// it ended).
void DecodeSound(MovieSound* s, int16_t* pcm, int frames) {
    const int64_t got = s->dataEnd < 0 ? ReadSoundDecoderDownmixed(&s->decoder, pcm, frames) : 0;
    if (got < frames) {
        if (s->dataEnd < 0) s->dataEnd = s->written + got;
        std::memset(pcm + got * (s->blockAlign / 2), 0, static_cast<size_t>(frames - got) * s->blockAlign);
    }
}

// Writes decoded sound into the ring up to a ring's length ahead of the output. Runs under
// the handle lock.
void RefillSound(MovieSound* s) {
    if (!s->active) return;
    TakePlayedFrames(s);
    if (s->played > s->written) {
        // The output ran past what was written: go on from where it is.
        if (s->dataEnd < 0)
            SeekSoundDecoder(&s->decoder, s->decoder.position / s->decoder.outFormat.nBlockAlign + s->played - s->written);
        s->written = s->played;
    }
    int16_t pcm[kRefillChunkFrames * 2];
    while (s->written - s->played < s->ringFrames - kRingGuardFrames) {
        const int64_t room = s->ringFrames - kRingGuardFrames - (s->written - s->played);
        const int frames = room < kRefillChunkFrames ? static_cast<int>(room) : kRefillChunkFrames;
        DecodeSound(s, pcm, frames);
        WriteSoundStreamRing(s->ring, RingFrameOf(s, s->written), pcm, frames);
        s->written += frames;
    }
}

void RefillSoundWork(void* data) { RefillSound(static_cast<MovieSound*>(data)); }

// Puts the track at `milliseconds` (under the handle lock). A playing ring goes on with the old
// sound until the first new frames are decoded, then turns straight to them.
void RestartSoundAt(MovieSound* s, int64_t milliseconds) {
    SeekSoundDecoder(&s->decoder, milliseconds * s->rate / 1000);
    s->dataEnd = -1;
    s->written = 0;
    int16_t first[kRestartFrames * 2];
    DecodeSound(s, first, kRestartFrames);
    const int at = RestartSoundStreamRing(s->ring, first, kRestartFrames);
    s->ringStart = at < 0 ? 0 : at;
    s->played = 0;
    s->written = kRestartFrames;
    s->lastMixerFrame = s->ringStart;
    RefillSound(s);
}

void CloseSound(MovieSound* s) {
    if (s->active) {
        RemoveSoundWork(&s->work);
        s->active = 0;
    }
    ReleaseSoundStreamRing(s->ring);
    s->ring = nullptr;
    if (s->decoder.active) CloseSoundDecoder(&s->decoder);
    if (s->file) StreamClose(s->file);
    s->file = 0;
}

// Opens the file's Vorbis track as a streaming sound on whichever output the sound system
// uses; a movie without one plays silently by the system clock.
void OpenSound(MovieSound* s, const char16_t* path) {
    if (!IsSoundStarted()) return;
    s->file = StreamOpen(path);
    if (!s->file) return;
    if (OpenSoundDecoder(&s->decoder, &FileStreamOps, StreamHandleToData(s->file), DECODER_ONLY_VORBIS, 2) != 0) {
        CloseSound(s);
        return;
    }
    WAVEFORMATEX format{};
    GetSoundDecoderFormat(&s->decoder, &format);
    if (format.nChannels < 1 || format.nChannels > 8 || format.nSamplesPerSec < 1000 || format.nSamplesPerSec > 384000) {
        CloseSound(s);
        return;
    }
    const int channels = GetSoundDecoderDownmixChannels(&s->decoder);
    s->blockAlign = channels * 2;
    s->rate = static_cast<int>(format.nSamplesPerSec);
    s->ringFrames = s->rate > kMinRingFrames ? s->rate : kMinRingFrames;   // a second at least
    s->ring = CreateSoundStreamRing(channels, s->rate, s->ringFrames);
    if (!s->ring) {
        CloseSound(s);
        return;
    }
    s->work = {RefillSoundWork, s, {}};
    s->active = 1;
    LockSoundHandles();
    RestartSoundAt(s, 0);
    UnlockSoundHandles();
    if (AddSoundStreamWork(&s->work) != 0) CloseSound(s);
}

// ============================================================================================
// clock and frames
// ============================================================================================
int64_t DurationMs(const MovieRecord* m) { return static_cast<int64_t>(1000.0 / m->framesPerSecond * m->frameCount); }

// Starts the clock at `milliseconds` (the caller holds the handle lock when there is sound).
void StartClockAt(MovieRecord* m, int64_t milliseconds) {
    m->baseMs = milliseconds;
    m->startMicros = GetMicrosecondCount();
    m->soundClock = m->sound.active && m->sound.dataEnd != 0;
}

// Moves picture and sound to `milliseconds`; the sound plays on when the movie plays.
void MoveTo(MovieRecord* m, int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    const int64_t duration = DurationMs(m);
    if (milliseconds > duration) milliseconds = duration;
    m->pausedMs = milliseconds;
    int frame = static_cast<int>(milliseconds * m->framesPerSecond / 1000.0);
    SeekTheoraStream(m->theora, frame);
    if (m->sound.active) {
        // The ring plays on (or stays stopped) across the move: no gap between old and new.
        LockSoundHandles();
        RestartSoundAt(&m->sound, milliseconds);
        StartClockAt(m, milliseconds);
        UnlockSoundHandles();
    } else {
        StartClockAt(m, milliseconds);
    }
}

// Makes `frame` the one shown next: forward by stepping (the decode thread is ahead), back by
// seeking.
void AimAt(MovieRecord* m, int frame) {
    const int current = GetTheoraCurrentFrame(m->theora);
    if (frame > current) StepTheoraStream(m->theora, frame - current);
    else if (frame < current) SeekTheoraStream(m->theora, frame);
}

// Shows the stream's image in the graph when it changed.
void ShowFrame(MovieRecord* m) {
    if (UpdateTheoraOutputs(m->theora, 1, 0, 0) == 1) {
        const BASEIMAGE* image = GetTheoraStreamImage(m->theora);
        if (image) TransferImageToGraph(image, nullptr, 0, 0, m->graph, 0);
    }
}

int MovieTerm(HandleInfo* record) {
    auto* m = reinterpret_cast<MovieRecord*>(record);
    // Close the sound first: its refill reads the movie's file.
    CloseSound(&m->sound);
    CloseTheoraStream(m->theora);
    m->theora = nullptr;
    if (m->videoFile) StreamClose(m->videoFile);
    m->videoFile = 0;
    // The graph lives on with its last frame; it no longer names this movie.
    UnlinkGraphFromHandle(m->graph, record->handle);
    return 0;
}
}  // namespace

// ============================================================================================
// private to the subsystem
// ============================================================================================
MovieRecord* LookUpMovieOfGraph(int graph) {
    const int movie = GetGraphLinkedHandle(graph);
    if (movie == -1) return nullptr;
    return LookUpMovie(movie);
}

int64_t MovieTimeMs(MovieRecord* m) {
    if (!m->playing) return m->pausedMs;
    if (m->soundClock) {
        LockSoundHandles();
        MovieSound& s = m->sound;
        const int64_t played = PlayedFrames(&s);
        int64_t now = -1;
        if (s.dataEnd >= 0 && played >= s.dataEnd) {
            // The track is over: the system clock takes over from its end.
            m->baseMs += s.dataEnd * 1000 / s.rate;
            m->startMicros = GetMicrosecondCount();
            m->soundClock = 0;
        } else {
            now = m->baseMs + played * 1000 / s.rate;
        }
        UnlockSoundHandles();
        if (now >= 0) return now;
    }
    return m->baseMs + (GetMicrosecondCount() - m->startMicros) / 1000;
}

// ============================================================================================
// public functions
// ============================================================================================
int OpenMovieForGraph(const char16_t* path, int graph) {
    if (!path || graph != -1 || !g_MovieState.initialised) return -1;
    StreamHandle file = StreamOpen(path);
    if (!file) return -1;
    TheoraStream* theora = OpenTheoraStream(&FileStreamOps, StreamHandleToData(file), kTheoraDefaultStock, 1, 0, 0);
    if (!theora) {
        // No other movie player on this platform.
        StreamClose(file);
        LogText(u"ムービーファイルオープン処理時にエラーが発生しました\n");
        return -1;
    }
    double fps = 0;
    int frames = 0, width = 0, height = 0;
    GetTheoraStreamInfo(theora, &fps, &frames, &width, &height);
    const int handle = CreateHandle(HANDLETYPE_MOVIE, 0, -1);
    const int made = handle == -1 ? -1 : AllocateMovieFrameGraph(width, height);
    if (made == -1) {
        if (handle != -1) DeleteHandle(handle);
        CloseTheoraStream(theora);
        StreamClose(file);
        return -1;
    }
    MovieRecord* m = LookUpMovie(handle);
    m->theora = theora;
    m->videoFile = file;
    m->graph = made;
    m->framesPerSecond = fps;
    m->frameCount = frames;
    m->sound.dataEnd = -1;
    // Deleting the graph closes the movie.
    LinkGraphToHandle(made, handle);
    OpenSound(&m->sound, path);
    StartClockAt(m, 0);
    ShowFrame(m);
    return made;
}

int PlayMovieGraph(int graph, int loop) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    if (!m) return -1;
    m->loop = loop ? 1 : 0;
    if (m->playing) return 0;
    // A movie played to its end starts again from the beginning.
    if (m->pausedMs >= DurationMs(m)) MoveTo(m, 0);
    m->playing = 1;
    if (m->sound.active) {
        LockSoundHandles();
        // Frames the mixer took before the pause count from the paused time on.
        TakePlayedFrames(&m->sound);
        m->baseMs = m->pausedMs - m->sound.played * 1000 / m->sound.rate;
        m->startMicros = GetMicrosecondCount();
        m->soundClock = m->sound.dataEnd < 0 || m->sound.played < m->sound.dataEnd;
        if (!m->soundClock) m->baseMs = m->pausedMs;
        PlaySoundStreamRing(m->sound.ring, 1);
        UnlockSoundHandles();
    } else {
        StartClockAt(m, m->pausedMs);
    }
    return 0;
}

int PauseMovieGraph(int graph) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    if (!m) return -1;
    if (!m->playing) return 0;
    if (m->sound.active) PlaySoundStreamRing(m->sound.ring, 0);
    m->pausedMs = MovieTimeMs(m);
    m->playing = 0;
    // The picture stops at the paused time, not at the last frame drawn.
    const int64_t frame = static_cast<int64_t>(m->pausedMs * m->framesPerSecond / 1000.0);
    AimAt(m, static_cast<int>(frame < m->frameCount ? frame : m->frameCount - 1));
    return 0;
}

int SeekMovieGraph(int graph, int milliseconds) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    if (!m) return -1;
    MoveTo(m, milliseconds);
    ShowFrame(m);
    return 0;
}

int TellMovieGraph(int graph) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    if (!m) return -1;
    const int64_t now = MovieTimeMs(m), duration = DurationMs(m);
    // A looping movie that ran past its end since the last draw is already in its next round.
    if (now >= duration && m->loop && m->playing && duration > 0) return static_cast<int>(now % duration);
    return static_cast<int>(now < duration ? now : duration);
}

int TellMovieGraphFrame(int graph) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    return m ? GetTheoraCurrentFrame(m->theora) : -1;
}

int GetMovieGraphState(int graph) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    return m ? m->playing : -1;
}

int GetMovieGraphTotalTime(int graph) {
    MovieRecord* m = LookUpMovieOfGraph(graph);
    return m ? static_cast<int>(DurationMs(m)) : -1;
}

void RefreshMovieOfGraph(int movieHandle) {
    MovieRecord* m = LookUpMovie(movieHandle);
    if (!m || !m->theora) return;
    if (m->playing) {
        int64_t frame = static_cast<int64_t>(MovieTimeMs(m) * m->framesPerSecond / 1000.0);
        if (frame >= m->frameCount) {
            if (m->loop) {
                MoveTo(m, 0);
                frame = 0;
            } else {
                if (m->sound.active) PlaySoundStreamRing(m->sound.ring, 0);
                m->playing = 0;
                m->pausedMs = DurationMs(m);
                frame = m->frameCount - 1;
            }
        }
        AimAt(m, static_cast<int>(frame));
    }
    ShowFrame(m);
}

void ShowMovieFrameAgain(int movieHandle) {
    MovieRecord* m = LookUpMovie(movieHandle);
    if (!m || !m->theora) return;
    const BASEIMAGE* image = GetTheoraStreamImage(m->theora);
    if (image) TransferImageToGraph(image, nullptr, 0, 0, m->graph, 0);
}

int InitializeMovieSystem() {
    if (g_MovieState.initialised) return -1;
    if (InitializeHandleType(HANDLETYPE_MOVIE, sizeof(MovieRecord), kMovieMaxCount, nullptr, MovieTerm, u"Movie") != 0)
        return -1;
    g_MovieState.initialised = 1;
    return 0;
}

int TerminateMovieSystem() {
    if (!g_MovieState.initialised) return -1;
    TerminateHandleType(HANDLETYPE_MOVIE);
    g_MovieState.initialised = 0;
    return 0;
}
