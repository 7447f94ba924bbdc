/*
 * Lays WebSocket frames over the wire's byte stream. Input runs from readWire() through decode(),
 * which strips the frames in place and answers pings and closes, into the reader's buffer or, when
 * a wait met it first, into held_, which read() empties before it turns to the wire. Output is
 * queued in pending_ and sent by flush() as far as the wire takes it; later reads, writes and
 * waits carry the rest on. Once closeSent_ or writeFailed_ is set, write() fails with EPIPE.
 */
#include "foundation/websocket_transport.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kWaitPiece = 16384;

// The longest prefix of at most limit bytes that does not end inside a UTF-8
// sequence, when the bytes are UTF-8 at all; limit otherwise.
size_t framePiece(const char* bytes, size_t length, size_t limit) {
    if (length <= limit) return length;
    // bytes[cut] is the first byte left out, and it exists because length is above limit. While it
    // is a continuation byte the cut would split a character. With limit 10 and a three-byte
    // character at 8 to 10, cut goes from 10 to 8. Three steps back reach the lead of the longest
    // sequence.
    size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0; back++) {
        if ((static_cast<unsigned char>(bytes[cut]) & 0xC0) != 0x80) break;
        cut--;
    }
    // Never 0, so that a write always makes progress.
    return cut > 0 ? cut : limit;
}

}  // namespace

WebSocketTransport::WebSocketTransport(ConnectionStream& wire, uint64_t maxMessage)
    : wire_(wire), decoder_(maxMessage) {}

WebSocketTransport::~WebSocketTransport() {
    // This may still write to the wire and wait, so the stream must outlive this object.
    close(webSocketClose::kNormal);
}

ssize_t WebSocketTransport::readWire(char* buffer, size_t length) {
    // The buffered bytes came off the wire earlier and must be decoded first, or the frames would
    // be out of order.
    if (wire_.buffered() > 0) return static_cast<ssize_t>(wire_.takeBuffered(buffer, length));
    return wire_.transport().read(buffer, length);
}

size_t WebSocketTransport::decode(char* buffer, size_t length) {
    const size_t payload = decoder_.decode(buffer, length);
    // The pong is queued before a close from the same piece, since nothing may follow the close
    // frame.
    if (std::optional<std::string> ping = decoder_.takePing())
        queue(webSocketFrame::encode(webSocketFrame::kPong, *ping));
    if (decoder_.ended()) {
        inputEnded_ = true;
        close(decoder_.closeCode());
    } else {
        flush();
    }
    return payload;
}

ssize_t WebSocketTransport::read(void* buffer, size_t length) {
    char* out = static_cast<char*>(buffer);
    if (heldPos_ < held_.size()) {
        const size_t n = std::min(length, held_.size() - heldPos_);
        std::memcpy(out, held_.data() + heldPos_, n);
        heldPos_ += n;
        return static_cast<ssize_t>(n);
    }
    while (!inputEnded_ && length > 0) {
        if (pendingPos_ < pending_.size() && wire_.buffered() == 0) {
            // Frames still pending go out while the read waits.
            bool readable = false;
            // No time limit, as a read waits anyway. A wake-up for room alone has sent pending
            // bytes but brought no input, hence the next round.
            if (waitWire(true, -1, readable) < 0) return -1;
            if (!readable) continue;
        }
        const ssize_t n = readWire(out, length);
        if (n < 0) return -1;
        if (n == 0) {
            inputEnded_ = true;  // the client went without a close
            break;
        }
        const size_t payload = decode(out, static_cast<size_t>(n));
        // A piece may hold only control frames or part of a header. Returning its 0 would look
        // like the end of the input, so the loop reads on.
        if (payload > 0) return static_cast<ssize_t>(payload);
    }
    return 0;
}

ssize_t WebSocketTransport::write(const void* buffer, size_t length) {
    // Without this an empty write would send an empty frame.
    if (length == 0) return 0;
    flush();
    if (writeFailed_ || closeSent_ != 0) {
        errno = EPIPE;
        return -1;
    }
    // A new frame is refused while older bytes wait, so pending_ does not grow with each write.
    if (pendingPos_ < pending_.size()) {
        errno = EAGAIN;
        return -1;
    }
    const char* bytes = static_cast<const char*>(buffer);
    const size_t n = framePiece(bytes, length, kMaxFrame);
    const std::string_view payload(bytes, n);
    queue(webSocketFrame::encode(isUtf8(payload) ? webSocketFrame::kText : webSocketFrame::kBinary,
                                 payload));
    flush();
    // The whole piece counts as taken even if part of its frame is still in pending_; the caller
    // must not send it again. A count below length means that framePiece() cut it, and the rest
    // needs another write.
    return static_cast<ssize_t>(n);
}

