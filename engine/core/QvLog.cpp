// The engine log: "Log.txt" in the current directory, rewritten at every start, appended line
// by line (open, append, close) so that it is complete at every moment.
#include "engine/core/QvLog.h"

#include <cstdio>
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvClock.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvThread.h"
#include "platform/win32/QvFiles.h"

namespace {

// ============================================================================================
// state
// ============================================================================================
constexpr int kStackUnits = 1024;
constexpr int kLastErrorUnits = 8192;

struct LogState {
    int open;
    int startTime;
    int utf8;
    int indent;
    int continuing;
    int sectionReady;
    int created;  // the file was created since the program started (it may be closed again)
    TracedCriticalSection section;
};
LogState g_LogState;

struct LastErrorState {
    int code;
    char16_t message[kLastErrorUnits];
};
LastErrorState g_LastError;

constexpr char16_t kLogFileName[] = u"Log.txt";

size_t Length16(const char16_t* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

void EnsureSection() {
    if (g_LogState.sectionReady) return;
    TracedCriticalSectionInit(&g_LogState.section);
    g_LogState.sectionReady = 1;
}

// The path of the log: current directory, a separator unless it already ends in one, the name.
void BuildLogPath(char16_t* path, size_t units) {
    // Keeps 16 units back for what follows the directory: at most one separator and the 8 units of
    // the name with its terminator.
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(units - 16), path);
    // The result is 0 on failure and the size needed when the directory does not fit. Both leave
    // the bare name, which Windows resolves against the current directory.
    if (length == 0 || length >= units - 16) length = 0;
    if (length && path[length - 1] != u'\\' && path[length - 1] != u'/') path[length++] = u'\\';
    std::memcpy(path + length, kLogFileName, sizeof(kLogFileName));
}

void StoreLastError(int code, const char16_t* text) {
    g_LastError.code = code;
    size_t length = Length16(text);
    if (length > kLastErrorUnits - 1) length = kLastErrorUnits - 1;
    if (length) std::memcpy(g_LastError.message, text, length * sizeof(char16_t));
    g_LastError.message[length] = 0;
}

// Appends UTF-16 text to the file in the chosen encoding; a file that cannot be opened loses it.
// `narrow` holds at least length * 3 + 1 bytes for the UTF-8 form.
void AppendToFile(const char16_t* text, size_t length, char* narrow) {
    char16_t path[4096];
    BuildLogPath(path, 4096);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A newly opened handle starts at offset 0, so without this each line would overwrite the
    // start of the file.
    SetFilePointerEx(file, zero, nullptr, FILE_END);
    DWORD written = 0;
    if (g_LogState.utf8) {
        // One UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4. The
        // conversion is given no length, so the text must end in a terminator.
        size_t bytes = QvUtf16ToUtf8(text, narrow, length * 3 + 1);
        WriteFile(file, narrow, static_cast<DWORD>(bytes), &written, nullptr);
    } else {
        WriteFile(file, text, static_cast<DWORD>(length * sizeof(char16_t)), &written, nullptr);
    }
    CloseHandle(file);
}

constexpr size_t kMaxPrefixUnits = 16;  // "%d:" of an int
constexpr size_t kMaxIndentUnits = 64;  // deeper nesting is written at this depth

// The shared end of every log call. Scratch memory is taken before the log's lock: the
// allocator logs its own reports under its lock, so the two locks are never taken the other
// way round.
int WriteLog(const char16_t* text, int hasErrorCode, int errorCode) {
    // Stored before anything can fail, so the error can be read back even when the file cannot be
    // written.
    if (hasErrorCode) StoreLastError(errorCode, text);
    // The first write creates the file. If that fails, open stays 0 and the next call tries again.
    if (!g_LogState.open && OpenLogFile() != 0) return -1;

    size_t textLength = Length16(text);
    // Prefix, tabs, and the text with every LF possibly doubled; then its UTF-8 form.
    size_t capacity = kMaxPrefixUnits + kMaxIndentUnits + textLength * 2 + 1;
    // A capacity of n units needs 5n + 1 bytes: 2n for UTF-16, then 3n + 1 for UTF-8. The stack
    // buffer serves n up to 1024, so a text of up to 471 units (2 * 471 + 81 = 1023) needs no
    // allocation.
    size_t scratchBytes = capacity * sizeof(char16_t) + capacity * 3 + 1;
    alignas(16) char stackScratch[kStackUnits * 5 + 1];
    char* scratch = scratchBytes <= sizeof(stackScratch) ? stackScratch : static_cast<char*>(QV_ALLOC(scratchBytes));
    if (!scratch) return -1;
    auto* line = reinterpret_cast<char16_t*>(scratch);
    char* narrow = scratch + capacity * sizeof(char16_t);

    EnsureSection();
    QV_LOCK(&g_LogState.section);
    size_t used = 0;
    // Only the start of a line gets the time and the tabs. 1500 ms after opening, with an indent
    // of 2, the text begins behind "1500:" and two tabs; a call that continues the line adds its
    // text directly.
    if (!g_LogState.continuing) {
        char prefix[24];
        int prefixLength = std::snprintf(prefix, sizeof(prefix), "%d:", GetMillisecondCount() - g_LogState.startTime);
        for (int i = 0; i < prefixLength && used < kMaxPrefixUnits; ++i) line[used++] = static_cast<char16_t>(prefix[i]);
        size_t tabs = static_cast<size_t>(g_LogState.indent);
        if (tabs > kMaxIndentUnits) tabs = kMaxIndentUnits;
        for (size_t i = 0; i < tabs; ++i) line[used++] = u'\t';
    }
    // A lone LF becomes CR LF; the first LF that already has its CR ends the conversion.
    size_t i = 0;
    // a LF b LF becomes a CR LF b CR LF. In a CR LF b LF the loop stops at the first LF without
    // copying it; the next loop copies it and the rest unchanged, so the last LF stays alone.
    for (; i < textLength; ++i) {
        char16_t c = text[i];
        if (c == u'\n') {
            if (i > 0 && text[i - 1] == u'\r') break;
            line[used++] = u'\r';
        }
        line[used++] = c;
    }
    for (; i < textLength; ++i) line[used++] = text[i];
    line[used] = 0;
    // Tells the next call whether this line is still open. An empty text at the start of a line
    // writes just the prefix and so leaves the line open.
    g_LogState.continuing = (used == 0 || line[used - 1] != u'\n') ? 1 : 0;

    AppendToFile(line, used, narrow);
    OutputDebugStringW(line);
    QV_UNLOCK(&g_LogState.section);
    if (scratch != stackScratch) QV_FREE(scratch);
    // The error variants return -1 so that a caller can log and return in one statement. A 0 does
    // not prove that the line reached the file, because AppendToFile reports nothing.
    return hasErrorCode ? -1 : 0;
}

// Formats into at most `characters` characters and appends a line feed (`out` holds
// characters + 2 units).
void FormatLine(char16_t* out, size_t characters, const char16_t* format, va_list args) {
    int length = FormatStringWideV(out, characters + 1, format, args);
    if (length < 0) length = 0;
    out[length] = u'\n';
    out[length + 1] = 0;
}

// Converts text of a narrow format to UTF-16 and writes it.
int WriteConverted(const void* text, int format, int hasErrorCode, int errorCode) {
    // Converts twice: the first call has no destination and gives the size in bytes, the second
    // fills a buffer. Up to 2048 bytes that buffer is on the stack.
    size_t bytes = ConvertString(text ? text : "", -1, format, nullptr, 0, CHARCODE_UTF16LE);
    if (bytes == 0) return -1;
    char16_t stackBuffer[kStackUnits];
    char16_t* wide = bytes <= sizeof(stackBuffer) ? stackBuffer : static_cast<char16_t*>(QV_ALLOC(bytes));
    if (!wide) return -1;
    ConvertString(text ? text : "", -1, format, wide, bytes, CHARCODE_UTF16LE);
    int result = WriteLog(wide, hasErrorCode, errorCode);
    if (wide != stackBuffer) QV_FREE(wide);
    return result;
}

}  // namespace

