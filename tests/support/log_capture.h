// Test helper: sends the process's log into a temporary file for one test.
#pragma once

#include <string>

// Opens the log on a fresh temporary directory with the given level and debug
// categories; the destructor closes the log and removes the directory.
class LogCapture {
public:
    explicit LogCapture(int logLevel = 1, const std::string& debug = "");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;  // everything written so far
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    const std::string& dir() const { return dir_; }
    std::string path() const { return dir_ + "/log"; }

private:
    std::string dir_;
};
