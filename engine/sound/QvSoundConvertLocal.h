// Private to the sound decoder: the two methods behind the common open, read and seek.
#pragma once
#include "engine/sound/QvSoundConvert.h"

// Each returns 0 on success and -1 on failure, freeing whatever it had taken.
// Open: fills method, outFormat, bufferSize and totalBytes.
int OpenVorbisMethod(SoundDecoder* decoder);
int RefillVorbisMethod(SoundDecoder* decoder);
int SeekVorbisMethod(SoundDecoder* decoder, int64_t frame);
void CloseVorbisMethod(SoundDecoder* decoder);
int GetVorbisLoop(const SoundDecoder* decoder, int64_t* loopStart, int64_t* loopEnd);

int OpenMediaFoundationMethod(SoundDecoder* decoder);
int RefillMediaFoundationMethod(SoundDecoder* decoder);
int SeekMediaFoundationMethod(SoundDecoder* decoder, int64_t frame);
void CloseMediaFoundationMethod(SoundDecoder* decoder);
// Ends the media decoder's process-wide start (EndSoundDecoding).
void EndMediaFoundation();

// The method's state inside the record.
template <class State>
State* MethodState(SoundDecoder* decoder) {
    static_assert(sizeof(State) <= SOUND_DECODER_STATE_BYTES, "method state fits the record");
    return reinterpret_cast<State*>(decoder->methodState);
}
template <class State>
const State* MethodState(const SoundDecoder* decoder) {
    return reinterpret_cast<const State*>(decoder->methodState);
}
