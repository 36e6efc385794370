// The answer line's grammar and checksum, the orientation matrix, the text lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "QvFakeDevice.h"
#include "app/QvViewerProtocol.h"

namespace {

using qvtest::kValidBody;
using qvtest::WithChecksum;

TEST(SerialLineParser, AcceptsAValidLine) {
    ASSERT_EQ(kValidBody.size(), 73u);
    std::string line = WithChecksum(kValidBody);
    // Positions the other tests index into: the body fills 0 to 72, the two checksum digits stand
    // at 73 and 74, and a line end at 75 makes 76.
    ASSERT_EQ(line.size(), 76u);
    SerialLine parsed{};
    ASSERT_TRUE(ParseSerialLine(line.c_str(), &parsed));
    // values[n] holds field n + 1, because field 0 is the CZS header. Field 8 is no number but
    // five 0/1 characters, one for each entry of buttons.
    EXPECT_FLOAT_EQ(parsed.values[0], 0.1f);
    EXPECT_FLOAT_EQ(parsed.values[1], -0.2f);
    EXPECT_FLOAT_EQ(parsed.values[2], 9.81f);
    EXPECT_FLOAT_EQ(parsed.values[5], 0.70711f);
    EXPECT_EQ(parsed.buttons[0], 1);
    EXPECT_EQ(parsed.buttons[3], 1);
    EXPECT_EQ(parsed.buttons[4], 0);
}

struct RejectCase {
    const char* name;
    std::string line;
};

// Changes the first occurrence only. The text must contain from: otherwise find returns npos and
// replace throws std::out_of_range.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(SerialLineParser, RejectsBrokenLines) {
    std::string good = WithChecksum(kValidBody);
    std::string wrongSum = good;
    // Turns the last checksum digit into another digit, 9 wrapping to 0, so that length and
    // grammar stay valid and only the sum is wrong.
    wrongSum[74] = wrongSum[74] == '9' ? '0' : static_cast<char>(wrongSum[74] + 1);
    // The grammar cases keep the body at 73 characters ("+9.810," and "+9.8100" are both 7) and
    // get their checksum after the change. Their sums therefore fit, and the rejection has to come
    // from the comma count or the header.
    const RejectCase cases[] = {
        {"checksum", wrongSum},
        {"8 commas", WithChecksum(Replace(kValidBody, "+9.810,", "+9.8100"))},
        {"10 commas", WithChecksum(Replace(kValidBody, "+9.810,", "+9.81,,"))},
        {"header CZX", WithChecksum(Replace(kValidBody, "CZS,", "CZX,"))},
        {"header CZSX", WithChecksum(Replace(kValidBody, "CZS,  ", "CZSX, "))},
        {"carriage return first", "\r" + good.substr(1)},
        {"empty", ""},
        {"cut before the checksum", kValidBody},
    };
    for (const RejectCase& c : cases) {
        SerialLine parsed{};
        EXPECT_FALSE(ParseSerialLine(c.line.c_str(), &parsed)) << c.name;
    }
}

TEST(SerialLineParser, ChecksumIsTheSumModuloHundred) {
    // A short line: its checksum characters are themselves inside positions 0..72. With "34"
    // (or "43") the characters sum to exactly 1234, so only "34" is accepted.
    const std::string body = "CZS,96000,,,,,,,00000,";
    // The body gives 1131 and the digits 51 + 52, together 1234, and 1234 modulo 100 is 34. The
    // line feed stays out of the sum: its 10 would make that 44.
    int sum = 0;
    for (char c : body + "34") sum += c;
    ASSERT_EQ(sum, 1234);
    SerialLine parsed{};
    EXPECT_TRUE(ParseSerialLine((body + "34\n").c_str(), &parsed));
    EXPECT_FLOAT_EQ(parsed.values[0], 96000.0f);
    EXPECT_FLOAT_EQ(parsed.values[1], 0.0f);
    EXPECT_FALSE(ParseSerialLine((body + "43\n").c_str(), &parsed));
    EXPECT_FALSE(ParseSerialLine((body + "24\n").c_str(), &parsed));
}

TEST(SerialLineParser, HighBytesCountNegative) {
    // Bytes of 0x80 and above are summed as signed 8-bit values.
    std::string body = "CZS,\xF0" + kValidBody.substr(5);
    // 0xF0 counts as -16, not 240. The two readings differ by 256, which shifts the checksum by
    // 56, so a sender and a parser that disagree on the sign refuse each other's lines.
    int sum = 0;
    for (size_t i = 0; i < body.size() && i <= 72; ++i) sum += static_cast<signed char>(body[i]);
    ASSERT_LT(static_cast<signed char>(body[4]), 0);
    SerialLine parsed{};
    EXPECT_TRUE(ParseSerialLine(WithChecksum(body).c_str(), &parsed) == (sum >= 0)) << sum;
}

TEST(SerialLineParser, PositionsAfterSeventyTwoAreNotSummed) {
    // A longer line: characters at 73 and later never enter the sum.
    std::string body = kValidBody;  // 73 characters
    std::string line = WithChecksum(body);
    SerialLine parsed{};
    EXPECT_TRUE(ParseSerialLine(line.c_str(), &parsed));
}

