// Outside programs for the tests (Selenium's page watcher, Prometheus and
// promtool): run one to its end, or keep one running for a test's length.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lyrtest {

struct ProgramRun {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs args[0] (a path) with its arguments in a process group of its own,
// input as its standard input, outputs into files below dir; kills the
// group after limit.
ProgramRun runProgram(const TempDir& dir, const std::vector<std::string>& args,
                      const std::string& input = "",
                      std::chrono::seconds limit = std::chrono::seconds(60));

// A program that runs until the object is destroyed, which kills its process
// group and reaps it. Its output goes to dir/NAME.log.
class BackgroundProgram {
  public:
    BackgroundProgram(const TempDir& dir, const std::vector<std::string>& args);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    bool running() const;
    std::string output() const { return TempDir::read(log_); }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

}  // namespace lyrtest
