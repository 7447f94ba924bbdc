// The one error type of the server: a message, an optional HTML hint and an
// optional kind.
#pragma once

#include <cstdint>

#include "foundation/string.h"

// Thrown by value, caught by const reference where a command or a connection
// ends. Formatting is printf-style into a 4096-byte buffer (longer output is cut
// at 4095 characters). Texts from clients are never passed as the format: use
// the String constructor for them.
//
// The message is for people (the ERR line, the logs); code that has to tell
// one failure from another looks at the kind, which the thrower sets.
class Exception {
public:
    enum class Kind : uint8_t {
        other,             // nothing a caller branches on
        timeout,           // a descriptor stayed silent (or full) for the wait's limit
        noRoomForMulti,    // the medium has no room for a further session after this one
        perhapsDvdPlusRw,  // cdrecord failed without a reason on a medium without ATIP
        writerNotOpened,   // growisofs could not open the writer (it may not be ready yet)
        loginRefused,      // a login named an unknown account or gave a wrong password
    };

    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String& message);
    // Replaces the hint (same formatting) and returns this exception so that it
    // can be thrown in one expression.
    Exception& setHint(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Sets the kind and returns this exception, as setHint does.
    Exception& setKind(Kind kind) {
        kind_ = kind;
        return *this;
    }

    const String& getMessage() const { return message_; }
    const String& getHint() const { return hint_; }
    Kind kind() const { return kind_; }
    bool is(Kind kind) const { return kind_ == kind; }

private:
    String message_;
    String hint_;
    Kind kind_ = Kind::other;
};
