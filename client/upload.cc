#include "client/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "client/display.h"
#include "client/exit_status.h"
#include "client/reply_reader.h"
#include "common/job_texts.h"
#include "common/wire_text.h"

namespace {

constexpr uint64_t kMaxFileSize = 2147483647;            // a putFile size is a 32-bit number
constexpr uint64_t kTrackPiece = 1024ull * 1024 * 1024;  // larger tracks go in pieces

ClientError refused(const std::string& path, const std::string& why) {
    return ClientError(exitstatus::kRefused, "lyradesk: " + path + ": " + why);
}

std::string lowerExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool isIsoImage(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[5] = {};
    bool iso = pread(fd, magic, 5, 16 * 2048 + 1) == 5 && std::memcmp(magic, "CD001", 5) == 0;
    close(fd);
    return iso;
}

// The server refuses a name with the text "../" or a ".." component.
bool leavesItsRoot(const std::string& name) {
    if (name.find("../") != std::string::npos) return true;
    return name == ".." || name.ends_with("/..");
}

std::string fileLine(const UploadItem& item) {
    char numbers[64];
    if (item.kind == UploadItem::Kind::kFile) {
        std::snprintf(numbers, sizeof numbers, " %llu %o %lld",
                      static_cast<unsigned long long>(item.size), item.mode & 07777,
                      static_cast<long long>(item.mtime));
        return "putFile " + encodeArgument(item.name) + numbers;
    }
    std::snprintf(numbers, sizeof numbers, " %o %lld", item.mode & 07777,
                  static_cast<long long>(item.mtime));
    return "mkdir " + encodeArgument(item.name) + numbers;
}

class TreeWalk {
  public:
    explicit TreeWalk(UploadPlan& plan) : plan_(plan) {}

    // Adds the entries below dir (name: its name in the session, "" for the
    // root); directories after their contents, so that the times they get
    // are not changed by what is stored in them later.
    void walk(const std::string& dir, const std::string& name) {
        std::vector<std::string> entries;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) throw refused(dir, std::strerror(errno));
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                entries.emplace_back(e->d_name);
        closedir(d);
        std::sort(entries.begin(), entries.end());
        for (const std::string& entry : entries)
            add(dir + "/" + entry, name.empty() ? entry : name + "/" + entry);
    }

  private:
    void add(const std::string& path, const std::string& name) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) throw refused(path, std::strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            // A link to a file brings the file's data; links to directories
            // are left out (they may form loops).
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                plan_.skipped.push_back(path + " (a symbolic link, not to a file)");
                return;
            }
        }
        UploadItem item{
            S_ISDIR(st.st_mode) ? UploadItem::Kind::kDirectory : UploadItem::Kind::kFile,
            path,
            name,
            0,
            st.st_mode,
            st.st_mtime};
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            plan_.skipped.push_back(path + " (not a file or directory)");
            return;
        }
        if (leavesItsRoot(name)) throw refused(path, "the server refuses names holding \"../\"");
        if (fileLine(item).size() > kMaxCommandLine)
            throw refused(path, "name too long for the protocol");
        if (item.kind == UploadItem::Kind::kDirectory) {
            walk(path, name);
        } else {
            if (static_cast<uint64_t>(st.st_size) > kMaxFileSize)
                throw refused(path, "larger than the 2 GB a file of a data disc may have here");
            item.size = static_cast<uint64_t>(st.st_size);
            plan_.totalBytes += item.size;
        }
        plan_.items.push_back(item);
    }

    UploadPlan& plan_;
};

UploadItem trackItem(const std::string& path, const std::string& type) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw refused(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw refused(path, "not a file");
    return {UploadItem::Kind::kTrack,          path,       type,
            static_cast<uint64_t>(st.st_size), st.st_mode, st.st_mtime};
}

// The upload bar: bytes sent of the total with the rate and the time left,
// or, while the server has paused the upload for a writer writing a disc,
// that pause instead of a rate that would only fall. The time of a pause
// does not count into the rate.
class UploadProgress {
  public:
    UploadProgress(Display& display, uint64_t total) : display_(display), total_(total) {}
    void add(uint64_t n) {
        done_ += n;
        display_.progress("upload", fraction(), detail(), 10);
    }
    // A line of the server's during the upload: true when it was the pause
    // hint or its end, which the bar shows.
    bool serverLine(const std::string& line) {
        const std::string pausedPrefix = std::string("HINT ") + kHintUploadPaused + " ";
        if (line.starts_with(pausedPrefix)) {
            const std::vector<std::string_view> w =
                words(std::string_view(line).substr(pausedPrefix.size()));
            const std::optional<long long> writer =
                w.empty() ? std::nullopt : wholeNumber(w[0], 1, 999);
            if (!writer) return false;
            paused_ = "paused: writer " + std::to_string(*writer) + " is writing a disc";
            pausedAt_ = std::chrono::steady_clock::now();
            if (display_.drawn()) {
                display_.progress("upload", fraction(), paused_, 10);
                display_.redraw();
            } else {
                display_.line(paused_);
            }
            return true;
        }
        if (line == std::string("HINT ") + kHintUploadResumed) {
            if (!paused_.empty()) start_ += std::chrono::steady_clock::now() - pausedAt_;
            paused_.clear();
            if (!display_.drawn()) display_.line("upload resumed");
            display_.progress("upload", fraction(), detail(), 10);
            return true;
        }
        return false;
    }

