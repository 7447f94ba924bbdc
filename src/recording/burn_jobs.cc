#include "recording/burn_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "recording/cdrecord_args.h"
#include "recording/device_ops.h"
#include "recording/device_slots.h"
#include "recording/dvd_steps.h"
#include "recording/job_context.h"
#include "recording/job_counters.h"
#include "recording/mkisofs.h"
#include "recording/options.h"
#include "recording/scheduling.h"
#include "recording/verify.h"

namespace {

using JobKind = JobKindCount;

void hint(JobContext& job, const char* keyword) {
    job.client.message("HINT", "%s", keyword);
}

bool ejectOnDone(const JobContext& job) {
    return job.config().ejectOnDone;
}

// Runs a clean-up action whose failure must not hide the job's own error.
void quietly(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        Log::detail("ignored during clean-up: %s", e.getMessage().cString());
    }
}

// After a failure: a medium still in the writer is ejected where the job
// says so, the devices are freed and the queues left.
void cleanUpAfterFailure(JobContext& job, JobKind kind) {
    if (job.holdsWriter()) {
        const bool eject = kind == JobKind::copy || ejectOnDone(job);
        quietly([&] {
            if (eject && noDisc(job, false) == 0) ejectWriter(job);
        });
        if (kind == JobKind::session) emptyImageFile(job);
    }
    job.releaseWriter();
    if (kind == JobKind::copy && job.holdsReader()) quietly([&] { ejectReader(job); });
    job.release();
}

// How a failed job counts: a wait the client gave up or a reservation that
// ran out is cancelled, anything else failed.
JobResult failureResult(const Exception& e) {
    for (const char* text : {kWaitingForReaderCancelled, kWaitingForWriterCancelled,
                             kReservationCancelled, kReservationTimeout})
        if (e.getMessage().equals(text)) return JobResult::cancelled;
    return JobResult::failed;
}

// The common frame: the active configuration is pinned for the whole job,
// the body queues, waits and works; success is answered here, a failure
// cleans up and goes on. Each job is counted by its kind and result.
void runJob(JobContext& job, JobKind kind, const std::function<void()>& body,
            const std::function<void()>& afterReply = {}) {
    JobContext::PinnedConfig pinned(job);
    try {
        body();
    } catch (const Exception& e) {
        JobCounters::instance().count(kind, failureResult(e));
        cleanUpAfterFailure(job, kind);
        throw;
    }
    JobCounters::instance().count(kind, JobResult::ok);
    job.client.ok("%s", kJobSuccess);
    if (afterReply) afterReply();
    job.release();
}

void logSuccess(int copy, int copies) {
    if (copies > 1)
        Log::info("cdrecord success (copy %d)", copy);
    else
        Log::info("cdrecord success");
}

// One copy's work between the medium wait and its session log entry: a
// failure there is logged for the copy (after a look at the disc's table of
// contents) before it ends the job.
void recordCopy(JobContext& job, char type, const std::function<void()>& work) {
    try {
        work();
    } catch (const Exception& e) {
        quietly([&] { readToc(job); });
        job.client.logSession(type, e.getMessage().cString());
        throw;
    }
    job.client.logSession(type, "OK");
}

// The medium just written, compared with its source (the session's directory
// or image, or the master disc in the reader).
void verifyCopy(JobContext& job, const std::string& source) {
    verify(job, source);
}

// A CD or DVD+R session, written by cdrecord.
void writeWithCdrecord(JobContext& job, const SessionTracks& tracks) {
    if (job.options.blankTOC) {
        hint(job, kHintBlankingToc);
        run_cdrecordBlank(job, BlankMode::fast);
    }
    std::unique_ptr<Process> image;
    if (tracks.data) {
        hint(job, kHintMakingImage);
        image = startImage(job, tracks);
        if (!image) run_mkisofs(job, tracks.paths.front());
        hint(job, kHintImageReady);
    }
    hint(job, kHintToolStarted);
    runCdrecord(job, tracks, std::move(image));
}

