/*
 * Renders the server's live state as HTML table rows for the status page, builds the about page
 * and retries a configuration that failed to load. Section methods without arguments gather the
 * current configuration, device slots, connections and store figures, then call an overload or a
 * RecentSessions method that does the rendering. Finished sessions reach RecentSessions from the
 * sessions log at start-up and from addSession() afterwards, and its mutex guards the ring and the
 * counters. start() has to read the log before live sessions are added, because that is where
 * older totals are split from new ones. The "<i18n>" keys stay in the output for the page's later
 * translation.
 */
#include "web/status.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>

#include "config/config.h"
#include "config/writer_media.h"
#include "foundation/log.h"
#include "foundation/version.h"
#include "spool/store.h"
#include "web/html.h"
#include "web/http_server.h"
#include "web/status_server.h"

namespace {

constexpr int64_t kBytesPerMB = 1048576;
constexpr size_t kMaxLogLine = 4095;  // characters of a sessions line that count
constexpr size_t kMaxLogField = 79;   // characters kept of the date, time and user

constexpr const char* kMpg123Home = "https://www.mpg123.de/";
constexpr const char* kMkisofsHome = "https://tracker.debian.org/pkg/cdrkit";
constexpr const char* kCdrecordHome = "https://tracker.debian.org/pkg/cdrkit";

std::string escaped(std::string_view text) {
    return std::string(htmlEscape(String(text)).view());
}

// Splits a sessions line into its blank- or tab-separated fields; the eighth
// field (the result) runs to the end of the line, blanks included.
std::vector<std::string_view> logFields(std::string_view line) {
    // The fields are views into line, so they are valid only as long as the caller's text is
    // unchanged.
    std::vector<std::string_view> fields;
    size_t at = 0;
    // Stopping at seven leaves the rest of the line for the result. In "20240131 12:00:00 anna a b
    // 5242880 c write failed", field 5 is the size and field 7 is "write failed", not just
    // "write".
    while (fields.size() < 7) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) return fields;
        size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    at = line.find_first_not_of(" \t", at);
    if (at != std::string_view::npos) fields.push_back(line.substr(at));
    return fields;
}

// Accepts a field only if all of it is one decimal number that fits 64 bits: "5242880" passes,
// while "", "12x" and an overflowing number fail. "12x" still stores 12 in size before failing, so
// the caller must go by the returned bool.
bool parseSize(std::string_view text, int64_t& size) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Turns exactly eight digits into dashed form, "20240131" into "2024-01-31". Text of another shape
// comes back unchanged, and the digits are not checked against the calendar, so "99999999" gives
// "9999-99-99". The result may therefore still be arbitrary text from the log and has to be
// escaped for HTML.
std::string isoDate(std::string_view date) {
    if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(date);
    std::string text(date.substr(0, 4));
    text.append("-").append(date.substr(4, 2)).append("-").append(date.substr(6, 2));
    return text;
}

