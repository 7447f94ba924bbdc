// The three jobs that work on the drives for a client: blank a rewritable
// disc, burn a session (in as many copies as asked for), copy a disc from a
// reader. Each runs on the connection's thread from queueing for its devices
// to the final reply.
#pragma once

#include <string>

#include "recording/cdrecord_steps.h"

class JobContext;

// Every job: queues for its device(s), waits for them, runs its body, and on
// success sends OK "cdrecord success" and frees the devices and its queue
// places. On a failure anywhere the medium is probed and ejected where the job
// says (blank and burnSession when ejectOnDone is on, burnCopy always), the
// devices are freed and the queues left, and the exception goes on to the
// command, which sends it as the ERR line.

// Blanks the medium in the given mode.
void blankJob(JobContext& job, BlankMode mode);

// Burns the session: per copy the medium wait, blanking when asked, the
// image step or the audio tracks, the write, the session log entry.
// Throws "empty session" for a session without tracks and "empty track" for
// an audio or image session with a track that holds no data (a WAV header
// alone), before a writer is taken.
void burnSessionJob(JobContext& job, const SessionTracks& tracks);

// Copies the master disc in the reader onto the medium in the writer, per
// copy, through cdrdao (the cdrdao setting) or cdrecord.
void burnCopyJob(JobContext& job);
