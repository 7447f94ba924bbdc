// The connection handler on one end of a socket pair, driven one command at a
// time from the test's thread.
#include "protocol/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "protocol/connection_counters.h"
#include "recording/connection_registry.h"
#include "support/log_capture.h"
#include "support/paired_server.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// Runs a real Server in the test's own thread, so a command has been handled when command() or
// handleCommand() returns and no waiting is needed. SetUp() opens one connection without pending
// input; a test that needs another calls start() again.
class ServerTest : public ::testing::Test, protected PairedServer {
  protected:
    void SetUp() override { start(""); }

    // A Server on a fresh connection, its greeting read.
    void start(const std::string& pendingInput) {
        // The old connection has to end before the next one opens; otherwise both would be counted
        // and registered for a while.
        server.reset();
        Config::publish(std::make_shared<Config>(dir.write("config", "logDir = " + dir.path() + "\nlogLevel = 4\n").c_str()));
        openPair(pendingInput);
        server->greet();
        // received() also takes the greeting out of the socket, so that a test sees only the
        // replies to its own commands.
        ASSERT_EQ(received().back(), "OK connected");
    }

    TempDir dir;
    LogCapture log{4};
};

TEST_F(ServerTest, ASecondFinalReplyIsOnlyLogged) {
    EXPECT_EQ(command("noop"), Lines{"OK "});
    // The "OK " to noop was the one final reply the command had coming. With none open, these two
    // go to the log and not to the client, which would otherwise take them for the answers to its
    // next commands.
    server->ok("late");
    server->error("later");
    EXPECT_EQ(received(), Lines{});
    EXPECT_TRUE(log.contains("error: openCommands = 0")) << log.text();
}

TEST_F(ServerTest, InformationalLinesFollowTheFiltersAndTheNewlineRule) {
    // Both show flags are still off, so the CDRECORD and MKISOFS lines are dropped. The newline is
    // treated in two ways: toClient() drops the whole HINT line and logs it, message() sends the
    // text up to the newline.
    server->message("CDRECORD", "hidden %d", 1);
    server->toClient("MKISOFS", new String("hidden too"));
    server->toClient("HINT", new String("two\nlines"));
    server->message("INFO", "first\nsecond");
    server->options.showCdrecord = true;
    server->message("CDRECORD", "shown %d", 2);
    EXPECT_EQ(received(), (Lines{"INFO first", "CDRECORD shown 2"}));
    EXPECT_TRUE(log.contains("Server::toClient: str contains \\n")) << log.text();

    server->setOffline();
    command("noop");
    server->message("INFO", "nobody listens");
    EXPECT_EQ(received(), Lines{});
}

// Over a socket that keeps each write a record of its own: a reply of many
// lines (the greeting, a listing) is one write, and a line of a command that
// holds nothing back (a job's progress) leaves at once.
TEST_F(ServerTest, AReplyOfManyLinesLeavesInOneWrite) {
    // On a SOCK_SEQPACKET socket one recv() returns one write of the server, so the number of
    // pieces is the number of writes. The buffer is large because the part of a record that does
    // not fit is lost, and MSG_DONTWAIT ends the loop when nothing is left instead of blocking the
    // test.
    const auto records = [this] {
        std::vector<std::string> out;
        char piece[65536];
        ssize_t n;
        while ((n = recv(clientEnd.get(), piece, sizeof piece, MSG_DONTWAIT)) > 0)
            out.emplace_back(piece, static_cast<size_t>(n));
        return out;
    };
    for (const char* name : {"a", "b", "c"}) dir.write(std::string("export/sub/") + name, "");
    Config::publish(std::make_shared<Config>(
        dir.write("config", "logDir = " + dir.path() + "\nexportDir = " + dir.file("export") + "\n")
            .c_str()));
    // The fixture's connection is replaced by one on the other type of socket, after the
    // configuration with exportDir has been published.
    openPair({}, SOCK_SEQPACKET);
    server->greet();
    std::vector<std::string> greeting = records();
    ASSERT_EQ(greeting.size(), 1u);
    EXPECT_TRUE(greeting[0].starts_with("INFO ")) << greeting[0];
    EXPECT_TRUE(greeting[0].ends_with("\nOK connected\n")) << greeting[0];

    send("list sub\n");
    server->handleCommand();
    std::vector<std::string> listing = records();
    ASSERT_EQ(listing.size(), 1u);
    // Three files and the final line make four line ends.
    EXPECT_EQ(std::count(listing[0].begin(), listing[0].end(), '\n'), 4) << listing[0];
    EXPECT_TRUE(listing[0].ends_with("OK list done\n")) << listing[0];

    server->message("INFO", "progress");
    EXPECT_EQ(records(), std::vector<std::string>{"INFO progress\n"});
}

TEST_F(ServerTest, ArgumentsAreDecodedForTheClientsProtocol) {
    // Under the protocol a connection starts with, percent escapes are left as they are and only
    // \_ is decoded, to a space.
    command("system a%20b%u00e9 v\\_1");
    EXPECT_STREQ(orUnknown(server->identity.clientSystem), "a%20b%u00e9");
    EXPECT_STREQ(orUnknown(server->identity.clientSystemVersion), "v 1");

    EXPECT_EQ(command("setProtocol 4"), Lines{"OK "});
    EXPECT_TRUE(server->options.showCdrecord && server->options.showMkisofs);
    // The same text under protocol 4: %20 becomes a space and %u00e9 the single byte e9. An escape
    // without hex digits is no error; "%zz" comes out as "?z".
    command("system a%20b%u00e9 %zz");
    EXPECT_STREQ(orUnknown(server->identity.clientSystem), "a b\xe9");
    EXPECT_STREQ(orUnknown(server->identity.clientSystemVersion), "?z");
}

