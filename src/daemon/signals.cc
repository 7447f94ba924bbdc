#include "daemon/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/thread.h"
#include "recording/device_slots.h"

namespace {

// Write end of the pipe on which sigHupHandler asks for a reopen; set before
// the handlers are installed and never changed.
int reopenRequests = -1;

// True while a connection holds a reader or a writer. A reload then would
// run the drive inquiries of the detection against a drive at work (a
// logrotate's SIGHUP comes at any hour, also during a night's burn).
bool drivesInUse() {
    const DeviceSlots& slots = DeviceSlots::instance();
    for (int32_t i = 0; i < Config::kMaxDevices; i++)
        if (slots.writer(i).reservedBy.load() != 0 || slots.reader(i).reservedBy.load() != 0)
            return true;
    return false;
}

// For the bytes on the pipe, reopens the log and then reloads the
// configuration (which also brings a new TLS certificate into use), once no
// drive is in use; requests that came while a reload ran, or while it
// waited, are served by one more. Both take mutexes, which a handler must
// not wait for: the interrupted thread may hold them.
class LogReopener : public Thread {
  public:
    explicit LogReopener(Descriptor requests) : requests_(std::move(requests)) {}
    void run() override {
        for (;;) {
            if (!takeRequests(-1)) return;
            Log::reopen();
            if (drivesInUse()) {
                Log::log(1, "configuration reload after SIGHUP waits until no drive is in use");
                while (drivesInUse()) {
                    // A request meanwhile reopens the log at once.
                    const int ready = waitOnce(requests_.get(), POLLIN, 1000);
                    if (ready > 0 && !takeRequests(0)) return;
                    if (ready > 0) Log::reopen();
                }
            }
            Config::reload();
            Log::log(1, "configuration reloaded after SIGHUP");
        }
    }

  private:
    // Reads the requests waiting (after a wait of at most ms, -1: no limit);
    // false when the pipe has ended.
    bool takeRequests(int ms) {
        if (ms >= 0 && waitOnce(requests_.get(), POLLIN, ms) <= 0) return true;
        char requests[64];
        for (;;) {
            const ssize_t n = ::read(requests_.get(), requests, sizeof requests);
            if (n < 0 && errno == EINTR) continue;
            return n > 0;
        }
    }

    Descriptor requests_;
};

// A handler leaves errno as it found it, for the code it interrupted.
class KeepErrno {
  public:
    ~KeepErrno() { errno = saved_; }

  private:
    int saved_ = errno;
};

// Without exit handlers: they are not safe while other threads run on.
[[noreturn]] void endProcess(const char* line, int status) {
    Log::signalLine(1, line);
    _exit(status);
}

void sigAbrtHandler(int) {
    endProcess("sigAbrtHandler: preparing for termination", 128 + SIGABRT);
}
void sigBusHandler(int) {
    endProcess("sigBusHandler: preparing for termination", 128 + SIGBUS);
}
void sigSegvHandler(int) {
    endProcess("sigSegvHandler: preparing for termination", 128 + SIGSEGV);
}
void sigTermHandler(int) {
    endProcess("sigTermHandler: preparing for termination", 0);
}

void sigHupHandler(int) {
    KeepErrno keep;
    Log::signalLine(1, "sigHupHandler: reopening the log file");
    const char request = 'h';
    if (::write(reopenRequests, &request, 1) < 0) {
        // A full pipe already holds a request that has not been served.
    }
}

void sigPipeHandler(int) {
    KeepErrno keep;
    Log::signalLine(4, "sigPipeHandler: broken pipe");
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void startLogReopener() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw Exception("cannot create the pipe of the log reopener");
    Descriptor readEnd(ends[0]);
    reopenRequests = ends[1];                    // open for the life of the process
    fcntl(reopenRequests, F_SETFL, O_NONBLOCK);  // the handler never waits on it
    auto reopener = std::make_unique<LogReopener>(std::move(readEnd));
    // The thread inherits a mask without the signals sent to the process, so
    // that they reach the threads that act on them.
    sigset_t external, previous;
    sigemptyset(&external);
    for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&external, sig);
    pthread_sigmask(SIG_BLOCK, &external, &previous);
    const bool started = reopener->start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) throw Exception("cannot start the log reopener thread");
    reopener.release();  // it deletes itself
}

}  // namespace

void installSignalHandlers() {
    startLogReopener();
    install(SIGABRT, sigAbrtHandler);
    install(SIGBUS, sigBusHandler);
    install(SIGSEGV, sigSegvHandler);
    install(SIGTERM, sigTermHandler);
    install(SIGHUP, sigHupHandler);
    install(SIGPIPE, sigPipeHandler);
}