int WebSocketTransport::waitReadable(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that rounds which meet only pings do not prolong the wait. It is not used
    // when timeoutMs is negative.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (heldPos_ < held_.size() || inputEnded_) return 1;
        if (wire_.buffered() == 0) {
            int left = -1;
            if (timeoutMs >= 0) {
                // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early.
                const auto ms =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                left = static_cast<int>(std::max<int64_t>(ms, 0));
            }
            bool readable = false;
            const int ready = waitWire(true, left, readable);
            if (ready <= 0) return ready;
            if (!readable) {
                if (left == 0) return 0;
                continue;
            }
        }
        // Input is there: decoded now, so that a ping or pong alone is not
        // taken for the client's input.
        held_.resize(kWaitPiece);
        heldPos_ = 0;
        const ssize_t n = readWire(held_.data(), held_.size());
        if (n <= 0) {
            held_.clear();
            // An interrupted read is no end: the caller gets EINTR and may wait again.
            if (n < 0 && errno == EINTR) return -1;
            inputEnded_ = true;
            return 1;
        }
        // decode() runs before the resize, which then cuts held_ down to the payload at its front.
        held_.resize(decode(held_.data(), static_cast<size_t>(n)));
        if (!held_.empty() || inputEnded_) return 1;
        if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
    }
}

int WebSocketTransport::waitWritable(int timeoutMs) {
    flush();
    // After a failure the answer is also 1, so that the caller goes on to write() and gets the
    // error there.
    if (pendingPos_ >= pending_.size() || writeFailed_) return 1;
    bool readable = false;
    return waitWire(false, timeoutMs, readable);
}

void WebSocketTransport::close(uint16_t code) {
    if (closeSent_ != 0) return;
    // Set before anything is sent: it makes a second call, such as the destructor's, return at
    // once.
    closeSent_ = code;
    if (writeFailed_) return;
    queue(webSocketFrame::close(code));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    flush();
    while (pendingPos_ < pending_.size() && !writeFailed_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        bool readable = false;
        // waitWire() itself flushes when there is room; a signal only leads to another round with
        // the time that is left.
        if (waitWire(false, static_cast<int>(left), readable) < 0 && errno != EINTR) break;
    }
}

void WebSocketTransport::queue(std::string frame) {
    if (writeFailed_) return;
    if (pendingPos_ >= pending_.size()) {
        pending_ = std::move(frame);
        pendingPos_ = 0;
    } else {
        // Behind the rest of a frame already partly sent: bytes put between would break the
        // framing.
        pending_.append(frame);
    }
}

void WebSocketTransport::flush() {
    while (pendingPos_ < pending_.size() && !writeFailed_) {
        const ssize_t n = wire_.transport().write(pending_.data() + pendingPos_,
                                                  pending_.size() - pendingPos_);
        if (n > 0) {
            pendingPos_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            writeFailed_ = true;  // the peer is gone: nothing more goes out
        }
    }
    if (pendingPos_ >= pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
    }
}

int WebSocketTransport::waitWire(bool forInput, int timeoutMs, bool& readable) {
    Transport& wire = wire_.transport();
    readable = false;
    const bool sending = pendingPos_ < pending_.size() && !writeFailed_;
    if (!sending) {
        if (!forInput) return 1;
        const int ready = wire.waitReadable(timeoutMs);
        readable = ready > 0;
        return ready;
    }
    // Positive here means that there was room, not that pending_ is empty; a large frame may take
    // several waits.
    if (!forInput) {
        const int ready = wire.waitWritable(timeoutMs);
        if (ready > 0) flush();
        return ready;
    }
    // Input the wire's transport holds already (decrypted, say) is there
    // at once; otherwise the descriptor is watched both ways, and the
    // pending frames go on whenever there is room.
    if (wire.waitReadable(0) > 0) {
        readable = true;
        // Flushed here too, or steady input would keep the pending frames from leaving.
        flush();
        return 1;
    }
    pollfd entry{fd(), POLLIN | POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) {
        if ((entry.revents & POLLOUT) != 0) flush();
        // Any event besides room counts, POLLHUP and POLLERR included, so that the next read meets
        // the end or the error instead of the wait repeating.
        readable = (entry.revents & ~POLLOUT) != 0;
    }
    return ready;
}
