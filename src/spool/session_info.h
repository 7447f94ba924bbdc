// The session directory's info file, "Lyrserver.info", and the small
// functions on a session directory that need no Session object.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kSessionInfoFile[] = "Lyrserver.info";
// Present in a temporary session's directory (one opened without a name or by
// an anonymous client): such a session is gone when its connection ends, and
// a start of the Store removes what a crash left of it.
inline constexpr char kTemporaryMarker[] = "Lyrserver.temporary";

// The three counters a session keeps between connections.
struct SessionCounters {
    int32_t files = 0;         // files stored with putFile
    int32_t tracks = 0;        // tracks created; the highest track number used
    int64_t sizeInKBytes = 0;  // data stored, in units of 1024 bytes
};

// 0 for n <= 0, else n / 1024 rounded up: 1 and 1024 bytes are 1 KB, 1025 are 2.
constexpr int64_t toKBytes(int64_t n) {
    return n <= 0 ? 0 : (n - 1) / 1024 + 1;
}

// True when the directory holds an info file.
bool hasSessionInfo(const std::string& dir);
// The info file's sizeInKBytes; throws "internal error: can't read sessionInfo"
// when it cannot be opened.
int64_t readSessionSizeKB(const std::string& dir);
// All three counters (a key that is missing reads as 0), then the log line
// "read previous session: ..." at level 3. Throws "internal error: Cannot read
// sessionInfo." when the file cannot be opened.
SessionCounters readSessionInfo(const std::string& dir);
// Logs "dir = " and the path at level 3; zeros when the directory does not
// exist, otherwise readSessionInfo.
SessionCounters getSessionInfo(const std::string& dir);
// Writes the three lines "sizeInKBytes=", "files=", "tracks="; false when the
// file cannot be written.
bool writeSessionInfo(const std::string& dir, const SessionCounters& counters);

// Present while a Session has the directory open: an info file beside it is
// out of date, and a start of the Store measures the directory instead.
inline constexpr char kOpenMarker[] = "Lyrserver.open";

// The track number of a directory entry "track<digits>...", or -1.
long trackNumber(const char* entry);

// The counters as the directory's contents give them, for an info file that
// a crash left behind: the KB of every regular file (each rounded up on its
// own, as the uploads are charged), the files in the directory tracks, and
// the highest track number. Links are not followed and not counted.
SessionCounters measureSessionDir(const std::string& dir);

// Creates every missing directory on path up to its last "/" with permission
// bits 0700; the part after the last "/" is not created. False at the first
// creation that fails.
bool makeParentDirs(const std::string& path);
