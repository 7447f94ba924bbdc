/*
 * Runs small real tools such as sh, cat, printf and ls through Process and checks arguments,
 * output, results, time limits and inherited descriptors. The usual path is to build a Process,
 * add arguments, start it, read lines until null and then ask for the result; run() covers the
 * steps from the start on in one call. The second argument of start() decides whether stderr is
 * merged into the lines or read apart from stdout. Several cases look into /proc, so they depend
 * on Linux.
 */
#include "foundation/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <fstream>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "foundation/log.h"
#include "recording/test_support.h"

namespace {

// configure() is static and its values outlast a Process, so SetUp() sets them anew for each case,
// with no debug categories. TearDown() closes the log while dir still exists, since openLog() puts
// the file in there.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { Process::configure({"", dir.path()}); }
    void TearDown() override { closeLog(); }

    // A Process of program with the given arguments, not started.
    static std::unique_ptr<Process> make(const char* program,
                                         std::initializer_list<const char*> args = {}) {
        auto p = std::make_unique<Process>(program);
        // addArg() takes a format, so the text goes in as a value; a percent sign in it stays as
        // it is.
        for (const char* a : args) p->addArg("%s", a);
        return p;
    }

    TempDir dir;
};

// Compared before and after the life of a Process: an equal number shows that its pipes were
// closed.
int openDescriptorCount() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') count++;
    closedir(d);
    return count - 1;  // the directory stream's own descriptor
}

// The descriptors of this process that a child would inherit.
std::set<int> descriptorsWithoutCloseOnExec() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        int flags = fcntl(fd, F_GETFD);
        // The directory stream drops out here by itself, since opendir() sets close-on-exec on its
        // descriptor.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

std::string errorText(const Exception& e) {
    return e.getMessage().cString();
}

TEST_F(ProcessTest, TakesAtMost254ArgumentsAndPassesThemAll) {
    Process p("printf");
    // The tool printf receives a format with a backslash and an n, and reuses it for each further
    // argument. So a2 to a254 come back on lines of their own, 253 in total.
    p.addArg("%s", "%s\\n");
    for (int i = 2; i <= 254; i++) p.addArg("a%d", i);
    // The program name counts as argument 0: 1 + 254 = 255.
    EXPECT_EQ(p.getArgCount(), 255);
    try {
        p.addArg("%s", "one too many");
        FAIL() << "255th argument accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(errorText(e), "Process::addArg: to many args");
    }
    // The refused argument must not have changed the list.
    EXPECT_EQ(p.getArgCount(), 255);
    EXPECT_STREQ(p.getArg(254), "a254");

    p.start(nullptr, false);
    std::vector<std::string> lines = allLines(p);
    EXPECT_EQ(p.getResult(), 0);
    ASSERT_EQ(lines.size(), 253u);
    EXPECT_EQ(lines.front(), "a2");
    EXPECT_EQ(lines.back(), "a254");
}

TEST_F(ProcessTest, CutsAnArgumentTo1023Bytes) {
    Process p("true");
    const std::string longText(2000, 'x');
    p.addArg("%s", longText.c_str());
    // Percent signs in a value are not read as a format a second time.
    p.addArg("%s", "100% verbatim %s");
    EXPECT_EQ(std::string(p.getArg(1)), longText.substr(0, 1023));
    EXPECT_STREQ(p.getArg(2), "100% verbatim %s");
}

TEST_F(ProcessTest, AddWordsSplitsAtBlanksAndTabs) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"--source-driver generic-mmc-raw --driver generic-mmc",
         {"--source-driver", "generic-mmc-raw", "--driver", "generic-mmc"}},
        {"  -v \t\t speed=4\t", {"-v", "speed=4"}},
        {"", {}},
        {" \t ", {}},
        {"%s%n", {"%s%n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Process p("true");
        addWords(p, c.text);
        std::vector<std::string> words;
        // Starts at 1 because index 0 holds the program name.
        for (int i = 1; i < p.getArgCount(); i++) words.emplace_back(p.getArg(i));
        EXPECT_EQ(words, c.words);
    }
}

