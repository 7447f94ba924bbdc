// The spool directory as a whole: admission to sessions, the table of open
// sessions, and the space accounting of every byte uploaded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "foundation/mutex.h"
#include "foundation/service_queue.h"
#include "foundation/string.h"
#include "spool/session_info.h"

class Session;

// One Store serves every connection thread. Two locks, never held together:
// `mutex_` guards the session slots, the counters and every change to the
// spool's contents (session creation and removal, every write); the session
// queue's own mutex guards the queue. The mutex stays held while spool
// writing pauses for a writer that is writing a medium (waitWhileWriting).
// A write charges its bytes and frees room for them under the mutex, then
// writes them without it; a charge that needs neither a measurement of the
// file system nor a removal (the last measurement leaves room, the limit is
// not reached) is made with atomic steps alone, so that uploads side by side
// do not queue for the mutex at every piece.
// listSessions and the status getters take no lock of these two; listSessions
// takes a third, its listing's own (never held with another), while it reads
// or renews its copy of the spool's names.
//
// Settings read at construction: spoolDir, maxOpenSessions,
// maxOpenConnections, reservedMBytes, maxMBytesInSpoolDir,
// maxMBytesPerSession, imageOnTheFly, imageFiles, writerCount. Read again at
// each use: imageOnTheFly, maxMBytesPerSession, imageFiles and writerCount
// (the image reserve and the write pause).
class Store {
  public:
    static constexpr int kMaxSessionName = 64;  // characters of a session directory's name

    // Reads the settings, measures the spool's file system, creates or
    // empties the writers' image files (imageOnTheFly off) and counts the
    // sessions in the spool. Throws "maxOpenSessions must be at least 1",
    // "maxOpenConnections must be at least 1", "maxMBytesInSpoolDir leaves no
    // room for sessions beside the image files", "can't create imageFile",
    // "can't stat imageFile", "can't stat spoolDir", "spoolDir does not exist"
    // and the info file errors of the sessions found.
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The server's one Store: empty until start-up installs it, and while its
    // construction fails. The installed Store is owned by this slot and never
    // destroyed, since connection threads may use it until the process ends.
    static Store* current();
    // Installs store as the server's one; false when one is installed already:
    // then store is destroyed and the installed one stays, since two Stores
    // over one spool would each remove the other's open sessions.
    static bool install(std::unique_ptr<Store> store);
    // The installed Store, or a new one built and installed when there is
    // none yet (start-up, and again once a configuration error is gone).
    // Never builds a second one, whose construction would already empty the
    // writers' image files. Throws what the construction throws.
    static Store& start();

    // The question "is a writer writing a medium now?", asked before every
    // spool write; while it says yes the write pauses. Installed once at
    // start-up by whoever knows the writers; without one writes never pause.
    using WritingCheck = bool (*)();
    static void installWritingCheck(WritingCheck check);

    // How a connection waits for its turn in the session queue: given the
    // queue and the number of slots - 1, it returns 0 on the connection's
    // turn and anything else when the client cancelled the wait.
    using AdmissionWait = std::function<int(const ServiceQueue& queue, int32_t slots)>;

    // Admits the connection numbered `connection` to the session sessionName
    // of user: queues it (throws "too many users at the same time" when the
    // queue is full), waits for a session slot through wait (throws "Waiting
    // for session cancelled." when the wait was cancelled), then
    // creates the session (isNew: an older one of that name is removed first)
    // or reopens it. Further errors: "The session ID is already active.",
    // "Cannot get session directory.", "internal error in
    // Store::createSession3" and the Session's. A failure leaves no queue
    // entry and no slot behind; on success the queue entry stays until the
    // Session unregisters. The caller owns the Session.
    std::unique_ptr<Session> createSession(int32_t connection, const AdmissionWait& wait,
                                           std::string_view user, std::string_view sessionName,
                                           bool isNew);
    // Frees the session's slot and takes its owner out of the session queue;
    // called by the Session's destructor.
    void unregister(const Session& session);
    // Deletes the session directory of that name; throws "Cannot remove an
    // active session." when it is open.
    void remove(std::string_view name);
    // How the connection whose upload writes is told that a write pauses for
    // a writer writing a medium: notice(true) before the wait, notice(false)
    // once it is over, both with no lock of the Store held.
    using PauseNotice = std::function<void(bool paused)>;

