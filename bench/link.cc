// Uploads by lyradesk over a link with latency, and against a plain client.
//
// Starts lyrserver on a temporary instance and, in this program, a small TCP
// proxy that holds every piece it forwards for a fixed time each way. Two
// trees are uploaded by the built client (lyradesk upload, a new process per
// upload, as a user runs it):
//   (a) 5,000 files of 4 KB in 50 directories,
//   (b) 50 files of 20 MB,
// through the proxy with a round trip of 2 ms and of 20 ms, each against the
// same upload through the same proxy with no delay: the ratio (time without
// delay / time with it; 1.0: the client hides the link's latency entirely).
//   (c) lyradesk uploading tree (a) on loopback without the proxy, against a
// plain client in this program that sends each command line with its data in
// one write and waits for the reply, the same commands in the same order
// (ratio plain / lyradesk; 1.0: lyradesk is as fast as the plain client).
// Each figure is measured in pairs side by side, taking turns in going
// first; the median of the pairs' ratios is printed with their range.
//
//   build/bench/link [pairs] [small files]    (default 3 pairs, 5000 files)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "tcp_upload.h"
#include "support/instance.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kSmallSize = 4096;
constexpr int kLargeFiles = 50;
constexpr size_t kLargeSize = 20u * 1024 * 1024;

struct Failure {
    std::string what;
};
[[noreturn]] void fail(const std::string& what) {
    throw Failure{what};
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    return fd;
}

void noDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a proxied connection: what is read from `from` is written
// to `to` `delay` after it was read, in the order read. At most kHeld bytes
// wait at a time (the reader then waits too, as a full link would make the
// sender wait). The end of `from` becomes the end of the sending direction
// of `to` once everything before it has gone.
class DelayLine {
  public:
    static constexpr size_t kHeld = 32u * 1024 * 1024;

    DelayLine(int from, int to, std::chrono::microseconds delay)
        : from_(from), to_(to), delay_(delay) {
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }
    ~DelayLine() {
        reader_.join();
        writer_.join();
    }

  private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;  // empty: the end
    };

    void read() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::read(from_, buffer.data(), buffer.size());
            std::unique_lock lock(mutex_);
            if (n <= 0) {
                queue_.push_back({Clock::now() + delay_, {}});
                changed_.notify_all();
                return;
            }
            room_.wait(lock, [&] { return held_ < kHeld || broken_; });
            if (broken_) return;
            queue_.push_back({Clock::now() + delay_, std::string(buffer.data(), size_t(n))});
            held_ += size_t(n);
            changed_.notify_all();
        }
    }

    void write() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            for (size_t done = 0; done < piece.bytes.size();) {
                const ssize_t n =
                    ::send(to_, piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    // The other end is gone: what is left is dropped, and the
                    // reader ends with its input.
                    std::unique_lock lock(mutex_);
                    broken_ = true;
                    room_.notify_all();
                    ::shutdown(from_, SHUT_RD);
                    return;
                }
                done += size_t(n);
            }
            std::unique_lock lock(mutex_);
            held_ -= piece.bytes.size();
            room_.notify_all();
        }
    }

    const int from_, to_;
    const std::chrono::microseconds delay_;
    std::mutex mutex_;
    std::condition_variable changed_, room_;
    std::deque<Piece> queue_;
    size_t held_ = 0;
    bool broken_ = false;
    std::thread reader_, writer_;
};

// A TCP proxy to the server's port that delays each direction by half the
// round trip; a connection per accepted one, ended when both directions end.
class Proxy {
  public:
    Proxy(int serverPort, std::chrono::microseconds roundTrip)
        : serverPort_(serverPort), oneWay_(roundTrip / 2) {
        listen_ = bench::listenOnLoopback(16, port_);
        if (listen_ < 0) fail("bind");
        acceptor_ = std::thread([this] { accept(); });
    }
    ~Proxy() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

  private:
    void accept() {
        std::vector<std::thread> connections;
        for (;;) {
            const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            connections.emplace_back([this, client] {
                int server = -1;
                try {
                    server = connectTo(serverPort_);
                } catch (const Failure&) {
                    ::close(client);
                    return;
                }
                noDelay(client);
                noDelay(server);
                {
                    DelayLine up(client, server, oneWay_);
                    DelayLine down(server, client, oneWay_);
                }
                ::close(client);
                ::close(server);
            });
        }
        for (std::thread& connection : connections) connection.join();
    }

