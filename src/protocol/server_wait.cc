// A connection's wait for its turn in a queue of connections.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/log.h"
#include "foundation/service_queue.h"
#include "protocol/server.h"

namespace {

// How often a waiting connection looks for a cancel from its client; a change
// of the queue wakes it at once.
constexpr std::chrono::milliseconds kInputPoll{50};
constexpr std::chrono::milliseconds kWaitStep{1000};

void logWait(int level, const char* format, int32_t a, int32_t b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    Log::log(level, text);
}

}  // namespace

// Sleeps up to one wait step: until the queue changes, or (unless offline)
// until the client sends something, which is left unread for the command
// loop. True when the client's input cancels the wait.
bool Server::waitForTurnOrInput(const ServiceQueue& queue, uint64_t generation) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitStep;
    for (;;) {
        if (!offline && clientInputPending()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (queue.waitForChange(generation, offline ? left : std::min(left, kInputPoll)))
            return false;
    }
}

int Server::waitForService(const ServiceQueue& queue, int32_t slots) {
    logWait(2, "Server::waitForService %d", slots);
    uint64_t generation = 0;
    int32_t position = queue.position(number, &generation);
    int32_t previous = position + 1;
    bool cancelled = false;
    while (position > slots) {
        if (position < previous) {
            logWait(3, "Server::waitForService until %d now %d", slots + 1, position + 1);
            message("HINT", "rank %d", position - slots);
        }
        cancelled = waitForTurnOrInput(queue, generation);
        previous = position;
        position = queue.position(number, &generation);
        if (position <= slots || cancelled) break;
    }
    if (cancelled) {
        Log::log(2, "Server::waitForService cancelled");
        return 1;
    }
    logWait(2, "Server::waitForService %d <= %d", position, slots);
    return 0;
}
