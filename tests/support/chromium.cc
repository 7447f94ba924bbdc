/*
 * Runs the browser as a child process in a process group of its own and polls for its end, so that
 * a hanging page cannot block the tests. Output goes to files, which unlike pipes cannot fill up
 * while the parent merely polls. Runs that share a directory truncate the same two files, so they
 * must not overlap.
 */
#include "support/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lyrtest {

using namespace std::chrono_literals;

BrowserRun runChromium(const TempDir& dir, const std::vector<std::string>& extra) {
    // Counts over the whole process, so two runs in one directory get different profiles.
    static int runs = 0;
    std::vector<std::string> args = {
        kChromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--enable-logging=stderr",
        "--user-data-dir=" + dir.file("profile-" + std::to_string(++runs))};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    // Points into the strings of args, which must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = dir.file("chromium.out"), errPath = dir.file("chromium.err");

    pid_t pid = fork();
    if (pid == 0) {
        // Makes the child's pid the group id, so kill(-pid) below also reaches the browser's
        // helper processes.
        setpgid(0, 0);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    BrowserRun run;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            // Marks the timeout, as the real status would just show SIGKILL.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A crash by signal 11 is reported as 139.
    run.status =
        status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    run.out = TempDir::read(outPath);
    run.err = TempDir::read(errPath);
    return run;
}

}  // namespace lyrtest
