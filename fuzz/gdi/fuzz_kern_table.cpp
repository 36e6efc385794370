// Feeds arbitrary bytes to the 'kern' table reader; every pair it reports must come from
// inside the table.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/gdi/QvGdi.h"

namespace {
void Emit(void* user, uint32_t left, uint32_t right, int) {
    if (left > 0xFFFF || right > 0xFFFF) std::abort();
    ++*static_cast<size_t*>(user);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that the sanitizer sees any read past the end.
    std::vector<uint8_t> table(data, data + size);
    size_t emitted = 0;
    int pairs = QvParseKernTable(table.data(), table.size(), Emit, &emitted);
    if (pairs >= 0 && static_cast<size_t>(pairs) != emitted) std::abort();
    if (emitted * 6 > size) std::abort();
    return 0;
}
