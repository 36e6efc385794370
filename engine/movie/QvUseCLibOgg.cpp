// Ogg Theora streams: opening and indexing, the decode thread and its stock of frames, seeking
// and stepping, the image output and closing. libtheora decodes, libogg splits the pages.
#include <cstdlib>
#include <cstring>

#include "engine/core/QvClock.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvGraphicsEngine.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/movie/QvTheoraLocal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr int kReadPiece = 4096;
constexpr int kTableStep = 1000;
// Frames larger than this are refused before the decoder allocates for them.
constexpr int kMaxFrameSide = 8192;
constexpr int64_t kMaxFramePixels = 8192LL * 4352;
// A granule position further ahead than this, or beyond the last display frame we map, is
// taken as damage, not as a gap (six days at 30 frames per second).
constexpr int64_t kMaxGranuleJump = 1 << 16;
constexpr int64_t kMaxDisplayFrames = 1 << 24;

// ============================================================================================
// reading pages and packets
// ============================================================================================
// Feeds up to one piece of the file into the sync state; returns the bytes read.
size_t ReadPiece(TheoraStream* s) {
    char* buffer = ogg_sync_buffer(&s->sync, kReadPiece);
    if (!buffer) return 0;
    size_t got = s->ops.read(buffer, 1, kReadPiece, s->data);
    if (got == STREAM_READ_ERROR || got > static_cast<size_t>(kReadPiece)) got = 0;
    ogg_sync_wrote(&s->sync, static_cast<long>(got));
    return got;
}

// The next whole page and its file offset; 0 at the end of the file.
int NextPage(TheoraStream* s, ogg_page* page, int64_t* offset) {
    for (;;) {
        long result = ogg_sync_pageseek(&s->sync, page);
        if (result > 0) {
            if (offset) *offset = s->syncOffset;
            s->syncOffset += result;
            return 1;
        }
        if (result < 0) {
            s->syncOffset -= result;   // bytes skipped while looking for a page
            continue;
        }
        if (ReadPiece(s) == 0) return 0;
    }
}

bool IsHeaderPacket(const ogg_packet& packet) { return packet.bytes > 0 && (packet.packet[0] & 0x80); }

// The next video data packet of the Theora stream; 0 at the end of the file. Header packets
// and holes left by lost pages are passed over.
int NextDataPacket(TheoraStream* s, ogg_packet* packet) {
    for (;;) {
        int result = ogg_stream_packetout(&s->streamState, packet);
        if (result > 0) {
            if (IsHeaderPacket(*packet)) continue;
            return 1;
        }
        if (result < 0) continue;
        ogg_page page;
        if (!NextPage(s, &page, nullptr)) return 0;
        if (ogg_page_serialno(&page) == s->serial) ogg_stream_pagein(&s->streamState, &page);
    }
}

// Forgets buffered pages and packets and moves the file to `offset`.
void RestartReading(TheoraStream* s, int64_t offset) {
    ogg_sync_reset(&s->sync);
    ogg_stream_reset(&s->streamState);
    s->ops.seek(s->data, offset, SEEK_SET);
    s->syncOffset = offset;
}

// ============================================================================================
// growing tables
// ============================================================================================
template <class T>
bool Grow(T*& table, int count, int* capacity, const char16_t* failure) {
    if (count < *capacity) return true;
    if (*capacity > (1 << 30) / static_cast<int>(sizeof(T)) - kTableStep) {
        LogText(failure);
        return false;
    }
    auto* grown = static_cast<T*>(QV_REALLOC(table, static_cast<size_t>(*capacity + kTableStep) * sizeof(T)));
    if (!grown) {
        LogText(failure);
        return false;
    }
    table = grown;
    *capacity += kTableStep;
    return true;
}

constexpr const char16_t* kPageTableFailure = u"Theora ページ情報格納用メモリの確保に失敗しました\n";
constexpr const char16_t* kKeyTableFailure = u"Theora キーフレーム情報格納用メモリの確保に失敗しました\n";
constexpr const char16_t* kFrameMapFailure =
    u"Theora タイムフレームとデータフレーム対応情報格納用メモリの確保に失敗しました\n";

