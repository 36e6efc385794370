// "dsound.dll": the DirectSound object, its primary buffer (the device's output format) and
// secondary buffers, which the SDL callback mixes itself in 16-bit integer arithmetic.
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/QvAudioInternal.h"
#include "platform/win32/QvLibraryRegistry.h"

namespace {

// Bounds in hertz for the rates ValidPcmFormat accepts, for SetFrequency and for the range GetCaps
// reports.
constexpr DWORD kMaxSecondaryRate = 200000;
constexpr DWORD kMinSecondaryRate = 100;

// Gate for both the primary format and new secondary buffers; null fails. The mixer divides by
// nBlockAlign and nSamplesPerSec without testing them, so it relies on these checks to keep both
// nonzero. The block size must match the other fields: 16-bit stereo needs 2 * 16 / 8 = 4.
bool ValidPcmFormat(const WAVEFORMATEX* format) {
    return format && format->wFormatTag == WAVE_FORMAT_PCM && (format->nChannels == 1 || format->nChannels == 2) &&
           (format->wBitsPerSample == 8 || format->wBitsPerSample == 16) &&
           format->nSamplesPerSec >= kMinSecondaryRate && format->nSamplesPerSec <= kMaxSecondaryRate &&
           format->nBlockAlign == format->nChannels * format->wBitsPerSample / 8;
}

// ============================================================================================
// the mixing device shared by the object and its buffers
// ============================================================================================
struct SecondaryVoice {
    // Format of the stored samples, which may differ from the device's; MixVoice converts while
    // mixing.
    WAVEFORMATEX format{};
    // Sized once in CreateSoundBuffer and not resized afterwards, so the pointers Lock hands out
    // stay valid as long as the voice lives.
    std::vector<uint8_t> data;
    bool playing = false;
    bool looping = false;
    // The upper half is the frame index and the lower half the fraction: frame 1.5 is 0x180000000.
    uint64_t position = 0;  // 32.32 fixed-point frame position
    // Playback rate in frames per second; it starts as the format's rate and SetFrequency can
    // change it without touching the format.
    DWORD frequency = 0;
    float leftGain = 1.0f, rightGain = 1.0f;
};

// Owned jointly by the DirectSound object and its buffers. Callers change voices on their own
// threads while Fill reads them on SDL's audio thread, and `lock` is what keeps the two apart.
struct MixingDevice {
    std::mutex lock;  // the voice list and every voice's play state
    std::vector<std::shared_ptr<SecondaryVoice>> voices;
    WAVEFORMATEX format{};
    QvSdlOutput output;
    // Sums are kept in 32 bits so that several loud voices can exceed the 16-bit range before Fill
    // clamps them. Only the callback uses it, and keeping it as a member lets its storage be
    // reused.
    std::vector<int32_t> accumulator;

    bool Open(const WAVEFORMATEX& wanted) {
        // SDL holds its device lock around the callback, which takes ours: SDL is called with
        // ours released, or the two could deadlock. No callback runs between Close and Open.
        output.Close();
        {
            std::lock_guard<std::mutex> guard(lock);
            format = wanted;
        }
        // AUDIO_S16SYS is native byte order, which is why Fill can store plain int16_t values.
        SDL_AudioFormat sdlFormat = wanted.wBitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16SYS;
        // Asks for chunks of about 10 ms: 22050 / 100 gives 220 frames.
        if (!output.Open(static_cast<int>(wanted.nSamplesPerSec), wanted.nChannels, sdlFormat,
                         static_cast<int>(wanted.nSamplesPerSec / 100), &MixingDevice::Fill, this))
            return false;
        // The output opens paused, so without this the callback would not run and voices would
        // never advance.
        output.Pause(false);
        return true;
    }

    // SDL callback: zeroes the accumulator, lets each playing voice add itself, then clamps and
    // converts to the device's sample size. With no voice playing the zeros come out as silence.
    // The lock is held throughout, so buffer methods that take it wait until the chunk is mixed.
    static void Fill(void* user, Uint8* out, int bytes) {
        auto* self = static_cast<MixingDevice*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        int channels = self->format.nChannels;
        int frames = bytes / self->format.nBlockAlign;
        self->accumulator.assign(static_cast<size_t>(frames) * channels, 0);
        for (auto& voice : self->voices)
            if (voice->playing) self->MixVoice(*voice, frames);
        for (int i = 0; i < frames * channels; ++i) {
            int32_t value = self->accumulator[static_cast<size_t>(i)];
            // Clamping avoids wraparound: two voices at 30000 sum to 60000 and come out as 32767.
            value = value > 32767 ? 32767 : value < -32768 ? -32768 : value;
            // Unsigned 8-bit output is centred on 128: 32767 becomes 127 + 128 = 255, 0 becomes
            // 128 and -32768 becomes 0.
            if (self->format.wBitsPerSample == 8) out[i] = static_cast<Uint8>((value >> 8) + 128);
            else reinterpret_cast<int16_t*>(out)[i] = static_cast<int16_t>(value);
        }
    }

