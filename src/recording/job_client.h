// What a recording job sees of the client it works for.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// The jobs (burn, blank, copy, image building, DVD+RW writing, verification,
// the MP3 pump) report through this interface and never touch a socket, so
// that they can be run against a recording stand-in in tests. The connection
// handler implements it. All calls come from the connection's own thread.
//
// Lines: any number of informational lines, then exactly one final line per
// command. A line's text is cut at its first newline; nothing at all is sent
// while the client is offline.
class JobClient {
  public:
    // One informational line: prefix is "INFO", "HINT", "CDRECORD", "MKISOFS"
    // or "Duveroror". CDRECORD and MKISOFS lines reach only a client that
    // asked for them.
    void message(const char* prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The final line of the command: "OK" with a text (empty for ok()) or
    // "ERR". A second final line for the same command is not sent.
    void ok();
    void ok(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // True when the client has sent something (a cancel, or the end of its
    // input); never blocks and consumes nothing.
    virtual bool clientInputPending() const = 0;
    // Offline: nothing more is sent to the client, and waits no longer look
    // for its cancel. Once set it stays set until the connection ends.
    virtual bool isOffline() const = 0;
    virtual void setOffline() = 0;

    // The connection's number (1, 2, ...): queues and device slots name the
    // connection by it.
    virtual int32_t connectionNumber() const = 0;
    // The client's user name as the record lines and copy files show it
    // ("unknown" when it gave none).
    virtual std::string userText() const = 0;

    // The path of the copy file for the connection's next tool run
    // (logDir/USER/START.NNN; Process::setCopyFile decides whether it is
    // written). Each call gives a new name.
    virtual std::string nextLogFileName() = 0;
    // Records one burned medium after each copy: type "S" (data session),
    // "I" (image or audio) or "C" (copied disc), result "OK" or the error
    // message. Never throws.
    virtual void logSession(char type, const std::string& result) = 0;
    // A writer (1, 2, ...) has been reserved for the job and waits up to
    // minutes for the client's disc. Never throws.
    virtual void writerReserved(int32_t writerNo, int32_t minutes) {
        (void)writerNo;
        (void)minutes;
    }

  protected:
    JobClient() = default;
    JobClient(const JobClient&) = default;
    JobClient& operator=(const JobClient&) = default;
    virtual ~JobClient() = default;

    // The implementations behind the printf-style calls above; prefix of a
    // final line is "OK" or "ERR".
    virtual void informational(const char* prefix, const char* format, va_list args) = 0;
    virtual void finalReply(const char* prefix, const char* format, va_list args) = 0;
};
