/*
 * Serves reads from one buffer whose untaken part is buffer_[pos_, end_); the transport is read
 * only when that part is empty. Small requests go through refill(), large ones straight to
 * readDirect(), which is also the one place that reads the transport and sets ended_. Because both
 * paths use up the buffer first, the bytes keep their order.
 */
#include "foundation/connection_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

ConnectionStream::ConnectionStream(Transport& transport, size_t capacity)
    : transport_(transport), buffer_(std::max<size_t>(capacity, 1)) {}

bool ConnectionStream::refill() {
    pos_ = end_ = 0;
    end_ = readDirect(buffer_.data(), buffer_.size());
    return end_ > 0;
}

size_t ConnectionStream::readDirect(char* out, size_t length) {
    if (ended_) return 0;
    for (;;) {
        const ssize_t n = transport_.read(out, length);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        ended_ = true;
        return 0;
    }
}

int ConnectionStream::read() {
    if (pos_ == end_ && !refill()) return -1;
    // Through unsigned char, so that byte 0xFF comes out as 255 and not as -1, the end mark.
    return static_cast<unsigned char>(buffer_[pos_++]);
}

int ConnectionStream::peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
}

int ConnectionStream::readLine(char* line, int size, std::optional<Clock::time_point> deadline) {
    const size_t room = size > 0 ? static_cast<size_t>(size - 1) : 0;
    size_t length = 0;
    while (length < room) {
        if (pos_ == end_) {
            // Only a line that needs more input waits, and only until the deadline.
            if (deadline && !readableBefore(*deadline)) return kTimedOut;
            if (!refill()) break;
        }
        const size_t n = std::min(room - length, end_ - pos_);
        const char* from = buffer_.data() + pos_;
        const void* feed = std::memchr(from, '\n', n);
        // With "ab\ncd" buffered and enough room, the feed is at 2 and taken is 3; "cd" stays for
        // the next reader.
        const size_t taken =
            feed ? static_cast<size_t>(static_cast<const char*>(feed) - from) + 1 : n;
        std::memcpy(line + length, from, taken);
        pos_ += taken;
        length += taken;
        if (feed) break;
    }
    if (size > 0) line[length] = 0;
    if (length == 0 && ended_) return -1;
    return static_cast<int>(length);
}

size_t ConnectionStream::takeBuffered(char* out, size_t length) {
    const size_t n = std::min(length, buffered());
    std::memcpy(out, buffer_.data() + pos_, n);
    pos_ += n;
    return n;
}

size_t ConnectionStream::read(char* out, size_t length) {
    size_t got = takeBuffered(out, length);
    while (got < length) {
        const size_t wanted = length - got;
        // With 100 of 10000 bytes buffered and a capacity of 4096, 9900 are asked for directly;
        // once fewer than 4096 are missing, refill() takes over and keeps any surplus.
        if (wanted >= buffer_.size()) {
            // Past the buffer: one copy less for the large pieces of uploads.
            const size_t n = readDirect(out + got, wanted);
            if (n == 0) break;
            got += n;
        } else {
            if (!refill()) break;
            got += takeBuffered(out + got, wanted);
        }
    }
    return got;
}

int64_t ConnectionStream::skip(int64_t length) {
    char scratch[16384];
    int64_t skipped = 0;
    while (skipped < length) {
        if (pos_ == end_) {
            // Only while a whole scratch block is still to be dropped, so that nothing after
            // length is lost; the rest goes through the buffer.
            if (length - skipped >= static_cast<int64_t>(sizeof scratch)) {
                const size_t n = readDirect(scratch, sizeof scratch);
                if (n == 0) break;
                skipped += static_cast<int64_t>(n);
                continue;
            }
            if (!refill()) break;
        }
        const size_t n = static_cast<size_t>(std::min<int64_t>(length - skipped, buffered()));
        pos_ += n;
        skipped += static_cast<int64_t>(n);
    }
    return skipped;
}

bool ConnectionStream::readableWithin(int ms) {
    if (pos_ < end_) return true;
    return transport_.waitReadable(ms) != 0;
}

bool ConnectionStream::readableBefore(Clock::time_point deadline) {
    if (pos_ < end_) return true;
    for (;;) {
        // Rounded up: 0.4 ms left waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // In waits of at most a minute, so that any limit fits a wait's milliseconds.
        const int wait = static_cast<int>(std::min<int64_t>(left.count(), 60000));
        // A 0 may only end one piece, so the loop checks the deadline again: 150 s are waited as
        // 60, 60 and 30.
        const int n = transport_.waitReadable(wait);
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return true;  // input, its end or an error
    }
}