    const int serverPort_;
    const std::chrono::microseconds oneWay_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
};

// files files of size bytes each, `perDirectory` to a directory.
void makeTree(const std::string& root, int files, size_t size, int perDirectory) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + i * 7 % 26);
    for (int i = 0; i < files; i++) {
        const std::string dir = root + "/d" + std::to_string(i / perDirectory);
        fs::create_directories(dir);
        data[0] = static_cast<char>('A' + i % 26);
        std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << data;
    }
}

// The account the uploads use: lyradesk keeps a named session only for a
// logged-in user. Made with newAccount; the password comes from the mail.
struct Account {
    std::string user, password;
};

Account makeAccount(TestInstance& instance) {
    LineClient client(instance.port());
    client.readReply();
    if (client.final("newAccount bench bench@example.org") != "OK added") fail("newAccount");
    for (const auto& entry : fs::directory_iterator(instance.mailDir())) {
        const std::string mail = TempDir::read(entry.path().string());
        const size_t at = mail.find("User: bench Password: ");
        if (at != std::string::npos) return {"bench", mail.substr(at + 22, 8)};
    }
    fail("no password mail");
}

// Replaces the session the last upload stored by an empty one, so that the
// next upload's newSession does not pay for removing it.
void emptySession(int port, const Account& account) {
    LineClient client(port);
    client.readReply();
    if (client.final("login " + account.user + " " + account.password).rfind("OK", 0) != 0 ||
        client.final("newSession bench") != "OK " || client.final("closeSession") != "OK ")
        fail("emptying the session");
}

// lyradesk uploading the tree through port; its seconds.
double lyradeskUpload(int port, const Account& account, const std::string& tree) {
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        setenv("LYRADESK_USER", account.user.c_str(), 1);
        setenv("LYRADESK_PASSWORD", account.password.c_str(), 1);
        const std::string server = "127.0.0.1:" + std::to_string(port);
        ::execl(LYR_CLIENT, LYR_CLIENT, "--plain", "--server", server.c_str(), "upload",
                "--session", "bench", tree.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        fail("lyradesk upload failed (status " + std::to_string(status) + ")");
    return secondsSince(start);
}

// The plain client: connects, opens the session, then sends each command
// line with its data in one write and waits for its reply, in lyradesk's
// order (entries sorted, a directory's mkdir after its contents).
class PlainClient {
  public:
    PlainClient(int port, const Account& account) : fd_(connectTo(port)) {
        command("LyrP\r\n");
        command("login " + account.user + " " + account.password + "\n");
        command("newSession bench\n");
    }
    ~PlainClient() { ::close(fd_); }

    void upload(const std::string& dir, const std::string& name) {
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(dir))
            entries.push_back(entry.path().filename().string());
        std::sort(entries.begin(), entries.end());
        for (const std::string& entry : entries) {
            const std::string path = dir + "/" + entry;
            const std::string inside = name.empty() ? entry : name + "/" + entry;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) fail("lstat " + path);
            char numbers[64];
            if (S_ISDIR(st.st_mode)) {
                upload(path, inside);
                std::snprintf(numbers, sizeof numbers, " %o %lld\n", st.st_mode & 07777,
                              static_cast<long long>(st.st_mtime));
                command("mkdir " + inside + numbers);
                continue;
            }
            std::snprintf(numbers, sizeof numbers, " %lld %o %lld\n",
                          static_cast<long long>(st.st_size), st.st_mode & 07777,
                          static_cast<long long>(st.st_mtime));
            std::string text = "putFile " + inside + numbers;
            const size_t line = text.size();
            text.resize(line + static_cast<size_t>(st.st_size));
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0 || ::read(file, text.data() + line, text.size() - line) != st.st_size)
                fail("read " + path);
            ::close(file);
            command(text);
        }
    }
    void finish() { command("closeSession\n"); }

  private:
    // Sends the text in one write and reads up to the final reply line.
    void command(const std::string& text) {
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            fail("send");
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind("ERR", 0) == 0) fail("plain client: " + line);
                if (line.rfind("OK", 0) == 0) return;
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) fail("plain client: connection closed");
            buffer_.append(chunk, size_t(n));
        }
    }

    int fd_;
    std::string buffer_;
};

