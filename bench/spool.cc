// Costs that should stay flat as the spool grows.
//
// Fills two spools with small sessions of several users, one with 10,000
// sessions and one with 100, and measures on each:
//   (a) the server's start-up, from the launch until the first greeting,
//       against `find` over the same spool (page cache warm for both);
//   (b) listSessions of one user, who owns the same 5 sessions in both;
//   (c) the status page (GET /status.html, a connection per request);
//   (d) a new session's creation (newSession on an open connection, which
//       replaces the connection's temporary session each time);
//   (e) an upload into the full spool that removes 10 of the oldest sessions
//       (each upload 10 KB larger than the last, whose temporary session the
//       newSession before it removes), after one not counted that fills the
//       room left; the 100-session spool holds one large session beside its
//       small ones, so that both are equally full.
// (a) is printed as start-up / find for each spool; (b) to (d) as the ratio
// of the 10,000-session figure to the 100-session one (1.0: the cost does not
// grow with the spool), each a median of rounds run side by side (the two
// servers run at once and take turns), with the range of the rounds.
//
//   build/bench/spool [rounds] [sessions]     (default 5 and 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/instance.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kUsers = 40;
constexpr int kMeasuredSessions = 5;  // the measured (anonymous) user's own
// What both spools hold, in KB (the sessions' info files say so), against
// their limit of kSpoolLimitMB.
constexpr int kFullSpoolKB = 10000;
constexpr int kSpoolLimitMB = 10;
constexpr int kRemovedPerUpload = 10;

// Thrown to main, so that the servers are stopped on the way out.
struct Failure {
    std::string what;
};
[[noreturn]] void fail(const std::string& what) {
    throw Failure{what};
}

// count closed sessions: kMeasuredSessions of the anonymous owner (":unknown",
// whom an anonymous client's listSessions shows), the rest spread over
// kUsers account names; each with its info file and one small file in its
// data track, as a closed session leaves them.
void fillSpool(const std::string& spool, int count) {
    const std::string data(200, 'd');
    if (count < kFullSpoolKB) {
        // The rest of the spool's size in one session, the most recently used.
        const std::string dir = spool + "/user0-ballast";
        fs::create_directories(dir + "/track001");
        std::ofstream(dir + "/Lyrserver.info")
            << "sizeInKBytes=" << kFullSpoolKB - count << "\nfiles=1\ntracks=1\n";
        fs::last_write_time(dir, fs::file_time_type::clock::now() + std::chrono::hours(1));
    }
    for (int i = 0; i < count; i++) {
        const std::string name = i < kMeasuredSessions
                                     ? ":unknown-mine" + std::to_string(i)
                                     : "user" + std::to_string(i % kUsers) + "-session" +
                                           std::to_string(i);
        const std::string dir = spool + "/" + name;
        fs::create_directories(dir + "/track001");
        std::ofstream(dir + "/Lyrserver.info") << "sizeInKBytes=1\nfiles=1\ntracks=1\n";
        std::ofstream(dir + "/track001/file") << data;
    }
}

// Runs a program (no shell) with its output to /dev/null; its seconds.
double runTimed(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        fail(args[0] + " failed");
    return secondsSince(start);
}

// A client past its greeting, connecting until the server listens.
std::unique_ptr<LineClient> greetedClient(TestInstance& instance) {
    const auto start = Clock::now();
    for (;;) {
        auto client = std::make_unique<LineClient>(instance.port());
        if (client->connected()) {
            std::vector<std::string> greeting = client->readReply();
            if (greeting.empty() || greeting.back() != "OK connected")
                fail("greeting: " + (greeting.empty() ? "none" : greeting.back()));
            return client;
        }
        if (secondsSince(start) > 60) fail("no greeting within 60 s:\n" + instance.output());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The seconds from the launch until a client has the greeting's final line.
double startUp(TestInstance& instance) {
    const auto start = Clock::now();
    instance.launch();
    greetedClient(instance);
    const double t = secondsSince(start);
    if (instance.stop() != 0) fail("the server did not stop cleanly");
    return t;
}

// One HTTP/1.0 request on a new connection, read to the server's close.
void statusPage(int port) {
    const std::string page =
        httpExchange(port, "GET /status.html HTTP/1.0\r\n\r\n", std::chrono::seconds(30));
    if (page.rfind("HTTP/1.0 200", 0) != 0 && page.rfind("HTTP/1.1 200", 0) != 0)
        fail("status page: " + page.substr(0, 80));
}

// The median seconds of reps runs of work.
double medianOf(int reps, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        const auto start = Clock::now();
        work();
        times.push_back(secondsSince(start));
    }
    return median(times);
}

// A running server over one of the spools, with a connection for commands.
struct Side {
    explicit Side(int sessions)
        : instance({{"logLevel", "1"},
                    {"maxOpenSessions", "8"},
                    {"maxMBytesInSpoolDir", std::to_string(kSpoolLimitMB)}}),
          sessions(sessions) {
        fillSpool(instance.spoolDir(), sessions);
    }
    void startServing() {
        instance.launch();
        client = greetedClient(instance);
    }
    std::vector<std::string> command(const std::string& line) {
        std::vector<std::string> reply = client->command(line);
        if (reply.empty() || reply.back().rfind("OK", 0) != 0)
            fail(line + ": " + (reply.empty() ? "no reply" : reply.back()));
        return reply;
    }

    TestInstance instance;
    int sessions;
    std::unique_ptr<LineClient> client;
};

// The spool's session count, from the status figures.
int64_t sessionsTotal(Side& side) {
    const std::string json = httpExchange(side.instance.port(), "GET /status.json HTTP/1.0\r\n\r\n",
                                          std::chrono::seconds(30));
    const size_t spool = json.find("\"spool\"");
    const size_t key = json.find("\"sessions\":", spool == std::string::npos ? 0 : spool);
    if (spool == std::string::npos || key == std::string::npos) fail("no spool figures");
    return std::strtoll(json.c_str() + key + 11, nullptr, 10);
}

struct Figure {
    const char* name;
    std::vector<double> ratios;
    std::vector<double> large, small;  // seconds, per round
};

void printFigure(const Figure& figure, const char* unit, double scale) {
    const auto [low, high] = std::minmax_element(figure.ratios.begin(), figure.ratios.end());
    std::printf("%-44s %8.3f / %8.3f %s  %.2f (%.2f-%.2f)\n", figure.name,
                median(figure.large) * scale, median(figure.small) * scale, unit,
                median(figure.ratios), *low, *high);
}

}  // namespace

