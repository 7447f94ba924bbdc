/*
 * Follows one cdrdao copy run: nextLine hands every line to interpret before the caller sees it,
 * so the line kind fits the line just returned, while the progress figures stay from the latest
 * progress line.
 */
#include "recording/cdrdao.h"

#include "config/config.h"
#include "recording/tool_lines.h"

// Reading the shared configuration's String is safe from any thread: cString()
// changes nothing.
Cdrdao::Cdrdao(const Config& config, DiscInfo* discInfo)
    : Process(config.cdrdaoPath.cString()), discInfo_(discInfo) {}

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
            // The buffer level is optional; a line with two numbers counts as a full buffer.
            bufferPercent_ = line.fields >= 3 ? line.values[2] : 100;
            lineKind_ = kProgressLine;
            break;
    }
}
