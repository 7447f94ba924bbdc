// The recording options of one connection.
#pragma once

#include <cstdint>

// One per connection, read and written by the connection's thread only. The
// option commands and their reset fill in the remaining fields.
struct Options {
    // The client's protocol version: it selects the argument decoding and
    // whether login checks the account.
    int32_t protocol = 1;
};
