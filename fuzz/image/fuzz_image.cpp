// Feeds arbitrary bytes to the image loader from memory (the whole decoder chain), in both the
// full and the format-only mode, reads the Exif block, and puts each image that loads through
// the operations a loaded image meets next: alpha classification, block decompression,
// conversion to ARGB8 and per-pixel reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/image/QvBaseImage.h"
#include "engine/image/QvBaseImageLocal.h"

namespace {
// Headers may claim any size; pictures above this are refused quickly instead of filling the
// fuzzer's memory.
constexpr int64_t kFuzzImageBytes = 8 << 20;

void Exercise(BASEIMAGE* image) {
    CheckImageAlpha(image);
    ImageDataSize(image);
    MaxPaletteIndexUsed(image);
    int r, g, b, a;
    ReadPixel(image, 0, 0, &r, &g, &b, &a);
    ReadPixel(image, image->width - 1, image->height - 1, &r, &g, &b, &a);
    if (image->format.blockFormat == 0 && image->format.channels == 0) {
        BASEIMAGE argb;
        if (CreateARGB8Image(image->width, image->height, &argb) == 0) {
            BlitImage(0, 0, image->width, image->height, 0, 0, &argb, image);
            FreeBaseImage(&argb);
        }
    }
    MirrorImageRows(image);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_BaseImageState.maxImageBytes = kFuzzImageBytes;
    BASEIMAGE image;
    if (LoadBaseImage(nullptr, data, int64_t(size), 1, 0, 0, &image) == 0) {
        if (!image.pixels) std::abort();  // a full load always has pixels
        Exercise(&image);
        FreeBaseImage(&image);
    }
    BASEIMAGE format;
    if (LoadBaseImageFormat(nullptr, data, int64_t(size), 1, &format) == 0 && format.pixels) std::abort();

    MemoryStream memory = {data, int64_t(size), 0, 0};
    ImageLoadParams params{};
    params.stream = {&MemoryStreamOps, &memory};
    uint8_t exif[256];
    ReadJpegExif(&params, exif, sizeof(exif));
    return 0;
}
