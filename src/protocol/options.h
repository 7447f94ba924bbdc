// The recording options of one connection.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/string.h"

// One per connection, read and written by the connection's thread only. The
// option commands and their reset fill in the remaining fields.
struct Options {
    // The client's protocol version: it selects the argument decoding and
    // whether login checks the account.
    int32_t protocol = 1;
    // The volume ID of the image; set when a session is opened.
    std::optional<String> volumeID;
};
