// lyradesk against the real server on a test instance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "client/connection.h"
#include "client/display.h"
#include "client/upload.h"
#include "client_fixture.h"
#include "common/wire_text.h"
#include "support/wav_data.h"

namespace fs = std::filesystem;
using lyrtest::contains;

namespace {

// Runs the client program against a real server on a test instance and compares its exit status,
// its text, often to the letter, and the files the server keeps in its spool and home directories.
// A test starts the server with the limits it needs, creates an account where one is required and
// passes the mailed password on through the environment. One test leaves the program aside and
// drives the client's upload code over a Connection of its own, to compare two window sizes.
class ClientTest : public lyrtest::ClientFixture {
  protected:
    // Creates the account through the client and returns the mailed password.
    std::string newAccount(const std::string& name) {
        ClientRun created = run({"account", "new", name, name + "@example.org"});
        EXPECT_EQ(created.status, 0) << created.out << created.err;
        // Each mail found replaces the one before, and the directory has no fixed order, so call
        // this once per test: with a single mail the result is certain.
        std::string mailed;
        for (const auto& entry : fs::directory_iterator(instance->mailDir()))
            mailed = TempDir::read(entry.path().string());
        // The match points into mailed, so mailed has to outlive it; the password is returned as a
        // copy.
        std::smatch m;
        EXPECT_TRUE(
            std::regex_search(mailed, m, std::regex("User: " + name + " Password: ([A-Z]+)")))
            << mailed;
        // After a failed match m is empty and the password is "". The EXPECT above does not stop
        // the test, so the caller goes on with that.
        return m.size() > 1 ? m[1].str() : "";
    }
    // For the extra argument of run and env: env adds its empty LYRADESK_USER only when no user is
    // named, so this one stays.
    std::map<std::string, std::string> loggedIn(const std::string& user, const std::string& pw) {
        return {{"LYRADESK_USER", user}, {"LYRADESK_PASSWORD", pw}};
    }
};

// Relative path -> (kind, content, mode, mtime) of every entry below root.
std::map<std::string, std::string> treeFacts(const std::string& root, bool withModes) {
    std::map<std::string, std::string> facts;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        // lstat describes the entry itself, so a symbolic link would not be replaced by its
        // target.
        lstat(e.path().c_str(), &st);
        std::string fact = S_ISDIR(st.st_mode) ? "dir" : TempDir::read(e.path().string());
        // Modes are compared for files, not for directories. The number is decimal: mode 0751
        // appears as "mode 489".
        if (withModes && !S_ISDIR(st.st_mode)) fact += " mode " + std::to_string(st.st_mode & 0777);
        fact += " mtime " + std::to_string(st.st_mtime);
        facts[fs::relative(e.path(), root).string()] = fact;
    }
    return facts;
}

void setTimes(const std::string& root) {
    // Times far from now, deepest first, so that they are what the tree ends with.
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
    // Sorting through reverse iterators gives descending order. A directory's path is the
    // beginning of its entries' paths and sorts before them, so it comes after them here.
    std::sort(all.rbegin(), all.rend());
    long t = 1000000000;
    for (const fs::path& p : all) {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
        // An hour between entries gives each its own time, 1000000000, 1000003600 and so on, so a
        // time stored with the wrong entry is noticed.
        t += 3600;
    }
}

}  // namespace

TEST_F(ClientTest, UploadKeepsOddNamesContentsModesAndTimes) {
    startServer();
    lyrtest::makeOddTree(source.path(), true);
    // Must follow the making of the tree, because creating a file changes the time of its
    // directory.
    setTimes(source.path());
    const std::string password = newAccount("ann");
    ClientRun upload =
        run({"upload", source.path(), "--session", "odd 100%"}, loggedIn("ann", password));
    ASSERT_EQ(upload.status, 0) << upload.out << upload.err;
    EXPECT_TRUE(contains(upload.out, "session odd 100% stored")) << upload.out;

    // The spool names a session's directory after the user and the session, joined by "-", with
    // the blank and the "%" kept as they are.
    const std::string track = instance->spoolDir() + "/ann-odd 100%/track001";
    // Comparing the whole maps finds an entry that is missing or added as well as a changed
    // content, mode or time.
    EXPECT_EQ(treeFacts(track, true), treeFacts(source.path(), true));

    ClientRun sessions = run({"sessions"}, loggedIn("ann", password));
    EXPECT_EQ(sessions.status, 0) << sessions.err;
    // regex_match has to cover the entire output, so exactly one session may be listed.
    EXPECT_TRUE(
        std::regex_match(sessions.out, std::regex(" +[0-9]+ KB  [0-9-]+ [0-9:]+  odd 100%\n")))
        << sessions.out;
}

