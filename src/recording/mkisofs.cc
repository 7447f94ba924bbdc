#include "recording/mkisofs.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/version.h"
#include "recording/device_ops.h"
#include "recording/device_slots.h"
#include "recording/disc_info.h"
#include "recording/job_context.h"
#include "recording/options.h"
#include "recording/wait_timing.h"

namespace {

// The sizes of the floppy images that El Torito emulates by default.
constexpr int64_t kFloppySizes[] = {1228800, 1474560, 2949120};
constexpr int64_t kLargestNoEmulation = 10485759;

int64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// text cut to at most maxBytes bytes; a UTF-8 character that the cut would
// split is left out whole.
std::string cutText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    auto byte = [text](size_t at) { return static_cast<unsigned char>(text[at]); };
    // Back from the first byte left out to the start of its character.
    size_t start = maxBytes;
    while (start > 0 && maxBytes - start < 3 && (byte(start) & 0xc0) == 0x80) start--;
    const unsigned char lead = byte(start);
    const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return std::string(text.substr(0, start + length > maxBytes ? start : maxBytes));
}

}  // namespace

const char* bootEmulation(int64_t imageBytes) {
    for (int64_t floppy : kFloppySizes)
        if (imageBytes == floppy) return nullptr;
    return imageBytes > kLargestNoEmulation ? "-hard-disk-boot" : "-no-emul-boot";
}

