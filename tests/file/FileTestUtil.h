// Helpers of the file-layer suites: a fresh directory per test, files written and read back,
// UTF-8 / UTF-16 conversion of paths.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "platform/win32/QvKernel.h"

namespace filetest {

using Bytes = std::vector<uint8_t>;

// Gives the file tests a directory of their own, byte-exact file access, repeatable test data and
// path conversion. TempDirectory is entered on construction and removed on destruction, and its
// operator/ builds the absolute paths that the other helpers take. Wide sizes its buffer by the
// UTF-8 length plus a terminator, which is enough because UTF-16 never needs more units than UTF-8
// needs bytes.
inline std::u16string Wide(const std::string& text) {
    std::vector<char16_t> out(text.size() + 1);
    QvUtf8ToUtf16(text.c_str(), out.data(), out.size());
    return std::u16string(out.data());
}

inline std::string Narrow(const std::u16string& text) { return QvUtf8Text(text.c_str()); }

// Replaces a file that already exists. The parent directory has to be there first.
inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives an empty result, the same as an empty file.
inline Bytes ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Pseudo-random bytes (incompressible), the same for a given seed.
inline Bytes NoiseBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    // Seed 0 starts from state 1; a state of zero would stay zero through the shifts below.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state);
    }
    return bytes;
}

// A directory of its own for one test, entered for the test's length.
class TempDirectory {
public:
    TempDirectory() {
        qvtest::EnterScratchDirectory();
        char cwd[4096];
        previous_ = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
        // mkdtemp writes the final name into this array, so it has to be writable.
        char pattern[] = "/tmp/qv_file_test_XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "/tmp";
        if (chdir(path_.c_str()) != 0) path_.clear();
    }
    ~TempDirectory() {
        // Leaves the directory before deleting it; if that fails, the directory stays.
        if (chdir(previous_.c_str()) != 0) return;
        std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) return;
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void MakeDirectory(const std::string& relative) const { mkdir((path_ + "/" + relative).c_str(), 0755); }

private:
    std::string previous_;
    std::string path_;
};

}  // namespace filetest