TEST_F(ClientTest, RefusalsAndFailuresHaveTheirExitStatuses) {
    startServer({{"anonymousUse", "off"}, {"maxMBytesPerSession", "1"}});
    const std::string password = newAccount("bob");
    // 1536 * 1024 bytes are 1.5 MB, above the limit of 1 MB set for the session.
    std::ofstream(source.file("big.bin")) << std::string(1536 * 1024, 'b');
    TempDir bad;
    // A directory whose name ends in two dots is legal, but joined with the file below it gives
    // "odd../x", which contains "../" without leading out of the tree.
    fs::create_directories(bad.file("odd.."));
    std::ofstream(bad.file("odd../x")) << "x";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string err;
    };
    // Status 1 stands for a refusal, by the server ("ERR ...") or by the client itself ("lyradesk:
    // ..."), 2 for wrong arguments and 3 for a failed connection.
    const Case cases[] = {
        {{"sessions"}, {}, 1, "ERR Anonymous use is not permitted.\n"},
        {{"login"}, loggedIn("bob", "WRONGPWD"), 1, "ERR Invalid password.\n"},
        {{"login"}, loggedIn("nobody", "x"), 1, "ERR Unknown user.\n"},
        {{"upload", source.path(), "--session", "s"},
         loggedIn("bob", password),
         1,
         "lyradesk: the upload is 1.5 MB, more than the server's limit of 1 MB per session\n"},
        {{"burn", bad.path()},
         loggedIn("bob", password),
         1,
         "lyradesk: " + bad.path() + "/odd../x: the server refuses names holding \"../\"\n"},
        {{"account", "new", "bad-name", "a@b"}, {}, 1, "ERR invalid user name\n"},
        {{"--server", "127.0.0.1:1", "sessions"},
         {},
         3,
         "lyradesk: cannot connect to 127.0.0.1:1: Connection refused\n"},
        {{"burn", "--speed", "0", source.path()}, {}, 2, ""},
        {{"blank", "sideways"}, {}, 2, ""},
    };
    for (const Case& c : cases) {
        ClientRun r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.out << r.err;
        // An empty err means that the text is not checked, not that there must be none.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.args[0];
        }
    }
    // A refused upload leaves the connection in step: the server serves on.
    EXPECT_EQ(run({"login"}, loggedIn("bob", password)).status, 0);
}

