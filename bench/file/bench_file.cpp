// Archive throughput: LzDecode and HuffmanDecode output rates next to zlib's inflate on the
// same data, the archive writer's compression ratios next to zlib level 6, and a large file
// read through an archive stream next to the same file read loose.
//
// Data: 64 MiB (--size) of 1 MiB chunks alternating between program-like text (indented
// lines of identifiers drawn from a skewed vocabulary, numbers and punctuation) and binary
// mesh records (32-byte vertices on a smooth surface with a colour palette and an index).
// Output: one "name: value unit" line per figure (median of --reps runs).
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/file/QvArchive.h"
#include "engine/file/QvFile.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ============================================================================================
// data
// ============================================================================================
struct Random {
    // The whole state of the generator: equal seeds give equal sequences, and zero is a valid
    // seed.
    uint64_t state;
    // A splitmix64 step: the state advances by a fixed odd constant, wrapping modulo 2^64, and
    // only a copy of it is scrambled for the result.
    uint64_t Next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result is
    // at least 0 and always below 1.
    double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

class TextMaker {
public:
    // Builds the vocabulary from one to three parts per word, so the same word can occur twice.
    // Word i has weight 1/(i+1), and the running sums are divided by their total of about 6.82.
    // The first word is then drawn in about 14.7% of cases and the second in about 7.3%.
    explicit TextMaker(Random* random) : random_(random) {
        static const char* parts[] = {"get", "set", "draw", "load", "file", "tex", "pos", "size", "buf", "obj",
                                      "mesh", "node", "ka", "ren", "to", "li", "ar", "in", "mo", "st"};
        double total = 0;
        for (int i = 0; i < kWords; ++i) {
            std::string word;
            for (int k = 0, n = 1 + static_cast<int>(random_->Next() % 3); k < n; ++k) word += parts[random_->Next() % 20];
            words_.push_back(word);
            total += 1.0 / (i + 1);
            cumulative_.push_back(total);
        }
        for (double& c : cumulative_) c /= total;
    }
    // Generates whole lines until there is enough text, then copies exactly `size` bytes, so the
    // last line may be cut anywhere. Successive calls continue the random sequence and give
    // different text.
    void Fill(uint8_t* out, size_t size) {
        static const char* punctuation[] = {" = ", "(", ", ", ");", " + ", "->", ".", " { ", " }", "[i]"};
        std::string text;
        while (text.size() < size) {
            // Indents by 0, 4, 8 or 12 spaces.
            text.append(static_cast<size_t>(random_->Next() % 4) * 4, ' ');
            for (int t = 0, n = 3 + static_cast<int>(random_->Next() % 8); t < n; ++t) {
                // Of ten tokens, about six are words and one is a number; the other three add
                // nothing but the punctuation that follows each token.
                uint64_t kind = random_->Next() % 10;
                if (kind < 6) text += Word();
                else if (kind < 7) text += std::to_string(random_->Next() % 1000);
                text += punctuation[random_->Next() % 10];
            }
            text += '\n';
        }
        std::memcpy(out, text.data(), size);
    }

private:
    static constexpr int kWords = 512;
    // Picks a word by its weight: the first running sum not below u decides. A u of 0.10 gives
    // word 0, whose sum is about 0.147, and 0.20 gives word 1, whose sum is about 0.220.
    const std::string& Word() {
        double u = random_->Unit();
        return words_[static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin()) % kWords];
    }
    // Not owned, and shared with FillMesh: the order in which chunks are filled decides the bytes
    // of all later ones.
    Random* random_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

// Writes 32-byte records: position (12), normal (6), texture coordinates (4), colour (4), index
// (4) and two zero bytes. `index` carries on from chunk to chunk, so the surface continues where
// the last mesh chunk stopped. A tail shorter than one record is left untouched.
void FillMesh(uint8_t* out, size_t size, uint32_t* index, Random* random) {
    static const uint32_t palette[16] = {0xff202020, 0xff808080, 0xffffffff, 0xff2040c0, 0xff40c020, 0xffc02040,
                                         0xff806040, 0xff604080, 0xff408060, 0xffe0e0a0, 0xffa0e0e0, 0xffe0a0e0,
                                         0xff102030, 0xff302010, 0xff203010, 0xff000000};
    for (size_t o = 0; o + 32 <= size; o += 32) {
        uint32_t i = (*index)++;
        // u takes 256 steps along a row and v moves on once per row, so the grid repeats after
        // 65,536 vertices. Vertex 300 has u = 44/255 and v = 1/255.
        float u = static_cast<float>(i % 256) / 255.0f, v = static_cast<float>((i / 256) % 256) / 255.0f;
        float position[3] = {u * 10.0f, std::sin(u * 6.28f) * std::cos(v * 6.28f), v * 10.0f};
        int16_t normal[3] = {static_cast<int16_t>(std::cos(u * 6.28f) * 32767), 16000, static_cast<int16_t>(std::sin(v * 6.28f) * 32767)};
        uint16_t uv[2] = {static_cast<uint16_t>(u * 65535), static_cast<uint16_t>(v * 65535)};
        // The base colour changes every 64 vertices, and a random bit picks it or the next one.
        // Vertex 130 gets entry 2 or 3.
        uint32_t colour = palette[(i / 64 + static_cast<uint32_t>(random->Next() % 2)) % 16];
        // Copied bytewise because the fields are packed: the colour at offset 22 and the index at
        // 26 are not aligned for 32-bit access.
        std::memcpy(out + o, position, 12);
        std::memcpy(out + o + 12, normal, 6);
        std::memcpy(out + o + 18, uv, 4);
        std::memcpy(out + o + 22, &colour, 4);
        std::memcpy(out + o + 26, &i, 4);
        out[o + 30] = out[o + 31] = 0;
    }
}

// The seed is fixed, so the same size produces the same data in each run and figures stay
// comparable. Even chunks are text and odd ones mesh records; the last chunk may be shorter.
Bytes MixedData(size_t size) {
    constexpr size_t kChunk = 1 << 20;
    Random random{0x0DDBA11C0FFEE123ull};
    TextMaker text(&random);
    uint32_t index = 0;
    Bytes data(size);
    for (size_t at = 0, chunk = 0; at < size; at += kChunk, ++chunk) {
        size_t n = std::min(kChunk, size - at);
        if (chunk % 2 == 0) text.Fill(data.data() + at, n);
        else FillMesh(data.data() + at, n, &index, &random);
    }
    return data;
}

// ============================================================================================
// timing
// ============================================================================================
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Takes a copy to sort. An even count gives the mean of the two middle values; at least one value
// is required.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// For a single workload on its own; workloads that are to be compared go through
// SecondsAlternating instead.
template <typename Work>
double MedianSeconds(int reps, const Work& work) {
    std::vector<double> times;
    work();  // warm-up
    for (int r = 0; r < reps; ++r) {
        double start = Now();
        work();
        times.push_back(Now() - start);
    }
    return Median(times);
}

// Runs the workloads in turn, `reps` rounds, so that a change of machine speed hits all of
// them alike; the seconds of each workload in each round.
std::vector<std::vector<double>> SecondsAlternating(int reps, const std::vector<std::function<void()>>& works) {
    // Indexed by workload first and round second. MedianRoundRatio relies on equal positions in
    // two of these lists belonging to the same round.
    std::vector<std::vector<double>> times(works.size());
    for (const auto& work : works) work();  // warm-up
    for (int r = 0; r < reps; ++r) {
        for (size_t w = 0; w < works.size(); ++w) {
            double start = Now();
            works[w]();
            times[w].push_back(Now() - start);
        }
    }
    return times;
}

// The median seconds of each workload, run in turn.
std::vector<double> MedianSecondsAlternating(int reps, const std::vector<std::function<void()>>& works) {
    std::vector<double> medians;
    for (auto& t : SecondsAlternating(reps, works)) medians.push_back(Median(t));
    return medians;
}

// The median over rounds of one workload's time over another's in the same round: a loaded
// machine's bursts shift both times of a round, so this ratio is steadier than the ratio of
// the two medians.
double MedianRoundRatio(const std::vector<double>& times, const std::vector<double>& baseTimes) {
    // Times of 2, 6, 2 over 1, 3, 1 give a ratio of 2 in each round, although the second round was
    // three times slower. `baseTimes` needs at least as many rounds as `times`.
    std::vector<double> ratios;
    for (size_t r = 0; r < times.size(); ++r) ratios.push_back(times[r] / baseTimes[r]);
    return Median(ratios);
}

// `format` is handed to printf with one double, so it has to contain exactly one floating-point
// conversion. Flushing makes each figure appear as soon as it is measured, even through a pipe.
void Figure(const char* name, double value, const char* unit, const char* format = "%.0f") {
    std::printf("%s: ", name);
    std::printf(format, value);
    std::printf(" %s\n", unit);
    std::fflush(stdout);
}

// Counts in units of 10^6 bytes: 64 MiB in 0.1 s is about 671 MB/s.
double MBps(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// Does not return, so callers need no error path, and a failure inside a timed workload ends the
// run instead of yielding a figure.
void Fail(const char* what) {
    std::fprintf(stderr, "bench_file: %s\n", what);
    std::exit(1);
}

// Reads a whole file through the stream table in 1 MiB pieces; returns the bytes read.
size_t ReadThroughStreams(const std::u16string& path, Bytes* buffer) {
    // Each piece overwrites the last in `buffer`; only the byte count is kept. A read error ends
    // the loop like the end of the file and leaves a short total, which callers detect by
    // comparing it with the expected size.
    StreamHandle handle = StreamOpen(path.c_str());
    if (!handle) Fail("a benchmark file does not open");
    size_t total = 0, got;
    while ((got = StreamRead(buffer->data(), 1, buffer->size(), handle)) > 0 && got != STREAM_READ_ERROR) total += got;
    StreamClose(handle);
    return total;
}

// The codecs on the same data, zlib inflate measured in alternation with ours; `out` is a
// buffer of the data's size.
void MeasureCodecs(const Bytes& data, int reps, Bytes* outBuffer) {
    const size_t size = data.size();
    Bytes& out = *outBuffer;
    // compressBound gives the worst-case size for the buffer. compress2 then replaces zlibSize
    // with the real length, so later code uses zlibSize and not the size of the vector.
    uLongf zlibSize = compressBound(size);
    Bytes zlibBlock(zlibSize);
    if (compress2(zlibBlock.data(), &zlibSize, data.data(), size, 6) != Z_OK) Fail("zlib compress");
    // The encoder is timed in a single run, unlike the decoders, whose figures are medians.
    double start = Now();
    const Bytes lz = qvapack::LzEncode(data.data(), data.size());
    const double encodeSeconds = Now() - start;
    const Bytes huffman = qvapack::HuffmanEncode(data.data(), data.size());
    // Huffman coding applied on top of the LZ output, for the combined ratio; only its size is
    // used.
    const Bytes lzHuffman = qvapack::HuffmanEncode(lz.data(), lz.size());
    // The order of the workloads fixes the indices used below: 0 is zlib, 1 is LzDecode and 2 is
    // HuffmanDecode.
    std::vector<double> seconds = MedianSecondsAlternating(reps, {
        [&] {
            // uncompress reads n as the capacity and overwrites it with the length produced, so it
            // is set again for each run.
            uLongf n = size;
            if (uncompress(out.data(), &n, zlibBlock.data(), zlibSize) != Z_OK || n != size) Fail("zlib inflate");
        },
        [&] {
            if (LzDecode(lz.data(), lz.size(), out.data(), out.size()) != static_cast<int64_t>(size)) Fail("LzDecode");
        },
        [&] {
            if (HuffmanDecode(huffman.data(), huffman.size(), out.data(), out.size()) != static_cast<int64_t>(size))
                Fail("HuffmanDecode");
        },
    });
    // The workloads share one buffer, which now holds the output of the last one, HuffmanDecode.
    // Comparing contents here keeps that cost out of the timings.
    if (out != data) Fail("HuffmanDecode mismatch");
    // The LZ output was overwritten by the Huffman run, so it is decoded once more to check its
    // contents.
    if (LzDecode(lz.data(), lz.size(), out.data(), out.size()) != static_cast<int64_t>(size) || out != data)
        Fail("LzDecode mismatch");
    Figure("zlib_ratio_level6", static_cast<double>(size) / zlibSize, "x", "%.2f");
    Figure("lz_ratio", static_cast<double>(size) / lz.size(), "x", "%.2f");
    Figure("huffman_ratio", static_cast<double>(size) / huffman.size(), "x", "%.2f");
    Figure("lz_huffman_ratio", static_cast<double>(size) / lzHuffman.size(), "x", "%.2f");
    Figure("lz_encode", MBps(size, encodeSeconds), "MB/s");
    Figure("zlib_inflate", MBps(size, seconds[0]), "MB/s");
    Figure("lz_decode", MBps(size, seconds[1]), "MB/s");
    // zlib's time over ours, so 2.00 means LzDecode is twice as fast.
    Figure("lz_decode_vs_zlib_inflate", seconds[0] / seconds[1], "x", "%.2f");
    Figure("huffman_decode", MBps(size, seconds[2]), "MB/s");
}

// Widens byte by byte, which is right only for ASCII; the temporary paths built here are.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
    size_t size = size_t{64} << 20;
    int reps = 5;
    std::string dataPath;
    bool readsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::printf("usage: bench_file [--size MiB] [--reps N] [--write-data PATH] [--reads-only]\n"
                        "LzDecode, HuffmanDecode and zlib inflate on the same mixed data; archive\n"
                        "compression ratios next to zlib level 6; a file read through an archive\n"
                        "stream next to the same file read loose. Prints \"name: value unit\" lines.\n"
                        "--write-data also saves the generated data, for other tools to compare on.\n"
                        "--reads-only skips the codec figures and measures only the reads.\n");
            return 0;
        }
        // An option that lacks its value fails the i + 1 test and falls through to the
        // unknown-option error.
        if (a == "--reads-only") readsOnly = true;
        else if (a == "--write-data" && i + 1 < argc) dataPath = argv[++i];
        else if (a == "--size" && i + 1 < argc) size = static_cast<size_t>(std::atoi(argv[++i])) << 20;
        else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else Fail("unknown option (see --help)");
    }
    const Bytes data = MixedData(size);
    std::string error;
    if (!dataPath.empty() && !qvapack::WriteWholeFile(dataPath, data, &error)) Fail(error.c_str());
    Bytes out(size);
    // Goes to stderr, so stdout holds only figures. The checksum shows whether two runs measured
    // the same data.
    std::fprintf(stderr, "# data: %zu bytes, crc32 %08lx\n", size, crc32(0, data.data(), static_cast<uInt>(data.size())));

    // Plain copying speed, as a reference for the decoders' output rates.
    Figure("memcpy", MBps(size, MedianSeconds(reps, [&] { std::memcpy(out.data(), data.data(), size); })), "MB/s");

    if (!readsOnly) MeasureCodecs(data, reps, &out);

    // ---- a large file through an archive stream and loose ----
    char pattern[] = "/tmp/bench_file_XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    if (!mkdtemp(pattern)) Fail("no temporary directory");
    const std::string directory = pattern;
    mkdir((directory + "/loose").c_str(), 0755);
    if (!qvapack::WriteWholeFile(directory + "/loose/data.bin", data, &error)) Fail(error.c_str());
    // `name` is used three times: for the archive's file name, as the directory in the path that
    // reads from it, and in the names of the figures.
    struct Variant {
        const char* name;
        bool lz, scramble;
    };
    // Each variant switches on one more option than the one before, so neighbouring figures show
    // what scrambling and then LZ add.
    const Variant variants[] = {{"raw", false, false}, {"raw_scrambled", false, true}, {"lz_scrambled", true, true}};
    std::vector<qvapack::PackEntry> entries(1);
    entries[0].path = "data.bin";
    entries[0].data = data;
    for (const Variant& v : variants) {
        qvapack::PackOptions options;
        options.lz = v.lz;
        options.scramble = v.scramble;
        Bytes archive;
        // The archive is written only if it was built; either step leaves its reason in `error`.
        if (!qvapack::BuildArchive(entries, options, &archive, &error) ||
            !qvapack::WriteWholeFile(directory + "/" + v.name + ".qva", archive, &error))
            Fail(error.c_str());
    }
    // The loose read and the archive reads take turns, so that a loaded machine slows them alike.
    Bytes buffer(1 << 20);
    std::vector<std::function<void()>> reads;
    const std::u16string loosePath = Wide(directory + "/loose/data.bin");
    // The loose read has to stay first: the figures below take index 0 as the baseline and i + 1
    // for variant i.
    reads.push_back([&] {
        if (ReadThroughStreams(loosePath, &buffer) != size) Fail("loose read");
    });
    for (const Variant& v : variants) {
        // The path is stored in the closure because the string built here is gone by the time the
        // read runs; the buffer and size outlive the reads and are captured by reference.
        reads.push_back([&, path = Wide(directory + "/" + v.name + "/data.bin")] {
            if (ReadThroughStreams(path, &buffer) != size) Fail("archive read");
        });
    }
    // The untimed warm-up round reads each file once, so the first opening of an archive is not in
    // the figures.
    std::vector<std::vector<double>> readSeconds = SecondsAlternating(reps, reads);
    Figure("read_loose", MBps(size, Median(readSeconds[0])), "MB/s");
    for (size_t i = 0; i < std::size(variants); ++i) {
        std::string name = std::string("read_archive_") + variants[i].name;
        Figure(name.c_str(), MBps(size, Median(readSeconds[i + 1])), "MB/s");
        // Time over time, so values above 1 mean the archive read is slower, the reverse of the
        // sense in lz_decode_vs_zlib_inflate.
        Figure((name + "_vs_loose").c_str(), Median(readSeconds[i + 1]) / Median(readSeconds[0]), "x", "%.2f");
        Figure((name + "_vs_loose_by_round").c_str(), MedianRoundRatio(readSeconds[i + 1], readSeconds[0]), "x", "%.2f");
    }
    // Called once all streams are closed and before the directory with the archives is deleted.
    CloseUnusedArchives();
    std::string command = "rm -rf '" + directory + "'";
    // A failed clean-up is reported through the exit status, although all figures have been
    // printed by then.
    if (std::system(command.c_str()) != 0) return 1;
    return 0;
}
