/*
 * Runs the client socket, the listening socket and the address formatter against real kernel
 * sockets, mostly over loopback, and checks peer names, error texts, timing and what each end
 * receives. A test usually lets the kernel pick a port, connects first and accepts afterwards,
 * which works in one thread because the kernel completes the connection in the listen queue.
 * Destroying a Socket drains its peer, so tests end the peer's sending side, or close the peer,
 * before the Socket goes away. Error tests turn a thrown Exception into its text and compare that.
 */
#include "foundation/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/exception.h"
#include "foundation/header_tokenizer.h"
#include "foundation/print_writer.h"
#include "foundation/server_socket.h"
#include "stream_fixtures.h"

using lyrtest::boundPort;
using lyrtest::boundSocket;
using lyrtest::connectLoopback;
using lyrtest::connectLoopback6;
using lyrtest::haveIPv6Loopback;
using lyrtest::CapturedLog;
using lyrtest::Loopback;
using lyrtest::Pipe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Only Exception is caught; another type escapes to the test framework. When nothing is thrown the
// fixed text at the end is returned, so a missing failure shows up as a readable mismatch.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return std::string(e.getMessage().view());
    }
    return "(no exception)";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Closes two ends of one connection in one thread: the client stops sending
// first so that neither graceful close waits for the other.
void closeBoth(Socket& client, std::unique_ptr<Socket> served) {
    ::shutdown(client.getFd(), SHUT_WR);
    // The client's end of data is already on its way, so this drain finds it and returns. The
    // client's own descriptor stays open until the caller's object is destroyed.
    served.reset();
}

}  // namespace

