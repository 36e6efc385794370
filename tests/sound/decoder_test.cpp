// The sound decoder against independent decodes of the same files: Ogg Vorbis made here with
// libvorbisenc and decoded by libvorbisfile called directly; WAV, FLAC, MP3, AAC in MP4 and Opus
// made and decoded by the ffmpeg program. Seeks, loop tags, the end of data, skip masks and
// broken files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "QvTestSupport.h"
#include "SoundTestFiles.h"
#include "engine/core/QvMemory.h"
#include "engine/sound/QvSoundConvert.h"
#include "engine/core/QvWin32Binding.h"

namespace {

using soundtest::Bytes;

// A decoder over a memory copy of the file; closed and released at the end of the test.
class Decoder {
public:
    // The stream is built on file_ and not on the parameter, which has been moved from by then.
    // file_ is a member, so the bytes stay in place for as long as the stream may read them.
    explicit Decoder(Bytes file) : file_(std::move(file)) {
        BindWin32Functions();
        stream_ = CreateMemoryStream(file_.data(), static_cast<int64_t>(file_.size()));
    }
    // The decoder reads through stream_, so it is closed first and the stream after it. The result
    // of the close is dropped because the open may have failed, and the close then returns -1.
    ~Decoder() {
        CloseSoundDecoder(&decoder_);
        if (stream_) MemoryStreamOps.close(stream_);
    }
    int Open(int skipMask = 0, int bytesPerSample = 2) {
        return OpenSoundDecoder(&decoder_, &MemoryStreamOps, stream_, skipMask, bytesPerSample);
    }
    // Asks for the full count and trims the buffer to what the decoder reports, so the size of the
    // result tells the caller how much was left. At the end of the data that is an empty vector.
    Bytes Read(int64_t bytes) {
        Bytes out(static_cast<size_t>(bytes));
        out.resize(static_cast<size_t>(ReadSoundDecoder(&decoder_, out.data(), bytes)));
        return out;
    }
    // Everything from here to the end, in reads of `chunk` bytes.
    Bytes ReadAll(int64_t chunk = 4000) {
        Bytes all;
        for (;;) {
            Bytes part = Read(chunk);
            all.insert(all.end(), part.begin(), part.end());
            // A part shorter than the request marks the end. If the rest is an exact multiple of
            // the chunk, one more read that returns nothing is needed: 10000 bytes in chunks of
            // 4000 come as 4000, 4000 and 2000, but in chunks of 5000 as 5000, 5000 and 0.
            if (static_cast<int64_t>(part.size()) < chunk) return all;
        }
    }
    SoundDecoder* operator->() { return &decoder_; }
    SoundDecoder* get() { return &decoder_; }
    MemoryStream* stream() { return stream_; }

private:
    Bytes file_;
    MemoryStream* stream_ = nullptr;
    SoundDecoder decoder_{};
};

// Clamps as a read at the end of the data does, so expected and decoded bytes compare without
// special cases. From byte 9800 of 10000, a count of 1000 gives the last 200.
Bytes Slice(const Bytes& data, size_t from, size_t count) {
    // Must come before the subtraction below, which would wrap around for a start past the end.
    if (from > data.size()) return {};
    if (count > data.size() - from) count = data.size() - from;
    return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count));
}

