// What the page benchmarks share: one HTTP/1.0 request per connection, a
// load of many connections for a while with its latency percentiles, and
// nginx serving a directory without keep-alive as the baseline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "support/temp_dir.h"

namespace benchhttp {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// One request on a new connection: the whole answer, or "" on failure. The
// connection is reset after the answer, so that no side keeps it in
// TIME_WAIT and the run does not run out of ports.
inline std::string request(int port, const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char piece[16384];
        for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;)
            answer.append(piece, static_cast<size_t>(n));
    }
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return answer;
}

inline std::string body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

struct Result {
    double perSecond = 0;
    double p50 = 0;  // milliseconds
    double p99 = 0;
    long failures = 0;
    double cpuMs = 0;  // CPU time the server spent per request, when measured
};

// The CPU time (user and system, all threads) a process has used so far, in
// milliseconds; 0 when it cannot be read.
inline double cpuMilliseconds(pid_t pid) {
    return cpuTimes(pid).own * 1000.0;
}

// The CPU time of a process and its child processes that are running now
// (nginx's workers), in milliseconds.
inline double cpuMillisecondsWithChildren(pid_t pid) {
    double total = cpuMilliseconds(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    for (pid_t child; children >> child;) total += cpuMilliseconds(child);
    return total;
}

// connections threads send the request text for the given time.
// With a server pid, the server's CPU time per request is measured too: the
// process's own, or with its running child processes (nginx's workers) when
// children is true.
inline Result load(int port, const std::string& text, int connections,
                   std::chrono::milliseconds duration, pid_t server = -1, bool children = false) {
    const auto cpuNow = [&] {
        if (server <= 0) return 0.0;
        return children ? cpuMillisecondsWithChildren(server) : cpuMilliseconds(server);
    };
    const double cpuBefore = cpuNow();
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<long> failures{0};
    const Clock::time_point end = Clock::now() + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; i++) {
        threads.emplace_back([&, i] {
            while (Clock::now() < end) {
                Clock::time_point start = Clock::now();
                std::string answer = request(port, text);
                if (answer.rfind("HTTP/1.", 0) != 0 || answer.find(" 200 ") == std::string::npos) {
                    failures++;
                    continue;
                }
                latencies[static_cast<size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double cpuAfter = cpuNow();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result result;
    result.failures = failures;
    if (all.empty()) return result;
    result.perSecond =
        static_cast<double>(all.size()) * 1000.0 / static_cast<double>(duration.count());
    result.p50 = all[all.size() / 2];
    result.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    result.cpuMs = (cpuAfter - cpuBefore) / static_cast<double>(all.size());
    return result;
}

// nginx on port serving root, without keep-alive, logging every request;
// its pid. The root must hold status.html.
inline pid_t startNginx(const TempDir& dir, const std::string& root, int port) {
    std::ofstream conf(dir.file("nginx.conf"));
    conf << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes auto;\n"
         << "pid " << dir.file("nginx.pid") << ";\nerror_log " << dir.file("error.log") << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log " << dir.file("access.log") << ";\n  keepalive_timeout 0;\n"
         << "  types { text/html html; }\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << root << "; }\n}\n";
    conf.close();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("nginx", "nginx", "-p", dir.path().c_str(), "-c", dir.file("nginx.conf").c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100; i++) {
        if (!request(port, "GET /status.html HTTP/1.0\r\n\r\n").empty()) return pid;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("nginx did not start (is it installed? scripts/bootstrap --bench)");
}

inline void print(const char* name, const Result& r) {
    std::printf("%-10s %10.0f req/s   p50 %7.2f ms   p99 %7.2f ms   failures %ld", name,
                r.perSecond, r.p50, r.p99, r.failures);
    if (r.cpuMs > 0) std::printf("   CPU %.3f ms/request", r.cpuMs);
    std::printf("\n");
}

inline void stopNginx(pid_t nginx) {
    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);
}

}  // namespace benchhttp
