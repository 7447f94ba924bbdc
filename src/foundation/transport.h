// The seam between a connection's buffered byte stream and the bytes on the
// wire: a plain descriptor today; an encrypting or framing layer (TLS,
// WebSocket) can plug in beside it without the stream's users noticing.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Moves bytes of one connection. Used by the one thread that serves the
// connection; implementations hold no lock and never own more than they say.
class Transport {
  public:
    virtual ~Transport() = default;

    // Reads up to length bytes into buffer, waiting until at least one is
    // there: the count, 0 at the end of the input, -1 on an error (errno set;
    // EINTR when a signal interrupted the wait).
    virtual ssize_t read(void* buffer, size_t length) = 0;
    // Writes up to length bytes without waiting: the count taken, or -1 with
    // errno set (EAGAIN when nothing fits now; then waitWritable tells when).
    virtual ssize_t write(const void* buffer, size_t length) = 0;
    // One wait of at most timeoutMs milliseconds (negative: no limit) until
    // write() can take bytes; as waitReadable: positive when it can (or the
    // connection failed, which write() then reports), 0 when the time ran
    // out, -1 with errno set.
    virtual int waitWritable(int timeoutMs) = 0;
    // One wait of at most timeoutMs milliseconds (negative: no limit) for
    // input; not resumed when a signal interrupts it. A positive number when
    // read() would not wait (bytes, the end of the input or an error), 0 when
    // the time ran out, -1 with errno set (EINTR included). A transport that
    // holds decoded bytes of its own reports them as readable.
    virtual int waitReadable(int timeoutMs) = 0;
    // The connection's descriptor, for what the system offers on it (peer
    // address, socket options, shutdown).
    virtual int fd() const = 0;
    // The descriptor whose bytes are the stream's bytes as they are, so that
    // they may be moved by the kernel (splice); -1 for a transport that
    // changes the bytes on their way.
    virtual int rawFd() const = 0;
    // True when the bytes travel encrypted on the wire.
    virtual bool encrypted() const { return false; }
    // Ends the transport's own part of the connection before the descriptor
    // is shut down (a closing message of an encrypting layer); never waits.
    virtual void finish() {}
};

// A descriptor as it is: a socket, a pipe or a file. Does not own it.
class DescriptorTransport final : public Transport {
  public:
    explicit DescriptorTransport(int fd) : fd_(fd) {}

    ssize_t read(void* buffer, size_t length) override;
    ssize_t write(const void* buffer, size_t length) override;
    int waitReadable(int timeoutMs) override;
    int waitWritable(int timeoutMs) override;
    int fd() const override { return fd_; }
    int rawFd() const override { return fd_; }

  private:
    int fd_;
};
