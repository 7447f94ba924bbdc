/*
 * Starts programs for the tests, gathers their output and turns the way they ended into one
 * number. Clients start on two pipes or on a pseudo-terminal, other programs on a single pipe, and
 * all of them end in collect(), which reads to the end of the output, closes the descriptors and
 * reaps the process. RunningClient splits this in two: waitForOutput() reads in small steps while
 * the client runs, and finish() hands the rest to collect(). After finish() the process id is
 * cleared, so later calls neither signal nor reap it again.
 */
#include "client_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child after the fork and never returns. setenv replaces inherited values, and an
// empty value leaves the variable set but empty. _exit skips the exit handlers and buffers copied
// from the test process; 127 is the shell's number for a command that could not be run.
[[noreturn]] void execClient(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    static std::string path = LYRADESK_PATH;
    argv.push_back(path.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// A normal exit gives its own status and death by a signal 128 plus its number, as in a shell:
// SIGINT (2) gives 130, SIGKILL (9) gives 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads the descriptors into the texts until both end, then reaps pid.
int collect(pid_t pid, std::vector<std::pair<int, std::string*>> sources, int timeoutSeconds) {
    // One deadline for the whole collection: output that keeps coming does not extend it.
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!sources.empty()) {
        // Rebuilt in each round so that entry i of fds and entry i of sources belong together
        // after an erase.
        std::vector<pollfd> fds;
        for (auto& [fd, text] : sources) fds.push_back({fd, POLLIN, 0});
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // A poll error is handled like the time limit. The child is killed and reaped so that no
        // zombie stays; the text read until then remains with the caller.
        if (left <= 0 || poll(fds.data(), fds.size(), left) <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            for (auto& [fd, text] : sources) close(fd);
            return -1;
        }
        // Backwards, because erasing entry i moves only the entries after it, which have been
        // handled already.
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sources[i].second->append(chunk, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);  // the end (on a terminal: EIO once the child is gone)
                sources.erase(sources.begin() + static_cast<long>(i));
            }
        }
    }
    // Reaped only after the output has ended, so the child cannot hang on a full pipe that nobody
    // reads.
    int status = 0;
    waitpid(pid, &status, 0);
    return decodeStatus(status);
}

// Starts the client with standard input from /dev/null and its output on
// two pipes, whose reading ends are returned.
pid_t startOnPipes(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, int& outFd, int& errFd) {
    int out[2], err[2];
    // O_CLOEXEC drops the original four descriptors when the client starts; the copies made by
    // dup2 do not carry the flag, so 1 and 2 stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execClient(args, env);
    }
    // The parent must give up the writing ends, or the reads in collect() would never see the end
    // of the output.
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
    return pid;
}

}  // namespace

ClientRun runClient(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, int timeoutSeconds) {
    int out = -1, err = -1;
    pid_t pid = startOnPipes(args, env, out, err);
    ClientRun run;
    // If the start failed, the status keeps its initial -1, the same as after the time limit.
    if (pid > 0) run.status = collect(pid, {{out, &run.out}, {err, &run.err}}, timeoutSeconds);
    return run;
}

ClientRun runProgram(const std::vector<std::string>& argv, int timeoutSeconds) {
    int out[2];
    ClientRun run;
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A program that is not found through PATH ends as status 127, not as -1.
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    run.status = collect(pid, {{out[0], &run.out}}, timeoutSeconds);
    return run;
}

RunningClient::RunningClient(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    pid_ = startOnPipes(args, env, out_, err_);
}

// A test that leaves early through a failed ASSERT still ends its client: one second to finish,
// then SIGKILL.
RunningClient::~RunningClient() {
    if (pid_ > 0) finish(1);
}

// Takes at most one chunk from each stream. An end of output is ignored here, since collect() is
// the one to close the descriptors.
void RunningClient::readAvailable(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    std::string* texts[2] = {&run_.out, &run_.err};
    for (int i = 0; i < 2; i++) {
        if (fds[i].revents == 0) continue;
        char chunk[4096];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) texts[i]->append(chunk, static_cast<size_t>(n));
    }
}

bool RunningClient::waitForOutput(const std::string& text, int timeoutSeconds) {
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (Clock::now() < deadline) {
        // The whole text so far is searched, so words split over two reads, or received before
        // this call, are found.
        if (run_.out.find(text) != std::string::npos || run_.err.find(text) != std::string::npos)
            return true;
        readAvailable(100);
    }
    return false;
}

void RunningClient::signal(int sig) {
    // After finish() the id is -1, and kill(-1) would signal every process this user may signal.
    if (pid_ > 0) kill(pid_, sig);
}

ClientRun RunningClient::finish(int timeoutSeconds) {
    // A second call returns the stored result.
    if (pid_ <= 0) return run_;
    // Fresh strings, appended below, so that the remaining output follows what waitForOutput() has
    // already read.
    std::string out, err;
    run_.status = collect(pid_, {{out_, &out}, {err_, &err}}, timeoutSeconds);
    run_.out += out;
    run_.err += err;
    pid_ = -1;
    return run_;
}

ClientRun runClientOnTerminal(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int columns,
                              int timeoutSeconds, const std::string& prompt,
                              const std::string& input) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    // The child gets the terminal as standard input, output and error, so both streams arrive
    // mixed in out and err stays empty.
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        execClient(args, env);
    }
    ClientRun run;
    if (pid < 0) return run;
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    // Skipped without a prompt. Polling in steps of 100 ms lets the loop notice the deadline while
    // the client is silent.
    while (!prompt.empty() && run.out.find(prompt) == std::string::npos &&
           Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        char chunk[4096];
        ssize_t n = poll(&p, 1, 100) == 1 ? read(master, chunk, sizeof chunk) : 0;
        if (n < 0) break;
        run.out.append(chunk, static_cast<size_t>(n));
    }
    if (!prompt.empty()) {
        // The prompt is shown before echo is switched off: give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        [[maybe_unused]] ssize_t n = write(master, input.data(), input.size());
    }
    std::string rest;
    // The time limit starts anew here, so a run with a prompt may take up to about twice
    // timeoutSeconds.
    run.status = collect(pid, {{master, &rest}}, timeoutSeconds);
    run.out += rest;
    return run;
}
