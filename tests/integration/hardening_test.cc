// What a hostile client, a careless administrator and a crash can do, tried
// against the real server: pages outside the configuration directory, names
// that change owners, uploads that cut, overflow or turn into commands,
// connections that hold their slots for ever, and what a kill -9 leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/descriptor.h"
#include "integration/server_fixture.h"
#include "protocol/passwords.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Reads from fd until the text holds a line that starts with one of the
// finals; false on the end of the input or after 30 s (scaled).
bool readUntilFinal(int fd, std::string& text, const std::vector<std::string>& finals) {
    const auto deadline = std::chrono::steady_clock::now() + scaledWait(30s);
    for (;;) {
        for (const std::string& f : finals)
            if (text.starts_with(f) || contains(text, "\n" + f)) return true;
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        char piece[4096];
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n <= 0) return false;
        text.append(piece, static_cast<size_t>(n));
    }
}

// How long a failed login of name takes for a client at the loopback
// address source (the server counts failures per address).
Seconds failedLogin(int port, const std::string& source, const std::string& name) {
    Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string hello = "LyrP\r\nsetProtocol 4\n";
    EXPECT_EQ(write(fd.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    std::string text;
    EXPECT_TRUE(readUntilFinal(fd.get(), text, {"OK \n"})) << text;
    text.clear();
    const std::string login = "login " + name + " wrongpassword\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write(fd.get(), login.data(), login.size()), static_cast<ssize_t>(login.size()));
    EXPECT_TRUE(readUntilFinal(fd.get(), text, {"ERR "})) << text;
    return std::chrono::steady_clock::now() - start;
}

class Hardening : public RunningServer {
  protected:
    static Lines upload(LineClient& client, const std::string& line, const std::string& data) {
        client.send(line + "\n" + data);
        return client.readReply();
    }
    // An account with the password "secret".
    void addAccount(const std::string& name) const {
        std::ofstream(instance->configDir() + "/accounts", std::ios::app)
            << name << ":" << hashPassword("secret").cString() << ":" << name << "@example.org\n";
    }
    std::unique_ptr<LineClient> loggedIn(const std::string& typedName) {
        auto client = connect();
        EXPECT_EQ(client->final("setProtocol 4"), "OK ");
        EXPECT_EQ(client->final("login " + typedName + " secret"), "OK LOGIN completed");
        return client;
    }
    // Ends the server as a crash would and starts it again on the same instance.
    void crashAndRestart() {
        instance->signal(SIGKILL);
        ASSERT_EQ(instance->waitExit(5s), 128 + SIGKILL);
        fs::remove(instance->dir() + "/output.txt");  // so that start() sees the new server
        ASSERT_TRUE(instance->start()) << instance->output();
    }
    std::vector<std::string> spoolEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(instance->spoolDir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Hardening, PagesOfARelativeConfigurationStayInItsDirectory) {
    instance = std::make_unique<TestInstance>();
    instance->setLauncher({"/usr/bin/env", "-C", instance->configDir(), "LyrserverConfig=config"});
    ASSERT_TRUE(instance->start()) << instance->output();
    const std::string outside = instance->dir() + "/lyrserver.pid";
    ASSERT_TRUE(fs::exists(outside));
    EXPECT_TRUE(contains(httpExchange(instance->port(), "GET " + outside + " HTTP/1.0\r\n\r\n"),
                         "HTTP/1.0 404 Not Found"));
    EXPECT_TRUE(contains(httpExchange(instance->port(), "GET /status.html HTTP/1.0\r\n\r\n"),
                         "HTTP/1.0 200 OK"));
}

TEST_F(Hardening, ALoginNameWithAColonIsNoAnonymousOwner) {
    startServer();
    addAccount("_unknown");
    auto anonymous = connect();
    ASSERT_EQ(anonymous->final("newSession"), "OK ");
    ASSERT_EQ(upload(*anonymous, "putFile a 1 644 0", "x").back(), "OK file stored");

    // The lookup turns ":" into "_": the client is the account "_unknown",
    // and never the owner ":unknown" of the anonymous sessions.
    auto intruder = loggedIn("%3aunknown");
    EXPECT_EQ(intruder->command("listSessions"), Lines{"OK "});
    EXPECT_EQ(intruder->command("getSessionInfo 0001"),
              (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
    EXPECT_EQ(intruder->final("newSession"), "OK ");
    EXPECT_TRUE(fs::exists(instance->spoolDir() + "/_unknown-0002"));

    // The anonymous client sees its own session where openSession puts it.
    EXPECT_EQ(anonymous->command("listSessions"), (Lines{"HINT 0001", "OK "}));
}

TEST_F(Hardening, AFailedLoginTakesAsLongForAnyNameAndRepeatedOnesSlowDown) {
    startServer();
    addAccount("joe");
    // The times vary with the load of the machine: each comparison gets three
    // tries, from addresses of its own, and fails only when none shows it.
    std::string last;
    bool alike = false;
    for (int attempt = 0; attempt < 3 && !alike; attempt++) {
        // One first failure per address, alternating, so that neither kind
        // meets a slower machine than the other; medians compared.
        std::vector<double> unknown, known;
        for (int i = 0; i < 5; i++) {
            const std::string host = std::to_string(attempt * 5 + i + 1);
            unknown.push_back(failedLogin(instance->port(), "127.0.1." + host, "nobody").count());
            known.push_back(failedLogin(instance->port(), "127.0.2." + host, "joe").count());
        }
        std::sort(unknown.begin(), unknown.end());
        std::sort(known.begin(), known.end());
        alike = unknown[2] > known[2] / 3 && unknown[2] < known[2] * 3;
        last = std::to_string(unknown[2]) + " s against " + std::to_string(known[2]) + " s";
    }
    EXPECT_TRUE(alike) << last;

    bool slowed = false;
    for (int attempt = 0; attempt < 3 && !slowed; attempt++) {
        // From one address each failure waits longer than the one before.
        const std::string address = "127.0.3." + std::to_string(attempt * 2 + 1);
        std::vector<double> repeated;
        for (int i = 0; i < 4; i++)
            repeated.push_back(
                failedLogin(instance->port(), address, i % 2 ? "joe" : "nobody").count());
        // Another address is not slowed.
        const double other =
            failedLogin(instance->port(), "127.0.3." + std::to_string(attempt * 2 + 2), "joe").count();
        slowed = repeated[3] > repeated[2] * 1.4 && repeated[2] > repeated[1] * 1.4 &&
                 repeated[1] > repeated[0] + 0.1 && other < repeated[2];
        last.clear();
        for (double r : repeated) last += std::to_string(r) + " s, ";
        last += "another address " + std::to_string(other) + " s";
    }
    EXPECT_TRUE(slowed) << last;
}

TEST_F(Hardening, EverythingSentWithTheLyrPLineReachesTheCommandLoop) {
    startServer();
    const std::string data(200000, 'd');
    LineClient client(instance->port(), false);
    client.send("LyrP\r\nnewSession\nputFile big " + std::to_string(data.size()) + " 644 0\n" +
                data + "noop\n");
    EXPECT_EQ(client.readReply().back(), "OK connected");
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    EXPECT_EQ(client.readReply(), Lines{"OK file stored"});
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    EXPECT_EQ(fs::file_size(instance->spoolDir() + "/:unknown-0001/track001/big"), data.size());
}

TEST_F(Hardening, HugeAndOddUploadNumbers) {
    startServer();
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");
    // A mode as stat gives it: the file-type bits, set-user-id and sticky go.
    EXPECT_EQ(upload(*client, "putFile a 3 100644 0", "abc"), Lines{"OK file stored"});
    EXPECT_EQ(upload(*client, "putFile b 3 105755 0", "abc"), Lines{"OK file stored"});
    EXPECT_EQ(client->final("mkdir d 40755 0"), "OK directory created");
    const std::string track = instance->spoolDir() + "/:unknown-0001/track001/";
    struct stat status;
    ASSERT_EQ(stat((track + "a").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((track + "b").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    // A size near the largest number after a first upload: no overflow, the
    // refusal, and its bytes are skipped up to the end of the input.
    client->sendLine("putFile c 9223372036854775807 644 0");
    client->send("noop\n");
    client->shutdownSending();
    EXPECT_EQ(client->readReply(), Lines{"ERR session to big"});
    EXPECT_TRUE(client->closedByServer());
    auto next = connect();
    EXPECT_EQ(next->final("noop"), "OK ");
}

TEST_F(Hardening, SilentAndIdleConnectionsAreClosedButWaitingOnesAreNot) {
    startServer({{"firstCommandTimeout", "1"},
                 {"idleTimeout", "2"},
                 {"maxOpenConnections", "2"},
                 {"maxOpenSessions", "1"}});
    auto silent = connect();
    auto idle = connect();
    EXPECT_EQ(idle->final("noop"), "OK ");
    auto holder = std::make_unique<LineClient>(instance->port());
    EXPECT_EQ(holder->readReply().back(), "ERR 2 users (the maximum) are already connected");

    EXPECT_TRUE(silent->closedByServer(3s));
    EXPECT_TRUE(instance->waitForLog("no command after the greeting, closed"));
    holder = connect();
    ASSERT_EQ(holder->final("newSession"), "OK ");
    EXPECT_TRUE(idle->closedByServer(4s));
    EXPECT_TRUE(instance->waitForLog("idle for too long, closed"));

    // Waiting for a session slot longer than the idle limit is no idleness.
    auto waiting = connect();
    waiting->sendLine("newSession");
    EXPECT_EQ(waiting->readLine(), "HINT rank 1");
    for (int i = 0; i < 5; i++) {  // the holder stays busy meanwhile
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(holder->final("noop"), "OK ");
    }
    EXPECT_EQ(holder->final("closeSession"), "OK ");
    EXPECT_EQ(waiting->readReply(5s), Lines{"OK "});
}

TEST_F(Hardening, ACrashLeavesNoTemporarySessionAndTheSpoolIsCountedRight) {
    startServer({{"maxOpenSessions", "3"}});
    addAccount("joe");
    auto anonymous = connect();
    ASSERT_EQ(anonymous->final("newSession"), "OK ");
    ASSERT_EQ(upload(*anonymous, "putFile private 6 644 0", "secret").back(), "OK file stored");
    auto joe = loggedIn("joe");
    ASSERT_EQ(joe->final("newSession"), "OK ");  // an unnamed session is temporary too
    auto named = loggedIn("joe");
    ASSERT_EQ(named->final("newSession kept"), "OK ");
    const std::string data(300000, 'k');
    ASSERT_EQ(upload(*named, "putTrack data " + std::to_string(data.size()), data).back(),
              "OK file stored");
    ASSERT_EQ(upload(*named, "putFile f 2000 644 0", std::string(2000, 'f')).back(),
              "OK file stored");

    crashAndRestart();
    EXPECT_EQ(spoolEntries(), std::vector<std::string>{"joe-kept"});
    // 293 KB of the track and 2 of the file, as the uploads were charged.
    EXPECT_TRUE(contains(instance->log(), "sessionsTotal=1, sizeInKBytes = 295,"))
        << instance->log();
    auto next = connect();
    EXPECT_EQ(next->command("openSession"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
    auto again = loggedIn("joe");
    EXPECT_EQ(again->command("openSession kept"), (Lines{"HINT files 1", "HINT tracks 2", "OK "}));
    // The numbering goes on after the tracks that are there.
    ASSERT_EQ(upload(*again, "putTrack data 1", "n").back(), "OK file stored");
    EXPECT_EQ(fs::file_size(instance->spoolDir() + "/joe-kept/track001"), data.size());
    EXPECT_EQ(fs::file_size(instance->spoolDir() + "/joe-kept/track003"), 1u);
}

}  // namespace
}  // namespace lyrtest
