// The browser client's WebSocket on the main port: the handshake and its
// refusals, the frames a client may and may not send, and a WebSocket
// client served like a TCP client, down to its limits and its end.
#include <filesystem>
#include <thread>

#include "integration/server_fixture.h"
#include "support/websocket_client.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Opcodes of the frame header's low four bits. Those from 8 up are control frames, which may not
// be fragmented and carry at most 125 bytes; the faulty frames below break both rules.
constexpr unsigned kText = 1;
constexpr unsigned kBinary = 2;
constexpr unsigned kContinuation = 0;
constexpr unsigned kClose = 8;
constexpr unsigned kPing = 9;

class WebSocket : public RunningServer {
  protected:
    // A WebSocket client past its greeting.
    std::unique_ptr<WebSocketClient> connectWebSocket() {
        // The checks here are EXPECT, since gtest's ASSERT needs a function that returns void.
        // After a failure the client is still returned, and the calling test goes on with it.
        auto client = std::make_unique<WebSocketClient>(instance->port());
        EXPECT_EQ(client->status(), 101) << client->answer();
        EXPECT_EQ(client->readReply().back(), "OK connected");
        return client;
    }
    // Polls every 10 ms until the spool directory is empty, as the server clears a dropped session
    // some time after the connection ends. False means that the scaled 30 s ran out.
    bool spoolEmpty() const {
        const auto deadline = std::chrono::steady_clock::now() + scaledWait(seconds(30));
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::is_empty(instance->spoolDir())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(WebSocket, AcceptedHandshakeGivesTheGreetingAndCommandsAsTextMessages) {
    startServer();
    WebSocketClient client(instance->port());
    ASSERT_EQ(client.status(), 101) << client.answer();
    // The key is the example of the protocol's definition.
    EXPECT_NE(client.answer().find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos)
        << client.answer();
    Lines greeting = client.readReply();
    EXPECT_EQ(greeting.front(), "INFO Lyrserver 2.4.2");
    EXPECT_EQ(greeting.back(), "OK connected");
    EXPECT_EQ(client.command("noop"), Lines{"OK "});
    // A line in two messages and a message with two lines are read as lines.
    client.sendFrame(kText, "no");
    // The first message ends without a newline, so "no" has to be kept until "op" completes it.
    // Together they give "noop\nnoop\n", hence two replies, and it makes no difference that one
    // half came as text and the other as binary.
    client.sendFrame(kBinary, "op\nnoop\n");
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    // Replies come as text frames even after binary input.
    for (unsigned opcode : client.dataOpcodes()) EXPECT_EQ(opcode, kText);
    // The order matters: the reply to quit is read first, then the close frame, then the end of
    // the connection.
    EXPECT_EQ(client.command("quit"), Lines{"OK "});
    EXPECT_EQ(client.readLine(), "<close 1000>");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(WebSocket, HandshakesThatAreWrongAreRefused) {
    startServer({{"webSocketOrigins", "http://desk.example:8080, https://other.example"}});
    const int port = instance->port();
    struct Case {
        const char* what;
        WebSocketClient::Headers changes;
        std::string path;
        int status;
    };
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    // The second case lets Host and Origin agree and still expects 403: a matching Host header
    // does not make an origin the server's own. The accepted cases show that a listed host is
    // compared without regard to case, and that a path below the client folder need not end in ws.
    const Case cases[] = {
        {"a foreign origin", {{"Origin", "http://evil.example"}}, "/Lyradesk/ws", 403},
        {"the Host header's name as origin",
         {{"Host", "evil.example:" + std::to_string(port)},
          {"Origin", "http://evil.example:" + std::to_string(port)}},
         "/Lyradesk/ws",
         403},
        {"another port", {{"Origin", "http://127.0.0.1:1"}}, "/Lyradesk/ws", 403},
        {"no origin", {{"Origin", ""}}, "/Lyradesk/ws", 403},
        {"no key", {{"Sec-WebSocket-Key", ""}}, "/Lyradesk/ws", 400},
        {"a key of 15 bytes", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ="}}, "/Lyradesk/ws",
         400},
        {"no Connection: Upgrade", {{"Connection", "keep-alive"}}, "/Lyradesk/ws", 400},
        {"version 8", {{"Sec-WebSocket-Version", "8"}}, "/Lyradesk/ws", 426},
        {"a path outside the client folder", {}, "/status.html", 404},
        {"an allowed origin", {{"Origin", "http://DESK.example:8080"}}, "/Lyradesk/ws", 101},
        {"the own origin by name", {{"Origin", "http://localhost:" + std::to_string(port)}},
         "/Lyradesk/ws", 101},
        {"the own origin", {{"Origin", own}}, "/Lyradesk/x/y", 101},
    };
    for (const Case& c : cases) {
        WebSocketClient client(port, c.changes, c.path);
        EXPECT_EQ(client.status(), c.status) << c.what << "\n" << client.answer();
        // A refusal for the version has to name the version that the server speaks.
        if (c.status == 426) {
            EXPECT_NE(client.answer().find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
        }
        if (c.status == 101)
            EXPECT_EQ(client.readReply().back(), "OK connected") << c.what;
        else
            EXPECT_TRUE(client.closedByServer()) << c.what;
    }
    // An HTTP/1.0 upgrade is no WebSocket.
    std::string request = WebSocketClient::handshake(port);
    // Both version strings have 8 characters, and the rest of the request stays as it was, so the
    // 400 can only come from the version.
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    EXPECT_EQ(WebSocketClient(port, request).status(), 400);
}

TEST_F(WebSocket, FaultyFramesCloseTheConnectionWithTheirCode) {
    startServer();
    struct Case {
        const char* what;
        std::string frames;
        const char* close;
    };
    // Built by hand, as only the header claims the size and no payload follows: the server has to
    // refuse on the announced length, without waiting for the data.
    std::string overLimit = WebSocketClient::frame(kBinary, "");
    overLimit[1] = static_cast<char>(0x80 | 127);  // a length of 16 MiB and one byte
    // Length 127 in the second byte announces an 8-byte length, highest byte first: 0x01000001 is
    // 16777217. The count of 8 is needed because the literal starts with a zero byte, where a
    // plain C string would end.
    overLimit.insert(2, std::string("\0\0\0\0\x01\0\0\x01", 8));
    // Byte 0xC1 is the final bit 0x80, the reserved bit 0x40 and opcode 1. In the bad text, 0xC3
    // opens a two-byte character that 0x28 cannot continue. The close codes are big-endian: 0x03ED
    // is 1005, which no endpoint may send, and 0x0FA0 is 4000, which comes back as it was sent.
    // That literal is split because the b of "bye" would otherwise be read as a hex digit.
    const Case cases[] = {
        {"an unmasked frame", WebSocketClient::frame(kText, "noop\n", true, false), "<close 1002>"},
        {"a message over the limit in fragments",
         WebSocketClient::frame(kBinary, std::string(1 << 20, 'x'), false) + [] {
             // The first fragment and these 15 make exactly 16 MiB, and the last adds one byte. No
             // fragment is too long by itself, so the limit has to hold for their sum.
             std::string more;
             for (int i = 1; i < 16; i++)
                 more += WebSocketClient::frame(kContinuation, std::string(1 << 20, 'x'), false);
             return more + WebSocketClient::frame(kContinuation, "x");
         }(),
         "<close 1009>"},
        {"a frame over the limit", overLimit, "<close 1009>"},
        {"a continuation without a message", WebSocketClient::frame(kContinuation, "noop\n"),
         "<close 1002>"},
        {"a new message inside a fragmented one",
         WebSocketClient::frame(kText, "no", false) + WebSocketClient::frame(kText, "op\n"),
         "<close 1002>"},
        {"a fragmented ping", WebSocketClient::frame(kPing, "a", false), "<close 1002>"},
        {"a ping of 126 bytes", WebSocketClient::frame(kPing, std::string(126, 'p')),
         "<close 1002>"},
        {"a reserved opcode", WebSocketClient::frame(3, "noop\n"), "<close 1002>"},
        {"reserved bits", std::string(1, '\xC1') + WebSocketClient::frame(kText, "x").substr(1),
         "<close 1002>"},
        {"text that is not UTF-8", WebSocketClient::frame(kText, "noop \xC3\x28\n"),
         "<close 1007>"},
        {"a close with a code that may not be sent", WebSocketClient::frame(kClose, "\x03\xED"),
         "<close 1002>"},
        {"the client's close", WebSocketClient::frame(kClose, "\x0F\xA0" "bye"), "<close 4000>"},
    };
    for (const Case& c : cases) {
        // Each case ends its connection, so each needs a new one.
        auto client = connectWebSocket();
        client->sendRaw(c.frames);
        // What came before the fault was input like any other.
        std::string line;
        // Reads past replies up to the first line that starts with '<', the form in which the
        // client reports a close. An empty line is passed over too, since line[0] is then the
        // terminating zero.
        do line = client->readLine();
        while (line[0] != '<');
        EXPECT_EQ(line, c.close) << c.what;
        EXPECT_TRUE(client->closedByServer()) << c.what;
    }
    // Each was a connection that ended; the server serves on.
    EXPECT_EQ(connect()->final("noop"), "OK ");
}

TEST_F(WebSocket, PingsAreAnsweredAndAFragmentedMessageIsOneLine) {
    startServer();
    auto client = connectWebSocket();
    client->sendFrame(kPing, "are you there");
    client->sendFrame(kText, "no", false);
    client->sendFrame(kPing, "");  // between the fragments
    client->sendFrame(kContinuation, "o", false);
    client->sendFrame(kContinuation, "p\n");
    EXPECT_EQ(client->readReply(), Lines{"OK "});
    // Each pong carries its ping's payload, in the order sent, the empty one included.
    EXPECT_EQ(client->pongs(), (std::vector<std::string>{"are you there", ""}));
}

TEST_F(WebSocket, APingIsNoInputThatCancelsAWait) {
    // The session slot is taken: a second client's newSession waits, and
    // only a line of its own cancels the wait.
    startServer({{"maxOpenSessions", "1"}});
    auto first = connect();
    ASSERT_EQ(first->final("newSession"), "OK ");
    auto client = connectWebSocket();
    client->sendLine("newSession");
    // Reading the rank hint first makes sure that newSession is already waiting when the ping goes
    // out.
    EXPECT_EQ(client->readLine().rfind("HINT rank", 0), 0u);
    client->sendFrame(kPing, "1");
    // Leaves the server time to read the ping while the slot is still taken; freed at once, the
    // slot could end the wait before the ping was seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(first->final("closeSession"), "OK ");
    Lines reply = client->readReply();
    EXPECT_EQ(reply.back(), "OK ") << testing::PrintToString(reply);
    EXPECT_EQ(client->pongs(), std::vector<std::string>{"1"});
}

TEST_F(WebSocket, ACloseInAnUploadLeavesTheSessionAsADroppedTCPClientDoes) {
    startServer();
    for (bool webSocket : {false, true}) {
        std::unique_ptr<LineClient> tcp;
        std::unique_ptr<WebSocketClient> ws;
        if (webSocket) {
            ws = connectWebSocket();
            ASSERT_EQ(ws->final("newSession"), "OK ");
            // Announces 100000 bytes, of which only 30000 follow, so the connection ends in the
            // middle of the file.
            ws->sendLine("putFile big 100000 644 1000000000");
            ws->sendFrame(kBinary, std::string(30000, 'b'));
            // The two bytes are 1000, the code of a normal close, and the server answers with the
            // same code.
            ws->sendFrame(kClose, "\x03\xE8");
            EXPECT_EQ(ws->readLine(), "<close 1000>");
            EXPECT_TRUE(ws->closedByServer());
        } else {
            tcp = connect();
            ASSERT_EQ(tcp->final("newSession"), "OK ");
            tcp->send("putFile big 100000 644 1000000000\n" + std::string(30000, 'b'));
            tcp->close();
        }
        // Checked in each round, so the second client starts from an empty spool and cannot be
        // blamed for what the first left.
        EXPECT_TRUE(spoolEmpty()) << "the temporary session stays, webSocket " << webSocket;
    }
    // Both ended their upload the same way.
    const std::string log = instance->output();
    size_t count = 0;
    // Searching on from at + 1 finds the next occurrence instead of the same one again. Two are
    // expected, one for each kind of client.
    for (size_t at = log.find("unexpected end of inStream"); at != std::string::npos;
         at = log.find("unexpected end of inStream", at + 1))
        count++;
    EXPECT_EQ(count, 2u) << log;
}

TEST_F(WebSocket, ConnectionsCountAgainstOneLimitWithTCPClients) {
    startServer({{"maxOpenConnections", "2"}});
    auto tcp = connect();
    auto ws = connectWebSocket();
    // With one TCP and one WebSocket client the limit of 2 is reached. The handshake still
    // succeeds with 101; the refusal follows as an ERR line and a normal close, so that a
    // WebSocket client can read the same text as a TCP client.
    WebSocketClient third(instance->port());
    ASSERT_EQ(third.status(), 101);
    EXPECT_EQ(third.readReply().back(), "ERR 2 users (the maximum) are already connected");
    EXPECT_EQ(third.readLine(), "<close 1000>");
    LineClient fourth(instance->port());
    EXPECT_EQ(fourth.readReply().back(), "ERR 2 users (the maximum) are already connected");

    EXPECT_EQ(ws->final("quit"), "OK ");
    // The end of the connection is awaited before the next client tries for the place that quit
    // gave up.
    EXPECT_TRUE(ws->closedByServer());
    EXPECT_EQ(connect()->final("noop"), "OK ");
}

}  // namespace
}  // namespace lyrtest
