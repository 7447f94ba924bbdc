#include "foundation/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/descriptor.h"

ssize_t DescriptorTransport::read(void* buffer, size_t length) {
    return ::read(fd_, buffer, length);
}

// A socket whose peer has gone gives an error, not SIGPIPE.
ssize_t DescriptorTransport::write(const void* buffer, size_t length) {
    const ssize_t n = ::send(fd_, buffer, length, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    return ::write(fd_, buffer, length);
}

int DescriptorTransport::waitReadable(int timeoutMs) {
    return waitOnce(fd_, POLLIN, timeoutMs);
}