double plainUpload(int port, const Account& account, const std::string& tree) {
    const auto start = Clock::now();
    PlainClient client(port, account);
    client.upload(tree, "");
    client.finish();
    return secondsSince(start);
}

struct Figure {
    std::string name;
    std::vector<double> ratios;
};

// Runs both sides of a pair, the first first in even rounds; the seconds of
// both. settle runs before each side.
std::pair<double, double> pair(int round, const std::function<void()>& settle,
                               const std::function<double()>& first,
                               const std::function<double()>& second) {
    double a = 0, b = 0;
    settle();
    if (round % 2 == 0) {
        a = first();
        settle();
        b = second();
    } else {
        b = second();
        settle();
        a = first();
    }
    return {a, b};
}

int run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int smallFiles = argc > 2 ? std::max(50, std::atoi(argv[2])) : 5000;
    TestInstance instance({{"maxMBytesInSpoolDir", "8000"},
                           {"maxMBytesPerSession", "4000"},
                           {"maxOpenSessions", "8"},
                           {"logLevel", "1"}});
    if (!instance.start()) fail("the server did not start:\n" + instance.output());
    const std::string small = instance.dir() + "/small", large = instance.dir() + "/large";
    makeTree(small, smallFiles, kSmallSize, 100);
    makeTree(large, kLargeFiles, kLargeSize, kLargeFiles);
    const Account account = makeAccount(instance);
    const auto settle = [&] {
        emptySession(instance.port(), account);
        ::sync();
    };
    std::printf("link benchmark: %d pair(s); tree (a) %d files of 4 KB, (b) %d files of 20 MB\n",
                rounds, smallFiles, kLargeFiles);
    std::printf("ratios: no delay / delay through the proxy, and plain client / lyradesk\n");

    const std::chrono::microseconds roundTrips[] = {std::chrono::microseconds(2000),
                                                    std::chrono::microseconds(20000)};
    struct Tree {
        const char* name;
        const std::string& path;
    };
    const Tree trees[] = {{"(a) 4 KB files", small}, {"(b) 20 MB files", large}};
    std::vector<Figure> figures;
    for (const Tree& tree : trees)
        for (auto rtt : roundTrips)
            figures.push_back({std::string(tree.name) + ", " + std::to_string(rtt.count() / 1000) +
                                   " ms round trip",
                               {}});
    figures.push_back({"(c) 4 KB files on loopback, plain / lyradesk", {}});

    Proxy direct(instance.port(), std::chrono::microseconds(0));
    for (int round = 0; round < rounds; round++) {
        size_t f = 0;
        for (const Tree& tree : trees) {
            for (auto rtt : roundTrips) {
                Proxy delayed(instance.port(), rtt);
                auto [plainTime, delayedTime] = pair(
                    round, settle,
                    [&] { return lyradeskUpload(direct.port(), account, tree.path); },
                    [&] { return lyradeskUpload(delayed.port(), account, tree.path); });
                figures[f].ratios.push_back(plainTime / delayedTime);
                std::printf("pair %d %-32s %7.2f s / %7.2f s  %.2f\n", round + 1,
                            figures[f].name.c_str(), plainTime, delayedTime,
                            figures[f].ratios.back());
                std::fflush(stdout);
                f++;
            }
        }
        auto [plainTime, lyradeskTime] = pair(
            round, settle, [&] { return plainUpload(instance.port(), account, small); },
            [&] { return lyradeskUpload(instance.port(), account, small); });
        figures[f].ratios.push_back(plainTime / lyradeskTime);
        std::printf("pair %d %-32s %7.2f s / %7.2f s  %.2f\n", round + 1, "(c) plain / lyradesk",
                    plainTime, lyradeskTime, figures[f].ratios.back());
        std::fflush(stdout);
    }

    std::printf("medians of %d pairs (range):\n", rounds);
    for (const Figure& figure : figures) {
        const auto [low, high] = std::minmax_element(figure.ratios.begin(), figure.ratios.end());
        std::printf("%-48s %.2f (%.2f-%.2f)\n", figure.name.c_str(), median(figure.ratios), *low,
                    *high);
    }
    std::printf("targets: (a) at 2 ms at least 0.8, (b) at 2 ms at least 0.9, (c) at least 0.9\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "link: %s\n", failure.what.c_str());
        return 1;
    }
}
