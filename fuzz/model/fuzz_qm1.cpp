// The QM1 reader over arbitrary bytes. Input that starts with the magic is read as a whole file
// (the compressed stream mutated too); anything else is taken as the decoded image after the
// magic's place, so that mutations reach the records directly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/model/QvQm1.h"
#include "engine/model/QvQm1Local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Qm1Model* model = nullptr;
    // Alternate the options with the input so both paths of each are reached.
    Qm1ReadOptions options{size > 0 ? data[size - 1] & (QM1_READ_IGNORE_SCALE | QM1_READ_NO_PHYSICS | QM1_READ_RECOMPUTE_NORMALS) : 0,
                           nullptr, nullptr};
    if (IsQm1File(data, size)) {
        ReadQm1Image(data, size, &options, &model);
    } else {
        std::vector<uint8_t> image(size + 4, 0);
        if (size) std::memcpy(image.data() + 4, data, size);
        ReadQm1DecodedImage(image.data(), image.size(), &options, &model);
    }
    FreeQm1Model(model);
    return 0;
}
