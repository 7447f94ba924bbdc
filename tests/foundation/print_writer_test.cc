#include "foundation/print_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/exception.h"
#include "stream_fixtures.h"

using lyrtest::CapturedLog;
using lyrtest::Loopback;
using lyrtest::Pipe;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readAll(int fd) {
    std::string all;
    char piece[4096];
    ssize_t n;
    while ((n = ::read(fd, piece, sizeof piece)) > 0) all.append(piece, static_cast<size_t>(n));
    return all;
}

}  // namespace

TEST(PrintWriter, WritesEveryFormAndLeavesTheCallersDescriptorOpen) {
    Pipe pipe;
    {
        auto first = std::make_unique<PrintWriter>(pipe.out.get());
        first->print("C ");
        first->print(String("caf\xc3\xa9 \xff "));
        StringBuffer buffer("buffer ");
        first->print(buffer);
        first->write("0123456789", 3, 4);
        PrintWriter second(std::move(first));  // takes the descriptor over
        second.print(" taken over");
        second.flush();
    }
    ASSERT_EQ(::write(pipe.out.get(), "!", 1), 1) << "the caller's descriptor is still open";
    pipe.out.close();
    EXPECT_EQ(readAll(pipe.in.get()), "C caf\xc3\xa9 \xff buffer 3456 taken over!");
}

TEST(PrintWriter, DupFailure) {
    try {
        PrintWriter writer(-1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().view(), "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
    }
}

// A socket that fills up is waited for and written on until all of a large
// text has gone, every byte in order.
TEST(PrintWriter, ASlowReaderGetsAllOfALargeText) {
    Loopback link;
    std::string data(8 << 20, ' ');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        char piece[65536];
        ssize_t n;
        while ((n = ::read(link.peer.get(), piece, sizeof piece)) > 0) {
            received.append(piece, static_cast<size_t>(n));
            if (received.size() < (1 << 20)) std::this_thread::sleep_for(1ms);
        }
    });
    {
        PrintWriter writer(link.socket->getFd());
        writer.write(data.data(), 0, static_cast<int32_t>(data.size()));
    }
    ::shutdown(link.socket->getFd(), SHUT_WR);
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

// A peer that stops reading: once its buffers are full, write() gives up
// with "timeout" after the limit instead of blocking, for a socket and a pipe
// alike, and even when one call hands over far more than fits. The limit is
// paid once: later writes return at once.
TEST(PrintWriter, TimeoutWhenThePeerStopsReading) {
    Loopback link;
    Pipe pipe;
    struct Case {
        const char* name;
        int fd;
    } cases[] = {{"socket", link.socket->getFd()}, {"pipe", pipe.out.get()}};
    const std::string data(32 << 20, 'x');
    for (const Case& c : cases) {
        PrintWriter writer(c.fd, 300ms);
        Clock::time_point start = Clock::now();
        std::string message = "(no exception)";
        try {
            writer.print(data.c_str());
        } catch (const Exception& e) {
            message = std::string(e.getMessage().view());
        }
        EXPECT_EQ(message, "timeout") << c.name;
        EXPECT_GE(Clock::now() - start, 300ms) << c.name;
        start = Clock::now();
        EXPECT_NO_THROW(writer.print("later line\n")) << c.name;
        EXPECT_LT(Clock::now() - start, 150ms) << c.name;
    }
    link.socket->setLinger(true, 0);  // drop the unsent data at the close
}

// A writer over a transport writes through it, waits only while it has no
// room, and gives up after the limit when the room never comes.
TEST(PrintWriter, WritesThroughATransportAndWaitsOnlyForRoom) {
    struct Trickle final : Transport {
        std::string taken;
        int calls = 0;
        int waits = 0;
        bool full = false;
        ssize_t read(void*, size_t) override { return 0; }
        ssize_t write(const void* buffer, size_t length) override {
            if (full || ++calls % 2 == 0) {
                errno = EAGAIN;
                return -1;
            }
            const size_t n = std::min<size_t>(length, 3);
            taken.append(static_cast<const char*>(buffer), n);
            return static_cast<ssize_t>(n);
        }
        int waitReadable(int) override { return 0; }
        int waitWritable(int) override { return full ? 0 : ++waits; }
        int fd() const override { return -1; }
        int rawFd() const override { return -1; }
    } transport;
    PrintWriter writer(transport, 100ms);
    writer.print("OK connected\n");
    EXPECT_EQ(transport.taken, "OK connected\n");
    EXPECT_EQ(transport.waits, 4);  // once after each refused write

    transport.full = true;
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(writer.print("more\n"), Exception);
    EXPECT_GE(Clock::now() - start, 100ms);
}

// Failed writes end the operation quietly: no exception, no SIGPIPE, a debug
// line under "PrintWriter::write".
TEST(PrintWriter, FailedWritesEndQuietlyWithDebugLines) {
    CapturedLog log("PrintWriter::write");
    Loopback link;
    link.closePeer();
    PrintWriter writer(link.socket->getFd());
    writer.print("x");  // the closed peer answers with a reset
    pollfd p = {writer.getFd(), 0, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_NO_THROW(writer.print("y"));
    EXPECT_THAT(log.text(), HasSubstr(" L* write: errno = 32 <Broken pipe>\n"));

    writer.close();
    EXPECT_NO_THROW(writer.print("z"));
    EXPECT_THAT(log.text(), HasSubstr(" L* write: errno = 9 <Bad file descriptor>\n"));
}
