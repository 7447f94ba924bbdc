// Clients queueing for the one writer of a simulated bus, its reservation
// and the wait for a medium, through the real server (the instance runs the
// drive waits 60 times faster: a waitForCD minute lasts a second).
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "integration/server_fixture.h"
#include "support/program.h"
#include "support/temp_dir.h"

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
    lyrsim({"insert", "scd0", "CD-RW"});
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
    lyrsim({"insert", "scd0", "CD-RW"});
    EXPECT_EQ(c->readReply(seconds(30)).back(), "OK cdrecord success");
}

// The default simulated bus, detected: writer 1 writes CDs only, writer 2
// CDs and DVD+ media. Each job goes to a writer that can write its medium.
class WriterKinds : public Scheduling {
  protected:
    void SetUp() override {}
    void start(std::map<std::string, std::string> settings = {}) {
        settings.emplace("waitForCD", "1");
        settings.emplace("ejectOnReservation", "off");
        startServer(settings);
    }
    // A new session holding one small file, with the options given.
    void session(LineClient& c, const Lines& options = {}) {
        ASSERT_EQ(c.final("newSession"), "OK ");
        c.send("putFile note.txt 5 644 1000000000\nnote\n");
        ASSERT_EQ(c.readReply().back(), "OK file stored");
        for (const std::string& option : options) ASSERT_EQ(c.final(option), "OK ") << option;
    }
    static std::string reservedWriter(const Lines& reply) {
        for (const std::string& line : reply)
            if (line.rfind("INFO The CD-writer No. ", 0) == 0) return line.substr(5, 19);
        return "(none)";
    }
};

TEST_F(WriterKinds, ADvdBurnGoesToTheDvdWriterWhileTheCdWriterIsFree) {
    start();
    lyrsim({"insert", "scd1", "DVD+RW"});
    auto client = connect();
    session(*client, {"setMedium DVDplusRW"});
    client->sendLine("burnSession");
    const Lines reply = client->readReply(seconds(60));
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    EXPECT_EQ(reservedWriter(reply), "The CD-writer No. 2");
    bool growisofs = false;
    for (const std::string& call : calls())
        growisofs =
            growisofs || (contains(call, "growisofs-dummy ") && contains(call, " /dev/scd1 "));
    EXPECT_TRUE(growisofs) << ::testing::PrintToString(calls());
    // The DVD writer's disc holds the file as it was sent.
    std::string image = lyrsim({"image", "scd1"});
    image = image.substr(0, image.find('\n'));
    TempDir work;
    EXPECT_EQ(runProgram(work, {"/usr/bin/isoinfo", "-R", "-i", image, "-x", "/note.txt"}).out,
              "note\n");
}

TEST_F(WriterKinds, TwoCdBurnsAtOnceUseBothWriters) {
    start();
    lyrsim({"eject", "scd0"});
    lyrsim({"insert", "scd1", "CD-R"});
    auto a = connect();
    auto b = connect();
    session(*a);
    session(*b);
    a->sendLine("burnSession");
    const Lines reserved = readUntil(*a, "HINT writer reserved");
    ASSERT_EQ(reserved.back(), "HINT writer reserved");
    EXPECT_EQ(reservedWriter(reserved), "The CD-writer No. 1");
    // A holds the CD writer, waiting for its disc: B burns on the DVD writer.
    b->sendLine("burnSession");
    const Lines second = b->readReply(seconds(60));
    ASSERT_EQ(second.back(), "OK cdrecord success") << ::testing::PrintToString(second);
    EXPECT_EQ(reservedWriter(second), "The CD-writer No. 2");
    lyrsim({"insert", "scd0", "CD-R"});
    const Lines first = a->readReply(seconds(60));
    ASSERT_EQ(first.back(), "OK cdrecord success") << ::testing::PrintToString(first);
}

// A disc copy too, before it takes the reader and opens its tray for the master.
TEST_F(WriterKinds, ADvdBurnWithOnlyACdWriterIsRefusedAtOnce) {
    start({{"CDwriters", "0,0,0"}});
    auto client = connect();
    session(*client, {"setMedium DVDplusRW"});
    for (const char* job : {"burnSession", "burnCopy"}) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(client->command(job),
                  Lines{"ERR no writer of this server can write DVD+RW media"})
            << job;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(5)) << job;
        EXPECT_EQ(client->final("noop"), "OK ");
    }
    // Neither the writer's tray nor the reader's opened for the refused jobs.
    for (const std::string& call : calls()) EXPECT_FALSE(contains(call, "-eject")) << call;
}

