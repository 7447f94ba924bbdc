// The thread of one accepted connection.
#pragma once

#include <memory>

#include "foundation/socket.h"
#include "foundation/thread.h"

// Created with new by the accept loop and started once; it deletes itself
// when run() returns. Each connection's Socket is destroyed, which closes the
// connection, as soon as it has been served; the thread then parks and may
// serve further connections, one after the other (ParkedThreads).
class Lyrserver : public Thread {
  public:
    static constexpr int kFirstByteWaitMs = 10000;

    explicit Lyrserver(std::unique_ptr<Socket> socket) : socket(std::move(socket)) {}

    // Serves the connection, then those handed over while parked.
    void run() override;

  private:
    // Waits up to kFirstByteWaitMs for the client's first byte. A client that
    // stays silent is a recording client and gets its greeting; one that
    // speaks first is served by serveRequest. Exceptions end the connection
    // and are logged.
    void serveConnection();
    void serve();

    std::unique_ptr<Socket> socket;
};

// Serves a client that spoke first: one HTTP request through the page
// server, whose method "LyrP" (any case) goes on as a recording client.
void serveRequest(Socket& socket);
