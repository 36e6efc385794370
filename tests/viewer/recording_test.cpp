// Recordings (the line format, reading with malformed and cut-off lines, looping), the CSV row,
// the answer verdicts the statistics count by, and the answer-time percentiles.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "QvFakeDevice.h"
#include "QvTestSupport.h"
#include "app/QvViewerRecord.h"
#include "app/QvViewerStats.h"

namespace {

// Puts recordings and CSV files on disk and holds them against exact values. Recordings are
// written answer by answer, closed, inspected as raw text and then read back through the reader;
// damaged ones are built by hand as strings and handed to the same reader or its line parser. The
// verdict and statistics tests need no file and work on answers and times made up in memory. The
// files share one scratch folder, so each needs a name of its own, and no-such.rec must never be
// created.
std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = qvtest::ScratchDirectory() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened comes back as an
// empty string, so the comparison in the caller fails.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every byte value survives writing and reading, and the written line is plain printable text.
TEST(Recording, AnswersOfAnyBytesReadBackAsWritten) {
    std::string path = qvtest::ScratchDirectory() + "/all-bytes.rec";
    // A line break in the port name must not start a line of its own.
    FILE* file = CreateRecording(path.c_str(), "/dev/pts/9\n1 CZS");
    ASSERT_NE(file, nullptr);
    std::vector<std::string> answers = {qvtest::WithChecksum(qvtest::kValidBody), "C", "C\\x41\\\\"};
    // An answer holds at most 76 bytes, so the 256 byte values are spread over four answers of a
    // 'C' and 64 values each.
    for (int start = 0; start < 256; start += 64) {
        std::string bytes = "C";
        for (int b = start; b < start + 64 && bytes.size() < 76; ++b) bytes += static_cast<char>(b);
        answers.push_back(bytes);
    }
    long long time = 0;
    for (const std::string& answer : answers)
        ASSERT_EQ(WriteRecordedAnswer(file, time += 6700, answer.data(), static_cast<int>(answer.size())), 0);
    // Out of range: nothing written.
    EXPECT_EQ(WriteRecordedAnswer(file, 1, "", 0), -1);
    EXPECT_EQ(WriteRecordedAnswer(file, 1, std::string(77, 'C').data(), 77), -1);
    // Closing comes before reading the file back, since stdio may still hold written lines in its
    // buffer.
    std::fclose(file);

    std::string text = ReadFile(path);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The '?' stands where the port name had its line break; kept as a break, the rest would
    // have read as an answer at time 1.
    EXPECT_EQ(text.rfind("qvora-viewer-recording 1\n# port /dev/pts/9?1 CZS, started ", 0), 0u) << text;
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned they fail the upper one.
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << static_cast<int>(c);
    EXPECT_NE(text.find("\n6700 CZS,  +0.100,"), std::string::npos);

    RecordingReader reader;
    char error[512];
    ASSERT_EQ(OpenRecording(path.c_str(), &reader, error, sizeof(error)), 0) << error;
    RecordedAnswer answer;
    // Starting again from zero rebuilds the times used for writing: 6700, 13400 and so on, up to
    // 46900 for the seventh answer.
    time = 0;
    for (const std::string& expected : answers) {
        ASSERT_EQ(ReadRecordedAnswer(&reader, &answer), 1);
        EXPECT_EQ(answer.microseconds, time += 6700);
        // The length is passed along because one answer holds a zero byte, where a C string would
        // end.
        EXPECT_EQ(std::string(answer.bytes, static_cast<size_t>(answer.length)), expected);
    }
    EXPECT_EQ(ReadRecordedAnswer(&reader, &answer), 0);
    // The comment line with the port name is passed over without counting as malformed.
    EXPECT_EQ(reader.malformedLines, 0);
    // Another pass starts at the first answer again.
    ASSERT_EQ(RewindRecording(&reader), 0);
    ASSERT_EQ(ReadRecordedAnswer(&reader, &answer), 1);
    EXPECT_EQ(answer.microseconds, 6700);
    CloseRecording(&reader);
}

TEST(Recording, LineParserRefusesWhatTheFormatDoesNot) {
    // The largest line accepted: 18 digits of time, which always fit in 64 bits, and 76 bytes.
    const std::string longest = "999999999999999999 " + std::string(76, 'C');
    // The 19-digit time here would still fit in 64 bits, so it is the number of digits that is
    // limited. The byte limit applies after decoding: 76 plain bytes and one \x41 make 77.
    const std::pair<const char*, std::string> refused[] = {
        {"empty", ""},
        {"time only", "123"},
        {"no bytes", "123 "},
        {"no time", " CZS"},
        {"letters for time", "12a CZS"},
        {"negative time", "-5 CZS"},
        {"19-digit time", "1234567890123456789 C"},
        {"77 bytes", "5 " + std::string(77, 'C')},
        {"77 bytes by escapes", "5 " + std::string(76, 'C') + "\\x41"},
        {"unknown escape", "5 C\\n"},
        {"cut escape", "5 C\\x4"},
        {"bad hex", "5 C\\xg1"},
        {"lone backslash", "5 C\\"},
        {"raw tab", "5 C\tD"},
        {"raw byte 0x80", "5 C\x80"},
    };
    RecordedAnswer answer;
    for (const auto& [name, text] : refused) EXPECT_FALSE(ParseRecordedLine(text.data(), text.size(), &answer)) << name;
    ASSERT_TRUE(ParseRecordedLine(longest.data(), longest.size(), &answer));
    EXPECT_EQ(answer.microseconds, 999999999999999999LL);
    EXPECT_EQ(answer.length, 76);
    // Nine characters of escapes decode to three bytes, giving five with the 'C' and the trailing
    // space. Hex digits may be of either case, and the space belongs to the answer.
    const std::string escapes = "0 C\\x00\\xFf\\\\ ";
    ASSERT_TRUE(ParseRecordedLine(escapes.data(), escapes.size(), &answer));
    // The expected text needs its length of 5 as well, or it would end at its zero byte.
    EXPECT_EQ(std::string(answer.bytes, 5), std::string("C\0\xff\\ ", 5));
}

// A file with malformed lines among good ones, a line going back in time, a comment, a blank
// line, Windows line ends and a last line cut off (a viewer stopped mid-write).
TEST(Recording, MalformedAndCutLinesAreCountedAndSkipped) {
    // The last line would parse by itself; only its missing line end marks it as cut off. The
    // 600-byte line must count once, not once for each piece read.
    const std::string path = WriteFile("mixed.rec",
                                       "qvora-viewer-recording 1\r\n"
                                       "# a comment\n"
                                       "100 CZS,1\n"
                                       "\n"
                                       "garbage\n"
                                       "200 C\\q\n"
                                       "300 CZS,2\r\n"
                                       "250 CZS,back in time\n"
                                       "400 " + std::string(600, 'x') + "\n"
                                       "500 CZS,3\n"
                                       "600 CZS,+0.1");
    RecordingReader reader;
    char error[512];
    ASSERT_EQ(OpenRecording(path.c_str(), &reader, error, sizeof(error)), 0) << error;
    RecordedAnswer answer;
    std::vector<long long> times;
    while (ReadRecordedAnswer(&reader, &answer) == 1) times.push_back(answer.microseconds);
    EXPECT_EQ(times, (std::vector<long long>{100, 300, 500}));
    // The five are "garbage", the unknown escape at 200, the step back from 300 to 250, the
    // overlong line at 400 and the cut line at 600. The comment and the blank line are not
    // counted.
    EXPECT_EQ(reader.malformedLines, 5);
    CloseRecording(&reader);
}

TEST(Recording, FilesThatAreNoRecordingAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    // A folder can be opened for reading on Linux but not read, hence its different reason. The
    // cut header has all its text and lacks only the line end.
    const Case cases[] = {
        {"missing", qvtest::ScratchDirectory() + "/no-such.rec", "cannot open the recording"},
        {"folder", qvtest::ScratchDirectory(), "cannot read the recording"},
        {"empty", WriteFile("empty.rec", ""), "is empty, not a viewer recording"},
        {"other text", WriteFile("other.rec", "time,value\n1,2\n"), "is not a viewer recording"},
        {"header cut", WriteFile("cut.rec", "qvora-viewer-recording 1"), "is not a viewer recording"},
        {"newer version", WriteFile("v2.rec", "qvora-viewer-recording 2\n"), "is not a viewer recording"},
    };
    for (const Case& c : cases) {
        RecordingReader reader;
        char error[512] = "";
        EXPECT_EQ(OpenRecording(c.path.c_str(), &reader, error, sizeof(error)), -1) << c.name;
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.name << ": " << error;
        // The reader was left uninitialised, so a null here shows that a failed open sets it,
        // leaving nothing to close.
        EXPECT_EQ(reader.file, nullptr);
    }
}

// Rows read the same under a locale whose decimal mark is a comma.
TEST(CsvExport, RowsInCLocaleNumberForm) {
    std::string path = qvtest::ScratchDirectory() + "/rows.csv";
    FILE* file = CreateCsv(path.c_str());
    ASSERT_NE(file, nullptr);
    // Seven values, the last four being qx to qw, then five switches. With qz at 0.70711 and qw
    // almost zero this is nearly a half turn, which shows as a yaw of 179.99998.
    SerialLine line{{0.1f, -0.2f, 9.81f, 0.0f, -0.0f, 0.70711f, 1e-7f}, {1, 0, 0, 1, 0}};
    const char* previous = setlocale(LC_NUMERIC, nullptr);
    // The name is copied because a later setlocale call may overwrite the string it returned.
    std::string saved = previous ? previous : "C";
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(WriteCsvRow(file, 1234567, line), 0);
    EXPECT_EQ(WriteCsvRow(file, 5, line), 0);
    // The locale belongs to the whole process. Left with a decimal comma, it would make strtof in
    // the next test stop at the '.'.
    setlocale(LC_NUMERIC, saved.c_str());
    std::fclose(file);
    EXPECT_EQ(ReadFile(path),
              "time_s,value1,value2,value3,qx,qy,qz,qw,left,right,up,down,push,yaw_deg,pitch_deg,roll_deg\n"
              "1.234567,0.1,-0.2,9.81,0,-0,0.70711,1e-7,1,0,0,1,0,179.99998,-0,0\n"
              "0.000005,0.1,-0.2,9.81,0,-0,0.70711,1e-7,1,0,0,1,0,179.99998,-0,0\n");
}

// Each value is the shortest text that reads back as the same float: plain decimal from 1e-4 up
// to 1e16, the exponent form (without '+' or leading zeros in its exponent) outside.
TEST(CsvExport, NumbersAreShortestPlainExceptForTinyAndHugeMagnitudes) {
    // Both limits are covered: 1e-4 is still plain while 9.5e-5 is not, and 1e16 already takes the
    // exponent form.
    const std::pair<float, const char*> cases[] = {
        {-4e-4f, "-0.0004"},   {0.0004f, "0.0004"},   {0.004f, "0.004"},     {0.04f, "0.04"},
        {1e-4f, "0.0001"},     {9.5e-5f, "9.5e-5"},   {1e-7f, "1e-7"},       {-1.5e-5f, "-1.5e-5"},
        {0.70711f, "0.70711"}, {-0.2f, "-0.2"},       {9.81f, "9.81"},       {100.0f, "100"},
        {1000.0f, "1000"},     {1200.0f, "1200"},     {100000.0f, "100000"}, {1.5e10f, "15000000000"},
        {123456.0f, "123456"}, {1e16f, "1e16"},       {0.0f, "0"},           {-0.0f, "-0"},
        {3.4028235e38f, "3.4028235e38"}, {1.1754944e-38f, "1.1754944e-38"},
    };
    for (const auto& [value, expected] : cases) {
        char text[64];
        const int length = FormatCsvNumber(value, text, sizeof(text));
        // The text has to be compared too, as -0 and 0 are equal as floats and the read-back below
        // cannot tell them apart.
        EXPECT_STREQ(text, expected) << value;
        EXPECT_EQ(length, static_cast<int>(std::strlen(expected)));
        // Read back with the C library, as a user's tools would.
        EXPECT_EQ(std::strtof(text, nullptr), value) << text;
    }
    // "0.70711" needs eight bytes with its terminator; a buffer too small gives 0 rather than a
    // shortened number.
    char tiny[3];
    EXPECT_EQ(FormatCsvNumber(0.70711f, tiny, sizeof(tiny)), 0);
}

// What a poll's answer is counted as.
TEST(AnswerVerdict, ShortGrammarAndChecksumAreTold) {
    const std::string good = qvtest::WithChecksum(qvtest::kValidBody);
    std::string wrongSum = good;
    // Turning '9' into '0' keeps a digit a digit, so the length and grammar still hold and only
    // the sum is wrong.
    wrongSum[74] = wrongSum[74] == '9' ? '0' : static_cast<char>(wrongSum[74] + 1);
    std::string noHeader = good;
    // The replacement is as long as the original, so the answer is not judged short.
    noHeader.replace(0, 4, "CZX,");
    const std::pair<std::string, PollOutcome> cases[] = {
        {good, POLL_VALID},
        {good.substr(0, 75), POLL_SHORT},
        {"C", POLL_SHORT},
        {wrongSum, POLL_CHECKSUM},
        {noHeader, POLL_GRAMMAR},
        {"C" + std::string(75, 'x'), POLL_GRAMMAR},
    };
    for (const auto& [answer, expected] : cases) {
        SerialLine parsed;
        EXPECT_EQ(JudgeAnswer(answer.c_str(), static_cast<int>(answer.size()), &parsed), expected) << answer;
    }
    SerialLine parsed;
    // A null answer counts as short even when the length given is a full 76.
    EXPECT_EQ(JudgeAnswer(nullptr, 76, &parsed), POLL_SHORT);
}

TEST(LinkStatistics, CountsByCauseAndAnswerPercentiles) {
    LinkStatistics stats;
    ResetLinkStatistics(&stats, 0.0);
    // With no answer timed yet there is no percentile, which -1 tells apart from a time of 0.
    EXPECT_EQ(AnswerPercentile(stats, 0.5), -1);
    // 100 answers of 1..100 ms, one of 3 s (past the last bucket: the maximum still exact).
    for (int i = 1; i <= 100; ++i) CountPoll(&stats, POLL_VALID, i * 1000LL, 0.1);
    CountPoll(&stats, POLL_CHECKSUM, 3000000, 0.2);
    // A time of -1 counts the outcome but adds no answer time.
    for (int outcome : {POLL_TIMEOUT, POLL_TIMEOUT, POLL_SHORT, POLL_GRAMMAR}) CountPoll(&stats, outcome, -1, 0.3);
    CountPoll(&stats, 99, 5, 0.3);  // not an outcome: ignored
    EXPECT_EQ(stats.outcomes[POLL_VALID], 100);
    EXPECT_EQ(stats.outcomes[POLL_TIMEOUT], 2);
    EXPECT_EQ(stats.outcomes[POLL_SHORT], 1);
    EXPECT_EQ(stats.outcomes[POLL_GRAMMAR], 1);
    EXPECT_EQ(stats.outcomes[POLL_CHECKSUM], 1);
    // The 100 valid answers and the one with a bad checksum were timed; a failed answer counts
    // here as long as it has a time.
    EXPECT_EQ(stats.answers, 101);
    // Of 101 sorted times, 0.5 * 101 = 50.5 rounds up to the 51st, 51 ms. In the same way 0.99
    // gives 99.99 and so the 100th, while 0.0 is raised to the first.
    EXPECT_EQ(AnswerPercentile(stats, 0.5), 51000);
    EXPECT_EQ(AnswerPercentile(stats, 0.99), 100000);
    EXPECT_EQ(AnswerPercentile(stats, 1.0), 3000000);
    EXPECT_EQ(AnswerPercentile(stats, 0.0), 1000);

    char text[256];
    ASSERT_GT(FormatLinkLine(stats, text, sizeof(text)), 0);
    // The polls so far reach only 0.3 s after the reset at 0.0, too early for a rate.
    EXPECT_STREQ(text, "link: measuring...");
    // A second later the window closes: 100 valid and 5 invalid of 105 polls in 1.0 s.
    CountPoll(&stats, POLL_SHORT, -1, 1.0);
    ASSERT_GT(FormatLinkLine(stats, text, sizeof(text)), 0);
    // Six of 106 polls failed by now: two time-outs, two short, one grammar and one checksum, and
    // 6 / 106 is 5.66%. The last poll had no time, so the median stays at 51 ms.
    EXPECT_STREQ(text, "link: 100.0 valid lines/s, 5.7% invalid, answer median 51.00 ms");
    // A line that does not fit gives -1, unlike FormatCsvNumber, which gives 0.
    EXPECT_EQ(FormatLinkLine(stats, text, 10), -1);
}

}  // namespace
