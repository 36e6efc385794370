// Small helpers for the character tests.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/char/QvChar.h"

// Bytes of a converted string (terminator included), or empty when the conversion gave 0.
inline std::vector<uint8_t> Convert(const void* src, ptrdiff_t units, int from, int to, size_t destBytes) {
    std::vector<uint8_t> out(destBytes + 8, 0xEE);  // guard bytes past the destination
    size_t written = ConvertString(src, units, from, out.data(), destBytes, to);
    for (size_t i = destBytes; i < out.size(); i++)
        if (out[i] != 0xEE) return {0xBA, 0xD0};  // wrote past the destination
    out.resize(written);
    return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::vector<uint8_t> Utf16Le(const std::u16string& s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) { out.push_back(uint8_t(c)); out.push_back(uint8_t(c >> 8)); }
    return out;
}
