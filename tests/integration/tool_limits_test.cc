// Tools that hang, through the real server on the simulated bus: each run is
// ended at its limit with its whole process group, the job answers one ERR,
// and the writer is free for the next client. The instance runs its limits 60
// times faster: a limit of 3 minutes lasts 3 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "integration/server_fixture.h"
#include "support/disc_tree.h"

namespace lyrtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The processes (but the server itself) that run on the instance's simulated
// bus, found by the LYRSIM_DIR of their environment; zombies count as gone.
Lines toolsOf(const TestInstance& instance) {
    const std::string mark = "LYRSIM_DIR=" + instance.simDir();
    Lines found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (pid == std::to_string(instance.pid())) continue;
        std::ifstream stat(e.path() / "stat");
        std::string self, name, state;
        if (!(stat >> self >> name >> state) || state == "Z") continue;
        std::ifstream environ(e.path() / "environ");
        std::string entry;
        while (std::getline(environ, entry, '\0'))
            if (entry == mark) found.push_back(self + " " + name);
    }
    return found;
}

// toolsOf, once nothing is left or the time is up: a process killed with
// SIGKILL may still run for a moment.
Lines toolsLeft(const TestInstance& instance) {
    const auto deadline = Clock::now() + scaledWait(seconds(5));
    Lines left = toolsOf(instance);
    while (!left.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = toolsOf(instance);
    }
    return left;
}

enum class Job { cdSession, dvdSession, copy };

struct HangCase {
    const char* name;
    std::map<std::string, std::string> settings;
    Job job;
    Lines options;                   // option commands before the job
    std::vector<std::string> fault;  // lyrsim fault hang ...
    std::string error;               // the job's one ERR
    seconds limit;                   // the scaled limit of the hung run
    int hungRuns;                    // runs the job sits out: the clean-up may meet the fault too
};

void PrintTo(const HangCase& c, std::ostream* out) {
    *out << c.name;
}

class ToolLimits : public RunningServer, public ::testing::WithParamInterface<HangCase> {
  protected:

    // A session with a small tree, for a CD or for a DVD+RW.
    void session(LineClient& client, Job job) {
        ASSERT_EQ(client.final("newSession"), "OK ");
        client.send("putFile a.txt 5 644 1000000000\nabcd\n");
        ASSERT_EQ(client.readReply().back(), "OK file stored");
        if (job == Job::dvdSession) {
            ASSERT_EQ(client.final("setMedium DVDplusRW"), "OK ");
        }
    }

    // The master of a disc copy, in the reader.
    void master() {
        const std::string tree = instance->dir() + "/master";
        makeDiscTree(tree);
        const std::string iso = instance->dir() + "/master.iso";
        ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + iso + "' '" + tree + "'").c_str()),
                  0);
        lyrsim({"insert", "scd2", "CD-ROM", "from=" + iso});
    }
};

TEST_P(ToolLimits, AHungToolEndsTheJobAtItsLimit) {
    const HangCase& c = GetParam();
    std::map<std::string, std::string> settings = c.settings;
    settings.emplace("ejectOnReservation", "off");
    settings.emplace("waitForCD", "1");
    startServer(settings);
    const std::vector<std::string> insert =
        c.job == Job::dvdSession
            ? std::vector<std::string>{"insert", "scd1", "DVD+RW", "formatted=yes"}
            : std::vector<std::string>{"insert", "scd0", "CD-R"};
    lyrsim(insert);
    if (c.job == Job::copy) master();

    auto client = connect();
    if (c.job != Job::copy) session(*client, c.job);
    for (const std::string& option : c.options) ASSERT_EQ(client->final(option), "OK ") << option;
    lyrsim(c.fault);
    const auto start = Clock::now();
    client->sendLine(c.job == Job::copy ? "burnCopy" : "burnSession");
    const Lines reply = client->readReply(scaledWait(seconds(60)));
    const auto took = Clock::now() - start;

    EXPECT_EQ(reply.back(), c.error) << ::testing::PrintToString(reply);
    EXPECT_EQ(std::count_if(reply.begin(), reply.end(),
                            [](const std::string& l) {
                                return l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0;
                            }),
              1);
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.hungRuns * c.limit + scaledWait(seconds(5)));
    EXPECT_EQ(toolsLeft(*instance), Lines{});

    // The writer is free: the next client burns on a fresh medium.
    lyrsim({"fault", "clear"});
    lyrsim(insert);
    auto next = connect();
    session(*next, c.job == Job::dvdSession ? Job::dvdSession : Job::cdSession);
    next->sendLine("burnSession");
    EXPECT_EQ(next->readReply(scaledWait(seconds(60))).back(), "OK cdrecord success");
}

