// Throughput of ConvertString against glibc iconv on the same >= 64 MiB inputs (an English and
// a Japanese paragraph repeated), and of the formatter against snprintf.
//
// Output: one line per comparison, medians of interleaved repetitions, timed in thread CPU time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iconv.h>
#include <string>
#include <vector>

#include "engine/char/QvChar.h"

namespace {

// Measures two independent halves and prints one line per comparison. The formatter half hands
// small format cases to CompareFormatter, which wraps both formatters as callables for
// CompareCalls. The conversion half builds two large UTF-8 inputs and passes them through a chain
// of Compare calls, where the output of one conversion becomes the input of a later one, so the
// order of those calls matters. All conversions share two output buffers, and Compare ends the
// program when the two results differ, so a rate is printed only for matching output.
constexpr size_t kTarget = 64u << 20;
constexpr int kRepetitions = 5;

// Mostly ASCII, broken up by a few two-byte (é, ï) and three-byte (dash, quotes) UTF-8 sequences,
// so a converter cannot stay on an ASCII-only path.
const char* kEnglish =
    "The quick brown fox jumps over the lazy dog while the library loads its configuration. "
    "Each resource is opened from the archive, checked against its header, and decoded into "
    "memory before the first frame is drawn. When a file is missing, the loader reports the "
    "path, the expected size and the offset where reading stopped, so that the user can "
    "repair the installation without guessing. Caf\xC3\xA9 owners, na\xC3\xAFve users and "
    "experts alike \xE2\x80\x94 everyone benefits from clear messages \xE2\x80\x9C" "like this one"
    "\xE2\x80\x9D. Settings such as volume=80, width=640 and height=480 are stored as plain text.\n";

// Nearly every character takes three bytes in UTF-8 and two in UTF-16 or CP932. The text has to
// stay representable in CP932, because it is also converted to that code page and a failed
// conversion ends the run.
const char* kJapanese =
    "春になると、町の川沿いには桜の花が咲き、多くの人々が散歩を楽しみます。"
    "朝早くから公園に集まり、家族や友人と一緒に弁当を食べながら、静かな時間を過ごします。"
    "図書館では新しい本の展示が始まり、子供たちは絵本を読んだり、先生の話を聞いたりしています。"
    "夕方になると、駅前の商店街は買い物客でにぎわい、温かい料理の香りが通りに広がります。"
    "午後6時30分には最終のバスが出発し、ホテルの窓から見える山々は赤く染まります。"
    "このような日常の風景は、何年たっても変わらない大切な思い出です。"
    "「ありがとう」という言葉を忘れずに、明日もまた新しい一日を始めましょう。\n";

// Time this thread ran: the machine is shared, and time spent descheduled is not ours.
double Now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Appends whole paragraphs only, so the text never ends inside a multi-byte sequence. It passes
// kTarget by less than one paragraph, which the reserve already covers.
std::string Repeat(const char* paragraph) {
    std::string text;
    size_t length = std::strlen(paragraph);
    text.reserve(kTarget + length);
    while (text.size() < kTarget) text.append(paragraph, length);
    return text;
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value; an even
// count would give the upper of the two middle ones.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}


// Returns the bytes written, or size_t(-1) when iconv stops on invalid or incomplete input or a
// full output buffer.
size_t IconvOnce(iconv_t cd, const char* in, size_t inLength, char* out, size_t outCapacity) {
    char* ip = const_cast<char*>(in);
    char* op = out;
    size_t il = inLength, ol = outCapacity;
    // A call without input puts the descriptor back in its initial state, so each repetition
    // starts alike.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) return size_t(-1);
    return size_t(op - out);
}

// Times iconv and ConvertString on the same input; checks both give the same bytes.
void Compare(const char* label, const char* iconvTo, const char* iconvFrom, int to, int from, const std::string& input,
             std::vector<char>& out1, std::vector<char>& out2, std::string* converted) {
    // iconv_open takes the target encoding first, the same order as this function's parameters.
    iconv_t cd = iconv_open(iconvTo, iconvFrom);
    if (cd == iconv_t(-1)) { std::perror("iconv_open"); std::exit(1); }
    const int unitSize = CharCodeUnitSize(from);
    // This untimed pair of runs supplies the bytes to compare and also warms up both converters
    // before the timed loop.
    size_t iconvBytes = IconvOnce(cd, input.data(), input.size(), out1.data(), out1.size());
    // ConvertString is given its input length in code units of the source encoding, not in bytes,
    // hence the division.
    size_t ourBytes = ConvertString(input.data(), ptrdiff_t(input.size() / unitSize), from, out2.data(), out2.size(), to);
    size_t terminator = size_t(CharCodeUnitSize(to));
    // ConvertString counts a terminator of one target unit that iconv does not write. With a
    // two-byte unit, 100 bytes from iconv must match 102 from ConvertString; only the first 100
    // are compared.
    if (iconvBytes == size_t(-1) || ourBytes != iconvBytes + terminator || std::memcmp(out1.data(), out2.data(), iconvBytes)) {
        std::fprintf(stderr, "%s: outputs differ (iconv %zu, ours %zu)\n", label, iconvBytes, ourBytes);
        std::exit(1);
    }
    // Stored without the terminator, so the text can serve directly as the input of a later
    // comparison.
    if (converted) converted->assign(out2.data(), iconvBytes);
    std::vector<double> iconvRates, ourRates;
    for (int r = 0; r < kRepetitions; r++) {
        double t0 = Now();
        IconvOnce(cd, input.data(), input.size(), out1.data(), out1.size());
        double t1 = Now();
        ConvertString(input.data(), ptrdiff_t(input.size() / unitSize), from, out2.data(), out2.size(), to);
        double t2 = Now();
        // Rates count input bytes in units of 10^6, whatever the size of the output.
        iconvRates.push_back(double(input.size()) / (t1 - t0) / 1e6);
        ourRates.push_back(double(input.size()) / (t2 - t1) / 1e6);
    }
    iconv_close(cd);
    double iconvRate = Median(iconvRates), ourRate = Median(ourRates);
    std::printf("%-36s iconv %6.0f MB/s   ours %6.0f MB/s   x%.2f\n", label, iconvRate, ourRate, ourRate / iconvRate);
}

// Hides a format string from the compiler. With literals it can see, GCC computes
// snprintf(buffer, size, "%s", "text") at compile time, and no formatter runs at all.
const char* Opaque(const char* format) {
    // The empty asm claims to read and change the pointer, so the compiler can no longer tie it to
    // the literal.
    asm volatile("" : "+r"(format));
    return format;
}

int g_Sink;

// ns per call of both formatters, repetitions interleaved; prints them side by side.
template <typename Ours, typename Libc>
void CompareCalls(const char* label, Ours ours, Libc libc, const char* oursText, const char* libcText) {
    const int calls = 1000000;
    std::vector<double> oursSamples, libcSamples;
    int sink = 0;
    // Eleven rounds, an odd number, so the median is a real sample. Both formatters run in each
    // round and share any change in machine speed.
    for (int r = 0; r < 2 * kRepetitions + 1; r++) {
        double t0 = Now();
        for (int i = 0; i < calls; i++) sink += ours();
        double t1 = Now();
        for (int i = 0; i < calls; i++) sink += libc();
        double t2 = Now();
        oursSamples.push_back((t1 - t0) * 1e9 / calls);
        libcSamples.push_back((t2 - t1) * 1e9 / calls);
    }
    g_Sink += sink;
    double o = Median(oursSamples), l = Median(libcSamples);
    // The ratio is our time over libc's, so below 1 means ours is faster. In Compare the factor
    // divides rates, and above 1 is the better result.
    std::printf("%-36s snprintf %5.1f ns   ours %5.1f ns   ratio %.2f   (\"%s\" / \"%s\")\n", label, l, o, o / l, libcText,
                oursText);
}

void CompareFormatter(const char* label, const char* literal, auto... args) {
    // The buffers are still empty when their addresses go to CompareCalls, which reads them only
    // after its loops. The texts printed are those of the last calls, for comparing by eye.
    char oursBuffer[256], libcBuffer[256];
    const char* format = Opaque(literal);
    CompareCalls(
        label, [&] { return FormatStringNarrowN(oursBuffer, sizeof(oursBuffer), format, args...); },
        [&] { return std::snprintf(libcBuffer, sizeof(libcBuffer), format, args...); }, oursBuffer, libcBuffer);
}

}  // namespace

// Arguments: "convert" or "format" runs only that half (for profiling); none runs both.
int main(int argc, char** argv) {
    // Any other first argument leaves both flags false, and neither half runs.
    const bool convert = argc < 2 || std::strcmp(argv[1], "convert") == 0;
    const bool format = argc < 2 || std::strcmp(argv[1], "format") == 0;
    SetCharFormat(CHARCODE_UTF8);
    if (format) {
        CompareFormatter("format %d", "%d", 123456789);
        CompareFormatter("format %s", "%s", "a short string argument");
        CompareFormatter("format %.3f", "%.3f", 3.14159);
        CompareFormatter("format %e", "%e", 6.02214076e23);
        CompareFormatter("format %.14e", "%.14e", 4.5347277570355262e-18);
        CompareFormatter("format %g", "%g", 0.000123456);
        CompareFormatter("format %.17g", "%.17g", 0.1);
        CompareFormatter("format %f (1e15)", "%f", 488561208712564.0);
        CompareFormatter("format mixed", "x=%d y=%d name=%s v=%.3f", 640, -480, "viewer", 2.71828);
    }
    if (!convert) return 0;
    const std::string english = Repeat(kEnglish);
    const std::string japanese = Repeat(kJapanese);
    std::printf("# inputs: English %zu bytes, Japanese %zu bytes (UTF-8)\n", english.size(), japanese.size());
    // Four times the target is ample: UTF-8 to UTF-16 at most doubles the size, as one ASCII byte
    // becomes two.
    std::vector<char> out1(4 * kTarget + 4096), out2(4 * kTarget + 4096);
    // Filled with 1 because UTF-16 text is full of zero bytes: in the first comparison, a zero
    // that one converter failed to write would show up as a difference.
    std::memset(out1.data(), 1, out1.size());
    std::memset(out2.data(), 1, out2.size());

    std::string englishWide, japaneseWide, japaneseSjis, scratch;
    Compare("en UTF-8 -> UTF-16LE", "UTF-16LE", "UTF-8", CHARCODE_UTF16LE, CHARCODE_UTF8, english, out1, out2, &englishWide);
    Compare("en UTF-16LE -> UTF-8", "UTF-8", "UTF-16LE", CHARCODE_UTF8, CHARCODE_UTF16LE, englishWide, out1, out2, nullptr);
    Compare("ja UTF-8 -> UTF-16LE", "UTF-16LE", "UTF-8", CHARCODE_UTF16LE, CHARCODE_UTF8, japanese, out1, out2, &japaneseWide);
    Compare("ja UTF-16LE -> UTF-8", "UTF-8", "UTF-16LE", CHARCODE_UTF8, CHARCODE_UTF16LE, japaneseWide, out1, out2, nullptr);
    // Its main purpose is to produce the CP932 text that the next comparison reads.
    Compare("ja UTF-8 -> CP932 (setup)", "CP932", "UTF-8", CHARCODE_SHIFTJIS, CHARCODE_UTF8, japanese, out1, out2, &japaneseSjis);
    Compare("ja CP932 -> UTF-16LE", "UTF-16LE", "CP932", CHARCODE_UTF16LE, CHARCODE_SHIFTJIS, japaneseSjis, out1, out2, nullptr);
    return 0;
}
