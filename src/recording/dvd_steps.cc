#include "recording/dvd_steps.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/job_texts.h"
#include "config/config.h"
#include "recording/cdrecord_args.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "recording/cdrecord_steps.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/mkisofs.h"
#include "recording/wait_timing.h"

namespace {

constexpr std::chrono::seconds kSilenceLimit{120};
// Before the second growisofs run: a drive that has just been loaded or
// formatted gets a moment to become ready.
constexpr std::chrono::seconds kReopenPause{2};

// A level-1 or level-2 log line: the text and a number.
void logNumber(int level, const char* text, long number, const char* after = "") {
    Log::log(level, (text + std::to_string(number) + after).c_str());
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool testWrite(const JobContext& job) {
    return job.options.laserOff != 0 || !job.config().laser;
}

// The failure lines of growisofs and dvd+rw-format: ":-( TEXT" says why the
// tool gave up, ":-[ COMMAND failed ...]: TEXT" which drive command failed.
// dvd+rw-format prints them on its progress line, so they are looked for
// anywhere in the line.
class FailureLines {
  public:
    void see(const char* line) {
        if (const char* f = std::strstr(line, ":-( "))
            gaveUp_ = f + 4;
        else if (const char* c = std::strstr(line, ":-[ "))
            command_ = c + 4;
    }
    // The tool's own account of its failure, else `fallback`.
    std::string reason(const char* fallback) const {
        if (!gaveUp_.empty()) return gaveUp_;
        if (!command_.empty()) return command_;
        return fallback;
    }

  private:
    std::string gaveUp_;
    std::string command_;
};

// The next line of a DVD tool, or null at its end; a tool silent for the
// limit is stopped (its whole process group) and `timeoutText` thrown.
const char* nextLine(Process& tool, const char* timeoutText) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        waitTiming::scaled(kSilenceLimit) + std::chrono::milliseconds(999));
    try {
        return tool.nextLine(static_cast<int>(limit.count()));
    } catch (const Exception& e) {
        if (!e.is(Exception::Kind::timeout)) throw;
        tool.terminate();
        throw Exception("%s", timeoutText);
    }
}

void beginWrite(JobContext& job) {
    DeviceSlot& slot = job.writerSlot();
    slot.fifoPercent = 100;
    slot.beginStep(kDeviceWriting);
    job.writeStartTime = std::time(nullptr);
}

void sendPercent(JobContext& job, double percent) {
    job.client.message("HINT", "%s %f", kHintPercentDone, percent);
    job.writerSlot().progress = static_cast<int32_t>(percent);
}

// "Executing 'PROGRAM -C LAST,NEXT ...": growisofs appends after block NEXT.
// Debian's growisofs runs genisoimage, so any program name is taken.
bool appendsAfter(const char* line, long& next) {
    if (!startsWith(line, "Executing '")) return false;
    const char* p = line + 11;
    while (*p != '\0' && *p != ' ' && *p != '\'') p++;
    long last = 0;
    return std::sscanf(p, " -C %ld,%ld", &last, &next) == 2;
}

// The reading of growisofs's lines: its byte progress, the lines of the
// mkisofs it runs, and the size of the new session.
class GrowisofsLines {
  public:
    explicit GrowisofsLines(JobContext& job) : job_(job) {}

    void line(const char* text) {
        job_.client.message("MKISOFS", "%s", text);
        failures.see(text);
        if (startsWith(text, ":-( unable to open64(")) {
            const int writer = job_.writerIndex();
            throw Exception("unable to open %s", job_.config().writerRawDevices[writer].cString())
                .setKind(Exception::Kind::writerNotOpened);
        }
        DiscInfo& disc = job_.discInfo;
        long next = 0;
        if (appendsAfter(text, next)) {
            disc.freeBlocks = static_cast<int32_t>(disc.totalBlocks - next);
            base_ = -1;
            logNumber(2, "", next / 512, " MB already in use");
        }
        long long done = 0;
        long long total = 0;
        if (std::sscanf(text, "%lld/%lld", &done, &total) == 2 && total >= 1) {
            // Bytes of the new session; counted in KB so that the product stays small.
            const long long percent =
                total >= 1024 ? done / 1024 * 100 / (total / 1024) : done * 100 / total;
            sendPercent(job_, static_cast<double>(percent));
        }
        const MkisofsLine image = parseMkisofsLine(text);
        switch (image.kind) {
            case MkisofsLine::Kind::other:
                break;
            case MkisofsLine::Kind::extentsWritten:
                sessionWritten(image.blocks);
                break;
            case MkisofsLine::Kind::blocksWritten:
                job_.client.message("HINT", "KByte %ld", static_cast<long>(2 * image.blocks));
                break;
            case MkisofsLine::Kind::percentDone:
                mkisofsPercent(image.percent);
                break;
        }
    }

    FailureLines failures;

