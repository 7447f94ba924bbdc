// The ISO 9660 image of a data session: the mkisofs command line that every
// data write shares, and the reading of mkisofs's output lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

class Config;
class JobContext;
class Process;
struct DiscInfo;
struct Options;

// The image step of a data session burn, for a CD: makes the writer's image
// file, or, when images are made on the fly and the image run cannot tell
// the size itself (see measureImageStream), only measures the image
// ("-print-size") so that cdrecord can be told its size. Fills imageBlocks
// (and imageKB) of the job's DiscInfo, forwards mkisofs's lines ("MKISOFS")
// and its progress ("percentDone", "KByte"), and shows the writer slot making
// an image. Throws "mkisofs timeout" after 120 s without output (mkisofs is
// stopped), "can't make CD-image" when mkisofs fails, and the errors of
// reading the multi-session offsets ("invalid session offset").
void run_mkisofs(JobContext& job, const std::string& dataDir);

// On the fly, the image run in place of the measuring run: image is a started
// mkisofs with the image on standard output and its lines on standard error.
// Waits until the output pipe holds the image's first 17 sectors and takes
// the image's size into imageBlocks from the primary volume descriptor at
// sector 16, leaving every byte in the pipe for cdrecord (tee(2) copies
// them; nothing of the image passes through the server). The lines that come
// meanwhile are forwarded as run_mkisofs forwards them. Throws as run_mkisofs
// does: "mkisofs timeout" when mkisofs prints and writes nothing for 120 s (its
// process group is ended), "can't make CD-image" when it ends before the
// descriptor is written. False when sector 16 holds no primary volume
// descriptor with a size; the caller then measures with run_mkisofs.
bool measureImageStream(JobContext& job, Process& image);

// The volume space size, in 2048-byte blocks, of an ISO 9660 primary volume
// descriptor (type 1, "CD001"): its both-endian 32-bit value at offset 80.
// None for another sector, or when the two byte orders disagree.
std::optional<int32_t> volumeSpaceBlocks(std::string_view sector);

// Adds the mkisofs options to process (mkisofs, or growisofs that passes
// them on) and starts it in dataDir, with the job's next copy file. For a CD
// whose multi-session offsets are not known yet it reads them first. With
// imageToStdout (the image goes into cdrecord's standard input, for a CD or a
// DVD+R alike) standard error carries the lines and standard output the
// image; otherwise both are the lines.
void buildMkisofsArgs(JobContext& job, Process& process, const std::string& dataDir,
                      bool imageToStdout);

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

// The longest volume ID and preparer text that ISO 9660 holds, in bytes (as
// mkisofs counts them; it refuses longer ones).
constexpr size_t kMaxVolumeIDBytes = 32;
constexpr size_t kMaxPreparerBytes = 128;

// Appends the mkisofs options after the program (and after "-print-size" when
// the caller put it first), in their fixed order: the mkisofsArgs words, the
// boot image, the file system flags, "-o" and the writer's image file unless
// images are made on the fly or growisofs writes a DVD+RW, the volume ID, the preparer text, "-C"/"-M" for
// a CD with earlier sessions, the defaultFilesDir when it exists, and ".".
// Texts of the client and the configuration go in as single arguments. The
// volume ID (by default the session's name) and the preparer text are cut to
// kMaxVolumeIDBytes and kMaxPreparerBytes, never inside a UTF-8 character.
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
    int64_t blocks = 0;                   // N of the two block kinds
    double percent = 0;                   // percentDone
    std::optional<int32_t> totalExtents;  // "Total extents scheduled to be written = N"
};

MkisofsLine parseMkisofsLine(const char* line);
