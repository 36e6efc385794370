// IEEE 754 half-precision conversions.
#include "platform/win32/QvHalfFloat.h"

#include <cmath>
#include <cstring>

// Converts between 32-bit floats and 16-bit halves by moving the sign, exponent and mantissa
// fields as integers, with memcpy giving access to the raw bits. Widening is exact and needs no
// rounding. Narrowing comes in two independent forms, one rounding to nearest even and one cutting
// the mantissa.
float QvHalfToFloat(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {   // subnormal: renormalise
            int e = -1;
            // e counts the shifts after the first: h = 0x0001 takes ten, so e = 9 and the exponent
            // field is 127 - 15 - 9 = 103, which is 2^-24.
            do { ++e; mantissa <<= 1; } while (!(mantissa & 0x400u));
            bits = sign | ((uint32_t)(127 - 15 - e) << 23) | ((mantissa & 0x3ffu) << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t QvFloatToHalf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint32_t sign = (bits >> 16) & 0x8000u;
    uint32_t absBits = bits & 0x7fffffffu;
    if (absBits >= 0x7f800000u) return (uint16_t)(sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0));
    // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536; the tie already
    // goes up.
    if (absBits >= 0x477ff000u) return (uint16_t)(sign | 0x7c00u);   // overflow -> infinity
    if (absBits < 0x38800000u) {                                      // subnormal or zero
        float scaled = std::fabs(f) * 16777216.0f;                    // 2^24: units of the smallest subnormal
        // A result of 1024 carries into the exponent field and is then the smallest normal half.
        return (uint16_t)(sign | (uint32_t)std::nearbyint(scaled));
    }
    // Bit 13 gets a carry above the halfway point, or exactly at it when the kept mantissa is odd.
    uint32_t rounded = absBits + 0xfffu + ((absBits >> 13) & 1u);     // round to nearest even
    return (uint16_t)(sign | ((rounded - (112u << 23)) >> 13));
}

uint16_t QvFloatToHalfTruncated(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    uint32_t exponent = bits >> 23 & 0xFF;
    if (bits == 0 || exponent <= 111) return 0;
    uint32_t sign = bits >> 31 << 15;
    uint32_t mantissa = bits >> 13 & 0x3FF;
    if (exponent >= 143) {
        // Too large for a half: infinity; a NaN stays a NaN.
        bool isNaN = exponent == 255 && (bits & 0x7FFFFF) != 0;
        mantissa = isNaN ? (mantissa | 0x200) : 0;
        return static_cast<uint16_t>(sign | 31u << 10 | mantissa);
    }
    return static_cast<uint16_t>(sign | (exponent - 112) << 10 | mantissa);
}
