// The sound decoder's operating-system half: the media decoder method (the platform's source
// reader reading through a byte stream over the caller's StreamOps) and the Audio Compression
// Manager loaded at engine start.
#include <cstring>
#include <new>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/sound/QvSoundConvertLocal.h"
#include "engine/sound/QvSoundLocal.h"
#include "engine/core/QvWin32Binding.h"
#include "platform/media/QvMediaFoundation.h"

namespace {

// Media times count 100 ns units, so 10,000,000 make one second; both conversions between time and
// frame use this scale.
constexpr int64_t kUnitsPerSecond = 10000000;
// Target size of one refill, rounded up to whole frames when the method opens.
constexpr int kRefillBytes = 4096;
// Slack added on each growth, so slightly larger samples later need no new reallocation: a
// 4608-byte sample gets an 8704-byte buffer.
constexpr int kSampleBufferGrowth = 4096;

// ============================================================================================
// the media decoder's functions, bound on first use
// ============================================================================================
struct MediaFoundationBinding {
    // Set by the first start attempt, so a failed start is not repeated on each open. `started` is
    // set only after MFStartup succeeded, and it alone decides whether MFShutdown is due.
    int tried;
    int started;
    HMODULE platform;
    HMODULE readWrite;
    HRESULT (*MFStartup)(ULONG, DWORD);
    HRESULT (*MFShutdown)();
    HRESULT (*MFCreateMediaType)(IMFMediaType**);
    HRESULT (*MFCreateWaveFormatExFromMFMediaType)(IMFMediaType*, WAVEFORMATEX**, UINT*, UINT);
    HRESULT (*MFCreateSourceReaderFromByteStream)(IMFByteStream*, IUnknown*, IMFSourceReader**);
};
MediaFoundationBinding g_MediaFoundation;

// The slot's own type supplies the cast. A library that failed to load gives a null slot, so one
// check of the slots covers missing libraries and missing functions alike.
template <typename Function>
void BindFunction(HMODULE module, Function*& slot, const char* name) {
    slot = module ? reinterpret_cast<Function*>(GetProcAddress(module, name)) : nullptr;
}

// MFShutdown has to run before its library is freed. The whole record is then cleared, `tried`
// included, so a later open may start the media decoder again.
void UnbindMediaFoundation() {
    MediaFoundationBinding& mf = g_MediaFoundation;
    if (mf.started && mf.MFShutdown) mf.MFShutdown();
    if (mf.platform) FreeLibrary(mf.platform);
    if (mf.readWrite) FreeLibrary(mf.readWrite);
    std::memset(&mf, 0, sizeof(mf));
}

// Starts the media decoder once per process; 0, or -1 when a library or function is missing.
int StartMediaFoundation() {
    MediaFoundationBinding& mf = g_MediaFoundation;
    if (mf.started) return 0;
    if (mf.tried) return -1;
    mf.tried = 1;
    mf.platform = LoadLibraryW(u"Mfplat.dll");
    mf.readWrite = LoadLibraryW(u"Mfreadwrite.dll");
    BindFunction(mf.platform, mf.MFStartup, "MFStartup");
    BindFunction(mf.platform, mf.MFShutdown, "MFShutdown");
    BindFunction(mf.platform, mf.MFCreateMediaType, "MFCreateMediaType");
    BindFunction(mf.platform, mf.MFCreateWaveFormatExFromMFMediaType, "MFCreateWaveFormatExFromMFMediaType");
    BindFunction(mf.readWrite, mf.MFCreateSourceReaderFromByteStream, "MFCreateSourceReaderFromByteStream");
    // The slots are tested before MFStartup is called through one of them. On failure `started` is
    // still 0, so the unbinding frees the libraries without calling MFShutdown.
    if (!mf.MFStartup || !mf.MFShutdown || !mf.MFCreateMediaType || !mf.MFCreateWaveFormatExFromMFMediaType ||
        !mf.MFCreateSourceReaderFromByteStream || FAILED(mf.MFStartup(MF_VERSION, MFSTARTUP_FULL))) {
        UnbindMediaFoundation();
        // The unbinding has just cleared this flag, so it is set again here; otherwise each later
        // open would load the libraries anew.
        g_MediaFoundation.tried = 1;  // stays unavailable for this run
        return -1;
    }
    mf.started = 1;
    return 0;
}

// ============================================================================================
// the byte stream over StreamOps
// ============================================================================================
class Q_SoundConvertMFByteStream : public QvComObject<IMFByteStream, IID_IMFByteStream> {
public:
    // Copies the StreamOps table but only borrows `data`, which must outlive this object. The
    // length is fixed here and serves as the end of the stream for every clamp and end test below.
    Q_SoundConvertMFByteStream(const StreamOps& stream, void* data, int64_t length)
        : m_stream(stream), m_data(data), m_length(length) {}

