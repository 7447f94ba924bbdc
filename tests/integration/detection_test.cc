// The start-up reload against the simulated bus: tools found, drives detected
// and announced, and configuration errors refusing recording clients.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "server_fixture.h"

namespace lyrtest {
namespace {

// Starts the server against simulated drives and judges its start-up reload from outside: by the
// log, by the greeting a new client reads and by the HTTP pages. The helpers read the port of the
// current instance, so a test calls them only once it has one. A configuration error is checked in
// two places, as a log line with the cause and as a greeting that ends in refusal(). Faults,
// launchers and output flavours are set between creating an instance and starting it, because the
// reload under test happens during the start.
class Detection : public RunningServer {
  protected:
    Lines greetingHints() {
        LineClient client(instance->port());
        Lines out;
        for (const std::string& line : client.readReply())
            if (line.rfind("HINT ", 0) == 0) out.push_back(line);
        return out;
    }
    // Opens a new connection for each call, so it sees the greeting of that moment and uses a
    // connection slot meanwhile. The whole line must match, "HINT " included.
    bool hasHint(const std::string& hint) {
        Lines hints = greetingHints();
        return std::find(hints.begin(), hints.end(), hint) != hints.end();
    }
    std::string refusal() {
        // The array starts zeroed and gethostname gets one byte less than its size, so the name
        // stays terminated even when it is cut.
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        return "ERR server configuration error - see http://" + std::string(host) + ":" +
               std::to_string(instance->port()) + "/ for details";
    }
};

TEST_F(Detection, TheSimulatedBusGivesTwoWritersAndAReader) {
    startServer();
    const std::string log = instance->log();
    // These are looked for as substrings, so the first entry only shows that a path was logged;
    // the check after the loop names the tool itself.
    for (const char* line : {"cdrecordPath = ", "writer = 0,0,0, writerRawDevice = /dev/scd0",
                             "writer = 0,1,0, writerRawDevice = /dev/scd1",
                             "reader = 1,0,0, readerRawDevice = /dev/scd2", "CDROMs = 1, writers = 2",
                             "CD-writer used: \"LYRSIM CD-RW 1.0 \""})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    EXPECT_TRUE(contains(log, "/tools/bin/cdrecord-dummy")) << log;
    EXPECT_TRUE(hasHint("HINT copySupport"));
    // Both drives are writers, but the one in use is the CD-RW at 0,0,0. The DVD+RW drive at 0,1,0
    // comes second and is not announced.
    EXPECT_FALSE(hasHint("HINT DVDplusRWSupport"));
    // The configuration page shows the detected addresses.
    std::string page = httpExchange(instance->port(), "GET /config.html HTTP/1.0\r\n\r\n");
    // The closing <br> makes the match cover the end of the list: a third writer after 0,1,0 would
    // fail it.
    EXPECT_TRUE(contains(page, "CDwriters = 0,0,0;0,1,0<br>")) << page;
    EXPECT_TRUE(contains(page, "CDROMs = 1,0,0<br>")) << page;
}

TEST_F(Detection, ADvdPlusRwWriterFirstIsAnnounced) {
    // Naming only 0,1,0 makes the second drive of the default order the writer in use, which
    // brings the hint that the test above finds absent.
    startServer({{"CDwriters", "0,1,0"}});
    EXPECT_TRUE(contains(instance->log(), "CD-writer used: \"LYRSIM DVD+RW 1.0 \"")) << instance->log();
    EXPECT_TRUE(hasHint("HINT DVDplusRWSupport"));
}

TEST_F(Detection, ProblemsOfTheEnvironmentRefuseRecordingClients) {
    // Each entry pairs one bad setting with the log line it must cause. The cdrecord name is
    // reported with "-dummy" added, so nosuchcdrecord appears as nosuchcdrecord-dummy, while the
    // mkisofs name is reported as configured.
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"CDwriters", "0,4,0"}}, "configuration error: Cannot find writer 0,4,0"},
        {{{"cdrecordPath", "nosuchcdrecord"}}, "configuration error: Cannot find nosuchcdrecord-dummy."},
        {{{"mkisofsPath", "nosuchmkisofs"}}, "configuration error: Cannot find nosuchmkisofs."},
        {{{"maxMBytesPerSession", "0"}}, "configuration error: maxMBytesPerSession must be at least 1"},
    };
    for (const auto& [settings, line] : cases) {
        startServer(settings);
        EXPECT_TRUE(contains(instance->log(), line)) << line << "\n" << instance->log();
        LineClient client(instance->port());
        EXPECT_EQ(client.readReply().back(), refusal()) << line;
        // A server that refuses its clients must still end in order with status 0. The instance is
        // then dropped, so that the next case starts from its own settings.
        EXPECT_EQ(instance->stop(), 0);
        instance.reset();
    }
}