// ============================================================================================
// opening: headers and index
// ============================================================================================
// Whether the stream's facts can be shown: a picture inside a frame of a size we are willing
// to allocate, a frame rate, a pixel layout we convert. Logs what is wrong.
bool HeaderValuesUsable(const th_info& i) {
    if (i.frame_width == 0 || i.frame_height == 0 || i.frame_width > kMaxFrameSide || i.frame_height > kMaxFrameSide ||
        static_cast<int64_t>(i.frame_width) * i.frame_height > kMaxFramePixels || i.pic_width == 0 ||
        i.pic_height == 0 || i.pic_x + static_cast<uint64_t>(i.pic_width) > i.frame_width ||
        i.pic_y + static_cast<uint64_t>(i.pic_height) > i.frame_height) {
        LogFormat(u"Theora の画像サイズが不正です  フレーム:%d x %d  画像:%d x %d (%d, %d)\n",
                  static_cast<int>(i.frame_width), static_cast<int>(i.frame_height), static_cast<int>(i.pic_width),
                  static_cast<int>(i.pic_height), static_cast<int>(i.pic_x), static_cast<int>(i.pic_y));
        return false;
    }
    if (i.fps_numerator == 0 || i.fps_denominator == 0) {
        LogText(u"Theora のフレームレートが不正です\n");
        return false;
    }
    if (i.pixel_fmt != TH_PF_420 && i.pixel_fmt != TH_PF_422 && i.pixel_fmt != TH_PF_444) {
        LogText(u"Theora のピクセルフォーマットに対応していません\n");
        return false;
    }
    return true;
}

// Finds the Theora stream among the first pages and takes its three headers. 0 or -1.
int ReadHeaders(TheoraStream* s) {
    th_setup_info* setup = nullptr;
    ogg_page page;
    ogg_packet packet;
    int inHeaderPages = 1;
    while (s->headerCount < 3) {
        if (s->headerCount > 0) {
            int result = ogg_stream_packetout(&s->streamState, &packet);
            if (result < 0) continue;
            if (result > 0) {
                if (th_decode_headerin(&s->info, &s->comment, &setup, &packet) <= 0) {
                    LogText(u"Theora ヘッダの読み込みに失敗しました\n");
                    break;
                }
                ++s->headerCount;
                continue;
            }
        }
        if (!NextPage(s, &page, nullptr)) {
            LogText(u"Theora ヘッダの途中でファイルが終わっています\n");
            break;
        }
        if (inHeaderPages && ogg_page_bos(&page)) {
            if (s->headerCount > 0) continue;   // another stream's first page: not ours
            ogg_stream_state candidate;
            ogg_stream_init(&candidate, ogg_page_serialno(&page));
            ogg_stream_pagein(&candidate, &page);
            if (ogg_stream_packetout(&candidate, &packet) == 1 &&
                th_decode_headerin(&s->info, &s->comment, &setup, &packet) > 0) {
                s->streamState = candidate;
                s->streamStateReady = 1;
                s->serial = ogg_page_serialno(&page);
                s->headerCount = 1;
            } else {
                ogg_stream_clear(&candidate);
            }
            continue;
        }
        inHeaderPages = 0;
        if (s->headerCount == 0) {
            // The first pages are over and none began a Theora stream.
            LogText(u"Theora ストリームが見つかりませんでした\n");
            break;
        }
        if (ogg_page_serialno(&page) == s->serial) ogg_stream_pagein(&s->streamState, &page);
    }
    if (s->headerCount == 3 && HeaderValuesUsable(s->info)) s->decoder = th_decode_alloc(&s->info, setup);
    th_setup_free(setup);
    if (s->headerCount != 3) return -1;
    if (!s->decoder) {
        LogText(u"Theora デコーダーの作成に失敗しました\n");
        return -1;
    }
    return 0;
}

// One data packet found by the index: its key-frame flag and the display frames it shows.
int IndexPacket(TheoraStream* s, const ogg_packet& packet, TheoraPageEntry* page) {
    if (!Grow(s->keyframeFlags, s->dataFrameCount, &s->keyframeCapacity, kKeyTableFailure)) return -1;
    const int key = th_packet_iskeyframe(const_cast<ogg_packet*>(&packet)) == 1;
    s->keyframeFlags[s->dataFrameCount] = static_cast<uint8_t>(key);
    ++page->packets;
    if (key) page->keyFrame = 1;
    int64_t shown = s->displayFrameCount;
    if (packet.granulepos >= 0) {
        int64_t byGranule = th_granule_frame(s->decoder, packet.granulepos);
        // A frame behind the ones already mapped or a jump far ahead is damage: take the next.
        if (byGranule > shown && byGranule - shown < kMaxGranuleJump && byGranule < kMaxDisplayFrames)
            shown = byGranule;
    }
    for (int64_t f = s->displayFrameCount; f <= shown; ++f) {
        if (!Grow(s->frameMap, s->displayFrameCount, &s->frameMapCapacity, kFrameMapFailure)) return -1;
        s->frameMap[s->displayFrameCount++] = s->dataFrameCount;
    }
    ++s->dataFrameCount;
    return 0;
}

