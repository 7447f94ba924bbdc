/*
 * Answers browsers on the status port with a redirect to the main port. The listening thread
 * accepts connections in a loop and gives each to a request thread, which reads the request, takes
 * the target host from its Host header or else from the local address of the connection, and
 * writes the redirect. The main port is asked of the configuration anew for each request. An
 * Exception in one request is logged and ends only that request, while a failure to open the port
 * ends the listening thread.
 */
#include "web/status_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "config/config.h"
#include "foundation/socket.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/print_writer.h"
#include "web/http_response.h"
#include "web/http_server.h"

namespace {

constexpr const char* kCategory = "StatusServer";

// Only numbers the requests in the log.
std::atomic<int32_t> requestNo{0};

// The local address of a connection in dotted decimal; empty when unknown.
String arrivalAddress(int fd) {
    std::optional<Endpoint> local = endpointOf(fd, false);
    if (!local) return String();
    // An IPv6 address in a URL stands in brackets.
    if (local->address.find(':') != std::string::npos) local->address = "[" + local->address + "]";
    return String(std::string_view(local->address));
}

// The host part of a Host header value ("name", "name:port", "[v6]:port"),
// or empty when it is not made of the characters of a host name or address.
std::string hostPart(std::string_view host) {
    // The result goes into a response header, so one character outside the permitted set rejects
    // the whole value. "server:81" gives "server".
    std::string_view part = host;
    if (part.starts_with('[')) {
        // The colons inside the brackets belong to the address, so the port is cut after the
        // closing bracket, which is kept.
        size_t end = part.find(']');
        if (end == std::string_view::npos) return "";
        part = part.substr(0, end + 1);
        for (char c : part.substr(1, end - 1))
            if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
        return std::string(part);
    }
    part = part.substr(0, part.find(':'));
    for (char c : part)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return "";
    return std::string(part);
}

// One accepted connection, answered on its own thread.
class StatusRequest : public Thread {
  public:
    StatusRequest(std::unique_ptr<Socket> socket, int32_t number,
                  std::chrono::milliseconds headerLimit)
        : socket_(std::move(socket)), number_(number), headerLimit_(headerLimit) {}

    // Catches here so that an Exception does not leave the thread.
    void run() override {
        try {
            StatusServer::serve(*socket_, Config::current()->getActiveInt("portNo"), headerLimit_);
            Log::debug(kCategory, "Status-Request %d terminated", number_);
        } catch (const Exception& e) {
            Log::debug(kCategory, "Exception: %s", e.getMessage().cString());
        }
    }

  private:
    std::unique_ptr<Socket> socket_;
    int32_t number_;
    std::chrono::milliseconds headerLimit_;
};

}  // namespace

void StatusServer::launch(int port) {
    // The object must live on after launch returns, because its thread runs in it; it is deleted
    // here only if the thread did not start.
    auto* server = new StatusServer(port);
    if (!server->start()) {
        Log::log(1, "StatusServer: cannot start its thread");
        delete server;
    }
}

StatusServer::StatusServer(int port, std::chrono::milliseconds headerLimit)
    : port_(port), headerLimit_(headerLimit) {}

void StatusServer::run() {
    Log::debug(kCategory, "started");
    // Opened on this thread, so launch does not wait for the bind attempts.
    std::unique_ptr<ServerSocket> listener;
    try {
        listener = std::make_unique<ServerSocket>(port_, ServerSocket::kBindAttempts,
                                                  ServerSocket::kBindPause,
                                                  Config::current()->listenAddress.value_or(String()).cString());
    } catch (const Exception& e) {
        Log::log(1, emptyString.append("StatusServer: ")->append(e.getMessage()));
        return;
    }
    for (;;) {
        int32_t n = ++requestNo;
        // The try stands inside the loop, so a failed accept is logged and the next one follows.
        try {
            std::unique_ptr<Socket> socket = listener->accept();
            Log::debug(kCategory, "Status-Request %d accepted", n);
            auto* request = new StatusRequest(std::move(socket), n, headerLimit_);
            if (!request->start()) delete request;  // closes the connection
        } catch (const Exception& e) {
            Log::debug(kCategory, "Exception: %s", e.getMessage().cString());
        }
    }
}

void StatusServer::serve(Socket& socket, int mainPort, std::chrono::milliseconds headerLimit) {
    HTTPRequest request = HTTPServer::readRequest(socket, headerLimit);
    PrintWriter writer(socket.getStream().transport());
    HTTPResponse::redirect(location(request.host, arrivalAddress(socket.getFd()), mainPort))
        .write(writer);
    writer.close();
}

String StatusServer::location(const String& host, const String& arrival, int mainPort) {
    // Host "server:81" with main port 8080 leads to server:8080. The path of the request is not
    // carried over.
    std::string name = hostPart(host.view());
    String url("http://");
    url.append(name.empty() ? std::string_view(arrival.view()) : std::string_view(name))
        ->append(":")
        ->append(static_cast<int32_t>(mainPort));
    return url;
}
