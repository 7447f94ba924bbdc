#include "foundation/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>

#include "foundation/descriptor.h"

ssize_t DescriptorTransport::read(void* buffer, size_t length) {
    return ::read(fd_, buffer, length);
}

// A socket whose peer has gone gives an error, not SIGPIPE. A descriptor
// that is no socket (a pipe) is written at most PIPE_BUF bytes at a time,
// which fits without waiting whenever it reports room.
ssize_t DescriptorTransport::write(const void* buffer, size_t length) {
    const ssize_t n = ::send(fd_, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != ENOTSOCK) return n;
    if (waitOnce(fd_, POLLOUT, 0) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(fd_, buffer, std::min<size_t>(length, PIPE_BUF));
}

int DescriptorTransport::waitWritable(int timeoutMs) {
    return waitOnce(fd_, POLLOUT, timeoutMs);
}

int DescriptorTransport::waitReadable(int timeoutMs) {
    return waitOnce(fd_, POLLIN, timeoutMs);
}
