/*
 * Fetches the server's status page over HTTP, parses it and turns it into text or into facts for
 * other commands. httpGet gives the body, parseStatus makes JSON of it, and renderStatus,
 * uploadRoom and reservedWriter read that value, while jsonForTerminal works on the raw body. The
 * readers go through small helpers that replace a missing or mistyped member with a default, so an
 * odd page leads to gaps in the output instead of an exception.
 */
#include "client/status_view.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/connection.h"
#include "client/display.h"
#include "client/exit_status.h"
#include "client/reply_reader.h"

namespace {

using nlohmann::json;

// The status page is a few KB; a server that sends more, or takes longer, is broken.
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
// Counts for the whole answer, not for each read.
constexpr std::chrono::seconds kAnswerTime{10};
constexpr int kMaxDepth = 64;

// The member as text ("-" when missing or null), its control characters
// escaped: a line break in a user name must not start a line of its own.
std::string text(const json& object, const char* key) {
    // find gives end() on a value that is no object, so a list entry such as 5 shows as dashes
    // instead of failing. Numbers and nested values are shown as their JSON text.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "-";
    return printable(it->is_string() ? it->get<std::string>() : it->dump());
}
// A number member as a double (0 when missing or not a number): any JSON
// number converts to it without overflow.
double number(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}
// A percentage member as a fraction of 0 to 1; below 0 when it is not a number.
double fraction(const json& object, const char* key) {
    // A missing percentage must stay apart from a real 0, hence the negative value, which
    // writerLine turns into a "-" for the fifo.
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return -1;
    return percentFraction(it->get<double>()).value_or(-1);
}
const json& member(const json& object, const char* key) {
    static const json none = json::object();
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : none;
}
const json& list(const json& object, const char* key) {
    // An empty array lets callers loop over a missing list without a check of their own.
    static const json none = json::array();
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : none;
}

std::string writerLine(const json& writer, int width) {
    std::string line =
        "  " + text(writer, "number") + " (" + text(writer, "type") + ") " + text(writer, "state");
    // A missing state code counts as 0, which brings neither a reservation nor a bar.
    const double state = number(writer, "stateCode");
    std::string after;
    if (text(writer, "holder") != "-") after += ", for " + text(writer, "holder");
    if (state == 1 && number(writer, "reservationSecondsLeft") > 0)
        after +=
            ", reserved for " + humanSeconds(number(writer, "reservationSecondsLeft")) + " more";
    line += after + "\n";
    if (state >= 2) {
        // A busy writer's progress as a bar on a line of its own; barLine
        // starts with the (empty) label's blank.
        const double fifo = fraction(writer, "fifo");
        // Three blanks go before the bar, so it gets three columns less than the width. A fifo
        // fraction of 0.375 is rounded to "fifo 38%", and an unknown one shows as "fifo -%".
        line += "   " +
                Display::barLine(
                    "", fraction(writer, "progress"),
                    "fifo " + (fifo >= 0 ? std::to_string(std::lround(fifo * 100)) : "-") + "%",
                    width - 3) +
                "\n";
    }
    return line;
}

// The whole HTTP answer to the request on fd (through tls when it is
// there): until the server closes, at most kMaxAnswer bytes, within
// kAnswerTime. Empty when there is none.
std::string answerOf(int fd, TlsChannel* tls, const std::string& request,
                     const ServerAddress& address) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the program.
    const ssize_t sent = tls ? tls->send(request.data(), request.size())
                             : send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // httpGet finds no header end in the empty answer and reports that there was no answer.
    if (sent != static_cast<ssize_t>(request.size())) return "";
    // Fixed once before the loop: a server that sends a byte now and then does not gain time with
    // each one.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    std::string answer;
    char chunk[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const bool decoded = tls != nullptr && tls->pending();  // poll does not see them
        // The time left is tested before poll, because a negative timeout would make poll wait
        // without limit. Bytes that TLS has already decoded are read at once, since the socket may
        // stay silent although they are there.
        if (!decoded && (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0))
            throw ClientError(exitstatus::kConnection,
                              "lyradesk: no whole answer from " + address.text() + " within " +
                                  std::to_string(kAnswerTime.count()) + " s");
        ssize_t n = tls ? tls->receive(chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return answer;
        answer.append(chunk, static_cast<size_t>(n));
        // Checked after each piece, so the buffer passes the limit by at most one chunk of 8192
        // bytes before the reading stops.
        if (answer.size() > kMaxAnswer)
            throw ClientError(exitstatus::kConnection, "lyradesk: the answer of " + address.text() +
                                                           " is larger than " +
                                                           humanBytes(kMaxAnswer));
    }
}

}  // namespace