const std::map<std::string, std::string> kCd = {{"CDwriters", "0,0,0"}};
const std::map<std::string, std::string> kDvd = {{"CDwriters", "0,1,0"}};
const std::map<std::string, std::string> kCdrdao = {{"CDwriters", "0,0,0"}, {"cdrdao", "on"}};

// clang-format off
const HangCase kHangCases[] = {
    // The medium probe hangs every time, in the clean-up's probe too.
    {"probe", kCd, Job::cdSession, {}, {"fault", "hang", "tool=cdrecord", "op=inq", "times=always"},
     "ERR cdrecord-dummy -inq did not end within 3 s", seconds(3), 2},
    {"mkisofs", kCd, Job::cdSession, {}, {"fault", "hang", "tool=mkisofs"},
     "ERR mkisofs timeout", seconds(2), 1},
    {"cdrecordWrite", kCd, Job::cdSession, {}, {"fault", "hang", "tool=cdrecord", "op=write"},
     "ERR cdrecord timeout", seconds(10), 1},
    {"growisofs", kDvd, Job::dvdSession, {}, {"fault", "hang", "tool=growisofs"},
     "ERR growisofs timeout", seconds(2), 1},
    {"dvdFormat", kDvd, Job::dvdSession, {"setFormat"}, {"fault", "hang", "tool=dvd+rw-format"},
     "ERR run_DVDplusRW_format timeout", seconds(2), 1},
    {"cdrdao", kCdrdao, Job::copy, {}, {"fault", "hang", "tool=cdrdao"},
     "ERR cdrdao timeout", seconds(10), 1},
    {"verify", kCd, Job::cdSession, {"setVerify"}, {"fault", "hang", "tool=Duveroror"},
     "ERR Duveroror-dummy printed no line for 2 s", seconds(2), 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(EveryToolKind, ToolLimits, ::testing::ValuesIn(kHangCases),
                         [](const ::testing::TestParamInfo<HangCase>& info) {
                             return info.param.name;
                         });

using HungProbe = RunningServer;

// Client input still cancels the medium wait while its probe hangs: the probe
// is ended within a second or so, not at its limit. (Without ejectOnDone the clean-up
// after the cancel probes no more.)
TEST_F(HungProbe, ClientInputCancelsTheWait) {
    startServer({{"CDwriters", "0,0,0"},
                 {"ejectOnReservation", "off"},
                 {"ejectOnDone", "off"},
                 {"waitForCD", "1"}});
    std::string out;
    ASSERT_EQ(instance->runTool(
                  {"lyrsim", "fault", "hang", "tool=cdrecord", "op=inq", "times=always"}, &out),
              0)
        << out;
    auto client = connect();
    client->sendLine("blank fast");
    std::string line;
    do line = client->readLine(scaledWait(seconds(20)));
    while (line != "HINT writer reserved" && line != "<eof>" && line != "<timeout>");
    ASSERT_EQ(line, "HINT writer reserved");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the probe is running
    const auto start = Clock::now();
    client->sendLine("noop");
    EXPECT_EQ(client->readReply(), Lines{"ERR reservation cancelled"});
    EXPECT_LT(Clock::now() - start, seconds(3)) << "ended before the probe's limit";
    EXPECT_EQ(client->readReply(), Lines{"OK "});
    EXPECT_EQ(toolsLeft(*instance), Lines{});
}

}  // namespace
}  // namespace lyrtest
