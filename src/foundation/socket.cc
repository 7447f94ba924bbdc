#include "foundation/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/descriptor.h"
#include "foundation/exception.h"

namespace {

// The IPv4 address of host, or false when the name does not resolve.
bool resolve(const char* host, in_addr* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first address found is used, and it is copied out before the list is freed.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// connect() that finishes an interrupted attempt instead of starting anew.
bool connectTo(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // After EINTR the attempt goes on in the kernel, and a second connect() would fail with
    // EALREADY. The code therefore waits until the descriptor is writable and reads the outcome
    // from SO_ERROR, where 0 means connected.
    if (errno != EINTR) return false;
    if (waitForEvents(fd, POLLOUT, -1) < 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void setOption(int fd, int option, const void* value, socklen_t length, const char* name) {
    if (setsockopt(fd, SOL_SOCKET, option, value, length) != 0) {
        // errno is turned into text first, before another call can change it.
        std::string text = errorText(errno);
        throw Exception("setsockopt %s: %s", name, text.c_str());
    }
}

}  // namespace

Socket::Socket(int fd) : Socket(fd, std::make_unique<DescriptorTransport>(fd)) {}

Socket::Socket(int fd, std::unique_ptr<Transport> transport)
    : fd_(fd), transport_(std::move(transport)), stream_(*transport_), peerName_("unknown") {}

Socket::Socket(const char* host, int port) : Socket(connectedTo(host, port)) {}

int Socket::connectedTo(const char* host, int port) {
    in_addr address;
    if (!resolve(host, &address)) throw Exception("Socket: hostinfo == NULL");
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw Exception("Socket: fd < 0");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = address;
    if (!connectTo(fd.get(), peer)) throw Exception("Socket: cannot connect");
    return fd.release();
}

Socket::~Socket() {
    transport_->finish();
    ::shutdown(fd_, SHUT_WR);
    char discard[4096];
    for (;;) {
        if (waitForEvents(fd_, POLLIN, kDrainSeconds * 1000) == 0) break;
        ssize_t n = ::read(fd_, discard, sizeof discard);
        if (n <= 0) break;
    }
    ::close(fd_);
}

const String& Socket::getPeerName() {
    if (std::optional<Endpoint> peer = endpointOf(fd_, true)) peerName_ = peer->address.c_str();
    return peerName_;
}

std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    if (address.ss_family != AF_INET6) return {};
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        // The last four bytes are the IPv4 address.
        if (inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return {};
        return text;
    }
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
    return text;
}

std::optional<Endpoint> endpointOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0)
        return std::nullopt;
    Endpoint endpoint{addressText(address), 0};
    if (endpoint.address.empty()) return std::nullopt;
    endpoint.port = ntohs(address.ss_family == AF_INET
                              ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return endpoint;
}

void Socket::setKeepAlive(bool on) {
    int value = on ? 1 : 0;
    setOption(fd_, SO_KEEPALIVE, &value, sizeof value, "SO_KEEPALIVE");
}

void Socket::setLinger(bool on, int seconds) {
    linger value{on ? 1 : 0, seconds};
    setOption(fd_, SO_LINGER, &value, sizeof value, "SO_LINGER");
}
