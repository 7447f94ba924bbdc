#include "web/header_deadline.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The one thread that watches every registered deadline. Created at the first
// deadline and never destroyed (connection threads may still use it while the
// process exits).
class DeadlineWatcher {
  public:
    static DeadlineWatcher& instance() {
        static DeadlineWatcher* watcher = new DeadlineWatcher();
        return *watcher;
    }

    void add(HeaderDeadline& deadline, HeaderDeadline::Clock::time_point when) {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline.position_ = pending_.emplace(when, &deadline);
        deadline.registered_ = true;
        // The watcher is woken only when it would otherwise look too late:
        // a connection's thread switch to it costs more than its look.
        if (when < plannedLook_) {
            plannedLook_ = when;
            wake_.notify_one();
        }
    }

    bool remove(HeaderDeadline& deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deadline.registered_) pending_.erase(deadline.position_);
        deadline.registered_ = false;
        return deadline.expired_;
    }

  private:
    DeadlineWatcher() {
        std::thread([this] { run(); }).detach();
    }

    // Shuts down the sockets whose time is up, under the mutex, so that a
    // deadline being withdrawn waits until its socket is dealt with. With
    // nothing due it looks again after kIdleLook at the latest.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const HeaderDeadline::Clock::time_point now = HeaderDeadline::Clock::now();
            if (pending_.empty() || now < pending_.begin()->first) {
                plannedLook_ = pending_.empty()
                                   ? now + kIdleLook
                                   : std::min(now + kIdleLook, pending_.begin()->first);
                const HeaderDeadline::Clock::time_point look = plannedLook_;
                wake_.wait_until(lock, look);
                continue;
            }
            auto first = pending_.begin();
            HeaderDeadline* deadline = first->second;
            ::shutdown(deadline->fd_, SHUT_RD);
            deadline->expired_ = true;
            deadline->registered_ = false;
            pending_.erase(first);
        }
    }

    static constexpr std::chrono::seconds kIdleLook{1};

    std::mutex mutex_;
    std::condition_variable wake_;
    // When the watcher looks next; guarded by mutex_.
    HeaderDeadline::Clock::time_point plannedLook_ = HeaderDeadline::Clock::time_point::min();
    std::multimap<HeaderDeadline::Clock::time_point, HeaderDeadline*>
        pending_;  // guarded by mutex_
};

HeaderDeadline::HeaderDeadline(int fd, std::chrono::milliseconds limit) : fd_(fd) {
    DeadlineWatcher::instance().add(*this, Clock::now() + limit);
}

bool HeaderDeadline::finish() {
    return DeadlineWatcher::instance().remove(*this);
}
