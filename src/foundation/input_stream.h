// Buffered byte input with mark and reset over a descriptor it does not own.
#pragma once

#include <cstdint>
#include <vector>

// Reads the descriptor in blocks of up to the buffer's free space and hands
// the bytes out one by one. A mark lets a reader peek ahead and give bytes
// back. Used by one thread at a time; never closes the descriptor.
class InputStream {
  public:
    InputStream(int fd, int32_t capacity);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // The next byte as 0 to 255, or -1 at the end of the input or after a read
    // error. Refills the buffer with one read when it is exhausted; bytes from
    // a mark that is still within its limit are kept for reset().
    int read();
    // Remembers the current position; at least readLimit further bytes can
    // later be given back with reset(). Grows the buffer to readLimit + 1024
    // bytes when it is smaller, keeping its contents.
    void mark(int32_t readLimit);
    // Returns to the mark and gives the number of bytes given back; 0 when
    // there is no mark. When more than the mark's limit was read since, the
    // mark is dropped and nothing moves, but the distance is still returned.
    int32_t reset();
    // True at once when a byte is buffered; otherwise after one wait of at most
    // ms milliseconds (not resumed when interrupted): true when the descriptor
    // became readable or the wait failed, false when the time ran out.
    bool available(int ms);
    // True when a byte is buffered (read() then needs no read of the descriptor).
    bool buffered() const { return pos_ < count_; }

    int getFd() const { return fd_; }
    int32_t capacity() const { return static_cast<int32_t>(buffer_.size()); }

  private:
    // Empties the buffer or keeps the marked bytes at its front, then reads.
    bool refill();

    int fd_;
    std::vector<unsigned char> buffer_;  // its size is the capacity
    int32_t count_ = 0;                  // bytes valid in buffer_
    int32_t pos_ = 0;                    // next byte to hand out
    int32_t markPos_ = -1;               // -1: no mark
    int32_t markLimit_ = 0;
};
