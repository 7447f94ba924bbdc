/*
 * Wraps an OpenSSL client connection around a socket that the caller has already connected. The
 * constructor sets up the checks of certificate and name, does the handshake and either leaves a
 * usable channel or frees what it made and throws. receive and send then follow the conventions of
 * the plain socket calls. OpenSSL keeps its errors in a queue per thread, so the code clears that
 * queue around its calls to keep an old error from being taken for a new one.
 */
#include "client/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "client/exit_status.h"

namespace {

std::string libraryReason() {
    // Takes the newest entry of the queue, then empties it. The reason text read afterwards is
    // found by its code and does not depend on the queue.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "the connection ended";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unknown error";
}

ClientError failure(const std::string& text) {
    return ClientError(exitstatus::kConnection, "lyradesk: " + text);
}

bool isAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

void setTimeouts(int fd, int seconds) {
    // A limit of 0 means no timeout, which is how the constructor restores blocking waits after
    // the handshake.
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

TlsChannel::TlsChannel(int fd, const std::string& host, const std::string& caFile,
                       const std::string& place) {
    ERR_clear_error();
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) throw failure("TLS with " + place + " failed: " + libraryReason());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    const bool loaded = caFile.empty()
                            ? SSL_CTX_set_default_verify_paths(context_) == 1
                            : SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) == 1;
    if (!loaded) {
        ERR_clear_error();
        // The destructor does not run when a constructor throws, so each failing path frees by
        // hand.
        SSL_CTX_free(context_);
        if (caFile.empty()) throw failure("cannot read the system's certificate authorities");
        throw failure("cannot read the CA file " + caFile);
    }
    ssl_ = SSL_new(context_);
    bool named = ssl_ != nullptr && SSL_set_fd(ssl_, fd) == 1;
    // An address is checked against the certificate's IP entries, not its DNS names. It is not
    // sent as the server name either, since that TLS extension carries host names only.
    if (named && isAddress(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else if (named) {
        named = SSL_set1_host(ssl_, host.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
    std::string error;
    if (!named) {
        error = "TLS with " + place + " failed: " + libraryReason();
    } else {
        setTimeouts(fd, kHandshakeSeconds);
        if (SSL_connect(ssl_) != 1) {
            // Tells a rejected certificate from other handshake failures, so that the person sees
            // the reason for the rejection.
            const long verified = SSL_get_verify_result(ssl_);
            if (verified != X509_V_OK) {
                ERR_clear_error();
                error = std::string("the server's certificate is not trusted: ") +
                        X509_verify_cert_error_string(verified);
            } else {
                error = "TLS with " + place + " failed: " + libraryReason();
            }
        }
        setTimeouts(fd, 0);
    }
    if (!error.empty()) {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        throw failure(error);
    }
}

TlsChannel::~TlsChannel() {
    // Sends the closing message to the server without waiting for its reply; the socket must
    // therefore still be open when the channel is destroyed.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ERR_clear_error();
}

bool TlsChannel::pending() const {
    return SSL_pending(ssl_) > 0;
}

ssize_t TlsChannel::receive(char* buffer, size_t size) {
    size_t n = 0;
    for (;;) {
        // SSL_get_error looks at the queue too, so a leftover entry would make it misjudge this
        // read.
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buffer, size, &n) == 1) return static_cast<ssize_t>(n);
        const int error = SSL_get_error(ssl_, 0);
        // TLS may need to exchange records of its own before it has data to hand out; the read is
        // then simply repeated.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
        ERR_clear_error();
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

ssize_t TlsChannel::send(const char* data, size_t size) {
    size_t n = 0;
    ERR_clear_error();
    // Partial writes are not enabled on this connection, so success means that the whole of data
    // was written.
    if (SSL_write_ex(ssl_, data, size, &n) == 1) return static_cast<ssize_t>(n);
    ERR_clear_error();
    return -1;
}
