// MP3 upload throughput of the real server against mpg123 on its own.
//
// Makes an MP3 file of about 100 MB (a minute of a two-tone signal encoded by
// lame at 320 kbit/s without a tag frame, repeated), starts lyrserver on a
// temporary instance and measures, in one run:
//   server:   putTrack mp3 of the whole file over loopback until the track is
//             closed (closeSession, which runs mpg123 to its end and writes
//             the WAV header), the WAV track written into the spool;
//   baseline: `mpg123 -q -s FILE > /dev/null`, the decoding alone.
// The two run as interleaved pairs (their order alternating, the file in the
// page cache); each pair gives a throughput ratio (baseline time / server
// time, target 0.9), and the median of the pairs' ratios is the figure.
// Also prints the server's resident memory during the uploads.
//
//   build/bench/mp3 [pairs]     (default 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "figures.h"
#include "support/instance.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int64_t kTargetSize = 100LL * 1024 * 1024;
constexpr size_t kSendPiece = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mp3: %s\n", what.c_str());
    std::exit(1);
}

// Runs argv with standard output into outPath (null: inherited); true on
// exit status 0. cpu (when given) receives the CPU seconds it used.
bool run(const std::vector<std::string>& argv, const char* outPath = nullptr,
         double* cpu = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outPath) posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY, 0);
    pid_t pid;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    int status = 0;
    rusage usage{};
    const bool ok =
        wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (cpu)
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return ok;
}

std::string makeMp3(const std::string& dir) {
    const std::string wav = dir + "/minute.wav", minute = dir + "/minute.mp3";
    if (!run({"sox", "-n", "-r", "44100", "-c", "2", wav, "synth", "60", "sine", "440", "sine",
              "660"}) ||
        !run({"lame", "--quiet", "-t", "-b", "320", wav, minute}))
        fail("sox or lame failed");
    std::ifstream in(minute, std::ios::binary);
    const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = dir + "/long.mp3";
    std::ofstream out(path, std::ios::binary);
    for (int64_t size = 0; size < kTargetSize; size += static_cast<int64_t>(one.size()))
        out.write(one.data(), static_cast<std::streamsize>(one.size()));
    fs::remove(wav);
    fs::remove(minute);
    return path;
}

long vmRssKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kb = -1;
    while (status >> key)
        if (key == "VmRSS:" && status >> kb) break;
    return kb;
}

// The scheduling figures of the server's mpg123, as far as it has run:
// seconds spent waiting for a CPU, and how often it blocked (on a pipe).
struct Mpg123Sched {
    double runQueue = 0;
    long blocked = 0;
};

Mpg123Sched mpg123Sched(pid_t server) {
    Mpg123Sched sched;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(mpg123)") == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        if (!(fields >> state >> parent) || parent != server) continue;
        std::ifstream schedstat(entry.path() / "schedstat");
        double run = 0, wait = 0;
        if (schedstat >> run >> wait) sched.runQueue = wait / 1e9;
        std::ifstream status(entry.path() / "status");
        for (std::string key; status >> key;)
            if (key == "voluntary_ctxt_switches:") status >> sched.blocked;
    }
    return sched;
}

double baseline(const std::string& mp3, double* cpu = nullptr) {
    const auto start = Clock::now();
    if (!run({"mpg123", "-q", "-s", mp3}, "/dev/null", cpu)) fail("mpg123 alone failed");
    return secondsSince(start);
}

// One upload of the file as an MP3 track; rss receives the server's
// resident memory after every 8 MB sent.
double server(const TestInstance& instance, const std::string& data, std::vector<long>& rss,
              int64_t& wavBytes, std::string& detail) {
    LineClient client(instance.port());
    if (client.readReply().back() != "OK connected") fail("greeting");
    if (client.final("newSession bench") != "OK ") fail("newSession");
    rss.push_back(vmRssKB(instance.pid()));
    const auto cpuBefore = cpuTimes(instance.pid());
    const auto start = Clock::now();
    client.send("putTrack mp3 " + std::to_string(data.size()) + "\n");
    Mpg123Sched sched;
    for (size_t sent = 0; sent < data.size(); sent += kSendPiece) {
        client.send(data.substr(sent, kSendPiece));
        if (sent % (8 * kSendPiece) == 0) {
            rss.push_back(vmRssKB(instance.pid()));
            sched = mpg123Sched(instance.pid());
        }
    }
    const std::string stored = client.readReply(std::chrono::minutes(5)).back();
    if (stored != "OK file stored") fail("putTrack: " + stored);
    const double uploaded = secondsSince(start);
    client.sendLine("closeSession");
    if (client.readReply(std::chrono::minutes(5)).back() != "OK ") fail("closeSession");
    const double t = secondsSince(start);
    const auto cpuAfter = cpuTimes(instance.pid());
    char text[256];
    std::snprintf(text, sizeof text,
                  "upload %.2f s + close %.2f s, CPU server %.2f s, mpg123 %.2f s; mpg123 "
                  "waited %.2f s for a CPU, blocked %ld times",
                  uploaded, t - uploaded, cpuAfter.own - cpuBefore.own,
                  cpuAfter.reapedChildren - cpuBefore.reapedChildren, sched.runQueue, sched.blocked);
    detail = text;
    rss.push_back(vmRssKB(instance.pid()));
    wavBytes = 0;
    for (auto& entry : fs::recursive_directory_iterator(instance.spoolDir()))
        if (entry.path().extension() == ".wav") wavBytes = static_cast<int64_t>(entry.file_size());
    client.sendLine("quit");
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TestInstance instance(
        {{"maxMBytesInSpoolDir", "4000"}, {"maxMBytesPerSession", "2000"}, {"logLevel", "1"}});
    const std::string mp3 = makeMp3(instance.dir());
    std::ifstream in(mp3, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!instance.start()) fail("the server did not start:\n" + instance.output());
    std::fprintf(stderr, "server process %d\n", static_cast<int>(instance.pid()));
    baseline(mp3);  // warms the page cache and mpg123's libraries

    const double mb = static_cast<double>(data.size()) / 1048576.0;
    std::printf("MP3 upload benchmark: %.1f MB of MP3, %d interleaved pair(s)\n", mb, pairs);
    std::vector<double> ratios, serverTimes, baseTimes;
    std::vector<long> rss;
    int64_t wavBytes = 0;
    for (int pair = 0; pair < pairs; pair++) {
        double base = 0, baseCpu = 0, t = 0;
        std::string detail;
        if (pair % 2 == 0) base = baseline(mp3, &baseCpu);
        t = server(instance, data, rss, wavBytes, detail);
        if (pair % 2 == 1) base = baseline(mp3, &baseCpu);
        ratios.push_back(base / t);
        serverTimes.push_back(t);
        baseTimes.push_back(base);
        std::printf("pair %d: mpg123 alone %.2f s (CPU %.2f s), server %.2f s (%s), ratio %.2f\n",
                    pair + 1, base, baseCpu, t, detail.c_str(), base / t);
    }

    std::printf("WAV track of %.1f MB\n", static_cast<double>(wavBytes) / 1048576.0);
    std::printf("median: server %.1f MB/s  mpg123 alone %.1f MB/s  ratio %.2f (target 0.90)\n",
                mb / median(serverTimes), mb / median(baseTimes), median(ratios));
    long peak = 0;
    for (long kb : rss) peak = std::max(peak, kb);
    std::printf("server VmRSS during the uploads (KB): before %ld, peak %ld\n", rss.front(), peak);
    return 0;
}
