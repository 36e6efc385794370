// Private to the movie subsystem: the records behind a TheoraStream.
#pragma once
#include <ogg/ogg.h>
#include <theora/theoradec.h>

#include "engine/core/QvThread.h"
#include "engine/movie/QvTheora.h"

// One Ogg page of the Theora stream, as the index saw it.
struct TheoraPageEntry {
    int64_t offset;        // file offset of the page
    int32_t framesBefore;  // data frames completed before it
    int32_t keyFrame;      // 1 when a key frame's packet ends in it
    int32_t packets;       // data packets that end in it
    int32_t firstFrame;    // data frame of the first packet that comes out when reading starts here
};

// One decoded frame of the stock: the picture's Y plane and its chroma as U, V pairs.
struct TheoraFrameStock {
    int valid;
    int frame;             // data frame
    uint8_t* yPlane;
    uint8_t* uvPlane;
    int yWidth, yHeight, yStride;
    int uvWidth, uvHeight, uvStride;  // uvStride = 2 x uvWidth
    size_t yCapacity, uvCapacity;
};

enum TheoraThreadState { THEORA_CAUGHT_UP = 0, THEORA_DECODING = 1, THEORA_SEEKING = 2, THEORA_ENDED = 3, THEORA_PAUSED = 4 };

struct TheoraStream {
    TracedCriticalSection lock;
    int lockReady;
    StreamOps ops;
    void* data;

    // Ogg and Theora state (the decode thread's alone once the stream is open)
    ogg_sync_state sync;
    ogg_stream_state streamState;
    int streamStateReady;
    int serial;
    int64_t syncOffset;    // file offset of the next byte the sync state hands out
    th_info info;
    th_comment comment;
    th_dec_ctx* decoder;
    int headerCount;

    // picture: offset and size inside the coded frame, chroma subsampling (shifts)
    int pictureX, pictureY, pictureWidth, pictureHeight;
    int chromaShiftX, chromaShiftY;
    double framesPerSecond;

    // index
    TheoraPageEntry* pages;
    int pageCount, pageCapacity;
    uint8_t* keyframeFlags;
    int32_t* frameMap;
    int keyframeCapacity, frameMapCapacity;
    int dataFrameCount, displayFrameCount;

    // shared between the caller and the decode thread (under the lock)
    int wantedDisplayFrame, wantedDataFrame;
    int decodedDataFrame;  // the frame the decoder holds, -1 for none
    int stockSize;
    TheoraFrameStock* stock;
    BASEIMAGE image;
    int imageValid, planesUploaded, surfaceValid;
    int yGraph, uvGraph;
    int yGraphDeleted, uvGraphDeleted;   // set by the graph system when someone deletes them
    int noPlaneGraphs;
    int notNow;
    volatile int threadState;
    int pauseRequest, stopRequest, seekRequest, decodeEnabled, endOfData;
    int seekTarget;
    int endWantedFrame;    // the wanted frame when decoding last failed
    int idleSince;
    EngineThread thread;
    int threadStarted;
    HANDLE stockEvent;     // set by the thread: a frame was stocked or its state changed
    HANDLE requestEvent;   // set by the caller: a new wanted frame, seek, pause or stop
};

// Writes the stock entry as blue, green, red, 255 into the image (same size as the picture).
void ConvertTheoraFrame(const TheoraFrameStock* entry, int chromaShiftX, int chromaShiftY, int phaseX, int phaseY,
                        BASEIMAGE* image);

// The ways a 4:2:0 frame is converted; all give the same bytes as the image module's tables.
enum Theora420Path { THEORA_420_TABLES = 0, THEORA_420_SSE2 = 1, THEORA_420_AVX2 = 2 };
// Converts a 4:2:0 stock entry (picture on even coordinates) by the given path; returns 0, or
// -1 when this build or processor lacks the path or the entry and image do not fit.
int ConvertTheora420With(const TheoraFrameStock* entry, Theora420Path path, BASEIMAGE* image);