void burnOneSession(JobContext& job, const SessionTracks& tracks) {
    if (job.options.medium == kMediumDVDplusRW) {
        hint(job, kHintToolStarted);
        writeDvdPlusRw(job, tracks);
    } else {
        writeWithCdrecord(job, tracks);
    }
    if (job.options.verify) verifyCopy(job, tracks.paths.front());
}

void copyOneDisc(JobContext& job) {
    if (job.options.blankTOC) {
        hint(job, kHintBlankingToc);
        run_cdrecordBlank(job, BlankMode::fast);
    }
    hint(job, kHintToolStarted);
    job.readerSlot().deviceState = kDeviceReading;
    const std::string master = job.config().readerRawDevices[job.readerIndex()].cString();
    if (job.config().cdrdao) {
        run_cdrdaoCopy(job);
        if (job.options.verify && job.discInfo.firstTrackData == 1) verifyCopy(job, master);
    } else {
        run_cdrecordCopy(job);
        if (job.options.verify) verifyCopy(job, master);
    }
}

// A track of an audio or image session with nothing to write: an empty file,
// or a WAV file that is its header alone (an MP3 upload in which mpg123
// found no frame ends so). cdrecord would write it as a track of silence.
bool holdsNothing(const std::string& path) {
    constexpr off_t kWavHeaderSize = 44;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return false;
    const bool wav = path.size() >= 4 && path.compare(path.size() - 4, 4, ".wav") == 0;
    return status.st_size <= (wav ? kWavHeaderSize : 0);
}

}  // namespace

void blankJob(JobContext& job, BlankMode mode) {
    runJob(job, JobKind::blank, [&] {
        waitForWriter(job);
        waitForDisc(job);
        readAtip(job);
        readToc(job);
        hint(job, kHintToolStarted);
        run_cdrecordBlank(job, mode);
        job.writerSlot().progress = 100;
        quietly([&] { readToc(job); });
        if (ejectOnDone(job)) ejectWriter(job);
        Log::info("cdrecord success");
    });
}

void burnSessionJob(JobContext& job, const SessionTracks& tracks) {
    job.jobStartTime = std::time(nullptr);
    if (tracks.paths.empty()) throw Exception("%s", kEmptySession);
    if (!tracks.data && std::any_of(tracks.paths.begin(), tracks.paths.end(), holdsNothing))
        throw Exception("%s", kEmptyTrack);
    const char type = tracks.data ? 'S' : 'I';
    const int copies = job.options.copies;
    runJob(
        job, JobKind::session,
        [&] {
            waitForWriter(job);
            job.writeStartTime = std::time(nullptr);
            for (int copy = 1; copy <= copies; copy++) {
                waitForDisc(job);
                recordCopy(job, type, [&] { burnOneSession(job, tracks); });
                if (ejectOnDone(job)) ejectWriter(job);
                logSuccess(copy, copies);
            }
        },
        [&] { emptyImageFile(job); });
}

void burnCopyJob(JobContext& job) {
    const int copies = job.options.copies;
    runJob(job, JobKind::copy, [&] {
        // A copy no writer can make is refused before the reader is taken.
        refuseImpossibleWriter(job);
        job.enterQueue(JobContext::Device::reader);
        job.enterQueue(JobContext::Device::writer);
        waitForReader(job);
        ejectReader(job);  // the user puts the master disc in
        waitForWriter(job);
        job.writeStartTime = std::time(nullptr);
        job.client.message("INFO", "Please insert the master CD into the CD-ROM drive No. %d!",
                           job.readerIndex() + 1);
        for (int copy = 1; copy <= copies; copy++) {
            waitForDisc(job);
            recordCopy(job, 'C', [&] { copyOneDisc(job); });
            ejectWriter(job);
            logSuccess(copy, copies);
        }
        ejectReader(job);
    });
}
