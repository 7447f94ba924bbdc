/*
 * Checks the text conversions between the protocol's lines and the server's values: decoding
 * arguments, encoding names, parsing decimal numbers and building reply lines. Each test runs a
 * table of inputs and exact results through one function, with no connection or configuration
 * needed. Encoding and decoding are also tied together, since an encoded name must decode to
 * itself under the backslash rules of protocol 1.
 */
#include "protocol/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/server.h"

namespace {

// decodeArgument() works in place, so it gets a copy. Going through c_str() ends the result at the
// new terminator; the buffer's own size still counts the undecoded length.
std::string decoded(int32_t protocol, const std::string& text) {
    std::string buffer = text;
    decodeArgument(buffer.data(), protocol);
    return buffer.c_str();
}

}  // namespace

TEST(DecodeArgument, PercentAndBackslashEscapesByProtocol) {
    struct Case {
        int32_t protocol;
        std::string in;
        std::string out;
    };
    // Code points below 0x100 become one byte (%u00e9 gives e9), higher ones UTF-8 (%u20ac gives
    // e2 82 ac). A zero becomes the digit 0, so it cannot end the text early. A bad escape turns
    // into ? together with its first wrong character: %u12g4 loses %u1 and leaves ?2g4.
    const Case cases[] = {
        // protocol 4 and above
        {4, "a%20b%u00e9", "a b\xe9"},
        {4, "%u20ac", "\xe2\x82\xac"},
        {4, "%zz", "?z"},
        {4, "%4a%4A%7e", "JJ~"},
        {4, "%u0041%u00ff", "A\xff"},
        {4, "%u0100%u07ff", "\xc4\x80\xdf\xbf"},
        {4, "%u0800%uFFFF", "\xe0\xa0\x80\xef\xbf\xbf"},
        {4, "%00x%u0000", "0x0"},
        {4, "100%", "100"},
        {4, "x%u", "x"},
        {4, "%4", "?"},
        {4, "%uzz", "?z"},
        {4, "%u12g4", "?2g4"},
        {4, "%%41", "?41"},
        {4, "my\\_file", "my\\_file"},
        {7, "%41", "A"},
        // protocol 1 to 3
        {1, "my\\_file", "my file"},
        {1, "a\\\\b", "a\\b"},
        {2, "\\x\\y", "xy"},
        {3, "end\\", "end"},
        {1, "a%20b", "a%20b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decoded(c.protocol, c.in), c.out) << "protocol " << c.protocol << ": " << c.in;
}

TEST(EncodeName, BlanksAndBackslashesAreEscapedAndDecodeBack) {
    // An underscore alone is not escaped. The third name, blank, backslash, underscore, blank,
    // stays unambiguous because its own backslash is doubled.
    const std::pair<std::string, std::string> cases[] = {
        {"my file", "my\\_file"},           {"a\\b", "a\\\\b"}, {" \\_ ", "\\_\\\\_\\_"},
        {"plain\xe9.wav", "plain\xe9.wav"}, {"", ""},
    };
    for (const auto& [name, encoded] : cases) {
        EXPECT_EQ(encodeName(name.c_str()).cString(), encoded) << name;
        // Decoded with protocol 1, because from protocol 4 on a backslash is an ordinary
        // character.
        EXPECT_EQ(decoded(1, encoded), name) << encoded;
    }
}

TEST(DecimalArgument, OnlyWholeDecimalNumbersWithin32Bits) {
    // Leading zeros do not mean octal: 0012 is 12. One above the largest 32-bit value is refused,
    // not wrapped to a negative number.
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"4", 4},
        {"-1", -1},
        {"0012", 12},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {"4x", std::nullopt},
        {" 4", std::nullopt},
        {"+4", std::nullopt},
        {"-", std::nullopt},
        {"2147483648", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(decimalArgument(text), value) << "\"" << text << "\"";
}

TEST(ReplyLine, CutAtTheFirstNewlineAndAt8190Characters) {
    const std::string longText(9000, 'x');
    const std::string cutText(8190, 'x');
    struct Case {
        const char* prefix;
        std::string text;
        std::string line;
    };
    // The limit counts the text alone: prefix, blank and newline come on top, so the longest OK
    // line has 3 + 8190 + 1 = 8194 characters. The blank after the prefix stays even when the text
    // is empty.
    const Case cases[] = {
        {"OK", "", "OK \n"},
        {"ERR", "unknown command", "ERR unknown command\n"},
        {"INFO", "first\nsecond", "INFO first\n"},
        {"HINT", "\nall gone", "HINT \n"},
        {"OK", longText, "OK " + cutText + "\n"},
        {"ERR", cutText + "\nrest", "ERR " + cutText + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replyLine(c.prefix, c.text), c.line) << c.prefix << " " << c.text.substr(0, 40);
}
