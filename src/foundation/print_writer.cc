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

}  // namespace

PrintWriter::PrintWriter(int fd, std::chrono::milliseconds writeLimit)
    : transport_(nullptr), writeLimit_(writeLimit) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        int error = errno;
        std::string text = errorText(error);
        throw Exception("PrintWriter::PrintWriter: dup %d %s", error, text.c_str());
    }
    own_.emplace(copy);
    transport_ = &*own_;
}

PrintWriter::PrintWriter(Transport& transport, std::chrono::milliseconds writeLimit)
    : transport_(&transport), writeLimit_(writeLimit) {}

PrintWriter::PrintWriter(std::unique_ptr<PrintWriter> other) : PrintWriter(std::move(*other)) {}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : own_(other.own_),
      transport_(other.own_ ? &*own_ : other.transport_),
      writeLimit_(other.writeLimit_),
      timedOut_(other.timedOut_) {
    other.own_.reset();
    other.transport_ = nullptr;
}

void PrintWriter::close() {
    if (own_) ::close(own_->fd());
    own_.reset();
    transport_ = nullptr;
}

bool PrintWriter::waitForRoom(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut_ = true;
            throw Exception("timeout").setKind(Exception::Kind::timeout);
        }
        const int ready = transport_->waitWritable(static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            debugError("select", errno);
            return false;
        }
    }
}

// The transport takes what fits at once; only when it has no room does the
// writer wait, so that a reply to a reading peer costs one system call. The
// limit counts from the last bytes the peer took.
void PrintWriter::write(const char* buffer, int32_t offset, int32_t length) {
    if (timedOut_) return;  // the peer stopped reading: the limit is not paid again
    if (transport_ == nullptr) {  // closed
        if (length > 0) debugError("write", EBADF);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + writeLimit_;
    while (length > 0) {
        ssize_t n;
        do {
            n = transport_->write(buffer + offset, static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitForRoom(deadline)) return;
            continue;
        }
        if (n < 0) {
            debugError("write", errno);
            return;
        }
        if (n == 0) return;
        offset += static_cast<int32_t>(n);
        length -= static_cast<int32_t>(n);
        deadline = std::chrono::steady_clock::now() + writeLimit_;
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
