/*
 * Keeps a failure count and the time of the last failure per peer in one table under a mutex.
 * failed() only returns the delay; the waiting is left to the caller, outside the lock.
 */
#include "protocol/login_throttle.h"

#include <algorithm>

LoginThrottle& LoginThrottle::instance() {
    static auto* throttle = new LoginThrottle();  // never destroyed: threads may use it at exit
    return *throttle;
}

std::chrono::milliseconds LoginThrottle::failed(const std::string& peer, Clock::time_point now) {
    MutexLock lock(mutex_);
    auto found = peers_.find(peer);
    if (found == peers_.end()) {
        // Room is made before the insertion, so the new record cannot be the one evicted.
        makeRoom(now);
        found = peers_.emplace(peer, Record{}).first;
    }
    Record& record = found->second;
    if (record.failures > 0 && now - record.last > kForget) record.failures = 0;
    record.failures = std::min(record.failures + 1, 32);
    record.last = now;
    if (record.failures < 2) return std::chrono::milliseconds(0);
    // The second failure gives 200 ms, the third 400, the fifth 1600; the sixth would give 3200
    // and is cut to 3000.
    const int doublings = std::min(record.failures - 2, 16);
    return std::min(kFirstDelay * (int64_t{1} << doublings), kMaxDelay);
}

void LoginThrottle::succeeded(const std::string& peer) {
    MutexLock lock(mutex_);
    peers_.erase(peer);
}

void LoginThrottle::makeRoom(Clock::time_point now) {
    if (peers_.size() < kMaxPeers) return;
    std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.last > kForget; });
    if (peers_.size() < kMaxPeers) return;
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
    });
    peers_.erase(oldest);
}
