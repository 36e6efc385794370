// The sound decoder's common half (open, read, seek, whole conversion) and the Ogg Vorbis
// method over libvorbisfile, which reads through the caller's StreamOps.
#include <vorbis/vorbisfile.h>

#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/sound/QvSoundConvertLocal.h"

namespace {

// Seeks closer than this many bytes are not worth restarting the decoder for.
constexpr int64_t kSeekTolerance = 15;

// Gate for the calls that need an open record: a null pointer and a zero-filled or closed record
// are refused alike.
bool IsOpen(const SoundDecoder* decoder) { return decoder && decoder->active; }

void FreeBuffer(SoundDecoder* decoder) {
    if (decoder->buffer) QV_FREE(decoder->buffer);
    decoder->buffer = nullptr;
}

// ============================================================================================
// Ogg Vorbis: libvorbisfile callbacks over the StreamOps
// ============================================================================================
struct VorbisState {
    OggVorbis_File file;
    int bytesPerSample;
    int64_t loopStart;   // frames, -1 when absent
    int64_t loopEnd;
    int opened;
    int broken;          // a seek gave up on damaged data: the sound counts as ended
    int64_t streamBytes; // length of the source
    int64_t ioLeft;      // bytes the current library call may still read (seeks count too)
    int pagesChecked;    // the source's pages were looked over for damage (at the first seek)
    int pagesDamaged;    // ... and some were damaged: seeks read forward from the start
};

constexpr int kVorbisRefillBytes = 4096;
// Holes (lost pages) in a row after which the data counts as ended.
constexpr int kMaxVorbisHoles = 64;
// What one library call may read: the whole source a few times over (a seek bisects and then
// decodes forward) plus some slack. Damaged page positions can send libvorbisfile's seek
// bisection round in circles forever; once this runs out the callbacks report errors, which
// ends any of its loops.
constexpr int64_t kVorbisIoPasses = 4;
constexpr int64_t kVorbisIoSlack = 1 << 20;
constexpr int64_t kVorbisSeekCost = 4096;

VorbisState* StateOf(void* source) {
    return MethodState<VorbisState>(static_cast<SoundDecoder*>(source));
}

// Gives the next library call its reading allowance.
void StartVorbisCall(VorbisState* state) {
    state->ioLeft = (state->streamBytes > 0 ? state->streamBytes : 0) * kVorbisIoPasses + kVorbisIoSlack;
}

size_t VorbisRead(void* dest, size_t size, size_t count, void* source) {
    auto* decoder = static_cast<SoundDecoder*>(source);
    VorbisState* state = StateOf(source);
    if (state->ioLeft <= 0 || size == 0) return 0;
    size_t read = decoder->stream.read(dest, size, count, decoder->streamData);
    // A stream reports a bad handle as a huge count; never let that pass as data.
    if (read > count) return 0;
    state->ioLeft -= static_cast<int64_t>(read * size);
    return read;
}

int VorbisSeek(void* source, ogg_int64_t offset, int whence) {
    auto* decoder = static_cast<SoundDecoder*>(source);
    VorbisState* state = StateOf(source);
    if (state->ioLeft <= 0) return -1;
    state->ioLeft -= kVorbisSeekCost;
    // Nothing lies beyond the end: a damaged stream makes libvorbisfile bisect from offsets near
    // 2^63 down in 64 KiB steps, which the refusal ends at once.
    if (state->streamBytes >= 0) {
        int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_END ? state->streamBytes : decoder->stream.tell(decoder->streamData);
        if (base < 0 || offset > state->streamBytes - base || offset < -base) return -1;
    }
    return decoder->stream.seek(decoder->streamData, offset, whence) == 0 ? 0 : -1;
}

// Whether the source's Ogg pages show damage: bytes that are no page (a failed checksum) or a
// page missing from a logical stream's sequence. On such data libvorbisfile's seek bisection
// can leave libogg's stream state inconsistent (a later page copy with a negative length), so
// those sources seek by decoding forward instead. The stream position is kept.
bool HasDamagedOggPages(SoundDecoder* decoder) {
    constexpr int kTrackedStreams = 16;
    constexpr long kChunk = 4096;
    const int64_t resume = decoder->stream.tell(decoder->streamData);
    if (resume < 0 || decoder->stream.seek(decoder->streamData, 0, STREAM_SEEK_SET) != 0) return true;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    int serials[kTrackedStreams];
    long nextPage[kTrackedStreams];
    int streams = 0;
    bool damaged = false;
    while (!damaged) {
        char* buffer = ogg_sync_buffer(&sync, kChunk);
        if (!buffer) {
            damaged = true;
            break;
        }
        const size_t got = decoder->stream.read(buffer, 1, kChunk, decoder->streamData);
        if (got == 0 || got > static_cast<size_t>(kChunk)) break;
        ogg_sync_wrote(&sync, static_cast<long>(got));
        ogg_page page;
        for (int found; !damaged && (found = ogg_sync_pageseek(&sync, &page)) != 0;) {
            if (found < 0) {
                damaged = true;
                break;
            }
            const int serial = ogg_page_serialno(&page);
            int k = 0;
            while (k < streams && serials[k] != serial) ++k;
            if (k == streams) {
                if (streams == kTrackedStreams) {
                    damaged = true;
                    break;
                }
                serials[streams] = serial;
                nextPage[streams++] = ogg_page_pageno(&page);
            }
            if (ogg_page_pageno(&page) != nextPage[k]) damaged = true;
            nextPage[k] = ogg_page_pageno(&page) + 1;
        }
    }
    ogg_sync_clear(&sync);
    if (decoder->stream.seek(decoder->streamData, resume, STREAM_SEEK_SET) != 0) damaged = true;
    return damaged;
}

// The source's length, the stream left at 0; -1 when it cannot be measured.
int64_t MeasureStream(SoundDecoder* decoder) {
    if (decoder->stream.seek(decoder->streamData, 0, STREAM_SEEK_END) != 0) return -1;
    int64_t length = decoder->stream.tell(decoder->streamData);
    decoder->stream.seek(decoder->streamData, 0, STREAM_SEEK_SET);
    return length;
}

// ov_clear calls this. Leaving the stream open lets OpenSoundDecoder rewind it and try the next
// method when the Vorbis headers are refused.
int VorbisClose(void*) { return 0; }  // the stream belongs to the caller

long VorbisTell(void* source) {
    auto* decoder = static_cast<SoundDecoder*>(source);
    return static_cast<long>(decoder->stream.tell(decoder->streamData));
}

// The number after `key` in a comment of `length` bytes, or -2 when the comment is not that key.
int64_t LoopTagValue(const char* comment, int length, const char* key) {
    int keyLength = static_cast<int>(std::strlen(key));
    // "LOOPSTART=44100" has 15 bytes and its key 10, so 5 digits remain. A key with nothing after
    // it counts as no match.
    if (length <= keyLength || std::memcmp(comment, key, static_cast<size_t>(keyLength)) != 0) return -2;
    char number[64];
    // Comments come with a length and the parser needs a terminator, so the value is copied, cut
    // at 63 characters to leave room for the zero.
    int digits = length - keyLength < 63 ? length - keyLength : 63;
    std::memcpy(number, comment + keyLength, static_cast<size_t>(digits));
    number[digits] = '\0';
    return StringToInt64(CHARCODE_ASCII, number);
}

// Turns the two tags into a start and an end in frames: LOOPSTART=1000 with LOOPLENGTH=5000 gives
// 1000 to 6000. When a tag occurs twice, the last one counts.
void ReadLoopTags(VorbisState* state, int64_t totalFrames) {
    int64_t loopStart = -1, loopLength = -1;
    vorbis_comment* comments = ov_comment(&state->file, -1);
    for (int i = 0; comments && i < comments->comments; ++i) {
        const char* text = comments->user_comments[i];
        int length = comments->comment_lengths[i];
        if (!text || length <= 0) continue;
        int64_t value = LoopTagValue(text, length, "LOOPSTART=");
        if (value != -2) loopStart = value;
        value = LoopTagValue(text, length, "LOOPLENGTH=");
        if (value != -2) loopLength = value;
    }
    // Neither a usable start nor a usable length: -1 in both fields is what GetVorbisLoop reports
    // as no loop.
    if (loopStart < 0 && loopLength < 1) {
        state->loopStart = state->loopEnd = -1;
    } else if (loopStart < 0) {
        state->loopStart = 0;
        state->loopEnd = loopLength;
    } else if (loopLength >= 1) {
        state->loopStart = loopStart;
        state->loopEnd = loopStart + loopLength;
    } else {
        state->loopStart = loopStart;
        // A start alone loops to the end of the sound. When the total is unknown this is negative,
        // and GetVorbisLoop then reports no loop.
        state->loopEnd = totalFrames;
    }
}

// Vorbis orders 3 to 8 channels front left, centre, front right, the surrounds, LFE last; the
// rest of the engine (and every other decoder) uses WAVE order: front left, front right,
// centre, LFE, back, side. kWaveFromVorbis[channels][i] is the Vorbis channel at WAVE place i.
constexpr uint8_t kWaveFromVorbis[9][8] = {
    {}, {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 5, 3, 4}, {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4}};

// Puts the whole frames among `bytes` into WAVE order in place.
void ReorderVorbisToWave(uint8_t* data, int64_t bytes, int channels, int bytesPerSample) {
    if (channels < 3 || channels > 8 || channels == 4) return;   // four channels agree already
    const uint8_t* map = kWaveFromVorbis[channels];
    const int frameBytes = channels * bytesPerSample;
    uint8_t frame[16];
    for (int64_t at = 0; at + frameBytes <= bytes; at += frameBytes) {
        std::memcpy(frame, data + at, static_cast<size_t>(frameBytes));
        for (int c = 0; c < channels; ++c)
            std::memcpy(data + at + c * bytesPerSample, frame + map[c] * bytesPerSample, static_cast<size_t>(bytesPerSample));
    }
}

}  // namespace

