// What the server knows about the medium in a connection's writer.
#pragma once

#include <cstdint>

// One per connection handler, used on that connection's thread only: the tool
// interpreters write it through a pointer, the jobs and the scheduling read it.
struct DiscInfo {
    int32_t totalBlocks = 0;         // capacity of the medium in blocks
    int32_t freeBlocks = 0;          // blocks free before this write
    int32_t remainingBlocks = 0;     // blocks that stay free after this write
    int32_t sectorSize = 2048;       // bytes per block
    int32_t imageBlocks = 0;         // size of the image to write, 2048-byte blocks
    int32_t singleSession = 0;       // 1: written without further sessions (disc closed)
    int32_t erasable = 0;            // 1: rewritable medium
    int32_t imageKB = 0;             // size of the image written by mkisofs, KB
    int32_t firstTrackData = 0;      // 1: track 1 of a copy source is a data track
    int32_t lastSessionStart = -1;   // from the -msinfo run
    int32_t nextSessionStart = -1;   // first writable block of the next session
    int32_t manufacturerIndex = -2;  // from the medium's ATIP; -1 suggests a DVD+RW
    int32_t speed = 1;               // write speed the tool announced

    // Back to the values above, whenever a new medium has been detected.
    void reset() { *this = DiscInfo(); }
};
