// What waits and what moves: the queues, the uploads in progress and the
// jobs of the busy writers, for the Queue section and /status.json.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "web/html.h"
#include "web/status.h"

namespace {

// The escaped text is copied into a std::string before the temporary that holds it goes away.
std::string escaped(std::string_view text) {
    return std::string(htmlEscape(String(text)).view());
}


// The names carry their translation tags, so they go into a cell without escaping. The empty text
// for none does not show up in the table, since queueRows leaves such entries out.
const char* kindKey(QueueKind kind) {
    switch (kind) {
        case QueueKind::session:
            return "<i18n>a project</i18n>";
        case QueueKind::writer:
            return "<i18n>a writer</i18n>";
        case QueueKind::reader:
            return "<i18n>a reader</i18n>";
        case QueueKind::none:
            break;
    }
    return "";
}

// The keys are put between translation tags without escaping, so they must be fixed texts and
// never come from a client.
std::string headerRow(std::initializer_list<const char*> keys) {
    std::string text = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">";
    for (const char* key : keys) text.append("<th><i18n>").append(key).append("</i18n></th>");
    return text + "</tr>\n";
}

}  // namespace

// Gives hours only when there are some: 59 reads 0:59 and 3725 reads 1:02:05. A negative time, as
// after the clock was set back, reads 0:00.
std::string clockText(int64_t seconds) {
    seconds = std::max<int64_t>(seconds, 0);
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds % 60));
    return text;
}

// Divides by 1024 up to the largest unit: 1536 reads 1.5 KB. A negative size counts as 0.
std::string humanSize(int64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    bytes = std::max<int64_t>(bytes, 0);
    int unit = 0;
    double value = static_cast<double>(bytes);
    // Stops at TB, the last entry of kUnits, however large the value still is.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    if (unit > 0 && unit < 4 && std::round(value) >= 1024) {  // 1023.6 MB reads 1 GB
        value /= 1024;
        unit++;
    }
    char text[32];
    // One decimal below 100 units, where it tells sizes apart; none for bytes.
    const double tenths = std::round(value * 10) / 10;
    // Tests the rounded value, so 99.96 reads 100 and 2.04 reads 2, without a needless ".0".
    if (unit == 0 || tenths >= 100 || tenths == std::floor(tenths))
        std::snprintf(text, sizeof text, "%.0f %s", std::round(value), kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", tenths, kUnits[unit]);
    return text;
}

// Wall clock time, since it is compared with stored times of day. It can jump back, so differences
// are clamped at 0 where they are used.
int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Works out times and pace from the slot and nowMs alone. Each early return leaves the remaining
// fields at their defaults.
WriterJob writerJob(const DeviceSlot& slot, int64_t nowMs) {
    WriterJob job;
    const int32_t state = slot.deviceState;
    if (state == kDeviceFree) return job;
    const time_t taken = slot.takenAt;
    // takenAt is in seconds while nowMs and stepStartedMs are in milliseconds, hence the division
    // here only.
    if (taken > 0) job.elapsedSeconds = std::max<int64_t>(0, nowMs / 1000 - taken);
    const int64_t started = slot.stepStartedMs;
    // A slot that is merely taken or is reading has no step to measure, so it reports just the
    // elapsed time.
    if (state == kDeviceTaken || state == kDeviceReading || started <= 0) return job;
    const int64_t stepMs = std::max<int64_t>(0, nowMs - started);
    job.stepSeconds = stepMs / 1000;
    job.sizeMB = slot.stepSizeMB;
    // Keeps the share done within 0 to 100, so the rest of the step cannot turn negative.
    const int32_t progress = std::clamp<int32_t>(slot.progress, 0, 100);
    // With 25 percent done after 60000 ms, the rest is 60000 * 75 / 25 = 180000 ms, or 180 s.
    // Adding 999 rounds up, so 666 ms left read 1 s and not 0. At 0 percent there is no pace yet
    // and secondsLeft stays unset.
    if (progress >= 100) {
        job.secondsLeft = 0;
    } else if (progress > 0 && stepMs > 0) {
        // The rest of the step at the pace of its part done.
        job.secondsLeft = (stepMs * (100 - progress) / progress + 999) / 1000;
    }
    // 700 MB at 50 percent after 100000 ms give 3670016 bytes per second. The first factor is
    // widened to 64 bits because the product outgrows 32, and multiplying before dividing keeps
    // the precision.
    if (job.sizeMB > 0 && stepMs > 0)
        job.bytesPerSecond = int64_t{job.sizeMB} * 1048576 * progress / 100 * 1000 / stepMs;
    return job;
}

