// The ISO 9660 image of a data session: the mkisofs command line that every
// data write shares, and the reading of mkisofs's output lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

class Config;
class Process;
struct DiscInfo;
struct Options;

// What the mkisofs command line is made of; the caller gathers it for one
// connection's job and keeps it alive while addMkisofsArgs runs.
struct MkisofsRequest {
    const Config& config;
    int writerIndex;           // the writer's entries of imageFiles and writerDevices
    const Options& options;    // bootImage, hfs, joliet, rockRidge, volumeID, medium
    const DiscInfo& discInfo;  // the multi-session offsets, already read for a CD
    std::string dataDir;       // the session's first track: the directory of its files
    time_t jobStart;           // goes into the preparer text
    std::string userText;      // the connection's user, for the preparer text
};

// The emulation option of an El Torito boot image of the given size in bytes:
// none for the three floppy sizes, "-hard-disk-boot" above 10485759 bytes,
// "-no-emul-boot" otherwise.
const char* bootEmulation(int64_t imageBytes);

// Appends the mkisofs options after the program (and after "-print-size" when
// the caller put it first), in their fixed order: the mkisofsArgs words, the
// boot image, the file system flags, "-o" and the writer's image file unless
// images are made on the fly, the volume ID, the preparer text, "-C"/"-M" for
// a CD with earlier sessions, the defaultFilesDir when it exists, and ".".
// Texts of the client and the configuration go in as single arguments.
void addMkisofsArgs(Process& process, const MkisofsRequest& request);

// "Org: %s, User: %s, %s, %s %s": organization, user, the job's start as
// local "%4d%02d%02d %02d:%02d:%02d", the program name and version.
std::string preparerText(const char* organization, const std::string& userText, time_t jobStart);

// What one output line of mkisofs reports.
struct MkisofsLine {
    enum class Kind {
        other,
        extentsWritten,  // "N extents written": the image's size, N blocks
        blocksWritten,   // "N ...": N blocks written so far
        percentDone,     // "12.34% done, ...": the percentage in `percent`
    };
    Kind kind = Kind::other;
    int64_t blocks = 0;                    // N of the two block kinds
    double percent = 0;                    // percentDone
    std::optional<int32_t> totalExtents;   // "Total extents scheduled to be written = N"
};

MkisofsLine parseMkisofsLine(const char* line);