TEST_F(ProcessTest, NeverStartedHasNoResultAndNoLines) {
    Process p("sleep");
    // -1 stands for "no result" and stays so after terminate(), which has no child to end here.
    EXPECT_EQ(p.getResult(), -1);
    EXPECT_EQ(p.nextLine(0), nullptr);
    EXPECT_FALSE(p.lineAvailable());
    p.terminate();
    EXPECT_EQ(p.getResult(), -1);
}

TEST_F(ProcessTest, EncodesEveryOutcomeOfTheChild) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<const char*> args;
        const char* workingDir;
        int result;
    };
    // An exit status is passed on unchanged, and death by a signal gives 1000 plus its number:
    // SIGKILL is 9, hence 1009, and SIGTERM is 15, hence 1015. 128 reports that the program could
    // not be executed, 129 that the working directory could not be entered.
    const Case cases[] = {
        {"exit 0", "true", {}, nullptr, 0},
        {"exit 3", "sh", {"-c", "exit 3"}, nullptr, 3},
        {"exit 255", "sh", {"-c", "exit 255"}, nullptr, 255},
        {"SIGKILL", "sh", {"-c", "kill -KILL $$"}, nullptr, 1009},
        {"SIGTERM", "sh", {"-c", "kill -TERM $$"}, nullptr, 1015},
        {"program not found", "lyr-no-such-program", {}, nullptr, 128},
        {"path not executable", "/etc/passwd", {}, nullptr, 128},
        {"working directory missing", "true", {}, "/nonexistent/lyr", 129},
        {"working directory given", "sh", {"-c", "test \"$(pwd)\" = /"}, "/", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p(c.program);
        for (const char* a : c.args) p.addArg("%s", a);
        p.start(c.workingDir, false);
        // Null means the end of the output, as opposed to a timeout, which throws.
        EXPECT_EQ(p.nextLine(0), nullptr) << "no output";
        EXPECT_EQ(p.getResult(), c.result);
        EXPECT_EQ(p.getResult(), c.result) << "a second call waits no more";
    }
}

TEST_F(ProcessTest, RunReadsMergedOutputAndReturnsTheStatus) {
    auto p = make("sh", {"-c", "echo out; echo err >&2; exit 7"});
    std::vector<std::string> lines;
    // Both streams arrive through the same callback in the order they were written. The callback
    // stores copies as std::string, so it keeps no pointer to the line.
    EXPECT_EQ(p->run(std::chrono::seconds(30), [&](const char* line) { lines.push_back(line); }),
              7);
    EXPECT_EQ(lines, (std::vector<std::string>{"out", "err"}));
}

TEST_F(ProcessTest, SeparateStderrReadsLinesFromStderrOnly) {
    auto p = make("sh", {"-c", "echo data; echo message >&2"});
    // With true, nextLine() serves stderr, while stdout is left for readOut() as raw bytes.
    p->start(nullptr, true);
    EXPECT_EQ(allLines(*p), std::vector<std::string>{"message"});
    std::string data;
    char buffer[64];
    for (;;) {
        ssize_t n = p->readOut(buffer, sizeof buffer);
        if (n == 0) break;
        // readOut() does not block: EAGAIN means nothing has arrived yet, so wait up to 5 seconds
        // and try again. 0 is the end of the output, and another error fails the assertion below.
        if (n < 0 && errno == EAGAIN) {
            pollfd wait{p->getOutFd(), POLLIN, 0};
            poll(&wait, 1, 5000);
            continue;
        }
        ASSERT_GT(n, 0);
        data.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(data, "data\n");
    EXPECT_EQ(p->getResult(), 0);
}

TEST_F(ProcessTest, StderrOnlyToolIsReadWithMergedOutput) {
    auto p = make("sh", {"-c", "echo 'cdrecord: No disk / Wrong disk!' >&2; exit 255"});
    // With false, a message that the tool prints on stderr still arrives as a line.
    p->start(nullptr, false);
    EXPECT_EQ(allLines(*p), std::vector<std::string>{"cdrecord: No disk / Wrong disk!"});
    EXPECT_EQ(p->getResult(), 255);
}

TEST_F(ProcessTest, PumpsDataThroughStdinAndStdout) {
    auto p = make("cat");
    p->start(nullptr, true);
    const std::string input(200000, 'z');  // more than both pipes hold
    size_t sent = 0;
    std::string output;
    char buffer[8192];
    bool closed = false;
    // Writing and reading take turns. Sending the whole input first would hang: cat would block on
    // its full output pipe and stop reading its input.
    while (true) {
        ASSERT_GT(p->waitIO(), 0);
        if (sent < input.size()) {
            ssize_t n = p->writeIn(input.data() + sent, input.size() - sent);
            // A refused write leaves sent as it is, so the same bytes are offered again in the
            // next round.
            if (n > 0) sent += static_cast<size_t>(n);
        } else if (!closed) {
            // cat ends when it sees the end of its input. Without this close, readOut() would not
            // return 0 and the loop would not finish.
            p->closeStdin();
            closed = true;
        }
        ssize_t n = p->readOut(buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) output.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(output.size(), input.size());
    EXPECT_EQ(output, input);
    EXPECT_EQ(p->getResult(), 0);
}

TEST_F(ProcessTest, OutPipeSizeHoldsWhatTheToolWritesBeforeAnyRead) {
    // The tool writes more than a default pipe holds before anyone reads: it
    // only gets to its next line when the size was set before it started.
    auto p = make("sh", {"-c", "head -c 300000 /dev/zero; echo written >&2"});
    // 1 << 20 is 1048576 bytes, room for the 300000 that head writes, where a Linux pipe normally
    // holds 65536.
    p->setOutPipeSize(1 << 20);
    p->start(nullptr, true);
    // Reading stderr first is the point of the test: the line can only come after head has
    // finished, with nobody reading stdout.
    const char* line = p->nextLine(10);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "written");
    size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = p->readOut(buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EAGAIN) {
            pollfd wait{p->getOutFd(), POLLIN, 0};
            poll(&wait, 1, 5000);
            continue;
        }
        ASSERT_GT(n, 0);
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, 300000u);
    EXPECT_EQ(p->getResult(), 0);
}

