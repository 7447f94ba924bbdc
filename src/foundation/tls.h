// TLS for the server's connections: a certificate and its key made ready
// for connections, and the transport that encrypts one connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "foundation/transport.h"

struct ssl_st;
struct ssl_ctx_st;

// The server's certificate chain and private key, loaded once and shared by
// the connections that begin with it; never changed after load(), so any
// thread may use it. Offers TLS 1.2 and 1.3 only.
class TlsServerContext {
  public:
    // Reads the certificate chain (PEM, the server's own certificate first)
    // and the unencrypted private key (PEM). Throws "TLS certificate FILE:
    // reason", "TLS key FILE: reason" or "TLS key FILE does not belong to the
    // certificate". An encrypted key is refused, never asked for on a
    // terminal; the key's bytes never appear in a text.
    static std::shared_ptr<const TlsServerContext> load(const std::string& certificateFile,
                                                        const std::string& keyFile);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    ssl_ctx_st* get() const { return context_; }

  private:
    explicit TlsServerContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

// The server's end of one TLS connection over a socket it does not own. The
// socket is switched to non-blocking, so that no call waits longer than its
// contract says: read() waits for input as a plain socket's read does, write()
// never waits. Used by the one thread that serves the connection.
class TlsTransport final : public Transport {
  public:
    TlsTransport(int fd, std::shared_ptr<const TlsServerContext> context);
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // The server's part of the handshake, within limit in all: an empty text
    // once it is done, else why it failed ("timed out", "closed by the peer"
    // or the library's reason). After a failure the transport reads only the
    // end of the input.
    std::string handshake(std::chrono::milliseconds limit);
    // The negotiated protocol ("TLSv1.3"), once the handshake is done.
    std::string protocol() const;

    ssize_t read(void* buffer, size_t length) override;
    ssize_t write(const void* buffer, size_t length) override;
    int waitReadable(int timeoutMs) override;
    int waitWritable(int timeoutMs) override;
    int fd() const override { return fd_; }
    int rawFd() const override { return -1; }
    bool encrypted() const override { return true; }
    // Sends the closing alert when it fits at once.
    void finish() override;

  private:
    int fd_;
    std::shared_ptr<const TlsServerContext> context_;
    ssl_st* ssl_;
    bool established_ = false;
    bool failed_ = false;
    // The direction a write that found no room waits for (POLLOUT, or
    // POLLIN while the library needs the peer's bytes first).
    short writeWaitsFor_;
};
