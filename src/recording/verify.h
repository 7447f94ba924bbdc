// The comparison of a written medium with its source, by the verify tool
// (the verifyPath setting) after each copy the client asked to have checked.
#pragma once

#include <string>

class JobContext;

// Compares the medium in the job's writer with `source`: the session's data
// directory or ISO image, or the master disc's raw device for a disc copy.
// Nothing is compared after a test write or for an audio session (a source
// that is neither a directory nor an ".iso" path). The writer is ejected and
// loaded first, so that the drive reads the new medium afresh; the tool's
// lines go to the client ("Duveroror") and its "N MB compared" lines become
// "percentDone" (100 when it found no difference). Throws "N verify errors"
// when it printed N "error:" lines, and "verify failed" when it ended with a
// failure without one (it could not run, crashed or was killed). A tool that
// prints no line for toolLimits::kVerifySilence (scaled) is ended with its
// process group: "Duveroror printed no line for 120 s".
void verify(JobContext& job, const std::string& source);

// The percentage of `comparedMB` of a write of `writtenKB` (100 MB when the
// size of the write is not known), from 0 to 100.
int verifyPercent(long comparedMB, long writtenKB);
