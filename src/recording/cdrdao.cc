#include "recording/cdrdao.h"

#include "config/config.h"
#include "recording/tool_lines.h"

namespace {
// A copy of the setting: cString() of the shared configuration's own String
// would write its cache, which other threads may be doing at the same time.
String cdrdaoProgram() {
    return String(Config::current()->cdrdaoPath);
}
}  // namespace

Cdrdao::Cdrdao(DiscInfo* discInfo) : Process(cdrdaoProgram().cString()), discInfo_(discInfo) {}

const char* Cdrdao::nextLine(int timeoutSec) {
    const char* line = Process::nextLine(timeoutSec);
    if (line) interpret(line);
    return line;
}

void Cdrdao::interpret(const char* text) {
    lineKind_ = kOtherLine;
    CdrdaoLine line = parseCdrdaoLine(text);
    switch (line.kind) {
        case CdrdaoLine::Kind::other:
            break;
        case CdrdaoLine::Kind::dataTrack:
            if (discInfo_ && line.values[0] == 1) discInfo_->firstTrackData = 1;
            break;
        case CdrdaoLine::Kind::progress:
            writtenMB_ = line.values[0];
            totalMB_ = line.values[1];
            bufferPercent_ = line.fields >= 3 ? line.values[2] : 100;
            lineKind_ = kProgressLine;
            break;
    }
}
