// What all connections of the recording protocol share in the process.
#pragma once

#include <atomic>
#include <cstdint>

// Atomic, read and changed by every connection thread; the start-up and the
// reloads of the status page set configError.
struct ConnectionCounters {
    static std::atomic<int32_t> open;        // connections alive
    static std::atomic<int32_t> nextNumber;  // the next connection's number; starts at 1
    // The configuration had an error at start-up: recording clients are
    // refused. Cleared by a later reload that succeeds.
    static std::atomic<bool> configError;
};
