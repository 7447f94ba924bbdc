// The status model: the last finished sessions and the counts of successful
// ones, and the dynamic parts of the status and about pages built from them
// and from the state of the other subsystems.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/mutex.h"
#include "foundation/string.h"
#include "recording/connection_registry.h"
#include "recording/device_slots.h"
#include "spool/uploads.h"

// The fixed fragments every section is built of: a table cell in the
// catalogue's cell colour, and that colour as a quoted attribute value.
inline constexpr std::string_view kCellStart =
    "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
inline constexpr std::string_view kCellEnd = "</td>";
inline constexpr std::string_view kCellColor = "\"<i18n>colorTableCellBackground</i18n>\"";

// The ring of the last kRows finished sessions and the four counters.
// Thread-safe: one mutex guards the ring and the counters; every member may be
// called from any thread.
class RecentSessions {
  public:
    static constexpr int kRows = 10;

    // One finished session as it was recorded.
    struct Row {
        int32_t no = 0;  // numbers every session added since start, from 1
        std::string date;
        std::string time;
        std::string client;  // user name "@" peer address
        int64_t size = 0;    // bytes written
        std::string result;  // "OK" or the failure text
    };
    // Successful sessions and the MB they wrote: since the log was read, and
    // as found in the log at start.
    struct Counts {
        int32_t okSessions = 0;
        int64_t writtenMB = 0;
        int32_t okSessionsLogged = 0;
        int64_t writtenMBLogged = 0;
        int64_t writtenBytes = 0;  // since start, in bytes
    };

    // Adds one session: a new row (replacing the oldest of kRows) and, when
    // result is "OK", one more successful session and size / 1048576 more MB.
    void add(std::string_view date, std::string_view time, std::string_view client, int64_t size,
             std::string_view result);

    // Reads the sessions record file at path once, before any other add: each
    // line that fits (date, time, user, two durations, a decimal size, the
    // type, the result) becomes a row, and its counts become the logged ones.
    // A file that cannot be opened reads as empty; lines that do not fit are
    // skipped.
    void readLog(const std::string& path);

    // The rows, newest first, and the counters, each copied under the mutex.
    std::vector<Row> rows() const;
    Counts counts() const;

    // The header row and a row per session, newest first. With showUsers off
    // the client shows as anonymous. Texts are HTML-escaped.
    String sessionsSection(bool showUsers) const;
    // Successful sessions and MB written, since start and in total.
    String statisticsSection() const;

    // The mutex itself, for the lock order that callers holding their own
    // mutexes state against it; every member above takes it for a moment.
    Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  private:
    mutable Mutex mutex_;
    Row ring_[kRows] GUARDED_BY(mutex_);
    int start_ GUARDED_BY(mutex_) = 0;  // index of the oldest row
    int count_ GUARDED_BY(mutex_) = 0;
    int32_t sessionNo_ GUARDED_BY(mutex_) = 0;
    Counts counts_ GUARDED_BY(mutex_);
};

// The Store's counters as the sections show them; all 0 without a Store.
struct SpoolFigures {
    int32_t openSessions = 0;
    int32_t sessionsTotal = 0;
    int64_t sizeInKBytes = 0;
    int64_t maxSizeInKBytes = 0;
};

// The live view of the status page and /status.json: what waits and what
// moves, at one moment.
struct LiveState {
    std::vector<ConnectionEntry> connections;
    std::vector<UploadEntry> uploads;
    int64_t nowMs = 0;
};

// The process-wide status model and the texts of the status and about pages.
// Every operation may be called from any thread. The sections read the other
// subsystems' state (device slots, connection registry, Store counters) as
// single atomic values or snapshot copies, so a page may combine values from
// slightly different moments but never reads a connection that is gone.
// Client texts in the sections are HTML-escaped; the administrator's own
// texts (writer types, reader ids, the configuration error) are not.
class Status {
  public:
    // Completes a start-up that a configuration error had stopped: lets
    // recording clients in and creates the Store and the accounts.
    using StartupCompletion = std::function<void()>;

    // Reads logDir/sessions of the active configuration into the model and,
    // when statusPortNo is not 0, starts the StatusServer thread. Called once
    // during start-up; completeStartup runs once the configuration error of
    // the start is mended (see configurationError).
    static void start(StartupCompletion completeStartup = {});

    // Records one finished recording or copy: date as YYYYMMDD, time as
    // hh:mm:ss, client as user name "@" peer address, size in bytes, result
    // "OK" or the failure text. Called by the sessions record writer.
    static void addSession(const String& date, const String& time, const String& client,
                           int64_t size, const String& result);

    // The six sections of the status page, from the current state.
    static String cdromsSection();
    static String connectsSection();
    static String sessionsSection();
    static String storeSection();
    static String statisticsSection();
    static String writersSection();

