// Small real fixtures for the stream, socket and file tests: pipes, loopback
// connections, a temporary directory and a captured log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/descriptor.h"
#include "support/loopback.h"
#include "foundation/server_socket.h"
#include "foundation/socket.h"

namespace lyrtest {

// A pipe whose ends close themselves.
struct Pipe {
    Descriptor in;   // read end
    Descriptor out;  // write end
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        in = Descriptor(fds[0]);
        out = Descriptor(fds[1]);
    }
    void send(std::string_view bytes) const {
        if (::write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("pipe write");
    }
};

// An IPv4 socket bound to a free loopback-reachable port; listening when asked.
inline Descriptor boundSocket(bool listening) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd.get(), 5) != 0))
        throw std::runtime_error("bind");
    return fd;
}

// A raw client descriptor connected to 127.0.0.1:port.
inline Descriptor connectRaw(int port) { return lyrtest::connectedTo(port); }

// A server-side Socket accepted from a ServerSocket and its raw peer. The
// peer is declared last so that it closes first: the Socket's graceful close
// then finds the end of the data at once instead of draining for seconds.
struct Loopback {
    std::unique_ptr<ServerSocket> listener;
    std::unique_ptr<Socket> socket;
    Descriptor peer;
    Loopback() {
        listener = std::make_unique<ServerSocket>(0, 1, std::chrono::milliseconds(0));
        peer = connectRaw(boundPort(listener->getFd()));
        socket = listener->accept();
    }
    void closePeer() { peer.close(); }
};

// A fresh directory, removed with its contents afterwards.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lyrtest-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Sends the log to a file for the life of the object, at level 1 with the
// given debug categories.
struct CapturedLog {
    TempDir dir;
    explicit CapturedLog(const std::string& debug = "") {
        Log::open(false, dir.path.c_str());
        Log::configure(1, debug);
    }
    ~CapturedLog() { Log::close(); }
    std::string text() const {
        std::ifstream file(dir / "log");
        std::stringstream all;
        all << file.rdbuf();
        return all.str();
    }
};

}  // namespace lyrtest
