#include "client/status_view.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/connection.h"
#include "client/display.h"
#include "client/exit_status.h"

namespace {

std::string scalarText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "-";
    return value.dump();
}

// "key=value, key=value" of an object's scalar members; nested ones compact.
std::string objectLine(const nlohmann::json& object) {
    std::string line;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!line.empty()) line += ", ";
        line += it.key() + "=" + scalarText(it.value());
    }
    return line;
}

void renderEntry(std::string& out, const nlohmann::json& entry, int width) {
    if (!entry.is_object()) {
        out += "  " + scalarText(entry) + "\n";
        return;
    }
    out += "  " + objectLine(entry) + "\n";
    auto progress = entry.find("progress");
    if (progress != entry.end() && progress->is_number())
        out += "    " +
               Display::barLine("", progress->get<double>() / 100, "", width - 4).substr(1) + "\n";
}

}  // namespace

std::string httpGet(const ServerAddress& address, const std::string& path) {
    int fd = openSocket(address);
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address.host + "\r\n\r\n";
    std::string answer;
    bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
    char chunk[8192];
    for (ssize_t n; sent && (n = recv(fd, chunk, sizeof chunk, 0)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    size_t body = answer.find("\r\n\r\n");
    if (!sent || answer.empty() || body == std::string::npos)
        throw ClientError(exitstatus::kConnection, "lyradesk: no answer from " + address.text());
    const std::string statusLine = answer.substr(0, answer.find("\r\n"));
    if (statusLine.find(" 200") == std::string::npos)
        throw ClientError(exitstatus::kRefused, "lyradesk: " + path + " answered " + statusLine);
    return answer.substr(body + 4);
}

std::string renderStatus(const nlohmann::json& status, int width) {
    std::string out;
    if (!status.is_object()) return scalarText(status) + "\n";
    for (auto it = status.begin(); it != status.end(); ++it) {
        const nlohmann::json& value = it.value();
        if (value.is_array()) {
            out += it.key() + ":" + (value.empty() ? " none" : "") + "\n";
            for (const nlohmann::json& entry : value) renderEntry(out, entry, width);
        } else if (value.is_object()) {
            out += it.key() + ":\n";
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (member.value().is_array() || member.value().is_object()) {
                    out += "  " + member.key() + ":\n";
                    for (const nlohmann::json& entry : member.value()) {
                        std::string nested;
                        renderEntry(nested, entry, width - 2);
                        out += "  " + nested;
                    }
                } else {
                    out += "  " + member.key() + ": " + scalarText(member.value()) + "\n";
                }
            }
        } else {
            out += it.key() + ": " + scalarText(value) + "\n";
        }
    }
    return out;
}
