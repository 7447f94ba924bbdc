// One run of an external tool as a child process: its argument list, the pipes of
// its standard input, output and error, its output lines and its exit status.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "foundation/line_reader.h"
#include "foundation/string.h"

// The settings that decide whether a started child records its start-up steps:
// the debug categories (a trace is written when they name "Process::start")
// and the log directory whose "childs" folder receives the traces.
struct ProcessTrace {
    std::string debug;
    std::string logDir;
};

// A Process belongs to the one thread that creates it and holds no lock. The
// only shared data it reads are the trace settings (copied before the fork,
// under their own mutex) and the log level.
//
// Life: built (arguments added) -> started (lines read) -> collected (result
// set). It is started at most once. Each tool runs in a process group of its
// own, and signals go to the whole group, so that the tool's own children
// (mkisofs under growisofs, the commands of a script) end with it.
// Destroying a started Process whose result is not collected kills the group
// with SIGKILL and reaps the tool; every descriptor the Process still holds is
// closed.
//
// Every run is limited: run() by the time the whole run may take, a reading
// loop by nextLine's timeout or by nextLineWithin. A tool past its limit is
// ended with terminate() and the reader gets an Exception naming the tool and
// the limit.
class Process {
  public:
    using Clock = std::chrono::steady_clock;
    using LineHandler = std::function<void(const char*)>;
    using CancelCheck = std::function<bool()>;

    static constexpr int kMaxEntries = 255;      // program and at most 254 arguments
    static constexpr int kArgBufferSize = 1024;  // an argument is at most 1023 bytes

    // Values of getResult() besides an exit status 0 to 255.
    static constexpr int kNotCollected = -1;  // not yet collected, or never started
    static constexpr int kWaitFailed = 256;
    static constexpr int kStopped = 257;
    static constexpr int kKilledBase = 1000;    // killed by signal n: 1000 + n
    static constexpr int kCannotExecute = 128;  // exit status of the child itself
    static constexpr int kBadWorkingDir = 129;  // exit status of the child itself
    // What run() returns when its cancel check ended the tool.
    static constexpr int kCancelled = 258;

    // How long terminate() lets a tool end on SIGTERM before it kills the group.
    static constexpr std::chrono::seconds kTerminateGrace{5};
    // How often run() asks its cancel check.
    static constexpr std::chrono::milliseconds kCancelPoll{50};

    // The trace settings of every tool started from now on; the owner of the
    // settings calls it whenever a configuration becomes active.
    static void configure(const ProcessTrace& trace);

    // programPath is copied; a name without "/" is looked up along PATH at start.
    explicit Process(const char* programPath);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    virtual ~Process();

    // Appends one argument formatted printf-style (cut to 1023 bytes). A text
    // from the configuration, a session or a user is passed as "%s", never as the
    // format. Throws "Process::addArg: to many args" when 254 arguments are there.
    void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Before start: fd becomes the child's standard input instead of a new pipe.
    // The Process owns fd from now on and closes it in the parent after the fork.
    void setStdin(int fd);

    // Before start: the capacity asked for the pipe of standard output, set
    // before the tool can write into it (the system's default pipe stays when
    // it refuses the size).
    void setOutPipeSize(int bytes) { outPipeSize_ = bytes; }

    // Starts the tool in workingDir (null: the current directory). separateStderr
    // false: standard output and error share one pipe and its lines are read;
    // true: the lines read are standard error, standard output is left for
    // readOut / getOutFd. Throws "inPipe failed", "outPipe failed", "errPipe
    // failed", "fork failed", "open inStream failed". A program that cannot be
    // run is no error here: the child exits with 128 (129 for a bad workingDir).
    void start(const char* workingDir, bool separateStderr);

    // The next output line (valid until the next call), or null at the end of the
    // output or before start. timeoutSec 0 waits for ever; with timeoutSec > 0 a
    // silent tool raises "timeout" (the tool keeps running). The line is copied
    // as chosen by setCopyFile. Subclasses interpret the line.
    virtual const char* nextLine(int timeoutSec);

    // True when a complete line is buffered, so that nextLine does not block.
    bool lineAvailable() const;

    // nextLine, but a tool that gives no line within `silence` is ended with
    // terminate() and Exception "<tool> printed no line for <silence>" thrown.
    const char* nextLineWithin(std::chrono::milliseconds silence);

