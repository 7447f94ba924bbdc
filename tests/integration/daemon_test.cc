// The server program: its command line, start-up, signals and listening port.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/descriptor.h"
#include "support/loopback.h"
#include "integration/server_fixture.h"
#include "support/temp_dir.h"

namespace lyrtest {
namespace {

using std::chrono::seconds;

// The exact comparison of the output makes an extra line, such as one logged during start-up, fail
// the test just as a missing one would.
TEST(Daemon, AnUnknownArgumentPrintsTheUsageAndStartsNothing) {
    TestInstance instance;
    instance.launch({"-x"});
    EXPECT_EQ(instance.waitExit(seconds(10)), 0);
    EXPECT_EQ(instance.output(), "Lyrserver 2.4.2\nUsage: " + TestInstance::serverPath() +
                                     " [options]\n\t--fg\t\tdo not go to the background\n"
                                     "\t--stdout\twrite the log to stdout\n\n");
    EXPECT_FALSE(std::filesystem::exists(instance.configDir() + "/greeting"))
        << "the configuration is not even read";
}

TEST(Daemon, StartsWithPidFileBannerAndIds) {
    TestInstance instance;
    ASSERT_TRUE(instance.start()) << instance.output();
    // The whole file is compared, so it must hold the decimal process id and one newline and
    // nothing else.
    EXPECT_EQ(TempDir::read(instance.dir() + "/lyrserver.pid"),
              std::to_string(instance.pid()) + "\n");
    Lines log = logBodies(instance.log());
    // This has to be an ASSERT, since the checks below index log[0] and log[1].
    ASSERT_GE(log.size(), 2u);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with" and a banner further along the line does not count.
    EXPECT_EQ(log[0].rfind("*** Lyrserver 2.4.2, ", 0), 0u) << log[0];
    EXPECT_EQ(log[0].substr(log[0].size() - 4), "<br>") << log[0];
    // The expected ids are those of the test process, so the server must still run under the ids
    // it was started with.
    const std::string ids =
        "uid = " + std::to_string(getuid()) + ", euid = " + std::to_string(geteuid()) +
        ", gid = " + std::to_string(getgid()) + ", egid = " + std::to_string(getegid());
    EXPECT_EQ(log[1], ids);
    EXPECT_TRUE(instance.waitForLog("waiting for request..."));
    EXPECT_EQ(instance.stop(), 0);
    expectNoSanitizerReport(instance);
}

// Each signal ends the process, so every case gets an instance of its own. The fatal ones must
// give 128 plus the signal number, for example 128 + 11 = 139 for SIGSEGV on Linux, while SIGTERM
// counts as an orderly end with 0. The log line shows that the handler ran.
TEST(Daemon, SignalsEndTheProcessWithTheirStatus) {
    struct Case {
        int signal;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {SIGTERM, 0, "sigTermHandler: preparing for termination"},
        {SIGSEGV, 128 + SIGSEGV, "sigSegvHandler: preparing for termination"},
        {SIGBUS, 128 + SIGBUS, "sigBusHandler: preparing for termination"},
        {SIGABRT, 128 + SIGABRT, "sigAbrtHandler: preparing for termination"},
    };
    for (const Case& c : cases) {
        TestInstance instance;
        ASSERT_TRUE(instance.start()) << instance.output();
        LineClient client(instance.port());
        ASSERT_EQ(client.readReply().back(), "OK connected");  // with a connection thread running
        instance.signal(c.signal);
        EXPECT_EQ(instance.waitExit(seconds(10)), c.status) << c.line;
        EXPECT_TRUE(contains(instance.log(), c.line)) << instance.log();
    }
}

TEST(Daemon, BrokenPipesAreLoggedAndSurvived) {
    TestInstance instance;
    ASSERT_TRUE(instance.start()) << instance.output();
    // The default action of SIGPIPE is to end the process, so the client served afterwards shows
    // that the signal was handled.
    instance.signal(SIGPIPE);
    EXPECT_TRUE(instance.waitForLog("sigPipeHandler: broken pipe"));
    LineClient client(instance.port());
    EXPECT_EQ(client.readReply().back(), "OK connected");
    EXPECT_EQ(instance.stop(), 0);
    expectNoSanitizerReport(instance);
}

TEST(Daemon, HangupReopensAMovedLogFile) {
    TestInstance instance;
    ASSERT_TRUE(instance.start({}, false)) << instance.output();
    const std::string log = instance.logDir() + "/log";
    // A rename leaves open descriptors attached to the same file, so the server goes on writing to
    // log.old until it opens the log by name again.
    std::filesystem::rename(log, log + ".old");
    instance.signal(SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + scaledWait(seconds(30));
    // The new file itself is awaited, because the handler's own line still goes to the old one.
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(log));

    LineClient client(instance.port());
    client.readReply();
    // This command is sent after the reopening, so its log line marks which of the two files now
    // receives the output.
    EXPECT_EQ(client.final("noop"), "OK ");
    EXPECT_TRUE(instance.waitForLog("command: <noop>")) << instance.log();
    const std::string old = TempDir::read(log + ".old");
    EXPECT_TRUE(contains(old, "*** Lyrserver")) << old;
    EXPECT_TRUE(contains(old, "sigHupHandler: reopening the log file")) << old;
    EXPECT_FALSE(contains(old, "command: <noop>")) << old;
    EXPECT_EQ(instance.stop(), 0);
    expectNoSanitizerReport(instance);
}

// The lowest descriptor number the process has free: the next one it gets.
rlim_t lowestFreeDescriptor(pid_t pid) {
    // The entry names in /proc/<pid>/fd are the open descriptor numbers. If the directory cannot
    // be opened, the iterator equals the end at once, the set stays empty and the result is 0.
    std::set<long> used;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        used.insert(std::stol(it->path().filename().string()));
    // Counting up finds the first gap, not the number after the highest: with 0, 1, 2, 3 and 5
    // open the result is 4.
    long n = 0;
    while (used.count(n)) n++;
    return static_cast<rlim_t>(n);
}

TEST(Daemon, AcceptWithoutFreeDescriptorsIsTriedAgain) {
    TestInstance instance;
    ASSERT_TRUE(instance.start()) << instance.output();
    rlimit original{};
    ASSERT_EQ(prlimit(instance.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit exhausted = original;
    // RLIMIT_NOFILE is one more than the highest number a new descriptor may get. With 0 to 6 open
    // the limit becomes 7, so the next descriptor, which would be 7, is refused while the open
    // ones keep working. Only the soft limit changes, so it can be raised again without
    // privileges.
    exhausted.rlim_cur = lowestFreeDescriptor(instance.pid());
    ASSERT_EQ(prlimit(instance.pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);

    // The kernel completes the connection from the listen queue, so the client can connect
    // although accept() fails.
    LineClient client(instance.port());
    EXPECT_TRUE(instance.waitForLog("accept() failed on port " + std::to_string(instance.port()) +
                                    ": Too many open files, trying again"))
        << instance.log();
    ASSERT_EQ(prlimit(instance.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    // The same client gets its greeting, which shows that the failed attempts did not cost it its
    // place in the queue.
    EXPECT_EQ(client.readReply().back(), "OK connected");
    EXPECT_EQ(client.final("noop"), "OK ");
    EXPECT_EQ(instance.stop(), 0);
    expectNoSanitizerReport(instance);
}

// More silent clients than threads ever wait hold their threads in the wait
// for a first byte; the connections that follow, many at once, are all
// served, and every connection is counted once.
TEST(Daemon, ConnectionsBeyondTheWaitingThreadsAreAllServedAndCountedOnce) {
    TestInstance instance;
    ASSERT_TRUE(instance.start()) << instance.output();
    std::vector<Descriptor> silent;
    for (int i = 0; i < 80; i++) silent.push_back(connectedTo(instance.port()));
    constexpr int kRequests = 60;
    // Sized before the threads start, so each thread writes only its own element and needs no
    // lock.
    std::vector<std::string> answers(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; i++)
        clients.emplace_back([&, i] {
            answers[static_cast<size_t>(i)] =
                httpExchange(instance.port(), "GET /status.html HTTP/1.0\r\n\r\n");
        });
    for (auto& c : clients) c.join();
    for (const std::string& answer : answers) EXPECT_TRUE(contains(answer, " 200 ")) << answer;
    // Connected after all the requests have been answered, so it is the last of 80 + 60 + 1 = 141
    // connections.
    LineClient late(instance.port());
    EXPECT_EQ(late.readReply().back(), "OK connected");

    const int total = 80 + kRequests + 1;
    // Lines queued before the last one are written before it.
    ASSERT_TRUE(instance.waitForLog("Connection " + std::to_string(total) + " accepted"));
    // A multiset keeps repeated numbers, which a set would hide. With 141 entries, lowest 1,
    // highest 141 and no duplicates, the numbers must be exactly 1 to 141 without a gap.
    std::multiset<int> numbers;
    for (const std::string& line : logBodies(instance.log())) {
        int n = 0;
        if (std::sscanf(line.c_str(), "Connection %d accepted", &n) == 1) numbers.insert(n);
    }
    ASSERT_EQ(numbers.size(), static_cast<size_t>(total));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), total);
    EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), numbers.size());
    // Closing the silent connections ends their waits for a first byte before the server is
    // stopped.
    silent.clear();
    EXPECT_EQ(instance.stop(), 0);
    expectNoSanitizerReport(instance);
}

// The main thread holds its listening socket and sleeps: the pause between
// two bind attempts.
bool pausesAfterAFailedBind(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // wchan names the kernel function the main thread sleeps in. Sleep alone could be some other
    // pause, so an open socket is required as well.
    if (!contains(TempDir::read(proc + "/wchan"), "nanosleep")) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        // A socket's link reads like "socket:[12345]". An entry whose link cannot be read, such as
        // one closed meanwhile, is passed over.
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) return true;
    }
    return false;
}

// With the log in its file the retries go to standard error, since the file
// is opened only once the port is bound.
class BusyPort : public ::testing::TestWithParam<bool> {};

TEST_P(BusyPort, IsTriedAgainUntilItIsFreeAndTheRetriesAreShown) {
    const bool logToStdout = GetParam();
    TestInstance instance;
    Descriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port is known before the launch, which lets the test occupy it first.
    address.sin_port = htons(static_cast<uint16_t>(instance.port()));
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);

