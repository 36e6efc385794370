// A device the test plays itself: answer lines with their checksum, and a pseudo-terminal that
// a thread of the test feeds on a schedule (a trickling or slow device).
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

// Appends the two checksum digits of positions 0..72 (or of the whole body when shorter).
inline std::string WithChecksum(const std::string& body) {
    int sum = 0;
    for (size_t i = 0; i < body.size() && i <= 72; ++i) sum += static_cast<signed char>(body[i]);
    std::string line = body;
    line += static_cast<char>('0' + (sum % 100) / 10);
    line += static_cast<char>('0' + sum % 10);
    return line + "\n";
}

inline const std::string kValidBody = "CZS,  +0.100,  -0.200,  +9.810,+0.00000,+0.00000,+0.70711,+0.70711,10010,";

// A pseudo-terminal in raw mode; `path` is the end the program under test opens.
struct FedTerminal {
    int master = -1;
    int held = -1;  // the other end, held open so that bytes written before the program opens it wait for it
    std::string path;
    std::atomic<bool> stop{false};
    std::thread feeder;

    FedTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        termios settings;
        tcgetattr(master, &settings);
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
        path = ptsname(master);
        held = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    }
    // Writes each piece after its pause (in milliseconds), then `repeat` forever, one byte per
    // `repeatGapMs`, until the terminal is destroyed.
    void Feed(std::vector<std::pair<int, std::string>> script, char repeat = 0, int repeatGapMs = 0) {
        feeder = std::thread([this, script = std::move(script), repeat, repeatGapMs] {
            for (const auto& [pauseMs, bytes] : script) {
                if (!Pause(pauseMs)) return;
                if (::write(master, bytes.data(), bytes.size()) < 0) return;
            }
            while (repeat && Pause(repeatGapMs))
                if (::write(master, &repeat, 1) < 0) return;
        });
    }
    ~FedTerminal() {
        stop = true;
        if (feeder.joinable()) feeder.join();
        if (held >= 0) ::close(held);
        if (master >= 0) ::close(master);
    }

private:
    // Sleeps to a deadline (a sum of short sleeps would run late), watching for the end.
    bool Pause(int milliseconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (auto now = std::chrono::steady_clock::now(); !stop && now < until; now = std::chrono::steady_clock::now())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(5)));
        return !stop;
    }
};

}  // namespace qvtest
