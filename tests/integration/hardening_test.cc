// What a hostile client, a careless administrator and a crash can do, tried
// against the real server: pages outside the configuration directory, names
// that change owners, uploads that cut, overflow or turn into commands,
// connections that hold their slots for ever, and what a kill -9 leaves.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/server_fixture.h"
#include "protocol/passwords.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
