/*
 * Runs the configured verify tool on the medium in the job's writer and turns its output into
 * client messages, slot progress and an error count. verify() first drops the jobs with nothing to
 * compare, then reloads the medium and reads the tool's lines until they end. The percentages rest
 * on the size of the write, worked out from the job's DiscInfo. A failed comparison leaves as an
 * exception.
 */
#include "recording/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "recording/device_ops.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/job_counters.h"
#include "recording/tool_limits.h"
#include "recording/wait_timing.h"

namespace {

constexpr long kUnknownWriteKB = 102400;

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A disc copy's source is the master's raw device; a session's is its data
// directory or its ISO image. Anything else is an audio session.
bool comparable(const JobContext& job, const std::string& source) {
    // Asked first because a raw device path is neither a directory nor an ".iso" path, so the test
    // below would turn a disc copy away.
    if (job.holdsReader()) return true;
    return isDirectory(source) || source.find(".iso") != std::string::npos;
}

// The KB this write put on the medium, from the room free before and after.
long writtenKB(const DiscInfo& disc) {
    // Without a drop in free room the size is unknown; the 0 makes verifyPercent fall back to
    // kUnknownWriteKB.
    if (disc.freeBlocks <= disc.remainingBlocks) return 0;
    // Blocks are converted through units of 512 bytes, two to a KB: 1000 blocks of 2048 bytes give
    // 1000 * 4 / 2 = 2000 KB.
    return static_cast<long>(disc.freeBlocks - disc.remainingBlocks) * (disc.sectorSize / 512) / 2;
}

}  // namespace

int verifyPercent(long comparedMB, long writtenKB) {
    if (writtenKB <= 0) writtenKB = kUnknownWriteKB;
    // The factor is 1024 KB per MB times 100 percent: 350 MB of 716800 KB gives 50. The clamp
    // matters when the assumed size is smaller than the real one.
    return static_cast<int>(std::clamp(comparedMB * 102400 / writtenKB, 0L, 100L));
}

void verify(JobContext& job, const std::string& source) {
    Log::log(4, "Server::verify()");
    const Config& config = job.config();
    // Both early returns come before beginStep, so a skipped comparison leaves the slot's state
    // and the tray alone.
    if (job.options.laserOff || !config.laser) return;
    if (!comparable(job, source)) return;
    DeviceSlot& slot = job.writerSlot();
    slot.beginStep(kDeviceVerifying);
    job.client.message("HINT", "%s", kHintVerifying);
    ejectWriter(job);
    loadWriter(job);

    Process tool(config.verifyPath.cString());
    tool.addArg("%s", source.c_str());
    tool.addArg("%s", config.writerRawDevices[job.writerIndex()].cString());
    tool.setCopyFile(job.client.nextLogFileName().c_str());
    tool.logArgs();
    tool.start(nullptr, false);
    const long written = writtenKB(job.discInfo);
    int errors = 0;
    const std::chrono::milliseconds silence = waitTiming::scaled(toolLimits::kVerifySilence);
    while (const char* line = tool.nextLineWithin(silence)) {
        if (*line != '\0') job.client.message("Duveroror", "%s", line);
        long compared = 0;
        // A line that starts with a number is progress in MB; an empty line fits neither branch.
        if (std::sscanf(line, "%ld", &compared) == 1) {
            const int percent = verifyPercent(compared, written);
            job.client.message("HINT", "%s %d", kHintPercentDone, percent);
            slot.progress = percent;
        } else if (std::strncmp(line, "error:", 6) == 0) {
            Log::log(4, line);
            errors++;
        }
    }
    const int result = tool.resultWithin(silence);
    // Counted before the throws, so that the errors of a failed comparison are included. Printed
    // errors take precedence over the tool's result.
    JobCounters::instance().addVerifyErrors(errors);
    if (errors > 0) throw Exception("%d verify errors", errors);
    // A tool that could not run, crashed or was killed has compared nothing.
    if (result != 0) throw Exception("verify failed");
    job.client.message("HINT", "%s %d", kHintPercentDone, 100);
    slot.progress = 100;
}
