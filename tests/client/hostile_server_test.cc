// lyradesk against a server that sends what the real one never does: lines
// without end, control codes, numbers out of range.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

#include "client/exit_status.h"
#include "client/reply_reader.h"
#include "client_run.h"
#include "scripted_server.h"
#include "support/temp_dir.h"

namespace {

using lyrtest::ScriptedServer;

ClientRun runAgainst(const ScriptedServer& server, const std::vector<std::string>& args) {
    return runClient(args, {{"LYRADESK_SERVER", server.address()}, {"LYRADESK_USER", ""}}, 30);
}

// The lines the bytes make when they arrive in pieces of the size.
std::vector<std::string> split(const std::string& bytes, size_t piece) {
    ReplyLines lines;
    std::vector<std::string> got;
    std::string line;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        lines.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        while (lines.next(line)) got.push_back(line);
    }
    return got;
}

}  // namespace

TEST(ReplyLines, SplitsLinesHoweverTheyArriveUpToTheLimit) {
    const std::string longest(ReplyLines::kMaxLine, 'x');
    const std::string bytes =
        "OK\r\nINFO a b\n\nHINT " + longest.substr(5) + "\n" + longest.substr(1) + "\r\nERR half";
    const std::vector<std::string> expected = {"OK", "INFO a b", "", "HINT " + longest.substr(5),
                                               longest.substr(1)};
    for (size_t piece : {size_t{1}, size_t{7}, size_t{8192}, bytes.size()})
        EXPECT_EQ(split(bytes, piece), expected) << piece;
    // One byte more, with or without its line end, is refused.
    for (const std::string& tooLong : {longest + "y\n", "OK\n" + longest + "y"})
        for (size_t piece : {size_t{1}, size_t{8192}})
            EXPECT_THROW(split(tooLong, piece), ClientError) << tooLong.size() << " " << piece;
}

TEST(HostileServer, AnEndlessLineEndsTheClientEarly) {
    const std::string endless = "HINT " + std::string(64 << 20, 'x');
    const std::vector<ScriptedServer::Replies> scripts = {
        {{"LyrP", endless}},
        {{"listSessions", "HINT first\n" + endless}},
    };
    for (const ScriptedServer::Replies& script : scripts) {
        ScriptedServer server(script);
        ClientRun run = runAgainst(server, {"sessions"});
        EXPECT_EQ(run.status, exitstatus::kConnection) << run.out;
        EXPECT_EQ(run.err, "lyradesk: the server sent a line longer than 8256 bytes\n");
        // It stopped reading long before the end: socket buffers hold a few MB.
        EXPECT_LT(server.bytesSent(), size_t{32} << 20);
    }
}

TEST(HostileServer, C1ControlsReachTheTerminalEscaped) {
    ScriptedServer server({
        {"listSessions", "HINT a\x9B[2J\nHINT b\xC2\x9B[2J\nOK \n"},
        {"GET",
         "HTTP/1.0 200 OK\r\n\r\n"
         R"({"product": "x\u009b[2J", "version": "1", "writers": [)"
         "{\"number\": 1, \"state\": \"free\xC2\x9B[2J\x7F\"}]}"},
    });
    ClientRun sessions = runAgainst(server, {"sessions"});
    EXPECT_EQ(sessions.out, "a\\x9B[2J\nb\\xC2\\x9B[2J\n") << sessions.err;
    ClientRun status = runAgainst(server, {"status"});
    EXPECT_EQ(status.out.substr(0, 60),
              "x\\xC2\\x9B[2J 1\nwriters:\n  1 (-) free\\xC2\\x9B[2J\\x7F\nconnecti")
        << status.err;
    // The JSON as it came, its C1 controls and DEL escaped the JSON way.
    ClientRun raw = runAgainst(server, {"status", "--json"});
    EXPECT_EQ(raw.out, R"({"product": "x\u009b[2J", "version": "1", "writers": [)"
                       R"({"number": 1, "state": "free\u009b[2J\u007f"}]})"
                       "\n")
        << raw.err;
}

TEST(HostileServer, AStatusNestedTooDeeplyIsRefused) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    for (const std::string& body : {deep, R"({"product": )" + deep + "}"}) {
        ScriptedServer server({{"GET", "HTTP/1.0 200 OK\r\n\r\n" + body}});
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"status"}, {"status", "--json"}}) {
            ClientRun run = runAgainst(server, args);
            EXPECT_EQ(run.status, exitstatus::kRefused) << body.substr(0, 20) << args.size();
            EXPECT_EQ(run.err, "lyradesk: the server's status is nested too deeply\n");
        }
    }
}

