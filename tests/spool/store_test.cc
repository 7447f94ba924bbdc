// The Store: session names, admission and the slot table, removal, the
// space accounting with its eviction, the write pause and the construction.
#include <fcntl.h>
#include <sys/time.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "recording/device_slots.h"
#include "spool_fixture.h"

namespace spooltest {
namespace {

// Drives a Store through real sessions in a temporary spool and checks its counters, its log and
// the directories it leaves on disk. A test that changes settings calls configure() before
// building the Store. Sessions come from open() and closing one means destroying its pointer, so
// inner scopes decide when a session turns inactive. Tests of eviction fill the spool with
// closedSession() and then write through an active session until the limit is passed.
class StoreTest : public SpoolTest {
  protected:
    // A closed session of user joe holding a file of kb KB, last used at `when`.
    void closedSession(const std::string& name, size_t kb, time_t when) {
        {
            // The inner scope closes the session before its time is set, so nothing done while
            // storing or closing can replace `when`, and the session counts as inactive for
            // eviction.
            auto session = open(name);
            putFile(*session, "f", kb * 1024);
        }
        // The first entry is the access time and the second the modification time; both get the
        // same value.
        struct timeval times[2] = {{when, 0}, {when, 0}};
        // A failed ASSERT leaves this helper, not the calling test, which would run on with a
        // wrong time.
        ASSERT_EQ(utimes(sessionDir(name).c_str(), times), 0);
    }
};

// The name is user, dash, session, cut to 64 characters. A dash in the user and a slash in the
// session become underscores, so the first dash ends the user. With 62 u's, the dash and one
// letter of "abc" still fit; 70 u's are cut to 63 so that the dash survives.
TEST(SessionNames, UserAndSessionShareSixtyFourCharacters) {
    const std::string u62(62, 'u'), u70(70, 'u');
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"a-b", "x/y", "a_b-x_y"}, {":joe", "0007", ":joe-0007"},
        {"joe", "", "joe-"},       {"joe", "..", "joe-.."},
        {u62, "abc", u62 + "-a"},  {u70, "abc", std::string(63, 'u') + "-"},
    };
    for (const auto& [user, session, name] : cases)
        EXPECT_EQ(Store::makeSessionName(user, session), name) << user << " " << session;
}

TEST_F(StoreTest, CreatingAndOpeningCountSessionsAndSlots) {
    makeStore();
    {
        auto opened = open("new", false);  // opening a session that does not exist creates it
        EXPECT_TRUE(exists(sessionDir("new") + "/Lyrserver.info"));
        EXPECT_EQ(store->sessionsTotal(), 1);
        EXPECT_EQ(store->openSessions(), 1);
        EXPECT_EQ(store->sessionQueue().count(), 1);
        // This request comes from a second connection and is refused at once instead of waiting
        // for the first to close. The count of 1 checked below is the entry that the open session
        // itself holds.
        EXPECT_EQ(errorOf([&] { open("new"); }), "The session ID is already active.");
        EXPECT_EQ(errorOf([&] { store->remove("joe-new"); }), "Cannot remove an active session.");
        EXPECT_EQ(store->sessionQueue().count(), 1) << "a failed request leaves no queue entry";
        putFile(*opened, "f", 3000);
    }
    EXPECT_EQ(store->openSessions(), 0);
    EXPECT_EQ(store->sessionQueue().count(), 0);
    // The 3000 bytes are charged as 3 KB, rounded up, and stay charged after the session is
    // closed.
    EXPECT_EQ(store->sizeInKBytes(), 3);

    // Creating it anew removes the old directory: the count stays, the size goes.
    auto again = open("new");
    EXPECT_EQ(again->files(), 0);
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 0);
    EXPECT_TRUE(log.contains("remove(" + sessionDir("new") + ")")) << log.text();
}

// The session starts with a time from 2001, so a modification time within the last minute can only
// come from the reopening. Eviction order depends on this time.
TEST_F(StoreTest, ReopeningSetsTheSessionsTimeToNow) {
    makeStore();
    closedSession("old", 1, 1000000000);
    auto session = open("old", false);
    struct stat status;
    ASSERT_EQ(stat(sessionDir("old").c_str(), &status), 0);
    EXPECT_GT(status.st_mtime, time(nullptr) - 60);
    EXPECT_EQ(store->sessionsTotal(), 1);
}

