// Sessions and uploads through the real server: the session commands, the
// accounting seen in the info file, refused names and link escapes that
// leave the file system as it was, the session queue and the protocol
// staying in step after every refused upload.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/server_fixture.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;

// Drives a running server through line-based clients and checks each reply together with what the
// upload left on disk. Helpers send a command with its raw data, find the session directory in the
// spool and turn directory trees into text, so that a before and an after can be compared. A test
// starts its server first, connects, and opens a session before uploads that are meant to succeed.
// Data carries no end mark, so many tests follow a refusal with a harmless command: its plain
// reply shows that the server consumed exactly the announced bytes.
class SpoolCommands : public RunningServer {
  protected:
    // Sends the command line and its data, returns the reply.
    static Lines upload(LineClient& client, const std::string& line, const std::string& data) {
        // Nothing is added after the data. The server has to find its end from the size in the
        // line, and data left unread would be taken as the start of the next command.
        client.send(line + "\n" + data);
        return client.readReply();
    }
    // Announces the true size of data, so it cannot produce a mismatch between size and content;
    // tests of malformed numbers build their lines by hand. Only the last line of the reply is
    // returned, which leaves out hints before it.
    static std::string putFile(LineClient& client, const std::string& name,
                               const std::string& data) {
        return upload(client,
                      "putFile " + name + " " + std::to_string(data.size()) + " 644 1000000000",
                      data)
            .back();
    }
    // The names of the spool's entries.
    std::vector<std::string> sessionDirs() const {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(instance->spoolDir()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order. Sorting lets tests compare whole lists and
        // pick a session by its position.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The one session directory in the spool.
    std::string theSessionDir() const {
        std::vector<std::string> names = sessionDirs();
        // An EXPECT and not an ASSERT, because an ASSERT cannot be used in a function that returns
        // a value. With no directory the result is an empty string, so callers go on with a path
        // that lies outside the spool.
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? "" : instance->spoolDir() + "/" + names[0];
    }
    static std::string read(const std::string& path) { return TempDir::read(path); }
    // Polls for effects the server produces on its own time, such as the removal of a session
    // after its client has gone.
    static bool waitUntil(const std::function<bool()>& condition) {
        const auto deadline =
            std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look after the deadline: a condition that came true during the final sleep
        // still counts.
        return condition();
    }
    // Every path below root with its kind and contents.
    static std::string snapshot(const std::string& root) {
        std::string out;
        // The iterator does not descend into linked directories by default. A link shows up as its
        // target only, and exported files are not listed a second time through a session's links.
        for (auto& entry : fs::recursive_directory_iterator(root)) {
            out += entry.path().string();
            // The link test has to come first: is_regular_file follows links, so a link to a file
            // would otherwise be recorded as a plain file with the target's contents.
            if (entry.is_symlink())
                out += " -> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file())
                out += " = " + read(entry.path().string());
            out += "\n";
        }
        return out;
    }
    // The whole instance except the server's own output and log files.
    std::string instanceSnapshot() const {
        std::string out;
        for (const char* part : {"spool", "export", "home", "etc"})
            out += snapshot(instance->dir() + "/" + part);
        // The top level adds names only. A file that escaped next to the spool is noticed, while a
        // log that grew between two snapshots makes no difference.
        for (auto& entry : fs::directory_iterator(instance->dir()))
            out += entry.path().filename().string() + "\n";
        return out;
    }
};

TEST_F(SpoolCommands, ASessionKeepsItsCountersAndATemporaryOneEndsWithTheConnection) {
    startServer();
    auto client = connect();
    EXPECT_EQ(client->command("newSession"), Lines{"OK "});
    const std::string dir = theSessionDir();
    EXPECT_EQ(fs::path(dir).filename().string().substr(0, 9), ":unknown-");
    // A new session's info file exists but is empty; the counters appear in it once the session is
    // reopened or closed.
    EXPECT_EQ(read(dir + "/Lyrserver.info"), "");
    EXPECT_EQ(putFile(*client, "a.txt", "0123456789"), "OK file stored");
    EXPECT_EQ(read(dir + "/track001/a.txt"), "0123456789");

    EXPECT_EQ(client->command("openSession"), (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
    EXPECT_EQ(read(dir + "/Lyrserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
    // One byte over 1 KB is charged as 2 KB. With the 1 KB of the 10-byte file this gives the 3 KB
    // expected after closing; adding the bytes first (1035) would give only 2.
    EXPECT_EQ(putFile(*client, "b", std::string(1025, 'b')), "OK file stored");
    EXPECT_EQ(read(dir + "/track002/b").size(), 1025u) << "a reopened session starts a data track";
    EXPECT_EQ(client->command("closeSession"), Lines{"OK "});
    EXPECT_EQ(read(dir + "/Lyrserver.info"), "sizeInKBytes=3\nfiles=2\ntracks=2\n");

    // An anonymous client's name is replaced by its connection number.
    EXPECT_EQ(client->command("newSession myname"), Lines{"OK "});
    // The list still holds the one directory name from before, so the new session took the place
    // of the old one and the requested name was not used.
    EXPECT_EQ(sessionDirs(), std::vector<std::string>{fs::path(dir).filename().string()});
    EXPECT_EQ(client->command("newSession a b"), Lines{"ERR error in command"});
    client->close();
    // The directory is removed some time after the close, which the client cannot observe, hence
    // the wait.
    EXPECT_TRUE(waitUntil([&] { return sessionDirs().empty(); })) << "the temporary session stays";
}

TEST_F(SpoolCommands, RefusedUploadsAreSkippedAndTheNextCommandIsReadInStep) {
    startServer();
    auto client = connect();
    // The data has no newline. If it were not skipped, the following noop would be glued to the
    // end of a long line of x and could not answer OK.
    const std::string data = std::string(20000, 'x');
    EXPECT_EQ(upload(*client, "putFile a.txt 10 644 1000000000", "0123456789"),
              Lines{"ERR no open session"});
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    EXPECT_EQ(upload(*client, "putTrack wav 20000", data), Lines{"ERR no open session"});
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    ASSERT_EQ(client->final("newSession"), "OK ");
    // There is a session now but no track in it yet, so there is nothing to continue.
    EXPECT_EQ(upload(*client, "putTrack continue 20000", data), Lines{"ERR cannot store track"});
    // More than mpg123 searches for a frame before it gives up.
    EXPECT_EQ(upload(*client, "putTrack mp3 1000000", std::string(1000000, 'x')),
              Lines{"ERR error_converting_MP3_to_WAV"});
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
}

// A client may send its next commands and their data before the replies
// have come. The same uploads, refusals in the middle included (a name with
// "..", a bad mode, a file over the session limit, data that look like
// command lines), sent as one stream store the same files and get the same
// replies as when each waits for its reply.
TEST_F(SpoolCommands, APipelinedUploadStoresAndRepliesAsTheOneByOneUpload) {
    // The limit is 1048576 bytes. The file "filled" takes 900000 of them, so "over" with 200000
    // more is refused, while all accepted data together come to 1020019 bytes and fit.
    startServer({{"maxMBytesPerSession", "1"}});
    // These 18 bytes are two complete command lines. If a refused upload left them unread, they
    // would add replies, and the second would replace the session under test.
    const std::string commandLike = "noop\nnewSession x\n";
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"mkdir d 755 1000000000", ""},
        {"putFile d/a 5 644 1000000000", "aaaaa"},
        {"putFile ../x " + std::to_string(commandLike.size()) + " 644 1", commandLike},
        {"putFile d/filled 900000 644 1000000000", std::string(900000, 'f')},
        {"putFile over 200000 644 1", std::string(200000, '\n')},
        {"putFile b " + std::to_string(commandLike.size()) + " 648 1", commandLike},
        {"putFile b 3 600 1000000000", "bbb"},
        {"putTrack wav 20000", std::string(20000, 'w')},
        {"putTrack continue 100000", std::string(100000, 'o')},
        {"putTrack continue 7", "seventh"},
        {"putFile after 4 644 1000000000", "late"},
        {"closeSession", ""},
    };
    // Two connections, each with its temporary session (named by its number).
    auto single = connect(), piped = connect();
    Lines oneByOne, pipelined;
    ASSERT_EQ(single->final("newSession"), "OK ");
    for (const auto& [line, data] : steps) {
        single->send(line + "\n" + data);
        Lines reply = single->readReply();
        oneByOne.insert(oneByOne.end(), reply.begin(), reply.end());
    }
    // This reply is awaited before the stream starts, so both connections begin the steps with an
    // empty session.
    ASSERT_EQ(piped->final("newSession"), "OK ");
    std::string stream;
    for (const auto& [line, data] : steps) stream += line + "\n" + data;
    // In three writes, cut inside a line and inside the data of a file.
    const size_t cuts[] = {0, 40, stream.size() / 2, stream.size()};
    for (int i = 0; i < 3; i++) piped->send(stream.substr(cuts[i], cuts[i + 1] - cuts[i]));
    // Exactly one reply is read per step. A missing one would block here, and a surplus one would
    // show up in the noop that follows.
    for (size_t i = 0; i < steps.size(); i++) {
        Lines reply = piped->readReply();
        pipelined.insert(pipelined.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(piped->command("noop"), Lines{"OK "}) << "nothing more was read as a command";
    EXPECT_EQ(pipelined, oneByOne);
    // Equal replies alone would also result if both ways failed alike. The counts make sure that
    // the size and the name refusal each happened once.
    EXPECT_EQ(std::count(oneByOne.begin(), oneByOne.end(), "ERR session to big"), 1);
    EXPECT_EQ(std::count(oneByOne.begin(), oneByOne.end(), "ERR filename contains ../"), 1);

    // Both clients are still connected, so both temporary directories exist. The connection made
    // first has the lower number and sorts first.
    const std::vector<std::string> dirs = sessionDirs();
    ASSERT_EQ(dirs.size(), 2u);
    const std::string singleDir = instance->spoolDir() + "/" + dirs[0];
    const std::string pipedDir = instance->spoolDir() + "/" + dirs[1];
    std::string expected = snapshot(singleDir);
    // Snapshots hold full paths, so the directory name is exchanged before comparing. Each pass
    // searches from the start and ends when no old name is left, as the new name does not contain
    // the old one.
    for (size_t at; (at = expected.find(singleDir)) != std::string::npos;)
        expected.replace(at, singleDir.size(), pipedDir);
    EXPECT_EQ(snapshot(pipedDir), expected);
    EXPECT_EQ(read(pipedDir + "/Lyrserver.info"), read(singleDir + "/Lyrserver.info"));
}

// An upload refused before its command runs (an anonymous client while
// anonymous use is off) has its data skipped like any refused upload.
TEST_F(SpoolCommands, AnUploadRefusedToAnAnonymousClientHasItsDataSkipped) {
    startServer({{"anonymousUse", "off"}});
    auto client = connect();
    // Each "client\n" after an upload line is its 7 bytes of data; only the last one is a command.
    // Since client is answered with OK even here, data read as a command would put an OK between
    // the two refusals.
    client->send("putFile a 7 644 1\nclient\nputTrack wav 7\nclient\nclient\n");
    EXPECT_EQ(client->readReply(), Lines{"ERR Anonymous use is not permitted."});
    EXPECT_EQ(client->readReply(), Lines{"ERR Anonymous use is not permitted."});
    EXPECT_EQ(client->readReply(), Lines{"OK "});
    EXPECT_EQ(client->command("client"), Lines{"OK "}) << "no reply to the data was left";
}

TEST_F(SpoolCommands, NamesWithAParentComponentAreRefusedAndChangeNothing) {
    startServer();
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");
    // Made before the snapshot, and a valid link target: "linkFile sub" with a bad link name can
    // then fail only because of that name.
    fs::create_directories(instance->exportDir() + "/sub");
    const std::string before = instanceSnapshot();
    // The parent component stands alone, first, last, in the middle, behind a leading slash and
    // repeated. Even "x/../y", which would stay inside the session, is refused.
    const char* names[] = {"..", "../x", "a/..", "x/../y", "/..", "a/../../../escaped"};
    const std::string refused = "ERR filename contains ../";
    for (const char* name : names) {
        const std::string n = name;
        EXPECT_EQ(putFile(*client, n, "12345"), refused) << n;
        EXPECT_EQ(client->final("mkdir " + n + " 755 1000000000"), refused) << n;
        EXPECT_EQ(client->final("linkFile " + n + " l"), refused) << n;
        EXPECT_EQ(client->final("linkFile sub " + n), refused) << n;
        EXPECT_EQ(client->final("linkTrack " + n + " wav"), refused) << n;
        EXPECT_EQ(client->command("noop"), Lines{"OK "}) << n;
    }
    // The session directory is part of the snapshot, so the refused commands may not even have
    // begun a track in it.
    EXPECT_EQ(instanceSnapshot(), before);

    // A leading "/" names a path below the root, like a relative name.
    EXPECT_EQ(putFile(*client, "/abs/file", "abc"), "OK file stored");
    EXPECT_EQ(read(theSessionDir() + "/track001/abs/file"), "abc");
    EXPECT_EQ(client->final("linkFile /sub l"), "OK file linked");
    EXPECT_EQ(fs::read_symlink(theSessionDir() + "/track001/l").string(),
              instance->exportDir() + "/sub");
}

// Track numbers follow from the steps: the first linkFile opens track001, the linked wav is
// track002, the linked directory track003, and the last upload goes to track004.
TEST_F(SpoolCommands, ALinkedDirectoryOrTrackNeverLeadsAnUploadOutOfTheSession) {
    startServer();
    fs::create_directories(instance->exportDir() + "/dir");
    std::ofstream(instance->exportDir() + "/dir/keep") << "exported";
    const std::string exported = snapshot(instance->exportDir());
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");
    EXPECT_EQ(client->final("linkFile dir l"), "OK file linked");
    EXPECT_EQ(putFile(*client, "l/keep", "evil"), "ERR cannot store file");
    EXPECT_EQ(putFile(*client, "l/new/file", "evil"), "ERR cannot store file");
    // These two commands answer with success although the path leads through a link. The reply
    // proves nothing about the exported tree; the later comparison of its snapshot does.
    EXPECT_EQ(client->final("mkdir l/made 755 1000000000"), "OK directory created");
    EXPECT_EQ(client->final("linkFile dir/keep l/planted"), "OK file linked");
    EXPECT_EQ(client->final("linkTrack dir/keep wav"), "OK track linked");
    // The last track is now a link to an exported file, and appending to it would write into that
    // file.
    EXPECT_EQ(upload(*client, "putTrack continue 4", "evil"), Lines{"ERR cannot store track"});
    EXPECT_EQ(client->final("linkTrack dir dir"), "OK track linked");
    EXPECT_EQ(putFile(*client, "keep", "mine"), "OK file stored");
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    EXPECT_EQ(snapshot(instance->exportDir()), exported);
    const std::string dir = theSessionDir();
    EXPECT_EQ(read(dir + "/track004/keep"), "mine") << "a new data track after the linked one";
    client->close();
    EXPECT_TRUE(waitUntil([&] { return sessionDirs().empty(); }));
    EXPECT_EQ(snapshot(instance->exportDir()), exported) << "removal unlinks, never follows";
}

TEST_F(SpoolCommands, TheSessionLimitIsMetExactlyAndOneByteMoreIsRefused) {
    startServer({{"maxMBytesPerSession", "1"}});
    auto client = connect();
    const std::string mb(1048576, 'm');
    ASSERT_EQ(client->final("newSession"), "OK ");
    EXPECT_EQ(putFile(*client, "full", mb), "OK file stored");
    EXPECT_EQ(putFile(*client, "one", "1"), "ERR session to big");
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    // The new session replaces the full one, so counting starts again from zero and a single file
    // of 1048577 bytes is tested on its own.
    ASSERT_EQ(client->final("newSession"), "OK ");
    EXPECT_EQ(putFile(*client, "over", mb + "1"), "ERR session to big");
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    EXPECT_EQ(client->command("closeSession"), Lines{"OK "});
    // The refused file is charged nothing, but the data track begun for it remains and is counted.
    EXPECT_EQ(read(theSessionDir() + "/Lyrserver.info"), "sizeInKBytes=0\nfiles=0\ntracks=1\n");
}

TEST_F(SpoolCommands, NumbersOfAnUploadMustBeWellFormed) {
    startServer();
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");
    // The upload lines here have no usable size, so no data is sent with them. The twenty nines
    // exceed the range of 64 bits, and the 9 in the mkdir line is not an octal digit.
    const char* lines[] = {
        "putFile a -1 644 1",
        "putFile a 1x 644 1",
        "putFile a +1 644 1",
        "putFile a 0x10 644 1",
        "putFile a 99999999999999999999 644 1",
        "putFile a 1 644",
        "putTrack wav -5",
        "putTrack wav five",
        "putTrack wav",
        "mkdir d 9 1",
        "mkdir d 755 x",
        "mkdir d 755",
        "linkFile a",
        "linkTrack a",
    };
    for (const char* line : lines)
        EXPECT_EQ(client->command(line), Lines{"ERR error in command"}) << line;
    // With a well-formed size the data is skipped all the same: it must not
    // become command lines.
    for (const char* line : {"putFile a 5 648 1", "putFile a 5 644 1.5", "putFile a 5 -644 1"})
        EXPECT_EQ(upload(*client, line, "noop\n"), Lines{"ERR error in command"}) << line;
    // An empty file and a time before 1970 are both valid; only the form of the numbers is
    // checked.
    EXPECT_EQ(upload(*client, "putFile a 0 644 -100", ""), Lines{"OK file stored"});
    EXPECT_EQ(client->command("getSessionInfo"), Lines{"ERR in command getSessionInfo"});
    // An unknown session is not an error but has zero counters, unlike a missing name.
    EXPECT_EQ(client->command("getSessionInfo none"),
              (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
}

TEST_F(SpoolCommands, ATrackSentInTwoPiecesIsOneTrack) {
    startServer();
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");
    EXPECT_EQ(upload(*client, "putTrack wav 1000", std::string(1000, 'a')),
              Lines{"OK file stored"});
    EXPECT_EQ(upload(*client, "putTrack continue 500", std::string(500, 'b')),
              Lines{"OK file stored"});
    EXPECT_EQ(read(theSessionDir() + "/track001.wav"),
              std::string(1000, 'a') + std::string(500, 'b'));
    // A track of its own counts as a track and not as a file, and the continued piece adds no
    // second one.
    EXPECT_EQ(client->command("openSession"), (Lines{"HINT files 0", "HINT tracks 1", "OK "}));
}

TEST_F(SpoolCommands, AThirdConnectionWaitsForASessionSlotAndMayCancel) {
    startServer({{"maxOpenSessions", "2"}});
    auto a = connect(), b = connect(), c = connect();
    ASSERT_EQ(a->final("newSession"), "OK ");
    ASSERT_EQ(b->final("newSession"), "OK ");
    // The answer comes in parts: a rank hint at once and the final line when a slot is free. The
    // test reads the hint singly, since waiting for the whole reply here would block.
    c->sendLine("newSession");
    EXPECT_EQ(c->readLine(), "HINT rank 1");
    EXPECT_EQ(a->final("closeSession"), "OK ");
    EXPECT_EQ(c->readReply(), Lines{"OK "});

    auto d = connect(), e = connect();
    d->sendLine("newSession");
    // Reading d's hint before e sends its command fixes the order of the queue; otherwise either
    // could get rank 1.
    EXPECT_EQ(d->readLine(), "HINT rank 1");
    e->sendLine("newSession");
    EXPECT_EQ(e->readLine(), "HINT rank 2");
    d->sendLine("noop");
    EXPECT_EQ(d->readReply(), Lines{"ERR Waiting for session cancelled."});
    EXPECT_EQ(d->readReply(), Lines{"OK "}) << "the cancelling line is read as a command";
    EXPECT_EQ(e->readLine(), "HINT rank 1");
    // No closeSession this time: the end of the connection ends the temporary session and thereby
    // frees its slot for e.
    b->close();
    EXPECT_EQ(e->readReply(), Lines{"OK "});
    EXPECT_TRUE(contains(instance->log(), "Server::waitForService until 2 now 3"));
}

TEST_F(SpoolCommands, ListingsOfSessionsAndProjects) {
    startServer();
    auto client = connect();
    const std::string home = instance->homeDir() + "/unknown";
    // No directory yet: nothing to list, and none is made for an anonymous
    // client's name.
    EXPECT_EQ(client->command("listProjects"), Lines{"OK "});
    EXPECT_FALSE(fs::exists(home));
    fs::create_directories(home);
    std::ofstream(home + "/my project") << "add x\n";
    struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
    // Set after the content is written, because writing would move the time forward. It is the
    // last number of the project's line.
    ASSERT_EQ(utimes((home + "/my project").c_str(), times), 0);
    fs::create_directories(instance->spoolDir() + "/unknown-my project");
    std::ofstream(instance->spoolDir() + "/unknown-my project/Lyrserver.info")
        << "sizeInKBytes=9\nfiles=3\ntracks=1\n";
    // The counters 3, 1 and 9 come from the info file of the session named after owner and
    // project. The blank in the name is sent as "\_", so the line can still be split at blanks.
    EXPECT_EQ(client->command("listProjects"),
              (Lines{"HINT my\\_project 3 1 9 1500000000", "OK "}));
    // The sessions of an anonymous client are those of its anonymous owner,
    // as openSession makes them, not those of the account "unknown".
    EXPECT_EQ(client->command("listSessions"), Lines{"OK "});
    fs::create_directories(instance->spoolDir() + "/:unknown-mine");
    std::ofstream(instance->spoolDir() + "/:unknown-mine/Lyrserver.info") << "files=2\n";
    // The info file has no tracks line, and the missing counter reads as 0 in the query below.
    EXPECT_EQ(client->command("listSessions"), (Lines{"HINT mine", "OK "}));
    EXPECT_EQ(client->command("getSessionInfo mine"),
              (Lines{"HINT files 2", "HINT tracks 0", "OK "}));
    // The user command accepts such a name; it is refused only when the listing needs a path made
    // from it.
    EXPECT_EQ(client->command("user 1 ../../x"), Lines{"OK "});
    EXPECT_EQ(client->command("listProjects"), Lines{"ERR filename contains ../"});
}

TEST_F(SpoolCommands, TheLongListingOfSessionsGivesTheirCountersAndDates) {
    startServer();
    auto client = connect();
    // A session stored through the spool: its counters are the spool's own.
    const time_t before = time(nullptr);
    ASSERT_EQ(client->final("newSession"), "OK ");
    EXPECT_EQ(putFile(*client, "a", std::string(3000, 'x')), "OK file stored");
    EXPECT_EQ(putFile(*client, "b", "y"), "OK file stored");
    ASSERT_EQ(client->final("closeSession"), "OK ");
    const time_t after = time(nullptr);
    // Stored sessions of any size, with a blank and a backslash in their
    // names, and one of another owner.
    auto stored = [&](const std::string& dir, const std::string& info, long seconds) {
        const std::string path = instance->spoolDir() + "/" + dir;
        fs::create_directories(path);
        std::ofstream(path + "/Lyrserver.info") << info;
        struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    };
    stored(":unknown-my holiday", "sizeInKBytes=2621440\nfiles=300\ntracks=0\n", 1500000000);
    stored(":unknown-a\\b", "sizeInKBytes=1\n", 1400000000);
    stored(":unknown-audio", "sizeInKBytes=3584\nfiles=0\ntracks=2\n", 1600000000);
    stored("unknown-not mine", "sizeInKBytes=7\n", 1600000000);

    // The plain form as ever: names as they are, whatever the other words.
    const Lines plain{"HINT 0001", "HINT a\\b", "HINT audio", "HINT my holiday", "OK "};
    // "long" is the word that changes the form; another word such as "all" gives the plain list.
    EXPECT_EQ(client->command("listSessions"), plain);
    EXPECT_EQ(client->command("listSessions all"), plain);
    Lines listed = client->command("listSessions long");
    ASSERT_EQ(listed.size(), 5u) << listed.back();
    // Two files in the data track; 3000 bytes and 1 byte are charged as 3 KB
    // and 1 KB.
    const std::string prefix = "HINT 0001 2 1 4 ";
    // An ASSERT, since the rest of the line is parsed as a number next and a different prefix
    // would make that meaningless.
    ASSERT_EQ(listed[0].substr(0, prefix.size()), prefix);
    const long long modified = std::stoll(listed[0].substr(prefix.size()));
    EXPECT_GE(modified, before);
    EXPECT_LE(modified, after);
    // After the name come files, tracks, KB and date. The session with only a size line shows 0 0
    // 1, and the long form doubles the backslash that the plain form leaves single.
    EXPECT_EQ(Lines(listed.begin() + 1, listed.end()),
              (Lines{"HINT a\\\\b 0 0 1 1400000000", "HINT audio 0 2 3584 1600000000",
                     "HINT my\\_holiday 300 0 2621440 1500000000", "OK "}));
}

}  // namespace
}  // namespace lyrtest