std::string httpGet(const ServerAddress& address, const std::string& path) {
    int fd = openSocket(address);
    std::string answer;
    try {
        // Declared inside the try block so that the channel is destroyed, and its closing message
        // sent, while fd is still open. Both ways out then close fd, which the channel does not
        // own.
        std::unique_ptr<TlsChannel> tls;
        if (address.tls)
            tls = std::make_unique<TlsChannel>(fd, address.host, address.caFile, address.text());
        // HTTP/1.0 without a keep-alive header has the server close the connection after the
        // answer, and that close is the end answerOf waits for.
        answer =
            answerOf(fd, tls.get(),
                     "GET " + path + " HTTP/1.0\r\nHost: " + address.host + "\r\n\r\n", address);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos)
        throw ClientError(exitstatus::kConnection, "lyradesk: no answer from " + address.text());
    const std::string statusLine = answer.substr(0, answer.find("\r\n"));
    if (statusLine.find(" 200") == std::string::npos)
        throw ClientError(exitstatus::kRefused, "lyradesk: " + path + " answered " + statusLine);
    // Skips the four bytes of the blank line that ends the headers.
    return answer.substr(body + 4);
}

nlohmann::json parseStatus(const std::string& body) {
    // A type of its own lets the callback break off the parse at the first level too deep, before
    // the rest of the value is built, and keeps this case apart from a syntax error.
    struct TooDeep {};
    try {
        // The last argument turns off the parser's exceptions, so bad JSON comes back as a
        // discarded value. The callback returns true whenever it returns, so it filters nothing
        // out and a discarded result means that the text did not parse.
        json status = json::parse(
            body,
            [](int depth, json::parse_event_t, json&) {
                if (depth > kMaxDepth) throw TooDeep{};
                return true;
            },
            false);
        if (!status.is_discarded()) return status;
    } catch (const TooDeep&) {
        throw ClientError(exitstatus::kRefused,
                          "lyradesk: the server's status is nested too deeply");
    }
    throw ClientError(exitstatus::kRefused, "lyradesk: the server's status is not JSON");
}

std::string renderStatus(const nlohmann::json& status, int width) {
    // A page that is valid JSON but no object, such as a list, is shown as it is, since it has no
    // members to look up.
    if (!status.is_object()) return status.dump() + "\n";
    std::string out = text(status, "product") + " " + text(status, "version") + "\n";
    if (text(status, "configurationError") != "-")
        out += "configuration error: " + text(status, "configurationError") + "\n";
    out += "writers:\n";
    for (const json& writer : list(status, "writers")) out += writerLine(writer, width);
    // The headings of readers and recent sessions appear only with entries below them; "writers:"
    // is printed even for an empty list.
    if (!list(status, "readers").empty()) out += "readers:\n";
    for (const json& reader : list(status, "readers"))
        out += "  " + text(reader, "number") + " (" + text(reader, "id") + ") " +
               text(reader, "state") + "\n";
    // These are references into status or to the helpers' static defaults, so no part of the page
    // is copied.
    const json& connections = member(status, "connections");
    const json& sessions = member(status, "sessions");
    out += "connections: " + text(connections, "open") + " of " + text(connections, "limit") +
           ", open sessions: " + text(sessions, "open") + " of " + text(sessions, "limit") + "\n";
    const json& spool = member(status, "spool");
    out += "spool: " + text(spool, "sessions") + " sessions, " + text(spool, "usedMB") + " of " +
           text(spool, "limitMB") + " MB used (" + text(spool, "limitMBPerSession") +
           " MB per session)\n";
    const json& statistics = member(status, "statistics");
    out += "burnt: " + text(statistics, "sessionsSinceStart") + " sessions and " +
           text(statistics, "writtenMBSinceStart") + " MB since the start, " +
           text(statistics, "sessionsTotal") + " sessions and " +
           text(statistics, "writtenMBTotal") + " MB in all\n";
    if (!list(status, "recentSessions").empty()) out += "recent sessions:\n";
    for (const json& row : list(status, "recentSessions"))
        out += "  " + text(row, "number") + "  " + text(row, "date") + " " + text(row, "time") +
               "  " + text(row, "client") + "  " + text(row, "size") + "  " + text(row, "result") +
               "\n";
    return out;
}

