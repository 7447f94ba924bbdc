#include "recording/cdrecord_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "recording/cdrdao.h"
#include "recording/cdrecord.h"
#include "recording/cdrecord_args.h"
#include "recording/device_ops.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/mkisofs.h"
#include "recording/tool_limits.h"
#include "recording/wait_timing.h"

namespace {

constexpr int kRealtimePriority = 97;
constexpr int kImagePipeBytes = 1 << 20;
// A write or copy whose tools print nothing for this long has hung: the tools
// are killed and the job fails, so that the writer does not stay taken.
constexpr std::chrono::seconds kToolSilenceLimit{600};
// mkisofs's last lines after cdrecord has taken the whole image.
constexpr std::chrono::seconds kMkisofsEndLimit{120};

int limitMs(std::chrono::seconds limit) {
    return static_cast<int>(waitTiming::scaled(limit).count());
}

// One tool whose output lines the pump reads.
struct ToolOutput {
    Process& process;
    int fd;
    std::function<void(const char*)> onLine;
    std::function<void()> onEnd;  // its output ended (may be empty)
    bool open = true;
};

// Reads the lines of every tool as they come until the first one's output
// ends: waits on all of them at once and, when one has output, takes every
// complete line it holds, so that no tool is left blocked on a full pipe
// while the other is read. Throws `silenceText` when none of them prints
// anything for `silence`; the callers' Process objects then kill the tools.
// A tool that stops within a line is silent from then on too.
void pump(ToolOutput* tools, int count, std::chrono::seconds silence, const char* silenceText) {
    const int limit = limitMs(silence);
    while (tools[0].open) {
        pollfd fds[2];
        ToolOutput* polled[2];
        int n = 0;
        for (int i = 0; i < count; i++) {
            if (!tools[i].open) continue;
            fds[n] = {tools[i].fd, POLLIN, 0};
            polled[n++] = &tools[i];
        }
        const int ready = ::poll(fds, n, limit);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw Exception("poll failed: %s", std::strerror(errno));
        if (ready == 0) throw Exception("%s", silenceText);
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            ToolOutput& tool = *polled[i];
            do {
                const char* line = nullptr;
                try {
                    // A line begun but not ended waits a second at most, and
                    // stays assembled for the next round of the poll.
                    line = tool.process.nextLine(1);
                } catch (const Exception& e) {
                    if (!e.is(Exception::Kind::timeout)) throw;
                    break;
                }
                if (line == nullptr) {
                    tool.open = false;
                    if (tool.onEnd) tool.onEnd();
                    break;
                }
                tool.onLine(line);
            } while (tool.process.lineAvailable());
        }
    }
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The failure of a cdrecord run: the sense explanation of the failed
// command; else what cdrecord itself said ("No disk / Wrong disk!"), which
// on a DVD, where the medium data of a CD is missing, is more than a guess;
// else the guess "perhaps a DVD+RW" (of that kind); else "unknown cdrecord
// error".
Exception cdrecordFailure(const JobContext& job, const Cdrecord& cdrecord,
                          const std::string& reason) {
    std::optional<String> message = cdrecord.errorMessage();
    const bool guess = message && std::strcmp(message->cString(), kPerhapsDvdPlusRw) == 0;
    if (message && !guess) return Exception(*message);
    const char* device = job.config().writerRawDevices[job.writerIndex()].cString();
    if (!reason.empty()) return Exception("%s", namingDevice(reason, device).c_str());
    if (guess) return Exception(*message).setKind(Exception::Kind::perhapsDvdPlusRw);
    return Exception("unknown cdrecord error");
}

// The start of every write step: the slot shows a write, the write start time.
void beginWrite(JobContext& job, const char* step) {
    DeviceSlot& slot = job.writerSlot();
    slot.fifoPercent = 100;
    slot.beginStep(kDeviceWriting);
    job.writeStartTime = std::time(nullptr);
    Log::log(4, step);
}

// A cdrecord run on the writer that reads into the job's DiscInfo, with the
// connection's next copy file.
std::unique_ptr<Cdrecord> cdrecordOnWriter(JobContext& job) {
    auto cdrecord = std::make_unique<Cdrecord>(job.config(), job.writerIndex(), &job.discInfo);
    cdrecord->setCopyFile(job.client.nextLogFileName().c_str());
    return cdrecord;
}

// Forwards one line of a write and turns it into hints and slot values; keeps
// cdrecord's own failure text in reason.
void writeLine(JobContext& job, const Cdrecord& cdrecord, const char* line, std::string& reason) {
    job.client.message("CDRECORD", "%s", line);
    std::string said = failureReason(line);
    if (!said.empty()) reason = said;
    DeviceSlot& slot = job.writerSlot();
    if (cdrecord.getLineKind() == Cdrecord::kCapacityLine) {
        Capacity c = capacityHint(job.discInfo);
        job.client.message("HINT", "capacity %d %d %d", c.totalKB, c.freeKB, c.afterKB);
    } else if (cdrecord.getLineKind() == Cdrecord::kProgressLine) {
        int32_t done = 0;
        int32_t total = 0;
        cdrecord.getProgress(done, total);
        slot.progress = percentOf(done, total);
        slot.stepSizeMB = total;
        slot.fifoPercent = cdrecord.getFifoPercent();
        job.client.message("HINT", "Track 01: %d of %d", done, total);
    } else if (startsWith(line, "Fixating...")) {
        slot.fifoPercent = 100;
        slot.beginStep(kDeviceFixating);
        job.client.message("HINT", "%s", kHintFixating);
    }
}

// Starts cdrecord, reads its write lines (and mkisofs's, on the fly) to the
// end and ends the step as every write does.
void runWrite(JobContext& job, Cdrecord& cdrecord, Process* mkisofs) {
    cdrecord.logArgs();
    cdrecord.start(nullptr, false);
    std::string reason;
    ToolOutput tools[2] = {
        {cdrecord,
         cdrecord.getOutFd(),
         [&](const char* line) {
             Log::debug("imageOTF", "cdrecord %d", static_cast<int>(std::strlen(line)));
             writeLine(job, cdrecord, line, reason);
         },
         {}},
        {*(mkisofs ? mkisofs : &cdrecord), mkisofs ? mkisofs->getErrFd() : -1,
         [](const char* line) {
             Log::debug("imageOTF", "mkisofs %d", static_cast<int>(std::strlen(line)));
         },
         [&] {
             // mkisofs has ended: a failure ends the job even when cdrecord
             // would take the short stream it got.
             if (mkisofs->resultWithin(waitTiming::scaled(kMkisofsEndLimit)) != 0)
                 throw Exception("%s", kCantMakeImage);
         }},
    };
    pump(tools, mkisofs ? 2 : 1, kToolSilenceLimit, "cdrecord timeout");
    if (cdrecord.resultWithin(waitTiming::scaled(kToolSilenceLimit)) != 0)
        throw cdrecordFailure(job, cdrecord, reason);
    if (mkisofs && tools[1].open) {
        // cdrecord took the whole image; mkisofs has only its last lines to say.
        ToolOutput rest[1] = {tools[1]};
        pump(rest, 1, kMkisofsEndLimit, kCantMakeImage);
    }
    if (job.discInfo.singleSession) job.client.message("HINT", "%s", kHintDiscClosed);
}

// The blank step's estimate after a second without output.
void blankTick(JobContext& job, BlankMode mode, time_t start) {
    const int32_t expected =
        blankExpectedSeconds(mode, job.discInfo.speed, job.discInfo.totalBlocks);
    const double percent = blankPercent(std::time(nullptr) - start, expected);
    job.client.message("HINT", "%s %f", kHintPercentDone, percent);
    job.writerSlot().progress = static_cast<int32_t>(percent);
}

// A blank that prints nothing says nothing about its progress either: it is
// given twice the time it is expected to take and a margin.
std::chrono::milliseconds blankLimit(const JobContext& job, BlankMode mode) {
    const std::chrono::seconds expected(
        blankExpectedSeconds(mode, job.discInfo.speed, job.discInfo.totalBlocks));
    return waitTiming::scaled(2 * expected + toolLimits::kBlankMargin);
}

}  // namespace