// Reads the whole file once: pages with the frames before them, key frames, display frames.
int BuildIndex(TheoraStream* s) {
    RestartReading(s, 0);
    ogg_page page;
    ogg_packet packet;
    int64_t offset = 0;
    int pendingFrom = -1;   // first of the pages that began inside a packet still unfinished
    while (NextPage(s, &page, &offset)) {
        if (ogg_page_serialno(&page) != s->serial) continue;
        if (!Grow(s->pages, s->pageCount, &s->pageCapacity, kPageTableFailure)) return -1;
        const int index = s->pageCount++;
        s->pages[index] = {offset, s->dataFrameCount, 0, 0, s->dataFrameCount};
        if (ogg_page_continued(&page) && pendingFrom < 0) pendingFrom = index;
        ogg_stream_pagein(&s->streamState, &page);
        for (;;) {
            int result = ogg_stream_packetout(&s->streamState, &packet);
            if (result == 0) break;
            if (result < 0) continue;
            const bool data = !IsHeaderPacket(packet);
            if (pendingFrom >= 0) {
                // Reading from these pages drops this packet's first part: the first packet
                // that comes out is the one after it.
                for (int p = pendingFrom; p <= index; ++p)
                    s->pages[p].firstFrame = s->pages[p].framesBefore + (data ? 1 : 0);
                pendingFrom = -1;
            }
            if (data && IndexPacket(s, packet, &s->pages[index]) != 0) return -1;
        }
    }
    if (s->dataFrameCount == 0) {
        LogText(u"Theora ムービーにフレームがありません\n");
        return -1;
    }
    return 0;
}

// ============================================================================================
// decode thread
// ============================================================================================
// Decodes `count` data frames forward from the one the decoder holds, feeding the decoder only
// from the earlier of the last two key frames among them. Returns the last frame's key flag,
// or -1 when the file ran out.
int DecodeForward(TheoraStream* s, int* decoded, int count) {
    const int first = *decoded + 1, last = *decoded + count;
    int feedFrom = first, keysSeen = 0;
    for (int f = last; f >= first && keysSeen < 2; --f)
        if (s->keyframeFlags[f]) {
            ++keysSeen;
            if (keysSeen == 2) feedFrom = f;
        }
    int key = 0;
    ogg_packet packet;
    for (int f = first; f <= last; ++f) {
        if (!NextDataPacket(s, &packet)) return -1;
        if (f >= feedFrom) th_decode_packetin(s->decoder, &packet, nullptr);
        key = s->keyframeFlags[f];
        *decoded = f;
    }
    return key;
}

// Moves the decoder to hold data frame `target`, reading from the last page before its key
// frame. 0, or -1 when the file ran out.
int SeekDecoder(TheoraStream* s, int* decoded, int target) {
    int key = target;
    while (key > 0 && !s->keyframeFlags[key]) --key;
    int page = s->pageCount - 1;
    while (page > 0 && s->pages[page].firstFrame > key) --page;
    RestartReading(s, s->pages[page].offset);
    *decoded = s->pages[page].firstFrame - 1;
    if (target <= *decoded) return -1;
    return DecodeForward(s, decoded, target - *decoded) < 0 ? -1 : 0;
}

// Writes U and V bytes of the same position side by side.
void InterleaveChroma(const uint8_t* u, const uint8_t* v, int count, uint8_t* uv) {
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= count; x += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
    }
#endif
    for (; x < count; ++x) {
        uv[2 * x] = u[x];
        uv[2 * x + 1] = v[x];
    }
}

