/*
 * Speaks the client side of WebSocket over a blocking loopback socket, with poll() bounding the
 * waits for input. Bytes from the server collect in buffer_, from which readAnswer() takes the
 * HTTP header and readFrame() whole frames; readLine() joins their payloads in lines_ and cuts
 * protocol lines from there. The answer has to be taken first, which the constructors do, because
 * frames may follow it in the same read. A negative fd_ marks a closed client, on which sending
 * does nothing and filling the buffer fails.
 */
#include "support/websocket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "support/loopback.h"
#include "support/wait_scale.h"

namespace lyrtest {

using Clock = std::chrono::steady_clock;

std::string WebSocketClient::handshake(int port, const Headers& changes, const std::string& path) {
    Headers headers{{"Host", "127.0.0.1:" + std::to_string(port)},
                    {"Upgrade", "websocket"},
                    {"Connection", "keep-alive, Upgrade"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                    {"Sec-WebSocket-Version", "13"},
                    {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    // Changes replace defaults by exact name or add new headers; {"Origin", ""} therefore sends a
    // request without an Origin line.
    for (const auto& [name, value] : changes) headers[name] = value;
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        if (!value.empty()) request += name + ": " + value + "\r\n";
    return request + "\r\n";
}

WebSocketClient::WebSocketClient(int port, const Headers& changes, const std::string& path)
    : WebSocketClient(port, handshake(port, changes, path)) {}

WebSocketClient::WebSocketClient(int port, const std::string& request) {
    fd_ = connectLoopback(port).release();
    sendRaw(request);
    readAnswer();
}

WebSocketClient::~WebSocketClient() { close(); }

void WebSocketClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close, such as the destructor's, harmless.
    fd_ = -1;
}

void WebSocketClient::sendRaw(std::string_view bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
        // SIGPIPE would end the test process. The loop continues after partial sends, and other
        // errors end it silently.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string WebSocketClient::frame(unsigned opcode, std::string_view payload, bool fin,
                                   bool masked) {
    // The fixed seed makes the sequence of masks the same in each run of the process.
    static std::mt19937 random(12411);
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char maskBit = masked ? char(0x80) : 0;
    // The length takes the shortest of three forms, high byte first: 125 fits in the second byte,
    // 300 becomes 126 followed by 0x01 0x2C, and 65536 becomes 127 followed by eight bytes.
    const uint64_t length = payload.size();
    if (length < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((length >> shift) & 0xFF);
    }
    if (!masked) return out.append(payload);
    char mask[4];
    for (char& c : mask) c = static_cast<char>(random());
    out.append(mask, 4);
    // The four mask bytes repeat over the payload, so byte 5 is combined with mask byte 1.
    for (size_t i = 0; i < payload.size(); i++) out += static_cast<char>(payload[i] ^ mask[i & 3]);
    return out;
}

bool WebSocketClient::fill(size_t n, Clock::time_point deadline) {
    while (buffer_.size() < n) {
        if (fd_ < 0) return false;
        // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout that
        // ends the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides. A
        // read may bring more than n bytes, and the surplus stays in buffer_ for the next caller.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char piece[65536];
        const ssize_t got = ::read(fd_, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.append(piece, static_cast<size_t>(got));
    }
    return true;
}

void WebSocketClient::readAnswer() {
    const Clock::time_point deadline = Clock::now() + scaledWait(std::chrono::seconds(30));
    size_t end;
    // Asking for one byte more than is held means waiting for any new data. If the header never
    // completes, answer_ stays empty and status_ stays 0.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(buffer_.size() + 1, deadline)) return;
    answer_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    if (answer_.rfind("HTTP/1.1 ", 0) == 0) status_ = std::stoi(answer_.substr(9, 3));
}

std::optional<WebSocketClient::Frame> WebSocketClient::readFrame(
    std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + scaledWait(timeout);
    // Nothing is removed from buffer_ until the whole frame is there, so a call that times out
    // halfway leaves the frame intact for the next one.
    if (!fill(2, deadline)) return std::nullopt;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
    size_t header = 2;
    uint64_t length = byte(1) & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    if (!fill(header, deadline)) return std::nullopt;
    if (header > 2) {
        length = 0;
        // Extended lengths arrive high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
        for (size_t i = 2; i < header; i++) length = (length << 8) | byte(i);
    }
    if (!fill(header + length, deadline)) return std::nullopt;
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return frame;
}

std::string WebSocketClient::readLine(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + scaledWait(timeout);
    for (;;) {
        // Lines and frames need not match: one frame can hold several lines, and a line can be
        // spread over several frames.
        const size_t feed = lines_.find('\n');
        if (feed != std::string::npos) {
            std::string line = lines_.substr(0, feed);
            lines_.erase(0, feed + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With no time left, a frame already complete in buffer_ is still returned.
        std::optional<Frame> frame = readFrame(std::max(left, std::chrono::milliseconds(0)));
        if (!frame) return fd_ >= 0 && Clock::now() >= deadline ? "<timeout>" : "<eof>";
        if (frame->opcode == 8) {
            // The close code is the first two payload bytes, high byte first: 0x03 0xE8 gives
            // "<close 1000>". A payload too short for a code gives "<close 0>".
            const unsigned code = frame->payload.size() >= 2
                                      ? (static_cast<unsigned char>(frame->payload[0]) << 8) |
                                            static_cast<unsigned char>(frame->payload[1])
                                      : 0;
            return "<close " + std::to_string(code) + ">";
        }
        if (frame->opcode == 10) {
            pongs_.push_back(frame->payload);
            continue;
        }
        dataOpcodes_.push_back(frame->opcode);
        lines_ += frame->payload;
    }
}

std::vector<std::string> WebSocketClient::readReply(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = readLine(timeout);
        lines.push_back(line);
        // The markers of readLine() start with '<' and end the reply as well; otherwise a closed
        // connection would add "<eof>" forever. The timeout applies to each line, not to the whole
        // reply.
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0 || line[0] == '<') return lines;
    }
}

bool WebSocketClient::closedByServer(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + scaledWait(timeout);
    while (fd_ >= 0 && Clock::now() < deadline) {
        // A failed fill before the deadline means that the connection ended, while one at the
        // deadline means that it is still open. Data arriving meanwhile is thrown away, so nothing
        // can be read from this client afterwards.
        if (!fill(buffer_.size() + 1, deadline)) return Clock::now() < deadline;
        buffer_.clear();
    }
    return false;
}

}  // namespace lyrtest
