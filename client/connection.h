// One connection to a server of the recording protocol: connects, reads the
// greeting, sends command lines and upload data, and reads replies line by
// line. Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/exit_status.h"
#include "client/reply_reader.h"
#include "client/tls.h"

// Where the server is: HOST[:PORT], default port 12411, and whether the
// connection is to be TLS (then verified against caFile, or the system's
// store when it is empty).
struct ServerAddress {
    static constexpr int kTlsPort = 12412;  // the port --tls implies
    std::string host = "localhost";
    int port = 12411;
    bool portGiven = false;
    bool tls = false;
    std::string caFile;
    // Parses HOST, HOST:PORT or [V6ADDR]:PORT; throws ClientError (usage).
    static ServerAddress parse(const std::string& text);
    std::string text() const { return host + ":" + std::to_string(port); }
};

// A connected TCP socket to the address (within 10 s); throws
// ClientError(kConnection).
int openSocket(const ServerAddress& address);

// Ctrl-C: the handler only notes it; the connection's waits see it.
void installInterruptHandler();
// True once after each Ctrl-C (the note is taken away).
bool takeInterrupt();

class Connection {
  public:
    // Connects (over TLS when the address says so: then nothing is sent
    // before the server's certificate has been verified) and reads the
    // greeting (sending "LyrP" first, so the server does not wait for a
    // browser's request). Throws ClientError: kConnection when there is no
    // connection or the certificate fails, kRefused when the greeting ends in
    // ERR.
    // The greeting's INFO lines other than the banner go to info.
    Connection(const ServerAddress& address, const std::function<void(const std::string&)>& info);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Greeting& greeting() const { return greeting_; }

    // While data or lines are sent, also reads what the server sends
    // meanwhile (such as the hint that an upload pauses) and hands each whole
    // line to watcher, which returns true when it took the line; the others
    // stay for the next readReply. An empty watcher stops the watching.
    void watchWhileSending(std::function<bool(const std::string&)> watcher);

    void sendLine(const std::string& line);
    // Sends the command line and then size bytes of the open file fd, the
    // line in the same write as the first piece of data (the socket sends
    // without delay, so a small file leaves in one segment); progress(n)
    // after each piece of data sent. A file that ends early is made up with
    // zeros, so that the server reads what was announced, and then throws
    // ClientError(kRefused).
    void sendLineAndData(const std::string& line, int fd, uint64_t size,
                         const std::function<void(uint64_t)>& progress);

    // What reading a reply does with a Ctrl-C.
    enum class OnInterrupt {
        kAbort,  // throw ClientError(kInterrupted)
        kReport  // call the line handler with an empty line and read on
    };
    // Reads lines up to the final OK or ERR; each earlier line but a blank
    // one goes to onLine; onIdle, when given, is called each second in which
    // nothing came. Throws ClientError(kConnection) when the connection ends
    // first or the server sends a line longer than ReplyLines::kMaxLine.
    FinalReply readReply(const std::function<void(const std::string&)>& onLine,
                         OnInterrupt onInterrupt = OnInterrupt::kAbort,
                         const std::function<void()>& onIdle = {});
    // sendLine and readReply; informational lines go to onLine.
    FinalReply command(const std::string& line,
                       const std::function<void(const std::string&)>& onLine = {});
    // A command that must succeed: an ERR throws ClientError(kRefused, "ERR ...").
    FinalReply require(const std::string& line,
                       const std::function<void(const std::string&)>& onLine = {});

  private:
    // The next line without its line end; false at the end of the connection.
    bool readLine(std::string& line, OnInterrupt onInterrupt, bool& interrupted,
                  const std::function<void()>& onIdle);
    void readGreeting(const std::function<void(const std::string&)>& info);
    void sendAll(const char* data, size_t size);
    // Reads what has come while sending and offers its whole lines to the watcher.
    void readWhileSending();

    int fd_ = -1;
    std::unique_ptr<TlsChannel> tls_;
    std::vector<char> buffer_;  // one piece of upload data, with its command line first
    ReplyLines lines_;
    std::function<bool(const std::string&)> sendWatcher_;
    std::deque<std::string> keptLines_;  // read while sending, not taken by the watcher
    bool inputEnded_ = false;            // the server closed its side while we sent
    Greeting greeting_;
};
