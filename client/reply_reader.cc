/*
 * Cuts received bytes into lines and reads replies, words and numbers out of them. Bytes go in
 * through ReplyLines::add; next then hands out lines until it returns false, which means that more
 * bytes are needed. finalReply tells the line that ends a command from an informational one, and
 * Greeting::take gathers facts from the latter.
 */
#include "client/reply_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/exit_status.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// The views point into the caller's characters, so those must outlive the result.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    for (size_t at = text.find_first_not_of(' '); at != std::string_view::npos;) {
        const size_t end = std::min(text.find(' ', at), text.size());
        found.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(' ', end);
    }
    return found;
}

std::optional<long long> wholeNumber(std::string_view text, long long min, long long max) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    // The test of at turns away a number with something after it, such as "12x", which from_chars
    // alone would accept as 12.
    if (error != std::errc() || at != end || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> percentFraction(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc::result_out_of_range && at == end) {
        // Beyond a double: strtod tells a huge number (HUGE_VAL) from a tiny one.
        const double near = std::strtod(std::string(text).c_str(), nullptr);
        // "1e999" gives 1 and "1e-999" gives 0; "-1e999" is infinite too, but negative, so it
        // gives 0.
        return std::isinf(near) && near > 0 ? 1.0 : 0.0;
    }
    if (error != std::errc() || at != end) return std::nullopt;
    // from_chars also reads "inf" and "nan" as numbers; the overload turns them away.
    return percentFraction(value);
}

std::optional<double> percentFraction(double percent) {
    if (!std::isfinite(percent)) return std::nullopt;
    return std::clamp(percent, 0.0, 100.0) / 100;
}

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
        // Without a second blank, blank is npos and the count becomes huge; substr cuts it to the
        // rest of the line. A "HINT mp3" thus yields the word "mp3" and, below, an empty value
        // that is no number.
        const std::string word = line.substr(5, blank - 5);
        // The cap concerns the set alone: a speed or copies hint that comes after it still has its
        // value read.
        if (hints.size() < kMaxHints) hints.insert(word);
        // A speed or a number of copies: 0 to 9999.
        const std::optional<long long> value = wholeNumber(
            blank == std::string::npos ? "" : std::string_view(line).substr(blank + 1), 0, 9999);
        if (!value) return std::nullopt;
        const int number = static_cast<int>(*value);
        if (word == "maxSpeed") maxSpeed = number;
        if (word == "defaultSpeed") defaultSpeed = number;
        if (word == "maxCopies") maxCopies = number;
    }
    return std::nullopt;
}

void ReplyLines::add(const char* data, size_t size) {
    // Lines already taken are dropped before the buffer grows, so that it
    // holds at most one line and what arrived with it.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        // scanned_ is never below start_, so this cannot wrap; both offsets move back by what was
        // erased.
        scanned_ -= start_;
        start_ = 0;
    }
    buffer_.append(data, size);
}

bool ReplyLines::next(std::string& line) {
    // The search resumes where the last one stopped, so a line that arrives in many small pieces
    // is not searched from its start again.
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