// ============================================================================================
// opening and closing
// ============================================================================================
int OpenLogFile() {
    if (g_LogState.open) return 0;
    char16_t path[4096];
    BuildLogPath(path, 4096);
    EnsureSection();
    g_LogState.utf8 = GetDefaultNarrowCharCodeFormat() == CHARCODE_UTF8 ? 1 : 0;
    DeleteFileW(path);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    static const unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
    static const unsigned char kUtf16Mark[] = {0xFF, 0xFE};
    DWORD written = 0;
    if (g_LogState.utf8) WriteFile(file, kUtf8Mark, 3, &written, nullptr);
    else WriteFile(file, kUtf16Mark, 2, &written, nullptr);
    CloseHandle(file);
    g_LogState.indent = 0;
    g_LogState.continuing = 0;
    g_LogState.startTime = GetMillisecondCount();
    g_LogState.open = 1;
    g_LogState.created = 1;
    return 0;
}

int WasLogFileCreated() { return g_LogState.created; }

// There is no handle to close. The next write finds the log closed and calls OpenLogFile, which
// deletes the file and starts a new one.
int CloseLogFile() {
    g_LogState.open = 0;
    return 0;
}

// ============================================================================================
// writing
// ============================================================================================
int LogText(const char16_t* text) { return WriteLog(text ? text : u"", 0, 0); }

