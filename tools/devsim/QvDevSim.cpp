// devsim: a stand-in for the serial motion and joystick device on a pseudo-terminal.
//
// It prints the terminal's path as the first line of its standard output, then answers every
// request byte 'D' with a 76-byte line "CZS,<7 numbers>,<5 buttons>,<checksum>\n" carrying a
// smoothly turning orientation and changing buttons. Faults can be injected for tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

// ============================================================================================
// options
// ============================================================================================
const char kUsage[] =
    "usage: devsim [options]\n"
    "\n"
    "Simulates the serial motion and joystick device on a pseudo-terminal. The terminal's path\n"
    "is printed as the first line of standard output; point the viewer at it. Each request byte\n"
    "'D' is answered with one 76-byte line. On exit the number of requests answered is printed.\n"
    "\n"
    "options:\n"
    "  --baud N           pace the link at N baud, 10 bits per byte (default 115200; 0 = unpaced)\n"
    "  --noise P          with probability P put random bytes (never 'C') before a line\n"
    "  --noise-bytes N    that many noise bytes (default: 1 to 40 at random)\n"
    "  --noise-with-c     one of the noise bytes is a 'C': a false start of a line, which costs\n"
    "                     the reader that answer (counted as false starts on exit)\n"
    "  --short P          with probability P send only the first 74 bytes of a line\n"
    "  --bad-checksum P   with probability P send a line with a wrong checksum\n"
    "  --silence P        with probability P ignore a request\n"
    "  --hangup-after N   close the terminal after answering N requests (an unplugged device)\n"
    "  --requests N       exit after answering N requests\n"
    "  --exit-on-close    exit when the program on the other end closes the terminal\n"
    "  --busy             watch for requests without sleeping (one core; for timing runs)\n"
    "  --seed N           seed of the fault and motion generator (default 1)\n"
    "  --help             show this text\n";

struct Options {
    double baud = 115200;
    double noise = 0, shortLine = 0, badChecksum = 0, silence = 0;
    long noiseBytes = 0;
    long hangupAfter = 0;
    long requestLimit = 0;
    bool exitOnClose = false;
    bool busy = false;
    bool noiseWithC = false;
    unsigned long seed = 1;
};

bool ParseNumber(const char* text, double low, double high, double* out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (!text[0] || *end != '\0' || !(value >= low && value <= high)) return false;
    *out = value;
    return true;
}

// Returns -1 to go on, or an exit status.
int ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (name == "--exit-on-close") {
            options->exitOnClose = true;
            continue;
        }
        if (name == "--busy") {
            options->busy = true;
            continue;
        }
        if (name == "--noise-with-c") {
            options->noiseWithC = true;
            continue;
        }
        static const char* const kValueOptions[] = {"--baud", "--noise", "--short", "--bad-checksum", "--silence",
                                                    "--noise-bytes", "--hangup-after", "--requests", "--seed"};
        bool takesValue = false;
        for (const char* option : kValueOptions) takesValue = takesValue || name == option;
        if (!takesValue) {
            std::fprintf(stderr, "devsim: unknown %s %s\n%s", name.rfind("-", 0) == 0 ? "option" : "argument", name.c_str(), kUsage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "devsim: missing value for %s\n%s", name.c_str(), kUsage);
            return 2;
        }
        const char* value = argv[++i];
        double number = 0;
        bool ok = true;
        if (name == "--baud") ok = ParseNumber(value, 0, 1e9, &options->baud);
        else if (name == "--noise") ok = ParseNumber(value, 0, 1, &options->noise);
        else if (name == "--short") ok = ParseNumber(value, 0, 1, &options->shortLine);
        else if (name == "--bad-checksum") ok = ParseNumber(value, 0, 1, &options->badChecksum);
        else if (name == "--silence") ok = ParseNumber(value, 0, 1, &options->silence);
        else if (name == "--noise-bytes") { ok = ParseNumber(value, 1, 100000, &number); options->noiseBytes = static_cast<long>(number); }
        else if (name == "--hangup-after") { ok = ParseNumber(value, 1, 1e15, &number); options->hangupAfter = static_cast<long>(number); }
        else if (name == "--requests") { ok = ParseNumber(value, 1, 1e15, &number); options->requestLimit = static_cast<long>(number); }
        else if (name == "--seed") { ok = ParseNumber(value, 0, 4294967295.0, &number); options->seed = static_cast<unsigned long>(number); }
        else {
            std::fprintf(stderr, "devsim: unknown option %s\n%s", name.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "devsim: bad value '%s' for %s\n%s", value, name.c_str(), kUsage);
            return 2;
        }
    }
    return -1;
}

// ============================================================================================
// the line
// ============================================================================================
constexpr int kLineLength = 76;