    // Made in tracked memory; null when memory runs out.
    static Q_SoundConvertMFByteStream* Create(const StreamOps& stream, void* data, int64_t length) {
        // Placement new in a tracked block; Destroy is the matching half and has to change
        // together with this.
        void* memory = QV_ALLOC(sizeof(Q_SoundConvertMFByteStream));
        return memory ? new (memory) Q_SoundConvertMFByteStream(stream, data, length) : nullptr;
    }

    HRESULT GetCapabilities(DWORD* capabilities) override {
        if (!capabilities) return E_POINTER;
        *capabilities = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
        return S_OK;
    }
    HRESULT GetLength(QWORD* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<QWORD>(m_length);
        return S_OK;
    }
    HRESULT GetCurrentPosition(QWORD* position) override {
        if (!position) return E_POINTER;
        // No position is cached: the caller's stream holds the only one, so whatever else moves
        // that stream moves this object too.
        int64_t at = m_stream.tell(m_data);
        if (at < 0) return E_FAIL;
        *position = static_cast<QWORD>(at);
        return S_OK;
    }
    HRESULT SetCurrentPosition(QWORD position) override {
        // A target past the end lands on the end. Clamping first also keeps a huge unsigned value
        // from turning negative in the cast below.
        if (position > static_cast<QWORD>(m_length)) position = static_cast<QWORD>(m_length);
        return m_stream.seek(m_data, static_cast<int64_t>(position), STREAM_SEEK_SET) == 0 ? S_OK : E_FAIL;
    }
    HRESULT IsEndOfStream(BOOL* endOfStream) override {
        if (!endOfStream) return E_POINTER;
        *endOfStream = m_stream.tell(m_data) >= m_length;
        return S_OK;
    }
    // Reads from wherever the stream stands. A short read, even one of 0 bytes at the end, is a
    // success, and the count tells the reader how much came.
    HRESULT Read(BYTE* buffer, ULONG size, ULONG* read) override {
        if (!buffer || !read) return E_POINTER;
        size_t got = m_stream.read(buffer, 1, size, m_data);
        // A stream that reports failure as -1 shows up here as a huge size_t, which this
        // comparison catches.
        if (got > size) return E_FAIL;  // a bad handle, not data
        *read = static_cast<ULONG>(got);
        return S_OK;
    }
    // An origin other than msoCurrent counts from 0. Targets are clamped at both ends: from
    // position 100, an offset of -300 gives -200 and becomes 0, while SetCurrentPosition handles
    // the upper end. The position reported back is read from the stream itself.
    HRESULT Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD, QWORD* position) override {
        QWORD base = 0;
        if (origin == msoCurrent && FAILED(GetCurrentPosition(&base))) return E_FAIL;
        LONGLONG target = static_cast<LONGLONG>(base) + offset;
        if (target < 0) target = 0;
        if (FAILED(SetCurrentPosition(static_cast<QWORD>(target)))) return E_FAIL;
        return position ? GetCurrentPosition(position) : S_OK;
    }
    HRESULT Close() override { return S_OK; }  // the stream belongs to the caller

protected:
    // The block came from QV_ALLOC through placement new, so the destructor is run by hand and the
    // memory goes back through QV_FREE; a plain delete would hand it to the wrong allocator.
    void Destroy() override {
        this->~Q_SoundConvertMFByteStream();
        QV_FREE(this);
    }

private:
    StreamOps m_stream;
    void* m_data;
    int64_t m_length;
};

// ============================================================================================
// the method
// ============================================================================================
struct MediaFoundationState {
    // This state lives in the record's raw bytes and is set up by memset alone, so members must be
    // plain data for which all zeros means empty. The current sample obeys 0 <= sampleRead <=
    // sampleLength <= sampleBufferSize.
    IMFSourceReader* reader;
    IMFByteStream* byteStream;
    IMFMediaType* requestedType;
    int64_t duration;           // 100-ns units
    uint8_t* sampleBuffer;      // the current sample's PCM
    int64_t sampleBufferSize;
    int64_t sampleLength;
    int64_t sampleRead;
    int trimToPosition;         // after a seek: drop what lies before position
};

