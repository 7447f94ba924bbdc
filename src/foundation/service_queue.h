// A queue of connections that use or wait for one kind of resource (readers,
// writers, session slots), in order of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "foundation/mutex.h"

// Holds connection numbers; entry 0 came first. Each entry has a kind (what
// it waits for, such as the medium of a writer's job; 0 unless given), and a
// connection's place counts only the entries of its own kind: connections
// that wait for different things do not stand in each other's line.
// Thread-safe: every operation takes the queue's own mutex for a moment and
// never waits while holding it (waitForChange releases it while it sleeps).
class ServiceQueue {
  public:
    struct Entry {
        int32_t number;
        int32_t kind;
    };

    // capacity: the most entries the queue takes (maxOpenConnections).
    explicit ServiceQueue(int32_t capacity);
    ServiceQueue(const ServiceQueue&) = delete;
    ServiceQueue& operator=(const ServiceQueue&) = delete;

    // Appends number with its kind; throws "too many users at the same time"
    // when the queue (of every kind) is full, and then leaves it unchanged.
    void enqueue(int32_t number, int32_t kind = 0);
    // Removes number's entry and closes the gap, keeping the order of the
    // others; nothing when number has no entry. Wakes the waiters.
    void leave(int32_t number);
    // How many entries of the same kind stand before number's entry (its
    // index when every entry has one kind), or count() when it has none.
    // `generation` receives the queue's change counter read at the same moment.
    int32_t position(int32_t number, uint64_t* generation = nullptr) const;
    int32_t count() const;
    // Every entry, in order, as one moment saw them.
    std::vector<Entry> entries() const;
    int32_t capacity() const { return capacity_; }
    // Waits until the queue has changed since `generation` (as given by
    // position) or timeout passes; true when it changed.
    bool waitForChange(uint64_t generation, std::chrono::milliseconds timeout) const;

  private:
    const int32_t capacity_;
    mutable Mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
    uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts the changes
};
