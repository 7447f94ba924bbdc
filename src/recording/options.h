// The recording options of one connection: what the next burn is to do.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/string.h"

// What the medium of a burn is (Options::medium).
enum Medium : int32_t {
    kMediumCD = 0,
    kMediumDVDplusRW = 4,
    kMediumDVDplusR = 5,
};

// One per connection, read and written by the connection's thread only: the
// option commands set the fields, the jobs read them in the same thread.
struct Options {
    // The client's protocol version: it selects the argument decoding, whether
    // login checks the account and the defaults of resetOptions.
    int32_t protocol = 1;
    int32_t blankTOC = 0;             // blank the table of contents before writing
    std::optional<String> bootImage;  // boot image inside the session, no leading "/"
    int32_t closeCD = 1;              // fixate: no further session can be added
    int32_t copies = 1;               // 1 to maxCopies
    int32_t dao = 0;                  // disc-at-once
    int32_t format = 0;               // format the DVD+RW medium first
    int32_t hfs = 0;                  // an HFS file system in the image
    int32_t joliet = 1;               // Joliet names in the image
    int32_t laserOff = 0;             // a test write
    int32_t medium = kMediumCD;       // Medium
    int32_t burnOffline = 0;          // the burn goes on without the client
    int32_t rockRidge = 1;            // Rock Ridge attributes in the image
    int32_t speed = 1;                // 1 to maxSpeed; resetOptions sets defaultSpeed
    int32_t verify = 0;               // verify the written medium
    int32_t writer = 0;               // the writer asked for, 1-based; 0: any that can
    std::optional<String> volumeID;   // the volume ID of the image; set when a session opens
    uint32_t writers = ~0u;           // the writers a job may take: bit i for writer i + 1

    // Back to the defaults of the protocol: closeCD, joliet and rockRidge on
    // for protocol 1 and off otherwise; every other flag, the medium and the writer 0;
    // one copy; speed = the active configuration's defaultSpeed; no boot
    // image. protocol and volumeID stay. Runs when the connection starts, at
    // each newSession and openSession, on the command resetOptions and when
    // the connection ends.
    void resetOptions();
};
