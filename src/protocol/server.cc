#include "protocol/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "config/config.h"
#include "foundation/connection_stream.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/version.h"
#include "foundation/time_scale.h"
#include "protocol/connection_counters.h"
#include "protocol/record_files.h"
#include "recording/connection_registry.h"
#include "spool/session.h"

namespace {

// "started 20240131 14:05:09" and the like: local date and time.
void logWithTime(const char* what, time_t when) {
    struct tm tm;
    // localtime_r fills a struct of this call; the shared buffer of localtime could be overwritten
    // by another connection's thread.
    localtime_r(&when, &tm);
    char text[128];
    std::snprintf(text, sizeof text, "%s %4d%02d%02d %02d:%02d:%02d", what, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    Log::log(2, text);
}

std::optional<String> findPeerAddress(int fd) {
    std::optional<Endpoint> peer = endpointOf(fd, true);
    if (!peer) return std::nullopt;
    char text[128];
    std::snprintf(text, sizeof text, "peerName <%s> port = %d", peer->address.c_str(), peer->port);
    Log::log(2, text);
    return String(std::string_view(peer->address));
}

void keepAlive(int fd) {
    int on = 1;
    // A failure is only logged: the connection works without the option, but a vanished peer may
    // then go unnoticed for longer.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) return;
    std::string text = errorText(errno);
    Log::log(1, emptyString.append("setsockopt SO_KEEPALIVE: ")->append(text));
}

// Every write of the connection is a whole reply (or a job's line as it
// comes): none waits for the client's acknowledgement of the one before,
// which a client that sends nothing meanwhile delays. Not a TCP socket (a
// test's socket pair): nothing to set.
void sendWithoutDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The rest of the request line, as far as it has arrived.
void skipRestOfLine(ConnectionStream& in) {
    while (in.readableWithin(0)) {
        int c = in.read();
        if (c < 0 || c == '\n') return;
        if (c == '\r') {
            if (in.readableWithin(0) && in.peek() == '\n') in.read();
            return;
        }
    }
}

}  // namespace

std::string replyLine(const char* prefix, std::string_view text) {
    // Without a newline find gives npos and the whole text stays; "ERR" with "a\nb" becomes "ERR
    // a\n".
    text = text.substr(0, text.find('\n'));
    text = text.substr(0, Server::kMaxReplyText);
    std::string out(prefix);
    out += ' ';
    out += text;
    out += '\n';
    return out;
}

void Server::serveAfterRequestLine(Socket& socket) {
    ConnectionStream& in = socket.getStream();
    skipRestOfLine(in);
    Server server(in);
    server.run();
}

Server::Server(ConnectionStream& in)
    : number(ConnectionCounters::nextNumber.fetch_add(1)),
      startTime(time(nullptr)),
      in_(in),
      fd_(in.transport().fd()),
      writer_(in.transport(), timeScale::scaled(PrintWriter::kWriteLimit)) {
    logWithTime("Server::Server started", startTime);
    ConnectionCounters::open.fetch_add(1);
    identity.peerAddress = findPeerAddress(fd_);
    identity.encrypted = in.transport().encrypted();
    keepAlive(fd_);
    sendWithoutDelay(fd_);
    options.recording.resetOptions();
    ConnectionRegistry::instance().enter(number, orUnknown(identity.peerAddress), startTime);
}

Server::~Server() {
    job.release();
    logConnection(Config::current()->logDir.cString(), startTime, userText(), bytesReceived_);
    session.close();
    session.removeAutoSession();
    project.stop();
    options.recording.resetOptions();
    ConnectionRegistry::instance().leave(number);
    ConnectionCounters::open.fetch_sub(1);
    logWithTime("Server::~Server terminated", time(nullptr));
}

void Server::run() {
    greet();
    while (!finished_) handleCommand();
}

void Server::greet() {
    holdReplyLines();
    message("INFO", "%s %s", kProgramName, kVersion);
    sendCapabilities();
    sendGreetingFile();
    refuseOrConnect();
}

void Server::sendCapabilities() {
    // Holding one configuration throughout keeps the hints consistent with each other when a
    // reload happens in between.
    std::shared_ptr<const Config> config = Config::current();
    if (config->anonymousUse) message("HINT", "anonymousUse");
    if (config->getActiveBoolean("audioCDSupport")) message("HINT", "audioCDSupport");
    if (config->cdrdao) message("HINT", "cdrdao");
    if (config->copySupport && config->readerCount > 0) message("HINT", "copySupport");
    message("HINT", "defaultSpeed %d", config->defaultSpeed);
    if (config->writerDVDplusRW[0]) message("HINT", "DVDplusRWSupport");
    if (config->maxCopies > 1) message("HINT", "maxCopies %d", config->maxCopies);
    message("HINT", "maxSpeed %d", config->maxSpeed);
    if (config->MP3decoding && config->mpg123Found) message("HINT", "mp3");
    if (config->verify) message("HINT", "verify");
}

// Each line verbatim; a last line without a line end is not sent.
void Server::sendGreetingFile() {
    String path = Config::current()->greetingFile;
    Stream file(std::fopen(path.cString(), "re"));
    if (!file) return;
    char piece[kLineSize];
    // A line longer than 1023 bytes arrives in pieces, each sent as an INFO line of its own. The
    // "%s" keeps percent signs in the file from acting as conversions.
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr && !std::feof(file.get()))
        message("INFO", "%s", piece);
}

