#include "foundation/print_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/log.h"

namespace {

const char* const kCategory = "PrintWriter::write";

void debugError(const char* what, int error) {
    std::string text = errorText(error);
    Log::debug(kCategory, "%s: errno = %d <%s>", what, error, text.c_str());
}

bool isSocket(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

PrintWriter::PrintWriter(int fd, std::chrono::milliseconds writeLimit)
    : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), socket_(false), writeLimit_(writeLimit) {
    if (fd_ < 0) {
        int error = errno;
        std::string text = errorText(error);
        throw Exception("PrintWriter::PrintWriter: dup %d %s", error, text.c_str());
    }
    socket_ = isSocket(fd_);
}

PrintWriter::PrintWriter(std::unique_ptr<PrintWriter> other) : PrintWriter(std::move(*other)) {}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : fd_(other.fd_),
      socket_(other.socket_),
      writeLimit_(other.writeLimit_),
      timedOut_(other.timedOut_) {
    other.fd_ = -1;
}

void PrintWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ssize_t PrintWriter::writeSome(const char* data, size_t length) {
    // Neither call blocks: a socket is written without waiting, a pipe (once
    // it was reported writable) at most PIPE_BUF bytes at a time, which fits
    // whenever a pipe reports room.
    if (socket_) return ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return ::write(fd_, data, std::min<size_t>(length, PIPE_BUF));
}

void PrintWriter::write(const char* buffer, int32_t offset, int32_t length) {
    if (timedOut_) return;  // the peer stopped reading: the limit is not paid again
    const int limitMs = static_cast<int>(writeLimit_.count());
    // An open socket is written at once and waited for only when it has no
    // room: the wait would return at once whenever the send succeeds, and it
    // was a system call more for every reply. A pipe is waited for first,
    // since its write may block.
    bool waitFirst = !socket_ || fd_ < 0;
    while (length > 0) {
        int ready = 1;
        if (waitFirst) {
            ready = waitForEvents(fd_, POLLOUT, limitMs);
            if (ready < 0) debugError("select", errno);
            if (ready == 0) {
                timedOut_ = true;
                throw Exception("timeout").setKind(Exception::Kind::timeout);
            }
        }
        ssize_t n;
        do {
            n = writeSome(buffer + offset, static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && ready > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFirst = true;  // no room now: wait for it
            continue;
        }
        if (n < 0) {
            debugError("write", errno);
            return;
        }
        if (n == 0) return;
        offset += static_cast<int32_t>(n);
        length -= static_cast<int32_t>(n);
        waitFirst = !socket_;
    }
}

void PrintWriter::print(const char* text) {
    write(text, 0, static_cast<int32_t>(std::strlen(text)));
}

void PrintWriter::print(const String& text) {
    std::string_view bytes = text.view();
    write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

void PrintWriter::print(const StringBuffer& text) {
    std::vector<char> bytes;
    text.narrowTo(bytes);
    write(bytes.data(), 0, text.length());
}
