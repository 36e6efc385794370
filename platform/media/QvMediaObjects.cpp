// Media types, samples and their buffers, start-up, the wave-format conversion, the compression
// manager's entry points, and the export tables of the three libraries.
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/media/QvMediaInternal.h"
#include "platform/win32/QvLibraryRegistry.h"

namespace {
// MFStartup calls not yet matched by MFShutdown. After two starts, QvMediaStarted stays true until
// the second shutdown.
std::atomic<int> g_startups{0};
}  // namespace

// ============================================================================================
// media type: a small attribute store
// ============================================================================================
HRESULT QvMediaType::GetGUID(REFGUID key, GUID* value) {
    // The getters search the list themselves instead of using Slot, which would add an entry for a
    // missing key. A key that holds a number counts as not found here, so the caller's value is
    // left unchanged.
    if (!value) return E_POINTER;
    for (const Attribute& a : m_attributes)
        if (a.key == key && a.isGuid) {
            *value = a.guid;
            return S_OK;
        }
    return MF_E_ATTRIBUTENOTFOUND;
}
// Replaces whatever the key held, even a number; GetUINT32 then no longer finds that key.
HRESULT QvMediaType::SetGUID(REFGUID key, REFGUID value) {
    Attribute& a = Slot(key);
    a.isGuid = true;
    a.guid = value;
    return S_OK;
}
HRESULT QvMediaType::GetUINT32(REFGUID key, UINT* value) {
    // Mirrors GetGUID: a key last set as a GUID is reported as not found.
    if (!value) return E_POINTER;
    for (const Attribute& a : m_attributes)
        if (a.key == key && !a.isGuid) {
            *value = a.number;
            return S_OK;
        }
    return MF_E_ATTRIBUTENOTFOUND;
}
HRESULT QvMediaType::SetUINT32(REFGUID key, UINT value) {
    Attribute& a = Slot(key);
    a.isGuid = false;
    a.number = value;
    return S_OK;
}
// Finds the entry for a key or appends an empty one, which keeps each key in the list once. The
// reference is good until the next append, since the vector may move its entries, so the setters
// fill it in at once.
QvMediaType::Attribute& QvMediaType::Slot(REFGUID key) {
    for (Attribute& a : m_attributes)
        if (a.key == key) return a;
    m_attributes.push_back(Attribute{key, false, {}, 0});
    return m_attributes.back();
}

// Returns a new object that passes to the caller. For 2 channels at 48000 Hz the block alignment
// is 4 bytes and the byte rate 192000.
QvMediaType* QvMakePcmType(int channels, int rate) {
    auto* type = new QvMediaType;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT>(channels));
    type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT>(rate));
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    // Two bytes per 16-bit sample; this factor and the one in the byte rate must change together
    // with the bit depth above.
    type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, static_cast<UINT>(channels * 2));
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT>(channels * 2 * rate));
    return type;
}

// ============================================================================================
// samples and buffers
// ============================================================================================
namespace {
// A view of a sample's bytes. It shares ownership of them, so the data outlives the sample if the
// buffer is still held.
class MediaBuffer : public QvMediaObject<IMFMediaBuffer, IID_IMFMediaBuffer> {
public:
    explicit MediaBuffer(std::shared_ptr<std::vector<uint8_t>> data) : m_data(std::move(data)) {}
    // Hands out a pointer straight into the shared bytes without copying, so a write through it
    // shows in every buffer made from the same sample. The pointer lasts as long as some sample or
    // buffer keeps the data.
    HRESULT Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) override {
        if (!data) return E_POINTER;
        *data = m_data->data();
        // Both lengths are the full size, as the data has no spare room behind it. Either may be
        // null if the caller doesn't need it.
        if (maxLength) *maxLength = static_cast<DWORD>(m_data->size());
        if (currentLength) *currentLength = static_cast<DWORD>(m_data->size());
        return S_OK;
    }
    // Lock keeps no count and makes no copy, so there is nothing to undo or write back.
    HRESULT Unlock() override { return S_OK; }
    HRESULT GetCurrentLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<DWORD>(m_data->size());
        return S_OK;
    }

private:
    // Set once from QvSample's own pointer; nothing in this class resizes the vector, which would
    // invalidate pointers given out by Lock.
    std::shared_ptr<std::vector<uint8_t>> m_data;
};
}  // namespace

HRESULT QvSample::GetSampleTime(LONGLONG* time) {
    if (!time) return E_POINTER;
    *time = m_time;
    return S_OK;
}
HRESULT QvSample::GetSampleDuration(LONGLONG* duration) {
    if (!duration) return E_POINTER;
    *duration = m_duration;
    return S_OK;
}
HRESULT QvSample::GetTotalLength(DWORD* length) {
    if (!length) return E_POINTER;
    *length = static_cast<DWORD>(m_data->size());
    return S_OK;
}
// A sample's data is already one block, so no joining is needed. Each call creates a new buffer
// object over the same bytes.
HRESULT QvSample::ConvertToContiguousBuffer(IMFMediaBuffer** buffer) {
    if (!buffer) return E_POINTER;
    *buffer = new MediaBuffer(m_data);
    return S_OK;
}

// ============================================================================================
// mfplat.dll
// ============================================================================================
HRESULT MFStartup(ULONG version, DWORD) {
    // A refused version isn't counted, so it must not be paired with an MFShutdown.
    if (version != MF_VERSION) return E_INVALIDARG;
    ++g_startups;
    return S_OK;
}

