// The compressed-stream step of the QM1 writer.
#include "tools/qm1conv/QvQm1Writer.h"

std::vector<uint8_t> Qm1EncodeStream(const uint8_t* data, size_t size) {
    (void)data;
    (void)size;
    return {};
}