// Copies the decoder's picture into a stock entry (planes grown when the size changed);
// false when the decoder has no picture that holds ours.
bool TakeDecodedFrame(TheoraStream* s, TheoraFrameStock* entry) {
    th_ycbcr_buffer buffer;
    if (th_decode_ycbcr_out(s->decoder, buffer) != 0) return false;
    const int w = s->pictureWidth, h = s->pictureHeight;
    const int cx0 = s->pictureX >> s->chromaShiftX, cy0 = s->pictureY >> s->chromaShiftY;
    const int cw = ((s->pictureX + w - 1) >> s->chromaShiftX) - cx0 + 1;
    const int ch = ((s->pictureY + h - 1) >> s->chromaShiftY) - cy0 + 1;
    if (buffer[0].width < s->pictureX + w || buffer[0].height < s->pictureY + h || buffer[1].width < cx0 + cw ||
        buffer[1].height < cy0 + ch || buffer[2].width < cx0 + cw || buffer[2].height < cy0 + ch)
        return false;
    const size_t ySize = static_cast<size_t>(w) * h, uvSize = static_cast<size_t>(cw) * 2 * ch;
    if (entry->yCapacity < ySize) {
        QV_FREE(entry->yPlane);
        entry->yPlane = static_cast<uint8_t*>(QV_ALLOC(ySize));
        if (!entry->yPlane) {
            LogText(u"Theora ムービーデコードフレームストック用のメモリ確保に失敗しました\n");
            std::abort();   // the thread cannot go on without its planes
        }
        entry->yCapacity = ySize;
    }
    if (entry->uvCapacity < uvSize) {
        QV_FREE(entry->uvPlane);
        entry->uvPlane = static_cast<uint8_t*>(QV_ALLOC(uvSize));
        if (!entry->uvPlane) {
            LogText(u"Theora ムービーデコードフレームストック用のメモリ確保に失敗しました\n");
            std::abort();
        }
        entry->uvCapacity = uvSize;
    }
    entry->yWidth = entry->yStride = w;
    entry->yHeight = h;
    entry->uvWidth = cw;
    entry->uvHeight = ch;
    entry->uvStride = cw * 2;
    for (int y = 0; y < h; ++y)
        std::memcpy(entry->yPlane + static_cast<size_t>(y) * w,
                    buffer[0].data + static_cast<ptrdiff_t>(s->pictureY + y) * buffer[0].stride + s->pictureX, w);
    for (int y = 0; y < ch; ++y) {
        const uint8_t* u = buffer[1].data + static_cast<ptrdiff_t>(cy0 + y) * buffer[1].stride + cx0;
        const uint8_t* v = buffer[2].data + static_cast<ptrdiff_t>(cy0 + y) * buffer[2].stride + cx0;
        InterleaveChroma(u, v, cw, entry->uvPlane + static_cast<size_t>(y) * entry->uvStride);
    }
    return true;
}

TheoraFrameStock* FindStocked(TheoraStream* s, int frame) {
    for (int i = 0; i < s->stockSize; ++i)
        if (s->stock[i].valid && s->stock[i].frame == frame) return &s->stock[i];
    return nullptr;
}

int StockedCount(const TheoraStream* s) {
    int count = 0;
    for (int i = 0; i < s->stockSize; ++i) count += s->stock[i].valid ? 1 : 0;
    return count;
}

void EmptyStock(TheoraStream* s) {
    for (int i = 0; i < s->stockSize; ++i) s->stock[i].valid = 0;
}

// The two sides wake each other through events instead of sleeping out their polls: the
// thread signals each stocked frame and change of state, the caller each new request. Both
// still look again after 1 ms at the latest.
void WakeCaller(TheoraStream* s) { SetEvent(s->stockEvent); }
void WakeThread(TheoraStream* s) { SetEvent(s->requestEvent); }

// The thread's idle wait (the lock is not held).
void IdleThread(TheoraStream* s) { WaitForSingleObject(s->requestEvent, 1); }

// The caller's wait for the thread, releasing the lock meanwhile.
void WaitForThread(TheoraStream* s) {
    QV_UNLOCK(&s->lock);
    WaitForSingleObject(s->stockEvent, 1);
    QV_LOCK(&s->lock);
}

// Drops stock entries that will not be shown soon; returns a free entry or null.
TheoraFrameStock* MakeRoomInStock(TheoraStream* s) {
    const int wanted = s->wantedDataFrame, n = s->stockSize;
    const int wrapEnd = wanted + n > s->dataFrameCount ? wanted + n - s->dataFrameCount : -1;
    TheoraFrameStock* free = nullptr;
    for (int i = 0; i < n; ++i) {
        TheoraFrameStock& e = s->stock[i];
        if (e.valid) {
            const bool behind = e.frame < wanted && e.frame >= wrapEnd;
            const bool farAhead = e.frame > wanted + n && e.frame > s->decodedDataFrame;
            if (behind || farAhead) e.valid = 0;
        }
        if (!e.valid && !free) free = &e;
    }
    return free;
}

