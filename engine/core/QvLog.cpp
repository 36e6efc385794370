// placeholder, replaced below
#include "engine/core/QvLog.h"
int LogText(const char16_t*) { return 0; }
int LogTextNarrow(const char*) { return 0; }
int LogFormat(const char16_t*, ...) { return 0; }
int LogFormatV(const char16_t*, va_list) { return 0; }
int LogErrorCode(int, const char16_t*) { return -1; }
int LogErrorCodeFormat(int, const char16_t*, ...) { return -1; }
int LogIndent() { return 0; }
int LogUnindent() { return 0; }
int OpenLogFile() { return 0; }
int CloseLogFile() { return 0; }
int GetLastEngineErrorCode() { return 0; }
const char16_t* GetLastEngineErrorMessage() { return u""; }
