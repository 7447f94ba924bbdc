/*
 * Turns the masked bytes a client sends into plain payload and builds the server's own frames.
 * decode() is a state machine that can stop at any byte: it collects a header, startFrame() checks
 * it and sets up the mask and the count, the payload is unmasked in place, and finishFrame()
 * returns to the header state or passes a control frame to finishControl(). Faults and the
 * client's close alike end in fail(), whose nonzero code stops the loop for good. The state of a
 * message outlives its frames, so control frames may stand between its fragments.
 */
#include "foundation/websocket_frames.h"

#include <algorithm>
#include <cstring>

// need_ counts the continuation bytes still due, and low_ and high_ bound the next one. A lead
// byte may narrow the bounds for the byte right after it; that byte then sets them back to 80..BF.
// So E0 9F fails, while E0 A0 80 passes.
void Utf8Check::add(unsigned char c) {
    if (!valid_) return;
    if (need_ > 0) {
        if (c < low_ || c > high_) valid_ = false;
        low_ = 0x80;
        high_ = 0xBF;
        need_--;
        return;
    }
    if (c < 0x80) return;
    // The first continuation byte's range excludes overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
    } else if (c == 0xE0) {
        need_ = 2;
        low_ = 0xA0;
    } else if (c == 0xED) {
        need_ = 2;
        high_ = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
        need_ = 2;
    } else if (c == 0xF0) {
        need_ = 3;
        low_ = 0x90;
    } else if (c == 0xF4) {
        need_ = 3;
        high_ = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need_ = 3;
    } else {
        // A continuation byte with no lead (80 to BF), C0 and C1, which could only start overlong
        // forms, and F5 upwards, which would pass U+10FFFF.
        valid_ = false;
    }
}

bool isUtf8(std::string_view bytes) {
    Utf8Check check;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) continue;
        check.add(static_cast<unsigned char>(c));
        if (!check.valid()) return false;
    }
    return check.complete();
}

namespace {

// Leaves out 1004 to 1006 and 1015, which the protocol does not let a close frame carry.
bool validCloseCode(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

std::optional<std::string> WebSocketDecoder::takePing() {
    std::optional<std::string> ping = std::move(ping_);
    // A moved-from optional still counts as holding a value; without the reset the next call would
    // hand out a ping again.
    ping_.reset();
    return ping;
}

size_t WebSocketDecoder::decode(char* data, size_t length) {
    size_t in = 0;
    size_t out = 0;
    while (in < length && !ended()) {
        if (state_ == State::header) {
            while (in < length && headerHave_ < headerNeed_) {
                header_[headerHave_++] = static_cast<unsigned char>(data[in++]);
                if (headerHave_ != 2) continue;
                // A client's frame is always masked: without the mask the
                // rest of the header would not even have its length.
                if ((header_[1] & 0x80) == 0) {
                    fail(webSocketClose::kProtocolError);
                    return out;
                }
                const unsigned length7 = header_[1] & 0x7F;
                // Two fixed bytes, the extended length and four bytes of mask: a length of 5 makes
                // a header of 6 bytes, the mark 126 one of 8 and the mark 127 one of 14, which is
                // all that header_ holds.
                headerNeed_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
            }
            // The piece ended inside the header; header_ and headerHave_ keep what came for the
            // next call.
            if (headerHave_ < headerNeed_) break;
            startFrame();
            continue;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, length - in));
        const char* from = data + in;
        if (opcode_ >= 8) {
            // A control payload may also come in several pieces, so it is gathered in control_;
            // out stays where it is, and the data around it closes up.
            for (size_t i = 0; i < n; i++)
                control_ += static_cast<char>(from[i] ^ mask_[(maskPhase_ + i) & 3]);
        } else {
            // Unmasked a word at a time; the output never overtakes the input
            // (the headers taken out stand between them), and every word is
            // read before it is written.
            char* to = data + out;
            unsigned char phased[8];
            // The mask is turned to where the last piece of this frame stopped: with maskPhase_ 5
            // the first byte here takes mask_[1]. Eight bytes hold the four-byte mask twice, so
            // the same word fits every step.
            for (size_t k = 0; k < 8; k++) phased[k] = mask_[(maskPhase_ + k) & 3];
            uint64_t mask;
            std::memcpy(&mask, phased, 8);
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                uint64_t word;
                std::memcpy(&word, from + i, 8);
                word ^= mask;
                std::memcpy(to + i, &word, 8);
            }
            for (; i < n; i++) to[i] = static_cast<char>(from[i] ^ phased[i & 7]);
            if (textMessage_) {
                // The bytes before the first one that is not UTF-8 are payload,
                // however the input was cut into pieces.
                for (size_t j = 0; j < n; j++) {
                    utf8_.add(static_cast<unsigned char>(to[j]));
                    if (!utf8_.valid()) {
                        fail(webSocketClose::kInvalidData);
                        return out + j;
                    }
                }
            }
            out += n;
        }
        in += n;
        remaining_ -= n;
        maskPhase_ += n;
        if (remaining_ == 0) finishFrame();
    }
    return out;
}

