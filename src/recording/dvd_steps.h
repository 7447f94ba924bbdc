// The DVD+RW steps of a session burn: formatting the medium with
// dvd+rw-format and writing the session with growisofs, which runs mkisofs
// itself (or writes an ISO image file) straight onto the medium. Both forward
// their tool's lines ("MKISOFS"), send their progress ("HINT") and keep the
// writer slot in the writing state.
#pragma once

#include <string>

class JobContext;
struct SessionTracks;

// The capacity a DVD+RW is taken to have, in 2048-byte blocks.
constexpr int kDvdPlusRwBlocks = 2295104;

// dvd+rw-format on the writer's raw device, with "percentDone" from its
// "* formatting N%" lines. Throws "run_DVDplusRW_format timeout" after 120 s
// without output (the tool is stopped) and, when the tool fails, its last
// error line or "dvd+rw-format failed".
void run_DVDplusRW_format(JobContext& job);

// growisofs: "-Z" (a new file system from the start of the medium) when the
// medium is blanked or formatted first or an image is written, otherwise "-M"
// (the session is appended to the file system on the medium); "-force" with
// blankTOC, "-dry-run" for a test write. A data session gets the mkisofs
// options and runs in its directory; an image session is written as
// "DEVICE=IMAGE". Fills the DiscInfo (the DVD+RW's capacity, the blocks in use
// before and after) and sends "percentDone", "KByte" and "capacity" hints.
// Throws "unable to open DEVICE" when growisofs cannot open the writer (the
// job then tries once more), "growisofs timeout" after 120 s without output
// (growisofs and the mkisofs it runs are stopped), and, when growisofs fails,
// its last error line or "growisofs failed".
void growisofs(JobContext& job, const SessionTracks& tracks);

// The DVD+RW write of a session burn: the format step when the client asked
// for it (not in a test write, which must leave the medium as it is), then
// growisofs, run a second time when the first run could not open
// the drive (a drive that has just been formatted or loaded may not be ready).
void writeDvdPlusRw(JobContext& job, const SessionTracks& tracks);