// ============================================================================================
// Ogg Vorbis
// ============================================================================================
TEST(VorbisDecoder, MatchesLibvorbisfileSampleForSample) {
    struct Case {
        int channels, rate, bytesPerSample;
        int64_t frames;
    };
    // The last case asks for one byte per sample, which has to change block align, byte rate and
    // size together: 2, 96000 and 40000.
    for (const Case& c : {Case{2, 44100, 2, 30000}, Case{1, 22050, 2, 12345}, Case{2, 48000, 1, 20000}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz " << c.bytesPerSample * 8 << " bit");
        Bytes file = soundtest::EncodeVorbis(c.frames, c.channels, c.rate);
        Bytes reference = soundtest::ReferenceVorbisDecode(file, c.bytesPerSample);
        // Checks that the reference itself kept the length, so that a later mismatch points to the
        // decoder: 12345 mono frames of 2 bytes must give 24690 bytes.
        ASSERT_EQ(reference.size(), static_cast<size_t>(c.frames * c.channels * c.bytesPerSample));
        Decoder decoder(file);
        ASSERT_EQ(decoder.Open(0, c.bytesPerSample), 0);
        // No method was skipped, and the media decoder can open Ogg Vorbis as well, so this also
        // pins down which of the two is preferred.
        EXPECT_EQ(decoder->method, DECODE_VORBIS);
        WAVEFORMATEX format{};
        ASSERT_EQ(GetSoundDecoderFormat(decoder.get(), &format), 0);
        EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(format.nChannels, c.channels);
        EXPECT_EQ(format.nSamplesPerSec, static_cast<DWORD>(c.rate));
        EXPECT_EQ(format.wBitsPerSample, c.bytesPerSample * 8);
        EXPECT_EQ(format.nBlockAlign, c.channels * c.bytesPerSample);
        EXPECT_EQ(format.nAvgBytesPerSec, static_cast<DWORD>(c.rate * c.channels * c.bytesPerSample));
        EXPECT_EQ(format.cbSize, 0);
        EXPECT_EQ(GetSoundDecoderSize(decoder.get()), static_cast<int64_t>(reference.size()));
        EXPECT_TRUE(decoder.ReadAll(777) == reference);  // odd read sizes cross refills
        EXPECT_EQ(decoder->endReached, 1);
    }
}

TEST(VorbisDecoder, ReadsThroughTheFileStreamsToo) {
    Bytes file = soundtest::EncodeVorbis(9000, 2, 32000);
    soundtest::WriteFile("through_file.ogg", file);
    char16_t path[4096];
    ASSERT_EQ(ConvertFullPath(u"through_file.ogg", path, sizeof(path), nullptr), 0);
    StreamHandle handle = StreamOpen(path);
    ASSERT_NE(handle, 0u);
    StreamSeek(handle, 1234, STREAM_SEEK_SET);  // the decoder starts from 0 wherever the stream stands
    SoundDecoder decoder{};
    ASSERT_EQ(OpenSoundDecoder(&decoder, &FileStreamOps, StreamHandleToData(handle), DECODER_ONLY_VORBIS, 2), 0);
    Bytes reference = soundtest::ReferenceVorbisDecode(file);
    // The 100 spare bytes let a decoder that runs past the end show itself; with a buffer of the
    // exact size the count would match either way.
    Bytes decoded(reference.size() + 100);
    EXPECT_EQ(ReadSoundDecoder(&decoder, decoded.data(), static_cast<int64_t>(decoded.size())),
              static_cast<int64_t>(reference.size()));
    decoded.resize(reference.size());
    EXPECT_TRUE(decoded == reference);
    EXPECT_EQ(CloseSoundDecoder(&decoder), 0);
    EXPECT_EQ(CloseSoundDecoder(&decoder), -1);
    // The stream belongs to the caller. A valid position shows that the handle still works after
    // the decoder is closed.
    EXPECT_EQ(StreamTell(handle) >= 0, true) << "the decoder leaves the stream open";
    StreamClose(handle);
}

TEST(VorbisDecoder, SeeksToAFrameAndIgnoresSeeksWithinFifteenBytes) {
    Bytes file = soundtest::EncodeVorbis(40000, 2, 44100);
    Bytes reference = soundtest::ReferenceVorbisDecode(file);
    Decoder decoder(file);
    ASSERT_EQ(decoder.Open(), 0);
    // Stereo 16-bit frames take 4 bytes, so frame 12345 begins at byte 49380 of the reference.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 12345), 0);
    EXPECT_TRUE(decoder.Read(8000) == Slice(reference, 12345 * 4, 8000));

    // At frame 100: frame 103 is 12 bytes away (left alone), frame 104 is 16 bytes away.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 0), 0);
    // 400 bytes are 100 frames. The ignored seek leaves the position there, and the next read goes
    // on from byte 400 rather than from 412.
    decoder.Read(400);
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 103), 0);
    EXPECT_EQ(decoder->position, 400);
    EXPECT_TRUE(decoder.Read(40) == Slice(reference, 400, 40));
    // The 40 bytes just read moved the position to 440, which is frame 110. Frame 114 begins at
    // 456, 16 bytes on, so this seek is just far enough to be carried out.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 114), 0);
    EXPECT_EQ(decoder->position, 114 * 4);
    EXPECT_TRUE(decoder.Read(40) == Slice(reference, 114 * 4, 40));
    // Backwards, and to the last frame.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 7), 0);
    EXPECT_TRUE(decoder.Read(40) == Slice(reference, 28, 40));
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 39999), 0);
    EXPECT_TRUE(decoder.Read(40) == Slice(reference, 39999 * 4, 4));
    // A negative frame is refused, while one past the end is accepted, as the next test shows.
    EXPECT_EQ(SeekSoundDecoder(decoder.get(), -1), -1);
}