    // The same from given state (tests; the no-argument forms call these).
    static String cdromsSection(const Config& config, const DeviceSlots& slots);
    static String connectsSection(const Config& config, int32_t openConnections,
                                  const SpoolFigures& spool);
    static String storeSection(const Config& config, const SpoolFigures& spool);
    static String writersSection(const Config& config, const DeviceSlots& slots,
                                 const std::vector<ConnectionEntry>& connections, time_t now,
                                 int64_t nowMs = 0);
    // The Queue section: the connections waiting for a session, a writer or
    // a reader with their rank, and the uploads in progress.
    static String queueSection();
    static String queueSection(const Config& config, const LiveState& live);

    // While the active configuration has an error: reloads it, and returns
    // the error page text when the error stays. When the reload mends it, runs
    // the start-up completion first. One reload and completion run at a time;
    // other status requests wait for it. Then, without a Store, the
    // "store == NULL" text; otherwise "".
    static String configurationError();
    // The error page text for an error (its hint's first bracketed part in a
    // grey box).
    static String configurationErrorText(const Exception& error);

    // The data of the status page as one JSON object: the writers with their
    // state, progress and holder, the readers, connections and sessions
    // against their limits, the spool, the statistics and the recent
    // sessions. Holds no passwords or mail addresses; holders and clients
    // show as on the page (hidden with showUsers off). configurationError is
    // the problem that stops recording, or null. The no-argument form retries
    // a broken configuration as the status page does.
    static String json();
    static String json(const Config& config, const DeviceSlots& slots,
                       const std::vector<ConnectionEntry>& connections, const SpoolFigures& spool,
                       const RecentSessions& recent, std::string_view problem, time_t now,
                       const std::vector<UploadEntry>& uploads = {}, int64_t nowMs = 0);

    // The about page, a complete HTML document, with the tools' versions.
    static String aboutPage(const Config& config);

    // The Store's counters now.
    static SpoolFigures spoolFigures();

    // The server's metrics in the Prometheus text format: the writers and
    // readers by state, the queues, the jobs by kind and result, the bytes
    // uploaded and written, the verify errors, the spool, the connections
    // and sessions, the start time and the version.
    static String metrics();
    static String metrics(const Config& config, const DeviceSlots& slots, const LiveState& live,
                          const SpoolFigures& spool, const RecentSessions& recent);
    // When start() ran, in seconds since the epoch.
    static time_t startTime();

    // The model itself (its rows and counts for the machine-readable status;
    // tests).
    static RecentSessions& recent();
};

// What a writer in a state is doing, as the pages name it ("writing"), and
// the tool doing it ("cdrecord", or ""); both empty for an unknown state.
struct DeviceStep {
    const char* name;
    const char* tool;
};
DeviceStep writerStep(int32_t state);
// "free", "reserved", "reading", or "" for a state readers do not have.
const char* readerStateName(int32_t state);
// Seconds until the end of a reservation; 0 once it has passed.
int64_t reservationLeft(time_t until, time_t now);
// The connection that reserved the writer as user "@" peer address (not
// escaped); "" when that connection is gone.
std::string writerHolder(const DeviceSlot& slot, const std::vector<ConnectionEntry>& connections);

// What a busy writer's job has done and how long it may take: seconds since
// the connection took the writer and since the current step began, the
// step's size in MB (0: unknown), its speed in bytes per second and the
// seconds it has left (-1 while there is no estimate: no progress yet, or a
// state without steps).
struct WriterJob {
    int64_t elapsedSeconds = 0;
    int64_t stepSeconds = 0;
    int32_t sizeMB = 0;
    int64_t bytesPerSecond = 0;
    int64_t secondsLeft = -1;
};
// The job of the writer in slot at nowMs (milliseconds since the epoch).
WriterJob writerJob(const DeviceSlot& slot, int64_t nowMs);

// One connection waiting in a queue, as the Queue section and /status.json
// show it.
struct QueueRow {
    QueueKind kind = QueueKind::none;
    int32_t rank = 0;
    time_t since = 0;
    std::string client;  // user "@" peer address; "" with showUsers off
    std::string medium;
};
// The waiting connections: sessions, then writers, then readers, each by rank.
std::vector<QueueRow> queueRows(const std::vector<ConnectionEntry>& connections, bool showUsers);
// The number of waiting connections of a kind.
int32_t queueLength(const std::vector<QueueRow>& rows, QueueKind kind);
// A session directory's name as the pages show it: whole with showUsers,
// otherwise only the part after the user's prefix.
std::string shownSession(const std::string& directory, bool showUsers);
// A size in bytes in the largest unit that keeps it at 1 or more ("B", "KB",
// "MB", "GB", "TB", steps of 1024), with one decimal below 100 where it is
// not 0: "512 B", "39.1 MB", "294 MB".
std::string humanSize(int64_t bytes);
// A duration as m:ss, or h:mm:ss from an hour on; a negative one as 0:00.
std::string clockText(int64_t seconds);
// The time now in milliseconds since the epoch.
int64_t nowMilliseconds();

// A record's date YYYYMMDD as YYYY-MM-DD; any other text as it is.
std::string isoDate(std::string_view date);
// A record's result with the blanks its record line made "_" given back.
std::string readableResult(std::string_view result);

// cellStart + text + cellEnd.
std::string statusCell(std::string_view text);
