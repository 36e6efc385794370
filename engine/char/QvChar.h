// Character code formats: per-character and whole-string conversion, the format-aware string
// family and the engine's printf-style formatter. Also hosts a few base functions (math
// wrappers, memory fill/copy, 128-bit arithmetic, the sine table, current directory).
//
// A format is the Windows code page number of the encoding where one exists. Every function
// takes untrusted strings: nothing reads past a terminator, a given source length or a given
// destination size. A multibyte character cut by the terminator (a lead byte or a high
// surrogate right before it, or a UTF-8 sequence holding a zero byte) counts as invalid, so
// the string ends before it.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- formats and charsets ----
constexpr int CHARCODE_SHIFTJIS = 932;
constexpr int CHARCODE_GB2312 = 936;
constexpr int CHARCODE_UHC = 949;
constexpr int CHARCODE_BIG5 = 950;
constexpr int CHARCODE_UTF16LE = 1200;
constexpr int CHARCODE_UTF16BE = 1201;
constexpr int CHARCODE_WINDOWS_1252 = 1252;
constexpr int CHARCODE_ISO_8859_15 = 32764;
constexpr int CHARCODE_ASCII = 32765;
constexpr int CHARCODE_UTF32LE = 32766;
constexpr int CHARCODE_UTF32BE = 32767;
constexpr int CHARCODE_UTF8 = 65001;

constexpr int CHARSET_SHIFTJIS = 1;
constexpr int CHARSET_HANGEUL = 2;
constexpr int CHARSET_BIG5 = 3;
constexpr int CHARSET_GB2312 = 4;
constexpr int CHARSET_WINDOWS_1252 = 5;
constexpr int CHARSET_ISO_8859_15 = 6;
constexpr int CHARSET_UTF8 = 7;

// ---- per-character primitives ----
// Bytes per code unit: 1, 2 or 4; -1 for an unknown format.
int CharCodeUnitSize(int format);
// Bytes of the character at `p` (1-6); -1 when invalid, cut by the terminator, or unknown format.
int CharByteLength(const void* p, int format);
// Code value of the character at `p`: 0 at the terminator (byteCount = unit size) or on an
// invalid/cut character (byteCount = 0). `byteCount` may be null.
uint32_t DecodeChar(const void* p, int format, int* byteCount);
// Bytes written (or needed when `dest` is null); 0 when it does not fit in `room` bytes or
// cannot be encoded in the format.
int EncodeChar(uint32_t code, int format, void* dest, size_t room);
// As EncodeChar without a room check: `dest` must hold 6 bytes.
int EncodeCharUnbounded(uint32_t code, int format, void* dest);
// Code converted between formats (native code of a code page, or Unicode); 0 when unmappable.
uint32_t ConvertCharCode(uint32_t code, int fromFormat, int toFormat);

// ---- whole strings ----
// Converts `srcUnits` code units (negative: up to the terminator) into at most `destBytes`
// bytes, always terminated. A terminator within the units ends the source; all `srcUnits`
// units must be readable. Returns the bytes written including the terminator (or needed when
// `dest` is null); 0 when the destination cannot hold even the terminator or a format is unknown.
size_t ConvertString(const void* src, ptrdiff_t srcUnits, int srcFormat, void* dest, size_t destBytes,
                     int destFormat);
// Characters before the terminator or the first invalid character.
int StringCharCount(const void* s, int format);
// The index-th character (index = count gives the terminator); null past the end or an invalid character.
const void* StringCharPointer(const void* s, int format, int index);
// Bytes needed for the code values plus a 0 (4 each); fills `out` when not null.
size_t StringToCodePoints(const void* s, int format, uint32_t* out);

// ---- process-wide defaults ----
void SetCharFormat(int format);
void SetWideCharFormat(int format);
// Sets the defaults once (does nothing when the charset is already set).
void SetDefaultCharFormats();
int GetCharset();
void SetCharset(int charset);
// The narrow (char) and wide (char16_t) string formats, set to the defaults first when unset.
// The log asks GetDefaultNarrowCharCodeFormat for the format of narrow text it is given.
int GetDefaultNarrowCharCodeFormat();
int GetDefaultWideCharCodeFormat();
// Builds the mapping tables of a code page once (thread-safe); returns 0, -1 when memory fails.
// Formats without tables return 0 at once.
int EnsureCharCodeTable(int format);
// Releases every mapping table (after the allocation report no longer needs to be clean, or in
// tests); a later conversion builds them again.
void ReleaseCharCodeTables();

