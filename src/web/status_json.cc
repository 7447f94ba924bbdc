// The machine-readable status: the data of the status page as one JSON
// object, for monitoring.
#include <cstdio>
#include <ctime>
#include <string>

#include "config/writer_media.h"
#include "foundation/version.h"
#include "spool/store.h"
#include "web/status.h"

namespace {

// Appends text as a JSON string. Bytes that do not form UTF-8 become U+FFFD
// and "<", ">" and "&" are escaped too, so that any client text gives valid
// JSON that no browser takes for markup.
void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size(); i++) {
        // Plain char may be signed, in which case bytes from 0x80 up would be negative and match
        // none of the range tests below.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t length = c >= 0xF0 && c <= 0xF4  ? 4
                            : c >= 0xE0             ? 3
                            : c >= 0xC2 && c < 0xE0 ? 2
                                                    : 0;
            // The length test comes first, so a sequence cut off at the end of the text counts as
            // invalid and the loop below never reads past the end.
            bool valid = length > 0 && i + length <= text.size();
            for (size_t k = 1; valid && k < length; k++)
                valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (valid) {
                out.append(text.substr(i, length));
                // The loop's own i++ takes the last step, so the next round starts right after the
                // copied sequence.
                i += length - 1;
            } else {
                out += "\\ufffd";
            }
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// A JSON object built member by member.
class JsonObject {
  public:
    // key() hands back the output buffer itself, so the value lands right behind the colon. The
    // other member functions work the same way and return the object for chaining.
    JsonObject& text(const char* name, std::string_view value) {
        appendString(key(name), value);
        return *this;
    }
    // Empty text becomes null, so a reader of the JSON can tell an absent value from a string;
    // text() writes "" instead.
    JsonObject& textOrNull(const char* name, std::string_view value) {
        if (value.empty())
            key(name) += "null";
        else
            appendString(key(name), value);
        return *this;
    }
    JsonObject& number(const char* name, int64_t value) {
        key(name) += std::to_string(value);
        return *this;
    }
    JsonObject& boolean(const char* name, bool value) {
        key(name) += value ? "true" : "false";
        return *this;
    }
    // With known false the value is ignored, so callers may pass placeholders such as 0 or -1.
    JsonObject& numberOrNull(const char* name, int64_t value, bool known) {
        key(name) += known ? std::to_string(value) : "null";
        return *this;
    }
    // The text goes in unescaped and must already be one complete JSON value, such as the result
    // of done() or array().
    JsonObject& raw(const char* name, const std::string& json) {
        key(name) += json;
        return *this;
    }
    // Returns a closed copy and leaves out_ open; an object without members gives "{}".
    std::string done() const { return out_ + "}"; }

  private:
    // Writes the separator and the name and leaves the object waiting for a value: the caller must
    // append exactly one before the next key() or done(). Duplicate names are not detected.
    std::string& key(const char* name) {
        out_ += out_.size() > 1 ? "," : "";
        appendString(out_, name);
        out_ += ':';
        return out_;
    }
    // The opening brace is there from the start, so a size above 1 means that a member precedes
    // and a comma is due.
    std::string out_ = "{";
};

// The items must be finished JSON values, since they are joined as they are. No items give "[]".
std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
    return out + "]";
}

