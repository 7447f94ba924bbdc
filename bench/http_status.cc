// The status page under load, against nginx serving the same bytes.
//
// Starts lyrserver on a temporary instance with simulated drives at the pace
// of real ones, keeps both writers busy with a burn each, and then requests
// /status.html from 64 concurrent connections (HTTP/1.0, a new connection
// per request) in pairs of runs of 10 seconds: lyrserver, then nginx serving
// the page lyrserver rendered, with keep-alive off; both log every request.
// Prints, for each pair, requests per second, the median and 99th percentile
// latency and the CPU time per request of both, how many writers were busy
// during lyrserver's run, and the ratio of the rates; then the median ratio.
//
//   build/bench/http-status [seconds] [connections] [pairs]     (default 10, 64 and 3)
//
// nginx must be installed (scripts/bootstrap --bench).
#include <filesystem>
#include <map>
#include <memory>

#include "http_load.h"
#include "support/instance.h"

namespace {

using namespace benchhttp;

// A client with a session of `megabytes` uploaded, ready to burn (null when the upload failed).
// Both sessions are uploaded before either burn starts: the spool holds uploads back while a writer
// writes.
std::unique_ptr<LineClient> uploadSession(const TestInstance& instance, int megabytes) {
    auto client = std::make_unique<LineClient>(instance.port());
    client->readReply();
    client->command("newSession");
    std::string data(static_cast<size_t>(megabytes) << 20, 'x');
    client->sendLine("putFile data.bin " + std::to_string(data.size()) + " 644 1000000000");
    client->send(data);
    if (client->readReply(std::chrono::seconds(60)).back() != "OK file stored") return nullptr;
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

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
    signal(SIGPIPE, SIG_IGN);

    TestInstance instance(std::map<std::string, std::string>{{"ejectOnReservation", "off"}});
    if (instance.runTool({"lyrsim", "pace", "real"}) != 0 ||
        instance.runTool({"lyrsim", "insert", "scd1", "CD-R"}) != 0)
        fail("lyrsim failed");
    // Failures from here on return from main, so that the instance stops its server.
    if (!instance.start()) {
        std::fprintf(stderr, "the server did not start:\n%s\n", instance.output().c_str());
        return 1;
    }

    // Sessions large enough that both burns outlast every pair.
    std::vector<std::unique_ptr<LineClient>> burns;
    for (int i = 0; i < 2; i++) {
        burns.push_back(uploadSession(instance, 95));
        if (!burns.back()) {
            std::fprintf(stderr, "the upload failed\n");
            return 1;
        }
    }
    for (auto& burn : burns) burn->sendLine("burnSession");
    const std::string statusRequest = "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string page;
    for (int i = 0; i < 600; i++) {
        page = body(request(instance.port(), statusRequest));
        if (countOf(page, ">writing (cdrecord)") == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("status page: %zu bytes, %d of 2 writers busy\n", page.size(), busyWriters(page));

    TempDir dir;
    std::filesystem::create_directories(dir.file("www"));
    std::ofstream(dir.file("www/status.html")) << page;
    const int nginxPort = TestInstance::freePort();
    pid_t nginx = startNginx(dir, dir.file("www"), nginxPort);

    std::printf("%d connections, runs of %lld s, HTTP/1.0 without keep-alive\n", connections,
                static_cast<long long>(duration.count()));
    std::vector<double> ratios;
    for (int i = 0; i < pairs; i++) {
        const int busyBefore = busyWriters(body(request(instance.port(), statusRequest)));
        Result server = load(instance.port(), statusRequest, connections, duration, instance.pid());
        const int busyAfter = busyWriters(body(request(instance.port(), statusRequest)));
        Result baseline = load(nginxPort, statusRequest, connections, duration, nginx, true);
        ratios.push_back(baseline.perSecond > 0 ? server.perSecond / baseline.perSecond : 0.0);
        std::printf("pair %d, writers busy before and after lyrserver's run: %d, %d\n", i + 1,
                    busyBefore, busyAfter);
        print("lyrserver", server);
        print("nginx", baseline);
    }
    stopNginx(nginx);

    std::printf("ratio lyrserver/nginx: %.2f (target at least 0.5; pairs:", median(ratios));
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf(")\n");
    return 0;
}
