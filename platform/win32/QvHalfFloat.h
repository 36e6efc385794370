// IEEE 754 half-precision floats: the one converter the device's float16 formats, the image
// files' float pixels and the graphics front end's float textures all use.
#pragma once
#include <cstdint>

// The exact value of a half: zeros, subnormals, infinities and NaNs included.
float QvHalfToFloat(uint16_t half);
// The nearest half (ties to even): too large a value becomes infinity, a NaN stays a NaN, a value
// below the subnormal range becomes a zero of its sign.
uint16_t QvFloatToHalf(float value);
// The image files' rule: the mantissa is cut to 10 bits (not rounded), a value below the normal
// half range becomes +0, too large a value infinity, and a NaN stays a NaN.
uint16_t QvFloatToHalfTruncated(float value);
