// The command lines of the write, blank and copy steps, and the arithmetic of
// their progress hints: pure functions, so that the order of the arguments and
// the figures the client sees are fixed in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Config;
class Process;
struct DiscInfo;
struct Options;

// What a session write puts on the medium.
struct WriteSource {
    bool data = true;                 // a data session (its first track is a directory)
    bool onTheFly = false;            // the image comes from mkisofs on standard input
    int32_t imageBlocks = 0;          // its measured size, for "tsize="
    std::string imageFile;            // the writer's image file when not on the fly
    std::vector<std::string> tracks;  // an audio or image session's tracks, in order
};

// The options every cdrecord write shares, after "dev=": the cdrecordArgs
// words, "driveropts=burnproof", "-dummy" for a test write, "gracetime=N"
// unless the gracetime item is unset, "-multi" unless the disc is closed,
// "speed=N", "-v". withGracetime false leaves out the grace time (the copy
// step has none). Throws "gracetime does not exist" when the item is missing.
void addCdrecordWriteOptions(Process& process, const Config& config, const Options& options,
                             bool withGracetime);

// The session write after the shared options: "tsize=Ns" "-waiti" "-data" "-"
// on the fly, "-data" and the image file otherwise; for other sessions "-pad"
// (and "-dao" when asked) when the first track is a WAV file, else "-data",
// then every track.
void addSessionSource(Process& process, const Options& options, const WriteSource& source);

// The arguments of "cdrdao copy" after the program.
void addCdrdaoCopyArgs(Process& process, const Config& config, const Options& options,
                       int readerIndex, int writerIndex);

// The blanking types of cdrecord's blank= that a client may ask for.
enum class BlankMode { all, fast, session };

// cdrecord's name of the type: "all", "fast" or "session".
const char* blankModeName(BlankMode mode);

// The seconds a blank is expected to take (with a fifth added for safety),
// and the estimated percentage after `elapsed` seconds: at most 99.
int32_t blankExpectedSeconds(BlankMode mode, int32_t speed, int32_t totalBlocks);
double blankPercent(int64_t elapsed, int32_t expectedSeconds);

// The "capacity" hint in KB: the medium's total and free room, and what stays
// free after this write, less the lead-in and lead-out of a further session.
struct Capacity {
    int32_t totalKB, freeKB, afterKB;
};
Capacity capacityHint(const DiscInfo& discInfo);

// The progress in percent of `done` of `total` MB: 100 when total is 0.
int32_t percentOf(int32_t done, int32_t total);

// The tool's own account of a failure: the text of a line "cdrecord: TEXT" or
// "wodim: TEXT" (also under a path: "/usr/bin/wodim: TEXT") that is not a
// warning or a statistic; empty for every other line.
std::string failureReason(const char* line);

// A tool's failure text that says the kernel refused it the device
// ("Operation not permitted", "Permission denied") names the device it was
// given: " (device DEVICE)" is added unless the text names a /dev/ path
// already. Other texts unchanged.
std::string namingDevice(const std::string& reason, const char* device);
