#include "web/header_deadline.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
        MutexLock lock(HeaderDeadline::watcherMutex());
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
        MutexLock lock(HeaderDeadline::watcherMutex());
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
        MutexLock lock(HeaderDeadline::watcherMutex());
        for (;;) {
            const HeaderDeadline::Clock::time_point now = HeaderDeadline::Clock::now();
            if (pending_.empty() || now < pending_.begin()->first) {
                plannedLook_ = pending_.empty()
                                   ? now + kIdleLook
                                   : std::min(now + kIdleLook, pending_.begin()->first);
                const HeaderDeadline::Clock::time_point look = plannedLook_;
                wake_.wait_until(HeaderDeadline::watcherMutex(), look);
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

    // Waits on HeaderDeadline::watcherMutex(), which guards the rest.
    std::condition_variable_any wake_;
    // When the watcher looks next.
    HeaderDeadline::Clock::time_point plannedLook_ GUARDED_BY(HeaderDeadline::watcherMutex()) =
        HeaderDeadline::Clock::time_point::min();
    std::multimap<HeaderDeadline::Clock::time_point, HeaderDeadline*> pending_
        GUARDED_BY(HeaderDeadline::watcherMutex());
};

Mutex& HeaderDeadline::watcherMutex() {
    static Mutex* mutex = new Mutex();
    return *mutex;
}

HeaderDeadline::HeaderDeadline(int fd, std::chrono::milliseconds limit) : fd_(fd) {
    DeadlineWatcher::instance().add(*this, Clock::now() + limit);
}

bool HeaderDeadline::finish() {
    return DeadlineWatcher::instance().remove(*this);
}
