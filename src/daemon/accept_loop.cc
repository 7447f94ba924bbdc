#include "daemon/accept_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "foundation/log.h"
#include "daemon/lyrserver.h"
#include "daemon/parked_threads.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/server_socket.h"

namespace {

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

std::unique_ptr<Socket> nextConnection(ServerSocket& listener) {
    for (;;) {
        // The wait happens in poll(), where every signal handler runs at once
        // (ThreadSanitizer holds a handler back while a thread is in accept()).
        waitForEvents(listener.getFd(), POLLIN, -1);
        try {
            return listener.accept();
        } catch (const Exception& e) {
            int error = listener.lastError();
            if (!passingShortage(error)) std::abort();
            std::string reason = errorText(error);
            Log::log(1, emptyString.append(e.getMessage())
                            ->append(": ")
                            ->append(reason)
                            ->append(", trying again"));
            std::this_thread::sleep_for(kAcceptPause);
        }
    }
}

void startThread(std::unique_ptr<Socket> socket, int32_t n) {
    socket = ParkedThreads::handOver(std::move(socket));
    if (!socket) return;
    Socket& connection = *socket;
    auto thread = std::make_unique<Lyrserver>(std::move(socket));
    if (thread->start(kConnectionStack)) {
        thread.release();  // it deletes itself
        return;
    }
    Log::log(1, emptyString.append("Connection ")
                    ->append(n)
                    ->append(": no thread could be started, connection closed"));
    // Without the receiving direction the Socket closes without waiting for the peer.
    ::shutdown(connection.getFd(), SHUT_RDWR);
}

}  // namespace

void acceptConnections(ServerSocket& listener) {
    for (int32_t n = 1;; n++) {
        Log::detail("waiting for request...");
        std::unique_ptr<Socket> socket = nextConnection(listener);
        Log::detail("Connection %d accepted", n);
        startThread(std::move(socket), n);
    }
}