// Drops the reader before the byte stream it reads through. The sample buffer is left alone, so a
// rebuilt reader can go on using it.
void ReleaseReader(MediaFoundationState* state) {
    ReleaseCom(state->reader);
    ReleaseCom(state->requestedType);
    ReleaseCom(state->byteStream);
}

// Measures by seeking to the end and then puts the stream back where it was, or at 0 when the old
// position could not be told. A negative result means the length is unknown.
int64_t StreamLength(SoundDecoder* decoder) {
    StreamOps& stream = decoder->stream;
    int64_t start = stream.tell(decoder->streamData);
    if (stream.seek(decoder->streamData, 0, STREAM_SEEK_END) != 0) return -1;
    int64_t length = stream.tell(decoder->streamData);
    stream.seek(decoder->streamData, start < 0 ? 0 : start, STREAM_SEEK_SET);
    return length;
}

// Creates the byte stream, the reader and the PCM request on the first audio stream, from the
// start of the stream; 0 or -1 (what was made is released).
int CreateReader(SoundDecoder* decoder) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    MediaFoundationBinding& mf = g_MediaFoundation;
    int64_t length = StreamLength(decoder);
    if (length < 0) return -1;
    // Needed when a refill rebuilds the reader: decoding has moved the stream by then, and the new
    // reader must recognise the source from its first byte.
    decoder->stream.seek(decoder->streamData, 0, STREAM_SEEK_SET);
    state->byteStream = Q_SoundConvertMFByteStream::Create(decoder->stream, decoder->streamData, length);
    // The steps run in order and stop at the first failure. All streams are switched off before
    // the first audio stream is switched on, so a movie's pictures are not decoded. The request
    // names only audio and PCM, leaving rate, channels and width to the reader.
    if (!state->byteStream || FAILED(mf.MFCreateSourceReaderFromByteStream(state->byteStream, nullptr, &state->reader)) ||
        FAILED(mf.MFCreateMediaType(&state->requestedType)) ||
        FAILED(state->requestedType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio)) ||
        FAILED(state->requestedType->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM)) ||
        FAILED(state->reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE)) ||
        FAILED(state->reader->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE)) ||
        FAILED(state->reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, state->requestedType))) {
        ReleaseReader(state);
        return -1;
    }
    return 0;
}

// The reader's current type as the decoder's output format; 0 or -1.
int ReadOutputFormat(SoundDecoder* decoder) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    IMFMediaType* current = nullptr;
    if (FAILED(state->reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &current))) return -1;
    WAVEFORMATEX* format = nullptr;
    HRESULT result = g_MediaFoundation.MFCreateWaveFormatExFromMFMediaType(current, &format, nullptr, 0);
    current->Release();
    if (FAILED(result) || !format) return -1;
    WAVEFORMATEX& out = decoder->outFormat;
    // Only the basic fields are kept, with a plain PCM tag and no extra bytes, whatever longer
    // form the reader gave. Frame size and byte rate are recomputed to agree with them: 6 channels
    // of 16 bits give 12 bytes a frame, and at 48000 Hz 576000 bytes a second.
    out.wFormatTag = WAVE_FORMAT_PCM;
    out.nChannels = format->nChannels;
    out.nSamplesPerSec = format->nSamplesPerSec;
    out.wBitsPerSample = format->wBitsPerSample;
    out.nBlockAlign = static_cast<WORD>(out.nChannels * out.wBitsPerSample / 8);
    out.nAvgBytesPerSec = out.nSamplesPerSec * out.nBlockAlign;
    out.cbSize = 0;
    // The format block was allocated by the media library with the COM task allocator, so it must
    // be freed there and not with QV_FREE.
    if (g_Win32.CoTaskMemFree) g_Win32.CoTaskMemFree(format);
    else CoTaskMemFree(format);
    // A frame size of at least 1 is essential, since later code divides by nBlockAlign.
    bool usable = out.nChannels >= 1 && out.nSamplesPerSec >= 1 && out.nBlockAlign >= 1 &&
                  (out.wBitsPerSample == 8 || out.wBitsPerSample == 16 || out.wBitsPerSample == 24 || out.wBitsPerSample == 32);
    return usable ? 0 : -1;
}

