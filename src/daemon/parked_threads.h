// Connection threads that wait, after their connection, for the next one.
#pragma once

#include <chrono>
#include <memory>

#include "foundation/socket.h"

// Starting a thread and ending one cost more than serving a page: the new
// stack, and at the end the release of its unused part, which makes every
// core drop its cached view of the process's memory. So a connection thread
// that has served its connection (and closed it) parks for a while, and the
// accept loop hands the next connection to a parked thread before it starts
// a new one. Each thread still serves one connection at a time.
class ParkedThreads {
  public:
    static constexpr int kMaxParked = 64;
    static constexpr std::chrono::seconds kParkTime{30};

    // Gives socket to a parked thread and returns null; returns socket
    // again when no thread is parked.
    static std::unique_ptr<Socket> handOver(std::unique_ptr<Socket> socket);
    // Parks the calling thread until a connection is handed to it, and
    // returns that; null after kParkTime without one, and at once when
    // kMaxParked threads are parked already.
    static std::unique_ptr<Socket> park();
};
