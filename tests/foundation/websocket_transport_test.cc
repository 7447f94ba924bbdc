// A WebSocket connection's transport over a socket pair: the frames a client
// sent with its handshake come first, control frames are answered without
// counting as input, and replies that do not fit at once leave whole and in
// order once the client reads again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/connection_stream.h"
#include "foundation/descriptor.h"
#include "foundation/print_writer.h"
#include "foundation/transport.h"
#include "foundation/websocket_transport.h"
#include "support/websocket_client.h"

namespace {

using lyrtest::WebSocketClient;

struct SocketPair {
    Descriptor server;
    Descriptor client;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        server = Descriptor(fds[0]);
        client = Descriptor(fds[1]);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(client.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the server sent within ms.
    std::string received(int ms = 200) const {
        std::string out;
        char piece[65536];
        pollfd entry{client.get(), POLLIN, 0};
        while (::poll(&entry, 1, ms) > 0) {
            const ssize_t n = ::read(client.get(), piece, sizeof piece);
            if (n <= 0) break;
            out.append(piece, static_cast<size_t>(n));
        }
        return out;
    }
};

// The server's frames in bytes: opcode and payload each.
std::vector<std::pair<unsigned, std::string>> frames(std::string bytes) {
    std::vector<std::pair<unsigned, std::string>> out;
    while (bytes.size() >= 2) {
        size_t header = 2;
        uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            length = 0;
            for (size_t i = 2; i < header; i++) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
        }
        if (bytes.size() < header + length) break;
        out.emplace_back(static_cast<unsigned char>(bytes[0]) & 0x0F, bytes.substr(header, length));
        bytes.erase(0, header + length);
    }
    return out;
}

TEST(WebSocketTransport, FramesSentWithTheHandshakeAreReadFirstAndPingsAreNoInput) {
    SocketPair pair;
    DescriptorTransport wire(pair.server.get());
    ConnectionStream socketStream(wire);
    // The header and the first frames arrive together: the stream buffers all.
    pair.send("GET /ws HTTP/1.1\r\n\r\n" + WebSocketClient::frame(1, "noop\n") +
              WebSocketClient::frame(9, "p1") + WebSocketClient::frame(2, std::string("\0\xFF", 2)));
    char header[64];
    ASSERT_GT(socketStream.readLine(header, sizeof header), 0);
    socketStream.readLine(header, sizeof header);
    ASSERT_GT(socketStream.buffered(), 0u);

    WebSocketTransport transport(socketStream);
    ConnectionStream in(transport);
    char line[64];
    ASSERT_EQ(in.readLine(line, sizeof line), 5);
    EXPECT_STREQ(line, "noop\n");
    char two[2];
    ASSERT_EQ(in.read(two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), std::string("\0\xFF", 2));

    // A ping alone wakes the wait but is no input; its pong goes out.
    pair.send(WebSocketClient::frame(9, "p2"));
    EXPECT_FALSE(in.readableWithin(200));
    const auto answers = frames(pair.received());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::make_pair(10u, std::string("p1")));
    EXPECT_EQ(answers[1], std::make_pair(10u, std::string("p2")));

    // The client's close ends the input and is answered with its code.
    pair.send(WebSocketClient::frame(8, "\x0F\xA1"));
    EXPECT_TRUE(in.readableWithin(200));
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(frames(pair.received()), (std::vector<std::pair<unsigned, std::string>>{{8u, "\x0F\xA1"}}));
}

TEST(WebSocketTransport, RepliesThatWaitForRoomLeaveWholeAndInOrder) {
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    DescriptorTransport wire(pair.server.get());
    ConnectionStream socketStream(wire);
    std::string sent;
    {
        WebSocketTransport transport(socketStream);
        PrintWriter writer(transport);
        // Larger than a frame, than the socket's buffer, and lines that are
        // not UTF-8 (Latin-1), which go as binary frames.
        std::thread reader;
        const std::string big(WebSocketTransport::kMaxFrame + 1000, 'u');
        const std::string latin = "INFO K\xF6ln\n";
        std::string received;
        reader = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            received = pair.received(500);
        });
        for (const std::string* text : {&latin, &big, &latin}) {
            writer.write(text->data(), 0, static_cast<int32_t>(text->size()));
            sent += *text;
        }
        // The wait for the next line sends what is still pending.
        ConnectionStream in(transport);
        EXPECT_FALSE(in.readableWithin(700));
        reader.join();
        std::string payload;
        std::vector<unsigned> opcodes;
        for (const auto& [opcode, bytes] : frames(received)) {
            opcodes.push_back(opcode);
            payload += bytes;
        }
        EXPECT_EQ(payload, sent);
        EXPECT_EQ(opcodes, (std::vector<unsigned>{2, 1, 1, 2}));
    }
    // Ending the transport sends its close frame.
    EXPECT_EQ(frames(pair.received()), (std::vector<std::pair<unsigned, std::string>>{{8u, "\x03\xE8"}}));
}

}  // namespace
