/*
 * Turns the server's reply lines about stored sessions and exported files into aligned text for a
 * terminal. A line is split into words and its numbers are checked before any column is built; a
 * line that fits no expected shape goes out whole, through printable alone. Names are decoded
 * first and printable runs over the finished text, so what the decoding brings out passes through
 * it too. No state is kept between calls.
 */
#include "client/listing.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "client/display.h"
#include "client/reply_reader.h"
#include "common/wire_text.h"

namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();

// Size and date columns of a fixed width, so that rows line up while they
// are printed as they come (a listing may be of any length): the size fits
// up to "999.99 GB", the date is "YYYY-MM-DD HH:MM" or "-".
std::string columns(const std::string& size, long long seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%9s  %-16s  ", size.c_str(), localTime(seconds).c_str());
    return text;
}

std::string name(std::string_view word) {
    return decodeReplyName(std::string(word));
}

}  // namespace

std::string localTime(long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    char when[32] = "-";
    // The "-" stays for 0, for negative seconds and for a year that localtime_r cannot hold.
    if (seconds > 0 && localtime_r(&t, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    return when;
}

std::string sessionLine(const std::string& line) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() != 5) return printable(line);
    std::optional<long long> n[4];
    // All four numbers must be valid, although only KB and MTIME are shown; 2048 KB then count as
    // 2097152 bytes.
    for (size_t i = 0; i < 4; i++) n[i] = wholeNumber(w[i + 1], 0, kMax);
    if (!n[0] || !n[1] || !n[2] || !n[3]) return printable(line);
    return printable(columns(humanBytes(static_cast<double>(*n[2]) * 1024), *n[3]) + name(w[0]));
}

std::string exportLine(const std::string& line) {
    const std::vector<std::string_view> w = words(line);
    // The word count tells the form: 5 or 6 words describe a sound file, and an even count carries
    // MTIME. "f 10 a.wav WAV 3" has five, so its name is w[2].
    const bool withTime = w.size() == 4 || w.size() == 6;
    const bool plain = w.size() == 3 || w.size() == 5;
    const bool kindKnown = !w.empty() && (w[0] == "d" || w[0] == "f");
    if ((!withTime && !plain) || !kindKnown) return printable(line);
    const std::optional<long long> size = wholeNumber(w[1], 0, kMax);
    const std::optional<long long> time =
        withTime ? wholeNumber(w[2], 0, kMax) : std::optional<long long>(0);
    const bool audio = w.size() == 5 || w.size() == 6;
    const std::optional<long long> seconds =
        audio ? wholeNumber(w.back(), 0, std::numeric_limits<int>::max())
              : std::optional<long long>(0);
    if (!size || !time || !seconds) return printable(line);
    const bool directory = w[0] == "d";
    const std::string_view entry = w[withTime ? 3 : 2];
    std::string text;
    if (withTime)
        text = std::string(directory ? "dir " : "file") + " " +
               columns(directory ? "-" : humanBytes(static_cast<double>(*size)), *time);
    else
        text = std::string(directory ? "dir " : "file") + " " + std::to_string(*size) + " ";
    text += name(entry);
    if (audio)
        text += "  (" + std::string(w[w.size() - 2]) + ", " +
                humanSeconds(static_cast<double>(*seconds)) + ")";
    return printable(text);
}

std::string emptyExportText(const std::string& dir) {
    // Only dots and slashes, as in "." or "./", mean the top.
    const bool top = dir.empty() || dir.find_first_not_of("./") == std::string::npos;
    return printable(top ? "the export directory is empty" : dir + " is empty");
}
