// The status page under load, against nginx serving the same bytes.
//
// Starts lyrserver on a temporary instance with simulated drives at the pace
// of real ones, keeps both writers busy with a burn each, and then, in one
// run, requests /status.html from 64 concurrent connections for 10 seconds
// (HTTP/1.0, a new connection per request), first from lyrserver and then
// from nginx serving the page lyrserver rendered, with keep-alive off; both
// log every request. Prints
// requests per second, the median and 99th percentile latency of each, and
// the ratio of lyrserver's rate to nginx's.
//
//   build/bench/http-status [seconds] [connections]     (default 10 and 64)
//
// nginx must be installed (scripts/bootstrap --bench).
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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/instance.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "http-status: %s\n", what.c_str());
    std::exit(1);
}

// One request on a new connection: the whole answer, or "" on failure. The
// connection is reset after the answer, so that no side keeps it in
// TIME_WAIT and the run does not run out of ports.
std::string request(int port, const std::string& text) {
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

std::string body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

struct Result {
    double perSecond = 0;
    double p50 = 0;  // milliseconds
    double p99 = 0;
    long failures = 0;
};

// connections threads request the page for the given time.
Result load(int port, int connections, std::chrono::seconds duration) {
    const std::string text = "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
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
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result result;
    result.failures = failures;
    if (all.empty()) return result;
    result.perSecond = static_cast<double>(all.size()) / static_cast<double>(duration.count());
    result.p50 = all[all.size() / 2];
    result.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return result;
}

// A client with a session of `megabytes` uploaded, ready to burn. Both
// sessions are uploaded before either burn starts: the spool holds uploads
// back while a writer writes.
std::unique_ptr<LineClient> uploadSession(const TestInstance& instance, int megabytes) {
    auto client = std::make_unique<LineClient>(instance.port());
    client->readReply();
    client->command("newSession");
    std::string data(static_cast<size_t>(megabytes) << 20, 'x');
    client->sendLine("putFile data.bin " + std::to_string(data.size()) + " 644 1000000000");
    client->send(data);
    if (client->readReply(std::chrono::seconds(60)).back() != "OK file stored")
        fail("the upload failed");
    return client;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Writers that make an image, write or fixate on a rendered status page.
int busyWriters(const std::string& page) {
    return countOf(page, ">writing (cdrecord)") + countOf(page, ">creating image (mkisofs)") +
           countOf(page, ">fixating (cdrecord)");
}

// nginx on port serving root, without keep-alive; its pid.
pid_t startNginx(const TempDir& dir, const std::string& root, int port) {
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

void print(const char* name, const Result& r) {
    std::printf("%-10s %10.0f req/s   p50 %7.2f ms   p99 %7.2f ms   failures %ld\n", name,
                r.perSecond, r.p50, r.p99, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    signal(SIGPIPE, SIG_IGN);

    TestInstance instance(std::map<std::string, std::string>{{"ejectOnReservation", "off"}});
    if (instance.runTool({"lyrsim", "pace", "real"}) != 0 ||
        instance.runTool({"lyrsim", "insert", "scd1", "CD-R"}) != 0)
        fail("lyrsim failed");
    if (!instance.start()) fail("the server did not start:\n" + instance.output());

    std::vector<std::unique_ptr<LineClient>> burns;
    burns.push_back(uploadSession(instance, 40));
    burns.push_back(uploadSession(instance, 40));
    for (auto& burn : burns) burn->sendLine("burnSession");
    const std::string statusRequest = "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string page;
    for (int i = 0; i < 600; i++) {
        page = body(request(instance.port(), statusRequest));
        if (countOf(page, ">writing (cdrecord)") == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int busy = busyWriters(page);
    std::printf("status page: %zu bytes, %d of 2 writers busy\n", page.size(), busy);

    TempDir dir;
    std::filesystem::create_directories(dir.file("www"));
    std::ofstream(dir.file("www/status.html")) << page;
    const int nginxPort = TestInstance::freePort();
    pid_t nginx = startNginx(dir, dir.file("www"), nginxPort);

    Result server = load(instance.port(), connections, duration);
    page = body(request(instance.port(), statusRequest));
    busy = busyWriters(page);
    Result baseline = load(nginxPort, connections, duration);
    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);

    std::printf(
        "%d connections, %lld s each, HTTP/1.0 without keep-alive; writers busy after the "
        "lyrserver run: %d\n",
        connections, static_cast<long long>(duration.count()), busy);
    print("lyrserver", server);
    print("nginx", baseline);
    std::printf("ratio lyrserver/nginx: %.2f (target at least 0.5); p99 %.2f ms against %.2f ms\n",
                baseline.perSecond > 0 ? server.perSecond / baseline.perSecond : 0.0, server.p99,
                baseline.p99);
    return 0;
}
