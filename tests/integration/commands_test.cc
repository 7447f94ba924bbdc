// The dispatcher's common steps, seen from a client of the real server.
#include "integration/server_fixture.h"
#include "protocol/command_table.h"

namespace lyrtest {
namespace {

// Sends command lines over a live connection and checks the steps that come before a command's own
// work: finding the word, refusing anonymous clients and logging with masked passwords. Every test
// starts the server itself, as one of them needs other settings. Most compare the result of
// command() with a one-line list, so an extra line in the reply fails too.
class Commands : public RunningServer {};

TEST_F(Commands, EmptyBlankAndUnknownWords) {
    startServer();
    auto client = connect();
    // An empty line and a line of blanks get different errors. Blanks before a known word are
    // skipped, and upper and lower case count as different.
    const std::pair<std::string, std::string> cases[] = {
        {"", "ERR empty command"},
        {"   ", "ERR unknown command"},
        {"bogus", "ERR unknown command"},
        {"NOOP", "ERR unknown command"},
        {"noop extra words are ignored", "OK "},
        {"  noop", "OK "},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->command(line), Lines{reply}) << line;
    EXPECT_TRUE(contains(instance->log(), "command: <   >"));
}

// Rows whose handler is not built in are answered like words that are no command.
TEST_F(Commands, RowsWithoutAHandlerAreUnknown) {
    startServer();
    auto client = connect();
    // Counts the rows tested, so that the test cannot pass by finding none.
    int rows = 0;
    for (const CommandRow& row : commandTable()) {
        if (row.handler != nullptr) continue;
        rows++;
        EXPECT_EQ(client->command(row.name), Lines{"ERR unknown command"}) << row.name;
        // The added words show that arguments are not looked at before the missing handler is
        // noticed.
        EXPECT_EQ(client->command(std::string(row.name) + " a b c d"), Lines{"ERR unknown command"})
            << row.name;
    }
    EXPECT_GT(rows, 0);
    EXPECT_EQ(client->final("noop"), "OK ");
}

TEST_F(Commands, WithoutAnonymousUseAnAnonymousClientMayOnlyIntroduceItself) {
    startServer({{"anonymousUse", "off"}});
    auto client = connect();
    const std::string refused = "ERR Anonymous use is not permitted.";
    // All lines run on one connection, so order matters: the last noop shows that the
    // introductions before it gave no rights. Unknown and empty words get the refusal too, so the
    // right to use the server is checked before the word.
    const std::pair<std::string, std::string> cases[] = {
        {"noop", refused},
        {"bogus", refused},
        {"", refused},
        {"newSession", refused},
        {"list x", refused},
        {"quit", refused},
        {"client 1.0", "OK "},
        {"vm", "OK "},
        {"system Linux 6.1", "OK "},
        {"user 4711 joe", "OK "},
        {"setProtocol 4", "OK "},
        {"login joe pw", "ERR Unknown user."},
        {"newAccount joe joe@example.org", "OK added"},
        {"noop", refused},  // a name made by user is no login
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->command(line), Lines{reply}) << line;
}

TEST_F(Commands, PasswordsAreMaskedInTheLog) {
    startServer();
    auto client = connect();
    client->command("login joe secret");
    client->command("changePassword hunter2 hunter3");
    client->command("login joe secret s3cond");
    client->command("setProtocol 4");
    // Masking works on the line as it was sent: the encoded password is hidden, while the name
    // keeps its %20.
    client->command("login j%20oe s%65cret%u00e9");
    // With a name only there is no password, so nothing is masked.
    client->command("login loner");
    const std::string log = instance->log();
    EXPECT_TRUE(contains(log, "command: <login joe ********>")) << log;
    EXPECT_TRUE(contains(log, "command: <changePassword ******** ********>")) << log;
    EXPECT_TRUE(contains(log, "command: <login joe ******** ********>")) << log;
    EXPECT_TRUE(contains(log, "command: <login j%20oe ********>")) << log;
    EXPECT_TRUE(contains(log, "command: <login loner>")) << log;
    for (const char* secret : {"secret", "hunter2", "hunter3", "s3cond", "s%65cret"})
        EXPECT_FALSE(contains(log, secret)) << secret << " in\n" << log;
}

TEST_F(Commands, QuitEndsTheConnection) {
    startServer();
    auto client = connect();
    EXPECT_EQ(client->command("quit now"), Lines{"OK "});
    EXPECT_TRUE(client->closedByServer());
    // The server logs the end of the connection in its own time, so the test waits for the entry.
    EXPECT_TRUE(instance->waitForLog("Server::~Server terminated"));
}

}  // namespace
}  // namespace lyrtest
