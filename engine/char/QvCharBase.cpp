// Base functions that share the character module: math wrappers, memory fill and copy,
// 128-bit arithmetic, the sine table and the current directory.
#include <cmath>

#include "engine/char/QvCharPrivate.h"
#include "engine/core/QvMemory.h"
#include "platform/win32/QvKernel.h"

// Gives plain functions for math, raw memory, wide integer arithmetic and the process's current
// directory. Most of them stand alone and keep no state. The sine table is the exception: it holds
// zeros until InitializeCharModule fills it. The two directory functions take a text format from
// the caller, where 0 selects the narrow default, and use ConvertString to pass between that
// format and the UTF-16 the system calls work in.
float g_SineTable[65536];

void InitializeSineTable() {
    // A full turn is split into 65536 steps, so index 16384 is a quarter turn and holds 1.0.
    // Angles stay in double and are narrowed only when stored.
    const double step = 2.0 * 3.14159265358979323846 / 65536.0;
    for (int i = 0; i < 65536; i++) g_SineTable[i] = float(std::sin(i * step));
}

int InitializeCharModule() {
    g_CharState.initialized = 1;
    InitializeSineTable();
    return 0;
}

// ---- math wrappers ----
float ArcCosF(float x) { return std::acos(x); }
double ArcCos(double x) { return std::acos(x); }
float ArcSinF(float x) { return std::asin(x); }
double ArcSin(double x) { return std::asin(x); }
float ArcTanF(float x) { return std::atan(x); }
double ArcTan(double x) { return std::atan(x); }
float ArcTan2F(float y, float x) { return std::atan2(y, x); }
double ArcTan2(double y, double x) { return std::atan2(y, x); }
float ExpF(float x) { return std::exp(x); }
double Exp(double x) { return std::exp(x); }
float LogF(float x) { return std::log(x); }
double Log(double x) { return std::log(x); }
float PowF(float x, float y) { return std::pow(x, y); }
double Pow(double x, double y) { return std::pow(x, y); }
float SqrtF(float x) { return std::sqrt(x); }
double Sqrt(double x) { return std::sqrt(x); }
void SinCosF(float angle, float* sine, float* cosine) {
    if (sine) *sine = std::sin(angle);
    if (cosine) *cosine = std::cos(angle);
}
void SinCos(double angle, double* sine, double* cosine) {
    if (sine) *sine = std::sin(angle);
    if (cosine) *cosine = std::cos(angle);
}