  private:
    double fraction() const { return total_ > 0 ? static_cast<double>(done_) / total_ : 1; }
    std::string detail() const {
        if (!paused_.empty()) return paused_;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? done_ / seconds : 0;
        std::string text = humanBytes(static_cast<double>(done_)) + " of " +
                           humanBytes(static_cast<double>(total_));
        if (rate > 0 && seconds >= 0.5) {
            text += ", " + humanBytes(rate) + "/s, " +
                    humanSeconds(static_cast<double>(total_ - done_) / rate) + " left";
        }
        return text;
    }

    Display& display_;
    uint64_t total_;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::string paused_;  // the pause's text while the server has paused the upload
    std::chrono::steady_clock::time_point pausedAt_;
};

// Reads the final reply of an upload line; an ERR ends the upload.
void expectStored(Connection& connection, Display& display, UploadProgress& progress) {
    FinalReply reply = connection.readReply([&](const std::string& line) {
        if (!progress.serverLine(line)) display.line(line);
    });
    if (!reply.ok) throw ClientError(exitstatus::kRefused, reply.line());
}

void sendFile(Connection& connection, const UploadItem& item, UploadProgress& progress) {
    int fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw refused(item.path, std::strerror(errno));
    connection.sendLine(fileLine(item));
    try {
        connection.sendData(fd, item.size, [&](uint64_t n) { progress.add(n); });
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

void sendTrack(Connection& connection, const UploadItem& item, UploadProgress& progress,
               Display& display) {
    int fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw refused(item.path, std::strerror(errno));
    uint64_t left = item.size;
    bool first = true;
    try {
        do {
            uint64_t piece = std::min(left, kTrackPiece);
            connection.sendLine("putTrack " + (first ? item.name : std::string("continue")) + " " +
                                std::to_string(piece));
            connection.sendData(fd, piece, [&](uint64_t n) { progress.add(n); });
            expectStored(connection, display, progress);
            left -= piece;
            first = false;
        } while (left > 0);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

}  // namespace

bool UploadPlan::hasMp3() const {
    return std::any_of(items.begin(), items.end(), [](const UploadItem& i) {
        return i.kind == UploadItem::Kind::kTrack && i.name == "mp3";
    });
}

UploadPlan planUpload(const std::vector<std::string>& paths) {
    UploadPlan plan;
    if (paths.empty()) throw ClientError(exitstatus::kUsage, "lyradesk: nothing to burn");
    struct stat st;
    if (paths.size() == 1 && stat(paths[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        plan.disc = UploadPlan::Disc::kData;
        TreeWalk(plan).walk(paths[0], "");
        return plan;
    }
    bool audio = true;
    for (const std::string& path : paths) {
        std::string ext = lowerExtension(path);
        if (ext != "wav" && ext != "mp3") audio = false;
    }
    if (audio) {
        plan.disc = UploadPlan::Disc::kAudio;
        for (const std::string& path : paths) {
            plan.items.push_back(trackItem(path, lowerExtension(path)));
            plan.totalBytes += plan.items.back().size;
        }
        return plan;
    }
    if (paths.size() == 1) {
        plan.items.push_back(trackItem(paths[0], "iso"));
        if (!isIsoImage(paths[0]))
            throw ClientError(exitstatus::kUsage,
                              "lyradesk: " + paths[0] +
                                  ": neither a directory, an ISO image nor a WAV or MP3 file");
        plan.disc = UploadPlan::Disc::kImage;
        plan.totalBytes = plan.items.back().size;
        return plan;
    }
    throw ClientError(exitstatus::kUsage,
                      "lyradesk: burn takes one directory, one ISO image, or WAV and MP3 files");
}

void sendUpload(Connection& connection, const UploadPlan& plan, Display& display) {
    for (const std::string& skipped : plan.skipped) display.line("left out: " + skipped);
    UploadProgress progress(display, plan.totalBytes);
    progress.add(0);
    // The pause hint comes while the data are still being sent.
    connection.watchWhileSending(
        [&](const std::string& line) { return progress.serverLine(line); });
    struct StopWatching {
        Connection& connection;
        ~StopWatching() { connection.watchWhileSending({}); }
    } stopWatching{connection};
    for (const UploadItem& item : plan.items) {
        switch (item.kind) {
            case UploadItem::Kind::kFile:
                sendFile(connection, item, progress);
                expectStored(connection, display, progress);
                if (!display.drawn()) display.line("stored " + item.name);
                break;
            case UploadItem::Kind::kDirectory:
                connection.sendLine(fileLine(item));
                expectStored(connection, display, progress);
                break;
            case UploadItem::Kind::kTrack:
                sendTrack(connection, item, progress, display);
                if (!display.drawn()) display.line("stored track " + item.path);
                break;
        }
    }
    display.endProgress();
}
