/*
 * Resolves a server address, connects a TCP socket, optionally wraps it in TLS, and exchanges
 * newline-ended commands and replies over it. Output goes through sendAll and replies are taken
 * from readLine; both wait in poll on the socket together with a pipe that the SIGINT handler
 * writes to, so that Ctrl-C ends a wait. Lines that arrive during a watched send are parked in
 * keptLines_ and handed out before newer input. A reply has to be read to its final line before
 * the next command is sent, or the next call takes the old reply for its own. Failures leave as
 * ClientError with a matching exit status.
 */
#include "client/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr int kConnectTimeoutMs = 10000;

// Read end, then write end. Both stay -1 until installInterruptHandler has run, and the waits then
// poll the socket alone.
int interruptPipe[2] = {-1, -1};

// Runs in signal context, so it does no more than write, which is async-signal-safe. If the pipe
// is full the byte is dropped, but the pipe is readable then anyway and the Ctrl-C is still
// noticed.
void onInterrupt(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(interruptPipe[1], &byte, 1);
}

ClientError connectionError(const std::string& what) {
    return ClientError(exitstatus::kConnection, "lyradesk: " + what);
}

// Connects one address within the timeout; -1 when that fails (errno set).
int connectWithin(const addrinfo* ai, int timeoutMs) {
    // Non-blocking from the start, so that connect returns EINPROGRESS at once and poll can
    // enforce the timeout.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            // close may overwrite errno, which openSocket reads for its message.
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, timeoutMs) != 1) {
            err = ETIMEDOUT;
        } else {
            // POLLOUT reports that the attempt is over, not that it succeeded; SO_ERROR holds the
            // outcome, 0 for a connection.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    // Back to blocking mode: sends and reads that must not block ask for it per call with
    // MSG_DONTWAIT.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

ServerAddress ServerAddress::parse(const std::string& text) {
    ServerAddress address;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            throw ClientError(exitstatus::kUsage, "lyradesk: bad server address " + text);
        // For "[::1]:12411" close is 4, so the host is the 3 characters "::1" and the port text
        // starts at index 6. The brackets keep the colons of the address apart from the one before
        // the port.
        address.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                throw ClientError(exitstatus::kUsage, "lyradesk: bad server address " + text);
            portText = text.substr(close + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        address.host = text.substr(0, colon);
        if (colon != std::string::npos) portText = text.substr(colon + 1);
    }
    address.portGiven = text.find(':') != std::string::npos;
    if (address.host.empty()) address.host = "localhost";
    // A colon demands a port, so "box:" is refused. strtol stops at the first character it cannot
    // use, which makes the *end test refuse "80x". ":80" means port 80 on localhost.
    if (!portText.empty() || text.find(':') != std::string::npos) {
        char* end = nullptr;
        long port = std::strtol(portText.c_str(), &end, 10);
        if (portText.empty() || *end != 0 || port < 1 || port > 65535)
            throw ClientError(exitstatus::kUsage, "lyradesk: bad port in server address " + text);
        address.port = static_cast<int>(port);
    }
    return address;
}

void installInterruptHandler() {
    // A second call keeps the existing pipe. When no pipe can be made, the signal actions stay as
    // they were, since the handler would have nowhere to write.
    if (interruptPipe[0] < 0 && pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarts interrupted file reads, but poll still returns EINTR; the loops around it therefore
    // retry and find the byte in the pipe.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    // Writing to a closed connection or pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// Drains the pipe, so three presses before one call count as a single interrupt. The loop ends
// because the read end is non-blocking.
bool takeInterrupt() {
    if (interruptPipe[0] < 0) return false;
    char bytes[16];
    bool taken = false;
    while (read(interruptPipe[0], bytes, sizeof bytes) > 0) taken = true;
    return taken;
}

int openSocket(const ServerAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        throw connectionError("cannot find server " + address.host + ": " + gai_strerror(rc));
    int fd = -1, lastError = 0;
    // Takes the first address that answers. The timeout applies to each one, so three silent
    // addresses take 30 seconds; the error reported is that of the last.
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = connectWithin(ai, kConnectTimeoutMs);
        if (fd < 0) lastError = errno;
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw connectionError("cannot connect to " + address.text() + ": " +
                              std::strerror(lastError));
    return fd;
}

Connection::Connection(const ServerAddress& address,
                       const std::function<void(const std::string&)>& info)
    : fd_(openSocket(address)) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Every write is a whole command (with its data) or a whole piece of
    // data: held back for the acknowledgement of the one before, a small
    // upload would wait for the server's delayed acknowledgement each time.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
        if (address.tls)
            tls_ = std::make_unique<TlsChannel>(fd_, address.host, address.caFile, address.text());
        sendLine("LyrP");
        readGreeting(info);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the socket has to
        // be closed here.
        close(fd_);
        throw;
    }
}

Connection::~Connection() {
    // The channel works on fd_, so it goes first; left to member destruction, it would outlive the
    // open socket.
    tls_.reset();
    if (fd_ >= 0) close(fd_);
}

void Connection::readGreeting(const std::function<void(const std::string&)>& info) {
    FinalReply reply = readReply([&](const std::string& line) {
        // take runs even without an info callback, because greeting() hands out what greeting_ has
        // gathered.
        std::optional<std::string> text = greeting_.take(line);
        if (text && info) info(*text);
    });
    if (!reply.ok) throw ClientError(exitstatus::kRefused, reply.line());
}

void Connection::watchWhileSending(std::function<bool(const std::string&)> watcher) {
    sendWatcher_ = std::move(watcher);
}

void Connection::readWhileSending() {
    char chunk[8192];
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // sendAll stops asking for POLLIN after this; a socket at its end is always readable, and the
    // loop would spin.
    if (n == 0) inputEnded_ = true;  // the send fails next, or readReply sees the end
    if (n <= 0) return;
    lines_.add(chunk, static_cast<size_t>(n));
    // An incomplete last line stays in lines_ and is completed by a later read, here or in
    // readLine.
    for (std::string line; lines_.next(line);)
        if (!sendWatcher_(line)) keptLines_.push_back(line);
}

void Connection::sendAll(const char* data, size_t size) {
    while (size > 0) {
        const bool watch = sendWatcher_ && !inputEnded_;
        pollfd p[2] = {{fd_, static_cast<short>(watch ? POLLOUT | POLLIN : POLLOUT), 0},
                       {interruptPipe[0], POLLIN, 0}};
        if (poll(p, interruptPipe[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            throw connectionError(std::string("poll: ") + std::strerror(errno));
        }
        // Without a pipe, poll gets one entry and p[1].revents keeps its initial 0.
        if ((p[1].revents & POLLIN) && takeInterrupt())
            throw ClientError(exitstatus::kInterrupted, "lyradesk: interrupted");
        if (watch && (p[0].revents & POLLIN)) {
            readWhileSending();
            // Readable alone does not mean there is room to send. With an error or hang-up also
            // set, the send below goes ahead and reports it.
            if ((p[0].revents & ~POLLIN) == 0) continue;
        }
        if (p[0].revents == 0) continue;
        // May take fewer bytes than offered. MSG_DONTWAIT keeps a large piece from blocking inside
        // send, where neither a Ctrl-C nor the server's lines would be seen.
        ssize_t n =
            tls_ ? tls_->send(data, size) : send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw connectionError(std::string("connection lost: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void Connection::sendLine(const std::string& line) {
    std::string text = line + "\n";
    sendAll(text.data(), text.size());
}

void Connection::sendLineAndData(const std::string& line, int fd, uint64_t size,
                                 const std::function<void(uint64_t)>& progress) {
    constexpr size_t kPiece = 256 * 1024;
    // Room for the line and a full piece behind it. A line of 20 bytes makes head 21: the first
    // read lands at offset 21, later ones at 0.
    buffer_.resize(line.size() + 1 + kPiece);
    std::memcpy(buffer_.data(), line.data(), line.size());
    buffer_[line.size()] = '\n';
    size_t head = line.size() + 1;  // bytes of the line still in front of the data
    uint64_t left = size;
    // The body runs once even for size 0, so that the line of an empty file is sent too.
    do {
        const size_t want = std::min<uint64_t>(left, kPiece);
        ssize_t n = want > 0 ? read(fd, buffer_.data() + head, want) : 0;
        if (n < 0 && errno == EINTR) continue;
        // A read error is handled like an early end, because the server has already been told the
        // size.
        if (n <= 0 && left > 0) {
            // The file shrank while it was sent: fill up with zeros so that the
            // server reads exactly the announced size and stays in step.
            std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(head), buffer_.end(), 0);
            // If the very first read failed, head is still set and the line goes out before the
            // zeros. With 300000 bytes left, the pieces are 262144 and 37856.
            while (left > 0) {
                const size_t piece = std::min<uint64_t>(left, kPiece);
                sendAll(buffer_.data(), head + piece);
                head = 0;
                left -= piece;
            }
            throw ClientError(exitstatus::kRefused, "lyradesk: a file changed while it was sent");
        }
        const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        sendAll(buffer_.data(), head + got);
        head = 0;
        left -= got;
        if (progress && got > 0) progress(got);
    } while (left > 0);
}

bool Connection::readLine(std::string& line, OnInterrupt onInterrupt, bool& interrupted,
                          const std::function<void()>& onIdle) {
    interrupted = false;
    // These lines arrived before anything still in lines_, so they come first to keep the server's
    // order.
    if (!keptLines_.empty()) {
        line = std::move(keptLines_.front());
        keptLines_.pop_front();
        return true;
    }
    for (;;) {
        // One chunk can hold several lines, and poll knows nothing of those already buffered; they
        // must be used up before waiting.
        if (lines_.next(line)) return true;
        pollfd p[2] = {{fd_, POLLIN, 0}, {interruptPipe[0], POLLIN, 0}};
        // Bytes that TLS has decoded already are not seen by poll.
        const bool decoded = tls_ && tls_->pending();
        const int ready = poll(p, interruptPipe[0] >= 0 ? 2 : 1, decoded ? 0 : onIdle ? 1000 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw connectionError(std::string("poll: ") + std::strerror(errno));
        }
        if (decoded) {
            p[0].revents |= POLLIN;
        } else if (ready == 0) {
            // Reached only after the 1000 ms timeout, which is chosen only when onIdle is set, so
            // the call is never made on an empty function.
            onIdle();
            continue;
        }
        if ((p[1].revents & POLLIN) && takeInterrupt()) {
            if (onInterrupt == OnInterrupt::kAbort)
                throw ClientError(exitstatus::kInterrupted, "lyradesk: interrupted");
            // Returns true without a new line, so the caller has to test interrupted before it
            // looks at line.
            interrupted = true;
            return true;
        }
        if (p[0].revents == 0) continue;
        char chunk[8192];
        ssize_t n = tls_ ? tls_->receive(chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and read error both end the reply; readReply turns them into a connection
        // error.
        if (n <= 0) return false;
        lines_.add(chunk, static_cast<size_t>(n));
    }
}

FinalReply Connection::readReply(const std::function<void(const std::string&)>& onLine,
                                 OnInterrupt onInterrupt, const std::function<void()>& onIdle) {
    std::string line;
    bool interrupted = false;
    while (readLine(line, onInterrupt, interrupted, onIdle)) {
        if (interrupted) {
            // The command is still running on the server, so reading goes on until its final
            // reply.
            if (onLine) onLine("");
            continue;
        }
        if (std::optional<FinalReply> reply = finalReply(line)) return *reply;
        // A blank line carries nothing, and an empty line for the handler
        // stands for a Ctrl-C.
        if (onLine && !line.empty()) onLine(line);
    }
    throw connectionError("the server closed the connection");
}

FinalReply Connection::command(const std::string& line,
                               const std::function<void(const std::string&)>& onLine) {
    sendLine(line);
    return readReply(onLine);
}

FinalReply Connection::require(const std::string& line,
                               const std::function<void(const std::string&)>& onLine) {
    FinalReply reply = command(line, onLine);
    if (!reply.ok) throw ClientError(exitstatus::kRefused, reply.line());
    return reply;
}