TEST_F(StoreTest, ANameInTheSpoolWithoutInfoFileIsNoSession) {
    makeStore();
    std::filesystem::create_directories(sessionDir("dir"));
    std::ofstream(sessionDir("file")) << "x";
    // A directory without the info file and a plain file are both refused, whether the session is
    // to be created or opened, so a create request does not replace what it finds there.
    for (const char* name : {"dir", "file"}) {
        EXPECT_EQ(errorOf([&] { open(name); }), "Cannot get session directory.") << name;
        EXPECT_EQ(errorOf([&] { open(name, false); }), "Cannot get session directory.") << name;
    }
    // Each of the four failed requests must have given back its queue entry and its slot.
    EXPECT_EQ(store->sessionQueue().count(), 0);
    EXPECT_EQ(store->openSessions(), 0);
}

TEST_F(StoreTest, SessionsAreRemovedWhenClosedWithRemoveSessionsOn) {
    configure({{"removeSessions", "on"}});
    makeStore();
    {
        auto session = open("s");
        putFile(*session, "f", 2048);
    }
    // Destroying the session pointer removed the directory, and both the session count and its 2
    // KB went with it.
    EXPECT_FALSE(exists(sessionDir("s")));
    EXPECT_EQ(store->sessionsTotal(), 0);
    EXPECT_EQ(store->sizeInKBytes(), 0);
}

TEST_F(StoreTest, WritesAreChargedInWholeKilobytes) {
    makeStore();
    auto session = open("s");
    std::string path = dir.file("out");
    Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Each call is rounded up by itself: 1 byte costs 1 KB, 1025 bytes cost 2 KB and an empty
    // write costs nothing. The four calls are charged 4 KB together, although their 2050 bytes
    // would fit in 3.
    const std::pair<int64_t, int64_t> cases[] = {{1, 1}, {1024, 1}, {1025, 2}, {0, 0}};
    const std::string data = bytes(1025);
    for (const auto& [length, kb] : cases) {
        const int64_t before = store->sizeInKBytes();
        store->write(data.data(), length, out.get());
        EXPECT_EQ(store->sizeInKBytes() - before, kb) << length;
    }
    EXPECT_EQ(read(path).size(), 2050u);
    // Assumes that the test process has no descriptor 9999 open; the system's error then reaches
    // the caller as an Exception.
    EXPECT_EQ(errorOf([&] { store->write(data.data(), 1, 9999); }), "bad file descriptor");
}

TEST_F(StoreTest, RoomIsMadeByRemovingTheLeastRecentlyUsedInactiveSession) {
    // The limit is 1024 KB, and the three closed sessions take 300 + 500 + 100 = 900 KB of it.
    configure({{"maxMBytesInSpoolDir", "1"}});
    makeStore();
    closedSession("b", 300, 1000000200);
    closedSession("a", 500, 1000000100);
    closedSession("c", 100, 1000000300);
    {
        // Reopening moves a from the oldest place to the newest, which changes the order of
        // removal from a, b, c to b, c, a.
        auto reopened = open("a", false);  // now the most recently used
    }
    EXPECT_EQ(store->sizeInKBytes(), 900);
    auto active = open("active");
    putFile(*active, "f1", 200 * 1024);  // over 1024 KB at its 8th piece: b goes first
    EXPECT_FALSE(exists(sessionDir("b")));
    EXPECT_TRUE(exists(sessionDir("a")));
    EXPECT_TRUE(exists(sessionDir("c")));
    // 900 + 200 - 300 for b. The logged 1028 is 900 plus eight pieces of 16 KB, the first sum
    // above 1024.
    EXPECT_EQ(store->sizeInKBytes(), 800);
    EXPECT_TRUE(log.contains("sizeInKBytes = 1028, maxSizeInKBytes = 1024")) << log.text();
    // 800 + 300 = 1100 passes the limit again; without c's 100 KB it is 1000.
    putFile(*active, "f2", 300 * 1024);  // then c
    EXPECT_FALSE(exists(sessionDir("c")));
    EXPECT_TRUE(exists(sessionDir("a")));
    putFile(*active, "f3", 500 * 1024);  // then a, the one reopened last
    EXPECT_FALSE(exists(sessionDir("a")));
    EXPECT_EQ(store->sessionsTotal(), 1);
    // 1000 + 500 - 500 for a, which is just what f1, f2 and f3 of the active session hold.
    EXPECT_EQ(store->sizeInKBytes(), 1000);

    // Only the active session is left.
    ConnectionStream& in = input(bytes(100 * 1024) + "next");
    EXPECT_EQ(errorOf([&] { active->putFile(in, "f4", 100 * 1024, 0644, 1); }),
              "out of disk space");
    // The failed upload still consumed all 100 KB of its data, so the stream stands at the start
    // of whatever follows on the connection.
    EXPECT_EQ(rest(in), "next");
    EXPECT_TRUE(exists(sessionDir("active")));
}

