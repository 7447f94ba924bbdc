#include "protocol/arguments.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the `digits` hex digits at p, or -1 when one is missing.
long hexNumber(const char* p, int digits) {
    long value = 0;
    for (int i = 0; i < digits; i++) {
        int d = hexValue(p[i]);  // stops at the terminating 0, which is no digit
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

char* putByte(char* out, long byte) {
    *out++ = byte == 0 ? '0' : static_cast<char>(byte);
    return out;
}

// Up to 255 one byte of that value, then two or three bytes of UTF-8.
char* putCodePoint(char* out, long code) {
    if (code < 256) return putByte(out, code);
    if (code < 2048) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
    } else {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
    return out;
}

void decodeBackslashes(char* text) {
    char* out = text;
    for (const char* p = text; *p; p++) {
        if (*p != '\\') {
            *out++ = *p;
            continue;
        }
        if (*++p == 0) break;
        *out++ = *p == '_' ? ' ' : *p;
    }
    *out = 0;
}

void decodePercents(char* text) {
    char* out = text;
    const char* p = text;
    while (*p) {
        if (*p != '%') {
            *out++ = *p++;
            continue;
        }
        const bool unicode = p[1] == 'u';
        const char* digits = p + (unicode ? 2 : 1);
        if (*digits == 0) break;  // an escape at the very end is dropped
        long value = hexNumber(digits, unicode ? 4 : 2);
        if (value < 0) {
            *out++ = '?';  // the escape and the one character after it
            p = digits + 1;
            continue;
        }
        out = unicode ? putCodePoint(out, value) : putByte(out, value);
        p = digits + (unicode ? 4 : 2);
    }
    *out = 0;
}

}  // namespace

void decodeArgument(char* text, int32_t protocol) {
    if (protocol <= 3)
        decodeBackslashes(text);
    else
        decodePercents(text);
}

String encodeName(const char* text) {
    std::string encoded;
    for (const char* p = text; *p; p++) {
        if (*p == ' ')
            encoded += "\\_";
        else if (*p == '\\')
            encoded += "\\\\";
        else
            encoded += *p;
    }
    return String(std::string_view(encoded));
}

std::optional<int32_t> decimalArgument(const char* text) {
    const char* digits = *text == '-' ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}