void run_cdrecordBlank(JobContext& job, BlankMode mode) {
    DeviceSlot& slot = job.writerSlot();
    slot.fifoPercent = 100;
    slot.beginStep(kDeviceBlanking);
    Log::log(4, "Server::run_cdrecordBlank");
    std::unique_ptr<Cdrecord> cdrecord = cdrecordOnWriter(job);
    cdrecord->addArg("blank=%s", blankModeName(mode));
    cdrecord->addArg("speed=%d", job.options.speed);
    cdrecord->addArg("-v");
    cdrecord->logArgs();
    cdrecord->start(nullptr, false);
    const time_t start = std::time(nullptr);
    const std::chrono::milliseconds limit = blankLimit(job, mode);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string reason;
    for (;;) {
        const char* line = nullptr;
        if (std::chrono::steady_clock::now() >= end) {
            cdrecord->terminate();
            throw Exception("%s blank=%s did not end within %s", cdrecord->programName().c_str(),
                            blankModeName(mode), Process::limitText(limit).c_str());
        }
        try {
            line = cdrecord->nextLine(1);
        } catch (const Exception& e) {
            // A blank prints nothing while it works: each silent second
            // brings an estimate. Any other error of a line ends the blank
            // (cdrecord asking to re-load the disk would wait for ever).
            if (!e.is(Exception::Kind::timeout)) throw;
            blankTick(job, mode, start);
            continue;
        }
        if (line == nullptr) break;
        job.client.message("CDRECORD", "%s", line);
        std::string said = failureReason(line);
        if (!said.empty()) reason = said;
    }
    if (cdrecord->resultWithin(waitTiming::scaled(toolLimits::kBlankMargin)) != 0)
        throw cdrecordFailure(job, *cdrecord, reason);
    job.client.message("HINT", "%s %f", kHintPercentDone, 100.0);
    slot.progress = 100;
}