TEST(VorbisDecoder, EndOfDataReturnsTheRestThenNothingUntilASeek) {
    Bytes file = soundtest::EncodeVorbis(5000, 1, 22050);
    Bytes reference = soundtest::ReferenceVorbisDecode(file);
    Decoder decoder(file);
    ASSERT_EQ(decoder.Open(), 0);
    // In mono 16-bit the 5000 frames are 10000 bytes and frame 4900 starts at 9800, so a read of
    // 1000 can return just 200.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 4900), 0);
    EXPECT_TRUE(decoder.Read(1000) == Slice(reference, 9800, 200));
    EXPECT_EQ(decoder->endReached, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(decoder.Read(10).size(), 0u);
    // The position is 10000 and frame 4990 starts at 9980. Those 20 bytes exceed the tolerance, so
    // the seek is carried out and clears endReached; frame 4993, 14 bytes back, would be within
    // it.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 4990), 0);
    EXPECT_EQ(decoder->endReached, 0);
    EXPECT_TRUE(decoder.Read(1000) == Slice(reference, 9980, 20));

    // A seek past the end lands on the end: reads find nothing and stop at once.
    ASSERT_EQ(SeekSoundDecoder(decoder.get(), 1000000), 0);
    EXPECT_EQ(decoder.Read(100).size(), 0u);
    EXPECT_EQ(decoder->endReached, 1);
}

TEST(VorbisDecoder, WholeConversionStartsAtTheFirstFrame) {
    Bytes file = soundtest::EncodeVorbis(7000, 2, 44100);
    Bytes reference = soundtest::ReferenceVorbisDecode(file);
    Decoder decoder(file);
    ASSERT_EQ(decoder.Open(), 0);
    decoder.Read(12);  // within the seek tolerance of frame 0
    WAVEFORMATEX format{};
    void* data = nullptr;
    int64_t bytes = 0;
    // An ordinary seek to frame 0 would be ignored here, and the first three frames would be
    // missing. The whole conversion has to get back to the start by itself; the size check catches
    // the loss of those 12 bytes.
    ASSERT_EQ(DecodeWholeSound(decoder.get(), &format, &data, &bytes), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(bytes, static_cast<int64_t>(reference.size()));
    EXPECT_EQ(std::memcmp(data, reference.data(), reference.size()), 0);
    EXPECT_EQ(format.nChannels, 2);
    // The conversion allocates the buffer and hands it over, so the caller frees it.
    QV_FREE(data);
}

TEST(VorbisDecoder, LoopTagsFromComments) {
    struct Case {
        std::vector<std::string> comments;
        int result;
        int64_t start, end;
    };
    // The sound has 5000 frames. The end is start plus length, as 100 + 200 = 300, or the end of
    // the sound when there is no positive length. A missing start counts as 0 if a length is
    // given. With neither value usable the result and both outputs are -1.
    const Case cases[] = {
        {{}, -1, -1, -1},
        {{"LOOPSTART=1000"}, 0, 1000, 5000},
        {{"LOOPLENGTH=300"}, 0, 0, 300},
        {{"LOOPSTART=100", "LOOPLENGTH=200"}, 0, 100, 300},
        {{"LOOPSTART=-5", "LOOPLENGTH=0"}, -1, -1, -1},
        {{"LOOPSTART=10", "TITLE=x", "LOOPSTART=20"}, 0, 20, 5000},  // the later one wins
        {{"loopstart=10", "LoopLength=5"}, -1, -1, -1},              // case-sensitive
        {{"LOOPSTART=0", "LOOPLENGTH=-3"}, 0, 0, 5000},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& comment : c.comments) label += comment + " ";
        SCOPED_TRACE(label);
        Decoder decoder(soundtest::EncodeVorbis(5000, 1, 8000, c.comments));
        ASSERT_EQ(decoder.Open(), 0);
        // No case expects 7, so an output left unwritten shows, also where the call returns -1.
        int64_t start = 7, end = 7;
        EXPECT_EQ(GetSoundDecoderLoop(decoder.get(), &start, &end), c.result);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST(VorbisDecoder, SkipMaskPicksTheMethods) {
    Bytes file = soundtest::EncodeVorbis(3000, 2, 44100);
    {
        Decoder decoder(file);
        // All bits of -1 are set. The stream has to be left at its beginning and the decoder
        // inactive, so the close below finds nothing to do and returns -1.
        EXPECT_EQ(decoder.Open(-1), -1) << "every method skipped";
        EXPECT_EQ(decoder.stream()->position, 0);
        EXPECT_EQ(decoder->active, 0);
        EXPECT_EQ(CloseSoundDecoder(decoder.get()), -1);
    }
    {
        // The media decoder opens Ogg Vorbis too.
        Decoder decoder(file);
        // Without the mask this file would go to the Vorbis method, so the mask is needed to reach
        // the media decoder.
        ASSERT_EQ(decoder.Open(DECODER_ONLY_MEDIA_FOUNDATION), 0);
        EXPECT_EQ(decoder->method, DECODE_MEDIA_FOUNDATION);
        EXPECT_EQ(GetSoundDecoderLoop(decoder.get(), nullptr, nullptr), -1);
    }
    {
        // One repeated byte carries no container signature. A method may read from the stream
        // while it tries the file, so the position has to be back at 0 once they have all refused.
        Decoder decoder(Bytes(5000, 0x55));
        EXPECT_EQ(decoder.Open(), -1) << "nothing accepts noise";
        EXPECT_EQ(decoder.stream()->position, 0);
    }
}

// Vorbis stores 3 to 8 channels in an order of its own; the decoder hands them out in WAVE
// order, as ffmpeg's own decoder (the reference) and every other method do.
TEST(VorbisDecoder, SurroundChannelsComeOutInWaveOrder) {
    if (!soundtest::HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
    std::vector<std::string> paths;
    std::vector<Bytes> files;
    for (int channels = 3; channels <= 8; ++channels) {
        files.push_back(soundtest::EncodeVorbis(6000, channels, 44100));
        paths.push_back("surround" + std::to_string(channels) + ".ogg");
        soundtest::WriteFile(paths.back(), files.back());
    }
    std::vector<Bytes> references = soundtest::DecodeWithFfmpeg(paths);
    for (int channels = 3; channels <= 8; ++channels) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        const Bytes& reference = references[static_cast<size_t>(channels - 3)];
        Decoder decoder(files[static_cast<size_t>(channels - 3)]);
        ASSERT_EQ(decoder.Open(DECODER_ONLY_VORBIS), 0);
        Bytes decoded = decoder.ReadAll();
        // FFmpeg leaves out part of the last block; the frames both hand out must agree.
        ASSERT_GE(reference.size(), decoded.size() * 9 / 10);
        const size_t common = std::min(decoded.size(), reference.size()) / 2;
        const auto* got = reinterpret_cast<const int16_t*>(decoded.data());
        const auto* want = reinterpret_cast<const int16_t*>(reference.data());
        int worst = 0;
        for (size_t i = 0; i < common; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, 2) << "FFmpeg's decoder rounds differently in the last bit, no more";
    }
}

TEST(VorbisDecoder, BrokenFilesFailOrEndEarly) {
    Bytes file = soundtest::EncodeVorbis(20000, 2, 44100);
    size_t full = soundtest::ReferenceVorbisDecode(file).size();
    // Cut anywhere: in the headers (open fails) or in the audio (the data ends early).
    for (size_t cut : {size_t(0), size_t(10), size_t(60), size_t(200), file.size() / 3, file.size() / 2, file.size() - 1}) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        Decoder decoder(Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
        // Either outcome is accepted: a refusal, or a decode that gives at most the full length
        // and then stays at the end.
        if (decoder.Open(DECODER_ONLY_VORBIS) != 0) continue;
        Bytes decoded = decoder.ReadAll();
        EXPECT_LE(decoded.size(), full);
        EXPECT_EQ(decoder.Read(10).size(), 0u);
    }
    // Bytes overwritten at random: pages fail their checksum and are dropped.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        Bytes damaged = file;
        for (int i = 0; i < 8; ++i) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        Decoder decoder(damaged);
        // No method is skipped, so a file that the Vorbis method refuses may still be opened by
        // the media decoder.
        if (decoder.Open() != 0) continue;
        Bytes decoded = decoder.ReadAll();
        // The bound is loose by 64 KiB; it is there to catch output that runs on, not to fix the
        // length.
        EXPECT_LE(decoded.size(), full + 65536u);
        // Nothing is compared after this seek: what counts is that a seek among damaged pages, and
        // the reads after it, come to an end.
        SeekSoundDecoder(decoder.get(), 10000);
        decoder.ReadAll();
    }
}

// A source with damaged pages seeks by decoding forward from the start: the sound after the
// seek is what reading from the start gives at that frame. (libvorbisfile's seek bisection can
// corrupt libogg's stream state on such data; the fuzz seed "damaged-seek-bisection.ogv" crashed
// it.)
TEST(VorbisDecoder, DamagedPagesSeekByDecodingForward) {
    Bytes file = soundtest::EncodeVorbis(400000, 2, 44100);
    std::mt19937 random(11);
    int checked = 0;
    for (int round = 0; round < 40 && checked < 5; ++round) {
        // One byte changed in the second half: a page there fails its checksum.
        Bytes damaged = file;
        damaged[damaged.size() / 2 + random() % (damaged.size() / 2)] ^= static_cast<uint8_t>(1 + random() % 255);
        Decoder forward(damaged);
        if (forward.Open(DECODER_ONLY_VORBIS) != 0) continue;
        const Bytes reference = forward.ReadAll();
        const int64_t align = forward->outFormat.nBlockAlign;
        for (int64_t frame : {int64_t{300000}, int64_t{15000}, int64_t{3}, int64_t{0}}) {
            if (static_cast<int64_t>(reference.size()) < (frame + 1000) * align) continue;
            Decoder seeking(damaged);
            ASSERT_EQ(seeking.Open(DECODER_ONLY_VORBIS), 0);
            seeking.Read(8000);   // somewhere else first
            SeekSoundDecoder(seeking.get(), frame);
            EXPECT_EQ(seeking.Read(4000), Slice(reference, static_cast<size_t>(frame * align), 4000)) << "frame " << frame;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);

    const std::string seed = qvtest::SourceFile("fuzz/seeds/fuzz_movie/damaged-seek-bisection.ogv");
    FILE* in = std::fopen(seed.c_str(), "rb");
    ASSERT_NE(in, nullptr) << seed;
    Bytes bytes;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(in);
    Decoder decoder(bytes);
    if (decoder.Open(DECODER_ONLY_VORBIS) == 0) {
        decoder.Read(65536);
        for (int64_t frame : {int64_t{1000}, int64_t{0}, int64_t{1} << 40}) {
            SeekSoundDecoder(decoder.get(), frame);
            decoder.Read(4096);
        }
    }
}

// The identification header (the first page) rewritten with the page checksum made good, so
// that the lie reaches the decoder.
Bytes WithLyingHeader(const Bytes& file, size_t fieldOffset, const std::vector<uint8_t>& value) {
    // The edits go to a copy, because the ogg_page fields below point straight into its bytes and
    // the same file serves every lie.
    Bytes out = file;
    ogg_page page;
    page.header = out.data();
    // An Ogg page header has 27 fixed bytes, the last of which, at offset 26, counts the segments.
    // One length byte per segment follows.
    page.header_len = 27 + out[26];
    page.body = out.data() + page.header_len;
    page.body_len = 0;
    // The body length is the sum of those segment lengths. It has to be right because the checksum
    // runs over header and body.
    for (int i = 0; i < out[26]; ++i) page.body_len += out[27 + i];
    // The caller must keep the field inside the page body, as nothing checks it here. The
    // identification packet has 30 bytes, and the furthest lie is one byte at offset 28.
    std::memcpy(page.body + fieldOffset, value.data(), value.size());
    // With the old checksum libogg would drop the page, and the changed field would never be
    // parsed.
    ogg_page_checksum_set(&page);
    return out;
}

TEST(VorbisDecoder, HeadersThatLieFailOrDecodeWithinBounds) {
    Bytes file = soundtest::EncodeVorbis(8000, 2, 44100);
    size_t full = soundtest::ReferenceVorbisDecode(file).size();
    struct Lie {
        const char* name;
        size_t offset;  // in the identification packet: 7 version, 11 channels, 12 rate, 28 block sizes
        std::vector<uint8_t> value;
    };
    // Multi-byte fields are little-endian, so {0, 0, 0, 0x80} is 2^31. The block size byte holds
    // two exponents, the short block's in the low four bits: 0x8B gives 2048 and 256, short larger
    // than long, and 0xFF gives 32768 for both, above the 8192 that Vorbis allows.
    const Lie lies[] = {
        {"one channel", 11, {1}},
        {"255 channels", 11, {255}},
        {"no channels", 11, {0}},
        {"rate 0", 12, {0, 0, 0, 0}},
        {"rate 1 Hz", 12, {1, 0, 0, 0}},
        {"rate 2^31", 12, {0, 0, 0, 0x80}},
        {"block sizes swapped", 28, {0x8B}},
        {"huge block sizes", 28, {0xFF}},
        {"version 1", 7, {1, 0, 0, 0}},
    };
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        Decoder decoder(WithLyingHeader(file, lie.offset, lie.value));
        if (decoder.Open(DECODER_ONLY_VORBIS) != 0) continue;
        // Zero channels and a zero rate are among the lies. If such a file opens at all, its
        // format must not carry the zero on, since sizes and times are divided by these values.
        EXPECT_GE(decoder->outFormat.nChannels, 1);
        EXPECT_GE(decoder->outFormat.nSamplesPerSec, 1u);
        Bytes decoded = decoder.ReadAll();
        // With 255 channels in place of 2, the same frames would take 127.5 times the bytes, which
        // the factor of 128 just covers.
        EXPECT_LE(decoded.size(), full * 128) << "no more sound than the pages hold";
        SeekSoundDecoder(decoder.get(), 4000);
        decoder.ReadAll();
    }
}

// ============================================================================================
// the media decoder (FFmpeg behind the source reader)
// ============================================================================================
class MediaDecoder : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests of this fixture can count on
    // the program being there.
    void SetUp() override {
        if (!soundtest::HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
    }
};

struct MediaCase {
    soundtest::MediaFile made;
    bool exactLength;   // the duration gives the length to the frame
};
// The order matters: Reference finds a decode by its index here, and the broken container test
// takes the m4a file as number 4.
const MediaCase kMediaCases[] = {
    {{"tone.wav", "-c:a pcm_s16le", 44100, 2}, true},
    {{"tone_mono.wav", "-c:a pcm_s16le", 22050, 1}, true},
    {{"tone.flac", "-c:a flac", 48000, 2}, true},
    {{"tone.mp3", "-c:a libmp3lame -b:a 128k", 44100, 2}, false},
    {{"tone.m4a", "-c:a aac -b:a 128k", 44100, 2}, false},
    {{"tone.opus", "-c:a libopus -b:a 96k", 48000, 2}, false},
};

// Every case's file and the ffmpeg program's decode of it, made once per test process.
const Bytes& Reference(const MediaCase& c) {
    // The first call makes the files on disk as well as the decodes, so a test has to call this
    // function before it reads a case's file.
    static std::vector<Bytes> references;
    if (references.empty()) {
        std::vector<soundtest::MediaFile> files;
        std::vector<std::string> paths;
        for (const MediaCase& m : kMediaCases) {
            files.push_back(m.made);
            paths.push_back(m.made.file);
        }
        // If the files can't be made, the vector is filled with empty entries. The attempt is then
        // not repeated for each case, and a caller can tell the failure by the empty reference.
        if (soundtest::MakeWithFfmpeg(files, 1.5)) references = soundtest::DecodeWithFfmpeg(paths);
        else references.resize(files.size());
    }
    // The index comes from the address, so c must be an element of kMediaCases itself and not a
    // copy.
    return references[static_cast<size_t>(&c - kMediaCases)];
}

TEST_F(MediaDecoder, DecodesEveryContainerAsFfmpegDoes) {
    for (const MediaCase& c : kMediaCases) {
        SCOPED_TRACE(c.made.file);
        const Bytes& reference = Reference(c);
        ASSERT_GT(reference.size(), 1000u);
        Decoder decoder(soundtest::ReadFile(c.made.file));
        ASSERT_EQ(decoder.Open(DECODER_ONLY_MEDIA_FOUNDATION), 0);
        EXPECT_EQ(decoder->method, DECODE_MEDIA_FOUNDATION);
        EXPECT_EQ(decoder->outFormat.nChannels, c.made.channels);
        EXPECT_EQ(decoder->outFormat.nSamplesPerSec, static_cast<DWORD>(c.made.rate));
        EXPECT_EQ(decoder->outFormat.wBitsPerSample, 16);
        EXPECT_EQ(decoder->bufferSize % decoder->outFormat.nBlockAlign, 0);
        Bytes decoded = decoder.ReadAll(5000);
        EXPECT_EQ(decoded.size(), reference.size());
        EXPECT_TRUE(decoded == reference) << "PCM differs from ffmpeg's";
        // The allowance for the inexact containers is a tenth of a second of 16-bit stereo, which
        // is 17640 bytes at 44100 Hz.
        int64_t total = GetSoundDecoderSize(decoder.get());
        if (c.exactLength) EXPECT_EQ(total, static_cast<int64_t>(reference.size()));
        else EXPECT_NEAR(static_cast<double>(total), static_cast<double>(reference.size()), c.made.rate * 4 * 0.1);
    }
}

// Signal-to-noise ratio in dB of `got` against `want` over their common samples.
double SnrDb(const Bytes& got, const Bytes& want) {
    const size_t n = std::min(got.size(), want.size()) / 2;
    const auto* g = reinterpret_cast<const int16_t*>(got.data());
    const auto* w = reinterpret_cast<const int16_t*>(want.data());
    double signal = 1, noise = 1;
    for (size_t i = 0; i < n; ++i) {
        signal += static_cast<double>(w[i]) * w[i];
        noise += static_cast<double>(g[i] - w[i]) * (g[i] - w[i]);
    }
    return 10 * std::log10(signal / noise);
}

// A seek lands on the frame asked for in every container, as ffmpeg's own seek does: lossless
// ones give the reference's bytes; lossy ones decode from before the target (MP3's bit
// reservoir, Opus's pre-roll) and give the reference's sound from the first frame on, also
// where the container counts its times from before the first sample (Opus's pre-skip, the
// encoder delay of MP3). AAC after a seek differs from its start-to-end decode in the low bits.
TEST_F(MediaDecoder, SeeksLandOnTheFrameAsked) {
    for (const MediaCase& c : kMediaCases) {
        SCOPED_TRACE(c.made.file);
        const Bytes& reference = Reference(c);
        Decoder decoder(soundtest::ReadFile(c.made.file));
        ASSERT_EQ(decoder.Open(DECODER_ONLY_MEDIA_FOUNDATION), 0);
        const int64_t block = decoder->outFormat.nBlockAlign;
        for (int64_t frame : {int64_t(30001), int64_t(5), int64_t(c.made.rate), int64_t(777), int64_t(12345)}) {
            ASSERT_EQ(SeekSoundDecoder(decoder.get(), frame), 0);
            const Bytes got = decoder.Read(6000), want = Slice(reference, static_cast<size_t>(frame * block), 6000);
            ASSERT_EQ(got.size(), want.size()) << "frame " << frame;
            if (c.exactLength) EXPECT_TRUE(got == want) << "frame " << frame;
            else EXPECT_GT(SnrDb(got, want), 50.0) << "frame " << frame;   // misplaced or unwarmed: below 15 dB
        }
        // Past the end: nothing, at once.
        ASSERT_EQ(SeekSoundDecoder(decoder.get(), 10 * c.made.rate), 0);
        EXPECT_EQ(decoder.Read(100).size(), 0u);
        EXPECT_EQ(decoder->endReached, 1);
    }
}

// After a seek in a lossy container what follows is the rest of the sound, to its end.
TEST_F(MediaDecoder, LossySeeksGiveTheRestOfTheSound) {
    for (const MediaCase& c : kMediaCases) {
        if (c.exactLength) continue;
        SCOPED_TRACE(c.made.file);
        const Bytes& reference = Reference(c);
        Decoder decoder(soundtest::ReadFile(c.made.file));
        ASSERT_EQ(decoder.Open(DECODER_ONLY_MEDIA_FOUNDATION), 0);
        const int64_t block = decoder->outFormat.nBlockAlign;
        // Each pass reads to the end, so the next seek also has to bring the decoder back from the
        // end of the data.
        for (int64_t frame : {int64_t(c.made.rate / 2), int64_t(100), int64_t(0)}) {
            ASSERT_EQ(SeekSoundDecoder(decoder.get(), frame), 0);
            Bytes rest = decoder.ReadAll();
            // 1152 frames are the length of one MPEG-1 Layer III frame, or 4608 bytes in 16-bit
            // stereo.
            EXPECT_NEAR(static_cast<double>(rest.size()), static_cast<double>(reference.size() - frame * block),
                        1152.0 * block) << "frame " << frame;
        }
    }
}

TEST_F(MediaDecoder, BrokenContainersFailOrEndEarly) {
    const MediaCase& m4a = kMediaCases[4];
    const Bytes& full = Reference(m4a);
    ASSERT_FALSE(full.empty());
    Bytes file = soundtest::ReadFile(m4a.made.file);
    // Atoms whose sizes lie: every 4-byte box size field set to huge and tiny values.
    for (size_t at = 0; at + 8 <= file.size() && at < 4096; at += 4) {
        // memcmp gives 0 on a match, so the offset is passed over when none of the six types is
        // found there.
        if (std::memcmp(&file[at + 4], "moov", 4) && std::memcmp(&file[at + 4], "trak", 4) &&
            std::memcmp(&file[at + 4], "stsz", 4) && std::memcmp(&file[at + 4], "stco", 4) &&
            std::memcmp(&file[at + 4], "mdat", 4) && std::memcmp(&file[at + 4], "stsc", 4))
            continue;
        // 3 is less than the 8 bytes of the box header itself; the other two reach far beyond the
        // file, one just under 2^32 and one the largest signed 32-bit value.
        for (uint32_t size : {0xFFFFFFF0u, 3u, 0x7FFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "box at " << at << " size " << size);
            Bytes damaged = file;
            // Box sizes are stored big-endian: 0xFFFFFFF0 becomes FF FF FF F0.
            damaged[at] = static_cast<uint8_t>(size >> 24);
            damaged[at + 1] = static_cast<uint8_t>(size >> 16);
            damaged[at + 2] = static_cast<uint8_t>(size >> 8);
            damaged[at + 3] = static_cast<uint8_t>(size);
            Decoder decoder(damaged);
            if (decoder.Open(DECODER_ONLY_MEDIA_FOUNDATION) != 0) continue;
            Bytes decoded = decoder.ReadAll();
            EXPECT_LE(decoded.size(), full.size() + 8192u);
        }
    }
    // Truncated anywhere.
    for (size_t cut : {size_t(16), size_t(100), file.size() / 2, file.size() - 10}) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        Decoder decoder(Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
        if (decoder.Open(DECODER_ONLY_MEDIA_FOUNDATION) != 0) continue;
        EXPECT_LE(decoder.ReadAll().size(), full.size());
    }
}

TEST_F(MediaDecoder, TheoraMovieSoundTrackDecodesWithVorbis) {
    // A movie: Theora video and Vorbis sound multiplexed in one Ogg file.
    int made = std::system("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10:d=1 "
                           "-f lavfi -i \"sine=frequency=440:sample_rate=22050:d=1\" -c:v libtheora -c:a libvorbis movie.ogv");
    ASSERT_EQ(made, 0);
    Bytes reference = soundtest::DecodeWithFfmpeg({"movie.ogv"})[0];
    Decoder decoder(soundtest::ReadFile("movie.ogv"));
    ASSERT_EQ(decoder.Open(DECODER_ONLY_VORBIS), 0);
    EXPECT_EQ(decoder->method, DECODE_VORBIS);
    EXPECT_EQ(decoder->outFormat.nSamplesPerSec, 22050u);
    Bytes decoded = decoder.ReadAll();
    // FFmpeg's own Vorbis decoder rounds differently in the last bit.
    ASSERT_EQ(decoded.size(), reference.size());
    const auto* got = reinterpret_cast<const int16_t*>(decoded.data());
    const auto* want = reinterpret_cast<const int16_t*>(reference.data());
    int worst = 0;
    // Both samples are promoted to int before the subtraction, so even 32767 - (-32768) = 65535
    // does not overflow.
    for (size_t i = 0; i < decoded.size() / 2; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 2);
}

TEST(SoundDecoding, CompressionManagerLoadsOnceAndUnloads) {
    BindWin32Functions();
    EXPECT_EQ(InitSoundDecoding(), 0);
    // Loads are not counted: a second init is refused, and a single end is enough to unload.
    EXPECT_EQ(InitSoundDecoding(), -1);
    EXPECT_EQ(EndSoundDecoding(), 0);
    EXPECT_EQ(EndSoundDecoding(), -1);
    // The library was unloaded above, so this -1 comes from the failed load and not from a second
    // init. The variable is removed again so that later tests in the process can load the library.
    setenv("QV_MISSING_LIBRARIES", "msacm32.dll", 1);
    EXPECT_EQ(InitSoundDecoding(), -1);
    unsetenv("QV_MISSING_LIBRARIES");
}

}  // namespace