// Applied only when a row is shown; the stored result keeps its underscores. "write_failed" reads
// "write failed".
std::string readableResult(std::string_view result) {
    std::string text(result);
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// Inserts text as it is, because callers pass markup and "<i18n>" keys through it. Text from a
// client or the log must go through escaped() first.
std::string statusCell(std::string_view text) {
    std::string cell(kCellStart);
    cell.append(text).append(kCellEnd);
    return cell;
}

// Takes both logged and live sessions. One lock covers the counters, the session number and the
// ring, so a reader never sees a session in one of them but not yet in another. Failed sessions
// get a number and a row too; they are only left out of the counters.
void RecentSessions::add(std::string_view date, std::string_view time, std::string_view client,
                         int64_t size, std::string_view result) {
    MutexLock lock(mutex_);
    // Only an outcome of exactly "OK" is a success: a failure text that merely
    // contains the two letters ("BROKEN", "TOOK") is not one.
    if (result == "OK") {
        counts_.okSessions++;
        // The division drops the fraction for each session: two sessions of 1572864 bytes (1.5 MB)
        // add 1 each and give 2 here, while writtenBytes grows by the exact 3145728.
        counts_.writtenMB += size / kBytesPerMB;
        counts_.writtenBytes += size;
    }
    Row row{++sessionNo_, std::string(date),  std::string(time), std::string(client),
            size,         std::string(result)};
    // start_ is the slot of the oldest row. Until the ring is full, the new row goes count_ slots
    // after it; from then on it replaces the oldest row and start_ moves on by one, wrapping to 0
    // after the last slot.
    if (count_ < kRows) {
        ring_[(start_ + count_++) % kRows] = std::move(row);
    } else {
        ring_[start_] = std::move(row);
        start_ = (start_ + 1) % kRows;
    }
}

// Replays the log through add(), then declares everything counted so far to be logged. It must
// therefore run once, before live sessions are added: those would be moved into the logged totals
// as well, and a second run would number and list the same lines again. A file that cannot be
// opened yields no lines and is not an error.
void RecentSessions::readLog(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // With CRLF line ends the carriage return would stick to the result, and "OK\r" would not
        // count as "OK".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view text(line);
        text = text.substr(0, kMaxLogLine);
        std::vector<std::string_view> fields = logFields(text);
        int64_t size = 0;
        // A line without a sixth field, or with one that is not a number, is skipped whole and
        // uses up no session number.
        if (fields.size() < 6 || !parseSize(fields[5], size)) continue;
        auto cut = [](std::string_view field) { return field.substr(0, kMaxLogField); };
        // A line without a result field gets an empty result: it is listed, but not counted as a
        // success.
        add(cut(fields[0]), cut(fields[1]), cut(fields[2]), size,
            fields.size() > 7 ? fields[7] : std::string_view());
    }
    // Only the counters start afresh. The ring and the session number stay, so logged rows remain
    // visible and live sessions continue their numbering.
    MutexLock lock(mutex_);
    counts_.okSessionsLogged = counts_.okSessions;
    counts_.writtenMBLogged = counts_.writtenMB;
    counts_.okSessions = 0;
    counts_.writtenMB = 0;
    counts_.writtenBytes = 0;
}

// Returns copies, so that callers can build their HTML without holding the lock.
std::vector<RecentSessions::Row> RecentSessions::rows() const {
    MutexLock lock(mutex_);
    std::vector<Row> newestFirst;
    // Offset 0 from start_ is the oldest row and count_ - 1 the newest. With start_ 0 and three
    // rows, the slots are read in the order 2, 1, 0.
    for (int i = count_ - 1; i >= 0; i--) newestFirst.push_back(ring_[(start_ + i) % kRows]);
    return newestFirst;
}

// Copying all counters under one lock keeps them consistent with each other, which the sums in
// statisticsSection() rely on.
RecentSessions::Counts RecentSessions::counts() const {
    MutexLock lock(mutex_);
    return counts_;
}

// Date, time, user and result may come from clients or the log file, so each is escaped, after any
// reformatting. Without showUsers the name is replaced by a translated word and does not reach the
// page at all.
String RecentSessions::sessionsSection(bool showUsers) const {
    std::string text =
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
        "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
        "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
        "</tr>\n";
    for (const Row& row : rows()) {
        text.append("<tr>")
            .append(statusCell(std::to_string(row.no)))
            .append(statusCell(escaped(isoDate(row.date))))
            .append(statusCell(escaped(row.time)))
            .append("<td align=\"center\" bgcolor=")
            .append(kCellColor)
            .append(">")
            .append(showUsers ? escaped(row.client) : "<i18n>anonymous</i18n>")
            .append(kCellEnd)
            .append("<td align=\"right\" bgcolor=")
            .append(kCellColor)
            .append(">")
            .append(humanSize(row.size))
            .append(kCellEnd)
            .append(statusCell(escaped(readableResult(row.result))))
            .append("</tr>\n");
    }
    return String(std::string_view(text));
}