// One pass of the thread's work under the lock. Returns 0 to go on, 1 to end the thread.
int DecodePass(TheoraStream* s) {
    QV_LOCK(&s->lock);
    if (s->stopRequest) {
        s->threadState = THEORA_ENDED;
        WakeCaller(s);
        QV_UNLOCK(&s->lock);
        return 1;
    }
    if (s->pauseRequest) {
        s->threadState = THEORA_PAUSED;
        WakeCaller(s);
        QV_UNLOCK(&s->lock);
        IdleThread(s);
        return 0;
    }
    // After decoding failed, only a new wanted frame that is not stocked is worth a new try.
    if (s->endOfData && !s->seekRequest && s->wantedDataFrame != s->endWantedFrame &&
        !FindStocked(s, s->wantedDataFrame)) {
        s->seekRequest = 1;
        s->seekTarget = s->wantedDataFrame;
    }
    if (s->seekRequest) {
        s->threadState = THEORA_SEEKING;
        const int target = s->seekTarget;
        QV_UNLOCK(&s->lock);
        int decoded = -1;
        const int result = SeekDecoder(s, &decoded, target);
        QV_LOCK(&s->lock);
        EmptyStock(s);
        s->decodedDataFrame = decoded;
        s->seekRequest = 0;
        s->endOfData = 0;
        if (result != 0) {
            s->endOfData = 1;
            s->endWantedFrame = s->wantedDataFrame;
        }
        WakeCaller(s);
        QV_UNLOCK(&s->lock);
        return 0;
    }
    if (!s->decodeEnabled || s->endOfData) {
        s->threadState = THEORA_CAUGHT_UP;
        QV_UNLOCK(&s->lock);
        IdleThread(s);
        return 0;
    }
    TheoraFrameStock* entry = MakeRoomInStock(s);
    const bool wantedStocked = FindStocked(s, s->wantedDataFrame) != nullptr;
    // A movie with fewer frames than the stock has room for is caught up once it holds them
    // all; decoding on would go round the file for ever, stocking nothing new.
    if (!entry || (wantedStocked && StockedCount(s) >= s->dataFrameCount)) {
        if (wantedStocked) {
            if (s->threadState != THEORA_CAUGHT_UP) s->idleSince = GetMillisecondCount();
            s->threadState = THEORA_CAUGHT_UP;
            QV_UNLOCK(&s->lock);
            IdleThread(s);
            return 0;
        }
        EmptyStock(s);
        entry = &s->stock[0];
    }
    s->threadState = THEORA_DECODING;
    int decoded = s->decodedDataFrame;
    int step = 0;
    if (decoded < 0 || FindStocked(s, decoded) || decoded < s->wantedDataFrame) {
        // Straight to a wanted frame that is missing, also across the end (stepping wraps
        // there); otherwise one frame further ahead.
        const int wanted = s->wantedDataFrame;
        if (wantedStocked) step = 1;
        else step = wanted > decoded ? wanted - decoded : s->dataFrameCount - decoded + wanted;
    }
    QV_UNLOCK(&s->lock);

    int result = 0;
    if (step > 0) {
        if (decoded + step < s->dataFrameCount) {
            result = DecodeForward(s, &decoded, step);
        } else {
            // Past the last frame: start again at the first page.
            const int remainder = decoded + step - s->dataFrameCount;
            RestartReading(s, s->pages[0].offset);
            decoded = -1;
            result = DecodeForward(s, &decoded, remainder + 1);
        }
    }
    if (result >= 0 && !TakeDecodedFrame(s, entry)) result = -1;

    QV_LOCK(&s->lock);
    s->decodedDataFrame = decoded;
    if (result < 0) {
        s->endOfData = 1;
        s->endWantedFrame = s->wantedDataFrame;
        WakeCaller(s);
        QV_UNLOCK(&s->lock);
        IdleThread(s);
        return 0;
    }
    const bool stocked = !FindStocked(s, decoded);
    if (stocked) {
        entry->frame = decoded;
        entry->valid = 1;
    }
    QV_UNLOCK(&s->lock);
    // Woken after the lock is free, the caller does not at once block on it again.
    if (stocked) WakeCaller(s);
    SleepMilliseconds(0);
    return 0;
}

