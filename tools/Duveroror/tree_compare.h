// Comparison of a data directory with the tree of the disc's last session.
#pragma once

#include "disc_tree.h"
#include "read_only_file.h"
#include "report.h"

#include <filesystem>

// Every regular file below `sourceDir` must be on the disc, at the same
// relative path, with the same size and contents; the disc may hold more.
// Symbolic links are followed, as mkisofs -follow-links does; links to
// nothing and special files are skipped with a note. Errors, NAME being the
// path relative to `sourceDir`:
//   "error: NAME: missing on disc"
//   "error: NAME: is a directory on disc" / "error: NAME: is not a directory on disc"
//   "error: NAME: size differs (source N bytes, disc M bytes)"
//   "error: NAME: contents differ at offset N"
//   "error: NAME: read error on disc at offset N: REASON"
//   "error: NAME: cannot read source: REASON"
//   "error: NAME: cannot read directory on disc: REASON"
void compareTree(const std::filesystem::path& sourceDir, DiscTree& disc,
                 const ReadOnlyFile& device, Report& report);
