// Clients queueing for the one writer of a simulated bus, its reservation
// and the wait for a medium, through the real server (the instance runs the
// drive waits 60 times faster: a waitForCD minute lasts a second).
#include <chrono>
#include <sstream>
#include <thread>

#include "integration/server_fixture.h"

namespace lyrtest {
namespace {

using std::chrono::seconds;

class Scheduling : public RunningServer {
  protected:
    void SetUp() override {
        startServer({{"CDwriters", "0,0,0"}, {"CDROMs", "1,0,0"}, {"waitForCD", "1"}});
    }
    // Lines up to and including the first that starts with `until`.
    static Lines readUntil(LineClient& client, const std::string& until) {
        Lines lines;
        do lines.push_back(client.readLine(seconds(20)));
        while (lines.back().rfind(until, 0) != 0 && lines.back() != "<eof>" &&
               lines.back() != "<timeout>");
        return lines;
    }
    Lines calls() const {
        std::string out;
        instance->runTool({"lyrsim", "calls"}, &out);
        Lines lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string lyrsim(const std::vector<std::string>& args) const {
        std::string out;
        EXPECT_EQ(instance->runTool(args, &out), 0) << out;
        return out;
    }
};

TEST_F(Scheduling, ClientsTakeTheWriterInTurn) {
    auto a = connect();
    a->sendLine("blank fast");
    const Lines reserved = readUntil(*a, "HINT writer reserved");
    ASSERT_EQ(reserved.back(), "HINT writer reserved");
    EXPECT_EQ(reserved.front(),
              "INFO The CD-writer No. 1 (LYRSIM CD-RW 1.0 ) was reserved for 1 minutes.");

    auto b = connect();
    auto c = connect();
    b->sendLine("blank fast");
    EXPECT_EQ(b->readLine(), "HINT rank 1");
    c->sendLine("blank fast");
    EXPECT_EQ(c->readLine(), "HINT rank 2");

    // A's line cancels its reservation and is then its next command.
    a->sendLine("noop");
    EXPECT_EQ(a->readReply(), Lines{"ERR reservation cancelled"});
    EXPECT_EQ(a->readReply(), Lines{"OK "});
    EXPECT_EQ(readUntil(*b, "HINT writer reserved").back(), "HINT writer reserved");
    EXPECT_EQ(c->readLine(), "HINT rank 1");

    // C gives up queueing; B's medium comes and its blank runs.
    c->sendLine("noop");
    EXPECT_EQ(c->readReply(), Lines{"ERR waiting for writer cancelled"});
    EXPECT_EQ(c->readReply(), Lines{"OK "});
    lyrsim({"lyrsim", "insert", "scd0", "CD-RW"});
    const Lines blanked = b->readReply(seconds(30));
    EXPECT_EQ(blanked.front(), "HINT CD detected");
    EXPECT_EQ(blanked.back(), "OK cdrecord success");
}

TEST_F(Scheduling, TheReservationTimesOutAfterClosingTheTray) {
    auto client = connect();
    const auto start = std::chrono::steady_clock::now();
    Lines lines = client->command("blank fast");
    EXPECT_EQ(lines.back(), "ERR reservation timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
    bool loaded = false;
    for (const std::string& call : calls()) loaded = loaded || contains(call, "-load");
    EXPECT_TRUE(loaded);
    EXPECT_EQ(client->final("noop"), "OK ");
}

// A client that goes away while it waits leaves the writer and the queue
// clean: the next client is served.
TEST_F(Scheduling, AClientThatLeavesWhileWaitingFreesTheWriter) {
    auto a = connect();
    a->sendLine("blank fast");
    ASSERT_EQ(readUntil(*a, "HINT writer reserved").back(), "HINT writer reserved");
    auto b = connect();
    b->sendLine("blank fast");
    EXPECT_EQ(b->readLine(), "HINT rank 1");
    a->close();
    EXPECT_EQ(readUntil(*b, "HINT writer reserved").back(), "HINT writer reserved");
    b->close();

    auto c = connect();
    c->sendLine("blank fast");
    ASSERT_EQ(readUntil(*c, "HINT writer reserved").back(), "HINT writer reserved");
    lyrsim({"lyrsim", "insert", "scd0", "CD-RW"});
    EXPECT_EQ(c->readReply(seconds(30)).back(), "OK cdrecord success");
}

}  // namespace
}  // namespace lyrtest
