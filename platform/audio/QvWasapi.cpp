// "mmdevapi.dll": the device enumerator, the default render endpoint and its shared-mode audio
// client. The client's buffer is a ring of frames: the render client writes at the back, the
// SDL callback takes from the front in real time, and the padding is what lies between.
#include <cstring>
#include <vector>

#include "platform/audio/QvAudioInternal.h"
#include "platform/win32/QvLibraryRegistry.h"

namespace {

constexpr int kMixRate = 48000;
constexpr int kMixChannels = 2;
constexpr REFERENCE_TIME kDefaultPeriod = 100000;  // 10 ms
constexpr REFERENCE_TIME kMinimumPeriod = 30000;   // 3 ms
constexpr int64_t kUnitsPerSecond = 10000000;
// Shared-mode buffers come in whole blocks of this many frames; a request that is not a whole
// block is what the misalignment switch refuses.
constexpr UINT kAlignFrames = 128;

// The switch is read on each call, so a format handed out earlier is refused by Initialize if the
// test has since changed it. Float gives 2 * 32 / 8 = 8 bytes a frame and 48000 * 8 = 384000 bytes
// a second; integer gives 4 and 192000.
WAVEFORMATEXTENSIBLE MixFormat() {
    bool integer = QvAudioOptions().integerMixFormat != 0;
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = kMixChannels;
    format.Format.nSamplesPerSec = kMixRate;
    format.Format.wBitsPerSample = integer ? 16 : 32;
    format.Format.nBlockAlign = static_cast<WORD>(kMixChannels * format.Format.wBitsPerSample / 8);
    format.Format.nAvgBytesPerSec = kMixRate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = format.Format.wBitsPerSample;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = integer ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return format;
}

bool IsFloatFormat(const WAVEFORMATEX& format) {
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
    // The extension holds 2 bytes of valid bits, 4 of channel mask and 16 of sub-format, 22 in
    // all. A smaller cbSize means SubFormat is not there to read, so the check must come before
    // the cast.
    if (format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || format.cbSize < 22) return false;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// ============================================================================================
// audio client
// ============================================================================================
class AudioClient;

// Holds no buffer state of its own: taking and giving go to the AudioClient, so two render clients
// of one AudioClient share a single pending buffer.
class RenderClient : public QvAudioObject<IAudioRenderClient, IID_IAudioRenderClient> {
public:
    explicit RenderClient(AudioClient* client);
    ~RenderClient() override;
    HRESULT GetBuffer(UINT frames, BYTE** data) override;
    HRESULT ReleaseBuffer(UINT frames, DWORD flags) override;

private:
    AudioClient* m_client;
};

// Reports position and frequency in bytes, so position divided by frequency is the time played in
// seconds.
class AudioClock : public QvAudioObject<IAudioClock, IID_IAudioClock> {
public:
    explicit AudioClock(AudioClient* client);
    ~AudioClock() override;
    HRESULT GetFrequency(UINT64* frequency) override;
    HRESULT GetPosition(UINT64* position, UINT64* counterPosition) override;

private:
    AudioClient* m_client;
};

// One writer and one reader share m_ring without a lock. GiveBuffer alone advances m_written while
// streaming, Fill advances m_played, and both are running frame totals; only the remainder by
// m_bufferFrames turns them into ring places. A full ring (difference m_bufferFrames) and an empty
// one (difference 0) therefore stay distinct.
class AudioClient : public QvAudioObject<IAudioClient, IID_IAudioClient> {
public:
    HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD, REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                       const WAVEFORMATEX* format, const GUID*) override {
        if (m_initialised) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format) return E_POINTER;
        if (QvAudioStepFails("initialize")) return E_FAIL;
        WAVEFORMATEXTENSIBLE mix = MixFormat();
        // No conversion is done here: the ring holds the caller's bytes as they are, so rate,
        // channels, width and sample kind must all equal the mix format.
        if (mode != AUDCLNT_SHAREMODE_SHARED || format->nChannels != mix.Format.nChannels ||
            format->nSamplesPerSec != mix.Format.nSamplesPerSec ||
            format->wBitsPerSample != mix.Format.wBitsPerSample || IsFloatFormat(*format) != IsFloatFormat(mix.Format))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (bufferDuration <= 0) bufferDuration = kDefaultPeriod;
        if (bufferDuration < kMinimumPeriod) bufferDuration = kMinimumPeriod;
        // Rounds up to whole frames, so the buffer is never shorter than asked. 10 ms (100000
        // units) gives 480 frames, which the floor of 960 below replaces; one unit over 20 ms
        // (200001) gives 961 and is kept.
        int64_t asked = (bufferDuration * kMixRate + kUnitsPerSecond - 1) / kUnitsPerSecond;
        // At least two device periods, as the shared-mode engine keeps one period in flight.
        int64_t floor = 2 * kDefaultPeriod * kMixRate / kUnitsPerSecond;
        UINT frames = static_cast<UINT>(asked > floor ? asked : floor);
        // The order of the two tests matters: the pending refusal is used up only by a size that
        // really is unaligned. The smallest buffer, 960 frames, leaves 64 over a multiple of 128,
        // so it is refused once and 1024 is reported.
        if (frames % kAlignFrames != 0 && QvAudioTakeMisalign()) {
            // As the platform does: the failed call still tells the aligned size.
            m_bufferFrames = (frames + kAlignFrames - 1) / kAlignFrames * kAlignFrames;
            return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
        m_bufferFrames = frames;
        m_frameBytes = format->nBlockAlign;
        m_rate = static_cast<int>(format->nSamplesPerSec);
        // Ring and staging must have their full size before the device opens, since Fill reads the
        // ring through a raw pointer and neither vector may move after that.
        m_ring.assign(static_cast<size_t>(frames) * m_frameBytes, 0);
        m_staging.assign(m_ring.size(), 0);
        m_written = 0;
        m_played = 0;
        QvAudioStreamCounters& counters = QvAudioCounters();
        counters.framesPlayed = 0;
        counters.starvedCalls = 0;
        counters.framesWritten = 0;
        SDL_AudioFormat sdlFormat = IsFloatFormat(*format) ? AUDIO_F32SYS : AUDIO_S16SYS;
        // The device takes half a period at a time, so the padding falls smoothly; a whole number
        // of milliseconds, because SDL's dummy driver paces itself in milliseconds.
        int chunk = static_cast<int>(kDefaultPeriod * kMixRate / kUnitsPerSecond / 2);
        // The chunk works out at 480 / 2 = 240 frames, 5 ms. If the device does not open,
        // m_initialised stays false and Initialize may be tried again.
        if (!m_output.Open(m_rate, format->nChannels, sdlFormat, chunk, &AudioClient::Fill, this))
            return AUDCLNT_E_DEVICE_INVALIDATED;
        m_initialised = true;
        return S_OK;
    }
    HRESULT GetBufferSize(UINT* frames) override {
        if (!frames) return E_POINTER;
        // Tests the size and not m_initialised, so that the aligned size can still be read after
        // Initialize has refused an unaligned one.
        if (!m_bufferFrames) return AUDCLNT_E_NOT_INITIALIZED;
        *frames = m_bufferFrames;
        return S_OK;
    }
    HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency) return E_POINTER;
        if (!m_initialised) return AUDCLNT_E_NOT_INITIALIZED;
        *latency = kDefaultPeriod;
        return S_OK;
    }
    HRESULT GetCurrentPadding(UINT* frames) override {
        if (!frames) return E_POINTER;
        if (!m_initialised) return AUDCLNT_E_NOT_INITIALIZED;
        *frames = Padding();
        return S_OK;
    }
    HRESULT GetMixFormat(WAVEFORMATEX** format) override {
        if (!format) return E_POINTER;
        *format = nullptr;
        if (QvAudioStepFails("mixformat")) return E_FAIL;
        // Ownership passes to the caller, who frees it with CoTaskMemFree. The pointer handed back
        // is to the Format member at the start of the block, so freeing it frees the whole
        // extensible structure.
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (!copy) return E_OUTOFMEMORY;
        *copy = MixFormat();
        *format = &copy->Format;
        return S_OK;
    }
    HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        if (QvAudioStepFails("period")) return E_FAIL;
        if (defaultPeriod) *defaultPeriod = kDefaultPeriod;
        if (minimumPeriod) *minimumPeriod = kMinimumPeriod;
        return S_OK;
    }
    HRESULT Start() override {
        if (!m_initialised) return AUDCLNT_E_NOT_INITIALIZED;
        if (QvAudioStepFails("start")) return E_FAIL;
        m_output.Pause(false);
        return S_OK;
    }
    HRESULT Stop() override {
        if (!m_initialised) return AUDCLNT_E_NOT_INITIALIZED;
        m_output.Pause(true);
        return S_OK;
    }
    HRESULT Reset() override {
        if (!m_initialised) return AUDCLNT_E_NOT_INITIALIZED;
        m_played.store(m_written.load());  // the platform allows this only while stopped
        return S_OK;
    }
    HRESULT GetService(REFIID riid, void** service) override {
        // The cast to the interface type below is needed because a void pointer carries no type:
        // the address stored must already be that of the interface the caller will cast it to.
        if (!service) return E_POINTER;
        *service = nullptr;
        if (!m_initialised) return AUDCLNT_E_NOT_INITIALIZED;
        if (riid == IID_IAudioRenderClient) {
            if (QvAudioStepFails("render")) return E_FAIL;
            *service = static_cast<IAudioRenderClient*>(new RenderClient(this));
            return S_OK;
        }
        if (riid == IID_IAudioClock) {
            if (QvAudioStepFails("clock")) return E_FAIL;
            *service = static_cast<IAudioClock*>(new AudioClock(this));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // ---- the render client's and the clock's side ----
    UINT Padding() const { return static_cast<UINT>(m_written.load() - m_played.load()); }
    // Hands out the staging buffer and not the ring, so the caller gets one unbroken run even
    // where the ring wraps. Nothing is audible until GiveBuffer copies it. Staging is not cleared
    // here and may still hold the previous write.
    HRESULT TakeBuffer(UINT frames, BYTE** data) {
        if (!data) return E_POINTER;
        *data = nullptr;
        if (m_pendingFrames) return AUDCLNT_E_OUT_OF_ORDER;
        // Free space is the buffer less the padding: with 960 frames and 700 waiting, 260 may be
        // taken and 261 is refused. Fill can only make more room meanwhile, so the answer stays
        // good until the buffer is given back.
        if (frames > m_bufferFrames - Padding()) return AUDCLNT_E_BUFFER_TOO_LARGE;
        m_pendingFrames = frames;
        m_pendingTaken = true;
        *data = m_staging.data();
        return S_OK;
    }
    HRESULT GiveBuffer(UINT frames, DWORD flags) {
        // Giving back 0 frames without a taken buffer is harmless and succeeds; any other count is
        // out of order.
        if (!m_pendingTaken) return frames ? AUDCLNT_E_OUT_OF_ORDER : S_OK;
        // Fewer frames than taken is allowed and the rest is dropped. On this error the buffer
        // stays taken, so the caller can give it back again with a valid count.
        if (frames > m_pendingFrames) return AUDCLNT_E_INVALID_SIZE;
        uint64_t written = m_written.load();
        size_t at = static_cast<size_t>(written % m_bufferFrames);
        for (UINT done = 0; done < frames;) {
            UINT run = frames - done;
            // Splits the copy at the end of the ring. With 960 frames, a write of 100 starting at
            // 900 puts 60 at the end, then 40 from place 0.
            if (run > m_bufferFrames - at) run = static_cast<UINT>(m_bufferFrames - at);
            uint8_t* to = m_ring.data() + at * m_frameBytes;
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::memset(to, 0, static_cast<size_t>(run) * m_frameBytes);
            else std::memcpy(to, m_staging.data() + static_cast<size_t>(done) * m_frameBytes, static_cast<size_t>(run) * m_frameBytes);
            done += run;
            at = 0;
        }
        // Stored after the copy, which is what publishes the frames: Fill trusts everything below
        // m_written, so storing it earlier would let it play bytes not yet copied.
        m_written.store(written + frames);
        QvAudioCounters().framesWritten += frames;
        m_pendingFrames = 0;
        m_pendingTaken = false;
        return S_OK;
    }
    uint64_t PlayedFrames() const { return m_played.load(); }
    int FrameBytes() const { return m_frameBytes; }
    int Rate() const { return m_rate; }

private:
    // SDL's audio thread: takes what the ring holds, silence for the rest.
    static void Fill(void* user, Uint8* out, int bytes) {
        auto* self = static_cast<AudioClient*>(user);
        size_t frameBytes = static_cast<size_t>(self->m_frameBytes);
        // A request of 1920 bytes at 8 bytes a frame is 240 frames. If the ring holds 100, 800
        // bytes are copied, 1120 are zeroed and the call counts as starved.
        uint64_t wanted = bytes / frameBytes;
        uint64_t played = self->m_played.load();
        uint64_t written = self->m_written.load();
        uint64_t take = written - played < wanted ? written - played : wanted;
        for (uint64_t done = 0; done < take;) {
            size_t at = static_cast<size_t>((played + done) % self->m_bufferFrames);
            uint64_t run = take - done;
            if (run > self->m_bufferFrames - at) run = self->m_bufferFrames - at;
            std::memcpy(out + done * frameBytes, self->m_ring.data() + at * frameBytes, run * frameBytes);
            done += run;
        }
        // SDL does not clear the buffer it passes, so each byte not filled from the ring must be
        // set. Zero is silence in both float and signed 16-bit samples.
        std::memset(out + take * frameBytes, 0, static_cast<size_t>(bytes) - take * frameBytes);
        // Stored after the copy out, because from here on the writer may reuse those places in the
        // ring.
        self->m_played.store(played + take);
        QvAudioStreamCounters& counters = QvAudioCounters();
        counters.framesPlayed += take;
        // Running dry before the first write is not starvation: a stream may be started while its
        // ring is still empty.
        if (take < wanted && written > 0) counters.starvedCalls++;
    }

    bool m_initialised = false;
    UINT m_bufferFrames = 0;
    int m_frameBytes = 0;
    int m_rate = 0;
    std::vector<uint8_t> m_ring;
    std::vector<uint8_t> m_staging;
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_played{0};
    UINT m_pendingFrames = 0;
    // Kept beside m_pendingFrames because a buffer of 0 frames can be taken too, and then the
    // count alone would not show it.
    bool m_pendingTaken = false;
    QvSdlOutput m_output;  // last member: closed (and its callback stopped) before the ring goes
};

// The reference keeps the AudioClient, and with it the ring and the device, alive when the caller
// releases it before its services.
RenderClient::RenderClient(AudioClient* client) : m_client(client) { m_client->AddRef(); }
RenderClient::~RenderClient() { m_client->Release(); }
HRESULT RenderClient::GetBuffer(UINT frames, BYTE** data) { return m_client->TakeBuffer(frames, data); }
HRESULT RenderClient::ReleaseBuffer(UINT frames, DWORD flags) { return m_client->GiveBuffer(frames, flags); }

AudioClock::AudioClock(AudioClient* client) : m_client(client) { m_client->AddRef(); }
AudioClock::~AudioClock() { m_client->Release(); }
// Bytes per second, to match GetPosition: 48000 * 8 = 384000 for float. After 24000 frames the
// position is 192000, which is half a second.
HRESULT AudioClock::GetFrequency(UINT64* frequency) {
    if (!frequency) return E_POINTER;
    *frequency = static_cast<UINT64>(m_client->Rate()) * m_client->FrameBytes();
    return S_OK;
}
// Moves when SDL collects frames, not when they are heard, so it advances in steps of up to one
// callback.
HRESULT AudioClock::GetPosition(UINT64* position, UINT64* counterPosition) {
    if (!position) return E_POINTER;
    *position = m_client->PlayedFrames() * m_client->FrameBytes();
    if (counterPosition) *counterPosition = SDL_GetPerformanceCounter();
    return S_OK;
}

// ============================================================================================
// endpoint and enumerator
// ============================================================================================
class Device : public QvAudioObject<IMMDevice, IID_IMMDevice> {
public:
    // Each call makes a new AudioClient with its own ring and SDL output; nothing is shared
    // between them except the test switches and the stream counters.
    HRESULT Activate(REFIID riid, DWORD, void*, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IAudioClient) return E_NOINTERFACE;
        if (QvAudioStepFails("activate")) return E_FAIL;
        *object = static_cast<IAudioClient*>(new AudioClient);
        return S_OK;
    }
};

class DeviceEnumerator : public QvAudioObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
public:
    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (flow != eRender) return E_NOTIMPL;  // no capture devices here
        *device = new Device;
        return S_OK;
    }
};

IUnknown* CreateEnumerator() { return static_cast<IMMDeviceEnumerator*>(new DeviceEnumerator); }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_MMDeviceEnumerator) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new QvAudioFactory<IMMDeviceEnumerator, IID_IMMDeviceEnumerator, CreateEnumerator>;
    HRESULT result = factory->QueryInterface(riid, object);
    // Drops the reference held since creation. If QueryInterface succeeded the caller's reference
    // keeps the factory; if it failed, this frees it.
    factory->Release();
    return result;
}

}  // namespace

const QvPlatformLibrary* QvMmDevApiLibrary() {
    // The table and library are static because callers keep the returned pointer. The count given
    // below must follow the number of exports.
    static const QvPlatformExport exports[] = {QV_EXPORT(DllGetClassObject)};
    static const QvPlatformLibrary library{"mmdevapi.dll", exports, 1};
    return &library;
}
