// Ogg Theora streams: a movie file indexed once at opening, decoded ahead on a thread of its
// own into a small stock of YUV frames, and converted into a 32-bit image when a frame is due.
// The stream reads through the caller's StreamOps and never closes it.
#pragma once
#include <cstdint>

#include "engine/file/QvFile.h"
#include "engine/image/QvBaseImage.h"

struct TheoraStream;

// Stock size the movie layer opens with.
constexpr int kTheoraDefaultStock = 20;

// Recognises, indexes and starts decoding an Ogg Theora file read through `ops`/`data` (left
// open; it must outlive the stream). Returns the stream, or null: without a message when the
// data does not begin with "OggS", with a log line for a broken or hostile file or when memory
// runs out. `noPlaneGraphs` 1 never makes plane graphs; `notNow` defers platform surface work.
TheoraStream* OpenTheoraStream(const StreamOps* ops, void* data, int stockSize, int noPlaneGraphs, int mode,
                               int notNow);
// Stops the decode thread and frees everything; null is ignored. Returns 0.
int CloseTheoraStream(TheoraStream* stream);
// The movie's facts; 0, or -1 for a null stream (nothing written). Any out pointer may be null.
int GetTheoraStreamInfo(TheoraStream* stream, double* framesPerSecond, int* displayFrames, int* width, int* height);
// The display frame to be shown, -1 for a null stream.
int GetTheoraCurrentFrame(TheoraStream* stream);
// Shows display frame `frame` next (clamped to the movie); waits until the decode thread has
// taken the request. Seeking to the frame already wanted does nothing. 0, or -1 for null.
int SeekTheoraStream(TheoraStream* stream, int frame);
// Advances by `count` display frames (count > 0), wrapping past the last to the first.
// 0, or -1 for a null stream or a count below 1.
int StepTheoraStream(TheoraStream* stream, int count);
// The wanted frame as a 32-bit XRGB image (converted first when needed); null for a null
// stream. When decoding ended early the image keeps the last frame converted.
const BASEIMAGE* GetTheoraStreamImage(TheoraStream* stream);
// Brings the requested outputs up to the wanted frame (waiting for the decode thread): the
// 32-bit image, and the plane graphs (made on first use unless the stream was opened without
// them; main thread, graphics running). There is no platform surface here: `surface` is
// ignored. Returns 1 when the image changed, 0 when not, -1 for a null stream.
int UpdateTheoraOutputs(TheoraStream* stream, int image, int planes, int surface);
// The plane graphs: luma (one 8-bit channel) and interleaved chroma (two); -1 until made or
// after someone deleted them. 0, or -1 for a null stream.
int GetTheoraPlaneGraphs(TheoraStream* stream, int* yGraph, int* uvGraph);
