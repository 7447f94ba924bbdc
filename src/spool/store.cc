#include "spool/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "spool/session.h"
#include "spool/tree.h"
#include "spool/uploads.h"

namespace {

std::atomic<Store*> installed{nullptr};
Mutex installMutex;  // one install or start at a time
std::atomic<Store::WritingCheck> writingCheck{nullptr};

// How long the free-block figure of the last measurement is trusted.
constexpr int64_t kRemeasureBytes = 1024 * 1024;
constexpr std::chrono::seconds kRemeasureAge{1};
int64_t steadyNanoseconds(
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// A directory's modification time comes from a clock of coarse ticks: a
// listing read less than this after that time may have missed a change that
// kept it.
constexpr int64_t kUntrustedAge = 50'000'000;  // nanoseconds
int64_t nanosecondsOf(const struct timespec& t) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}
int64_t nanosecondsBetween(const struct timespec& from, const struct timespec& to) {
    return nanosecondsOf(to) - nanosecondsOf(from);
}
// How often a paused spool write looks at the writers again.
constexpr std::chrono::milliseconds kWritingPoll{100};

void logFormatted(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logFormatted(int level, const char* format, ...) {
    if (level > Log::level()) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log::log(level, text);
}

// The settings, checked for values the Store cannot work with.
std::shared_ptr<const Config> checkedSettings() {
    std::shared_ptr<const Config> config = Config::current();
    if (config->maxOpenSessions < 1) throw Exception("maxOpenSessions must be at least 1");
    if (config->maxOpenConnections < 1) throw Exception("maxOpenConnections must be at least 1");
    return config;
}

void appendReplaced(std::string& out, std::string_view text, size_t limit) {
    for (char c : text) {
        if (out.size() >= limit) return;
        out += c == '/' || c == '-' ? '_' : c;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Store* Store::current() {
    return installed.load();
}

bool Store::install(std::unique_ptr<Store> store) {
    MutexLock lock(installMutex);
    if (installed.load() != nullptr) {
        Log::log(1, "Store::install: the spool has a Store already");
        return false;
    }
    // The Store lives as long as the process: connection threads may still
    // use it while the process ends.
    installed.store(store.release());
    return true;
}

Store& Store::start() {
    MutexLock lock(installMutex);
    if (Store* store = installed.load()) return *store;
    auto store = std::make_unique<Store>();
    installed.store(store.get());
    return *store.release();
}

void Store::installWritingCheck(WritingCheck check) {
    writingCheck.store(check);
}

Store::Store() : Store(checkedSettings()) {}

Store::Store(const std::shared_ptr<const Config>& config)
    : spoolDir_(config->spoolDir.cString()),
      maxOpenSessions_(config->maxOpenSessions),
      sessionQueue_(std::make_unique<ServiceQueue>(config->maxOpenConnections)),
      sessions_(static_cast<size_t>(maxOpenSessions_), nullptr) {
    struct statfs fileSystem;
    if (statfs(spoolDir_.c_str(), &fileSystem) != 0 || fileSystem.f_bsize <= 0)
        throw Exception("spoolDir does not exist");
    blockSize_ = fileSystem.f_bsize;
    reservedBlocks_ = int64_t{config->reservedMBytes} * 1048576 / blockSize_;
    maxSizeInKBytes_ = int64_t{config->maxMBytesInSpoolDir} * 1024;
    sizeInKBytes_ = 0;
    if (!config->imageOnTheFly) prepareImageFiles(*config);
    if (maxSizeInKBytes_ < 1)
        throw Exception("maxMBytesInSpoolDir leaves no room for sessions beside the image files");
    countSessions();
    logFormatted(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld",
                 sessionsTotal_.load(), static_cast<long long>(sizeInKBytes_.load()),
                 static_cast<long long>(reservedBlocks_));
}

Store::~Store() = default;

void Store::prepareImageFiles(const Config& config) {
    const int writers = std::min(config.writerCount, Config::kMaxDevices);
    for (int i = 0; i < writers; i++) {
        const char* imageFile = config.imageFiles[i].cString();
        Descriptor file(::open(imageFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file.valid()) throw Exception("can't create imageFile");
        file.close();
        struct stat image, spool;
        if (stat(imageFile, &image) != 0) throw Exception("can't stat imageFile");
        if (stat(spoolDir_.c_str(), &spool) != 0) throw Exception("can't stat spoolDir");
        logFormatted(3, "imageFileDevice = %llu, spoolDirDevice = %llu",
                     static_cast<unsigned long long>(image.st_dev),
                     static_cast<unsigned long long>(spool.st_dev));
        imageOnSpoolDevice_[i] = image.st_dev == spool.st_dev;
        if (imageOnSpoolDevice_[i]) maxSizeInKBytes_ -= int64_t{config.maxMBytesPerSession} * 1024;
    }
}

void Store::countSessions() {
    Directory dir(opendir(spoolDir_.c_str()));
    if (!dir) throw Exception("spoolDir does not exist");
    sessionsTotal_ = 0;
    std::vector<std::string> temporary;
    while (struct dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = sessionDir(name);
        if (!hasSessionInfo(path)) continue;
        struct stat marker;
        if (lstat((path + "/" + kTemporaryMarker).c_str(), &marker) == 0) {
            temporary.push_back(std::move(path));
            continue;
        }
        sessionsTotal_++;
        sizeInKBytes_ += lstat((path + "/" + kOpenMarker).c_str(), &marker) == 0
                             ? measuredSizeKB(path)
                             : readSessionSizeKB(path);
    }
    dir.reset();
    // Left by a server that ended without closing its connections: another
    // client, numbered as that one was, must not find them.
    for (const std::string& path : temporary) {
        logFormatted(2, "removing the temporary session %s", path.c_str());
        ::removeTree(path);
    }
}

// The info file is written when a session closes: one that was open when the
// server ended tells less than the directory holds. The directory is measured
// and the info file written anew, so that the spool's counter, a later
// removal and a reopened session's numbering and limit all see the truth.
int64_t Store::measuredSizeKB(const std::string& path) {
    const SessionCounters stored = readSessionInfo(path);
    const SessionCounters found = measureSessionDir(path);
    SessionCounters counters{std::max(stored.files, found.files),
                             std::max(stored.tracks, found.tracks), found.sizeInKBytes};
    logFormatted(2, "%s was open: measured %lld KB", path.c_str(),
                 static_cast<long long>(counters.sizeInKBytes));
    if (writeSessionInfo(path, counters)) ::unlink((path + "/" + kOpenMarker).c_str());
    return counters.sizeInKBytes;
}

std::string Store::sessionDir(std::string_view name) const {
    return spoolDir_ + "/" + std::string(name);
}

std::string Store::makeSessionName(std::string_view user, std::string_view sessionName) {
    std::string name;
    appendReplaced(name, user, kMaxSessionName - 1);
    name += '-';
    appendReplaced(name, sessionName, kMaxSessionName);
    return name;
}

// --- Sessions ---------------------------------------------------------------

std::unique_ptr<Session> Store::createSession(int32_t connection, const AdmissionWait& wait,
                                              std::string_view user, std::string_view sessionName,
                                              bool isNew) {
    const std::string name = makeSessionName(user, sessionName);
    sessionQueue_->enqueue(connection);
    try {
        return waitForSession(connection, wait, name, isNew);
    } catch (...) {
        sessionQueue_->leave(connection);
        throw;
    }
}

std::unique_ptr<Session> Store::waitForSession(int32_t connection, const AdmissionWait& wait,
                                               const std::string& name, bool isNew) {
    if (wait(*sessionQueue_, maxOpenSessions_ - 1) != 0)
        throw Exception("Waiting for session cancelled.");
    MutexLock lock(mutex_);
    return createSession3(connection, name, isNew);
}

std::unique_ptr<Session> Store::createSession3(int32_t connection, const std::string& name,
                                               bool isNew) {
    if (isActive(name)) throw Exception("The session ID is already active.");
    const std::string path = sessionDir(name);
    bool reopened = false;
    if (hasSessionInfo(path)) {
        if (isNew) {
            removeLocked(name);
        } else {
            reopened = true;
            if (time(nullptr) > 0) utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        }
    } else {
        struct stat status;
        if (lstat(path.c_str(), &status) == 0) throw Exception("Cannot get session directory.");
    }
    // The slot is found before the Session exists: a Session destroyed here
    // would unregister under the mutex this thread holds.
    auto slot = std::find(sessions_.begin(), sessions_.end(), nullptr);
    if (slot == sessions_.end()) throw Exception("internal error in Store::createSession3");
    const int64_t timeBefore = candidatesRead_ && !reopened ? spoolTime() : -1;
    auto session = std::make_unique<Session>(*this, connection, name, path);
    if (!reopened) changedSpool(timeBefore);
    if (!reopened) {
        sessionsTotal_++;
        spoolChanges_++;
    }
    *slot = session.get();
    openSessions_++;
    return session;
}

bool Store::isActive(std::string_view name) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const Session* s) { return s != nullptr && s->name() == name; });
}

void Store::unregister(const Session& session) {
    {
        // Under the mutex, so that a slot scan of another thread never sees
        // the slot half freed.
        MutexLock lock(mutex_);
        auto slot = std::find(sessions_.begin(), sessions_.end(), &session);
        if (slot != sessions_.end()) {
            *slot = nullptr;
            openSessions_--;
            // Its time changed while it was open: placed anew before the next removal.
            if (candidatesRead_) closedSinceRead_.push_back(session.name());
        } else {
            Log::log(3, "internal error in Store::unregister");
        }
    }
    if (session.owner() != 0) sessionQueue_->leave(session.owner());
}

void Store::remove(std::string_view name) {
    MutexLock lock(mutex_);
    if (isActive(name)) throw Exception("Cannot remove an active session.");
    removeLocked(name);
}

void Store::removeLocked(std::string_view name) {
    const int64_t timeBefore = candidatesRead_ ? spoolTime() : -1;
    const std::string path = sessionDir(name);
    if (hasSessionInfo(path)) {
        const int64_t size = readSessionSizeKB(path);
        sessionsTotal_--;
        int64_t kb = sizeInKBytes_.load();
        while (!sizeInKBytes_.compare_exchange_weak(kb, std::max<int64_t>(0, kb - size))) {
        }
    }
    StringPtr line(emptyString.append("remove(")->append(std::string_view(path))->append(")"));
    Log::log(3, line->cString());
    removeTree(path);
    spoolChanges_++;
    dropCandidate(std::string(name));
    changedSpool(timeBefore);
    Log::log(3, line->cString());
    measured_ = false;
    fastLimit_ = 0;
}

void Store::removeTree(const std::string& path) const {
    ::removeTree(path, [this] { waitWhileWriting(); });
}

void Store::removeOldestSession() {
    bool fresh = false;
    if (!candidatesRead_ || spoolTime() != candidatesSpoolTime_) {
        readCandidates();
        fresh = true;
    }
    placeClosedSessions();
    for (;;) {
        auto oldest = candidates_.begin();
        while (oldest != candidates_.end() && isActive(oldest->second)) ++oldest;
        if (oldest == candidates_.end()) {
            if (fresh) throw Exception("out of disk space");
            readCandidates();
            fresh = true;
            continue;
        }
        const std::string name = oldest->second;
        const std::string path = sessionDir(name);
        struct stat status;
        if (!hasSessionInfo(path) || lstat(path.c_str(), &status) != 0) {
            dropCandidate(name);
            continue;
        }
        const int64_t time = nanosecondsOf(status.st_mtim);
        if (time != oldest->first) {
            placeCandidate(name, time);
            continue;
        }
        removeLocked(name);
        return;
    }
}

void Store::readCandidates() {
    candidates_.clear();
    candidateTimes_.clear();
    closedSinceRead_.clear();
    candidatesRead_ = false;
    // The time is taken before the entries are read, so that a change while
    // they are read shows as a new time. A change by someone else within the
    // same tick of the file system's clock keeps the time and is found at a
    // later reading: until then that session is not removed, and when no
    // other one can be, the spool is read again.
    const int64_t time = spoolTime();
    Directory dir(opendir(spoolDir_.c_str()));
    if (!dir) throw Exception("can't open spoolDir");
    while (struct dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = sessionDir(name);
        struct stat status;
        if (!hasSessionInfo(path) || lstat(path.c_str(), &status) != 0) continue;
        placeCandidate(std::string(name), nanosecondsOf(status.st_mtim));
    }
    candidatesRead_ = true;
    candidatesSpoolTime_ = time;
}

void Store::placeClosedSessions() {
    for (const std::string& name : closedSinceRead_) {
        const std::string path = sessionDir(name);
        struct stat status;
        if (hasSessionInfo(path) && lstat(path.c_str(), &status) == 0)
            placeCandidate(name, nanosecondsOf(status.st_mtim));
        else
            dropCandidate(name);
    }
    closedSinceRead_.clear();
}

void Store::placeCandidate(const std::string& name, int64_t time) {
    auto [known, added] = candidateTimes_.try_emplace(name, time);
    if (!added) {
        candidates_.erase({known->second, name});
        known->second = time;
    }
    candidates_.insert({time, name});
}

void Store::dropCandidate(const std::string& name) {
    auto known = candidateTimes_.find(name);
    if (known == candidateTimes_.end()) return;
    candidates_.erase({known->second, name});
    candidateTimes_.erase(known);
}

void Store::changedSpool(int64_t timeBefore) {
    if (!candidatesRead_) return;
    if (timeBefore == candidatesSpoolTime_)
        candidatesSpoolTime_ = spoolTime();
    else
        candidatesRead_ = false;
}

int64_t Store::spoolTime() const {
    struct stat spool;
    if (stat(spoolDir_.c_str(), &spool) != 0) return -1;
    return nanosecondsOf(spool.st_mtim);
}

// --- Space ------------------------------------------------------------------

void Store::write(const char* buffer, int64_t length, int fd, const PauseNotice& notice) {
    charge(length, notice);
    writeCharged(buffer, length, fd);
}

// The bytes themselves go out without the mutex, so that connections write to
// their files side by side; what the mutex guards (the accounting, the
// measurement, the spool's contents) was settled by charge(), which also
// counted these bytes as written already.
void Store::writeCharged(const char* buffer, int64_t length, int fd) {
    while (length > 0) {
        const ssize_t n = ::write(fd, buffer, static_cast<size_t>(length));
        if (n > 0) {
            buffer += n;
            length -= n;
            continue;
        }
        writeFailed(n == 0 ? 0 : errno);
    }
}

bool Store::moveCharged(int pipe, int64_t length, int fd) {
    bool moved = false;
    while (length > 0) {
        const ssize_t n =
            ::splice(pipe, nullptr, fd, nullptr, static_cast<size_t>(length), SPLICE_F_MOVE);
        if (n > 0) {
            moved = true;
            length -= n;
            continue;
        }
        const int error = n == 0 ? 0 : errno;
        if (!moved && error == EINVAL) return false;
        writeFailed(error);
    }
    return true;
}

void Store::writeFailed(int error) {
    switch (error) {
        case EINTR:
            return;
        case EBADF:
            throw Exception("bad file descriptor");
        case EFBIG:
            throw Exception("file to big");
        case EIO:
            throw Exception("hardware error");
        case ENOSPC:
            makeRoomAfterFullDisk();
            return;
        default:
            throw Exception("unknown error");
    }
}

void Store::charge(int64_t length, const PauseNotice& notice) {
    // The writers are asked before the mutex is taken, so that the other
    // uploads do not wait for the question (the settings, the writer slots);
    // a pause still holds the mutex, so that no spool write passes it.
    const bool pause = mediumBeingWritten();
    Uploads& uploads = Uploads::instance();
    if (!pause && length > 0 && chargeWithoutLock(length)) {
        uploads.stored(length);
        return;
    }
    // Each paused upload hears of it before it waits for the mutex, which the
    // first paused write holds until the writing ends; and of the end only
    // once the mutex is released, so that telling a slow client holds no
    // other upload.
    if (pause && notice) notice(true);
    {
        std::optional<Uploads::Pause> paused;
        // Paused from here: behind another upload's pause on the mutex, or in
        // its own.
        if (pause) paused.emplace();
        MutexLock lock(mutex_);
        if (pause) waitWhileWriting();
        paused.reset();
        uploads.stored(length);
        if (length > 0) sizeInKBytes_ += toKBytes(length);
        freeSpace();
        if (length > 0) bytesSinceMeasured_ += length;
        allowChargesWithoutLock();
    }
    if (pause && notice) notice(false);
}

// A charge that finds room within the limit and an estimate above the
// reserve is made with two atomic steps instead of under the mutex: the KB
// only while they stay within the limit, the bytes only while the estimate
// of the last measurement stays above the reserve. The KB go first, so that
// taking them back never undoes a measurement's new count of the bytes.
// Everything else (a removal, an estimate near the reserve, no measurement
// yet, a pause) takes the mutex as before.
bool Store::chargeWithoutLock(int64_t length) {
    const int64_t kb = toKBytes(length);
    int64_t size = sizeInKBytes_.load();
    do {
        if (size + kb > maxSizeInKBytes_) return false;
    } while (!sizeInKBytes_.compare_exchange_weak(size, size + kb));
    int64_t since = bytesSinceMeasured_.load();
    do {
        if (since >= fastLimit_.load()) {
            sizeInKBytes_ -= kb;
            return false;
        }
    } while (!bytesSinceMeasured_.compare_exchange_weak(since, since + length));
    if (since + length >= kRemeasureBytes || steadyNanoseconds() >= measureDue_.load())
        measureAside();
    return true;
}

// A measurement that has come due is made by one thread, while the others go
// on charging against the last one; the fresh figures may remove sessions, as
// a charge under the mutex would.
void Store::measureAside() {
    if (measuring_.exchange(true)) return;
    struct Done {
        std::atomic<bool>& measuring;
        ~Done() { measuring = false; }
    } done{measuring_};
    MutexLock lock(mutex_);
    freeSpace();
    allowChargesWithoutLock();
}

void Store::allowChargesWithoutLock() {
    // Below this count of bytes since the measurement the estimate stays
    // above the reserve.
    const int64_t room = measuredFreeBlocks_ - reservedBlocks_ - measuredImageReserve_;
    const int64_t aboveReserve = room <= 0 ? 0 : (room - 1) * blockSize_ + 1;
    fastLimit_ = measured_ ? aboveReserve : 0;
}

void Store::makeRoomAfterFullDisk() {
    // The file system is full although the figures said otherwise (other
    // users, inodes): each retry frees at least one session, or fails with
    // "out of disk space".
    MutexLock lock(mutex_);
    waitWhileWriting();
    measured_ = false;
    fastLimit_ = 0;
    if (freeSpace() == 0) removeOldestSession();
    allowChargesWithoutLock();
}

int Store::freeSpace() {
    int removed = 0;
    for (;;) {
        bool fresh = false;
        if (!measured_ || bytesSinceMeasured_ >= kRemeasureBytes ||
            std::chrono::steady_clock::now() - measuredAt_ >= kRemeasureAge) {
            measureSpace();
            fresh = true;
        }
        int64_t free = measuredFreeBlocks_ - blocks(bytesSinceMeasured_);
        const int64_t reserve = reservedBlocks_ + measuredImageReserve_;
        if (free <= reserve && !fresh) {
            // An estimate is never reason enough to remove a session.
            measureSpace();
            free = measuredFreeBlocks_;
        }
        if (free > reserve && sizeInKBytes_ <= maxSizeInKBytes_) return removed;
        logFormatted(4, "freeSpace: free = %lld, reserved = %lld", static_cast<long long>(free),
                     static_cast<long long>(reserve));
        if (sizeInKBytes_ > maxSizeInKBytes_)
            logFormatted(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld",
                         static_cast<long long>(sizeInKBytes_.load()),
                         static_cast<long long>(maxSizeInKBytes_));
        removeOldestSession();
        removed++;
    }
}

void Store::measureSpace() {
    struct statfs fileSystem;
    if (statfs(spoolDir_.c_str(), &fileSystem) != 0) throw Exception("can't stat spoolDir");
    measuredFreeBlocks_ = static_cast<int64_t>(fileSystem.f_bavail);
    measuredImageReserve_ = imageReserveBlocks();
    bytesSinceMeasured_ = 0;
    measuredAt_ = std::chrono::steady_clock::now();
    measureDue_ = steadyNanoseconds(measuredAt_ + kRemeasureAge);
    measured_ = true;
    allowChargesWithoutLock();
}

int64_t Store::imageReserveBlocks() const {
    std::shared_ptr<const Config> config = Config::current();
    if (config->imageOnTheFly) return 0;
    const int64_t perImage = blocks(int64_t{config->maxMBytesPerSession} * 1048576);
    int64_t reserve = 0;
    const int writers = std::min(config->writerCount, Config::kMaxDevices);
    for (int i = 0; i < writers; i++) {
        if (!imageOnSpoolDevice_[i]) continue;
        reserve += perImage;
        struct stat image;
        if (stat(config->imageFiles[i].cString(), &image) == 0) reserve -= blocks(image.st_size);
    }
    return reserve;
}

int64_t Store::blocks(int64_t bytes) const {
    return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

bool Store::mediumBeingWritten() {
    const WritingCheck writing = writingCheck.load();
    return writing != nullptr && writing();
}

void Store::waitWhileWriting() const {
    while (mediumBeingWritten()) std::this_thread::sleep_for(kWritingPoll);
}

// --- Listings ---------------------------------------------------------------

std::vector<String> Store::listSessions(std::string_view user, int max) const {
    const std::string prefix = makeSessionName(user, "");
    // The time is taken before the names are read: a change while they are
    // read shows as a new time at the next listing.
    struct stat spool;
    if (stat(spoolDir_.c_str(), &spool) != 0) throw Exception("can't open spoolDir");
    const uint64_t changes = spoolChanges_.load();
    MutexLock lock(listingMutex_);
    if (!listingTrusted_ || changes != listingChanges_ ||
        spool.st_mtim.tv_sec != listingTime_.tv_sec ||
        spool.st_mtim.tv_nsec != listingTime_.tv_nsec) {
        struct timespec readAt {};
        clock_gettime(CLOCK_REALTIME, &readAt);
        Directory dir(opendir(spoolDir_.c_str()));
        if (!dir) throw Exception("can't open spoolDir");
        listing_.clear();
        while (struct dirent* entry = readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") listing_.emplace_back(name);
        }
        std::sort(listing_.begin(), listing_.end());
        listingTime_ = spool.st_mtim;
        listingChanges_ = changes;
        listingTrusted_ = nanosecondsBetween(spool.st_mtim, readAt) > kUntrustedAge;
    }
    std::vector<String> names;
    for (auto name = std::lower_bound(listing_.begin(), listing_.end(), prefix);
         name != listing_.end() && name->starts_with(prefix) && static_cast<int>(names.size()) < max;
         ++name)
        names.emplace_back(std::string_view(*name).substr(prefix.size()));
    return names;
}

SessionCounters Store::getSessionInfo(std::string_view user, std::string_view sessionName) const {
    return ::getSessionInfo(sessionDir(makeSessionName(user, sessionName)));
}