int OpenVorbisMethod(SoundDecoder* decoder) {
    VorbisState* state = MethodState<VorbisState>(decoder);
    std::memset(state, 0, sizeof(*state));
    state->streamBytes = MeasureStream(decoder);
    const ov_callbacks callbacks = {VorbisRead, VorbisSeek, VorbisClose, VorbisTell};
    StartVorbisCall(state);
    if (ov_open_callbacks(decoder, &state->file, nullptr, 0, callbacks) != 0) {
        // libvorbisfile has released what it took.
        std::memset(state, 0, sizeof(*state));
        return -1;
    }
    state->opened = 1;
    vorbis_info* info = ov_info(&state->file, -1);
    if (!info || info->channels < 1 || info->channels > 255 || info->rate < 1 || info->rate > 0x7FFFFFFF) {
        CloseVorbisMethod(decoder);
        return -1;
    }
    state->bytesPerSample = decoder->vorbisBytesPerSample;
    WAVEFORMATEX& format = decoder->outFormat;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(info->channels);
    format.nSamplesPerSec = static_cast<DWORD>(info->rate);
    format.wBitsPerSample = static_cast<WORD>(state->bytesPerSample * 8);
    format.nBlockAlign = static_cast<WORD>(format.nChannels * state->bytesPerSample);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    format.cbSize = 0;
    decoder->method = DECODE_VORBIS;
    decoder->bufferSize = kVorbisRefillBytes;
    int64_t totalFrames = ov_pcm_total(&state->file, -1);  // OV_EINVAL (-131) when it cannot be measured
    decoder->totalBytes = totalFrames * format.nBlockAlign;
    ReadLoopTags(state, totalFrames);
    return 0;
}

