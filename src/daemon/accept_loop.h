// How connections are accepted: by the connection threads themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "foundation/socket.h"

class ServerSocket;

// The stack of a connection thread. The deepest paths measured (a burn, an
// MP3 upload, a configuration reload from the pages, which copies cdrdao
// through a 64 KB buffer) use up to about 120 KB; the rest is margin. A
// small stack is cheap to start, and the C library keeps the stacks of ended
// threads for the next ones. The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnectionStack = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kConnectionStack = 1024 * 1024;
#else
inline constexpr size_t kConnectionStack = 256 * 1024;
#endif
#else
inline constexpr size_t kConnectionStack = 256 * 1024;
#endif

// How long accepting pauses after a passing shortage before it tries again.
inline constexpr std::chrono::milliseconds kAcceptPause{250};

// Connection threads that have no connection wait for the listening socket
// and accept from it themselves, so a new connection goes straight to the
// thread that serves it: no thread hands it over, and the kernel wakes one
// waiting thread per connection. Each thread still serves one connection at a
// time. A thread that takes a connection while fewer than kSpareThreads
// others wait starts a new thread before it serves, so one always waits and
// a burst of connections has several threads starting threads. A thread that
// has served its connection waits again, unless kMaxWaiting threads wait
// already; one that has waited kWaitTime without a connection ends, unless
// no more than kSpareThreads wait.
class Acceptor {
  public:
    static constexpr int kSpareThreads = 8;
    static constexpr int kMaxWaiting = 64;
    static constexpr std::chrono::seconds kWaitTime{30};

    // The main thread's part once the server is set up: starts the first
    // connection thread (trying again after kAcceptPause while that fails),
    // then only waits, in poll(), where the signals sent to the process are
    // handled at once (ThreadSanitizer holds a handler back in some calls).
    // Connections on tlsListener (when there is one) are served over TLS
    // (tlsPort::socketFor) by the same threads.
    [[noreturn]] static void run(ServerSocket& listener, ServerSocket* tlsListener = nullptr);

    // Called by a connection thread that counts as waiting: logs "waiting for
    // request...", accepts the next connection and logs "Connection N
    // accepted". Null when the thread is to end. A failure from a passing
    // shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED) is logged and
    // accept is tried again after kAcceptPause; any other failure ends the
    // process through abort(). When the thread took the last waiting place
    // and no new thread can be started, the connection is closed at once and
    // logged, and this thread goes on waiting instead of serving it. A
    // connection of the TLS port comes over a TLS transport whose handshake
    // has not begun.
    static std::unique_ptr<Socket> next();
    // After a connection: true when the thread is to wait for the next one
    // (it then counts as waiting again).
    static bool waitAgain();
};
