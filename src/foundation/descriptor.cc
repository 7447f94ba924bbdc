/*
 * Passes a file descriptor from one owner to the next, with -1 as the empty state, and builds the
 * resumed wait from single poll() calls: waitForEvents loops over waitOnce and tells an
 * interruption from a failure by errno.
 */
#include "foundation/descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        close();
        // release() empties other, so its destructor finds -1 and the descriptor keeps one owner.
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int waitOnce(int fd, short events, int timeoutMs) {
    if (fd < 0) {  // poll() would skip it and only wait
        errno = EBADF;
        return -1;
    }
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    // poll() counts a descriptor that is not open as ready, so n alone would look like success.
    if (n > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return n;
}

int waitForEvents(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int left = timeoutMs;
    for (;;) {
        int n = waitOnce(fd, events, left);
        if (n >= 0 || errno != EINTR) return n;
        if (timeoutMs < 0) continue;
        // Rounded up, a rest of 0.3 ms waits 1 ms; rounded down it would be 0 and could report the
        // timeout early.
        auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
}

std::string errorText(int errnum) {
    char text[256];
    // The GNU strerror_r returns the text, which need not be in our buffer.
    return ::strerror_r(errnum, text, sizeof text);
}
