// Upload throughput of the browser client's WebSocket against plain TCP.
//
// Starts lyrserver on a temporary instance and sends one 512 MB file with
// putFile, once over a plain TCP connection (in pieces of 16384 bytes) and
// once over a WebSocket (in binary messages of 1 MB, masked as a browser
// masks them), as pairs in alternating order. Prints the median of the
// pairs' ratios (WebSocket / TCP throughput) with their range; the figure
// to hold is at least 0.8.
//
//   build/bench/websocket-upload [pairs]     (default 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "figures.h"
#include "tcp_upload.h"
#include "support/instance.h"
#include "support/websocket_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = 512LL * 1024 * 1024;
constexpr size_t kMessage = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "websocket-upload: %s\n", what.c_str());
    std::exit(1);
}

std::string putFile() {
    return "putFile big.bin " + std::to_string(kSize) + " 644 1000000000";
}

double overTcp(int port) {
    const double seconds = bench::tcpPutFileSeconds(port, kSize);
    if (seconds < 0) fail("tcp upload");
    return seconds;
}

double overWebSocket(int port) {
    lyrtest::WebSocketClient client(port);
    if (client.status() != 101) fail("websocket: handshake " + client.answer());
    if (client.readReply().back() != "OK connected" || client.final("newSession") != "OK ")
        fail("websocket: no session");
    // One masked frame, sent again and again: the server unmasks each anew.
    const std::string frame = lyrtest::WebSocketClient::frame(2, std::string(kMessage, 'x'));
    const Clock::time_point start = Clock::now();
    client.sendLine(putFile());
    for (int64_t sent = 0; sent < kSize; sent += kMessage) client.sendRaw(frame);
    if (client.readReply(std::chrono::seconds(600)).back() != "OK file stored")
        fail("websocket upload");
    const double seconds = secondsSince(start);
    client.final("quit");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    TestInstance instance({{"maxMBytesPerSession", "1000"}, {"maxMBytesInSpoolDir", "2000"}});
    if (!instance.start()) fail("server did not start:\n" + instance.output());
    std::vector<double> ratios;
    for (int i = 0; i < pairs; i++) {
        double tcp;
        double ws;
        if (i % 2 == 0) {
            tcp = overTcp(instance.port());
            ws = overWebSocket(instance.port());
        } else {
            ws = overWebSocket(instance.port());
            tcp = overTcp(instance.port());
        }
        std::printf("pair %d: tcp %.0f MB/s, websocket %.0f MB/s\n", i + 1, 512 / tcp, 512 / ws);
        ratios.push_back(tcp / ws);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("512 MB upload, WebSocket / TCP throughput: %.2f (range %.2f to %.2f)\n",
                median(ratios), *low, *high);
    instance.stop();
    return 0;
}