void DecodeThread(EngineThread*, void* data) {
    auto* s = static_cast<TheoraStream*>(data);
    while (DecodePass(s) == 0) {
    }
}

// ============================================================================================
// plane graphs
// ============================================================================================
// A graph of 8-bit channels (one for luma, two for the interleaved chroma) for converting the
// planes in a shader. -1 (logged by the graph system) when it cannot be made.
int MakePlaneGraph(int width, int height, int channels) {
    return AllocateChannelGraph(width, height, channels);
}

// Copies a plane into its graph: each byte (or byte pair) becomes the red (and green) channel.
int UploadPlane(int graph, const uint8_t* plane, int width, int height, int stride, int channels) {
    BASEIMAGE image{};
    if (CreateXRGB8Image(width, height, &image) != 0) return -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = plane + static_cast<size_t>(y) * stride;
        uint32_t* out = reinterpret_cast<uint32_t*>(image.pixels + static_cast<size_t>(y) * image.pitch);
        for (int x = 0; x < width; ++x)
            out[x] = channels == 1 ? 0xFF000000u | static_cast<uint32_t>(in[x]) << 16
                                   : 0xFF000000u | static_cast<uint32_t>(in[2 * x]) << 16 |
                                         static_cast<uint32_t>(in[2 * x + 1]) << 8;
    }
    const int result = TransferImageToGraph(&image, nullptr, 0, 0, graph, 0);
    FreeBaseImage(&image);
    return result;
}

// Brings the plane graphs up to the stock entry, making them on first use (and again after
// someone deleted them). 0, or -1 when a graph could not be made or filled.
int UploadPlaneGraphs(TheoraStream* s, const TheoraFrameStock* entry) {
    struct Plane {
        int* graph;
        int* deleted;
        const uint8_t* data;
        int width, height, stride, channels;
    } planes[2] = {{&s->yGraph, &s->yGraphDeleted, entry->yPlane, entry->yWidth, entry->yHeight, entry->yStride, 1},
                   {&s->uvGraph, &s->uvGraphDeleted, entry->uvPlane, entry->uvWidth, entry->uvHeight, entry->uvStride, 2}};
    for (Plane& p : planes) {
        if (*p.deleted) {
            *p.graph = -1;
            *p.deleted = 0;
        }
        if (*p.graph == -1) {
            *p.graph = MakePlaneGraph(p.width, p.height, p.channels);
            if (*p.graph == -1) return -1;
            SetGraphDeletedNotify(*p.graph, p.deleted);
        }
        if (UploadPlane(*p.graph, p.data, p.width, p.height, p.stride, p.channels) != 0) return -1;
    }
    return 0;
}

void ReleasePlaneGraphs(TheoraStream* s) {
    if (s->yGraph != -1 && !s->yGraphDeleted) ReleaseGraph(s->yGraph);
    if (s->uvGraph != -1 && !s->uvGraphDeleted) ReleaseGraph(s->uvGraph);
    s->yGraph = s->uvGraph = -1;
}

void FreeStream(TheoraStream* s) {
    ReleasePlaneGraphs(s);
    if (s->stock) {
        for (int i = 0; i < s->stockSize; ++i) {
            QV_FREE(s->stock[i].yPlane);
            QV_FREE(s->stock[i].uvPlane);
        }
        QV_FREE(s->stock);
    }
    QV_FREE(s->pages);
    QV_FREE(s->keyframeFlags);
    QV_FREE(s->frameMap);
    FreeBaseImage(&s->image);
    if (s->decoder) th_decode_free(s->decoder);
    if (s->streamStateReady) ogg_stream_clear(&s->streamState);
    ogg_sync_clear(&s->sync);
    th_info_clear(&s->info);
    th_comment_clear(&s->comment);
    if (s->stockEvent) CloseHandle(s->stockEvent);
    if (s->requestEvent) CloseHandle(s->requestEvent);
    if (s->lockReady) TracedCriticalSectionDelete(&s->lock);
    QV_FREE(s);
}
}  // namespace

