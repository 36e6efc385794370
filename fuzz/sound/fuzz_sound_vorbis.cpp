// Feeds arbitrary bytes as an Ogg Vorbis file from memory to the sound decoder: open, loop
// tags, reads of odd sizes, seeks to frames taken from the input (before, inside and past the
// end), and the whole conversion when the announced size is modest. Built a second time with
// QV_FUZZ_MEDIA_DECODER for the media decoder method (any container FFmpeg recognises).
#include <cstdint>
#include <cstring>

#include "engine/core/QvMemory.h"
#include "engine/sound/QvSoundConvert.h"

#ifdef QV_FUZZ_MEDIA_DECODER
constexpr int kSkipMask = DECODER_ONLY_MEDIA_FOUNDATION;
#else
constexpr int kSkipMask = DECODER_ONLY_VORBIS;
#endif

namespace {
// Decoded bytes the target reads at most per input, so that a header announcing hours of
// sound cannot make one run endless.
constexpr int64_t kReadBudget = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int bytesPerSample = (data[0] & 1) ? 1 : 2;
    MemoryStream* stream = CreateMemoryStream(data, static_cast<int64_t>(size));
    if (!stream) return 0;
    SoundDecoder decoder{};
    if (OpenSoundDecoder(&decoder, &MemoryStreamOps, stream, kSkipMask, bytesPerSample) == 0) {
        int64_t loopStart = 0, loopEnd = 0;
        GetSoundDecoderLoop(&decoder, &loopStart, &loopEnd);
        WAVEFORMATEX format{};
        GetSoundDecoderFormat(&decoder, &format);
        static uint8_t out[6007];
        int64_t budget = kReadBudget;
        const int64_t chunks[] = {1, 4096, 6007, 333};
        for (int i = 0; budget > 0; ++i) {
            int64_t chunk = chunks[i % 4];
            int64_t got = ReadSoundDecoder(&decoder, out, chunk);
            budget -= chunk;
            if (got < chunk) break;
        }
        // Seek targets from the input's last bytes: near the start, inside, past the end.
        int64_t total = GetSoundDecoderSize(&decoder);
        int64_t frames = format.nBlockAlign ? total / format.nBlockAlign : 0;
        const int64_t targets[] = {0, 3, frames / 2, frames - 1, frames, frames + 1000,
                                   static_cast<int64_t>(data[size - 1]) * 997, -5};
        for (int64_t target : targets) {
            SeekSoundDecoder(&decoder, target);
            ReadSoundDecoder(&decoder, out, 5000);
        }
        if (total >= 0 && total <= kReadBudget) {
            void* whole = nullptr;
            int64_t bytes = 0;
            if (DecodeWholeSound(&decoder, &format, &whole, &bytes) == 0) QV_FREE(whole);
        }
        CloseSoundDecoder(&decoder);
    }
    MemoryStreamOps.close(stream);
    return 0;
}
