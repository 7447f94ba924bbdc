#include "client/reply_reader.h"

#include <charconv>
#include <cstring>

#include "client/exit_status.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A whole number of 0 to 9999 (a speed, a number of copies), the whole text.
std::optional<int> smallNumber(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || value < 0 || value > 9999) return std::nullopt;
    return value;
}

}  // namespace

std::optional<FinalReply> finalReply(const std::string& line) {
    if (startsWith(line, "OK ") || line == "OK")
        return FinalReply{true, line.size() > 3 ? line.substr(3) : ""};
    if (startsWith(line, "ERR ") || line == "ERR")
        return FinalReply{false, line.size() > 4 ? line.substr(4) : ""};
    return std::nullopt;
}

std::optional<std::string> Greeting::take(const std::string& line) {
    if (startsWith(line, "INFO ")) {
        if (!banner.empty()) return line.substr(5);
        banner = line.substr(5);
    } else if (startsWith(line, "HINT ")) {
        const size_t blank = line.find(' ', 5);
        const std::string word = line.substr(5, blank - 5);
        if (hints.size() < kMaxHints) hints.insert(word);
        const std::optional<int> value =
            smallNumber(blank == std::string::npos ? "" : std::string_view(line).substr(blank + 1));
        if (!value) return std::nullopt;
        if (word == "maxSpeed") maxSpeed = *value;
        if (word == "defaultSpeed") defaultSpeed = *value;
        if (word == "maxCopies") maxCopies = *value;
    }
    return std::nullopt;
}

void ReplyLines::add(const char* data, size_t size) {
    // Lines already taken are dropped before the buffer grows, so that it
    // holds at most one line and what arrived with it.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    buffer_.append(data, size);
}

bool ReplyLines::next(std::string& line) {
    const size_t end = buffer_.find('\n', scanned_);
    const size_t length = (end == std::string::npos ? buffer_.size() : end) - start_;
    if (length > kMaxLine)
        throw ClientError(exitstatus::kConnection, "lyradesk: the server sent a line longer than " +
                                                       std::to_string(kMaxLine) + " bytes");
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        return false;
    }
    line.assign(buffer_, start_, length);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start_ = scanned_ = end + 1;
    return true;
}