TEST_F(ClientTest, ListsTheExportDirectoryAndProjectsWithTheirNamesDecoded) {
    startServer();
    fs::create_directories(instance->exportDir() + "/sub dir");
    // The name has a blank and a backslash, characters that are encoded on the wire; the listing
    // must show them as they are.
    std::ofstream(instance->exportDir() + "/sub dir/a b\\c.txt") << "12345";
    fs::create_directories(instance->exportDir() + "/sub dir/inner");
    ClientRun listed = run({"list", "sub dir"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Four backslashes in the source are two in the pattern, which match the one in the file's
    // name.
    EXPECT_TRUE(
        std::regex_search(listed.out, std::regex("file +5 B  [0-9-]+ [0-9:]+  a b\\\\c.txt\n")))
        << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("dir +-  [0-9-]+ [0-9:]+  inner\n")))
        << listed.out;
    ClientRun missing = run({"list", "nothing here"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ERR not a directory\n");

    const std::string password = newAccount("cy");
    // A new account has no directory of projects yet: it is made.
    ClientRun none = run({"projects"}, loggedIn("cy", password));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no saved projects\n");
    // The request for the projects created the directory; writing the project file below depends
    // on it.
    EXPECT_TRUE(fs::is_directory(instance->homeDir() + "/cy"));
    std::ofstream(instance->homeDir() + "/cy/my project") << "add x\n";
    ClientRun projects = run({"projects"}, loggedIn("cy", password));
    ASSERT_EQ(projects.status, 0) << projects.err;
    // The file's one line, "add x", yields no file, track or size, so all three counts are 0.
    EXPECT_TRUE(std::regex_match(
        projects.out, std::regex("my project  0 files, 0 tracks, 0 KB, saved [0-9-]+ [0-9:]+\n")))
        << projects.out;
}

TEST_F(ClientTest, SessionsAndListShowSizesAndDatesInColumnsAndSayWhenThereIsNothing) {
    startServer();
    const std::string password = newAccount("dee");
    // Dates in UTC, so that the expected lines hold in any time zone.
    auto inUtc = [](std::map<std::string, std::string> extra) {
        extra["TZ"] = "UTC";
        return extra;
    };
    const auto dee = inUtc(loggedIn("dee", password));
    ClientRun none = run({"sessions"}, dee);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no stored sessions\n");
    EXPECT_EQ(run({"list"}, inUtc({})).out, "the export directory is empty\n");
    fs::create_directories(instance->exportDir() + "/empty dir");
    EXPECT_EQ(run({"list", "empty dir"}, inUtc({})).out, "empty dir is empty\n");

    // Stored sessions as the spool keeps them: the counters in the info file,
    // the date the directory's.
    auto stored = [&](const std::string& dir, const std::string& info, long seconds) {
        const std::string path = instance->spoolDir() + "/" + dir;
        fs::create_directories(path);
        // The info file is written before the time is set: creating it changes the directory's
        // time, which is the date the client shows.
        std::ofstream(path + "/Lyrserver.info") << info;
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // The sizes reach all three units: 2621440 KB / 1024 / 1024 is 2.50 GB, 1 KB stays as it is,
    // and 3584 KB / 1024 is 3.5 MB.
    stored("dee-big one", "sizeInKBytes=2621440\nfiles=300\ntracks=0\n", 1766325900);
    stored("dee-small", "sizeInKBytes=1\nfiles=1\ntracks=0\n", 1767225600);
    stored("dee-tracks", "sizeInKBytes=3584\nfiles=0\ntracks=2\n", 1782811800);
    // Belongs to a user "deep", whose name begins with "dee". It must not appear among dee's
    // sessions, so the "-" has to be part of the comparison.
    stored("deep-other", "sizeInKBytes=1\n", 1767225600);
    ClientRun sessions = run({"sessions"}, dee);
    EXPECT_EQ(sessions.status, 0) << sessions.err;
    EXPECT_EQ(sessions.out,
              "  2.50 GB  2025-12-21 14:05  big one\n"
              "     1 KB  2026-01-01 00:00  small\n"
              "   3.5 MB  2026-06-30 09:30  tracks\n");

    const std::string music = instance->exportDir() + "/music";
    fs::create_directories(music + "/sub dir");
    std::ofstream(music + "/a b.txt") << "12345";
    // Two seconds of 44100 frames of 4 bytes are 352800 bytes, about 344.5 KB: the listing shows
    // 345 KB and a length of 0:02.
    std::ofstream(music + "/song.wav", std::ios::binary) << wavData(2 * 44100 * 4);
    // The times are set once everything has been created. The first one falls on a leap day, a
    // minute before midnight in UTC.
    const std::pair<std::string, long> dates[] = {
        {"/sub dir", 1709251140}, {"/a b.txt", 1766325900}, {"/song.wav", 1782811800}};
    for (const auto& [name, seconds] : dates) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (music + name).c_str(), times, 0), 0) << name;
    }
    ClientRun listed = run({"list", "music"}, inUtc({}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Entries come in the directory's order.
    std::vector<std::string> lines;
    std::istringstream rows(listed.out);
    for (std::string row; std::getline(rows, row);) lines.push_back(row);
    // Sorted so that the comparison does not depend on the order in which the file system returns
    // the entries.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "dir          -  2024-02-29 23:59  sub dir",
                         "file       5 B  2025-12-21 14:05  a b.txt",
                         "file    345 KB  2026-06-30 09:30  song.wav  (WAV, 0:02)",
                     }))
        << listed.out;
}

