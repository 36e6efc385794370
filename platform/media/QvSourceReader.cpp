// "mfreadwrite.dll": the source reader. libavformat reads the container through the caller's
// byte stream, libavcodec decodes the first audio stream, libswresample turns each decoded
// frame into interleaved 16-bit PCM. A first frame whose rate or channel count differs from
// what the container announced changes the current media type, reported by the sample's flags.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/media/QvMediaInternal.h"

namespace {

constexpr int kIoBufferBytes = 32768;
constexpr int kMaxChannels = 8;
constexpr int kMaxRate = 768000;
// Undecodable packets in a row after which the data counts as broken.
constexpr int kMaxBadPackets = 64;
constexpr AVRational kHundredNanoseconds = {1, 10000000};
// Decoding after a seek starts this long before the target (100-ns units).
constexpr int64_t kPrerollTime = 2000000;

// ============================================================================================
// byte stream as libavformat's input
// ============================================================================================
int ReadFromStream(void* opaque, uint8_t* buffer, int size) {
    // The opaque pointer is the m_stream that Open hands to avio_alloc_context, so the type here
    // must stay the same as there.
    auto* stream = static_cast<IMFByteStream*>(opaque);
    ULONG read = 0;
    // The exact failure is lost here. NextFrame treats a read error other than the end as the end
    // of the data, so samples already decoded still come out.
    if (FAILED(stream->Read(buffer, static_cast<ULONG>(size), &read))) return AVERROR(EIO);
    // libavformat expects AVERROR_EOF at the end of the data, not a count of zero.
    return read == 0 ? AVERROR_EOF : static_cast<int>(read);
}

int64_t SeekInStream(void* opaque, int64_t offset, int whence) {
    auto* stream = static_cast<IMFByteStream*>(opaque);
    QWORD length = 0, position = 0;
    // AVSEEK_SIZE is a question about the total length and must not move the position, so it is
    // answered before whence is read as an origin. -1 says that the length is unknown.
    if (whence & AVSEEK_SIZE) return SUCCEEDED(stream->GetLength(&length)) ? static_cast<int64_t>(length) : -1;
    // AVSEEK_FORCE may be combined with the origin; left in, it would make the comparisons below
    // fail.
    whence &= ~AVSEEK_FORCE;
    int64_t target;
    if (whence == SEEK_SET) {
        target = offset;
    } else if (whence == SEEK_CUR) {
        if (FAILED(stream->GetCurrentPosition(&position))) return -1;
        target = static_cast<int64_t>(position) + offset;
    } else if (whence == SEEK_END) {
        if (FAILED(stream->GetLength(&length))) return -1;
        // Offsets from the end are normally negative: -128 in a stream of 1000 bytes gives target
        // 872.
        target = static_cast<int64_t>(length) + offset;
    } else {
        return -1;
    }
    // A negative target has to be caught before the cast, which would turn it into a huge unsigned
    // position.
    if (target < 0 || FAILED(stream->SetCurrentPosition(static_cast<QWORD>(target)))) return -1;
    return target;
}

// Where the sound starts in the stream's own times. A negative start is the priming the
// decoder drops (time 0 is the first sample it hands out); a positive one is an offset of the
// whole stream.
int64_t StartOffset(const AVStream* stream) {
    // 1105 stays 1105, while -1105 and an unknown start both give 0. SetCurrentPosition adds this
    // offset and MakeSample subtracts it, so a change here moves both directions together.
    return stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0 ? stream->start_time : 0;
}

// ============================================================================================
// the reader
// ============================================================================================
class SourceReader : public QvMediaObject<IMFSourceReader, IID_IMFSourceReader> {
public:
    // The reader holds its own reference because m_io keeps calling into the stream for as long as
    // it exists.
    explicit SourceReader(IMFByteStream* stream) : m_stream(stream) { m_stream->AddRef(); }
    ~SourceReader() override {
        // The free functions accept null, so this also cleans up after an Open that stopped
        // halfway. The order matters at the end: the format context goes before the I/O context it
        // reads through, and the stream goes last.
        swr_free(&m_resampler);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_codec);
        avformat_close_input(&m_format);
        if (m_io) {
            // With custom I/O, avformat_close_input leaves the I/O context to its owner.
            // libavformat may have replaced the buffer allocated in Open, so the current pointer
            // is freed and not the first one.
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
        }
        m_stream->Release();
    }