    // Nearest-frame resampling: this path only keeps the fallback audible.
    void MixVoice(SecondaryVoice& voice, int frames) {
        int sourceChannels = voice.format.nChannels;
        // Whole frames only; leftover bytes at the end that do not fill a frame are not played.
        uint64_t length = voice.data.size() / voice.format.nBlockAlign;
        // An empty voice has no frame to read, and the wrap below would subtract zero and get
        // nowhere.
        if (length == 0) return;
        // Source frames to advance per output frame, in 32.32 fixed point. A 44100 Hz voice on a
        // 22050 Hz device steps by 2.0 and skips every other frame; an 11025 Hz voice steps by 0.5
        // and plays each frame twice.
        uint64_t step = (static_cast<uint64_t>(voice.frequency) << 32) / format.nSamplesPerSec;
        for (int i = 0; i < frames; ++i) {
            uint64_t frame = voice.position >> 32;
            if (frame >= length) {
                // A one-shot voice stops itself here and rewinds, so the next Play starts from the
                // beginning. The rest of the chunk keeps what the other voices add.
                if (!voice.looping) {
                    voice.playing = false;
                    voice.position = 0;
                    return;
                }
                // Subtracting the length instead of resetting to zero keeps the overshoot, so the
                // loop does not drift: with 1000 frames, position 1000.5 continues at 0.5.
                voice.position -= length << 32;
                frame = voice.position >> 32;
            }
            int left, right;
            const uint8_t* at = voice.data.data() + frame * voice.format.nBlockAlign;
            if (voice.format.wBitsPerSample == 8) {
                // Unsigned 8-bit samples are recentred and scaled to the 16-bit range: 255 becomes
                // 127 * 256 = 32512 and 0 becomes -32768.
                left = (at[0] - 128) << 8;
                right = sourceChannels == 2 ? (at[1] - 128) << 8 : left;
            } else {
                left = reinterpret_cast<const int16_t*>(at)[0];
                right = sourceChannels == 2 ? reinterpret_cast<const int16_t*>(at)[1] : left;
            }
            // Volume and pan only attenuate, so the gains never exceed 1 and a scaled sample stays
            // within 16 bits.
            left = static_cast<int>(left * voice.leftGain);
            right = static_cast<int>(right * voice.rightGain);
            if (format.nChannels == 2) {
                accumulator[static_cast<size_t>(i) * 2] += left;
                accumulator[static_cast<size_t>(i) * 2 + 1] += right;
            } else {
                // A mono device gets the average of both sides: 1000 and 3000 add 2000.
                accumulator[static_cast<size_t>(i)] += (left + right) / 2;
            }
            voice.position += step;
        }
    }
};

// ============================================================================================
// buffers
// ============================================================================================
class SoundBuffer : public QvAudioObject<IDirectSoundBuffer, IID_IDirectSoundBuffer> {
public:
    SoundBuffer(std::shared_ptr<MixingDevice> device, bool primary, std::shared_ptr<SecondaryVoice> voice)
        : m_device(std::move(device)), m_primary(primary), m_voice(std::move(voice)) {}
    // Takes the voice out of the mixer's list under the lock, so it cannot vanish while Fill is
    // walking the list. A primary buffer has no voice to remove.
    ~SoundBuffer() override {
        if (m_primary) return;
        std::lock_guard<std::mutex> guard(m_device->lock);
        auto& voices = m_device->voices;
        for (size_t i = 0; i < voices.size(); ++i)
            if (voices[i] == m_voice) {
                voices.erase(voices.begin() + static_cast<long>(i));
                break;
            }
    }
    HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) override {
        if (m_primary) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(m_device->lock);
        // Converts the frame index to a byte offset, dropping the fraction.
        DWORD play = static_cast<DWORD>((m_voice->position >> 32) * m_voice->format.nBlockAlign);
        // Between callbacks the position may already have passed the end, because MixVoice wraps
        // or rewinds it only when it next needs a frame.
        if (play >= m_voice->data.size()) play = 0;
        if (playCursor) *playCursor = play;
        // Both cursors are the same; no separate write-ahead distance is modelled.
        if (writeCursor) *writeCursor = play;
        return S_OK;
    }
    HRESULT GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) override {
        if (!format || size < sizeof(WAVEFORMATEX)) return DSERR_INVALIDPARAM;
        *format = m_primary ? m_device->format : m_voice->format;
        if (written) *written = sizeof(WAVEFORMATEX);
        return S_OK;
    }
    HRESULT GetStatus(DWORD* status) override {
        if (!status) return DSERR_INVALIDPARAM;
        if (m_primary) {
            *status = DSBSTATUS_PLAYING | DSBSTATUS_LOOPING;
            return S_OK;
        }
        std::lock_guard<std::mutex> guard(m_device->lock);
        *status = (m_voice->playing ? DSBSTATUS_PLAYING : 0) | (m_voice->looping ? DSBSTATUS_LOOPING : 0);
        return S_OK;
    }
    HRESULT SetFormat(const WAVEFORMATEX* format) override {
        // Only the primary buffer can change the device format; secondary buffers keep the one
        // they were created with.
        if (!m_primary || !ValidPcmFormat(format)) return DSERR_INVALIDPARAM;
        return m_device->Open(*format) ? S_OK : DSERR_GENERIC;
    }
    HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2, DWORD) override {
        if (m_primary || !part1 || !bytes1) return DSERR_INVALIDPARAM;
        DWORD size = static_cast<DWORD>(m_voice->data.size());
        if (offset >= size || bytes > size) return DSERR_INVALIDPARAM;
        // Bytes up to the end of the buffer; the remainder wraps to the start. With size 1000,
        // offset 900 and 300 bytes, part one is 100 bytes at 900 and part two 200 bytes at 0.
        DWORD first = bytes < size - offset ? bytes : size - offset;
        *part1 = m_voice->data.data() + offset;
        *bytes1 = first;
        if (part2) *part2 = bytes > first ? m_voice->data.data() : nullptr;
        if (bytes2) *bytes2 = bytes - first;
        return S_OK;
    }
    HRESULT Unlock(void*, DWORD, void*, DWORD) override {
        if (m_primary) return DSERR_INVALIDPARAM;
        // What was written becomes the mixer's to read, as a driver takes the locked range back.
        std::lock_guard<std::mutex> guard(m_device->lock);
        return S_OK;
    }
    HRESULT Play(DWORD, DWORD, DWORD flags) override {
        // The primary buffer stands for the device output, which runs from Open onwards, so Play
        // and Stop succeed without effect.
        if (m_primary) return S_OK;
        std::lock_guard<std::mutex> guard(m_device->lock);
        m_voice->playing = true;
        m_voice->looping = (flags & DSBPLAY_LOOPING) != 0;
        return S_OK;
    }
    HRESULT Stop() override {
        if (m_primary) return S_OK;
        std::lock_guard<std::mutex> guard(m_device->lock);
        // The position is left alone, so a later Play resumes where the voice stopped.
        m_voice->playing = false;
        return S_OK;
    }
    HRESULT SetCurrentPosition(DWORD position) override {
        if (m_primary || position >= m_voice->data.size()) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(m_device->lock);
        // Rounds down to a whole frame: byte 10 with 4-byte frames becomes frame 2, byte 8.
        m_voice->position = static_cast<uint64_t>(position / m_voice->format.nBlockAlign) << 32;
        return S_OK;
    }
    HRESULT SetVolume(LONG volume) override {
        if (m_primary || volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(m_device->lock);
        m_volume = volume;
        UpdateGains();
        return S_OK;
    }
    HRESULT SetPan(LONG pan) override {
        if (m_primary || pan < -10000 || pan > 10000) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(m_device->lock);
        m_pan = pan;
        UpdateGains();
        return S_OK;
    }
    HRESULT SetFrequency(DWORD frequency) override {
        if (m_primary || (frequency != 0 && (frequency < kMinSecondaryRate || frequency > kMaxSecondaryRate)))
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(m_device->lock);
        // Zero restores the rate of the buffer's own format.
        m_voice->frequency = frequency ? frequency : m_voice->format.nSamplesPerSec;
        return S_OK;
    }

private:
    // Attenuations in hundredths of a decibel: the volume on both sides, the pan on one.
    void UpdateGains() {
        // Dividing by 2000 turns hundredths of a decibel into the amplitude exponent dB / 20: -600
        // gives 10^-0.3, about 0.5.
        auto gain = [](LONG hundredths) { return static_cast<float>(std::pow(10.0, hundredths / 2000.0)); };
        // A positive pan lowers the left side and a negative one the right. Volume -600 with pan
        // 600 gives left -1200, about 0.25, and right about 0.5.
        m_voice->leftGain = gain(m_volume + (m_pan > 0 ? -m_pan : 0));
        m_voice->rightGain = gain(m_volume + (m_pan < 0 ? m_pan : 0));
    }

    std::shared_ptr<MixingDevice> m_device;
    bool m_primary;
    // Null for the primary buffer, so methods must test m_primary before touching it.
    std::shared_ptr<SecondaryVoice> m_voice;
    LONG m_volume = 0;
    LONG m_pan = 0;
};

