// The steps of the burn jobs that run cdrecord or cdrdao on the writer: blank,
// write a session (from the image file or on the fly from mkisofs), copy a
// disc, and empty the writer's image file. Each step reports its tool's lines
// ("CDRECORD") and its progress ("HINT") to the job's client and keeps the
// writer slot's state, progress and fifo up to date for the status pages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "recording/cdrecord_args.h"

class Config;
class JobContext;

// What a session burn writes: a data session is its first track, the
// directory of its files; any other session is its tracks in order (WAV
// files, ISO images).
struct SessionTracks {
    bool data = false;
    std::vector<std::string> paths;
};

// cdrecord blank=MODE on the writer. Without output for a second it sends
// an estimated percentDone (never above 99 until cdrecord has ended), then
// percentDone 100. Throws cdrecord's reason of a failure, and "cdrecord
// blank=MODE did not end within N s" when it runs past twice its expected time and
// toolLimits::kBlankMargin (scaled); the tool is ended with its group then.
void run_cdrecordBlank(JobContext& job, BlankMode mode);

// The session write. A data session is written from the writer's image file,
// or on the fly from an mkisofs run piped into cdrecord (the image's size
// read before by startImage or measured by run_mkisofs). Throws "restartWithoutMulti" when the
// medium has no room for a further session, "can't make CD-image" when
// mkisofs fails on the fly, "cdrecord timeout" when the tools stay silent too
// long, and cdrecord's reason of a failure.
// image, when given, is the mkisofs of startImage, already running; without
// it the step starts its own.
void run_cdrecord2(JobContext& job, const SessionTracks& tracks,
                   std::unique_ptr<Process> image = nullptr);

// run_cdrecord2, once more with the disc closed when the first run found no
// room for a further session; "perhaps a DVD+RW" becomes "Invalid medium!".
// The first run takes image; the second starts its own.
void runCdrecord(JobContext& job, const SessionTracks& tracks,
                 std::unique_ptr<Process> image = nullptr);

// On the fly, the image step of a data session without its measuring run:
// starts the mkisofs that makes the image of the data directory, with the
// writer slot making an image, and waits until it has laid the image out and
// written its size (measureImageStream, with its errors); the returned mkisofs
// then waits at its full pipe until cdrecord reads it, so the burn scans the
// tree once. An image that takes in an earlier session ("-C"/"-M") reads it
// from the drive while it lays the image out, before it writes the size, so
// cdrecord opens the drive only after that. None for anything else
// (run_mkisofs measures or makes the image file there): an image file, audio
// tracks, or an image whose first sectors hold no size (that mkisofs is
// ended). Reads the medium's multi-session offsets first when they are not
// known, as the image step does.
std::unique_ptr<Process> startImage(JobContext& job, const SessionTracks& tracks);

// A disc copy from the reader's raw device through cdrecord -isosize, or
// through cdrdao copy; both fail as run_cdrecord2 does ("unknown cdrdao
// error" or cdrdao's last error line when cdrdao fails).
void run_cdrecordCopy(JobContext& job);
void run_cdrdaoCopy(JobContext& job);

// Empties the writer's image file when sessions are removed after use and
// images are not made on the fly; failures are ignored.
void emptyImageFile(JobContext& job);

// Gives the process the real-time policy SCHED_RR with priority 97, through
// the kernel, else through the rtboost tool of `config` (an argument vector,
// no shell); logs "Cannot set scheduler to RR 97" when both fail (rtboost too
// is ended after deviceCommandLimit()).
void boostToRealtime(const Config& config, int pid);
