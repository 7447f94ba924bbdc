// The machine-readable status: the data of the status page as one JSON
// object, for monitoring.
#include <cstdio>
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
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t length = c >= 0xF0 && c <= 0xF4  ? 4
                            : c >= 0xE0             ? 3
                            : c >= 0xC2 && c < 0xE0 ? 2
                                                    : 0;
            bool valid = length > 0 && i + length <= text.size();
            for (size_t k = 1; valid && k < length; k++)
                valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (valid) {
                out.append(text.substr(i, length));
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
    JsonObject& text(const char* name, std::string_view value) {
        appendString(key(name), value);
        return *this;
    }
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
    JsonObject& raw(const char* name, const std::string& json) {
        key(name) += json;
        return *this;
    }
    std::string done() const { return out_ + "}"; }

  private:
    std::string& key(const char* name) {
        out_ += out_.size() > 1 ? "," : "";
        appendString(out_, name);
        out_ += ':';
        return out_;
    }
    std::string out_ = "{";
};

std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
    return out + "]";
}

std::string writers(const Config& config, const DeviceSlots& slots,
                    const std::vector<ConnectionEntry>& connections, time_t now) {
    std::vector<std::string> items;
    for (int32_t i = 0; i < std::min(config.writerCount, DeviceSlots::kCount); i++) {
        const DeviceSlot& slot = slots.writer(i);
        int32_t state = slot.deviceState;
        bool reserved = state == kDeviceTaken;
        items.push_back(JsonObject()
                            .number("number", i + 1)
                            .text("type", config.writerTypes[i].view())
                            .text("media", writerMediaNames(writerMediaAt(config, i)))
                            .number("stateCode", state)
                            .text("state", writerStep(state).name)
                            .number("progress", state > kDeviceTaken ? slot.progress.load() : 0)
                            .number("fifo", slot.fifoPercent)
                            .textOrNull("holder", state != kDeviceFree && config.showUsers
                                                      ? writerHolder(slot, connections)
                                                      : std::string())
                            .number("reservationSecondsLeft",
                                    reserved ? reservationLeft(slot.reservedUntil, now) : 0)
                            .done());
    }
    return array(items);
}

std::string readers(const Config& config, const DeviceSlots& slots) {
    std::vector<std::string> items;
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

std::string limited(int64_t open, int64_t limit) {
    return JsonObject().number("open", open).number("limit", limit).done();
}

}  // namespace

String Status::json(const Config& config, const DeviceSlots& slots,
                    const std::vector<ConnectionEntry>& connections, const SpoolFigures& spool,
                    const RecentSessions& recent, std::string_view problem, time_t now) {
    RecentSessions::Counts counts = recent.counts();
    std::string json =
        JsonObject()
            .text("product", kProgramName)
            .text("version", kVersion)
            .textOrNull("configurationError", problem)
            .raw("writers", writers(config, slots, connections, now))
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
            .done();
    return String(std::string_view(json + "\n"));
}

String Status::json() {
    // Asked like the status page, a broken configuration is retried here too.
    bool problem = !configurationError().isEmpty();
    std::shared_ptr<const Config> config = Config::current();
    std::string text;
    if (config->error)
        text = config->error->getMessage().view();
    else if (problem)
        text = "store == NULL";
    return json(*config, DeviceSlots::instance(), ConnectionRegistry::instance().snapshot(),
                spoolFigures(), recent(), text, time(nullptr));
}