    // Start-up cannot complete while the port is held, so the process is only launched here and
    // waitStarted() follows once the port is free.
    instance.launch({}, logToStdout);
    auto deadline = std::chrono::steady_clock::now() + scaledWait(seconds(30));
    while (!pausesAfterAFailedBind(instance.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pausesAfterAFailedBind(instance.pid()));
    // The message is looked for in the process output for both parameters, as standard error
    // carries it when the log goes to a file.
    EXPECT_TRUE(instance.waitForOutput("cannot bind to port " + std::to_string(instance.port()) +
                                       ": Address already in use (another program holds it)"))
        << instance.output();
    EXPECT_FALSE(contains(instance.log(), "*** Lyrserver"));

    // Releasing the port lets a later attempt of the same process succeed, with no restart.
    holder.close();
    ASSERT_TRUE(instance.waitStarted()) << instance.output();
    // The text stops before the duration, which varies from run to run.
    EXPECT_TRUE(contains(instance.log(), " L1 port " + std::to_string(instance.port()) +
                                             " was held by another program; bound after "))
        << instance.log();
    LineClient client(instance.port());
    EXPECT_EQ(client.readReply().back(), "OK connected");
    EXPECT_EQ(instance.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(LogTo, BusyPort, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Stdout" : "File"; });

}  // namespace
}  // namespace lyrtest
