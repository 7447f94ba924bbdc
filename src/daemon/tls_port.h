// The TLS port's certificate for the connections that arrive on it.
#pragma once

#include <chrono>
#include <memory>

class Socket;
class TlsServerContext;

namespace tlsPort {

// How long a client on the TLS port may take for its part of the handshake,
// for tests divided by the drive waits' time scale, but never below
// kMinHandshakeLimit, which leaves room for a loaded machine.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};
inline constexpr std::chrono::milliseconds kMinHandshakeLimit{2000};
std::chrono::milliseconds handshakeLimit();

// Loads the certificate and key that the active configuration names; throws
// the loading's errors (the start of the server: it does not run without).
void load();
// A connection on the TLS port: a Socket over TLS with the certificate of the
// active configuration. When a reload has published a configuration since the
// certificate was loaded, it is loaded again first; when that fails the
// failure is logged once and the certificate before it stays in use.
std::unique_ptr<Socket> socketFor(int fd);
// Counts the certificate loaded by load() as loaded for the active
// configuration: after the start's reload, which names the same files, so
// that a key only root may read is not read again once the server has left
// root.
void keepForCurrent();
// The handshake of a socket made by socketFor, within handshakeLimit(): true
// when it succeeded; a failure is logged with the peer's address.
bool handshake(Socket& socket);

}  // namespace tlsPort