int RefillVorbisMethod(SoundDecoder* decoder) {
    VorbisState* state = MethodState<VorbisState>(decoder);
    if (state->broken) return -1;
    int isSigned = state->bytesPerSample == 2 ? 1 : 0;
    for (int holes = 0; holes < kMaxVorbisHoles; ++holes) {
        int section = 0;
        StartVorbisCall(state);
        long read = ov_read(&state->file, reinterpret_cast<char*>(decoder->buffer), static_cast<int>(decoder->bufferSize),
                            0, state->bytesPerSample, isSigned, &section);
        if (read == OV_HOLE) continue;  // a gap in the data: decoding goes on after it
        if (read <= 0) return -1;
        ReorderVorbisToWave(decoder->buffer, read, decoder->outFormat.nChannels, state->bytesPerSample);
        decoder->bufferValid = read;
        return 0;
    }
    return -1;
}

namespace {
// Seeks a source with damaged pages: opens it again and decodes forward to `frame`, so that only
// libvorbisfile's reading paths see the damage. A target past the end lands on the end.
int SeekVorbisByDecoding(SoundDecoder* decoder, int64_t frame) {
    CloseVorbisMethod(decoder);
    const int opened = decoder->stream.seek(decoder->streamData, 0, STREAM_SEEK_SET) == 0 ? OpenVorbisMethod(decoder) : -1;
    VorbisState* state = MethodState<VorbisState>(decoder);
    state->pagesChecked = state->pagesDamaged = 1;
    decoder->bufferValid = decoder->bufferRead = 0;
    decoder->position = 0;
    if (opened != 0) {
        state->broken = 1;   // nothing more is read: the sound ends here
        LogText(u"Ogg Vorbis のシークに失敗しました\n");
        return -1;
    }
    const int64_t target = frame * decoder->outFormat.nBlockAlign;
    while (decoder->position < target && RefillVorbisMethod(decoder) == 0) {
        const int64_t skip = target - decoder->position < decoder->bufferValid ? target - decoder->position : decoder->bufferValid;
        decoder->bufferRead = skip;
        decoder->bufferValid -= skip;
        decoder->position += skip;
    }
    return 0;
}
}  // namespace