// A drive tool that hangs during the reload is ended at its limit (3 s under
// the instance's time scale): the reload fails with that error instead of
// holding every later reload back, and the next reload, asked for by the
// status page, succeeds.
TEST_F(Detection, AHungBusScanFailsTheReloadAndTheNextOneWorks) {
    // Built by hand instead of through startServer, because the fault has to be in place before
    // the server's first bus scan.
    instance = std::make_unique<TestInstance>();
    std::string out;
    ASSERT_EQ(instance->runTool({"lyrsim", "fault", "hang", "tool=cdrecord", "op=scanbus"}, &out), 0)
        << out;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(instance->start()) << instance->output();
    // The time covers the whole start. With the scan ended at its limit it stays well below this
    // bound, which a scan that held up the start would exceed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaledWait(std::chrono::seconds(20)));
    EXPECT_TRUE(
        contains(instance->log(), "configuration error: cdrecord-dummy -scanbus did not end within 3 s"))
        << instance->log();
    {
        LineClient refused(instance->port());
        EXPECT_EQ(refused.readReply().back(), refusal());
    }
    // The answer is not looked at; the request is made for the reload it causes. Nothing removes
    // the fault in between, so the test relies on it striking only the first scan.
    httpExchange(instance->port(), "GET / HTTP/1.0\r\n\r\n");
    LineClient client(instance->port());
    EXPECT_EQ(client.readReply().back(), "OK connected");
}

TEST_F(Detection, AServerThatCannotBecomeTheConfiguredUserSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
    // Started as nobody, the server cannot switch to root: the reload says how to start it.
    instance = std::make_unique<TestInstance>(std::map<std::string, std::string>{
        {"user", "root"}, {"group", "root"}});
    // The server will run as user 65534 and has to write into directories made by root, so the
    // instance directory and the ones below it are opened to everybody.
    std::filesystem::permissions(instance->dir(), std::filesystem::perms::all);
    for (const char* d : {"etc", "log", "spool", "home", "export", "sim"})
        std::filesystem::permissions(instance->dir() + "/" + d, std::filesystem::perms::all);
    // Clearing the supplementary groups matters too: without it the process would keep those of
    // root.
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    std::vector<std::string> probe = asNobody;
    // Runs "test -x" on the server's program as the same user the server will get. It fails when a
    // directory on the way is closed to that user, which says nothing about the server, so the
    // test is skipped.
    probe.insert(probe.end(), {"/usr/bin/test", "-x", TestInstance::serverPath()});
    if (instance->runTool(probe) != 0) {
        instance.reset();  // never started
        GTEST_SKIP() << "the build directory cannot be reached by another user";
    }
    instance->setLauncher(asNobody);
    // The start itself succeeds: the configuration error leaves the server running, to log the
    // cause and refuse clients.
    ASSERT_TRUE(instance->start()) << instance->output();
    EXPECT_TRUE(contains(instance->log(),
                         "configuration error: Restart Lyrserver as root to set user root and group root!"))
        << instance->log();
    LineClient client(instance->port());
    EXPECT_EQ(client.readReply().back(), refusal());
}

}  // namespace
}  // namespace lyrtest

namespace lyrtest {
namespace {

// What a server started on the simulated bus in one output flavour announces
// and detects.
struct Announced {
    // Holds the greeting's OK line as well as its HINT lines, so comparing two of these also
    // compares how the greeting ended.
    Lines hints;
    Lines detected;
};

// Failures are only recorded here and the function goes on, since GoogleTest's ASSERT macros
// cannot be used in a function that returns a value.
Announced startedWithFlavour(const std::string& flavour, const std::map<std::string, std::string>& settings) {
    TestInstance server(settings);
    EXPECT_EQ(server.runTool({"lyrsim", "flavour", flavour}), 0);
    EXPECT_TRUE(server.start()) << server.output();
    Announced a;
    LineClient client(server.port());
    for (const std::string& line : client.readReply())
        if (line.rfind("HINT ", 0) == 0 || line.rfind("OK", 0) == 0) a.hints.push_back(line);
    // Keeps just the lines about drives, in log order; other lines, such as tool paths, may differ
    // between two instances.
    for (const std::string& line : logBodies(server.log()))
        if (line.rfind("writer = ", 0) == 0 || line.rfind("reader = ", 0) == 0 ||
            line.rfind("CD-writer used", 0) == 0)
            a.detected.push_back(line);
    EXPECT_EQ(server.stop(), 0);
    return a;
}

TEST(DetectionFlavours, WodimAndClassicOutputGiveTheSameServer) {
    // The empty map leaves the order of the writers to detection; the second one reverses it, so
    // that the configured order is compared too.
    for (const auto& settings : {std::map<std::string, std::string>{},
                                 std::map<std::string, std::string>{{"CDwriters", "0,1,0;0,0,0"}}}) {
        Announced classic = startedWithFlavour("classic", settings);
        Announced wodim = startedWithFlavour("wodim", settings);
        EXPECT_EQ(wodim.hints, classic.hints);
        EXPECT_EQ(wodim.detected, classic.detected);
        // Two writers, one reader and the "CD-writer used" line make 4. Without this count, two
        // empty lists would pass as equal.
        EXPECT_EQ(classic.detected.size(), 4u) << testing::PrintToString(classic.detected);
    }
    // With the DVD+RW writer first, both announce it.
    Announced dvd = startedWithFlavour("wodim", {{"CDwriters", "0,1,0;0,0,0"}});
    // The loop shows only that both flavours agree. This shows that the hint is really there, and
    // by that equality it holds for the classic flavour too.
    EXPECT_NE(std::find(dvd.hints.begin(), dvd.hints.end(), "HINT DVDplusRWSupport"), dvd.hints.end());
}

}  // namespace
}  // namespace lyrtest
