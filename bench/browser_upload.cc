// Upload throughput of the browser client in a real browser against plain TCP.
//
// Starts lyrserver on a temporary instance and headless Chromium driven by
// bench/browser_upload.py (Selenium). One 512 MB file is sent with putFile,
// once by the web page, as a user sends it (file picker, Burn; the page reads
// the file in slices and sends them over its WebSocket), and once over a
// plain TCP connection (in pieces of 16384 bytes, as websocket-upload sends
// it), as pairs in alternating order. The page's time runs from its start of
// sending to the server's "OK file stored" as the page sees it, taken in the
// page; Chromium's start and the page's load are not in it. The burn the page
// starts afterwards waits for a disc and is cancelled. Prints the median of
// the pairs' ratios (browser / TCP throughput) with their range; the figure
// to hold is at least 0.8. Each pair also times the browser's WebSocket
// alone: the page's connection code sending the same bytes from memory,
// with no file read, whose ratio to TCP is as far as the page can get.
//
//   build/bench/browser-upload [pairs]     (default 5)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "figures.h"
#include "tcp_upload.h"
#include "support/instance.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = 512LL * 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "browser-upload: %s\n", what.c_str());
    std::exit(1);
}

double overTcp(int port) {
    const double seconds = bench::tcpPutFileSeconds(port, kSize);
    if (seconds < 0) fail("tcp upload");
    return seconds;
}

// The Selenium script, asked for one upload at a time through its standard
// input; it answers each with a line of its own.
class Browser {
  public:
    Browser(const std::string& url, const std::string& file) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            setpgid(0, 0);  // Chromium's processes go with it
            const std::string script = std::string(LYR_SOURCE_DIR) + "/bench/browser_upload.py";
            execl("/usr/bin/python3", "python3", script.c_str(), url.c_str(), file.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        if (answer() != "ready") fail("the browser did not start");
    }
    ~Browser() {
        std::fputs("quit\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status;
        if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            kill(-pid_, SIGKILL);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The page's upload of the file ("upload"), or the same bytes sent from
    // memory ("memory"); seconds.
    double upload(const char* what = "upload") {
        std::fprintf(to_, "%s\n", what);
        std::fflush(to_);
        const std::string line = answer();
        if (line.rfind("seconds ", 0) != 0) fail("the browser's upload failed");
        return std::stod(line.substr(8));
    }

  private:
    std::string answer() {
        char line[256];
        if (std::fgets(line, sizeof line, from_) == nullptr) return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    // The burn after each upload waits for a disc (the reservation ejects
    // the writer) long enough for the page to cancel it.
    TestInstance instance({{"maxMBytesPerSession", "1000"},
                           {"maxMBytesInSpoolDir", "2000"},
                           {"waitForCD", "60"}});
    if (!instance.start()) fail("server did not start:\n" + instance.output());
    const std::string file = instance.dir() + "/big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string piece(1 << 20, 'x');
        for (int64_t written = 0; written < kSize; written += piece.size()) out << piece;
        if (!out.flush()) fail("cannot write " + file);
    }
    Browser browser("http://127.0.0.1:" + std::to_string(instance.port()) + "/Lyradesk/web/",
                    file);
    std::vector<double> ratios;
    std::vector<double> memoryRatios;
    for (int i = 0; i < pairs; i++) {
        double tcp;
        double page;
        double memory;
        if (i % 2 == 0) {
            tcp = overTcp(instance.port());
            page = browser.upload();
            memory = browser.upload("memory");
        } else {
            memory = browser.upload("memory");
            page = browser.upload();
            tcp = overTcp(instance.port());
        }
        std::printf("pair %d: tcp %.0f MB/s, browser %.0f MB/s (from memory %.0f MB/s)\n", i + 1,
                    512 / tcp, 512 / page, 512 / memory);
        std::fflush(stdout);
        ratios.push_back(tcp / page);
        memoryRatios.push_back(tcp / memory);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("512 MB upload, browser page / TCP throughput: %.2f (range %.2f to %.2f)\n",
                median(ratios), *low, *high);
    const auto [memoryLow, memoryHigh] = std::minmax_element(memoryRatios.begin(), memoryRatios.end());
    std::printf("the browser's WebSocket alone, from memory / TCP: %.2f (range %.2f to %.2f)\n",
                median(memoryRatios), *memoryLow, *memoryHigh);
    instance.stop();
    return 0;
}
