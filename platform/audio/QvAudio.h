// WASAPI- and DirectSound-shaped sound output over one SDL audio device.
// Our own minimal definitions: only the records, interfaces and codes the engine's sound
// output uses. WASAPI ("mmdevapi.dll") renders 32-bit float through a ring of frames that the
// SDL callback drains in real time, so the padding falls as the device plays; DirectSound
// ("dsound.dll") opens the same device in 16-bit integer mode and mixes its secondary buffers
// itself. Both classes are created with CoCreateInstance.
#pragma once
#include <cstdint>

#include "platform/win32/QvCom.h"

// ============================================================================================
// wave formats
// ============================================================================================
#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE
#define SPEAKER_FRONT_LEFT 0x1u
#define SPEAKER_FRONT_RIGHT 0x2u

// Sub-formats: the wave format tag in the first field of the common media-subtype GUID.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// ============================================================================================
// WASAPI
// ============================================================================================
using REFERENCE_TIME = int64_t;  // 100-nanosecond units

enum EDataFlow { eRender = 0, eCapture = 1 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

#define AUDCLNT_E_NOT_INITIALIZED ((HRESULT)0x88890001u)
#define AUDCLNT_E_ALREADY_INITIALIZED ((HRESULT)0x88890002u)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004u)
#define AUDCLNT_E_BUFFER_TOO_LARGE ((HRESULT)0x88890006u)
#define AUDCLNT_E_OUT_OF_ORDER ((HRESULT)0x88890007u)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ((HRESULT)0x88890008u)
#define AUDCLNT_E_INVALID_SIZE ((HRESULT)0x88890009u)
#define AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED ((HRESULT)0x88890019u)
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2u

struct IMMDevice : IUnknown {
    virtual HRESULT Activate(REFIID riid, DWORD context, void* parameters, void** object) = 0;
};
struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
};
struct IAudioClient : IUnknown {
    // Shared mode only; the buffer holds at least `bufferDuration`.
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                               REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* session) = 0;
    virtual HRESULT GetBufferSize(UINT* frames) = 0;
    virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
    virtual HRESULT GetCurrentPadding(UINT* frames) = 0;
    // The format the device mixes in, allocated with CoTaskMemAlloc (a WAVEFORMATEXTENSIBLE).
    virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
    virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT GetService(REFIID riid, void** service) = 0;
};
struct IAudioRenderClient : IUnknown {
    // Fails with AUDCLNT_E_BUFFER_TOO_LARGE when `frames` exceeds the writable frames.
    virtual HRESULT GetBuffer(UINT frames, BYTE** data) = 0;
    virtual HRESULT ReleaseBuffer(UINT frames, DWORD flags) = 0;
};
struct IAudioClock : IUnknown {
    // Position unit per second (bytes per second of the stream, as the platform reports).
    virtual HRESULT GetFrequency(UINT64* frequency) = 0;
    virtual HRESULT GetPosition(UINT64* position, UINT64* counterPosition) = 0;
};

inline constexpr GUID CLSID_MMDeviceEnumerator = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x01}};
inline constexpr GUID IID_IMMDeviceEnumerator = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x02}};
inline constexpr GUID IID_IMMDevice = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x03}};
inline constexpr GUID IID_IAudioClient = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x04}};
inline constexpr GUID IID_IAudioRenderClient = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x05}};
inline constexpr GUID IID_IAudioClock = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x06}};

// ============================================================================================
// DirectSound
// ============================================================================================
struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    WAVEFORMATEX* lpwfxFormat;
    GUID guid3DAlgorithm;
};
struct DSCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwMinSecondarySampleRate;
    DWORD dwMaxSecondarySampleRate;
    DWORD dwPrimaryBuffers;
};

#define DSCAPS_PRIMARYMONO 0x1u
#define DSCAPS_PRIMARYSTEREO 0x2u
#define DSCAPS_PRIMARY8BIT 0x4u
#define DSCAPS_PRIMARY16BIT 0x8u
#define DSBCAPS_PRIMARYBUFFER 0x1u
#define DSBCAPS_CTRLFREQUENCY 0x20u
#define DSBCAPS_CTRLPAN 0x40u
#define DSBCAPS_CTRLVOLUME 0x80u
#define DSBCAPS_GLOBALFOCUS 0x8000u
#define DSBCAPS_GETCURRENTPOSITION2 0x10000u
#define DSSCL_NORMAL 1u
#define DSSCL_PRIORITY 2u
#define DSBPLAY_LOOPING 0x1u
#define DSBSTATUS_PLAYING 0x1u
#define DSBSTATUS_LOOPING 0x4u
#define DSBVOLUME_MIN (-10000)
#define DSBVOLUME_MAX 0
#define DSERR_INVALIDPARAM E_INVALIDARG
#define DSERR_GENERIC E_FAIL
#define DSERR_UNINITIALIZED ((HRESULT)0x887800AAu)
#define DSERR_NODRIVER ((HRESULT)0x88780078u)

struct IDirectSoundBuffer : IUnknown {
    virtual HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) = 0;
    virtual HRESULT GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) = 0;
    virtual HRESULT GetStatus(DWORD* status) = 0;
    // Primary buffer only: sets the device's output format.
    virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
    // Circular lock: the second part is non-null when the range wraps.
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                         DWORD flags) = 0;
    virtual HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
    virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT SetCurrentPosition(DWORD position) = 0;
    // Hundredths of a decibel, DSBVOLUME_MIN..DSBVOLUME_MAX.
    virtual HRESULT SetVolume(LONG volume) = 0;
    virtual HRESULT SetPan(LONG pan) = 0;
    virtual HRESULT SetFrequency(DWORD frequency) = 0;
};
struct IDirectSound8 : IUnknown {
    virtual HRESULT Initialize(const GUID* device) = 0;
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD level) = 0;
    virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* description, IDirectSoundBuffer** buffer, IUnknown* outer) = 0;
    virtual HRESULT GetCaps(DSCAPS* caps) = 0;
};

inline constexpr GUID CLSID_DirectSound8 = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x11}};
inline constexpr GUID IID_IDirectSound8 = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x12}};
inline constexpr GUID IID_IDirectSoundBuffer = {0x6A1B0F3E, 0x51C2, 0x4D7A, {0x9E, 0x10, 0x3F, 0x5B, 0x22, 0x71, 0xA4, 0x13}};

// ============================================================================================
// the libraries and test hooks
// ============================================================================================
struct QvPlatformLibrary;
const QvPlatformLibrary* QvMmDevApiLibrary();    // "mmdevapi.dll"
const QvPlatformLibrary* QvDirectSoundLibrary(); // "dsound.dll"

// What a test can make the WASAPI device do. Defaults: all zero.
struct QvAudioTestOptions {
    int misalignFirstInitialize;  // the next Initialize fails with BUFFER_SIZE_NOT_ALIGNED (once)
    int integerMixFormat;         // GetMixFormat reports 16-bit integer PCM instead of float
    const char* failStep;         // "activate", "period", "mixformat", "initialize", "clock", "render",
                                  // "start" or "dsound": that call fails with E_FAIL
};
void QvAudioSetTestOptions(const QvAudioTestOptions* options);  // null restores the defaults

// Counters of the most recently opened WASAPI stream, for tests and benchmarks.
struct QvAudioStreamStats {
    uint64_t framesPlayed;   // frames the device took from the ring
    uint64_t starvedCalls;   // device callbacks, after the first write, that found fewer frames than they needed
    uint64_t framesWritten;  // frames released into the ring
};
void QvAudioGetStreamStats(QvAudioStreamStats* stats);
