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
// Room kept free in the sound ring so that the refill never writes where the mixer reads.
constexpr int kRingGuardFrames = 1024;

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
// The mixer's position in the ring.
int64_t MixerFrame(MovieSound* s) {
    LockSoundPlay();
    const int64_t frame = s->play.frame;
    UnlockSoundPlay();
    return frame;
}

// Frames the mixer has taken since the last seek when it stands at `frame` (the ring is
// refilled often enough that it never laps the last look).
int64_t PlayedFramesAt(const MovieSound* s, int64_t frame) {
    return s->played + (frame - s->lastMixerFrame + s->ringFrames) % s->ringFrames;
}

int64_t PlayedFrames(MovieSound* s) { return PlayedFramesAt(s, MixerFrame(s)); }

// Counts what the mixer took since the last look into `played` (under the handle lock).
void TakePlayedFrames(MovieSound* s) {
    const int64_t frame = MixerFrame(s);
    s->played = PlayedFramesAt(s, frame);
    s->lastMixerFrame = frame;
}

// Writes decoded sound into the ring up to a ring's length ahead of the mixer (silence after
// the end of the track). Runs under the handle lock.
void RefillSound(MovieSound* s) {
    if (!s->active) return;
    TakePlayedFrames(s);
    if (s->played > s->written) {
        // The mixer ran past what was written: go on from where it is.
        if (s->dataEnd < 0) SeekSoundDecoder(&s->decoder, s->decoder.position / s->blockAlign + s->played - s->written);
        s->written = s->played;
    }
    while (s->written - s->played < s->ringFrames - kRingGuardFrames) {
        const int at = static_cast<int>(s->written % s->ringFrames);
        int frames = s->ringFrames - at;
        const int64_t room = s->ringFrames - kRingGuardFrames - (s->written - s->played);
        if (frames > room) frames = static_cast<int>(room);
        uint8_t* dest = s->ring + static_cast<size_t>(at) * s->blockAlign;
        const int64_t wanted = static_cast<int64_t>(frames) * s->blockAlign;
        int64_t got = s->dataEnd < 0 ? ReadSoundDecoder(&s->decoder, dest, wanted) : 0;
        got -= got % s->blockAlign;
        if (got < wanted) {
            if (s->dataEnd < 0) s->dataEnd = s->written + got / s->blockAlign;
            std::memset(dest + got, 0, static_cast<size_t>(wanted - got));
        }
        s->written += frames;
    }
}

void RefillSoundWork(void* data) { RefillSound(static_cast<MovieSound*>(data)); }

// Puts the track at `milliseconds` with an emptied ring (under the handle lock, not playing).
void RestartSoundAt(MovieSound* s, int64_t milliseconds) {
    SeekSoundDecoder(&s->decoder, milliseconds * s->rate / 1000);
    LockSoundPlay();
    s->play.frame = 0;
    s->play.fraction = 0;
    UnlockSoundPlay();
    s->played = s->written = s->lastMixerFrame = 0;
    s->dataEnd = -1;
    RefillSound(s);
}

void CloseSound(MovieSound* s) {
    if (s->active) {
        StopPlayingSoundBuffer(&s->play);
        RemoveSoundWork(&s->work);
        QV_FREE(s->ring);
        s->ring = nullptr;
        s->active = 0;
    }
    if (s->decoder.active) CloseSoundDecoder(&s->decoder);
    if (s->file) StreamClose(s->file);
    s->file = 0;
}

// Opens the file's Vorbis track as a streaming sound; a movie without one (or without the
// engine's own mixer, which is what plays the ring) plays silently by the system clock.
void OpenSound(MovieSound* s, const char16_t* path) {
    if (!IsSoundMixing()) return;
    s->file = StreamOpen(path);
    if (!s->file) return;
    if (OpenSoundDecoder(&s->decoder, &FileStreamOps, StreamHandleToData(s->file), DECODER_ONLY_VORBIS, 2) != 0) {
        CloseSound(s);
        return;
    }
    WAVEFORMATEX format{};
    GetSoundDecoderFormat(&s->decoder, &format);
    if ((format.nChannels != 1 && format.nChannels != 2) || format.nSamplesPerSec < 1000) {
        CloseSound(s);
        return;
    }
    s->blockAlign = format.nBlockAlign;
    s->rate = static_cast<int>(format.nSamplesPerSec);
    s->ringFrames = s->rate;   // one second
    s->ring = static_cast<uint8_t*>(QV_CALLOC(static_cast<size_t>(s->ringFrames) * s->blockAlign));
    if (!s->ring) {
        CloseSound(s);
        return;
    }
    s->play = {};
    s->play.data = s->ring;
    s->play.channels = format.nChannels;
    s->play.bits = 16;
    s->play.rate = s->rate;
    s->play.endFrame = s->ringFrames;
    s->play.loop = 1;
    s->play.volume = 1.0f;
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
        LockSoundHandles();
        StopPlayingSoundBuffer(&m->sound.play);
        RestartSoundAt(&m->sound, milliseconds);
        StartClockAt(m, milliseconds);
        if (m->playing) StartPlayingSoundBuffer(&m->sound.play);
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
    // Close the sound first: the mixer must not read a ring that is about to go.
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
        StartPlayingSoundBuffer(&m->sound.play);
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
    if (m->sound.active) StopPlayingSoundBuffer(&m->sound.play);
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
                if (m->sound.active) StopPlayingSoundBuffer(&m->sound.play);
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
