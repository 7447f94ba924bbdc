// The record files under logDir: their line formats, the dump of unknown
// command lines, the copy file names and the mail on error.
#include "protocol/record_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocol/server.h"
#include "recording/disc_info.h"
#include "support/log_capture.h"
#include "support/paired_server.h"
#include "support/temp_dir.h"
#include "web/status.h"

namespace {

// 24 December 2002, 12:00:00 UTC.
constexpr time_t kChristmasNoon = 1040731200;

// A directory that does not exist gives an empty list: with the error_code overload the iterator
// starts at its end instead of throwing. So a test can count zero mails even if the mail directory
// was never made.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The expected texts are written in UTC, so the time zone is fixed around each test; otherwise the
// literals would match only on machines set to UTC.
class RecordFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // tzset() makes the C library read TZ again; changing the environment alone need not reach
        // localtime_r().
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }

    // A copy that waited 65 seconds between sessionOpenedTime (+10) and jobStartTime (+75), shown
    // as 00:01:05 in the sessions line. writeStartTime is the present time and differs from run to
    // run, so the line tests give their end time relative to it. The result holds a space, which
    // shows where a text is rewritten and where it is kept.
    SessionRecord failedCopy() const {
        SessionRecord record;
        record.startTime = kChristmasNoon;
        record.user = "alice";
        record.sessionOpenedTime = kChristmasNoon + 10;
        record.jobStartTime = kChristmasNoon + 75;
        record.writeStartTime = time(nullptr);
        record.type = 'C';
        record.result = "Invalid medium!";
        return record;
    }

    TempDir dir;
};

TEST_F(RecordFiles, TimeTexts) {
    // 3723 seconds are 1 h, 2 min and 3 s, so noon becomes 13:02:03. The same instant is used for
    // all three formats; the second one drops the seconds.
    EXPECT_EQ(timestampText(kChristmasNoon + 3723), "20021224130203");
    EXPECT_EQ(dateMinuteText(kChristmasNoon + 3723), "20021224_1302");
    EXPECT_EQ(dateTimeText(kChristmasNoon + 3723), "20021224 13:02:03");
    EXPECT_EQ(durationText(3723), "01:02:03");
    EXPECT_EQ(durationText(0), "00:00:00");
    EXPECT_EQ(durationText(86400 + 61), "00:01:01");  // a day wraps
    EXPECT_EQ(durationText(-1), "23:59:59");          // as the clock of the day before
}

TEST_F(RecordFiles, ConnectsLine) {
    // The third column is the difference of the two times, 3723 s, and not a time of day. The name
    // is padded to 20 columns and the number is set right in 10.
    EXPECT_EQ(connectsLine(kChristmasNoon, "alice", kChristmasNoon + 3723, 1234),
              "20021224 12:00:00 alice                01:02:03       1234\n");
    // A longer name is not cut.
    EXPECT_EQ(connectsLine(kChristmasNoon, "a-name-of-twenty-five-chars", kChristmasNoon, 0),
              "20021224 12:00:00 a-name-of-twenty-five-chars 00:00:00          0\n");
}

// A client's texts can neither start a line of their own nor move the
// columns after them.
TEST_F(RecordFiles, ClientTextsStayOneField) {
    // The newline and both spaces become underscores, so the text remains one field on one line.
    EXPECT_EQ(connectsLine(kChristmasNoon, "eve\n20021224 12:00:00 root", kChristmasNoon, 5),
              "20021224 12:00:00 eve_20021224_12:00:00_root 00:00:00          5\n");
    // An empty name is written as "_"; with nothing there, a reader that splits at spaces would
    // take the duration for the name.
    EXPECT_EQ(connectsLine(kChristmasNoon, "", kChristmasNoon, 5),
              "20021224 12:00:00 _                    00:00:00          5\n");
    SessionRecord record = failedCopy();
    record.user = "a b\tc";
    record.result = "two\nlines\r and\x7f more";
    DiscInfo disc;
    // Each unwanted character is replaced by one underscore, without merging: "\r" and the space
    // after it give two. The end time equals writeStartTime, hence the duration 00:00:00.
    EXPECT_EQ(sessionsLine(record, record.writeStartTime, 0),
              "20021224 12:00:00 a_b_c                00:01:05 00:00:00          0 C "
              "two_lines__and__more\n");
    const std::string cdinfos = cdinfosLine(disc, record.result);
    // The result is the last field, so the text from the last space on must be the whole of it. A
    // space left inside it would make this piece shorter and fail the check.
    EXPECT_EQ(cdinfos.substr(cdinfos.rfind(' ')), " two_lines__and__more\n") << cdinfos;
}

