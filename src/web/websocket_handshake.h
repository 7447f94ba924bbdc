// The HTTP side of the browser client's WebSocket: which requests ask for
// one, and the answer to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http_request.h"

// True when the request asks to switch to a WebSocket (its Upgrade header
// names "websocket"); it then gets answerWebSocket's answer and never a page.
// Other upgrades (h2c) are ignored, and the page is served as ever.
bool asksForUpgrade(const HTTPRequest& request);

// The Sec-WebSocket-Accept value for a client's key: the base64 form of the
// SHA-1 of the key and the protocol's fixed text.
std::string webSocketAccept(std::string_view key);

// The answer to an upgrade request: status 101 and its header when it is
// accepted, else an error response (status line, header, a short text)
// that ends the connection.
struct WebSocketAnswer {
    int status = 0;
    std::string text;
    bool accepted() const { return status == 101; }
};

// For a request that asksForUpgrade: accepts a GET of HTTP/1.1 or later for
// a path below "/clientDir/" with a Connection header naming "upgrade", a key of 16
// bytes in base64, version 13 and an Origin among origins (compared without
// regard to case). Refuses with 404 a path elsewhere, with 426 and the
// version spoken a version other than 13, with 403 a missing or foreign
// origin, and with 400 everything else that is wrong.
WebSocketAnswer answerWebSocket(const HTTPRequest& request, std::string_view clientDir,
                                const std::vector<std::string>& origins);

// The origins whose pages may open a WebSocket on the connection fd: the
// server's own ("http://", or "https://" on an encrypted connection, and the
// connection's local address, this host's name, and "localhost" on a
// loopback connection, with the local port unless it is the scheme's own,
// 80 or 443), then the words of allowed (blanks or commas between them). The
// Host header is not among them: a name that a foreign page made point to
// this server would pass it.
std::vector<std::string> webSocketOrigins(int fd, bool encrypted, std::string_view allowed);
