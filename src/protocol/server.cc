#include "protocol/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/input_stream.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/version.h"
#include "protocol/record_files.h"
#include "recording/connection_registry.h"
#include "recording/wait_timing.h"
#include "spool/session.h"

std::atomic<int32_t> Server::openConnections{0};
std::atomic<int32_t> Server::nextConnectionNumber{1};
std::atomic<bool> Server::configError{false};

namespace {

// "started 20240131 14:05:09" and the like: local date and time.
void logWithTime(const char* what, time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char text[128];
    std::snprintf(text, sizeof text, "%s %4d%02d%02d %02d:%02d:%02d", what, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    Log::log(2, text);
}

// A stream reading a duplicate of fd, so that closing it leaves fd open.
// pendingInput is pushed back in front of it: glibc's push-back area grows to
// hold any number of bytes.
Stream openInStream(int fd, std::string_view pendingInput) {
    Descriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    FILE* stream = copy.valid() ? fdopen(copy.get(), "r") : nullptr;
    if (stream == nullptr) {
        int error = errno;
        std::string text = errorText(error);
        throw Exception("Server::Server: dup %d %s", error, text.c_str());
    }
    copy.release();
    for (auto c = pendingInput.rbegin(); c != pendingInput.rend(); ++c)
        std::ungetc(static_cast<unsigned char>(*c), stream);
    return Stream(stream);
}

std::optional<String> findPeerAddress(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return std::nullopt;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    char text[96];
    std::snprintf(text, sizeof text, "peerName <%s> port = %d", address, ntohs(peer.sin_port));
    Log::log(2, text);
    return String(address);
}

void keepAlive(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) return;
    std::string text = errorText(errno);
    Log::log(1, emptyString.append("setsockopt SO_KEEPALIVE: ")->append(text));
}

// The rest of the request line, as far as it has arrived.
void skipRestOfLine(InputStream& in) {
    while (in.available(0)) {
        int c = in.read();
        if (c < 0 || c == '\n') return;
        if (c == '\r') {
            if (!in.available(0)) return;
            in.mark(1);
            if (in.read() != '\n') in.reset();
            return;
        }
    }
}

// Whatever the client has sent so far: every byte the stream has buffered
// (it would be lost with the stream), and what the descriptor holds right now
// up to kMaxHandOver; the rest stays on the descriptor for the command loop.
std::string arrivedInput(InputStream& in) {
    std::string bytes;
    while (in.buffered() || (bytes.size() < Server::kMaxHandOver && in.available(0))) {
        int c = in.read();
        if (c < 0) break;
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

}  // namespace

std::string replyLine(const char* prefix, std::string_view text) {
    text = text.substr(0, text.find('\n'));
    text = text.substr(0, Server::kMaxReplyText);
    std::string out(prefix);
    out += ' ';
    out += text;
    out += '\n';
    return out;
}

void Server::serveAfterRequestLine(Socket& socket) {
    InputStream& in = socket.getInputStream();
    skipRestOfLine(in);
    Server server(socket.getFd(), arrivedInput(in));
    server.run();
}

Server::Server(int fd, std::string_view pendingInput)
    : number(nextConnectionNumber.fetch_add(1)),
      startTime(time(nullptr)),
      fd(fd),
      inStream(openInStream(fd, pendingInput)),
      writer_(fd, waitTiming::scaled(PrintWriter::kWriteLimit)) {
    logWithTime("Server::Server started", startTime);
    openConnections.fetch_add(1);
    peerAddress = findPeerAddress(fd);
    keepAlive(fd);
    options.resetOptions();
    ConnectionRegistry::instance().enter(number, orUnknown(peerAddress), startTime);
}

Server::~Server() {
    job.release();
    logConnection(Config::current()->logDir.cString(), startTime, userText(), bytesReceived);
    closeSession();
    removeAutoSession();
    projectFile.reset();
    inStream.reset();
    options.resetOptions();
    ConnectionRegistry::instance().leave(number);
    openConnections.fetch_sub(1);
    logWithTime("Server::~Server terminated", time(nullptr));
}

void Server::run() {
    greet();
    while (!finished) handleCommand();
}

void Server::greet() {
    message("INFO", "%s %s", kProgramName, kVersion);
    sendCapabilities();
    sendGreetingFile();
    refuseOrConnect();
}

void Server::sendCapabilities() {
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
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr && !std::feof(file.get()))
        message("INFO", "%s", piece);
}

void Server::refuseOrConnect() {
    std::shared_ptr<const Config> config = Config::current();
    openCommands++;
    if (configError) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        error("server configuration error - see http://%s:%d/ for details", host,
              config->getActiveInt("portNo"));
        finished = true;
    } else if (openConnections > config->maxOpenConnections) {
        error("%d users (the maximum) are already connected", config->maxOpenConnections);
        finished = true;
    } else {
        ok("connected");
    }
}