TEST(HostileServer, AStatusAnswerTooLargeOrTooSlowIsRefused) {
    ScriptedServer server({{"GET", "HTTP/1.0 200 OK\r\n\r\n" + std::string(64 << 20, ' ')}});
    ClientRun large = runAgainst(server, {"status"});
    EXPECT_EQ(large.status, exitstatus::kConnection);
    EXPECT_EQ(large.err,
              "lyradesk: the answer of " + server.address() + " is larger than 4.0 MB\n");
    EXPECT_LT(server.bytesSent(), size_t{32} << 20);

    // A server that takes the connection and never answers.
    Descriptor silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent.get(), 1), 0);
    const std::string where = "127.0.0.1:" + std::to_string(lyrtest::boundPort(silent.get()));
    ClientRun slow = runClient({"--server", where, "status"}, {}, 30);
    EXPECT_EQ(slow.status, exitstatus::kConnection);
    EXPECT_EQ(slow.err, "lyradesk: no whole answer from " + where + " within 10 s\n");
}

TEST(Greeting, NumbersOutOfRangeAreIgnoredAndHintsBounded) {
    const std::pair<std::string, int> cases[] = {
        {"HINT maxCopies 3", 3},  {"HINT maxCopies 99999999999", 1},
        {"HINT maxCopies -2", 1}, {"HINT maxCopies 3x", 1},
        {"HINT maxCopies", 1},
    };
    for (const auto& [line, copies] : cases) {
        Greeting greeting;
        greeting.take(line);
        EXPECT_EQ(greeting.maxCopies, copies) << line;
        EXPECT_TRUE(greeting.has("maxCopies")) << line;
    }
    Greeting greeting;
    EXPECT_EQ(greeting.take("INFO Lyrserver 1"), std::nullopt);
    EXPECT_EQ(greeting.take("INFO Welcome"), "Welcome");
    for (int i = 0; i < 1000; i++) greeting.take("HINT word" + std::to_string(i));
    EXPECT_EQ(greeting.banner, "Lyrserver 1");
    EXPECT_EQ(greeting.hints.size(), Greeting::kMaxHints);
}

