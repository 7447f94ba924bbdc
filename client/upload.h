// What goes into a session and how it is sent: a directory tree as the files
// and directories of a data track (modes and times kept), an ISO image as an
// image track, WAV and MP3 files as audio tracks in the order given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class Connection;
class Display;

struct UploadItem {
    enum class Kind { kFile, kDirectory, kTrack };
    Kind kind;
    std::string path;  // the local file or directory
    std::string name;  // the name in the session; for a track its type (wav, mp3, iso)
    uint64_t size = 0;
    mode_t mode = 0;
    time_t mtime = 0;
};

struct UploadPlan {
    enum class Disc { kData, kImage, kAudio };
    Disc disc = Disc::kData;
    std::vector<UploadItem> items;  // in the order they are sent
    uint64_t totalBytes = 0;
    std::vector<std::string> skipped;  // local paths left out, with the reason
    bool hasMp3() const;
    // The KB the server counts for the items (each file rounded up to whole KB).
    uint64_t kilobytes() const;
};

// The plan for the paths of a burn: one directory, one ISO image, or WAV and
// MP3 files. Every name is checked before anything is sent; throws
// ClientError (kUsage for a wrong mix of paths, kRefused for a name or size
// the protocol cannot carry).
UploadPlan planUpload(const std::vector<std::string>& paths);

// How many upload commands may be unanswered at once: enough to hide the
// round trips of a slow link (256 small files cover 20 ms of round trip at
// loopback pace; 32 covered barely 2 ms), few enough that a refusal stops the
// stream soon.
constexpr size_t kUploadWindow = 256;

// Sends the plan into the connection's open session, showing progress. The
// commands follow each other without waiting for their replies, at most
// window of them unanswered. Throws ClientError with the server's first ERR
// line when it refuses an item (after reading the replies of what was already
// sent); the items sent behind the refused one within the window are left to
// the server's own judgement.
void sendUpload(Connection& connection, const UploadPlan& plan, Display& display,
                size_t window = kUploadWindow);

// The longest command line the server reads, without its line feed.
constexpr size_t kMaxCommandLine = 1022;
