// The thread of one accepted connection.
#pragma once

#include <memory>

#include "foundation/socket.h"
#include "foundation/thread.h"

// Created with new and started once (Acceptor); it deletes itself when run()
// returns. The thread accepts its connection itself. Each connection's Socket
// is destroyed, which closes the connection, as soon as it has been served;
// the thread then may accept and serve further connections, one after the
// other.
class Lyrserver : public Thread {
  public:
    static constexpr int kFirstByteWaitMs = 10000;

    // Accepts and serves connections until the Acceptor lets the thread end.
    void run() override;

  private:
    // Waits up to kFirstByteWaitMs for the client's first byte. A client that
    // stays silent is a recording client and gets its greeting; one that
    // speaks first is served by serveRequest. Exceptions end the connection
    // and are logged. A connection of the TLS port first has its handshake,
    // within a time limit; one that fails is closed at once.
    void serveConnection();
    void serve();

    std::unique_ptr<Socket> socket;
};

// Serves a client that spoke first: one HTTP request through the page
// server, whose method "LyrP" (any case) goes on as a recording client, and
// whose accepted WebSocket (the browser client) is a recording client over
// WebSocket frames.
void serveRequest(Socket& socket);
