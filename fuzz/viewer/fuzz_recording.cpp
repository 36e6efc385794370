// Feeds arbitrary bytes to the recording reader: as one answer line, and as a whole recording
// file read to its end twice (as a looping replay does). A line that parses is written back
// and must read back as the same answer. The first 28 bytes, taken as seven floats, go through
// the CSV row writer, whose numbers must read back as the same floats.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/QvViewerRecord.h"

namespace {
const char* ScratchFile() {
    static char path[64] = "";
    if (!path[0]) {
        std::snprintf(path, sizeof(path), "/tmp/fuzz_recording_%d.rec", static_cast<int>(getpid()));
        std::atexit([] { std::remove(path); });
    }
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    RecordedAnswer answer;
    if (ParseRecordedLine(text, size, &answer)) {
        char* written = nullptr;
        size_t writtenSize = 0;
        FILE* memory = open_memstream(&written, &writtenSize);
        if (memory) {
            if (WriteRecordedAnswer(memory, answer.microseconds, answer.bytes, answer.length) != 0) std::abort();
            std::fclose(memory);
            RecordedAnswer again;
            if (writtenSize == 0 || !ParseRecordedLine(written, writtenSize - 1, &again) ||
                again.microseconds != answer.microseconds || again.length != answer.length ||
                std::memcmp(again.bytes, answer.bytes, static_cast<size_t>(answer.length)) != 0)
                std::abort();
            std::free(written);
        }
    }

    if (size >= 7 * sizeof(float)) {
        SerialLine line{};
        std::memcpy(line.values, data, sizeof(line.values));
        char* row = nullptr;
        size_t rowSize = 0;
        FILE* memory = open_memstream(&row, &rowSize);
        if (memory) {
            if (WriteCsvRow(memory, 0, line) != 0) std::abort();
            std::fclose(memory);
            // time, the seven values, the buttons and three angles
            const char* at = std::strchr(row, ',');
            for (int v = 0; v < 7 && at; ++v) {
                char* end = nullptr;
                const float back = std::strtof(at + 1, &end);
                const float value = line.values[v];
                if ((*end != ',') || (value == value ? std::memcmp(&back, &value, sizeof back) != 0 : back == back)) std::abort();
                at = end;
            }
            std::free(row);
        }
    }

    // The same bytes after a valid header, as a recording file.
    FILE* file = std::fopen(ScratchFile(), "wb");
    if (!file) return 0;
    std::fprintf(file, "%s\n", kRecordingHeader);
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    RecordingReader reader;
    char error[256];
    if (OpenRecording(ScratchFile(), &reader, error, sizeof(error)) == 0) {
        for (int pass = 0; pass < 2; ++pass) {
            long long last = 0;
            while (ReadRecordedAnswer(&reader, &answer) == 1) {
                if (answer.length < 1 || answer.length > kDeviceLineLength || answer.microseconds < last) std::abort();
                last = answer.microseconds;
            }
            if (RewindRecording(&reader) != 0) break;
        }
        CloseRecording(&reader);
    }
    return 0;
}
