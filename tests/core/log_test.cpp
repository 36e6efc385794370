// The log's line rules: time prefix, indentation, CR LF, continuing lines, rewrite at start.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "QvTestSupport.h"
#include "engine/core/QvLog.h"

namespace {

// Each test starts with a newly created log. The indentation depth is separate from the file, so
// TearDown unindents eight times to undo what a test that stopped halfway left behind; surplus
// calls stop at zero.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        CloseLogFile();
        std::remove("Log.txt");
        ASSERT_EQ(OpenLogFile(), 0);
    }
    void TearDown() override {
        for (int i = 0; i < 8; ++i) LogUnindent();
        CloseLogFile();
    }
};

TEST_F(Log, LinesCarryElapsedMillisecondsAndIndentation) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LogText(u"first\n");
    LogIndent();
    LogIndent();
    LogText(u"nested\n");
    LogUnindent();
    LogUnindent();
    LogUnindent();  // never below zero
    LogText(u"back\n");
    std::string log = qvtest::ReadLog();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, std::regex("^([0-9]+):first\r\n")));
    // The log was opened in SetUp, before the 5 ms sleep, which gives the lower bound for the
    // prefix.
    EXPECT_GE(std::stoi(match[1]), 5);
    EXPECT_TRUE(std::regex_search(log, std::regex("\r\n[0-9]+:\t\tnested\r\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex("\r\n[0-9]+:back\r\n$")));
}

// One case: up to three LogText calls made in order. A null part is an unused slot and is skipped,
// while an empty string is really passed on.
struct LineCase {
    const char16_t* parts[3];
    const char* expectedTail;  // what follows the time prefix
};

// Takes the parameter through WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base beside the one from Log.
class LogLines : public Log, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLines, AssemblesAsWritten) {
    const LineCase& c = GetParam();
    for (const char16_t* part : c.parts)
        if (part) LogText(part);
    std::string log = qvtest::ReadLog();
    std::smatch match;
    // The extended grammar is needed because "." does not match CR or LF in the default one, and
    // the tail contains both. For the parts "A" and "B\n" the log might be "12:AB\r\n", which
    // leaves "AB\r\n" in the group; a second prefix before B would show up there and fail.
    ASSERT_TRUE(std::regex_match(log, match, std::regex("^[0-9]+:(.*)$", std::regex::extended))) << log;
    EXPECT_EQ(match[1].str(), c.expectedTail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLines,
    ::testing::Values(LineCase{{u"A\n", nullptr, nullptr}, "A\r\n"},
                      LineCase{{u"A", u"B\n", nullptr}, "AB\r\n"},              // one line, one prefix
                      LineCase{{u"A\r\nB\n", nullptr, nullptr}, "A\r\nB\n"},    // conversion stops at a CR LF
                      LineCase{{u"A\nB\n", nullptr, nullptr}, "A\r\nB\r\n"},
                      LineCase{{u"", u"x\n", nullptr}, "x\r\n"}));

TEST_F(Log, FormatAppendsALineFeed) {
    LogFormat(u"%d", 7);
    // %s takes a wide string and %S a narrow one, so swapping the arguments would read text at the
    // wrong width. Neither format ends in a line feed, yet the pattern expects each on a line of
    // its own.
    LogFormat(u"%s=%S %.2f", u"wide", "narrow", 1.5);
    std::string log = qvtest::ReadLog();
    EXPECT_TRUE(std::regex_search(log, std::regex("^[0-9]+:7\r\n[0-9]+:wide=narrow 1.50\r\n$"))) << log;
}

TEST_F(Log, NarrowAndShiftJisTextIsConverted) {
    LogTextShiftJis("\x83\x65\x83\x58\x83\x67\n");        // テスト in Shift-JIS
    // Here %s takes narrow Shift-JIS bytes, unlike in LogFormat, and the line feed is again added
    // by the call.
    LogFormatShiftJis("%s=%d", "\x92\x6C", 5);              // 値=5
    std::string log = qvtest::ReadLog();
    EXPECT_TRUE(std::regex_search(log, std::regex("^[0-9]+:テスト\r\n[0-9]+:値=5\r\n$"))) << log;
}

TEST_F(Log, ErrorCodeIsStoredAndReported) {
    // The result is -1 so that a failing function can return the call directly. The stored message
    // keeps its plain "\n"; only the log gets CR LF.
    EXPECT_EQ(LogErrorCode(0x01010002, u"refused\n"), -1);
    EXPECT_EQ(GetLastEngineErrorCode(), 0x01010002);
    EXPECT_EQ(std::u16string(GetLastEngineErrorMessage()), u"refused\n");
    EXPECT_EQ(LogErrorCodeFormat(3, u"code %d", 3), -1);
    EXPECT_EQ(GetLastEngineErrorCode(), 3);
    EXPECT_NE(qvtest::ReadLog().find("refused\r\n"), std::string::npos);
}

TEST_F(Log, LongTextIsWrittenWhole) {
    std::u16string text(5000, u'x');
    text += u"\n";
    LogText(text.c_str());
    std::string log = qvtest::ReadLog();
    // The 5000 characters must be followed directly by the line end, so a text cut short or split
    // into pieces would not be found.
    EXPECT_NE(log.find(std::string(5000, 'x') + "\r\n"), std::string::npos);
}

TEST_F(Log, ReopeningRewritesTheFile) {
    LogText(u"first run\n");
    CloseLogFile();
    ASSERT_EQ(OpenLogFile(), 0);
    LogText(u"second run\n");
    std::string log = qvtest::ReadLog();
    EXPECT_EQ(log.find("first run"), std::string::npos);
    EXPECT_NE(log.find("second run"), std::string::npos);
}

TEST_F(Log, FileStartsWithAByteOrderMark) {
    LogText(u"x\n");
    // Reads the raw bytes instead of using ReadLog, and accepts the mark of either UTF-8 or
    // UTF-16LE. The zeroed buffer makes an empty file fail.
    std::ifstream file("Log.txt", std::ios::binary);
    unsigned char head[3] = {};
    file.read(reinterpret_cast<char*>(head), 3);
    bool utf8 = head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
    bool utf16 = head[0] == 0xFF && head[1] == 0xFE;
    EXPECT_TRUE(utf8 || utf16);
}

TEST_F(Log, UnwritableDirectoryLosesLinesSilently) {
    // The log opened by SetUp must be closed first, or LogText could still write to it after the
    // directory change.
    CloseLogFile();
    std::string here = qvtest::ScratchDirectory();
    ASSERT_EQ(chdir("/proc"), 0);  // nothing can be created here
    // These are EXPECTs so that a failure still reaches the chdir back; otherwise later tests
    // would try to create their logs in /proc.
    EXPECT_EQ(OpenLogFile(), -1);
    EXPECT_EQ(LogText(u"lost\n"), -1);
    ASSERT_EQ(chdir(here.c_str()), 0);
}

}  // namespace
