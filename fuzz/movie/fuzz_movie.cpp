// Feeds arbitrary bytes as an Ogg Theora movie from memory: opening (headers and index), then
// frames shown in order, a step across the end, seeks before, inside and past the movie, each
// shown frame converted into the image; then the same bytes as the movie's Vorbis sound track,
// read and sought as the movie layer does.
#include <cstdint>

#include "engine/image/QvBaseImage.h"
#include "engine/movie/QvTheora.h"
#include "engine/sound/QvSoundConvert.h"

namespace {
// Frames shown at most per input, so that a movie of hours cannot make one run endless.
constexpr int kFrameBudget = 24;
// Sound read at most per position.
constexpr int64_t kSoundBytes = 1 << 16;

void FeedSoundTrack(MemoryStream* stream) {
    SoundDecoder decoder{};
    if (OpenSoundDecoder(&decoder, &MemoryStreamOps, stream, DECODER_ONLY_VORBIS, 2) != 0) return;
    static uint8_t pcm[kSoundBytes];
    ReadSoundDecoder(&decoder, pcm, kSoundBytes);
    const int64_t frames = decoder.outFormat.nBlockAlign ? decoder.totalBytes / decoder.outFormat.nBlockAlign : 0;
    for (int64_t target : {frames / 2, int64_t{0}, frames + 100, frames > 0 ? frames - 1 : 0}) {
        SeekSoundDecoder(&decoder, target);
        ReadSoundDecoder(&decoder, pcm, 4096);
    }
    CloseSoundDecoder(&decoder);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int tables = InitializeBaseImageTables();
    (void)tables;
    MemoryStream* stream = CreateMemoryStream(data, static_cast<int64_t>(size));
    if (!stream) return 0;
    TheoraStream* movie = OpenTheoraStream(&MemoryStreamOps, stream, 4, 1, 0, 0);
    if (movie) {
        int frames = 0, width = 0, height = 0;
        GetTheoraStreamInfo(movie, nullptr, &frames, &width, &height);
        // Large pictures cost a lot per frame: fewer of them.
        const int budget = static_cast<int64_t>(width) * height > 1 << 20 ? 2 : kFrameBudget;
        for (int i = 0; i < budget && i < frames + 2; ++i) {
            GetTheoraStreamImage(movie);
            StepTheoraStream(movie, 1 + (size > 0 ? data[i % size] % 3 : 0));
        }
        const int targets[] = {frames - 1, -3, frames / 2, frames + 40, 1};
        for (int target : targets) {
            SeekTheoraStream(movie, target);
            GetTheoraStreamImage(movie);
        }
        CloseTheoraStream(movie);
    }
    FeedSoundTrack(stream);
    MemoryStreamOps.close(stream);
    return 0;
}
