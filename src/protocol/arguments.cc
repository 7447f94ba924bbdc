/*
 * Turns argument text into numbers and names into reply text; the parsers check characters
 * themselves, because strtol alone would accept leading blanks and a plus sign.
 */
#include "protocol/arguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

String encodeName(const char* text) {
    return String(std::string_view(encodeReplyName(text)));
}

std::optional<int32_t> decimalArgument(const char* text) {
    const char* digits = *text == '-' ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return std::nullopt;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int64_t> sizeArgument(const char* text) {
    if (*text == 0) return std::nullopt;
    for (const char* c = text; *c != 0; c++)
        if (*c < '0' || *c > '9') return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}
