// A WebSocket client for the tests: the handshake, masked frames of any
// shape (also wrong ones) and the server's frames read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyrtest {

class WebSocketClient {
  public:
    // Handshake headers by name; an empty value leaves the header out.
    using Headers = std::map<std::string, std::string>;

    // The default handshake for a server on 127.0.0.1:port: GET of path with
    // Host, Upgrade, Connection, a key, version 13 and the server's own
    // Origin, each replaced or left out by changes.
    static std::string handshake(int port, const Headers& changes = {},
                                 const std::string& path = "/Lyradesk/ws");

    // Connects, sends the handshake and reads the answer's header.
    explicit WebSocketClient(int port, const Headers& changes = {},
                             const std::string& path = "/Lyradesk/ws");
    // Connects and sends request as it is (then reads the answer's header).
    WebSocketClient(int port, const std::string& request);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // The answer's status (101 when accepted; 0 when none came) and header.
    int status() const { return status_; }
    const std::string& answer() const { return answer_; }

    void sendRaw(std::string_view bytes);
    // One frame of the client; masked unless masked is false.
    static std::string frame(unsigned opcode, std::string_view payload, bool fin = true,
                             bool masked = true);
    void sendFrame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = true) {
        sendRaw(frame(opcode, payload, fin, masked));
    }
    // A text message of line and its line feed.
    void sendLine(const std::string& line) { sendFrame(1, line + "\n"); }

    struct Frame {
        unsigned opcode = 0;
        bool fin = false;
        std::string payload;
    };
    // The next frame of the server; none at the end or when the time ran out.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The next protocol line of the data frames (without its line feed);
    // "<close N>" for a close frame with code N, "<eof>", "<timeout>".
    // Pongs are kept in pongs().
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Lines up to and including the final OK or ERR line.
    std::vector<std::string> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> command(const std::string& line) {
        sendLine(line);
        return readReply();
    }
    std::string final(const std::string& line) { return command(line).back(); }
    const std::vector<std::string>& pongs() const { return pongs_; }
    // The opcodes of the data frames read so far.
    const std::vector<unsigned>& dataOpcodes() const { return dataOpcodes_; }
    // True when the server closed the TCP connection within the timeout.
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void close();
    int fd() const { return fd_; }

  private:
    void readAnswer();
    // Reads until buffer_ holds n bytes; false at the end or the deadline.
    bool fill(size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    int status_ = 0;
    std::string answer_;
    std::string buffer_;  // bytes of the server not taken yet
    std::string lines_;   // payload of data frames not taken as lines yet
    std::vector<std::string> pongs_;
    std::vector<unsigned> dataOpcodes_;
};

}  // namespace lyrtest