    HRESULT Open() {
        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        if (!ioBuffer) return E_OUTOFMEMORY;
        m_io = avio_alloc_context(ioBuffer, kIoBufferBytes, 0, m_stream, ReadFromStream, nullptr, SeekInStream);
        if (!m_io) {
            av_free(ioBuffer);
            return E_OUTOFMEMORY;
        }
        m_format = avformat_alloc_context();
        if (!m_format) return E_OUTOFMEMORY;
        m_format->pb = m_io;
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&m_format, nullptr, nullptr, nullptr) < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
        if (avformat_find_stream_info(m_format, nullptr) < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
        for (unsigned i = 0; i < m_format->nb_streams; ++i)
            if (m_format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                m_streamIndex = static_cast<int>(i);
                break;
            }
        if (m_streamIndex < 0) return MF_E_INVALIDSTREAMNUMBER;
        const AVCodecParameters* parameters = m_format->streams[m_streamIndex]->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder) return MF_E_INVALIDMEDIATYPE;
        m_codec = avcodec_alloc_context3(decoder);
        if (m_codec) {
            // With the packets' time base the decoder moves a frame's time past the priming
            // samples it drops, so that frame times name the samples handed out.
            m_codec->pkt_timebase = m_format->streams[m_streamIndex]->time_base;
        }
        if (!m_codec || avcodec_parameters_to_context(m_codec, parameters) < 0 || avcodec_open2(m_codec, decoder, nullptr) < 0)
            return MF_E_INVALIDMEDIATYPE;
        m_channels = parameters->ch_layout.nb_channels;
        m_rate = parameters->sample_rate;
        if (m_channels < 1 || m_channels > kMaxChannels || m_rate < 1 || m_rate > kMaxRate) return MF_E_INVALIDMEDIATYPE;
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        if (!m_packet || !m_frame) return E_OUTOFMEMORY;
        for (unsigned i = 0; i < m_format->nb_streams; ++i) m_format->streams[i]->discard = AVDISCARD_ALL;
        m_format->streams[m_streamIndex]->discard = AVDISCARD_DEFAULT;
        return S_OK;
    }

    HRESULT GetStreamSelection(DWORD stream, BOOL* selected) override {
        if (!selected) return E_POINTER;
        int index = StreamIndex(stream);
        if (index < 0) return MF_E_INVALIDSTREAMNUMBER;
        *selected = index == m_streamIndex && m_selected;
        return S_OK;
    }
    HRESULT SetStreamSelection(DWORD stream, BOOL selected) override {
        if (stream == MF_SOURCE_READER_ALL_STREAMS) {
            m_selected = selected != 0;
            return S_OK;
        }
        int index = StreamIndex(stream);
        if (index < 0) return MF_E_INVALIDSTREAMNUMBER;
        if (index == m_streamIndex) m_selected = selected != 0;
        return S_OK;
    }
    HRESULT GetCurrentMediaType(DWORD stream, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        if (StreamIndex(stream) != m_streamIndex) return MF_E_INVALIDSTREAMNUMBER;
        *type = QvMakePcmType(m_channels, m_rate);
        return S_OK;
    }
    HRESULT SetCurrentMediaType(DWORD stream, DWORD*, IMFMediaType* type) override {
        if (!type) return E_POINTER;
        if (StreamIndex(stream) != m_streamIndex) return MF_E_INVALIDSTREAMNUMBER;
        GUID major{}, subtype{};
        UINT value = 0;
        if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Audio ||
            FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFAudioFormat_PCM)
            return MF_E_INVALIDMEDIATYPE;
        if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &value)) && value != 16) return MF_E_INVALIDMEDIATYPE;
        if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value)) && value != static_cast<UINT>(m_channels))
            return MF_E_INVALIDMEDIATYPE;
        if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &value)) && value != static_cast<UINT>(m_rate))
            return MF_E_INVALIDMEDIATYPE;
        return S_OK;
    }
    HRESULT SetCurrentPosition(REFGUID format, const PROPVARIANT& position) override {
        if (format != GUID_NULL_VALUE || position.vt != VT_I8 || position.hVal < 0) return E_INVALIDARG;
        AVStream* stream = m_format->streams[m_streamIndex];
        // Lossy decoders need the packets before the target to build their state (MP3's bit
        // reservoir, the overlap of the transform codecs, Opus's pre-roll): decoding starts that
        // much earlier and the caller drops what lies before the target by the sample times.
        int64_t preroll = kPrerollTime;
        if (m_codec->sample_rate > 0 && stream->codecpar->seek_preroll > 0)
            preroll = std::max<int64_t>(preroll, av_rescale(stream->codecpar->seek_preroll, 10000000, m_codec->sample_rate));
        const int64_t from = position.hVal > preroll ? position.hVal - preroll : 0;
        int64_t target = av_rescale_q(from, kHundredNanoseconds, stream->time_base) + Origin();
        // Near the start, from the very first packet: the priming frames before time 0 are the
        // warm-up of the first samples.
        if (from == 0 && m_firstPacketTime != AV_NOPTS_VALUE) target = std::min(target, m_firstPacketTime);
        if (av_seek_frame(m_format, m_streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0 &&
            avformat_seek_file(m_format, m_streamIndex, INT64_MIN, target, target, 0) < 0) {
            // Without an index the only sure landing is the start.
            if (avformat_seek_file(m_format, -1, INT64_MIN, 0, 0, 0) < 0) return E_FAIL;
        }
        avcodec_flush_buffers(m_codec);
        m_draining = false;
        m_ended = false;
        m_nextSample = AV_NOPTS_VALUE;
        return S_OK;
    }
    HRESULT ReadSample(DWORD stream, DWORD, DWORD* actualStream, DWORD* streamFlags, LONGLONG* timestamp,
                       IMFSample** sample) override {
        if (!streamFlags || !sample) return E_POINTER;
        *streamFlags = 0;
        *sample = nullptr;
        if (StreamIndex(stream) != m_streamIndex) return MF_E_INVALIDSTREAMNUMBER;
        if (!m_selected) return E_INVALIDARG;
        if (actualStream) *actualStream = static_cast<DWORD>(m_streamIndex);
        HRESULT result = NextFrame(streamFlags);
        // After a seek the first frames may carry no time; they lie in the pre-roll anyway.
        while (SUCCEEDED(result) && !(*streamFlags & MF_SOURCE_READERF_ENDOFSTREAM) && !FrameHasTime()) {
            av_frame_unref(m_frame);
            result = NextFrame(streamFlags);
        }
        if (FAILED(result) || (*streamFlags & MF_SOURCE_READERF_ENDOFSTREAM)) return result;
        LONGLONG time = 0;
        if (FAILED(MakeSample(&time, streamFlags, sample))) {
            *streamFlags |= MF_SOURCE_READERF_ERROR;
            return E_FAIL;
        }
        if (timestamp) *timestamp = time;
        return S_OK;
    }
    HRESULT GetPresentationAttribute(DWORD stream, REFGUID key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        if (stream != MF_SOURCE_READER_MEDIASOURCE || key != MF_PD_DURATION) return MF_E_ATTRIBUTENOTFOUND;
        const AVStream* audio = m_format->streams[m_streamIndex];
        int64_t duration;
        if (m_format->duration != AV_NOPTS_VALUE && m_format->duration > 0)
            duration = av_rescale_q(m_format->duration, AVRational{1, AV_TIME_BASE}, kHundredNanoseconds);
        else if (audio->duration != AV_NOPTS_VALUE && audio->duration > 0)
            duration = av_rescale_q(audio->duration, audio->time_base, kHundredNanoseconds);
        else
            return MF_E_ATTRIBUTENOTFOUND;
        value->vt = VT_UI8;
        value->uhVal = static_cast<ULONGLONG>(duration);
        return S_OK;
    }

private:
    int StreamIndex(DWORD stream) const {
        // The symbolic value lies far above any real index, so it has to be resolved before the
        // range check.
        if (stream == MF_SOURCE_READER_FIRST_AUDIO_STREAM) return m_streamIndex;
        if (stream < m_format->nb_streams) return static_cast<int>(stream);
        return -1;
    }

    // Leaves the next decoded frame in m_frame, or sets the end-of-stream flag.
    HRESULT NextFrame(DWORD* streamFlags) {
        int badPackets = 0;
        for (;;) {
            if (m_ended) {
                *streamFlags |= MF_SOURCE_READERF_ENDOFSTREAM;
                return S_OK;
            }
            int received = avcodec_receive_frame(m_codec, m_frame);
            if (received == 0) {
                if (m_frame->nb_samples > 0) return S_OK;
                av_frame_unref(m_frame);
                continue;
            }
            if (received == AVERROR_EOF) {
                m_ended = true;
                continue;
            }
            if (received != AVERROR(EAGAIN)) {
                // A broken frame: skip it, as the decoder resynchronises on the next packet.
                if (++badPackets > kMaxBadPackets) return Broken(streamFlags);
                continue;
            }
            if (m_draining) {
                m_ended = true;
                continue;
            }
            int read = av_read_frame(m_format, m_packet);
            if (read == AVERROR_EOF) {
                m_draining = true;
                avcodec_send_packet(m_codec, nullptr);
                continue;
            }
            if (read < 0) {
                // A read error that is not the end: treat what came so far as all there is.
                m_draining = true;
                avcodec_send_packet(m_codec, nullptr);
                continue;
            }
            if (m_packet->stream_index != m_streamIndex) {
                av_packet_unref(m_packet);
                continue;
            }
            if (m_firstPacketTime == AV_NOPTS_VALUE) m_firstPacketTime = m_packet->pts;
            int sent = avcodec_send_packet(m_codec, m_packet);
            av_packet_unref(m_packet);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                if (++badPackets > kMaxBadPackets) return Broken(streamFlags);
            } else {
                badPackets = 0;
            }
        }
    }

    HRESULT Broken(DWORD* streamFlags) {
        *streamFlags |= MF_SOURCE_READERF_ERROR;
        return E_FAIL;
    }

    // Converts m_frame to interleaved 16-bit PCM in a new sample.
    HRESULT MakeSample(LONGLONG* time, DWORD* streamFlags, IMFSample** sample) {
        int channels = m_frame->ch_layout.nb_channels;
        int rate = m_frame->sample_rate;
        if (channels < 1 || channels > kMaxChannels || rate < 1 || rate > kMaxRate) {
            av_frame_unref(m_frame);
            return E_FAIL;
        }
        if (channels != m_channels || rate != m_rate) {
            m_channels = channels;
            m_rate = rate;
            *streamFlags |= MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
        }
        if (!m_resampler || channels != m_resamplerChannels || rate != m_resamplerRate ||
            m_frame->format != m_resamplerFormat) {
            swr_free(&m_resampler);
            AVChannelLayout out{};
            av_channel_layout_default(&out, channels);
            AVChannelLayout in{};
            if (m_frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, channels);
            else av_channel_layout_copy(&in, &m_frame->ch_layout);
            int made = swr_alloc_set_opts2(&m_resampler, &out, AV_SAMPLE_FMT_S16, rate, &in,
                                           static_cast<AVSampleFormat>(m_frame->format), rate, 0, nullptr);
            av_channel_layout_uninit(&in);
            av_channel_layout_uninit(&out);
            if (made < 0 || swr_init(m_resampler) < 0) {
                swr_free(&m_resampler);
                av_frame_unref(m_frame);
                return E_FAIL;
            }
            m_resamplerChannels = channels;
            m_resamplerRate = rate;
            m_resamplerFormat = m_frame->format;
        }
        std::vector<uint8_t> pcm(static_cast<size_t>(m_frame->nb_samples) * channels * 2);
        uint8_t* out = pcm.data();
        int converted = swr_convert(m_resampler, &out, m_frame->nb_samples,
                                    const_cast<const uint8_t**>(m_frame->extended_data), m_frame->nb_samples);
        if (converted < 0) {
            av_frame_unref(m_frame);
            return E_FAIL;
        }
        pcm.resize(static_cast<size_t>(converted) * channels * 2);

        // Sample times run on without gaps from the first frame after the start or a seek, whose
        // own time places them. Time 0 is the first sample handed out after opening: its frame's
        // time (moved past the priming samples a decoder dropped) is the origin that every later
        // frame time is measured from, so a seek lands where the start-to-end decode has that
        // sample, whatever the container counts its times from.
        if (m_origin == AV_NOPTS_VALUE)
            m_origin = m_nextSample == 0 && FrameTime() != AV_NOPTS_VALUE ? FrameTime() : Origin();
        if (m_nextSample == AV_NOPTS_VALUE) {
            const AVStream* stream = m_format->streams[m_streamIndex];
            m_nextSample = av_rescale_q(FrameTime() - m_origin, stream->time_base, AVRational{1, rate});
        }
        const LONGLONG start = av_rescale(m_nextSample, 10000000, rate);
        m_nextSample += converted;
        const LONGLONG duration = av_rescale(m_nextSample, 10000000, rate) - start;
        av_frame_unref(m_frame);
        *time = start;
        *sample = new QvSample(std::move(pcm), start, duration);
        return S_OK;
    }

    // The frame's time in the stream's units: its own, else the decoder's best guess.
    int64_t FrameTime() const {
        return m_frame->pts != AV_NOPTS_VALUE ? m_frame->pts : m_frame->best_effort_timestamp;
    }
    // Whether the frame can be placed: always, except after a seek until one carries a time.
    bool FrameHasTime() const { return m_nextSample != AV_NOPTS_VALUE || FrameTime() != AV_NOPTS_VALUE; }
    // The stream time of sample 0 (the container's start until the first frame told it).
    int64_t Origin() const {
        return m_origin != AV_NOPTS_VALUE ? m_origin : StartOffset(m_format->streams[m_streamIndex]);
    }

    IMFByteStream* m_stream;
    AVIOContext* m_io = nullptr;
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    SwrContext* m_resampler = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_streamIndex = -1;
    bool m_selected = true;
    bool m_draining = false;
    bool m_ended = false;
    int m_channels = 0;
    int m_rate = 0;
    int m_resamplerChannels = 0;
    int m_resamplerRate = 0;
    int m_resamplerFormat = -1;
    int64_t m_nextSample = 0;           // sample number of the next frame; unknown after a seek
    int64_t m_origin = AV_NOPTS_VALUE;  // stream time of sample 0, from the first frame
    int64_t m_firstPacketTime = AV_NOPTS_VALUE;
};

}  // namespace

HRESULT MFCreateSourceReaderFromByteStream(IMFByteStream* stream, IUnknown*, IMFSourceReader** reader) {
    if (!stream || !reader) return E_POINTER;
    *reader = nullptr;
    if (!QvMediaStarted()) return MF_E_NOT_INITIALIZED;
    // This level belongs to the whole process, so it also silences other users of libavutil.
    av_log_set_level(AV_LOG_QUIET);  // broken input is reported through results, not on stderr
    auto* made = new SourceReader(stream);
    HRESULT result = made->Open();
    if (FAILED(result)) {
        made->Release();
        return result;
    }
    *reader = made;
    return S_OK;
}
