// The connection of the recording protocol: greeting, command loop, reply
// format, and the client's state in its groups.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "foundation/print_writer.h"
#include "foundation/string.h"
#include "protocol/client_state.h"
#include "recording/job_client.h"
#include "recording/job_context.h"

class ConnectionStream;
class Socket;
struct CommandRow;

// One Server serves one client of the recording protocol on the connection's
// own thread; the jobs of its commands run on that thread too and reply
// through it. It reads the client's lines and uploads through the
// connection's stream, sends the replies, and keeps the client's state, each
// group of which the commands that change it reach through their
// CommandContext. Other threads may read `number`, which does not change
// after construction. The recording jobs see it as their JobClient.
class Server : public JobClient {
  public:
    static constexpr int kLineSize = 1024;      // a command line holds at most 1023 bytes
    static constexpr int kMaxReplyText = 8190;  // characters of one reply line's text

    // Runs the protocol for a client whose request line began with the method
    // "LyrP", read from the socket's stream. The rest of that line is dropped
    // as far as it has arrived; every byte the client sent after it is input
    // of the command loop, which reads on from the same stream. For the
    // thread of a connection whose client spoke first.
    static void serveAfterRequestLine(Socket& socket);

    // Reads commands and uploads from in (the connection's stream, owned with
    // its descriptor by the connection's Socket), starting with what it has
    // buffered. Counts the connection (ConnectionCounters) and takes its
    // number; logs the start and the peer.
    explicit Server(ConnectionStream& in);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() override;

    // greet(), then handleCommand() until finished.
    void run();
    // The INFO line with name and version, the HINT lines of what this server
    // can do, the greeting file's lines, and the final reply: "OK connected",
    // or one of the refusals (configuration error, too many connections),
    // which finish the connection.
    void greet();
    // Reads one line and dispatches it; every Exception of the command becomes
    // its ERR reply. Finishes the connection at the end of the input and
    // after a line with control characters.
    void handleCommand();

    // ok(), error() and message() (JobClient): the final reply of the current
    // command and the informational lines, printf-style, cut at the first
    // newline and at kMaxReplyText characters; nothing when offline. With no
    // command owed a reply nothing is sent and "error: openCommands = 0" is
    // logged, so no command gets two final lines. CDRECORD and MKISOFS lines
    // are sent only while options.showCdrecord / showMkisofs are set.
    //
    // The same as message() for a ready text, which it takes over; a text holding a
    // newline is not sent but logged as an error.
    void toClient(const char* prefix, String* text);

    // True when client input is waiting: bytes in the stream's buffer or a
    // readable descriptor (also at its end or on an error). Never blocks; the
    // waits of the jobs use it to see a cancel.
    bool clientInputPending() const override;

    bool isOffline() const override { return offline_; }
    void setOffline() override { offline_ = true; }
    int32_t connectionNumber() const override { return number; }
    std::string userText() const override { return login.userText(); }

    // The record files (protocol/record_files.h) for this connection.
    std::string nextLogFileName() override;
    void logSession(char type, const std::string& result) override;

    // The informational lines of the current command are held back from
    // here on and leave in one write with its final line (or at sendHeld()),
    // so that a reply of many lines costs one write and no client waits for
    // the pieces. For commands that never wait long: a job reporting its
    // progress sends each line as it comes.
    void holdReplyLines() { holding_ = true; }
    // Sends the lines held back, if any, and holds no more in this command;
    // before anything that makes the client wait.
    void sendHeld();
    // The command loop ends before the next command.
    void finish() { finished_ = true; }
    bool isFinished() const { return finished_; }

    // The connection's input, for the uploads of the current command.
    ConnectionStream& input() const { return in_; }
    // The current command line, passwords masked.
    const char* commandLine() const { return line_; }
    // Adds an announced upload size to the sum the connects record shows; it
    // stops at its largest value rather than overflow.
    void countUpload(int64_t size);

    const int32_t number;  // connection number; names sessions opened without a name
    const time_t startTime;

    // The client's state, by the commands that change it.
    ClientIdentity identity;  // the connection (peer address), system, user
    ClientLogin login;        // login, user
    ClientOptions options;    // the option commands, newSession, openSession
    ClientSession session;    // the session commands, burnSession
    ProjectRecorder project;  // saveProject, the dispatcher
    // What the recording jobs keep for this connection: the medium data, the
    // devices held, the job's times.
    JobContext job{*this, options.recording};

  private:
    // The dispatcher: the common steps of every command line, then its handler.
    void dispatch();
    // While a project is recorded its lines go into the project file instead
    // of being run; any other command than list ends the recording. True
    // when the line was recorded.
    bool recordProjectLine(const CommandRow* row);
    // Dumps the line of an unknown command into logDir/lineStr.
    void saveLineStr() const;
    // Reads one line into line_ without its line end; its length, or -1 at
    // the end of the input or on a read error with nothing read, or
    // ConnectionStream::kTimedOut when the line was not complete within the
    // limit (firstCommandTimeout for the first line, idleTimeout later).
    int readLine();
    void sendCapabilities();
    void sendGreetingFile();
    void refuseOrConnect();
    void informational(const char* prefix, const char* format, va_list args) override;
    void finalReply(const char* prefix, const char* format, va_list args) override;
    void writerReserved(int32_t writerNo, int32_t minutes) override;
    // No informational line with this prefix is sent now.
    bool silenced(const char* prefix) const;
    // One line to the client: held back while holding_, else written at
    // once together with the lines held before it.
    void send(const char* prefix, std::string_view text);
    void sendHeldPiece();
    void write(const std::string& bytes);
    static constexpr size_t kHeldLimit = 65536;  // bytes held back at most

    ConnectionStream& in_;       // commands and uploads; owned by the connection's Socket
    const int fd_;               // the connection's descriptor, for replies and socket options
    char line_[kLineSize] = {};  // the current command line
    uint32_t logFileCounter_ = 0;
    int32_t bytesReceived_ = 0;  // sum of the announced upload sizes
    int32_t openCommands_ = 0;   // commands still owed their final reply
    bool offline_ = false;       // nothing more is sent to the client
    bool finished_ = false;      // the command loop ends before the next command
    PrintWriter writer_;         // replies, through the connection's transport
    bool firstLine_ = true;      // no command line has been read yet
    bool holding_ = false;       // informational lines wait for the final one
    std::string held_;           // the lines held back
};

// The reply line for prefix and text: prefix, a blank, the text up to its
// first newline and at most Server::kMaxReplyText characters, and "\n".
std::string replyLine(const char* prefix, std::string_view text);