  private:
    // mkisofs has made the whole session of `blocks` 2048-byte blocks.
    void sessionWritten(int64_t blocks) {
        DiscInfo& disc = job_.discInfo;
        job_.client.message("HINT", "percentDone 100");
        disc.imageKB = static_cast<int32_t>(2 * blocks);
        // What stays free is counted from the free room before this session:
        // after an append that is less than the whole medium.
        disc.remainingBlocks = static_cast<int32_t>(disc.freeBlocks - blocks);
        job_.client.message("HINT", "capacity %ld %ld %ld", 2L * disc.totalBlocks,
                            2L * disc.freeBlocks, 2L * disc.remainingBlocks);
        logNumber(2, "mkisofs extentsWritten = ", disc.imageKB / 1024, " MB");
        Log::detail("blocks0 = %d, blocks1 = %d, blocks2 = %d", disc.totalBlocks, disc.freeBlocks,
                    disc.remainingBlocks);
    }

    // After an append mkisofs first reads the old session: the first
    // percentage is where the new session starts, and the rest is scaled to
    // run from 0 to 100 from there.
    void mkisofsPercent(double value) {
        if (base_ < 0) base_ = value;
        if (base_ < 100) value = 100 * (value - base_) / (100 - base_);
        sendPercent(job_, value);
    }

    JobContext& job_;
    double base_ = 0;
};

}  // namespace

void run_DVDplusRW_format(JobContext& job) {
    beginWrite(job);
    Log::log(3, "Server::run_DVDplusRW_format");
    const Config& config = job.config();
    Process format(config.getActiveValue("DVDplusRW_formatPath").cString());
    format.addArg("%s", config.writerRawDevices[job.writerIndex()].cString());
    format.setCopyFile(job.client.nextLogFileName().c_str());
    format.logArgs();
    format.start(nullptr, false);
    FailureLines failures;
    while (const char* line = nextLine(format, "run_DVDplusRW_format timeout")) {
        job.client.message("MKISOFS", "%s", line);
        failures.see(line);
        float percent = 0;
        if (std::sscanf(line, "* formatting %f", &percent) == 1) sendPercent(job, percent);
    }
    const int result = format.resultWithin(waitTiming::scaled(kSilenceLimit));
    if (result == 0) return;
    logNumber(1, "result of dvd+rw-format = ", result);
    throw Exception("%s", namingDevice(failures.reason("dvd+rw-format failed"),
                                       config.writerRawDevices[job.writerIndex()].cString())
                              .c_str());
}

void growisofs(JobContext& job, const SessionTracks& tracks) {
    const std::string& first = tracks.paths.at(0);
    beginWrite(job);
    job.discInfo.totalBlocks = job.discInfo.freeBlocks = kDvdPlusRwBlocks;
    Log::log(3, ("Server::growisofs " + first).c_str());
    const Config& config = job.config();
    const char* device = config.writerRawDevices[job.writerIndex()].cString();
    Process tool(config.getActiveValue("growisofsPath").cString());
    const bool fromScratch = job.options.blankTOC || job.options.format || !tracks.data;
    tool.addArg(fromScratch ? "-Z" : "-M");
    if (tracks.data)
        tool.addArg("%s", device);
    else
        tool.addArg("%s=%s", device, first.c_str());
    if (job.options.blankTOC) tool.addArg("-force");
    if (testWrite(job)) tool.addArg("-dry-run");
    if (tracks.data) {
        buildMkisofsArgs(job, tool, first, false);
    } else {
        tool.setCopyFile(job.client.nextLogFileName().c_str());
        tool.logArgs();
        tool.start(nullptr, false);
    }
    GrowisofsLines lines(job);
    while (const char* line = nextLine(tool, "growisofs timeout")) lines.line(line);
    const int result = tool.resultWithin(waitTiming::scaled(kSilenceLimit));
    if (result == 0) return;
    logNumber(1, "result of growisofs = ", result);
    const std::string reason =
        namingDevice(lines.failures.reason("growisofs failed"),
                     job.config().writerRawDevices[job.writerIndex()].cString());
    Exception failure("%s", reason.c_str());
    // growisofs's own words for a drive it could not open.
    if (startsWith(reason.c_str(), "unable to open"))
        failure.setKind(Exception::Kind::writerNotOpened);
    throw failure;
}

void writeDvdPlusRw(JobContext& job, const SessionTracks& tracks) {
    // Formatting erases the medium: a test write leaves it as it is.
    if (job.options.format && !testWrite(job)) run_DVDplusRW_format(job);
    try {
        growisofs(job, tracks);
    } catch (const Exception& e) {
        if (!e.is(Exception::Kind::writerNotOpened)) throw;
        Log::log(3, e.getMessage().cString());
        std::this_thread::sleep_for(waitTiming::scaled(kReopenPause));
        growisofs(job, tracks);
    }
}