HRESULT MFShutdown() {
    // A shutdown without a start still open is answered with an error and leaves the count alone.
    if (g_startups.load() <= 0) return MF_E_NOT_INITIALIZED;
    --g_startups;
    return S_OK;
}

bool QvMediaStarted() { return g_startups.load() > 0; }

// The new type has no attributes, so the wave-format conversion refuses it until the caller has
// set the major type, subtype, channels, rate and bits.
HRESULT MFCreateMediaType(IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = new QvMediaType;
    return S_OK;
}

// On success the caller owns the record and releases it with CoTaskMemFree. After the pointer
// check, the output is nulled first, so later failures leave null there, not a stale pointer.
HRESULT MFCreateWaveFormatExFromMFMediaType(IMFMediaType* type, WAVEFORMATEX** format, UINT* size, UINT) {
    if (!type || !format) return E_POINTER;
    *format = nullptr;
    GUID major{}, subtype{};
    UINT channels = 0, rate = 0, bits = 0;
    // All five values must be present with the right kind. The block alignment and byte rate
    // stored in the type are not consulted; they are worked out again below.
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Audio ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || FAILED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits)))
        return MF_E_INVALIDMEDIATYPE;
    auto* out = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!out) return E_OUTOFMEMORY;
    // The audio subtypes hold the format tag in their first field, so PCM gives 1.
    out->wFormatTag = static_cast<WORD>(subtype.Data1);
    out->nChannels = static_cast<WORD>(channels);
    out->nSamplesPerSec = rate;
    out->wBitsPerSample = static_cast<WORD>(bits);
    // Channels times bits is taken before the division: 2 * 16 / 8 gives 4 bytes per frame. The
    // byte rate below uses this result, so it has to come first.
    out->nBlockAlign = static_cast<WORD>(channels * bits / 8);
    out->nAvgBytesPerSec = rate * out->nBlockAlign;
    // No extra format bytes follow the record, which matches the plain WAVEFORMATEX allocated
    // above.
    out->cbSize = 0;
    *format = out;
    if (size) *size = sizeof(WAVEFORMATEX);
    return S_OK;
}

// ============================================================================================
// msacm32.dll: the manager is there, but no converter is installed
// ============================================================================================
UINT acmFormatSuggest(void*, WAVEFORMATEX*, WAVEFORMATEX*, DWORD, DWORD) { return ACMERR_NOTPOSSIBLE; }
UINT acmStreamOpen(HACMSTREAM* stream, void*, WAVEFORMATEX*, WAVEFORMATEX*, void*, uintptr_t, uintptr_t, DWORD) {
    // Clears the handle so the caller isn't left with an old value that looks like an open stream.
    if (stream) *stream = nullptr;
    return ACMERR_NOTPOSSIBLE;
}
// acmStreamOpen gives out no streams, so any handle that reaches this or the other stream
// functions below is answered as invalid.
UINT acmStreamClose(HACMSTREAM, DWORD) { return MMSYSERR_INVALHANDLE; }
UINT acmMetrics(void*, UINT, void*) { return MMSYSERR_NOTSUPPORTED; }
UINT acmStreamPrepareHeader(HACMSTREAM, void*, DWORD) { return MMSYSERR_INVALHANDLE; }
UINT acmStreamConvert(HACMSTREAM, void*, DWORD) { return MMSYSERR_INVALHANDLE; }
UINT acmStreamUnprepareHeader(HACMSTREAM, void*, DWORD) { return MMSYSERR_INVALHANDLE; }
// The output size is not written, so callers have to check the result before using it.
UINT acmStreamSize(HACMSTREAM, DWORD, DWORD*, DWORD) { return MMSYSERR_INVALHANDLE; }

// ============================================================================================
// export tables
// ============================================================================================
const QvPlatformLibrary* QvMfPlatLibrary() {
    // The tables are static because the returned library points to them after the call ends; the
    // count follows the array when an entry is added.
    static const QvPlatformExport exports[] = {QV_EXPORT(MFStartup), QV_EXPORT(MFShutdown), QV_EXPORT(MFCreateMediaType),
                                               QV_EXPORT(MFCreateWaveFormatExFromMFMediaType)};
    static const QvPlatformLibrary library{"mfplat.dll", exports, sizeof(exports) / sizeof(exports[0])};
    return &library;
}

const QvPlatformLibrary* QvMfReadWriteLibrary() {
    static const QvPlatformExport exports[] = {QV_EXPORT(MFCreateSourceReaderFromByteStream)};
    // The count is written by hand here, so it must be raised along with any new export.
    static const QvPlatformLibrary library{"mfreadwrite.dll", exports, 1};
    return &library;
}

const QvPlatformLibrary* QvAcmLibrary() {
    static const QvPlatformExport exports[] = {
        QV_EXPORT(acmFormatSuggest), QV_EXPORT(acmStreamOpen), QV_EXPORT(acmStreamClose),
        QV_EXPORT(acmMetrics), QV_EXPORT(acmStreamPrepareHeader), QV_EXPORT(acmStreamConvert),
        QV_EXPORT(acmStreamUnprepareHeader), QV_EXPORT(acmStreamSize)};
    static const QvPlatformLibrary library{"msacm32.dll", exports, sizeof(exports) / sizeof(exports[0])};
    return &library;
}
