// Upload throughput of the real server against a plain TCP receiver.
//
// Starts lyrserver on a temporary instance and measures, in one run:
//   (a) one 512 MB file sent with putFile,
//   (b) 5000 files of 4 KB each in nested directories, one putFile each,
// each against a baseline: a minimal receiver in this program that reads the
// same bytes from a loopback TCP connection in pieces of 16384 bytes and
// writes them into files on the same file system, answering each file with
// one line as the server does; and
//   (c) four clients uploading 256 MB each at once, against one client
// uploading 256 MB alone to the server (and, for what the machine allows,
// the same with the plain receiver).
// Prints the throughput ratios (server / baseline, four clients / one) and
// the server's resident memory before, during and after the large upload.
//
// Each figure is measured as pairs run side by side (server and baseline, or
// four clients and one, in alternating order), and the median of the pairs'
// ratios is printed with their range, since the machine may be busy.
//
//   build/bench/upload [pairs]     (default 5)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "tcp_upload.h"
#include "support/instance.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kPiece = 16384;
constexpr int64_t kLargeSize = 512LL * 1024 * 1024;
constexpr int kSmallFiles = 5000;
constexpr size_t kSmallSize = 4096;
constexpr int64_t kSharedSize = 256LL * 1024 * 1024;
constexpr int kSharingClients = 4;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "upload: %s\n", what.c_str());
    std::exit(1);
}

// The resident set of a process in KB, from /proc/PID/status.
long vmRssKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The client side, the same for the server and the baseline: whole sends and
// buffered line reads on a plain socket.
class Client {
  public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    }
    ~Client() { ::close(fd_); }
    void send(const char* data, size_t length) {
        while (length > 0) {
            ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (n <= 0) fail("send");
            data += n;
            length -= static_cast<size_t>(n);
        }
    }
    void send(const std::string& text) { send(text.data(), text.size()); }
    std::string readLine() {
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) fail("connection closed");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Lines up to the final OK or ERR line; the final line.
    std::string reply() {
        for (;;) {
            std::string line = readLine();
            if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

// The baseline: accepts one connection and stores files sent as a line
// "NAME SIZE" followed by SIZE bytes, reading and writing in pieces of 16384
// bytes, creating the directories on the way, and answers "OK" per file.
class Receiver {
  public:
    explicit Receiver(std::string root) : root_(std::move(root)) {
        listen_ = bench::listenOnLoopback(1, port_);
        if (listen_ < 0) fail("bind");
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) fail("accept");
        std::vector<char> piece(kPiece);
        std::string header;
        for (;;) {
            header.clear();
            char c;
            ssize_t n;
            while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') header += c;
            if (n != 1) break;
            size_t blank = header.rfind(' ');
            std::string path = root_ + "/" + header.substr(0, blank);
            int64_t left = std::strtoll(header.c_str() + blank + 1, nullptr, 10);
            for (size_t slash = path.find('/', root_.size() + 1); slash != std::string::npos;
                 slash = path.find('/', slash + 1))
                ::mkdir(path.substr(0, slash).c_str(), 0700);
            int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) fail("open " + path);
            while (left > 0) {
                size_t want = static_cast<size_t>(std::min<int64_t>(left, kPiece));
                size_t got = 0;
                while (got < want) {
                    ssize_t r = ::read(fd, piece.data() + got, want - got);
                    if (r <= 0) fail("receiver read");
                    got += static_cast<size_t>(r);
                }
                if (::write(out, piece.data(), got) != static_cast<ssize_t>(got)) fail("write");
                left -= static_cast<int64_t>(got);
            }
            ::close(out);
            if (::write(fd, "OK\n", 3) != 3) fail("receiver reply");
        }
        ::close(fd);
    }

    std::string root_;
    int listen_;
    int port_;
    std::thread thread_;
};

std::string smallName(int i) {
    return "d" + std::to_string(i % 10) + "/e" + std::to_string(i / 10 % 10) + "/f" +
           std::to_string(i / 100 % 5) + "/file" + std::to_string(i);
}

// Sends size bytes in pieces of 16384; calls during(sent) after every 64 MB.
void sendData(Client& client, int64_t size, const std::vector<char>& piece,
              const std::function<void(int64_t)>& during = {}) {
    for (int64_t sent = 0; sent < size;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(size - sent, kPiece));
        client.send(piece.data(), n);
        sent += static_cast<int64_t>(n);
        if (during && sent % (64LL * 1024 * 1024) == 0) during(sent);
    }
}

