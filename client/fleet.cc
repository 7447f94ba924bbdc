/*
 * Turns a comma-separated server list into addresses, asks each server for its status and picks
 * the one a job goes to. pickServer drives the work: it fetches and parses one status after
 * another, figuresOf reduces each to a few counts for the wanted medium, and chooseServer compares
 * those counts without touching the network. Figures and addresses are matched by index, so both
 * vectors must keep the order of the list.
 */
#include "client/fleet.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/display.h"
#include "client/exit_status.h"
#include "client/status_view.h"

namespace {

using nlohmann::json;

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A missing key or a value that is no array reads as one shared empty array, so callers need no
// checks. The reference may point into object, which must outlive it.
const json& array(const json& object, const char* key) {
    static const json none = json::array();
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : none;
}

bool isText(const json& object, const char* key, const std::string& value) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

// Whether a writer with these media names writes the job's medium; nothing
// when the status does not list them.
std::optional<bool> writes(const json& writer, const std::string& medium) {
    auto it = writer.find("media");
    if (it == writer.end() || !it->is_array()) return std::nullopt;
    for (const json& name : *it) {
        if (!name.is_string()) continue;
        const std::string n = name.get<std::string>();
        if (medium == "CD" ? (n == "CD-R" || n == "CD-RW") : n == medium) return true;
    }
    return false;
}

// A numeric stateCode decides alone, 0 being free; the state text counts only when there is no
// such number.
bool isFree(const json& writer) {
    auto code = writer.find("stateCode");
    if (code != writer.end() && code->is_number()) return code->get<double>() == 0;
    return isText(writer, "state", "free");
}

int clamped(const json& value) {
    if (!value.is_number()) return 0;
    // Clamped as a double before the cast, since converting a value outside int's range is
    // undefined: 5e12 becomes 1000000 and -3 becomes 0.
    return static_cast<int>(std::clamp(value.get<double>(), 0.0, 1e6));
}

}  // namespace

std::vector<ServerAddress> serverList(const std::string& text) {
    std::vector<ServerAddress> servers;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // At the last entry comma is npos, and substr stops at the end of the text. After a
        // trailing comma, as in "a,", start equals the size, which substr accepts, and the empty
        // entry is refused.
        const std::string entry = trimmed(text.substr(start, comma - start));
        if (entry.empty())
            throw ClientError(exitstatus::kUsage, "lyradesk: empty entry in server list " + text);
        servers.push_back(ServerAddress::parse(entry));
        if (comma == std::string::npos) return servers;
        start = comma + 1;
    }
}

ServerFigures figuresOf(const nlohmann::json& status, const std::string& medium) {
    ServerFigures figures;
    // Set even for a status that is not an object: the server did answer, but with able at 0
    // chooseServer passes it over.
    figures.answered = true;
    if (!status.is_object()) return figures;
    for (const json& writer : array(status, "writers")) {
        if (!writer.is_object() || !writes(writer, medium).value_or(true)) continue;
        figures.able++;
        figures.free += isFree(writer) ? 1 : 0;
    }
    auto queue = status.find("queue");
    if (queue != status.end() && queue->is_array()) {
        for (const json& row : *queue)
            figures.queued +=
                row.is_object() && isText(row, "kind", "writer") && isText(row, "medium", medium)
                    ? 1
                    : 0;
    } else if (auto lengths = status.find("queueLengths");
               lengths != status.end() && lengths->is_object() && lengths->contains("writer")) {
        figures.queued = clamped((*lengths)["writer"]);
    }
    figures.readers = static_cast<int>(array(status, "readers").size());
    return figures;
}

std::optional<size_t> chooseServer(std::span<const ServerFigures> servers, bool needsReader) {
    std::optional<size_t> shortest;
    for (size_t i = 0; i < servers.size(); i++) {
        const ServerFigures& s = servers[i];
        if (!s.answered || s.able == 0 || (needsReader && s.readers == 0)) continue;
        if (s.free > 0) return i;
        // Strictly less keeps the earlier server on a tie: without a free writer, queues of 3, 1
        // and 1 choose index 1.
        if (!shortest || s.queued < servers[*shortest].queued) shortest = i;
    }
    return shortest;
}

ServerAddress pickServer(const std::vector<ServerAddress>& servers, const std::string& medium,
                         bool needsReader, FILE* notes) {
    std::vector<ServerFigures> figures(servers.size());
    bool anyAnswered = false;
    for (size_t i = 0; i < servers.size(); i++) {
        try {
            // When the request or the parsing throws a ClientError, nothing is assigned and the
            // entry keeps answered false, which chooseServer skips. Any other exception ends the
            // whole search.
            figures[i] = figuresOf(parseStatus(httpGet(servers[i], "/status.json")), medium);
            anyAnswered = true;
        } catch (const ClientError& e) {
            std::string why = e.what();
            if (why.rfind("lyradesk: ", 0) == 0) why.erase(0, 10);
            std::fprintf(
                notes, "%s\n",
                printable("lyradesk: skipping " + servers[i].text() + " (" + why + ")").c_str());
        }
    }
    std::string names;
    for (const ServerAddress& server : servers)
        names += (names.empty() ? "" : ", ") + server.text();
    if (!anyAnswered)
        throw ClientError(exitstatus::kConnection,
                          "lyradesk: none of the servers answered (" + names + ")");
    const std::optional<size_t> chosen = chooseServer(figures, needsReader);
    if (!chosen)
        throw ClientError(exitstatus::kRefused,
                          "lyradesk: no server that answered has a writer for " + medium +
                              " media" + (needsReader ? " and a reader" : "") + " (" + names + ")");
    return servers[*chosen];
}