std::string jsonForTerminal(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (size_t at = 0; at < body.size(); at++) {
        const auto byte = static_cast<unsigned char>(body[at]);
        // In well-formed UTF-8 a C2 byte always leads a character.
        const auto next = at + 1 < body.size() ? static_cast<unsigned char>(body[at + 1]) : 0;
        if (byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next < 0xA0)) {
            char escape[8];
            // The escape is six characters and a terminating null, which fit in the eight bytes.
            std::snprintf(escape, sizeof escape, "\\u%04x", byte == 0x7F ? 0x7F : next);
            out += escape;
            // The second byte is already part of the escape; copied as well, it would be left as a
            // stray byte.
            if (byte == 0xC2) at++;
        } else {
            out += body[at];
        }
    }
    return out;
}

namespace {

std::optional<long long> wholeMember(const json& object, const char* key) {
    auto it = object.find(key);
    // A number written as 700.0 is a floating one in the parser's eyes and is turned away here.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value too large for long long turns negative in this conversion, so the test
    // below drops it together with true negatives.
    const long long n = it->get<long long>();
    return n >= 0 ? std::optional<long long>(n) : std::nullopt;
}

}  // namespace

UploadRoom uploadRoom(const json& status) {
    const json& spool = member(status, "spool");
    UploadRoom room;
    std::optional<long long> perSession = wholeMember(spool, "limitMBPerSession");
    // A limit of 0 leaves the room unset, so uploadTooLarge skips the check instead of refusing
    // each upload.
    if (perSession && *perSession > 0) room.sessionLimitMB = perSession;
    std::optional<long long> limit = wholeMember(spool, "limitMB");
    std::optional<long long> used = wholeMember(spool, "usedMB");
    // With a limit of 500 and 620 used the result is 0, not -120. Here 0 means a full spool, while
    // an unset value means that the room is unknown.
    if (limit && used && *limit > 0) room.spoolFreeMB = *limit > *used ? *limit - *used : 0;
    return room;
}

// One pass collects two candidates: the reservation with the most time left, and the writer last
// seen at work with a count of such writers. The second is used only when there is no reservation.
std::optional<WriterFacts> reservedWriter(const json& status) {
    std::optional<WriterFacts> reserved, busy;
    int busyCount = 0;
    for (const json& writer : list(status, "writers")) {
        if (!writer.is_object()) continue;
        const std::optional<long long> state = wholeMember(writer, "stateCode");
        const std::optional<long long> number = wholeMember(writer, "number");
        const std::optional<long long> left = wholeMember(writer, "reservationSecondsLeft");
        // Entries without a usable state or number are passed over and do not count as busy. The
        // upper bound also keeps the cast to int below from losing digits.
        if (!state || *state == 0 || !number || *number > 99) continue;
        auto type = writer.find("type");
        const WriterFacts facts{
            static_cast<int>(*number),
            type != writer.end() && type->is_string() ? type->get<std::string>() : "",
            left.value_or(0)};
        // Overwritten by each further writer, which does no harm: busy is returned only when the
        // count is 1.
        busy = facts;
        busyCount++;
        // With 40 s and 290 s left, the second writer wins; with equal times the one listed first
        // stays, because the comparison is strict.
        if (*state == 1 &&
            (!reserved || reserved->reservationSecondsLeft < facts.reservationSecondsLeft))
            reserved = facts;
    }
    // A medium may have been found before the status was asked: then the
    // only writer at work is the one.
    if (reserved) return reserved;
    // With two or more writers at work and none reserved, a choice would be a guess, so the answer
    // is nothing.
    return busyCount == 1 ? busy : std::nullopt;
}
