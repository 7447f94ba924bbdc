// lyradesk status: the server's machine-readable status page, shown as text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

struct ServerAddress;

// GETs path from the server's web port; returns the body of a 200 answer.
// Throws ClientError: kConnection without an answer, kRefused for another
// status.
std::string httpGet(const ServerAddress& address, const std::string& path);

// The status as lines for a person: the writers (a busy one with its
// progress as a bar), readers, connections, spool, statistics and the recent
// sessions. Missing members show as "-".
std::string renderStatus(const nlohmann::json& status, int width);
