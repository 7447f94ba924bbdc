// A connection that speaks WebSocket frames after its HTTP handshake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/connection_stream.h"
#include "foundation/transport.h"
#include "foundation/websocket_frames.h"

// Presents the payload of the client's data frames, text and binary alike
// and in order, as the connection's bytes, and sends what is written as
// frames of the server: a text frame when the bytes are UTF-8, a binary frame
// otherwise, so that no byte is changed and no browser drops the connection
// over a name in another encoding. Pings are answered and a close is
// answered and ends the input, whatever the wait or read that meets them, so
// neither counts as client input. A fault of the client's frames ends the
// input after a close frame with its code. Reads the frames from the
// socket's own stream (whose buffered bytes, left over from the handshake,
// come first) and writes through its transport. A frame that does not fit at
// once is kept and sent on by every later call (waits included) before any
// new one. Used by the connection's thread; owns neither the stream nor the
// descriptor.
class WebSocketTransport final : public Transport {
  public:
    // The largest message a client may send (all its fragments together).
    static constexpr uint64_t kMaxMessage = uint64_t{16} << 20;
    // The largest frame written at once.
    static constexpr size_t kMaxFrame = size_t{1} << 20;
    // How long the close frame may take to leave at the end.
    static constexpr int kCloseWaitMs = 2000;

    explicit WebSocketTransport(ConnectionStream& wire, uint64_t maxMessage = kMaxMessage);
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;
    // close(1000) unless a close was sent already.
    ~WebSocketTransport() override;

    ssize_t read(void* buffer, size_t length) override;
    ssize_t write(const void* buffer, size_t length) override;
    int waitReadable(int timeoutMs) override;
    int waitWritable(int timeoutMs) override;
    int fd() const override { return wire_.transport().fd(); }
    // The bytes are framed: never spliced.
    int rawFd() const override { return -1; }

    // Sends a close frame with code once (after what is pending) and waits at
    // most kCloseWaitMs for it to leave. Later writes fail.
    void close(uint16_t code);
    // The code of the close frame sent, 0 before.
    uint16_t closeSent() const { return closeSent_; }

  private:
    // One read of the wire: its buffered bytes, else one read of its
    // transport (which waits); the count, 0 at its end, -1 on an error.
    ssize_t readWire(char* buffer, size_t length);
    // Decodes buffer[0, length) in place and answers the control frames it
    // held; returns the payload count.
    size_t decode(char* buffer, size_t length);
    // Queues a frame behind the pending ones.
    void queue(std::string frame);
    // Sends what the wire takes now of the pending frames.
    void flush();
    // One wait of at most timeoutMs through the wire's transport: for input
    // (forInput; readable tells whether it came) or for room, while frames
    // are pending also for room, and the pending frames are sent on when
    // there is some. The wait's result.
    int waitWire(bool forInput, int timeoutMs, bool& readable);

    ConnectionStream& wire_;
    WebSocketDecoder decoder_;
    std::vector<char> held_;  // payload decoded by a wait, not read yet
    size_t heldPos_ = 0;
    std::string pending_;  // frames not sent yet, from pendingPos_ on
    size_t pendingPos_ = 0;
    bool inputEnded_ = false;
    bool writeFailed_ = false;
    uint16_t closeSent_ = 0;
};
