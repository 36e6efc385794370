// Runs a test inside a fresh temporary directory so that Log.txt written there belongs to the
// test alone, and reads it back as UTF-8.
#pragma once
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// The working directory belongs to the whole process, so two captures must not overlap on
// different threads, and nested ones must end in reverse order.
class LogCapture {
public:
    LogCapture() {
        char cwd[PATH_MAX];
        previous_ = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
        char pattern[] = "/tmp/qv_log_capture_XXXXXX";
        // mkdtemp fills in the six X characters in place, so the pattern has to be a writable
        // array.
        directory_ = mkdtemp(pattern) ? pattern : "/tmp";
        if (chdir(directory_.c_str()) != 0) directory_.clear();
    }
    ~LogCapture() {
        // Goes back first, then empties the directory, because rmdir removes only an empty one.
        if (chdir(previous_.c_str()) != 0) return;
        std::string log = directory_ + "/Log.txt";
        std::remove(log.c_str());
        rmdir(directory_.c_str());
    }
    // The whole log as UTF-8 (the file may be UTF-8 or UTF-16LE with its byte-order mark).
    std::string Text() const {
        std::ifstream in(directory_ + "/Log.txt", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
        if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
            std::string out;
            // Starts after the mark; a lone last byte is ignored.
            for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
                unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
                if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
                    unsigned low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
                    // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600. The extra step below skips the second half.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
                if (unit < 0x80) {
                    out += static_cast<char>(unit);
                } else if (unit < 0x800) {
                    out += static_cast<char>(0xC0 | unit >> 6);
                    out += static_cast<char>(0x80 | (unit & 0x3F));
                } else if (unit < 0x10000) {
                    // Three-byte form, used for Japanese text: U+30CF becomes E3 83 8F.
                    out += static_cast<char>(0xE0 | unit >> 12);
                    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (unit & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | unit >> 18);
                    out += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (unit & 0x3F));
                }
            }
            return out;
        }
        // Reached without a known mark; a file that could not be opened gives an empty string.
        return bytes;
    }

private:
    std::string previous_;
    std::string directory_;
};
