// Burning through the real server on the simulated bus: what the client
// uploads and asks for must be what the simulated disc then holds, read back
// with isoinfo and Duveroror; failures end with one ERR, the writer free and
// the next client served.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/wire_text.h"
#include "server_fixture.h"
#include "support/disc_tree.h"
#include "support/instance.h"
#include "support/wav_data.h"

namespace lyrtest {
namespace {

// Runs whole client sessions against a real server and checks the replies, the recorded tool
// calls, the logs and the simulated disc. start() comes first, since it sets the instance and the
// client that the later steps use; then a session is opened, filled with upload() or putTrack()
// and burned with burn(), whose reply lines the hint helpers pick apart. Tests that start a server
// per case drop the client, stop the server and reset the instance at the end of a pass, so that
// no log or recorded call carries over. The DVD tests reuse these steps with another writer
// configured.
void writeFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class BurnTest : public RunningServer {
  protected:
    // Set before start(), because a process receives its environment when it is launched; a change
    // made later would not reach a running server.
    void SetUp() override { setenv("LYRSERVER_TEST_TIME_SCALE", "60", 1); }
    // The server is stopped while the variable still stands. The tests that loop over servers call
    // RunningServer::TearDown() directly, not this method, so the time scale stays set for their
    // next start().
    void TearDown() override {
        RunningServer::TearDown();
        unsetenv("LYRSERVER_TEST_TIME_SCALE");
    }

    void start(std::map<std::string, std::string> settings = {}) {
        // emplace leaves a key that is already there alone, so a test's own settings win over
        // these two defaults: a waitForCD of 30 passed in stays 30.
        settings.emplace("ejectOnReservation", "off");
        settings.emplace("waitForCD", "1");
        startServer(settings);
        client = connect();
    }

    std::string image(const char* device = "scd0") {
        std::string path = lyrsim({"image", device});
        // Keeps the first line of the simulator's answer; without a line feed, find gives npos and
        // the whole text is taken.
        return path.substr(0, path.find('\n'));
    }

    // Uploads every file and directory below root into the open session.
    void upload(LineClient& c, const std::string& root) {
        namespace fs = std::filesystem;
        // The iterator yields a directory before what lies in it, so the mkdir for a directory
        // reaches the server before the files and directories below it.
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            // The name is encoded because command arguments are separated by spaces; a name with a
            // space would otherwise break up into several arguments.
            const std::string name = encodeReplyName(fs::relative(e.path(), root).string());
            if (e.is_directory()) {
                // A failed ASSERT leaves this helper only. The calling test goes on with a session
                // that is filled in part, so later failures may merely follow from this one.
                ASSERT_EQ(c.final("mkdir " + name + " 755 1000000000"), "OK directory created");
                continue;
            }
            const std::string data = TempDir::read(e.path());
            // The size tells the server how many raw bytes follow the line feed, so the data may
            // hold line feeds and 0 bytes without ending early.
            c.send("putFile " + name + " " + std::to_string(data.size()) + " 644 1000000000\n" +
                   data);
            ASSERT_EQ(c.readReply().back(), "OK file stored") << name;
        }
    }
    void putTrack(LineClient& c, const std::string& type, const std::string& data) {
        c.send("putTrack " + type + " " + std::to_string(data.size()) + "\n" + data);
        // Compares just the first two characters, so that any text after OK is accepted.
        ASSERT_EQ(c.readReply().back().substr(0, 2), "OK");
    }

    std::string makeTree(const std::string& name) {
        const std::string root = instance->dir() + "/" + name;
        makeDiscTree(root);
        return root;
    }

    // Duveroror finds every file of the tree, with its bytes, on the disc.
    void expectDiscHolds(const std::string& source, const char* device = "scd0") {
        std::string out;
        EXPECT_EQ(instance->runTool({"Duveroror", source, image(device)}, &out), 0) << out;
    }

    // Returns the lines read up to the end of the reply, so back() is the OK or ERR and the hints
    // stand before it. The limit is for burns that take long; the line may be another command,
    // such as "blank fast".
    Lines burn(const std::string& line = "burnSession",
               std::chrono::seconds limit = std::chrono::seconds(60)) {
        client->sendLine(line);
        return client->readReply(limit);
    }

    static Lines hintsStarting(const Lines& reply, const std::string& word) {
        Lines out;
        // Matches by prefix and cuts the five characters of "HINT ": the line "HINT writer
        // reserved" is returned as "writer reserved", and the word "percentDone" also finds
        // "percentDone 100".
        for (const std::string& l : reply)
            if (l.rfind("HINT " + word, 0) == 0) out.push_back(l.substr(5));
        return out;
    }

    // The track progress grows to the whole track and fixating follows it.
    static void expectBelievableProgress(const Lines& reply) {
        Lines tracks = hintsStarting(reply, "Track 01:");
        ASSERT_FALSE(tracks.empty());
        // Starting at -1 lets a first line of "0 of 8" pass. Equal values may follow each other,
        // as in 0, 3, 3, 8 of 8, but a 5 after a 6 fails, and the last value must equal the last
        // total.
        int last = -1, done = 0, total = 0;
        for (const std::string& t : tracks) {
            ASSERT_EQ(sscanf(t.c_str(), "Track 01: %d of %d", &done, &total), 2);
            EXPECT_GE(done, last) << t;
            last = done;
        }
        EXPECT_EQ(last, total);
        EXPECT_FALSE(hintsStarting(reply, "fixating").empty());
    }