TEST(Socket, ClientConnectsAndServerSeesItsNumericAddress) {
    // Port 0 makes the kernel choose a free port, which boundPort() then reads back for the
    // client.
    ServerSocket listener(0, 1, 0ms);
    Socket client("127.0.0.1", boundPort(listener.getFd()));
    std::unique_ptr<Socket> served = listener.accept();
    EXPECT_EQ(served->getPeerName().view(), "127.0.0.1");
    EXPECT_EQ(::send(client.getFd(), "hi", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(served->getStream().read(), 'h');
    EXPECT_EQ(served->getStream().read(), 'i');
    closeBoth(client, std::move(served));
}

TEST(Socket, ClientConstructorFailures) {
    // Bound but not listening: the port is reserved, so no other program can listen there, and a
    // connect to it is refused. The descriptor has to outlive the loop below.
    Descriptor notListening = boundSocket(false);
    struct Case {
        const char* host;
        int port;
        const char* message;
    } cases[] = {
        {"a..b", 80, "Socket: hostinfo == NULL"},
        {"127.0.0.1", boundPort(notListening.get()), "Socket: cannot connect"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { Socket s(c.host, c.port); }), c.message)
            << c.host << ":" << c.port;
}

TEST(Socket, PeerNameOfAnIPv6Peer) {
    Descriptor listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // The bind used port 0; this fills in the port the kernel chose, which the connect below
    // needs.
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    Descriptor client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    Socket served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(served.getPeerName().view(), "::1");
    // Locals are destroyed in reverse order, so served would go first and drain a client that is
    // still open. Closing the client here avoids that wait.
    client.close();
}

TEST(Socket, PeerNameStaysUnknownWithoutAnInternetPeer) {
    int fds[2];
    // A Unix-domain pair is connected but its peer has no IP address, which leaves the name at its
    // default.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Descriptor other(fds[1]);
    Socket local(fds[0]);
    EXPECT_EQ(local.getPeerName().view(), "unknown");
    other.close();
}

TEST(Socket, Options) {
    Loopback link;
    link.socket->setKeepAlive(true);
    link.socket->setLinger(true, 7);
    int keepAlive = 0;
    linger lingerValue{};
    socklen_t length = sizeof keepAlive;
    getsockopt(link.socket->getFd(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length);
    // getsockopt() takes the buffer size in this variable and overwrites it with the size it
    // stored, so it is set anew for the larger struct.
    length = sizeof lingerValue;
    getsockopt(link.socket->getFd(), SOL_SOCKET, SO_LINGER, &lingerValue, &length);
    EXPECT_EQ(keepAlive, 1);
    EXPECT_EQ(lingerValue.l_onoff, 1);
    EXPECT_EQ(lingerValue.l_linger, 7);
    link.socket->setLinger(false, 0);  // back to an ordinary close for the fixture

    Pipe pipe;
    pipe.out.close();
    // A pipe end is an open descriptor but no socket, so setsockopt() fails with ENOTSOCK instead
    // of EBADF. release() hands the descriptor over, so that it has one owner.
    Socket notASocket(pipe.in.release());
    EXPECT_EQ(messageOf([&] { notASocket.setKeepAlive(true); }),
              "setsockopt SO_KEEPALIVE: Socket operation on non-socket");
    EXPECT_EQ(messageOf([&] { notASocket.setLinger(true, 1); }),
              "setsockopt SO_LINGER: Socket operation on non-socket");
}

TEST(Socket, PeerThatClosesAtOnce) {
    Loopback link;
    link.closePeer();
    ConnectionStream& in = link.socket->getStream();
    // The end of the data counts as readable: the wait succeeds although no byte will come.
    EXPECT_TRUE(in.readableWithin(1000));
    HeaderTokenizer tokenizer(in);
    EXPECT_EQ(tokenizer.nextToken(), HeaderTokenizer::kEndOfStream);
    EXPECT_EQ(in.read(), -1);
    Clock::time_point start = Clock::now();
    link.socket.reset();
    EXPECT_LT(secondsSince(start), 1.0) << "nothing to drain";
}

// The peer must receive the whole answer and then the end of the data, not a
// reset, although it sent bytes that the server never read; the server keeps
// draining until the peer closes.
TEST(Socket, GracefulCloseDeliversEverythingAndDrainsThePeer) {
    Loopback link;
    const std::string unread(2000, 'u');
    // These bytes stay unread on the server. Closing a TCP socket with unread input sends a reset,
    // which could cost the client part of the answer.
    ASSERT_EQ(::send(link.peer.get(), unread.data(), unread.size(), MSG_NOSIGNAL), 2000);
    const std::string answer(200000, 'a');
    std::atomic<bool> closed{false};
    // The server needs its own thread: the answer may exceed what the socket buffers hold, and its
    // close waits for the peer, which this thread plays.
    std::thread server([&] {
        PrintWriter writer(link.socket->getFd());
        writer.print(answer.c_str());
        writer.close();
        link.socket.reset();
        closed = true;
    });

    Clock::time_point start = Clock::now();
    size_t received = 0;
    char piece[65536];
    for (;;) {
        ssize_t n = ::recv(link.peer.get(), piece, sizeof piece, 0);
        // A reset would show here as -1 with ECONNRESET.
        ASSERT_GE(n, 0) << "recv: " << errorText(errno);
        if (n == 0) break;
        received += static_cast<size_t>(n);
    }
    EXPECT_EQ(received, answer.size());
    // The flag is set only after the Socket's destructor has returned. The end of data has arrived
    // here while the flag is still false, so the server has ended its sending side and is still
    // draining.
    EXPECT_FALSE(closed) << "the server drains while the peer is open";
    EXPECT_EQ(::send(link.peer.get(), "late", 4, MSG_NOSIGNAL), 4);
    link.closePeer();
    server.join();
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(ServerSocket, BusyPortThatFreesIsBoundOnTheFourthAttempt) {
    CapturedLog log;
    Descriptor holder = boundSocket(true);
    const int port = boundPort(holder.get());
    Clock::time_point start = Clock::now();
    std::thread freeing([&] {
        // Attempts fall at about 0, 1000, 2000 and 3000 ms. Freeing the port at 2500 ms makes the
        // fourth the first that can succeed.
        std::this_thread::sleep_until(start + 2500ms);  // between the 3rd and the 4th attempt
        holder.close();
    });
    std::unique_ptr<ServerSocket> listener;
    EXPECT_NO_THROW(listener = std::make_unique<ServerSocket>(port, 4, 1000ms));
    const double elapsed = secondsSince(start);
    freeing.join();
    EXPECT_GE(elapsed, 2.9);
    // A further pause after the successful attempt would bring the total to about 4 s and fail
    // here.
    EXPECT_LT(elapsed, 3.9);
    EXPECT_THAT(log.text(), ::testing::HasSubstr(" L1 SO_REUSEADDR activated\n"));
    // The wait is told once, with the port and the reason.
    EXPECT_THAT(log.text(),
                ::testing::HasSubstr(" L1 cannot bind to port " + std::to_string(port) + ": "));
    EXPECT_THAT(log.text(), ::testing::HasSubstr(
                                " (another program holds it); trying again, attempt 1 of 4\n"));
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("attempt 2 of 4")));
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->getPort(), port);
    Socket client("127.0.0.1", port);
    std::unique_ptr<Socket> served = listener->accept();
    EXPECT_EQ(served->getPeerName().view(), "127.0.0.1");
    closeBoth(client, std::move(served));
}

TEST(ServerSocket, GivesUpAfterTheLastAttemptAndItsPause) {
    Descriptor holder = boundSocket(true);
    const int port = boundPort(holder.get());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(messageOf([&] { ServerSocket s(port, 3, 50ms); }),
              "cannot bind socket to port " + std::to_string(port));
    // Three attempts with 50 ms after each make 150 ms; pausing only between attempts would give
    // 100 ms.
    EXPECT_GE(secondsSince(start), 0.15);
}

TEST(ServerSocket, AcceptFailureNamesThePortAndKeepsErrno) {
    Descriptor probe = boundSocket(false);
    const int port = boundPort(probe.get());
    probe.close();
    ServerSocket listener(port, 1, 0ms);
    ::shutdown(listener.getFd(), SHUT_RDWR);  // accept() now fails with EINVAL
    // Cleared so that the EINVAL seen below must come from the accept() call and has survived the
    // throw and the copying of the message.
    errno = 0;
    EXPECT_EQ(messageOf([&] { listener.accept(); }),
              "accept() failed on port " + std::to_string(port));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(listener.lastError(), EINVAL);
}

TEST(Socket, AddressTexts) {
    struct Case {
        int family;
        const char* address;
        const char* text;
    } cases[] = {
        {AF_INET, "192.0.2.7", "192.0.2.7"},
        {AF_INET6, "::1", "::1"},
        {AF_INET6, "2001:db8:0:0:0:0:0:5", "2001:db8::5"},
        // An IPv4 client of a dual-stack socket reads as plain IPv4.
        {AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
        {AF_UNIX, "", ""},
    };
    for (const Case& c : cases) {
        sockaddr_storage address{};
        address.ss_family = static_cast<sa_family_t>(c.family);
        void* bytes = c.family == AF_INET
                          ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr)
                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
        // AF_UNIX has no numeric form for inet_pton() to parse; its case expects an empty text for
        // a family that is not IP.
        if (c.family != AF_UNIX) {
            ASSERT_EQ(inet_pton(c.family, c.address, bytes), 1);
        }
        EXPECT_EQ(addressText(address), c.text) << c.address;
    }
}

// Every address takes IPv4 and IPv6 clients; a given address only its own.
TEST(ServerSocket, ListensOnEveryAddressOrOnTheGivenOne) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    struct Case {
        const char* address;
        bool v4, v6;
    } cases[] = {
        {"", true, true}, {"*", true, true},     {"127.0.0.1", true, false},
        {"::1", false, true}, {"[::1]", false, true}, {"::", false, true},
        {"0.0.0.0", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The probe finds a free port and gives it up again, so each case listens on a known port
        // number.
        Descriptor probe = boundSocket(false);
        const int port = boundPort(probe.get());
        probe.close();
        ServerSocket listener(port, 1, 0ms, c.address);
        struct Client {
            Descriptor fd;
            const char* peer;
        } clients[] = {{connectLoopback(port), "127.0.0.1"}, {connectLoopback6(port), "::1"}};
        EXPECT_EQ(clients[0].fd.valid(), c.v4);
        EXPECT_EQ(clients[1].fd.valid(), c.v6);
        for (Client& client : clients) {
            // A refused client never reaches the listen queue, and accept() would wait for it in
            // vain.
            if (!client.fd.valid()) continue;
            std::unique_ptr<Socket> served = listener.accept();
            EXPECT_EQ(served->getPeerName().view(), client.peer);
            ::shutdown(client.fd.get(), SHUT_WR);
            served.reset();
        }
    }
}

TEST(ServerSocket, AListenAddressThatIsNoAddressIsRefused) {
    // A host name, a number above 255, brackets around an IPv4 address and a bracket without its
    // partner. The message repeats the address as given, brackets included.
    for (const char* address : {"localhost", "127.0.0.256", "[127.0.0.1]", "::1]"})
        EXPECT_EQ(messageOf([&] { ServerSocket s(0, 1, 0ms, address); }),
                  std::string("listenAddress ") + address + " is not an IP address");
}
