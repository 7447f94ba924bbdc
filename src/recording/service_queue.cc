/*
 * Keeps connection numbers in order of arrival and lets a connection wait until it is near enough
 * to the front. Each join or departure raises a generation counter. A waiter reads its position
 * and the generation under one lock and then sleeps on that generation, so a change made in
 * between ends the sleep at once instead of being missed.
 */
#include "recording/service_queue.h"

#include <algorithm>

#include "daemon/log.h"
#include "foundation/exception.h"
#include "protocol/server.h"

ServiceQueue::ServiceQueue(int32_t capacity) : capacity_(capacity) {
    // A negative capacity would turn into a huge size_t and make reserve throw; here it reserves
    // nothing, and enqueue then refuses every connection.
    entries_.reserve(static_cast<size_t>(std::max(capacity, 0)));
}

void ServiceQueue::enqueue(int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int32_t>(entries_.size()) >= capacity_)
        throw Exception("too many users at the same time");
    // A newcomer goes to the back and moves nobody forward, so sleeping waiters are not notified.
    entries_.push_back(number);
    generation_++;
}

void ServiceQueue::leave(int32_t number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto entry = std::find(entries_.begin(), entries_.end(), number);
        if (entry == entries_.end()) return;
        entries_.erase(entry);
        generation_++;
    }
    // Wakes all waiters, because one departure moves everyone behind it forward and each has to
    // check its own position.
    changed_.notify_all();
}

int32_t ServiceQueue::position(int32_t number, uint64_t* generation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != nullptr) *generation = generation_;
    // A number that is not in the queue gives the number of entries, one past the last position.
    auto entry = std::find(entries_.begin(), entries_.end(), number);
    return static_cast<int32_t>(entry - entries_.begin());
}

int32_t ServiceQueue::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(entries_.size());
}

bool ServiceQueue::waitForChange(uint64_t generation, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping and again at the timeout, so the result is true for
    // a change that came without a notification.
    return changed_.wait_for(lock, timeout, [&] { return generation_ != generation; });
}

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
            // The rank counts from the last position that may go on: with slots = 0, position 2 is
            // rank 2.
            message("HINT", "rank %d", position - slots);
        }
        cancelled = waitForTurnOrInput(queue, generation);
        previous = position;
        position = queue.position(number, &generation);
        // A cancel must leave the loop here, as the loop condition looks at the position alone.
        if (position <= slots || cancelled) break;
    }
    if (cancelled) {
        Log::log(2, "Server::waitForService cancelled");
        return 1;
    }
    logWait(2, "Server::waitForService %d <= %d", position, slots);
    return 0;
}