TEST_F(ProcessTest, SetStdinFeedsTheChildAndIsClosedInTheParent) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // 13 bytes fit into the empty pipe, so this write needs no reader yet.
    ASSERT_EQ(write(fds[1], "from mkisofs\n", 13), 13);
    // Closed before the start so that cat finds the end of its input after the one line.
    close(fds[1]);
    auto p = make("cat");
    // Hands the descriptor over: start() closes it in this process, so the test must not close it
    // again.
    p->setStdin(fds[0]);
    p->start(nullptr, false);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the parent's copy is closed";
    EXPECT_EQ(allLines(*p), std::vector<std::string>{"from mkisofs"});
    EXPECT_EQ(p->getResult(), 0);
}

// What a child may hold: what the test runner itself passes on to every
// child (taken before the test opens anything), 0, 1 and 2, and the directory
// that ls reads.
std::set<int> expectedChildDescriptors() {
    std::set<int> expected = descriptorsWithoutCloseOnExec();
    expected.insert({0, 1, 2});
    // ls opens its directory on the lowest free number. If the runner passes on 3, for example, ls
    // gets 4.
    int lsOwn = 3;
    while (expected.count(lsOwn)) lsOwn++;
    expected.insert(lsOwn);
    return expected;
}

// The descriptors a child started now holds, as ls lists them.
std::set<int> childDescriptors() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Process p("ls");
    p.addArg("/proc/self/fd");
    p.setStdin(fds[0]);
    // Keeping stderr apart means that an error message of ls cannot mix with the numbers.
    p.start(nullptr, true);
    // Closed after the start on purpose: the write end is open while the child is created, so it
    // would show up in the list if it were inherited.
    close(fds[1]);
    std::string list;
    char buffer[256];
    ssize_t n;
    pollfd wait{p.getOutFd(), POLLIN, 0};
    // Ends at the end of the output, on an error or after 5 seconds of silence. Polling first
    // avoids taking an EAGAIN for the end.
    while (poll(&wait, 1, 5000) > 0 && (n = p.readOut(buffer, sizeof buffer)) > 0)
        list.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(p.getResult(), 0);
    std::set<int> seen;
    std::istringstream lines(list);
    for (int fd; lines >> fd;) seen.insert(fd);
    return seen;
}

TEST_F(ProcessTest, ChildInheritsNoStrayDescriptors) {
    // Has to be taken before the tools below are started, as it describes the state without them.
    const std::set<int> expected = expectedChildDescriptors();
    // Other tools running at the same time hold pipes of their own.
    auto a = make("sleep", {"30"});
    auto b = make("cat");
    // One tool has a separate stderr and the other a merged one, so the parent holds pipes of both
    // arrangements when ls starts.
    a->start(nullptr, true);
    b->start(nullptr, false);
    EXPECT_EQ(childDescriptors(), expected);
}