std::unique_ptr<Process> startImage(JobContext& job, const SessionTracks& tracks) {
    const Config& config = job.config();
    if (!tracks.data || !config.imageOnTheFly || tracks.paths.empty()) return nullptr;
    job.writerSlot().beginStep(kDeviceMakingImage);
    const bool cd = job.options.medium == kMediumCD;
    if (cd && (job.discInfo.lastSessionStart < 0 || job.discInfo.nextSessionStart < 0))
        readMsinfo(job);
    auto mkisofs = std::make_unique<Process>(config.mkisofsPath.cString());
    // A larger pipe lets mkisofs run ahead of cdrecord by more than 64 KB.
    mkisofs->setOutPipeSize(kImagePipeBytes);
    Log::log(2, ("Server::startImage " + tracks.paths.front()).c_str());
    buildMkisofsArgs(job, *mkisofs, tracks.paths.front(), true);
    // A mkisofs left without a size is ended by its Process.
    if (!measureImageStream(job, *mkisofs)) return nullptr;
    return mkisofs;
}

void run_cdrecord2(JobContext& job, const SessionTracks& tracks, std::unique_ptr<Process> image) {
    beginWrite(job, "Server::run_cdrecord2");
    const Config& config = job.config();
    const int writer = job.writerIndex();
    std::unique_ptr<Cdrecord> cdrecord = cdrecordOnWriter(job);
    addCdrecordWriteOptions(*cdrecord, config, job.options, true);
    WriteSource source;
    source.data = tracks.data;
    source.onTheFly = tracks.data && config.imageOnTheFly;
    source.imageBlocks = job.discInfo.imageBlocks;
    source.imageFile = config.imageFiles[writer].cString();
    if (!tracks.data) source.tracks = tracks.paths;
    addSessionSource(*cdrecord, job.options, source);

    std::unique_ptr<Process> mkisofs;
    if (source.onTheFly) {
        mkisofs = std::move(image);
        if (!mkisofs) {
            mkisofs = std::make_unique<Process>(config.mkisofsPath.cString());
            // A larger pipe lets mkisofs run ahead of cdrecord by more than 64 KB.
            mkisofs->setOutPipeSize(kImagePipeBytes);
            buildMkisofsArgs(job, *mkisofs, tracks.paths.at(0), true);
        }
        // Real time from the write on, when cdrecord needs the image at its
        // pace; the scan before it runs at the normal priority.
        boostToRealtime(config, mkisofs->getPid());
        const int image = ::fcntl(mkisofs->getOutFd(), F_DUPFD_CLOEXEC, 0);
        if (image < 0) throw Exception("%s", kCantMakeImage);
        cdrecord->setStdin(image);
    }
    runWrite(job, *cdrecord, mkisofs.get());
}

