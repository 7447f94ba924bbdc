/*
 * Runs one connection thread: it takes a socket from the Acceptor, serves it, closes it and asks
 * whether to wait again. Who speaks first decides between the HTTP server and a direct protocol
 * session, and exceptions stop at the single connection so the loop goes on.
 */
#include "daemon/lyrserver.h"

#include <sys/socket.h>

#include <exception>

#include "daemon/accept_loop.h"
#include "daemon/tls_port.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "protocol/server.h"
#include "web/http_server.h"

void serveRequest(Socket& socket) {
    HTTPServer http(
        socket, [](Socket& s) { Server::serveAfterRequestLine(s); }, HTTPServer::kHeaderLimit,
        [](ConnectionStream& in) {
            Server server(in);
            server.run();
        });
    http.run();
}

void Lyrserver::run() {
    do {
        socket = Acceptor::next();
        // On null, next() has already taken this thread off the waiting count, so it ends without
        // calling waitAgain().
        if (!socket) return;
        serveConnection();
        // Closes before the next wait; otherwise the served client would stay connected while
        // next() blocks.
        socket.reset();
    } while (Acceptor::waitAgain());
}

void Lyrserver::serveConnection() {
    try {
        serve();
    } catch (const Exception& e) {
        Log::log(1, emptyString.append("Exception: ")->append(e.getMessage()));
    } catch (const std::exception& e) {
        Log::log(1, emptyString.append("Exception: ")->append(e.what()));
    }
    Log::debug("threads", "terminated");
}

void Lyrserver::serve() {
    if (socket->transport().encrypted() && !tlsPort::handshake(*socket)) {
        // Without the receiving direction the Socket closes without waiting
        // for a peer that may never speak again.
        ::shutdown(socket->getFd(), SHUT_RDWR);
        return;
    }
    if (socket->getStream().readableWithin(kFirstByteWaitMs)) {
        serveRequest(*socket);
        return;
    }
    Server server(socket->getStream());
    server.run();
}
