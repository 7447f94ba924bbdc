#include "client/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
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
// At 1 GiB a piece stays below the 2147483647 that bounds a putFile size.
constexpr uint64_t kTrackPiece = 1024ull * 1024 * 1024;  // larger tracks go in pieces

ClientError refused(const std::string& path, const std::string& why) {
    return ClientError(exitstatus::kRefused, "lyradesk: " + path + ": " + why);
}

std::string lowerExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "music.d/track" has no
    // extension, while "Song.WAV" gives "wav".
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool isIsoImage(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[5] = {};
    // ISO 9660 puts its first volume descriptor in sector 16 of 2048 bytes, with the identifier
    // after one type byte, at offset 32769. A file too short to reach it yields fewer than 5 bytes
    // and is no image.
    bool iso = pread(fd, magic, 5, 16 * 2048 + 1) == 5 && std::memcmp(magic, "CD001", 5) == 0;
    close(fd);
    return iso;
}

// The server refuses a name with the text "../" or a ".." component.
bool leavesItsRoot(const std::string& name) {
    // This also catches "a../b", where the dots merely end a longer component.
    if (name.find("../") != std::string::npos) return true;
    return name == ".." || name.ends_with("/..");
}

std::string fileLine(const UploadItem& item) {
    // Large enough for the longest case: 20 digits of size, 4 of mode, 20 characters of time,
    // three blanks and the terminating 0 make 48.
    char numbers[64];
    if (item.kind == UploadItem::Kind::kFile) {
        // The mask drops the file type bits, so mode 0100644 is sent as 644. Encoding the name
        // keeps it a single field even when it holds blanks.
        std::snprintf(numbers, sizeof numbers, " %llu %o %lld",
                      static_cast<unsigned long long>(item.size), item.mode & 07777,
                      static_cast<long long>(item.mtime));
        return "putFile " + encodeArgument(item.name) + numbers;
    }
    std::snprintf(numbers, sizeof numbers, " %o %lld", item.mode & 07777,
                  static_cast<long long>(item.mtime));
    return "mkdir " + encodeArgument(item.name) + numbers;
}

// walk and add call each other: walk lists one directory, add judges one entry and calls walk
// again for a subdirectory. Both write into the caller's plan, held by reference, so the plan must
// outlive the walk.
class TreeWalk {
  public:
    explicit TreeWalk(UploadPlan& plan) : plan_(plan) {}

    // Adds the entries below dir (name: its name in the session, "" for the
    // root); directories after their contents, so that the times they get
    // are not changed by what is stored in them later.
    void walk(const std::string& dir, const std::string& name) {
        // All names are read and the directory is closed before any entry is handled, so a deep
        // tree does not hold one open directory per level.
        std::vector<std::string> entries;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) throw refused(dir, std::strerror(errno));
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                entries.emplace_back(e->d_name);
        closedir(d);
        // readdir returns entries in no particular order; sorting gives the same plan for the same
        // tree.
        std::sort(entries.begin(), entries.end());
        for (const std::string& entry : entries)
            add(dir + "/" + entry, name.empty() ? entry : name + "/" + entry);
    }

  private:
    void add(const std::string& path, const std::string& name) {
        struct stat st;
        // lstat shows the link itself. For a link, the stat further down then overwrites st, so
        // the size, mode and time in the plan are those of the target. A broken link fails that
        // stat and is skipped.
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
        // Sockets, pipes and devices leave here, before the name checks, so a name that is not
        // sent anyway cannot stop the upload.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            plan_.skipped.push_back(path + " (not a file or directory)");
            return;
        }
        if (leavesItsRoot(name)) throw refused(path, "the server refuses names holding \"../\"");
        if (fileLine(item).size() > kMaxCommandLine)
            throw refused(path, "name too long for the protocol");
        // walk adds everything below the directory before the push_back at the end adds the
        // directory itself: "sub/a" comes before "sub".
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

// The type goes into the name field, from where sendTrack puts it on the first putTrack line. No
// size limit applies, because tracks are sent in pieces.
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

// The upload's commands on their way: each is sent while the replies of
// those before it are still coming back, at most a window of them
// unanswered. The first refusal stops the sending; the replies of what was
// already sent are still read, so that the connection stays in step.
class Pipeline {
  public:
    Pipeline(Connection& connection, Display& display, UploadProgress& progress, size_t window)
        : connection_(connection),
          display_(display),
          progress_(progress),
          window_(std::max<size_t>(window, 1)) {}

    // True while the server has refused nothing.
    bool accepting() const { return !refusal_; }

