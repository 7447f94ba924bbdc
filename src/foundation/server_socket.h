// The listening TCP port.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/socket.h"

// Listens on every address, IPv6 and IPv4 (one dual-stack socket where the
// system allows it, else one socket of each kind; IPv4 alone on a system
// without IPv6), or on one given address. Made and used by one thread (the
// accept loop, or the status server's thread).
class ServerSocket {
  public:
    static constexpr int kBindAttempts = 600;
    static constexpr std::chrono::milliseconds kBindPause{1000};
    // The listen queue: the system's maximum (net.core.somaxconn), so that a
    // burst of clients connecting at once waits in the queue instead of being
    // dropped and retrying a second later.
    static int listenQueue();

    // Creates the socket ("socket() failed"), sets SO_REUSEADDR (the outcome
    // is logged at level 1), binds to port, and listens with the queue of
    // listenQueue() ("listen() failed"). A failed bind is tried again after bindPause, up to
    // bindAttempts attempts in all (the first failure and every 60th is
    // logged at level 1 with its reason); after the last failure and its pause it
    // throws "cannot bind socket to port " + port. The defaults give about ten
    // minutes for a port still held by an earlier instance; tests pass less.
    // address: empty or "*" for every address, else a numeric IPv4 or IPv6
    // address (IPv6 also in brackets), which alone is listened on; "::" is
    // every IPv6 address only, "0.0.0.0" every IPv4 address only. Anything
    // else: "listenAddress TEXT is not an IP address".
    explicit ServerSocket(int port, int bindAttempts = kBindAttempts,
                          std::chrono::milliseconds bindPause = kBindPause,
                          const std::string& address = "");
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Waits for the next connection and returns a Socket owning it. An
    // interrupted wait goes on waiting. Throws "accept() failed on port " +
    // port; the system's error number is then in errno and in lastError(),
    // so that the caller can tell passing shortages from lasting faults.
    std::unique_ptr<Socket> accept();
    int lastError() const { return lastError_; }

    int getPort() const { return port_; }
    // The listening descriptor; with one socket of each kind, the IPv6 one.
    int getFd() const { return fds_.front().get(); }
    // Every listening descriptor (one or two).
    std::vector<int> getFds() const;

  private:
    int port_;
    std::vector<Descriptor> fds_;
    int lastError_ = 0;
};