int SeekVorbisMethod(SoundDecoder* decoder, int64_t frame) {
    VorbisState* state = MethodState<VorbisState>(decoder);
    if (!state->opened) return -1;
    if (!state->pagesChecked) {
        state->pagesChecked = 1;
        state->pagesDamaged = HasDamagedOggPages(decoder) ? 1 : 0;
    }
    if (state->pagesDamaged) return SeekVorbisByDecoding(decoder, frame);
    // A target past the end lands on the end, where the next read finds nothing.
    int64_t totalFrames = ov_pcm_total(&state->file, -1);
    if (totalFrames >= 0 && frame > totalFrames) frame = totalFrames;
    StartVorbisCall(state);
    if (ov_pcm_seek(&state->file, frame) != 0) {
        // The library's position is unknown now: nothing more is read until the next seek
        // succeeds, so the sound ends here instead of playing from somewhere else.
        state->broken = 1;
        LogText(u"Ogg Vorbis のシークに失敗しました\n");
        return -1;
    }
    state->broken = 0;
    decoder->bufferValid = decoder->bufferRead = 0;
    decoder->position = frame * decoder->outFormat.nBlockAlign;
    return 0;
}

void CloseVorbisMethod(SoundDecoder* decoder) {
    VorbisState* state = MethodState<VorbisState>(decoder);
    if (state->opened) ov_clear(&state->file);
    state->opened = 0;
}

int GetVorbisLoop(const SoundDecoder* decoder, int64_t* loopStart, int64_t* loopEnd) {
    const VorbisState* state = MethodState<VorbisState>(decoder);
    *loopStart = state->loopStart;
    *loopEnd = state->loopEnd;
    return state->loopStart >= 0 && state->loopEnd >= 0 ? 0 : -1;
}

// ============================================================================================
// the common half
// ============================================================================================
int OpenSoundDecoder(SoundDecoder* decoder, const StreamOps* stream, void* streamData, int skipMask,
                     int vorbisBytesPerSample) {
    if (!decoder || !stream || !stream->read || !stream->seek || !stream->tell) return -1;
    // Wipes the record without looking at it, so it must not be open: its buffer and method state
    // would be lost.
    std::memset(decoder, 0, sizeof(*decoder));
    // The function table is copied, but streamData is only pointed at and has to outlive the
    // decoder.
    decoder->stream = *stream;
    decoder->streamData = streamData;
    decoder->vorbisBytesPerSample = vorbisBytesPerSample == 1 ? 1 : 2;
    decoder->stream.seek(streamData, 0, STREAM_SEEK_SET);

    int opened = -1;
    if (!(skipMask & DECODER_SKIP_VORBIS)) {
        opened = OpenVorbisMethod(decoder);
        // The failed attempt has moved the stream, so the next method, or the caller, gets it back
        // at 0.
        if (opened != 0) decoder->stream.seek(streamData, 0, STREAM_SEEK_SET);
    }
    if (opened != 0 && !(skipMask & DECODER_SKIP_MEDIA_FOUNDATION)) {
        opened = OpenMediaFoundationMethod(decoder);
        if (opened != 0) decoder->stream.seek(streamData, 0, STREAM_SEEK_SET);
    }
    if (opened != 0) {
        decoder->method = DECODE_NONE;
        return -1;
    }

    decoder->endReached = 0;
    // Allocated after the method has opened, because the method chooses bufferSize.
    decoder->buffer = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(decoder->bufferSize)));
    if (!decoder->buffer) {
        decoder->active = 1;  // so that the close below releases the method
        CloseSoundDecoder(decoder);
        return -1;
    }
    decoder->bufferValid = decoder->bufferRead = decoder->position = 0;
    decoder->active = 1;
    return 0;
}

