/*
 * Runs outside programs as child processes whose input and output are files, so no pipe can fill
 * up and stall them. runProgram() polls a child to its end or its limit and then reads the files,
 * while BackgroundProgram holds one from constructor to destructor. Both rely on spawn() giving
 * the child its own process group, which lets a signal to the negative pid reach its descendants
 * too.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace lyrtest {

namespace {

// Forks args in a process group of its own with the given files as its
// standard input, output and error; the child's pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out,
            const std::string& err) {
    // execv takes pointers to writable characters, so they point into a copy that lives until the
    // call.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int i = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(i, 0);
        // The duplicates do not inherit close-on-exec: descriptors 0 to 2 survive execv while the
        // originals close.
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        // Reached only when execv failed; _exit skips the exit handlers and stream buffers
        // inherited from the test process.
        _exit(127);
    }
    return pid;
}

std::string baseName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

ProgramRun runProgram(const TempDir& dir, const std::vector<std::string>& args,
                      const std::string& input, std::chrono::seconds limit) {
    static int runs = 0;
    // The counter keeps the files of repeated runs apart: a third run overall, of /usr/bin/tool,
    // uses tool-3.in, tool-3.out and tool-3.err.
    const std::string stem = dir.file(baseName(args[0]) + "-" + std::to_string(++runs));
    { std::ofstream(stem + ".in", std::ios::binary) << input; }
    const pid_t pid = spawn(args, stem + ".in", stem + ".out", stem + ".err");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool killed = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ProgramRun run;
    // A program ended by signal 11 gives 139, and one killed at the limit gives -1.
    run.status = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    run.out = TempDir::read(stem + ".out");
    run.err = TempDir::read(stem + ".err");
    return run;
}

BackgroundProgram::BackgroundProgram(const TempDir& dir, const std::vector<std::string>& args)
    : log_(dir.file(baseName(args[0]) + ".log")) {
    pid_ = spawn(args, "/dev/null", log_, log_);
}

BackgroundProgram::~BackgroundProgram() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    // Up to 100 pauses of 20 ms, about 2 seconds, for an orderly end; SIGKILL then also takes
    // group members that outlived the program.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

bool BackgroundProgram::running() const {
    return pid_ > 0 && kill(pid_, 0) == 0;
}

}  // namespace lyrtest