// The eviction keeps the sessions it read from the spool between removals;
// a session whose time changed since goes by its time now, and one that
// another program put into the spool is found.
TEST_F(StoreTest, RemovalsFollowTimesChangedAndSessionsAddedSinceTheLastRemoval) {
    configure({{"maxMBytesInSpoolDir", "1"}});
    makeStore();
    // Three sessions of 300 KB make 900 of 1024 KB. The 200 KB of f1 push the sum to 1100, and
    // removing a brings it back to 800.
    closedSession("a", 300, 1000000100);
    closedSession("b", 300, 1000000200);
    closedSession("c", 300, 1000000300);
    auto active = open("active");
    // An old time: the spool as read for the first removal is trusted.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(spool.c_str(), old), 0);
    putFile(*active, "f1", 200 * 1024);
    EXPECT_FALSE(exists(sessionDir("a")));

    struct timeval later[2] = {{1000000400, 0}, {1000000400, 0}};
    ASSERT_EQ(utimes(sessionDir("b").c_str(), later), 0);  // b is used after c now
    // Again 800 + 300 = 1100 KB. By the times first read b would go next, but its time is now
    // 1000000400 against c's 1000000300, so c goes.
    putFile(*active, "f2", 300 * 1024);
    EXPECT_FALSE(exists(sessionDir("c")));
    EXPECT_TRUE(exists(sessionDir("b")));

    // Making this directory behind the Store's back also renews the spool directory's own time,
    // unlike the info file written inside it.
    std::filesystem::create_directories(sessionDir("x"));
    std::ofstream(sessionDir("x") + "/Lyrserver.info") << "sizeInKBytes=100\n";
    // Older than b's new time, which makes x the first candidate when f3 passes the limit.
    struct timeval earlier[2] = {{1000000050, 0}, {1000000050, 0}};
    ASSERT_EQ(utimes(sessionDir("x").c_str(), earlier), 0);
    putFile(*active, "f3", 300 * 1024);
    EXPECT_FALSE(exists(sessionDir("x"))) << "the oldest, put there by another program";
    EXPECT_TRUE(exists(sessionDir("b")));
}