// A moment as "YYYY-MM-DD hh:mm:ss" in local time.
std::string localTime(time_t when) {
    // localtime_r fills this local struct rather than a shared static one, so threads serving
    // requests at the same time do not disturb each other.
    struct tm parts {};
    localtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The media a writer writes, by name: those writerMedia states, what the
// drive reported, or for a writer of neither CDs and, with writerDVDplusRW,
// DVD+R and DVD+RW (writerMediaAt).
std::string writerMediaNames(const Config& config, int32_t i) {
    static constexpr std::pair<uint32_t, const char*> kNames[] = {
        {kWritesCDR, "CD-R"},          {kWritesCDRW, "CD-RW"},   {kWritesDVDminusR, "DVD-R"},
        {kWritesDVDRAM, "DVD-RAM"},    {kWritesDVDplusR, "DVD+R"}, {kWritesDVDplusRW, "DVD+RW"}};
    // A bit mask with one bit per medium. The names come out in the order of the table above, and
    // a mask without any of these bits gives an empty array.
    const uint32_t media = writerMediaAt(config, i);
    std::vector<std::string> names;
    for (const auto& [bit, name] : kNames) {
        if ((media & bit) == 0) continue;
        std::string quoted;
        appendString(quoted, name);
        names.push_back(quoted);
    }
    return array(names);
}

std::string writers(const Config& config, const DeviceSlots& slots,
                    const std::vector<ConnectionEntry>& connections, time_t now, int64_t nowMs) {
    std::vector<std::string> items;
    // The configured count may exceed the number of slots, so the smaller one bounds the index.
    // freeWriters() uses the same bound and so counts over the same writers.
    for (int32_t i = 0; i < std::min(config.writerCount, DeviceSlots::kCount); i++) {
        const DeviceSlot& slot = slots.writer(i);
        // Read once, because another thread may change the slot meanwhile: the code, name,
        // progress and holder below then all follow from the same state.
        int32_t state = slot.deviceState;
        bool reserved = state == kDeviceTaken;
        // writerJob() looks at the slot itself, so its figures may come from a slightly later
        // moment than state.
        const WriterJob job = writerJob(slot, nowMs);
        const bool busy = state > kDeviceTaken;
        // Numbers count from 1 while slots count from 0. The holder is null for a free writer,
        // with showUsers off, or when the holding connection is gone. Size, speed and time left
        // are null unless the writer is past the reserved state and the figure is known: a job
        // with sizeMB 0 and secondsLeft -1 shows null for both, not 0 and -1.
        items.push_back(JsonObject()
                            .number("number", i + 1)
                            .text("type", config.writerTypes[i].view())
                            .raw("media", writerMediaNames(config, i))
                            .number("stateCode", state)
                            .text("state", writerStep(state).name)
                            .number("progress", state > kDeviceTaken ? slot.progress.load() : 0)
                            .number("fifo", slot.fifoPercent)
                            .textOrNull("holder", state != kDeviceFree && config.showUsers
                                                      ? writerHolder(slot, connections)
                                                      : std::string())
                            .number("reservationSecondsLeft",
                                    reserved ? reservationLeft(slot.reservedUntil, now) : 0)
                            .number("elapsedSeconds", job.elapsedSeconds)
                            .number("stepSeconds", job.stepSeconds)
                            .numberOrNull("sizeMB", job.sizeMB, busy && job.sizeMB > 0)
                            .numberOrNull("bytesPerSecond", job.bytesPerSecond,
                                          busy && job.bytesPerSecond > 0)
                            .numberOrNull("secondsLeft", job.secondsLeft,
                                          busy && job.secondsLeft >= 0)
                            .done());
    }
    return array(items);
}

std::string readers(const Config& config, const DeviceSlots& slots) {
    std::vector<std::string> items;
    // copySupport is part of the loop condition, so with copying off the array is empty even when
    // readers are configured.
    for (int32_t i = 0; config.copySupport && i < std::min(config.readerCount, DeviceSlots::kCount);
         i++) {
        int32_t state = slots.reader(i).deviceState;
        items.push_back(JsonObject()
                            .number("number", i + 1)
                            .text("id", config.readerIds[i].view())
                            .number("stateCode", state)
                            .text("state", readerStateName(state))
                            .done());
    }
    return array(items);
}

std::string recentSessions(const RecentSessions& recent, bool showUsers) {
    std::vector<std::string> items;
    // rows() returns a copy, newest first, which lives until the loop ends; the mutex is not held
    // while the text is built.
    for (const RecentSessions::Row& row : recent.rows())
        items.push_back(JsonObject()
                            .number("number", row.no)
                            .text("date", row.date)
                            .text("time", row.time)
                            .text("client", showUsers ? row.client : "anonymous")
                            .number("size", row.size)
                            .text("result", row.result)
                            .done());
    return array(items);
}

std::string queue(const std::vector<QueueRow>& rows, time_t now) {
    std::vector<std::string> items;
    // A start later than now, possible when the clock is set back, counts as 0 seconds waited.
    // With now 100, a since of 70 gives 30 and a since of 130 gives 0.
    for (const QueueRow& row : rows)
        items.push_back(JsonObject()
                            .text("kind", queueKindName(row.kind))
                            .number("rank", row.rank)
                            .text("since", localTime(row.since))
                            .number("waitingSeconds", now > row.since ? now - row.since : 0)
                            .textOrNull("client", row.client)
                            .textOrNull("medium", row.medium)
                            .done());
    return array(items);
}

std::string uploads(const std::vector<UploadEntry>& uploads,
                    const std::vector<ConnectionEntry>& connections, bool showUsers) {
    std::vector<std::string> items;
    for (const UploadEntry& upload : uploads) {
        // Stays empty, and so becomes null, when showUsers is off or no entry carries the upload's
        // connection number. The two lists are separate snapshots, so an upload's connection may
        // be absent from the other.
        std::string client;
        for (const ConnectionEntry& entry : connections)
            if (showUsers && entry.number == upload.connection)
                client = entry.user + "@" + entry.peerAddress;
        items.push_back(JsonObject()
                            .text("session", shownSession(upload.session, showUsers))
                            .textOrNull("client", client)
                            .number("bytes", upload.bytes)
                            .number("size", upload.size)
                            .boolean("paused", upload.paused)
                            .text("state", upload.paused ? "paused" : "flowing")
                            .done());
    }
    return array(items);
}

int32_t freeWriters(const Config& config, const DeviceSlots& slots) {
    int32_t free = 0;
    // Reads the states again after writers() has read them, so the count can differ from the list
    // in the same answer when a writer changes in between.
    for (int32_t i = 0; i < std::min(config.writerCount, DeviceSlots::kCount); i++)
        free += slots.writer(i).deviceState == kDeviceFree ? 1 : 0;
    return free;
}

std::string limited(int64_t open, int64_t limit) {
    return JsonObject().number("open", open).number("limit", limit).done();
}

}  // namespace