    // start(null, false), every line through nextLine to onLine (when given),
    // then getResult(), all within `limit` from the start. A tool that has not
    // ended by then is ended with terminate() and Exception "<tool> did not
    // end within <limit>" thrown. cancel, when given, is asked every
    // kCancelPoll while the tool runs; when it says true the tool is ended
    // the same way and kCancelled returned (getResult() then tells how the
    // tool ended). Exceptions of onLine and of nextLine pass; the tool is
    // then killed when the Process is destroyed.
    int run(std::chrono::milliseconds limit, const LineHandler& onLine = {},
            const CancelCheck& cancel = {});

    // Waits for the tool once (later calls return the same value) and returns the
    // result: exit status 0..255, 1000 + n when killed by signal n, 257 stopped,
    // 256 when waiting failed, -1 when never started. No lines can be read after.
    int getResult();

    // getResult, for a tool whose output has ended: one that has not ended
    // `limit` later is ended with terminate() and Exception "<tool> did not
    // end within <limit>" thrown.
    int resultWithin(std::chrono::milliseconds limit);

    // A started, uncollected tool and its group are sent SIGTERM; after the
    // tool has ended, or kTerminateGrace has passed, whatever is left of the
    // group (the tool itself when it ignores SIGTERM) is sent SIGKILL and the
    // tool reaped.
    void terminate();

    // The program's file name ("cdrecord" for "/usr/bin/cdrecord").
    std::string programName() const;
    // The tool as the limit errors name it: programName() and the first
    // argument that starts with "-" ("cdrecord -inq").
    std::string toolName() const;

    // A limit as the limit errors give it: "3 s", or "1500 ms" when it is no
    // whole number of seconds.
    static std::string limitText(std::chrono::milliseconds limit);

    // Read ends of the output and error pipes, write end of the input pipe
    // (-1 when there is none).
    int getOutFd() const { return outPipe_[0]; }
    int getInFd() const { return inPipe_[1]; }
    int getErrFd() const { return errPipe_[0]; }

    // Non-blocking read of standard output / write to standard input; they return
    // what read / write return (-1 with EAGAIN when nothing can move now). A
    // write to a tool that has gone raises SIGPIPE (the server handles it).
    ssize_t readOut(void* buffer, size_t n);
    ssize_t writeIn(const void* buffer, size_t n);
    // Closes the write end of standard input: the tool sees the end of its input.
    void closeStdin();
    // Blocks until standard output is readable or standard input is writable;
    // returns the poll result (number of ready descriptors, -1 on error).
    int waitIO();

    // Where output lines are copied: with the log level above 8 into the file at
    // path (parent directories created, truncated, one line each, flushed; nothing
    // is copied when it cannot be opened); otherwise into the log at level 5 as
    // copyLine() gives it.
    void setCopyFile(const char* path);

    // Logs at level 4 "Process: <program>" and "%8d: <%s>" per argument.
    void logArgs() const;

    // The log form of a copied output line: "S", the process id in five digits
    // at least, a blank and the line.
    static String copyLine(pid_t pid, const char* line);

    pid_t getPid() const { return pid_; }
    int getArgCount() const { return argCount_; }
    const char* getArg(int index) const { return args_[index].get(); }

  private:
    enum class CopyTarget { none, log, file };
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    void appendArg(const char* text);
    void signalGroup(int signal);
    // True when the tool has ended by `deadline` (it is left to be reaped).
    bool endedBy(Clock::time_point deadline) const;
    void copy(const char* line);

    // Constant after construction, then only arguments appended before start.
    int argCount_ = 0;
    std::array<std::unique_ptr<char[]>, kMaxEntries + 1> args_;
    pid_t pid_ = -1;
    int result_ = kNotCollected;
    bool stdinGiven_ = false;
    int outPipeSize_ = 0;  // 0: the system's default
    int inPipe_[2] = {-1, -1};
    int outPipe_[2] = {-1, -1};
    int errPipe_[2] = {-1, -1};
    std::unique_ptr<LineReader> reader_;
    // Every wait for a line ends here too (set by run and nextLineWithin).
    Clock::time_point readDeadline_ = Clock::time_point::max();
    CopyTarget copyTarget_ = CopyTarget::none;
    std::unique_ptr<FILE, FileCloser> copyFile_;
};

// Adds every word of text (separated by blanks and tabs) as one verbatim
// argument, in order; runs of separators give no empty arguments.
void addWords(Process& process, const char* text);
