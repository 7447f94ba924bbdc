// The decoder of MP3 uploads: mpg123 as a child process that turns the MP3
// bytes of an upload into 16-bit stereo samples at 44100 Hz, ready to be
// stored as the data of a WAV track.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/descriptor.h"
#include "foundation/process.h"

class ConnectionStream;

// An Mp3Decoder belongs to one Session and so to one connection thread; it
// holds no lock. It never blocks on mpg123: data move each way with
// non-blocking reads and writes, so that neither a full output pipe nor a
// full input pipe can stall the other direction. It blocks on the input
// stream (the upload) and, for at most the idle limit, on a silent mpg123;
// mpg123's messages (standard error) are read and logged.
//
// The pump works in rounds: keep mpg123's input pipe full, take what its
// output pipe holds. While decoded data flow, the pump sleeps between rounds
// for about the time mpg123 needs to fill a quarter of its output pipe,
// instead of waiting on the pipe: mpg123 writes its samples 4 KB at a time,
// and a reader that waits on the pipe is woken for each write, which slows
// mpg123 by about a third. When nothing moved in a round, the pump waits
// for mpg123's next event instead. The decoded data pass through a pipe of
// the decoder's own, into which splice(2) moves the pages of mpg123's pipe:
// mpg123's pipe is then locked only for a moment, where reading it directly
// held its lock for each read while mpg123 waited to write.
//
// Phases move only forward: feeding (any number of upload parts), input
// complete (finishInput), mpg123's input closed (all MP3 data handed over),
// output ended (mpg123 closed its output).
class Mp3Decoder {
  public:
    static constexpr int kBlockSize = 64 * 1024;  // decoded bytes per block (the last one less)
    static constexpr int kReadSize = 16 * 1024;   // decoded bytes taken from the pipe at a time
    static constexpr int kInputSize = 64 * 1024;  // MP3 bytes read from the upload at a time
    static constexpr int kPipeSize = 1 << 20;     // each pipe's capacity, when the system allows
    static constexpr int kHeaderSize = 44;        // the canonical WAV header
    static constexpr int kIdleLimitMs = 60000;    // a silent mpg123 is killed after this
    // Bounds of the pause between rounds while decoded data flow.
    static constexpr std::chrono::microseconds kMinPace{100};
    static constexpr std::chrono::microseconds kMaxPace{1000};

    // Starts mpg123Path with "-q" "-r 44100" "-s" "--stereo" "-", its standard
    // error apart. idleLimitMs: how long mpg123 may neither take input nor
    // give output before it is killed (the upload then fails). Throws the
    // start errors of Process; a program that cannot be run shows as a
    // decoder that ends at once.
    explicit Mp3Decoder(const char* mpg123Path, int idleLimitMs = kIdleLimitMs);
    // Sends mpg123 SIGTERM and reaps it.
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // The stream the next MP3 bytes come from (not owned).
    void setInput(ConnectionStream* input) { input_ = input; }
    // n more bytes of the input stream are MP3 data (the size of an upload part).
    void addInput(int64_t n) { inputLeft_ += n; }
    // No more MP3 data will come: the next blocks run mpg123 to its end.
    void finishInput() {
        if (phase_ < kInputComplete) phase_ = kInputComplete;
    }

    // Pumps data until a block of decoded data is ready and returns its length
    // with out pointing to it; blocks are kBlockSize bytes long except the
    // last, and the first block of a track begins with kHeaderSize bytes of
    // room for the WAV header. Returns 0 when the upload part is consumed
    // (while feeding, once mpg123 has read all it was given; bytes that it
    // has not taken yet wait for the next part) or, after finishInput, when
    // mpg123's output has ended and every block has been taken. Throws
    // "error_converting_MP3_to_WAV" when mpg123 ends its output (or is killed
    // as idle) while MP3 data are still to be given to it: the rest of the
    // upload part is skipped first, so the input stream stays in step. Throws
    // "unexpected end of inStream" when the input ends before the announced
    // bytes.
    int nextBlock(const char*& out);

    // Decoded bytes received from mpg123 so far.
    int64_t pcmBytes() const { return pcmBytes_; }

    // The 44-byte header of a WAV file holding dataBytes bytes of 16-bit
    // stereo samples at 44100 Hz (sizes beyond 32 bits are cut to the most
    // a WAV header can say).
    static std::array<unsigned char, kHeaderSize> wavHeader(int64_t dataBytes);

  private:
    using Clock = std::chrono::steady_clock;
    enum Phase { kFeeding, kInputComplete, kInputClosed, kOutputEnded };

    // Waits before the next round: paced while data flow or input has just
    // gone in (fed), for mpg123's next event otherwise; kills mpg123 when
    // nothing has moved within the idle limit.
    void waitForMpg123(bool fed);
    // Bytes in mpg123's input pipe that it has not read yet.
    int inPipe() const;
    // Reads what the output pipe holds into the block, up to its room.
    void readDecoded();
    // Moves what mpg123's output pipe holds into the decoder's own pipe;
    // true when the block can be read on (something moved, or the own pipe
    // is given up and mpg123's pipe is read directly from now on).
    bool takeDecoded();
    void readMessages();
    // Moves upload bytes into mpg123's input pipe until it is full or the
    // upload part is consumed; true when any byte went in.
    bool feed();
    void refill();
    // The end of a failed upload part: skips the rest and throws.
    [[noreturn]] void failConversion();
    // The pause between rounds for mpg123's output rate.
    void adjustPace(Clock::time_point now);

    Process mpg123_;
    const std::chrono::milliseconds idleLimit_;
    ConnectionStream* input_ = nullptr;  // not owned
    int64_t inputLeft_ = 0;              // MP3 bytes still to be taken from input_
    int inPos_ = 0;                      // inBuf_[inPos_, inFill_) is still to go to mpg123
    int inFill_ = 0;
    int outFill_ = kHeaderSize;
    int64_t pcmBytes_ = 0;
    Phase phase_ = kFeeding;
    bool stdinBroken_ = false;        // mpg123 closed its input; nothing more can be sent
    bool killed_ = false;             // mpg123 was killed as idle
    bool errorEnded_ = false;         // mpg123's standard error has ended
    int outPipeSize_ = 0;             // the output pipe's real capacity
    bool pacing_ = false;             // rounds are paced while data flow
    int lastInPipe_ = 0;              // the input pipe's fill when last looked at
    Clock::time_point lastMoved_;     // when mpg123 last took input or gave output
    Clock::time_point paceStart_;     // when the output pipe was last found empty
    int64_t paceBytes_ = 0;           // decoded bytes taken since then
    std::chrono::microseconds pace_;  // the pause between rounds while data flow
    // The decoder's own pipe, between mpg123's output pipe and the block
    // (both ends invalid when none could be had).
    Descriptor decodedRead_;
    Descriptor decodedWrite_;
    int messageFill_ = 0;
    std::unique_ptr<char[]> inBuf_;   // kInputSize bytes
    std::unique_ptr<char[]> outBuf_;  // kBlockSize bytes
    char message_[256];               // mpg123's standard error, up to its next line end
};
