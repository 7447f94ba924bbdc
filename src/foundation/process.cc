#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "foundation/log.h"
#include "foundation/exception.h"
#include "foundation/files.h"
#include "foundation/mutex.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kPidRoom = 24;  // decimal digits of a process id and the NUL

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor that landed on 0, 1 or 2 (possible when the server's own
// standard streams are closed) above them, so that the child's dup2 onto 0..2
// cannot overwrite a pipe end it still has to duplicate.
int aboveStdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

bool makePipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = aboveStdio(fds[0]);
    fds[1] = aboveStdio(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

// Maps a waitpid status onto the result encoding of getResult.
int encodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return Process::kKilledBase + WTERMSIG(status);
    if (WIFSTOPPED(status)) return Process::kStopped;
    return Process::kWaitFailed;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Everything the child needs between fork and exec, prepared by the parent so
// that the child only makes async-signal-safe system calls: no allocation, no
// stdio, no locks (another thread of the server may have held one at the fork).
struct ChildPlan {
    char* const* argv;
    const char* workingDir;
    int stdinFd, stdoutFd, stderrFd;
    const int* pipeFds[3];
    char tracePath[kPathSize + sizeof "/childs/" + kPidRoom];  // prefix, or empty: no trace
};

// Appends the decimal digits of n at p; async-signal-safe.
char* putDecimal(char* p, long n) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) *p++ = digits[--count];
    *p = 0;
    return p;
}

void mark(int traceFd, char step) {
    if (traceFd < 0) return;
    char text[2] = {step, '\n'};
    ssize_t ignored = ::write(traceFd, text, sizeof text);
    (void)ignored;
}

// The child between fork and exec. It becomes the leader of a process group
// of its own, so that the tool's own children can be signalled with it. The
// trace file records how far it got: 1 file opened, 2 descriptors
// redirected, 3 pipes closed, 4 working directory changed, 5 program cannot
// be executed.
[[noreturn]] void runChild(ChildPlan& plan) {
    ::setpgid(0, 0);
    int traceFd = -1;
    if (plan.tracePath[0]) {
        putDecimal(plan.tracePath + std::strlen(plan.tracePath), static_cast<long>(::getpid()));
        traceFd =
            aboveStdio(::open(plan.tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        mark(traceFd, '1');
    }
    ::dup2(plan.stdinFd, STDIN_FILENO);
    ::dup2(plan.stdoutFd, STDOUT_FILENO);
    ::dup2(plan.stderrFd, STDERR_FILENO);
    mark(traceFd, '2');
    for (const int* pair : plan.pipeFds)
        for (int i = 0; i < 2; i++)
            if (pair[i] >= 0) ::close(pair[i]);
    mark(traceFd, '3');
    if (plan.workingDir && ::chdir(plan.workingDir) != 0) _exit(Process::kBadWorkingDir);
    mark(traceFd, '4');
    ::execvp(plan.argv[0], plan.argv);
    mark(traceFd, '5');
    if (traceFd >= 0) ::close(traceFd);
    _exit(Process::kCannotExecute);
}

Mutex traceMutex;
ProcessTrace traceSettings GUARDED_BY(traceMutex);

// Fills plan.tracePath with "logDir/childs/" when the debug setting asks for
// child traces, and creates that directory; the child appends its process id.
void prepareTrace(ChildPlan& plan) {
    plan.tracePath[0] = 0;
    ProcessTrace trace;
    {
        MutexLock lock(traceMutex);
        trace = traceSettings;
    }
    if (trace.debug.find("Process::start") == std::string::npos) return;
    // Leaves room for the process id that the child appends.
    std::snprintf(plan.tracePath, sizeof plan.tracePath - kPidRoom, "%s/childs/",
                  trace.logDir.c_str());
    mkdirs(plan.tracePath);
}

}  // namespace

void Process::configure(const ProcessTrace& trace) {
    MutexLock lock(traceMutex);
    traceSettings = trace;
}

Process::Process(const char* programPath) {
    appendArg(programPath ? programPath : "");
}

Process::~Process() {
    if (pid_ > 0 && result_ < 0) {
        signalGroup(SIGKILL);
        getResult();
    }
    Log::debug("Process", "~Process() %s %d result = %d", args_[0].get(), static_cast<int>(pid_),
               result_);
    copyFile_.reset();
    reader_.reset();
    for (int* fd :
         {&inPipe_[0], &inPipe_[1], &outPipe_[0], &outPipe_[1], &errPipe_[0], &errPipe_[1]})
        closeFd(*fd);
}

void Process::appendArg(const char* text) {
    size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length + 1);
    args_[argCount_++] = std::move(copy);
}

