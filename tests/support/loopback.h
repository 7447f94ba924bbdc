// Test helpers for loopback TCP connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "foundation/descriptor.h"

namespace lyrtest {

// The port a socket is bound to.
inline int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A client descriptor connected to 127.0.0.1:port; not valid when nothing
// accepts there. A receiveBuffer above 0 is set (SO_RCVBUF) before the
// connection is made, so that the window offered to the peer stays small.
inline Descriptor connectLoopback(int port, int receiveBuffer = 0) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.valid() && receiveBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Descriptor();
    return fd;
}

// A client descriptor connected to [::1]:port; not valid when nothing
// accepts there or the machine has no IPv6.
inline Descriptor connectLoopback6(int port) {
    Descriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Descriptor();
    return fd;
}

// Whether the machine has the IPv6 loopback address: a socket can be bound to it.
inline bool haveIPv6Loopback() {
    Descriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return fd.valid() &&
           ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The same, throwing when the connection cannot be made.
inline Descriptor connectedTo(int port) {
    Descriptor fd = connectLoopback(port);
    if (!fd.valid()) throw std::runtime_error("connect");
    return fd;
}

}  // namespace lyrtest
