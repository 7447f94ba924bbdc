// The plain-TCP side of the upload benchmarks: one putFile of size bytes
// over a TCP connection, sent in pieces of 16384 bytes, on a new session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/instance.h"

namespace bench {

// The seconds from the putFile line to "OK file stored"; negative when the
// server did not give a session or did not store the file.
inline double tcpPutFileSeconds(int port, int64_t size) {
    constexpr size_t kPiece = 16384;
    LineClient client(port);
    if (client.readReply().back() != "OK connected" || client.final("newSession") != "OK ")
        return -1;
    const std::string piece(kPiece, 'x');
    const auto start = std::chrono::steady_clock::now();
    client.sendLine("putFile big.bin " + std::to_string(size) + " 644 1000000000");
    for (int64_t sent = 0; sent < size; sent += kPiece) client.send(piece);
    if (client.readReply(std::chrono::seconds(600)).back() != "OK file stored") return -1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client.final("quit");
    return seconds;
}

}  // namespace bench
