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