    // Sends line (and size bytes of the file fd when fd >= 0); stored is the
    // line shown when the server stores it ("" for none).
    void send(const std::string& line, int fd, uint64_t size, UploadProgress& progress,
              std::string stored) {
        while (waiting_.size() >= window_) readOne();
        if (!accepting()) return;
        // Due from here on: a file that changes while it is sent is still
        // sent whole (made up with zeros), and its reply comes.
        waiting_.push_back(std::move(stored));
        if (fd >= 0)
            connection_.sendLineAndData(line, fd, size, [&](uint64_t n) { progress.add(n); });
        else
            connection_.sendLine(line);
    }

    // Reads every reply still due; throws ClientError(kRefused) with the
    // first ERR line.
    void finish() {
        while (!waiting_.empty()) readOne();
        if (refusal_) throw ClientError(exitstatus::kRefused, *refusal_);
    }

  private:
    void readOne() {
        // The pause of the upload shows on its bar; the other lines as lines.
        FinalReply reply = connection_.readReply([&](const std::string& line) {
            if (!progress_.serverLine(line)) display_.line(line);
        });
        std::string stored = std::move(waiting_.front());
        waiting_.pop_front();
        if (!reply.ok) {
            if (!refusal_) refusal_ = reply.line();
        } else if (accepting() && !stored.empty() && !display_.drawn()) {
            display_.line(stored);
        }
    }

    Connection& connection_;
    Display& display_;
    UploadProgress& progress_;
    size_t window_;
    std::deque<std::string> waiting_;  // the "stored" line of each command unanswered
    std::optional<std::string> refusal_;
};

// An upload file, closed when it goes out of scope.
class SourceFile {
  public:
    explicit SourceFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw refused(path, std::strerror(errno));
    }
    ~SourceFile() { close(fd_); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

void sendItem(Pipeline& pipeline, const UploadItem& item, UploadProgress& progress) {
    switch (item.kind) {
        case UploadItem::Kind::kFile: {
            SourceFile file(item.path);
            pipeline.send(fileLine(item), file.fd(), item.size, progress, "stored " + item.name);
            break;
        }
        case UploadItem::Kind::kDirectory:
            pipeline.send(fileLine(item), -1, 0, progress, "");
            break;
        case UploadItem::Kind::kTrack: {
            SourceFile file(item.path);
            uint64_t left = item.size;
            bool first = true;
            do {
                const uint64_t piece = std::min(left, kTrackPiece);
                left -= piece;
                pipeline.send("putTrack " + (first ? item.name : std::string("continue")) + " " +
                                  std::to_string(piece),
                              file.fd(), piece, progress,
                              left == 0 ? "stored track " + item.path : "");
                first = false;
            } while (left > 0 && pipeline.accepting());
            break;
        }
    }
}

}  // namespace

bool UploadPlan::hasMp3() const {
    // The kind matters because a data disc may hold a file that is itself named "mp3".
    return std::any_of(items.begin(), items.end(), [](const UploadItem& i) {
        return i.kind == UploadItem::Kind::kTrack && i.name == "mp3";
    });
}

uint64_t UploadPlan::kilobytes() const {
    uint64_t kb = 0;
    for (const UploadItem& item : items) kb += (item.size + 1023) / 1024;
    return kb;
}

UploadPlan planUpload(const std::vector<std::string>& paths) {
    UploadPlan plan;
    if (paths.empty()) throw ClientError(exitstatus::kUsage, "lyradesk: nothing to burn");
    struct stat st;
    // stat follows a link, so a link to a directory works here though the walk leaves such links
    // out. A path that cannot be read falls through, and trackItem reports it.
    if (paths.size() == 1 && stat(paths[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        plan.disc = UploadPlan::Disc::kData;
        TreeWalk(plan).walk(paths[0], "");
        return plan;
    }
    // Extensions alone decide, and a single other one rules out an audio disc for the whole list.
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
        // Run before the image check, so a missing file is reported with its system error and not
        // as a wrong kind of file.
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

void sendUpload(Connection& connection, const UploadPlan& plan, Display& display, size_t window) {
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
    Pipeline pipeline(connection, display, progress, window);
    try {
        for (const UploadItem& item : plan.items) {
            if (!pipeline.accepting()) break;
            sendItem(pipeline, item, progress);
        }
    } catch (const ClientError& e) {
        // A local failure (a file that cannot be read, or changed) comes
        // after what was sent before it: those replies are read first, and a
        // refusal among them is what is reported.
        if (e.status() != exitstatus::kRefused) throw;
        pipeline.finish();
        throw;
    }
    pipeline.finish();
    display.endProgress();
}