TEST_F(ClientTest, PlainOutputOnAPipeHoldsNoControlCodes) {
    startServer();
    const std::string password = newAccount("dee");
    // The tree includes the name with a tab. Its line must show "\t" as two characters, since a
    // real tab would count as a control code below.
    lyrtest::makeOddTree(source.path(), true);
    ClientRun upload =
        run({"upload", source.path(), "--session", "plain"}, loggedIn("dee", password));
    ASSERT_EQ(upload.status, 0) << upload.err;
    EXPECT_TRUE(contains(upload.out, "upload 100% 293 KB of 293 KB")) << upload.out;
    EXPECT_TRUE(contains(upload.out, "stored deep dir/sub dir/inner file\n")) << upload.out;
    EXPECT_TRUE(contains(upload.out, "stored tab\\there\n")) << upload.out;
    // The cast matters where char is signed: the UTF-8 bytes of the names, such as 0xC3, would be
    // negative there and count as below 32.
    for (char c : upload.out + upload.err)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 32 && c != '\n') << static_cast<int>(c);
}

TEST_F(ClientTest, OnATerminalTheUploadBarIsDrawnInPlace) {
    startServer({{"maxMBytesPerSession", "200"}});
    const std::string password = newAccount("eve");
    // 48 MB take long enough for several drawings of the bar; the session limit is raised above
    // that.
    std::ofstream(source.file("big.bin")) << std::string(48 * 1024 * 1024, 'e');
    ClientRun upload = runClientOnTerminal({"upload", source.path(), "--session", "tty"},
                                           env(loggedIn("eve", password)), 100);
    ASSERT_EQ(upload.status, 0) << upload.out;
    // Each drawing starts at the line's start and erases what is left of it;
    // the bar stays in its last state, and the next line follows it.
    const std::regex drawn("\rupload \\[[=> ]+\\] +[0-9]+%[^\r\n]*\x1b\\[K");
    const auto draws = std::distance(
        std::sregex_iterator(upload.out.begin(), upload.out.end(), drawn), std::sregex_iterator());
    EXPECT_GE(draws, 2) << upload.out;
    // The last drawing must be a full bar at 100%, with the line about the stored session directly
    // after it.
    EXPECT_TRUE(std::regex_search(
        upload.out, std::regex("\rupload \\[=+\\] 100% 48.0 MB of 48.0 MB[^\r\n]*\x1b\\[K\r?\n"
                               "session tty stored")))
        << upload.out;
    // On a pipe the client prints a line per stored file; on a terminal the bar takes the place of
    // those lines.
    EXPECT_FALSE(contains(upload.out, "stored big.bin")) << upload.out;
}