// Fills `line` with one valid 76-byte answer for time t (seconds) and returns its checksum.
void BuildLine(double t, char* line) {
    // A turn about a slowly wandering axis: unit quaternion (x, y, z, w).
    double angle = t * 0.9;
    double ax = std::sin(t * 0.31), ay = std::cos(t * 0.23), az = 0.6;
    double norm = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= norm; ay /= norm; az /= norm;
    double s = std::sin(angle / 2), c = std::cos(angle / 2);
    double q[4] = {ax * s, ay * s, az * s, c};
    double accel[3] = {std::sin(t) * 9.8, std::cos(t * 1.3) * 9.8, 9.81};
    int seconds = static_cast<int>(t);
    int buttons[5] = {seconds & 1, (seconds >> 1) & 1, (seconds >> 2) & 1, (seconds >> 3) & 1, (seconds % 5) == 0};

    int n = std::snprintf(line, kLineLength + 1, "CZS,%+8.3f,%+8.3f,%+8.3f,%+8.5f,%+8.5f,%+8.5f,%+8.5f,%d%d%d%d%d,",
                          accel[0], accel[1], accel[2], q[0], q[1], q[2], q[3], buttons[0], buttons[1], buttons[2],
                          buttons[3], buttons[4]);
    // Every number above is exactly 8 characters wide, so the checksum lands at 73 and 74.
    if (n != 73) std::abort();
    int sum = 0;
    for (int i = 0; i < 73; ++i) sum += static_cast<signed char>(line[i]);
    line[73] = static_cast<char>('0' + (sum % 100) / 10);
    line[74] = static_cast<char>('0' + sum % 10);
    line[75] = '\n';
}

// ============================================================================================
// the terminal
// ============================================================================================
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Writes to the non-blocking terminal, waiting while a reader lets it fill up; gives up as soon
// as a stop signal arrived, so a reader that stopped reading cannot hold the process.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length) {
        if (g_stop) return false;
        ssize_t put = ::write(fd, data, length);
        if (put < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd watch{fd, POLLOUT, 0};
            ::poll(&watch, 1, 100);
            continue;
        }
        if (put <= 0) return false;
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// Sleeps to shortly before the deadline, then spins: a sleep alone wakes late by tens of
// microseconds, which at 115200 baud is a noticeable share of a 6.7 ms frame.
void WaitUntil(std::chrono::steady_clock::time_point deadline) {
    const auto spin = std::chrono::microseconds(300);
    if (std::chrono::steady_clock::now() + spin < deadline) std::this_thread::sleep_until(deadline - spin);
    while (std::chrono::steady_clock::now() < deadline) {
    }
}

void SleepSeconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int early = ParseOptions(argc, argv, &options);
    if (early >= 0) return early;

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("devsim: cannot open a pseudo-terminal");
        return 1;
    }
    // Raw on both ends: no echo of the answers, no line editing, no CR/LF translation.
    termios settings;
    tcgetattr(master, &settings);
    cfmakeraw(&settings);
    tcsetattr(master, TCSANOW, &settings);
    const char* path = ptsname(master);
    if (!path) {
        std::perror("devsim: ptsname");
        return 1;
    }
    std::printf("%s\n", path);
    std::fflush(stdout);

    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Sleep precisely: the default timer slack adds tens of microseconds to every pause.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    std::mt19937 random(static_cast<std::mt19937::result_type>(options.seed));
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const double byteSeconds = options.baud > 0 ? 10.0 / options.baud : 0.0;
    const auto start = std::chrono::steady_clock::now();
    long answered = 0;
    long falseStarts = 0;
    bool connected = false;

    while (!g_stop) {
        pollfd watch{master, POLLIN, 0};
        // Paced, the simulator answers like hardware: it watches the line without sleeping, so
        // its own wake-up delay never lengthens a frame.
        int ready = ::poll(&watch, 1, (options.busy && connected) ? 0 : 200);
        if (ready == 0 && options.busy && connected) continue;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char requests[256];
        ssize_t got = ::read(master, requests, sizeof(requests));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            // No program holds the other end (yet, or any more).
            if (connected && options.exitOnClose) break;
            SleepSeconds(0.01);
            continue;
        }
        connected = true;
        for (ssize_t i = 0; i < got && !g_stop; ++i) {
            if (requests[i] != 'D') continue;
            // The answer is complete one request byte plus the answer's bytes after the
            // request was sent: wait for that moment, not for a sum of separate sleeps.
            const auto requested = std::chrono::steady_clock::now();
            if (chance(random) < options.silence) continue;

            char line[kLineLength + 1];
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            BuildLine(t, line);
            if (chance(random) < options.badChecksum) line[74] = static_cast<char>(line[74] == '9' ? '0' : line[74] + 1);

            std::string answer;
            if (chance(random) < options.noise) {
                long count = options.noiseBytes ? options.noiseBytes : 1 + static_cast<long>(random() % 40);
                for (long k = 0; k < count; ++k) {
                    char byte;
                    do byte = static_cast<char>(random() & 0xFF); while (byte == 'C');
                    answer += byte;
                }
                if (options.noiseWithC) {
                    answer[random() % answer.size()] = 'C';
                    ++falseStarts;
                }
            }
            size_t length = chance(random) < options.shortLine ? kLineLength - 2 : kLineLength;
            answer.append(line, length);
            WaitUntil(requested + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(byteSeconds * static_cast<double>(1 + answer.size()))));
            if (!WriteAll(master, answer.data(), answer.size())) break;
            ++answered;
            if (options.hangupAfter && answered >= options.hangupAfter) {
                // Unplugged: the terminal goes away, the process waits to be stopped. Give the
                // last answer time to be read first: a hang-up discards unread input.
                SleepSeconds(0.2);
                ::close(master);
                master = -1;
                while (!g_stop) SleepSeconds(0.05);
                break;
            }
            if (options.requestLimit && answered >= options.requestLimit) g_stop = 1;
        }
    }
    if (master >= 0) ::close(master);
    std::printf("requests answered: %ld\n", answered);
    if (options.noiseWithC) std::printf("false starts: %ld\n", falseStarts);
    return 0;
}
