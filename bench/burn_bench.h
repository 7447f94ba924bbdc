// What the benchmarks that run the burn steps in their own process share:
// the simulator's programs, the system's, timing and a configuration that
// writes on the fly onto the simulator's first drive.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace bench {

// A program of the build's tools folder (the simulator, the verify tool).
inline std::string tool(const char* name) {
    return std::string(LYR_TOOL_BIN) + "/" + name;
}

// The program itself, not a wrapper script found first along PATH (a
// version manager's shim would add a shell to every run).
inline std::string program(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// Runs a program with its arguments (no shell) and waits for it; its status.
// quiet: its output goes to /dev/null.
inline int run(const std::vector<std::string>& args, bool quiet = false) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (quiet) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The time work takes, starting with no dirty pages left from before, so that
// neither side pays for the other's writeback.
inline double seconds(const std::function<void()>& work) {
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Publishes a configuration read from dir/config that burns on the fly with
// mkisofs on the simulator's drive 0,0,0, logging into dir/log.
inline void publishBenchConfig(const TempDir& dir, const std::string& mkisofs) {
    auto config = std::make_shared<Config>(dir.file("config").c_str());
    config->item(config->indexOf("cdrecordPath")).value =
        std::make_unique<String>(tool("cdrecord-dummy").c_str());
    config->mkisofsPath = mkisofs.c_str();
    config->writerCount = 1;
    config->writerDevices[0] = "0,0,0";
    config->imageOnTheFly = true;
    config->defaultFilesDir = dir.file("none").c_str();
    config->logDir = dir.file("log").c_str();
    Config::publish(config);
}

}  // namespace bench