int CloseSoundDecoder(SoundDecoder* decoder) {
    if (!IsOpen(decoder)) return -1;
    // The method field picks the cleanup, so it is reset only afterwards.
    if (decoder->method == DECODE_VORBIS) CloseVorbisMethod(decoder);
    else if (decoder->method == DECODE_MEDIA_FOUNDATION) CloseMediaFoundationMethod(decoder);
    FreeBuffer(decoder);
    decoder->active = 0;
    decoder->method = DECODE_NONE;
    return 0;
}

// Each pass hands out what is buffered or what is still wanted, whichever is less. A request for
// 5000 bytes with full 4096-byte refills copies 4096, then 904, and leaves 3192 for the next call.
int64_t ReadSoundDecoder(SoundDecoder* decoder, void* dest, int64_t bytes) {
    if (!IsOpen(decoder) || decoder->endReached || bytes <= 0 || !dest) return 0;
    auto* out = static_cast<uint8_t*>(dest);
    int64_t delivered = 0;
    while (delivered < bytes) {
        if (decoder->bufferValid == 0) {
            // Refills fill the buffer from its start but set only bufferValid, so the read offset
            // is reset here.
            decoder->bufferRead = 0;
            int refilled = decoder->method == DECODE_VORBIS ? RefillVorbisMethod(decoder)
                                                            : RefillMediaFoundationMethod(decoder);
            if (refilled != 0) break;
        }
        int64_t take = bytes - delivered < decoder->bufferValid ? bytes - delivered : decoder->bufferValid;
        std::memcpy(out + delivered, decoder->buffer + decoder->bufferRead, static_cast<size_t>(take));
        decoder->bufferRead += take;
        decoder->bufferValid -= take;
        // Counts bytes handed out, not bytes decoded; the seek distance and the media decoder's
        // restart both rely on that.
        decoder->position += take;
        delivered += take;
    }
    // A failed refill and the true end look the same here; the flag stops further refills until a
    // seek.
    if (delivered < bytes) decoder->endReached = 1;
    return delivered;
}

namespace {
// Seeks without the tolerance check, for callers that need the exact frame.
int SeekByMethod(SoundDecoder* decoder, int64_t frame) {
    decoder->endReached = 0;
    return decoder->method == DECODE_VORBIS ? SeekVorbisMethod(decoder, frame)
                                            : SeekMediaFoundationMethod(decoder, frame);
}
}  // namespace

int SeekSoundDecoder(SoundDecoder* decoder, int64_t frame) {
    if (!IsOpen(decoder) || frame < 0) return -1;
    // Cleared even when the target is close enough to stay put, so that the next read tries a
    // refill again.
    decoder->endReached = 0;
    int64_t target = frame * decoder->outFormat.nBlockAlign;
    int64_t distance = target > decoder->position ? target - decoder->position : decoder->position - target;
    // With 4-byte frames a move of 3 frames (12 bytes) is ignored and one of 4 frames (16 bytes)
    // is carried out.
    if (distance <= kSeekTolerance) return 0;
    return SeekByMethod(decoder, frame);
}

