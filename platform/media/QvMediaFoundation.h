// Media Foundation-shaped sound decoding over FFmpeg (libavformat, libavcodec, libswresample),
// and the Audio Compression Manager's entry points.
// Our own minimal definitions: the source reader the engine's sound decoder uses, reading
// through a byte stream the caller implements, handing out 16-bit PCM of the first audio
// stream. "mfplat.dll" holds start-up, media types and the wave-format conversion,
// "mfreadwrite.dll" the source reader, "msacm32.dll" the compression manager (no codecs).
#pragma once
#include <cstdint>

#include "platform/audio/QvAudio.h"

using QWORD = uint64_t;

// ============================================================================================
// identifiers
// ============================================================================================
#define MF_VERSION 0x00020070u
#define MFSTARTUP_FULL 0u
#define MF_E_INVALIDMEDIATYPE ((HRESULT)0xC00D36B4u)
#define MF_E_INVALIDSTREAMNUMBER ((HRESULT)0xC00D36B3u)
#define MF_E_ATTRIBUTENOTFOUND ((HRESULT)0xC00D36E6u)
#define MF_E_UNSUPPORTED_BYTESTREAM_TYPE ((HRESULT)0xC00D36C4u)
#define MF_E_NOT_INITIALIZED ((HRESULT)0xC00D36B6u)
#define MF_E_END_OF_STREAM ((HRESULT)0xC00D3E84u)

#define MF_SOURCE_READER_FIRST_AUDIO_STREAM 0xFFFFFFFDu
#define MF_SOURCE_READER_ALL_STREAMS 0xFFFFFFFEu
#define MF_SOURCE_READER_MEDIASOURCE 0xFFFFFFFFu
#define MF_SOURCE_READERF_ERROR 0x1u
#define MF_SOURCE_READERF_ENDOFSTREAM 0x2u
#define MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED 0x20u

inline constexpr GUID GUID_NULL_VALUE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// Media type attributes and values.
inline constexpr GUID MF_MT_MAJOR_TYPE = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x01}};
inline constexpr GUID MF_MT_SUBTYPE = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x02}};
inline constexpr GUID MF_MT_AUDIO_NUM_CHANNELS = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x03}};
inline constexpr GUID MF_MT_AUDIO_SAMPLES_PER_SECOND = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x04}};
inline constexpr GUID MF_MT_AUDIO_BITS_PER_SAMPLE = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x05}};
inline constexpr GUID MF_MT_AUDIO_BLOCK_ALIGNMENT = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x06}};
inline constexpr GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x07}};
inline constexpr GUID MFMediaType_Audio = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x10}};
inline constexpr GUID MFMediaType_Video = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x11}};
// The audio subtypes carry the wave format tag in their first field, like the sub-formats.
inline constexpr GUID MFAudioFormat_PCM = KSDATAFORMAT_SUBTYPE_PCM;
inline constexpr GUID MFAudioFormat_Float = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
// Presentation attribute: the duration in 100-ns units (an unsigned 64-bit value).
inline constexpr GUID MF_PD_DURATION = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x20}};

inline constexpr GUID IID_IMFByteStream = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x30}};
inline constexpr GUID IID_IMFMediaType = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x31}};
inline constexpr GUID IID_IMFSample = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x32}};
inline constexpr GUID IID_IMFMediaBuffer = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x33}};
inline constexpr GUID IID_IMFSourceReader = {0x7D3C51A0, 0x1E44, 0x4B5F, {0x8A, 0x21, 0x60, 0x0C, 0x3D, 0x92, 0x11, 0x34}};

// ============================================================================================
// values and interfaces
// ============================================================================================
#define VT_EMPTY 0
#define VT_I8 20
#define VT_UI8 21
struct PROPVARIANT {
    WORD vt;
    WORD reserved1, reserved2, reserved3;
    union {
        LONGLONG hVal;
        ULONGLONG uhVal;
    };
};

enum MFBYTESTREAM_SEEK_ORIGIN { msoBegin = 0, msoCurrent = 1 };
#define MFBYTESTREAM_IS_READABLE 0x1u
#define MFBYTESTREAM_IS_SEEKABLE 0x4u

