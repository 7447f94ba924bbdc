// The small device operations of the jobs: eject and load, and reading the
// medium's ATIP, table of contents and multi-session offsets.
#pragma once

#include <chrono>
#include <cstdint>

class JobContext;

// The limit of one device command (toolLimits::kDeviceCommand under the test
// time scale). Each operation below ends a cdrecord that takes longer and
// throws "cdrecord -eject did not end within 180 s" (the tool's name and
// its operation).
std::chrono::milliseconds deviceCommandLimit();

// cdrecord -eject / -load on the held writer; the exit status is not looked
// at, exceptions (a missing cdrecordPath item) pass.
void ejectWriter(JobContext& job);
void loadWriter(JobContext& job);
// cdrecord -eject on the held reader (its entry of readerDevices).
void ejectReader(JobContext& job);

// cdrecord -atip / -toc on the held writer, read into the job's DiscInfo
// (erasable, manufacturerIndex, ...); the output is copied to the
// connection's next copy file. The exit status is not looked at.
void readAtip(JobContext& job);
void readToc(JobContext& job);

// cdrecord -msinfo: lastSessionStart and nextSessionStart of the DiscInfo
// from the first output line that is two numbers "LAST,NEXT" (wodim warns
// first), both 0 when no line is; then the hint "msinfo %d %d" with both in
// KB. Throws "invalid session offset" when LAST > NEXT, and the cdrecord
// interpreter's errors ("can't read first writable address").
void readMsinfo(JobContext& job);

// One -msinfo output line: true and the two numbers when it is "LAST,NEXT"
// (blanks around allowed), false for any other line.
bool parseMsinfoLine(const char* line, int32_t& last, int32_t& next);
