// The server over IPv6: both ports take IPv6 and IPv4 clients, an IPv6
// client's address shows where the server names its clients, and
// listenAddress keeps the server on one address.
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "integration/server_fixture.h"
#include "support/loopback.h"

namespace lyrtest {
namespace {

class IPv6 : public RunningServer {
  protected:
    void SetUp() override {
        if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    }
    std::unique_ptr<LineClient> connect6() {
        auto client = std::make_unique<LineClient>(instance->port(), true, 0, true);
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->readReply().back(), "OK connected");
        return client;
    }
};

TEST_F(IPv6, AClientOverIPv6BurnsAndIsNamedByItsAddress) {
    const int statusPort = TestInstance::freePort();
    startServer({{"statusPortNo", std::to_string(statusPort)}, {"ejectOnReservation", "off"}});
    {
        auto client = connect6();
        EXPECT_EQ(client->final("user 4711 joe"), "OK ");
        EXPECT_EQ(client->final("newSession"), "OK ");
        client->send("putFile hello.txt 6 644 1000000000\nhello\n");
        ASSERT_EQ(client->readReply().back(), "OK file stored");
        client->sendLine("burnSession");
        EXPECT_EQ(client->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");
        EXPECT_EQ(client->final("quit"), "OK ");
    }
    EXPECT_TRUE(instance->waitForLog("peerName <::1> port = ")) << instance->log();

    // The burn is in the sessions record, and the recent sessions of the
    // status page and of the JSON status name the client by its address.
    std::string sessions;
    for (int i = 0; i < 300 && sessions.find('\n') == std::string::npos; i++) {
        sessions = TempDir::read(instance->logDir() + "/sessions");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::regex_search(sessions, std::regex(" unknown-4711-joe .* S OK\n"))) << sessions;
    const std::string page = httpExchange(instance->port(), "GET /status.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(page.find(">joe@::1<"), std::string::npos) << page;
    const std::string json = httpExchange(instance->port(), "GET /status.json HTTP/1.0\r\n\r\n");
    EXPECT_NE(json.find("\"client\":\"joe@::1\""), std::string::npos) << json;

    // The status port answers over IPv6 with a location on the address the
    // request came to.
    Descriptor status = connectLoopback6(statusPort);
    ASSERT_TRUE(status.valid());
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(status.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[1024];
    for (ssize_t n; (n = ::recv(status.get(), chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    EXPECT_NE(answer.find("Location: http://[::1]:" + std::to_string(instance->port())),
              std::string::npos)
        << answer;
    // An IPv4 client of the same ports still reads as plain IPv4.
    auto v4 = connect();
    EXPECT_EQ(v4->final("quit"), "OK ");
    EXPECT_TRUE(instance->waitForLog("peerName <127.0.0.1> port = ")) << instance->log();
}

TEST_F(IPv6, ListenAddressKeepsTheServerOnOneAddress) {
    const int statusPort = TestInstance::freePort();
    startServer({{"listenAddress", "127.0.0.1"}, {"statusPortNo", std::to_string(statusPort)}});
    EXPECT_FALSE(connectLoopback6(instance->port()).valid());
    auto client = connect();
    EXPECT_EQ(client->final("quit"), "OK ");
    // The status port opens in a thread of its own: once it takes IPv4
    // clients, IPv6 ones are refused.
    bool open = false;
    for (int i = 0; i < 500 && !open; i++) {
        open = connectLoopback(statusPort).valid();
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(open);
    EXPECT_FALSE(connectLoopback6(statusPort).valid());
}

}  // namespace
}  // namespace lyrtest