void runCdrecord(JobContext& job, const SessionTracks& tracks, std::unique_ptr<Process> image) {
    try {
        run_cdrecord2(job, tracks, std::move(image));
    } catch (const Exception& e) {
        if (e.is(Exception::Kind::perhapsDvdPlusRw)) throw Exception("%s", kInvalidMedium);
        if (!e.is(Exception::Kind::noRoomForMulti)) throw;
        Log::log(3, "restartWithoutMulti");
        job.options.closeCD = 1;
        run_cdrecord2(job, tracks);
    }
}

void run_cdrecordCopy(JobContext& job) {
    beginWrite(job, "Server::run_cdrecordCopy");
    const Config& config = job.config();
    std::unique_ptr<Cdrecord> cdrecord = cdrecordOnWriter(job);
    addCdrecordWriteOptions(*cdrecord, config, job.options, false);
    cdrecord->addArg("-isosize");
    cdrecord->addArg("%s", config.readerRawDevices[job.readerIndex()].cString());
    runWrite(job, *cdrecord, nullptr);
}

void run_cdrdaoCopy(JobContext& job) {
    beginWrite(job, "Server::run_cdrdaoCopy");
    const Config& config = job.config();
    Cdrdao cdrdao(config, &job.discInfo);
    cdrdao.setCopyFile(job.client.nextLogFileName().c_str());
    addCdrdaoCopyArgs(cdrdao, config, job.options, job.readerIndex(), job.writerIndex());
    cdrdao.logArgs();
    cdrdao.start(nullptr, false);
    std::string lastError;
    ToolOutput tool[1] = {{cdrdao,
                           cdrdao.getOutFd(),
                           [&](const char* line) {
                               job.client.message("CDRECORD", "%s", line);
                               if (startsWith(line, "ERROR: ")) lastError = line + 7;
                               if (cdrdao.getLineKind() != Cdrdao::kProgressLine) return;
                               job.client.message("HINT", "Track 01: %d of %d",
                                                  cdrdao.getWrittenMB(), cdrdao.getTotalMB());
                               DeviceSlot& slot = job.writerSlot();
                               slot.progress =
                                   percentOf(cdrdao.getWrittenMB(), cdrdao.getTotalMB());
                               slot.fifoPercent = cdrdao.getBufferPercent();
                           },
                           {}}};
    pump(tool, 1, kToolSilenceLimit, "cdrdao timeout");
    // cdrdao's exit status tells whether the copy was made.
    if (cdrdao.resultWithin(waitTiming::scaled(kToolSilenceLimit)) != 0)
        throw Exception("%s", lastError.empty() ? "unknown cdrdao error" : lastError.c_str());
}

void emptyImageFile(JobContext& job) {
    const Config& config = job.config();
    if (!config.removeSessions || config.imageOnTheFly || !job.holdsWriter()) return;
    const int fd = ::open(config.imageFiles[job.writerIndex()].cString(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void boostToRealtime(const Config& config, int pid) {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    if (::sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
    Process rtboost(config.rtboostPath.cString());
    rtboost.addArg("%d", pid);
    rtboost.addArg("RR");
    rtboost.addArg("%d", kRealtimePriority);
    try {
        if (rtboost.run(deviceCommandLimit()) == 0) return;
    } catch (const Exception& e) {
        // mkisofs runs on without the boost.
        Log::detail("%s", e.getMessage().cString());
    }
    Log::detail("Cannot set scheduler to RR %d", kRealtimePriority);
}