TEST_F(ServerTest, SetProtocolTakesOneDecimalNumber) {
    // A missing number, a second word and a word that is no number are all refused alike; the last
    // row is the one that sets the protocol checked below.
    const std::pair<std::string, std::string> cases[] = {
        {"setProtocol", "ERR invalid"},
        {"setProtocol 4 5", "ERR invalid"},
        {"setProtocol four", "ERR invalid"},
        {"setProtocol 1", "OK "},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(command(line), Lines{reply}) << line;
    EXPECT_EQ(server->options.recording.protocol, 1);
    EXPECT_FALSE(server->options.showCdrecord) << "protocol 1 leaves the forwarding off";
}

// The user text the connection registry holds for the connection, or
// "(gone)" when it holds no entry.
std::string registeredUser(int32_t number) {
    // Searches a snapshot by connection number. "(gone)" differs from "unknown", the text of a
    // connection that is registered but has not yet named its user.
    for (const ConnectionEntry& entry : ConnectionRegistry::instance().snapshot())
        if (entry.number == number) return entry.user;
    return "(gone)";
}

TEST_F(ServerTest, ANewConnectionHasResetOptionsAndIsRegisteredForItsLifetime) {
    EXPECT_EQ(server->options.recording.speed, Config::current()->defaultSpeed);
    EXPECT_EQ(server->options.recording.closeCD + server->options.recording.joliet +
                  server->options.recording.rockRidge,
              3);
    // Copied first, because the number is still needed after the server has been destroyed.
    const int32_t number = server->number;
    EXPECT_EQ(registeredUser(number), "unknown");
    server.reset();
    EXPECT_EQ(registeredUser(number), "(gone)");
}

TEST_F(ServerTest, UserNamesAnAnonymousClientAfterItsSystemAndUser) {
    struct Case {
        Lines commands;
        std::string user;
    };
    // The parts are joined by hyphens: the system, the id unless it is noID, and the name, with
    // "unknown" for a missing system or name. The first name stays, so the later "user 1 ann"
    // changes nothing. In the last row three arguments are refused, and the user keeps the initial
    // "unknown".
    const Case cases[] = {
        {{"system Linux", "user 4711 joe"}, "Linux-4711-joe"},
        {{"system Linux", "user noID joe"}, "Linux-joe"},
        {{"user"}, "unknown-unknown"},
        {{"user 7"}, "unknown-7-unknown"},
        {{"system Linux", "user noID joe", "user 1 ann"}, "Linux-joe"},
        {{"system Linux 6.1", "user a b c"}, "unknown"},
    };
    for (const Case& c : cases) {
        // A new connection for each case, since a name once given would stay for the next one.
        start("");
        for (const std::string& line : c.commands) command(line);
        EXPECT_STREQ(orUnknown(server->login.user), c.user.c_str()) << c.commands.back();
        EXPECT_TRUE(server->login.isAnonymous());
        EXPECT_EQ(registeredUser(server->number), c.user) << "the status pages see the name";
    }
    EXPECT_EQ(command("user 1 2 3"), Lines{"ERR error in command"});
}

TEST_F(ServerTest, InputHandedOverIsReadBeforeTheConnection) {
    // The input handed over holds two whole lines, and the third arrives through the socket. The
    // replies in this order show that nothing was lost or swapped where the two meet.
    start("noop\nbogus\n");
    send("client\n");
    server->handleCommand();
    server->handleCommand();
    server->handleCommand();
    EXPECT_EQ(received(), (Lines{"OK ", "ERR unknown command", "OK "}));
}

TEST_F(ServerTest, ClientInputPendingSeesBufferedAndArrivingInput) {
    EXPECT_FALSE(server->clientInputPending());
    send("noop\nnoop\n");
    EXPECT_TRUE(server->clientInputPending());
    // Handling the first line may read both from the socket, so asking the socket alone would miss
    // the second.
    server->handleCommand();
    EXPECT_TRUE(server->clientInputPending()) << "the second line waits in the stream's buffer";
    server->handleCommand();
    EXPECT_FALSE(server->clientInputPending());
    // One byte without a line end already counts as pending input.
    send("n");
    EXPECT_TRUE(server->clientInputPending());
    clientEnd.close();
    // With the client's end closed, the first call handles the "n" that was left, and only the
    // next one meets the end of the input and finishes the connection.
    server->handleCommand();
    EXPECT_FALSE(server->isFinished()) << "a last line without its line end is still a command";
    server->handleCommand();
    EXPECT_TRUE(server->isFinished());
    EXPECT_TRUE(log.contains("fgets(..., inStream) == NULL")) << log.text();
}

TEST_F(ServerTest, TheConnectionsAreCounted) {
    const int32_t open = ConnectionCounters::open;
    const int32_t number = server->number;
    start("");
    EXPECT_EQ(server->number, number + 1);
    // start() closes one connection and opens another, so the count of open ones is unchanged
    // while the number has moved on by one: numbers are not given out again.
    EXPECT_EQ(ConnectionCounters::open, open);
    server.reset();
    EXPECT_EQ(ConnectionCounters::open, open - 1);
}

}  // namespace
