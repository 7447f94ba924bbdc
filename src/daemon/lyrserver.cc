#include "daemon/lyrserver.h"

#include <exception>

#include "daemon/log.h"
#include "foundation/exception.h"
#include "foundation/header_tokenizer.h"
#include "foundation/print_writer.h"
#include "protocol/server.h"

namespace {

void answerNotImplemented(int fd) {
    static constexpr char kBody[] =
        "<html><head><title>501 Not Implemented</title></head>"
        "<body><h1>501 Not Implemented</h1></body></html>\n";
    StringPtr response(emptyString.append("HTTP/1.0 501 Not Implemented\r\n")
                           ->append("Content-Type: text/html\r\n")
                           ->append("Content-Length: ")
                           ->append(static_cast<int32_t>(sizeof kBody - 1))
                           ->append("\r\n\r\n")
                           ->append(kBody));
    PrintWriter writer(fd);
    writer.print(*response);
}

}  // namespace

void serveRequest(Socket& socket) {
    HeaderTokenizer tokens(socket.getInputStream());
    int token = tokens.nextToken();
    if (token == HeaderTokenizer::kWord && tokens.getWord().equalsIgnoreCase("LyrP")) {
        Server::serveAfterRequestLine(socket);
        return;
    }
    if (token != HeaderTokenizer::kEndOfStream) answerNotImplemented(socket.getFd());
}

void Lyrserver::run() {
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
    if (socket->getInputStream().available(kFirstByteWaitMs)) {
        serveRequest(*socket);
        return;
    }
    Server server(socket->getFd());
    server.run();
}