// Four uploads at once into a spool that overflows on the way: the charges
// add up exactly, and exactly the two least recently used inactive sessions go.
TEST_F(StoreTest, FourUploadsAtOnceAreChargedAndMakeRoomExactly) {
    configure({{"maxMBytesInSpoolDir", "2"}, {"maxOpenSessions", "8"}});
    makeStore();
    for (int i = 1; i <= 4; i++) closedSession("old" + std::to_string(i), 400, 1000000000 + i);
    constexpr size_t kFile = 300 * 1024 + 1;  // 301 KB each, in many pieces
    // Sessions and inputs are prepared on the main thread because the fixture's vectors have no
    // lock; each thread then touches just its own session and stream.
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<ConnectionStream*> sources;
    for (int t = 0; t < 4; t++) {
        sessions.push_back(open("up" + std::to_string(t)));
        sources.push_back(&input(bytes(kFile, static_cast<char>('a' + t))));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // errorOf catches the Exception inside the thread, since one that left the thread
            // function would end the whole process.
            EXPECT_EQ(errorOf([&] { sessions[t]->putFile(*sources[t], "f", kFile, 0644, 1); }),
                      "(no error)");
        });
    for (std::thread& thread : threads) thread.join();
    // 1600 + 4 * 301 = 2804 KB: over 2048 until old1 and old2 are gone.
    EXPECT_EQ(store->sizeInKBytes(), 2804 - 800);
    // One removal leaves 2404 KB, still over 2048; the second leaves 2004, so old3 and old4 may
    // stay.
    EXPECT_FALSE(exists(sessionDir("old1")));
    EXPECT_FALSE(exists(sessionDir("old2")));
    EXPECT_TRUE(exists(sessionDir("old3")));
    EXPECT_TRUE(exists(sessionDir("old4")));
    EXPECT_EQ(store->sessionsTotal(), 6);
    // Closes the sessions before their sizes are read back from disk. The directories must add up
    // to the Store's own figure: 2 * 400 + 4 * 301 = 2004.
    sessions.clear();
    int64_t held = 0;
    for (const char* name : {"old3", "old4", "up0", "up1", "up2", "up3"})
        held += readSessionSizeKB(sessionDir(name));
    EXPECT_EQ(held, store->sizeInKBytes());
    // Each upload has its own letter, so bytes that strayed between the parallel writes would show
    // here.
    for (int t = 0; t < 4; t++) {
        const std::string data = read(sessionDir("up" + std::to_string(t)) + "/track001/f");
        EXPECT_EQ(data, bytes(kFile, static_cast<char>('a' + t)));
    }
}

TEST_F(StoreTest, SpoolWritesPauseWhileAWriterIsWritingAMedium) {
    configure({}, [](Config& c) { c.writerCount = 2; });
    makeStore();
    Store::installWritingCheck(&DeviceSlots::activeWriterIsWriting);
    auto session = open("s");
    // The session's connection hears of the pause once at each end.
    std::vector<bool> notices;
    // The notice can arrive on the upload thread while the test reads the list, hence the lock;
    // after the join no lock is needed.
    std::mutex noticesMutex;
    session->setPauseNotice([&](bool paused) {
        std::lock_guard<std::mutex> lock(noticesMutex);
        notices.push_back(paused);
    });
    DeviceSlot& writer = DeviceSlots::instance().writer(1);
    // State and progress together count as writing. Raising progress to 100 below ends the pause
    // although the state is still kDeviceWriting.
    writer.deviceState = kDeviceWriting;
    writer.progress = 50;
    std::atomic<bool> done{false};
    // The upload needs a thread of its own because putFile blocks for as long as the pause lasts.
    std::thread upload([&] {
        putFile(*session, "f", 10);
        done = true;
    });
    // Still paused after a few of its looks at the writers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    {
        std::lock_guard<std::mutex> lock(noticesMutex);
        EXPECT_EQ(notices, std::vector<bool>{true});
    }
    writer.progress = 100;
    upload.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));
    putFile(*session, "g", 10);  // no pause, nothing to tell
    EXPECT_EQ(notices.size(), 2u);
    // The writer slot and the writing check belong to the process, not to this Store, so they are
    // put back for the tests that follow.
    writer.reset();
    Store::installWritingCheck(nullptr);
}

