/*
 * Builds mkisofs command lines, runs the image step and finds out how large the image is.
 * buildMkisofsArgs completes the options and starts the process, for run_mkisofs here as well as
 * for growisofs. run_mkisofs either writes the image file or, with imageOnTheFly, only measures
 * with "-print-size"; measureImageStream instead reads the size from an image already flowing into
 * a pipe, without consuming it. Both pass each line through imageLine, which updates the job's
 * DiscInfo, the client's hints and the writer slot, so the job must hold a writer and a pinned
 * configuration.
 */
#include "recording/mkisofs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/descriptor.h"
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
// One byte below 10 MiB: a boot image of 10485760 bytes already gets "-hard-disk-boot".
constexpr int64_t kLargestNoEmulation = 10485759;

// A file that cannot be examined counts as 0 bytes, for which bootEmulation picks "-no-emul-boot".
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
    // The lead byte tells the character's length. With maxBytes 4, "abc" and a two-byte character
    // (5 bytes) step back to start 3; 3 + 2 exceeds 4, so "abc" remains. In malformed text, where
    // no lead byte turns up within three steps, the cut stays at maxBytes.
    const unsigned char lead = byte(start);
    const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return std::string(text.substr(0, start + length > maxBytes ? start : maxBytes));
}

}  // namespace

// Null means that no option is needed because the size matches a floppy: 1474560 bytes give null,
// 2048 bytes "-no-emul-boot". The match must be exact; one byte more and the image is no longer
// treated as a floppy.
const char* bootEmulation(int64_t imageBytes) {
    for (int64_t floppy : kFloppySizes)
        if (imageBytes == floppy) return nullptr;
    return imageBytes > kLargestNoEmulation ? "-hard-disk-boot" : "-no-emul-boot";
}

// The program name and version come last, so they are the first to go when addMkisofsArgs cuts the
// text to kMaxPreparerBytes. The time is local time, as in "20240305 09:07:02".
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

// Adds options only; "-print-size" or the growisofs options must already be in the process. The
// source "." at the end means the process's working directory, so the process has to be started in
// dataDir, as buildMkisofsArgs does.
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
    // Only a CD that already has a session gets these: "-C" gives the old and new session starts,
    // "-M" the device from which mkisofs reads the old file tree to merge it. For a DVD+RW
    // growisofs adds its own "-C".
    if (cd && r.discInfo.nextSessionStart > 0) {
        process.addArg("-C");
        process.addArg("%d,%d", r.discInfo.lastSessionStart, r.discInfo.nextSessionStart);
        process.addArg("-M");
        process.addArg("%s", c.writerDevices[r.writerIndex].cString());
    }
    // A second source, merged into the root of the image; it is left out when absent because
    // mkisofs gives up on a path it cannot find.
    const char* defaults = c.defaultFilesDir.cString();
    if (exists(defaults)) process.addArg("%s", defaults);
    process.addArg(".");
}

// Sorts a line by what follows its leading number: "1234 extents written" is the end of the image,
// "1234 " a block count, " 12.34% done" a percentage. A total-extents line sets totalExtents only.
// growisofs's own "1234/5678" matches none of them, so its caller can pass every line through
// here.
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
    // Must be tested before the plain space below, which would match this line too.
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
            // A block is 2 KB: 179520 extents make 359040 KB, logged as 350 MB.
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

// The session starts are read first because addMkisofsArgs decides on "-C" and "-M" from them;
// negative values mean that they have not been read for this medium.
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

void run_mkisofs(JobContext& job, const std::string& dataDir) {
    DeviceSlot& slot = job.writerSlot();
    slot.beginStep(kDeviceMakingImage);
    Log::log(2, ("Server::run_mkisofs " + dataDir).c_str());
    const Config& config = job.config();
    Process mkisofs(config.mkisofsPath.cString());
    // Has to be added before buildMkisofsArgs, which starts the process.
    if (config.imageOnTheFly) mkisofs.addArg("-print-size");
    // The measuring run prints the size on standard output: the lines are
    // read from standard error then, as in the run that pipes the image.
    buildMkisofsArgs(job, mkisofs, dataDir, config.imageOnTheFly);
    // Rounds up to the whole seconds nextLine takes: 120 s stays 120, while a limit scaled down to
    // 50 ms becomes 1 s instead of 0.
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
    }
    if (mkisofs.resultWithin(waitTiming::scaled(kMkisofsSilenceLimit)) != 0)
        throw Exception("%s", kCantMakeImage);
}

