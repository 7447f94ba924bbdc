/*
 * Follows one cdrecord run by interpreting each output line before the caller gets it. Lines about
 * the medium fill the shared DiscInfo, progress lines add up to megabytes, and the SCSI trace
 * fills one record per operation code. A cdb line selects the record that the sense and finish
 * lines after it apply to, so the order of lines matters. Some lines end the run by an exception;
 * after a failed run errorMessage picks the reason from what was gathered.
 */
#include "recording/cdrecord.h"

#include <algorithm>
#include <cstdint>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "recording/tool_lines.h"

namespace {
// A further session needs 11250 blocks; with fewer left after this write the
// job writes again without -multi.
constexpr int32_t kMultiSessionLimit = 11249;
}  // namespace

Cdrecord::Cdrecord(const Config& config, int writerIndex, DiscInfo* discInfo)
    : Process(config.getActiveValue("cdrecordPath").cString()), discInfo_(discInfo) {
    addArg("dev=%s", config.writerDevices[writerIndex].cString());
}

const char* Cdrecord::nextLine(int timeoutSec) {
    const char* line = Process::nextLine(timeoutSec);
    if (line) interpret(line);
    return line;
}

void Cdrecord::interpret(const char* text) {
    using Kind = CdrecordLine::Kind;
    lineKind_ = kOtherLine;
    CdrecordLine line = parseCdrecordLine(text);
    const int32_t* v = line.values;
    switch (line.kind) {
        case Kind::other:
            break;
        case Kind::capacity:
            if (discInfo_) {
                discInfo_->totalBlocks = v[0];
                discInfo_->freeBlocks = v[1];
                discInfo_->remainingBlocks = v[2];
            }
            lineKind_ = kCapacityLine;
            break;
        case Kind::cannotReadFirstWritable:
            throw Exception("can't read first writable address");
        case Kind::cdb:
            currentOpcode_ = v[0];
            if (isOpcode(currentOpcode_)) {
                CommandRecord& record = commands_[currentOpcode_];
                // A new command with the same code wipes the sense data of the one before, so a
                // record describes the latest attempt. Only okCount is carried over.
                record.senseKey = record.senseCode = record.senseQualifier = 0;
                record.text.reset();
            }
            break;
        case Kind::cmdFinished:
            if (isOpcode(currentOpcode_)) {
                CommandRecord& record = commands_[currentOpcode_];
                // Counts as a success only if no sense code line has filled the record since the
                // command's cdb line.
                if (record.senseKey == 0 && record.senseCode == 0 && record.senseQualifier == 0)
                    record.okCount++;
            }
            break;
        case Kind::secsize:
            if (discInfo_) discInfo_->sectorSize = v[0];
            break;
        case Kind::erasable:
            if (discInfo_) discInfo_->erasable = 1;
            break;
        case Kind::notErasable:
            if (discInfo_) discInfo_->erasable = 0;
            break;
        case Kind::lastChance:
            lastChance();
            break;
        case Kind::manufacturerIndex:
            if (discInfo_) discInfo_->manufacturerIndex = v[0];
            break;
        case Kind::mayNotFit:
            mayNotFit_ = true;
            break;
        case Kind::reloadDisk:
            throw Exception("Hardware error. Try again!");
        case Kind::senseCode:
            senseCodeLine(v[0], v[1], std::move(line.explanation));
            break;
        case Kind::senseKey:
            // Held here until the sense code line arrives, which copies it into the command's
            // record.
            senseKey_ = v[0];
            break;
        case Kind::startWrite:
            if (discInfo_) {
                discInfo_->speed = v[0] == 0 ? 1 : v[0];
                // A negative session means the line gave none, and the earlier value stays.
                // lastChance depends on it.
                if (line.session >= 0) discInfo_->singleSession = line.session;
            }
            break;
        case Kind::trackSize:
            totalMB_ += v[1];
            break;
        case Kind::trackProgress:
            progressLine(v[1], v[2], line.fields >= 4 ? v[3] : 100);
            break;
        case Kind::highSpeedMedium:
            throw Exception("Trying to use high speed medium on low speed writer.");
    }
}

void Cdrecord::senseCodeLine(int32_t code, int32_t qualifier, std::optional<std::string> text) {
    senseCode_ = code;
    senseQualifier_ = qualifier;
    if (!isOpcode(currentOpcode_)) return;
    // The first failing command is kept for errorMessage, since later errors may only follow from
    // it.
    if (firstErrorOpcode_ == -1) firstErrorOpcode_ = currentOpcode_;
    lastErrorOpcode_ = currentOpcode_;
    CommandRecord& record = commands_[currentOpcode_];
    record.senseKey = senseKey_;
    record.senseCode = code;
    record.senseQualifier = qualifier;
    record.text = std::move(text);
}

void Cdrecord::progressLine(int32_t written, int32_t trackTotal, int32_t fifo) {
    lineKind_ = kProgressLine;
    // A finished track moves into finishedMB_ and trackMB_ drops to 0, so it is not counted twice.
    // With tracks of 50 and 30 MB, "50 of 50" and then "10 of 30" give 50 + 10 = 60 MB done.
    if (written == trackTotal) {
        finishedMB_ += written;
        trackMB_ = 0;
    } else {
        trackMB_ = written;
    }
    fifoPercent_ = fifo;
}

void Cdrecord::lastChance() {
    if (mayNotFit_) {
        terminate();
        throw Exception("%s", kMayNotFit);
    }
    // With 11249 blocks left the run stops here, with 11250 it goes on. runCdrecord recognises the
    // exception by its kind, sets closeCD and writes once more without -multi.
    if (discInfo_ && discInfo_->singleSession == 0 &&
        discInfo_->remainingBlocks <= kMultiSessionLimit) {
        terminate();
        throw Exception("restartWithoutMulti").setKind(Exception::Kind::noRoomForMulti);
    }
}

std::optional<String> Cdrecord::errorMessage() const {
    // The text can be gone although an opcode is noted, because a later command with that code
    // resets it; the next reason is tried then.
    if (firstErrorOpcode_ >= 0 && commands_[firstErrorOpcode_].text)
        return String(std::string_view(*commands_[firstErrorOpcode_].text));
    if (mayNotFit_) return String(kMayNotFit);
    // Only a guess: cdrecordFailure compares this text and prefers cdrecord's own words when it
    // has them.
    if (discInfo_ && discInfo_->manufacturerIndex == -1) return String(kPerhapsDvdPlusRw);
    return std::nullopt;
}

void Cdrecord::getProgress(int32_t& doneMB, int32_t& totalMB) const {
    // The minimum is taken in 64 bits, before the cast, so a huge sum ends at INT32_MAX and does
    // not wrap.
    doneMB = static_cast<int32_t>(std::min<int64_t>(finishedMB_ + trackMB_, INT32_MAX));
    totalMB = static_cast<int32_t>(std::min<int64_t>(totalMB_, INT32_MAX));
}

bool Cdrecord::unitReady() const {
    // okCount is not reset, so one success keeps this true even if a later probe fails; the sense
    // tests below look at the latest probe alone.
    return commands_[0].okCount > 0;
}

bool Cdrecord::becomingReady() const {
    return commands_[0].senseCode == 0x04 && commands_[0].senseQualifier == 0x01;
}

bool Cdrecord::mediumAbsent() const {
    return commands_[0].senseCode == 0x3A;
}

bool Cdrecord::trayClosed() const {
    return (commands_[0].senseCode == 0x3A && commands_[0].senseQualifier == 0x01) || unitReady();
}
