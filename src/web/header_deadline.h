// A time limit for a client to deliver its request header.
#pragma once

#include <chrono>
#include <map>

#include "foundation/mutex.h"

// While a HeaderDeadline exists, a process-wide watcher thread shuts the
// reading side of the socket fd down once the limit has passed: a read that
// waits for the client then returns the end of the input at once, and so does
// every later read, so a client that sends a few bytes and then nothing (or a
// byte now and then) cannot hold the reading thread for ever. Made and
// finished by the thread that reads fd; the watcher only touches fd while the
// deadline is registered, and finish() or the destructor withdraws it, so the
// descriptor must stay open until then.
class HeaderDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    HeaderDeadline(int fd, std::chrono::milliseconds limit);
    HeaderDeadline(const HeaderDeadline&) = delete;
    HeaderDeadline& operator=(const HeaderDeadline&) = delete;
    ~HeaderDeadline() { finish(); }

    // Withdraws the deadline; afterwards the watcher never touches fd. True
    // when the limit had passed and the reading side was shut down.
    bool finish();

  private:
    friend class DeadlineWatcher;
    // The watcher's mutex; like the watcher it is never destroyed.
    static Mutex& watcherMutex();

    int fd_;
    bool registered_ GUARDED_BY(watcherMutex()) = false;
    bool expired_ GUARDED_BY(watcherMutex()) = false;
    std::multimap<Clock::time_point, HeaderDeadline*>::iterator position_
        GUARDED_BY(watcherMutex());
};