struct Server {
    TestInstance& instance;
    // Waits until the server has removed the sessions of closed connections,
    // so that neither a server figure nor a baseline measures their removal.
    void settle() const {
        for (int i = 0; i < 3000 && !fs::is_empty(instance.spoolDir()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fresh session on a new connection; returns the connection. The
    // temporary session of the previous connection is removed first, so that
    // its removal does not fall into the measurement.
    std::unique_ptr<Client> session(bool waitForEmptySpool = true) {
        if (waitForEmptySpool) settle();
        auto client = std::make_unique<Client>(instance.port());
        client->send("LyrP\r\n");
        if (client->reply() != "OK connected") fail("greeting");
        client->send("newSession\n");
        if (client->reply() != "OK ") fail("newSession");
        return client;
    }
};

double largeServer(Server& server, const std::vector<char>& piece, std::vector<long>& rss) {
    auto client = server.session();
    rss.push_back(vmRssKB(server.instance.pid()));
    auto start = Clock::now();
    client->send("putFile big " + std::to_string(kLargeSize) + " 644 1000000000\n");
    sendData(*client, kLargeSize, piece,
             [&](int64_t) { rss.push_back(vmRssKB(server.instance.pid())); });
    std::string reply = client->reply();
    double t = secondsSince(start);
    if (reply != "OK file stored") fail("putFile big: " + reply);
    rss.push_back(vmRssKB(server.instance.pid()));
    return t;
}

double largeBaseline(const std::string& root, const std::vector<char>& piece) {
    Receiver receiver(root);
    Client client(receiver.port());
    auto start = Clock::now();
    client.send("big " + std::to_string(kLargeSize) + "\n");
    sendData(client, kLargeSize, piece);
    if (client.readLine() != "OK") fail("baseline big");
    return secondsSince(start);
}

// The seconds until upload has run on every connection, all started at once.
template <typename Upload>
double allAtOnce(std::vector<std::unique_ptr<Client>>& connections, const Upload& upload) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : connections) threads.emplace_back([&client, &upload] { upload(*client); });
    for (std::thread& thread : threads) thread.join();
    return secondsSince(start);
}

// clients uploading kSharedSize each at once; the seconds until all are stored.
double sharedServer(Server& server, const std::vector<char>& piece, int clients) {
    std::vector<std::unique_ptr<Client>> connections;
    for (int i = 0; i < clients; i++) connections.push_back(server.session(i == 0));
    return allAtOnce(connections, [&piece](Client& client) {
        client.send("putFile shared " + std::to_string(kSharedSize) + " 644 1000000000\n");
        sendData(client, kSharedSize, piece);
        if (client.reply() != "OK file stored") fail("putFile shared");
    });
}

// The plain receivers' figure for the same: clients receivers at once, each
// storing kSharedSize; the seconds until all are stored.
double sharedBaseline(const std::string& root, const std::vector<char>& piece, int clients) {
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < clients; i++) {
        fs::create_directories(root + "/" + std::to_string(i));
        receivers.push_back(std::make_unique<Receiver>(root + "/" + std::to_string(i)));
    }
    std::vector<std::unique_ptr<Client>> connections;
    for (auto& receiver : receivers)
        connections.push_back(std::make_unique<Client>(receiver->port()));
    const double t = allAtOnce(connections, [&piece](Client& client) {
        client.send("shared " + std::to_string(kSharedSize) + "\n");
        sendData(client, kSharedSize, piece);
        if (client.readLine() != "OK") fail("baseline shared");
    });
    connections.clear();
    receivers.clear();
    fs::remove_all(root);
    return t;
}

// The same command bytes travel to both: one line and the data per file.
double smallServer(Server& server, const std::vector<char>& piece) {
    auto client = server.session();
    const std::string data(piece.data(), kSmallSize);
    auto start = Clock::now();
    for (int i = 0; i < kSmallFiles; i++) {
        client->send("putFile " + smallName(i) + " " + std::to_string(kSmallSize) +
                     " 644 1000000000\n" + data);
        if (client->reply() != "OK file stored") fail("putFile " + smallName(i));
    }
    return secondsSince(start);
}

double smallBaseline(const std::string& root, const std::vector<char>& piece) {
    Receiver receiver(root);
    Client client(receiver.port());
    const std::string data(piece.data(), kSmallSize);
    auto start = Clock::now();
    for (int i = 0; i < kSmallFiles; i++) {
        client.send(smallName(i) + " " + std::to_string(kSmallSize) + "\n" + data);
        if (client.readLine() != "OK") fail("baseline " + smallName(i));
    }
    return secondsSince(start);
}

