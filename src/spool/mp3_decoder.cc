#include "spool/mp3_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/connection_stream.h"
#include "foundation/exception.h"
#include "foundation/log.h"

namespace {

void putLittleEndian(unsigned char* p, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

Mp3Decoder::Mp3Decoder(const char* mpg123Path, int idleLimitMs)
    : mpg123_(mpg123Path),
      idleLimit_(idleLimitMs),
      lastMoved_(Clock::now()),
      paceStart_(lastMoved_),
      pace_(kMaxPace),
      inBuf_(new char[kInputSize]),
      outBuf_(new char[kBlockSize]()) {
    mpg123_.addArg("-q");
    mpg123_.addArg("-r 44100");  // option and value as one argument, as mpg123 accepts it
    mpg123_.addArg("-s");
    mpg123_.addArg("--stereo");
    mpg123_.addArg("-");
    mpg123_.logArgs();
    mpg123_.setOutPipeSize(kPipeSize);
    mpg123_.start(nullptr, true);
    ::fcntl(mpg123_.getInFd(), F_SETPIPE_SZ, kPipeSize);
    outPipeSize_ = std::max(::fcntl(mpg123_.getOutFd(), F_GETPIPE_SZ), 4096);
    // A pipe the system did not enlarge holds too little to sleep on.
    pacing_ = outPipeSize_ >= kPipeSize / 4;
    // Both pipes are used without blocking from here on.
    for (const int fd : {mpg123_.getOutFd(), mpg123_.getInFd()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int own[2];
    if (::pipe2(own, O_CLOEXEC | O_NONBLOCK) == 0) {
        decodedRead_ = Descriptor(own[0]);
        decodedWrite_ = Descriptor(own[1]);
        ::fcntl(own[0], F_SETPIPE_SZ, kPipeSize);
    }
}

Mp3Decoder::~Mp3Decoder() {
    mpg123_.closeStdin();
    mpg123_.terminate();
}

std::array<unsigned char, Mp3Decoder::kHeaderSize> Mp3Decoder::wavHeader(int64_t dataBytes) {
    const uint32_t data =
        static_cast<uint32_t>(std::clamp<int64_t>(dataBytes, 0, int64_t{UINT32_MAX} - 36));
    std::array<unsigned char, kHeaderSize> h{};
    unsigned char* p = h.data();
    std::memcpy(p, "RIFF", 4);
    putLittleEndian(p + 4, data + 36, 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    putLittleEndian(p + 16, 16, 4);      // size of the format chunk
    putLittleEndian(p + 20, 1, 2);       // PCM
    putLittleEndian(p + 22, 2, 2);       // channels
    putLittleEndian(p + 24, 44100, 4);   // samples per second
    putLittleEndian(p + 28, 176400, 4);  // bytes per second
    putLittleEndian(p + 32, 4, 2);       // block align
    putLittleEndian(p + 34, 16, 2);      // bits per sample
    std::memcpy(p + 36, "data", 4);
    putLittleEndian(p + 40, data, 4);
    return h;
}

int Mp3Decoder::nextBlock(const char*& out) {
    for (;;) {
        const bool fed = feed();
        if (phase_ != kOutputEnded && outFill_ < kBlockSize) readDecoded();
        if (phase_ == kOutputEnded) {
            // Ended before it had all the MP3 data: mpg123 gave up on them.
            if (inputLeft_ > 0 || inPos_ < inFill_ || inPipe() > 0 || killed_) failConversion();
            out = outBuf_.get();
            const int n = outFill_;
            outFill_ = 0;
            return n;
        }
        if (outFill_ == kBlockSize) {
            outFill_ = 0;
            out = outBuf_.get();
            return kBlockSize;
        }
        // The output pipe is empty now.
        if (inputLeft_ <= 0 && inPos_ >= inFill_) {
            // The part is consumed once mpg123 has taken it all (or refused it).
            if (phase_ == kFeeding && inPipe() == 0) return 0;
            if (phase_ == kInputComplete) {
                mpg123_.closeStdin();
                phase_ = kInputClosed;
                continue;
            }
        }
        waitForMpg123(fed);
    }
}

// Keeps mpg123's input pipe full, so that it never waits for data while the
// decoded blocks are being stored: mpg123 decodes and the track is written
// at the same time.
bool Mp3Decoder::feed() {
    bool fed = false;
    while (!stdinBroken_ && phase_ < kInputClosed) {
        if (inPos_ >= inFill_) {
            if (inputLeft_ <= 0) break;
            refill();
        }
        const ssize_t n = ::write(mpg123_.getInFd(), inBuf_.get() + inPos_,
                                  static_cast<size_t>(inFill_ - inPos_));
        if (n > 0) {
            inPos_ += static_cast<int>(n);
            fed = true;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // mpg123 closed its input (it gave up on the data or ended).
            stdinBroken_ = true;
            mpg123_.closeStdin();
        }
        break;
    }
    if (fed) lastMoved_ = Clock::now();
    return fed;
}

void Mp3Decoder::waitForMpg123(bool fed) {
    const auto now = Clock::now();
    // Decoded data came since the pipe was last found empty, or input has
    // just gone in: sleep until more have gathered. Otherwise wait for what
    // mpg123 does next.
    const bool flowing = paceBytes_ > 0;
    const bool paced = pacing_ && (flowing || fed);
    if (flowing) adjustPace(now);
    paceStart_ = now;
    paceBytes_ = 0;
    // Waiting for mpg123 to read what its input pipe holds: that shows only
    // in the pipe's fill, which gives no event, so look again after a pause.
    const bool intake = phase_ == kFeeding && inputLeft_ <= 0 && inPos_ >= inFill_;
    if (intake) {
        const int fill = inPipe();
        if (fill != lastInPipe_) lastMoved_ = now;
        lastInPipe_ = fill;
    }
    if (now - lastMoved_ >= idleLimit_) {
        if (killed_) {
            // Killed, yet its output stays open (held by a child of its own).
            phase_ = kOutputEnded;
            return;
        }
        // Neither taking input nor giving output: the upload cannot go on.
        Log::log(3, "Mp3Decoder: mpg123 does not answer, killed");
        ::kill(mpg123_.getPid(), SIGKILL);
        killed_ = true;
        lastMoved_ = now;
        return;  // its output ends with it
    }
    const bool sending = !stdinBroken_ && phase_ < kInputClosed && inPos_ < inFill_;
    pollfd fds[3] = {{paced ? -1 : mpg123_.getOutFd(), POLLIN, 0},
                     {paced || !sending ? -1 : mpg123_.getInFd(), POLLOUT, 0},
                     {errorEnded_ ? -1 : mpg123_.getErrFd(), POLLIN, 0}};
    const auto idleLeft =
        std::chrono::duration_cast<std::chrono::microseconds>(lastMoved_ + idleLimit_ - now);
    const auto timeout = paced || intake ? std::min(pace_, idleLeft) : idleLeft;
    const timespec wait{static_cast<time_t>(timeout.count() / 1000000),
                        static_cast<long>(timeout.count() % 1000000 * 1000)};
    if (::ppoll(fds, 3, &wait, nullptr) > 0 && fds[2].revents != 0) readMessages();
}

void Mp3Decoder::adjustPace(Clock::time_point now) {
    // The time mpg123 takes to fill a quarter of its output pipe at the rate
    // just seen: a round that wakes late still finds room left in the pipe.
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(now - paceStart_).count();
    const int64_t quarter = elapsed * (outPipeSize_ / 4) / paceBytes_;
    pace_ =
        std::chrono::microseconds(std::clamp<int64_t>(quarter, kMinPace.count(), kMaxPace.count()));
}

int Mp3Decoder::inPipe() const {
    int bytes = 0;
    if (mpg123_.getInFd() < 0 || ::ioctl(mpg123_.getInFd(), FIONREAD, &bytes) != 0) return 0;
    return bytes;
}

void Mp3Decoder::readDecoded() {
    while (outFill_ < kBlockSize) {
        const bool own = decodedRead_.valid();
        const int wanted = std::min(kBlockSize - outFill_, kReadSize);
        const ssize_t n = ::read(own ? decodedRead_.get() : mpg123_.getOutFd(),
                                 outBuf_.get() + outFill_, static_cast<size_t>(wanted));
        if (n > 0) {
            outFill_ += static_cast<int>(n);
            pcmBytes_ += n;
            paceBytes_ += n;
            lastMoved_ = Clock::now();
            if (n == wanted) continue;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            phase_ = kOutputEnded;
            return;
        }
        // All that was there is taken.
        if (!own || !takeDecoded()) return;
    }
}

bool Mp3Decoder::takeDecoded() {
    const ssize_t n = ::splice(mpg123_.getOutFd(), nullptr, decodedWrite_.get(), nullptr,
                               static_cast<size_t>(kPipeSize), SPLICE_F_NONBLOCK);
    if (n > 0 || (n < 0 && errno == EINTR)) return true;
    if (n == 0) {
        phase_ = kOutputEnded;
    } else if (errno == EINVAL) {
        // No splice between these pipes; the own one is empty, so mpg123's
        // pipe can be read directly without changing the order.
        decodedRead_.close();
        decodedWrite_.close();
        return true;
    } else if (errno != EAGAIN) {
        phase_ = kOutputEnded;
    }
    return false;
}

// Logs mpg123's messages line by line; a line too long for the buffer is
// logged in pieces.
void Mp3Decoder::readMessages() {
    const ssize_t n = ::read(mpg123_.getErrFd(), message_ + messageFill_,
                             sizeof message_ - 1 - static_cast<size_t>(messageFill_));
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) errorEnded_ = true;
        return;
    }
    messageFill_ += static_cast<int>(n);
    int start = 0;
    for (int i = 0; i < messageFill_; i++) {
        if (message_[i] != '\n' && message_[i] != '\r') continue;
        message_[i] = 0;
        if (i > start) Log::info("mpg123: %s", message_ + start);
        start = i + 1;
    }
    if (start == 0 && messageFill_ == static_cast<int>(sizeof message_) - 1) {
        message_[messageFill_] = 0;
        Log::info("mpg123: %s", message_);
        start = messageFill_;
    }
    messageFill_ -= start;
    std::memmove(message_, message_ + start, static_cast<size_t>(messageFill_));
}

void Mp3Decoder::refill() {
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(inputLeft_, kInputSize));
    const size_t got = input_ ? input_->read(inBuf_.get(), wanted) : 0;
    if (got == 0) {
        inputLeft_ = 0;
        throw Exception("unexpected end of inStream");
    }
    inFill_ = static_cast<int>(got);
    inPos_ = 0;
    inputLeft_ -= static_cast<int64_t>(got);
}

void Mp3Decoder::failConversion() {
    Log::log(3, "Mp3Decoder: mpg123 ended before the end of its input");
    if (input_) input_->skip(inputLeft_);
    inputLeft_ = 0;
    inPos_ = inFill_ = 0;
    killed_ = false;
    // What mpg123 left in its input pipe is dropped with the pipe; the
    // decoded rest can still be taken.
    stdinBroken_ = true;
    mpg123_.closeStdin();
    throw Exception("error_converting_MP3_to_WAV");
}