    // The OK and ERR lines of a reply.
    static long finalLines(const Lines& reply) {
        // Counts both kinds of ending, so that a result of 1 rules out an ERR followed by an OK as
        // well as a failure reported twice.
        return std::count_if(reply.begin(), reply.end(), [](const std::string& l) {
            return l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0;
        });
    }

    std::string sessionsLog() { return TempDir::read(instance->logDir() + "/sessions"); }

    // The password that newAccount mailed for the account.
    std::string mailedPassword(const std::string& account) {
        // The text after the account name is part of the search, so a look for "ann" does not stop
        // at the mail of "anna". The password is taken as the eight characters behind it.
        const std::string line = "User: " + account + " Password: ";
        for (const auto& e : std::filesystem::directory_iterator(instance->mailDir())) {
            const std::string mail = TempDir::read(e.path());
            const size_t at = mail.find(line);
            if (at != std::string::npos) return mail.substr(at + line.size(), 8);
        }
        // The failure is recorded here, and the empty text returned lets the caller go on to a
        // login that it checks itself.
        ADD_FAILURE() << "no mail for " << account;
        return "";
    }

    // The writer is free again: a new client burns a small session on a fresh disc.
    void expectNextClientBurns() {
        // The disc of the burn before may be written or closed, so a fresh one goes in first. The
        // burn then tests the writer and not the medium.
        lyrsim({"insert", "scd0", "CD-R"});
        auto next = connect();
        ASSERT_EQ(next->final("newSession"), "OK ");
        // The 5 is the length of "next" with its line feed; the data is sent right behind the
        // command line.
        next->send("putFile next.txt 5 644 1000000000\nnext\n");
        ASSERT_EQ(next->readReply().back(), "OK file stored");
        next->sendLine("burnSession");
        EXPECT_EQ(next->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");
    }

    std::unique_ptr<LineClient> client;
};

TEST_F(BurnTest, DataSessionFromTheImageFileAndOnTheFly) {
    // On the fly also against the output of Debian's wodim.
    for (const char* onTheFly : {"off", "on"}) {
        SCOPED_TRACE(std::string("imageOnTheFly ") + onTheFly);
        // Image files take room of their own in the spool, one per writer.
        start({{"imageOnTheFly", onTheFly}, {"maxMBytesInSpoolDir", "500"}});
        // The flavour is set on the running instance; each pass has an instance of its own, so it
        // does not reach the other pass.
        if (std::string(onTheFly) == "on") lyrsim({"flavour", "wodim"});
        const std::string tree = makeTree("tree");
        ASSERT_EQ(client->final("newSession"), "OK ");
        upload(*client, tree);
        Lines reply = burn();
        ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
        EXPECT_EQ(hintsStarting(reply, "writer reserved").size(), 1u);
        EXPECT_EQ(hintsStarting(reply, "making image").size(), 1u);
        EXPECT_EQ(hintsStarting(reply, "image ready").size(), 1u);
        expectBelievableProgress(reply);
        expectDiscHolds(tree);
        std::string pvd;
        instance->runTool({"/usr/bin/isoinfo", "-d", "-i", image()}, &pvd);
        EXPECT_TRUE(contains(pvd, "Joliet")) << pvd;
        EXPECT_TRUE(contains(pvd, "Rock Ridge")) << pvd;
        // One mkisofs run makes the image (besides the version asked at
        // start); on the fly it also tells cdrecord the size of the image
        // the disc holds.
        const std::string calls = lyrsim({"calls"});
        size_t runs = 0;
        // The 22 characters compared are exactly "mkisofs-dummy -version". compare gives 0 for
        // that call, which adds nothing, and another value for a call with other arguments, which
        // adds one.
        for (size_t at = calls.find("mkisofs-dummy "); at != std::string::npos;
             at = calls.find("mkisofs-dummy ", at + 1))
            runs += calls.compare(at, 22, "mkisofs-dummy -version") != 0;
        EXPECT_EQ(runs, 1u) << calls;
        const size_t size = pvd.find("Volume size is: ");
        ASSERT_NE(size, std::string::npos) << pvd;
        // "Volume size is: " has 16 characters, so the number runs from there to the end of the
        // line: from "Volume size is: 1234" comes 1234, which is looked for below as " tsize=1234s
        // ".
        const std::string blocks = pvd.substr(size + 16, pvd.find('\n', size) - size - 16);
        EXPECT_EQ(contains(calls, " tsize=" + blocks + "s "), std::string(onTheFly) == "on")
            << calls;
        EXPECT_TRUE(contains(sessionsLog(), " S OK\n")) << sessionsLog();
        // The session is gone after the burn.
        EXPECT_EQ(client->final("burnSession"), "ERR no open session");
        client.reset();
        RunningServer::TearDown();
        instance.reset();
    }
}

TEST_F(BurnTest, SecondSessionAppends) {
    start();
    const std::string first = makeTree("first");
    ASSERT_EQ(client->final("newSession"), "OK ");
    upload(*client, first);
    ASSERT_EQ(burn("burnSession multi").back(), "OK cdrecord success");

    // The tray is closed again so that the server finds the disc of the first session when the
    // second burn starts.
    lyrsim({"close", "scd0"});
    const std::string second = instance->dir() + "/second";
    writeFile(second + "/later/note.txt", "the second session\n");
    ASSERT_EQ(client->final("newSession"), "OK ");
    upload(*client, second);
    Lines reply = burn("burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    // A start at 0 0 is what an empty disc gives; seeing it here would mean that the second
    // session ignored the first one.
    EXPECT_FALSE(contains(::testing::PrintToString(reply), "msinfo 0 0"));
    expectDiscHolds(second);
    expectDiscHolds(first);  // merged into the last session
}

TEST_F(BurnTest, IsoImageIsWrittenAsIs) {
    start();
    std::string iso(2048 * 600, '\0');
    // The pattern repeats every 253 bytes and a sector has 2048, which leaves 24 over: sector 0
    // starts with 0, sector 1 with 24, sector 2 with 48. Neighbouring sectors thus differ, and one
    // that was swapped, lost or shifted shows in the comparison.
    for (size_t i = 0; i < iso.size(); i++) iso[i] = static_cast<char>(i % 253);
    ASSERT_EQ(client->final("newSession"), "OK ");
    putTrack(*client, "iso", iso);
    Lines reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(hintsStarting(reply, "making image").empty());
    // Compares as many bytes as were uploaded, since the disc may hold padding behind them.
    EXPECT_EQ(TempDir::read(image()).substr(0, iso.size()), iso);
    EXPECT_TRUE(contains(sessionsLog(), " I OK\n"));
}

TEST_F(BurnTest, WavTracksBecomeAudioTracksInOrder) {
    start();
    ASSERT_EQ(client->final("newSession"), "OK ");
    putTrack(*client, "wav", wavData(176400, '\x11'));
    // 88200 bytes fill 37.5 audio sectors of 2352 bytes, so this track needs the -pad looked for
    // below; the first one fills exactly 75.
    putTrack(*client, "wav", wavData(88200, '\x22'));
    ASSERT_EQ(client->final("setDAO"), "OK ");
    ASSERT_EQ(burn().back(), "OK cdrecord success");
    std::string calls = lyrsim({"calls"});
    EXPECT_TRUE(contains(calls, "-pad -dao ")) << calls;
    lyrsim({"close", "scd0"});
    std::string toc;
    instance->runTool({"cdrecord-dummy", "dev=0,0,0", "-toc"}, &toc);
    EXPECT_TRUE(contains(toc, "first: 1 last 2")) << toc;
    const std::string disc = TempDir::read(image());
    // The first track is checked by its bytes, which also shows the order, as the second one has
    // another fill byte. The table of contents above vouches for the number of tracks.
    EXPECT_EQ(disc.substr(0, 176400), std::string(176400, '\x11'));
}

TEST_F(BurnTest, AnAudioTrackWithoutSamplesIsNotBurned) {
    // mpg123 finds no frame in these bytes; the track ends up a bare WAV header.
    struct Case {
        const char* type;
        std::string data;
    } cases[] = {{"mp3", std::string(4096, 'x')}, {"wav", wavData(0, '\0')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        start();
        ASSERT_EQ(client->final("newSession"), "OK ");
        // A good track stands before the empty one, so the burn must be refused for the sake of a
        // single bad track, before the good one is written.
        putTrack(*client, "wav", wavData(88200, '\x22'));
        putTrack(*client, c.type, c.data);
        EXPECT_EQ(burn().back(), "ERR empty track");
        // An audio burn calls cdrecord with -pad, as the test of the WAV tracks shows; without
        // such a call the disc was not touched.
        EXPECT_FALSE(contains(lyrsim({"calls"}), "-pad")) << lyrsim({"calls"});
        // The refusal ends the burn and not the connection, which still answers commands.
        EXPECT_EQ(client->final("noop"), "OK ");
        expectNextClientBurns();
        client.reset();
        RunningServer::TearDown();
        instance.reset();
    }
}

TEST_F(BurnTest, TwoCopiesFromAStack) {
    start();
    // Puts a second blank disc behind the one in the drive, so that the second copy finds a medium
    // without anyone changing discs.
    lyrsim({"stack", "scd0", "CD-R"});
    ASSERT_EQ(client->final("newSession"), "OK ");
    client->send("putFile a.txt 2 644 1000000000\na\n");
    ASSERT_EQ(client->readReply().back(), "OK file stored");
    ASSERT_EQ(client->final("setCopies 2"), "OK ");
    Lines reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(hintsStarting(reply, "CD detected").size(), 2u);
    std::string sessions = sessionsLog();
    // The sessions log has one line for each copy, not one for the whole burn.
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 2) << sessions;
    // The last line may be logged after the reply has gone out, so the test waits for it. Copy 1
    // was logged earlier, so a plain look suffices for it.
    EXPECT_TRUE(instance->waitForLog("cdrecord success (copy 2)"));
    EXPECT_TRUE(contains(instance->log(), "cdrecord success (copy 1)"));
}

TEST_F(BurnTest, BlankFastEmptiesACdrw) {
    start();
    // The configuration file merely serves as contents: the disc must not be empty at the start,
    // or the check at the end would pass without any blanking.
    lyrsim({"insert", "scd0", "CD-RW", "from=" + instance->configPath()});
    lyrsim({"close", "scd0"});
    Lines reply = burn("blank fast");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_EQ(hintsStarting(reply, "percentDone").back(), "percentDone 100.000000");
    lyrsim({"close", "scd0"});
    std::string msinfo;
    instance->runTool({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}, &msinfo);
    // An empty disc reports 0,0 as its last session and next address, so this asks the disc itself
    // and does not rely on the reply.
    EXPECT_EQ(msinfo, "0,0\n");
}

TEST_F(BurnTest, BlankWithoutAKnownModeIsRefusedAndLeavesTheDisc) {
    start();
    lyrsim({"insert", "scd0", "CD-RW", "from=" + instance->configPath()});
    for (const char* line : {"blank", "blank quick"}) {
        SCOPED_TRACE(line);
        // The whole reply is compared, not just its end: the refusal comes alone, with no hint of
        // a reserved writer before it.
        EXPECT_EQ(burn(line), Lines{"ERR missing or invalid argument"});
    }
    EXPECT_FALSE(contains(lyrsim({"calls"}), "blank=")) << lyrsim({"calls"});
    // The session that the disc was inserted with is still there, which the missing blank= call
    // alone would not prove.
    EXPECT_TRUE(contains(lyrsim({"show"}), "CD-RW, 1 session(s)")) << lyrsim({"show"});
    EXPECT_EQ(client->final("noop"), "OK ");
}

TEST_F(BurnTest, BurnCopyCopiesTheMaster) {
    for (const char* cdrdao : {"off", "on"}) {
        SCOPED_TRACE(std::string("cdrdao ") + cdrdao);
        start({{"cdrdao", cdrdao}});
        const std::string tree = makeTree("master");
        const std::string iso = instance->dir() + "/master.iso";
        ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + iso + "' '" + tree + "'").c_str()),
                  0);
        // The job opens the reader for the master; it is in already.
        lyrsim({"insert", "scd2", "CD-ROM", "from=" + iso});
        ASSERT_EQ(client->final("setVerify"), "OK ");
        client->sendLine("burnCopy");
        Lines reply = client->readReply(std::chrono::seconds(60));
        ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
        // The copy is compared with the master.
        EXPECT_EQ(hintsStarting(reply, "verifying").size(), 1u);
        // The reader comes first and the writer second: the server compares drive with drive.
        // expectDiscHolds() below checks the copy independently, against the tree that the master
        // was made from.
        EXPECT_TRUE(contains(lyrsim({"calls"}), "Duveroror-dummy /dev/scd2 /dev/scd0"));
        EXPECT_TRUE(contains(::testing::PrintToString(reply),
                             "INFO Please insert the master CD into the CD-ROM drive No. 1!"));
        expectDiscHolds(tree);
        EXPECT_TRUE(contains(sessionsLog(), " C OK\n"));
        client.reset();
        RunningServer::TearDown();
        instance.reset();
    }
}