void WebSocketDecoder::startFrame() {
    fin_ = (header_[0] & 0x80) != 0;
    opcode_ = header_[0] & 0x0F;
    const unsigned length7 = header_[1] & 0x7F;
    uint64_t length = length7;
    if (length7 == 126) {
        length = (uint64_t{header_[2]} << 8) | header_[3];
    } else if (length7 == 127) {
        length = 0;
        for (size_t i = 2; i < 10; i++) length = (length << 8) | header_[i];
    }
    // The mask is the last four bytes of the header and is found through headerNeed_, so it must
    // be copied before headerNeed_ goes back to 2.
    std::memcpy(mask_, header_ + headerNeed_ - 4, 4);
    headerHave_ = 0;
    headerNeed_ = 2;
    if ((header_[0] & 0x70) != 0 || length >> 63 != 0) return fail(webSocketClose::kProtocolError);
    if (opcode_ >= 8) {
        const bool known = opcode_ == webSocketFrame::kClose || opcode_ == webSocketFrame::kPing ||
                           opcode_ == webSocketFrame::kPong;
        if (!known || !fin_ || length > 125) return fail(webSocketClose::kProtocolError);
        control_.clear();
    } else {
        if (opcode_ > webSocketFrame::kBinary) return fail(webSocketClose::kProtocolError);
        // A continuation continues a message; a text or binary frame starts one.
        if ((opcode_ == webSocketFrame::kContinuation) != inMessage_)
            return fail(webSocketClose::kProtocolError);
        // Only the first frame sets these; continuations inherit the type, the running size and a
        // character begun in the fragment before.
        if (opcode_ != webSocketFrame::kContinuation) {
            inMessage_ = true;
            textMessage_ = opcode_ == webSocketFrame::kText;
            messageSize_ = 0;
            utf8_ = Utf8Check();
        }
        // messageSize_ never exceeds maxMessage_, so the subtraction cannot wrap. With a limit of
        // 100 and 60 bytes taken, a fragment of 40 passes and one of 41 is refused, before any of
        // its payload is read.
        if (length > maxMessage_ - messageSize_) return fail(webSocketClose::kTooBig);
        messageSize_ += length;
    }
    remaining_ = length;
    maskPhase_ = 0;
    state_ = State::payload;
    // When the piece ends with the header, decode() makes no further pass, so an empty frame has
    // to be finished here.
    if (remaining_ == 0) finishFrame();
}

void WebSocketDecoder::finishFrame() {
    state_ = State::header;
    // Control frames leave before inMessage_ is touched: a ping between two fragments must not end
    // the message.
    if (opcode_ >= 8) return finishControl();
    // A fragment may end in the middle of a character; whether one is cut off is asked only at the
    // end of the message.
    if (!fin_) return;
    inMessage_ = false;
    if (textMessage_ && !utf8_.complete()) fail(webSocketClose::kInvalidData);
}

void WebSocketDecoder::finishControl() {
    if (opcode_ == webSocketFrame::kPing) {
        // A newer ping replaces one not taken yet, so several in one piece get a single answer, to
        // the last.
        ping_ = control_;
        return;
    }
    if (opcode_ != webSocketFrame::kClose) return;  // a pong needs nothing
    if (control_.empty()) {
        closedByClient_ = true;
        return fail(webSocketClose::kNormal);
    }
    if (control_.size() < 2) return fail(webSocketClose::kProtocolError);
    // High byte first: 03 E8 gives 1000. The inner casts keep a byte of 80 or more from being
    // sign-extended.
    const unsigned code = (static_cast<unsigned>(static_cast<unsigned char>(control_[0])) << 8) |
                          static_cast<unsigned char>(control_[1]);
    if (!validCloseCode(code)) return fail(webSocketClose::kProtocolError);
    if (!isUtf8(std::string_view(control_).substr(2))) return fail(webSocketClose::kInvalidData);
    closedByClient_ = true;
    fail(static_cast<uint16_t>(code));
}

namespace webSocketFrame {

std::string encode(unsigned opcode, std::string_view payload) {
    std::string frame;
    // Ten bytes is the largest header written here: two fixed bytes and eight of length.
    frame.reserve(payload.size() + 10);
    frame += static_cast<char>(0x80 | opcode);
    const uint64_t length = payload.size();
    // Lengths up to 125 fit the second byte; 300 is written as 126, 01, 2C. The top bit of that
    // byte stays clear, which marks the frame as unmasked.
    if (length < 126) {
        frame += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((length >> shift) & 0xFF);
    }
    frame.append(payload);
    return frame;
}

std::string close(uint16_t code) {
    // The code goes out high byte first, as finishControl() reads it: 1000 becomes 03 E8.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return encode(kClose, std::string_view(payload, 2));
}

}  // namespace webSocketFrame
