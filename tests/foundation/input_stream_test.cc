#include "foundation/input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/header_tokenizer.h"
#include "stream_fixtures.h"

using lyrtest::Pipe;

namespace {

// Bytes 0, 1, ..., 255, 0, 1, ...: every value including 255 occurs.
std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>(i % 256);
    return bytes;
}

// The next n values of read() (-1 included when the input ends).
std::vector<int> take(InputStream& in, int n) {
    std::vector<int> values;
    for (int i = 0; i < n; i++) values.push_back(in.read());
    return values;
}

std::vector<int> expected(size_t from, size_t n) {
    std::vector<int> values;
    for (size_t i = from; i < from + n; i++) values.push_back(static_cast<int>(i % 256));
    return values;
}

// A pipe holding 5000 pattern bytes: the first read of a 4096-byte stream gets
// exactly 4096 of them, so refills happen at known positions.
struct PatternInput : ::testing::Test {
    Pipe pipe;
    void SetUp() override {
        pipe.send(pattern(5000));
        pipe.out.close();
    }
};

}  // namespace

TEST_F(PatternInput, HandsOutEveryByteValueThenEndOfInput) {
    InputStream in(pipe.in.get(), 4096);
    EXPECT_EQ(take(in, 5000), expected(0, 5000));
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.read(), -1);
}

TEST_F(PatternInput, ResetGivesBackMarkedBytesAcrossARefill) {
    InputStream in(pipe.in.get(), 4096);
    take(in, 4090);
    in.mark(100);
    EXPECT_EQ(take(in, 20), expected(4090, 20));  // the refill keeps the 6 marked bytes
    EXPECT_EQ(in.reset(), 20);
    EXPECT_EQ(take(in, 910), expected(4090, 910));
    EXPECT_EQ(in.read(), -1);
}

TEST_F(PatternInput, MarkGrowsASmallBufferAndKeepsItsContents) {
    InputStream in(pipe.in.get(), 16);
    take(in, 3);
    in.mark(50);
    EXPECT_EQ(in.capacity(), 50 + 1024);
    EXPECT_EQ(take(in, 50), expected(3, 50));
    EXPECT_EQ(in.reset(), 50);
    EXPECT_EQ(take(in, 60), expected(3, 60));
}

TEST_F(PatternInput, MarkIsDroppedOnceMoreThanItsLimitIsRead) {
    InputStream in(pipe.in.get(), 4096);
    EXPECT_EQ(in.reset(), 0) << "no mark yet";

    // Past the limit within the buffer: the distance is reported, nothing moves.
    in.mark(2);
    take(in, 3);
    EXPECT_EQ(in.reset(), 3);
    EXPECT_EQ(in.read(), 3);
    EXPECT_EQ(in.reset(), 0) << "the mark is gone";

    // Past the limit when the buffer runs out: the refill drops the mark.
    take(in, 4094 - 4);
    in.mark(1);
    EXPECT_EQ(take(in, 3), expected(4094, 3));
    EXPECT_EQ(in.reset(), 0);
    EXPECT_EQ(in.read(), 4097 % 256);
}

TEST(InputStream, AvailableWaitsForData) {
    Pipe pipe;
    InputStream in(pipe.in.get(), 4096);
    EXPECT_FALSE(in.available(50)) << "silent pipe";
    pipe.send("ab");
    EXPECT_TRUE(in.available(0));
    EXPECT_EQ(in.read(), 'a');
    EXPECT_TRUE(in.available(0)) << "one byte still buffered";
    EXPECT_EQ(in.read(), 'b');
    EXPECT_FALSE(in.available(0));
    pipe.out.close();
    EXPECT_TRUE(in.available(1000)) << "the end of the input is readable";
    EXPECT_EQ(in.read(), -1);
}

namespace {

// The tokens of input as text: W[word] for a word, EOL, END; the sequence
// stops after END.
std::string tokens(const std::string& input) {
    Pipe pipe;
    pipe.send(input);
    pipe.out.close();
    InputStream in(pipe.in.get(), 4096);
    HeaderTokenizer tokenizer(in);
    std::string out;
    for (int i = 0; i < 20; i++) {
        int type = tokenizer.nextToken();
        if (!out.empty()) out += ' ';
        if (type == HeaderTokenizer::kWord) {
            out += "W[" + std::string(tokenizer.getWord().view()) + "]";
        } else if (type == HeaderTokenizer::kEndOfLine) {
            out += "EOL";
        } else {
            out += type == HeaderTokenizer::kEndOfStream ? "END" : "?" + std::to_string(type);
            break;
        }
    }
    return out;
}

}  // namespace

TEST(HeaderTokenizer, Tokens) {
    const std::string longWord(1500, 'x');
    struct Case {
        std::string input;
        std::string tokens;
    } cases[] = {
        {"Host: a, b\r\n", "W[Host] W[:] W[a] W[,] W[b] EOL END"},
        {"GET / HTTP/1.0\r\n\r\n", "W[GET] W[/] W[HTTP/1.0] EOL EOL END"},
        {"a\rb\n", "W[a] EOL W[b] EOL END"},
        {"a\nb\n", "W[a] EOL W[b] EOL END"},
        {"\r\r\n\n", "EOL EOL EOL END"},
        {"a:b,:c\n", "W[a] W[:] W[b] W[,] W[:] W[c] EOL END"},
        {"\t \x01\x7f\n", "W[\x7f] EOL END"},
        {"x\xffy \xff\n", "W[x\xffy] W[\xff] EOL END"},
        {longWord + "\r\n",
         "W[" + longWord.substr(0, 1024) + "] W[" + longWord.substr(1024) + "] EOL END"},
        {"a b", "W[a] END"},  // a word cut off by the end of the input is dropped
        {"a\r", "W[a] EOL END"},
        {"", "END"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(c.input), c.tokens) << "input: " << c.input;
}
