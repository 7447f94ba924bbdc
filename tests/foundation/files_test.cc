/*
 * Checks the file helpers against the real system: opening a file for reading, making the
 * directories of a path, and waiting for input on a stdio stream. The file and directory tests
 * work in a temporary directory of their own. The wait tests put a stream over a pipe whose write
 * end they control, so that data, end of input, silence and a closed descriptor can each be
 * produced at will. The last one adds signals from a second thread to check how the remaining time
 * is kept.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/exception.h"
#include "stream_fixtures.h"

using lyrtest::Pipe;
using lyrtest::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(InputFile, OpensForReadingOrNamesThePath) {
    TempDir dir;
    std::ofstream(dir / "f") << "content";
    InputFile file((dir / "f").c_str());
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file.getStream()), 7u);
    EXPECT_STREQ(text, "content");

    // The parent directory does not exist either, so the open must fail, and the message has to
    // carry the full path as it was given.
    const std::string missing = dir / "none/f";
    try {
        InputFile none(missing.c_str());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().view(), "Cannot open " + missing);
    }
}

TEST(Mkdirs, CreatesThePrefixesBeforeEachSlash) {
    struct Case {
        const char* path;
        std::vector<const char*> made;
        std::vector<const char*> notMade;
    } cases[] = {
        {"a/b/c.txt", {"a", "a/b"}, {"a/b/c.txt"}},
        {"a/b/", {"a", "a/b"}, {}},
        {"x", {}, {"x"}},
        {"p//q/r", {"p", "p/q"}, {"p/q/r"}},
    };
    // A fixed umask makes the mode check independent of the caller's. With 022, directories
    // requested as 0777 would come out as 0755, so finding 0700 shows that mkdirs itself asks for
    // the narrow mode.
    mode_t saved = umask(022);
    for (const Case& c : cases) {
        TempDir dir;
        mkdirs((dir / c.path).c_str());
        mkdirs((dir / c.path).c_str());  // a second time: everything exists, nothing fails
        for (const char* name : c.made) {
            struct stat info;
            ASSERT_EQ(stat((dir / name).c_str(), &info), 0) << c.path << ": " << name;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.path << ": " << name;
            EXPECT_EQ(info.st_mode & 07777, 0700u) << c.path << ": " << name;
        }
        // What follows the last slash is taken as a file name and not created, so "x" alone makes
        // nothing.
        for (const char* name : c.notMade)
            EXPECT_FALSE(std::filesystem::exists(dir / name)) << c.path << ": " << name;
    }
    umask(saved);
}

namespace {

// A stdio stream over the read end of a pipe; the pipe keeps its write end.
struct PipeStream {
    // Must be declared before stream, whose initializer takes the read descriptor out of it. After
    // release() the descriptor belongs to the stdio stream, and fclose closes it.
    Pipe pipe;
    FILE* stream = fdopen(pipe.in.release(), "r");
    ~PipeStream() {
        if (stream) std::fclose(stream);
    }
};

// An empty handler is needed: with SIG_IGN the signal would not interrupt the wait, and the
// default action of SIGUSR1 would end the process.
void ignoreSignal(int) {}

}  // namespace

TEST(WaitReadable, Outcomes) {
    {
        PipeStream p;
        p.pipe.send("x");
        EXPECT_GT(waitReadable(p.stream, 5), 0) << "data waiting";
    }
    {
        PipeStream p;
        p.pipe.out.close();
        EXPECT_GT(waitReadable(p.stream, 5), 0) << "writer gone";
    }
    {
        PipeStream p;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(waitReadable(p.stream, 1), 0) << "silence";
        EXPECT_GE(Clock::now() - start, 1s);
    }
    {
        PipeStream p;
        ::close(fileno(p.stream));
        EXPECT_EQ(waitReadable(p.stream, 1), -1) << "closed descriptor";
    }
}

// Signals arriving during the wait neither end it early nor extend it.
TEST(WaitReadable, InterruptedWaitResumesWithTheTimeLeft) {
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = ignoreSignal;
    sigaction(SIGUSR1, &action, &saved);

    PipeStream p;
    std::atomic<bool> done{false};
    // No outcome tested here is -2, so a result that was never stored cannot pass for one. The
    // waiter writes result and waited without a lock; they are read only after join.
    int result = -2;
    Clock::duration waited{};
    std::thread waiter([&] {
        Clock::time_point start = Clock::now();
        result = waitReadable(p.stream, 1);
        waited = Clock::now() - start;
        done = true;
    });
    Clock::time_point start = Clock::now();
    // A signal every 20 ms interrupts the wait about 50 times. If each one restarted the full
    // second, the wait would not end while they came, so the 3 s cap stops them and lets the upper
    // bound below fail.
    while (!done && Clock::now() - start < 3s) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    waiter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 1500ms);
}
