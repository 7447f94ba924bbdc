// One session's directory: tracks, uploads with their accounting, the info
// file, and the refusal to store anything through a symbolic link.
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "spool/client_name.h"
#include "spool/tree.h"
#include "spool_fixture.h"

namespace spooltest {
namespace {

class SessionTest : public SpoolTest {
  protected:
    void SetUp() override {
        SpoolTest::SetUp();
        makeStore();
    }
    // lstat measures a link itself and not its target. A missing file gives -1, which matches none
    // of the expected sizes.
    static off_t sizeOf(const std::string& path) {
        struct stat status;
        return lstat(path.c_str(), &status) == 0 ? status.st_size : -1;
    }
};

TEST_F(SessionTest, ANewSessionHasAnEmptyInfoFileAndClosingWritesTheCounters) {
    {
        // The inner block closes the session at its end, and that is when the counters are
        // written. 1, 1025 and 2048 bytes are charged as 1 + 2 + 2 = 5 KB; a and b share track 1,
        // the WAV is track 2 and is not counted as a file.
        auto session = open("s");
        EXPECT_EQ(read(sessionDir("s") + "/Lyrserver.info"), "");
        putFile(*session, "a", 1);
        putFile(*session, "b", 1025);
        session->newTrack("wav");
        session->putTrack(input(bytes(2048)), 2048);
        EXPECT_EQ(read(sessionDir("s") + "/Lyrserver.info"), "") << "written once, at the close";
    }
    EXPECT_EQ(read(sessionDir("s") + "/Lyrserver.info"), "sizeInKBytes=5\nfiles=2\ntracks=2\n");
}

TEST_F(SessionTest, TracksAreNumberedAndFilesGoIntoDataTracks) {
    auto session = open("s");
    putFile(*session, "a", 1);
    session->newTrack("wav");
    session->putTrack(input("RIFF"), 4);
    // The current track is a WAV file and cannot hold files, so this upload opens data track 3 by
    // itself. The three tracks after it make 6.
    putFile(*session, "dir/b", 2);
    for (const char* type : {"image", "iso", "other"}) session->newTrack(type);
    const std::string d = sessionDir("s");
    EXPECT_EQ(read(d + "/track001/a"), "x");
    EXPECT_EQ(read(d + "/track002.wav"), "RIFF");
    EXPECT_EQ(read(d + "/track003/dir/b"), "xx");
    EXPECT_EQ(session->currentTrack(), d + "/track006");
    EXPECT_EQ(session->tracks(), 6);
}

TEST_F(SessionTest, AReopenedSessionContinuesItsNumberingInANewDataTrack) {
    {
        auto session = open("s");
        putFile(*session, "a", 10);
        session->newTrack("wav");
    }
    // false reopens the directory left above. The counters come from the info file: 10 bytes were
    // 1 KB, and the WAV track counts although nothing was stored in it, so the next file goes to
    // track 3.
    auto session = open("s", false);
    EXPECT_EQ(session->files(), 1);
    EXPECT_EQ(session->tracks(), 2);
    EXPECT_EQ(session->sizeInKBytes(), 1);
    putFile(*session, "b", 1);
    EXPECT_TRUE(exists(sessionDir("s") + "/track003/b"));
    EXPECT_TRUE(log.contains("read previous session: files=1, tracks=2, size_KB=1")) << log.text();
}

TEST_F(SessionTest, UploadsAreChargedPerPieceInWholeKilobytes) {
    auto session = open("s");
    // A piece is 16384 bytes, itself whole kilobytes, so only the last piece is rounded up: 16385
    // bytes cost 16 + 1 and 32769 cost 16 + 16 + 1. An empty file costs nothing but is counted.
    const std::pair<size_t, int64_t> cases[] = {{0, 0},      {1, 1},      {1024, 1},  {1025, 2},
                                                {16384, 16}, {16385, 17}, {32769, 33}};
    int64_t total = 0;
    int32_t files = 0;
    for (const auto& [size, kb] : cases) {
        putFile(*session, "f" + std::to_string(size), size);
        total += kb;
        EXPECT_EQ(session->sizeInKBytes(), total) << size;
        EXPECT_EQ(session->files(), ++files) << size;
        EXPECT_EQ(store->sizeInKBytes(), total) << size;
        EXPECT_EQ(sizeOf(sessionDir("s") + "/track001/f" + std::to_string(size)),
                  static_cast<off_t>(size));
    }
}

// Large uploads from a socket travel through a pipe: whatever the stream has
// buffered, however the client's writes are cut, and wherever the input ends,
// the file holds exactly the bytes, the charge is the same as for a copy, and
// the stream stays in step for the next command.
TEST_F(SessionTest, UploadsFromASocketArriveWholeAndInStep) {
    struct Case {
        size_t size;
        size_t write;  // the client's writes
        size_t sent;   // bytes sent before it closes (less than size: cut short)
    };
    // Order matters: the cut-short case leaves its charge in the session without adding it to
    // charged, so a complete upload placed after it would fail the size check.
    const Case cases[] = {
        {300 * 1024 + 7, 16384, 0}, {65536, 1, 0}, {16384 * 8, 65536, 0}, {200000, 4096, 100000}};
    auto session = open("s");
    int64_t charged = 0;
    for (const Case& c : cases) {
        std::string data(c.size, 0);
        // The pattern repeats every 251 bytes, a length that fits no power of two, so a piece
        // lost, doubled or moved changes the comparison.
        for (size_t i = 0; i < c.size; i++) data[i] = static_cast<char>(i * 131 % 251);
        const size_t sent = c.sent != 0 ? c.sent : c.size;
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        Descriptor client(ends[1]);
        Descriptor served(ends[0]);
        DescriptorTransport transport(served.get());
        ConnectionStream in(transport);
        // Needs a thread of its own, because a socket may hold less than a whole upload: its
        // writes then wait until putFile reads, and sending everything first could block for good.
        std::thread sender([&] {
            // The command line and the data's start arrive together, as they do.
            const std::string all = "putFile\n" + data.substr(0, sent) + (c.sent ? "" : "next");
            for (size_t at = 0; at < all.size(); at += c.write)
                ASSERT_GT(
                    ::write(client.get(), all.data() + at, std::min(c.write, all.size() - at)), 0);
            // Ends the input while the descriptor is still open. In the cut-short case this is the
            // early end that putFile reports; in the others it lets rest(in) finish after "next".
            shutdown(client.get(), SHUT_WR);
        });
        char line[16];
        // Reading the command line may already pull the start of the data into the stream's
        // buffer, so putFile has to take those bytes first and the others from the socket.
        ASSERT_GT(in.readLine(line, sizeof line), 0);
        const std::string name = "f" + std::to_string(c.size);
        const std::string error = errorOf(
            [&] { session->putFile(in, name.c_str(), static_cast<int64_t>(c.size), 0644, 1); });
        // Joined before any check can leave the pass, as the thread uses data and client, which
        // end with it.
        sender.join();
        if (c.sent != 0) {
            // 100000 bytes hold six whole pieces of 16384, hence 96 KB.
            EXPECT_EQ(error, "unexpected end of inStream") << c.size;
            // Its whole pieces were charged, the one cut short was not.
            EXPECT_EQ(session->sizeInKBytes(), charged + 6 * 16) << c.size;
            continue;
        }
        EXPECT_EQ(error, "(no error)") << c.size;
        EXPECT_EQ(rest(in), "next") << c.size;
        const std::string stored = read(sessionDir("s") + "/track001/" + name);
        EXPECT_EQ(stored.size(), data.size());
        // EXPECT_TRUE instead of EXPECT_EQ keeps hundreds of kilobytes out of the failure output;
        // the offset of the first difference is printed instead.
        EXPECT_TRUE(stored == data)
            << "first difference at "
            << std::mismatch(stored.begin(), stored.end(), data.begin(), data.end()).first -
                   stored.begin();
        charged += toKBytes(static_cast<int64_t>(c.size));
        EXPECT_EQ(session->sizeInKBytes(), charged) << c.size;
    }
    EXPECT_EQ(session->files(), 3);
}

TEST_F(SessionTest, AFileGetsItsModeAndTimeAndReplacesWhatHadItsName) {
    auto session = open("s");
    putFile(*session, "x/deep/file", 3);
    // x is a directory with content at this point and is replaced by a file of that name.
    session->putFile(input("new"), "x", 3, 0640, 1234567890);
    const std::string path = sessionDir("s") + "/track001/x";
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtime, 1234567890);
    EXPECT_EQ(read(path), "new");
    // Only the permission bits are applied.
    session->putFile(input("s"), "suid", 1, 04755, 1);
    ASSERT_EQ(lstat((sessionDir("s") + "/track001/suid").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(SessionTest, TheSessionLimitIsMetExactlyAndOneByteMoreIsRefusedAndConsumed) {
    configure({{"maxMBytesPerSession", "1"}});
    auto session = open("s");
    putFile(*session, "half", 512 * 1024);
    // The first file took 512 KB and this one would be charged 513, one above the limit of 1024.
    // The refusal must give back what was charged, or the exact fit below would not be accepted.
    ConnectionStream& in = input(bytes(512 * 1024 + 1) + "next");
    EXPECT_EQ(errorOf([&] { session->putFile(in, "more", 512 * 1024 + 1, 0644, 1); }),
              "session to big");
    EXPECT_EQ(rest(in), "next");
    EXPECT_EQ(session->files(), 1);
    ConnectionStream& second = input(bytes(512 * 1024) + "next");
    session->putFile(second, "rest", 512 * 1024, 0644, 1);
    EXPECT_EQ(rest(second), "next");
    EXPECT_EQ(session->sizeInKBytes(), 1024);
}

TEST_F(SessionTest, RefusedUploadsConsumeTheirBytes) {
    auto session = open("s");
    struct Case {
        const char* what;
        std::function<void(ConnectionStream&)> upload;
        const char* error;
    };
    // The order counts: the first case needs a session without a track, and the file stored after
    // each case creates the data track that makes the same putTrack fail in the third.
    const Case cases[] = {
        {"no current track", [&](ConnectionStream& in) { session->putTrack(in, 20000); },
         "cannot store track"},
        {"a name without components",
         [&](ConnectionStream& in) { session->putFile(in, "./", 20000, 0644, 1); },
         "cannot store file"},
        {"a directory as track", [&](ConnectionStream& in) { session->putTrack(in, 20000); },
         "cannot store track"},
    };
    for (const Case& c : cases) {
        ConnectionStream& in = input(bytes(20000) + "next");
        EXPECT_EQ(errorOf([&] { c.upload(in); }), c.error) << c.what;
        EXPECT_EQ(rest(in), "next") << c.what;
        putFile(*session, "file", 1);  // the data track is current from here on
    }
    ConnectionStream& in = input(bytes(100));
    EXPECT_EQ(errorOf([&] { session->putFile(in, "short", 20000, 0644, 1); }),
              "unexpected end of inStream");
    // The name "file" was stored three times and counted each time, although the later uploads
    // replaced the one before; the short one is not counted.
    EXPECT_EQ(session->files(), 3);
}

TEST_F(SessionTest, WithoutMp3DecodingAnMp3TrackIsRefusedBeforeItIsNumbered) {
    configure({{"MP3decoding", "off"}});
    auto session = open("s");
    EXPECT_EQ(errorOf([&] { session->newTrack("mp3"); }), "error_converting_MP3_to_WAV");
    EXPECT_EQ(errorOf([&] { session->linkTrack("/x.mp3", "mp3"); }), "error_converting_MP3_to_WAV");
    EXPECT_EQ(session->tracks(), 0);
}

TEST_F(SessionTest, TheTrackWalkFindsEachNumberInTurn) {
    auto session = open("s");
    const std::string d = sessionDir("s");
    // Placed in the directory directly, so the walk is seen to go by the files found and not by
    // the counters. Number 3 is accepted without zeros; 4 is missing, which ends the walk before
    // 999 and 1000.
    for (const char* name : {"track001", "track002.wav", "track3.iso", "track999", "track1000"})
        std::ofstream(d + "/" + name) << "t";
    std::vector<std::string> walked;
    std::optional<std::string> track = session->firstTrack();
    for (; track; track = session->nextTrack()) walked.push_back(*track);
    EXPECT_EQ(walked,
              (std::vector<std::string>{d + "/track001", d + "/track002.wav", d + "/track3.iso"}));
    EXPECT_EQ(session->currentTrackNo(), 3);

    std::filesystem::remove(d + "/track002.wav");
    EXPECT_EQ(session->firstTrack(), d + "/track001");
    // A gap ends the walk although track 3 is still there, and the current number stays at the
    // last track found.
    EXPECT_EQ(session->nextTrack(), std::nullopt);
    EXPECT_EQ(session->currentTrackNo(), 1);
}

TEST_F(SessionTest, TrackNumbersGrowBeyondThreeDigits) {
    std::filesystem::create_directories(sessionDir("s"));
    // The prepared counter stands for 999 earlier tracks, so the next one is 1000, written with
    // four digits.
    std::ofstream(sessionDir("s") + "/Lyrserver.info") << "tracks=999\n";
    auto session = open("s", false);
    session->newTrack("wav");
    EXPECT_EQ(session->currentTrack(), sessionDir("s") + "/track1000.wav");
}

TEST_F(SessionTest, LinksAddNothingAndMkdirSetsTheTime) {
    std::ofstream(exportDir + "/song.wav") << "RIFF";
    auto session = open("s");
    // Creates data track 1 on its own. The linked track 2 holds no files, so the mkdir opens track
    // 3.
    session->linkFile((exportDir + "/song.wav").c_str(), "sub/link");
    session->linkTrack((exportDir + "/song.wav").c_str(), "wav");
    session->mkdir("a/b/c", 0755, 1111111111);
    const std::string d = sessionDir("s");
    EXPECT_TRUE(isLink(d + "/track001/sub/link"));
    EXPECT_TRUE(isLink(d + "/track002.wav"));
    EXPECT_EQ(read(d + "/track002.wav"), "RIFF");
    struct stat status;
    ASSERT_EQ(lstat((d + "/track003/a/b/c").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1111111111);
    // 0755 was asked for, but only the owner's bits are left.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(session->sizeInKBytes(), 0);
}

// A link placed in the session can be read when the disc is made, but no
// later upload, directory or removal goes through it.
TEST_F(SessionTest, NothingIsStoredCreatedOrRemovedThroughALink) {
    std::filesystem::create_directories(exportDir + "/dir");
    std::ofstream(exportDir + "/dir/keep") << "exported";
    std::ofstream(exportDir + "/file") << "exported";
    // Taken before any link exists and compared after each case; for steps that report nothing
    // this is the evidence that nothing went through the link.
    const std::string untouched = snapshot(exportDir);
    struct Case {
        const char* what;
        std::function<void(Session&)> step;
        const char* error;  // nullptr: nothing reported
    };
    const std::string dirTarget = exportDir + "/dir";
    const std::string fileTarget = exportDir + "/file";
    const Case cases[] = {
        {"putFile below a linked directory",
         [&](Session& s) { s.putFile(input("evil"), "l/keep", 4, 0644, 1); }, "cannot store file"},
        {"putFile deeper below it",
         [&](Session& s) { s.putFile(input("evil"), "l/new/x", 4, 0644, 1); }, "cannot store file"},
        {"mkdir below it", [&](Session& s) { s.mkdir("l/made", 0755, 1); }, nullptr},
        {"linkFile below it", [&](Session& s) { s.linkFile(fileTarget.c_str(), "l/planted"); },
         nullptr},
        {"a linked directory track is no data track",
         [&](Session& s) {
             // The upload has to open a new data track; stored in the current one it would
             // overwrite keep in the exported directory.
             s.linkTrack(dirTarget.c_str(), "dir");
             s.putFile(input("evil"), "keep", 4, 0644, 1);
         },
         nullptr},
        {"appending to a linked track",
         [&](Session& s) {
             s.linkTrack(fileTarget.c_str(), "wav");
             s.putTrack(input("evil"), 4);
         },
         "cannot store track"},
        {"putFile over the link replaces the link itself",
         [&](Session& s) { s.putFile(input("mine"), "f", 4, 0644, 1); }, nullptr},
    };
    for (const Case& c : cases) {
        // Each pass starts the session anew with the links l and f in its data track.
        auto session = open("s");
        session->linkFile(dirTarget.c_str(), "l");
        session->linkFile(fileTarget.c_str(), "f");
        std::string error = errorOf([&] { c.step(*session); });
        EXPECT_EQ(error, c.error ? c.error : "(no error)") << c.what;
        EXPECT_EQ(snapshot(exportDir), untouched) << c.what;
    }
    auto session = open("s");
    session->linkFile(fileTarget.c_str(), "f");
    session->putFile(input("mine"), "f", 4, 0644, 1);
    EXPECT_FALSE(isLink(sessionDir("s") + "/track001/f"));
    EXPECT_EQ(read(sessionDir("s") + "/track001/f"), "mine");
}

TEST_F(SessionTest, RemovingASessionUnlinksItsLinksAndLeavesTheirTargets) {
    std::filesystem::create_directories(exportDir + "/dir");
    std::ofstream(exportDir + "/dir/keep") << "exported";
    const std::string untouched = snapshot(exportDir);
    {
        // The block closes the session before the store removes it.
        auto session = open("s");
        session->linkFile((exportDir + "/dir").c_str(), "l");
        session->linkFile((exportDir + "/dir/keep").c_str(), "sub/k");
        session->linkTrack((exportDir + "/dir").c_str(), "dir");
    }
    store->remove("joe-s");
    EXPECT_FALSE(exists(sessionDir("s")));
    EXPECT_EQ(snapshot(exportDir), untouched);
}

TEST_F(SessionTest, TheInfoFileReadsLikeTheConfigurationFile) {
    const std::string d = dir.file("info");
    std::filesystem::create_directories(d);
    // The expected counters are in the order files, tracks, size. The second text checks that
    // comments, blanks, unknown keys, a doubled equals sign and a missing last newline are
    // accepted; the last needs more than 32 bits.
    const std::pair<std::string, SessionCounters> cases[] = {
        {"sizeInKBytes=5\nfiles=2\ntracks=3\n", {2, 3, 5}},
        {"# comment\n\n  files = 2\ntracks\t=3  \nother=9\nsizeInKBytes==5", {2, 3, 5}},
        {"files=7\n", {7, 0, 0}},
        {"", {0, 0, 0}},
        {"sizeInKBytes=3000000000\n", {0, 0, 3000000000}},
    };
    for (const auto& [text, expected] : cases) {
        std::ofstream(d + "/Lyrserver.info") << text;
        SessionCounters got = readSessionInfo(d);
        EXPECT_EQ(got.files, expected.files) << text;
        EXPECT_EQ(got.tracks, expected.tracks) << text;
        EXPECT_EQ(got.sizeInKBytes, expected.sizeInKBytes) << text;
        EXPECT_EQ(readSessionSizeKB(d), expected.sizeInKBytes) << text;
    }
    // getSessionInfo answers a missing directory with zeros and a log entry, while the two read
    // functions below throw.
    EXPECT_EQ(getSessionInfo(dir.file("none")).files, 0);
    EXPECT_TRUE(log.contains("dir = " + dir.file("none"))) << log.text();
    std::filesystem::remove(d + "/Lyrserver.info");
    EXPECT_EQ(errorOf([&] { readSessionInfo(d); }), "internal error: Cannot read sessionInfo.");
    EXPECT_EQ(errorOf([&] { readSessionSizeKB(d); }), "internal error: can't read sessionInfo");
}

TEST(ClientNames, AnyParentComponentIsRefusedAndLeadingSlashesStayInside) {
    // A null path marks a name that must be refused. What counts is a component that is exactly
    // "..", so a/.. is refused though it would stay inside, while "..." and "..a" are ordinary
    // names.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b", "/root/a/b"},     {"/etc/passwd", "/root/etc/passwd"},
        {"./a//b/", "/root/a/b"}, {".", "/root"},
        {"...", "/root/..."},     {"..a/b..", "/root/..a/b.."},
        {"..", nullptr},          {"../x", nullptr},
        {"a/..", nullptr},        {"x/../y", nullptr},
        {"/..", nullptr},         {"a/../../b", nullptr},
    };
    for (const auto& [name, path] : cases) {
        EXPECT_EQ(hasParentComponent(name), path == nullptr) << name;
        if (path) {
            EXPECT_EQ(pathInside("/root", name), path) << name;
        } else {
            try {
                checkClientName(name);
                ADD_FAILURE() << name << " was not refused";
            } catch (const Exception& e) {
                EXPECT_STREQ(e.getMessage().cString(), "filename contains ../") << name;
            }
        }
    }
}

}  // namespace
}  // namespace spooltest
