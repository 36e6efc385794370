// Private to platform/media: the media type and sample objects the source reader hands out.
#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include "platform/media/QvMediaFoundation.h"

template <class Interface, const GUID& Id>
using QvMediaObject = QvComObject<Interface, Id>;

class QvMediaType : public QvMediaObject<IMFMediaType, IID_IMFMediaType> {
public:
    HRESULT GetGUID(REFGUID key, GUID* value) override;
    HRESULT SetGUID(REFGUID key, REFGUID value) override;
    HRESULT GetUINT32(REFGUID key, UINT* value) override;
    HRESULT SetUINT32(REFGUID key, UINT value) override;

private:
    struct Attribute {
        GUID key;
        bool isGuid;
        GUID guid;
        UINT number;
    };
    Attribute& Slot(REFGUID key);
    std::vector<Attribute> m_attributes;
};

// A 16-bit PCM audio type with every attribute filled in.
QvMediaType* QvMakePcmType(int channels, int rate);

class QvSample : public QvMediaObject<IMFSample, IID_IMFSample> {
public:
    QvSample(std::vector<uint8_t> data, LONGLONG time, LONGLONG duration)
        : m_data(std::make_shared<std::vector<uint8_t>>(std::move(data))), m_time(time), m_duration(duration) {}
    HRESULT GetSampleTime(LONGLONG* time) override;
    HRESULT GetSampleDuration(LONGLONG* duration) override;
    HRESULT GetTotalLength(DWORD* length) override;
    HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override;

private:
    std::shared_ptr<std::vector<uint8_t>> m_data;
    LONGLONG m_time;
    LONGLONG m_duration;
};

// True between MFStartup and the matching MFShutdown.
bool QvMediaStarted();
