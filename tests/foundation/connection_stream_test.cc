#include "foundation/connection_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header_tokenizer.h"
#include "stream_fixtures.h"

using lyrtest::Pipe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes 0, 1, ..., 255, 0, 1, ...: every value including 255 occurs.
std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>(i % 256);
    return bytes;
}

// A transport that is no descriptor: it delivers its input in the given
// pieces, one per read (cut further when the reader asks for less), then
// the end.
class PieceTransport final : public Transport {
  public:
    explicit PieceTransport(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
    ssize_t read(void* buffer, size_t length) override {
        if (pieces_.empty()) return 0;
        std::string& piece = pieces_.front();
        const size_t n = std::min(length, piece.size());
        piece.copy(static_cast<char*>(buffer), n);
        piece.erase(0, n);
        if (piece.empty()) pieces_.pop_front();
        reads++;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const void*, size_t length) override { return static_cast<ssize_t>(length); }
    int waitReadable(int) override { return 1; }
    int waitWritable(int) override { return 1; }
    int fd() const override { return -1; }
    int rawFd() const override { return -1; }

    int reads = 0;

  private:
    std::deque<std::string> pieces_;
};

// input cut into pieces of at most n bytes.
std::deque<std::string> piecesOf(const std::string& input, size_t n) {
    std::deque<std::string> pieces;
    for (size_t at = 0; at < input.size(); at += n) pieces.push_back(input.substr(at, n));
    return pieces;
}

// Every readLine result of the stream up to the end of the input: each line
// in brackets, END for the end.
std::string lines(ConnectionStream& in, int size) {
    std::string out;
    std::vector<char> line(static_cast<size_t>(size));
    for (int i = 0; i < 20; i++) {
        const int n = in.readLine(line.data(), size);
        if (n < 0) return out + (n == -1 ? "END" : "?" + std::to_string(n));
        EXPECT_EQ(line[static_cast<size_t>(n)], 0) << "NUL after the line";
        out += "[" + std::string(line.data(), static_cast<size_t>(n)) + "]";
    }
    return out;
}

}  // namespace

TEST(ConnectionStream, HandsOutEveryByteValueThenEndOfInput) {
    Pipe pipe;
    pipe.send(pattern(5000));
    pipe.out.close();
    DescriptorTransport transport(pipe.in.get());
    ConnectionStream in(transport);
    std::string got;
    for (int i = 0; i < 5000; i++) {
        if (i == 4000) {
            EXPECT_EQ(in.peek(), 4000 % 256) << "peek leaves the byte";
        }
        got += static_cast<char>(in.read());
    }
    EXPECT_EQ(got, pattern(5000));
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.peek(), -1) << "the end stays";
}

// Lines end after their line feed or at the limit (size - 1 bytes), also
// across the reads of a small buffer and of a transport that gives little.
TEST(ConnectionStream, LinesEndAtTheirLineFeedOrAtTheLimit) {
    struct Case {
        std::string input;
        std::string lines;
    } cases[] = {
        {"noop\nbogus\n", "[noop\n][bogus\n]END"},
        {"abcdefg\nh\n", "[abcdefg][\n][h\n]END"},  // 7 bytes fill a line of size 8
        {"abcdef\n", "[abcdef\n]END"},
        {"abcdefghijklmnopq\n", "[abcdefg][hijklmn][opq\n]END"},
        {"a\r\nb\rc\n", "[a\r\n][b\rc\n]END"},  // only the line feed ends a line
        {"\n\nlast", "[\n][\n][last]END"},      // the last line may lack its line end
        {"", "END"},
    };
    for (const Case& c : cases) {
        PieceTransport transport(piecesOf(c.input, 3));
        ConnectionStream in(transport, 5);
        EXPECT_EQ(lines(in, 8), c.lines) << c.input;
    }
}

TEST(ConnectionStream, ALineWaitsOnlyUntilItsDeadline) {
    Pipe pipe;
    DescriptorTransport transport(pipe.in.get());
    ConnectionStream in(transport);
    char line[64];

    pipe.send("no");
    auto start = Clock::now();
    EXPECT_EQ(in.readLine(line, sizeof line, start + 200ms), ConnectionStream::kTimedOut);
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 2s);

    // A buffered line is there whatever the deadline; a line that needs
    // input is not, once the deadline has passed.
    pipe.send("a\nb\nc");
    EXPECT_EQ(in.readLine(line, sizeof line, Clock::now() + 5s), 2);
    EXPECT_STREQ(line, "a\n");
    EXPECT_EQ(in.readLine(line, sizeof line, Clock::now() - 1s), 2);
    EXPECT_STREQ(line, "b\n");
    EXPECT_EQ(in.readLine(line, sizeof line, Clock::now() - 1s), ConnectionStream::kTimedOut);

    // Input that arrives in time completes the line; the end of the input
    // is no wait either.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        pipe.send("d\n");
    });
    EXPECT_EQ(in.readLine(line, sizeof line, Clock::now() + 5s), 2);
    late.join();
    EXPECT_STREQ(line, "d\n");
    pipe.out.close();
    start = Clock::now();
    EXPECT_EQ(in.readLine(line, sizeof line, start + 5s), -1);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(ConnectionStream, ReadableWithinSeesBufferedBytesAndTheTransport) {
    Pipe pipe;
    DescriptorTransport transport(pipe.in.get());
    ConnectionStream in(transport);
    EXPECT_FALSE(in.readableWithin(50)) << "silent pipe";
    pipe.send("ab");
    EXPECT_TRUE(in.readableWithin(0));
    EXPECT_EQ(in.read(), 'a');
    EXPECT_TRUE(in.readableWithin(0)) << "one byte still buffered";
    EXPECT_EQ(in.read(), 'b');
    EXPECT_FALSE(in.readableWithin(0));
    pipe.out.close();
    EXPECT_TRUE(in.readableWithin(1000)) << "the end of the input is readable";
    EXPECT_EQ(in.read(), -1);
}