    // Charges length bytes to the spool, frees room by removing the least
    // recently used inactive sessions, and writes all the bytes to fd.
    // Throws "out of disk space", "bad file descriptor", "file to big",
    // "hardware error", "unknown error", "can't open spoolDir" and "can't
    // stat spoolDir"; the KB charged stay charged. A pause is told to notice.
    void write(const char* buffer, int64_t length, int fd, const PauseNotice& notice = {});
    // The two halves of write(), for data that reaches its file another way:
    // charge() waits while a medium is written, charges length bytes and frees
    // room for them; writeCharged() writes bytes charged already, moveCharged()
    // moves length bytes charged already from the pipe to fd (splice(2)). The
    // errors are write()'s; moveCharged() returns false, with every byte still
    // in the pipe, when the kernel cannot splice into fd.
    void charge(int64_t length, const PauseNotice& notice = {}) EXCLUDES(mutex_);
    void writeCharged(const char* buffer, int64_t length, int fd);
    bool moveCharged(int pipe, int64_t length, int fd);
    // Up to max names of the user's session directories (the part after the
    // user's prefix), in byte order. Throws "can't open spoolDir". The
    // spool's names are read once and kept sorted, and read again when the
    // spool directory's modification time has changed (someone else may add
    // or remove sessions too) or the Store has made or removed a session, so
    // a listing costs the user's names, not the whole spool.
    std::vector<String> listSessions(std::string_view user, int max) const EXCLUDES(listingMutex_);
    // The counters of the user's session sessionName (zeros when it does not
    // exist); throws the info file errors.
    SessionCounters getSessionInfo(std::string_view user, std::string_view sessionName) const;

    // The directory of a session name: spoolDir "/" name.
    std::string sessionDir(std::string_view name) const;
    // The directory name of user's session: the user's characters ("/" and
    // "-" replaced by "_", at most 63), "-", then as many characters of the
    // session name (same replacement) as fit into kMaxSessionName.
    static std::string makeSessionName(std::string_view user, std::string_view sessionName);

    // For the status pages; read without a lock.
    int32_t maxOpenSessions() const { return maxOpenSessions_; }
    int32_t openSessions() const { return openSessions_; }
    int32_t sessionsTotal() const { return sessionsTotal_; }
    int64_t sizeInKBytes() const { return sizeInKBytes_; }
    int64_t maxSizeInKBytes() const { return maxSizeInKBytes_; }
    int64_t reservedBlocks() const { return reservedBlocks_; }
    const ServiceQueue& sessionQueue() const { return *sessionQueue_; }

  private:
    explicit Store(const std::shared_ptr<const Config>& config);
    std::unique_ptr<Session> waitForSession(int32_t connection, const AdmissionWait& wait,
                                            const std::string& name, bool isNew);
    // The steps below hold mutex_.
    std::unique_ptr<Session> createSession3(int32_t connection, const std::string& name, bool isNew)
        REQUIRES(mutex_);
    bool isActive(std::string_view name) const REQUIRES(mutex_);
    void removeLocked(std::string_view name) REQUIRES(mutex_);
    void removeTree(const std::string& path) const;
    void removeOldestSession() REQUIRES(mutex_);
    // The eviction's candidates (below): read from the spool, placed, dropped.
    void readCandidates() REQUIRES(mutex_);
    void placeClosedSessions() REQUIRES(mutex_);
    void placeCandidate(const std::string& name, int64_t time) REQUIRES(mutex_);
    void dropCandidate(const std::string& name) REQUIRES(mutex_);
    // After the Store's own change of the spool's entries: the candidates
    // stay current when the spool directory's time was theirs before it.
    void changedSpool(int64_t timeBefore) REQUIRES(mutex_);
    // The spool directory's modification time in nanoseconds; -1 when it
    // cannot be read.
    int64_t spoolTime() const;
    // What a failed write(2) or splice(2) means; returns when it is worth
    // trying again (room was made after a full disk).
    void writeFailed(int error);
    // After a write found the disk full: removes at least one inactive session.
    void makeRoomAfterFullDisk() EXCLUDES(mutex_);
    // charge() without the mutex, when the last measurement leaves room; false
    // when the charge needs the mutex (and nothing was charged).
    bool chargeWithoutLock(int64_t length);
    void measureAside() EXCLUDES(mutex_);
    // Sets the bound of chargeWithoutLock from the last measurement.
    void allowChargesWithoutLock() REQUIRES(mutex_);
    // Removes sessions until the spool is within its limits; the number removed.
    int freeSpace() REQUIRES(mutex_);
    // Measures the free blocks and the image reserve again.
    void measureSpace() REQUIRES(mutex_);
    int64_t imageReserveBlocks() const;
    int64_t blocks(int64_t bytes) const;
    static bool mediumBeingWritten();
    void waitWhileWriting() const;
    // Counts the sessions in the spool and their size at start-up, removing
    // the temporary ones and mending info files that a crash left behind.
    void countSessions();
    static int64_t measuredSizeKB(const std::string& path);
    void prepareImageFiles(const Config& config);

