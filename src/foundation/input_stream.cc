/*
 * Serves single bytes from a buffer that refill() loads once pos_ reaches count_. mark() records
 * pos_ and reset() moves back to it, even across a refill, because the marked bytes are kept.
 */
#include "foundation/input_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/descriptor.h"

InputStream::InputStream(int fd, int32_t capacity)
    : fd_(fd), buffer_(static_cast<size_t>(capacity > 0 ? capacity : 1)) {}

int InputStream::read() {
    if (pos_ >= count_ && !refill()) return -1;
    return buffer_[pos_++];
}

bool InputStream::refill() {
    if (markPos_ < 0 || pos_ - markPos_ > markLimit_) {
        count_ = pos_ = 0;
        markPos_ = -1;
    } else if (markPos_ > 0) {
        // With markPos_ 1000 and pos_ and count_ 1001, one byte moves to the front and pos_
        // becomes 1, so the mark still names the same byte.
        std::memmove(buffer_.data(), buffer_.data() + markPos_,
                     static_cast<size_t>(count_ - markPos_));
        count_ -= markPos_;
        pos_ -= markPos_;
        markPos_ = 0;
    }
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + count_, buffer_.size() - static_cast<size_t>(count_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    count_ += static_cast<int32_t>(n);
    return true;
}

void InputStream::mark(int32_t readLimit) {
    // The extra 1024 leave free space behind the marked bytes; a full buffer would make refill()
    // ask for 0 bytes and take the result for the end of the input.
    size_t wanted = static_cast<size_t>(readLimit) + 1024;
    if (buffer_.size() < wanted) buffer_.resize(wanted);
    markPos_ = pos_;
    markLimit_ = readLimit;
}

int32_t InputStream::reset() {
    if (markPos_ < 0) return 0;
    int32_t distance = pos_ - markPos_;
    if (distance > markLimit_)
        markPos_ = -1;
    else
        pos_ = markPos_;
    return distance;
}

bool InputStream::available(int ms) {
    if (pos_ < count_) return true;
    return waitOnce(fd_, POLLIN, ms) != 0;
}
