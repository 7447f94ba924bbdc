#include "daemon/accept_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "daemon/lyrserver.h"
#include "daemon/tls_port.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/server_socket.h"
#include "foundation/string.h"

namespace {

// Watches the listening sockets (the main port's: one, or one for IPv6 and
// one for IPv4; the TLS port's likewise) for all waiting threads; an event
// carries the descriptor that is ready and whether it is a TLS port's. The threads wait in
// epoll_wait, which wakes one of them per connection and, unlike a wait in
// accept(2), holds no descriptor in reserve while it waits.
std::atomic<int> epollFd{-1};
int listenPort = 0;
int tlsListenPort = 0;
// Threads that count as waiting: in next(), or started or returning to it.
std::atomic<int> waiting{0};
std::atomic<int32_t> accepted{0};

bool passingShortage(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
            return true;
        default:
            return false;
    }
}

// Starts one more waiting connection thread; false when none can be started.
bool startThread() {
    waiting++;
    auto thread = std::make_unique<Lyrserver>();
    if (thread->start(kConnectionStack)) {
        thread.release();  // it deletes itself
        return true;
    }
    waiting--;
    return false;
}

// Leaves the waiting threads when more than the spare ones wait.
bool leaveIfOthersWait() {
    int count = waiting.load();
    while (count > Acceptor::kSpareThreads)
        if (waiting.compare_exchange_weak(count, count - 1)) return true;
    return false;
}

void logShortage(int error, int port) {
    std::string reason = errorText(error);
    Log::log(1, emptyString.append("accept() failed on port ")
                    ->append(port)
                    ->append(": ")
                    ->append(reason)
                    ->append(", trying again"));
    std::this_thread::sleep_for(kAcceptPause);
}

// An event's data: the listening descriptor, and above it whether it is the
// TLS port's.
constexpr uint64_t kTlsMark = uint64_t{1} << 32;

// A thread woken for a connection that another thread took finds nothing
// to accept instead of waiting in accept(2).
void watch(int epoll, const ServerSocket& listener, bool tls) {
    for (const int fd : listener.getFds()) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<uint32_t>(fd) | (tls ? kTlsMark : 0);
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) std::abort();
    }
}

}  // namespace

void Acceptor::run(ServerSocket& listener, ServerSocket* tlsListener) {
    listenPort = listener.getPort();
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) std::abort();
    if (tlsListener != nullptr) tlsListenPort = tlsListener->getPort();
    epollFd = epoll;
    watch(epoll, listener, false);
    if (tlsListener != nullptr) watch(epoll, *tlsListener, true);
    // One thread to begin with; the spare ones are started by the threads that
    // take connections. The main thread starts no more threads: a signal that
    // found it inside pthread_create would end the process from there, and
    // under ThreadSanitizer that exit waits for ever for the thread
    // registry's lock that pthread_create holds.
    while (!startThread()) {
        Log::log(1, "no connection thread could be started, trying again");
        std::this_thread::sleep_for(kAcceptPause);
    }
    for (;;) ::poll(nullptr, 0, -1);
}

std::unique_ptr<Socket> Acceptor::next() {
    Log::detail("waiting for request...");
    constexpr int kWaitMs = static_cast<int>(kWaitTime.count() * 1000);
    for (;;) {
        epoll_event event;
        const int ready = ::epoll_wait(epollFd.load(), &event, 1, kWaitMs);
        if (ready == 0) {
            // Threads left from a burst of connections end after a while.
            if (leaveIfOthersWait()) return nullptr;
            continue;
        }
        if (ready < 0) {
            if (errno != EINTR) std::abort();
            continue;
        }
        const bool tls = (event.data.u64 & kTlsMark) != 0;
        const int listening = static_cast<int>(event.data.u64 & 0xFFFFFFFFu);
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            if (!passingShortage(error)) std::abort();
            logShortage(error, tls ? tlsListenPort : listenPort);
            continue;
        }
        const int32_t n = ++accepted;
        Log::detail("Connection %d accepted", n);
        auto socket = tls ? tlsPort::socketFor(fd) : std::make_unique<Socket>(fd);
        // Below kSpareThreads waiting, each connection taken starts a thread:
        // in a burst several threads start threads side by side.
        const int left = waiting.fetch_sub(1) - 1;
        if (left >= Acceptor::kSpareThreads || startThread() || left > 0) return socket;
        waiting++;
        Log::log(1, emptyString.append("Connection ")
                        ->append(n)
                        ->append(": no thread could be started, connection closed"));
        // Without the receiving direction the Socket closes without waiting for the peer.
        ::shutdown(fd, SHUT_RDWR);
        socket.reset();
        Log::detail("waiting for request...");
    }
}

bool Acceptor::waitAgain() {
    int count = waiting.load();
    while (count < kMaxWaiting)
        if (waiting.compare_exchange_weak(count, count + 1)) return true;
    return false;
}