TEST_F(ClientTest, APipelinedUploadStoresAndRefusesAsOneSentByOne) {
    startServer({{"maxMBytesPerSession", "1"}});
    const std::string password = newAccount("gus");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, size_t>> files;  // name, size
        std::string gone;                                   // removed once planned
        std::string error;
    };
    // The session's 1 MB is full after the a files: b and the c files behind
    // it are each refused, their data skipped. More files than the window,
    // with one that is gone when its turn comes: what was sent before it is
    // stored, nothing after it is sent.
    Case cases[] = {
        {"over limit",
         {{"a1", 300 << 10},
          {"a2", 300 << 10},
          {"a3", 300 << 10},
          {"b", 500 << 10},
          {"c1", 200 << 10},
          {"c2", 200 << 10}},
         "",
         "ERR session to big"},
        {"gone", {}, "d/f20", ""},
    };
    // Twice the window, so that files remain to be sent after the first window. Numbers from 10 on
    // have two digits and sort by name in their numeric order, and the differing sizes reveal
    // files that were mixed up.
    for (int i = 0; i < 2 * static_cast<int>(kUploadWindow); i++)
        cases[1].files.emplace_back("d/f" + std::to_string(10 + i), 1000 + i);
    for (const Case& c : cases) {
        TempDir tree;
        // Fills a file with the second character of its name. For the name "b" that is the
        // terminating null, which std::string allows to be read.
        for (const auto& [name, size] : c.files) tree.write(name, std::string(size, name[1]));
        const UploadPlan plan = planUpload({tree.path()});
        // What is sent before the gone file: all of it is stored, with the
        // directory d that the server makes for the files' names.
        size_t before = 0;
        while (before < plan.items.size() && plan.items[before].path != tree.file(c.gone)) before++;
        // Removed after planUpload has listed it, so that the upload meets the gap when the file's
        // turn comes and not while planning.
        if (!c.gone.empty()) fs::remove(tree.file(c.gone));
        const std::string error =
            c.error.empty() ? "lyradesk: " + tree.file(c.gone) + ": No such file or directory"
                            : c.error;
        // Index 0 holds what a window of 1 stored, the reference; index 1 what the full window
        // stored.
        std::map<std::string, std::string> stored[2];
        for (size_t window : {size_t{1}, kUploadWindow}) {
            // The window is part of the name, so the two runs fill separate sessions, each with
            // its own 1 MB, and can be compared afterwards.
            const std::string session = c.name + " " + std::to_string(window);
            Connection connection(
                ServerAddress::parse("127.0.0.1:" + std::to_string(instance->port())), {});
            // The login comes before the session, which is stored under the user's name. require
            // is used because a refusal here would make the rest pointless.
            connection.require("setProtocol 4");
            connection.require("login gus " + password);
            connection.require("newSession " + encodeArgument(session));
            // The display needs a stream to draw on. It is declared after the stream and so is
            // destroyed before the stream is closed.
            std::unique_ptr<FILE, int (*)(FILE*)> quiet(std::fopen("/dev/null", "w"), fclose);
            Display display(quiet.get(), false);
            try {
                sendUpload(connection, plan, display, window);
                // Both cases must end in a ClientError; coming back normally means that the
                // refusal or the missing file went unnoticed.
                ADD_FAILURE() << session << ": not refused";
            } catch (const ClientError& e) {
                EXPECT_EQ(e.what(), error) << session;
            }
            // In step: the next command is answered as itself.
            EXPECT_EQ(connection.command("closeSession").line(), "OK ") << session;
            // Names and sizes only: the contents are checked by the upload
            // tests, and would make a failure's message megabytes long.
            const std::string track = instance->spoolDir() + "/gus-" + session + "/track001";
            for (const auto& e : fs::recursive_directory_iterator(track))
                stored[window > 1][fs::relative(e.path(), track)] =
                    e.is_directory() ? "dir" : std::to_string(e.file_size());
        }
        // What the pipelined upload sent behind the refusal was on its way
        // before the refusal came back: the server refused it as well (it
        // leaves an empty file for a refused one), and nothing else differs.
        for (const auto& [name, fact] : stored[1])
            if (!stored[0].contains(name)) {
                EXPECT_EQ(fact, "0") << c.name << ": " << name;
            }
        // The extra entries have just been checked to be empty files. Without them both runs must
        // match exactly.
        std::erase_if(stored[1], [&](const auto& e) { return !stored[0].contains(e.first); });
        EXPECT_EQ(stored[1], stored[0]) << c.name;
        // Over the limit, the three a files take 900 KB and b's 500 KB no longer fit into 1024, so
        // a1, a2, a3 and the empty b make 4 entries. With the missing file it is the files sent
        // before it plus the directory d.
        EXPECT_EQ(stored[0].size(), c.error.empty() ? before + 1 : 4u) << c.name;
    }
}

