// Slows repeated failed logins from one peer address, so that passwords
// cannot be guessed at the speed of the hashing.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "foundation/mutex.h"

// One LoginThrottle serves every connection thread; its mutex guards the
// table of recent failures and is never held while a caller waits.
//
// The first failure of a peer costs nothing more; each further one within
// kForget of the previous one waits twice as long as the one before, from
// kFirstDelay up to kMaxDelay. A successful login or kForget without a
// failure forgets the peer. The table holds at most kMaxPeers peers; when it
// is full, the peers forgotten by time go first, then the oldest.
class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstDelay{200};
    static constexpr std::chrono::milliseconds kMaxDelay{3000};
    static constexpr std::chrono::minutes kForget{15};
    static constexpr size_t kMaxPeers = 4096;

    // The server's one throttle.
    static LoginThrottle& instance();

    // Counts a failure of peer at now and returns how long the caller waits
    // before it answers.
    std::chrono::milliseconds failed(const std::string& peer, Clock::time_point now = Clock::now());
    void succeeded(const std::string& peer);

  private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };
    void makeRoom(Clock::time_point now) REQUIRES(mutex_);

    Mutex mutex_;
    std::map<std::string, Record> peers_ GUARDED_BY(mutex_);
};
