// Byte comparison of an image or a master disc with the written disc.
#pragma once

#include "read_only_file.h"
#include "report.h"

#include <cstdint>

// Compares the first `length` bytes of `source` and `device`. Differences
// less than one block (2048 bytes) apart count as one:
//   "error: DEVICE: contents differ at offset N (M bytes)"
// Unreadable stretches of either side, likewise joined:
//   "error: FILE: read error at offset N (M bytes): REASON"
// A device that ends early ends the comparison:
//   "error: DEVICE: ends at offset N, before the end of the source (LENGTH bytes)"
void compareBytes(const ReadOnlyFile& source, const ReadOnlyFile& device, uint64_t length,
                  Report& report);