// Takes 100 ns units. The reader may land before the requested time, so callers that need an exact
// frame also set trimToPosition.
int SetReaderTime(MediaFoundationState* state, int64_t time) {
    PROPVARIANT position{};
    position.vt = VT_I8;
    position.hVal = time;
    return SUCCEEDED(state->reader->SetCurrentPosition(GUID_NULL_VALUE, position)) ? 0 : -1;
}

// Rounds down, so the time asked for is never after the frame: frame 1 at 44100 Hz is 226.76 units
// and becomes 226. The 128-bit product keeps large frame numbers from overflowing.
int64_t FrameToTime(const SoundDecoder* decoder, int64_t frame) {
    return static_cast<int64_t>(static_cast<__int128>(frame) * kUnitsPerSecond / decoder->outFormat.nSamplesPerSec);
}

// The first frame of a sample that starts at `time` (rounded: the reader's times are rounded
// to 100 ns).
// The sample buffer grown to hold `bytes` (and some more); null when memory runs out, the old
// buffer kept.
uint8_t* GrowSampleBuffer(MediaFoundationState* state, int64_t bytes) {
    // The reallocation may move the block and free the old one, so the caller must store the
    // returned pointer. The size is updated only on success and stays true for the old buffer
    // otherwise.
    auto* grown = static_cast<uint8_t*>(QV_REALLOC(state->sampleBuffer, static_cast<size_t>(bytes + kSampleBufferGrowth)));
    if (!grown) return nullptr;
    state->sampleBufferSize = bytes + kSampleBufferGrowth;
    return grown;
}

// Rounds to the nearest frame, and so undoes the rounding down of FrameToTime: 226 units at 44100
// Hz are 0.997 frames and give 1, where plain division would give 0. Negative times round the same
// way, away from zero at a half.
int64_t TimeToFrame(const SoundDecoder* decoder, int64_t time) {
    __int128 scaled = static_cast<__int128>(time) * decoder->outFormat.nSamplesPerSec;
    return static_cast<int64_t>((scaled + (scaled >= 0 ? kUnitsPerSecond / 2 : -kUnitsPerSecond / 2)) / kUnitsPerSecond);
}

// Skipped means the sample held nothing wanted and the next should be tried; End and Failed are
// kept apart because only Failed makes a refill rebuild the reader.
enum class SampleResult { Got, Skipped, End, Failed };

// Copies a sample's PCM into the sample buffer; after a seek the reader lands on an earlier key
// point, so samples that end before the position are dropped and the one that crosses it is cut
// there.
SampleResult TakeSample(SoundDecoder* decoder, IMFSample* sample) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    const int64_t blockAlign = decoder->outFormat.nBlockAlign;
    LONGLONG time = 0;
    sample->GetSampleTime(&time);
    IMFMediaBuffer* buffer = nullptr;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer)) || FAILED(buffer->Lock(&bytes, nullptr, &length))) {
        ReleaseCom(buffer);
        return SampleResult::Failed;
    }
    SampleResult result = SampleResult::Got;
    // Keeps whole frames only: 4099 bytes at 4 bytes a frame become 4096, so sampleLength stays a
    // multiple of the frame size.
    int64_t whole = static_cast<int64_t>(length) / blockAlign * blockAlign;
    int64_t skip = 0;
    if (state->trimToPosition) {
        // Start and position are compared in decoded bytes. With position 40000, a 4096-byte
        // sample starting at 38912 ends at 43008, so its first 1088 bytes are skipped; one
        // starting at 35904 ends exactly at 40000 and is dropped whole.
        int64_t sampleStart = TimeToFrame(decoder, time) * blockAlign;
        if (sampleStart + whole <= decoder->position) whole = 0;
        else if (sampleStart < decoder->position) skip = decoder->position - sampleStart;
    }
    uint8_t* grown = nullptr;
    if (whole - skip <= 0) {
        result = SampleResult::Skipped;
    } else if (whole > state->sampleBufferSize && !(grown = GrowSampleBuffer(state, whole))) {
        result = SampleResult::Failed;  // no memory for it
    } else {
        // Only a successful growth replaces the pointer; when the old buffer was large enough,
        // `grown` is null and must not overwrite it.
        if (grown) state->sampleBuffer = grown;
        std::memcpy(state->sampleBuffer, bytes, static_cast<size_t>(whole));
        state->sampleLength = whole;
        state->sampleRead = skip;
        // Trimming ends with the first sample kept. Skipped samples leave the flag set, and later
        // samples are taken as following on, without a look at their times.
        state->trimToPosition = 0;
    }
    buffer->Unlock();
    buffer->Release();
    return result;
}

