// What lyradesk tells a person about the server's refusals and its checks
// before an upload: the server's known texts in plain words, the server's own
// text kept after them in parentheses. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the client knows when a refusal comes.
struct RefusalContext {
    enum class Job { kOther, kBurn, kBlank };
    Job job = Job::kOther;
    long long sessionLimitMB = 0;  // the server's limit per session; 0 when unknown
    long long shortKB = 0;         // what the data need beyond the disc's free room; 0 unknown
    std::string storedSession;     // the stored session a burn without upload asked for
};

// The ERR line explained, or the line as it came when its text is not one
// the client knows.
std::string explainRefusal(const std::string& errLine, const RefusalContext& context);

// The room the server offers an upload, as far as the client could learn it.
struct UploadRoom {
    std::optional<long long> sessionLimitMB;  // per session
    std::optional<long long> spoolFreeMB;     // left in the whole spool
};

// The refusal of an upload of uploadKB that cannot fit, with both numbers;
// nothing when it fits or the room is unknown.
std::optional<std::string> uploadTooLarge(uint64_t uploadKB, const UploadRoom& room);