    // Constant after construction.
    const std::string spoolDir_;
    const int32_t maxOpenSessions_;
    const std::unique_ptr<ServiceQueue> sessionQueue_;
    int64_t blockSize_ = 0;
    int64_t reservedBlocks_ = 0;
    int64_t maxSizeInKBytes_ = 0;
    bool imageOnSpoolDevice_[Config::kMaxDevices] = {};

    mutable Mutex mutex_;
    // Guarded by mutex_ (the atomics are also read without it).
    std::vector<const Session*> sessions_ GUARDED_BY(mutex_);
    std::atomic<int32_t> openSessions_{0};
    std::atomic<int32_t> sessionsTotal_{0};
    std::atomic<int64_t> sizeInKBytes_{0};
    // The last measurement of the file system: free blocks and image reserve,
    // with the bytes written since. The free figure is estimated from them
    // until 1 MB has been written, a second has passed, or the estimate comes
    // near the reserve; then the file system is asked again.
    bool measured_ GUARDED_BY(mutex_) = false;
    int64_t measuredFreeBlocks_ GUARDED_BY(mutex_) = 0;
    int64_t measuredImageReserve_ GUARDED_BY(mutex_) = 0;
    std::atomic<int64_t> bytesSinceMeasured_{0};
    std::chrono::steady_clock::time_point measuredAt_ GUARDED_BY(mutex_);
    // Charges pass without the mutex while bytesSinceMeasured_ stays below
    // fastLimit_ (0 without a measurement); a measurement is due from
    // measureDue_ on (steady clock, nanoseconds), and one thread at a time
    // makes it (measuring_).
    std::atomic<int64_t> fastLimit_{0};
    std::atomic<int64_t> measureDue_{0};
    std::atomic<bool> measuring_{false};

    // The candidates of the eviction: the spool's sessions by the
    // modification time of their directories, oldest first, read from the
    // spool directory once and kept while only the Store changes its entries
    // (it notes the directory's time after each of its own changes; another
    // time means someone else changed the spool, and the candidates are read
    // again). A session closed since is placed anew at the next eviction,
    // and each candidate is checked before it goes (it exists, holds an info
    // file, is not open, and still has the time it is placed by; otherwise it
    // is placed by its time now), so a removal costs a look-up instead of a
    // walk over the whole spool. A session another program adds within the
    // same tick of the file system's clock as a change of the Store is found
    // at a later reading (at the latest when no other session can go).
    // Eviction order only: what goes is always checked as above.
    bool candidatesRead_ GUARDED_BY(mutex_) = false;
    int64_t candidatesSpoolTime_ GUARDED_BY(mutex_) = 0;
    std::set<std::pair<int64_t, std::string>> candidates_ GUARDED_BY(mutex_);
    std::map<std::string, int64_t> candidateTimes_ GUARDED_BY(mutex_);
    std::vector<std::string> closedSinceRead_ GUARDED_BY(mutex_);

    // listSessions' copy of the spool's entry names, sorted, with the spool
    // directory's modification time and the count of the Store's own changes
    // when it was read. A copy read within a moment of the time it carries is
    // not trusted: a change in the same tick of the file system's clock would
    // leave the time as it was.
    mutable Mutex listingMutex_;
    mutable std::vector<std::string> listing_ GUARDED_BY(listingMutex_);
    mutable struct timespec listingTime_ GUARDED_BY(listingMutex_) {};
    mutable uint64_t listingChanges_ GUARDED_BY(listingMutex_) = 0;
    mutable bool listingTrusted_ GUARDED_BY(listingMutex_) = false;
    // Counts every session directory the Store makes or removes.
    std::atomic<uint64_t> spoolChanges_{0};
};