// Reads the next usable sample into the sample buffer.
SampleResult ReadNextSample(SoundDecoder* decoder) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    // Empty results in a row after which the reader counts as stuck.
    for (int empty = 0; empty < 1024; ++empty) {
        DWORD flags = 0;
        IMFSample* sample = nullptr;
        HRESULT result = state->reader->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &sample);
        // Errors are tested before the end flag, so a failed read is not mistaken for the end of
        // the sound.
        if (FAILED(result) || (flags & MF_SOURCE_READERF_ERROR)) {
            ReleaseCom(sample);
            return SampleResult::Failed;
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
            ReleaseCom(sample);
            return SampleResult::End;
        }
        // A successful read may carry no sample, for instance at a gap in the stream. Such reads
        // and skipped samples share the 1024 tries.
        if (!sample) continue;
        SampleResult taken = TakeSample(decoder, sample);
        sample->Release();
        if (taken != SampleResult::Skipped) return taken;
    }
    return SampleResult::Failed;
}

}  // namespace

int OpenMediaFoundationMethod(SoundDecoder* decoder) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    // The record's bytes are raw until here. Clearing them first lets every failure path release
    // only what was really made.
    std::memset(state, 0, sizeof(*state));
    if (StartMediaFoundation() != 0) return -1;
    if (CreateReader(decoder) != 0) return -1;
    if (ReadOutputFormat(decoder) != 0) {
        CloseMediaFoundationMethod(decoder);
        return -1;
    }
    // One sample tells the final type (a decoder may only learn it from the data). When the type
    // changed the reader starts again from time 0; otherwise the probed sample is the first one
    // handed out, so no sound is lost and no seek is needed.
    DWORD flags = 0;
    IMFSample* probe = nullptr;
    HRESULT result = state->reader->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &probe);
    bool changed = (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0;
    bool failed = FAILED(result) || !probe || (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)) ||
                  (changed && (ReadOutputFormat(decoder) != 0 || SetReaderTime(state, 0) != 0));
    // With position at 0, this cuts sound stamped before time 0: a sample starting 100 frames
    // early loses those 100 frames.
    state->trimToPosition = 1;
    // Runs only once the format is settled, because the frame size decides the cut. A skipped
    // probe is no failure: the sample buffer stays empty and the first refill reads on.
    if (!failed && !changed && TakeSample(decoder, probe) == SampleResult::Failed) failed = true;
    ReleaseCom(probe);
    if (failed) {
        CloseMediaFoundationMethod(decoder);
        return -1;
    }

    PROPVARIANT duration{};
    // Without a duration the field stays 0 and totalBytes comes out as 0; the open still succeeds.
    if (SUCCEEDED(state->reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &duration)))
        state->duration = static_cast<int64_t>(duration.uhVal);
    const WAVEFORMATEX& format = decoder->outFormat;
    decoder->method = DECODE_MEDIA_FOUNDATION;
    // Rounds 4096 up to whole frames so that no refill splits one: 4 bytes a frame keep 4096, 6
    // bytes give 683 frames or 4098 bytes.
    decoder->bufferSize = (kRefillBytes + format.nBlockAlign - 1) / format.nBlockAlign * format.nBlockAlign;
    // The size follows from the stated duration and not from decoding. At 176400 bytes a second,
    // 12345678 units give 217777 bytes, cut to 217776 for 4-byte frames.
    int64_t bytes = static_cast<int64_t>(static_cast<__int128>(format.nAvgBytesPerSec) * state->duration / kUnitsPerSecond);
    decoder->totalBytes = bytes / format.nBlockAlign * format.nBlockAlign;
    return 0;
}