// True while the process runs (a zombie counts as gone).
bool alive(const std::string& pidText) {
    // The pid files end with a line feed, which is cut off. Once the process is gone the file
    // cannot be opened, the reads fail and the result is false. An empty text leads to /proc/stat,
    // which does parse, so it counts as running and makes a check for an ended process fail. The
    // reads split at blanks, so the process name must not hold one.
    std::ifstream stat("/proc/" + pidText.substr(0, pidText.find('\n')) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
}

// True once the process has ended (or is a zombie): a process killed with
// SIGKILL may still run for a moment after the kill.
bool endsSoon(const std::string& pidText) {
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(10));
    while (alive(pidText)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The processes whose parent is pid.
Lines childrenOf(pid_t pid) {
    Lines children;
    // Entries that are no processes, and processes that end during the walk, give no readable stat
    // and are passed over. Zombies are listed, so an empty result also shows that the server has
    // collected the exit status of its tools.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string self, name, state;
        long parent = 0;
        if (stat >> self >> name >> state >> parent && parent == pid)
            children.push_back(self + " " + name);
    }
    return children;
}

TEST_F(BurnTest, FailuresEndWithOneErrAndFreeTheWriter) {
    // An mkisofs that hangs with a child of its own; it notes both process ids.
    TempDir scripts;
    // The script answers -version at once, as the server asks for it at its start. Otherwise it
    // writes down its own id and that of a sleeping child and waits. Killing the shell alone would
    // leave the child running, which the check of the "child" file detects.
    const std::string hanging = scripts.file("mkisofs");
    writeFile(hanging,
              "#!/bin/sh\n[ \"$1\" = -version ] && { echo mkisofs 2.01; exit 0; }\necho $$ > " +
                  scripts.file("pid") + "\nsleep 300 &\necho $! > " + scripts.file("child") +
                  "\nwait\n");
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    // One that fails after the first sectors of its image, as on a file it cannot read.
    const std::string failing = scripts.file("failing-mkisofs");
    writeFile(failing,
              "#!/bin/sh\n[ \"$1\" = -version ] && { echo mkisofs 2.01; exit 0; }\necho $$ > " +
                  scripts.file("pid") + "\nhead -c 20000 /dev/zero\necho 'mkisofs: Input/output error' >&2\nexit 1\n");
    std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> sim;  // lyrsim commands before the burn
        // Whether this is empty also steers the checks below: a case with settings brings its own
        // mkisofs script, which writes pid files and cannot make an image for a further client.
        std::map<std::string, std::string> settings;
        std::string error;
        bool ejected;  // the tray is open afterwards
    } cases[] = {
        {"write error", {{"fault", "write-error", "at=1"}}, {}, "ERR write error", true},
        {"no medium", {{"eject", "scd0"}}, {}, "ERR reservation timeout", false},
        {"may not fit", {{"fault", "may-not-fit"}}, {}, "ERR may not fit", true},
        {"drive refuses the medium",
         {{"fault", "high-speed"}},
         {},
         "ERR Trying to use high speed medium on low speed writer.",
         true},
        {"mkisofs hangs", {}, {{"mkisofsPath", hanging}}, "ERR mkisofs timeout", true},
        {"mkisofs fails before the image", {}, {{"mkisofsPath", failing}}, "ERR can't make CD-image",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        for (const auto& args : c.sim) lyrsim(args);
        const std::string tree = makeTree("tree");
        ASSERT_EQ(client->final("newSession"), "OK ");
        upload(*client, tree);
        Lines reply = burn();
        EXPECT_EQ(reply.back(), c.error) << ::testing::PrintToString(reply);
        // A failure may pass through several steps of the burn, but the client must see one final
        // line; a second would be taken as the answer to its next command.
        EXPECT_EQ(finalLines(reply), 1);
        EXPECT_EQ(childrenOf(instance->pid()), Lines{});
        // The text runs from the drive's line into the next one, so that an open tray of another
        // drive does not match.
        EXPECT_EQ(contains(lyrsim({"show"}),
                           "/dev/scd0  0,0,0  'LYRSIM' 'CD-RW WRITER' '1.0'  "
                           "CD-ROM  writes CD-R CD-RW\n    tray open"),
                  c.ejected)
            << lyrsim({"show"});
        if (!c.settings.empty()) {
            EXPECT_TRUE(endsSoon(TempDir::read(scripts.file("pid"))));
            // The script that fails starts no child and writes no such file. In its case this
            // reads the id that the hanging script left in the shared directory, so that case has
            // to come first.
            EXPECT_TRUE(endsSoon(TempDir::read(scripts.file("child"))));
        }
        // Cleared before the next client burns, as a fault still set could strike that burn too.
        lyrsim({"fault", "clear"});
        if (c.settings.empty()) expectNextClientBurns();
        client.reset();
        RunningServer::TearDown();
        instance.reset();
    }
}

TEST_F(BurnTest, NoRoomForAFurtherSessionBurnsClosed) {
    start();
    // The small capacity holds the tree but leaves no room for another session, which makes the
    // server give up the "multi" asked for.
    lyrsim({"insert", "scd0", "CD-R", "capacity=12000"});
    lyrsim({"pace", "20"});  // a countdown to stop the first write in, as on a real drive
    const std::string tree = makeTree("tree");
    ASSERT_EQ(client->final("newSession"), "OK ");
    upload(*client, tree);
    Lines reply = burn("burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    // The client asked for an open disc and gets a closed one, so it must be told, once, although
    // the burn succeeds.
    EXPECT_EQ(hintsStarting(reply, "CD was closed").size(), 1u);
    expectDiscHolds(tree);
}

TEST_F(BurnTest, ReserveWriterOfflineAnswersAtOnce) {
    start();
    ASSERT_EQ(client->final("newSession"), "OK ");
    client->send("putFile a.txt 2 644 1000000000\na\n");
    ASSERT_EQ(client->readReply().back(), "OK file stored");
    client->sendLine("burnSession --reserveWriterOffline");
    // Just the one line is read: the answer comes before the burn, and nothing after it is waited
    // for.
    EXPECT_EQ(client->readLine(), "OK reserving and burning offline");
    client.reset();  // the client goes; the burn goes on
    // With the client gone, the log is what tells that the burn has ended; reading the image
    // earlier could find it incomplete.
    ASSERT_TRUE(instance->waitForLog("cdrecord success", std::chrono::seconds(60)));
    std::string out;
    instance->runTool({"/usr/bin/isoinfo", "-l", "-i", image()}, &out);
    // Without options for Joliet or Rock Ridge, isoinfo lists the plain ISO 9660 names, which are
    // in capitals: a.txt appears as A.TXT.
    EXPECT_TRUE(contains(out, "A.TXT")) << out;
}

// A client with a small receive buffer that stops reading while mkisofs's
// lines flood it (several MB: more than the buffers of both ends hold): the
// first line the client does not take within the send limit takes it
// offline, no later line waits for it, and the burn ends as after an offline
// reservation, leaving the writer to the next client.
TEST_F(BurnTest, AClientThatStopsReadingDoesNotHoldTheWriter) {
    start();
    // Replaces the client made by start(), as the small receive buffer has to be chosen when the
    // client is made. Its greeting is read by hand below.
    client = std::make_unique<LineClient>(instance->port(), true, 4096);
    ASSERT_EQ(client->readReply().back(), "OK connected");
    // Without Joliet (protocol 2) names may be long; they share their first
    // 31 characters, so mkisofs reports each directory twice, scanning it and
    // renaming it.
    ASSERT_EQ(client->final("setProtocol 2"), "OK ");
    ASSERT_EQ(client->final("newSession"), "OK ");
    const std::string stem(200, 'd');
    // 20 parents with 300 children each make 6020 directories, counting the parents, and as many
    // replies. They are all read before the burn, so that what fills the buffers later is output
    // of the burn.
    const int parents = 20, children = 300;
    std::string lines;
    for (int p = 0; p < parents; p++) {
        const std::string parent = "p" + std::to_string(p);
        lines += "mkdir " + parent + " 755 1000000000\n";
        for (int c = 0; c < children; c++)
            lines += "mkdir " + parent + "/" + stem + std::to_string(c) + " 755 1000000000\n";
    }
    client->send(lines);  // the replies wait in the server's send buffer meanwhile
    for (int i = 0; i < parents * (children + 1); i++)
        ASSERT_EQ(client->readReply().back(), "OK directory created");
    ASSERT_EQ(client->final("setShowMkisofs"), "OK ");
    client->sendLine("burnSession");  // and nothing more is read

    ASSERT_TRUE(instance->waitForLog("cdrecord success", std::chrono::seconds(60)))
        << instance->log();
    const std::string log = instance->log();
    size_t timeouts = 0;
    for (size_t at = log.find("Server::send: timeout"); at != std::string::npos;
         at = log.find("Server::send: timeout", at + 1))
        timeouts++;
    // One timeout means that the client was given up at the first line it did not take. More would
    // mean that later lines waited for it again, each holding up the burn.
    EXPECT_EQ(timeouts, 1u);
    EXPECT_TRUE(contains(sessionsLog(), " S OK\n")) << sessionsLog();
    EXPECT_TRUE(client->closedByServer());
    // A success in the log does not prove that the reservation was released; a burn by another
    // client does.
    expectNextClientBurns();
}

// Control bytes in a client's texts (a volume ID, a user name; decoded from
// "%XX" or sent raw, as a C1 byte may be) reach the log only escaped: in the
// command lines, in the tools' argument lines and in the preparer text.
TEST_F(BurnTest, ControlBytesOfClientTextsReachTheLogEscaped) {
    start();
    ASSERT_EQ(client->final("setProtocol 4"), "OK ");
    // The literal is split after \x9b because a hex escape takes in all hex digits that follow,
    // and the 1 would become part of it. The same split stands in the expected texts below.
    ASSERT_EQ(client->final("user noID eve%1b[0m\x9b" "1m"), "OK ");
    ASSERT_EQ(client->final("newSession"), "OK ");
    client->send("putFile a.txt 2 644 1000000000\na\n");
    ASSERT_EQ(client->readReply().back(), "OK file stored");
    ASSERT_EQ(client->final("setVolumeID v%1b]0;t%07%0d%7f"), "OK ");
    ASSERT_EQ(burn().back(), "OK cdrecord success");
    const std::string log = instance->log();
    EXPECT_TRUE(contains(log, "<v\\x1b]0;t\\x07\\x0d\\x7f>")) << log;
    EXPECT_TRUE(contains(log, "User: unknown-eve\\x1b[0m\\x9b" "1m, ")) << log;
    // The command is logged as it was received: %1b is still three plain characters here, while
    // the raw byte 0x9b is escaped. The user text above was decoded first, so there both are
    // escaped.
    EXPECT_TRUE(contains(log, "command: <user noID eve%1b[0m\\x9b" "1m>")) << log;
    const auto raw = std::count_if(log.begin(), log.end(), [](char c) {
        // char may be signed; 0x9b would then be negative, counted as below 0x20 and never equal
        // to 0x9b. Line feeds are left out of the count because they end the log's own lines.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\n') || byte == 0x7f || byte == 0x9b;
    });
    EXPECT_EQ(raw, 0);
}

// The volume ID is the session's name and the preparer text names the
// account; names longer than ISO 9660 holds are cut so that mkisofs takes
// them, and the burn succeeds.
TEST_F(BurnTest, LongSessionAndAccountNamesAreCutForTheDisc) {
    start();
    struct Case {
        std::string session, account;
        // ISO 9660 gives the volume ID 32 characters. The first name has 35, so its last three,
        // "024", are cut; the second one fits and stays whole.
        std::string volumeID;
    } cases[] = {
        {"holiday-photos-summer-in-italy-2024", "ann", "holiday-photos-summer-in-italy-2"},
        {"short", std::string(100, 'u'), "short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        // Both cases run on the same server, so the disc that the first one wrote has to make way
        // for a blank one.
        lyrsim({"insert", "scd0", "CD-R"});
        auto burner = connect();
        ASSERT_EQ(burner->final("setProtocol 4"), "OK ");
        ASSERT_EQ(burner->final("newAccount " + c.account + " a@example.org"), "OK added");
        // The password is made by the server and is sent by mail, not in the reply to newAccount,
        // so the login has to take it from there.
        ASSERT_EQ(burner->final("login " + c.account + " " + mailedPassword(c.account)),
                  "OK LOGIN completed");
        ASSERT_EQ(burner->final("newSession " + c.session), "OK ");
        burner->send("putFile a.txt 2 644 1000000000\na\n");
        ASSERT_EQ(burner->readReply().back(), "OK file stored");
        burner->sendLine("burnSession");
        const Lines reply = burner->readReply(std::chrono::seconds(60));
        ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
        std::string pvd;
        instance->runTool({"/usr/bin/isoinfo", "-d", "-i", image()}, &pvd);
        EXPECT_TRUE(contains(pvd, "Volume id: " + c.volumeID + "\n")) << pvd;
        // The field has 128 characters. With the long account this beginning has 20 + 100 + 2 =
        // 122, so it must appear whole; what the server writes after it is not checked.
        const std::string preparer = "Org: unknown, User: " + c.account + ", ";
        EXPECT_TRUE(contains(pvd, "Data preparer id: " + preparer.substr(0, 128))) << pvd;
    }
}

// The DVD+RW writer alone: burns go to /dev/scd1 through growisofs.
class DvdBurnTest : public BurnTest {
  protected:
    void startDvd(std::map<std::string, std::string> settings = {}) {
        // The DVD writer is made the configured one by its SCSI address, unless the test names
        // another in its settings.
        settings.emplace("CDwriter", "0,1,0");
        start(settings);
    }
    // A new session with the files of root, to be burned onto a DVD+RW.
    void dvdSession(LineClient& c, const std::string& root, const Lines& options = {}) {
        // The answers are checked one by one, so a refused option fails here under its own name
        // and not later as an odd burn.
        ASSERT_EQ(c.final("newSession"), "OK ");
        upload(c, root);
        ASSERT_EQ(c.final("setMedium DVDplusRW"), "OK ");
        for (const std::string& option : options) ASSERT_EQ(c.final(option), "OK ") << option;
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        // The search goes on one character after each match, so overlapping matches would count
        // too; the tool names and log endings looked for here do not overlap themselves.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }
};

TEST_F(DvdBurnTest, FormatThenAppendAVerifiedSession) {
    startDvd();
    lyrsim({"insert", "scd1", "DVD+RW"});
    const std::string first = makeTree("first");
    dvdSession(*client, first, {"setFormat"});
    Lines reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    std::string calls = lyrsim({"calls"});
    EXPECT_TRUE(contains(calls, "dvd+rw-format-dummy /dev/scd1\n")) << calls;
    // growisofs starts a new file system with -Z and adds to the one on the disc with -M, so the
    // option shows which way the server chose: -Z after the formatting, -M for the second session.
    EXPECT_TRUE(contains(calls, "growisofs-dummy -Z /dev/scd1 ")) << calls;
    EXPECT_FALSE(hintsStarting(reply, "percentDone 100").empty());
    expectDiscHolds(first, "scd1");

    lyrsim({"close", "scd1"});
    const std::string second = instance->dir() + "/second";
    writeFile(second + "/later/note.txt", "the second session\n");
    dvdSession(*client, second, {"setVerify"});
    reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    calls = lyrsim({"calls"});
    EXPECT_TRUE(contains(calls, "growisofs-dummy -M /dev/scd1 ")) << calls;
    // The recorded calls cover both burns, so a count of 1 is the formatting of the first; the
    // second session did not ask for it and would have lost the first one by it.
    EXPECT_EQ(count(calls, "dvd+rw-format"), 1);
    Lines verifying = hintsStarting(reply, "verifying");
    EXPECT_EQ(verifying.size(), 1u);
    EXPECT_EQ(hintsStarting(reply, "percentDone").back(), "percentDone 100");
    expectDiscHolds(second, "scd1");
    expectDiscHolds(first, "scd1");  // the grown file system holds both
    EXPECT_EQ(count(sessionsLog(), " S OK\n"), 2) << sessionsLog();
}

TEST_F(DvdBurnTest, IsoImageIsWrittenAndVerified) {
    startDvd();
    lyrsim({"insert", "scd1", "DVD+RW", "formatted=yes"});
    std::string iso(2048 * 600, '\0');
    for (size_t i = 0; i < iso.size(); i++) iso[i] = static_cast<char>(i % 253);
    ASSERT_EQ(client->final("newSession"), "OK ");
    putTrack(*client, "iso", iso);
    ASSERT_EQ(client->final("setMedium DVDplusRW"), "OK ");
    ASSERT_EQ(client->final("setVerify"), "OK ");
    Lines reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    // With "device=file", growisofs writes an image that exists already instead of making one; the
    // slash shows that the server passes an absolute path.
    EXPECT_TRUE(contains(lyrsim({"calls"}), "growisofs-dummy -Z /dev/scd1=/")) << lyrsim({"calls"});
    EXPECT_TRUE(hintsStarting(reply, "making image").empty());
    EXPECT_EQ(hintsStarting(reply, "verifying").size(), 1u);
    EXPECT_EQ(TempDir::read(image("scd1")).substr(0, iso.size()), iso);
    EXPECT_TRUE(contains(sessionsLog(), " I OK\n"));
}

TEST_F(DvdBurnTest, TestWriteLeavesTheDiscAlone) {
    startDvd();
    lyrsim({"insert", "scd1", "DVD+RW"});
    // Formatting and verifying are asked for as well, to show that a test write leaves out both:
    // the first would change the disc, and the second would find nothing to compare.
    dvdSession(*client, makeTree("tree"), {"setLaserOff", "setFormat", "setVerify"});
    Lines reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    const std::string calls = lyrsim({"calls"});
    EXPECT_TRUE(contains(calls, " -dry-run ")) << calls;
    EXPECT_FALSE(contains(calls, "dvd+rw-format")) << calls;
    EXPECT_TRUE(hintsStarting(reply, "verifying").empty());
    // The image file is still empty, so the dry run wrote nothing at all.
    EXPECT_EQ(TempDir::read(image("scd1")), "");
}

TEST_F(DvdBurnTest, FailuresEndWithOneErrAndFreeTheWriter) {
    struct Case {
        const char* name;
        std::vector<std::string> fault;
        std::string final;   // the reply of the burn
        // Spaces in the message are logged as underscores, which keeps it one field of the line:
        // "write failed: Input/output error" becomes "write_failed:_Input/output_error".
        std::string logged;  // the end of its session line
        // A drive that is not ready gets one more try, so both of its cases have two runs: the
        // second succeeds in one and fails in the other. A write error or a hang is not tried
        // again.
        int runs;            // of growisofs
    } cases[] = {
        {"drive not ready once",
         {"fault", "no-medium", "tool=growisofs"},
         "OK cdrecord success",
         "S OK",
         2},
        {"write error",
         {"fault", "write-error", "at=1"},
         "ERR write failed: Input/output error",
         "S write_failed:_Input/output_error",
         1},
        {"drive never ready",
         {"fault", "no-medium", "tool=growisofs", "times=always"},
         "ERR unable to open /dev/scd1",
         "S unable_to_open_/dev/scd1",
         2},
        {"growisofs hangs",
         {"fault", "hang", "tool=growisofs"},
         "ERR growisofs timeout",
         "S growisofs_timeout",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startDvd();
        lyrsim({"insert", "scd1", "DVD+RW", "formatted=yes"});
        lyrsim(c.fault);
        dvdSession(*client, makeTree("tree"));
        Lines reply = burn();
        EXPECT_EQ(reply.back(), c.final) << ::testing::PrintToString(reply);
        EXPECT_EQ(finalLines(reply), 1);
        // The space before and the line feed after tie the text to the end of a line, so a longer
        // message with the same beginning does not match.
        EXPECT_TRUE(contains(sessionsLog(), " " + c.logged + "\n")) << sessionsLog();
        // Counted before the next client burns, since that burn calls growisofs again.
        EXPECT_EQ(count(lyrsim({"calls"}), "growisofs-dummy"), c.runs);
        EXPECT_EQ(childrenOf(instance->pid()), Lines{});
        // The writer is free: the next client burns.
        lyrsim({"fault", "clear"});
        // The disc may be half written by now. A new one that is formatted already spares the next
        // session the setFormat.
        lyrsim({"insert", "scd1", "DVD+RW", "formatted=yes"});
        auto next = connect();
        dvdSession(*next, makeTree("next"));
        next->sendLine("burnSession");
        EXPECT_EQ(next->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");
        next.reset();
        client.reset();
        RunningServer::TearDown();
        instance.reset();
    }
}

TEST_F(BurnTest, AudioSessionIsNotVerified) {
    start();
    ASSERT_EQ(client->final("newSession"), "OK ");
    putTrack(*client, "wav", wavData(176400, '\x11'));
    // The server accepts the option, as it does for data sessions, and the burn then leaves the
    // check out without an error: audio tracks have no file system whose files could be compared.
    ASSERT_EQ(client->final("setVerify"), "OK ");
    Lines reply = burn();
    ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);
    EXPECT_TRUE(hintsStarting(reply, "verifying").empty());
    EXPECT_FALSE(contains(lyrsim({"calls"}), "Duveroror"));
}

}  // namespace
}  // namespace lyrtest
