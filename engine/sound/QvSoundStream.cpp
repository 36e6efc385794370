// Streaming rings: a looping buffer of 16-bit PCM that plays through whichever output the
// sound system opened (the engine's mixer under WASAPI, a looping secondary buffer of the
// DirectSound object otherwise), refilled behind the play position by its owner.
#include <cstring>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundLocal.h"

struct SoundStreamRing {
    int frames;
    int blockAlign;
    // the engine's mixer plays `data` through `play`
    uint8_t* data;
    SoundPlayBuffer play;
    // DirectSound plays its own secondary buffer
    IDirectSoundBuffer* buffer;
};

namespace {
// How far ahead of the play position a restart puts its sound: beyond what the output may be
// reading at that moment (the mixer takes a device period, DirectSound a callback's worth).
constexpr int kRestartLeadFrames = 4096;

bool Usable(const SoundStreamRing* ring) { return ring && (ring->data || ring->buffer); }

// Copies `count` frames (silence for null) into the engine's ring at `at`, wrapping; under the
// playing-buffer lock, so that the mixer sees whole writes.
void WriteMixerRing(SoundStreamRing* ring, int at, const uint8_t* pcm, int count) {
    const int first = count < ring->frames - at ? count : ring->frames - at;
    const size_t firstBytes = static_cast<size_t>(first) * ring->blockAlign;
    const size_t restBytes = static_cast<size_t>(count - first) * ring->blockAlign;
    uint8_t* dest = ring->data + static_cast<size_t>(at) * ring->blockAlign;
    if (pcm) {
        std::memcpy(dest, pcm, firstBytes);
        std::memcpy(ring->data, pcm + firstBytes, restBytes);
    } else {
        std::memset(dest, 0, firstBytes);
        std::memset(ring->data, 0, restBytes);
    }
}

// The same through the DirectSound buffer's circular lock; 0 or -1.
int WriteDirectSoundRing(SoundStreamRing* ring, int at, const uint8_t* pcm, int count) {
    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD bytes1 = 0, bytes2 = 0;
    const DWORD bytes = static_cast<DWORD>(count) * static_cast<DWORD>(ring->blockAlign);
    if (FAILED(ring->buffer->Lock(static_cast<DWORD>(at) * ring->blockAlign, bytes, &part1, &bytes1, &part2, &bytes2, 0)))
        return -1;
    if (pcm) {
        std::memcpy(part1, pcm, bytes1);
        if (part2) std::memcpy(part2, pcm + bytes1, bytes2);
    } else {
        std::memset(part1, 0, bytes1);
        if (part2) std::memset(part2, 0, bytes2);
    }
    ring->buffer->Unlock(part1, bytes1, part2, bytes2);
    return 0;
}
}  // namespace

SoundStreamRing* CreateSoundStreamRing(int channels, int rate, int frames) {
    SoundSystemState& s = g_SoundState;
    if (!s.initialised || (channels != 1 && channels != 2) || rate < 1000 || frames < 2 * kRestartLeadFrames)
        return nullptr;
    auto* ring = static_cast<SoundStreamRing*>(QV_CALLOC(sizeof(SoundStreamRing)));
    if (!ring) return nullptr;
    ring->frames = frames;
    ring->blockAlign = channels * 2;
    const size_t bytes = static_cast<size_t>(frames) * ring->blockAlign;
    if (s.softwareMixing) {
        ring->data = static_cast<uint8_t*>(QV_CALLOC(bytes));
        if (!ring->data) {
            QV_FREE(ring);
            return nullptr;
        }
        SoundPlayBuffer& play = ring->play;
        play.data = ring->data;
        play.channels = channels;
        play.bits = 16;
        play.rate = rate;
        play.endFrame = frames;
        play.loop = 1;
        play.volume = 1.0f;
        return ring;
    }
    WAVEFORMATEX format{WAVE_FORMAT_PCM, static_cast<WORD>(channels), static_cast<DWORD>(rate),
                        static_cast<DWORD>(rate) * ring->blockAlign, static_cast<WORD>(ring->blockAlign), 16, 0};
    DSBUFFERDESC description{};
    description.dwSize = sizeof(description);
    description.dwFlags = DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY | DSBCAPS_GLOBALFOCUS |
                          DSBCAPS_GETCURRENTPOSITION2;
    description.dwBufferBytes = static_cast<DWORD>(bytes);
    description.lpwfxFormat = &format;
    if (!s.directSound || FAILED(s.directSound->CreateSoundBuffer(&description, &ring->buffer, nullptr))) {
        LogText(u"ストリーム再生用のサウンドバッファの作成に失敗しました\n");
        QV_FREE(ring);
        return nullptr;
    }
    return ring;
}

