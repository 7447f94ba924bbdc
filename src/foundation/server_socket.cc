#include "foundation/server_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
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
    return queue > 0 ? queue : SOMAXCONN;
}

namespace {

bool bindTo(int fd, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds bindPause)
    : port_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) throw Exception("socket() failed");
    reuseAddress(fd_.get());
    for (int attempt = 1;; attempt++) {
        if (bindTo(fd_.get(), port)) break;
        // The first failure and then one a minute: an operator who starts a
        // second server, or restarts too soon, learns why nothing answers.
        const int error = errno;
        if (attempt == 1 || attempt % 60 == 0) {
            StringPtr line(emptyString.append("cannot bind to port ")
                               ->append(int32_t{port})
                               ->append(": ")
                               ->append(errorText(error))
                               ->append(error == EADDRINUSE ? " (another program holds it)" : "")
                               ->append("; trying again, attempt ")
                               ->append(int32_t{attempt})
                               ->append(" of ")
                               ->append(int32_t{bindAttempts}));
            Log::log(1, line.release());
        }
        std::this_thread::sleep_for(bindPause);
        if (attempt >= bindAttempts) throw Exception("cannot bind socket to port %d", port);
    }
    if (::listen(fd_.get(), listenQueue()) != 0) throw Exception("listen() failed");
}

std::unique_ptr<Socket> ServerSocket::accept() {
    int fd;
    do {
        fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        lastError_ = errno;
        Exception failure("accept() failed on port %d", port_);
        errno = lastError_;
        throw failure;
    }
    return std::make_unique<Socket>(fd);
}