// Each row holds a label, the figure since the log was read, and the total including the log. With
// 40 logged and 2 new sessions it shows 2 and 42.
String RecentSessions::statisticsSection() const {
    Counts c = counts();
    std::string text = "<tr>";
    text.append(statusCell("<i18n>Sessions</i18n>"))
        .append(statusCell(std::to_string(c.okSessions)))
        .append(statusCell(std::to_string(c.okSessionsLogged + c.okSessions)))
        .append("</tr>\n<tr>")
        .append(statusCell("<i18n>MB written</i18n>"))
        .append(statusCell(std::to_string(c.writtenMB)))
        .append(statusCell(std::to_string(c.writtenMBLogged + c.writtenMB)))
        .append("</tr>\n");
    return String(std::string_view(text));
}

namespace {

Mutex startupMutex;  // one reload and start-up completion at a time
// Stored by Status::start() and run by configurationError() once a reload has cleared a
// configuration error.
Status::StartupCompletion startupCompletion GUARDED_BY(startupMutex);

std::string number(int64_t n) {
    return std::to_string(n);
}

// An empty name stays empty, so that an unknown device state gives an empty cell and not a lookup
// of an empty key.
std::string key(std::string_view name) {
    return name.empty() ? "" : "<i18n>" + std::string(name) + "</i18n>";
}


// The time left of a reservation as hh:mm:ss (hours modulo a day).
std::string timeLeft(time_t until, time_t now) {
    int64_t left = reservationLeft(until, now);
    char text[16];
    // 90061 seconds are 25 h 1 min 1 s and read "01:01:01".
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(left / 3600 % 24),
                  static_cast<int>(left / 60 % 60), static_cast<int>(left % 60));
    return text;
}

// The state and progress cells of one writer.
std::pair<std::string, std::string> writerCells(const Config& config, const DeviceSlot& slot,
                                                const std::vector<ConnectionEntry>& connections,
                                                time_t now) {
    int32_t state = slot.deviceState;
    if (state == kDeviceFree) return {key("free"), "&nbsp;"};
    DeviceStep step = writerStep(state);
    std::string text = key(step.name);
    if (*step.tool) text += std::string(" (") + step.tool + ")";
    // Whoever holds the writer is named in every busy state, not only while
    // it waits for a medium.
    std::string by = config.showUsers ? writerHolder(slot, connections) : "";
    // The holder contains a user name, so it is escaped; the keys around it must not be, or the
    // translation would no longer find their tags. The holder is empty when its connection is
    // gone, and then "by" is left out too.
    if (!by.empty()) text += " " + key("by") + " " + escaped(by);
    // A reserved writer has no progress yet, so its second cell counts down the reservation
    // instead.
    if (state == kDeviceTaken) return {text, timeLeft(slot.reservedUntil, now)};
    return {text, "&nbsp;" + number(slot.progress) + "%"};
}

// The job cell of a writer: the step's size, its time so far, its speed and
// the time it has left, as far as they are known.
std::string jobCell(const DeviceSlot& slot, int64_t nowMs) {
    const int32_t state = slot.deviceState;
    // Free and reserved writers run no step, and without a start time there is nothing to measure
    // from. The comparison relies on the codes of all running steps lying above kDeviceTaken.
    if (state <= kDeviceTaken || slot.stepStartedMs <= 0) return "&nbsp;";
    WriterJob job = writerJob(slot, nowMs);
    std::vector<std::string> parts;
    if (job.sizeMB > 0) parts.push_back(humanSize(int64_t{job.sizeMB} * kBytesPerMB));
    // The elapsed time is the one part that is always there. Size and speed are left out at 0, but
    // 0 seconds left is a valid figure and only a negative value means unknown.
    parts.push_back(clockText(job.stepSeconds) + " <i18n>elapsed</i18n>");
    if (job.bytesPerSecond > 0) parts.push_back(humanSize(job.bytesPerSecond) + "/s");
    if (job.secondsLeft >= 0) parts.push_back(clockText(job.secondsLeft) + " <i18n>left</i18n>");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " &middot; ") + part;
    return text;
}