int LogTextNarrow(const char* text) { return WriteConverted(text, GetDefaultNarrowCharCodeFormat(), 0, 0); }

int LogTextShiftJis(const char* text) { return WriteConverted(text, CHARCODE_SHIFTJIS, 0, 0); }

int LogFormatV(const char16_t* format, va_list args) {
    char16_t line[1024 + 2];
    FormatLine(line, 1024, format, args);
    return WriteLog(line, 0, 0);
}

// Formats the whole line as Shift-JIS bytes, then converts it once. The line feed is a single byte
// in Shift-JIS, as in ASCII.
int LogFormatShiftJis(const char* format, ...) {
    char line[2048 + 2];
    va_list args;
    va_start(args, format);
    int length = FormatStringV(CHARCODE_SHIFTJIS, 0, CHARCODE_SHIFTJIS, CHARCODE_UTF16LE, line, 2048 + 1, format, args);
    va_end(args);
    if (length < 0) length = 0;
    line[length] = '\n';
    line[length + 1] = 0;
    return WriteConverted(line, CHARCODE_SHIFTJIS, 0, 0);
}

int LogFormat(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int result = LogFormatV(format, args);
    va_end(args);
    return result;
}

int LogErrorCode(int errorCode, const char16_t* text) { return WriteLog(text ? text : u"", 1, errorCode); }

int LogErrorCodeFormat(int errorCode, const char16_t* format, ...) {
    char16_t line[1024 + 2];
    va_list args;
    va_start(args, format);
    FormatLine(line, 1024, format, args);
    va_end(args);
    return WriteLog(line, 1, errorCode);
}

int LogIndent() {
    g_LogState.indent++;
    return 0;
}

// Stops at 0, so the cast to an unsigned tab count in WriteLog does not turn a surplus call into
// the deepest indent.
int LogUnindent() {
    if (g_LogState.indent > 0) g_LogState.indent--;
    return 0;
}

int GetLastEngineErrorCode() { return g_LastError.code; }
// Points into the shared buffer, so the next stored error changes the text; copy it to keep it.
const char16_t* GetLastEngineErrorMessage() { return g_LastError.message; }
void SetLastEngineErrorText(int code, const char16_t* text) { StoreLastError(code, text ? text : u""); }