// ============================================================================================
// public functions
// ============================================================================================
TheoraStream* OpenTheoraStream(const StreamOps* ops, void* data, int stockSize, int noPlaneGraphs, int mode,
                               int notNow) {
    (void)mode;   // no mode beyond noPlaneGraphs on this platform
    if (!ops || !ops->read || !ops->seek) return nullptr;
    char magic[4] = {};
    ops->seek(data, 0, SEEK_SET);
    const size_t got = ops->read(magic, 1, 4, data);
    if (got != 4 || std::memcmp(magic, "OggS", 4) != 0) return nullptr;
    ops->seek(data, 0, SEEK_SET);

    auto* s = static_cast<TheoraStream*>(QV_CALLOC(sizeof(TheoraStream)));
    if (!s) {
        LogText(u"Theora ムービーデコード処理用のメモリ確保に失敗しました\n");
        return nullptr;
    }
    s->ops = *ops;
    s->data = data;
    s->wantedDisplayFrame = s->wantedDataFrame = -1;
    s->decodedDataFrame = -1;
    s->endWantedFrame = -1;
    s->yGraph = s->uvGraph = -1;
    s->noPlaneGraphs = noPlaneGraphs ? 1 : 0;
    s->notNow = notNow;
    s->stockSize = stockSize < 2 ? 2 : stockSize;
    TracedCriticalSectionInit(&s->lock);
    s->lockReady = 1;
    ogg_sync_init(&s->sync);
    th_info_init(&s->info);
    th_comment_init(&s->comment);

    if (ReadHeaders(s) != 0 || BuildIndex(s) != 0) {
        FreeStream(s);
        return nullptr;
    }
    const th_info& i = s->info;
    s->pictureX = static_cast<int>(i.pic_x);
    s->pictureY = static_cast<int>(i.pic_y);
    s->pictureWidth = static_cast<int>(i.pic_width);
    s->pictureHeight = static_cast<int>(i.pic_height);
    s->chromaShiftX = i.pixel_fmt == TH_PF_444 ? 0 : 1;
    s->chromaShiftY = i.pixel_fmt == TH_PF_420 ? 1 : 0;
    s->framesPerSecond = static_cast<double>(i.fps_numerator) / i.fps_denominator;

    if (CreateXRGB8Image(s->pictureWidth, s->pictureHeight, &s->image) != 0) {
        LogText(u"Theora ムービーデコードフレームストック用画像バッファの確保に失敗しました\n");
        FreeStream(s);
        return nullptr;
    }
    for (int y = 0; y < s->image.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(s->image.pixels + static_cast<size_t>(y) * s->image.pitch);
        for (int x = 0; x < s->image.width; ++x) row[x] = 0xFF000000u;
    }
    s->stock = static_cast<TheoraFrameStock*>(QV_CALLOC(sizeof(TheoraFrameStock) * s->stockSize));
    if (!s->stock) {
        LogText(u"Theora ムービーデコードフレームストック用のメモリ確保に失敗しました\n");
        FreeStream(s);
        return nullptr;
    }

    s->stockEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s->requestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s->pauseRequest = 1;
    s->threadState = THEORA_CAUGHT_UP;
    s->idleSince = GetMillisecondCount();
    if (!s->stockEvent || !s->requestEvent || EngineThreadCreate(&s->thread, DecodeThread, s) != 0) {
        LogText(u"Theora ムービーデコード用スレッドの作成に失敗しました\n");
        FreeStream(s);
        return nullptr;
    }
    s->threadStarted = 1;
    EngineThreadResume(&s->thread);
    SeekTheoraStream(s, 0);
    QV_LOCK(&s->lock);
    s->decodeEnabled = 1;
    QV_UNLOCK(&s->lock);
    UpdateTheoraOutputs(s, 1, 1, 1);
    return s;
}

int CloseTheoraStream(TheoraStream* s) {
    if (!s) return 0;
    if (s->threadStarted) {
        QV_LOCK(&s->lock);
        s->stopRequest = 1;
        WakeThread(s);
        while (s->threadState != THEORA_ENDED) WaitForThread(s);
        QV_UNLOCK(&s->lock);
        // The thread has left its loop; let it leave the function too before its record goes.
        WaitForSingleObject(s->thread.handle, INFINITE);
        EngineThreadClose(&s->thread);
    }
    FreeStream(s);
    return 0;
}

int GetTheoraStreamInfo(TheoraStream* s, double* framesPerSecond, int* displayFrames, int* width, int* height) {
    if (!s) return -1;
    if (framesPerSecond) *framesPerSecond = s->framesPerSecond;
    if (displayFrames) *displayFrames = s->displayFrameCount;
    if (width) *width = s->pictureWidth;
    if (height) *height = s->pictureHeight;
    return 0;
}

