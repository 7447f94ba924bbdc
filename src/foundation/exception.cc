/*
 * Builds the message and the hint of an exception: both variadic functions pass their va_list to
 * one formatter, while the String constructor takes its text unformatted, so a % in it stays as it
 * is.
 */
#include "foundation/exception.h"

#include <cstdarg>
#include <cstdio>

namespace {
String formatted(const char* format, va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    return String(text);
}
}  // namespace

Exception::Exception(const char* format, ...) {
    va_list args;
    va_start(args, format);
    message_ = formatted(format, args);
    va_end(args);
}

Exception::Exception(const String& message) : message_(message) {}

Exception& Exception::setHint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    hint_ = formatted(format, args);
    va_end(args);
    return *this;
}