TEST_F(ClientTest, StatusShowsTheServersWritersAndSpool) {
    startServer();
    ClientRun status = run({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(std::regex_search(status.out, std::regex("^Lyrserver [0-9.]+\nwriters:\n  1 \\(")))
        << status.out;
    EXPECT_TRUE(
        contains(status.out, "\nspool: 0 sessions, 0 of 200 MB used (100 MB per session)\n"))
        << status.out;
    ClientRun raw = run({"status", "--json"});
    EXPECT_EQ(raw.status, 0);
    // With false as its last argument parse does not throw on bad input but returns a discarded
    // value, so the output can be shown in the message.
    EXPECT_FALSE(nlohmann::json::parse(raw.out, nullptr, false).is_discarded()) << raw.out;
    EXPECT_EQ(run({"--server", "127.0.0.1:1", "status"}).status, 3);
}

TEST_F(ClientTest, AnUploadTooLargeForTheSpoolIsRefusedBeforeItIsSent) {
    // The session limit of 100 MB is far above the upload, so that the 5 MB of the spool are what
    // refuses it.
    startServer(
        {{"maxMBytesInSpoolDir", "5"}, {"maxMBytesPerSession", "100"}, {"maxOpenSessions", "2"}});
    // Another client's open session holds most of the spool; an open session
    // is never removed to make room.
    auto other = connect();
    ASSERT_EQ(other->final("newSession"), "OK ");
    // The size in the command must equal the number of bytes that follow: 3145728 is 3 MB, which
    // leaves 2 of the spool's 5 MB.
    other->send("putFile held.bin 3145728 644 1000000000\n" + std::string(3145728, 'h'));
    ASSERT_EQ(other->readReply().back(), "OK file stored");
    // 5 MB / 2 is 2.5 MB, which would fit into an empty spool but not into the 2 MB that are left.
    std::ofstream(source.file("big.bin")) << std::string(5 * 1024 * 1024 / 2, 'f');
    ClientRun upload = run({"burn", source.path()});
    EXPECT_EQ(upload.status, 1) << upload.out << upload.err;
    // The message begins with "lyradesk:" and not with "ERR": the client itself compared the size
    // with the free space.
    EXPECT_EQ(upload.err,
              "lyradesk: the upload is 2.5 MB, more than the 2 MB the server's spool has free\n")
        << upload.out;
    EXPECT_EQ(run({"sessions"}).status, 0);
}

TEST_F(ClientTest, CtrlCCancelsTheWaitForASessionOnTheServer) {
    startServer({{"maxOpenSessions", "1"}});
    auto other = connect();
    // Takes the one session the server allows, so the client started below has to queue.
    ASSERT_EQ(other->final("newSession"), "OK ");
    lyrtest::makeOddTree(source.path(), false);
    RunningClient waiting({"burn", source.path()}, env());
    // The signal is sent once the client is known to be in the queue; earlier it would interrupt
    // another stage.
    ASSERT_TRUE(waiting.waitForOutput("waiting for a session: 1 client before this one"))
        << waiting.finish(1).out;
    waiting.signal(SIGINT);
    ClientRun cancelled = waiting.finish();
    EXPECT_EQ(cancelled.status, 130) << cancelled.out << cancelled.err;
    // The text is the server's answer to the cancellation, so the client told the server and did
    // not merely disconnect.
    EXPECT_EQ(cancelled.err, "ERR Waiting for session cancelled.\n") << cancelled.out;
    // No entry of the cancelled client is left in the queue: once the other
    // session closes, the next client gets a session at once.
    ASSERT_EQ(other->final("closeSession"), "OK ");
    EXPECT_EQ(connect()->final("newSession"), "OK ");
}

TEST_F(ClientTest, ThePasswordAskedOnTheTerminalIsNotEchoed) {
    startServer();
    const std::string password = newAccount("fay");
    ClientRun login = runClientOnTerminal({"login", "--user", "fay"}, env(), 100, 30,
                                          "Password for fay: ", password + "\n");
    EXPECT_EQ(login.status, 0) << login.out;
    EXPECT_TRUE(contains(login.out, "LOGIN completed")) << login.out;
    // The captured output is all that the terminal received, including any echo of typed input, so
    // a password that was echoed would be found in it.
    EXPECT_FALSE(contains(login.out, password)) << login.out;
}