TEST_F(RecordFiles, SessionsLineAndTheSizeRule) {
    const SessionRecord record = failedCopy();
    DiscInfo disc;
    disc.sectorSize = 2048;
    disc.freeBlocks = 2000;
    disc.remainingBlocks = 1000;
    // The size is what the write used up of the free blocks: (2000 - 1000) * 2048 = 2048000 bytes,
    // the number in the line below.
    EXPECT_EQ(writtenBytes(disc), 1000 * 2048);
    EXPECT_EQ(sessionsLine(record, record.writeStartTime + 62, writtenBytes(disc)),
              "20021224 12:00:00 alice                00:01:05 00:01:02    2048000 C "
              "Invalid_medium!\n");
    // When the remaining blocks equal or exceed the free ones the size is 0: 2000 - 2500 must not
    // turn into a negative number of bytes.
    disc.remainingBlocks = 2000;
    EXPECT_EQ(writtenBytes(disc), 0);
    disc.remainingBlocks = 2500;
    EXPECT_EQ(writtenBytes(disc), 0);
    // A full DVD+R: more bytes than 32 bits hold.
    disc.freeBlocks = 2295104;
    disc.remainingBlocks = 0;
    // The product is 4700372992, above the 4294967296 values of 32 bits. The int64_t keeps the
    // expected value itself from overflowing.
    EXPECT_EQ(writtenBytes(disc), int64_t{2295104} * 2048);
}

TEST_F(RecordFiles, CDinfosLine) {
    // The fields left unset show the defaults that the line prints, -1 and "unknown".
    DiscInfo disc;
    disc.manufacturerIndex = 22;
    disc.erasable = 1;
    disc.totalBlocks = 359848;
    disc.freeBlocks = 359848;
    disc.remainingBlocks = 358207;
    disc.speed = 24;
    EXPECT_EQ(cdinfosLine(disc, "OK"),
              "22     -1   -1        unknown RW 359848 359848 358207 24 OK\n");
    // A disc that is not erasable is written " R", with a leading space, so that it is as wide as
    // "RW" and the columns after it stay in place.
    disc.erasable = 0;
    disc.manufacturerIndex = -1;
    EXPECT_EQ(cdinfosLine(disc, "Invalid medium!"),
              "-1     -1   -1        unknown  R 359848 359848 358207 24 Invalid_medium!\n");
}