int GetTheoraCurrentFrame(TheoraStream* s) { return s ? s->wantedDisplayFrame : -1; }

int SeekTheoraStream(TheoraStream* s, int frame) {
    if (!s) return -1;
    if (frame < 0) frame = 0;
    if (frame > s->displayFrameCount - 1) frame = s->displayFrameCount - 1;
    const int dataFrame = s->frameMap[frame];
    QV_LOCK(&s->lock);
    s->wantedDisplayFrame = frame;
    if (dataFrame == s->wantedDataFrame) {
        QV_UNLOCK(&s->lock);
        return 0;
    }
    s->imageValid = s->planesUploaded = s->surfaceValid = 0;
    if (FindStocked(s, dataFrame)) {
        // Already decoded: no need to stop the thread.
        s->wantedDataFrame = dataFrame;
        WakeThread(s);
        QV_UNLOCK(&s->lock);
        return 0;
    }
    s->pauseRequest = 1;
    WakeThread(s);
    while (s->threadState != THEORA_PAUSED && s->threadState != THEORA_ENDED) WaitForThread(s);
    s->wantedDataFrame = dataFrame;
    s->seekTarget = dataFrame;
    s->seekRequest = 1;
    s->pauseRequest = 0;
    WakeThread(s);
    QV_UNLOCK(&s->lock);
    return 0;
}

int StepTheoraStream(TheoraStream* s, int count) {
    if (!s || count < 1) return -1;
    QV_LOCK(&s->lock);
    int64_t frame = static_cast<int64_t>(s->wantedDisplayFrame) + count;
    frame %= s->displayFrameCount;
    s->wantedDisplayFrame = static_cast<int>(frame);
    const int dataFrame = s->frameMap[frame];
    if (dataFrame != s->wantedDataFrame) {
        s->wantedDataFrame = dataFrame;
        s->imageValid = s->planesUploaded = s->surfaceValid = 0;
        WakeThread(s);
    }
    QV_UNLOCK(&s->lock);
    return 0;
}

int UpdateTheoraOutputs(TheoraStream* s, int image, int planes, int surface) {
    (void)surface;
    if (!s) return -1;
    // Plane graphs need the graphics device; ours always runs shaders that can use them.
    const bool planesWanted = planes && !s->noPlaneGraphs && IsD3D11DeviceValid();
    QV_LOCK(&s->lock);
    const bool needImage = image && !s->imageValid;
    const bool needPlanes = planesWanted && (!s->planesUploaded || s->yGraphDeleted || s->uvGraphDeleted);
    if (!needImage && !needPlanes) {
        QV_UNLOCK(&s->lock);
        return 0;
    }
    while (s->seekRequest || s->threadState == THEORA_SEEKING) WaitForThread(s);
    TheoraFrameStock* entry = nullptr;
    for (;;) {
        entry = FindStocked(s, s->wantedDataFrame);
        if (entry || s->threadState == THEORA_ENDED || s->endOfData) break;
        WaitForThread(s);
    }
    const int wanted = s->wantedDataFrame;
    QV_UNLOCK(&s->lock);
    if (!entry) return 0;
    // The entry at the wanted frame stays in the stock until the caller wants another one, so
    // it is used outside the lock while the thread decodes on.
    if (needImage)
        ConvertTheoraFrame(entry, s->chromaShiftX, s->chromaShiftY, s->pictureX & s->chromaShiftX,
                           s->pictureY & s->chromaShiftY, &s->image);
    const bool planesDone = needPlanes && UploadPlaneGraphs(s, entry) == 0;
    QV_LOCK(&s->lock);
    if (s->wantedDataFrame == wanted) {
        if (needImage) s->imageValid = 1;
        if (planesDone) s->planesUploaded = 1;
    }
    QV_UNLOCK(&s->lock);
    return needImage ? 1 : 0;
}

int GetTheoraPlaneGraphs(TheoraStream* s, int* yGraph, int* uvGraph) {
    if (!s) return -1;
    if (yGraph) *yGraph = s->yGraphDeleted ? -1 : s->yGraph;
    if (uvGraph) *uvGraph = s->uvGraphDeleted ? -1 : s->uvGraph;
    return 0;
}

const BASEIMAGE* GetTheoraStreamImage(TheoraStream* s) {
    if (!s) return nullptr;
    if (!s->imageValid) UpdateTheoraOutputs(s, 1, 0, 0);
    return &s->image;
}
