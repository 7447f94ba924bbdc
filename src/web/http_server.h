// The page server: answers one HTTP/1.0 request on an accepted connection
// from the files of the configuration directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "foundation/print_writer.h"
#include "foundation/socket.h"
#include "foundation/string.h"
#include "web/http_request.h"
#include "web/http_response.h"

// The texts of "@AUTHOR@", "@AUTHORHOME@" and "@PROJECTHOME@".
inline constexpr const char* kAuthor = "the Lyrapress team";
inline constexpr const char* kAuthorHome = "https://lyrapress.example/";
inline constexpr const char* kProjectHome = "https://lyrapress.example/lyrserver/";

// One HTTPServer serves one request in the thread of its connection and is
// destroyed after run() returns; several can run at once. Shared state: the
// active configuration (read only) and statusNo (atomic).
class HTTPServer {
  public:
    // Runs the recording protocol on the connection until the client quits;
    // called for the method "LyrP". Only the method word has been read by
    // then: the socket's stream holds the rest of that line and whatever the
    // client sent after it, buffered or still to be read.
    using RecordingHandler = std::function<void(Socket& socket)>;
    // Runs the recording protocol over an accepted WebSocket until the client
    // quits or the WebSocket closes: stream holds the payload of the client's
    // messages, and replies written through its transport leave as frames.
    using WebSocketHandler = std::function<void(ConnectionStream& stream)>;
    // How long a client may take to deliver its request header.
    static constexpr std::chrono::milliseconds kHeaderLimit{30000};

    // Keeps the socket (not owned). Without a recordingHandler, "LyrP" is
    // answered like any other unknown method.
    // Without a webSocketHandler, upgrade requests are refused.
    HTTPServer(Socket& socket, RecordingHandler recordingHandler,
               std::chrono::milliseconds headerLimit = kHeaderLimit,
               WebSocketHandler webSocketHandler = {});

    // Reads one request and answers it. GET and HEAD get a page, a file or
    // 404; an upgrade request gets the WebSocket handshake's answer and, once
    // it is accepted, the WebSocket handler, after which the WebSocket is
    // closed; "LyrP" (any case) runs the recording handler; other methods get
    // 501. Throws the request parser's exceptions, and "HTTPServer::run:
    // request header timed out" when the header took longer than the limit;
    // nothing is sent then.
    void run();

    // Reads one request header from the socket within limit. Throws the
    // parser's exceptions, and "HTTPServer::run: request header timed out".
    static HTTPRequest readRequest(Socket& socket, std::chrono::milliseconds limit);

    // Replaces every placeholder in page by text, searching on after each
    // inserted text (which is never searched again).
    static void replaceAll(String& page, const char* placeholder, const String& text);
    static void replaceAll(std::string& page, std::string_view placeholder, std::string_view text);

    // True when the request target is refused before any file is touched.
    static bool isRefused(const String& uri);

    // Requests of the status page since start.
    static int32_t statusNo() { return statusNo_.load(); }

  private:
    // Serves one GET or HEAD request whose target passed the checks; false
    // when the page could not be built and 404 was sent instead.
    bool handlePage(HTTPRequest& request, PrintWriter& writer);
    // The response for the request, or an Exception when it cannot be built.
    HTTPResponse buildResponse(HTTPRequest& request, int32_t interval, const Config& config);
    // The templating of one page, in this order: the about and config pages'
    // generated parts, the head, header and footer files, the placeholders,
    // then the status page's sections, and last the translation, the date and
    // time and the UTF-8 form. Placeholders are filled in the template and the
    // administrator's files only, never in a text a client chose.
    void fillTemplate(std::string& page, HTTPRequest& request, int32_t interval,
                      const Config& config);
    static void insertFrame(std::string& page, const AcceptLanguage& languages, int32_t interval,
                            const Config& config);
    static void applyPlaceholders(std::string& page, HTTPRequest& request, const Config& config);
    static void finishPage(std::string& page, const AcceptLanguage& languages,
                           const Config& config);
    // Answers an upgrade request and serves the WebSocket it accepts.
    void serveWebSocket(const HTTPRequest& request);
    void logRequest(const HTTPRequest& request, int32_t status, int64_t bytesSent);

    Socket& socket_;
    RecordingHandler recordingHandler_;
    WebSocketHandler webSocketHandler_;
    std::chrono::milliseconds headerLimit_;
    std::shared_ptr<const Config> config_;  // the settings for the whole request, taken by run()
    static std::atomic<int32_t> statusNo_;
};