// Hands over at most one buffer from the current sample and reads a new one only when that is used
// up: 10240 bytes leave in pieces of 4096, 4096 and 2048. It needs decoder->buffer to hold
// bufferSize bytes, sets bufferValid, and leaves bufferRead and position to its caller.
int RefillMediaFoundationMethod(SoundDecoder* decoder) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    if (state->sampleRead >= state->sampleLength) {
        SampleResult got = ReadNextSample(decoder);
        if (got == SampleResult::Failed) {
            // Once per refill: a fresh reader from the start, set to where decoding stands.
            ReleaseReader(state);
            if (CreateReader(decoder) != 0 || SetReaderTime(state, FrameToTime(decoder, decoder->position / decoder->outFormat.nBlockAlign)) != 0)
                return -1;
            // The rebuilt reader may start before the position, so the overlap has to be trimmed
            // as after a seek.
            state->trimToPosition = 1;
            got = ReadNextSample(decoder);
        }
        // The end of the sound and a second failure look the same to the caller.
        if (got != SampleResult::Got) return -1;
    }
    int64_t left = state->sampleLength - state->sampleRead;
    int64_t take = left < decoder->bufferSize ? left : decoder->bufferSize;
    std::memcpy(decoder->buffer, state->sampleBuffer + state->sampleRead, static_cast<size_t>(take));
    state->sampleRead += take;
    decoder->bufferValid = take;
    return 0;
}

int SeekMediaFoundationMethod(SoundDecoder* decoder, int64_t frame) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    // The reader is null when an earlier refill failed to rebuild it. A failure here leaves the
    // position and the buffered sound untouched.
    if (!state->reader || SetReaderTime(state, FrameToTime(decoder, frame)) != 0) return -1;
    // Drops the PCM of the old place, so the next refill must read a fresh sample; that one is cut
    // to the exact position set below.
    state->sampleLength = state->sampleRead = 0;
    state->trimToPosition = 1;
    decoder->bufferValid = decoder->bufferRead = 0;
    decoder->position = frame * decoder->outFormat.nBlockAlign;
    return 0;
}

// Also serves as clean-up for a half-finished open. Clearing the state keeps a second call from
// releasing anything twice. The media decoder itself stays started for other sounds.
void CloseMediaFoundationMethod(SoundDecoder* decoder) {
    MediaFoundationState* state = MethodState<MediaFoundationState>(decoder);
    ReleaseReader(state);
    if (state->sampleBuffer) QV_FREE(state->sampleBuffer);
    std::memset(state, 0, sizeof(*state));
}

// Decoders opened through this method must be closed first, since their readers run code in the
// libraries unloaded here.
void EndMediaFoundation() { UnbindMediaFoundation(); }

// ============================================================================================
// the Audio Compression Manager
// ============================================================================================
namespace {
struct AcmBinding {
    // Set only when the library and all eight functions were found, so `library` is valid whenever
    // this is 1.
    int initialised;
    HMODULE library;
    FARPROC functions[8];
};
AcmBinding g_Acm;
const char* const kAcmFunctionNames[8] = {
    "acmFormatSuggest", "acmStreamOpen", "acmStreamClose", "acmMetrics",
    "acmStreamPrepareHeader", "acmStreamConvert", "acmStreamUnprepareHeader", "acmStreamSize"};
}  // namespace

int InitSoundDecoding() {
    if (g_Acm.initialised) return -1;
    // Loaded for completeness: no decoding path of this program converts through it.
    g_Acm.library = LoadLibraryW(u"msacm32.dll");
    // All or nothing: one missing function frees the library, and the null handle then ends the
    // loop and leads into the failure branch below.
    for (int i = 0; g_Acm.library && i < 8; ++i) {
        g_Acm.functions[i] = GetProcAddress(g_Acm.library, kAcmFunctionNames[i]);
        if (!g_Acm.functions[i]) {
            FreeLibrary(g_Acm.library);
            g_Acm.library = nullptr;
        }
    }
    if (!g_Acm.library) {
        // Functions bound before the missing one would point into the unloaded library, so they
        // are cleared as well.
        std::memset(&g_Acm, 0, sizeof(g_Acm));
        LogText(u"msacm32.dll の読み込みに失敗しました\n");
        return -1;
    }
    g_Acm.initialised = 1;
    return 0;
}

int EndSoundDecoding() {
    // Comes before the check, so the media decoder is shut down even when the Compression Manager
    // never loaded and the result is -1.
    EndMediaFoundation();
    if (!g_Acm.initialised) return -1;
    FreeLibrary(g_Acm.library);
    std::memset(&g_Acm, 0, sizeof(g_Acm));
    return 0;
}
