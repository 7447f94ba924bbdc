#include "foundation/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>

#include "foundation/descriptor.h"
#include "foundation/exception.h"

namespace {

// What the socket must become for a call that failed with error to go on:
// POLLIN or POLLOUT; 0 when the call failed for good.
short eventsAwaited(int error) {
    if (error == SSL_ERROR_WANT_READ) return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
}

// The library's reason for the last failure of this thread, emptied.
std::string libraryReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A key file that asks for a pass phrase is refused instead of asking.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

// Waits for events on fd until the deadline (none: without a limit),
// resuming after signals: positive when they came, 0 when the time ran out,
// -1 on an error.
int waitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        const int n = waitOnce(fd, events, static_cast<int>(left.count()));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

std::shared_ptr<const TlsServerContext> TlsServerContext::load(const std::string& certificateFile,
                                                               const std::string& keyFile) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) throw Exception("TLS: %s", libraryReason().c_str());
    std::shared_ptr<const TlsServerContext> made(new TlsServerContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // Renegotiation would let a write wait for the peer's bytes; the peer
    // gets no session tickets either: every connection is a full handshake.
    SSL_CTX_set_options(
        context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // A write that found no room is repeated by the caller with the same
    // bytes from a new place, and takes what fits of a longer buffer.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_passwd_cb(context, noPassphrase);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1)
        throw Exception("TLS certificate %s: %s", certificateFile.c_str(), libraryReason().c_str());
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw Exception("TLS key %s: %s", keyFile.c_str(), libraryReason().c_str());
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        throw Exception("TLS key %s does not belong to the certificate", keyFile.c_str());
    }
    return made;
}

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(context_);
}

TlsTransport::TlsTransport(int fd, std::shared_ptr<const TlsServerContext> context)
    : fd_(fd),
      context_(std::move(context)),
      ssl_(SSL_new(context_->get())),
      writeWaitsFor_(POLLOUT) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        ERR_clear_error();
        failed_ = true;
    }
}

TlsTransport::~TlsTransport() {
    SSL_free(ssl_);
}

std::string TlsTransport::handshake(std::chrono::milliseconds limit) {
    if (failed_) return "no TLS connection could be made";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_accept(ssl_);
        if (result == 1) {
            established_ = true;
            return {};
        }
        const int error = SSL_get_error(ssl_, result);
        const short events = eventsAwaited(error);
        if (events == 0) {
            failed_ = true;
            const unsigned long code = ERR_peek_last_error();
            if ((error == SSL_ERROR_SYSCALL && code == 0) || error == SSL_ERROR_ZERO_RETURN ||
                ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return "closed by the peer";
            }
            return libraryReason();
        }
        const int ready = waitUntil(fd_, events, deadline);
        if (ready <= 0) {
            failed_ = true;
            return ready == 0 ? "timed out" : errorText(errno);
        }
    }
}

std::string TlsTransport::protocol() const {
    return established_ ? SSL_get_version(ssl_) : "";
}

ssize_t TlsTransport::read(void* buffer, size_t length) {
    if (failed_ || !established_) return 0;
    if (length == 0) return 0;
    for (;;) {
        ERR_clear_error();
        size_t n = 0;
        const int result = SSL_read_ex(ssl_, buffer, length, &n);
        if (result == 1) return static_cast<ssize_t>(n);
        const int error = SSL_get_error(ssl_, result);
        const short events = eventsAwaited(error);
        if (events == 0) {
            // The peer's closing alert, a connection that ended without it
            // (the reading side shut down by a deadline included) and a
            // broken record all end the input for good.
            ERR_clear_error();
            failed_ = true;
            return 0;
        }
        if (waitForEvents(fd_, events, -1) < 0) return -1;
    }
}

ssize_t TlsTransport::write(const void* buffer, size_t length) {
    if (failed_ || !established_) {
        errno = EPIPE;
        return -1;
    }
    ERR_clear_error();
    size_t n = 0;
    const int result = SSL_write_ex(ssl_, buffer, length, &n);
    if (result == 1) return static_cast<ssize_t>(n);
    const int error = SSL_get_error(ssl_, result);
    if (const short events = eventsAwaited(error)) {
        writeWaitsFor_ = events;
        errno = EAGAIN;
        return -1;
    }
    ERR_clear_error();
    failed_ = true;
    errno = EPIPE;
    return -1;
}

int TlsTransport::waitWritable(int timeoutMs) {
    if (failed_ || !established_) return 1;  // write() reports it
    return waitOnce(fd_, writeWaitsFor_, timeoutMs);
}

// Readable means decoded bytes are there or the input has ended: a record
// that carries no data (a key update, a ticket) does not count, so the
// socket's bytes are taken in and looked at without waiting.
int TlsTransport::waitReadable(int timeoutMs) {
    if (failed_ || !established_) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (SSL_pending(ssl_) > 0) return 1;
        ERR_clear_error();
        char byte;
        size_t n = 0;
        const int result = SSL_peek_ex(ssl_, &byte, 1, &n);
        if (result == 1) return 1;
        const int error = SSL_get_error(ssl_, result);
        const short events = eventsAwaited(error);
        if (events == 0) {
            ERR_clear_error();
            return 1;  // the end or an error, which read() reports
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = waitOnce(fd_, events, wait);
        if (ready <= 0) return ready;
    }
}

void TlsTransport::finish() {
    if (!established_ || failed_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}
