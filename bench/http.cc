// Pages of lyrserver against nginx serving the same rendered bytes.
//
// Starts lyrserver on a temporary instance (simulated drives, idle; the
// default log level, which writes one line per request as nginx does) and
// renders two pages once: the status page and the client program's page,
// translated for a German browser. nginx, with keep-alive off, serves those
// bytes from a directory. Then, for each page at 64 and at 1 connection
// (HTTP/1.0, a new connection per request), it measures lyrserver and nginx
// in turns, several pairs each, and prints requests per second, the median
// and 99th percentile latency of both, the CPU time each server spent per
// request, and the ratio lyrserver/nginx (the median of the pairs' ratios).
//
//   build/bench/http [pairs] [milliseconds per run]     (default 3 and 3000)
//
// nginx must be installed (scripts/bootstrap --bench).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "http_load.h"
#include "support/instance.h"

namespace {

using namespace benchhttp;

struct Page {
    const char* name;
    std::string path;
    std::string request;
};

// The figures of a page at one number of connections, both servers.
void compare(const Page& page, int connections, int pairs, std::chrono::milliseconds duration,
             int serverPort, pid_t serverPid, int nginxPort, pid_t nginxPid) {
    std::vector<double> ratios;
    Result server, baseline;
    for (int i = 0; i < pairs; i++) {
        Result s = load(serverPort, page.request, connections, duration, serverPid);
        Result b = load(nginxPort, page.request, connections, duration, nginxPid, true);
        ratios.push_back(b.perSecond > 0 ? s.perSecond / b.perSecond : 0);
        // The pair with the highest p99 of lyrserver is the one reported.
        if (i == 0 || s.p99 > server.p99) {
            server = s;
            baseline = b;
        }
    }
    std::printf("\n%s, %d connection%s, %d pairs of %lld ms\n", page.name, connections,
                connections == 1 ? "" : "s", pairs, static_cast<long long>(duration.count()));
    print("lyrserver", server);
    print("nginx", baseline);
    std::printf("ratio lyrserver/nginx: %.2f (pairs:", median(ratios));
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf(")%s\n", connections > 1 ? "; target at least 0.5 and p99 under 50 ms" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::chrono::milliseconds duration(argc > 2 ? std::atoi(argv[2]) : 3000);
    signal(SIGPIPE, SIG_IGN);

    // The default log level: one line per request, as nginx's access log.
    TestInstance instance(std::map<std::string, std::string>{{"logLevel", "1"}});
    if (!instance.start()) fail("the server did not start:\n" + instance.output());
    const std::vector<Page> pages = {
        {"status page", "status.html", "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        {"client page (templated, translated)", "Lyradesk/index.html",
         "GET /Lyradesk/index.html HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept-Language: de-de, "
         "de;q=0.8\r\n\r\n"},
    };

    TempDir dir;
    for (const Page& page : pages) {
        const std::string rendered = body(request(instance.port(), page.request));
        if (rendered.empty()) fail("no " + std::string(page.name) + " from lyrserver");
        const std::string file = dir.file("www/" + page.path);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << rendered;
        std::printf("%s: %zu bytes\n", page.name, rendered.size());
    }
    const int nginxPort = TestInstance::freePort();
    const pid_t nginx = startNginx(dir, dir.file("www"), nginxPort);
    for (const Page& page : pages)
        for (int connections : {64, 1})
            compare(page, connections, pairs, duration, instance.port(), instance.pid(), nginxPort,
                    nginx);
    stopNginx(nginx);
    return 0;
}