// ---- the string family: format first, then narrow and wide wrappers ----
// Sizes are in bytes, counts (n) in code units of the format. Null strings and unknown formats
// do nothing and yield 0 / null.
size_t StringLength(int format, const void* s);
size_t StringLengthNarrow(const char* s);
size_t StringLengthWide(const char16_t* s);
void StringCopy(int format, void* dest, const void* src);
void StringCopyNarrow(char* dest, const char* src);
void StringCopyWide(char16_t* dest, const char16_t* src);
// Copies at most size/unit - 1 units and always terminates; nothing when size < one unit.
void StringCopyBounded(int format, void* dest, size_t destBytes, const void* src);
void StringCopyBoundedNarrow(char* dest, size_t destBytes, const char* src);
void StringCopyBoundedWide(char16_t* dest, size_t destBytes, const char16_t* src);
void StringAppend(int format, void* dest, const void* src);
void StringAppendNarrow(char* dest, const char* src);
void StringAppendWide(char16_t* dest, const char16_t* src);
// Nothing when dest already fills the size less one unit (or is unterminated within it).
void StringAppendBounded(int format, void* dest, size_t destBytes, const void* src);
void StringAppendBoundedNarrow(char* dest, size_t destBytes, const char* src);
void StringAppendBoundedWide(char16_t* dest, size_t destBytes, const char16_t* src);
// -1, 0 or 1 by unsigned units.
int StringCompare(int format, const void* a, const void* b);
int StringCompareNarrow(const char* a, const char* b);
int StringCompareWide(const char16_t* a, const char16_t* b);
// As StringCompare, `b` being plain bytes compared against the units of `a`.
int StringCompareAscii(int format, const void* a, const char* b);
int StringCompareAsciiNarrow(const char* a, const char* b);
int StringCompareAsciiWide(const char16_t* a, const char* b);
// Per character, folding only a-z; equal codes of different byte length: shorter first.
int StringCompareNoCase(int format, const void* a, const void* b);
int StringCompareNoCaseNarrow(const char* a, const char* b);
int StringCompareNoCaseWide(const char16_t* a, const char16_t* b);
int StringCompareN(int format, const void* a, const void* b, size_t n);
int StringCompareNNarrow(const char* a, const char* b, size_t n);
int StringCompareNWide(const char16_t* a, const char16_t* b, size_t n);
// Copies at most n units, zero-filling the rest; unterminated when src has n units or more.
void StringCopyN(int format, void* dest, const void* src, size_t n);
void StringCopyNNarrow(char* dest, const char* src, size_t n);
void StringCopyNWide(char16_t* dest, const char16_t* src, size_t n);
void StringCopyNBounded(int format, void* dest, size_t destBytes, const void* src, size_t n);
void StringCopyNBoundedNarrow(char* dest, size_t destBytes, const char* src, size_t n);
void StringCopyNBoundedWide(char16_t* dest, size_t destBytes, const char16_t* src, size_t n);
// Character-aware search; first / last match or null.
const void* StringFindChar(int format, const void* s, uint32_t code);
const char* StringFindCharNarrow(const char* s, uint32_t code);
const char16_t* StringFindCharWide(const char16_t* s, uint32_t code);
const void* StringFindLastChar(int format, const void* s, uint32_t code);
const char* StringFindLastCharNarrow(const char* s, uint32_t code);
const char16_t* StringFindLastCharWide(const char16_t* s, uint32_t code);
// Unit-wise substring search; an empty needle matches at the start of a non-empty string.
const void* StringFindString(int format, const void* s, const void* needle);
const char* StringFindStringNarrow(const char* s, const char* needle);
const char16_t* StringFindStringWide(const char16_t* s, const char16_t* needle);
// In place, only a-z / A-Z; returns the string.
void* StringToUpper(int format, void* s);
char* StringToUpperNarrow(char* s);
char16_t* StringToUpperWide(char16_t* s);
void* StringToLower(int format, void* s);
char* StringToLowerNarrow(char* s);
char16_t* StringToLowerWide(char16_t* s);
// '-' and digits (lower-case letters above 9), terminated; radix 2-36, else nothing is written.
// The buffer must hold 65 characters plus the terminator.
void IntToString(int format, int64_t value, void* buffer, int radix);
void IntToStringNarrow(int64_t value, char* buffer, int radix);
void IntToStringWide(int64_t value, char16_t* buffer, int radix);
// Saturating 32-bit conversion; 0 without digits, -1 when scratch memory fails.
int StringToInt(int format, const void* s);
int StringToIntNarrow(const char* s);
int StringToIntWide(const char16_t* s);
// 64-bit conversion (wraps); -1 for 256 digits or more or when scratch memory fails.
int64_t StringToInt64(int format, const void* s);
int64_t StringToInt64Narrow(const char* s);
int64_t StringToInt64Wide(const char16_t* s);
// Decimal with exponent; 0 without digits, -1.0 when scratch memory fails.
double StringToDouble(int format, const void* s);
double StringToDoubleNarrow(const char* s);
double StringToDoubleWide(const char16_t* s);

