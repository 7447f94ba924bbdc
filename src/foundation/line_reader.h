// Lines of a child program's output, with backspace overwriting and a timeout.
#pragma once

#include <chrono>

// Reads lines from a descriptor it does not own (and never closes). Used by one
// thread at a time; holds no lock.
//
// A line ends at a line feed, a carriage return, a full input buffer or the end
// of the input. A line feed right after the line end is consumed with it, so CR LF
// and LF LF each count as one line end. A run of backspaces does not end the line:
// the line as it stands is returned, one character per backspace is taken off its
// end, and the next characters overwrite it, so a program that redraws a counter
// with backspaces delivers every state of the line. The assembled line holds at
// most kMaxLineLength characters; the excess of a longer line is dropped.
class LineReader {
  public:
    static constexpr int kBufferSize = 4096;
    static constexpr int kMaxLineLength = kBufferSize - 1;

    explicit LineReader(int fd);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, NUL-terminated, in the reader's own buffer (valid until the
    // next call), or null at the end of the input; a read error ends the input.
    // timeoutSec > 0: throws Exception "timeout" when the descriptor stays silent
    // for that long while more input is needed; the line assembled so far is kept
    // for the next call. timeoutSec 0 waits for ever. A wait also ends at
    // deadline, with the same "timeout".
    const char* readLine(int timeoutSec, std::chrono::steady_clock::time_point deadline =
                                             std::chrono::steady_clock::time_point::max());

    // True when the buffered input already holds a line end, an overwrite point or
    // a full buffer, so that readLine returns without reading.
    bool hasLine() const;

  private:
    int findStop();
    void refill(int timeoutSec, std::chrono::steady_clock::time_point deadline);
    void appendToLine(int length);
    void discard(int consumed);

    int outLen_ = 0;  // length of the line being assembled
    int count_ = 0;   // bytes waiting in inputBuffer_
    int scan_ = 0;    // inputBuffer_ has no stop byte before this position
    bool eof_ = false;
    int fd_;
    char inputBuffer_[kBufferSize];
    char line_[kBufferSize];
};
