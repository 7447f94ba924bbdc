// What the client reads from a server of the recording protocol, apart from
// the socket: the splitting of the received bytes into reply lines, the final
// OK or ERR line of a command and the greeting's facts. Pure functions and a
// buffer of one connection, used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The final line of a command.
struct FinalReply {
    bool ok = false;
    std::string text;  // without "OK " or "ERR "
    std::string line() const { return (ok ? "OK " : "ERR ") + text; }
};

// The words of a reply's text, split at blanks (runs of blanks count once).
std::vector<std::string_view> words(std::string_view text);

// A whole decimal number ("-" and digits, nothing else) from min to max;
// nothing for other text or a number outside the range.
std::optional<long long> wholeNumber(std::string_view text, long long min, long long max);

// A percentage the server sent, as a fraction of 0 to 1: a finite number,
// clamped to 0 to 100. Nothing for what is not a finite decimal number
// ("inf", "nan", "12%", ""), which the client then ignores.
std::optional<double> percentFraction(std::string_view text);
std::optional<double> percentFraction(double percent);

// The final reply the line is ("OK", "OK text", "ERR", "ERR text"), or
// nothing for an informational line.
std::optional<FinalReply> finalReply(const std::string& line);

// What the server told about itself in its greeting.
struct Greeting {
    // At most this many HINT words are kept: a greeting holds a dozen, and a
    // server that sends endless ones must not grow the client.
    static constexpr size_t kMaxHints = 64;

    std::string banner;           // the first INFO line: name and version
    std::set<std::string> hints;  // HINT words without their values ("mp3", "verify")
    int maxSpeed = 0, defaultSpeed = 0, maxCopies = 1;
    bool has(const std::string& hint) const { return hints.count(hint) != 0; }

    // Takes in one informational line of the greeting; returns the text of
    // an INFO line after the banner (for the person), else nothing. A number
    // that is not a whole number from 0 to 9999 leaves its value as it was.
    std::optional<std::string> take(const std::string& line);
};

// Splits the bytes received from the server into lines. A line ends with LF
// (a CR before it is dropped) and may be at most kMaxLine bytes long, a CR
// included: the
// server cuts a reply's text at 8190 characters, and its longest prefix
// ("Duveroror") with the blank and a CR fit in the rest. Each received byte is
// searched for the line end once.
class ReplyLines {
  public:
    static constexpr size_t kMaxLine = 8256;  // bytes of a line without its LF

    // Appends received bytes.
    void add(const char* data, size_t size);
    // The next whole line without its line end; false when none is buffered.
    // Throws ClientError(kConnection) when the line (whole or not yet ended)
    // is longer than kMaxLine.
    bool next(std::string& line);

  private:
    std::string buffer_;
    size_t start_ = 0;    // where the next line starts in buffer_
    size_t scanned_ = 0;  // buffer_ up to here holds no line end after start_
};
