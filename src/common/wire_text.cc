/*
 * Converts text between raw bytes and two escaped forms used for fields of protocol lines.
 * Arguments use backslash escapes up to protocol 3 and percent escapes above it; reply names use
 * the backslash form in both directions. Decoding writes over its own input, which works because
 * no escape yields more bytes than it occupies.
 */
#include "common/wire_text.h"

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

// A zero byte would end the text early, so "%00" becomes the digit 0.
char* putByte(char* out, long byte) {
    *out++ = byte == 0 ? '0' : static_cast<char>(byte);
    return out;
}

// Up to 255 one byte of that value, then two or three bytes of UTF-8.
char* putCodePoint(char* out, long code) {
    // Code 20AC, for example, becomes the three bytes E2 82 AC.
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
        // Without the break, a lone backslash at the end would carry p past the terminating 0.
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
        // No hex digit is a u, so the two forms cannot be confused.
        const bool unicode = p[1] == 'u';
        const char* digits = p + (unicode ? 2 : 1);
        if (*digits == 0) break;  // an escape at the very end is dropped
        long value = hexNumber(digits, unicode ? 4 : 2);
        // "%zz" becomes "?z". The check above ensures that the skipped character is not the
        // terminating 0.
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

std::string encodeArgument(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // As an unsigned value, a byte from 0x80 up is not below the blank and passes unchanged.
        // The percent sign is escaped too, so "a b%" becomes "a%20b%25".
        if (byte <= ' ' || byte == 0x7F || c == '%') {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string encodeReplyName(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // Doubling the backslash keeps a literal "\_" in a name apart from an escaped blank.
        if (c == ' ')
            encoded += "\\_";
        else if (c == '\\')
            encoded += "\\\\";
        else
            encoded += c;
    }
    return encoded;
}

std::string decodeReplyName(std::string_view text) {
    std::string buffer(text);
    decodeBackslashes(buffer.data());
    // The buffer keeps its old length after decoding; going through c_str() cuts the result at the
    // new terminating 0.
    return buffer.c_str();
}
