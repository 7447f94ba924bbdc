/*
 * Sends raw bytes through a pipe into a LineReader and checks which lines come back. Table cases
 * go through linesOf, which writes the whole input and closes the write end before it reads, so
 * the reader meets the end of input right after the data. The timeout, non-blocking and hasLine
 * tests work on the pipe directly, because there the order of writes and reads decides the result.
 */
#include "foundation/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/exception.h"

namespace {

// Both ends of a pipe, closed on destruction.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriteEnd();
        if (fds[0] >= 0) close(fds[0]);
    }
    int readEnd() const { return fds[0]; }
    void write(const std::string& data) {
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    void closeWriteEnd() {
        if (fds[1] >= 0) close(fds[1]);
        // The -1 turns a second call into a no-op, so the destructor can follow an explicit close.
        fds[1] = -1;
    }
};

// Every line the reader returns for input that is followed by the end of input.
std::vector<std::string> linesOf(const std::string& input) {
    // Nobody reads while the input is written, so it has to fit into the pipe; the longest input
    // here is 5000 bytes.
    Pipe pipe;
    pipe.write(input);
    pipe.closeWriteEnd();
    LineReader reader(pipe.readEnd());
    std::vector<std::string> lines;
    while (const char* line = reader.readLine(0)) lines.emplace_back(line);
    EXPECT_EQ(reader.readLine(0), nullptr) << "the end of input stays the end";
    return lines;
}

std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(LineReader, SplitsInputIntoLines) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::string bs = "\b";
    // A backspace returns the text so far as a line, and the next line starts from what the
    // backspaces left. "12345" with four of them leaves "1", so "12345" is followed by "1X".
    const Case cases[] = {
        {"backspace overwrites", "abc" + bs + "d\n", {"abc", "abd"}},
        {"CR LF is one line end", "a\r\nb\n", {"a", "b"}},
        {"empty line after LF is swallowed", "a\n\nb\n", {"a", "b"}},
        {"CR LF after LF is an empty line", "a\n\r\n", {"a", ""}},
        {"CR alone ends a line (cdrecord's progress)",
         "Track 01:    1 of  189 MB written.\rTrack 01:    2 of  189 MB written.\r",
         {"Track 01:    1 of  189 MB written.", "Track 01:    2 of  189 MB written."}},
        {"last line without line end", "a\nlast", {"a", "last"}},
        {"empty input", "", {}},
        {"run of backspaces counts as one overwrite point",
         "12345" + bs + bs + bs + bs + "X\n",
         {"12345", "1X"}},
        {"backspaces stop at the start of the line", "ab" + bs + bs + bs + bs + "c\n", {"ab", "c"}},
        {"backspaces at the end of input", "ab" + bs, {"ab"}},
        {"a line of the full length", letters(4095) + "\n", {letters(4095)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesOf(c.input), c.lines);
    }
}

TEST(LineReader, InputWithoutLineEndIsCutWhereTheBufferIsFull) {
    const std::string input = letters(5000);
    std::vector<std::string> lines = linesOf(input);
    // The full buffer of 4096 bytes ends the first line; the line holds 4095 of them.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], input.substr(0, 4095));
    // Byte 4095 ends up in neither line, so the second one has 5000 - 4096 = 904 characters.
    EXPECT_EQ(lines[1], input.substr(4096));
}

TEST(LineReader, OverwrittenLineNeverGrowsBeyondItsBuffer) {
    // 4000 characters, one backspace, 200 more: the assembled line would hold
    // 4199 characters; it keeps the first 4095.
    const std::string input = std::string(4000, 'a') + "\b" + std::string(200, 'b') + "\n";
    std::vector<std::string> lines = linesOf(input);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(4000, 'a'));
    // 3999 characters survive the backspace, which leaves room for 4095 - 3999 = 96 of the 200
    // that follow.
    EXPECT_EQ(lines[1], std::string(3999, 'a') + std::string(96, 'b'));
}

TEST(LineReader, SilentDescriptorTimesOutAndKeepsThePartialLine) {
    Pipe pipe;
    LineReader reader(pipe.readEnd());
    pipe.write("abc");
    auto started = std::chrono::steady_clock::now();
    try {
        reader.readLine(1);
        FAIL() << "no timeout";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cString(), "timeout");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(990));
    // No line end has come yet, so the reader must still hold "abc" and join it with what arrives
    // now.
    pipe.write("def\n");
    const char* line = reader.readLine(1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "abcdef");
}

TEST(LineReader, ReadsNonBlockingDescriptor) {
    Pipe pipe;
    ASSERT_EQ(fcntl(pipe.readEnd(), F_SETFL, O_NONBLOCK), 0);
    LineReader reader(pipe.readEnd());
    pipe.write("x\n");
    pipe.closeWriteEnd();
    const char* line = reader.readLine(0);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "x");
    EXPECT_EQ(reader.readLine(0), nullptr);
}

TEST(LineReader, HasLineTellsWhetherReadLineWouldReadAgain) {
    Pipe pipe;
    LineReader reader(pipe.readEnd());
    EXPECT_FALSE(reader.hasLine());
    // After "a" the reader still holds "b\bc": the backspace completes "b", but "c" has nothing
    // behind it that would end it.
    pipe.write("a\nb\bc");
    ASSERT_STREQ(reader.readLine(0), "a");
    EXPECT_TRUE(reader.hasLine()) << "overwrite point buffered";
    ASSERT_STREQ(reader.readLine(0), "b");
    EXPECT_FALSE(reader.hasLine()) << "only 'c' without a line end";
    pipe.write(letters(5000));
    // The pending "c" takes one place of the 4095, so 4094 letters fit; the rest has no line end.
    ASSERT_STREQ(reader.readLine(0), ("c" + letters(4094)).c_str());
    EXPECT_FALSE(reader.hasLine());
}

}  // namespace