// Stated media win over what the drive tells: writer 2 stated a CD writer
// leaves no writer for DVD+RW.
TEST_F(WriterKinds, MediaStatedInTheConfigurationWinOverDetection) {
    start({{"writerMedia", ";CD-R,CD-RW"}});
    auto client = connect();
    session(*client, {"setMedium DVDplusRW"});
    EXPECT_EQ(client->command("burnSession"),
              Lines{"ERR no writer of this server can write DVD+RW media"});
}

TEST_F(WriterKinds, SetWriterIsRefusedForAWriterThatCannotServe) {
    start();
    auto client = connect();
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"setWriter 3", "ERR missing or invalid argument"},
        {"setWriter -1", "ERR missing or invalid argument"},
        {"setWriter one", "ERR missing or invalid argument"},
        {"setWriter", "ERR missing or invalid argument"},
        {"setWriter 1", "OK "},
        {"setMedium DVDplusRW", "OK "},
        {"setWriter 1", "ERR writer 1 cannot write DVD+RW media"},
        {"setWriter 2", "OK "},
        {"setWriter 0", "OK "},
    };
    for (const Case& c : cases) EXPECT_EQ(client->final(c.command), c.reply) << c.command;

    // A medium set after the writer is checked when the job starts.
    session(*client, {"setWriter 1", "setMedium DVDplusRW"});
    EXPECT_EQ(client->command("burnSession"), Lines{"ERR writer 1 cannot write DVD+RW media"});
}

TEST_F(WriterKinds, AJobTakesTheWriterItAskedForUntilTheOptionsAreReset) {
    start();
    lyrsim({"insert", "scd1", "CD-R"});
    auto client = connect();
    // Writer 1 is free and would be chosen for a CD: the job asked for 2.
    session(*client, {"setWriter 2"});
    client->sendLine("burnSession");
    const Lines reply = client->readReply(seconds(60));
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    EXPECT_EQ(reservedWriter(reply), "The CD-writer No. 2");

    // A new session resets the options: the CD goes to writer 1 again.
    session(*client);
    client->sendLine("burnSession");
    const Lines any = client->readReply(seconds(60));
    ASSERT_EQ(any.back(), "OK cdrecord success") << ::testing::PrintToString(any);
    EXPECT_EQ(reservedWriter(any), "The CD-writer No. 1");
}

// Those who ask for a writer wait for it alone, ranked among themselves,
// while the other writer serves the rest.
TEST_F(WriterKinds, JobsAskingForABusyWriterWaitInTheirOwnLine) {
    start();
    lyrsim({"eject", "scd1"});
    lyrsim({"eject", "scd0"});
    auto a = connect();
    auto b = connect();
    auto c = connect();
    ASSERT_EQ(a->final("setWriter 2"), "OK ");
    ASSERT_EQ(b->final("setWriter 2"), "OK ");
    a->sendLine("blank fast");
    EXPECT_EQ(reservedWriter(readUntil(*a, "HINT writer reserved")), "The CD-writer No. 2");
    b->sendLine("blank fast");
    EXPECT_EQ(b->readLine(), "HINT rank 1");
    c->sendLine("blank fast");
    EXPECT_EQ(reservedWriter(readUntil(*c, "HINT writer reserved")), "The CD-writer No. 1");
    a->sendLine("noop");
    EXPECT_EQ(a->readReply(), Lines{"ERR reservation cancelled"});
    EXPECT_EQ(reservedWriter(readUntil(*b, "HINT writer reserved")), "The CD-writer No. 2");
}

// An upload while another connection writes a disc waits until the writing
// ends, and its client is told so when the pause starts and when it ends.
TEST_F(WriterKinds, AnUploadWhileADiscIsWrittenIsToldOfItsPause) {
    start();
    lyrsim({"pace", "8"});
    auto writer = connect();
    auto uploader = connect();
    ASSERT_EQ(uploader->final("newSession"), "OK ");
    ASSERT_EQ(writer->final("newSession"), "OK ");
    const std::string data(2 << 20, 'd');
    writer->send("putFile data.bin " + std::to_string(data.size()) + " 644 1000000000\n" + data);
    ASSERT_EQ(writer->readReply().back(), "OK file stored");
    writer->sendLine("burnSession");
    ASSERT_EQ(readUntil(*writer, "HINT Track ").back().rfind("HINT Track ", 0), 0u);

    uploader->send("putFile note.txt 5 644 1000000000\nnote\n");
    EXPECT_EQ(uploader->readReply(seconds(60)),
              (Lines{"HINT uploadPaused writer 1 (the upload resumes when the writing ends)",
                     "HINT uploadResumed", "OK file stored"}));
    EXPECT_EQ(writer->readReply(seconds(60)).back(), "OK cdrecord success");
}

}  // namespace
}  // namespace lyrtest
