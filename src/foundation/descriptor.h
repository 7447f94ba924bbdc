// Descriptor ownership and the timed wait that the sockets, streams and file
// functions share.
#pragma once

#include <string>

// Owns one file descriptor and closes it when destroyed. Movable, not
// copyable; belongs to one thread at a time.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; this object is then empty.
    int release();
    // Closes the descriptor now (once); afterwards get() is -1.
    void close();

  private:
    int fd_ = -1;
};

// Waits until fd reports one of the poll events or timeoutMs milliseconds
// pass; a negative timeoutMs waits without limit. An interrupted wait is
// resumed with the time that is left. Returns a positive number when ready, 0
// when the time is up, -1 on an error with errno set. A descriptor that is not
// open counts as an error (EBADF), as it would for select().
int waitForEvents(int fd, short events, int timeoutMs);

// One wait of at most timeoutMs milliseconds that is not resumed when a signal
// interrupts it (then -1 with errno EINTR); otherwise as waitForEvents.
int waitOnce(int fd, short events, int timeoutMs);

// The system's text for an error number (thread-safe strerror).
std::string errorText(int errnum);
