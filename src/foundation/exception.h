// The one error type of the server: a message and an optional HTML hint.
#pragma once

#include "foundation/string.h"

// Thrown by value, caught by const reference where a command or a connection
// ends. Formatting is printf-style into a 4096-byte buffer (longer output is cut
// at 4095 characters). Texts from clients are never passed as the format: use
// the String constructor for them.
class Exception {
public:
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String& message);
    // Replaces the hint (same formatting) and returns this exception so that it
    // can be thrown in one expression.
    Exception& setHint(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const String& getMessage() const { return message_; }
    const String& getHint() const { return hint_; }

private:
    String message_;
    String hint_;
};