// The caller's source of bytes.
struct IMFByteStream : IUnknown {
    virtual HRESULT GetCapabilities(DWORD* capabilities) = 0;
    virtual HRESULT GetLength(QWORD* length) = 0;
    virtual HRESULT GetCurrentPosition(QWORD* position) = 0;
    virtual HRESULT SetCurrentPosition(QWORD position) = 0;
    virtual HRESULT IsEndOfStream(BOOL* endOfStream) = 0;
    virtual HRESULT Read(BYTE* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags, QWORD* position) = 0;
    virtual HRESULT Close() = 0;
};

struct IMFMediaType : IUnknown {
    virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
    virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
    virtual HRESULT GetUINT32(REFGUID key, UINT* value) = 0;
    virtual HRESULT SetUINT32(REFGUID key, UINT value) = 0;
};

struct IMFMediaBuffer : IUnknown {
    virtual HRESULT Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetCurrentLength(DWORD* length) = 0;
};

struct IMFSample : IUnknown {
    virtual HRESULT GetSampleTime(LONGLONG* time) = 0;       // 100-ns units
    virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
    virtual HRESULT GetTotalLength(DWORD* length) = 0;
    virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
};

struct IMFSourceReader : IUnknown {
    virtual HRESULT GetStreamSelection(DWORD stream, BOOL* selected) = 0;
    virtual HRESULT SetStreamSelection(DWORD stream, BOOL selected) = 0;
    virtual HRESULT GetCurrentMediaType(DWORD stream, IMFMediaType** type) = 0;
    // Only PCM output of an audio stream is offered; bits other than 16 are refused.
    virtual HRESULT SetCurrentMediaType(DWORD stream, DWORD* reserved, IMFMediaType* type) = 0;
    // `format` must be GUID_NULL: the position is a VT_I8 in 100-ns units.
    virtual HRESULT SetCurrentPosition(REFGUID format, const PROPVARIANT& position) = 0;
    // Returns S_OK with the end-of-stream flag and a null sample at the end; a failure of the
    // data also sets the error flag.
    virtual HRESULT ReadSample(DWORD stream, DWORD controlFlags, DWORD* actualStream, DWORD* streamFlags,
                               LONGLONG* timestamp, IMFSample** sample) = 0;
    virtual HRESULT GetPresentationAttribute(DWORD stream, REFGUID key, PROPVARIANT* value) = 0;
};

// ---- mfplat.dll ----
HRESULT MFStartup(ULONG version, DWORD flags);
HRESULT MFShutdown();
HRESULT MFCreateMediaType(IMFMediaType** type);
// The type as a WAVEFORMATEX allocated with CoTaskMemAlloc.
HRESULT MFCreateWaveFormatExFromMFMediaType(IMFMediaType* type, WAVEFORMATEX** format, UINT* size, UINT flags);
// ---- mfreadwrite.dll ----
HRESULT MFCreateSourceReaderFromByteStream(IMFByteStream* stream, IUnknown* attributes, IMFSourceReader** reader);

// ---- msacm32.dll: present, with no converters installed ----
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALPARAM 11u
#define ACMERR_NOTPOSSIBLE 512u
using HACMSTREAM = void*;
UINT acmFormatSuggest(void* driver, WAVEFORMATEX* source, WAVEFORMATEX* destination, DWORD size, DWORD flags);
UINT acmStreamOpen(HACMSTREAM* stream, void* driver, WAVEFORMATEX* source, WAVEFORMATEX* destination, void* filter,
                   uintptr_t callback, uintptr_t instance, DWORD flags);
UINT acmStreamClose(HACMSTREAM stream, DWORD flags);
UINT acmMetrics(void* object, UINT metric, void* value);
UINT acmStreamPrepareHeader(HACMSTREAM stream, void* header, DWORD flags);
UINT acmStreamConvert(HACMSTREAM stream, void* header, DWORD flags);
UINT acmStreamUnprepareHeader(HACMSTREAM stream, void* header, DWORD flags);
UINT acmStreamSize(HACMSTREAM stream, DWORD inputBytes, DWORD* outputBytes, DWORD flags);

struct QvPlatformLibrary;
const QvPlatformLibrary* QvMfPlatLibrary();      // "mfplat.dll"
const QvPlatformLibrary* QvMfReadWriteLibrary(); // "mfreadwrite.dll"
const QvPlatformLibrary* QvAcmLibrary();         // "msacm32.dll"
