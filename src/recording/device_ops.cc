/*
 * Runs short cdrecord commands on the drives a job holds, each logged first and bounded by
 * deviceCommandLimit. Writer commands go through Cdrecord, which gets the job's DiscInfo when the
 * output is to be read into it, while the reader's eject is a plain Process. The multi-session
 * offsets are parsed here line by line and reach the DiscInfo only after they pass a check.
 */
#include "recording/device_ops.h"

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/process.h"
#include "recording/cdrecord.h"
#include "recording/job_context.h"
#include "recording/tool_limits.h"
#include "recording/wait_timing.h"

std::chrono::milliseconds deviceCommandLimit() {
    return waitTiming::scaled(toolLimits::kDeviceCommand);
}

namespace {

void runOnWriter(JobContext& job, const char* argument) {
    Cdrecord cdrecord(job.config(), job.writerIndex(), nullptr);
    cdrecord.addArg("%s", argument);
    cdrecord.logArgs();
    cdrecord.run(deviceCommandLimit());
}

// A run whose output is kept in the connection's copy file and read into
// the DiscInfo.
void readIntoDiscInfo(JobContext& job, const char* argument) {
    Cdrecord cdrecord(job.config(), job.writerIndex(), &job.discInfo);
    cdrecord.setCopyFile(job.client.nextLogFileName().c_str());
    cdrecord.addArg("%s", argument);
    cdrecord.logArgs();
    cdrecord.run(deviceCommandLimit());
}

}  // namespace

void ejectWriter(JobContext& job) {
    runOnWriter(job, "-eject");
}

void loadWriter(JobContext& job) {
    runOnWriter(job, "-load");
}

void ejectReader(JobContext& job) {
    const Config& config = job.config();
    const int32_t reader = job.readerIndex();
    Process process(config.getActiveValue("cdrecordPath").cString());
    // Cdrecord is built for a writer index, so the reader's device has to be named by hand here.
    process.addArg("dev=%s", config.readerDevices[reader].cString());
    process.addArg("%s", "-eject");
    process.logArgs();
    process.run(deviceCommandLimit());
}

void readAtip(JobContext& job) {
    readIntoDiscInfo(job, "-atip");
}

void readToc(JobContext& job) {
    readIntoDiscInfo(job, "-toc");
}

void readMsinfo(JobContext& job) {
    Cdrecord cdrecord(job.config(), job.writerIndex(), nullptr);
    cdrecord.setCopyFile(job.client.nextLogFileName().c_str());
    cdrecord.addArg("%s", "-msinfo");
    cdrecord.logArgs();
    int32_t last = 0;
    int32_t next = 0;
    bool found = false;
    cdrecord.run(deviceCommandLimit(), [&](const char* line) {
        // The first matching line wins; later lines are not parsed and cannot overwrite the
        // offsets.
        if (!found) found = parseMsinfoLine(line, last, next);
    });
    if (!found) last = next = 0;  // no answer: an empty medium
    // Thrown before the DiscInfo is touched, so it keeps its earlier offsets.
    if (last > next) throw Exception("invalid session offset");
    job.discInfo.lastSessionStart = last;
    job.discInfo.nextSessionStart = next;
    // A sector holds 2 KB, so "0,11702" is reported as "msinfo 0 23404".
    job.client.message("HINT", "msinfo %d %d", last * 2, next * 2);
}

bool parseMsinfoLine(const char* line, int32_t& last, int32_t& next) {
    int32_t values[2];
    const char* p = line;
    for (int i = 0; i < 2; i++) {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(p, &end, 10);
        // No digits leave end at p, as with a line of text. The range check matters where long is
        // wider than 32 bits, since strtol then sets no errno for such values.
        if (end == p || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
        values[i] = static_cast<int32_t>(value);
        p = end;
        while (*p == ' ' || *p == '\t') p++;
        // Only the first number needs a comma after it: in "12 , 34" the blank is skipped, the
        // comma consumed, and strtol skips the next blank itself.
        if (i == 0 && *p++ != ',') return false;
    }
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    if (*p != 0) return false;
    // Stored only once the whole line has matched, so a rejected line such as "1,2,3" leaves the
    // caller's values alone.
    last = values[0];
    next = values[1];
    return true;
}
