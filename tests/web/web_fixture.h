// Fixtures of the web tests: a configuration directory holding a copy of the
// installation data with a published configuration, and real HTTP exchanges
// with an HTTPServer over a loopback TCP connection.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/server_socket.h"
#include "foundation/socket.h"
#include "support/temp_dir.h"
#include "support/loopback.h"
#include "web/http_server.h"

namespace webtest {

using namespace std::chrono_literals;

using lyrtest::boundPort;
inline Descriptor connectTo(int port) { return lyrtest::connectedTo(port); }

inline void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes (or the time is up).
inline std::string readAll(int fd, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char piece[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n <= 0) break;
        out.append(piece, static_cast<size_t>(n));
    }
    return out;
}

// One answer of the server, split into its parts.
struct Reply {
    std::string raw;
    std::string statusLine;  // without CR LF
    std::string header;      // the header lines after the status line, each ended by CR LF
    std::string body;
    std::string serverError;  // the message of an Exception that left HTTPServer::run
    int servedFd = -1;        // the descriptor of the server's end of the connection

    explicit Reply(std::string all = "") : raw(std::move(all)) {
        size_t end = raw.find("\r\n\r\n");
        std::string head = raw.substr(0, end);
        if (end != std::string::npos) body = raw.substr(end + 4);
        size_t eol = head.find("\r\n");
        statusLine = head.substr(0, eol);
        if (eol != std::string::npos) header = head.substr(eol + 2) + "\r\n";
    }
    // The value of one header line, or "(none)".
    std::string field(const std::string& name) const {
        size_t at = header.find(name + ": ");
        if (at == std::string::npos) return "(none)";
        size_t start = at + name.size() + 2;
        return header.substr(start, header.find("\r\n", start) - start);
    }
};

// A configuration directory (dir()/etc/) with a copy of the installation
// data and a configuration file, published as the active configuration.
class WebTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(etc());
        std::filesystem::copy(LYR_SOURCE_DIR "/data", etc(),
                              std::filesystem::copy_options::recursive);
        configure();
    }

    std::string etc() const { return dir_.file("etc"); }
    std::string configDir() const { return etc() + "/"; }
    // Writes a file below the configuration directory.
    void write(const std::string& name, const std::string& text) const {
        dir_.write("etc/" + name, text);
    }
    void remove(const std::string& name) const { std::filesystem::remove(etc() + "/" + name); }

    // Publishes a configuration whose file holds portNo and the extra lines.
    void configure(const std::string& extra = "") {
        write("config", "portNo = 12411\n" + extra);
        Config::publish(std::make_shared<Config>((etc() + "/config").c_str()));
    }

    // Sends request to an HTTPServer on a real loopback connection and
    // returns everything it answered.
    Reply exchange(const std::string& request, HTTPServer::RecordingHandler handler = {},
                   std::chrono::milliseconds headerLimit = 5s) {
        ServerSocket listener(0, 1, 0ms);
        Descriptor client = connectTo(boundPort(listener.getFd()));
        std::unique_ptr<Socket> served = listener.accept();
        int servedFd = served->getFd();
        std::string error;
        std::thread server([&] {
            try {
                HTTPServer(*served, handler, headerLimit).run();
            } catch (const Exception& e) {
                error = std::string(e.getMessage().view());
            }
            served.reset();
        });
        sendAll(client.get(), request);
        Reply reply(readAll(client.get()));
        client.close();
        server.join();
        reply.serverError = error;
        reply.servedFd = servedFd;
        return reply;
    }
    Reply get(const std::string& uri, const std::string& headers = "Host: lyr.test:8080\r\n") {
        return exchange("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
    }

    TempDir dir_;
};

}  // namespace webtest