// ---- formatter ----
// Writes at most destUnits units (of destFormat) including the terminator, always terminated.
// In wide mode %s/%c take the wide argument format and %S/%C the narrow one; otherwise the
// reverse. Returns the units written without the terminator; 0 when not even the terminator
// fits. The format string is read in place, so its length needs no memory.
int FormatStringV(int destFormat, int wideMode, int narrowArgFormat, int wideArgFormat, void* dest,
                  size_t destUnits, const void* format, va_list args);
int FormatString(int destFormat, int wideMode, int narrowArgFormat, int wideArgFormat, void* dest,
                 size_t destUnits, const void* format, ...);
// Narrow fronts: destination and format string in the narrow format (%s narrow, %S wide).
int FormatStringNarrow(char* dest, const char* format, ...);
int FormatStringNarrowN(char* dest, size_t destUnits, const char* format, ...);
int FormatStringNarrowV(char* dest, size_t destUnits, const char* format, va_list args);
// Wide fronts: UTF-16 destination and format string (%s char16_t*, %S narrow char*).
int FormatStringWide(char16_t* dest, const char16_t* format, ...);
int FormatStringWideN(char16_t* dest, size_t destUnits, const char16_t* format, ...);
int FormatStringWideV(char16_t* dest, size_t destUnits, const char16_t* format, va_list args);

// ---- base functions ----
extern float g_SineTable[65536];
// Fills g_SineTable: entry i = sin(i * 2pi / 65536); cosine is entry (i + 16384) & 0xFFFF.
void InitializeSineTable();
// Marks the subsystem initialised and fills the sine table (engine start-up); returns 0.
int InitializeCharModule();

float ArcCosF(float x);
double ArcCos(double x);
float ArcSinF(float x);
double ArcSin(double x);
float ArcTanF(float x);
double ArcTan(double x);
float ArcTan2F(float y, float x);
double ArcTan2(double y, double x);
float ExpF(float x);
double Exp(double x);
float LogF(float x);
double Log(double x);
float PowF(float x, float y);
double Pow(double x, double y);
float SqrtF(float x);
double Sqrt(double x);
void SinCosF(float angle, float* sine, float* cosine);
void SinCos(double angle, double* sine, double* cosine);
// Truncation toward zero.
int64_t DoubleToInt64(double x);
void Float4ToInt4(const float* in, int* out);

// -1, 0 or 1 by unsigned bytes.
int MemoryCompare(const void* a, const void* b, size_t size);
void MemoryCopy(void* dest, const void* src, size_t size);
void MemoryMove(void* dest, const void* src, size_t size);
void MemoryFill(void* dest, uint8_t value, size_t size);
void MemoryFill32(void* dest, uint32_t value, size_t count);

// a * b as a 128-bit product (high and low halves).
void Multiply64To128(uint64_t a, uint64_t b, uint64_t* high, uint64_t* low);
// (high:low) / divisor by shift-and-subtract; quotient low 64 bits, remainder optional.
// A zero divisor gives quotient and remainder 0.
uint64_t Divide128By64(uint64_t high, uint64_t low, uint64_t divisor, uint64_t* remainder);

// Current directory through the wide system calls; the path is in the narrow format
// (pathFormat 0) or the given format. Return 0 / -1.
int ChangeDirectory(const void* path, int pathFormat);
// Writes the current directory into `dest` (destBytes), converted to the format; 0 / -1.
int GetCurrentDirectoryPath(void* dest, size_t destBytes, int destFormat);