TEST(HostileServer, ListingsWithNumbersOutOfRangeShowTheLineAsItCame) {
    ScriptedServer server({
        {"listProjects",
         "HINT far 1 2 3 99999999999999999\nHINT never 1 2 3 0\nHINT odd x 2 3 4\nOK \n"},
        {"list",
         "HINT f 99999999999999999999 a\nHINT f 10 b%20c WAV 99999999999\n"
         "HINT d 4096 sub\nHINT f 1 99999999999999999999 c\nHINT f 1 0 c MP3 x\n"
         "HINT d 1 2 3 4 5 6\nOK \n"},
        {"listSessions", "HINT big 1 0 99999999999999999999 0\nHINT old 1 0 1 -5\nOK \n"},
    });
    ClientRun projects = runAgainst(server, {"projects"});
    EXPECT_EQ(projects.status, 0) << projects.err;
    EXPECT_EQ(projects.out,
              "far  1 files, 2 tracks, 3 KB, saved -\n"
              "never  1 files, 2 tracks, 3 KB, saved -\n"
              "odd x 2 3 4\n");
    ClientRun list = runAgainst(server, {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "f 99999999999999999999 a\n"
              "f 10 b%20c WAV 99999999999\n"
              "dir  4096 sub\n"
              "f 1 99999999999999999999 c\n"
              "f 1 0 c MP3 x\n"
              "d 1 2 3 4 5 6\n");
    ClientRun sessions = runAgainst(server, {"sessions"});
    EXPECT_EQ(sessions.status, 0) << sessions.err;
    EXPECT_EQ(sessions.out, "big 1 0 99999999999999999999 0\nold 1 0 1 -5\n");
}

TEST(OlderServer, ListingsFallBackToTheShortFormsAndShowThemAsBefore) {
    // A server without the long forms: listSessions ignores the word and
    // sends bare names (a blank in one), list refuses a second argument.
    ScriptedServer server({
        {"listSessions", "HINT my session\nHINT other\nOK \n"},
        {"list . long", "ERR error in command\n"},
        {"list .", "HINT f 5 a\\_b\nHINT d 4096 sub\nHINT f 48044 b.WAV WAV 3\nOK list done\n"},
        {"list empty long", "ERR error in command\n"},
        {"list empty", "OK list done\n"},
        {"list gone long", "ERR not a directory\n"},
    });
    ClientRun sessions = runAgainst(server, {"sessions"});
    EXPECT_EQ(sessions.status, 0) << sessions.err;
    EXPECT_EQ(sessions.out, "my session\nother\n");
    ClientRun list = runAgainst(server, {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "file 5 a b\ndir  4096 sub\nfile 48044 b.WAV  (WAV, 0:03)\n");
    EXPECT_EQ(runAgainst(server, {"list", "empty"}).out, "empty is empty\n");
    // Any other refusal of the long form is the answer: the short form is not tried.
    ClientRun gone = runAgainst(server, {"list", "gone"});
    EXPECT_EQ(gone.status, exitstatus::kRefused);
    EXPECT_EQ(gone.err, "ERR not a directory\n");
}

TEST(HostileServer, AnEndlessListingIsPrintedAsItComes) {
    std::string listing;
    for (int i = 0; i < 2000000; i++) listing += "HINT x\n";
    // The server holds the one copy of the listing's 14 MB.
    ScriptedServer server({{"listSessions", std::move(listing) + "OK \n"}});
    ClientRun run = runAgainst(server, {"sessions"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), size_t{2000000} * 2);
    // The most the client held (ctest runs each test in a process of its
    // own, so lyradesk is the largest child; its count starts with what it
    // shared with this process when it was forked, about 15 MB): far less
    // than the 2 million strings of the listing, which take 64 MB and more.
    // The sanitizers' shadow memory and quarantine shift that count by tens
    // of MB; the ordinary build checks it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 48 * 1024) << "KB";
#endif
}

TEST(HostileServer, BlankLinesDuringAJobAreNoCtrlC) {
    ScriptedServer server(
        ScriptedServer::Replies{{"blank", "\n\r\nHINT blanking TOC\n\n\nOK disc blanked\n"}});
    ClientRun run = runAgainst(server, {"blank"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "blanking the disc\ndone: blanked the disc (fast), in 0:00\n");
}

TEST(HostileServer, OnATerminalAnErrorDuringTheUploadBarStartsOnANewLine) {
    ScriptedServer server(ScriptedServer::Replies{{"putFile", "ERR cannot store file\n"}});
    TempDir tree;
    tree.write("a", "a");
    ClientRun run = runClientOnTerminal(
        {"burn", tree.path()}, {{"LYRADESK_SERVER", server.address()}, {"LYRADESK_USER", ""}}, 100);
    EXPECT_EQ(run.status, exitstatus::kRefused) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\rupload \\[[^\r\n]*\x1b\\[K\r\n"
                                                      "ERR cannot store file\r\n$")))
        << run.out;
}
