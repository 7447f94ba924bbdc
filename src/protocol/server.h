// The connection handler of the recording protocol: greeting, command loop,
// reply format, and what the server knows about one client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/print_writer.h"
#include "foundation/string.h"
#include "recording/job_client.h"
#include "recording/job_context.h"
#include "recording/options.h"

class ConnectionStream;
class ServiceQueue;
class Session;
class Socket;

// The text of a client field that has no value.
inline constexpr char kUnknown[] = "unknown";

// Closes a stdio stream owned by a unique_ptr.
struct StreamCloser {
    void operator()(FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// One Server serves one client of the recording protocol on the connection's
// own thread; the jobs of its commands run on that thread too and reply
// through it. The process-wide counters are atomic. Other threads may read
// `number`, which does not change after construction. The recording jobs see
// it as their JobClient.
class Server : public JobClient {
  public:
    static constexpr int kLineSize = 1024;      // a command line holds at most 1023 bytes
    static constexpr int kMaxReplyText = 8190;  // characters of one reply line's text

    // Start-up of the protocol layer, once, in the main thread before the
    // first connection: logs PATH, reloads the configuration, sets
    // configError, and while the configuration is sound logs the writer used.
    static void initialize();

    // Runs the protocol for a client whose request line began with the method
    // "LyrP", read from the socket's stream. The rest of that line is dropped
    // as far as it has arrived; every byte the client sent after it is input
    // of the command loop, which reads on from the same stream. For the
    // thread of a connection whose client spoke first.
    static void serveAfterRequestLine(Socket& socket);

    // Reads commands and uploads from in (the connection's stream, owned with
    // its descriptor by the connection's Socket), starting with what it has
    // buffered. Counts the connection and takes its number; logs the start
    // and the peer.
    explicit Server(ConnectionStream& in);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() override;

    // greet(), then handleCommand() until `finished`.
    void run();
    // The INFO line with name and version, the HINT lines of what this server
    // can do, the greeting file's lines, and the final reply: "OK connected",
    // or one of the refusals (configuration error, too many connections),
    // which set `finished`.
    void greet();
    // Reads one line and dispatches it; every Exception of the command becomes
    // its ERR reply. Sets `finished` at the end of the input and after a line
    // with control characters.
    void handleCommand();

    // ok(), error() and message() (JobClient): the final reply of the current
    // command and the informational lines, printf-style, cut at the first
    // newline and at kMaxReplyText characters; nothing when `offline`. With no
    // command owed a reply nothing is sent and "error: openCommands = 0" is
    // logged, so no command gets two final lines. CDRECORD and MKISOFS lines
    // are sent only while showCdrecord / showMkisofs are set.
    //
    // The same as message() for a ready text, which it takes over; a text holding a
    // newline is not sent but logged as an error.
    void toClient(const char* prefix, String* text);

    // True when client input is waiting: bytes in the stream's buffer or a
    // readable descriptor (also at its end or on an error). Never blocks; the
    // waits of the jobs use it to see a cancel.
    bool clientInputPending() const override;

    bool isOffline() const override { return offline; }
    void setOffline() override { offline = true; }
    int32_t connectionNumber() const override { return number; }
    std::string userText() const override;

    // The record files (protocol/record_files.h) for this connection.
    std::string nextLogFileName() override;
    void logSession(char type, const std::string& result) override;
    // Dumps `line` of an unknown command into logDir/lineStr.
    void saveLineStr() const;

    // Deletes the open session, if any: it writes its info file and gives
    // its slot back.
    void closeSession();
    // Removes the directory of the temporary session (autoSessionName) from
    // the spool and forgets the name; failures are logged.
    void removeAutoSession();

    // Anonymous until a login stores the password hash.
    bool isAnonymous() const { return !password.has_value(); }

    // --- Process-wide ----------------------------------------------------
    static std::atomic<int32_t> openConnections;       // Servers alive
    static std::atomic<int32_t> nextConnectionNumber;  // starts at 1
    // The configuration had an error at start-up: recording clients are
    // refused. Cleared by a later reload that succeeds.
    static std::atomic<bool> configError;

    // --- Fields, used by the connection's thread --------------------------
    const int32_t number;  // connection number; names sessions opened without a name
    const time_t startTime;
    time_t sessionOpenedTime = 0;
    ConnectionStream& in;       // commands and uploads; owned by the connection's Socket
    const int fd;               // the connection's descriptor, for replies and socket options
    char line[kLineSize] = {};  // the current command line
    uint32_t logFileCounter = 0;
    int32_t bytesReceived = 0;  // sum of the announced upload sizes
    int32_t openCommands = 0;   // commands still owed their final reply
    bool offline = false;       // nothing more is sent to the client
    // The client's texts; no value is shown as kUnknown.
    std::optional<String> peerAddress;
    std::optional<String> clientSystem;
    std::optional<String> clientSystemVersion;
    std::optional<String> clientUserId;
    std::optional<String> clientUserName;
    std::optional<String> user;      // login name, or one made by the user command
    std::optional<String> password;  // the login's password hash; none while anonymous
    bool showCdrecord = false;
    bool showMkisofs = false;
    Options options;
    // What the recording jobs keep for this connection: the medium data, the
    // devices held, the job's times.
    JobContext job{*this, options};
    std::unique_ptr<Session> session;       // the open session, or none
    std::optional<String> autoSessionName;  // a temporary session's directory
    Stream projectFile;                     // a project being recorded or read
    bool finished = false;                  // the command loop ends before the next command

  private:
    // The dispatcher: the common steps of every command line, then its handler.
    void dispatch();
    // Reads one line into `line` without its line end; its length, or -1 at
    // the end of the input or on a read error with nothing read, or
    // ConnectionStream::kTimedOut when the line was not complete within the limit
    // (firstCommandTimeout for the first line, idleTimeout later).
    int readLine();
    void sendCapabilities();
    void sendGreetingFile();
    void refuseOrConnect();
    void informational(const char* prefix, const char* format, va_list args) override;
    void finalReply(const char* prefix, const char* format, va_list args) override;
    // No informational line with this prefix is sent now.
    bool silenced(const char* prefix) const;
    void send(const char* prefix, std::string_view text);

    PrintWriter writer_;  // replies, over its own duplicate of fd
    bool firstLine_ = true;  // no command line has been read yet
};

// The text of a client field, or kUnknown when it has none.
inline const char* orUnknown(const std::optional<String>& field) {
    return field ? field->cString() : kUnknown;
}

// The reply line for prefix and text: prefix, a blank, the text up to its
// first newline and at most Server::kMaxReplyText characters, and "\n".
std::string replyLine(const char* prefix, std::string_view text);
