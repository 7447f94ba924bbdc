// Unbuffered output to a connection or descriptor that never waits for ever
// on its peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/string.h"
#include "foundation/string_buffer.h"
#include "foundation/transport.h"

// Writes through a transport: the connection's own (so that an encrypting or
// framing transport carries the replies too), or a plain one over its own
// duplicate of a descriptor, so closing the writer never closes the caller's
// descriptor. A vanished peer is a write error, not a SIGPIPE. Used by one
// thread at a time.
class PrintWriter {
  public:
    static constexpr std::chrono::milliseconds kWriteLimit{60000};

    // Duplicates fd; throws "PrintWriter::PrintWriter: dup %d %s" (error number
    // and text) when that fails. writeLimit is how long write() waits for the
    // descriptor to take data before it gives up.
    explicit PrintWriter(int fd, std::chrono::milliseconds writeLimit = kWriteLimit);
    // Writes through transport, which the caller keeps alive for the writer's
    // life; close() then only stops the writing.
    explicit PrintWriter(Transport& transport,
                         std::chrono::milliseconds writeLimit = kWriteLimit);
    // Takes over the descriptor of another, heap-allocated writer and deletes it.
    explicit PrintWriter(std::unique_ptr<PrintWriter> other);
    PrintWriter(PrintWriter&& other) noexcept;
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;
    ~PrintWriter() { close(); }

    // Writes length bytes of buffer from offset on, as much per call as the
    // system takes. Throws "timeout" when the descriptor takes nothing for
    // writeLimit; from then on the writer counts as failed and every later
    // write returns at once, writing nothing, so a peer that stopped reading
    // costs the limit once. A failed write ends the operation without an
    // exception (the rest stays unsent; a debug line under
    // "PrintWriter::write" tells why).
    void write(const char* buffer, int32_t offset, int32_t length);
    void print(const char* text);
    void print(const String& text);
    void print(const StringBuffer& text);
    // Nothing is buffered: does nothing.
    void flush() {}
    // Closes the descriptor once; later writes fail quietly.
    void close();

    // The descriptor written (the transport's), -1 once closed.
    int getFd() const { return transport_ != nullptr ? transport_->fd() : -1; }

  private:
    // Waits until the transport takes bytes again; throws "timeout" when the
    // deadline passes first. False when the wait itself failed.
    bool waitForRoom(std::chrono::steady_clock::time_point deadline);

    std::optional<DescriptorTransport> own_;  // over the duplicate this writer owns
    Transport* transport_;                    // own_'s or the caller's; null once closed
    std::chrono::milliseconds writeLimit_;
    bool timedOut_ = false;
};
