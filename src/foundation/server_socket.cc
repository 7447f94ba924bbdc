#include "foundation/server_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/exception.h"
#include "foundation/log.h"

namespace {

void reuseAddress(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        Log::log(1, "SO_REUSEADDR activated");
        return;
    }
    int error = errno;
    StringPtr line(emptyString.append("set SO_REUSEADDR: errno = ")
                       ->append(int32_t{error})
                       ->append(" <")
                       ->append(errorText(error))
                       ->append(">"));
    Log::log(1, line.release());
}

}  // namespace

int ServerSocket::listenQueue() {
    int queue = 0;
    if (FILE* limit = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (std::fscanf(limit, "%d", &queue) != 1) queue = 0;
        std::fclose(limit);
    }
    // Falls back to SOMAXCONN when the file cannot be opened, holds no number or gives one below
    // 1.
    return queue > 0 ? queue : SOMAXCONN;
}

namespace {

// Where one socket listens.
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool v6only = false;  // an IPv6 socket that does not take IPv4 clients
};

ListenAddress anyAddress(int family, int port, bool v6only) {
    ListenAddress a;
    a.v6only = v6only;
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a.address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a.address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof v4;
    }
    return a;
}

// A numeric address as the setting gives it ("[...]" around IPv6 allowed).
ListenAddress givenAddress(const std::string& text, int port) {
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    ListenAddress a;
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a.address);
    if (bare == text && inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof v4;
    } else if (inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof v6;
        a.v6only = true;  // the one address only, never the IPv4 ones besides
    } else {
        throw Exception("listenAddress %s is not an IP address", text.c_str());
    }
    return a;
}

Descriptor openSocket(const ListenAddress& a) {
    Descriptor fd(::socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    if (a.address.ss_family == AF_INET6) {
        int only = a.v6only ? 1 : 0;
        if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0)
            return Descriptor();
    }
    reuseAddress(fd.get());
    return fd;
}

void logBindFailure(int port, int error, int attempt, int attempts) {
    StringPtr line(emptyString.append("cannot bind to port ")
                       ->append(int32_t{port})
                       ->append(": ")
                       ->append(errorText(error))
                       ->append(error == EADDRINUSE ? " (another program holds it)" : "")
                       ->append("; trying again, attempt ")
                       ->append(int32_t{attempt})
                       ->append(" of ")
                       ->append(int32_t{attempts}));
    Log::log(1, line.release());
}

}  // namespace

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds bindPause,
                           const std::string& address)
    : port_(port) {
    std::vector<ListenAddress> wanted;
    if (address.empty() || address == "*") {
        // One dual-stack socket; without IPv6 one for IPv4; where a socket
        // cannot take both, one of each kind.
        ListenAddress both = anyAddress(AF_INET6, port, false);
        Descriptor fd = openSocket(both);
        if (fd.valid()) {
            wanted.push_back(both);
            fds_.push_back(std::move(fd));
        } else if (errno == EAFNOSUPPORT) {
            wanted.push_back(anyAddress(AF_INET, port, false));
        } else {
            wanted.push_back(anyAddress(AF_INET6, port, true));
            wanted.push_back(anyAddress(AF_INET, port, false));
        }
    } else if (address == "::") {
        wanted.push_back(anyAddress(AF_INET6, port, true));
    } else {
        wanted.push_back(givenAddress(address, port));
    }
    for (size_t i = fds_.size(); i < wanted.size(); i++) {
        fds_.push_back(openSocket(wanted[i]));
        if (!fds_.back().valid()) throw Exception("socket() failed");
    }
    for (size_t i = 0; i < wanted.size(); i++) {
        const auto* raw = reinterpret_cast<const sockaddr*>(&wanted[i].address);
        for (int attempt = 1;; attempt++) {
            if (::bind(fds_[i].get(), raw, wanted[i].length) == 0) break;
            // The first failure and then one a minute: an operator who starts a
            // second server, or restarts too soon, learns why nothing answers.
            if (bindAttempts > 1 && (attempt == 1 || attempt % 60 == 0))
                logBindFailure(port, errno, attempt, bindAttempts);
            std::this_thread::sleep_for(bindPause);
            if (attempt >= bindAttempts) throw Exception("cannot bind socket to port %d", port);
        }
        if (::listen(fds_[i].get(), listenQueue()) != 0) throw Exception("listen() failed");
    }
}

std::vector<int> ServerSocket::getFds() const {
    std::vector<int> fds;
    for (const Descriptor& fd : fds_) fds.push_back(fd.get());
    return fds;
}

std::unique_ptr<Socket> ServerSocket::accept() {
    int fd;
    do {
        int from = fds_.front().get();
        if (fds_.size() > 1) {
            // The socket that has a connection waiting.
            pollfd ready[2] = {{fds_[0].get(), POLLIN, 0}, {fds_[1].get(), POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                fd = -1;
                continue;
            }
            from = (ready[0].revents != 0) ? fds_[0].get() : fds_[1].get();
        }
        fd = ::accept4(from, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        lastError_ = errno;
        Exception failure("accept() failed on port %d", port_);
        errno = lastError_;
        throw failure;
    }
    return std::make_unique<Socket>(fd);
}
