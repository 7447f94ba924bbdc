// Recording options and the jobs that use the writer (burnSession, blank,
// burnCopy): the option commands to send and the progress of a running job.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/status_view.h"

class Connection;
class Display;
struct Greeting;

struct RecordingOptions {
    int copies = 0;      // 0: the server's default
    int speed = 0;       // 0: the server's default
    std::string medium;  // "", "cd", "dvd+rw", "dvd+r"
    int writer = 0;      // the writer's number; 0: any the server chooses
    bool multi = false, close = false, dao = false, testWrite = false, verify = false;
    bool blankFirst = false, format = false, hfs = false, offline = false;
    bool noJoliet = false, noRockRidge = false;  // both are on for a data disc otherwise
    std::string volumeId, bootImage;
};

// The option command lines for a job, in protocol 4 form. A data disc gets
// Joliet and Rock Ridge unless they were switched off. Throws ClientError
// (kRefused) for an option this server does not offer (from its greeting).
std::vector<std::string> optionCommands(const RecordingOptions& options, bool dataDisc,
                                        const Greeting& greeting);

// The burnSession line for the options ("multi", "offline").
std::string burnSessionLine(const RecordingOptions& options);

struct JobOutcome {
    bool ok = false;
    bool cancelled = false;             // the client cancelled the wait (Ctrl-C)
    std::string text;                   // the final reply's text
    std::optional<WriterFacts> writer;  // the writer reserved, when the status told it
    bool verified = false;              // the verification ran
    long long shortKB = 0;              // what the data need beyond the disc's room
    std::chrono::steady_clock::duration taken{};
};

// How a job's lines name what it waits for and what it does once the tool
// runs.
struct JobNames {
    std::string waitingFor = "a writer";  // the queue, in the lines of the rank
    std::string working = "writing";      // the stage after "cdrecord started"
    std::string medium = "a blank CD-R";  // what to insert while the writer waits
    int tracks = 0;                       // the tracks of an audio disc (shown "track 2 of 3")
    // Asked once the writer is reserved: which writer it is.
    std::function<std::optional<WriterFacts>()> findWriter;
};

// Sends a job's command line and shows its progress until the final reply.
// A Ctrl-C sends a line, which cancels the job while it waits for a writer
// or a medium; a second Ctrl-C leaves at once (ClientError kInterrupted).
JobOutcome runJob(Connection& connection, const std::string& line, Display& display,
                  bool showToolOutput, const JobNames& names = {});

// newSession or openSession, which may wait in the server's session queue
// (its rank shown, Ctrl-C cancels the wait). Throws ClientError: kRefused
// with the ERR line, kInterrupted after a cancelled wait.
void openSession(Connection& connection, const std::string& line, Display& display);

// What each line of a running job shows (exposed for tests).
class JobView {
  public:
    JobView(Display& display, bool showToolOutput, JobNames names = {})
        : display_(display), showTools_(showToolOutput), names_(std::move(names)) {}
    void onLine(const std::string& line);
    // Called about once a second while no line comes: the countdown of the
    // reservation moves on.
    void tick();
    // True once the disc is at work (a medium was found): a Ctrl-C no
    // longer cancels anything.
    bool atWork() const { return atWork_; }
    const std::optional<WriterFacts>& writer() const { return writer_; }
    bool verified() const { return verified_; }
    long long shortKB() const { return shortKB_; }

  private:
    void showWait();
    void onHint(const std::string& hint);
    // The hints with numbers; false when the hint is not of the kind, or its
    // numbers are not whole numbers in range.
    bool trackProgress(const std::string& hint);
    bool rank(const std::string& hint);
    bool capacity(const std::string& hint);
    void stage(const std::string& label, const std::string& announce);

    Display& display_;
    bool showTools_;
    JobNames names_;
    std::string stage_ = "working";
    bool atWork_ = false, waiting_ = false, verified_ = false;
    long long shortKB_ = 0;
    std::optional<WriterFacts> writer_;
    std::chrono::steady_clock::time_point reservedAt_{};
};