void Server::handleCommand() {
    int length = readLine();
    if (length == kTimedOut) {
        Log::log(2, firstLine_ ? "Server::handleCommand: no command after the greeting, closed"
                               : "Server::handleCommand: idle for too long, closed");
        finished = true;
        return;
    }
    firstLine_ = false;
    if (length < 0) {
        Log::info("fgets(..., inStream) == NULL");
        finished = true;
        return;
    }
    for (int i = 0; i < length; i++) {
        if (static_cast<unsigned char>(line[i]) < 32) {
            openCommands++;
            error("command contains control-characters");
            finished = true;
            return;
        }
    }
    try {
        dispatch();
    } catch (const Exception& e) {
        error("%s", e.getMessage().cString());
        Log::log(1, emptyString.append("exception: ")->append(e.getMessage()));
    }
    // A command may have named the user (login, user): the status pages show it.
    ConnectionRegistry::instance().setUser(number, userText());
}

int Server::readLine() {
    FILE* in = inStream.get();
    std::shared_ptr<const Config> config = Config::current();
    const int64_t limit = firstLine_ ? config->firstCommandTimeout : config->idleTimeout;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    int length = 0;
    int c = EOF;
    while (length < kLineSize - 1) {
        // Only this wait for a command line has a limit: the waits of the
        // jobs (queues, media, tools) never come here.
        if (limit > 0 && !inputBefore(deadline)) return kTimedOut;
        if ((c = getc_unlocked(in)) == EOF) break;
        line[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[length] = 0;
    if (length == 0 && c == EOF) return -1;
    // The line ends at its first line feed or carriage return.
    for (int i = 0; i < length; i++) {
        if (line[i] == '\n' || line[i] == '\r') {
            line[i] = 0;
            return i;
        }
    }
    return length;
}

bool Server::inputBefore(std::chrono::steady_clock::time_point deadline) const {
    FILE* in = inStream.get();
    if (in->_IO_read_ptr < in->_IO_read_end) return true;  // glibc: bytes in the buffer
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int wait = static_cast<int>(std::min<int64_t>(left.count(), 60000));
        if (waitForEvents(fileno(in), POLLIN, wait) != 0) return true;  // input, end or error
    }
}

bool Server::clientInputPending() const {
    FILE* in = inStream.get();
    if (in->_IO_read_ptr < in->_IO_read_end) return true;  // glibc: bytes in the buffer
    return waitOnce(fileno(in), POLLIN, 0) != 0;
}

void Server::finalReply(const char* prefix, const char* format, va_list args) {
    if (offline) return;
    if (openCommands == 0) {
        Log::info("error: openCommands = %d", openCommands);
        return;
    }
    char text[kMaxReplyText + 1];
    std::vsnprintf(text, sizeof text, format, args);
    send(prefix, text);
    openCommands--;
}

void Server::informational(const char* prefix, const char* format, va_list args) {
    if (silenced(prefix)) return;
    char text[kMaxReplyText + 1];
    std::vsnprintf(text, sizeof text, format, args);
    send(prefix, text);
}

std::string Server::userText() const {
    return orUnknown(user);
}

bool Server::silenced(const char* prefix) const {
    return offline || (!showCdrecord && std::strcmp(prefix, "CDRECORD") == 0) ||
           (!showMkisofs && std::strcmp(prefix, "MKISOFS") == 0);
}

void Server::toClient(const char* prefix, String* text) {
    StringPtr owned(text);
    if (silenced(prefix)) return;
    if (text->indexOf("\n") >= 0) {
        Log::log(1, "Server::toClient: str contains \\n");
        return;
    }
    send(prefix, text->view());
}

// One write per line; a client that takes nothing for the writer's limit
// ends the connection (its errors otherwise show up as the end of the input)
// and goes offline at once: no later line waits for it, and a running job
// goes on without it, as after an offline reservation. The limit runs faster
// under the test time scale.
void Server::send(const char* prefix, std::string_view text) {
    std::string out = replyLine(prefix, text);
    try {
        writer_.write(out.data(), 0, static_cast<int32_t>(out.size()));
    } catch (const Exception& e) {
        Log::log(1, emptyString.append("Server::send: ")->append(e.getMessage()));
        finished = true;
        offline = true;
    }
}
