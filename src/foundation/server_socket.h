// The listening TCP port.
#pragma once

#include <chrono>
#include <memory>

#include "foundation/descriptor.h"
#include "foundation/socket.h"

// Listens on the wildcard IPv4 address. Made and used by one thread (the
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
    explicit ServerSocket(int port, int bindAttempts = kBindAttempts,
                          std::chrono::milliseconds bindPause = kBindPause);
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Waits for the next connection and returns a Socket owning it. An
    // interrupted wait goes on waiting. Throws "accept() failed on port " +
    // port; the system's error number is then in errno and in lastError(),
    // so that the caller can tell passing shortages from lasting faults.
    std::unique_ptr<Socket> accept();
    int lastError() const { return lastError_; }

    int getPort() const { return port_; }
    int getFd() const { return fd_.get(); }

  private:
    int port_;
    Descriptor fd_;
    int lastError_ = 0;
};
