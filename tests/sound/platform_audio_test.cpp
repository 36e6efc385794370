// The sound stand-ins as the engine relies on them: the shared-mode client's buffer rules and
// falling padding, and DirectSound's secondary buffers playing out in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QvTestSupport.h"
#include "platform/audio/QvAudio.h"

namespace {

// Drives a shared-mode audio client and a DirectSound device through calls whose order matters,
// mixing in calls that must be refused. Held owns each COM pointer and releases it at scope end,
// also when a failed ASSERT leaves the test early. The fixture goes from enumerator to endpoint to
// client and copies the mix format that its tests inspect or initialise with; the DirectSound test
// builds its own objects. Playback is checked by sleeping on the real clock, then reading padding,
// position or status.
template <class T>
struct Held {
    T* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
    // Hands out the bare address and releases nothing, so each Held is filled only once.
    T** out() { return &p; }
    void** raw() { return reinterpret_cast<void**>(&p); }
    T* operator->() { return p; }
};

class SharedModeClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.raw()), S_OK);
        ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.out()), S_OK);
        ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.raw()), S_OK);
        WAVEFORMATEX* mix = nullptr;
        ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
        // The cast reads beyond the plain WAVEFORMATEX, relying on the extensible tag and cbSize
        // that MixFormatIsStereoFloat checks. The copy has to come before the free.
        format = *reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
        CoTaskMemFree(mix);
    }
    // Members are destroyed in reverse order: client, then device, then enumerator.
    Held<IMMDeviceEnumerator> enumerator;
    Held<IMMDevice> device;
    Held<IAudioClient> client;
    WAVEFORMATEXTENSIBLE format{};
};

TEST_F(SharedModeClient, MixFormatIsStereoFloat) {
    EXPECT_EQ(format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    // The 22 bytes that WAVEFORMATEXTENSIBLE adds after the 18 of WAVEFORMATEX.
    EXPECT_EQ(format.Format.cbSize, 22);
    EXPECT_EQ(format.Format.nChannels, 2);
    EXPECT_EQ(format.Format.wBitsPerSample, 32);
    // 2 channels of 32 bits make 8 bytes per frame, the factor used for the clock position below.
    EXPECT_EQ(format.Format.nBlockAlign, 8);
    EXPECT_EQ(format.dwChannelMask, 3u);
    EXPECT_TRUE(format.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

TEST_F(SharedModeClient, BufferRulesAndFallingPadding) {
    WAVEFORMATEXTENSIBLE wrong = format;
    wrong.Format.nSamplesPerSec = 12345;
    // The refusal must leave the client uninitialised, or the valid call after it would fail.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 100000, 0, &wrong.Format, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
    // Durations count 100 ns units: 100000 is 10 ms, or 480 frames at 48000 Hz.
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 100000, 0, &format.Format, nullptr), S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 100000, 0, &format.Format, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
    UINT frames = 0;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_GE(frames, 480u) << "at least the 10 ms asked";
    Held<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.raw()), S_OK);

    BYTE* data = nullptr;
    EXPECT_EQ(render->GetBuffer(frames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_OUT_OF_ORDER) << "one buffer at a time";
    // A refused release keeps the buffer checked out, so the release with the right size still
    // succeeds.
    EXPECT_EQ(render->ReleaseBuffer(frames + 1, 0), AUDCLNT_E_INVALID_SIZE);
    // The silent flag lets the test release the buffer without writing any samples.
    ASSERT_EQ(render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    UINT padding = 0;
    ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, frames) << "full, and stays full until started";
    // Free room is the buffer size less the padding, here 0, so even one frame is too many.
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);

    ASSERT_EQ(client->Start(), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 0u) << "played out in real time";
    Held<IAudioClock> clock;
    ASSERT_EQ(client->GetService(IID_IAudioClock, clock.raw()), S_OK);
    UINT64 frequency = 0, position = 0;
    ASSERT_EQ(clock->GetFrequency(&frequency), S_OK);
    ASSERT_EQ(clock->GetPosition(&position, nullptr), S_OK);
    EXPECT_EQ(frequency, 48000u * 8);
    // The clock counts bytes played, not time elapsed: a 480-frame buffer would stop at 3840
    // although 100 ms have passed.
    EXPECT_EQ(position, static_cast<UINT64>(frames) * 8);
    EXPECT_EQ(client->Stop(), S_OK);
}

TEST(DirectSoundBuffers, SecondaryBufferPlaysOutAndStops) {
    Held<IDirectSound8> sound;
    ASSERT_EQ(CoCreateInstance(CLSID_DirectSound8, nullptr, CLSCTX_ALL, IID_IDirectSound8, sound.raw()), S_OK);
    DSBUFFERDESC description{};
    description.dwSize = sizeof(description);
    Held<IDirectSoundBuffer> early;
    EXPECT_EQ(sound->CreateSoundBuffer(&description, early.out(), nullptr), DSERR_UNINITIALIZED);
    ASSERT_EQ(sound->Initialize(nullptr), S_OK);
    ASSERT_EQ(sound->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), S_OK);

    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    // Volume control is requested so that the SetVolume refusal at the end concerns the value, not
    // a missing capability.
    description.dwFlags = DSBCAPS_CTRLVOLUME;
    description.dwBufferBytes = 8820;  // 0.1 s
    description.lpwfxFormat = &format;
    WAVEFORMATEX bad = format;
    bad.wBitsPerSample = 12;
    description.lpwfxFormat = &bad;
    Held<IDirectSoundBuffer> refused;
    EXPECT_EQ(sound->CreateSoundBuffer(&description, refused.out(), nullptr), DSERR_INVALIDPARAM);
    description.lpwfxFormat = &format;
    Held<IDirectSoundBuffer> buffer;
    ASSERT_EQ(sound->CreateSoundBuffer(&description, buffer.out(), nullptr), S_OK);

    // A lock that runs past the end wraps to the start.
    void *first = nullptr, *second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    // 8000 + 1000 passes the 8820-byte end by 180, so the lock splits into 820 and 180 bytes.
    ASSERT_EQ(buffer->Lock(8000, 1000, &first, &firstBytes, &second, &secondBytes, 0), S_OK);
    EXPECT_EQ(firstBytes, 820u);
    EXPECT_EQ(secondBytes, 180u);
    EXPECT_NE(second, nullptr);
    buffer->Unlock(first, firstBytes, second, secondBytes);

    DWORD status = 0;
    ASSERT_EQ(buffer->Play(0, 0, 0), S_OK);
    buffer->GetStatus(&status);
    EXPECT_EQ(status & DSBSTATUS_PLAYING, DSBSTATUS_PLAYING);
    // 40 ms is well inside the 100 ms buffer, so the cursor is read before playback ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    DWORD play = 0;
    buffer->GetCurrentPosition(&play, nullptr);
    EXPECT_GT(play, 0u) << "the play cursor moves";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    buffer->GetStatus(&status);
    EXPECT_EQ(status & DSBSTATUS_PLAYING, 0u) << "a buffer played without looping stops at its end";

    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), S_OK);
    // Three buffer lengths: without looping the status would be clear by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    buffer->GetStatus(&status);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
    EXPECT_EQ(buffer->Stop(), S_OK);
    // Volume is an attenuation in hundredths of a decibel with 0 as its maximum, so 1 is out of
    // range.
    EXPECT_EQ(buffer->SetVolume(1), DSERR_INVALIDPARAM);
}

}  // namespace
