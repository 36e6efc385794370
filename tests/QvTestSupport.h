// Shared helpers of the engine test suites: a scratch directory per test process (the log and
// the single-instance lock go there, so parallel suites never meet), the log read back, and
// input injected as SDL events.
#pragma once
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qvtest {

inline std::string& ScratchDirectory() {
    static std::string directory;
    return directory;
}

// Moves the process into a fresh directory of its own.
inline void EnterScratchDirectory() {
    if (!ScratchDirectory().empty()) return;
    char pattern[] = "/tmp/qvtest-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    ScratchDirectory() = made;
    ASSERT_EQ(chdir(made), 0);
    setenv("QV_LOCK_DIR", made, 1);
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
}

class ScratchEnvironment : public ::testing::Environment {
public:
    void SetUp() override { EnterScratchDirectory(); }
};
inline ::testing::Environment* const kScratchEnvironment = ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

// The whole log as UTF-8 text, without its byte-order mark ("" when there is no log).
inline std::string ReadLog(const std::string& path = "Log.txt") {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return text.substr(3);
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
        // UTF-16LE log: re-encode as UTF-8 for comparison.
        std::string utf8;
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            uint32_t c = static_cast<unsigned char>(text[i]) | (static_cast<unsigned char>(text[i + 1]) << 8);
            if (c >= 0xD800 && c <= 0xDBFF && i + 3 < text.size()) {
                uint32_t low = static_cast<unsigned char>(text[i + 2]) | (static_cast<unsigned char>(text[i + 3]) << 8);
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
            if (c < 0x80) utf8 += static_cast<char>(c);
            else if (c < 0x800) { utf8 += static_cast<char>(0xC0 | (c >> 6)); utf8 += static_cast<char>(0x80 | (c & 0x3F)); }
            else if (c < 0x10000) { utf8 += static_cast<char>(0xE0 | (c >> 12)); utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); utf8 += static_cast<char>(0x80 | (c & 0x3F)); }
            else { utf8 += static_cast<char>(0xF0 | (c >> 18)); utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); utf8 += static_cast<char>(0x80 | (c & 0x3F)); }
        }
        return utf8;
    }
    return text;
}

inline size_t CountOccurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Runs a test inside a fresh directory of its own, so that the Log.txt written there belongs to
// that test alone; Text() reads it back as UTF-8.
class LogCapture {
public:
    LogCapture() {
        char cwd[4096];
        previous_ = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
        char pattern[] = "/tmp/qv_log_capture_XXXXXX";
        directory_ = mkdtemp(pattern) ? pattern : "/tmp";
        if (chdir(directory_.c_str()) != 0) directory_.clear();
    }
    ~LogCapture() {
        if (chdir(previous_.c_str()) != 0) return;
        std::string log = directory_ + "/Log.txt";
        std::remove(log.c_str());
        rmdir(directory_.c_str());
    }
    std::string Text() const { return ReadLog(directory_ + "/Log.txt"); }

private:
    std::string previous_;
    std::string directory_;
};

// ---- input, as the desktop would deliver it ----
inline Uint32 FirstWindowId() {
    // The engine's window is the only one a test process creates; SDL numbers windows from 1.
    for (Uint32 id = 1; id < 4096; ++id)
        if (SDL_GetWindowFromID(id)) return id;
    return 0;
}

inline void PushKey(SDL_Scancode scancode, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = FirstWindowId();
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = scancode;
    SDL_PushEvent(&event);
}

inline void PushWindowEvent(Uint8 kind) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = FirstWindowId();
    event.window.event = kind;
    SDL_PushEvent(&event);
}

// Path of a built program, from the build directory CTest passes in.
inline std::string BuiltProgram(const std::string& relative) {
    const char* build = std::getenv("QV_BUILD_DIR");
#ifdef QV_BUILD_DIR_DEFAULT
    if (!build) build = QV_BUILD_DIR_DEFAULT;
#endif
    return std::string(build ? build : ".") + "/" + relative;
}

// Path of a file in the source tree (test data), from the source directory CMake passes in.
inline std::string SourceFile(const std::string& relative) {
    const char* source = std::getenv("QV_SOURCE_DIR");
#ifdef QV_SOURCE_DIR_DEFAULT
    if (!source) source = QV_SOURCE_DIR_DEFAULT;
#endif
    return std::string(source ? source : ".") + "/" + relative;
}

}  // namespace qvtest
