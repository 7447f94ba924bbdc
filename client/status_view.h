// lyradesk status: the server's machine-readable status page, shown as text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "client/messages.h"

struct ServerAddress;

// GETs path from the server's web port; returns the body of a 200 answer.
// Throws ClientError: kConnection without an answer, or none complete
// within 10 s, or one larger than 4 MB; kRefused for another status.
std::string httpGet(const ServerAddress& address, const std::string& path);

// The status page's JSON. Throws ClientError(kRefused) when it is not JSON
// or nests deeper than 64 levels (the page has 3; a deeper one would
// exhaust the stack of the recursive walks over it).
nlohmann::json parseStatus(const std::string& body);

// The status JSON as it came, for a terminal: the C1 controls (U+0080 to
// U+009F) and DEL inside its strings are written as \u escapes, which
// leaves the same JSON. body must be well-formed JSON (it then holds no other
// control bytes, since JSON carries them escaped).
std::string jsonForTerminal(const std::string& body);

// The status as lines for a person: the writers (a busy one with its
// progress as a bar), readers, connections, spool, statistics and the recent
// sessions. Missing members show as "-"; control characters of the texts
// are escaped (printable), so that each line is a line of the status.
std::string renderStatus(const nlohmann::json& status, int width);

// The room the status tells: the limit per session and what the spool has
// free (nothing for a member that is missing, not a whole number, or a limit
// of 0).
UploadRoom uploadRoom(const nlohmann::json& status);

// A writer as the status names it.
struct WriterFacts {
    int number = 0;
    std::string type;
    long long reservationSecondsLeft = 0;
};
// The writer just reserved: of the writers in reservation, the one with the
// most time left (a reservation made a moment ago); else the only writer at
// work; nothing when that does not tell.
std::optional<WriterFacts> reservedWriter(const nlohmann::json& status);
