// Several servers: the list lyradesk is given, what each one's status tells
// about its writers for a job, and the server the job goes to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/connection.h"

// The servers of "a,b:12412,[::1]:5000": one or more addresses separated by
// commas, blanks around each ignored. Throws ClientError(kUsage) for an empty
// entry or a bad address.
std::vector<ServerAddress> serverList(const std::string& text);

// What one server offers a job, from its /status.json.
struct ServerFigures {
    bool answered = false;
    int able = 0;     // writers that can write the job's medium
    int free = 0;     // of those, the ones free now
    int queued = 0;   // connections waiting for a writer of that medium
    int readers = 0;  // configured readers (a copy needs one)
};

// The figures of the status for a job on `medium` ("CD", "DVD+RW" or
// "DVD+R", as the queue names it). A CD job is served by a writer of CD-R or
// CD-RW, a DVD+ job only by one of exactly its medium; a writer whose status
// names no media (an older server) counts as able, and the server then
// decides. The queue counts the waiting "writer" entries of the medium; a
// status without the queue list falls back to queueLengths.writer.
ServerFigures figuresOf(const nlohmann::json& status, const std::string& medium);

// The server a job goes to: among those that answered and have an able
// writer (and a reader when needsReader), the first with a free one, else
// the one with the shortest queue, the first in the list on a tie. Nothing
// when none qualifies.
std::optional<size_t> chooseServer(std::span<const ServerFigures> servers, bool needsReader);

// Asks each server's /status.json and returns the chosen one. A server that
// does not answer is skipped with a note on notes. Throws ClientError:
// kConnection when none answers, kRefused when none has a writer for the
// medium (or a reader).
ServerAddress pickServer(const std::vector<ServerAddress>& servers, const std::string& medium,
                         bool needsReader, FILE* notes);
