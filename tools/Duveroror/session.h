// Volume descriptors and the sessions of a disc.
#pragma once

#include "read_only_file.h"

#include <cdio/iso9660.h>

#include <cstdint>
#include <optional>

// The size of a disc block and of an ISO 9660 logical block.
constexpr uint64_t kBlockSize = ISO_BLOCKSIZE;
// Volume descriptors start 16 blocks after the start of their session.
constexpr uint32_t kDescriptorBlock = ISO_PVD_SECTOR;

// The primary volume descriptor in `block` of `file`, when that block holds one.
std::optional<iso9660_pvd_t> readPrimaryDescriptor(const ReadOnlyFile& file, uint64_t block);

// The bytes the volume of `pvd` covers: volume space size times logical block size.
uint64_t volumeBytes(const iso9660_pvd_t& pvd);

struct Session {
    uint32_t start = 0;         // first block of the session
    iso9660_pvd_t descriptor{}; // its primary volume descriptor, at start + 16
};

// The last session of the disc in `device`, or nothing when block 16 holds no
// primary volume descriptor. A CD drive is asked for the start of its last
// session. Anything else (an image file, a device without that question) is
// searched: from the end of each session on, the next block that holds a
// primary volume descriptor whose root directory lies inside the session it
// describes, and that is not older than the session before, starts the next
// session. The end of a session is its start plus its volume space size (the
// descriptor of an appended session counts only its own blocks; the one at
// block 16 counts from block 0). A DVD+RW that growisofs appended to carries
// the newest descriptors at block 16, so nothing is found after its end.
std::optional<Session> findLastSession(const ReadOnlyFile& device);
