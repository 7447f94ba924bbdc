// Test helper: a JobClient that keeps every line a job sends, so that jobs
// run without a socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recording/job_client.h"

// Lines are kept as the client would read them without the line end
// ("HINT rank 1", "OK cdrecord success"), in order. Like the connection
// handler it sends nothing while offline, CDRECORD and MKISOFS lines only
// when showCdrecord / showMkisofs are set, and one final line per command
// (finalsOwed, 1 at the start; a further one is counted in extraFinals).
class ClientRecorder : public JobClient {
  public:
    explicit ClientRecorder(int32_t number = 1, std::string user = "unknown")
        : number_(number), user_(std::move(user)) {}

    bool clientInputPending() const override { return inputPending; }
    bool isOffline() const override { return offline; }
    void setOffline() override { offline = true; }
    int32_t connectionNumber() const override { return number_; }
    std::string userText() const override { return user_; }
    // copyFileDir/NNN (NNN counting from 1), or "" while copyFileDir is empty.
    std::string nextLogFileName() override;
    // Kept in sessions.
    void logSession(char type, const std::string& result) override {
        sessions.emplace_back(type, result);
    }

    // The final line, or "" when none was sent.
    std::string finalLine() const;
    // The lines with this prefix, without the prefix and its blank.
    std::vector<std::string> linesOf(const std::string& prefix) const;

    std::vector<std::string> lines;
    std::atomic<bool> inputPending{false};  // what clientInputPending answers; any thread
    bool offline = false;
    bool showCdrecord = true;
    bool showMkisofs = true;
    int finalsOwed = 1;
    int extraFinals = 0;
    std::string copyFileDir;
    std::vector<std::pair<char, std::string>> sessions;  // type and result of each logSession

  protected:
    void informational(const char* prefix, const char* format, va_list args) override;
    void finalReply(const char* prefix, const char* format, va_list args) override;

  private:
    void add(const char* prefix, const char* format, va_list args);

    int copyFiles_ = 0;
    int32_t number_;
    std::string user_;
    std::string final_;
};
