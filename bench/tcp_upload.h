// The plain-TCP sides of the upload benchmarks: one putFile of size bytes
// over a TCP connection, and a listening socket for their plain receivers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "figures.h"
#include "support/instance.h"

namespace bench {

// A socket listening on 127.0.0.1 at a port the kernel picks (stored in
// port), with a queue of backlog; -1 when it cannot bind.
inline int listenOnLoopback(int backlog, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    listen(fd, backlog);
    return fd;
}

// On a new session, the seconds from the putFile line (its data sent in
// pieces of 16384 bytes) to "OK file stored"; negative when the server did
// not give a session or did not store the file.
inline double tcpPutFileSeconds(int port, int64_t size) {
    constexpr size_t kPiece = 16384;
    LineClient client(port);
    if (client.readReply().back() != "OK connected" || client.final("newSession") != "OK ")
        return -1;
    const std::string piece(kPiece, 'x');
    const auto start = std::chrono::steady_clock::now();
    client.sendLine("putFile big.bin " + std::to_string(size) + " 644 1000000000");
    for (int64_t sent = 0; sent < size; sent += kPiece) client.send(piece);
    if (client.readReply(std::chrono::seconds(600)).back() != "OK file stored") return -1;
    const double seconds = secondsSince(start);
    client.final("quit");
    return seconds;
}

}  // namespace bench