void Process::addArg(const char* format, ...) {
    if (argCount_ >= kMaxEntries) throw Exception("Process::addArg: to many args");
    char buffer[kArgBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    appendArg(buffer);
}

void addWords(Process& process, const char* text) {
    std::string word;
    for (const char* p = text;; p++) {
        if (*p == ' ' || *p == '\t' || *p == 0) {
            if (!word.empty()) process.addArg("%s", word.c_str());
            word.clear();
            if (*p == 0) return;
        } else {
            word += *p;
        }
    }
}

void Process::setStdin(int fd) {
    closeFd(inPipe_[0]);
    inPipe_[0] = fd;
    stdinGiven_ = true;
}

void Process::start(const char* workingDir, bool separateStderr) {
    if (pid_ != -1) throw Exception("Process::start: already started");
    if (stdinGiven_)
        inPipe_[0] = aboveStdio(inPipe_[0]);
    else if (!makePipe(inPipe_))
        throw Exception("inPipe failed");
    if (!makePipe(outPipe_)) throw Exception("outPipe failed");
    if (outPipeSize_ > 0) ::fcntl(outPipe_[1], F_SETPIPE_SZ, outPipeSize_);
    if (separateStderr && !makePipe(errPipe_)) throw Exception("errPipe failed");

    char* argv[kMaxEntries + 1];
    for (int i = 0; i <= argCount_; i++) argv[i] = args_[i].get();  // args_[argCount_] is null
    ChildPlan plan{argv,
                   workingDir,
                   inPipe_[0],
                   outPipe_[1],
                   separateStderr ? errPipe_[1] : outPipe_[1],
                   {inPipe_, outPipe_, errPipe_},
                   {}};
    prepareTrace(plan);

    pid_t pid = ::fork();
    if (pid < 0) throw Exception("fork failed");
    if (pid == 0) runChild(plan);

    pid_ = pid;
    // Also in the parent: a signal sent before the child has run must still
    // reach its group.
    ::setpgid(pid, pid);
    Log::debug("Process", "start() %s %d", args_[0].get(), static_cast<int>(pid_));
    closeFd(inPipe_[0]);
    closeFd(outPipe_[1]);
    closeFd(errPipe_[1]);
    reader_.reset(new (std::nothrow) LineReader(separateStderr ? errPipe_[0] : outPipe_[0]));
    if (!reader_) throw Exception("open inStream failed");
}

const char* Process::nextLine(int timeoutSec) {
    if (!reader_) return nullptr;
    const char* line = reader_->readLine(timeoutSec, readDeadline_);
    if (line) copy(line);
    return line;
}

namespace {

bool isTimeout(const Exception& e) {
    return e.is(Exception::Kind::timeout);
}

// Puts the read deadline of a Process back when a limited read ends.
class DeadlineScope {
  public:
    explicit DeadlineScope(Process::Clock::time_point& deadline) : deadline_(deadline) {}
    ~DeadlineScope() { deadline_ = Process::Clock::time_point::max(); }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    Process::Clock::time_point& deadline_;
};

}  // namespace

const char* Process::nextLineWithin(std::chrono::milliseconds silence) {
    DeadlineScope scope(readDeadline_);
    readDeadline_ = Clock::now() + silence;
    try {
        return nextLine(0);
    } catch (const Exception& e) {
        if (!isTimeout(e)) throw;
    }
    terminate();
    throw Exception("%s printed no line for %s", toolName().c_str(), limitText(silence).c_str());
}

int Process::run(std::chrono::milliseconds limit, const LineHandler& onLine,
                 const CancelCheck& cancel) {
    start(nullptr, false);
    const Clock::time_point end = Clock::now() + limit;
    DeadlineScope scope(readDeadline_);
    bool output = true;
    for (;;) {
        // Each wait ends in time for the next look at the cancel check.
        const Clock::time_point step = cancel ? std::min(end, Clock::now() + kCancelPoll) : end;
        if (output) {
            readDeadline_ = step;
            try {
                const char* line = nextLine(0);
                if (line == nullptr)
                    output = false;
                else if (onLine)
                    onLine(line);
            } catch (const Exception& e) {
                if (!isTimeout(e)) throw;
            }
        } else if (endedBy(step)) {
            return getResult();
        }
        if (cancel && cancel()) {
            terminate();
            return kCancelled;
        }
        if (Clock::now() >= end) break;
    }
    if (!output && endedBy(end)) return getResult();
    terminate();
    throw Exception("%s did not end within %s", toolName().c_str(), limitText(limit).c_str());
}

bool Process::lineAvailable() const {
    return reader_ && reader_->hasLine();
}

int Process::getResult() {
    Log::debug("Process", "getResult() %d %d", static_cast<int>(pid_), result_);
    if (pid_ <= 0 || result_ >= 0) return result_;
    reader_.reset();
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    result_ = waited < 0 ? kWaitFailed : encodeStatus(status);
    return result_;
}

int Process::resultWithin(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || result_ >= 0 || endedBy(Clock::now() + limit)) return getResult();
    terminate();
    throw Exception("%s did not end within %s", toolName().c_str(), limitText(limit).c_str());
}