// Exact reads and skips take the buffered bytes first and then the
// transport, past the buffer for large ones, and stop at the end.
TEST(ConnectionStream, ReadAndSkipTakeExactCountsInOrder) {
    struct Case {
        size_t size;
        size_t first;  // bytes taken with read() first
        int64_t skip;  // then skipped
        int64_t skipped;
    } cases[] = {
        {40000, 10, 39980, 39980},   {40000, 20000, 20000, 20000},
        {100, 10, 100000, 90},       {100, 0, 0, 0},
        {50000, 4097, 16384, 16384},
    };
    const std::string input = pattern(50000);
    for (const Case& c : cases) {
        Pipe pipe;
        std::thread sender([&] {
            pipe.send(input.substr(0, c.size));
            pipe.out.close();
        });
        DescriptorTransport transport(pipe.in.get());
        ConnectionStream in(transport);
        EXPECT_EQ(in.peek(), 0) << "one buffer full to start with";
        std::string first(c.first, '\0');
        EXPECT_EQ(in.read(first.data(), c.first), c.first);
        EXPECT_EQ(first, input.substr(0, c.first)) << c.size << " " << c.first;
        EXPECT_EQ(in.skip(c.skip), c.skipped) << c.size << " " << c.skip;
        std::string rest(c.size, '\0');
        rest.resize(in.read(rest.data(), rest.size()));
        sender.join();
        EXPECT_EQ(rest, input.substr(c.first + static_cast<size_t>(c.skipped),
                                     c.size - c.first - static_cast<size_t>(c.skipped)))
            << c.size << " " << c.first << " " << c.skip;
        EXPECT_EQ(in.read(), -1);
    }
}

// The bytes after a command line: what the stream has buffered is taken from
// it, the rest moves by splice from the descriptor, which is offered only
// while nothing is buffered; together they are the data in order.
TEST(ConnectionStream, BufferedThenSplicedBytesAreTheDataInOrder) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Descriptor served(ends[0]);
    Descriptor client(ends[1]);
    const std::string data = pattern(300000);
    std::thread sender([&] {
        const std::string all = "putFile\n" + data;
        for (size_t at = 0; at < all.size();) {
            const ssize_t n = ::write(client.get(), all.data() + at, all.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
        client.close();
    });
    DescriptorTransport transport(served.get());
    ConnectionStream in(transport);
    char line[16];
    ASSERT_EQ(in.readLine(line, sizeof line), 8);
    ASSERT_GT(in.buffered(), 0u) << "the line's read took data with it";
    EXPECT_EQ(in.spliceFd(), -1) << "bytes are buffered";
    std::string got(in.buffered(), '\0');
    EXPECT_EQ(in.takeBuffered(got.data(), got.size() + 100), got.size());
    ASSERT_EQ(in.spliceFd(), served.get());

    Pipe pipe;
    while (got.size() < data.size()) {
        const ssize_t n = ::splice(in.spliceFd(), nullptr, pipe.out.get(), nullptr,
                                   std::min<size_t>(65536, data.size() - got.size()), 0);
        ASSERT_GT(n, 0);
        std::string piece(static_cast<size_t>(n), '\0');
        ASSERT_EQ(::read(pipe.in.get(), piece.data(), piece.size()), n);
        got += piece;
    }
    sender.join();
    EXPECT_TRUE(got == data) << "the data differ";
    EXPECT_EQ(in.read(), -1);

    PieceTransport notPlain({"x"});
    ConnectionStream other(notPlain);
    EXPECT_EQ(other.spliceFd(), -1) << "a transport that is no plain descriptor";
}

// The page server reads only the method word of a "LyrP" request; the same
// stream goes on to the command loop with everything else the client sent,
// however much of it is buffered: nothing is copied out or left behind.
TEST(ConnectionStream, EverythingAfterTheMethodWordStaysForTheNextReader) {
    const std::string data = pattern(100000);
    const std::string input = "LyrP\r\nputFile\n" + data + "noop\n";
    for (size_t piece : {size_t{7}, size_t{3000}, input.size()}) {
        PieceTransport transport(piecesOf(input, piece));
        ConnectionStream in(transport);
        HeaderTokenizer tokens(in);
        ASSERT_EQ(tokens.nextToken(), HeaderTokenizer::kWord);
        EXPECT_EQ(tokens.getWord().view(), "LyrP");
        EXPECT_EQ(in.peek(), '\r');

        char line[64];
        EXPECT_EQ(in.readLine(line, sizeof line), 2) << piece;
        EXPECT_EQ(in.readLine(line, sizeof line), 8) << piece;
        EXPECT_STREQ(line, "putFile\n");
        std::string upload(data.size(), '\0');
        EXPECT_EQ(in.read(upload.data(), upload.size()), data.size()) << piece;
        EXPECT_TRUE(upload == data) << piece;
        EXPECT_EQ(in.readLine(line, sizeof line), 5) << piece;
        EXPECT_STREQ(line, "noop\n");
        EXPECT_EQ(in.readLine(line, sizeof line), -1) << piece;
    }
}

namespace {

// The tokens of input as text: W[word] for a word, EOL, END; the sequence
// stops after END.
std::string tokens(const std::string& input) {
    Pipe pipe;
    pipe.send(input);
    pipe.out.close();
    DescriptorTransport transport(pipe.in.get());
    ConnectionStream in(transport);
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
