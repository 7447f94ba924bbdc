/*
 * Builds the argument lists for cdrecord and cdrdao, works out the figures shown as progress and
 * capacity, and picks the reason of a failure out of cdrecord's output. The argument helpers
 * append to a Process that the caller has created and later starts, so the order of calls is the
 * order on the command line: shared write options first, then the session's source. The other
 * functions keep no state and work on their parameters alone.
 */
#include "recording/cdrecord_args.h"

#include <cstring>
#include <string_view>

#include "config/config.h"
#include "foundation/process.h"
#include "recording/disc_info.h"
#include "recording/options.h"

namespace {

// Blocks a further session costs: lead-in and lead-out of the first session
// on an empty medium, less on one that already holds sessions.
constexpr int32_t kFirstSessionOverhead = 11250;
constexpr int32_t kLaterSessionOverhead = 6750;

// Lines of cdrecord's own voice that report no failure.
constexpr std::string_view kNotAReason[] = {
    "fifo ",
    "Please properly read",
    "Asuming",
    "Future versions",
    "There are unsettled",
    "If you have unexpected",
    "This means that",
    "Operation not permitted. Warning",
    // The advice after a device that cannot be opened: the line before it
    // names the device and the reason.
    "For possible",
    "For more information",
    "package and read",
};

bool testWrite(const Config& config, const Options& options) {
    // Either side can ask for a test write: a job cannot turn the laser on when the configuration
    // has it off.
    return options.laserOff != 0 || !config.laser;
}

}  // namespace

void addCdrecordWriteOptions(Process& process, const Config& config, const Options& options,
                             bool withGracetime) {
    addWords(process, config.cdrecordArgs.cString());
    if (config.burnProof) process.addArg("driveropts=burnproof");
    if (testWrite(config, options)) process.addArg("-dummy");
    if (withGracetime) {
        const ConfigItem& gracetime = config.item(config.indexOf("gracetime"));
        // An unset item adds no argument, which leaves the grace time to cdrecord's own default.
        if (!gracetime.unset) process.addArg("gracetime=%d", config.getActiveInt("gracetime"));
    }
    // Dropping -multi is what makes runCdrecord's second attempt differ from the first.
    if (!options.closeCD) process.addArg("-multi");
    process.addArg("speed=%d", options.speed);
    process.addArg("-v");
}

void addSessionSource(Process& process, const Options& options, const WriteSource& source) {
    if (source.data) {
        if (source.onTheFly) {
            // A pipe has no size that cdrecord could look up, so the measured one is passed:
            // 300000 blocks become "tsize=300000s".
            process.addArg("tsize=%ds", source.imageBlocks);
            process.addArg("-waiti");
        }
        process.addArg("-data");
        process.addArg("%s", source.onTheFly ? "-" : source.imageFile.c_str());
        return;
    }
    // The first track alone decides how the whole list is written; an empty list takes the -data
    // branch.
    if (!source.tracks.empty() && source.tracks.front().find(".wav") != std::string::npos) {
        process.addArg("-pad");
        if (options.dao) process.addArg("-dao");
    } else {
        process.addArg("-data");
    }
    for (const std::string& track : source.tracks) process.addArg("%s", track.c_str());
}

void addCdrdaoCopyArgs(Process& process, const Config& config, const Options& options,
                       int readerIndex, int writerIndex) {
    process.addArg("copy");
    process.addArg("-n");
    process.addArg("--on-the-fly");
    addWords(process, config.cdrdaoArgs.cString());
    if (testWrite(config, options)) process.addArg("--simulate");
    process.addArg("--speed");
    // cdrdao takes an option's value as a separate argument, unlike cdrecord's "speed=N".
    process.addArg("%d", options.speed);
    process.addArg("-v");
    process.addArg("2");
    process.addArg("--source-device");
    process.addArg("%s", config.readerDevices[readerIndex].cString());
    process.addArg("--device");
    process.addArg("%s", config.writerDevices[writerIndex].cString());
}

const char* blankModeName(BlankMode mode) {
    switch (mode) {
        case BlankMode::all:
            return "all";
        case BlankMode::fast:
            return "fast";
        case BlankMode::session:
            return "session";
    }
    return "all";
}

int32_t blankExpectedSeconds(BlankMode mode, int32_t speed, int32_t totalBlocks) {
    // Keeps the divisions below from dividing by zero.
    if (speed <= 0) speed = 1;
    int32_t seconds = 4800;
    if (mode == BlankMode::fast)
        seconds = 240 / speed + 9;
    else if (totalBlocks > 0)
        seconds = totalBlocks / 75 / speed + 9;
    // Fast at speed 4 gives 240 / 4 + 9 = 69, then 69 * 12 / 10 = 82 seconds. When the size is
    // unknown, the other modes give 4800 * 12 / 10 = 5760 at any speed. The added 9 keeps the
    // result at 10 or more, so blankPercent has a non-zero divisor.
    return seconds * 12 / 10;
}

double blankPercent(int64_t elapsed, int32_t expectedSeconds) {
    double percent = static_cast<double>(elapsed * 100) / expectedSeconds;
    // 100 is left to run_cdrecordBlank, which sends it once the tool has ended well.
    return percent >= 100 ? 99 : percent;
}

Capacity capacityHint(const DiscInfo& d) {
    const int32_t overhead =
        d.freeBlocks == d.totalBlocks ? kFirstSessionOverhead : kLaterSessionOverhead;
    // On an empty medium with 100000 blocks remaining, 88750 are left; with 2048-byte sectors k is
    // 4, which makes 177500 KB. Too little room shows as 0, not as a negative figure.
    int64_t after = d.remainingBlocks - overhead;
    if (after < 0) after = 0;
    const int64_t k = d.sectorSize / 512;
    return {static_cast<int32_t>(k * d.totalBlocks / 2), static_cast<int32_t>(k * d.freeBlocks / 2),
            static_cast<int32_t>(k * after / 2)};
}

int32_t percentOf(int32_t done, int32_t total) {
    // Widened before the multiplication, as done * 100 could exceed 32 bits. The result is rounded
    // down.
    return total == 0 ? 100 : static_cast<int32_t>(int64_t{done} * 100 / total);
}

std::string failureReason(const char* line) {
    const char* colon = std::strstr(line, ": ");
    if (colon == nullptr) return {};
    std::string_view program(line, colon - line);
    // A space before the colon marks an ordinary sentence, not a program name.
    if (program.find(' ') != std::string_view::npos) return {};
    const size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program != "cdrecord" && program != "wodim") return {};
    std::string_view text(colon + 2);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text.find("Warning") != std::string_view::npos ||
        text.find("WARNING") != std::string_view::npos)
        return {};
    // These phrases count only at the start of the text, so a reason that mentions one further on
    // is kept.
    for (std::string_view skip : kNotAReason)
        if (text.substr(0, skip.size()) == skip) return {};
    return std::string(text);
}

std::string namingDevice(const std::string& reason, const char* device) {
    const bool refused = reason.find("not permitted") != std::string::npos ||
                         reason.find("Permission denied") != std::string::npos;
    // A path already in the text is left as the only device named, so the message cannot point to
    // two.
    if (!refused || reason.find("/dev/") != std::string::npos) return reason;
    return reason + " (device " + device + ")";
}
