// One TCP connection: its descriptor, its buffered input and the peer's name.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/connection_stream.h"
#include "foundation/string.h"
#include "foundation/transport.h"

// Owns the connection's descriptor; the destructor is the one place where the
// connection is closed, gracefully. Its input is read through the one
// ConnectionStream, over the connection's transport (the plain descriptor,
// or an encrypting one), that goes with the connection from the page server
// to the command loop. Used by the one thread that owns it.
class Socket {
  public:
    // How long the graceful close drains a peer that stays silent.
    static constexpr int kDrainSeconds = 10;

    // Adopts an accepted descriptor; the peer's name is "unknown" until
    // getPeerName() finds it.
    explicit Socket(int fd);
    // The same over a transport of fd that the socket then owns.
    Socket(int fd, std::unique_ptr<Transport> transport);
    // Connects to host (resolved by name, IPv4) at port. Throws
    // "Socket: hostinfo == NULL" when the name does not resolve,
    // "Socket: fd < 0" when no socket can be made and "Socket: cannot connect".
    Socket(const char* host, int port);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Graceful close: ends the transport's part (finish()), shuts the sending direction down so
    // that the peer sees the end of the data at once, then reads and discards what the peer still
    // sends until it closes or stays silent for kDrainSeconds, then closes.
    ~Socket();

    ConnectionStream& getStream() { return stream_; }
    Transport& transport() { return *transport_; }
    int getFd() const { return fd_; }
    // The peer's numeric address (dotted decimal for IPv4, the usual text for
    // IPv6) once the system reports it; "unknown" while it does not.
    const String& getPeerName();
    // SO_KEEPALIVE; throws "setsockopt SO_KEEPALIVE: " + the system's error text.
    void setKeepAlive(bool on);
    // SO_LINGER; throws "setsockopt SO_LINGER: " + the system's error text.
    void setLinger(bool on, int seconds);

  private:
    // A descriptor connected to host at port; throws as the constructor.
    static int connectedTo(const char* host, int port);

    int fd_;
    std::unique_ptr<Transport> transport_;
    ConnectionStream stream_;
    String peerName_;
};

// The numeric text of an IPv4 or IPv6 socket address: dotted decimal, the
// short IPv6 form, and an IPv4-mapped IPv6 address (an IPv4 client of a
// dual-stack socket) as plain dotted IPv4. Empty for other families.
std::string addressText(const sockaddr_storage& address);

// A socket's address and port: of its peer (peer true) or of its own end;
// nullopt when the system does not tell or the family is neither IPv4 nor
// IPv6.
struct Endpoint {
    std::string address;
    int port = 0;
};
std::optional<Endpoint> endpointOf(int fd, bool peer);
