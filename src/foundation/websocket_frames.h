// The frames of a WebSocket connection (RFC 6455) as the server side sees
// them: a decoder of the client's masked frames and the encoding of the
// server's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The close codes this server sends.
namespace webSocketClose {
inline constexpr uint16_t kNormal = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kInvalidData = 1007;  // a text message that is not UTF-8
inline constexpr uint16_t kTooBig = 1009;
}  // namespace webSocketClose

// Checks UTF-8 byte by byte, across any number of pieces: no overlong forms,
// no surrogates, nothing above U+10FFFF.
class Utf8Check {
  public:
    void add(unsigned char c);
    // Every byte so far was valid UTF-8.
    bool valid() const { return valid_; }
    // Valid, and no character is cut off at the end.
    bool complete() const { return valid_ && need_ == 0; }

  private:
    int need_ = 0;  // continuation bytes still to come
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
    bool valid_ = true;
};

// True when the bytes are UTF-8 with no character cut off.
bool isUtf8(std::string_view bytes);

// Decodes the byte stream a client sends, in pieces of any size, in place:
// the payload of the data frames (text and binary alike, in order) is
// unmasked and moved to the front of each piece. Control frames are taken
// apart from it: a ping leaves its payload for the answer, a close ends the
// stream. The first fault (an unmasked frame, reserved bits or opcodes, a
// fragment out of order, a control frame that is too long or fragmented, a
// message over the limit, a text message that is not UTF-8, a malformed
// close) ends the stream too; closeCode() then tells the code to close with.
// Once ended, further input is ignored. Used by one thread.
class WebSocketDecoder {
  public:
    explicit WebSocketDecoder(uint64_t maxMessage) : maxMessage_(maxMessage) {}

    // Decodes data[0, length); returns the count of payload bytes now at
    // data[0, count).
    size_t decode(char* data, size_t length);

    // The client closed, or a fault ended the stream.
    bool ended() const { return closeCode_ != 0; }
    // The code the server's close frame carries: the client's own code when
    // it closed (1000 when it gave none), the fault's code otherwise; 0 while
    // the stream goes on.
    uint16_t closeCode() const { return closeCode_; }
    // True when the stream ended with the client's close frame.
    bool closedByClient() const { return closedByClient_; }
    // The payload of the last ping not answered yet, once.
    std::optional<std::string> takePing();

  private:
    enum class State { header, payload };
    void fail(uint16_t code) { closeCode_ = code; }
    // The header is complete: checks it and sets up the payload.
    void startFrame();
    // The payload of the frame is complete.
    void finishFrame();
    // A control frame's payload is complete.
    void finishControl();

    const uint64_t maxMessage_;
    State state_ = State::header;
    unsigned char header_[14] = {};
    size_t headerHave_ = 0;
    size_t headerNeed_ = 2;
    // The frame being read.
    unsigned opcode_ = 0;
    bool fin_ = false;
    unsigned char mask_[4] = {};
    uint64_t remaining_ = 0;
    uint64_t maskPhase_ = 0;
    std::string control_;  // a control frame's payload
    // The message being read (its data frames).
    bool inMessage_ = false;
    bool textMessage_ = false;
    uint64_t messageSize_ = 0;
    Utf8Check utf8_;
    std::optional<std::string> ping_;
    uint16_t closeCode_ = 0;
    bool closedByClient_ = false;
};

namespace webSocketFrame {
inline constexpr unsigned kContinuation = 0;
inline constexpr unsigned kText = 1;
inline constexpr unsigned kBinary = 2;
inline constexpr unsigned kClose = 8;
inline constexpr unsigned kPing = 9;
inline constexpr unsigned kPong = 10;

// One unmasked, final frame of the server: its header and payload.
std::string encode(unsigned opcode, std::string_view payload);
// A close frame with its code.
std::string close(uint16_t code);
}  // namespace webSocketFrame
