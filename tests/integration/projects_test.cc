// list, saveProject and loadProject: the listing of the export directory
// against the real server, and the projects of a logged-in client on a
// connection handler driven over a socket pair (the client's password set by
// the test, as a login would).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "integration/server_fixture.h"
#include "protocol/passwords.h"
#include "protocol/server.h"
#include "spool_audio/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/paired_server.h"
#include "support/temp_dir.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;

// Every path below root, so that a test can see that nothing was created.
std::set<std::string> tree(const std::string& root) {
    // Paths only: a file whose contents change leaves the set equal, so a test that cares about
    // contents has to read the file as well. The root itself is not in the set.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path());
    return paths;
}

// For sizes that depend on the file system, such as those of directories, which no test can write
// down as a fixed number. stat follows symbolic links, so the path has to lead to something that
// exists.
std::string sizeOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return std::to_string(status.st_size);
}

// The informational lines sorted (a listing comes in directory order), then
// the final line.
Lines sortedReply(Lines reply) {
    // The sort stops one short of the end, which keeps the final OK line last whatever it would
    // sort as. The reply must hold at least one line.
    std::sort(reply.begin(), reply.end() - 1);
    return reply;
}

class ExportList : public RunningServer {
  protected:
    // The name has to be relative: joining an absolute one with / would replace the export
    // directory. The stream is a temporary, closed at the end of its statement, so the contents
    // are in the file before any command lists it.
    std::string writeFile(const std::string& name, const std::string& contents) {
        const fs::path path = fs::path(instance->exportDir()) / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    std::string exportPath(const std::string& name) { return instance->exportDir() + "/" + name; }
};

TEST_F(ExportList, EntriesWithTypeSizeEncodedNameAndPlayingTime) {
    startServer();
    fs::create_directories(exportPath("music/subdir"));
    ASSERT_TRUE(audiofixtures::makeLowRateMp3(exportPath("music/a.mp3"), 180)) << "sox or lame";
    ASSERT_TRUE(audiofixtures::makeWav(exportPath("music/b.WAV"), 3));
    // A directory with an audio suffix: it must come out as a plain "d" entry, without a type or
    // playing time.
    fs::create_directories(exportPath("music/dir.wav"));
    writeFile("music/my song.txt", "hello");
    // An audio suffix alone earns no playing time. These 15 bytes and the 4 of short.wav hold
    // nothing to measure, so both are expected as ordinary files with just size and name.
    writeFile("music/notes.mp3", "no frames here\n");
    writeFile("music/short.wav", "RIFF");
    // The link's target does not exist, so there is no size to be had; the entry is still listed,
    // as a file of size 0.
    fs::create_symlink("nowhere", exportPath("music/gone.MP3"));
    // Read, a FIFO would block the connection until a writer came.
    ASSERT_EQ(mkfifo(exportPath("music/pipe.mp3").c_str(), 0600), 0);
    const std::string music = exportPath("music/");
    // Sorted the same way as the replies below, so the order written here does not matter. A blank
    // in a name is expected as backslash and underscore, and the type after b.WAV follows its
    // suffix regardless of case.
    const Lines expected = sortedReply({
        "HINT d " + sizeOf(music + "dir.wav") + " dir.wav",
        "HINT d " + sizeOf(music + "subdir") + " subdir",
        "HINT f " + sizeOf(music + "a.mp3") + " a.mp3 MP3 180",
        "HINT f 0 gone.MP3",
        "HINT f 15 notes.mp3",
        "HINT f 0 pipe.mp3",
        "HINT f 4 short.wav",
        "HINT f 48044 b.WAV WAV 3",
        "HINT f 5 my\\_song.txt",
        "OK list done",
    });
    auto client = connect();
    EXPECT_EQ(sortedReply(client->command("list music")), expected);
    // The name is taken inside the export directory, also when it starts with "/".
    EXPECT_EQ(sortedReply(client->command("list /music")), expected);
    EXPECT_EQ(sortedReply(client->command("list music/")), expected);
}

TEST_F(ExportList, ArgumentsAreDecodedAndNamesStayInsideTheExportDirectory) {
    startServer();
    writeFile("my dir/x", "12");
    // The name begins with two dots but is no parent reference, so listing it below must work.
    writeFile("..a/y", "3");
    auto client = connect();
    EXPECT_EQ(client->command("list my\\_dir"), (Lines{"HINT f 2 x", "OK list done"}));
    EXPECT_EQ(client->command("list ..a"), (Lines{"HINT f 1 y", "OK list done"}));
    // A lone slash is the export directory itself, which holds just the two folders made by
    // writeFile above.
    EXPECT_EQ(sortedReply(client->command("list /")),
              (Lines{"HINT d " + sizeOf(exportPath("..a")) + " ..a",
                     "HINT d " + sizeOf(exportPath("my dir")) + " my\\_dir", "OK list done"}));

    const std::string refused = "ERR filename contains ../";
    // The refusal goes by the text of the name: "a/.." and "x/../y" are refused though they would
    // stay inside and nothing of that name exists, and "a../b" because it contains "../". In
    // contrast, "/etc" passes that check and is then looked up below the export directory, where
    // it is missing.
    const std::pair<std::string, std::string> cases[] = {
        {"list ..", refused},
        {"list a/..", refused},
        {"list x/../y", refused},
        {"list ../x", refused},
        {"list my\\_dir/../..", refused},
        {"list /..", refused},
        {"list a../b", refused},
        {"list /etc", "ERR not a directory"},
        {"list my\\_dir/x", "ERR not a directory"},
        {"list missing", "ERR not a directory"},
        {"list", "ERR error in command"},
        {"list a b", "ERR error in command"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->command(line), Lines{reply}) << line;
    // From here on percent codes are decoded too: "%2e%2e" becomes ".." and "my%20dir%2F%2E%2E"
    // becomes "my dir/..", with hex digits in either case.
    client->command("setProtocol 4");
    EXPECT_EQ(client->command("list %2e%2e"), Lines{refused}) << "checked after decoding";
    EXPECT_EQ(client->command("list my%20dir%2F%2E%2E"), Lines{refused});
}

TEST_F(ExportList, TheLongFormPutsEachEntrysTimeAfterItsSize) {
    startServer();
    fs::create_directories(exportPath("music/sub dir"));
    ASSERT_TRUE(audiofixtures::makeWav(exportPath("music/b.WAV"), 3));
    writeFile("music/my song.txt", "hello");
    fs::create_symlink("nowhere", exportPath("music/gone.MP3"));
    // gone.MP3 is left out because utimes follows the link and would fail on its missing target;
    // its time is expected as 0.
    const std::pair<std::string, long> times[] = {{"music/sub dir", 1400000000},
                                                  {"music/b.WAV", 1500000000},
                                                  {"music/my song.txt", 1600000000}};
    // The times are set after everything has been written, since a later write would renew them.
    // Access and modification time get the same value.
    for (const auto& [name, seconds] : times) {
        struct timeval both[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimes(exportPath(name).c_str(), both), 0) << name;
    }
    auto client = connect();
    EXPECT_EQ(sortedReply(client->command("list music long")),
              sortedReply({
                  "HINT d " + sizeOf(exportPath("music/sub dir")) + " 1400000000 sub\\_dir",
                  "HINT f 48044 1500000000 b.WAV WAV 3",
                  "HINT f 5 1600000000 my\\_song.txt",
                  "HINT f 0 0 gone.MP3",
                  "OK list done",
              }));
    // The second argument has to be exactly "long"; a word that merely begins with it is an error.
    EXPECT_EQ(client->command("list music longer"), Lines{"ERR error in command"});
    EXPECT_EQ(client->command("list .. long"), Lines{"ERR filename contains ../"});
}

class AnonymousProjects : public RunningServer {};

TEST_F(AnonymousProjects, AreRefused) {
    startServer();
    auto client = connect();
    const std::set<std::string> before = tree(instance->homeDir());
    // The cases fix the order of the checks: a wrong number of arguments is reported even without
    // a login, while "../p1" gets the login error and not the one about its name.
    const std::pair<std::string, std::string> cases[] = {
        {"saveProject p1", "ERR Not logged in."},    {"loadProject p1", "ERR Not logged in."},
        {"saveProject ../p1", "ERR Not logged in."}, {"saveProject", "ERR error in command"},
        {"loadProject a b", "ERR error in command"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->command(line), Lines{reply}) << line;
    EXPECT_EQ(client->command("add x"), Lines{"ERR unknown command"}) << "no recording started";
    EXPECT_EQ(tree(instance->homeDir()), before);
}

// A real login, then a project recorded, listed and loaded over the protocol.
TEST_F(AnonymousProjects, ALoggedInClientRecordsAndLoadsItsProject) {
    startServer();
    // The account is appended while the server is already running, so the login has to find a line
    // that was not there at the start. The temporary stream closes with the statement, before the
    // client connects.
    std::ofstream(instance->configDir() + "/accounts", std::ios::app)
        << "ann:" << hashPassword("pw").cString() << ":ann@example.org\n";
    auto client = connect();
    ASSERT_EQ(client->final("setProtocol 3"), "OK ");
    ASSERT_EQ(client->final("login ann pw"), "OK LOGIN completed");
    std::filesystem::create_directories(instance->exportDir() + "/sub");
    for (const char* line : {"saveProject p1", "add x", "mkdir d 755 0", "rm y"})
        EXPECT_EQ(client->final(line), "OK ") << line;
    // Listing during the recording is answered as usual but leaves no line in the project, as the
    // loadProject reply below shows.
    EXPECT_EQ(client->final("list sub"), "OK list done");
    EXPECT_EQ(client->final("closeSession"), "OK ");
    EXPECT_EQ(client->final("add z"), "ERR unknown command") << "the recording ended";
    EXPECT_EQ(client->command("loadProject p1"),
              (Lines{"HINT add x", "HINT mkdir d 755 0", "HINT rm y", "OK "}));
    Lines projects = client->command("listProjects");
    ASSERT_EQ(projects.size(), 2u);
    // Only the start of the line is compared; what follows the three zeros is left open.
    EXPECT_EQ(projects[0].rfind("HINT p1 0 0 0 ", 0), 0u) << projects[0];
    EXPECT_EQ(client->final("saveProject ../p2"), "ERR filename contains ../");

    // Under protocol 2 a wrong password gets the same reply as a right one, so only the refused
    // saveProject shows that nobody is logged in.
    auto old = connect();
    ASSERT_EQ(old->final("setProtocol 2"), "OK ");
    ASSERT_EQ(old->final("login ann wrong"), "OK LOGIN completed");
    EXPECT_EQ(old->final("saveProject p3"), "ERR Not logged in.");
}

// A logged-in client's connection handler on one end of a socket pair.
class Projects : public ::testing::Test, protected PairedServer {
  protected:
    // home/joe is not created here, so the first saveProject has to make it. The configuration is
    // published before the pair is opened, and the greeting is read off so that a later command
    // sees only its own reply. The login fields are filled in last, and the user name decides the
    // folder.
    void SetUp() override {
        fs::create_directories(dir.file("home"));
        fs::create_directories(dir.file("export/sub"));
        dir.write("export/sub/f", "abc");
        Config::publish(std::make_shared<Config>(
            dir.write("config", "logLevel = 4\nhomeDir = " + dir.file("home") +
                                    "\nexportDir = " + dir.file("export") + "\n")
                .c_str()));
        openPair();
        server->greet();
        ASSERT_EQ(received().back(), "OK connected");
        server->login.user = String("joe");
        server->login.password = String("$y$hash");
    }

    std::string project(const std::string& name) { return dir.file("home/joe/" + name); }

    TempDir dir;
    LogCapture log{4};
};

// The lines of a project are stored raw, list runs without ending the
// recording, and any other command ends it. (closeSession, the usual end of a
// recording, is not built here; noop ends it the same way.)
TEST_F(Projects, RecordedLinesAreStoredRawAndLoadedBack) {
    EXPECT_EQ(command("saveProject p1"), Lines{"OK "});
    EXPECT_TRUE(log.contains("project " + project("p1") + " started")) << log.text();
    EXPECT_EQ(command("add x"), Lines{"OK "});
    EXPECT_EQ(command("mkdir d 755 1000000000"), Lines{"OK "});
    EXPECT_EQ(command("list sub"), (Lines{"HINT f 3 f", "OK list done"}));
    EXPECT_EQ(command("rm y"), Lines{"OK "});
    EXPECT_EQ(command("type a\\_b  two%20words"), Lines{"OK "});
    EXPECT_EQ(command("mv"), Lines{"OK "}) << "a project line is recorded whatever its arguments";
    EXPECT_EQ(command("noop"), Lines{"OK "});
    EXPECT_EQ(command("add z"), Lines{"ERR unknown command"}) << "the recording has ended";

    // Neither "list sub" nor the closing noop is in the file. The escape, the double blank and the
    // percent code of the type line are kept undecoded.
    const std::string lines = "add x\nmkdir d 755 1000000000\nrm y\ntype a\\_b  two%20words\nmv\n";
    EXPECT_EQ(TempDir::read(project("p1")), lines);
    EXPECT_EQ(command("loadProject p1"),
              (Lines{"HINT add x", "HINT mkdir d 755 1000000000", "HINT rm y",
                     "HINT type a\\_b  two%20words", "HINT mv", "OK "}));
    EXPECT_EQ(command("add z"), Lines{"ERR unknown command"}) << "loading records nothing";

    // Opening an existing project empties it at once: the noop ends the recording before a line is
    // added, and the file is left with nothing.
    EXPECT_EQ(command("saveProject p1"), Lines{"OK "});
    command("noop");
    EXPECT_EQ(TempDir::read(project("p1")), "") << "saving again starts the project afresh";
}

TEST_F(Projects, TheEndOfTheConnectionEndsARecording) {
    // The folders cds and 2024 do not exist yet; saveProject has to create them along with the
    // user's own.
    command("saveProject cds/2024/p2");
    command("add a");
    // Destroying the handler stands for the lost connection. No command has ended the recording,
    // yet its line must be in the file afterwards.
    server.reset();
    EXPECT_EQ(TempDir::read(project("cds/2024/p2")), "add a\n");
}

TEST_F(Projects, LongLinesAreLoadedInPiecesOfACommandLine) {
    // A piece holds at most 1023 characters. The first line fits exactly and must not be followed
    // by an empty piece; the 2000 characters of the second come as 1023 and 977. The last line has
    // no newline and is still loaded.
    const std::string full(1023, 'a'), longer(2000, 'b');
    dir.write("home/joe/long", full + "\n" + longer + "\nlast");
    EXPECT_EQ(command("loadProject long"),
              (Lines{"HINT " + full, "HINT " + longer.substr(0, 1023),
                     "HINT " + longer.substr(1023), "HINT last", "OK "}));
}

TEST_F(Projects, NamesThatLeaveTheUsersFolderAreRefused) {
    dir.write("home/joe/x/y", "rm y\n");
    const std::set<std::string> before = tree(dir.path());
    for (const char* name : {"..", "a/..", "x/../y", "../x", "../../export/sub/f", "a../b"}) {
        for (const char* verb : {"saveProject ", "loadProject "}) {
            const std::string line = verb + std::string(name);
            EXPECT_EQ(command(line), Lines{"ERR filename contains ../"}) << line;
        }
    }
    // Equal paths show that nothing was created or removed, but not that f was left alone: a
    // saveProject that reached it would have emptied it, so its contents are read as well.
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_EQ(TempDir::read(dir.file("export/sub/f")), "abc");

    // Dots that lead nowhere are names like others; a leading "/" stays inside.
    for (const char* name : {"..a", "a..", "...", "/abs"}) {
        EXPECT_EQ(command(std::string("saveProject ") + name), Lines{"OK "}) << name;
        command("add 1");
        command("noop");
        // For "/abs" the slash is skipped, as the file is expected at home/joe/abs. The noop
        // before this ends the recording, so the next name starts from a clean state.
        EXPECT_EQ(TempDir::read(project(name[0] == '/' ? name + 1 : name)), "add 1\n") << name;
    }
}

TEST_F(Projects, FilesThatCannotBeOpened) {
    // A directory already stands where the project file would go, so it cannot be opened for
    // writing. The failed saveProject must not leave the handler recording.
    fs::create_directories(project("folder"));
    EXPECT_EQ(command("saveProject folder"), Lines{"ERR Cannot open " + project("folder")});
    EXPECT_EQ(command("add x"), Lines{"ERR unknown command"}) << "no recording started";
    EXPECT_EQ(command("loadProject missing"), Lines{"ERR Cannot open " + project("missing")});
}

}  // namespace
}  // namespace lyrtest
