/*
 * Keeps a session's size, file count and track count in a small key=value text file inside its
 * directory. Session loads them when it reopens a directory and writes them back in its
 * destructor, so between those two points the copy in memory is the current one. When the stored
 * numbers can't be relied on, the same counters can be derived again from the tracks on disk,
 * using the name parser that Session::nextTrack also walks by.
 */
#include "spool/session_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/exception.h"
#include "spool/tree.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string infoPath(const std::string& dir) {
    return dir + "/" + kSessionInfoFile;
}

// Reads key = value lines as the configuration file does; keys other than the
// three are ignored.
void readCounters(FILE* file, SessionCounters& counters) {
    // A counter whose key is absent keeps the caller's value, so the empty file of a new session
    // is valid input. A repeated key overwrites the earlier one, and a value without digits reads
    // as 0.
    char line[Config::kLineSize];
    char key[Config::kLineSize];
    char value[Config::kLineSize];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        Config::splitLine(line, key, value);
        if (std::strcmp(key, "sizeInKBytes") == 0)
            counters.sizeInKBytes = std::strtoll(value, nullptr, 10);
        else if (std::strcmp(key, "files") == 0)
            counters.files = static_cast<int32_t>(std::strtol(value, nullptr, 10));
        else if (std::strcmp(key, "tracks") == 0)
            counters.tracks = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    }
}

}  // namespace

bool hasSessionInfo(const std::string& dir) {
    struct stat status;
    return lstat(infoPath(dir).c_str(), &status) == 0;
}

int64_t readSessionSizeKB(const std::string& dir) {
    File file(std::fopen(infoPath(dir).c_str(), "re"));
    if (!file) throw Exception("internal error: can't read sessionInfo");
    SessionCounters counters;
    readCounters(file.get(), counters);
    return counters.sizeInKBytes;
}

SessionCounters readSessionInfo(const std::string& dir) {
    File file(std::fopen(infoPath(dir).c_str(), "re"));
    if (!file) throw Exception("internal error: Cannot read sessionInfo.");
    SessionCounters counters;
    readCounters(file.get(), counters);
    char text[160];
    // At their widest the numbers bring the text to 90 characters, so it fits.
    std::snprintf(text, sizeof text, "read previous session: files=%d, tracks=%d, size_KB=%lld",
                  counters.files, counters.tracks, static_cast<long long>(counters.sizeInKBytes));
    Log::log(3, text);
    return counters;
}

SessionCounters getSessionInfo(const std::string& dir) {
    Log::log(3, emptyString.append("dir = ")->append(std::string_view(dir)));
    struct stat status;
    // A missing directory yields fresh counters, but an existing one without a readable info file
    // throws.
    if (stat(dir.c_str(), &status) != 0) return {};
    return readSessionInfo(dir);
}

bool writeSessionInfo(const std::string& dir, const SessionCounters& counters) {
    File file(std::fopen(infoPath(dir).c_str(), "we"));
    if (!file) return false;
    std::fprintf(file.get(), "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                 static_cast<long long>(counters.sizeInKBytes), counters.files, counters.tracks);
    // Output is buffered, so a full disk may show only at the flush. On false, ~Session leaves the
    // open mark in place.
    return std::fflush(file.get()) == 0 && !std::ferror(file.get());
}

long trackNumber(const char* entry) {
    // "track012.wav" gives 12, while "track" and "trackx" give -1. The digit test is needed
    // because strtol would also take blanks or a sign.
    if (std::strncmp(entry, "track", 5) != 0) return -1;
    const char* digits = entry + 5;
    if (*digits < '0' || *digits > '9') return -1;
    return std::strtol(digits, nullptr, 10);
}

SessionCounters measureSessionDir(const std::string& dir) {
    SessionCounters counters;
    Descriptor session = openDirectory(dir.c_str());
    if (!session.valid()) return counters;
    auto charge = [&](const struct stat& file) { counters.sizeInKBytes += toKBytes(file.st_size); };
    std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
    while (entries) {
        struct dirent* entry = readdir(entries.get());
        if (entry == nullptr) break;
        const long number = trackNumber(entry->d_name);
        if (number < 0) continue;
        // Takes the highest number, not a count: with track001 and track003 the result is 3, so
        // the next new track becomes 4 and overwrites neither. Clamping comes before the cast,
        // which could otherwise turn a huge number negative.
        counters.tracks = static_cast<int32_t>(
            std::max<long>(counters.tracks, std::min<long>(number, INT32_MAX)));
        struct stat status;
        if (fstatat(session.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A plain track adds only its size, as putTrack leaves the file count alone. A linked
        // track matches neither branch: it is numbered, but its target is not charged.
        if (S_ISREG(status.st_mode)) {
            charge(status);
        } else if (S_ISDIR(status.st_mode)) {
            Descriptor track(openat(session.get(), entry->d_name,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!track.valid()) continue;
            forEachFileAt(track.get(), [&](const struct stat& file) {
                charge(file);
                counters.files++;
            });
        }
    }
    return counters;
}

bool makeParentDirs(const std::string& path) {
    struct stat status;
    // For "/a/b/info" this tries "/", "/a/" and "/a/b/"; the last component is never created.
    // Directories already made stay when a later one fails.
    for (size_t slash = path.find('/', 0); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash + 1);
        if (lstat(prefix.c_str(), &status) == 0) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0) return false;
    }
    return true;
}
