// What the lines of the burn commands ask of the jobs, read by the protocol
// before a job starts: the jobs take these values, never the command line.
#pragma once

#include <optional>

#include "recording/cdrecord_args.h"

struct CommandArguments;

// The mode of the blank command: "all", "fast" or "session" standing as a
// word between blanks in the raw line (the first of them in that order, when
// the line names several); none when it names none. The caller refuses such
// a line: cdrecord's blank=help would only list the types and end with status
// 0, reporting a disc blanked that was never touched.
std::optional<BlankMode> blankModeOf(const char* line);

// What a burnSession line asks for. "multi" and "offline" are looked for
// anywhere in the raw line, so that a client may put them in any word;
// --reserveWriterOffline counts only as the single argument.
struct SessionBurnRequest {
    bool multi = false;                 // the disc stays open for further sessions
    bool offline = false;               // the burn goes on without the client
    bool reserveWriterOffline = false;  // answer at once and let the client go
};

SessionBurnRequest sessionBurnRequestOf(const char* line, const CommandArguments& args);
