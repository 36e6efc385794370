// LzDecode over arbitrary blocks into a destination of exactly the room it is given, so that
// any write past it or read past the block is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/file/QvArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the room: the block's own decoded size, or something smaller.
    const unsigned roomChoice = data[0] | data[1] << 8;
    const std::vector<uint8_t> block(data + 2, data + size);
    int64_t declared = LzDecode(block.data(), block.size(), nullptr, 0);
    size_t room = roomChoice & 0x8000 ? roomChoice & 0x7FFF : (declared >= 0 && declared < (1 << 24) ? static_cast<size_t>(declared) : 0);
    // A null destination asks for the size only, so even an empty room gets an address.
    std::vector<uint8_t> out(room ? room : 1);
    int64_t result = LzDecode(block.data(), block.size(), out.data(), room);
    if (result > static_cast<int64_t>(room)) __builtin_trap();
    return 0;
}
