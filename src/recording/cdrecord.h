// cdrecord run as a child process, its output lines turned into facts about the
// medium, the progress of the write and the outcome of its SCSI commands.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/string.h"
#include "recording/disc_info.h"
#include "foundation/process.h"

class Config;

// One Cdrecord serves one tool run and, like every Process, one thread. The jobs
// read its fields after each line returned by nextLine.
class Cdrecord : public Process {
  public:
    // Values of getLineKind().
    static constexpr int32_t kOtherLine = 0;
    static constexpr int32_t kCapacityLine = 1;
    static constexpr int32_t kProgressLine = 2;

    // What the verbose SCSI trace ("-V") told about one operation code.
    struct CommandRecord {
        int32_t senseKey = -1;
        int32_t senseCode = 0;
        int32_t senseQualifier = 0;
        std::optional<std::string> text;  // sense explanation, at most 45 characters
        int32_t okCount = 0;              // commands that finished without sense data
    };

    // The program is the item cdrecordPath of `config` (its exceptions pass
    // through); the first argument is "dev=" and the SCSI address of writer
    // writerIndex (0 <= writerIndex < Config::kMaxDevices). discInfo, which may be
    // null, is written by the lines that describe the medium; it is not owned.
    Cdrecord(const Config& config, int writerIndex, DiscInfo* discInfo);

    // The next line after interpret(), or null at the end of the output.
    const char* nextLine(int timeoutSec) override;

    // Applies one output line. Throws "can't read first writable address",
    // "may not fit", "restartWithoutMulti", "Hardware error. Try again!" or
    // "Trying to use high speed medium on low speed writer."; before "may not fit"
    // and "restartWithoutMulti" the tool is terminated (SIGTERM) and reaped.
    void interpret(const char* line);

    // Why a failed run failed, or none: the sense explanation of the first failed
    // command, else "may not fit", else "perhaps a DVD+RW" when the medium's
    // manufacturer index is -1.
    std::optional<String> errorMessage() const;

    // MB written so far over all tracks, and the sum of the announced track
    // sizes; each stops at INT32_MAX.
    void getProgress(int32_t& doneMB, int32_t& totalMB) const;

    // The medium probe, on TEST UNIT READY (operation code 0).
    bool unitReady() const;      // it completed without sense data at least once
    bool becomingReady() const;  // sense code 0x04, qualifier 0x01
    bool mediumAbsent() const;   // sense code 0x3A
    bool trayClosed() const;     // sense code 0x3A with qualifier 0x01, or unitReady()

    int32_t getLineKind() const { return lineKind_; }
    int32_t getFifoPercent() const { return fifoPercent_; }
    bool getMayNotFit() const { return mayNotFit_; }
    int32_t getFirstErrorOpcode() const { return firstErrorOpcode_; }
    int32_t getLastErrorOpcode() const { return lastErrorOpcode_; }
    const CommandRecord& command(int opcode) const { return commands_[opcode]; }  // 0..255

  private:
    static bool isOpcode(int32_t code) { return code >= 0 && code <= 255; }
    void senseCodeLine(int32_t code, int32_t qualifier, std::optional<std::string> text);
    void progressLine(int32_t written, int32_t trackTotal, int32_t fifo);
    void lastChance();

    std::array<CommandRecord, 256> commands_;
    int32_t firstErrorOpcode_ = -1;
    int32_t currentOpcode_ = -1;
    int32_t lastErrorOpcode_ = -1;
    int32_t senseKey_ = 0;
    int32_t senseCode_ = 0;
    int32_t senseQualifier_ = 0;
    bool mayNotFit_ = false;
    int32_t lineKind_ = kOtherLine;
    DiscInfo* discInfo_;
    int32_t fifoPercent_ = 100;
    // Sums of numbers a tool printed: 64 bits, so that no output overflows them.
    int64_t finishedMB_ = 0;
    int64_t trackMB_ = 0;
    int64_t totalMB_ = 0;
};