int run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int count = argc > 2 ? std::max(200, std::atoi(argv[2])) : 10000;
    std::printf("spool benchmark: %d sessions against 100, %d round(s)\n", count, rounds);
    Side large(count), small(100);
    // The new files' writeback would otherwise fall into the measurements
    // (a removal waits for it).
    ::sync();

    // (a) Start-up, after a find has brought both spools into the page cache.
    runTimed({"find", large.instance.spoolDir()});
    runTimed({"find", small.instance.spoolDir()});
    Figure startLarge{"(a) start-up / find, 10,000 sessions", {}, {}, {}};
    Figure startSmall{"    start-up / find, 100 sessions", {}, {}, {}};
    for (int round = 0; round < rounds; round++) {
        for (auto [side, figure] : {std::pair{&large, &startLarge}, std::pair{&small, &startSmall}}) {
            const double findTime = runTimed({"find", side->instance.spoolDir()});
            const double startTime = startUp(side->instance);
            figure->large.push_back(startTime);
            figure->small.push_back(findTime);
            figure->ratios.push_back(startTime / findTime);
        }
    }

    // (b) to (d) with both servers running.
    large.startServing();
    small.startServing();
    if (large.command("listSessions").size() != kMeasuredSessions + 1 ||
        small.command("listSessions").size() != kMeasuredSessions + 1)
        fail("listSessions does not show the user's sessions");
    Figure list{"(b) listSessions, 10,000 / 100 sessions", {}, {}, {}};
    Figure status{"(c) status page, 10,000 / 100 sessions", {}, {}, {}};
    Figure create{"(d) newSession, 10,000 / 100 sessions", {}, {}, {}};
    struct Measure {
        Figure* figure;
        int reps;
        std::function<void(Side&)> work;
    };
    const Measure measures[] = {
        {&list, 400, [](Side& side) { side.command("listSessions"); }},
        {&status, 200, [](Side& side) { statusPage(side.instance.port()); }},
        {&create, 200, [](Side& side) { side.command("newSession"); }},
    };
    for (int round = 0; round < rounds; round++) {
        for (const Measure& m : measures) {
            double tLarge = 0, tSmall = 0;
            auto runLarge = [&] { tLarge = medianOf(m.reps, [&] { m.work(large); }); };
            auto runSmall = [&] { tSmall = medianOf(m.reps, [&] { m.work(small); }); };
            if (round % 2 == 0) {
                runLarge();
                runSmall();
            } else {
                runSmall();
                runLarge();
            }
            m.figure->large.push_back(tLarge);
            m.figure->small.push_back(tSmall);
            m.figure->ratios.push_back(tLarge / tSmall);
        }
        std::printf("round %d: list %.2f  status %.2f  newSession %.2f\n", round + 1,
                    list.ratios.back(), status.ratios.back(), create.ratios.back());
        std::fflush(stdout);
    }

    // (e) Uploads that make room, the first filling what room is left.
    Figure evict{"(e) upload removing 10 sessions, 10,000 / 100", {}, {}, {}};
    const int64_t removedBefore[] = {sessionsTotal(large), sessionsTotal(small)};
    for (int round = 0; round <= rounds; round++) {
        const std::string line = "putFile f " +
                                 std::to_string((250 + round * kRemovedPerUpload) * 1024) +
                                 " 644 1000000000\n";
        const std::string data((250 + round * kRemovedPerUpload) * 1024, 'e');
        double t[2] = {0, 0};
        Side* sides[] = {&large, &small};
        for (int i = 0; i < 2; i++) {
            Side& side = *sides[(round + i) % 2];
            side.command("newSession");
            const auto start = Clock::now();
            side.client->send(line + data);
            const std::vector<std::string> reply = side.client->readReply();
            t[(round + i) % 2] = secondsSince(start);
            if (reply.back() != "OK file stored") fail("putFile: " + reply.back());
        }
        if (round == 0) continue;
        evict.large.push_back(t[0]);
        evict.small.push_back(t[1]);
        evict.ratios.push_back(t[0] / t[1]);
    }
    const int64_t removed[] = {removedBefore[0] - sessionsTotal(large),
                               removedBefore[1] - sessionsTotal(small)};

    std::printf("medians of %d rounds: the figures (large / small) and their ratio (range)\n",
                rounds);
    printFigure(startLarge, "s  ", 1);
    printFigure(startSmall, "s  ", 1);
    printFigure(list, "ms ", 1000);
    printFigure(status, "ms ", 1000);
    printFigure(create, "ms ", 1000);
    printFigure(evict, "ms ", 1000);
    std::printf("    sessions removed by the uploads: %lld and %lld\n",
                static_cast<long long>(removed[0]), static_cast<long long>(removed[1]));
    std::printf("targets: (a) start-up within 2 x find; (b)-(e) within 1.5\n");
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "spool: %s\n", failure.what.c_str());
        return 1;
    }
}
