/*
 * Drives a Server from the test's own thread over a local socket pair, with no network port and no
 * second thread. openPair() builds the chain from descriptor to transport to stream to Server and
 * must come first. After that, command() writes a line, lets the handler run once and collects
 * what it sent.
 */
#include "support/paired_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

void PairedServer::openPair(std::string_view pendingInput, int type) {
    // The old Server goes before the stream it was built on is replaced.
    server.reset();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, (type == 0 ? SOCK_STREAM : type) | SOCK_CLOEXEC, 0, ends), 0);
    serverEnd = Descriptor(ends[0]);
    clientEnd = Descriptor(ends[1]);
    transport = std::make_unique<DescriptorTransport>(serverEnd.get());
    stream = std::make_unique<ConnectionStream>(*transport);
    if (!pendingInput.empty()) {
        send(std::string(pendingInput));
        // One peek moves the waiting bytes into the stream's buffer, and the size check proves
        // that none stayed behind in the socket.
        ASSERT_GE(stream->peek(), 0);
        ASSERT_EQ(stream->buffered(), pendingInput.size());
    }
    server = std::make_unique<Server>(*stream);
}

void PairedServer::send(const std::string& bytes) const {
    EXPECT_EQ(::write(clientEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

PairedServer::Lines PairedServer::command(const std::string& line) {
    send(line + "\n");
    server->handleCommand();
    return received();
}

PairedServer::Lines PairedServer::received() const {
    std::string text;
    char piece[4096];
    ssize_t n;
    // Stops at the first read that would block, so a silent server yields an empty list instead of
    // a hang.
    while ((n = recv(clientEnd.get(), piece, sizeof piece, MSG_DONTWAIT)) > 0)
        text.append(piece, static_cast<size_t>(n));
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