void ReleaseSoundStreamRing(SoundStreamRing* ring) {
    if (!ring) return;
    PlaySoundStreamRing(ring, 0);
    if (ring->data) QV_FREE(ring->data);
    ReleaseCom(ring->buffer);
    QV_FREE(ring);
}

int GetSoundStreamRingFrame(SoundStreamRing* ring) {
    if (!Usable(ring)) return -1;
    if (ring->data) {
        QV_LOCK(&g_SoundState.playLock);
        const int64_t frame = ring->play.frame;
        QV_UNLOCK(&g_SoundState.playLock);
        return static_cast<int>(frame);
    }
    DWORD play = 0;
    if (FAILED(ring->buffer->GetCurrentPosition(&play, nullptr))) return -1;
    return static_cast<int>(play / static_cast<DWORD>(ring->blockAlign)) % ring->frames;
}

int WriteSoundStreamRing(SoundStreamRing* ring, int at, const void* pcm, int count) {
    if (!Usable(ring) || at < 0 || at >= ring->frames || count < 0 || count > ring->frames) return -1;
    if (count == 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(pcm);
    if (ring->buffer) return WriteDirectSoundRing(ring, at, bytes, count);
    QV_LOCK(&g_SoundState.playLock);
    WriteMixerRing(ring, at, bytes, count);
    QV_UNLOCK(&g_SoundState.playLock);
    return 0;
}

int RestartSoundStreamRing(SoundStreamRing* ring, const void* pcm, int count) {
    if (!Usable(ring) || count < 0 || count > ring->frames - 2 * kRestartLeadFrames) return -1;
    const auto* bytes = static_cast<const uint8_t*>(pcm);
    if (ring->data) {
        // One hold of the lock: the mixer goes from its last old frame to the first new one.
        QV_LOCK(&g_SoundState.playLock);
        const int at = static_cast<int>((ring->play.frame + kRestartLeadFrames) % ring->frames);
        WriteMixerRing(ring, at, bytes, count);
        ring->play.frame = at;
        ring->play.fraction = 0;
        QV_UNLOCK(&g_SoundState.playLock);
        return at;
    }
    // DirectSound plays on from its position while the new sound is written ahead of it, then
    // jumps there: the old sound runs until the new one starts.
    const int now = GetSoundStreamRingFrame(ring);
    if (now < 0) return -1;
    const int at = (now + kRestartLeadFrames) % ring->frames;
    if (WriteDirectSoundRing(ring, at, bytes, count) != 0 ||
        FAILED(ring->buffer->SetCurrentPosition(static_cast<DWORD>(at) * ring->blockAlign)))
        return -1;
    return at;
}

int PlaySoundStreamRing(SoundStreamRing* ring, int playing) {
    if (!Usable(ring)) return -1;
    if (ring->data) return playing ? StartPlayingSoundBuffer(&ring->play) : StopPlayingSoundBuffer(&ring->play);
    return SUCCEEDED(playing ? ring->buffer->Play(0, 0, DSBPLAY_LOOPING) : ring->buffer->Stop()) ? 0 : -1;
}