std::string preparerText(const char* organization, const std::string& userText, time_t jobStart) {
    struct tm t;
    localtime_r(&jobStart, &t);
    char when[80];
    std::snprintf(when, sizeof when, "%4d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string text = "Org: ";
    text.append(organization).append(", User: ").append(userText).append(", ").append(when);
    text.append(", ").append(kProgramName).append(" ").append(kVersion);
    return text;
}

void addMkisofsArgs(Process& process, const MkisofsRequest& r) {
    const Config& c = r.config;
    const Options& o = r.options;
    const bool cd = o.medium == kMediumCD;
    addWords(process, c.mkisofsArgs.cString());
    if (o.bootImage) {
        const String& name = *o.bootImage;
        process.addArg("-eltorito-boot");
        process.addArg("%s", name.cString());
        const char* emulation = bootEmulation(fileSize(r.dataDir + "/" + name.cString()));
        if (emulation) process.addArg("%s", emulation);
    }
    if (o.hfs) process.addArg("-hfs");
    if (o.joliet) process.addArg("-joliet");
    process.addArg("-follow-links");
    process.addArg("-full-iso9660-filenames");
    if (o.rockRidge) process.addArg("-rational-rock");
    process.addArg("-verbose");
    process.addArg("-gui");
    // growisofs writes the image onto the DVD+RW itself and refuses "-o".
    if (!c.imageOnTheFly && o.medium != kMediumDVDplusRW) {
        process.addArg("-o");
        process.addArg("%s", c.imageFiles[r.writerIndex].cString());
    }
    if (o.volumeID) {
        process.addArg("-volid");
        process.addArg("%s", cutText(o.volumeID->view(), kMaxVolumeIDBytes).c_str());
    }
    const std::string preparer = preparerText(c.organization.cString(), r.userText, r.jobStart);
    process.addArg("-p");
    process.addArg("%s", cutText(preparer, kMaxPreparerBytes).c_str());
    if (cd && r.discInfo.nextSessionStart > 0) {
        process.addArg("-C");
        process.addArg("%d,%d", r.discInfo.lastSessionStart, r.discInfo.nextSessionStart);
        process.addArg("-M");
        process.addArg("%s", c.writerDevices[r.writerIndex].cString());
    }
    const char* defaults = c.defaultFilesDir.cString();
    if (exists(defaults)) process.addArg("%s", defaults);
    process.addArg(".");
}

MkisofsLine parseMkisofsLine(const char* line) {
    MkisofsLine result;
    int total = 0;
    if (std::sscanf(line, "Total extents scheduled to be written = %d", &total) == 1)
        result.totalExtents = total;
    const char* p = line;
    while (*p == ' ') p++;
    if (*p < '0' || *p > '9') return result;
    char* rest = nullptr;
    long long n = std::strtoll(p, &rest, 10);
    if (std::strncmp(rest, " extents written", 16) == 0) {
        result.kind = MkisofsLine::Kind::extentsWritten;
        result.blocks = n;
    } else if (*rest == ' ') {
        result.kind = MkisofsLine::Kind::blocksWritten;
        result.blocks = n;
    } else if (*rest == '.' && std::sscanf(line, "%lf", &result.percent) == 1) {
        result.kind = MkisofsLine::Kind::percentDone;
    }
    return result;
}

namespace {

constexpr std::chrono::seconds kMkisofsSilenceLimit{120};

// One line of the image step: the image's size and the progress.
void imageLine(JobContext& job, const char* text) {
    job.client.message("MKISOFS", "%s", text);
    const MkisofsLine line = parseMkisofsLine(text);
    if (line.totalExtents) job.discInfo.imageBlocks = *line.totalExtents;
    switch (line.kind) {
        case MkisofsLine::Kind::other:
            break;
        case MkisofsLine::Kind::extentsWritten:
            job.discInfo.imageKB = static_cast<int32_t>(2 * line.blocks);
            Log::info("mkisofs extentsWritten = %d MB", static_cast<int>(2 * line.blocks / 1024));
            break;
        case MkisofsLine::Kind::blocksWritten:
            job.client.message("HINT", "KByte %ld", static_cast<long>(2 * line.blocks));
            break;
        case MkisofsLine::Kind::percentDone:
            job.client.message("HINT", "%s %f", kHintPercentDone, line.percent);
            job.writerSlot().progress = static_cast<int32_t>(line.percent);
            break;
    }
}

}  // namespace

void buildMkisofsArgs(JobContext& job, Process& process, const std::string& dataDir,
                      bool imageToStdout) {
    const bool cd = job.options.medium == kMediumCD;
    if (cd && (job.discInfo.lastSessionStart < 0 || job.discInfo.nextSessionStart < 0))
        readMsinfo(job);
    process.setCopyFile(job.client.nextLogFileName().c_str());
    addMkisofsArgs(process, {job.config(), job.writerIndex(), job.options, job.discInfo, dataDir,
                             job.jobStartTime, job.client.userText()});
    process.logArgs();
    process.start(dataDir.c_str(), imageToStdout);
}

void run_mkisofs(JobContext& job, const std::string& dataDir,
                 const std::function<void()>& started) {
    DeviceSlot& slot = job.writerSlot();
    slot.beginStep(kDeviceMakingImage);
    Log::log(2, ("Server::run_mkisofs " + dataDir).c_str());
    const Config& config = job.config();
    Process mkisofs(config.mkisofsPath.cString());
    if (config.imageOnTheFly) mkisofs.addArg("-print-size");
    // The measuring run prints the size on standard output: the lines are
    // read from standard error then, as in the run that pipes the image.
    buildMkisofsArgs(job, mkisofs, dataDir, config.imageOnTheFly);
    bool running = false;
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        waitTiming::scaled(kMkisofsSilenceLimit) + std::chrono::milliseconds(999));
    for (;;) {
        const char* line = nullptr;
        try {
            line = mkisofs.nextLine(static_cast<int>(limit.count()));
        } catch (const Exception& e) {
            if (!e.is(Exception::Kind::timeout)) throw;
            mkisofs.terminate();
            throw Exception("mkisofs timeout");
        }
        if (line == nullptr) break;
        imageLine(job, line);
        if (!running && started) started();
        running = true;
    }
    if (mkisofs.resultWithin(waitTiming::scaled(kMkisofsSilenceLimit)) != 0)
        throw Exception("%s", kCantMakeImage);
}
