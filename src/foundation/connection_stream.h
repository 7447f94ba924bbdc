// The buffered input of one connection, over its transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/transport.h"

// One ConnectionStream reads one connection for everything that reads it:
// the request parser of the page server, the command loop of the recording
// protocol and the uploads. Whoever takes the connection over takes the
// stream with it, and so every byte it has buffered. Reads the transport in
// blocks of up to its capacity; larger reads of exact sizes go past the
// buffer. The end of the input (or a read error) is final. Used by one
// thread at a time; does not own the transport.
class ConnectionStream {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kCapacity = 4096;
    // readLine: the deadline passed before the line was complete.
    static constexpr int kTimedOut = -2;

    explicit ConnectionStream(Transport& transport, size_t capacity = kCapacity);
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    Transport& transport() const { return transport_; }

    // The next byte as 0 to 255, or -1 at the end of the input; peek() leaves
    // it in the stream.
    int read();
    int peek();

    // Reads the bytes up to and including the next line feed, at most size - 1
    // of them, into line and ends them with a NUL. Returns their count; -1 at
    // the end of the input when nothing was read; kTimedOut when a deadline is
    // given and passes while the line needs more input (the bytes read so far
    // are lost). A line cut by the end of the input is returned as it is.
    int readLine(char* line, int size, std::optional<Clock::time_point> deadline = std::nullopt);

    // The bytes that can be taken without reading the transport.
    size_t buffered() const { return end_ - pos_; }
    // Takes up to length buffered bytes; never reads.
    size_t takeBuffered(char* out, size_t length);
    // Takes length bytes, the buffered ones first: fewer only at the end of
    // the input. Returns the count.
    size_t read(char* out, size_t length);
    // Drops length bytes likewise; returns how many were dropped.
    int64_t skip(int64_t length);

    // True when a byte is buffered, at once; otherwise after one wait of at
    // most ms milliseconds: true when the transport became readable (also at
    // its end) or the wait failed, false when the time ran out.
    bool readableWithin(int ms);
    // The same with waits resumed after a signal until the deadline.
    bool readableBefore(Clock::time_point deadline);

    // The descriptor from which the following bytes may be moved without
    // the stream (splice): the transport's raw descriptor while nothing is
    // buffered, -1 otherwise and for a transport that changes its bytes.
    int spliceFd() const { return buffered() == 0 && !ended_ ? transport_.rawFd() : -1; }

  private:
    // One read of the transport into the empty buffer; false at the end.
    bool refill();
    // One read of the transport into out, past the buffer; the count, 0 at
    // the end.
    size_t readDirect(char* out, size_t length);

    Transport& transport_;
    std::vector<char> buffer_;
    size_t pos_ = 0;  // buffer_[pos_, end_) is not taken yet
    size_t end_ = 0;
    bool ended_ = false;
};