// ============================================================================================
// down-mix to stereo
// ============================================================================================
namespace {
constexpr float kMinus3dB = 0.70710678f;
// Left and right gains of each channel in the WAVE layouts of 3 to 8 channels: 3.0, quad, 5.0,
// 5.1, 6.1 (back centre to both sides) and 7.1.
struct DownmixGains {
    float left[8], right[8];
};
constexpr float h = kMinus3dB;   // short, for the table below
constexpr DownmixGains kDownmix[9] = {
    {}, {}, {},
    {{1, 0, h}, {0, 1, h}},                                  // FL FR FC
    {{1, 0, h, 0}, {0, 1, 0, h}},                            // FL FR BL BR
    {{1, 0, h, h, 0}, {0, 1, h, 0, h}},                      // FL FR FC BL BR
    {{1, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h}},                // FL FR FC LFE BL BR
    {{1, 0, h, 0, h, h, 0}, {0, 1, h, 0, h, 0, h}},          // FL FR FC LFE BC SL SR
    {{1, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h}},    // FL FR FC LFE BL BR SL SR
};
constexpr int kDownmixChunkFrames = 1024;

int16_t ClipTo16(float value) {
    return static_cast<int16_t>(value > 32767.0f ? 32767 : value < -32768.0f ? -32768 : static_cast<int>(value));
}
}  // namespace

int GetSoundDecoderDownmixChannels(const SoundDecoder* decoder) {
    if (!IsOpen(decoder)) return -1;
    return decoder->outFormat.nChannels >= 2 ? 2 : 1;
}

int64_t ReadSoundDecoderDownmixed(SoundDecoder* decoder, int16_t* dest, int64_t frames) {
    if (!IsOpen(decoder) || !dest || frames <= 0 || decoder->outFormat.wBitsPerSample != 16) return 0;
    const int channels = decoder->outFormat.nChannels;
    if (channels <= 2) return ReadSoundDecoder(decoder, dest, frames * channels * 2) / (channels * 2);
    if (channels > 8) return 0;
    const DownmixGains& gains = kDownmix[channels];
    int16_t source[kDownmixChunkFrames * 8];
    int64_t done = 0;
    while (done < frames) {
        const int64_t want = frames - done < kDownmixChunkFrames ? frames - done : kDownmixChunkFrames;
        const int64_t got = ReadSoundDecoder(decoder, source, want * channels * 2) / (channels * 2);
        for (int64_t f = 0; f < got; ++f) {
            const int16_t* in = source + f * channels;
            float left = 0, right = 0;
            for (int c = 0; c < channels; ++c) {
                left += gains.left[c] * in[c];
                right += gains.right[c] * in[c];
            }
            dest[(done + f) * 2] = ClipTo16(left);
            dest[(done + f) * 2 + 1] = ClipTo16(right);
        }
        done += got;
        if (got < want) break;
    }
    return done;
}

int GetSoundDecoderFormat(const SoundDecoder* decoder, WAVEFORMATEX* format) {
    if (!IsOpen(decoder) || !format) return -1;
    *format = decoder->outFormat;
    return 0;
}

int64_t GetSoundDecoderSize(const SoundDecoder* decoder) { return IsOpen(decoder) ? decoder->totalBytes : -1; }

// Either output pointer may be null. Only the Vorbis method supplies a loop; a source opened by
// the other one gets -1.
int GetSoundDecoderLoop(const SoundDecoder* decoder, int64_t* loopStart, int64_t* loopEnd) {
    int64_t start = -1, end = -1;
    int result = -1;
    if (IsOpen(decoder) && decoder->method == DECODE_VORBIS) result = GetVorbisLoop(decoder, &start, &end);
    if (result != 0) start = end = -1;
    if (loopStart) *loopStart = start;
    if (loopEnd) *loopEnd = end;
    return result;
}

int DecodeWholeSound(SoundDecoder* decoder, WAVEFORMATEX* format, void** data, int64_t* bytes) {
    if (!IsOpen(decoder) || !data) return -1;
    *data = nullptr;
    if (decoder->totalBytes < 0) {
        LogText(u"サウンドデータのサイズが不明なため変換できません\n");
        return -1;
    }
    auto* block = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(decoder->totalBytes)));
    if (!block) return -1;
    // From the very first byte: the seek tolerance must not leave a few bytes out.
    if (decoder->position != 0 && SeekByMethod(decoder, 0) != 0) {
        QV_FREE(block);
        return -1;
    }
    // Needed when the seek was skipped because position is 0: an earlier read that found nothing
    // may have set the flag.
    decoder->endReached = 0;
    // Decoding can end before totalBytes; the block keeps its full size and `bytes` tells how much
    // of it is filled.
    int64_t produced = ReadSoundDecoder(decoder, block, decoder->totalBytes);
    if (format) *format = decoder->outFormat;
    *data = block;
    if (bytes) *bytes = produced;
    return 0;
}