void Process::terminate() {
    if (pid_ <= 0 || result_ >= 0) return;
    signalGroup(SIGTERM);
    endedBy(Clock::now() + kTerminateGrace);
    // Sent before the tool is reaped: its process id, and with it the group's,
    // cannot have been given to another process yet.
    signalGroup(SIGKILL);
    getResult();
}

bool Process::endedBy(Clock::time_point deadline) const {
    constexpr auto kPoll = std::chrono::milliseconds(10);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT: the tool stays a zombie until getResult reaps it.
        int waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited < 0 && errno == EINTR) continue;
        // A failed wait has nothing to wait for.
        if (waited < 0 || info.si_pid == pid_) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
    }
}

std::string Process::programName() const {
    const char* program = args_[0].get();
    const char* slash = std::strrchr(program, '/');
    return slash ? slash + 1 : program;
}

std::string Process::toolName() const {
    std::string name = programName();
    for (int i = 1; i < argCount_; i++) {
        if (args_[i][0] != '-') continue;
        name.append(" ").append(args_[i].get());
        break;
    }
    return name;
}

std::string Process::limitText(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void Process::signalGroup(int signal) {
    // The group is gone when the tool has already made itself a new one (or
    // the race of setpgid was lost); the tool itself is signalled then.
    if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

ssize_t Process::readOut(void* buffer, size_t n) {
    setNonBlocking(outPipe_[0]);
    return ::read(outPipe_[0], buffer, n);
}

ssize_t Process::writeIn(const void* buffer, size_t n) {
    setNonBlocking(inPipe_[1]);
    return ::write(inPipe_[1], buffer, n);
}

void Process::closeStdin() {
    closeFd(inPipe_[1]);
}

int Process::waitIO() {
    pollfd fds[2] = {{outPipe_[0], POLLIN, 0}, {inPipe_[1], POLLOUT, 0}};
    return ::poll(fds, 2, -1);
}

void Process::setCopyFile(const char* path) {
    copyFile_.reset();
    if (Log::level() > 8) {
        mkdirs(path);
        copyFile_.reset(std::fopen(path, "we"));
        copyTarget_ = copyFile_ ? CopyTarget::file : CopyTarget::none;
    } else {
        copyTarget_ = CopyTarget::log;
    }
}

String Process::copyLine(pid_t pid, const char* line) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(pid));
    std::string text(prefix);
    text += line;
    return String(std::string_view(text));
}

void Process::copy(const char* line) {
    if (copyTarget_ == CopyTarget::file) {
        std::fprintf(copyFile_.get(), "%s\n", line);
        std::fflush(copyFile_.get());
    } else if (copyTarget_ == CopyTarget::log && Log::level() >= 5) {
        Log::log(5, copyLine(pid_, line).cString());
    }
}

void Process::logArgs() const {
    if (Log::level() < 4) return;
    char text[kArgBufferSize + 32];
    std::snprintf(text, sizeof text, "Process: <%s>", args_[0].get());
    Log::log(4, text);
    for (int i = 1; i < argCount_; i++) {
        std::snprintf(text, sizeof text, "%8d: <%s>", i, args_[i].get());
        Log::log(4, text);
    }
}
