/*
 * Turns one line of cdrecord or cdrdao output into a kind and its numbers. The patterns are tried
 * one after another with sscanf or a text search, and the first match returns. sscanf counts only
 * converted numbers, so the fixed text after the last number of a pattern is not checked.
 */
#include "recording/tool_lines.h"

#include <cstdio>
#include <cstring>

namespace {

bool contains(const char* line, const char* text) {
    return std::strstr(line, text) != nullptr;
}

bool startsWith(const char* line, const char* text) {
    return std::strncmp(line, text, std::strlen(text)) == 0;
}

std::optional<std::string> explanationOf(const char* line) {
    const char* open = std::strchr(line, '(');
    const char* close = std::strchr(line, ')');
    // A ")" ahead of the first "(" gives no explanation, while "()" gives an empty one.
    if (!open || !close || close < open) return std::nullopt;
    size_t length = static_cast<size_t>(close - open - 1);
    if (length > CdrecordLine::kMaxExplanation) length = CdrecordLine::kMaxExplanation;
    return std::string(open + 1, length);
}

// Scans one hexadecimal number ("%x" accepts a leading 0x) as a signed value.
int scanHex(const char* line, const char* format, int32_t* a, int32_t* b = nullptr) {
    unsigned int x = 0;
    unsigned int y = 0;
    // For an empty line sscanf returns EOF, which is negative, so callers compare with the exact
    // count instead of testing for nonzero.
    int n = b ? std::sscanf(line, format, &x, &y) : std::sscanf(line, format, &x);
    *a = static_cast<int32_t>(x);
    if (b) *b = static_cast<int32_t>(y);
    return n;
}

}  // namespace

CdrecordLine parseCdrecordLine(const char* line) {
    using Kind = CdrecordLine::Kind;
    CdrecordLine r;
    int32_t* v = r.values;
    // The numbers of patterns tried before may have been scanned into values;
    // only the matching pattern's stay.
    auto is = [&r](Kind kind, int fields = 0) {
        r.kind = kind;
        r.fields = fields;
        for (int i = fields; i < 4; i++) r.values[i] = 0;
        return r;
    };
    if (std::sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &v[0], &v[1],
                    &v[2]) == 3)
        return is(Kind::capacity, 3);
    if (contains(line, "Cannot read first writable address"))
        return is(Kind::cannotReadFirstWritable);
    if (scanHex(line, "CDB: %x", &v[0]) == 1) return is(Kind::cdb, 1);
    if (startsWith(line, "cmd finished")) return is(Kind::cmdFinished);
    if (std::sscanf(line, "Current Secsize: %d", &v[0]) == 1) return is(Kind::secsize, 1);
    if (contains(line, "Is erasable")) return is(Kind::erasable);
    if (contains(line, "Is not erasable")) return is(Kind::notErasable);
    if (contains(line, "Last chance to quit")) return is(Kind::lastChance);
    if (std::sscanf(line, "Manuf. index: %d", &v[0]) == 1) return is(Kind::manufacturerIndex, 1);
    if (contains(line, "may not fit on current disk")) return is(Kind::mayNotFit);
    if (contains(line, "Re-load disk and hit <CR>")) return is(Kind::reloadDisk);
    if (scanHex(line, "Sense Code: %x Qual %x", &v[0], &v[1]) == 2) {
        // Must be set before the call of is, which returns a copy of r; the same holds for session
        // below.
        r.explanation = explanationOf(line);
        return is(Kind::senseCode, 2);
    }
    if (scanHex(line, "Sense Key: %x", &v[0]) == 1) return is(Kind::senseKey, 1);
    if (std::sscanf(line, "Starting to write CD/DVD at speed %d", &v[0]) == 1) {
        if (contains(line, "multi session"))
            r.session = 0;
        else if (contains(line, "single session"))
            r.session = 1;
        return is(Kind::startWrite, 1);
    }
    // When the audio form fails after the track number, the data form scans again from the start
    // of the line and overwrites values[0].
    if (std::sscanf(line, "Track %d: audio %d", &v[0], &v[1]) == 2 ||
        std::sscanf(line, "Track %d: data %d", &v[0], &v[1]) == 2)
        return is(Kind::trackSize, 2);
    // "Track 01: 5 of 100 MB written (fifo 98%)" gives four fields, 1, 5, 100 and 98; without the
    // fifo part there are three and values[3] is 0.
    int n = std::sscanf(line, "Track %d: %d of %d MB written (fifo %d", &v[0], &v[1], &v[2], &v[3]);
    if (n >= 3) return is(Kind::trackProgress, n);
    if (contains(line, "Trying to use high speed medium on low speed writer."))
        return is(Kind::highSpeedMedium);
    // A new result instead of r, since failed scans leave numbers behind: "Track 1: other" has
    // already put 1 into values[0].
    return CdrecordLine();
}

CdrdaoLine parseCdrdaoLine(const char* line) {
    CdrdaoLine r;
    int32_t* v = r.values;
    if (std::sscanf(line, "%d DATA %d", &v[0], &v[1]) == 2) {
        r.kind = CdrdaoLine::Kind::dataTrack;
        r.fields = 2;
        return r;
    }
    int n = std::sscanf(line, "Wrote %d of %d MB (Buffer %d", &v[0], &v[1], &v[2]);
    // The singular pattern stops at the "s" of "Buffers" with two fields. The starred fields are
    // skipped and not counted, so 1 means the buffer figure was read: "Wrote 10 of 600 MB (Buffers
    // 100%  98%)." gives 10, 600 and 100.
    if (n == 2 && std::sscanf(line, "Wrote %*d of %*d MB (Buffers %d", &v[2]) == 1) n = 3;
    if (n >= 2) {
        r.kind = CdrdaoLine::Kind::progress;
        r.fields = n;
        return r;
    }
    // Also reached for a line that matched partly, whose scanned numbers are dropped with r.
    return CdrdaoLine();
}
