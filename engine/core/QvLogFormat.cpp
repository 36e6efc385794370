// Interim formatter of the log: the standard conversions through snprintf, string arguments
// converted by hand. The engine's own format-aware formatter takes over from it.
#include "engine/core/QvLogFormat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/win32/QvKernel.h"

namespace {
// Copies what still fits and drops the rest. units counts characters without the terminator, and
// used runs on from call to call.
void Append(char16_t* out, size_t units, size_t& used, const char16_t* text, size_t length) {
    for (size_t i = 0; i < length && used < units; ++i) out[used++] = text[i];
}
// Callers pass at most 511 bytes, and UTF-8 never gives more UTF-16 units than it has bytes, so
// wide is large enough.
void AppendNarrow(char16_t* out, size_t units, size_t& used, const char* text) {
    char16_t wide[1024];
    size_t length = QvUtf8ToUtf16(text, wide, 1024);
    Append(out, units, used, wide, length);
}
}  // namespace

int LogFormatToBuffer(char16_t* out, size_t units, const char16_t* format, va_list args) {
    size_t used = 0;
    va_list ap;
    va_copy(ap, args);
    for (const char16_t* p = format; p && *p && used < units; ++p) {
        if (*p != u'%') {
            out[used++] = *p;
            continue;
        }
        // Collect flags, width and precision into a narrow specification.
        char spec[32] = "%";
        size_t specLength = 1;
        const char16_t* q = p + 1;
        // The test for the terminator comes first because strchr also finds a zero. The 0x80 test
        // keeps out characters whose low byte looks like a flag: U+0130 would otherwise pass as
        // the digit 0.
        while (*q && std::strchr("-+ #0123456789.*", static_cast<char>(*q)) && *q < 0x80 && specLength < 20) {
            if (*q == u'*') {
                // The width or precision is taken from the arguments before the value: %*d with 5
                // and 42 gives %5 here and %5lld below.
                specLength += static_cast<size_t>(std::snprintf(spec + specLength, sizeof(spec) - specLength, "%d", va_arg(ap, int)));
            } else {
                spec[specLength++] = static_cast<char>(*q);
            }
            ++q;
        }
        int longness = 0;  // 0 int, 1 long, 2 long long
        bool narrowString = false;
        while (*q == u'l' || *q == u'h' || *q == u'I' || *q == u'z') {
            if (*q == u'l') longness++;
            if (*q == u'z') longness = 2;
            if (*q == u'h') narrowString = true;
            if (*q == u'I') {
                if (q[1] == u'6' && q[2] == u'4') { longness = 2; q += 2; }
                else if (q[1] == u'3' && q[2] == u'2') { q += 2; }
                else longness = 2;
            }
            ++q;
        }
        char conversion = *q < 0x80 ? static_cast<char>(*q) : '?';
        char buffer[512];
        switch (conversion) {
        case '%': out[used++] = u'%'; break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
            if (conversion == 'c') {
                char16_t c = static_cast<char16_t>(va_arg(ap, int));
                Append(out, units, used, &c, 1);
                break;
            }
            // Integers are widened to long long so that one format serves all sizes. Unsigned ones
            // pass through unsigned int first, so %x of -1 gives ffffffff and not sixteen digits.
            spec[specLength++] = 'l';
            spec[specLength++] = 'l';
            spec[specLength++] = conversion;
            spec[specLength] = 0;
            long long value;
            bool isSigned = conversion == 'd' || conversion == 'i';
            if (longness >= 2) value = va_arg(ap, long long);
            else if (isSigned) value = va_arg(ap, int);
            else value = static_cast<long long>(va_arg(ap, unsigned int));
            std::snprintf(buffer, sizeof(buffer), spec, value);
            AppendNarrow(out, units, used, buffer);
            break;
        }
        case 'f': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
            spec[specLength++] = conversion;
            spec[specLength] = 0;
            std::snprintf(buffer, sizeof(buffer), spec, va_arg(ap, double));
            AppendNarrow(out, units, used, buffer);
            break;
        }
        case 'p': {
            std::snprintf(buffer, sizeof(buffer), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
            AppendNarrow(out, units, used, buffer);
            break;
        }
        // Both kinds of string pass through the collected specification as UTF-8, so width and
        // precision count bytes. Narrow arguments are copied unconverted and must already be
        // UTF-8. The result is cut to 511 bytes.
        case 's': case 'S': {
            bool narrow = conversion == 'S' || narrowString;
            spec[specLength++] = 's';
            spec[specLength] = 0;
            char text[1024];
            if (narrow) {
                const char* value = va_arg(ap, const char*);
                std::snprintf(text, sizeof(text), "%s", value ? value : "(null)");
            } else {
                const char16_t* value = va_arg(ap, const char16_t*);
                QvUtf16ToUtf8(value ? value : u"(null)", text, sizeof(text));
            }
            std::snprintf(buffer, sizeof(buffer), spec, text);
            AppendNarrow(out, units, used, buffer);
            break;
        }
        default:
            // Unknown conversion: output resumes with the offending character.
            --q;
            break;
        }
        // Leaves p on the last character used, and the loop steps past it. After the step back
        // above, %y prints y, and a format ending in a lone % stops at its terminator and not
        // beyond it.
        p = q;
    }
    va_end(ap);
    if (used > units) used = units;
    // When the text fills all units, this is the extra element that out must have beyond them.
    out[used] = 0;
    return static_cast<int>(used);
}

void LogNarrowToWide(const char* text, char16_t* out, size_t units) { QvUtf8ToUtf16(text, out, units); }
