// cdrdao run as a child process for a disc copy, its output lines turned into
// the kind of the source's first track and the progress of the write.
#pragma once

#include <cstdint>

#include "recording/disc_info.h"
#include "foundation/process.h"

class Config;

// One Cdrdao serves one tool run and, like every Process, one thread. The copy
// job reads its fields after each line returned by nextLine.
class Cdrdao : public Process {
  public:
    // Values of getLineKind().
    static constexpr int32_t kOtherLine = 0;
    static constexpr int32_t kProgressLine = 1;

    // The program is the cdrdaoPath setting of `config`. discInfo (not owned,
    // may be null) learns whether track 1 of the source is a data track.
    Cdrdao(const Config& config, DiscInfo* discInfo);

    // The next line after interpret(), or null at the end of the output.
    const char* nextLine(int timeoutSec) override;
    // Applies one output line.
    void interpret(const char* line);

    int32_t getLineKind() const { return lineKind_; }
    int32_t getBufferPercent() const { return bufferPercent_; }  // 100 when not given
    int32_t getWrittenMB() const { return writtenMB_; }
    int32_t getTotalMB() const { return totalMB_; }

  private:
    int32_t lineKind_ = kOtherLine;
    DiscInfo* discInfo_;
    int32_t bufferPercent_ = 100;
    int32_t writtenMB_ = 0;
    int32_t totalMB_ = 0;
};
