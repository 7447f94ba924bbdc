// lyradesk status: the server's machine-readable status page, shown as text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

struct ServerAddress;

// GETs path from the server's web port; returns the body of a 200 answer.
// Throws ClientError: kConnection without an answer, kRefused for another
// status.
std::string httpGet(const ServerAddress& address, const std::string& path);

// The status as lines for a person: each section with its entries, a
// "progress" value of a writer drawn as a bar.
std::string renderStatus(const nlohmann::json& status, int width);