// Connections that come and go faster than the slots allow: every one gets
// its turn, and the slots, the queue and the accounting end balanced.
TEST_F(StoreTest, ManyConnectionsShareTwoSlots) {
    configure({{"maxOpenSessions", "2"}});
    makeStore();
    constexpr int kThreads = 6, kRounds = 5;
    std::vector<Connection*> mine;
    // connect() appends to a vector of the fixture without a lock, so all connections are made
    // before the threads start.
    for (int t = 0; t < kThreads; t++) mine.push_back(&connect());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                try {
                    // The first round creates the thread's session and later rounds reopen it. The
                    // session is destroyed at the end of the try block, which frees the slot for a
                    // waiting connection.
                    auto session =
                        admit(*mine[t]->server, "joe", "t" + std::to_string(t), round == 0);
                    EXPECT_LE(store->openSessions(), 2);
                    // A local input, because the fixture's input() would change a shared vector
                    // from several threads.
                    lyrtest::ByteInput in("0123456789");
                    session->putFile(in.stream, "f", 10, 0644, 1);
                } catch (const Exception& e) {
                    failures++;
                    ADD_FAILURE() << e.getMessage().cString();
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(store->openSessions(), 0);
    EXPECT_EQ(store->sessionQueue().count(), 0);
    EXPECT_EQ(store->sessionsTotal(), kThreads);
    // Each of the 30 uploads is charged 1 KB for its 10 bytes, also when the session has received
    // an "f" before.
    EXPECT_EQ(store->sizeInKBytes(), kThreads * kRounds);
}

TEST_F(StoreTest, ConstructionCountsTheSessionsInTheSpool) {
    for (const auto& [name, info] : std::map<std::string, std::string>{
             {"joe-a", "sizeInKBytes=5\n"}, {"ann-b", "sizeInKBytes=2\nfiles=1\n"}}) {
        std::filesystem::create_directories(spool + "/" + name);
        std::ofstream(spool + "/" + name + "/Lyrserver.info") << info;
    }
    // Has no info file, so it is missing from the session count, yet the listing below does return
    // it.
    std::filesystem::create_directories(spool + "/joe-notasession");
    makeStore();
    EXPECT_EQ(store->sessionsTotal(), 2);
    EXPECT_EQ(store->sizeInKBytes(), 7);
    EXPECT_TRUE(log.contains("sessionsTotal=2, sizeInKBytes = 7, reservedBlocks = ")) << log.text();

    std::vector<std::string> names;
    for (const String& name : store->listSessions("joe", 100)) names.push_back(name.cString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "notasession"}));
    EXPECT_EQ(store->listSessions("joe", 1).size(), 1u);
    EXPECT_EQ(store->getSessionInfo("ann", "b").files, 1);
    // Asking about a session that does not exist gives zero files instead of an exception.
    EXPECT_EQ(store->getSessionInfo("ann", "none").files, 0);
}

// The listing keeps a copy of the spool's names: what another program adds
// or removes, and what the Store makes or removes, shows at the next listing,
// also while the spool directory's time is old (the copy trusted).
TEST_F(StoreTest, ListingsFollowEveryChangeOfTheSpool) {
    makeStore();
    const auto list = [this](const std::string& user) {
        std::vector<std::string> names;
        for (const String& name : store->listSessions(user, 100)) names.emplace_back(name.cString());
        return names;
    };
    // Sets the spool directory's time back, so that it no longer hints at a recent change.
    const auto ageSpool = [this] {
        struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimes(spool.c_str(), old), 0);
    };
    // Near misses for the prefix: "joe" must not match "joey-z" or "joe_x-y", and "jo" must not
    // match "joe-a". User "joe-x" finds "joe_x-y" because the dash in a user name is stored as an
    // underscore.
    for (const char* name : {"joe-b", "joe-a", "jo-x", "joe_x-y", "joey-z"})
        std::filesystem::create_directories(spool + "/" + name);
    ageSpool();
    using Names = std::vector<std::string>;
    EXPECT_EQ(list("joe"), (Names{"a", "b"}));
    EXPECT_EQ(list("jo"), Names{"x"});
    EXPECT_EQ(list("joe-x"), Names{"y"});
    EXPECT_EQ(store->listSessions("joe", 1).size(), 1u);

    // Adding an entry renews the spool directory's time, which is how a change by another program
    // can be noticed.
    std::filesystem::create_directories(spool + "/joe-c");
    EXPECT_EQ(list("joe"), (Names{"a", "b", "c"})) << "made by another program";
    ageSpool();
    EXPECT_EQ(list("joe"), (Names{"a", "b", "c"}));
    std::filesystem::remove(spool + "/joe-b");
    std::filesystem::create_directories(spool + "/joe-d");
    EXPECT_EQ(list("joe"), (Names{"a", "c", "d"})) << "removed and made by another program";

    ageSpool();
    // Called for its effect: it brings the copy of the names up to date before the Store changes
    // the spool itself.
    list("joe");
    { auto made = open("e"); }
    ageSpool();  // the Store's own change counts even when the time says nothing
    EXPECT_EQ(list("joe"), (Names{"a", "c", "d", "e"}));
    // remove() takes the full directory name, user included, while the listing gives the part
    // after the user's dash.
    store->remove("joe-e");
    ageSpool();
    EXPECT_EQ(list("joe"), (Names{"a", "c", "d"}));
}

