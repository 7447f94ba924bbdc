#include "web/header_deadline.h"

#include <sys/socket.h>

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
        if (deadline.position_ == pending_.begin()) wake_.notify_one();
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
    // deadline being withdrawn waits until its socket is dealt with.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            // A copy: the entry may be withdrawn while the mutex is released.
            HeaderDeadline::Clock::time_point when = first->first;
            if (HeaderDeadline::Clock::now() < when) {
                wake_.wait_until(lock, when);
                continue;
            }
            HeaderDeadline* deadline = first->second;
            ::shutdown(deadline->fd_, SHUT_RD);
            deadline->expired_ = true;
            deadline->registered_ = false;
            pending_.erase(first);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<HeaderDeadline::Clock::time_point, HeaderDeadline*>
        pending_;  // guarded by mutex_
};

HeaderDeadline::HeaderDeadline(int fd, std::chrono::milliseconds limit) : fd_(fd) {
    DeadlineWatcher::instance().add(*this, Clock::now() + limit);
}

bool HeaderDeadline::finish() {
    return DeadlineWatcher::instance().remove(*this);
}
