// The model texture preparation over arbitrary bytes: the first byte picks height-map, flip and
// whether the rest is split into a colour and an alpha file (at the position the next two
// bytes give); every decoded image then goes through normal-map building, scaling to powers of
// two within a 512-texel texture, the flip and the matching of the two sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/image/QvBaseImage.h"
#include "engine/image/QvBaseImageLocal.h"
#include "engine/model/QvModelLocal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Headers may claim any size; pictures above this are refused instead of filling memory.
    g_BaseImageState.maxImageBytes = 4 << 20;
    if (size < 3) return 0;
    const int options = data[0];
    const size_t split = static_cast<size_t>(data[1] | data[2] << 8);
    const uint8_t* files = data + 3;
    const size_t length = size - 3;
    const bool withAlpha = (options & 4) && split < length;
    const size_t colourSize = withAlpha ? split : length;
    const bool withColour = !(options & 8) || !withAlpha;
    BASEIMAGE colour, alpha;
    const int result = QM1CreateTextureColorBaseImage(
        withColour ? files : nullptr, static_cast<int64_t>(colourSize), withAlpha ? files + split : nullptr,
        static_cast<int64_t>(length - split), options & 1, (options >> 4) * 0.5f, options & 2, &colour, &alpha, 512);
    if (result == 0) {
        if (!colour.pixels || (withAlpha && !alpha.pixels)) std::abort();
        if (withAlpha && (colour.width != alpha.width || colour.height != alpha.height)) std::abort();
        FreeBaseImage(&colour);
        FreeBaseImage(&alpha);
    } else if (colour.pixels || alpha.pixels) {
        std::abort();   // a failure leaves nothing allocated
    }
    return 0;
}
