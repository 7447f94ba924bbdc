// Helpers of the recording tests: a temporary directory, a published test
// configuration and the log captured into a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Config;
class Process;

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A configuration read from an empty file in dir, with logDir = dir, published
// as the active one once the caller has changed it (publishConfig).
std::shared_ptr<Config> makeConfig(const TempDir& dir);
void publishConfig(std::shared_ptr<Config> config);

// The log written into dir/log from now on, with the given level and debug
// categories; closeLog() ends it.
void openLog(const TempDir& dir, int logLevel, const char* debug = "");
void closeLog();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, bool executable = false);

// Every line the process returns through nextLine(0) until the end of output.
std::vector<std::string> allLines(Process& process);

// A real transcript of tests/fixtures/tool-output.
std::string transcript(const char* name);
