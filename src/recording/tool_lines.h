// The output lines of cdrecord and cdrdao that the server recognises, as pure
// functions over one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What one line of cdrecord's output says. The patterns are tried in the order
// of Kind and the first that matches decides. A scan pattern matches when
// sscanf converts the given number of fields; "contains" is a substring test.
struct CdrecordLine {
    static constexpr size_t kMaxExplanation = 45;

    enum class Kind {
        other,
        capacity,                 // "Blocks total: %d Blocks current: %d Blocks remaining: %d", 3
        cannotReadFirstWritable,  // contains "Cannot read first writable address"
        cdb,                      // "CDB: %x", 1
        cmdFinished,              // starts with "cmd finished"
        secsize,                  // "Current Secsize: %d", 1
        erasable,                 // contains "Is erasable"
        notErasable,              // contains "Is not erasable"
        lastChance,               // contains "Last chance to quit"
        manufacturerIndex,        // "Manuf. index: %d", 1
        mayNotFit,                // contains "may not fit on current disk"
        reloadDisk,               // contains "Re-load disk and hit <CR>"
        senseCode,                // "Sense Code: %x Qual %x", 2
        senseKey,                 // "Sense Key: %x", 1
        startWrite,               // "Starting to write CD/DVD at speed %d", 1
        trackSize,                // "Track %d: audio %d" or "Track %d: data %d", 2
        trackProgress,            // "Track %d: %d of %d MB written (fifo %d", at least 3
        highSpeedMedium,          // contains "Trying to use high speed medium on low speed writer."
    };

    Kind kind = Kind::other;
    int32_t values[4] = {0, 0, 0, 0};  // the scanned numbers, in line order
    int fields = 0;                    // how many numbers were scanned
    // senseCode: the text between the first "(" and the first ")" when both are
    // there in that order, cut to kMaxExplanation characters.
    std::optional<std::string> explanation;
    // startWrite: 0 when the line names "multi session", 1 for "single session",
    // -1 when it names neither.
    int session = -1;
};

CdrecordLine parseCdrecordLine(const char* line);

// What one line of cdrdao's output says.
struct CdrdaoLine {
    enum class Kind {
        other,
        dataTrack,  // "%d DATA %d": a row of the track table (values[0] is the track)
        // "Wrote %d of %d MB (Buffer %d", at least 2 fields; also the later plural
        // form "Wrote %d of %d MB (Buffers %d%%  %d%%)." whose first figure counts
        progress,
    };

    Kind kind = Kind::other;
    int32_t values[3] = {0, 0, 0};
    int fields = 0;
};

CdrdaoLine parseCdrdaoLine(const char* line);
