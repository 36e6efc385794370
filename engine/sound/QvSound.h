// Sound output: the sound system brought up at engine start (WASAPI shared mode with the
// engine's own mixer and play thread, DirectSound when WASAPI cannot be opened) and taken down
// at engine end.
#pragma once

// Starts the sound system; 0, or -1 when it is already started or no output can be opened
// (everything started is released again first).
int StartSoundSystem();
// Releases everything the sound system holds; 0, or -1 when it was not started.
int EndSoundSystem();
// Mixes the next `frames` frames of every playing buffer into the device buffer: left samples
// at `left`, right samples at `right`, `stride` bytes from one frame to the next. Returns 0, or
// -1 when the engine does not mix (DirectSound output, or not started) or a pointer is null.
int MixOutput(void* left, void* right, int stride, int frames);

// The pump's sound step: the process thread's work when there is no such thread (a machine
// with one logical processor).
void RunSoundFrameWork();

// ============================================================================================
// streaming rings
// ============================================================================================
// A looping ring of 16-bit PCM that plays through the output the sound system opened: the
// engine's mixer, or a looping DirectSound secondary buffer when DirectSound mixes. Its owner
// writes sound behind the play position and reads the position to know what was played.
struct SoundStreamRing;

// A silent, stopped ring of `frames` frames of 1 or 2 channels at `rate`; null (logged when the
// output refuses it) when the sound system is not started or the values are out of range.
SoundStreamRing* CreateSoundStreamRing(int channels, int rate, int frames);
// Stops and frees the ring; null is ignored.
void ReleaseSoundStreamRing(SoundStreamRing* ring);
// The ring frame the output takes next, 0 ... frames - 1; -1 for null.
int GetSoundStreamRingFrame(SoundStreamRing* ring);
// Writes `count` frames of `pcm` (silence for null) at ring frame `at`, wrapping at the end;
// 0, or -1 for a null ring or values out of range.
int WriteSoundStreamRing(SoundStreamRing* ring, int at, const void* pcm, int count);
// Puts `count` frames a little ahead of the play position and moves the play position onto
// them, so that the output goes from the old sound straight to the new one with no gap.
// Returns the ring frame where they begin, or -1 for a null ring or a count that does not fit.
int RestartSoundStreamRing(SoundStreamRing* ring, const void* pcm, int count);
// Starts (1) or stops (0) playing, keeping the position; 0, or -1 for null.
int PlaySoundStreamRing(SoundStreamRing* ring, int playing);
