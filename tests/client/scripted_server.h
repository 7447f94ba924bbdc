// A stand-in server that plays a script to lyradesk, for what the real
// server never sends: overlong lines, control codes, odd numbers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace lyrtest {

// Listens on a loopback port and serves one connection after another on its
// own thread. Each line received is answered by the reply given for the whole
// line, else by the one given for its first word, or "OK" when none is given;
// "LyrP" (the client's first line) is answered by the greeting. A connection
// is closed after the reply to "quit" or to an HTTP "GET", or once the client
// stops reading. The data after a putFile or putTrack line (its size is the
// line's third word) is taken in and not read as lines.
//
// The replies to lines whose first word is in held are held back until the
// client has sent nothing for 100 ms, which shows how many commands a client
// sends before it waits for an answer (maxHeld).
class ScriptedServer {
  public:
    using Replies = std::map<std::string, std::string>;

    struct HoldReplies {};

    explicit ScriptedServer(Replies replies)
        : ScriptedServer(HoldReplies{}, {}, std::move(replies)) {}
    ScriptedServer(HoldReplies, std::set<std::string> held, Replies replies = {})
        : replies_(std::move(replies)), held_(std::move(held)) {
        replies_.emplace("LyrP", "INFO Scripted 1.0\nOK \n");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(boundPort(listener_)); }
    // Bytes of replies the client took in, over all connections.
    size_t bytesSent() const { return sent_; }
    // The most replies held back at once.
    size_t maxHeld() const { return maxHeld_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            converse(fd);
            ::close(fd);
        }
    }
    void converse(int fd) {
        std::string received, heldReplies;
        size_t held = 0, dataLeft = 0;
        char chunk[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) {
                if (held > 0 && !send(fd, heldReplies)) return;
                heldReplies.clear();
                held = 0;
                continue;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            received.append(chunk, static_cast<size_t>(n));
            for (;;) {
                const size_t skipped = std::min(dataLeft, received.size());
                received.erase(0, skipped);
                dataLeft -= skipped;
                const size_t end = received.find('\n');
                if (dataLeft > 0 || end == std::string::npos) break;
                const std::string whole = received.substr(0, end);
                std::istringstream line(whole);
                received.erase(0, end + 1);
                std::string word, name, size;
                line >> word >> name >> size;
                if (word == "putFile" || word == "putTrack") dataLeft = std::stoull(size);
                auto found = replies_.find(whole);
                if (found == replies_.end()) found = replies_.find(word);
                const std::string reply = found != replies_.end() ? found->second : "OK \n";
                if (held_.count(word) > 0) {
                    heldReplies += reply;
                    maxHeld_ = std::max(maxHeld_.load(), ++held);
                } else if (!send(fd, reply) || word == "quit" || word == "GET") {
                    return;
                }
            }
        }
    }
    bool send(int fd, const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
        }
        return true;
    }

    Replies replies_;
    std::set<std::string> held_;
    std::atomic<size_t> maxHeld_{0};
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

}  // namespace lyrtest