// The descriptor stores the block count twice, little-endian at bytes 80 to 83 and big-endian at
// 84 to 87; unless both agree the sector is rejected. 358400 blocks (0x57800) appear as 00 78 05
// 00 00 05 78 00. Zero and values beyond int32_t are rejected as well.
std::optional<int32_t> volumeSpaceBlocks(std::string_view sector) {
    if (sector.size() < 88 || sector[0] != 1 || sector.substr(1, 5) != "CD001")
        return std::nullopt;
    auto byte = [sector](size_t at) { return static_cast<uint32_t>(uint8_t(sector[at])); };
    const uint32_t little = byte(80) | byte(81) << 8 | byte(82) << 16 | byte(83) << 24;
    const uint32_t big = byte(87) | byte(86) << 8 | byte(85) << 16 | byte(84) << 24;
    if (little != big || little == 0 || little > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(little);
}

namespace {

// The image up to the end of the primary volume descriptor: 16 sectors of
// system area, then the descriptor.
constexpr int kDescriptorEnd = 17 * 2048;
// While the pipe holds part of that, mkisofs is writing it: the next look.
constexpr int kFillingPollMs = 2;

// Counts unread bytes without taking them; a failed query looks like an empty pipe.
int bytesHeld(int fd) {
    int held = 0;
    return ::ioctl(fd, FIONREAD, &held) == 0 ? held : 0;
}

// The first kDescriptorEnd bytes of the pipe at fd, copied by tee(2) into a
// scratch pipe and read from there: the pipe itself keeps every byte.
std::optional<std::string> peekDescriptor(int fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    const Descriptor in(ends[0]), out(ends[1]);
    ::fcntl(out.get(), F_SETPIPE_SZ, 2 * kDescriptorEnd);
    // tee duplicates the bytes without consuming them, so the later reader still gets the image
    // from its first byte. It may copy less than asked, which counts as no descriptor.
    const ssize_t copied = ::tee(fd, out.get(), kDescriptorEnd, SPLICE_F_NONBLOCK);
    if (copied != kDescriptorEnd) return std::nullopt;
    std::string bytes(kDescriptorEnd, '\0');
    ssize_t got = 0;
    // One read may return only part. As the write end is still open, an empty scratch pipe would
    // block here without O_NONBLOCK.
    while (got < kDescriptorEnd) {
        const ssize_t n = ::read(in.get(), bytes.data() + got, kDescriptorEnd - got);
        if (n <= 0) return std::nullopt;
        got += n;
    }
    return bytes;
}

}  // namespace

// Waits until the pipe holds 34816 bytes, forwarding mkisofs's lines meanwhile, then stores the
// size found in the descriptor. False means that the image has no usable descriptor; failure or
// silence throws. A new line or a change in the bytes held restarts the silence limit.
bool measureImageStream(JobContext& job, Process& image) {
    using Clock = std::chrono::steady_clock;
    const int out = image.getOutFd();
    const auto silence = waitTiming::scaled(kMkisofsSilenceLimit);
    auto lastSign = Clock::now();
    int lastHeld = 0;
    bool linesOpen = true;
    bool outOpen = true;
    // Forwards the complete lines that standard error holds; false at its end.
    auto takeLines = [&] {
        // poll cannot report text already read from the descriptor, hence the loop on
        // lineAvailable(). An unfinished line runs into the 1 s timeout, which counts as still
        // open and does not renew lastSign.
        do {
            const char* line = nullptr;
            try {
                line = image.nextLine(1);
            } catch (const Exception& e) {
                if (!e.is(Exception::Kind::timeout)) throw;
                return true;
            }
            if (line == nullptr) return false;
            lastSign = Clock::now();
            imageLine(job, line);
        } while (image.lineAvailable());
        return true;
    };
    for (;;) {
        const int held = bytesHeld(out);
        if (held >= kDescriptorEnd) {
            // The lines mkisofs printed before it wrote the descriptor.
            pollfd lines = {image.getErrFd(), POLLIN, 0};
            while (linesOpen && ::poll(&lines, 1, 0) > 0) linesOpen = takeLines();
            break;
        }
        if (held != lastHeld) lastSign = Clock::now();
        lastHeld = held;
        // The exit is awaited before the pipe is measured again, because mkisofs may have written
        // more since `held` was taken.
        if (!linesOpen) {
            // mkisofs has ended or is ending: whatever it wrote is in the pipe.
            if (image.resultWithin(silence) != 0 || bytesHeld(out) < kDescriptorEnd)
                throw Exception("%s", kCantMakeImage);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastSign + silence - Clock::now());
        if (left.count() <= 0) {
            image.terminate();
            throw Exception("mkisofs timeout");
        }
        pollfd fds[2] = {{image.getErrFd(), POLLIN, 0}, {out, POLLIN, 0}};
        // Until the first bytes come the pipe's own readiness wakes the wait;
        // after them the pipe is looked at again shortly (a pipe cannot say
        // when it holds a given amount).
        const bool waitForOut = outOpen && held == 0;
        // The extra millisecond makes up for the truncation of `left`: 1.7 ms becomes 1, and the
        // wait 2.
        const int timeout = held > 0 ? kFillingPollMs : static_cast<int>(left.count()) + 1;
        const int ready = ::poll(fds, waitForOut ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw Exception("poll failed: %s", std::strerror(errno));
        // A hang-up is reported on every poll, so a closed, empty pipe must leave the set or the
        // loop would spin. The bytes are counted anew since some may have arrived after `held` was
        // taken.
        if (waitForOut && (fds[1].revents & (POLLHUP | POLLERR)) && bytesHeld(out) == 0)
            outOpen = false;  // closed without an image: its last lines tell why
        // Tests for any event, so that a hang-up also reaches takeLines, which then finds the end.
        if (fds[0].revents != 0) linesOpen = takeLines();
    }
    const std::optional<std::string> head = peekDescriptor(out);
    const std::optional<int32_t> blocks =
        head ? volumeSpaceBlocks(std::string_view(*head).substr(16 * 2048)) : std::nullopt;
    // imageBlocks keeps its earlier value here; on success the descriptor's count replaces it.
    if (!blocks) {
        Log::info("mkisofs: no primary volume descriptor at sector 16 of the image");
        return false;
    }
    job.discInfo.imageBlocks = *blocks;
    Log::info("mkisofs image of %d blocks", static_cast<int>(*blocks));
    return true;
}
