// Private to platform/audio: the COM object base, the SDL device and the test switches.
#pragma once
#include <SDL.h>

#include <atomic>

#include "platform/audio/QvAudio.h"

template <class Interface, const GUID& Id>
using QvAudioObject = QvComObject<Interface, Id>;

// A class factory that makes objects of one class with `Create`, which returns a new object
// holding one reference.
template <class Interface, const GUID& Id, IUnknown* (*Create)()>
class QvAudioFactory : public QvAudioObject<IClassFactory, IID_IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* made = Create();
        if (!made) return E_OUTOFMEMORY;
        HRESULT result = made->QueryInterface(riid, object);
        made->Release();
        return result;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// One opened SDL audio output; the callback runs on SDL's audio thread.
class QvSdlOutput {
public:
    using Fill = void (*)(void* user, Uint8* out, int bytes);
    ~QvSdlOutput() { Close(); }
    // Opens the default output with exactly this format (SDL converts if the driver differs),
    // paused; false when the audio system or the device cannot be opened.
    bool Open(int rate, int channels, SDL_AudioFormat format, int chunkFrames, Fill fill, void* user);
    void Close();
    void Pause(bool paused);
    bool IsOpen() const { return m_device != 0; }

private:
    SDL_AudioDeviceID m_device = 0;
};

// The switches of QvAudioSetTestOptions.
const QvAudioTestOptions& QvAudioOptions();
// True once after the switch misalignFirstInitialize was set: that Initialize fails.
bool QvAudioTakeMisalign();
// True when the test switches make the named step fail.
bool QvAudioStepFails(const char* step);
// The counters QvAudioGetStreamStats reads.
struct QvAudioStreamCounters {
    std::atomic<uint64_t> framesPlayed{0};
    std::atomic<uint64_t> starvedCalls{0};
    std::atomic<uint64_t> framesWritten{0};
};
QvAudioStreamCounters& QvAudioCounters();