TEST_F(ProcessTest, ChildInheritsNoLogFileAfterTheLogIsReopened) {
    const std::set<int> expected = expectedChildDescriptors();
    openLog(dir, 1);
    EXPECT_EQ(childDescriptors(), expected);
    // Reopening gives the log a new descriptor, which must be kept from children just like the
    // first one.
    Log::reopen();
    EXPECT_EQ(childDescriptors(), expected);
}

TEST_F(ProcessTest, DestructorKillsAndReapsARunningTool) {
    const int descriptorsBefore = openDescriptorCount();
    pid_t pid;
    auto started = std::chrono::steady_clock::now();
    {
        // The tool ignores SIGTERM; only SIGKILL ends it.
        auto p = make("sh", {"-c", "trap '' TERM; echo ready; exec sleep 60"});
        p->start(nullptr, false);
        // Waiting for "ready" makes sure that the trap is in place before the destructor runs. The
        // ignored signal stays ignored across exec, so sleep is deaf to SIGTERM too.
        ASSERT_STREQ(p->nextLine(10), "ready");
        pid = p->getPid();
        // Signal 0 delivers nothing and just tests whether the process exists.
        ASSERT_EQ(kill(pid, 0), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    errno = 0;
    // A zombie would still accept signal 0, so ESRCH proves that the child was also waited for.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the tool is gone, no zombie left";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "already reaped";
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// True while pid runs (a zombie that nobody has reaped yet counts as gone).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may itself contain blanks or a parenthesis, so the search runs from
    // the end. The state letter is two places further: in "123 (sleep) S 1" the parenthesis is at
    // 10 and the S at 12.
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// Polls every 10 ms, because a grandchild is not a child of this process and waitpid() cannot wait
// for it.
bool goneWithin(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(ProcessTest, EndingAToolEndsTheChildrenItStarted) {
    for (const bool byDestructor : {true, false}) {
        SCOPED_TRACE(byDestructor ? "destroyed" : "terminated");
        pid_t grandchild = 0;
        {
            // A stand-in for growisofs running mkisofs: the child starts a
            // grandchild that sleeps and waits for it.
            auto p = make("sh", {"-c", "sleep 60 & echo $!; wait"});
            p->start(nullptr, false);
            const char* line = p->nextLine(10);
            ASSERT_NE(line, nullptr);
            // "echo $!" prints the process id of the sleep in the background.
            grandchild = std::atoi(line);
            ASSERT_TRUE(running(grandchild));
            // In the other round the end of this block destroys the running Process, so both ways
            // of ending it are covered.
            if (!byDestructor) p->terminate();
        }
        EXPECT_TRUE(goneWithin(grandchild, std::chrono::seconds(10)));
    }
}

TEST_F(ProcessTest, TimeoutLeavesTheToolRunningUntilTerminate) {
    auto p = make("sh", {"-c", "echo started; exec sleep 60"});
    p->start(nullptr, false);
    ASSERT_STREQ(p->nextLine(10), "started");
    try {
        // nextLine() merely reports the timeout and leaves the tool alone, unlike
        // nextLineWithin(), which ends it.
        p->nextLine(1);
        FAIL() << "no timeout";
    } catch (const Exception& e) {
        EXPECT_EQ(errorText(e), "timeout");
    }
    EXPECT_EQ(kill(p->getPid(), 0), 0) << "still running";
    p->terminate();
    EXPECT_EQ(p->getResult(), 1015);
    // After terminate() the output is at its end, so this returns null instead of throwing again.
    EXPECT_EQ(p->nextLine(0), nullptr);
}

// A tool past its limit is ended with the children it started, however it
// spends the time: silent, printing without end, with its output closed, or
// deaf to SIGTERM (SIGKILL follows after the grace time).
TEST_F(ProcessTest, RunEndsAToolPastItsLimitWithItsGroup) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* script;  // after starting the grandchild whose id it prints
        std::chrono::seconds within;
    } cases[] = {
        {"silent", "wait", std::chrono::seconds(5)},
        {"chatty", "while :; do echo more; done", std::chrono::seconds(5)},
        {"output closed", "exec >&- 2>&-; wait", std::chrono::seconds(5)},
        {"deaf to SIGTERM", "trap '' TERM; while :; do sleep 1; done",
         Process::kTerminateGrace + std::chrono::seconds(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make("sh", {"-c", (std::string("sleep 60 & echo $!; ") + c.script).c_str()});
        pid_t grandchild = 0;
        const auto started = std::chrono::steady_clock::now();
        try {
            p->run(milliseconds(500), [&](const char* line) {
                // Takes the id from the first line only; the "more" lines of the chatty script
                // must not overwrite it.
                if (grandchild == 0) grandchild = std::atoi(line);
            });
            FAIL() << "no limit";
        } catch (const Exception& e) {
            // The message names the program and its first argument, not the whole script.
            EXPECT_EQ(errorText(e), "sh -c did not end within 500 ms");
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, milliseconds(500));
        EXPECT_LT(took, c.within);
        // Covers SIGTERM and SIGKILL alike, since which of them ends the shell depends on the
        // script.
        EXPECT_GE(p->getResult(), Process::kKilledBase) << "killed and reaped";
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(goneWithin(grandchild, std::chrono::seconds(10)));
    }
}

TEST_F(ProcessTest, RunEndsAToolWhenTheCancelCheckSaysSo) {
    auto p = make("sh", {"-c", "echo started; exec sleep 60"});
    int asked = 0;
    bool started = false;
    const auto begin = std::chrono::steady_clock::now();
    // Counting begins once the first line has been seen, so the tool is known to run. The third
    // question after that answers yes.
    const int result = p->run(
        std::chrono::seconds(30), [&](const char*) { started = true; },
        [&] { return started && ++asked == 3; });
    EXPECT_EQ(result, Process::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // run() returns kCancelled, while getResult() still tells how the child itself ended.
    EXPECT_EQ(p->getResult(), 1015) << "ended by SIGTERM";
}

TEST_F(ProcessTest, NextLineWithinEndsASilentTool) {
    auto p = make("sh", {"-c", "echo first; printf partial; exec sleep 60"});
    p->start(nullptr, false);
    ASSERT_STREQ(p->nextLineWithin(std::chrono::seconds(10)), "first");
    try {
        // "partial" has no line end and therefore does not count as a line, so the limit runs out
        // although output has arrived.
        p->nextLineWithin(std::chrono::milliseconds(300));
        FAIL() << "no limit";
    } catch (const Exception& e) {
        EXPECT_EQ(errorText(e), "sh -c printed no line for 300 ms");
    }
    // No terminate() was needed: the expired limit has already ended the tool.
    EXPECT_EQ(p->getResult(), 1015);
}

TEST_F(ProcessTest, ResultWithinEndsAToolThatOutlivesItsOutput) {
    auto p = make("sh", {"-c", "echo done; exec >&- 2>&-; exec sleep 60"});
    p->start(nullptr, false);
    ASSERT_STREQ(p->nextLine(10), "done");
    // The shell has closed both outputs before becoming sleep, so the lines end while the process
    // lives on. Waiting for the result without a limit would take the full 60 seconds.
    ASSERT_EQ(p->nextLine(10), nullptr);
    try {
        p->resultWithin(std::chrono::milliseconds(300));
        FAIL() << "no limit";
    } catch (const Exception& e) {
        EXPECT_EQ(errorText(e), "sh -c did not end within 300 ms");
    }
    EXPECT_EQ(p->getResult(), 1015);
    auto q = make("sh", {"-c", "exit 3"});
    q->start(nullptr, false);
    // A tool that ends in time yields its plain exit status.
    EXPECT_EQ(q->resultWithin(std::chrono::seconds(10)), 3);
}

TEST_F(ProcessTest, LineAvailableWhenACompleteLineIsBuffered) {
    auto p = make("printf", {"a\\nb\\npartial"});
    EXPECT_FALSE(p->lineAvailable());
    p->start(nullptr, false);
    ASSERT_STREQ(p->nextLine(10), "a");  // printf writes everything at once
    EXPECT_TRUE(p->lineAvailable());
    ASSERT_STREQ(p->nextLine(10), "b");
    // Only "partial" is left in the buffer, and without a line end it is not a complete line.
    // nextLine() still delivers it below, once the output has ended.
    EXPECT_FALSE(p->lineAvailable());
    ASSERT_STREQ(p->nextLine(10), "partial");
    EXPECT_EQ(p->nextLine(10), nullptr);
    EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessCopyLine, PadsTheProcessIdToFiveDigits) {
    // Five digits are a minimum width: 42 is filled up to 00042, while 1234567 is written in full.
    EXPECT_STREQ(Process::copyLine(42, "Fixating...").cString(), "S00042 Fixating...");
    EXPECT_STREQ(Process::copyLine(4711, "").cString(), "S04711 ");
    EXPECT_STREQ(Process::copyLine(1234567, "x").cString(), "S1234567 x");
}

TEST_F(ProcessTest, CopiesLinesIntoTheLogAtLevel5) {
    openLog(dir, 5);
    auto p = make("printf", {"Fixating...\\n"});
    // Neither the file nor its directory may appear at level 5, which the last check confirms.
    p->setCopyFile(dir.file("copy/never").c_str());
    EXPECT_EQ(p->run(std::chrono::seconds(30)), 0);
    const std::string log = readFile(dir.file("log"));
    const std::string expected =
        std::string("L5 ") + Process::copyLine(p->getPid(), "Fixating...").cString();
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_FALSE(access(dir.file("copy").c_str(), F_OK) == 0) << "no copy file below level 9";
}

TEST_F(ProcessTest, CopiesLinesIntoTheCopyFileAboveLevel8) {
    openLog(dir, 9);
    const std::string path = dir.file("user/20240101120000.001");
    // A carriage return ends a line just like a newline, so the progress text and "Fixating..."
    // become two lines, both stored with a newline.
    auto p = make("printf", {"Track 01: 1 of 2 MB written.\\rFixating...\\n"});
    // The directory "user" does not exist yet; it is created along with the file.
    p->setCopyFile(path.c_str());
    EXPECT_EQ(p->run(std::chrono::seconds(30)), 0);
    EXPECT_EQ(readFile(path), "Track 01: 1 of 2 MB written.\nFixating...\n");
    EXPECT_EQ(
        readFile(dir.file("log")).find(Process::copyLine(p->getPid(), "Fixating...").cString()),
        std::string::npos)
        << "the copy file replaces the log";
}

TEST_F(ProcessTest, LogArgsListsProgramAndArguments) {
    openLog(dir, 4);
    auto p = make("cdrecord", {"dev=0,1,0", "-v"});
    // Listing needs no start(), so cdrecord does not have to be installed.
    p->logArgs();
    const std::string log = readFile(dir.file("log"));
    for (const char* line :
         {"L4 Process: <cdrecord>\n", "L4        1: <dev=0,1,0>\n", "L4        2: <-v>\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(ProcessTest, ChildTraceRecordsHowFarTheChildGot) {
    // The category "Process::start" switches the trace on, here as the second entry of the list.
    // The child then writes its steps to a file named after its process id in "childs".
    Process::configure({"Server::noDisc(),Process::start", dir.path()});
    struct Case {
        const char* name;
        const char* program;
        const char* workingDir;
        const char* trace;
    };
    // Step 4 comes after the change of directory and before the execution, so a bad directory
    // stops at 3. Step 5 is reached only when the execution fails, because a successful one
    // replaces the child's code.
    const Case cases[] = {
        {"executed", "true", nullptr, "1\n2\n3\n4\n"},
        {"cannot execute", "lyr-no-such-program", nullptr, "1\n2\n3\n4\n5\n"},
        {"bad working directory", "true", "/nonexistent/lyr", "1\n2\n3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p(c.program);
        p.start(c.workingDir, false);
        // Waits for the child to end, so that the trace is complete when it is read.
        p.getResult();
        EXPECT_EQ(readFile(dir.file("childs/" + std::to_string(p.getPid()))), c.trace);
    }
}

TEST_F(ProcessTest, NoChildTraceWithoutTheDebugCategory) {
    // "Process" alone does not switch on "Process::start": a category has to match as a whole.
    Process::configure({"Process", dir.path()});
    Process p("true");
    EXPECT_EQ(p.run(std::chrono::seconds(30)), 0);
    EXPECT_NE(access(dir.file("childs").c_str(), F_OK), 0);
}

}  // namespace