TEST_F(StoreTest, ImageFilesOnTheSpoolDeviceTakeTheirRoomFromTheLimit) {
    const std::string image0 = spool + "/image0", image1 = spool + "/image1";
    std::ofstream(image0) << "old image";
    configure({{"imageOnTheFly", "off"}, {"maxMBytesInSpoolDir", "300"}}, [&](Config& c) {
        c.writerCount = 2;
        c.imageFiles[0] = image0.c_str();
        c.imageFiles[1] = image1.c_str();
    });
    makeStore();
    // Two image files take 100 MB each from the 300, which leaves 100 MB, or 102400 KB, for
    // sessions.
    EXPECT_EQ(store->maxSizeInKBytes(), (300 - 2 * 100) * 1024);
    // Constructing the Store truncates an image file that exists and creates one that does not.
    EXPECT_EQ(read(image0), "") << "emptied";
    EXPECT_TRUE(exists(image1));
    EXPECT_TRUE(log.contains("imageFileDevice = ")) << log.text();
}

// The process's one installed Store: this is the only test that installs one.
TEST_F(StoreTest, TheSpoolHasOneStore) {
    const std::string image = spool + "/image0";
    configure({{"imageOnTheFly", "off"}}, [&](Config& c) {
        c.writerCount = 1;
        c.imageFiles[0] = image.c_str();
    });
    ASSERT_EQ(Store::current(), nullptr);
    Store& first = Store::start();
    EXPECT_EQ(Store::current(), &first);
    // A writer is burning from its image file meanwhile.
    std::ofstream(image) << "image being written";
    // A second start() must return the first Store without constructing another, because
    // construction empties the image files.
    EXPECT_EQ(&Store::start(), &first);
    EXPECT_EQ(read(image), "image being written") << "no second Store emptied it";

    // This line does construct a second Store, so the image's contents have to be checked before
    // it. The refused Store is not installed and the first stays current.
    EXPECT_FALSE(Store::install(std::make_unique<Store>()));
    EXPECT_EQ(Store::current(), &first);
    EXPECT_TRUE(log.contains("Store::install: the spool has a Store already")) << log.text();
}

TEST_F(StoreTest, SettingsWithoutRoomForASessionAreRefused) {
    struct Case {
        std::map<std::string, std::string> settings;
        std::function<void(Config&)> adjust;
        const char* error;
    };
    const std::string missing = dir.file("missing");
    // Each case is laid over the fixture's defaults. In the last one the single image file takes
    // 100 MB of a 100 MB limit, leaving nothing for sessions.
    const Case cases[] = {
        {{{"maxOpenSessions", "0"}}, {}, "maxOpenSessions must be at least 1"},
        {{{"maxOpenSessions", "-3"}}, {}, "maxOpenSessions must be at least 1"},
        {{{"maxOpenConnections", "0"}}, {}, "maxOpenConnections must be at least 1"},
        {{{"spoolDir", missing}}, {}, "spoolDir does not exist"},
        {{{"imageOnTheFly", "off"}},
         [&](Config& c) {
             c.writerCount = 1;
             c.imageFiles[0] = (missing + "/image").c_str();
         },
         "can't create imageFile"},
        {{{"imageOnTheFly", "off"}, {"maxMBytesInSpoolDir", "100"}},
         [&](Config& c) {
             c.writerCount = 1;
             c.imageFiles[0] = (spool + "/image").c_str();
         },
         "maxMBytesInSpoolDir leaves no room for sessions beside the image files"},
    };
    for (const Case& c : cases) {
        // Publishing these settings succeeds; the refusal comes as an Exception from the Store's
        // constructor.
        configure(c.settings, c.adjust);
        EXPECT_EQ(errorOf([&] { makeStore(); }), c.error) << c.error;
    }
}

}  // namespace
}  // namespace spooltest
