// The status model: the ring of recent sessions, the counters, the reading of
// the sessions record file, and the two sections built from them.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "web/status.h"

namespace {

// Each test feeds a fresh RecentSessions through add or readLog and compares the HTML it builds
// with markup assembled by the helpers here, so a section is checked byte for byte. Client texts,
// sizes and results go in raw; escaping, date and size formatting and hiding of users show up in
// the sections, while rows() gives the stored fields. Sessions read from a log and sessions added
// later share one numbering and one total, but the since-start counters take only the added ones.
const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const std::string kHeader =
    "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
    "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
    "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n"
    "</tr>\n";

std::string cell(const std::string& text) {
    return kCell + text + "</td>";
}

// The user and size cells are spelled out instead of going through cell(), because they carry an
// align attribute ahead of bgcolor and the comparison is exact.
std::string row(int no, const std::string& date, const std::string& time, const std::string& user,
                const std::string& size, const std::string& result) {
    const std::string color = "\"<i18n>colorTableCellBackground</i18n>\"";
    return "<tr>" + cell(std::to_string(no)) + cell(date) + cell(time) +
           "<td align=\"center\" bgcolor=" + color + ">" + user + "</td>" +
           "<td align=\"right\" bgcolor=" + color + ">" + size + "</td>" +
           cell(result) + "</tr>\n";
}

// Both table rows put the figure since start before the total, so a swapped pair in the model
// fails the tests where the two differ.
std::string statistics(int since, int total, long long mbSince, long long mbTotal) {
    return "<tr>" + cell("<i18n>Sessions</i18n>") + cell(std::to_string(since)) +
           cell(std::to_string(total)) + "</tr>\n<tr>" + cell("<i18n>MB written</i18n>") +
           cell(std::to_string(mbSince)) + cell(std::to_string(mbTotal)) + "</tr>\n";
}

std::string text(const String& s) {
    return std::string(s.view());
}

// The type is long long so that products such as 5000 * kMB = 5242880000 are computed in 64 bits;
// with int they would overflow.
constexpr long long kMB = 1048576;

TEST(RecentSessionsTest, EmptyModelShowsHeaderAloneAndZeroStatistics) {
    RecentSessions model;
    // A log that cannot be opened must leave the model empty and usable, without an exception.
    model.readLog("/nonexistent/sessions");
    EXPECT_EQ(text(model.sessionsSection(true)), kHeader);
    EXPECT_EQ(text(model.statisticsSection()), statistics(0, 0, 0, 0));
}

TEST(RecentSessionsTest, TwelveSessionsShowRowsTwelveDownToThree) {
    RecentSessions model;
    // The i % 10 keeps the seconds to one digit after the 0: sessions 10, 11 and 12 get 03:00:00,
    // 03:00:01 and 03:00:02.
    for (int i = 1; i <= 12; i++)
        model.add("20261221", "03:00:0" + std::to_string(i % 10), "u" + std::to_string(i) + "@h", i,
                  "OK");
    std::string expected = kHeader;
    for (int i = 12; i >= 3; i--)
        expected += row(i, "2026-12-21", "03:00:0" + std::to_string(i % 10),
                        "u" + std::to_string(i) + "@h", std::to_string(i) + " B", "OK");
    EXPECT_EQ(text(model.sessionsSection(true)), expected);
}

TEST(RecentSessionsTest, OnlyOkSessionsCountTheirWholeMegabytes) {
    RecentSessions model;
    model.add("20261221", "03:00:00", "a@h", 700 * kMB, "OK");
    model.add("20261221", "03:00:01", "a@h", 2 * kMB - 1, "OK");  // 1 MB, rounded down
    model.add("20261221", "03:00:02", "a@h", 900 * kMB, "Invalid medium!");
    model.add("20261221", "03:00:03", "a@h", 900 * kMB, "write failed: BROKEN pipe");
    model.add("20261221", "03:00:04", "a@h", 5000 * kMB, "OK");  // above 32 bits of bytes
    RecentSessions::Counts counts = model.counts();
    EXPECT_EQ(counts.okSessions, 3);
    // 700 + 1 + 5000 = 5701: the two failed sessions of 900 MB add nothing, though they still make
    // up two of the five rows below.
    EXPECT_EQ(counts.writtenMB, 5701);
    EXPECT_EQ(model.rows().size(), 5u);
    EXPECT_EQ(text(model.statisticsSection()), statistics(3, 3, 5701, 5701));
}

TEST(RecentSessionsTest, ClientTextsAreEscapedAndHiddenWithoutShowUsers) {
    RecentSessions model;
    model.add("20261221", "03:00:00", "<script>@10.0.0.1", 1, "cannot open <b>&x");
    EXPECT_EQ(text(model.sessionsSection(true)),
              kHeader + row(1, "2026-12-21", "03:00:00", "&lt;script&gt;@10.0.0.1", "1 B",
                            "cannot open &lt;b&gt;&amp;x"));
    // Hiding users replaces the client cell alone; the result text stays visible and stays
    // escaped.
    EXPECT_EQ(text(model.sessionsSection(false)),
              kHeader + row(1, "2026-12-21", "03:00:00", "<i18n>anonymous</i18n>", "1 B",
                            "cannot open &lt;b&gt;&amp;x"));
}

// The page reads a record's date, size and failure text the way people
// write them; a date that is no YYYYMMDD stays as it is.
TEST(RecentSessionsTest, DatesSizesAndFailuresReadAsWords) {
    RecentSessions model;
    // 308281344 bytes are exactly 294 MB, so no decimal is shown, while 40978432 bytes are about
    // 39.08 MB and read 39.1 MB. The underscore in the result becomes a space in the section.
    model.add("20270101", "10:00:00", "a@h", 308281344, "Invalid_medium!");
    model.add("2027-1-1", "10:00:01", "a@h", 40978432, "OK");
    EXPECT_EQ(text(model.sessionsSection(true)),
              kHeader + row(2, "2027-1-1", "10:00:01", "a@h", "39.1 MB", "OK") +
                  row(1, "2027-01-01", "10:00:00", "a@h", "294 MB", "Invalid medium!"));
}

// A sessions file as the record writer leaves it, with lines that do not fit.
TEST(RecentSessionsTest, ReadsTheSessionsFileSkippingLinesThatDoNotFit) {
    TempDir dir;
    // Three lines fit: alice, dave and erin, the last with tabs between its fields. The size of
    // bob is no number, carol lacks the later fields and one line is empty. A skipped line takes
    // no number.
    dir.write("sessions",
              "20261220 10:00:00 alice                00:00:05 00:04:00  734003200 S OK\n"
              "20261220 10:10:00 bob                  00:00:05 00:00:10 notanumber S OK\n"
              "20261220 10:20:00 carol\n"
              "\n"
              "20261220 10:30:00 dave                 00:00:01 00:00:02          0 C "
              "Invalid_medium!\n"
              "20261220\t10:40:00\terin\t00:00:01\t00:02:00\t1073741824\tI\tOK\n");
    RecentSessions model;
    model.readLog(dir.file("sessions"));
    std::vector<RecentSessions::Row> rows = model.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].client, "erin");
    EXPECT_EQ(rows[0].size, 1073741824);
    // rows() keeps the underscore as the file has it; the space appears only when the section is
    // built.
    EXPECT_EQ(rows[1].result, "Invalid_medium!");
    EXPECT_EQ(rows[2].date, "20261220");
    EXPECT_EQ(rows[2].time, "10:00:00");
    EXPECT_EQ(rows[2].no, 1);
    // The log's sessions count in the total only; the next one since start too.
    EXPECT_EQ(text(model.statisticsSection()), statistics(0, 2, 0, 1724));
    model.add("20261221", "03:00:00", "f@h", 1024 * kMB, "OK");
    EXPECT_EQ(text(model.statisticsSection()), statistics(1, 3, 1024, 2748));
    // Numbering goes on from the three log rows, and index 0 is the newest session.
    EXPECT_EQ(model.rows()[0].no, 4);
}

TEST(RecentSessionsTest, LongLogFieldsAreCut) {
    TempDir dir;
    std::string user(200, 'u');
    dir.write("sessions", "20261220 10:00:00 " + user + " 00:00:05 00:04:00 1 S OK\n");
    RecentSessions model;
    model.readLog(dir.file("sessions"));
    ASSERT_EQ(model.rows().size(), 1u);
    // The 200 characters are cut to 79, and the line is kept as a row instead of being skipped.
    EXPECT_EQ(model.rows()[0].client, std::string(79, 'u'));
}

}  // namespace
