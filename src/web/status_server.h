// The status port: sends every browser that comes there to the main port,
// where the pages are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/server_socket.h"
#include "foundation/socket.h"
#include "foundation/string.h"
#include "foundation/thread.h"

// The listening thread of the status port. It accepts for ever and answers
// each connection on a thread of its own, so a client that connects and says
// nothing holds only its own thread, and only for the header time limit.
class StatusServer : public Thread {
  public:
    static constexpr std::chrono::milliseconds kHeaderLimit{30000};

    // Starts the thread that opens port and serves it. A port that cannot be
    // opened is logged and leaves the server without a status port; the main
    // port goes on.
    static void launch(int port);

    // Listens on port and redirects to mainPort of the active configuration.
    StatusServer(int port, std::chrono::milliseconds headerLimit = kHeaderLimit);
    void run() override;

    // Answers one connection: reads its request within headerLimit and
    // redirects it to mainPort. Throws the request reader's exceptions;
    // nothing is sent then.
    static void serve(Socket& socket, int mainPort, std::chrono::milliseconds headerLimit);

    // "http://" + host + ":" + mainPort: the host of the request's Host
    // header without its port, or, when the header is missing or is no host
    // name or address, the address the connection arrived on.
    static String location(const String& host, const String& arrival, int mainPort);

  private:
    int port_;
    std::chrono::milliseconds headerLimit_;
};