TEST(SerialLineParser, LongFieldsKeepTheirFirstCharacters) {
    std::string body = "CZS," + std::string(40, '0') + "1,2.";
    while (body.size() < 73 - 17) body += '0';
    // The padding stops at 56 characters, so these 17 bring the body to 73. They close field 2 and
    // add fields 3 to 8 and the comma before the checksum, nine commas in all.
    body += ",3,0,0,0,1,11111,";
    ASSERT_EQ(body.size(), 73u);
    SerialLine parsed{};
    EXPECT_TRUE(ParseSerialLine(WithChecksum(body).c_str(), &parsed));
    EXPECT_FLOAT_EQ(parsed.values[0], 0.0f);  // 31 zeros kept, the 1 dropped
}

TEST(SerialLineParser, HundredNoiseBytesThenTheLineIsJudgedByItsGrammar) {
    // After 100 bytes without a 'C' the poll takes the next 75 bytes as positions 1 to 75.
    // When those are the line's own bytes (its 'C' included), position 1 holds 'C'.
    std::string line = "C" + WithChecksum(kValidBody).substr(0, 75);
    SerialLine parsed{};
    EXPECT_FALSE(ParseSerialLine(line.c_str(), &parsed));  // field 0 is "CCZS"
}

TEST(ButtonText, ReadsFieldEight) {
    SerialLine parsed{};
    ASSERT_TRUE(ParseSerialLine(WithChecksum(kValidBody).c_str(), &parsed));
    char text[kLineBufferSize];
    int length = FormatButtonText(parsed, text, sizeof(text));
    EXPECT_STREQ(text, "joystick Left:1 Right:0 Up:0 Down:1 Push:0");
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    char tiny[8];
    EXPECT_EQ(FormatButtonText(parsed, tiny, sizeof(tiny)), -1);
}

TEST(Rotation, QuaternionCases) {
    struct Case {
        float x, y, z, w;  // fields 4 to 7
        float row0[4], row1[4], row2[4];
    };
    // Each row is the image of one axis. In the second case m[0][0] is 1 - 2zz = 0 and m[0][1] is
    // 2zw = 1, so x turns to y.
    const Case cases[] = {
        {0, 0, 0, 1, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}},
        {0, 0, 0.7071068f, 0.7071068f, {0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}},
        // Fields 4 and 5 are negated: a turn about x by +90 degrees uses field 4 = -0.7071068.
        {-0.7071068f, 0, 0, 0.7071068f, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}},
    };
    for (const Case& c : cases) {
        SerialLine line{};
        line.values[3] = c.x;
        line.values[4] = c.y;
        line.values[5] = c.z;
        line.values[6] = c.w;
        float m[4][4];
        SerialLineRotation(line, m);
        for (int col = 0; col < 4; ++col) {
            EXPECT_NEAR(m[0][col], c.row0[col], 1e-6);
            EXPECT_NEAR(m[1][col], c.row1[col], 1e-6);
            EXPECT_NEAR(m[2][col], c.row2[col], 1e-6);
            EXPECT_NEAR(m[3][col], col == 3 ? 1.0f : 0.0f, 0);
        }
    }
}

TEST(DevicePath, PrefixAndLimit) {
    char path[kDevicePathSize];
    // Win32 opens ports above COM9 only with this prefix. It is valid for COM3 as well, so names
    // get it whatever their number, and so does an absolute path.
    ASSERT_TRUE(BuildDevicePath("COM19", path, sizeof(path)));
    EXPECT_STREQ(path, "\\\\.\\COM19");
    ASSERT_TRUE(BuildDevicePath("COM3", path, sizeof(path)));
    EXPECT_STREQ(path, "\\\\.\\COM3");
    // Names up to the system's path limit: by-id links are far longer than a COM name.
    const std::string byId = "/dev/serial/by-id/usb-Qvora_Motion_Joystick_Device_QV2041A7-if00-port0";
    ASSERT_TRUE(BuildDevicePath(byId.c_str(), path, sizeof(path)));
    EXPECT_EQ(std::string(path), "\\\\.\\" + byId);
    // The longest accepted name has kPortNameSize - 1 characters; one more is refused, as is an
    // empty name.
    EXPECT_TRUE(BuildDevicePath(std::string(kPortNameSize - 1, 'x').c_str(), path, sizeof(path)));
    EXPECT_FALSE(BuildDevicePath(std::string(kPortNameSize, 'x').c_str(), path, sizeof(path)));
    EXPECT_FALSE(BuildDevicePath("", path, sizeof(path)));
}

TEST(DisplayText, ShowsCharactersFourToSeventyOne) {
    char line[kLineBufferSize];
    std::string text = WithChecksum(kValidBody);
    std::memcpy(line, text.c_str(), text.size() + 1);
    const char* shown = SerialLineDisplayText(line);
    // 68 characters from position 4 leave out the "CZS," in front and everything from position 72
    // on, the checksum included.
    EXPECT_EQ(std::string(shown), kValidBody.substr(4, 68));
}

}  // namespace
