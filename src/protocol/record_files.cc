/*
 * Turns the course of a connection and the outcome of each burned medium into single text lines
 * and appends them to files below logDir. The text builders at the top are pure apart from the
 * local time zone; the writers further down combine them, take the file's mutex and append through
 * appendTo. Client text passes through recordField or pathComponent before it reaches a record
 * line or a path. logSession is the longest route: sessions file, status model, CDinfos file, then
 * the mail, and a sessions file that cannot be opened ends it at the first step.
 */
#include "protocol/record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/descriptor.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "protocol/mail.h"
#include "recording/disc_info.h"
#include "web/status.h"

namespace {

// One mutex per record file, held from its open to its close so that lines
// from different connections never interleave. A finished session appends to
// the sessions file, adds itself to the status model and appends to the
// CDinfos file, all under the sessions mutex. The order is sessions, CDinfos,
// then the status model's mutex, which is innermost: the model takes it only
// inside its own calls and never calls out while it holds it.
Mutex connectsMutex;
Mutex cdinfosMutex ACQUIRED_BEFORE(Status::recent().mutex());
Mutex sessionsMutex ACQUIRED_BEFORE(cdinfosMutex, Status::recent().mutex());
// Atomic because saveLineStr takes no mutex: threads dumping at the same time still draw different
// numbers.
std::atomic<uint32_t> lineStrCounter{0};

// localtime_r fills the caller's own struct, where localtime would share one buffer between the
// connection threads.
struct tm localTime(time_t when) {
    struct tm tm {};
    localtime_r(&when, &tm);
    return tm;
}

// For times and numbers only: a result over 63 characters is cut, so texts of free length are
// joined as strings instead.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// Appends text with one write to the file at path; false when it cannot be
// opened.
bool appendTo(const std::string& path, const std::string& text) {
    // With O_APPEND the kernel seeks to the current end at each write, so existing lines are never
    // overwritten.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) return false;
    ssize_t n;
    do {
        // A write that fails with EINTR has written nothing, so repeating the whole text cannot
        // double a part of it.
        n = ::write(file.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    return true;
}

// "%-20s": the text, padded with blanks to 20 characters, never cut.
std::string padded(std::string text) {
    // "bob" gets 17 blanks. A longer name shifts the columns after it, but the fields can still be
    // split at blanks.
    if (text.size() < 20) text.append(20 - text.size(), ' ');
    return text;
}

// The text on one line: control characters become blanks.
std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
    return out;
}

// Uses oneLine rather than recordField, so the error message keeps its blanks and stays readable.
// The outcome of sendMail is ignored, as it logs its own failures.
void mailError(const std::string& recipient, const SessionRecord& record) {
    std::string body = dateTimeText(record.startTime) + " " + oneLine(record.user) + " " +
                       record.type + " " + oneLine(record.result) + "\n";
    sendMail(recipient.c_str(), "CD-Writer-Error", body.c_str());
}

}  // namespace

std::string timestampText(time_t when) {
    struct tm tm = localTime(when);
    // tm_year counts from 1900 and tm_mon from 0: December 2002 is held as 102 and 11.
    return format("%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string dateMinuteText(time_t when) {
    struct tm tm = localTime(when);
    return format("%4d%02d%02d_%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
}

// logSession cuts this text by position: the date is characters 0 to 7, the time starts at 9. A
// change of layout must be made there too.
std::string dateTimeText(time_t when) {
    struct tm tm = localTime(when);
    return format("%4d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string durationText(time_t span) {
    const time_t day = 24 * 60 * 60;
    // The second modulo keeps a negative span, as after a clock set back, in range: -1 becomes
    // 86399, shown as 23:59:59, and 90000 becomes 01:00:00.
    time_t s = (span % day + day) % day;
    return format("%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
}

std::string recordField(std::string_view text) {
    // An empty field would leave two blanks in a row and lower the field count for a reader that
    // splits at blanks.
    if (text.empty()) return "_";
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) c = '_';
    return out;
}

std::string pathComponent(std::string_view text) {
    if (text.empty()) return "_";
    std::string out(text);
    for (char& c : out) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || std::strchr("-_.@+", c) != nullptr;
        if (!kept) c = '_';
    }
    // Only the first dot matters, since no "/" is left to begin another component: ".." becomes
    // "_.".
    if (out[0] == '.') out[0] = '_';
    return out;
}

int64_t writtenBytes(const DiscInfo& disc) {
    if (disc.freeBlocks <= disc.remainingBlocks) return 0;
    // Widened to 64 bits before subtracting, so the product below cannot overflow 32 bits. With a
    // sectorSize of 2048 and 1000 blocks used: 4 * 1000 / 2 * 1024 = 2048000.
    int64_t blocks = static_cast<int64_t>(disc.freeBlocks) - disc.remainingBlocks;
    return disc.sectorSize / 512 * blocks / 2 * 1024;
}

std::string connectsLine(time_t startTime, std::string_view user, time_t now, int64_t bytes) {
    return dateTimeText(startTime) + " " + padded(recordField(user)) + " " +
           durationText(now - startTime) + format(" %10" PRId64 "\n", bytes);
}

std::string sessionsLine(const SessionRecord& record, time_t now, int64_t size) {
    return dateTimeText(record.startTime) + " " + padded(recordField(record.user)) + " " +
           durationText(record.jobStartTime - record.sessionOpenedTime) + " " +
           durationText(now - record.writeStartTime) + format(" %10" PRId64 " ", size) +
           record.type + " " + recordField(record.result) + "\n";
}

std::string cdinfosLine(const DiscInfo& disc, std::string_view result) {
    char data[128];
    // The two -1 columns and "unknown" are constants that hold their places in the line. The
    // result is appended outside the buffer because its length has no limit.
    std::snprintf(data, sizeof data, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d",
                  disc.manufacturerIndex, -1, -1, "unknown", disc.erasable ? "RW" : "R",
                  disc.totalBlocks, disc.freeBlocks, disc.remainingBlocks, disc.speed);
    return std::string(data) + " " + recordField(result) + "\n";
}

void logConnection(const char* logDir, time_t startTime, std::string_view user, int64_t bytes) {
    // Built before the lock is taken, so other connections wait only for the append.
    std::string line = connectsLine(startTime, user, time(nullptr), bytes);
    MutexLock lock(connectsMutex);
    appendTo(std::string(logDir) + "/connects", line);
}

void logSession(const char* logDir, const SessionRecord& record, const DiscInfo& disc,
                const SessionNotice& notice) {
    {
        MutexLock lock(sessionsMutex);
        // Read under the mutex, so sessions are stamped in the order in which their lines are
        // appended.
        const time_t now = time(nullptr);
        const int64_t size = writtenBytes(disc);
        if (!appendTo(std::string(logDir) + "/sessions", sessionsLine(record, now, size))) return;
        Log::debug("SEGV0104", "3");
        const std::string stamp = dateTimeText(now);
        const std::string client = notice.clientUserName + "@" + notice.peerAddress;
        Status::addSession(String(std::string_view(stamp).substr(0, 8)),
                           String(std::string_view(stamp).substr(9, 8)), String(client), size,
                           String(record.result));
        // Taken while sessionsMutex is still held, which keeps the CDinfos lines in the same order
        // as the sessions lines.
        MutexLock cdinfos(cdinfosMutex);
        appendTo(std::string(logDir) + "/CDinfos", cdinfosLine(disc, record.result));
    }
    // The mail program runs without a lock held: it may take its time.
    if (record.result != "OK" && notice.eMailOnError) mailError(*notice.eMailOnError, record);
}

void saveLineStr(const char* logDir, const char (&line)[1024]) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/lineStr/pid%04d.%03u", logDir, static_cast<int>(gettid()),
                  lineStrCounter.fetch_add(1));
    // Must precede the open: O_CREAT creates the file but no missing directory.
    mkdirs(path);
    char dump[1024] = {};
    // strnlen stops at the buffer's size, so a line without a terminating zero is not read past
    // its end.
    std::memcpy(dump, line, strnlen(line, sizeof dump));
    // The counter restarts with the process and thread ids recur, so a name may exist already;
    // O_TRUNC then replaces the old dump.
    Descriptor file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) {
        Log::info("saveLineStr(): cannot save lineStr");
        return;
    }
    if (::write(file.get(), dump, sizeof dump) != static_cast<ssize_t>(sizeof dump))
        Log::info("saveLineStr(): n != sizeof lineStr");
}

std::string nextLogFileName(const char* logDir, std::string_view user, time_t startTime,
                            uint32_t& counter) {
    // Counted up first, so a counter at 0 gives ".001"; past 999 the number just grows wider. The
    // caller keeps the counter, and nothing is created on disk here.
    counter++;
    char number[16];
    std::snprintf(number, sizeof number, ".%03u", counter);
    return std::string(logDir) + "/" + pathComponent(user) + "/" + timestampText(startTime) +
           number;
}
