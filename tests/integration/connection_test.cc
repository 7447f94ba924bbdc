// A connection to the real server: how it is told apart, greeted or refused,
// and how its lines are framed, also when they are malformed.
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "integration/server_fixture.h"

namespace lyrtest {
namespace {

using std::chrono::seconds;

// The HINT lines of a greeting; DVDplusRWSupport depends on the drives found.
Lines hints(const Lines& greeting) {
    // rfind() with position 0 tests for a prefix. The lines kept stay in the order of the
    // greeting, so comparing the result also checks that order.
    Lines out;
    for (const std::string& line : greeting)
        if (line.rfind("HINT ", 0) == 0 && line != "HINT DVDplusRWSupport") out.push_back(line);
    return out;
}

// Adds nothing to the base fixture but a suite name. Tests that need a file in place before the
// start, or several servers, make a TestInstance themselves instead of calling startServer().
class Connection : public RunningServer {};

TEST_F(Connection, TheGreetingAnnouncesTheSettings) {
    struct Case {
        std::map<std::string, std::string> settings;
        Lines hints;
    };
    // A setting can remove its hint instead of changing it: maxCopies 1 leaves no maxCopies line
    // in the second case, while maxCopies 2 in the third gives "HINT maxCopies 2". cdrdao works
    // the other way and gets a line only when it is on.
    const Case cases[] = {
        {{},
         {"HINT anonymousUse", "HINT audioCDSupport", "HINT defaultSpeed 4", "HINT maxCopies 10",
          "HINT maxSpeed 8", "HINT mp3", "HINT verify"}},
        {{{"anonymousUse", "off"},
          {"maxCopies", "1"},
          {"verify", "off"},
          {"MP3decoding", "off"},
          {"maxSpeed", "16"}},
         {"HINT audioCDSupport", "HINT defaultSpeed 4", "HINT maxSpeed 16"}},
        {{{"cdrdao", "on"}, {"audioCDSupport", "off"}, {"defaultSpeed", "2"}, {"maxCopies", "2"}},
         {"HINT anonymousUse", "HINT cdrdao", "HINT defaultSpeed 2", "HINT maxCopies 2",
          "HINT maxSpeed 8", "HINT mp3", "HINT verify"}},
    };
    for (const Case& c : cases) {
        // A copy, because the case is const and the failure messages show c.settings without the
        // addition.
        std::map<std::string, std::string> settings = c.settings;
        settings["copySupport"] = "off";  // whether readers exist is the drive detection's
        TestInstance server(settings);
        ASSERT_TRUE(server.start()) << server.output();
        LineClient client(server.port());
        Lines greeting = client.readReply();
        std::string shown = testing::PrintToString(c.settings);
        EXPECT_EQ(greeting.front(), "INFO Lyrserver 2.4.2") << shown;
        EXPECT_EQ(hints(greeting), c.hints) << shown;
        EXPECT_EQ(greeting.back(), "OK connected") << shown;
        // The server has to end before the check for reports: a leak report, for one, is written
        // only when the process exits.
        EXPECT_EQ(server.stop(), 0);
        expectNoSanitizerReport(server);
    }
}

TEST_F(Connection, GreetingFileLinesAreSentVerbatim) {
    // Made by hand, because the greeting file must be in the configuration directory before the
    // server starts.
    instance = std::make_unique<TestInstance>();
    const std::string longLine(1500, 'g');
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before start(). %d and %s would be altered if the text were used as a format, and "\\n" puts
    // a backslash and an n into the file, not a line end.
    std::ofstream(instance->configDir() + "/greeting") << "Hello %d users\n\n%s and \\n stay\n"
                                                       << longLine << "\nlast line without its end";
    ASSERT_TRUE(instance->start()) << instance->output();
    LineClient client(instance->port());
    Lines greeting = client.readReply();
    // The 1500 characters arrive as two INFO lines, of 1023 and 477. The last line of the file,
    // which has no newline, is not part of the reply: OK connected follows the rest of the long
    // line directly.
    Lines expected = {"INFO Hello %d users",           "INFO ",
                      "INFO %s and \\n stay",          "INFO " + longLine.substr(0, 1023),
                      "INFO " + longLine.substr(1023), "OK connected"};
    // Only the tail of the greeting is compared, whatever comes before it. This must be an ASSERT,
    // since with a shorter greeting the iterator below would point before begin().
    ASSERT_GE(greeting.size(), expected.size());
    EXPECT_EQ(Lines(greeting.end() - static_cast<long>(expected.size()), greeting.end()), expected);
}

// Slow on purpose: the server waits 10 seconds for a client that sends nothing.
TEST_F(Connection, ASilentClientIsGreetedAfterTenSeconds) {
    startServer();
    // Taken before the connection is made, so that the measured time covers the whole wait of the
    // server.
    auto connected = std::chrono::steady_clock::now();
    // With false the client sends nothing on its own after connecting.
    LineClient client(instance->port(), false);
    Lines greeting = client.readReply(seconds(20));
    auto waited = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_EQ(greeting.front(), "INFO Lyrserver 2.4.2");
    EXPECT_EQ(greeting.back(), "OK connected");
    EXPECT_EQ(client.final("noop"), "OK ");
}

TEST_F(Connection, ARequestWithTheMethodLyrPInAnyCaseKeepsTheLinesSentWithIt) {
    startServer();
    LineClient client(instance->port(), false);
    // One write carries the method line and three commands, and the four replies below answer them
    // in order. If the bytes read together with the method line were lost, the answer to noop
    // would be missing.
    client.send("lyrp\r\nnoop\nbogus\nquit\n");
    EXPECT_EQ(client.readReply().back(), "OK connected");
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    EXPECT_EQ(client.readReply(), Lines{"ERR unknown command"});
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(Connection, OtherRequestsAreNotImplemented) {
    startServer();
    std::string answer = httpExchange(instance->port(), "PUT /x HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << answer;
}

TEST_F(Connection, TheConnectionOverTheLimitIsRefused) {
    startServer({{"maxOpenConnections", "1"}});
    // Must stay in scope, as it occupies the only slot until its quit below.
    auto first = connect();
    LineClient second(instance->port());
    Lines greeting = second.readReply();
    // A refused client still gets the banner; the refusal takes the place of the final OK
    // connected.
    EXPECT_EQ(greeting.front(), "INFO Lyrserver 2.4.2");
    EXPECT_EQ(greeting.back(), "ERR 1 users (the maximum) are already connected");
    EXPECT_TRUE(second.closedByServer());

    EXPECT_EQ(first->final("quit"), "OK ");
    // The third client connects only after this close, for until then the slot can still be taken.
    EXPECT_TRUE(first->closedByServer());
    LineClient third(instance->port());
    EXPECT_EQ(third.readReply().back(), "OK connected");
}

TEST_F(Connection, AConfigurationErrorRefusesRecordingClients) {
    startServer({{"noSuchSetting", "1"}});
    LineClient client(instance->port());
    // Zeroed, with the last byte held back, because gethostname() need not terminate a name that
    // it has to cut.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(client.readReply().back(), "ERR server configuration error - see http://" +
                                             std::string(host) + ":" +
                                             std::to_string(instance->port()) + "/ for details");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(Connection, EveryCommandGetsExactlyOneFinalLine) {
    startServer();
    auto client = connect();
    // Eight lines, eight answers. The empty line counts as an empty command, the one with three
    // spaces as an unknown one.
    client->send("noop\nbogus\n\n   \nsystem a b c\nsetProtocol x\nvm 1 2 3 4 5 6\nquit\n");
    Lines lines;
    // Reads up to the end of the connection, which quit brings about, so that an answer too many
    // is noticed as well.
    for (std::string line; (line = client->readLine()) != "<eof>";) lines.push_back(line);
    EXPECT_EQ(lines,
              (Lines{"OK ", "ERR unknown command", "ERR empty command", "ERR unknown command",
                     "ERR error in command", "ERR invalid", "OK ", "OK "}));
    EXPECT_TRUE(contains(instance->log(), "connection terminated by client"));
}

TEST_F(Connection, ALineWithControlCharactersEndsTheConnection) {
    startServer();
    // A tab is refused like the other control characters. The third string needs its explicit
    // length of 5, or it would end at the zero byte.
    const std::string lines[] = {"noop\targ", "no\x01op", std::string("no\0op", 5), "\x1b[A"};
    for (const std::string& line : lines) {
        // A new connection for each line, because the refusal ends the one it came on.
        auto client = connect();
        EXPECT_EQ(client->command(line), Lines{"ERR command contains control-characters"})
            << testing::PrintToString(line);
        EXPECT_TRUE(client->closedByServer()) << testing::PrintToString(line);
    }
    EXPECT_EQ(connect()->final("noop"), "OK ");
}

TEST_F(Connection, MalformedInputIsSurvived) {
    startServer();
    auto client = connect();
    client->sendLine(std::string(1500, 'x'));  // read as a line of 1023 bytes and the rest
    // One line sent, two answers: the 477 bytes after the first 1023 are taken as a command of
    // their own.
    EXPECT_EQ(client->readReply(), Lines{"ERR unknown command"});
    EXPECT_EQ(client->readReply(), Lines{"ERR unknown command"});
    // Bytes above 0x7f do not count as control characters: the connection stays open, and noop
    // even accepts them as an argument.
    EXPECT_EQ(client->final("\xff\xfe\x80 noop"), "ERR unknown command");
    EXPECT_EQ(client->final("noop \xe9\xff"), "OK ");
    EXPECT_EQ(client->final("client %zz% \\"), "OK ");

    auto unfinished = connect();
    unfinished->send("noop");
    // Only the sending side is closed, so the answer can still be read. The end of the input
    // completes the command that has no newline.
    unfinished->shutdownSending();
    EXPECT_EQ(unfinished->readReply(), Lines{"OK "});
    EXPECT_TRUE(unfinished->closedByServer());

    connect()->close();  // gone before its first command
    // The connection that carried the malformed lines and a new one must both still be served.
    EXPECT_EQ(client->final("noop"), "OK ");
    EXPECT_EQ(connect()->final("noop"), "OK ");
}

}  // namespace
}  // namespace lyrtest
