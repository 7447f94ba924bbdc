// The record files under logDir: one line per connection (connects), per
// burned medium (sessions) with its medium data (CDinfos), the dump of an
// unknown command line (lineStr/), the names of the per-connection copies of
// tool output, and the time texts they use.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

struct DiscInfo;

// --- Time texts, local time ------------------------------------------------
std::string timestampText(time_t when);   // "20021224120000"
std::string dateMinuteText(time_t when);  // "20021224_1200", names an unnamed session
std::string dateTimeText(time_t when);    // "20021224 12:00:00"
// hh:mm:ss of a span taken as a UTC time of day: a day or more wraps to 00.
std::string durationText(time_t span);

// --- Fields and lines --------------------------------------------------------
// A client's text as one field of a record line: every blank and control
// character (a newline among them) becomes "_", so the text can neither start
// a second line nor shift the columns after it; an empty text becomes "_".
std::string recordField(std::string_view text);
// A client's text as one component of a path below logDir: only letters,
// digits and "-_.@+" are kept (others become "_"), and a leading "." becomes
// "_", so "/", "." and ".." never reach the path. An empty text becomes "_".
std::string pathComponent(std::string_view text);

// Bytes written on the medium: sectorSize / 512 * (freeBlocks -
// remainingBlocks) / 2 * 1024 when freeBlocks > remainingBlocks, else 0.
int64_t writtenBytes(const DiscInfo& disc);

// "START USER(20) DURATION BYTES(10)\n".
std::string connectsLine(time_t startTime, std::string_view user, time_t now, int64_t bytes);

// What one sessions line records.
struct SessionRecord {
    time_t startTime = 0;          // of the connection
    std::string user;              // the connection's user text
    time_t sessionOpenedTime = 0;  // of the session burned
    time_t jobStartTime = 0;
    time_t writeStartTime = 0;
    char type = 'S';     // S: data session, I: image or audio session, C: copied disc
    std::string result;  // "OK" or the error message, as the job gave it
};
// "START USER(20) WAIT WRITE SIZE(10) TYPE RESULT\n": WAIT from the session's
// opening to the job's start, WRITE from the write start to now.
std::string sessionsLine(const SessionRecord& record, time_t now, int64_t size);
// The medium data, then the result as recordField gives it.
std::string cdinfosLine(const DiscInfo& disc, std::string_view result);

// --- Writing the files ------------------------------------------------------
// Each appends one line under the file's own mutex; a file that cannot be
// opened is skipped. Lock order: sessions, then CDinfos, then the status
// model; connects is never held together with another.

// Appends the connects line for a connection that ends now.
void logConnection(const char* logDir, time_t startTime, std::string_view user, int64_t bytes);

// The further facts the sessions line does not hold, for the mail on error
// and the status model.
struct SessionNotice {
    std::optional<std::string> eMailOnError;  // recipient of the mail on error
    std::string clientUserName;               // as the client gave it, or "unknown"
    std::string peerAddress;                  // or "unknown"
};
// After each copy: the sessions line; the entry of the status model's recent
// sessions (Status::addSession); the CDinfos line; with a result other than
// "OK" the mail "CD-Writer-Error" to eMailOnError. When logDir/sessions cannot be opened nothing
// at all happens. Never throws.
void logSession(const char* logDir, const SessionRecord& record, const DiscInfo& disc,
                const SessionNotice& notice);

// Writes the 1024-byte line buffer of an unknown command to
// logDir/lineStr/pidTTTT.NNN (the thread's id, a process-wide counter): the
// bytes up to the line's end and zeros after it, so nothing of an earlier,
// longer line (a password) is ever dumped. Failures are logged.
void saveLineStr(const char* logDir, const char (&line)[1024]);

// logDir/USER/TIMESTAMP.NNN: the copy file of a connection's next tool run;
// USER is the user text as pathComponent gives it, TIMESTAMP the
// connection's start, NNN the counter after incrementing it.
std::string nextLogFileName(const char* logDir, std::string_view user, time_t startTime,
                            uint32_t& counter);
