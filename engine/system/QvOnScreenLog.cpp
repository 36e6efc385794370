// The on-screen log: the last lines drawn over every presented frame while it is enabled.
#include "engine/system/QvOnScreenLog.h"

#include <cstring>

#include "engine/font/QvFont.h"
#include "engine/image/QvBaseImage.h"
#include "platform/win32/QvWinTypes.h"

// ============================================================================================
// on-screen log
// ============================================================================================
namespace {
struct OnScreenLogState {
    int initialised;
    int fontSize;
    int fontHandle;
    int fontPending;
    int enabled;
    char16_t lines[80][255];
    int lineCount;
    RECT area;
};
OnScreenLogState g_OnScreenLog;
}  // namespace

int ResetOnScreenLog(int windowExists, int graphicsReady) {
    if (!windowExists || !graphicsReady) return -1;
    std::memset(&g_OnScreenLog, 0, sizeof(g_OnScreenLog));
    g_OnScreenLog.initialised = 1;
    g_OnScreenLog.fontSize = 16;
    g_OnScreenLog.fontHandle = -1;
    g_OnScreenLog.fontPending = 1;
    return 0;
}

int ReleaseOnScreenLog() {
    if (g_OnScreenLog.fontHandle != -1) DeleteFontToHandle(g_OnScreenLog.fontHandle);
    g_OnScreenLog.fontHandle = -1;
    g_OnScreenLog.enabled = 0;
    g_OnScreenLog.initialised = 0;
    return 0;
}

int SetOnScreenLogEnabled(int enabled) {
    if (!g_OnScreenLog.initialised) return -1;
    g_OnScreenLog.enabled = enabled ? 1 : 0;
    return 0;
}

int IsOnScreenLogEnabled() { return g_OnScreenLog.initialised && g_OnScreenLog.enabled; }

int AddOnScreenLogLine(const char16_t* text) {
    OnScreenLogState& log = g_OnScreenLog;
    if (!log.initialised || !text) return -1;
    constexpr int kLines = sizeof(log.lines) / sizeof(log.lines[0]);
    constexpr int kUnits = sizeof(log.lines[0]) / sizeof(log.lines[0][0]);
    if (log.lineCount == kLines) {
        std::memmove(log.lines[0], log.lines[1], sizeof(log.lines[0]) * (kLines - 1));
        log.lineCount--;
    }
    char16_t* line = log.lines[log.lineCount++];
    int i = 0;
    for (; text[i] && text[i] != u'\n' && i < kUnits - 1; ++i) line[i] = text[i];
    // Never end on the first half of a surrogate pair.
    if (i == kUnits - 1 && i > 0 && line[i - 1] >= 0xD800 && line[i - 1] <= 0xDBFF) --i;
    line[i] = 0;
    return 0;
}

int SetOnScreenLogArea(int left, int top, int right, int bottom) {
    g_OnScreenLog.area = RECT{left, top, right, bottom};
    return 0;
}

int DrawOnScreenLog(int screenWidth, int screenHeight) {
    OnScreenLogState& log = g_OnScreenLog;
    if (!log.initialised) return -1;
    // A graphics rebuild deletes every font handle, this one included.
    if (log.fontHandle == -1 || GetFontSizeToHandle(log.fontHandle) < 0) {
        log.fontHandle = CreateFontToHandle(nullptr, log.fontSize, 4, FONTTYPE_EDGE, -1, -1, 0, -1, 0);
        log.fontPending = log.fontHandle == -1;
        if (log.fontHandle == -1) return -1;
    }
    RECT area = log.area;
    if (area.right <= area.left || area.bottom <= area.top) area = RECT{0, 0, screenWidth, screenHeight};
    int visible = (area.bottom - area.top) / log.fontSize;
    if (visible > log.lineCount) visible = log.lineCount;
    const uint32_t white = MakeColorValue(255, 255, 255), black = MakeColorValue(0, 0, 0);
    for (int i = 0; i < visible; ++i)
        DrawTextWithFontN(area.left, area.top + i * log.fontSize, log.lines[i], -1, white, log.fontHandle, black);
    return 0;
}
