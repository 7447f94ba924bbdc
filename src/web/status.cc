#include "web/status.h"

#include <charconv>
#include <fstream>

#include "config/config.h"
#include "web/html.h"

namespace {

constexpr int64_t kBytesPerMB = 1048576;
constexpr size_t kMaxLogLine = 4095;  // characters of a sessions line that count
constexpr size_t kMaxLogField = 79;   // characters kept of the date, time and user

std::string escaped(std::string_view text) {
    return std::string(htmlEscape(String(text)).view());
}

// Splits a sessions line into its blank- or tab-separated fields; the eighth
// field (the result) runs to the end of the line, blanks included.
std::vector<std::string_view> logFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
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

bool parseSize(std::string_view text, int64_t& size) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string statusCell(std::string_view text) {
    std::string cell(kCellStart);
    cell.append(text).append(kCellEnd);
    return cell;
}

void RecentSessions::add(std::string_view date, std::string_view time, std::string_view client,
                         int64_t size, std::string_view result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only an outcome of exactly "OK" is a success: a failure text that merely
    // contains the two letters ("BROKEN", "TOOK") is not one.
    if (result == "OK") {
        counts_.okSessions++;
        counts_.writtenMB += size / kBytesPerMB;
    }
    Row row{++sessionNo_, std::string(date),  std::string(time), std::string(client),
            size,         std::string(result)};
    if (count_ < kRows) {
        ring_[(start_ + count_++) % kRows] = std::move(row);
    } else {
        ring_[start_] = std::move(row);
        start_ = (start_ + 1) % kRows;
    }
}

void RecentSessions::readLog(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view text(line);
        text = text.substr(0, kMaxLogLine);
        std::vector<std::string_view> fields = logFields(text);
        int64_t size = 0;
        if (fields.size() < 6 || !parseSize(fields[5], size)) continue;
        auto cut = [](std::string_view field) { return field.substr(0, kMaxLogField); };
        add(cut(fields[0]), cut(fields[1]), cut(fields[2]), size,
            fields.size() > 7 ? fields[7] : std::string_view());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.okSessionsLogged = counts_.okSessions;
    counts_.writtenMBLogged = counts_.writtenMB;
    counts_.okSessions = 0;
    counts_.writtenMB = 0;
}

std::vector<RecentSessions::Row> RecentSessions::rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> newestFirst;
    for (int i = count_ - 1; i >= 0; i--) newestFirst.push_back(ring_[(start_ + i) % kRows]);
    return newestFirst;
}

RecentSessions::Counts RecentSessions::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

String RecentSessions::sessionsSection(bool showUsers) const {
    std::string text =
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
        "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
        "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
        "</tr>\n";
    for (const Row& row : rows()) {
        text.append("<tr>")
            .append(statusCell(std::to_string(row.no)))
            .append(statusCell(escaped(row.date)))
            .append(statusCell(escaped(row.time)))
            .append("<td align=\"center\" bgcolor=")
            .append(kCellColor)
            .append(">")
            .append(showUsers ? escaped(row.client) : "<i18n>anonymous</i18n>")
            .append(kCellEnd)
            .append("<td align=\"right\" bgcolor=")
            .append(kCellColor)
            .append(">")
            .append(std::to_string(row.size))
            .append(kCellEnd)
            .append(statusCell(escaped(row.result)))
            .append("</tr>\n");
    }
    return String(std::string_view(text));
}

String RecentSessions::statisticsSection() const {
    Counts c = counts();
    std::string text = "<tr>";
    text.append(statusCell("<i18n>Sessions</i18n>"))
        .append(statusCell(std::to_string(c.okSessions)))
        .append(statusCell(std::to_string(c.okSessionsLogged + c.okSessions)))
        .append("</tr>\n<tr>")
        .append(statusCell("<i18n>GB written</i18n>"))
        .append(statusCell(std::to_string(c.writtenMB / 1024)))
        .append(statusCell(std::to_string((c.writtenMBLogged + c.writtenMB) / 1024)))
        .append("</tr>\n");
    return String(std::string_view(text));
}

RecentSessions& Status::recent() {
    static RecentSessions model;
    return model;
}

void Status::start() {
    recent().readLog(std::string(Config::current()->logDir.view()) + "/sessions");
}

void Status::addSession(const String& date, const String& time, const String& client, int64_t size,
                        const String& result) {
    recent().add(date.view(), time.view(), client.view(), size, result.view());
}

String Status::sessionsSection() {
    return recent().sessionsSection(Config::current()->showUsers);
}

String Status::statisticsSection() {
    return recent().statisticsSection();
}
