#include "foundation/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/exception.h"

namespace {

constexpr char kBackspace = 8;

bool isStop(char c) {
    return c == '\n' || c == '\r' || c == kBackspace;
}

using Clock = std::chrono::steady_clock;

// Waits until fd is readable (or reports an error or hang-up, which the read
// then sees). False when timeoutSec > 0 seconds or the time up to `until`
// passed first; an interrupted wait resumes with the time that is left.
bool waitForInput(int fd, int timeoutSec, Clock::time_point until) {
    Clock::time_point deadline = until;
    if (timeoutSec > 0) deadline = std::min(deadline, Clock::now() + std::chrono::seconds(timeoutSec));
    const bool limited = deadline != Clock::time_point::max();
    for (;;) {
        int waitMs = -1;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, waitMs);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;
    }
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {
    line_[0] = 0;
}

int LineReader::findStop() {
    for (; scan_ < count_; scan_++)
        if (isStop(inputBuffer_[scan_])) return scan_;
    return -1;
}

bool LineReader::hasLine() const {
    if (count_ == kBufferSize) return true;
    for (int i = scan_; i < count_; i++)
        if (isStop(inputBuffer_[i])) return true;
    return false;
}

void LineReader::refill(int timeoutSec, Clock::time_point deadline) {
    if (!waitForInput(fd_, timeoutSec, deadline))
        throw Exception("timeout").setKind(Exception::Kind::timeout);
    for (;;) {
        ssize_t n = ::read(fd_, inputBuffer_ + count_, static_cast<size_t>(kBufferSize - count_));
        if (n > 0) {
            count_ += static_cast<int>(n);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        // A non-blocking descriptor with nothing to read: wait again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        eof_ = true;
        return;
    }
}

void LineReader::appendToLine(int length) {
    int room = kMaxLineLength - outLen_;
    int n = length < room ? length : room;
    std::memcpy(line_ + outLen_, inputBuffer_, static_cast<size_t>(n));
    outLen_ += n;
    line_[outLen_] = 0;
}

void LineReader::discard(int consumed) {
    std::memmove(inputBuffer_, inputBuffer_ + consumed, static_cast<size_t>(count_ - consumed));
    count_ -= consumed;
    scan_ = 0;
}

const char* LineReader::readLine(int timeoutSec, Clock::time_point deadline) {
    int stop = findStop();
    while (stop < 0 && count_ < kBufferSize && !eof_) {
        refill(timeoutSec, deadline);
        stop = findStop();
    }
    if (count_ == 0) return nullptr;

    int end = stop >= 0 ? stop : count_;
    appendToLine(end);
    int consumed = end;
    if (stop >= 0 && inputBuffer_[stop] == kBackspace) {
        // The line is returned as it stands; its end is then taken back so that
        // the characters after the backspaces overwrite it.
        while (consumed < count_ && inputBuffer_[consumed] == kBackspace) {
            if (outLen_ > 0) outLen_--;
            consumed++;
        }
    } else {
        outLen_ = 0;
        if (stop >= 0) {
            consumed++;
            if (consumed < count_ && inputBuffer_[consumed] == '\n') consumed++;
        }
    }
    discard(consumed);
    return line_;
}
