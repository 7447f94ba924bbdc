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
#include <filesystem>
#include <map>
#include <memory>

#include "http_load.h"
#include "support/instance.h"

namespace {

using namespace benchhttp;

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

    Result server = load(instance.port(), statusRequest, connections, duration);
    page = body(request(instance.port(), statusRequest));
    busy = busyWriters(page);
    Result baseline = load(nginxPort, statusRequest, connections, duration);
    stopNginx(nginx);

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
