// lyradesk against a server that sends what the real one never does: lines
// without end, control codes, numbers out of range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/exit_status.h"
#include "client/reply_reader.h"
#include "client_run.h"
#include "scripted_server.h"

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