// ============================================================================================
// the DirectSound object
// ============================================================================================
class DirectSound : public QvAudioObject<IDirectSound8, IID_IDirectSound8> {
public:
    HRESULT Initialize(const GUID*) override {
        // A repeated call keeps the device already open.
        if (m_device) return S_OK;
        if (QvAudioStepFails("dsound")) return DSERR_NODRIVER;
        auto device = std::make_shared<MixingDevice>();
        // The device starts in the platform's default primary format until SetFormat.
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 22050, 22050 * 4, 4, 16, 0};
        if (!device->Open(format)) return DSERR_NODRIVER;
        // Stored only once the device has opened, so a non-null m_device means initialised, and a
        // failed Initialize can be tried again.
        m_device = std::move(device);
        return S_OK;
    }
    HRESULT SetCooperativeLevel(HWND, DWORD level) override {
        if (!m_device) return DSERR_UNINITIALIZED;
        return level >= DSSCL_NORMAL && level <= 3 ? S_OK : DSERR_INVALIDPARAM;
    }
    HRESULT CreateSoundBuffer(const DSBUFFERDESC* description, IDirectSoundBuffer** buffer, IUnknown* outer) override {
        if (!buffer) return DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (!m_device) return DSERR_UNINITIALIZED;
        if (!description || description->dwSize < sizeof(DSBUFFERDESC) || outer) return DSERR_INVALIDPARAM;
        if (description->dwFlags & DSBCAPS_PRIMARYBUFFER) {
            // The primary buffer takes neither size nor format here; its format is set through
            // SetFormat.
            if (description->dwBufferBytes != 0 || description->lpwfxFormat) return DSERR_INVALIDPARAM;
            *buffer = new SoundBuffer(m_device, true, nullptr);
            return S_OK;
        }
        const WAVEFORMATEX* format = description->lpwfxFormat;
        // The largest accepted frame is 4 bytes (16-bit stereo), so the minimum size guarantees at
        // least one whole frame.
        if (!ValidPcmFormat(format) || description->dwBufferBytes < 4 || description->dwBufferBytes > 0x0FFFFFFF)
            return DSERR_INVALIDPARAM;
        auto voice = std::make_shared<SecondaryVoice>();
        voice->format = *format;
        // Only the base structure is copied, so the copy must not announce extra format bytes
        // after it.
        voice->format.cbSize = 0;
        voice->frequency = format->nSamplesPerSec;
        // Starts as silence, which is 0x80 for unsigned 8-bit samples and 0 for 16-bit ones.
        voice->data.assign(description->dwBufferBytes, format->wBitsPerSample == 8 ? 0x80 : 0);
        {
            // The callback may be iterating over the list, and push_back can move its storage.
            std::lock_guard<std::mutex> guard(m_device->lock);
            m_device->voices.push_back(voice);
        }
        *buffer = new SoundBuffer(m_device, false, std::move(voice));
        return S_OK;
    }
    HRESULT GetCaps(DSCAPS* caps) override {
        if (!caps || caps->dwSize < sizeof(DSCAPS)) return DSERR_INVALIDPARAM;
        if (!m_device) return DSERR_UNINITIALIZED;
        caps->dwFlags = DSCAPS_PRIMARYMONO | DSCAPS_PRIMARYSTEREO | DSCAPS_PRIMARY8BIT | DSCAPS_PRIMARY16BIT;
        caps->dwMinSecondarySampleRate = kMinSecondaryRate;
        caps->dwMaxSecondarySampleRate = kMaxSecondaryRate;
        caps->dwPrimaryBuffers = 1;
        return S_OK;
    }
    // Buffers share ownership of the device and may keep it alive after this object, so the output
    // is closed explicitly.
    ~DirectSound() override {
        if (m_device) m_device->output.Close();  // buffers still held by the caller go silent
    }

private:
    std::shared_ptr<MixingDevice> m_device;
};

IUnknown* CreateDirectSound() { return static_cast<IDirectSound8*>(new DirectSound); }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_DirectSound8) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new QvAudioFactory<IDirectSound8, IID_IDirectSound8, CreateDirectSound>;
    HRESULT result = factory->QueryInterface(riid, object);
    // Drops the creation reference: after a successful query the caller's reference keeps the
    // factory alive, otherwise it is destroyed here.
    factory->Release();
    return result;
}

}  // namespace

const QvPlatformLibrary* QvDirectSoundLibrary() {
    // Both tables are static because the returned pointer must outlive the call; the count passed
    // to the library has to match the number of exports.
    static const QvPlatformExport exports[] = {QV_EXPORT(DllGetClassObject)};
    static const QvPlatformLibrary library{"dsound.dll", exports, 1};
    return &library;
}
