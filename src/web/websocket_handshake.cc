/*
 * Decides how to answer an HTTP request that wants to become a WebSocket connection.
 * asksForUpgrade recognises such a request, and answerWebSocket checks its folder, its handshake
 * headers and its origin, the latter against a list such as webSocketOrigins makes. The result is
 * a status with the complete response text, either 101 or a refusal; nothing is sent here. Origins
 * are compared as exact text, so both sides are brought to lower case.
 */
#include "web/websocket_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {

// Fixed by RFC 6455. With any other text, clients would reject the accept value.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The cast to unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True when one of the words of text (blanks and commas between them) is
// word, without regard to case.
bool hasWord(std::string_view text, std::string_view word) {
    // Compares whole words: "keep-alive, Upgrade" holds "upgrade", but "upgrades" does not.
    // Separators in a row give empty words, which are skipped.
    const std::string wanted = lower(word);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(" ,", start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start && lower(text.substr(start, end - start)) == wanted) return true;
        start = end + 1;
    }
    return false;
}

// Sixteen bytes in base64: 22 characters of the alphabet and "==".
bool isKey(std::string_view key) {
    // The length is tested first, so that substr(22) stays within the text.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

// extraHeader is inserted as it stands and must end with its own line break. The length counts the
// body with its newline, 14 for "404 Not Found".
WebSocketAnswer refusal(int status, std::string_view reason, std::string_view extraHeader = {}) {
    WebSocketAnswer answer;
    answer.status = status;
    const std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
    answer.text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    answer.text.append(extraHeader);
    answer.text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
    return answer;
}

// Browsers leave the default port out of the Origin header, so 443 with encryption and 80 without
// are left out here too; 8443 is appended. An empty host adds nothing.
void addOrigin(std::vector<std::string>& origins, const std::string& host, int port,
               bool encrypted) {
    if (host.empty()) return;
    std::string origin = (encrypted ? "https://" : "http://") + lower(host);
    if (port != (encrypted ? 443 : 80)) origin += ":" + std::to_string(port);
    origins.push_back(origin);
}

}  // namespace

bool asksForUpgrade(const HTTPRequest& request) {
    return hasWord(request.upgrade.view(), "websocket");
}

// Hashes the key as the text it was sent as, not decoded, followed by kGuid.
std::string webSocketAccept(std::string_view key) {
    std::string text(key);
    text.append(kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 20 digest bytes make 4 * 7 = 28 characters, plus one byte for the terminating zero that
    // EVP_EncodeBlock writes but does not count in its result.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

WebSocketAnswer answerWebSocket(const HTTPRequest& request, std::string_view clientDir,
                                const std::vector<std::string>& origins) {
    // The closing slash makes the folder match as a whole: "app" accepts "/app/x" but not
    // "/apple".
    const std::string folder = "/" + std::string(clientDir) + "/";
    const std::string_view uri = request.uri.view();
    if (clientDir.empty() || !uri.starts_with(folder)) return refusal(404, "Not Found");
    const std::string_view protocol = request.protocol.view();
    // The upgrade needs HTTP/1.1 or later; the size test demands something after the slash.
    const bool http11 = protocol.starts_with("HTTP/") && protocol != "HTTP/1.0" &&
                        protocol != "HTTP/0.9" && protocol.size() > 5;
    if (!request.method.equals("GET") || !http11 || !hasWord(request.connection.view(), "upgrade") ||
        !isKey(request.webSocketKey.view()))
        return refusal(400, "Bad Request");
    // The extra header names the version the client can retry with.
    if (!request.webSocketVersion.equals("13"))
        return refusal(426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
    // A missing origin is refused like an unknown one, so pages of other sites cannot open a
    // connection from a visitor's browser.
    const std::string origin = lower(request.origin.view());
    if (origin.empty() || std::find(origins.begin(), origins.end(), origin) == origins.end())
        return refusal(403, "Forbidden");
    WebSocketAnswer answer;
    answer.status = 101;
    answer.text =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        webSocketAccept(request.webSocketKey.view()) + "\r\n\r\n";
    return answer;
}

std::vector<std::string> webSocketOrigins(int fd, bool encrypted, std::string_view allowed) {
    std::vector<std::string> origins;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Asks for the local end, the address the client reached. If this fails, only the allowed
    // entries make up the list.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char address[INET6_ADDRSTRLEN] = "";
        int port = 0;
        bool loopback = false;
        std::string host;
        if (local.ss_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(&local);
            inet_ntop(AF_INET, &in4->sin_addr, address, sizeof address);
            port = ntohs(in4->sin_port);
            // The whole 127 block is loopback, so the top byte decides.
            loopback = (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
            host = address;
        } else if (local.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
            port = ntohs(in6->sin6_port);
            // An IPv4 client on an IPv6 socket shows up this way. The last four bytes are its IPv4
            // form, written without brackets as a browser would have it.
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, address, sizeof address);
                loopback = in6->sin6_addr.s6_addr[12] == 127;
                host = address;
            } else {
                inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
                loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
                host = "[" + std::string(address) + "]";
            }
        }
        // The port stays 0 for other address families, which have no origin to add.
        if (port > 0) {
            addOrigin(origins, host, port, encrypted);
            // The zeroed array and the size less one keep the name terminated even if it is cut
            // off.
            char name[256] = "";
            if (gethostname(name, sizeof name - 1) == 0) addOrigin(origins, name, port, encrypted);
            if (loopback) addOrigin(origins, "localhost", port, encrypted);
        }
    }
    size_t start = 0;
    while (start < allowed.size()) {
        size_t end = allowed.find_first_of(" ,\t", start);
        if (end == std::string_view::npos) end = allowed.size();
        if (end > start) {
            // An Origin header ends without a slash, so an entry written with one would never
            // match.
            std::string origin = lower(allowed.substr(start, end - start));
            while (origin.ends_with("/")) origin.pop_back();
            origins.push_back(origin);
        }
        start = end + 1;
    }
    return origins;
}
