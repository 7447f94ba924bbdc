#include "foundation/service_queue.h"

#include <algorithm>

#include "foundation/exception.h"

ServiceQueue::ServiceQueue(int32_t capacity) : capacity_(capacity) {
    entries_.reserve(static_cast<size_t>(std::max(capacity, 0)));
}

void ServiceQueue::enqueue(int32_t number, int32_t kind) {
    MutexLock lock(mutex_);
    if (static_cast<int32_t>(entries_.size()) >= capacity_)
        throw Exception("too many users at the same time");
    entries_.push_back({number, kind});
    generation_++;
}

void ServiceQueue::leave(int32_t number) {
    {
        MutexLock lock(mutex_);
        auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [number](const Entry& e) { return e.number == number; });
        if (entry == entries_.end()) return;
        entries_.erase(entry);
        generation_++;
    }
    changed_.notify_all();
}

int32_t ServiceQueue::position(int32_t number, uint64_t* generation) const {
    MutexLock lock(mutex_);
    if (generation != nullptr) *generation = generation_;
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [number](const Entry& e) { return e.number == number; });
    if (entry == entries_.end()) return static_cast<int32_t>(entries_.size());
    const int32_t kind = entry->kind;
    return static_cast<int32_t>(
        std::count_if(entries_.begin(), entry, [kind](const Entry& e) { return e.kind == kind; }));
}

int32_t ServiceQueue::count() const {
    MutexLock lock(mutex_);
    return static_cast<int32_t>(entries_.size());
}

std::vector<ServiceQueue::Entry> ServiceQueue::entries() const {
    MutexLock lock(mutex_);
    return entries_;
}

bool ServiceQueue::waitForChange(uint64_t generation, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    // Loops because a wakeup can be spurious; the fixed deadline keeps repeated wakeups from
    // lengthening the wait.
    while (generation_ == generation)
        if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout)
            return generation_ != generation;
    return true;
}