String toString(const std::string& text) {
    return String(std::string_view(text));
}

// Replaces the first occurrence of what in text, if any.
void replaceFirst(std::string& text, std::string_view what, std::string_view with) {
    size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

DeviceStep writerStep(int32_t state) {
    // Indexed by the state code, from kDeviceFree to kDeviceVerifying.
    static constexpr DeviceStep kSteps[] = {
        {"free", ""},
        {"reserved", ""},
        {"blanking CD-RW", "cdrecord"},
        {"creating image", "mkisofs"},
        {"writing", "cdrecord"},
        {"fixating", "cdrecord"},
        {"verifying", ""},
    };
    // The state is used directly as the index, so a new state needs its entry at the matching
    // position. Codes outside the table give empty strings, not null pointers, because
    // writerCells() dereferences the tool name.
    if (state < kDeviceFree || state > kDeviceVerifying) return {"", ""};
    return kSteps[state];
}

// Readers share the names of the free and reserved states with writers; any other code except
// reading gives "".
const char* readerStateName(int32_t state) {
    if (state == kDeviceFree || state == kDeviceTaken) return writerStep(state).name;
    return state == kDeviceReading ? "reading" : "";
}

// Never negative: until 1000 and now 940 give 60, and an expired reservation gives 0.
int64_t reservationLeft(time_t until, time_t now) {
    return until > now ? static_cast<int64_t>(until - now) : 0;
}

// Looks up the connection that reserved the slot by its number and returns "user@address", or ""
// when no open connection has that number. The text is not escaped here.
std::string writerHolder(const DeviceSlot& slot, const std::vector<ConnectionEntry>& connections) {
    int32_t number = slot.reservedBy;
    for (const ConnectionEntry& entry : connections)
        if (entry.number == number) return entry.user + "@" + entry.peerAddress;
    return "";
}

RecentSessions& Status::recent() {
    // Constructed on the first call, which C++ makes safe between threads, so it does not depend
    // on the initialisation order of other static objects.
    static RecentSessions model;
    return model;
}

namespace {
// Atomic because request threads may read it while start() sets it; it is 0 until then.
std::atomic<time_t> started{0};
}  // namespace

time_t Status::startTime() {
    return started;
}

void Status::start(StartupCompletion completeStartup) {
    started = time(nullptr);
    {
        // The lock is released before the log is read, so it is held only for storing the
        // callback.
        MutexLock lock(startupMutex);
        startupCompletion = std::move(completeStartup);
    }
    std::shared_ptr<const Config> config = Config::current();
    // Done before the status port opens, so that its first request already finds the logged
    // sessions. Port number 0 means that no separate status server is started.
    recent().readLog(std::string(config->logDir.view()) + "/sessions");
    if (config->statusPortNo != 0) StatusServer::launch(config->statusPortNo);
}

void Status::addSession(const String& date, const String& time, const String& client, int64_t size,
                        const String& result) {
    recent().add(date.view(), time.view(), client.view(), size, result.view());
}

String Status::cdromsSection() {
    return cdromsSection(*Config::current(), DeviceSlots::instance());
}

String Status::connectsSection() {
    return connectsSection(*Config::current(),
                           static_cast<int32_t>(ConnectionRegistry::instance().snapshot().size()),
                           spoolFigures());
}

String Status::sessionsSection() {
    return recent().sessionsSection(Config::current()->showUsers);
}

String Status::storeSection() {
    return storeSection(*Config::current(), spoolFigures());
}

String Status::statisticsSection() {
    return recent().statisticsSection();
}

String Status::writersSection() {
    // One clock reading supplies both the seconds and the milliseconds, so that reservation
    // countdowns and job times refer to the same moment.
    const int64_t nowMs = nowMilliseconds();
    return writersSection(*Config::current(), DeviceSlots::instance(),
                          ConnectionRegistry::instance().snapshot(),
                          static_cast<time_t>(nowMs / 1000), nowMs);
}

String Status::cdromsSection(const Config& config, const DeviceSlots& slots) {
    std::string text;
    if (!config.copySupport) return String();
    // Bounded by the slot count as well, so that a larger configured number does not index past
    // the device slots. The page numbers devices from 1, the slots from 0.
    for (int32_t i = 0; i < std::min(config.readerCount, DeviceSlots::kCount); i++) {
        text.append("<tr>")
            .append(statusCell(number(i + 1)))
            .append(statusCell(config.readerIds[i].view()))
            .append(statusCell(key(readerStateName(slots.reader(i).deviceState))))
            .append("</tr>\n");
    }
    return toString(text);
}

String Status::connectsSection(const Config& config, int32_t openConnections,
                               const SpoolFigures& spool) {
    std::string text = "<tr>\n";
    // Both rows hold a label, the number in use and the configured limit.
    text.append(statusCell("<i18n>Connections</i18n>"))
        .append(statusCell(number(openConnections)))
        .append(statusCell(number(config.maxOpenConnections)))
        .append("</tr><tr>\n")
        .append(statusCell("<i18n>Projects</i18n>"))
        .append(statusCell(number(spool.openSessions)))
        .append(statusCell(number(config.maxOpenSessions)))
        .append("</tr>\n");
    return toString(text);
}

String Status::storeSection(const Config& config, const SpoolFigures& spool) {
    std::string text = "<tr>";
    // Only exactly 1 takes the singular; 0 reads as "projects".
    const char* projects = spool.sessionsTotal == 1 ? " <i18n>project</i18n>" : " <i18n>projects</i18n>";
    text.append(statusCell(number(spool.sessionsTotal) + projects))
        .append(statusCell(humanSize(int64_t{config.maxMBytesPerSession} * kBytesPerMB) +
                           " <i18n>per project</i18n>"))
        .append("</tr><tr>")
        .append(statusCell(humanSize(spool.sizeInKBytes * 1024)))
        .append(statusCell(humanSize(spool.maxSizeInKBytes * 1024)))
        .append("</tr>\n");
    return toString(text);
}

String Status::writersSection(const Config& config, const DeviceSlots& slots,
                              const std::vector<ConnectionEntry>& connections, time_t now,
                              int64_t nowMs) {
    // A nowMs of 0 stands for "not given" and is derived from now: 1700000000 seconds become
    // 1700000000000 ms.
    if (nowMs == 0) nowMs = int64_t{now} * 1000;
    std::string text;
    for (int32_t i = 0; i < std::min(config.writerCount, DeviceSlots::kCount); i++) {
        auto [state, progress] = writerCells(config, slots.writer(i), connections, now);
        text.append("<tr>")
            .append(statusCell(number(i + 1)))
            .append(statusCell(config.writerTypes[i].view()))
            .append(statusCell(state))
            .append(statusCell(progress))
            .append(statusCell(jobCell(slots.writer(i), nowMs)))
            .append(statusCell(writerMediaNames(writerMediaAt(config, i))))
            .append("</tr>");
    }
    return toString(text);
}

String Status::configurationErrorText(const Exception& error) {
    std::string hint(error.getHint().view());
    // The first "[" and "]" of the hint mark the part shown in a box; a hint without brackets is
    // kept as it is. The markup put in for "[" contains no "]", so the second replacement still
    // finds the hint's own bracket.
    replaceFirst(hint, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\n");
    replaceFirst(hint, "]", "\n</tr></td></table>\n");
    std::string text = "<h2>Server Configuration Error</h2>\n<h3>";
    text.append(error.getMessage().view())
        .append("</h3>\n")
        .append(hint)
        .append("\n<h3>Reload this page to try again!</h3>\n");
    return toString(text);
}

// Returns the error page's HTML, or an empty String when the server is ready. Each call made while
// the configuration has an error tries a reload, which is why reloading the page is enough after
// the administrator has corrected it.
String Status::configurationError() {
    // This first check takes no lock, so requests do not queue on the mutex while the
    // configuration is good.
    if (Config::current()->error) {
        // A reload and the start-up it completes must not run twice at once;
        // requests that arrive meanwhile wait here and then find it done.
        MutexLock lock(startupMutex);
        // Checked again under the lock, because another request may have completed the reload
        // while this one waited.
        if (Config::current()->error) {
            Config::reload();
            // Holding the shared pointer keeps the error object alive while its text is built,
            // even if the active configuration is replaced.
            std::shared_ptr<const Config> config = Config::current();
            if (config->error) return configurationErrorText(*config->error);
            // Runs only after a reload without error, and before the store check below, so that a
            // store it sets up is seen there. The callback is kept and would run again if a later
            // configuration error were cleared the same way.
            if (startupCompletion) startupCompletion();
        }
    }
    if (Store::current() == nullptr)
        return String(
            "<h1>Problem: store == NULL</h1>\n<h2>Make sure you have glibc2/libc6 "
            "installed!</h2>\n");
    return String();
}

SpoolFigures Status::spoolFigures() {
    Store* store = Store::current();
    // Without a store the default figures are returned, so the sections can still be built.
    if (store == nullptr) return {};
    // The values are matched by position, so their order must follow the fields of SpoolFigures.
    return {store->openSessions(), store->sessionsTotal(), store->sizeInKBytes(),
            store->maxSizeInKBytes()};
}

String Status::aboutPage(const Config& config) {
    // Opens two nested tables and a header cell; each use has to close all of them. The outer
    // table's background shows through the inner one's cell spacing and forms the grid lines.
    const std::string box =
        "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellpadding=\"0\" "
        "cellspacing=\"0\"><tr><td>\n<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\">\n"
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n<th align=\"left\">";
    // A version text containing "Dummy" is linked to kProjectHome below, any other to
    // kCdrecordHome.
    std::string cdrecord(config.cdrecordVersion.view());
    std::string text =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
        "        \"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html>\n<head>\n<title>";
    text.append(kProgramName)
        .append(" - <i18n>About</i18n></title>\n</head>\n\n<body>\n")
        .append("<table width=\"100%\">\n<tr><td height=\"200\" valign=\"center\">\n")
        .append("<h1 align=\"center\">")
        .append(kProgramName)
        .append(" ")
        .append(kVersion)
        .append("</h1>\n<h2 align=\"center\">A network CD and DVD recording server by <a href=\"")
        .append(kAuthorHome)
        .append("\">")
        .append(kAuthor)
        .append("</a></h2>\n</td></tr>\n")
        .append("<tr><td align=\"center\">\n\n<table><tr><td valign=\"top\">\n\n")
        .append(box)
        .append("<i18n>Translation</i18n></th></tr>\n<tr>\n")
        .append(statusCell("<i18n>Translator(s)</i18n>"))
        .append("\n</tr>\n</table>\n</td></tr></table>\n\n</td><td valign=\"top\">\n\n")
        .append(box)
        .append("<i18n>The local</i18n> ")
        .append(kProgramName)
        .append(" <i18n>uses</i18n>\n</th></tr>\n");
    // The mpg123 row appears only when a version is known; the other two tools always get a row.
    if (!config.mpg123Version.isEmpty())
        text.append("<tr>")
            .append(statusCell(std::string("<a href=\"") + kMpg123Home + "\">mpg123</a> " +
                               escaped(config.mpg123Version.view())))
            .append("</tr>\n");
    text.append("<tr>")
        .append(statusCell(std::string("<a href=\"") + kMkisofsHome + "\">" +
                           escaped(config.mkisofsVersion.view()) + "</a>"))
        .append("</tr>\n<tr>")
        .append(statusCell(
            std::string("<a href=\"") +
            (cdrecord.find("Dummy") != std::string::npos ? kProjectHome : kCdrecordHome) + "\">" +
            escaped(cdrecord) + "</a>"))
        .append("</tr>\n</table>\n</td></tr></table>\n\n</td></tr></table>\n</td></tr>\n")
        .append("</table>\n</body>\n</html>\n");
    return toString(text);
}
