// Sound data conversion: a SoundDecoder reads encoded sound through a StreamOps interface and
// hands out integer PCM on demand, with seeks by sample frame. Ogg Vorbis is decoded with
// libvorbisfile; anything else the platform's media decoder opens (WAV, MP3, AAC in MP4, FLAC,
// Opus...) through its source reader. Positions across this interface are in sample frames.
#pragma once
#include <cstdint>

#include "engine/file/QvFile.h"
#include "platform/audio/QvAudio.h"

enum DecodeMethod {
    DECODE_NONE = 0,
    DECODE_VORBIS = 1,
    DECODE_MEDIA_FOUNDATION = 5,
};

// Skip-mask bits of OpenSoundDecoder.
constexpr int DECODER_SKIP_VORBIS = 0x02;
constexpr int DECODER_SKIP_MEDIA_FOUNDATION = 0x40;
// The masks the movie layer passes: Ogg Vorbis only, the media decoder only.
constexpr int DECODER_ONLY_VORBIS = ~DECODER_SKIP_VORBIS;                   // -3
constexpr int DECODER_ONLY_MEDIA_FOUNDATION = ~DECODER_SKIP_MEDIA_FOUNDATION;  // -65

// The method's own state lives inside the record.
constexpr int SOUND_DECODER_STATE_BYTES = 1024;

// One open sound source. The caller owns the record and keeps it alive from OpenSoundDecoder
// to CloseSoundDecoder; a zero-filled record is closed.
struct SoundDecoder {
    int active;
    int endReached;             // a refill failed while bytes were still wanted; cleared by a seek
    int method;                 // DecodeMethod
    StreamOps stream;           // the source (never closed by the decoder)
    void* streamData;
    int64_t totalBytes;         // decoded length
    WAVEFORMATEX outFormat;     // integer PCM
    alignas(16) unsigned char methodState[SOUND_DECODER_STATE_BYTES];
    uint8_t* buffer;            // decoded bytes not yet handed out
    int64_t bufferSize;
    int64_t bufferValid;
    int64_t bufferRead;
    int64_t position;           // decoded-byte offset of the next byte handed out
    int vorbisBytesPerSample;   // 1 (unsigned) or 2 (signed)
};

// Engine start: loads the Audio Compression Manager; 0, or -1 when already initialised or the
// library or one of its functions is missing (logged).
int InitSoundDecoding();
// Engine end: unloads it; 0, or -1 when not initialised.
int EndSoundDecoding();

// Recognises the source (the stream is sought to 0 first) with the first method the skip mask
// allows that accepts it; 0, or -1 when none does, leaving the stream at 0 and the record closed.
// `vorbisBytesPerSample` is the Ogg Vorbis output width, 1 or 2 (anything else counts as 2).
int OpenSoundDecoder(SoundDecoder* decoder, const StreamOps* stream, void* streamData, int skipMask,
                     int vorbisBytesPerSample);
// Frees the method's state and the buffer; 0, or -1 when the record is not open.
int CloseSoundDecoder(SoundDecoder* decoder);
// Copies up to `bytes` decoded bytes to `dest`; returns how many. Fewer than asked means the
// end was reached: every later call returns 0 until a seek. 0 for a closed record or a null
// destination.
int64_t ReadSoundDecoder(SoundDecoder* decoder, void* dest, int64_t bytes);
// Moves the next byte handed out to sample frame `frame` (a target within 15 bytes of the
// current position is left alone; one past the end lands on the end); clears the end flag.
// 0, or -1 when the record is closed, the frame is negative or the method cannot seek.
int SeekSoundDecoder(SoundDecoder* decoder, int64_t frame);
// Reads up to `frames` frames into `dest` with at most two channels: sound of one or two
// channels as it is, 3 to 8 channels (WAVE order) down-mixed to stereo with the ITU
// coefficients (centre and surrounds at -3 dB, LFE left out), clipped to 16 bits. Returns the
// frames written; 0 for a closed record, a null destination or samples that are not 16-bit.
int64_t ReadSoundDecoderDownmixed(SoundDecoder* decoder, int16_t* dest, int64_t frames);
// The channels ReadSoundDecoderDownmixed hands out (1 or 2); -1 when the record is not open.
int GetSoundDecoderDownmixChannels(const SoundDecoder* decoder);
// The output format; 0, or -1 when the record is not open.
int GetSoundDecoderFormat(const SoundDecoder* decoder, WAVEFORMATEX* format);
// totalBytes, or -1 when the record is not open.
int64_t GetSoundDecoderSize(const SoundDecoder* decoder);
// The loop the source carries, in frames: 0 with both values, or -1 with both set to -1.
int GetSoundDecoderLoop(const SoundDecoder* decoder, int64_t* loopStart, int64_t* loopEnd);
// Decodes everything from frame 0 into a new tracked block (the caller frees it with QV_FREE);
// 0 with the format, block and bytes produced, or -1 (nothing allocated) when the record is not
// open, its size is unknown or memory runs out.
int DecodeWholeSound(SoundDecoder* decoder, WAVEFORMATEX* format, void** data, int64_t* bytes);