String Status::json(const Config& config, const DeviceSlots& slots,
                    const std::vector<ConnectionEntry>& connections, const SpoolFigures& spool,
                    const RecentSessions& recent, std::string_view problem, time_t now,
                    const std::vector<UploadEntry>& uploadList, int64_t nowMs) {
    // A caller that leaves nowMs at its default gets the milliseconds from now. The widening comes
    // before the multiplication, which would overflow in a 32-bit time_t.
    if (nowMs == 0) nowMs = int64_t{now} * 1000;
    // One copy serves all four statistics, so they agree with each other. The rows are fetched
    // separately later and may already include a session that these counts lack.
    RecentSessions::Counts counts = recent.counts();
    // The queue lengths and the queue list both come from these rows and therefore match.
    const std::vector<QueueRow> rows = queueRows(connections, config.showUsers);
    // Spool sizes are held in KB and divided down to whole MB, so 1535 KB shows as 1. The totals
    // add what the log held at start to what was counted since.
    std::string json =
        JsonObject()
            .text("product", kProgramName)
            .text("version", kVersion)
            .textOrNull("configurationError", problem)
            .raw("writers", writers(config, slots, connections, now, nowMs))
            .raw("readers", readers(config, slots))
            .raw("connections",
                 limited(static_cast<int64_t>(connections.size()), config.maxOpenConnections))
            .raw("sessions", limited(spool.openSessions, config.maxOpenSessions))
            .raw("spool", JsonObject()
                              .number("sessions", spool.sessionsTotal)
                              .number("usedMB", spool.sizeInKBytes / 1024)
                              .number("limitMB", spool.maxSizeInKBytes / 1024)
                              .number("limitMBPerSession", config.maxMBytesPerSession)
                              .done())
            .raw("statistics",
                 JsonObject()
                     .number("sessionsSinceStart", counts.okSessions)
                     .number("sessionsTotal", counts.okSessionsLogged + counts.okSessions)
                     .number("writtenMBSinceStart", counts.writtenMB)
                     .number("writtenMBTotal", counts.writtenMBLogged + counts.writtenMB)
                     .done())
            .raw("recentSessions", recentSessions(recent, config.showUsers))
            .number("freeWriters", freeWriters(config, slots))
            .raw("queueLengths", JsonObject()
                                     .number("session", queueLength(rows, QueueKind::session))
                                     .number("writer", queueLength(rows, QueueKind::writer))
                                     .number("reader", queueLength(rows, QueueKind::reader))
                                     .done())
            .raw("queue", queue(rows, now))
            .raw("uploads", uploads(uploadList, connections, config.showUsers))
            .done();
    return String(std::string_view(json + "\n"));
}

// configurationError() has to run before the configuration is fetched: it may reload and mend it,
// and the answer should describe the result. Its text is meant for the error page, so only whether
// it is empty matters here.
String Status::json() {
    // Asked like the status page, a broken configuration is retried here too.
    bool problem = !configurationError().isEmpty();
    // Holding the shared pointer keeps this configuration alive to the end of the call, even if
    // another request replaces the current one.
    std::shared_ptr<const Config> config = Config::current();
    std::string text;
    // The error's own message goes first. A problem without a configuration error can only be the
    // missing Store, and with neither the text stays empty and shows as null.
    if (config->error)
        text = config->error->getMessage().view();
    else if (problem)
        text = "store == NULL";
    // Both times come from a single clock reading, so seconds and milliseconds cannot disagree:
    // 1999 ms gives second 1.
    const int64_t nowMs = nowMilliseconds();
    return json(*config, DeviceSlots::instance(), ConnectionRegistry::instance().snapshot(),
                spoolFigures(), recent(), text, static_cast<time_t>(nowMs / 1000),
                Uploads::instance().snapshot(), nowMs);
}