// With showUsers off the client text stays empty, and queueSection shows such a row as anonymous.
std::vector<QueueRow> queueRows(const std::vector<ConnectionEntry>& connections, bool showUsers) {
    std::vector<QueueRow> rows;
    for (const ConnectionEntry& entry : connections) {
        if (entry.waitingFor == QueueKind::none) continue;
        rows.push_back({entry.waitingFor, entry.rank, entry.waitingSince,
                        showUsers ? entry.user + "@" + entry.peerAddress : std::string(),
                        entry.medium});
    }
    // Groups by kind, then by rank, then longest waiting first. The stable sort keeps full ties in
    // the order of the connections.
    std::stable_sort(rows.begin(), rows.end(), [](const QueueRow& a, const QueueRow& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.since < b.since;
    });
    return rows;
}

int32_t queueLength(const std::vector<QueueRow>& rows, QueueKind kind) {
    return static_cast<int32_t>(std::count_if(
        rows.begin(), rows.end(), [kind](const QueueRow& r) { return r.kind == kind; }));
}

// With users hidden, the name is cut after its first dash: "abc-disc-1" is shown as "disc-1". A
// name without a dash is shown whole.
std::string shownSession(const std::string& directory, bool showUsers) {
    if (showUsers) return directory;
    const size_t dash = directory.find('-');
    return dash == std::string::npos ? directory : directory.substr(dash + 1);
}

String Status::queueSection() {
    LiveState live{ConnectionRegistry::instance().snapshot(), Uploads::instance().snapshot(),
                   nowMilliseconds()};
    return queueSection(*Config::current(), live);
}

String Status::queueSection(const Config& config, const LiveState& live) {
    // Hidden users are left out when the rows are made, so the table code below cannot show them
    // by mistake.
    const std::vector<QueueRow> rows = queueRows(live.connections, config.showUsers);
    // One time for the whole table, in seconds like the start of each wait.
    const time_t now = static_cast<time_t>(live.nowMs / 1000);
    std::string text =
        "<table class=\"cells queue\" border=\"0\" cellpadding=\"6\" "
        "cellspacing=\"1\" width=\"100%\">\n";
    text.append(headerRow({"Rank", "Waiting for", "Medium", "User", "Waiting time"}));
    // Medium and client are escaped, while the server's own texts go in raw, because their tags
    // must survive until the translation.
    for (const QueueRow& row : rows) {
        text.append("<tr>")
            .append(statusCell(std::to_string(row.rank)))
            .append(statusCell(kindKey(row.kind)))
            .append(statusCell(row.medium.empty() ? "&nbsp;" : escaped(row.medium)))
            .append(statusCell(row.client.empty() ? "<i18n>anonymous</i18n>" : escaped(row.client)))
            .append(statusCell(clockText(now - row.since)))
            .append("</tr>\n");
    }
    // The column span has to follow the number of headings above.
    if (rows.empty())
        text.append("<tr><td colspan=\"5\" bgcolor=")
            .append(kCellColor)
            .append("><i18n>Nobody is waiting.</i18n></td></tr>\n");
    text.append("</table>\n");

    text.append(
        "<table class=\"cells uploads\" border=\"0\" cellpadding=\"6\" "
        "cellspacing=\"1\" width=\"100%\">\n");
    text.append(headerRow({"Upload into", "User", "Received", "State"}));
    for (const UploadEntry& upload : live.uploads) {
        // Stays anonymous when users are hidden, and also when the upload's connection is not in
        // the connection snapshot, which is taken separately.
        std::string client = "<i18n>anonymous</i18n>";
        if (config.showUsers)
            for (const ConnectionEntry& entry : live.connections)
                if (entry.number == upload.connection)
                    client = escaped(entry.user + "@" + entry.peerAddress);
        // The total follows the received bytes only when it is known to be above 0, as in "1.5 MB
        // / 3 MB".
        text.append("<tr>")
            .append(statusCell(escaped(shownSession(upload.session, config.showUsers))))
            .append(statusCell(client))
            .append(statusCell(humanSize(upload.bytes) +
                               (upload.size > 0 ? " / " + humanSize(upload.size) : "")))
            .append(statusCell(upload.paused ? "<i18n>paused</i18n>" : "<i18n>flowing</i18n>"))
            .append("</tr>\n");
    }
    if (live.uploads.empty())
        text.append("<tr><td colspan=\"4\" bgcolor=")
            .append(kCellColor)
            .append("><i18n>No upload in progress.</i18n></td></tr>\n");
    text.append("</table>\n");
    return String(std::string_view(text));
}
