// Test helper: a connection handler (Server) on one end of a socket pair,
// driven one command at a time from the test's own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/connection_stream.h"
#include "foundation/descriptor.h"
#include "foundation/transport.h"
#include "protocol/server.h"

class PairedServer {
public:
    using Lines = std::vector<std::string>;

    // A new connection: a socket pair and a Server on its first end, whose
    // stream already holds pendingInput in its buffer, as the page server
    // leaves it when it hands a connection over. The greeting is not sent
    // (greet() does that). With type SOCK_SEQPACKET each write of the server
    // arrives as a record of its own.
    void openPair(std::string_view pendingInput = {}, int type = 0);
    // The client sends bytes.
    void send(const std::string& bytes) const;
    // Sends the line, runs one pass of the command loop and returns the lines
    // the server sent.
    Lines command(const std::string& line);
    // The lines the server has sent so far and the test has not read.
    Lines received() const;

    Descriptor serverEnd, clientEnd;
    std::unique_ptr<DescriptorTransport> transport;  // over serverEnd
    std::unique_ptr<ConnectionStream> stream;
    std::unique_ptr<Server> server;
};