TEST_F(RecordFiles, ConnectionsAreAppended) {
    logConnection(dir.path().c_str(), kChristmasNoon, "alice", 1);
    logConnection(dir.path().c_str(), kChristmasNoon, "bob", 2);
    std::string text = TempDir::read(dir.file("connects"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("alice"), std::string::npos);
    // The spaces on both sides show that the name stands as a field of its own.
    EXPECT_NE(text.find(" bob "), std::string::npos);
    // A log directory that cannot be written is skipped silently.
    logConnection(dir.file("missing").c_str(), kChristmasNoon, "carol", 3);
}

// A client's user text becomes a directory below logDir: it must stay one
// component inside it.
TEST_F(RecordFiles, CopyFileNames) {
    // A slash becomes an underscore wherever it stands, a dot only at the start. So "../../etc"
    // gives "_._.._etc": the later dots stay, as without slashes they no longer name a parent
    // directory. An empty name gives "_", because an empty component would put the files directly
    // into logDir.
    const std::pair<std::string, std::string> components[] = {
        {"alice", "alice"},
        {"Linux-4711-joe", "Linux-4711-joe"},
        {"joe@example.org", "joe@example.org"},
        {"..", "_."},
        {".", "_"},
        {"../../etc", "_._.._etc"},
        {"a/b", "a_b"},
        {".hidden", "_hidden"},
        {"", "_"},
        {"a b\n", "a_b_"},
    };
    for (const auto& [user, component] : components)
        EXPECT_EQ(pathComponent(user), component) << user;

    // The counter is passed by reference and goes up with each name, also when the user changes:
    // the third name ends in .003 although it is the first for "../x". It keeps names made within
    // the same second apart.
    uint32_t counter = 0;
    const std::string log = dir.path();
    EXPECT_EQ(nextLogFileName(log.c_str(), "alice", kChristmasNoon, counter),
              log + "/alice/20021224120000.001");
    EXPECT_EQ(nextLogFileName(log.c_str(), "alice", kChristmasNoon, counter),
              log + "/alice/20021224120000.002");
    EXPECT_EQ(nextLogFileName(log.c_str(), "../x", kChristmasNoon, counter),
              log + "/_._x/20021224120000.003");
}

// The dump of an unknown command holds the line and nothing of what the
// buffer held before: here the password of an earlier login line.
TEST_F(RecordFiles, LineStrDumpsOnlyTheLine) {
    LogCapture capture;
    char line[1024] = {};
    std::snprintf(line, sizeof line, "%s", "login alice a-long-secret-password");
    // Only the first six bytes are overwritten, "bogus" and its terminator. From byte 6 on the
    // buffer still holds the rest of the earlier line, beginning with "alice", and this must not
    // reach the dump.
    std::snprintf(line, sizeof line, "%s", "bogus");
    for (int i = 0; i < 3; i++) saveLineStr(dir.path().c_str(), line);

    std::vector<std::string> files = filesIn(dir.file("lineStr"));
    ASSERT_EQ(files.size(), 3u);
    for (const std::string& name : files) {
        EXPECT_EQ(name.rfind("pid", 0), 0u) << name;
        std::string dump = TempDir::read(dir.file("lineStr/" + name));
        // A dump has the full size of the buffer whatever the length of the line, so the bytes
        // behind the line have to be zeros.
        ASSERT_EQ(dump.size(), 1024u);
        EXPECT_EQ(dump.substr(0, 6), std::string("bogus\0", 6));
        // The search starts at byte 5, the terminator, and has to find nothing but zeros up to the
        // end.
        EXPECT_EQ(dump.find_first_not_of('\0', 5), std::string::npos) << name;
    }
    // The counter tells the three apart.
    EXPECT_NE(files[0].substr(files[0].find('.')), files[1].substr(files[1].find('.')));

    // No directory can be made below a regular file, not even by root, so this failure does not
    // depend on who runs the test.
    saveLineStr(dir.write("blocker", "").c_str(), line);  // below a file: cannot be created
    EXPECT_TRUE(capture.contains("saveLineStr(): cannot save lineStr")) << capture.text();
}

// The names a client gives its system and user make the connection's user
// text: its copy files still land in one directory right below logDir.
TEST_F(RecordFiles, AClientsCopyFilesStayBelowLogDir) {
    Config::publish(std::make_shared<Config>(dir.write("config", "logDir = " + dir.path() + "\n").c_str()));
    const std::string logDir = Config::current()->logDir.cString();
    PairedServer paired;
    paired.openPair();
    EXPECT_EQ(paired.command("system .."), std::vector<std::string>{"OK "});
    // With noID the user text is the system and the name joined by a hyphen, "..-../../../tmp/x".
    // Its first dot and its four slashes become underscores, which gives the directory name
    // checked below.
    EXPECT_EQ(paired.command("user noID ../../../tmp/x"), std::vector<std::string>{"OK "});
    const std::filesystem::path name = paired.server->nextLogFileName();
    // Going up two levels from the file must arrive at logDir, so exactly one directory lies
    // between them.
    EXPECT_EQ(name.parent_path().parent_path(), logDir) << name;
    EXPECT_EQ(name.parent_path().filename(), "_.-.._.._.._tmp_x") << name;
    EXPECT_EQ(name.extension(), ".001") << name;
}

// Adds what logSession() needs to run as a whole: the directory of test tools in front of PATH, so
// that its programs are found first, a directory where these leave the mails they are given, and a
// separate log directory. The notice starts with a valid recipient, so a test that expects no mail
// has to have another reason for it.
class SessionLog : public RecordFiles {
  protected:
    void SetUp() override {
        // The override hides the base's SetUp(), which has to run as well: the time in the mail is
        // compared in UTC.
        RecordFiles::SetUp();
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        setenv("PATH", (std::string(LYR_TOOL_BIN) + ":" + oldPath_).c_str(), 1);
        std::filesystem::create_directory(dir.file("sim"));
        setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
        std::filesystem::create_directory(dir.file("log"));
        disc.freeBlocks = 2000;
        disc.remainingBlocks = 1000;
        notice.eMailOnError = "admin@example.org";
        notice.clientUserName = "Alice";
        notice.peerAddress = "127.0.0.1";
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("LYRSIM_DIR");
        RecordFiles::TearDown();
    }
    std::string logDir() const { return dir.file("log"); }
    // Reads the directory anew at each call, so it can be asked again after another logSession().
    std::vector<std::string> mails() const { return filesIn(dir.file("sim/mail")); }

    DiscInfo disc;
    SessionNotice notice;

  private:
    std::string oldPath_;
};

TEST_F(SessionLog, AFailedCopyIsRecordedAndMailed) {
    // One call feeds four places. The two record files get the result with underscores, as it must
    // stay one field there, while the status section and the mail keep "Invalid medium!" as it is.
    // The status section names the client from the notice ("Alice"), the mail the user of the
    // record ("alice").
    logSession(logDir().c_str(), failedCopy(), disc, notice);
    std::string sessions = TempDir::read(dir.file("log/sessions"));
    EXPECT_NE(sessions.find("    2048000 C Invalid_medium!\n"), std::string::npos) << sessions;
    std::string cdinfos = TempDir::read(dir.file("log/CDinfos"));
    EXPECT_NE(cdinfos.find(" Invalid_medium!\n"), std::string::npos) << cdinfos;

    const std::string recent = Status::sessionsSection().cString();
    EXPECT_NE(recent.find("Alice@127.0.0.1"), std::string::npos) << recent;
    EXPECT_NE(recent.find("Invalid medium!"), std::string::npos) << recent;

    // An assertion that ends the test, since mails()[0] below needs an element.
    ASSERT_EQ(mails().size(), 1u);
    std::string mail = TempDir::read(dir.file("sim/mail/" + mails()[0]));
    EXPECT_NE(mail.find("CD-Writer-Error"), std::string::npos) << mail;
    EXPECT_NE(mail.find("admin@example.org"), std::string::npos) << mail;
    EXPECT_NE(mail.find("20021224 12:00:00 alice C Invalid medium!"), std::string::npos) << mail;
}

// Three reasons for sending nothing, one per call: the result is OK, the recipient begins with "-"
// and could be taken for an option by a mail program, or there is no recipient. The session itself
// is still recorded each time, hence the three lines.
TEST_F(SessionLog, SuccessAndUnsafeRecipientsSendNoMail) {
    SessionRecord record = failedCopy();
    record.result = "OK";
    logSession(logDir().c_str(), record, disc, notice);
    notice.eMailOnError = "-oQ/tmp/x";
    logSession(logDir().c_str(), failedCopy(), disc, notice);
    notice.eMailOnError.reset();
    logSession(logDir().c_str(), failedCopy(), disc, notice);
    EXPECT_EQ(mails().size(), 0u);
    std::string sessions = TempDir::read(dir.file("log/sessions"));
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 3) << sessions;
}

// Without the sessions file nothing at all is recorded or sent.
TEST_F(SessionLog, NoSessionsFileNoRecord) {
    // The recipient is valid and the copy failed, so the missing directory is the one thing that
    // can hold the mail back.
    logSession(dir.file("missing").c_str(), failedCopy(), disc, notice);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing/CDinfos")));
    EXPECT_EQ(mails().size(), 0u);
}

}  // namespace
