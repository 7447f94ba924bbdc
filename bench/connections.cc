// What connections cost the server.
//
// Starts lyrserver on a temporary instance and measures, in one run:
//   (a) 1000 recording clients connecting at once: the time until every one
//       has its greeting (target: within 2 s);
//   (b) the server's resident memory per idle recording connection, from its
//       VmRSS before and with those 1000 connections open (target: 64 KB);
//   (c) a connection's own cost: one recording connection after the other
//       (greeting, quit), against one status page request after the other;
//       and what starting and ending a thread costs with the connection
//       threads' stack and with the system's default stack, as a fraction
//       of a page's time (the server's threads wait for and accept the next
//       connection, so most connections do not even pay that).
//
//   build/bench/connections [clients] [rounds]     (default 1000 and 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/accept_loop.h"
#include "figures.h"
#include "http_load.h"
#include "support/instance.h"

namespace {

using namespace benchhttp;

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect failed");
    return fd;
}

// Reads until a line feed; false when the connection ends first.
bool readLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

long vmRssKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A recording client: connect, skip the wait for the first byte, read the greeting.
int greeted(int port) {
    int fd = connectTo(port);
    if (::send(fd, "LyrP\r\n", 6, MSG_NOSIGNAL) != 6) fail("send failed");
    std::string line;
    while (readLine(fd, line) && line.rfind("OK", 0) != 0 && line.rfind("ERR", 0) != 0) {
    }
    if (line != "OK connected") fail("no greeting: " + line);
    return fd;
}

// Seconds to start a thread with that stack (0: the default) and wait for its end.
double threadCost(size_t stack) {
    constexpr int kThreads = 2000;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack > 0) pthread_attr_setstacksize(&attributes, stack);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kThreads; i++) {
        pthread_t id;
        // The thread touches a few pages of its stack, as a connection does.
        auto work = [](void*) -> void* {
            volatile char used[16384];
            for (size_t j = 0; j < sizeof used; j += 4096) used[j] = 1;
            return nullptr;
        };
        if (pthread_create(&id, &attributes, work, nullptr) != 0) fail("pthread_create");
        pthread_join(id, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return secondsSince(start) / kThreads;
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    signal(SIGPIPE, SIG_IGN);
    // Room for every client's descriptor, here and in the server, which inherits it.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    TestInstance instance(
        {{"maxOpenConnections", std::to_string(clients + 100)}, {"logLevel", "1"}});
    if (!instance.start()) fail("the server did not start:\n" + instance.output());
    const int port = instance.port();
    ::close(greeted(port));  // the server's one-time set-up is not measured
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    double all = 1e9;
    long perConnection = 0;
    for (int round = 0; round < rounds; round++) {
        const long before = vmRssKB(instance.pid());
        std::vector<int> fds(static_cast<size_t>(clients), -1);
        std::vector<std::thread> threads;
        const int parts = 50;
        auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < parts; t++)
            threads.emplace_back([&, t] {
                for (int i = t; i < clients; i += parts)
                    fds[static_cast<size_t>(i)] = greeted(port);
            });
        for (std::thread& thread : threads) thread.join();
        all = std::min(all, secondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long during = vmRssKB(instance.pid());
        perConnection = std::max(perConnection, (during - before) / clients);
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    const std::string page = "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    double connection = 1e9, request = 1e9;
    constexpr int kSequential = 500;
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSequential; i++) {
            int fd = greeted(port);
            ::send(fd, "quit\n", 5, MSG_NOSIGNAL);
            std::string line;
            while (readLine(fd, line)) {
            }
            ::close(fd);
        }
        connection = std::min(connection, secondsSince(start) / kSequential);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSequential; i++)
            if (benchhttp::request(port, page).empty()) fail("no status page");
        request = std::min(request, secondsSince(start) / kSequential);
    }

    const double small = threadCost(kConnectionStack), large = threadCost(0);
    std::printf("connections benchmark, %d round(s), best of each\n", rounds);
    std::printf("(a) %d clients connecting at once: all greeted in %.2f s (target 2 s)\n", clients,
                all);
    std::printf("(b) resident memory per idle recording connection: %ld KB (target 64 KB)\n",
                perConnection);
    std::printf(
        "(c) one recording connection (greeting, quit) %.3f ms, one status page %.3f ms: ratio "
        "%.2f\n",
        connection * 1000, request * 1000, connection / request);
    std::printf(
        "    a thread's start and end: %.1f us with the connection stack of %zu KB (%.3f of a "
        "page), %.1f us with the default stack (%.3f of a page)\n",
        small * 1e6, kConnectionStack / 1024, small / request, large * 1e6, large / request);
    return 0;
}