// A figure measured as pairs: the ratio of each pair, in the order run.
struct Pairs {
    const char* name;
    std::vector<double> ratios;
    double median() const { return ::median(ratios); }
};

// Runs first and second side by side, in turns first-then-second and
// second-then-first, so that neither side always meets the machine in the
// state the other left behind; returns the seconds of both.
std::pair<double, double> pair(int round, const std::function<double()>& first,
                               const std::function<double()>& second) {
    if (round % 2 == 0) {
        const double a = first();
        return {a, second()};
    }
    const double b = second();
    return {first(), b};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TestInstance instance({{"maxMBytesInSpoolDir", "4000"},
                           {"maxMBytesPerSession", "2000"},
                           {"maxOpenSessions", "8"},
                           {"logLevel", "1"}});
    if (!instance.start()) fail("the server did not start:\n" + instance.output());
    Server server{instance};
    const std::string baselineRoot = instance.dir() + "/baseline";

    std::vector<char> piece(kPiece);
    for (size_t i = 0; i < kPiece; i++) piece[i] = static_cast<char>('a' + i * 7 % 26);

    const double mb = static_cast<double>(kLargeSize) / 1048576.0;
    const double shared = static_cast<double>(kSharedSize) / 1048576.0;
    Pairs large{"(a) one 512 MB file, server / plain receiver", {}};
    Pairs small{"(b) 5000 files of 4 KB, server / plain receiver", {}};
    Pairs four{"(c) 4 x 256 MB at once, server: four / one alone", {}};
    Pairs fourPlain{"    the same with plain receivers: four / one alone", {}};
    std::vector<long> rss;
    auto fresh = [&] {
        fs::remove_all(baselineRoot);
        fs::create_directories(baselineRoot);
        server.settle();
    };
    std::printf("upload benchmark, %d pair(s) of each, run side by side\n", rounds);
    for (int round = 0; round < rounds; round++) {
        std::vector<long> roundRss;
        fresh();
        auto [serverLarge, baseLarge] = pair(
            round, [&] { return largeServer(server, piece, roundRss); },
            [&] {
                const double t = largeBaseline(baselineRoot, piece);
                fresh();
                return t;
            });
        if (rss.empty()) rss = roundRss;
        large.ratios.push_back(baseLarge / serverLarge);
        fresh();
        auto [serverSmall, baseSmall] = pair(
            round, [&] { return smallServer(server, piece); },
            [&] {
                const double t = smallBaseline(baselineRoot, piece);
                fresh();
                return t;
            });
        small.ratios.push_back(baseSmall / serverSmall);
        auto [one, all] = pair(
            round, [&] { return sharedServer(server, piece, 1); },
            [&] { return sharedServer(server, piece, kSharingClients); });
        four.ratios.push_back(kSharingClients * one / all);
        auto [onePlain, allPlain] = pair(
            round,
            [&] {
                server.settle();
                return sharedBaseline(baselineRoot, piece, 1);
            },
            [&] {
                server.settle();
                return sharedBaseline(baselineRoot, piece, kSharingClients);
            });
        fourPlain.ratios.push_back(kSharingClients * onePlain / allPlain);
        std::printf(
            "pair %d: (a) %.0f / %.0f MB/s %.2f  (b) %.0f / %.0f files/s %.2f  (c) %.0f / %.0f "
            "MB/s %.2f  plain %.2f\n",
            round + 1, mb / serverLarge, mb / baseLarge, large.ratios.back(),
            kSmallFiles / serverSmall, kSmallFiles / baseSmall, small.ratios.back(),
            kSharingClients * shared / all, shared / one, four.ratios.back(),
            fourPlain.ratios.back());
        std::fflush(stdout);
    }
    fs::remove_all(baselineRoot);

    std::printf("medians of %d pairs (range):\n", rounds);
    for (const Pairs* figure : {&large, &small, &four, &fourPlain}) {
        const auto [low, high] = std::minmax_element(figure->ratios.begin(), figure->ratios.end());
        std::printf("%-52s %.2f (%.2f-%.2f)\n", figure->name, figure->median(), *low, *high);
    }
    std::printf("targets: (a), (b) about 1.0; (c) at least 2.5\n");
    std::printf("server VmRSS during the 512 MB upload (KB): before %ld", rss.front());
    for (size_t i = 1; i + 1 < rss.size(); i++)
        std::printf(", %lld MB in %ld", (long long)i * 64, rss[i]);
    std::printf(", after %ld\n", rss.back());
    return 0;
}