void Server::refuseOrConnect() {
    std::shared_ptr<const Config> config = Config::current();
    openCommands_++;
    if (ConnectionCounters::configError) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        error("server configuration error - see http://%s:%d/ for details", host,
              config->getActiveInt("portNo"));
        finished_ = true;
    } else if (ConnectionCounters::open > config->maxOpenConnections) {
        error("%d users (the maximum) are already connected", config->maxOpenConnections);
        finished_ = true;
    } else {
        ok("connected");
    }
}

void Server::handleCommand() {
    int length = readLine();
    if (length == ConnectionStream::kTimedOut) {
        Log::log(2, firstLine_ ? "Server::handleCommand: no command after the greeting, closed"
                               : "Server::handleCommand: idle for too long, closed");
        finished_ = true;
        return;
    }
    firstLine_ = false;
    if (length < 0) {
        Log::info("fgets(..., inStream) == NULL");
        finished_ = true;
        return;
    }
    for (int i = 0; i < length; i++) {
        if (static_cast<unsigned char>(line_[i]) < 32) {
            openCommands_++;
            error("command contains control-characters");
            finished_ = true;
            return;
        }
    }
    try {
        dispatch();
    } catch (const Exception& e) {
        error("%s", e.getMessage().cString());
        Log::log(1, emptyString.append("exception: ")->append(e.getMessage()));
    }
    // A command that ended without a final line leaves nothing held.
    sendHeld();
    // A command may have named the user (login, user): the status pages show it.
    ConnectionRegistry::instance().setUser(number, userText());
}

int Server::readLine() {
    std::shared_ptr<const Config> config = Config::current();
    const int64_t limit = firstLine_ ? config->firstCommandTimeout : config->idleTimeout;
    // Only this wait for a command line has a limit: the waits of the jobs
    // (queues, media, tools) never come here.
    std::optional<ConnectionStream::Clock::time_point> deadline;
    if (limit > 0) deadline = ConnectionStream::Clock::now() + std::chrono::seconds(limit);
    const int length = in_.readLine(line_, kLineSize, deadline);
    if (length < 0) return length;
    // The line ends at its first line feed or carriage return.
    for (int i = 0; i < length; i++) {
        if (line_[i] == '\n' || line_[i] == '\r') {
            line_[i] = 0;
            return i;
        }
    }
    return length;
}

bool Server::clientInputPending() const {
    return in_.readableWithin(0);
}

void Server::finalReply(const char* prefix, const char* format, va_list args) {
    if (offline_) return;
    if (openCommands_ == 0) {
        Log::info("error: openCommands = %d", openCommands_);
        return;
    }
    char text[kMaxReplyText + 1];
    std::vsnprintf(text, sizeof text, format, args);
    holding_ = false;
    send(prefix, text);
    openCommands_--;
}

// Leaves openCommands alone, so a command may send many such lines before its final reply.
void Server::informational(const char* prefix, const char* format, va_list args) {
    if (silenced(prefix)) return;
    char text[kMaxReplyText + 1];
    std::vsnprintf(text, sizeof text, format, args);
    send(prefix, text);
}

void Server::countUpload(int64_t size) {
    const int64_t room = INT32_MAX - int64_t{bytesReceived_};
    bytesReceived_ = size >= room ? INT32_MAX : bytesReceived_ + static_cast<int32_t>(size);
}

bool Server::silenced(const char* prefix) const {
    return offline_ || (!options.showCdrecord && std::strcmp(prefix, "CDRECORD") == 0) ||
           (!options.showMkisofs && std::strcmp(prefix, "MKISOFS") == 0);
}

void Server::toClient(const char* prefix, String* text) {
    // Takes ownership first, so the text is freed on the early returns too.
    StringPtr owned(text);
    if (silenced(prefix)) return;
    if (text->indexOf("\n") >= 0) {
        Log::log(1, "Server::toClient: str contains \\n");
        return;
    }
    send(prefix, text->view());
}

void Server::send(const char* prefix, std::string_view text) {
    if (holding_) {
        // A long reply leaves in pieces of a size worth a write of its own.
        held_ += replyLine(prefix, text);
        if (held_.size() >= kHeldLimit) sendHeldPiece();
        return;
    }
    if (held_.empty()) {
        write(replyLine(prefix, text));
        return;
    }
    held_ += replyLine(prefix, text);
    std::string out;
    out.swap(held_);
    write(out);
}

void Server::sendHeld() {
    holding_ = false;
    sendHeldPiece();
}

void Server::sendHeldPiece() {
    if (held_.empty()) return;
    std::string out;
    out.swap(held_);
    if (!offline_) write(out);
}

// A client that takes nothing for the writer's limit ends the connection (its
// errors otherwise show up as the end of the input) and goes offline at once:
// no later line waits for it, and a running job goes on without it, as after
// an offline reservation. The limit runs faster under the test time scale.
void Server::write(const std::string& out) {
    try {
        writer_.write(out.data(), 0, static_cast<int32_t>(out.size()));
    } catch (const Exception& e) {
        Log::log(1, emptyString.append("Server::send: ")->append(e.getMessage()));
        finished_ = true;
        offline_ = true;
    }
}