int64_t DoubleToInt64(double x) {
    // Out of range (and NaN) would be undefined for a plain cast: clamp instead.
    if (!(x == x)) return 0;
    // The constant has no exact double and rounds up to 2^63, so >= catches the first value the
    // cast cannot hold. The largest double below it, 2^63 - 1024, still converts.
    if (x >= 9223372036854775807.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(x);
}

void Float4ToInt4(const float* in, int* out) {
    for (int i = 0; i < 4; i++) {
        float x = in[i];
        // NaN is tested first because it fails both range comparisons and would reach the cast.
        // The upper limit rounds to 2147483648 as a float, so 2147483520 is the largest input that
        // is cast. Fractions are cut toward zero: -2.7 gives -2.
        out[i] = !(x == x) ? 0 : x >= 2147483647.0f ? INT32_MAX : x <= -2147483648.0f ? INT32_MIN : int(x);
    }
}

// ---- memory ----
int MemoryCompare(const void* a, const void* b, size_t size) {
    int result = size ? std::memcmp(a, b, size) : 0;
    // memcmp promises only the sign of its result, so it is reduced to exactly -1, 0 or 1.
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}
void MemoryCopy(void* dest, const void* src, size_t size) {
    // With size 0 the pointers are never handed on, so they may be null; memcpy itself demands
    // valid pointers even then.
    if (size) std::memcpy(dest, src, size);
}
void MemoryMove(void* dest, const void* src, size_t size) {
    if (size) std::memmove(dest, src, size);
}
void MemoryFill(void* dest, uint8_t value, size_t size) {
    if (size) std::memset(dest, value, size);
}
void MemoryFill32(void* dest, uint32_t value, size_t count) {
    uint8_t* p = static_cast<uint8_t*>(dest);
    // The count is in 4-byte values, not bytes. Copying through memcpy lets dest have any
    // alignment.
    for (size_t i = 0; i < count; i++) std::memcpy(p + 4 * i, &value, 4);
}

// ---- 128-bit arithmetic ----
void Multiply64To128(uint64_t a, uint64_t b, uint64_t* high, uint64_t* low) {
    // Four 32 x 32 partial products.
    uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
    uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
    uint64_t lowLow = aLow * bLow;
    uint64_t lowHigh = aLow * bHigh;
    uint64_t highLow = aHigh * bLow;
    uint64_t highHigh = aHigh * bHigh;
    // Sums three values below 2^32, so it cannot overflow; whatever exceeds 32 bits is the carry
    // into the high half. With both inputs at 2^64 - 1 this is 0x100000000, giving low = 1 and
    // high = 0xFFFFFFFFFFFFFFFE.
    uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
    if (low) *low = (middle << 32) | (lowLow & 0xFFFFFFFFu);
    if (high) *high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
}

uint64_t Divide128By64(uint64_t high, uint64_t low, uint64_t divisor, uint64_t* remainder) {
    if (divisor == 0) {
        if (remainder) *remainder = 0;
        return 0;
    }
    // Shift-and-subtract over all 128 dividend bits; the quotient keeps its low 64 bits.
    uint64_t rest = 0;
    uint64_t quotient = 0;
    for (int bit = 127; bit >= 0; bit--) {
        // The shift below can push a 65th bit out of rest when the divisor is above 2^63, so that
        // bit is saved first.
        uint64_t carry = rest >> 63;
        rest = (rest << 1) | (bit >= 64 ? (high >> (bit - 64)) & 1 : (low >> bit) & 1);
        quotient <<= 1;
        // A set carry means the true remainder exceeds any 64-bit divisor. The subtraction then
        // wraps to the right value, because the difference is again below the divisor.
        if (carry || rest >= divisor) {
            rest -= divisor;
            quotient |= 1;
        }
    }
    if (remainder) *remainder = rest;
    return quotient;
}

// ---- current directory ----
int ChangeDirectory(const void* path, int pathFormat) {
    if (!path) return -1;
    if (pathFormat == 0) pathFormat = ResolveNarrowFormat();
    size_t needed = ConvertString(path, -1, pathFormat, nullptr, 0, CHARCODE_UTF16LE);
    if (!needed) return -1;
    char16_t stackPath[1024];
    char16_t* wide = stackPath;
    // The size from ConvertString is compared in bytes, so paths needing up to 2048 bytes stay on
    // the stack.
    if (needed > sizeof(stackPath)) {
        wide = static_cast<char16_t*>(QV_ALLOC(needed));
        if (!wide) return -1;
    }
    ConvertString(path, -1, pathFormat, wide, needed, CHARCODE_UTF16LE);
    int result = SetCurrentDirectoryW(wide) ? 0 : -1;
    if (wide != stackPath) QV_FREE(wide);
    return result;
}

int GetCurrentDirectoryPath(void* dest, size_t destBytes, int destFormat) {
    if (!dest) return -1;
    if (destFormat == 0) destFormat = ResolveNarrowFormat();
    // With no buffer the call reports the units needed, terminator included.
    DWORD units = GetCurrentDirectoryW(0, nullptr);
    if (units == 0) return -1;
    char16_t* wide = static_cast<char16_t*>(QV_ALLOC((size_t(units) + 1) * sizeof(char16_t)));
    if (!wide) return -1;
    DWORD written = GetCurrentDirectoryW(units + 1, wide);
    int result = -1;
    // A directory changed between the two calls may no longer fit; the call then returns a larger
    // required size, which is rejected here.
    if (written > 0 && written <= units)
        result = ConvertString(wide, -1, CHARCODE_UTF16LE, dest, destBytes, destFormat) ? 0 : -1;
    QV_FREE(wide);
    return result;
}
