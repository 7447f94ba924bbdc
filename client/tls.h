// TLS for lyradesk's connections: the server's certificate is verified
// against the system's store or a given CA file, and its name against the
// host the user named.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

// The client's end of TLS over a connected socket that it does not own (the
// socket waits: reads and writes block as they do on a plain socket). Used
// by one thread.
class TlsChannel {
  public:
    // The handshake, within kHandshakeSeconds. caFile empty: the system's
    // store of certificate authorities. Throws ClientError(kConnection):
    // "lyradesk: the server's certificate is not trusted: REASON" when the
    // certificate does not verify or does not name host, "lyradesk: cannot
    // read the CA file FILE" and "lyradesk: TLS with PLACE failed: REASON" for
    // the rest. place is the server's address as the user knows it.
    TlsChannel(int fd, const std::string& host, const std::string& caFile,
               const std::string& place);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    static constexpr int kHandshakeSeconds = 10;

    // Decoded bytes are waiting that a poll of the socket would not show.
    bool pending() const;
    // As recv(): the count, 0 at the end of the connection, -1 on an error.
    ssize_t receive(char* buffer, size_t size);
    // Sends all of data: size, or -1 when the connection failed.
    ssize_t send(const char* data, size_t size);

  private:
    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
};
